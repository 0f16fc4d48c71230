#pragma once
// The bearing between two positions.

#include "platform/location/Location.h"

/// The initial bearing from `from` to `to` in degrees, clockwise from north,
/// 0 up to but excluding 360 (not a number when a coordinate is not one).
double directionToLocation(const platform::Location& from, const platform::Location& to);
