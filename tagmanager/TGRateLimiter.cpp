/*
 * Refills on demand: no timer runs, and a request first credits the tokens earned since the
 * previous one, then tries to spend one, with the count and its timestamp behind one mutex.
 */
#include "tagmanager/TGRateLimiter.h"

#include <algorithm>
#include <utility>

std::shared_ptr<TGRateLimiter> TGRateLimiter::rateLimiterWithMaxTokens(double maxTokens, double secondsPerToken,
                                                                       platform::ClockPtr clock, Warning warning) {
  return std::make_shared<TGRateLimiter>(maxTokens, secondsPerToken, std::move(clock), std::move(warning));
}

TGRateLimiter::TGRateLimiter(double maxTokens, double secondsPerToken, platform::ClockPtr clock, Warning warning)
    : maxTokens_(maxTokens),
      secondsPerToken_(secondsPerToken),
      clock_(clock ? std::move(clock) : platform::ClockPtr(platform::Clock::real())),
      warning_(std::move(warning)) {}

bool TGRateLimiter::tokenAvailable() {
  {
    std::lock_guard lock(mutex_);
    if (secondsPerToken_ > 0) {
      const double now = clock_->date().secondsSinceReferenceDate();
      if (tokens_ < maxTokens_) {
        // Fractions are kept: at 2 seconds per token, 3 seconds add 1.5. The timestamp starts at
        // 0, so the first request sees a huge elapsed time and the cap fills the bucket.
        const double elapsed = std::max(0.0, now - lastTrackTime_);
        tokens_ = std::min(maxTokens_, tokens_ + elapsed / secondsPerToken_);
      }
      lastTrackTime_ = now;
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
      }
    }
  }
  // Called after the lock is released, so the handler may ask this limiter again.
  if (warning_) warning_(kThrottledMessage);
  return false;
}

double TGRateLimiter::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

double TGRateLimiter::lastTrackTime() const {
  std::lock_guard lock(mutex_);
  return lastTrackTime_;
}
