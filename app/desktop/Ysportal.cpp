#include "app/desktop/Ysportal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "analytics/ANL.h"
#include "app/ORXAppDelegate.h"
#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/ORXActionDialog.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXNearbyViewController.h"
#include "app/shell/ORXViewController.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "crashclient/CRCrashHandler.h"
#include "crashclient/CRHelpers.h"
#include "guide/Constants.h"
#include "localservices/LocalServices.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/device/Device.h"
#include "platform/files/FileLock.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"
#include "platform/layers/MediaTiming.h"
#include "platform/location/LocationManager.h"
#include "platform/location/LocationTrack.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/NetworkReachability.h"
#include "platform/system/RouteReachabilityProvider.h"
#include "platform/text/URL.h"
#include "platform/text/Unicode.h"
#include "platform/ui/Application.h"
#include "platform/ui/gtk/DesktopWindow.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Window.h"
#include "sqlite/SQDatabase.h"

using namespace platform;

namespace {

constexpr const char* kUsage =
    "usage: ysportal [--scale 1|2] [--home DIR] [--hosts FILE] [--tiles FILE.mbtiles]\n"
    "                [--position LAT,LON | --track FILE.gpx | --no-location] [--now DATE]\n"
    "       ysportal --headless --tour FILE --out DIR [same options]\n"
    "       ysportal --headless --screens DIR [same options]\n";

// --help: the synopsis, then each option on a line of its own.
constexpr const char* kOptionsHelp =
    "\n"
    "  --scale 1|2           pixels per point (default: the desktop's integer scale)\n"
    "  --position LAT,LON    a fixed position, in degrees\n"
    "  --track FILE.gpx      a GPX track, played in real time\n"
    "  --no-location         the user refused the position\n"
    "  --home DIR            the application's home (default: $YSPORTAL_HOME, else ysportal in\n"
    "                        $XDG_DATA_HOME or ~/.local/share); it must be writable\n"
    "  --tiles FILE.mbtiles  base-map tiles from that tile database, not drawn from the shorelines\n"
    "  --hosts FILE          other hosts, one \"name value\" a line, and no local services\n"
    "  --now DATE            the date the clock starts from, e.g. 2026-06-21T09:41:00Z\n"
    "  --headless            no window: a tour (--tour, --out) or every screen (--screens)\n"
    "  --tour FILE           the tour to play, one step a line\n"
    "  --out DIR             where the tour's pictures (DIR/NAME.png) and sink.log go\n"
    "  --screens DIR         every screen of the storyboard, shot as DIR/<scene>.png\n"
    "  --help, -h            this text\n"
    "Relative paths are taken from the current folder. Exit status: 0, 1 when the guide\n"
    "cannot run, 2 for options it cannot use.\n";

// How long a tour's idle waits, in real seconds, before it fails: the map's
// tiles in view are drawn first, which on a busy machine (or a sanitizer
// build) takes a good while for a whole screen.
constexpr double kIdlePatience = 60;

// A fix near the fixtures' objects (Jotunheimen), unless told otherwise.
constexpr double kDefaultLatitude = 61.4941;
constexpr double kDefaultLongitude = 8.8129;

// With a window, how far below the interface's thread in priority (levels of
// niceness) the threads run that it does not wait for: the workers behind the
// dispatch queues (tiles loaded and decoded, hits sent), and the local
// services' serving threads, which stand in for servers elsewhere (tiles and
// overlays drawn). Lower levels (10) still let a few dozen busy workers take
// most of the processor from the interface while the window opens.
constexpr int kWorkerNiceness = 19;
constexpr int kServicesNiceness = 19;

// With a window, the heap: the interface's thread, a hundred or more workers
// and the services' threads allocate side by side (tiles decoded and drawn
// are a quarter of a megabyte each). Every change of the address space (a
// block mapped or unmapped, a heap grown or trimmed) holds up the page faults
// of every thread, the interface's included, until the thread making it has
// run again, which a low-priority one seldom does on a busy machine. So a few
// arenas are shared, they grow in large steps and keep what is freed, and
// blocks up to 32 MB come from them rather than from mappings of their own.
void tuneHeapForTheWindow() {
  (void)mallopt(M_ARENA_MAX, 4);
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 128 << 20);
  (void)mallopt(M_TOP_PAD, 16 << 20);
}

// The descriptors the guide needs. Measured with the local services in its
// process (their listening sockets and the server ends of its connections
// count too), its open descriptors sampled from /proc every 2 to 100 ms: in
// the window at most 133 while the map was flung and zoomed for 90 s (six
// runs of bench/fast-hands-window, three of them under ulimit -n 256), and
// 143 while eight pages were saved, "Oppdater alle" fetched them again, and a
// saved page's comments, the map and a search were opened; headless tours
// (the examples, --screens, the same saving) at most 116. The map keeps at
// most 16 connections, page downloads go 4 at a time. The peak and 40 % more,
// for what was not tried (more pages saved at once, servers slow enough to
// keep more connections open): 200, below the 256 that some shells and
// services set.
// The soft limit of open files is raised to the hard limit at start; a hard
// limit below this ends the run before anything starts.
constexpr rlim_t kDescriptorsNeeded = 200;

