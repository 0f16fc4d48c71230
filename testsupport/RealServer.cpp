/*
 * Runs a real server program as a child process under a temporary prefix. The constructor calls
 * start(), which picks a port, writes the files and configuration, forks, and polls until the port
 * accepts a connection or the child exits. A failed start is cleaned up by stop() and removal of
 * the prefix, then perhaps tried again. Afterwards the object knows the server by pid_, port_ and
 * prefix_, and the log functions simply reread files under the prefix.
 */
#include "testsupport/RealServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

// Staying in the foreground as a single process keeps the forked pid that of the server itself,
// which waitpid and stop() rely on. The caller's lines land inside the server block.
const char* const kNginxBase = R"(daemon off;
master_process off;
pid ${PREFIX}/server.pid;
error_log ${PREFIX}/error.log info;
events { worker_connections 256; }
http {
  log_format ys '"$request" $status "$http_authorization" $connection $connection_requests';
  access_log ${PREFIX}/access.log ys;
  client_body_temp_path ${PREFIX}/tmp/body;
  proxy_temp_path ${PREFIX}/tmp/proxy;
  fastcgi_temp_path ${PREFIX}/tmp/fastcgi;
  uwsgi_temp_path ${PREFIX}/tmp/uwsgi;
  scgi_temp_path ${PREFIX}/tmp/scgi;
  default_type application/octet-stream;
  types { text/html html; text/plain txt; application/json json; }
  server {
    listen 127.0.0.1:${PORT};
    server_name localhost;
    root ${PREFIX}/html;
${CONFIG}
  }
}
)";

const char* const kLighttpdBase = R"(server.bind = "127.0.0.1"
server.port = ${PORT}
server.document-root = "${PREFIX}/html"
server.errorlog = "${PREFIX}/error.log"
server.pid-file = "${PREFIX}/server.pid"
server.upload-dirs = ( "${PREFIX}/tmp" )
server.modules = ( "mod_auth", "mod_authn_file", "mod_accesslog" )
accesslog.filename = "${PREFIX}/access.log"
mimetype.assign = ( ".html" => "text/html", ".txt" => "text/plain", ".json" => "application/json" )
${CONFIG}
)";

// Squid applies the first http_access rule that matches, so the order matters: the two loopback
// denials come before the caller's lines and cannot be loosened by them, and the last denial
// catches what those lines did not allow.
const char* const kSquidBase = R"(http_port 127.0.0.1:${PORT}
pid_filename ${PREFIX}/server.pid
cache_log ${PREFIX}/cache.log
access_log stdio:${PREFIX}/access.log
cache_store_log none
coredump_dir ${PREFIX}
netdb_filename none
cache deny all
cache_mem 8 MB
visible_hostname ysportal-test
pinger_enable off
shutdown_lifetime 0 seconds
dns_nameservers 127.0.0.1
${USER}
acl to_loopback dst 127.0.0.1
acl from_loopback src 127.0.0.1
http_access deny !from_loopback
http_access deny !to_loopback
${CONFIG}
http_access deny all
)";

// Resumes after the inserted text, so a replacement that contains the searched text is not
// expanded again. With a match at 7 replaced by four characters, the search goes on at 11.
void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// The port is released before it is returned, so another process can take it before the server
// binds it; the constructor's retry covers that case.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("RealServer: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("RealServer: no free port on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Makes a real connection and closes it without sending anything, so the server sees a client when
// this succeeds.
bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The user a server started as root runs as, when it drops privileges.
std::optional<std::pair<uid_t, gid_t>> droppedUser(RealServer::Kind kind) {
  if (::geteuid() != 0 || kind != RealServer::Kind::Squid) return std::nullopt;
  // The ids are copied out at once because getpwnam returns storage that a later lookup may
  // overwrite.
  if (const passwd* pw = ::getpwnam("proxy")) return std::make_pair(pw->pw_uid, pw->pw_gid);
  if (const passwd* pw = ::getpwnam("nobody")) return std::make_pair(pw->pw_uid, pw->pw_gid);
  return std::nullopt;
}

}  // namespace

std::string_view RealServer::name(Kind kind) {
  switch (kind) {
    case Kind::Nginx: return "nginx";
    case Kind::Lighttpd: return "lighttpd";
    case Kind::Squid: return "squid";
  }
  return "server";
}

std::optional<std::string> RealServer::program(Kind kind) {
  std::string n(name(kind));
  // The first executable match wins; PATH is not consulted.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/", "/sbin/"}) {
    std::string p = std::string(dir) + n;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::optional<std::string> RealServer::unavailable(Kind kind) {
  if (program(kind)) return std::nullopt;
  return std::string(name(kind)) + " is not installed (scripts/setup installs it)";
}

std::string RealServer::squidHelperDirectory() { return "/usr/lib/squid"; }

RealServer::RealServer(Kind kind, Options options) : kind_(kind) {
  auto prog = program(kind);
  if (!prog) throw std::runtime_error(*unavailable(kind));
  std::string failure;
  // Each attempt gets a fresh prefix and a fresh port, three at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start(options, &failure)) return;
    // After a time-out the child is still running and must end before its prefix is deleted; after
    // an exit pid_ is -1 and this does nothing. The logs were already copied into failure.
    stop();
    if (!prefix_.empty()) {
      std::error_code ec;
      fs::remove_all(prefix_, ec);
      prefix_.clear();
    }
    if (failure.find("in use") == std::string::npos) break;  // only a taken port is worth another try
  }
  throw std::runtime_error(std::string(name(kind)) + " did not start:\n" + failure);
}

RealServer::~RealServer() {
  // The server goes first, so that it is not still writing into the prefix while the folder is
  // removed.
  stop();
  if (!prefix_.empty()) {
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }
}

