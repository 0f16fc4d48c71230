#pragma once
// Time of layers and animations: the media clock, its current time in
// seconds, the fill modes, and the timing functions that shape an
// animation's pace.
//
// Media time is a platform Clock read in seconds (Clock::real() unless
// setMediaClock() installed another, a VirtualClock in tests). Layers keep
// media time as their own time: an animation's beginTime is a media time.

#include <limits>
#include <string>

#include "platform/graphics/Geometry.h"
#include "platform/runtime/Clock.h"

namespace platform {

/// The clock that times every layer and animation.
ClockPtr mediaClock();
/// Installs the clock (null: back to Clock::real()). Set it before layers
/// animate; animations already running keep the times they have.
void setMediaClock(ClockPtr clock);
/// The media clock's monotonic time in seconds.
double currentMediaTime();

/// A repeat count that never runs out (the largest float).
inline constexpr double kRepeatForever = std::numeric_limits<float>::max();

/// What an animation shows outside its active time.
enum class FillMode {
  Removed,    ///< nothing: the layer shows its own values
  Forwards,   ///< after its end it holds its last value
  Backwards,  ///< before its start it holds its first value
  Both,
};

/// A cubic Bézier pace from (0, 0) to (1, 1) with two control points:
/// for an input time x in [0, 1] it answers the y of the curve's point whose
/// x is that time.
class TimingFunction {
 public:
  /// Linear unless made otherwise.
  TimingFunction() = default;
  /// The control points' x are held to [0, 1] (so each time has one answer);
  /// values that are not finite give the linear function.
  static TimingFunction withControlPoints(double x1, double y1, double x2, double y2);

  static TimingFunction linear() { return {}; }
  static TimingFunction easeIn() { return withControlPoints(0.42, 0, 1, 1); }
  static TimingFunction easeOut() { return withControlPoints(0, 0, 0.58, 1); }
  static TimingFunction easeInEaseOut() { return withControlPoints(0.42, 0, 0.58, 1); }
  /// The pace of implicit animations.
  static TimingFunction defaultFunction() { return withControlPoints(0.25, 0.1, 0.25, 1); }
  /// By name: "linear", "easeIn", "easeOut", "easeInEaseOut", "default";
  /// linear for any other name.
  static TimingFunction named(const std::string& name);

  /// Control point 0 is (0, 0), 1 and 2 the given ones, 3 is (1, 1).
  Point controlPoint(int index) const;
  /// The y for the time x (x outside [0, 1] is held to it).
  double solve(double x) const;

  friend bool operator==(const TimingFunction&, const TimingFunction&) = default;

 private:
  double x1_ = 0, y1_ = 0, x2_ = 1, y2_ = 1;
};

}  // namespace platform
