/*
 * Holds a plugin's exception, splits its stack trace text into frames on request, and separately
 * meters events with a token bucket that refills by elapsed time.
 */
#include "crashclient/CRPluginException.h"

#include <algorithm>

CRPluginException::CRPluginException(std::string name, std::string reason, std::string stacktrace, int exceptionType,
                                     int platformId)
    : name_(std::move(name)),
      reason_(std::move(reason)),
      stacktrace_(std::move(stacktrace)),
      crExceptionType_(exceptionType) {
  switch (platformId) {
    case 0: subplatform_ = "unity"; break;
    case 1: subplatform_ = "xamarin"; break;
    case 2: subplatform_ = "phonegap"; break;
    default: subplatform_ = "unknown";
  }
}

platform::Array CRPluginException::stackframes() const {
  platform::ArrayBuilder frames;
  size_t start = 0;
  // A trailing newline leads to one more pass with start equal to the size; it yields an empty
  // line, which is skipped.
  while (start <= stacktrace_.size()) {
    size_t end = stacktrace_.find('\n', start);
    if (end == std::string::npos) end = stacktrace_.size();
    std::string line = stacktrace_.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    size_t at = line.find(" (");
    if (at != std::string::npos) {
      // "Foo.Bar (at a.cs:3)" loses the space and, while no frame has been kept yet, gains the
      // prefix: "at Foo.Bar(at a.cs:3)". A line without " (" is kept unchanged.
      line.erase(at, 1);
      if (frames.empty()) line.insert(0, "at ");
    }
    frames.add(std::move(line));
  }
  return frames.build();
}

// lastEventTime_ reads the member clock_, since the parameter has been moved from; this relies on
// clock_ being declared before it.
CRThrottle::CRThrottle(uint64_t maxEvents, double timeWindow, platform::ClockPtr clock)
    : maxTokens_(maxEvents), timeWindow_(timeWindow), clock_(std::move(clock)), lastEventTime_(clock_->now()) {}

bool CRThrottle::tryEvent() {
  platform::Clock::TimePoint now = clock_->now();
  double elapsed = platform::Clock::toSeconds(now - lastEventTime_);
  // Moves on refusals too, because the elapsed time is credited just below and must not count
  // twice. With 5 events per 60 seconds, 12 seconds earn one token.
  lastEventTime_ = now;
  auto maxTokens = static_cast<double>(maxTokens_);
  tokensAccumulated_ = std::min(maxTokens, tokensAccumulated_ + elapsed * maxTokens / timeWindow_);
  if (tokensAccumulated_ >= 1) {
    tokensAccumulated_ -= 1;
    return true;
  }
  return false;
}
