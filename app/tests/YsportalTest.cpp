// The ysportal command: its answers to options it cannot use, a headless
// tour, where the default run connects (strace), and its desktop window on a
// virtual display.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/desktop/Ysportal.h"
#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/ShellSupport.h"
#include "localservices/LocalServices.h"
#include "platform/graphics/Image.h"
#include "sqlite/SQDatabase.h"
#include "testsupport/Command.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/VirtualDisplay.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// An SQLite file made from the statements.
void makeDatabase(const std::string& path, const std::string& statements) {
  auto db = SQDatabase::databaseWithPath(path);
  ASSERT_TRUE(db && db->open());
  EXPECT_TRUE(db->executeStatements(statements));
  db->close();
}

// Runs ysportal with the arguments (no desktop unless given): the standard
// error and output together, and the status.
std::pair<std::string, int> ysportal(const std::string& arguments, const std::string& environment = "") {
  return testsupport::runCommand("env -u DISPLAY -u WAYLAND_DISPLAY " + environment + " " YSPORTAL " " + arguments +
                                 " 2>&1");
}

class YsportalTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name).string(); }
  std::string home() const { return " --home " + path("home"); }
  void expectConnectionsOnlyTo127001(const std::string& options);
  testsupport::TempDir dir_;
};

}  // namespace

