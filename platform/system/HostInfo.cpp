/*
 * Asks the kernel for facts about the machine, afresh at each call and without shared state. The
 * text facts come from uname, and the processor type and subtype are derived from its machine
 * name. Counts come from sysconf, the thread's affinity and the sysfs topology, memory from
 * /proc/meminfo and disk space from statfs. The lookups by name only forward to these methods. An
 * unreadable optional fact gives nothing, while the processor counts fall back to a usable number.
 */
#include "platform/system/HostInfo.h"

#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "platform/files/Sandbox.h"
#include "platform/system/internal/ProcFiles.h"

namespace platform {

namespace {

// Starts zeroed, so a failed call yields empty strings. The call needs its `::`, since this helper
// has the same name.
struct utsname uname() {
  struct utsname u {};
  ::uname(&u);
  return u;
}

std::optional<uint64_t> sysValue(const char* path) {
  char text[64];
  if (detail::readProcFile(path, text, sizeof text) <= 0) return std::nullopt;
  return detail::parseUnsigned(text);
}

}  // namespace

std::string HostInfo::machine() { return uname().machine; }

std::string HostInfo::osRelease() { return uname().release; }

std::string HostInfo::osBuild() { return uname().version; }

std::optional<int32_t> HostInfo::cpuType() {
  std::string m = machine();
  if (m == "x86_64") return kCPUTypeX86_64;
  // Must come before the "arm" prefix test below, which "arm64" would also pass and so be taken
  // for the 32-bit type.
  if (m == "aarch64" || m == "arm64") return kCPUTypeARM64;
  // Matches "i386" to "i686"; the length test comes first so that the indexing stays within the
  // string.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return kCPUTypeX86;
  if (m.starts_with("arm")) return kCPUTypeARM;
  return std::nullopt;
}

std::optional<int32_t> HostInfo::cpuSubtype() {
  auto type = cpuType();
  if (!type) return std::nullopt;
  switch (*type) {
    case kCPUTypeX86:
    case kCPUTypeX86_64: return kCPUSubtypeX86All;
    case kCPUTypeARM64: return kCPUSubtypeARM64All;
    // Only kCPUTypeARM arrives here: "armv7l" gives the v7 subtype, "armv6l" the general one.
    default: return machine().starts_with("armv7") ? kCPUSubtypeARMV7 : kCPUSubtypeARMAll;
  }
}

int32_t HostInfo::logicalCPUCount() {
  long n = ::sysconf(_SC_NPROCESSORS_CONF);
  // sysconf answers -1 on failure, which becomes 1.
  return n > 0 ? static_cast<int32_t>(n) : 1;
}

int32_t HostInfo::usableCPUCount() {
  // A set large enough for any machine's processors.
  const int32_t configured = std::max(logicalCPUCount(), int32_t{CPU_SETSIZE});
  // sched_getaffinity fails when the mask is smaller than the kernel's own, hence a size that is
  // at least CPU_SETSIZE and grows with the configured count.
  cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(configured));
  if (!set) return 1;
  const size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(configured));
  CPU_ZERO_S(size, set);
  // The 0 names the calling thread. A failure counts as no processors and leads to the online
  // count below.
  const int n = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
  CPU_FREE(set);
  if (n > 0) return n;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int32_t>(online) : 1;
}

int32_t HostInfo::physicalCPUCount() {
  // Hardware threads of one core share its (package, core) pair.
  int32_t logical = logicalCPUCount();
  // Core numbers repeat from package to package, so the pair is the key. Eight logical processors
  // with two threads per core give each pair twice, and the set ends with four.
  std::set<std::pair<uint64_t, uint64_t>> cores;
  for (int32_t cpu = 0; cpu < logical; ++cpu) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/physical_package_id", cpu);
    auto package = sysValue(path);
    std::snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", cpu);
    auto core = sysValue(path);
    if (!package || !core) return logical;  // no topology: count threads as cores
    cores.emplace(*package, *core);
  }
  return cores.empty() ? logical : static_cast<int32_t>(cores.size());
}

std::optional<uint64_t> HostInfo::memoryInUse() {
  char meminfo[4096];
  ssize_t n = detail::readProcFile("/proc/meminfo", meminfo, sizeof meminfo);
  if (n <= 0) return std::nullopt;
  std::string_view table(meminfo, static_cast<size_t>(n));
  auto total = detail::tableValue(table, "MemTotal:");
  auto available = detail::tableValue(table, "MemAvailable:");
  // More available than total would wrap the unsigned subtraction below to a huge number.
  if (!total || !available || *available > *total) return std::nullopt;
  // With 16000000 kB in total and 10000000 available, the result is 6000000 * 1024 = 6144000000
  // bytes.
  return (*total - *available) * 1024;  // the table counts kB
}

std::optional<uint64_t> HostInfo::freeDiskSpace(const char* path) {
  struct statfs fs;
  if (!path || ::statfs(path, &fs) != 0) return std::nullopt;
  uint64_t fragment = fs.f_frsize > 0 ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  // f_bavail leaves out the blocks reserved for the superuser: 1000 blocks of 4096 bytes give
  // 4096000.
  return static_cast<uint64_t>(fs.f_bavail) * fragment;
}

// The path stays valid for the whole call, as even a temporary string lives until the full
// expression ends.
std::optional<uint64_t> HostInfo::sandboxFreeDiskSpace() { return freeDiskSpace(Sandbox::home().c_str()); }

std::optional<uint64_t> HostInfo::temporaryFreeDiskSpace() {
  return freeDiskSpace(Sandbox::temporaryDirectory().c_str());
}

std::optional<std::string> HostInfo::string(std::string_view name) {
  if (name == "hw.machine") return machine();
  if (name == "kern.osrelease") return osRelease();
  if (name == "kern.osversion") return osBuild();
  return std::nullopt;
}

std::optional<int32_t> HostInfo::int32(std::string_view name) {
  if (name == "hw.cputype") return cpuType();
  if (name == "hw.cpusubtype") return cpuSubtype();
  if (name == "hw.physicalcpu_max") return physicalCPUCount();
  if (name == "hw.logicalcpu_max") return logicalCPUCount();
  if (name == "sysctl.proc_native") return 1;
  return std::nullopt;
}

}  // namespace platform