// Raises the soft limit of open files to the hard limit, as servers and
// browsers do (the guide's threads, connections, stores and fonts hold more
// than a hundred descriptors at once; nothing here uses select()). Answers
// why the guide cannot run when even the hard limit is below what it needs.
std::optional<std::string> raiseTheDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur >= kDescriptorsNeeded) return std::nullopt;
  return "at most " + std::to_string(limit.rlim_cur) + " files may be open at once (ulimit -n, hard limit " +
         std::to_string(limit.rlim_max) + "), and the guide needs " + std::to_string(kDescriptorsNeeded) +
         ": start it where the limit is " + std::to_string(kDescriptorsNeeded) + " or more";
}

struct Options {
  bool headless = false;
  std::string tour, out, screens, home, hosts, tiles, track, now;
  int scale = 0;  // 0: the display's
  std::optional<Coordinate> position;
  bool noLocation = false;
  std::optional<Date> start;  // --now
};

struct UsageError {
  std::string message;
  bool showUsage = true;
};

int fail(int status, const std::string& message) {
  std::fprintf(stderr, "ysportal: %s\n", message.c_str());
  return status;
}

// --position LAT,LON: degrees, the latitude within ±90 and the longitude within ±180.
Coordinate parsePosition(const std::string& text) {
  double lat = 0, lon = 0;
  char comma = 0;
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  if (!(in >> lat >> comma >> lon) || comma != ',' || !in.eof() || !std::isfinite(lat) || !std::isfinite(lon))
    throw UsageError{"--position takes LATITUDE,LONGITUDE in degrees, e.g. 61.4941,8.8129"};
  if (std::fabs(lat) > 90)
    throw UsageError{"--position: the latitude " + text.substr(0, text.find(',')) + " is out of range (-90 to 90)"};
  if (std::fabs(lon) > 180)
    throw UsageError{"--position: the longitude " + text.substr(text.find(',') + 1) + " is out of range (-180 to 180)"};
  return Coordinate{lat, lon};
}

// A path from the command line, relative to the current folder, made
// absolute: the files it names are read and written by libraries that take a
// relative path as relative to the root (a file URL) or to no folder at all.
std::string fromHere(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.string();
}

Options parseOptions(int argc, char** argv) {
  Options o;
  // The option's value, `what` it takes: the next argument, unless there is
  // none or it is another option ("--screens --home h" names no shot folder;
  // a file whose name begins with "--" is named ./--name).
  auto value = [&](int& i, const char* what) -> std::string {
    if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) return argv[++i];
    std::string message = std::string(argv[i]) + " needs " + what;
    if (i + 1 < argc) message += std::string(" (") + argv[i + 1] + " is another option)";
    throw UsageError{message};
  };
  auto path = [&](int& i, const char* what) { return fromHere(value(i, what)); };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      o.headless = true;
    } else if (arg == "--tour") {
      o.tour = path(i, "a tour file");
    } else if (arg == "--out") {
      o.out = path(i, "a folder");
    } else if (arg == "--screens") {
      o.screens = path(i, "a folder");
    } else if (arg == "--home") {
      o.home = path(i, "a folder");
    } else if (arg == "--hosts") {
      o.hosts = path(i, "a hosts file");
    } else if (arg == "--tiles") {
      o.tiles = path(i, "a tile database (FILE.mbtiles)");
    } else if (arg == "--track") {
      o.track = path(i, "a GPX track (FILE.gpx)");
    } else if (arg == "--now") {
      o.now = value(i, "a date, e.g. 2026-06-21T09:41:00Z");
    } else if (arg == "--no-location") {
      o.noLocation = true;
    } else if (arg == "--position") {
      o.position = parsePosition(value(i, "LATITUDE,LONGITUDE in degrees, e.g. 61.4941,8.8129"));
    } else if (arg == "--scale") {
      std::string s = value(i, "1 or 2");
      if (s != "1" && s != "2") throw UsageError{"--scale takes 1 or 2"};
      o.scale = s == "1" ? 1 : 2;
    } else if (arg == "--help" || arg == "-h") {
      throw UsageError{};
    } else {
      throw UsageError{"unknown option " + arg};
    }
  }
  if ((o.position ? 1 : 0) + (o.track.empty() ? 0 : 1) + (o.noLocation ? 1 : 0) > 1)
    throw UsageError{"--position, --track and --no-location exclude each other"};
  if (!o.screens.empty() && (!o.tour.empty() || !o.out.empty()))
    throw UsageError{"--screens plays its own tour: no --tour or --out"};
  if (o.headless && o.screens.empty() && (o.tour.empty() || o.out.empty()))
    throw UsageError{"--headless needs --tour FILE and --out DIR, or --screens DIR"};
  if (!o.headless && (!o.tour.empty() || !o.out.empty() || !o.screens.empty()))
    throw UsageError{"--tour, --out and --screens go with --headless"};
  if (!o.screens.empty() && !o.hosts.empty())
    throw UsageError{"--screens shows the local services' objects: no --hosts"};
  if (!o.now.empty()) {
    // The date as a tour's first line takes it.
    auto tour = Tour::parse("now " + o.now, {320, 568});
    if (!tour || !tour->start()) throw UsageError{"--now takes a date such as 2026-06-21T09:41:00Z"};
    o.start = tour->start();
  }
  if (!o.hosts.empty() && !o.tiles.empty())
    throw UsageError{"--tiles is for the local services, which --hosts replaces"};
  return o;
}

