#pragma once
// Running the outside tools the tag manager's tests check against (protoc,
// basenc, python3), and reading fixtures.

#include <google/protobuf/stubs/logging.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "testsupport/Command.h"
#include "testsupport/TempDir.h"

namespace tgtest {

/// Runs a shell command with `input` on its standard input; its standard
/// output and exit status (-1 when it did not exit normally).
inline std::pair<std::string, int> run(const std::string& command, const std::string& input = {}) {
  return testsupport::runCommand(command, input);
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(YS_SOURCE_DIR) / "tagmanager/tests/fixtures" / name;
}

/// Keeps the message runtime's own complaints (a string field that is not
/// UTF-8, in builds with checks) out of the test output while it lives.
class QuietMessageRuntime {
 public:
  QuietMessageRuntime()
      : previous_(
            google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {})) {}
  ~QuietMessageRuntime() { google::protobuf::SetLogHandler(previous_); }
  QuietMessageRuntime(const QuietMessageRuntime&) = delete;
  QuietMessageRuntime& operator=(const QuietMessageRuntime&) = delete;

 private:
  google::protobuf::LogHandler* previous_;
};

}  // namespace tgtest