TEST_F(YsportalTest, OptionsItCannotUseGetAClearMessageAndAStatus) {
  writeFile(path("garbage.mbtiles"), "not a tile database");
  writeFile(path("garbage.gpx"), "<gpx");
  writeFile(path("a-file"), "");
  writeFile(path("short.hosts"), "guide 127.0.0.1:9\nguideTest 127.0.0.1:9\n");
  writeFile(path("garbage.hosts"), "# other hosts\nguide 127.0.0.1:9\nthis is a garbage line\n");
  writeFile(path("unknown.hosts"), "guide 127.0.0.1:9\n\nguide= nonsense\n");
  writeFile(path("more.hosts"), "guide 127.0.0.1:9 127.0.0.1:10\n");
  writeFile(path("bare.hosts"), "guide\n");
  writeFile(path("twice.hosts"), "sink https://127.0.0.1:9\nsink https://127.0.0.1:10\n");
  // Hosts are host[:port]; the tile cache's has one %@ (and may have a
  // path), the sink is a base URL.
  const std::string others =
      "guideTest localhost:9\nplaceName [::1]:9\ntrailTile trail-tiles.example.invalid\n"
      "trailTileTest 127.0.0.1:65535\nsink https://127.0.0.1:9\ncomments 127.0.0.1:9\n"
      "about https://127.0.0.1:9/om.html\nfeedback a@example.invalid\ncaFile " +
      testsupport::HTTPTestServer::caFile() + "\n";
  writeFile(path("good.hosts"), "guide 127.0.0.1:9\ntileCache 127.0.0.1:9/c%@\n" + others);
  writeFile(path("rotating.hosts"), "guide guide.example.invalid\ntileCache tiles%@.example.invalid\n" + others);
  writeFile(path("scheme.hosts"), "guide https://127.0.0.1:9\n");
  writeFile(path("path.hosts"), "# comments\ncomments 127.0.0.1:9/api\n");
  writeFile(path("port.hosts"), "placeName 127.0.0.1:70000\n");
  writeFile(path("emptyport.hosts"), "trailTile 127.0.0.1:\n");
  writeFile(path("rotation.hosts"), "tileCache 127.0.0.1:9/c\n");
  writeFile(path("sink.hosts"), "sink 127.0.0.1:9\n");
  // A home whose caches cannot be made (a file where the folder goes; as
  // root, a folder without write permission would still be written).
  std::filesystem::create_directories(path("cacheless/Library"));
  writeFile(path("cacheless/Library/Caches"), "");
  writeFile(path("ok.tour"), "shot first\n");
  writeFile(path("long.tour"), "shot " + std::string(101, 'a') + "\n");
  struct Case {
    std::string arguments;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"--bogus", 2, "unknown option --bogus"},
      {"--scale 3", 2, "--scale takes 1 or 2"},
      {"--position 95,8", 2, "--position: the latitude 95 is out of range (-90 to 90)"},
      {"--position 200,0", 2, "--position: the latitude 200 is out of range (-90 to 90)"},
      {"--position 61,-180.5", 2, "--position: the longitude -180.5 is out of range (-180 to 180)"},
      {"--position 61.5", 2, "--position takes LATITUDE,LONGITUDE"},
      {"--position abc", 2, "--position takes LATITUDE,LONGITUDE"},
      {"--headless --tour " + path("ok.tour"), 2, "--headless needs --tour FILE and --out DIR"},
      {"--tour " + path("ok.tour"), 2, "go with --headless"},
      {"--headless --screens " + path("shots") + " --tour " + path("ok.tour"), 2, "--screens plays its own tour"},
      {"--now yesterday", 2, "--now takes a date"},
      {"--track " + path("garbage.gpx"), 2, "garbage.gpx"},
      {"--tiles " + path("missing.mbtiles"), 2, "--tiles: no such file"},
      {"--hosts " + path("short.hosts"), 2, "names no host for \"placeName\""},
      {"--hosts " + path("missing.hosts"), 2, "--hosts: no such file " + path("missing.hosts")},
      {"--hosts " + path("garbage.hosts"), 2, "garbage.hosts:3: unknown name \"this\""},
      {"--hosts " + path("unknown.hosts"), 2, "unknown.hosts:3: unknown name \"guide=\""},
      {"--hosts " + path("more.hosts"), 2, "more.hosts:1: one name and one value a line"},
      {"--hosts " + path("bare.hosts"), 2, "bare.hosts:1: \"guide\" has no value"},
      {"--hosts " + path("twice.hosts"), 2, "twice.hosts:2: \"sink\" is given twice"},
      {"--hosts " + path("scheme.hosts"), 2,
       "scheme.hosts:1: \"guide\" takes host[:port], without a scheme or a path (e.g. 127.0.0.1:8080), not "
       "\"https://127.0.0.1:9\""},
      {"--hosts " + path("path.hosts"), 2, "path.hosts:2: \"comments\" takes host[:port]"},
      {"--hosts " + path("port.hosts"), 2, "port.hosts:1: \"placeName\" takes host[:port]"},
      {"--hosts " + path("emptyport.hosts"), 2, "emptyport.hosts:1: \"trailTile\" takes host[:port]"},
      {"--hosts " + path("rotation.hosts"), 2, "rotation.hosts:1: \"tileCache\" takes host[:port] with one %@"},
      {"--hosts " + path("sink.hosts"), 2, "sink.hosts:1: \"sink\" takes a base URL"},
      // Taken: on to the display, which is missing.
      {"--hosts " + path("good.hosts") + home(), 1, "ysportal --headless --tour"},
      {"--hosts " + path("rotating.hosts") + home(), 1, "ysportal --headless --tour"},
      // Without a display: what to run instead.
      {home(), 1, "ysportal --headless --tour"},
      {"--home " + path("a-file") + "/home", 1, "cannot be written"},
      {"--headless --tour " + path("ok.tour") + " --out " + path("shots") + " --home " + path("cacheless"), 1,
       "--home: " + path("cacheless") + " cannot be written: " + path("cacheless") + "/Library/Caches: "},
      {"--headless --tour " + path("ok.tour") + " --out " + path("a-file") + "/shots" + home(), 1,
       "--out: " + path("a-file") + "/shots cannot be written"},
      {"--headless --tour " + path("long.tour") + " --out " + path("shots") + home(), 2,
       "ysportal: --tour: " + path("long.tour") + ": line 1: a shot's name is at most 100 characters, not 101\n"},
      {"--headless --tour " + path("ok.tour") + " --out " + path("shots") + " --tiles " + path("garbage.mbtiles") +
           home(),
       2, "--tiles: " + path("garbage.mbtiles") + " is not a tile database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto [said, status] = ysportal(c.arguments);
    EXPECT_EQ(status, c.status) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

// --tiles: a file that is no tile database is refused in one line, status
// 2, with nothing said before it (the database layer's own lines included).
TEST_F(YsportalTest, TileFilesThatAreNoTileDatabaseAreRefusedInOneLine) {
  std::filesystem::create_directory(path("folder.mbtiles"));
  writeFile(path("empty.mbtiles"), "");
  writeFile(path("text.mbtiles"), "not a tile database");
  makeDatabase(path("other.mbtiles"), "create table places (name text);");
  makeDatabase(path("columns.mbtiles"),
               "create table tiles (zoom_level integer, tile_column integer, tile_row integer, image blob);");
  // The first page of a tile file, the rest of it lost.
  const std::string raster = readFile(YS_APP_SOURCE_DIR "/../map/tests/fixtures/tilefiles/raster.mbtiles");
  writeFile(path("cut.mbtiles"), raster.substr(0, 1024));
  const std::pair<std::string, std::string> cases[] = {
      {"missing.mbtiles", "no such file " + path("missing.mbtiles")},
      {"folder.mbtiles", path("folder.mbtiles") + " is a folder, not a tile database"},
      {"empty.mbtiles", path("empty.mbtiles") + " is empty, not a tile database"},
      {"text.mbtiles", path("text.mbtiles") + " is not a tile database: not an SQLite file"},
      {"other.mbtiles", path("other.mbtiles") + " is not a tile database: it has no table \"tiles\""},
      {"columns.mbtiles",
       path("columns.mbtiles") + " is not a tile database: its table \"tiles\" has no column \"tile_data\""},
      {"cut.mbtiles", path("cut.mbtiles") + " cannot be read as a tile database: database disk image is malformed"},
  };
  for (const auto& [file, says] : cases) {
    SCOPED_TRACE(file);
    auto [said, status] = ysportal("--tiles " + path(file) + home());
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, "ysportal: --tiles: " + says + "\n");
  }
  // The tiles as a view over deduplicated images, as tile files often have
  // them: taken, on to the display, which is missing.
  makeDatabase(path("view.mbtiles"),
               "create table map (zoom_level integer, tile_column integer, tile_row integer, tile_id text);"
               "create table images (tile_id text, tile_data blob);"
               "create view tiles as select zoom_level, tile_column, tile_row, tile_data from map"
               " join images on map.tile_id = images.tile_id;"
               "insert into map values (0, 0, 0, 'sea'); insert into images values ('sea', x'00');");
  auto [said, status] = ysportal("--tiles " + path("view.mbtiles") + home());
  EXPECT_EQ(status, 1);
  EXPECT_NE(said.find("ysportal --headless --tour"), std::string::npos) << said;
  EXPECT_EQ(said.find("DB "), std::string::npos) << said;
}

// --hosts: a hosts file, or a value in it, that the guide cannot use is
// refused in one line (FILE:LINE: for a value), status 2; the rest is taken.
TEST_F(YsportalTest, HostsTheGuideCannotUseAreRefusedInOneLine) {
  std::filesystem::create_directory(path("folder"));
  writeFile(path("text.pem"), "not a certificate\n");
  const std::pair<std::string, std::string> refused[] = {
      {"caFile " + path("missing.pem"), "\"caFile\": no such file " + path("missing.pem")},
      {"caFile " + path("folder"), "\"caFile\": " + path("folder") + " is a folder, not a file of PEM certificates"},
      {"caFile " + path("text.pem"), "\"caFile\": " + path("text.pem") + " holds no PEM certificate"},
      {"about javascript:alert(1)",
       "\"about\" takes an http:// or https:// URL with a host, not \"javascript:alert(1)\""},
      {"about example.org/about", "\"about\" takes an http:// or https:// URL with a host, not \"example.org/about\""},
      {"about https:///om.html", "\"about\" takes an http:// or https:// URL with a host, not \"https:///om.html\""},
      {"about https://example.org/<om>",
       "\"about\" takes an http:// or https:// URL with a host, not \"https://example.org/<om>\""},
      {"feedback tilbakemelding", "\"feedback\" takes a mail address, name@host, not \"tilbakemelding\""},
      {"feedback @example.org", "\"feedback\" takes a mail address, name@host, not \"@example.org\""},
      {"feedback post@", "\"feedback\" takes a mail address, name@host, not \"post@\""},
      {"feedback a@b@example.org", "\"feedback\" takes a mail address, name@host, not \"a@b@example.org\""},
      {"feedback post@example.org:25", "\"feedback\" takes a mail address, name@host, not \"post@example.org:25\""},
      {"feedback post?cc=x@example.org", "\"feedback\" takes a mail address, name@host, not \"post?cc=x@example.org\""},
      {"feedback mailto:post@example.org",
       "\"feedback\" takes a mail address, name@host, not \"mailto:post@example.org\""},
      {"feedback post@a..b", "\"feedback\" takes a mail address, name@host, not \"post@a..b\""},
      {"sink http://127.0.0.1:9/path",
       "\"sink\" takes a base URL, http://host[:port] or https://host[:port], not \"http://127.0.0.1:9/path\""},
      {"sink https://127.0.0.1:9/",
       "\"sink\" takes a base URL, http://host[:port] or https://host[:port], not \"https://127.0.0.1:9/\""},
  };
  // Host names of labels joined by single dots, no label starting or ending with "-".
  for (const char* host : {"a..b", "a.", ".a", "a-.b", "a.-b", "a_b"}) {
    SCOPED_TRACE(host);
    writeFile(path("refused.hosts"), std::string("guide ") + host + "\n");
    auto [said, status] = ysportal("--hosts " + path("refused.hosts") + home());
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, "ysportal: --hosts: " + path("refused.hosts") +
                        ":1: \"guide\" takes host[:port], without a scheme or a path (e.g. 127.0.0.1:8080), not \"" +
                        host + "\"\n");
  }
  for (const auto& [line, says] : refused) {
    SCOPED_TRACE(line);
    writeFile(path("refused.hosts"), line + "\n");
    auto [said, status] = ysportal("--hosts " + path("refused.hosts") + home());
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said, "ysportal: --hosts: " + path("refused.hosts") + ":1: " + says + "\n");
  }
  // The hosts file itself.
  auto [said, status] = ysportal("--hosts " + path("folder") + home());
  EXPECT_EQ(status, 2);
  EXPECT_EQ(said, "ysportal: --hosts: " + path("folder") + " is a folder, not a hosts file\n");

  // Taken: on to the display, which is missing.
  const std::string hosts =
      "guide 127.0.0.1:9\nguideTest 127.0.0.1:9\nplaceName 127.0.0.1:9\ntileCache 127.0.0.1:9/c%@\n"
      "trailTile 127.0.0.1:9\ntrailTileTest 127.0.0.1:9\nsink https://127.0.0.1:9\n";
  const std::string taken[] = {
      "caFile " + testsupport::HTTPTestServer::caFile() +
          "\nabout http://127.0.0.1:9/om.html?app=1#top\n"
          "feedback post@example.invalid\n",
      "about HTTPS://Ysportal.example.invalid\nfeedback fornavn.etternavn+app@localhost\n",
      "feedback tilbake_melding-2@127.0.0.1\n",
  };
  for (const std::string& lines : taken) {
    SCOPED_TRACE(lines);
    writeFile(path("taken.hosts"), hosts + lines);
    auto [said, status] = ysportal("--hosts " + path("taken.hosts") + home());
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find("ysportal --headless --tour"), std::string::npos) << said;
  }
}

