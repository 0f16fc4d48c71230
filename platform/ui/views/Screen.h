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

/// The platform's Foundation version number, which decides between the
/// looks below. 1047.25 unless a test sets another.
double foundationVersionNumber();
void setFoundationVersionNumber(double version);

/// The newer, flat look: a version above 993 (its whole part). The
/// application always has it; the older look is reached only where the map
/// engine's tests set a version of 993 or less: the classic callout bubble,
/// the user's dot, halo and heading cone from their pictures instead of
/// tinted drawings, the tracking button's older pictures, the attribution page
/// with the partial curl and its older style, no compass button, and the
/// logo and information button held to the view's bottom instead of the
/// bottom layout guide.
bool hasNewerLook();
/// The light map backdrop: a version above 890.1 (its whole part), which
/// gives the map view its light background and the loading pattern
/// "LoadingTile6.png". The application always has it; the grey background
/// and "LoadingTile.png" are reached only where the map engine's tests set
/// an older version.
bool hasLightMapBackdrop();

}  // namespace platform
