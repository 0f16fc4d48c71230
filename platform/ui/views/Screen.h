#pragma once
// The main screen (its bounds in points and its pixels per point) and the
// version facts that decide between the older and the newer look.
//
// The screen starts from the device facts (Device::current(): a phone screen
// of 320 x 568 points at scale 2 unless configured otherwise); tests set the
// scale to 1 or 2 and the bounds as they need. Main thread.

#include "platform/graphics/Geometry.h"

namespace platform {

class Screen {
 public:
  static Screen& mainScreen();

  /// (0, 0, width, height) in points, portrait.
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& bounds);
  /// Pixels per point (1 or 2 on the phones the system knows).
  double scale() const { return scale_; }
  void setScale(double scale);
  /// Back to the device facts.
  void reset();

 private:
  Screen();
  Rect bounds_;
  double scale_ = 1;
};

/// The platform's Foundation version number, which parts of the system
/// compare with 993 (above it: the newer, flat look) and 890.1. 1047.25
/// unless a test sets another.
double foundationVersionNumber();
void setFoundationVersionNumber(double version);

}  // namespace platform
