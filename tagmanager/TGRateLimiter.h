#pragma once
// A token bucket: maxTokens at most, one more every secondsPerToken, the
// first request finding the bucket full.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/runtime/Clock.h"

class TGRateLimiter {
 public:
  /// Hears the warning of a refused request.
  using Warning = std::function<void(std::string_view message)>;

  static constexpr std::string_view kThrottledMessage = "Excessive tracking detected and throttled.";

  /// A limiter on `clock`'s date; refusals are told to `warning`.
  static std::shared_ptr<TGRateLimiter> rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken,
                                                                 platform::ClockPtr clock = platform::Clock::real(),
                                                                 Warning warning = {});
  TGRateLimiter(double maxTokens, double secondsPerToken, platform::ClockPtr clock, Warning warning);

  /// Takes a token if there is one. Time that runs backwards adds no tokens
  /// and takes none away. Thread-safe.
  bool tokenAvailable();

  double maxTokens() const { return maxTokens_; }
  double secondsPerToken() const { return secondsPerToken_; }
  double tokens() const;
  double lastTrackTime() const;

 private:
  const double maxTokens_;
  const double secondsPerToken_;
  const platform::ClockPtr clock_;
  const Warning warning_;
  mutable std::mutex mutex_;
  double tokens_ = 0;
  double lastTrackTime_ = 0;
};
