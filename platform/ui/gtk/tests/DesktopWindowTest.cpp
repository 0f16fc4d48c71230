// The desktop window under a virtual X server (Xvfb): clicks arrive as taps,
// the window shows exactly the picture the window draws for itself, and the
// window manager's close request and SIGTERM end the application through
// will-terminate with status 0. Skipped, with a message, where Xvfb cannot
// start.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "testsupport/Environment.h"
#include "testsupport/TempDir.h"
#include "testsupport/VirtualDisplay.h"
#include "testsupport/graphics/ImageComparison.h"

// XCloseRequest.cpp (Xlib's names stay out of this file).
bool sendDeleteWindow(const std::string& display, unsigned long window);
bool destroyWindow(const std::string& display, unsigned long window);

namespace {

// What the helper's button copies.
constexpr const char* kCopiedLink = "https://turer.example/tur/4001?fra=delt";

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.started()) GTEST_SKIP() << display_.whyNot();
  }
  std::unique_ptr<testsupport::ChildProcess> startWindow(const std::string& snapshot, bool withStandardError = false,
                                                         const char* mode = nullptr) {
    std::vector<std::string> argv{PLATFORM_GTK_WINDOW_HELPER, snapshot};
    if (mode) argv.emplace_back(mode);
    return std::make_unique<testsupport::ChildProcess>(
        argv, display_.environment(), testsupport::ChildProcess::Options{.withStandardError = withStandardError});
  }
  std::pair<std::string, int> onDisplay(const std::string& command) const { return display_.runCommand(command); }
  // Sends WM_DELETE_WINDOW as a window manager does.
  void askToClose(unsigned long window) const { ASSERT_TRUE(sendDeleteWindow(display_.name(), window)); }

  testsupport::VirtualDisplay display_;
  testsupport::TempDir dir_;
};

}  // namespace

TEST_F(DesktopWindowTest, ShowsTheWindowsOwnPictureTakesClicksAndClosesThroughWillTerminate) {
  const std::string snapshot = dir_.file("own.png").string();
  auto window = startWindow(snapshot);
  ASSERT_TRUE(window->started());
  auto ready = window->readUntil("ready ");
  ASSERT_TRUE(ready) << "the window never painted a frame";
  const std::string id = ready->substr(6);
  ASSERT_NE(id, "0");

  // Without a window manager the X window is exactly the client area.
  const std::string captured = dir_.file("captured.png").string();
  auto [ignored, converted] =
      onDisplay("xwd -silent -id " + id + " | xwdtopnm 2>/dev/null | pnmtopng > '" + captured + "'");
  ASSERT_EQ(converted, 0);
  platform::ErrorPtr error;
  auto own = platform::Image::imageWithContentsOfFile(snapshot, &error);
  auto shown = platform::Image::imageWithContentsOfFile(captured, &error);
  ASSERT_TRUE(own && shown);
  EXPECT_EQ(shown->pixelWidth(), 320);
  EXPECT_EQ(shown->pixelHeight(), 568);
  auto difference = testsupport::compareImages(*shown, *own, 2);
  EXPECT_TRUE(difference.sameSize);
  EXPECT_EQ(difference.differingPixels, 0U) << "largest difference " << difference.largestChannelDifference;

  // A click on the button, and one on the background before another on the button.
  ASSERT_EQ(onDisplay("xdotool mousemove --window " + id + " 160 280 click 1").second, 0);
  EXPECT_EQ(window->readLine(), "tapped");
  ASSERT_EQ(
      onDisplay("xdotool mousemove --window " + id + " 160 100 click 1 mousemove --window " + id + " 100 270 click 1")
          .second,
      0);
  EXPECT_EQ(window->readLine(), "down 160 100");
  EXPECT_EQ(window->readLine(), "up 160 100");
  EXPECT_EQ(window->readLine(), "tapped");

  // A drag on the background, and a wheel notch away from the user (over a
  // scroll view, a drag of 40 points down from the pointer, PointerInput.h).
  ASSERT_EQ(onDisplay("xdotool mousemove --window " + id + " 100 100 mousedown 1 mousemove --window " + id +
                      " 110 150 mousemove --window " + id + " 120 200 mouseup 1")
                .second,
            0);
  EXPECT_EQ(window->readLine(), "down 100 100");
  EXPECT_EQ(window->readLine(), "up 120 200");
  ASSERT_EQ(onDisplay("xdotool mousemove --window " + id + " 200 400 click 4").second, 0);
  EXPECT_EQ(window->readLine(), "down 200 400");
  EXPECT_EQ(window->readLine(), "up 200 440");

  // Keys (to the window under the pointer: no window manager gives focus):
  // text through the input method, backspace and return.
  ASSERT_EQ(onDisplay("xdotool mousemove --window " + id + " 200 400 type Hei").second, 0);
  ASSERT_EQ(onDisplay("xdotool key BackSpace Return").second, 0);
  EXPECT_EQ(window->readLine(), "typed H");
  EXPECT_EQ(window->readLine(), "typed e");
  EXPECT_EQ(window->readLine(), "typed i");
  EXPECT_EQ(window->readLine(), "backspace");
  EXPECT_EQ(window->readLine(), "typed \\n");

  askToClose(std::stoul(id));
  EXPECT_EQ(window->readLine(), "will-terminate");
  EXPECT_EQ(window->readLine(), "exit 0");
  EXPECT_EQ(window->waitForExit(), 0);
}

