/*
 * Holds the main screen's bounds and scale, filled from the device facts on first use, and a
 * process-wide version number that the two look tests read.
 */
#include "platform/ui/views/Screen.h"

#include <atomic>
#include <cmath>

#include "platform/core/Log.h"
#include "platform/device/Device.h"

namespace platform {

namespace {
constexpr double kDefaultFoundationVersion = 1047.25;
std::atomic<double> gFoundationVersion{kDefaultFoundationVersion};
}  // namespace

Screen& Screen::mainScreen() {
  static Screen screen;
  return screen;
}

Screen::Screen() { reset(); }

void Screen::reset() {
  DeviceInfo info = Device::current();
  bounds_ = Rect(0, 0, info.screenWidth, info.screenHeight);
  // A device without a positive scale counts as one pixel per point.
  scale_ = info.screenScale > 0 ? info.screenScale : 1;
}

void Screen::setBounds(const Rect& bounds) {
  if (!bounds.isFinite() || bounds.size.width <= 0 || bounds.size.height <= 0) {
    log("*** Screen: refused bounds %@", bounds.description());
    return;
  }
  bounds_ = bounds;
}

void Screen::setScale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) {
    log("*** Screen: refused a scale of %f", scale);
    return;
  }
  scale_ = scale;
}

double foundationVersionNumber() { return gFoundationVersion.load(); }

void setFoundationVersionNumber(double version) { gFoundationVersion.store(version); }

// The fraction is dropped first: 993.9 counts as 993 and gives false, 994 gives true.
bool hasNewerLook() { return std::floor(foundationVersionNumber()) > 993; }

// After the rounding down 890.5 is 890 and fails; 891 is the first whole number to pass.
bool hasLightMapBackdrop() { return std::floor(foundationVersionNumber()) > 890.1; }

}  // namespace platform
