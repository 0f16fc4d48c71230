// The ysportal command: its answers to options it cannot use, a headless
// tour, where the default run connects (strace), and its desktop window on a
// virtual display.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/storyboard/ORXStoryboard.h"
#include "app/tests/ShellSupport.h"
#include "platform/graphics/Image.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"
#include "testsupport/VirtualDisplay.h"
#include "testsupport/graphics/ImageComparison.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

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
      "about https://127.0.0.1:9/om.html\nfeedback a@example.invalid\ncaFile ca.pem\n";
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
      {"--hosts " + path("missing.hosts"), 2, "cannot read the hosts file"},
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
       "the home folder " + path("cacheless") + " cannot be written: " + path("cacheless") + "/Library/Caches: "},
      {"--headless --tour " + path("ok.tour") + " --out " + path("a-file") + "/shots" + home(), 1, "the shot folder"},
      {"--headless --tour " + path("ok.tour") + " --out " + path("shots") + " --tiles " + path("garbage.mbtiles") +
           home(),
       1, "cannot read the tile file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto [said, status] = ysportal(c.arguments);
    EXPECT_EQ(status, c.status) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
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
  // And the same sink log, line for line, but for the analytics batches'
  // sizes (random identifiers and real times, compressed: the README).
  auto sinkLog = [&](const char* run) {
    std::ifstream in(path(run) + "/sink.log");
    std::string log;
    for (std::string line; std::getline(in, line);)
      log += (line.rfind("POST /batch ", 0) == 0 ? std::string("POST /batch BYTES") : line) + "\n";
    return log;
  };
  const std::string first = sinkLog("first");
  EXPECT_NE(first.find("POST /batch BYTES\n"), std::string::npos) << first;
  EXPECT_NE(first.find("POST /v0/appload "), std::string::npos) << first;
  EXPECT_EQ(first, sinkLog("second"));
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

TEST_F(YsportalTest, TheDefaultRunConnectsOnlyTo127001AndNeverToPort53AndItsSinkTakesTheHits) {
  if (testsupport::runCommand("command -v strace").second != 0) GTEST_SKIP() << "strace is not installed";
  // The front page, the nearby list, its first object's page, back, the map.
  writeFile(path("short.tour"),
            "now 2026-06-21T09:41:00Z\nlocation 61.4941 8.8129 10\nidle\nshot front\n"
            "tap 22 42\nwait 0.5\ntap 130 142\nwait 0.6\nidle\ntap 160 100\nwait 0.6\nidle\nshot object\n"
            "tap 22 42\nwait 0.6\ntap 22 42\nwait 0.5\ntap 130 194\nwait 0.6\nidle\nshot map\n");
  const std::string log = path("strace.log");
  // The leak checker cannot run under a tracer (the other runs do check leaks).
  auto [said, status] = testsupport::runCommand(
      "env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0 strace -f --seccomp-bpf -e "
      "trace=connect,sendto,sendmsg,sendmmsg -o " +
      log + " " YSPORTAL " --headless --tour " + path("short.tour") + " --out " + path("shots") + home() + " 2>&1");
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

  // The local sink took the crash client's start and the screens' analytics hits.
  const std::string sink = readFile(path("shots/sink.log"));
  EXPECT_NE(sink.find("POST /v0/appload "), std::string::npos) << sink;
  EXPECT_TRUE(sink.find("POST /batch ") != std::string::npos || sink.find("POST /collect") != std::string::npos)
      << sink;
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