// Every file or folder an option names is told in one line as the option
// and what is wrong with it, the path once; a caFile named in a hosts file
// relative to the current folder is told by its whole path too.
TEST_F(YsportalTest, AFileAnOptionNamesIsToldAsTheOptionAndWhatIsWrongWithIt) {
  std::filesystem::create_directory(path("folder"));
  writeFile(path("a-file"), "");
  writeFile(path("ok.tour"), "shot first\n");
  writeFile(path("relative.hosts"), "caFile missing.pem\n");
  const std::string shots = " --headless --tour " + path("ok.tour") + " --out ";
  struct Case {
    std::string arguments;
    int status;
    std::string line;  // after "ysportal: "
  };
  const Case cases[] = {
      {"--track " + path("missing.gpx"), 2, "--track: no such file " + path("missing.gpx")},
      {"--track " + path("folder"), 2, "--track: " + path("folder") + " is a folder, not a GPX track"},
      {"--track " + path("a-file"), 2, "--track: " + path("a-file") + ": The file is not a GPX document."},
      {"--headless --out " + path("shots") + " --tour " + path("missing.tour"), 2,
       "--tour: no such file " + path("missing.tour")},
      {"--headless --out " + path("shots") + " --tour " + path("folder"), 2,
       "--tour: " + path("folder") + " is a folder, not a tour"},
      {"--tiles " + path("folder"), 2, "--tiles: " + path("folder") + " is a folder, not a tile database"},
      {"--hosts " + path("missing.hosts"), 2, "--hosts: no such file " + path("missing.hosts")},
      {"--home " + path("a-file") + "/home", 1,
       "--home: " + path("a-file") + "/home cannot be written: Not a directory"},
      {shots + path("a-file") + "/shots" + home(), 1,
       "--out: " + path("a-file") + "/shots cannot be written: Not a directory"},
      {"--headless --screens " + path("a-file") + "/shots" + home(), 1,
       "--screens: " + path("a-file") + "/shots cannot be written: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(ysportal(c.arguments), std::make_pair("ysportal: " + c.line + "\n", c.status));
  }
  auto [said, status] =
      testsupport::runCommand("cd '" + dir_.path().string() +
                              "' && env -u DISPLAY -u WAYLAND_DISPLAY " YSPORTAL " --hosts relative.hosts 2>&1");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(said, "ysportal: --hosts: " + path("relative.hosts") + ":1: \"caFile\": no such file " +
                      path("missing.pem") + "\n");
}

// An option that takes a value and is followed by another option (or by
// nothing) is told to need its value, whatever comes after it.
TEST_F(YsportalTest, AnOptionFollowedByAnotherIsToldWhatItNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"--headless --screens --home " + path("h"), "--screens needs a folder (--home is another option)"},
      {"--headless --tour --out " + path("o"), "--tour needs a tour file (--out is another option)"},
      {"--home --hosts " + path("h"), "--home needs a folder (--hosts is another option)"},
      {"--track --no-location", "--track needs a GPX track (FILE.gpx) (--no-location is another option)"},
      {"--scale --headless", "--scale needs 1 or 2 (--headless is another option)"},
      {"--headless --tour " + path("t.tour") + " --out", "--out needs a folder"},
      {"--now", "--now needs a date, e.g. 2026-06-21T09:41:00Z"},
  };
  for (const auto& [arguments, line] : cases) {
    SCOPED_TRACE(arguments);
    auto [said, status] = ysportal(arguments);
    EXPECT_EQ(status, 2);
    EXPECT_EQ(said.substr(0, said.find('\n')), "ysportal: " + line);
    EXPECT_NE(said.find("\nusage: ysportal "), std::string::npos) << said;
  }
  // A negative coordinate is a value, not an option.
  auto [said, status] = ysportal("--position -61.5,-8.8" + home());
  EXPECT_EQ(status, 1) << said;
  EXPECT_NE(said.find("ysportal --headless --tour"), std::string::npos) << said;
}

