#pragma once
// Runs a shell command for a test that checks against an outside tool
// (protoc, sqlite3, python3, md5sum, PROJ's tools, ...).

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// Runs the command with /bin/sh, `input` on its standard input (an empty
/// input reads as an empty file); answers its standard output and its exit
/// status (-1 when it could not be started or did not exit normally). The
/// standard error is the test's, unless the command redirects it.
std::pair<std::string, int> runCommand(const std::string& command, const std::string& input = {});

/// A program started with its standard output on a pipe, for tests that read
/// how far it has come and kill it there. One still running when the object
/// goes is killed and waited for.
class PipedProcess {
 public:
  /// Starts `argv` (a program's path, then its arguments) with the test's
  /// environment; started() is false when it could not be.
  explicit PipedProcess(const std::vector<std::string>& argv);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  /// The next byte of its output; nothing once the output is closed.
  std::optional<char> readChar();
  /// The next line of its output without its line feed (a last line without
  /// one included); nothing once the output is closed.
  std::optional<std::string> readLine();
  /// Kills it with SIGKILL and waits for it; answers the wait status.
  int kill();
  /// Waits for it to end; answers the wait status (-1 when it never started).
  int wait();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  bool waited_ = false;
  int status_ = -1;
  std::string buffer_;
  size_t position_ = 0;
};

/// Starts `argv` (a program's path, then its arguments), reads the numbers it
/// prints on its standard output one per line, and kills it with SIGKILL once
/// it has announced `count` or more (or closed its output). Answers the last
/// number announced (0 for none, -1 when the program could not be started).
/// For tests of what a process killed mid-write leaves behind.
int killAfterAnnounced(const std::vector<std::string>& argv, int count);

}  // namespace testsupport