// A folder that exists (made when missing) and takes files; the reason otherwise.
std::optional<std::string> unwritableFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return ec.message();
  std::string probe = (std::filesystem::path(path) / ".ysportal-write-check").string();
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// Why the file at `path` (`shown` in the message) cannot be read as `what`:
// it is missing, a folder or not a regular file, or cannot be opened; nothing
// when it can be read.
std::optional<std::string> unreadableFile(const std::string& path, const std::string& shown, const std::string& what) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return "no such file " + shown;
  if (ec) return shown + " cannot be read: " + ec.message();
  if (std::filesystem::is_directory(status)) return shown + " is a folder, not " + what;
  if (!std::filesystem::is_regular_file(status)) return shown + " is not a regular file, not " + what;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return shown + " cannot be read: " + std::strerror(errno);
  ::close(fd);
  return std::nullopt;
}

// The hosts file: one "name value" a line ("#" starts a comment), with every
// name below; "caFile", "comments", "about" and "feedback" may be left out
// (the application then keeps its own). A line that is not one known name and
// one value, a name given twice, or a value not of its name's form
// (hostFormProblem) is refused with its number.
using Hosts = localservices::LocalServices::Hosts;

constexpr const char* kHostNames[] = {"guide", "guideTest", "placeName", "tileCache", "trailTile", "trailTileTest",
                                      "sink",  "caFile",    "comments",  "about",     "feedback"};

// A host name or IPv4 address: labels of letters, digits and "-" (not first
// or last) joined by single dots.
bool isHostName(std::string_view host) {
  if (host.empty()) return false;
  for (size_t start = 0; start <= host.size();) {
    const size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        std::any_of(label.begin(), label.end(),
                    [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '-'; }))
      return false;
    start = dot + 1;
  }
  return true;
}

// "host" or "host:port": a host name or IPv4 address (isHostName), or an
// IPv6 address in brackets; the port a number from 1 to 65535. The
// application puts the scheme in front and the path behind itself.
bool isHostAndPort(std::string_view text) {
  std::string_view port;
  size_t hostEnd = 0;  // where the host ends
  if (!text.empty() && text.front() == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string_view::npos || hostEnd == 1 ||
        text.substr(1, hostEnd - 1).find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return false;
    ++hostEnd;
  } else {
    hostEnd = std::min(text.find(':'), text.size());
    if (!isHostName(text.substr(0, hostEnd))) return false;
  }
  if (hostEnd == text.size()) return true;
  if (text[hostEnd] != ':') return false;
  port = text.substr(hostEnd + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const int number = std::stoi(std::string(port));
  return number >= 1 && number <= 65535;
}

// "name@host": a name of letters, digits, ".", "_", "-" and "+" (no "." first,
// last or twice in a row) and a host name or IPv4 address, as a mailto: link
// takes it without escaping.
bool isMailAddress(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view name = text.substr(0, at), host = text.substr(at + 1);
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos ||
      std::any_of(name.begin(), name.end(), [](char c) {
        return !std::isalnum(static_cast<unsigned char>(c)) &&
               std::string_view("._-+").find(c) == std::string_view::npos;
      }))
    return false;
  return host.find_first_of(":[") == std::string_view::npos && isHostAndPort(host);
}

// The trusted roots: a readable file with a PEM certificate in it. Anything
// else would fail every TLS request later, each with an error of its own.
std::optional<std::string> caFileProblem(const std::string& path) {
  if (auto problem = unreadableFile(path, path, "a file of PEM certificates")) return problem;
  std::ifstream in(path, std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return path + " cannot be read";
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      pem.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos)
    return path + " holds no PEM certificate";
  return std::nullopt;
}

// What is wrong with the value of a name in the hosts file; nothing when it
// has its name's form. The hosts are host[:port]; the tile cache's is one too
// with one "%@" (the host rotation's suffix) and may go on with a path; the
// sink is a base URL over http or https, with no path; "caFile" a file of PEM certificates
// (caFileProblem), "about" an http or https URL with a host and "feedback" a
// mail address (isMailAddress).
std::optional<std::string> hostFormProblem(const std::string& name, const std::string& value) {
  auto quoted = [](const std::string& text) { return Tour::quoted(text); };
  if (name == "caFile") {
    if (auto problem = caFileProblem(value)) return quoted(name) + ": " + *problem;
    return std::nullopt;
  }
  if (name == "about") {
    const auto url = URL::parse(value);
    const std::string scheme = url ? asciiLowercase(url->scheme()) : std::string();
    if (!url || (scheme != "http" && scheme != "https") || url->host().empty())
      return quoted(name) + " takes an http:// or https:// URL with a host, not " + quoted(value);
    return std::nullopt;
  }
  if (name == "feedback") {
    if (!isMailAddress(value)) return quoted(name) + " takes a mail address, name@host, not " + quoted(value);
    return std::nullopt;
  }
  if (name == "sink") {
    // Its paths are the crash client's and the analytics' own.
    for (std::string_view scheme : {"http://", "https://"})
      if (value.rfind(scheme, 0) == 0 && isHostAndPort(std::string_view(value).substr(scheme.size())))
        return std::nullopt;
    return quoted(name) + " takes a base URL, http://host[:port] or https://host[:port], not " + quoted(value);
  }
  if (name == "tileCache") {
    const size_t at = value.find("%@");
    std::string host = value.substr(0, value.find('/'));
    if (const size_t inHost = host.find("%@"); inHost != std::string::npos) host.erase(inHost, 2);
    if (at == std::string::npos || value.find("%@", at + 2) != std::string::npos || !isHostAndPort(host))
      return quoted(name) + " takes host[:port] with one %@, and perhaps a path after it " +
             "(e.g. tiles%@.example.org or 127.0.0.1:8080/c%@), not " + quoted(value);
    return std::nullopt;
  }
  if (!isHostAndPort(value))
    return quoted(name) + " takes host[:port], without a scheme or a path (e.g. 127.0.0.1:8080), not " + quoted(value);
  return std::nullopt;
}

