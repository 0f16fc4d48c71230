#pragma once
// Internal to platform_graphics: the bridge between the platform's drawing
// types and cairo. Never included by a public header.

#include <cairo.h>

#include <cmath>
#include <memory>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/Path.h"

namespace platform {

class Image;
using ImagePtr = std::shared_ptr<const Image>;

namespace graphics_internal {

struct CairoDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using PatternPtr = std::unique_ptr<cairo_pattern_t, CairoDeleter>;

/// Images and bitmap contexts larger than this (per side, or in pixels) are
/// refused: a 16384 x 16384 picture is already a gigabyte.
constexpr int kMaxSide = 32767;  // cairo's own limit
constexpr long long kMaxPixels = 1LL << 26;
inline bool acceptablePixelSize(long long w, long long h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

inline cairo_matrix_t toCairo(const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  return m;
}

/// Replaces cr's path with the path's elements, transformed by t. The matrix of
/// cr should be the identity when t maps to device space.
void appendPath(cairo_t* cr, const Path& path, const AffineTransform& t);

/// How far from the origin, in device pixels either way, cairo's coordinates
/// hold a point with room to spare: they are fixed-point numbers with 24 bits
/// of whole pixels, and a point beyond about 8 million pixels wraps around to
/// another place.
constexpr double kDeviceRange = 1 << 22;

/// Whether the point lies within kDeviceRange (and is finite).
inline bool inDeviceRange(Point p) { return std::fabs(p.x) <= kDeviceRange && std::fabs(p.y) <= kDeviceRange; }

/// appendPath for a path that takes cr to device space through t (cr's
/// matrix the identity), safe however far the path reaches. A path with a
/// point beyond kDeviceRange is first cut to cr's clip extents widened by
/// `margin` pixels: where it passes outside them it runs along their edge
/// instead. Inside them it fills and clips as the whole path would, and it
/// strokes so too when the margin holds the pen's reach (only dashes, which
/// count from the start of each subpath, may shift). A path within range is
/// appended as it is.
void appendDevicePath(cairo_t* cr, const Path& path, const AffineTransform& t, double margin);

/// Sets width, cap, join, miter limit and dash on cr; a dash that cairo would
/// refuse (negative or all-zero lengths) draws solid. Lengths are in the
/// units of cr's current matrix.
void applyStrokeStyle(cairo_t* cr, const StrokeStyle& style);

cairo_line_cap_t toCairo(LineCap cap);
cairo_line_join_t toCairo(LineJoin join);

/// The image is opaque, or every one of its pixels is: it draws as RGB24,
/// which needs no blending and gives the same pixels.
bool drawsOpaque(const Image& image);

/// An image over the image surface's pixels, which it keeps without a copy:
/// nothing may draw on the surface afterwards. An opaque image's alpha bytes
/// are set to 255 in place. Null when the surface has no pixels.
ImagePtr imageOverSurface(SurfacePtr surface, double scale, bool opaque);

/// A cairo surface over the image's pixels, private to one drawing (so that
/// threads drawing the same image never share cairo state). The pixels are
/// shared, not copied; cairo only reads them.
SurfacePtr surfaceForImage(const Image& image);

}  // namespace graphics_internal
}  // namespace platform