std::string RealServer::substitute(std::string_view text) const {
  std::string out(text);
  replaceAll(out, "${PORT}", std::to_string(port_));
  replaceAll(out, "${PREFIX}", prefix_);
  return out;
}

std::string RealServer::configText(const Options& options) const {
  if (options.wholeConfig) return substitute(options.config);
  std::string base;
  switch (kind_) {
    case Kind::Nginx: base = kNginxBase; break;
    case Kind::Lighttpd: base = kLighttpdBase; break;
    case Kind::Squid: {
      base = kSquidBase;
      auto user = droppedUser(kind_);
      std::string line;
      if (user) {
        // Looks up the name of the same uid that start() gives the prefix to, so the running
        // server owns its files.
        const passwd* pw = ::getpwuid(user->first);
        line = "cache_effective_user " + std::string(pw ? pw->pw_name : "proxy");
      }
      replaceAll(base, "${USER}", line);
      break;
    }
  }
  // The caller's lines go in before substitute() runs, so the placeholders in them are replaced
  // too.
  replaceAll(base, "${CONFIG}", options.config);
  return substitute(base);
}

bool RealServer::start(const Options& options, std::string* failure) {
  char tmpl[] = "/tmp/ys-server-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("RealServer: no temporary prefix");
  prefix_ = tmpl;
  // Port and prefix must both be set before anything is written, since substitute() puts them into
  // the files and the configuration.
  port_ = freePort();
  fs::create_directories(fs::path(prefix_) / "html");
  fs::create_directories(fs::path(prefix_) / "tmp");
  for (const auto& [fileName, content] : options.files) {
    fs::path p = fs::path(prefix_) / fileName;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << substitute(content);
  }
  std::string confName = std::string(name(kind_)) + ".conf";
  std::ofstream(fs::path(prefix_) / confName, std::ios::binary) << configText(options);
  // Done after the files and the configuration are written, so the change of owner reaches them as
  // well.
  if (auto user = droppedUser(kind_)) {
    // Best effort: a file it cannot take shows in the server's own log.
    for (const auto& entry : fs::recursive_directory_iterator(prefix_))
      [[maybe_unused]] int r = ::chown(entry.path().c_str(), user->first, user->second);
    [[maybe_unused]] int r = ::chown(prefix_.c_str(), user->first, user->second);
  }
  ::chmod(prefix_.c_str(), 0755);

  std::string prog = *program(kind_);
  std::string conf = path(confName);
  std::vector<std::string> args;
  switch (kind_) {
    // The -e option sends nginx's early errors, from before it has read its configuration, to the
    // file errorLog() reads. For the other two, -D and -N keep the server in the foreground.
    case Kind::Nginx: args = {prog, "-p", prefix_ + "/", "-c", conf, "-e", path("error.log")}; break;
    case Kind::Lighttpd: args = {prog, "-D", "-f", conf}; break;
    case Kind::Squid: args = {prog, "-N", "-f", conf}; break;
  }
  // The arguments and log paths are built before the fork because, in a process with several
  // threads, the child should not allocate memory before exec. The pointers lead into args, which
  // must stay unchanged until then.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string out = path("stdout.log"), err = path("stderr.log");

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("RealServer: fork failed");
  // The child leads its own process group, so stop() can reach its helpers through -pid_. If exec
  // fails it exits with 127, which the raw wait status reports as 32512 (127 * 256).
  if (pid == 0) {
    ::setpgid(0, 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = ::open("/dev/null", O_RDONLY);
    if (o >= 0) ::dup2(o, 1);
    if (e >= 0) ::dup2(e, 2);
    if (n >= 0) ::dup2(n, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked before the port, so an early exit is reported with its status instead of waiting for
    // the time-out. The child is now reaped, and clearing pid_ keeps stop() from signalling a
    // number the system may reuse.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *failure = "it exited (status " + std::to_string(status) + ")\n" + errorLog();
      return false;
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  *failure = "the port did not open within the time-out\n" + errorLog();
  // Here pid_ stays set, which lets the constructor's stop() end the child.
  return false;
}

bool RealServer::isRunning() const {
  if (pid_ <= 0) return false;
  // Signal 0 delivers nothing; it only checks that the pid exists.
  return ::kill(pid_, 0) == 0;
}

void RealServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop().
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // A result of 0 means the child is still running. It has five seconds to react to SIGTERM before
  // its whole group is killed.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);  // the server and any helper it started
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Helpers of the server that outlived it.
  ::kill(-pid_, SIGKILL);
  pid_ = -1;
}

std::string RealServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

platform::URL RealServer::url(std::string_view pathAndQuery) const {
  auto u = platform::URL::parse(baseURL() + std::string(pathAndQuery));
  if (!u) throw std::runtime_error("RealServer: bad path " + std::string(pathAndQuery));
  return *u;
}

std::string RealServer::path(std::string_view n) const { return (fs::path(prefix_) / std::string(n)).string(); }

std::string RealServer::readFile(std::string_view n) const { return slurp(path(n)); }

std::string RealServer::errorLog() const {
  std::string log = readFile(kind_ == Kind::Squid ? "cache.log" : "error.log");
  std::string err = readFile("stderr.log");
  if (!err.empty()) log += "\n[stderr]\n" + err;
  return log;
}

bool RealServer::waitForLog(std::string_view n, std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The file is read before the clock is checked, so even a zero time-out looks once. Text
    // logged before the call counts too.
    if (readFile(n).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// Counts lines, not occurrences: a line that holds the text twice adds one.
size_t RealServer::countInAccessLog(std::string_view text) const {
  std::istringstream in(accessLog());
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace testsupport
