// The desktop window under a virtual X server (Xvfb): clicks arrive as taps,
// the window shows exactly the picture the window draws for itself, and the
// window manager's close request and SIGTERM end the application through
// will-terminate with status 0. Skipped, with a message, where Xvfb cannot
// start.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "testsupport/Command.h"
#include "testsupport/TempDir.h"
#include "testsupport/graphics/ImageComparison.h"

extern char** environ;

// XCloseRequest.cpp (Xlib's names stay out of this file).
bool sendDeleteWindow(const std::string& display, unsigned long window);

namespace {

using Milliseconds = std::chrono::milliseconds;
constexpr Milliseconds kPatience{20000};  // only reached when something fails

// A started program with its standard output on a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment, int keepFd = -1) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);  // clears close-on-exec
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    for (const auto& e : extraEnvironment) environment.push_back(e);
    std::vector<char*> args, envs;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : environment) envs.push_back(e.data());
    envs.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envs.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of output, or nothing when the program ends or stays silent.
  std::optional<std::string> readLine(Milliseconds patience = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[256];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The lines up to (and with) the first one starting with `prefix`.
  std::optional<std::string> readUntil(const std::string& prefix) {
    while (auto line = readLine())
      if (line->rfind(prefix, 0) == 0) return line;
    return std::nullopt;
  }

  // The exit status, once it has ended (waited for through a process descriptor).
  std::optional<int> waitForExit(Milliseconds patience = kPatience) {
    if (status_) return status_;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(patience.count()));
      ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [path, found] = testsupport::runCommand("command -v Xvfb");
    if (found != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/setup installs it)";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    std::string xvfb = path.substr(0, path.find('\n'));
    xvfb_.emplace(std::vector<std::string>{xvfb, "-displayfd", std::to_string(ready[1]), "-screen", "0", "800x1000x24",
                                           "-nolisten", "tcp", "-noreset"},
                  std::vector<std::string>{}, ready[1]);
    ::close(ready[1]);
    std::string number;
    pollfd p{ready[0], POLLIN, 0};
    char chunk[32];
    while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::read(ready[0], chunk, sizeof chunk);
      if (n <= 0) break;
      number.append(chunk, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    if (!xvfb_->started() || number.find('\n') == std::string::npos)
      GTEST_SKIP() << "Xvfb could not start a virtual display here";
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  std::vector<std::string> desktopEnvironment() const {
    return {"DISPLAY=" + display_, "GDK_BACKEND=x11",  "GSK_RENDERER=cairo",
            "GTK_A11Y=none",       "WAYLAND_DISPLAY=", "GDK_SCALE=1"};
  }
  std::unique_ptr<Child> startWindow(const std::string& snapshot) {
    return std::make_unique<Child>(std::vector<std::string>{PLATFORM_GTK_WINDOW_HELPER, snapshot},
                                   desktopEnvironment());
  }
  // Runs an X client on the virtual display; answers its output and status.
  std::pair<std::string, int> onDisplay(const std::string& command) const {
    return testsupport::runCommand("DISPLAY=" + display_ + " " + command);
  }
  // Sends WM_DELETE_WINDOW as a window manager does.
  void askToClose(unsigned long window) const { ASSERT_TRUE(sendDeleteWindow(display_, window)); }

  std::optional<Child> xvfb_;
  std::string display_;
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

  // A drag on the background, and a wheel notch away from the user (a drag
  // of 40 points down from the pointer, PointerInput.h).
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

TEST_F(DesktopWindowTest, SigtermEndsThroughWillTerminate) {
  auto window = startWindow(dir_.file("own.png").string());
  ASSERT_TRUE(window->started());
  ASSERT_TRUE(window->readUntil("ready "));
  ASSERT_EQ(::kill(window->pid(), SIGTERM), 0);
  EXPECT_EQ(window->readLine(), "will-terminate");
  EXPECT_EQ(window->waitForExit(), 0);
}
