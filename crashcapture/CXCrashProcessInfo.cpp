/*
 * Turns the platform layer's record of a process into a read-only object; asking for the current
 * process is the same lookup with getpid(), so either call gives null when no record is found.
 */
#include "crashcapture/CXCrashProcessInfo.h"

#include <unistd.h>

#include "platform/system/ProcessInfo.h"

std::shared_ptr<CXCrashProcessInfo> CXCrashProcessInfo::currentProcessInfo() { return create(getpid()); }

std::shared_ptr<CXCrashProcessInfo> CXCrashProcessInfo::create(int32_t processID) {
  std::optional<platform::ProcessRecord> record = platform::ProcessInfo::record(processID);
  if (!record) return nullptr;
  std::optional<std::string> name;
  // An empty name leaves the optional unset, so callers have one form of absence to test.
  if (!record->name.empty()) name = record->name;
  return std::make_shared<CXCrashProcessInfo>(Private{}, record->processID, std::move(name), record->parentProcessID,
                                              CXCrashProcessStartTime{record->startSeconds, record->startMicroseconds},
                                              record->traced);
}
