#pragma once
// The points of the great-circle arc between two coordinates, on a sphere, as
// the great-circle annotation draws them: 100 points after the first end (the
// last one is the second end), in up to two pieces, the second beginning
// where the arc, heading east, crosses the antimeridian from about -175° to
// about +175° (a point lying exactly on ±180 counts as crossed).

#include <vector>

#include "platform/location/Location.h"

struct KMGreatCircleArc {
  std::vector<platform::Coordinate> first;
  /// Empty unless the arc crosses the antimeridian eastward.
  std::vector<platform::Coordinate> second;
};

/// Ends that coincide give the single point; an end that is not finite gives
/// no points at all.
KMGreatCircleArc KMGreatCircleArcPoints(platform::Coordinate coordinate1, platform::Coordinate coordinate2);