// --help: every option the README lists, each on a line of its own.
TEST_F(YsportalTest, HelpListsEveryOptionOfTheReadmeOnALineOfItsOwn) {
  auto [said, status] = ysportal("--help");
  ASSERT_EQ(status, 0) << said;
  std::ifstream readme(std::string(YS_APP_SOURCE_DIR) + "/../README.md");
  std::vector<std::string> options;
  const std::regex quoted("`([^`]*)`"), option("--[a-z-]+");
  bool inOption = false;  // a bullet of an option and the lines it goes on over
  for (std::string line; std::getline(readme, line);) {
    inOption = line.rfind("- `--", 0) == 0 || (inOption && line.rfind("  ", 0) == 0);
    if (!inOption) continue;
    for (std::sregex_iterator span(line.begin(), line.end(), quoted), end; span != end; ++span) {
      const std::string code = (*span)[1].str();
      for (std::sregex_iterator it(code.begin(), code.end(), option); it != end; ++it)
        if (std::find(options.begin(), options.end(), it->str()) == options.end()) options.push_back(it->str());
    }
  }
  EXPECT_EQ(options.size(), 12U);
  for (const std::string& name : options) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_search(said, std::regex("\n  " + name + "[ ,]"))) << said;
  }
}

TEST_F(YsportalTest, PathsOnTheCommandLineAreTakenFromTheCurrentFolder) {
  // A tile file, a track, a tour, a home and a shot folder, each named
  // relative to the folder the command is started in.
  std::filesystem::copy_file(std::string(YS_APP_SOURCE_DIR) + "/../map/tests/fixtures/tilefiles/raster.mbtiles",
                             path("r.mbtiles"));
  writeFile(path("here.gpx"),
            "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\"><trk><trkseg>"
            "<trkpt lat=\"61.4941\" lon=\"8.8129\"><time>2026-06-21T09:41:00Z</time></trkpt></trkseg></trk></gpx>\n");
  writeFile(path("t.tour"), "now 2026-06-21T09:41:00Z\nshot first\n");
  auto [said, status] = testsupport::runCommand("cd '" + dir_.path().string() +
                                                "' && env -u DISPLAY -u WAYLAND_DISPLAY " YSPORTAL
                                                " --headless --tour t.tour --out shots --home home --tiles r.mbtiles"
                                                " --track here.gpx 2>&1");
  ASSERT_EQ(status, 0) << said;
  EXPECT_TRUE(std::filesystem::is_regular_file(path("shots/first.png")));
  EXPECT_TRUE(std::filesystem::is_directory(path("home/Library/Caches")));
}

TEST_F(YsportalTest, HeadlessTourWritesItsShotsTheSameEachRun) {
  writeFile(path("short.tour"), "now 2026-06-21T09:41:00Z\nidle\nshot start\ntap 160 300\nwait 0.5\nshot later\n");
  for (const char* out : {"first", "second"}) {
    auto [said, status] =
        ysportal("--headless --tour " + path("short.tour") + " --out " + path(out) + " --home " + path("home"));
    ASSERT_EQ(status, 0) << said;
  }
  for (const char* shot : {"/start.png", "/later.png"}) {
    const std::string first = readFile(path("first") + shot);
    EXPECT_FALSE(first.empty()) << shot;
    EXPECT_EQ(first, readFile(path("second") + shot)) << shot;
  }
}