Hosts readHosts(const std::string& path) {
  auto refused = [](const std::string& problem) { return UsageError{"--hosts: " + problem, false}; };
  if (auto problem = unreadableFile(path, path, "a hosts file")) throw refused(*problem);
  std::ifstream in(path);
  if (!in) throw refused(path + " cannot be read");
  std::map<std::string, std::string> values;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string at = path + ":" + std::to_string(number) + ": ";
    std::istringstream words(line);
    std::string name, value, more;
    if (!(words >> name) || name[0] == '#') continue;
    if (std::find_if(std::begin(kHostNames), std::end(kHostNames), [&](const char* known) { return name == known; }) ==
        std::end(kHostNames)) {
      std::string message = at + "unknown name " + Tour::quoted(name) + " (one of";
      for (const char* known : kHostNames) {
        message += known == kHostNames[0] ? " " : ", ";
        message += known;
      }
      throw refused(message + ")");
    }
    if (!(words >> value)) throw refused(at + Tour::quoted(name) + " has no value");
    if (words >> more) throw refused(at + "one name and one value a line, not more: " + Tour::quoted(more));
    // A file named by a relative path, as on the command line, from the current folder.
    if (name == "caFile") value = fromHere(value);
    if (auto problem = hostFormProblem(name, value)) throw refused(at + *problem);
    if (!values.emplace(name, value).second) throw refused(at + Tour::quoted(name) + " is given twice");
  }
  auto need = [&](const char* name) {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) throw refused(path + " names no host for \"" + name + "\"");
    return it->second;
  };
  Hosts h;
  h.guide.guide = need("guide");
  h.guide.guideTest = need("guideTest");
  h.guide.placeName = need("placeName");
  h.guide.tileCache = need("tileCache");
  h.guide.trailTile = need("trailTile");
  h.guide.trailTileTest = need("trailTileTest");
  h.sink = need("sink");
  auto optional = [&](const char* name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
  h.caFile = optional("caFile");
  h.comments = optional("comments");
  h.aboutPage = optional("about");
  h.feedbackAddress = optional("feedback");
  return h;
}

// The host of host[:port] ("[::1]" without its brackets).
std::string_view hostOf(std::string_view hostAndPort) {
  if (!hostAndPort.empty() && hostAndPort.front() == '[') return hostAndPort.substr(1, hostAndPort.find(']') - 1);
  return hostAndPort.substr(0, hostAndPort.find(':'));
}

