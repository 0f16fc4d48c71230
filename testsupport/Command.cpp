/*
 * Runs outside programs for tests in two ways: a shell command run to its end with its output
 * collected, or a child whose output is read while it runs and which can be killed midway. In the
 * second, the constructor sets the pid and the pipe's read end, the readers share one buffer, and
 * killing or waiting reaps the child once and keeps its status.
 */
#include "testsupport/Command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testsupport/TempDir.h"

extern char** environ;

namespace testsupport {

// The line break before the closing parenthesis ends a trailing shell comment in the command,
// which would otherwise swallow the parenthesis.
std::pair<std::string, int> runCommand(const std::string& command, const std::string& input) {
  TempDir dir("command-input");
  const auto inputFile = dir.file("input");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // shell opens it.
  std::ofstream(inputFile, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  // The group takes the input as a whole, so the first command of a pipeline
  // reads it; a redirection inside the command still wins.
  const std::string line = "(" + command + "\n) < '" + inputFile.string() + "'";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return {out, -1};
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

PipedProcess::PipedProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate carries no close-on-exec flag, so the child keeps its standard output while both
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end closes next; while it stayed open, reads would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return;
  }
  pid_ = pid;
  output_ = fds[0];
}

PipedProcess::~PipedProcess() {
  if (started() && !waited_) kill();
  if (output_ >= 0) ::close(output_);
}

std::optional<char> PipedProcess::readChar() {
  if (position_ == buffer_.size()) {
    if (output_ < 0) return std::nullopt;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(output_, chunk, sizeof chunk)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return std::nullopt;
    buffer_.assign(chunk, static_cast<size_t>(n));
    position_ = 0;
  }
  return buffer_[position_++];
}

std::optional<std::string> PipedProcess::readLine() {
  std::string line;
  for (std::optional<char> c; (c = readChar());) {
    if (*c == '\n') return line;
    line += *c;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

int PipedProcess::kill() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  if (started() && !waited_) ::kill(pid_, SIGKILL);
  return wait();
}

int PipedProcess::wait() {
  if (!started() || waited_) return status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  waited_ = true;
  status_ = status;
  return status_;
}

int killAfterAnnounced(const std::vector<std::string>& argv, int count) {
  PipedProcess process(argv);
  if (!process.started()) return -1;
  int announced = 0;
  while (announced < count) {
    const std::optional<std::string> line = process.readLine();
    if (!line) break;
    announced = std::stoi(*line);
  }
  process.kill();
  return announced;
}

}  // namespace testsupport
