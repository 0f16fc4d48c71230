#pragma once
// Child processes for the tests that crash on purpose: a program run with
// its output collected, or a function run in a fork, each waited for with a
// time-out (a child that hangs is killed and reported as such).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ReportSupport.h"

extern char** environ;

namespace crashtest {

/// How a child ended.
struct ChildEnd {
  bool timedOut = false;
  /// The signal that ended it, or 0.
  int signal = 0;
  /// Its exit status when it exited, else -1.
  int exitCode = -1;
  std::string out;
  std::string err;
};

/// Waits for the child at most timeout_ms (then kills it).
inline ChildEnd waitForChild(pid_t pid, int timeout_ms) {
  ChildEnd end;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) == 0) {
      end.timedOut = true;
      kill(pid, SIGKILL);
    }
    close(pidfd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
  return end;
}

/// The environment a crashing child needs: the sanitizer leaves the fatal
/// signals to the program's own handlers (it would take them first and end
/// the process itself), and no core file is written.
inline std::vector<std::string> crashEnvironment(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> variables = {
      {"ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1"},
  };
  for (const auto& [k, v] : overrides) variables[k] = v;
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (variables.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [k, v] : variables) out.push_back(k + "=" + v);
  return out;
}

/// Runs the program with the arguments, its standard output and error
/// collected through files in `scratch`.
inline ChildEnd runProgram(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const std::string& scratch,
                           int timeout_ms = 60000) {
  std::string outPath = scratch + "/child.out", errPath = scratch + "/child.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = crashEnvironment(environment);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ChildEnd end;
  if (rc != 0) {
    end.err = std::string("posix_spawn failed: ") + std::strerror(rc);
    return end;
  }
  end = waitForChild(pid, timeout_ms);
  int fd = open(outPath.c_str(), O_RDONLY);
  if (fd >= 0) {
    end.out = readAll(fd);
    close(fd);
  }
  fd = open(errPath.c_str(), O_RDONLY);
  if (fd >= 0) {
    end.err = readAll(fd);
    close(fd);
  }
  return end;
}

/// Runs body in a fork; its result is the child's exit status (a crash or a
/// hang shows in the ChildEnd).
inline ChildEnd runInChild(const std::function<int()>& body, int timeout_ms = 30000) {
  pid_t pid = fork();
  if (pid == 0) {
    int code = body();
    _exit(code);
  }
  return waitForChild(pid, timeout_ms);
}

}  // namespace crashtest
