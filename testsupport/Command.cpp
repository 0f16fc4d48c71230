#include "testsupport/Command.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "testsupport/TempDir.h"

namespace testsupport {

std::pair<std::string, int> runCommand(const std::string& command, const std::string& input) {
  TempDir dir("command-input");
  const auto inputFile = dir.file("input");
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

}  // namespace testsupport