// The guide raises its soft limit of open files to the hard limit: under a
// soft limit of 64 it plays a tour as it does under the usual one, text and
// all, and so it does where soft and hard limit are 256 (ulimit -n 256). A
// hard limit below what it needs ends it at once, in one line, before it
// makes anything.
TEST_F(YsportalTest, ALowLimitOfOpenFilesIsRaisedOrToldInOneLine) {
  writeFile(path("menu.tour"), "now 2026-06-21T09:41:00Z\nidle\nshot start\ntap 22 42\nwait 0.6\nidle\nshot menu\n");
  auto run = [&](const std::string& limit, const std::string& name) {
    return testsupport::runCommand(limit + " && env -u DISPLAY -u WAYLAND_DISPLAY " YSPORTAL " --headless --tour " +
                                   path("menu.tour") + " --out " + path(name) + " --home " + path(name + "-home") +
                                   " 2>&1");
  };
  const auto [hardLimit, asked] = testsupport::runCommand("ulimit -Hn");
  ASSERT_EQ(asked, 0);
  if (hardLimit != "unlimited\n" && std::stol(hardLimit) < 256) GTEST_SKIP() << "a hard limit of " << hardLimit;
  {
    const auto [said, status] = run("true", "usual");
    ASSERT_EQ(status, 0) << said;
    for (const auto& [limit, name] : {std::pair{"ulimit -Sn 64", "low"}, std::pair{"ulimit -n 256", "256"}}) {
      SCOPED_TRACE(limit);
      const auto [lowSaid, lowStatus] = run(limit, name);
      ASSERT_EQ(lowStatus, 0) << lowSaid;
      for (const char* shot : {"/start.png", "/menu.png"}) {
        SCOPED_TRACE(shot);
        auto usual = platform::Image::imageWithContentsOfFile(path("usual") + shot);
        auto low = platform::Image::imageWithContentsOfFile(path(name) + shot);
        ASSERT_TRUE(usual && low);
        EXPECT_EQ(testsupport::compareImages(*low, *usual, 0).differingPixels, 0U);
      }
    }
  }
  const auto [said, status] = run("ulimit -n 48", "short");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(said,
            "ysportal: at most 48 files may be open at once (ulimit -n, hard limit 48), and the guide needs 200: "
            "start it where the limit is 200 or more\n");
  EXPECT_FALSE(std::filesystem::exists(path("short-home")));
}

TEST_F(YsportalTest, HeadlessToursHoldThePositionOptionsFromTheirStart) {
  // The nearby list, where the user is given by the tour's own fix, by
  // --position and by a one-point --track: the same picture each time.
  const std::string nearby = "idle\ntap 22 42\nwait 0.5\ntap 130 142\nwait 0.6\nidle\nshot nearby\n";
  writeFile(path("step.tour"), "now 2026-06-21T09:41:00Z\nlocation 61.4941 8.8129 10\n" + nearby);
  writeFile(path("given.tour"), "now 2026-06-21T09:41:00Z\n" + nearby);
  writeFile(path("here.gpx"),
            "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" creator=\"test\"><trk><trkseg>"
            "<trkpt lat=\"61.4941\" lon=\"8.8129\"><time>2026-06-21T09:41:00Z</time>"
            "<extensions><hacc>10</hacc></extensions></trkpt></trkseg></trk></gpx>\n");
  const std::pair<const char*, std::string> runs[] = {
      {"step", "--headless --tour " + path("step.tour")},
      {"position", "--headless --tour " + path("given.tour") + " --position 61.4941,8.8129"},
      {"track", "--headless --tour " + path("given.tour") + " --track " + path("here.gpx")},
  };
  for (const auto& [name, arguments] : runs) {
    auto [said, status] = ysportal(arguments + " --out " + path(name) + " --home " + path(std::string(name) + "-home"));
    ASSERT_EQ(status, 0) << name << ": " << said;
  }
  auto step = platform::Image::imageWithContentsOfFile(path("step/nearby.png"));
  ASSERT_TRUE(step);
  for (const char* given : {"position", "track"}) {
    SCOPED_TRACE(given);
    auto shot = platform::Image::imageWithContentsOfFile(path(given) + "/nearby.png");
    ASSERT_TRUE(shot);
    EXPECT_EQ(testsupport::compareImages(*shot, *step, 0).differingPixels, 0U);
  }
}

// The example tours that the README and scripts/run name, as a user plays
// them; the map's twice, each from a new home: the same pictures, pixel for
// pixel (idle waits until the tiles in view are drawn, and shots put tiles
// edge to edge as frames do).
TEST_F(YsportalTest, TheExampleToursPlayAndTheMapTourGivesTheSamePicturesTwice) {
  const std::string examples = std::string(YS_APP_SOURCE_DIR) + "/tour/examples/";
  {
    auto [said, status] = ysportal("--headless --tour " + examples + "search.tour --out " + path("search") +
                                   " --home " + path("search-home"));
    ASSERT_EQ(status, 0) << said;
    EXPECT_TRUE(platform::Image::imageWithContentsOfFile(path("search/search-results.png")));
  }
  for (const char* run : {"first", "second"}) {
    auto [said, status] = ysportal("--headless --tour " + examples + "map.tour --out " + path(run) + " --home " +
                                   path(std::string(run) + "-home"));
    ASSERT_EQ(status, 0) << run << ": " << said;
  }
  for (const char* shot : {"map", "map-zoomed-out", "map-pinched"}) {
    SCOPED_TRACE(shot);
    auto first = platform::Image::imageWithContentsOfFile(path("first/") + shot + ".png");
    auto second = platform::Image::imageWithContentsOfFile(path("second/") + shot + ".png");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(testsupport::compareImages(*first, *second, 0).differingPixels, 0U);
  }
  // And the same sink log but for the analytics: the crash client's lines
  // the same, line for line. How the analytics hits go is not the same every
  // run: the dispatcher sends what is stored when its first send comes due,
  // a second of real time after the start, and the rest at the end; whether
  // the tour has opened the map by then depends on the machine's load. So
  // the hits are counted: the tour's two screen views, in one batch (of
  // several hits, compressed: its size is all the log shows) or as two
  // single hits.
  struct Sink {
    std::string log, crashClient;
    size_t hits = 0;
  };
  auto readSink = [&](const char* run) {
    std::ifstream in(path(run) + "/sink.log");
    Sink sink;
    for (std::string line; std::getline(in, line);) {
      sink.log += line + "\n";
      const std::string target = line.substr(line.find(' ') + 1);
      if (target.rfind("/batch ", 0) == 0) {
        sink.hits += 2;  // a batch holds two hits or more
      } else if (target.rfind("/collect", 0) == 0) {
        ++sink.hits;
        // A single hit sent with GET shows its kind.
        if (line.rfind("GET ", 0) == 0) {
          EXPECT_NE(line.find("&t=screenview&"), std::string::npos) << line;
        }
      } else {
        sink.crashClient += line + "\n";
      }
    }
    return sink;
  };
  const Sink first = readSink("first"), second = readSink("second");
  EXPECT_NE(first.crashClient.find("POST /v0/appload "), std::string::npos) << first.log;
  EXPECT_EQ(first.crashClient, second.crashClient);
  EXPECT_EQ(first.hits, 2U) << first.log;
  EXPECT_EQ(second.hits, 2U) << second.log;
}

