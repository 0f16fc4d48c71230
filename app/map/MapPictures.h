#pragma once
// The map screen's pictures, drawn into the bundle at build time
// (pictures/make-map-pictures.cpp), and the measures the screen relies on.

#include <string_view>

#include "platform/graphics/Geometry.h"

namespace mappictures {

/// The frame around the selected marker, the own position, the compass, its needle and the heading sector.
inline constexpr std::string_view kFrame = "kart_ikon_aktiv", kDot = "map_dotv2", kCompass = "kompass",
                                  kNeedle = "kompassnaal", kSector = "sektor";
/// A marker: a pin whose point is at the bottom centre.
inline constexpr platform::Size kMarkerSize{28, 36};
inline constexpr double kMarkerHeadY = 14, kMarkerHeadRadius = 12;
inline constexpr platform::Size kFrameSize{38, 46};
/// The glyph of places, whose kinds have none in the lists.
inline constexpr char32_t kPlaceGlyph = 0xE62B;

}  // namespace mappictures