bool isLoopbackHost(std::string_view host) {
  in_addr v4{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1" || asciiLowercase(text) == "localhost";
}

// Whether every host the hosts name, and so every host the guide talks to, is
// this machine: the optional ones too, as the application's own stand in for
// those left out. The feedback address is only shown to the user.
bool namesOnlyThisMachine(const Hosts& h) {
  const Constants::Hosts& g = h.guide;
  std::string tileHost = g.tileCache.substr(0, g.tileCache.find('/'));
  if (const size_t rotation = tileHost.find("%@"); rotation != std::string::npos) tileHost.erase(rotation, 2);
  const std::string_view sink = std::string_view(h.sink).substr(h.sink.find("://") + 3);
  const auto about = URL::parse(h.aboutPage);
  const std::string_view aboutHost = about ? about->host() : std::string_view();
  for (std::string_view host :
       {hostOf(g.guide), hostOf(g.guideTest), hostOf(g.placeName), hostOf(tileHost), hostOf(g.trailTile),
        hostOf(g.trailTileTest), hostOf(h.comments), hostOf(sink), aboutHost})
    if (!isLoopbackHost(host)) return false;
  return true;
}

void setScale(int scale) {
  Screen::mainScreen().setScale(scale);
  DeviceInfo facts = Device::current();
  facts.screenScale = scale;
  Device::setCurrent(facts);
}

// Reachability when every host this run talks to is on 127.0.0.1 (the local
// services, or hosts that name only this machine): a host name (the crash
// client probes a public one) reads as the way to 127.0.0.1 instead of being
// looked up; addresses read as the routing table says. No name query leaves
// the machine.
class LoopbackReachabilityProvider final : public ReachabilityProvider {
 public:
  LoopbackReachabilityProvider() {
    auto* in = reinterpret_cast<sockaddr_in*>(&loopback_.address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  std::optional<uint32_t> flags(const ReachabilityTarget& target) override {
    return routes_.flags(target.isHostName() ? loopback_ : target);
  }
  std::shared_ptr<void> watch(const std::shared_ptr<RunLoop>& loop, std::string_view mode,
                              std::function<void()> changed) override {
    return routes_.watch(loop, mode, std::move(changed));
  }

 private:
  RouteReachabilityProvider routes_;
  ReachabilityTarget loopback_;
};

// Real time from a chosen date on (--now in the window): the media clock's
// date starts there and runs with the real clock.
class ShiftedClock final : public Clock {
 public:
  explicit ShiftedClock(Date start) : start_(start), from_(Clock::real()->now()) {}
  TimePoint now() const override { return Clock::real()->now(); }
  Date date() const override { return Date(start_.secondsSince1970() + Clock::toSeconds(now() - from_)); }

 private:
  const Date start_;
  const TimePoint from_;
};

// What the launch would otherwise make where it is first needed, made on the
// main thread while the local services start on theirs (the launch waits for
// them anyway). The crash reporter the crash client enables at launch: making
// it reads the headers of every loaded library; the client's time stamp
// formatter, whose first use (the breadcrumbs it writes when enabled) reads
// the calendar and time zone data; and the text machinery: the fonts read and
// indexed, the icon font registered from the bundle, and the faces the first
// screens' labels are laid out in loaded. Fonts that cannot be made end the
// run (its exit status): the text would show as empty boxes.
std::optional<int> prepareTheLaunch() {
  (void)CRCrashHandler::sharedCrashReporter();
  (void)timestamp_string_now();
  (void)IconFont::registerFont();
  if (auto problem = Font::unusableFonts()) return fail(1, "text cannot be set: " + *problem);
  const std::string sample = "Ysportal \xC3\x86\xC3\x98\xC3\x85 \xC3\xA6\xC3\xB8\xC3\xA5 0123456789 km";
  for (double size : {12.0, 13.0, 15.0, 17.0}) {
    (void)sizeWithFont(sample, Font::systemFont(size));
    (void)sizeWithFont(sample, Font::boldSystemFont(size));
  }
  (void)sizeWithFont(IconFont::character(0xE600), IconFont::font(20));
  return std::nullopt;
}

// The application's delegate, given its configuration for this run: the
// hosts, the sink of analytics hits and crash reports, the CA to trust, the
// home, and the comment host, the about page and the feedback address where
// the hosts name them.
std::shared_ptr<ApplicationDelegate> makeDelegate(const Hosts& hosts, const std::string& home) {
  ORXAppDelegate::Options options;
  options.hosts = hosts.guide;
  options.sink = hosts.sink;
  options.caFile = hosts.caFile;
  options.home = home;
  if (!hosts.comments.empty()) options.commentHost = hosts.comments;
  if (!hosts.aboutPage.empty()) options.aboutPageURL = hosts.aboutPage;
  if (!hosts.feedbackAddress.empty()) options.feedbackAddress = hosts.feedbackAddress;
  return std::make_shared<ORXAppDelegate>(options);
}

// A headless run is short: what its screens tracked is sent before it ends
// (else the hits would wait in the home's store for the next run), for at
// most a few seconds.
// Sends every stored hit before the program ends. A dispatch sends nothing
// while a timed one is still in flight (its hits stay stored until it is
// answered), so dispatches follow one another until none is left, one
// fails (the hits stay for the next run) or the host cannot be reached,
// within ten seconds in all.
void sendAnalyticsHits() {
  auto dispatcher = ANL::sharedInstance()->dispatcher();
  if (!dispatcher) return;
  constexpr int64_t kPending = -1;
  auto result = std::make_shared<std::atomic<int64_t>>(kANLDispatchNoData);
  RunLoop::main().runUntil(
      [&] {
        const int64_t last = result->load();
        if (last == kPending) return false;
        if (last == kANLDispatchError || !dispatcher->hostReachable() || !dispatcher->hasHits()) return true;
        result->store(kPending);
        dispatcher->dispatchWithCompletionHandler([result](ANLDispatchResult r) { result->store(r); });
        return false;
      },
      Clock::seconds(10));
}

// What the local sink took, one request a line: "METHOD TARGET BYTES",
// sorted by target (requests to one target in the order they came). The
// crash client sends its first posts side by side, so the order they arrive
// in changes from run to run; what each target took does not, but for the
// analytics batches' sizes (the README says why).
void writeSinkLog(const std::string& path, const localservices::LocalServices& services) {
  auto requests = services.sinkRequests();
  std::stable_sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) {
    return std::tie(a.target, a.method) < std::tie(b.target, b.method);
  });
  std::ofstream log(path);
  for (const auto& request : requests)
    log << request.method << ' ' << request.target << ' ' << request.body.size() << '\n';
}

// Where the run says the user is: the GPX track, else one fix at --position
// (else, where `orDefault`, at the default position) stamped `now`; nothing
// without either (a headless tour then gives its own fixes).
std::optional<LocationTrack> trackToPlay(const Options& o, const std::optional<LocationTrack>& track, Date now,
                                         bool orDefault) {
  if (track) return track;
  if (!o.position && !orDefault) return std::nullopt;
  LocationTrack fix;
  fix.addFix(0, Location(o.position.value_or(Coordinate{kDefaultLatitude, kDefaultLongitude}), 0, 10, -1, -1, -1, now));
  return fix;
}

int runHeadless(const Options& o, const std::optional<LocationTrack>& track,
                const std::shared_ptr<localservices::LocalServices>& services,
                const std::shared_ptr<ApplicationDelegate>& delegate) {
  ErrorPtr error;
  auto tour = Tour::parseFile(o.tour, Screen::mainScreen().bounds().size, &error);
  if (!tour) return fail(2, "--tour: " + o.tour + ": " + (error ? error->localizedDescription() : "cannot be read"));
  std::shared_ptr<VirtualClock> clock = o.start ? VirtualClock::create(*o.start) : tour->makeClock();
  setMediaClock(clock);
  // The position options hold from the start; the tour's own fixes follow them.
  if (auto played = trackToPlay(o, track, clock->date(), false)) LocationServices::shared().playTrack(*played, clock);
  auto app = Application::sharedApplication();
  app->setDelegate(delegate);
  app->launch();
  auto window = Window::keyWindow();
  if (!window) return fail(1, "the application opened no window");
  TourHooks hooks;
  if (services) hooks.controlServices(services);
  TourRunner runner(window, clock, hooks, {.shotDirectory = o.out, .idleTimeout = kIdlePatience});
  const bool played = runner.run(*tour, &error);
  if (played) sendAnalyticsHits();
  if (services) writeSinkLog(o.out + "/sink.log", *services);
  app->terminate();
  if (!played) return fail(1, o.tour + ": " + (error ? error->localizedDescription() : "the tour failed"));
  return 0;
}

// What opens over a screen and is a screen of its own to the user: the side
// menu over the front page, the filter dialog over the map and the action
// dialog over the nearby list (for the object). Opens it and answers its
// scene with how to close it; nothing over other screens.
struct OpenedOver {
  std::string scene;
  std::function<void()> close;
};

std::optional<OpenedOver> openOver(const std::string& scene, const ViewControllerPtr& screen,
                                   const std::shared_ptr<ORXCoreObject>& object) {
  if (scene == ORXStoryboard::kFrontPageScene) {
    auto front = std::dynamic_pointer_cast<ORXViewController>(screen);
    if (!front) return std::nullopt;
    front->toggleMenu(Value());
    return OpenedOver{std::string(ORXStoryboard::kMenuScene), [front] { front->toggleMenu(Value()); }};
  }
  if (auto map = std::dynamic_pointer_cast<ORXLayeredMapViewController>(screen)) {
    map->showFilterDialog();
    return OpenedOver{std::string(ORXStoryboard::kFilterDialogScene), [dialog = map->filterDialog()] {
                        if (dialog) dialog->hide(false);
                      }};
  }
  if (auto nearby = std::dynamic_pointer_cast<ORXNearbyViewController>(screen); nearby && nearby->actionDialog()) {
    auto dialog = nearby->actionDialog();
    dialog->setPoi(object);
    dialog->open(nullptr);
    return OpenedOver{std::string(ORXStoryboard::kActionDialogScene), [dialog] { dialog->hide(false); }};
  }
  return std::nullopt;
}

// --screens: every screen of the storyboard, each reached from the front page
// by its segues (handed the fixtures' first object where a segue takes one)
// and shot once everything has loaded, as DIR/<scene>.png, then what opens
// over it (openOver) likewise. The same date and position every run.
int runScreens(const Options& o, const std::optional<LocationTrack>& track,
               const std::shared_ptr<localservices::LocalServices>& services,
               const std::shared_ptr<ApplicationDelegate>& delegate) {
  constexpr double kMidsummer2026 = 1782034860;  // 2026-06-21T09:41:00Z
  auto clock = VirtualClock::create(o.start.value_or(Date(kMidsummer2026)));
  setMediaClock(clock);
  auto app = Application::sharedApplication();
  app->setDelegate(delegate);
  app->launch();
  auto window = Window::keyWindow();
  auto navigation = window ? std::dynamic_pointer_cast<NavigationController>(window->rootViewController()) : nullptr;
  if (!navigation) return fail(1, "the application opened no window");
  TourHooks hooks;
  hooks.controlServices(services);
  hooks.busy.push_back(TourHooks::offlineStoreBusy(ORXAppDelegate::globalDatabaseRepository()));
  TourRunner runner(window, clock, hooks, {.shotDirectory = o.screens, .idleTimeout = kIdlePatience});
  ErrorPtr error;
  auto play = [&](const std::string& script) {
    auto tour = Tour::parse(script, window->bounds().size, &error);
    return tour && runner.run(*tour, &error);
  };
  auto object = std::make_shared<ORXCoreObject>();
  const localservices::GuideObject& first = services->fixtures().objects().front();
  object->setObjectId(first.id);
  object->setTitle(first.title);
  object->setUrl(first.path);
  object->setCategory(first.category);
  object->setLatitude(first.latitude);
  object->setLongitude(first.longitude);

  // The default position, or the one the options give.
  if (!o.noLocation) LocationServices::shared().playTrack(*trackToPlay(o, track, clock->date(), true), clock);
  bool played = play("idle\n");
  for (const ORXStoryboard::ScreenPath& path : ORXStoryboard::screens()) {
    // The segues in turn, each from the screen on top, handed the object.
    for (const std::string& segue : path.segues) {
      if (!played) break;
      ViewControllerPtr top = navigation->presentedViewController() ? navigation->presentedViewController()
                                                                    : navigation->topViewController();
      top->performSegueWithIdentifier(segue, Value(object));
      played = play("wait 0.6\nidle\n");
    }
    played = played && play("wait 0.6\nidle\nshot " + path.scene + "\n");
    if (!played) break;
    // And what opens over it, shot over it.
    if (auto over = openOver(path.scene, navigation->topViewController(), object)) {
      played = play("wait 0.6\nidle\nshot " + over->scene + "\n");
      over->close();
      if (!played) break;
    }
    if (navigation->presentedViewController()) navigation->dismissViewControllerAnimated(false);
    navigation->popToRootViewControllerAnimated(false);
    played = play("wait 0.6\n");
  }
  if (played) sendAnalyticsHits();
  app->terminate();
  if (!played) return fail(1, "--screens: " + (error ? error->localizedDescription() : std::string("a screen failed")));
  return 0;
}

// --tiles: what keeps the file from being a tile database, a "tiles" table
// (or view) with the columns the map reads; nothing when it is one. Read
// quietly, so that what is wrong is said once, in a line of its own.
std::optional<std::string> tileFileProblem(const std::string& path) {
  if (auto problem = unreadableFile(path, path, "a tile database")) return problem;
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == 0 && !ec) return path + " is empty, not a tile database";

  auto db = SQDatabase::databaseWithPath(path);
  if (!db) return path + " cannot be read as a tile database";
  db->setLogsErrors(false);  // this one connection: the line below says it
  if (!db->openWithFlags(SQLITE_OPEN_READONLY)) return path + " cannot be read as a tile database";
  const std::string notTiles = path + " is not a tile database: ";
  std::optional<std::string> problem;
  if (auto rs = db->executeQuery("select 1 from sqlite_master where name = 'tiles' and type in ('table', 'view')")) {
    const bool found = rs->next();
    rs->close();
    if (!found) {
      problem = notTiles + "it has no table \"tiles\"";
    } else {
      for (const char* column : {"zoom_level", "tile_column", "tile_row", "tile_data"}) {
        if (db->columnExists(column, "tiles")) continue;
        problem = notTiles + "its table \"tiles\" has no column \"" + column + "\"";
        break;
      }
    }
  } else if (db->lastErrorCode() == SQLITE_NOTADB) {
    problem = notTiles + "not an SQLite file";
  } else {
    problem = path + " cannot be read as a tile database: " + db->lastErrorMessage();
  }
  (void)db->close();
  return problem;
}

