#pragma once
// Facts about a process, as the kernel keeps them: id, name, parent, start
// time and whether a debugger traces it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

/// A start time: seconds since 1970 and the microseconds past them.
struct CXCrashProcessStartTime {
  int64_t seconds = 0;
  int32_t microseconds = 0;
};

class CXCrashProcessInfo {
  struct Private {};

 public:
  /// The calling process; null when the kernel does not answer.
  static std::shared_ptr<CXCrashProcessInfo> currentProcessInfo();
  /// The process with that id; null when there is none (or it cannot be read).
  static std::shared_ptr<CXCrashProcessInfo> create(int32_t processID);

  CXCrashProcessInfo(Private, int32_t processID, std::optional<std::string> processName, int32_t parentProcessID,
                     CXCrashProcessStartTime startTime, bool traced)
      : processID_(processID),
        processName_(std::move(processName)),
        parentProcessID_(parentProcessID),
        startTime_(startTime),
        traced_(traced) {}

  int32_t processID() const { return processID_; }
  /// The command name (at most 15 bytes here); nothing when empty.
  const std::optional<std::string>& processName() const { return processName_; }
  int32_t parentProcessID() const { return parentProcessID_; }
  CXCrashProcessStartTime startTime() const { return startTime_; }
  bool isTraced() const { return traced_; }

 private:
  int32_t processID_;
  std::optional<std::string> processName_;
  int32_t parentProcessID_;
  CXCrashProcessStartTime startTime_;
  bool traced_;
};
