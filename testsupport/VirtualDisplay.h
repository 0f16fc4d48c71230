#pragma once
// A virtual X display (Xvfb) for tests of desktop windows, and the programs
// such tests start on it, whose output lines they read.
//
//   testsupport::VirtualDisplay display;
//   if (!display.started()) GTEST_SKIP() << display.whyNot();
//   testsupport::ChildProcess app({path, "--scale", "1"}, display.environment());
//   auto line = app.readUntil("ready ");
//   display.runCommand("xdotool mousemove 10 10 click 1");
//
// Waits end on what they wait for, or after a generous time-out (only
// reached when something fails); nothing sleeps.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ChildProcessOptions {
  /// A descriptor that stays open in the program.
  int keepFd = -1;
  /// The standard error goes to the same pipe as the output.
  bool withStandardError = false;
};

/// A started program with its standard output on a pipe (standard error is
/// the test's). Killed, if still running, when the object goes.
class ChildProcess {
 public:
  static constexpr std::chrono::milliseconds kPatience{20000};

  using Options = struct ChildProcessOptions;
  /// Starts argv[0] (a path) with the test's environment plus `extraEnvironment`
  /// ("NAME=value", replacing the test's).
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {},
               Options options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  /// The next line of output; nothing when the program closes its output or stays silent.
  std::optional<std::string> readLine(std::chrono::milliseconds patience = kPatience);
  /// Reads lines up to the first that starts with `prefix`, and answers it.
  std::optional<std::string> readUntil(const std::string& prefix);
  /// The exit status once the program has ended (128 + the signal for a
  /// killed one); nothing when it is still running after `patience`.
  std::optional<int> waitForExit(std::chrono::milliseconds patience = kPatience);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

/// Xvfb on a display number of its choosing (-displayfd), 24 bits deep.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  bool started() const { return !name_.empty(); }
  /// Why the display is not there (Xvfb missing or refusing to start).
  const std::string& whyNot() const { return whyNot_; }
  /// ":N".
  const std::string& name() const { return name_; }
  /// What a GTK program needs to open its windows here, and nowhere else:
  /// DISPLAY, the X11 back end, the cairo renderer, no accessibility bus,
  /// scale 1.
  std::vector<std::string> environment() const;
  /// Runs a shell command (an X client) on this display: its output and status.
  std::pair<std::string, int> runCommand(const std::string& command) const;
  /// Ends the server, as a display that goes away.
  void stop();

 private:
  std::optional<ChildProcess> server_;
  std::string name_;
  std::string whyNot_;
};

}  // namespace testsupport