// --- The command's phases, in order. Each answers the exit status when the
// run ends there, nothing when it goes on.
using Ended = std::optional<int>;

// What the command line and the files it names give.
struct Run {
  Options o;
  std::optional<Hosts> hosts;  // --hosts: instead of the local services
  std::optional<LocationTrack> track;
  std::string home;
};

Ended readOptions(int argc, char** argv, Run& run) {
  try {
    run.o = parseOptions(argc, argv);
    if (!run.o.hosts.empty()) run.hosts = readHosts(run.o.hosts);
  } catch (const UsageError& e) {
    if (!e.message.empty()) std::fprintf(stderr, "ysportal: %s\n", e.message.c_str());
    if (e.message.empty()) {
      std::fputs(kUsage, stdout);
      std::fputs(kOptionsHelp, stdout);
      return 0;
    }
    if (e.showUsage) std::fputs(kUsage, stderr);
    return 2;
  }
  // Every file an option names is told of as "--OPTION: " and what is wrong
  // with it, before anything is made.
  const Options& o = run.o;
  if (!o.track.empty()) {
    if (auto problem = unreadableFile(o.track, o.track, "a GPX track")) return fail(2, "--track: " + *problem);
    ErrorPtr error;
    run.track = LocationTrack::fromGPXFile(o.track, &error);
    if (!run.track)
      return fail(2, "--track: " + o.track + ": " + (error ? error->localizedDescription() : "not a GPX track"));
  }
  if (!o.tiles.empty())
    if (auto problem = tileFileProblem(o.tiles)) return fail(2, "--tiles: " + *problem);
  if (!o.tour.empty())
    if (auto problem = unreadableFile(o.tour, o.tour, "a tour")) return fail(2, "--tour: " + *problem);
  return std::nullopt;
}

