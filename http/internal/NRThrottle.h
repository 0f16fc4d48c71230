#pragma once
// The request core's side of bandwidth throttling, and what tests read of
// the class-wide windows. For the request library's own sources and tests.

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/runtime/Clock.h"

namespace nr_internal {

/// How many bytes a download may read now, from the size it would read
/// unthrottled: cut while throttling is in force, never below 1.
size_t throttledReadLength(size_t normalLength);

/// Throttling is in force and its wake-up time lies ahead: a stream starting
/// now waits unscheduled.
bool throttleHoldsBack();

/// The class-wide state as it stands (dates on the request clock).
struct ThrottleSnapshot {
  unsigned long maxBandwidthPerSecond = 0;
  unsigned long bandwidthUsedInLastSecond = 0;
  std::optional<platform::Clock::TimePoint> measurementDate;
  std::optional<platform::Clock::TimePoint> wakeUpTime;
  std::vector<unsigned long> history;
  unsigned long averageBandwidth = 0;
  bool mobileOnly = false;
  bool onMobileData = false;
};
ThrottleSnapshot throttleSnapshot();

/// Back to the start: no limit, no windows, no mobile-data rule (tests).
void resetThrottle();

}  // namespace nr_internal