TEST_F(YsportalTest, EveryScreenAUserSeesIsShotAsItsGolden) {
  auto [said, status] = ysportal("--headless --screens " + path("screens") + home());
  ASSERT_EQ(status, 0) << said;
  const auto screens = ORXStoryboard::screens();
  EXPECT_GE(screens.size(), 8U);
  std::vector<std::string> scenes;
  for (const ORXStoryboard::ScreenPath& screen : screens) {
    EXPECT_TRUE(ORXStoryboard::hasScene(screen.scene)) << screen.scene << " is a placeholder screen";
    scenes.push_back(screen.scene);
  }
  // And what opens over a screen: the side menu, the filter and action dialogs.
  for (std::string_view over :
       {ORXStoryboard::kMenuScene, ORXStoryboard::kFilterDialogScene, ORXStoryboard::kActionDialogScene})
    scenes.emplace_back(over);
  for (const std::string& scene : scenes) {
    SCOPED_TRACE(scene);
    auto shot = platform::Image::imageWithContentsOfFile(path("screens/" + scene + ".png"));
    ASSERT_TRUE(shot);
    EXPECT_TRUE(testsupport::matchesGolden(*shot, shelltest::golden("screens_" + scene), shelltest::kScreenTolerance));
  }
}

// At scale 2 the map screen shows what it shows at scale 1 (its golden
// beside this one) in twice the pixels a side, its tiles from the next level.
TEST_F(YsportalTest, AtScaleTwoTheMapScreenIsShotAsItsGolden) {
  auto [said, status] = ysportal("--headless --screens " + path("screens") + " --scale 2" + home());
  ASSERT_EQ(status, 0) << said;
  auto shot = platform::Image::imageWithContentsOfFile(path("screens/ORXLayeredMapViewController.png"));
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->pixelWidth(), 640);
  EXPECT_EQ(shot->pixelHeight(), 1136);
  EXPECT_TRUE(testsupport::matchesGolden(*shot, shelltest::golden("screens_ORXLayeredMapViewController_scale2"),
                                         shelltest::kScreenTolerance));
}

TEST_F(YsportalTest, TheAboutPageAndTheFeedbackMailComeFromTheLocalServices) {
  // The desktop's URL handler is a stand-in that hands its argument to this
  // test through a FIFO (a display named, so the application starts it);
  // it lets go of the output the test reads ysportal's from.
  const std::string fifo = path("opened");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(path("bin"));
  writeFile(path("bin/xdg-open"), "#!/bin/sh\nexec >/dev/null 2>&1\nprintf '%s\\n' \"$1\" > '" + fifo + "'\n");
  std::filesystem::permissions(path("bin/xdg-open"), std::filesystem::perms::owner_all);
  // The menu, its last entry (the about page), then the mail glyph on its bar.
  writeFile(path("about.tour"),
            "now 2026-06-21T09:41:00Z\nidle\ntap 22 42\nwait 0.5\ntap 130 298\nwait 0.6\nidle\nshot about\n"
            "tap 296 42\nwait 0.1\n");
  auto [said, status] = testsupport::runCommand("env -u WAYLAND_DISPLAY DISPLAY=:none PATH=" + path("bin") +
                                                ":$PATH " YSPORTAL " --headless --tour " + path("about.tour") +
                                                " --out " + path("shots") + home() + " 2>&1");
  ASSERT_EQ(status, 0) << said;
  auto about = platform::Image::imageWithContentsOfFile(path("shots/about.png"));
  ASSERT_TRUE(about);
  EXPECT_TRUE(testsupport::matchesGolden(*about, shelltest::golden("ysportal_about"), shelltest::kScreenTolerance));
  auto [opened, read] = testsupport::runCommand("timeout 30 cat '" + fifo + "'");
  EXPECT_EQ(opened.substr(0, opened.find('?')), "mailto:tilbakemelding@ysportal.invalid") << opened;
}

