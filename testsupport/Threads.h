#pragma once
// How many threads this process runs now, for tests that bound them.

#include <fstream>
#include <string>

namespace testsupport {

/// The "Threads:" line of /proc/self/status; -1 where it cannot be read.
inline int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace testsupport
