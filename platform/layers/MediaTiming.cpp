#include "platform/layers/MediaTiming.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace platform {

namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}
ClockPtr& installedClock() {
  static ClockPtr c;
  return c;
}

}  // namespace

ClockPtr mediaClock() {
  std::lock_guard<std::mutex> g(clockMutex());
  return installedClock() ? installedClock() : Clock::real();
}

void setMediaClock(ClockPtr clock) {
  std::lock_guard<std::mutex> g(clockMutex());
  installedClock() = std::move(clock);
}

double currentMediaTime() { return Clock::toSeconds(mediaClock()->now().time_since_epoch()); }

TimingFunction TimingFunction::withControlPoints(double x1, double y1, double x2, double y2) {
  TimingFunction f;
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(x2) || !std::isfinite(y2)) return f;
  f.x1_ = std::clamp(x1, 0.0, 1.0);
  f.y1_ = y1;
  f.x2_ = std::clamp(x2, 0.0, 1.0);
  f.y2_ = y2;
  return f;
}

TimingFunction TimingFunction::named(const std::string& name) {
  if (name == "easeIn") return easeIn();
  if (name == "easeOut") return easeOut();
  if (name == "easeInEaseOut") return easeInEaseOut();
  if (name == "default") return defaultFunction();
  return linear();
}

Point TimingFunction::controlPoint(int index) const {
  switch (index) {
    case 1: return {x1_, y1_};
    case 2: return {x2_, y2_};
    case 3: return {1, 1};
    default: return {0, 0};
  }
}

double TimingFunction::solve(double x) const {
  if (!(x > 0)) return 0;  // NaN too
  if (x >= 1) return 1;
  if (x1_ == y1_ && x2_ == y2_) return x;  // a straight line
  // B(t) = 3(1-t)²t·p1 + 3(1-t)t²·p2 + t³, as a polynomial in t.
  const double cx = 3 * x1_, bx = 3 * (x2_ - x1_) - cx, ax = 1 - cx - bx;
  const double cy = 3 * y1_, by = 3 * (y2_ - y1_) - cy, ay = 1 - cy - by;
  auto curveX = [&](double t) { return ((ax * t + bx) * t + cx) * t; };
  auto slopeX = [&](double t) { return (3 * ax * t + 2 * bx) * t + cx; };
  // Newton's method from t = x, then bisection where the slope is too flat
  // (x(t) is monotonic, since the control points' x lie in [0, 1]).
  double t = x;
  for (int i = 0; i < 8; ++i) {
    double err = curveX(t) - x;
    if (std::fabs(err) < 1e-12) return ((ay * t + by) * t + cy) * t;
    double d = slopeX(t);
    if (std::fabs(d) < 1e-9) break;
    t -= err / d;
    if (!(t >= 0 && t <= 1)) break;
  }
  double lo = 0, hi = 1;
  t = x;
  for (int i = 0; i < 100; ++i) {
    double v = curveX(t);
    if (std::fabs(v - x) < 1e-12) break;
    (v < x ? lo : hi) = t;
    t = (lo + hi) / 2;
  }
  return ((ay * t + by) * t + cy) * t;
}

}  // namespace platform
