#pragma once
// Facts about the machine: hardware name, operating-system release and build
// (uname), processor type and counts, memory in use, free disk space, and a
// lookup of these facts by the names the system-information call of the
// phone platform used ("hw.machine", "kern.osrelease", ...).
//
//   std::string model = HostInfo::machine();                       // "x86_64"
//   std::optional<int32_t> n = HostInfo::int32("hw.logicalcpu_max");
//   std::optional<std::string> build = HostInfo::string("kern.osversion");
//
// Crash-time use: memoryInUse() and freeDiskSpace(path) call only open, read,
// close and statfs on stack buffers: they allocate nothing, take no lock and
// keep errno of a failure, so a signal handler may call them. Everything else
// allocates; read it before the crash. Thread-safe; every call reads afresh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class HostInfo {
 public:
  // Processor types and subtypes, numbered as crash reports number them.
  static constexpr int32_t kCPUTypeX86 = 7;
  static constexpr int32_t kCPUTypeX86_64 = 0x01000007;
  static constexpr int32_t kCPUTypeARM = 12;
  static constexpr int32_t kCPUTypeARM64 = 0x0100000C;
  static constexpr int32_t kCPUSubtypeX86All = 3;
  static constexpr int32_t kCPUSubtypeARMAll = 0;
  static constexpr int32_t kCPUSubtypeARMV7 = 9;
  static constexpr int32_t kCPUSubtypeARM64All = 0;

  /// The hardware name (uname's machine: "x86_64", "aarch64").
  static std::string machine();
  /// The kernel's release and build (uname: "6.1.0-18-amd64",
  /// "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)").
  static std::string osRelease();
  static std::string osBuild();

  /// The processor type and subtype of this machine; nothing for a processor
  /// without a number.
  static std::optional<int32_t> cpuType();
  static std::optional<int32_t> cpuSubtype();
  /// Processor cores (distinct physical cores) and logical processors
  /// (hardware threads) the machine has, whether or not online. At least 1.
  static int32_t physicalCPUCount();
  static int32_t logicalCPUCount();
  /// The logical processors the calling thread may run on (its affinity, as
  /// `taskset` or a container's CPU set narrows it; threads it starts inherit
  /// it): what work spread over threads is sized by. At least 1.
  static int32_t usableCPUCount();

  /// Bytes of memory in use on the machine (total less available), or nothing
  /// when unreadable. Crash-safe.
  static std::optional<uint64_t> memoryInUse();
  /// Bytes free for the application on the file system holding `path`
  /// (available blocks times fragment size), or nothing (errno set) when it
  /// cannot be read. Crash-safe.
  static std::optional<uint64_t> freeDiskSpace(const char* path);
  /// freeDiskSpace of the sandbox's home and of its temporary directory.
  static std::optional<uint64_t> sandboxFreeDiskSpace();
  static std::optional<uint64_t> temporaryFreeDiskSpace();

  /// The text fact of that name: "hw.machine" (machine), "kern.osrelease"
  /// (osRelease), "kern.osversion" (osBuild). Nothing for another name.
  static std::optional<std::string> string(std::string_view name);
  /// The number fact of that name: "hw.cputype", "hw.cpusubtype",
  /// "hw.physicalcpu_max", "hw.logicalcpu_max", "sysctl.proc_native" (1: the
  /// process runs natively, never translated). Nothing for another name or a
  /// fact this machine does not have.
  static std::optional<int32_t> int32(std::string_view name);
};

}  // namespace platform
