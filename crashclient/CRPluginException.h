#pragma once
// An exception that a plugin layer reports for code in another language,
// and the token bucket that limits how many of them go up.
//
//   CRPluginException e("NullReference", "x was null", "Foo.Bar (at a.cs:3)\n...", 1, 0);
//   CRThrottle throttle(5, 60);
//   if (throttle.tryEvent()) ... send ...

#include <cstdint>
#include <string>

#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"

class CRPluginException {
 public:
  CRPluginException(std::string name, std::string reason, std::string stacktrace, int exceptionType, int platformId);

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const std::string& stacktrace() const { return stacktrace_; }
  int crExceptionType() const { return crExceptionType_; }
  /// Types 1 and 3.
  bool isCrash() const { return crExceptionType_ == 1 || crExceptionType_ == 3; }
  const std::string& platform() const { return platform_; }
  /// "unity", "xamarin", "phonegap" or "unknown".
  const std::string& subplatform() const { return subplatform_; }
  /// The non-empty lines, " (" made "(", the first one as "at <line>".
  platform::Array stackframes() const;

 private:
  std::string name_, reason_, stacktrace_;
  int crExceptionType_;
  std::string platform_ = "wp";
  std::string subplatform_;
};

/// At most maxEvents in a burst, refilled at maxEvents per timeWindow
/// seconds; one event is available at creation. Not thread-safe.
class CRThrottle {
 public:
  CRThrottle(uint64_t maxEvents, double timeWindow, platform::ClockPtr clock = platform::Clock::real());
  bool tryEvent();

 private:
  uint64_t maxTokens_;
  double timeWindow_;
  double tokensAccumulated_ = 1;
  platform::ClockPtr clock_;
  platform::Clock::TimePoint lastEventTime_;
};
