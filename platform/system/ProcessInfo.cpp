/*
 * Builds process facts by parsing text the kernel offers under /proc. The full record joins two
 * reads, stat for the name, parent and start tick, and status for the tracer; the name and start
 * time of the calling process are taken from such a record. The debugger check and memory figure
 * each read one small file instead. Nothing is cached, so two calls may see different states.
 */
#include "platform/system/ProcessInfo.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/system/internal/ProcFiles.h"

namespace platform {

namespace {

// The wall-clock time at which the machine booted, to the nanosecond: now
// less the time since boot (suspended time included, as the kernel counts a
// process's start).
double bootTimeSince1970() {
  struct timespec wall, boot;
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // Seconds and nanoseconds are subtracted apart, which keeps the small part precise. The
  // nanosecond difference may be negative: 1000 s 200 ns less 300 s 500 ns gives 700 - 0.0000003.
  return static_cast<double>(wall.tv_sec - boot.tv_sec) + static_cast<double>(wall.tv_nsec - boot.tv_nsec) / 1e9;
}

// The fields of /proc/<pid>/stat after the command name: "S 1 ..." → fields[0]
// is the state, fields[1] the parent, fields[19] the start time in ticks.
bool statField(std::string_view rest, size_t index, uint64_t* value) {
  // Skips one blank per field. In "S 1 5", index 1 finds the blank at 1 and parses from offset 2,
  // where "1 5" begins.
  size_t at = 0;
  for (size_t i = 0; i < index; ++i) {
    at = rest.find(' ', at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  auto v = detail::parseUnsigned(rest.substr(at));
  if (!v) return false;
  *value = *v;
  return true;
}

}  // namespace

std::optional<ProcessRecord> ProcessInfo::record(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char stat[1024];
  ssize_t n = detail::readProcFile(path, stat, sizeof stat);
  if (n <= 0) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> ...": the name may hold blanks and ")".
  std::string_view line(stat, static_cast<size_t>(n));
  size_t open = line.find('(');
  // Searching from the end finds the true closing bracket: "42 (a) b) S 1" yields the name "a) b"
  // and the rest "S 1".
  size_t close = line.rfind(')');
  // Without the size test, substr(close + 2) could throw on a line that ends early.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 2 > line.size())
    return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  uint64_t parent = 0, startTicks = 0;
  if (!statField(rest, 1, &parent) || !statField(rest, 19, &startTicks)) return std::nullopt;

  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  char status[4096];
  n = detail::readProcFile(path, status, sizeof status);
  if (n <= 0) return std::nullopt;  // gone in between
  auto tracer = detail::tableValue(std::string_view(status, static_cast<size_t>(n)), "TracerPid:");

  ProcessRecord r;
  r.processID = pid;
  r.parentProcessID = static_cast<int32_t>(parent);
  r.name = std::string(line.substr(open + 1, close - open - 1));
  long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) ticksPerSecond = 100;
  // The start is counted in ticks since boot: at 100 ticks per second, 12345 ticks is 123.45 s
  // after the boot time.
  double start = bootTimeSince1970() + static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
  r.startSeconds = static_cast<int64_t>(start);
  // The fraction left after truncation, so 1000.25 splits into 1000 s and 250000 µs.
  r.startMicroseconds = static_cast<int32_t>((start - static_cast<double>(r.startSeconds)) * 1e6);
  r.traced = tracer && *tracer != 0;
  return r;
}

std::optional<ProcessRecord> ProcessInfo::current() { return record(processID()); }

int32_t ProcessInfo::processID() { return static_cast<int32_t>(::getpid()); }

int32_t ProcessInfo::parentProcessID() { return static_cast<int32_t>(::getppid()); }

std::string ProcessInfo::processName() {
  auto r = current();
  return r ? r->name : std::string();
}

std::string ProcessInfo::executablePath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer is
  // treated as unreadable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

Date ProcessInfo::startTime() {
  auto r = current();
  return r ? r->startTime() : Date();
}

bool ProcessInfo::isDebuggerAttached() {
  char status[4096];
  ssize_t n = detail::readProcFile("/proc/self/status", status, sizeof status);
  if (n <= 0) return false;
  auto tracer = detail::tableValue(std::string_view(status, static_cast<size_t>(n)), "TracerPid:");
  return tracer && *tracer != 0;
}

std::optional<uint64_t> ProcessInfo::residentMemory() {
  char statm[256];
  ssize_t n = detail::readProcFile("/proc/self/statm", statm, sizeof statm);
  if (n <= 0) return std::nullopt;
  std::string_view line(statm, static_cast<size_t>(n));
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // The second field counts resident pages, not bytes: "5000 1200 ..." with 4096-byte pages gives
  // 4915200.
  auto pages = detail::parseUnsigned(line.substr(blank + 1));
  long pageSize = ::sysconf(_SC_PAGESIZE);
  if (!pages || pageSize <= 0) return std::nullopt;
  return *pages * static_cast<uint64_t>(pageSize);
}

}  // namespace platform
