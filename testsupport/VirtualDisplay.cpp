/*
 * Starts programs with posix_spawn, reads their output line by line from a pipe, and runs Xvfb as
 * one such program. Xvfb reports its display number on a second pipe; the VirtualDisplay
 * constructor turns it into the name that environment() and runCommand() pass on to X clients.
 * Waiting is done with poll under a time-out. Once an exit status has been collected it is kept,
 * and from then on the pid is no longer signalled or waited for.
 */
#include "testsupport/VirtualDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testsupport/Command.h"

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                           Options options) {
  int out[2];
  if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends close on exec, so the program keeps only the copies made here, as dup2 does not
  // pass that flag on.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (options.withStandardError) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  if (options.keepFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.keepFd, options.keepFd);  // clears close-on-exec
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A program inherits the signal mask of the thread that starts it; the empty mask lets SIGTERM
  // through even where that thread blocks it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const auto& extra : extraEnvironment) {
    // The name keeps its "=", so "DISPLAY=:5" replaces "DISPLAY=:0" but leaves "DISPLAY_X=1"
    // alone.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(extra);
  }
  // These arrays point into the strings of argv and environment, so environment must be complete
  // before the first pointer is taken.
  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : environment) envs.push_back(e.data());
  envs.push_back(nullptr);
  if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envs.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  // With the write end closed on this side, reading meets end of file once the program's copies
  // are gone.
  out_ = out[0];
}

ChildProcess::~ChildProcess() {
  // After a collected exit the pid may belong to another process, so only an uncollected one is
  // killed and reaped.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds patience) {
  // Fixed once, so output that trickles in without a newline cannot extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // One read can bring several lines: after "a\nb\n" the next call answers "b" from the buffer
    // without polling.
    if (auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait without limit.
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[256];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> ChildProcess::readUntil(const std::string& prefix) {
  // Lines that do not match are dropped, and each readLine() call starts a fresh patience.
  while (auto line = readLine())
    if (line->rfind(prefix, 0) == 0) return line;
  return std::nullopt;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds patience) {
  if (status_ || pid_ <= 0) return status_;
  // A process descriptor becomes readable when the program ends.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(patience.count()));
    ::close(pidfd);
  }
  int status = 0;
  // The waiting is over by now; WNOHANG answers 0 for a program that still runs, which gives
  // nothing.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  // Exit code 3 gives 3, and death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

VirtualDisplay::VirtualDisplay() {
  auto [path, found] = testsupport::runCommand("command -v Xvfb");
  if (found != 0) {
    whyNot_ = "Xvfb is not installed (scripts/setup installs it)";
    return;
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    whyNot_ = "no pipe for Xvfb";
    return;
  }
  // The server must find the descriptor under the very number given after -displayfd, which keepFd
  // ensures.
  server_.emplace(std::vector<std::string>{path.substr(0, path.find('\n')), "-displayfd", std::to_string(ready[1]),
                                           "-screen", "0", "800x1000x24", "-nolisten", "tcp", "-noreset"},
                  std::vector<std::string>{}, ChildProcess::Options{.keepFd = ready[1]});
  ::close(ready[1]);
  // Only the server still holds the write end, so if it dies early the loop ends at end of file
  // instead of waiting out kPatience.
  std::string number;
  pollfd p{ready[0], POLLIN, 0};
  char chunk[32];
  // The number may arrive in pieces, such as "1" and then "2\n"; only the newline shows that it is
  // whole.
  while (number.find('\n') == std::string::npos &&
         ::poll(&p, 1, static_cast<int>(ChildProcess::kPatience.count())) > 0) {
    ssize_t n = ::read(ready[0], chunk, sizeof chunk);
    if (n <= 0) break;
    number.append(chunk, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  if (!server_->started() || number.find('\n') == std::string::npos) {
    whyNot_ = "Xvfb could not start a virtual display here";
    server_.reset();
    return;
  }
  name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() { stop(); }

void VirtualDisplay::stop() {
  if (!server_) return;
  ::kill(server_->pid(), SIGTERM);
  // A server that outlasts this wait is killed by the reset below.
  server_->waitForExit();
  server_.reset();
}

std::vector<std::string> VirtualDisplay::environment() const {
  return {"DISPLAY=" + name_, "GDK_BACKEND=x11",  "GSK_RENDERER=cairo",
          "GTK_A11Y=none",    "WAYLAND_DISPLAY=", "GDK_SCALE=1"};
}

std::pair<std::string, int> VirtualDisplay::runCommand(const std::string& command) const {
  return testsupport::runCommand("DISPLAY=" + name_ + " " + command);
}

}  // namespace testsupport