// The home and its folders, and the shot folder of a headless run: made where
// missing, and writable.
// One copy a home: two would write the same stores and lose each other's
// saves. The lock is held until the process ends, when the system lets it go
// however the process ends, so a copy killed leaves the home free.
Ended lockHome(const std::string& home) {
  static NeverDestroyed<std::shared_ptr<FileLock>> held;
  pid_t other = 0;
  ErrorPtr error;
  held->reset();  // a lock held already refuses another, this process's too
  *held = FileLock::create((std::filesystem::path(home) / ".ysportal-lock").string(), &other, &error);
  if (*held) return std::nullopt;
  if (other > 0)
    return fail(1, "the home folder " + home + " is in use by another copy of ysportal (process " +
                       std::to_string(other) + ")");
  return fail(1, "the home folder " + home + " cannot be locked: " + error->localizedDescription());
}

Ended prepareHome(Run& run) {
  run.home = run.o.home.empty() ? Sandbox::defaultHome() : run.o.home;
  const std::string& home = run.home;
  // Named as the user named it: the option, or the default home.
  const std::string cannotWrite =
      (run.o.home.empty() ? "the home folder " : "--home: ") + home + " cannot be written: ";
  if (auto why = unwritableFolder(home)) return fail(1, cannotWrite + *why);
  if (Ended ended = lockHome(home)) return *ended;
  Sandbox::setHome(home);
  // Its folders too: the stores, the caches and the user defaults are written there.
  for (const std::string& folder :
       {Sandbox::documentsDirectory(), Sandbox::libraryDirectory(), Sandbox::cachesDirectory(),
        Sandbox::preferencesDirectory(), Sandbox::applicationSupportDirectory(), Sandbox::temporaryDirectory()})
    if (auto why = unwritableFolder(folder)) {
      std::string message = cannotWrite;
      message += folder;
      message += ": ";
      return fail(1, message + *why);
    }
  Options& o = run.o;
  if (o.headless) {
    if (!o.screens.empty()) o.out = o.screens;
    if (auto why = unwritableFolder(o.out))
      return fail(1, (o.screens.empty() ? "--out: " : "--screens: ") + o.out + " cannot be written: " + *why);
  }
  return std::nullopt;
}