// Plays a short tour (the front page, the nearby list, its first object's
// page, back, the map) with the options under strace, and checks that every
// connection and send went to 127.0.0.1 and none to a name server.
void YsportalTest::expectConnectionsOnlyTo127001(const std::string& options) {
  writeFile(path("short.tour"),
            "now 2026-06-21T09:41:00Z\nlocation 61.4941 8.8129 10\nidle\nshot front\n"
            "tap 22 42\nwait 0.5\ntap 130 142\nwait 0.6\nidle\ntap 160 100\nwait 0.6\nidle\nshot object\n"
            "tap 22 42\nwait 0.6\ntap 22 42\nwait 0.5\ntap 130 194\nwait 0.6\nidle\nshot map\n");
  const std::string log = path("strace.log");
  // The leak checker cannot run under a tracer (the other runs do check leaks).
  auto [said, status] = testsupport::runCommand(
      "env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 strace -f --seccomp-bpf -e "
      "trace=connect,sendto,sendmsg,sendmmsg -o " +
      log + " " YSPORTAL " --headless --tour " + path("short.tour") + " --out " + path("shots") + home() + " " +
      options + " 2>&1");
  if (said.find("ptrace") != std::string::npos && said.find("Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "ptrace is refused here: " << said;
  ASSERT_EQ(status, 0) << said;
  const std::string trace = readFile(log);
  ASSERT_FALSE(trace.empty());
  const std::regex inet(R"re(sin_port=htons\((\d+)\), sin_addr=inet_addr\("([^"]+)"\))re");
  for (std::sregex_iterator it(trace.begin(), trace.end(), inet), end; it != end; ++it) {
    EXPECT_EQ((*it)[2].str(), "127.0.0.1") << (*it)[0].str();
    EXPECT_NE((*it)[1].str(), "53") << (*it)[0].str();
  }
  EXPECT_EQ(trace.find("AF_INET6"), std::string::npos) << "an IPv6 address was used";
}

TEST_F(YsportalTest, TheDefaultRunConnectsOnlyTo127001AndNeverToPort53AndItsSinkTakesTheHits) {
  if (testsupport::runCommand("command -v strace").second != 0) GTEST_SKIP() << "strace is not installed";
  expectConnectionsOnlyTo127001("");
  if (HasFatalFailure() || IsSkipped()) return;

  // The local sink took the crash client's start and the screens' analytics hits.
  const std::string sink = readFile(path("shots/sink.log"));
  EXPECT_NE(sink.find("POST /v0/appload "), std::string::npos) << sink;
  EXPECT_TRUE(sink.find("POST /batch ") != std::string::npos || sink.find("POST /collect") != std::string::npos)
      << sink;
}

// The window's services keep nothing of what they are asked: nothing there
// reads it, and fast hands on the map ask for tiles by the thousand a
// minute. A headless run's keep theirs (the sink's are its sink.log).
TEST_F(YsportalTest, OnlyAHeadlessRunsServicesKeepWhatTheyWereAsked) {
  for (const bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "window" : "headless");
    localservices::LocalServices services(localServicesOptions(windowed, ""));
    const auto hosts = services.start();
    // Three base tiles (refused, a row beyond the grid, logged all the same)
    // and three hits posted to the sink, in one curl run.
    const std::string tiles = "http://" + hosts.guide.tileCache.substr(0, hosts.guide.tileCache.find('/')) +
                              "/c/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=1&y=9&x=";
    std::string requests = "curl";
    for (int i = 0; i < 3; ++i) requests += " -s -o /dev/null '" + tiles + std::to_string(i) + "' --next";
    for (int i = 0; i < 3; ++i)
      requests += " -s -o /dev/null --cacert '" + hosts.caFile + "' -d hit=" + std::to_string(i) + " '" + hosts.sink +
                  "/collect'" + (i < 2 ? " --next" : "");
    ASSERT_EQ(testsupport::runCommand(requests).second, 0);
    const size_t kept = windowed ? 0 : 3;
    EXPECT_EQ(services.requests(localservices::LocalServices::Route::BaseTiles).size(), kept);
    EXPECT_EQ(services.sinkRequests().size(), kept);
  }
}

// The same against services in another process, named by --hosts: hosts that
// are all this machine are looked up no more than the local services' are.
TEST_F(YsportalTest, AgainstHostsOn127001TheRunNeverAsksANameServer) {
  if (testsupport::runCommand("command -v strace").second != 0) GTEST_SKIP() << "strace is not installed";
  localservices::LocalServices services;
  const auto hosts = services.start();
  writeFile(path("apart.hosts"), "guide " + hosts.guide.guide + "\nguideTest " + hosts.guide.guideTest +
                                     "\nplaceName " + hosts.guide.placeName + "\ntileCache " + hosts.guide.tileCache +
                                     "\ntrailTile " + hosts.guide.trailTile + "\ntrailTileTest " +
                                     hosts.guide.trailTileTest + "\nsink " + hosts.sink + "\ncaFile " + hosts.caFile +
                                     "\ncomments " + hosts.comments + "\nabout " + hosts.aboutPage + "\nfeedback " +
                                     hosts.feedbackAddress + "\n");
  expectConnectionsOnlyTo127001("--hosts " + path("apart.hosts"));
  if (HasFatalFailure() || IsSkipped()) return;
  const auto sunk = services.sinkRequests();
  EXPECT_TRUE(std::any_of(sunk.begin(), sunk.end(), [](const auto& r) { return r.path == "/v0/appload"; }))
      << "the crash client's start did not reach the services";
}

// ysportal-services in a process of its own prints its hosts as a hosts
// file: its output, as it is, is what --hosts takes, and the guide shows the
// nearby list from them as it does from the services in its own process.
// SIGTERM ends the services.
TEST_F(YsportalTest, TheServicesProgramPrintsAHostsFileTheGuideTakes) {
  testsupport::ChildProcess services({YSPORTAL_SERVICES});
  ASSERT_TRUE(services.started());
  // The first line may take a while (the services load their fixtures), the
  // rest come with it.
  std::string printed;
  for (auto patience = std::chrono::seconds(120); auto line = services.readLine(patience);
       patience = std::chrono::seconds(10)) {
    printed += *line + "\n";
    if (line->rfind("caFile ", 0) == 0) break;
  }
  ASSERT_NE(printed.find("\ncaFile "), std::string::npos) << printed;
  writeFile(path("services.hosts"), printed);
  writeFile(path("nearby.tour"),
            "now 2026-06-21T09:41:00Z\nlocation 61.4941 8.8129 10\nidle\n"
            "tap 22 42\nwait 0.5\ntap 130 142\nwait 0.6\nidle\nshot nearby\n");
  const std::string tour = "--headless --tour " + path("nearby.tour");
  {
    auto [said, status] =
        ysportal(tour + " --hosts " + path("services.hosts") + " --out " + path("apart") + " --home " + path("h1"));
    ASSERT_EQ(status, 0) << said << "\nthe hosts file:\n" << printed;
  }
  auto [said, status] = ysportal(tour + " --out " + path("inside") + " --home " + path("h2"));
  ASSERT_EQ(status, 0) << said;
  auto apart = platform::Image::imageWithContentsOfFile(path("apart/nearby.png"));
  auto inside = platform::Image::imageWithContentsOfFile(path("inside/nearby.png"));
  ASSERT_TRUE(apart && inside);
  EXPECT_EQ(testsupport::compareImages(*apart, *inside, 0).differingPixels, 0U);

  ASSERT_EQ(::kill(services.pid(), SIGTERM), 0);
  EXPECT_EQ(services.waitForExit(), 0);
}

TEST_F(YsportalTest, OpensItsWindowWhoseMenuButtonWorksSurvivesA1x1ResizeAndEndsOnSigterm) {
  testsupport::VirtualDisplay display;
  if (!display.started()) GTEST_SKIP() << display.whyNot();
  testsupport::ChildProcess app({YSPORTAL, "--scale", "1", "--home", path("home")}, display.environment());
  ASSERT_TRUE(app.started());
  auto [id, found] = display.runCommand("timeout 60 xdotool search --sync --name '^Ysportal$' | head -1");
  ASSERT_EQ(found, 0);
  id = id.substr(0, id.find('\n'));
  ASSERT_FALSE(id.empty());
  auto [geometry, asked] = display.runCommand("xdotool getwindowgeometry " + id);
  EXPECT_NE(geometry.find("Geometry: 320x568"), std::string::npos) << geometry;

  // A click on the menu button opens the side menu over most of the window
  // (captured until it has slid in, or the patience runs out).
  const std::string windowId = id;  // (a lambda does not take structured bindings everywhere)
  auto capture = [&](const std::string& name) -> platform::ImagePtr {
    const std::string png = path(name);
    if (display.runCommand("xwd -silent -id " + windowId + " | xwdtopnm 2>/dev/null | pnmtopng > '" + png + "'")
            .second != 0)
      return nullptr;
    return platform::Image::imageWithContentsOfFile(png);
  };
  auto front = capture("front.png");
  ASSERT_TRUE(front);
  ASSERT_EQ(display.runCommand("xdotool mousemove --window " + id + " 22 42 click 1").second, 0);
  size_t changed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (changed < 100000 && std::chrono::steady_clock::now() < deadline) {
    auto now = capture("menu.png");
    ASSERT_TRUE(now);
    changed = testsupport::compareImages(*now, *front, 8).differingPixels;
  }
  EXPECT_GE(changed, 100000U) << "the side menu did not open";

  // Made tiny, clicked and brought back, the window goes on.
  ASSERT_EQ(display.runCommand("xdotool windowsize --sync " + id + " 1 1").second, 0);
  ASSERT_EQ(display.runCommand("xdotool mousemove --window " + id + " 0 0 click 1").second, 0);
  ASSERT_EQ(display.runCommand("xdotool windowsize --sync " + id + " 320 568").second, 0);
  EXPECT_FALSE(app.waitForExit(std::chrono::milliseconds(0)));

  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.waitForExit(), 0);
}

// One copy a home: a second, headless or not, is refused with one line naming
// the home and the first copy's process; once the first is killed (it saves
// nothing more), a new one starts on the home.
TEST_F(YsportalTest, ASecondCopyOnAHomeIsRefusedUntilTheFirstHasEnded) {
  testsupport::VirtualDisplay display;
  if (!display.started()) GTEST_SKIP() << display.whyNot();
  writeFile(path("ok.tour"), "shot first\n");
  testsupport::ChildProcess first({YSPORTAL, "--scale", "1", "--home", path("home")}, display.environment());
  ASSERT_TRUE(first.started());
  ASSERT_EQ(display.runCommand("timeout 60 xdotool search --sync --name '^Ysportal$' | head -1").second, 0);

  const std::string headless = "--headless --tour " + path("ok.tour") + " --out " + path("shots") + home();
  EXPECT_EQ(ysportal(headless),
            std::make_pair("ysportal: the home folder " + path("home") +
                               " is in use by another copy of ysportal (process " + std::to_string(first.pid()) + ")\n",
                           1));
  EXPECT_FALSE(std::filesystem::exists(path("shots/first.png")));

  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.waitForExit(), 128 + SIGKILL);
  const auto [output, status] = ysportal(headless);
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(std::filesystem::exists(path("shots/first.png")));
}

// SIGTERM ends a headless run in the middle of its work: here a tour waiting
// for an answer from a host that takes the connection and never answers.
TEST_F(YsportalTest, SigtermEndsAHeadlessRunWhileItWaits) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  std::string hosts;
  for (const char* name : {"guide", "guideTest", "placeName", "trailTile", "trailTileTest", "comments"})
    hosts += std::string(name) + " " + host + "\n";
  hosts += "tileCache " + host + "/c%@\nsink http://" + host + "\n";
  writeFile(path("silent.hosts"), hosts);
  writeFile(path("wait.tour"), "idle\nshot never\n");

  testsupport::ChildProcess run({YSPORTAL, "--headless", "--hosts", path("silent.hosts"), "--tour", path("wait.tour"),
                                 "--out", path("shots"), "--home", path("home")},
                                {});
  ASSERT_TRUE(run.started());
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 60'000), 1) << "the run asked no host for anything";
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(run.waitForExit(), 128 + SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(path("shots/never.png")));
  ::close(listener);
}