TEST_F(DesktopWindowTest, ALinkCopiedToTheGeneralPasteboardReachesTheDesktopsClipboard) {
  if (onDisplay("command -v xclip").second != 0) GTEST_SKIP() << "xclip is not installed (scripts/setup)";
  auto window = startWindow(dir_.file("own.png").string());
  ASSERT_TRUE(window->started());
  auto ready = window->readUntil("ready ");
  ASSERT_TRUE(ready);
  const std::string id = ready->substr(6);
  // Before the copy the window offers the clipboard nothing.
  EXPECT_NE(onDisplay("timeout 10 xclip -o -selection clipboard 2>/dev/null").first, kCopiedLink);
  ASSERT_EQ(onDisplay("xdotool mousemove --window " + id + " 160 280 click 1").second, 0);
  EXPECT_EQ(window->readLine(), "tapped");
  // The window hands the link over before its loop next waits; asked until then.
  std::string pasted;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pasted != kCopiedLink && std::chrono::steady_clock::now() < deadline)
    pasted = onDisplay("timeout 10 xclip -o -selection clipboard 2>/dev/null").first;
  EXPECT_EQ(pasted, kCopiedLink);
  ::kill(window->pid(), SIGTERM);
  EXPECT_EQ(window->waitForExit(), 0);
}

TEST_F(DesktopWindowTest, SigtermEndsThroughWillTerminate) {
  auto window = startWindow(dir_.file("own.png").string());
  ASSERT_TRUE(window->started());
  ASSERT_TRUE(window->readUntil("ready "));
  ASSERT_EQ(::kill(window->pid(), SIGTERM), 0);
  EXPECT_EQ(window->readLine(), "will-terminate");
  EXPECT_EQ(window->waitForExit(), 0);
}

TEST_F(DesktopWindowTest, AChangedWindowGetsItsNextFrameOnly1Over60SecondOfMediaTimeAfterTheLast) {
  auto window = startWindow(dir_.file("own.png").string(), false, "--paced");
  ASSERT_TRUE(window->started());
  ASSERT_TRUE(window->readUntil("ready "));
  // Changed at once, 1/120 s later still the same frame, a new one at 3/120 s.
  auto frames = window->readUntil("frames ");
  ASSERT_TRUE(frames);
  std::istringstream counts(frames->substr(7));
  int a = -1, b = -1, c = -1;
  ASSERT_TRUE(counts >> a >> b >> c) << *frames;
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a + 1);
  ::kill(window->pid(), SIGTERM);
  EXPECT_EQ(window->waitForExit(), 0);
}

TEST_F(DesktopWindowTest, StartsWithoutWarningsWhereThereIsNoSessionBusAndNoRendererIsChosen) {
  // As on a plain virtual display: no bus named or found, nothing chosen for
  // the renderer or the accessibility bus.
  testsupport::ScopedEnvironment unset;
  for (const char* name : {"GSK_RENDERER", "GTK_A11Y", "GDK_DEBUG", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"})
    unset.set(name, nullptr);
  std::vector<std::string> environment;
  for (const std::string& entry : display_.environment())
    if (!entry.starts_with("GSK_RENDERER=") && !entry.starts_with("GTK_A11Y=")) environment.push_back(entry);
  testsupport::ChildProcess window({PLATFORM_GTK_WINDOW_HELPER, dir_.file("own.png").string()}, environment,
                                   testsupport::ChildProcess::Options{.withStandardError = true});
  ASSERT_TRUE(window.started());
  std::string said;
  for (;;) {
    auto line = window.readLine();
    ASSERT_TRUE(line) << "the window never painted a frame; it said:\n" << said;
    if (line->starts_with("ready ")) break;
    said += *line + "\n";
  }
  EXPECT_EQ(said, "");
  ::kill(window.pid(), SIGTERM);
  EXPECT_EQ(window.waitForExit(), 0);
}

TEST_F(DesktopWindowTest, TheStatusBarsClockMovesOnInAnIdleWindow) {
  auto window = startWindow(dir_.file("own.png").string(), false, "--clock");
  ASSERT_TRUE(window->started());
  ASSERT_TRUE(window->readUntil("ready "));
  // Half a second later the minute changes: a frame shows it, with no input.
  auto painted = window->readUntil("painted 09:42");
  EXPECT_TRUE(painted) << "no frame showed the next minute";
  ::kill(window->pid(), SIGTERM);
  EXPECT_EQ(window->waitForExit(), 0);
}

TEST_F(DesktopWindowTest, ALostDisplayEndsWithAClearLineAndStatusOne) {
  auto window = startWindow(dir_.file("own.png").string(), true);
  ASSERT_TRUE(window->started());
  ASSERT_TRUE(window->readUntil("ready "));
  display_.stop();
  auto said = window->readUntil("platform_gtk_window_helper: ");
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("the connection to the display"), std::string::npos) << *said;
  EXPECT_EQ(window->waitForExit(), 1);
}

TEST_F(DesktopWindowTest, AWindowDestroyedByAnotherClientEndsWithAClearLineAndStatusOne) {
  auto window = startWindow(dir_.file("own.png").string(), true);
  ASSERT_TRUE(window->started());
  auto ready = window->readUntil("ready ");
  ASSERT_TRUE(ready);
  ASSERT_TRUE(destroyWindow(display_.name(), std::stoul(ready->substr(6))));
  auto said = window->readUntil("platform_gtk_window_helper: ");
  ASSERT_TRUE(said);
  EXPECT_NE(said->find("the window on the display " + display_.name() + " was closed by another program"),
            std::string::npos)
      << *said;
  // That line alone: no protocol error of GDK's after it.
  std::string after;
  while (auto line = window->readLine()) after += *line + "\n";
  EXPECT_EQ(after.find("X Window System error"), std::string::npos) << after;
  EXPECT_EQ(window->waitForExit(), 1);
}