// The local stand-ins, started on a thread of their own while the display is
// connected; the delegate needs their hosts, so the launch waits for them.
using Started = std::pair<std::shared_ptr<localservices::LocalServices>, Hosts>;

std::future<Started> startLocalServices(const Options& o) {
  return std::async(std::launch::async, [tiles = o.tiles, windowed = !o.headless] {
    // Made and started at the interface's priority (the launch waits for
    // them); with a window, the threads that serve then yield to it.
    auto services = std::make_shared<localservices::LocalServices>(localServicesOptions(windowed, tiles));
    auto hosts = services->start();
    return Started(std::move(services), std::move(hosts));
  });
}

// A tile file whose tiles do not reach every zoom the map shows leaves the
// map empty at the others: said once, as the run begins.
void warnOfTileFileZooms(const Options& o, const localservices::LocalServices& services) {
  const auto zooms = services.tileFileZooms();
  if (!zooms) return;
  const auto least = static_cast<int>(std::floor(ORXLayeredMapViewController::kMinZoom));
  const auto most = static_cast<int>(std::ceil(ORXLayeredMapViewController::kMaxZoom));
  if (zooms->first <= least && zooms->second >= most) return;
  std::fprintf(stderr,
               "ysportal: the tile file %s has tiles of zooms %d to %d, the map shows zooms %d to %d: "
               "where it has none the map shows no base map\n",
               o.tiles.c_str(), zooms->first, zooms->second, least, most);
}

// The screen: the display's (connected here), or a headless one.
Ended connectScreen(const Options& o) {
  if (o.headless) {
    setScale(o.scale ? o.scale : 1);
    return std::nullopt;
  }
  std::string error;
  if (!DesktopWindow::initialize(&error)) {
    return fail(1, error +
                       ".\nWithout a display the guide runs headless, on a tour:\n"
                       "  ysportal --headless --tour FILE.tour --out DIR");
  }
  setScale(o.scale ? o.scale : DesktopWindow::displayScale());
  return std::nullopt;
}

// Where the user is, in the window: the track, or the fix of the options.
void placeTheUser(const Run& run) {
  auto& location = LocationServices::shared();
  if (run.o.noLocation) {
    location.setWhenInUseAnswer(AuthorizationStatus::Denied);
  } else if (!run.o.headless) {
    location.playTrack(*trackToPlay(run.o, run.track, Date::now(), true));
  }
}

// The desktop window on the launched application, until it ends.
int runWindow(int argc, char** argv, const Options& o, const std::shared_ptr<ApplicationDelegate>& delegate,
              const YsportalHooks& hooks) {
  if (o.start) setMediaClock(std::make_shared<ShiftedClock>(*o.start));
  std::shared_ptr<DesktopWindow> desktop;
  auto opener = DesktopWindow::openOnLaunch(desktop, {}, hooks.windowOpened);
  const int status = applicationMain(argc, argv, delegate);
  desktop.reset();  // the window goes, then the services
  return status;
}

}  // namespace

localservices::LocalServices::Options localServicesOptions(bool windowed, const std::string& tilesFile) {
  return {.tilesFile = tilesFile,
          .servingNicenessSteps = windowed ? kServicesNiceness : 0,
          .keptRequests = windowed ? 0 : localservices::LocalServices::Options{}.keptRequests};
}

int ysportalMain(int argc, char** argv, const YsportalHooks& hooks) {
  // Before any thread starts (the services', GTK's), so that SIGTERM and
  // SIGINT reach the application's loop and end it through will-terminate.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Before anything opens a descriptor.
  const auto descriptorsShort = raiseTheDescriptorLimit();
  Run run;
  if (Ended ended = readOptions(argc, argv, run)) return *ended;
  if (descriptorsShort) return fail(1, *descriptorsShort);
  // A headless run has no loop that reads them: the two signals end it as
  // they end any command, whatever it is doing (the home's lock goes with
  // the process; the stores are never left half written).
  if (run.o.headless) pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  if (Ended ended = prepareHome(run)) return *ended;
  const Options& o = run.o;
  if (!o.headless) {
    tuneHeapForTheWindow();
    DispatchQueue::setWorkerNiceness(kWorkerNiceness);
  }

  // The services: the hosts named, or the local stand-ins.
  std::future<Started> starting;
  if (!run.hosts) starting = startLocalServices(o);
  if (Ended ended = connectScreen(o)) return *ended;
  if (Ended ended = prepareTheLaunch()) return *ended;
  std::shared_ptr<localservices::LocalServices> services;
  Hosts hosts;
  if (run.hosts) {
    hosts = *run.hosts;
  } else {
    try {
      std::tie(services, hosts) = starting.get();
    } catch (const std::exception& e) {
      return fail(1, std::string("the local services cannot start: ") + e.what());
    }
  }
  if (services || namesOnlyThisMachine(hosts))
    NetworkReachability::setProvider(std::make_shared<LoopbackReachabilityProvider>());
  if (services) warnOfTileFileZooms(o, *services);
  auto delegate = makeDelegate(hosts, run.home);
  placeTheUser(run);

  int status = 0;
  if (o.headless && !o.screens.empty()) {
    status = runScreens(o, run.track, services, delegate);
  } else if (o.headless) {
    status = runHeadless(o, run.track, services, delegate);
  } else {
    status = runWindow(argc, argv, o, delegate, hooks);
  }
  if (services) services->stop();
  return status;
}
