#pragma once
// Facts about a process, read from the kernel (/proc): its id, parent, command
// name, executable, start time, whether a debugger traces it, and its resident
// memory. Crash capture reads these before a crash, so nothing here is meant
// for a signal handler; HostInfo has the few facts that are.
//
//   std::optional<ProcessRecord> me = ProcessInfo::current();
//   std::optional<ProcessRecord> parent = ProcessInfo::record(me->parentProcessID);
//   if (ProcessInfo::isDebuggerAttached()) { ... }
//
// Thread-safe; every call reads afresh.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Value.h"

namespace platform {

/// The kernel's record of one process.
struct ProcessRecord {
  int32_t processID = 0;
  int32_t parentProcessID = 0;
  /// The command name: at most 15 bytes, as the kernel keeps it ("comm").
  std::string name;
  /// When the process started: seconds since 1970 and the microseconds past
  /// them (the kernel counts in clock ticks, so the microseconds are coarse).
  int64_t startSeconds = 0;
  int32_t startMicroseconds = 0;
  /// Another process traces it (a debugger is attached).
  bool traced = false;

  Date startTime() const { return Date(static_cast<double>(startSeconds) + startMicroseconds / 1e6); }
};

class ProcessInfo {
 public:
  /// The record of process `pid`, or nothing when there is no such process
  /// (or it went away while being read).
  static std::optional<ProcessRecord> record(int32_t pid);
  /// The record of the calling process.
  static std::optional<ProcessRecord> current();

  static int32_t processID();
  static int32_t parentProcessID();
  /// The calling process's command name ("" when unreadable).
  static std::string processName();
  /// The absolute path of the calling process's executable ("" when unreadable).
  static std::string executablePath();
  /// When the calling process started.
  static Date startTime();
  /// A debugger (any tracer) is attached to the calling process. False when
  /// the kernel cannot tell.
  static bool isDebuggerAttached();
  /// The calling process's resident memory in bytes, or nothing when unreadable.
  static std::optional<uint64_t> residentMemory();
};

}  // namespace platform
