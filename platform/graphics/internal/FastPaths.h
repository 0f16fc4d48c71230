#pragma once
// Internal to platform_graphics: the drawing context's fast paths. Each one
// gives the pixels that cairo's general path gives for the same drawing, in
// less time, where it can tell that they agree:
//   - pictures placed pixel for pixel on whole device pixels are composited
//     straight with pixman, the operation cairo ends in for them (PixelTarget);
//   - a picture drawn again at its place between device pixels is composited
//     from what the general path drew of it there (PlacementCache);
//   - blurred shadow shapes are kept for shapes drawn again (KeptBlurs);
//   - the clip's rectangles and whether it is one rectangle of whole pixels
//     are remembered until it changes (KnownClip, ClipRectangles), for the
//     two paths above to know where they may copy.
// Their agreement rests on cairo and pixman drawing as they do today. One
// switch turns them all off, leaving every drawing to the general path:
// YS_DRAW_PLAIN=1 in the environment (read once), or setFastPaths().

#include <cairo.h>
#include <pixman.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/internal/Cairo.h"

namespace platform {

class Image;

namespace graphics_internal {

/// Whether contexts made from now on take the fast paths: yes unless the
/// environment held YS_DRAW_PLAIN=1 when first asked, or until
/// setFastPaths(false). A context keeps what held when it was made.
bool fastPaths();
void setFastPaths(bool on);

// --- Pictures copied straight onto whole device pixels

/// A context's surface as pixman sees it, made at the first copy (the
/// surface's pixels stay where they are for its life).
class PixelTarget {
 public:
  /// Composites the image's pixels one for one, with their top left corner
  /// at device pixel (x, y), onto the surface through the clip's rectangles
  /// (device space), as cairo composites such a picture with normal blending
  /// at alpha 1 (the same pixman operation on the same pixels). False, with
  /// nothing drawn, where that is not plainly the case: a rectangle off whole
  /// pixels, a surface of another format.
  bool copy(cairo_surface_t* surface, std::span<const cairo_rectangle_t> clip, const Image& image, int x, int y);

 private:
  std::unique_ptr<pixman_image_t, decltype(&pixman_image_unref)> pixels_{nullptr, &pixman_image_unref};
};

// --- The clip remembered until it changes

/// What a level of the graphics state knows of its clip without asking
/// cairo.
struct KnownClip {
  /// Renewed by every change of the clip: two levels with the same stamp
  /// have the same clip.
  uint64_t stamp = 0;
  /// The clip when it is known to be one rectangle of whole device pixels
  /// within the bitmap (empty when it leaves nothing); unknown otherwise.
  std::optional<cairo_rectangle_int_t> box;

  /// After a clip that left the rectangle (whole device pixels) or nothing.
  void setBox(const cairo_rectangle_int_t& rect);
  /// What a clip to the rectangle with these device corners (in the order
  /// a rectangle's path takes them) leaves, when the clip is one rectangle
  /// before and after; unknown otherwise.
  std::optional<cairo_rectangle_int_t> boxWithin(const Point (&corners)[4]) const;
};

/// The clip's rectangles as cairo last gave them, kept with the stamp of the
/// clip they are of.
class ClipRectangles {
 public:
  /// cr's clip (device space, cr's matrix the identity) of the given stamp;
  /// null when cairo cannot tell.
  const cairo_rectangle_list_t* of(cairo_t* cr, uint64_t stamp);

 private:
  std::unique_ptr<cairo_rectangle_list_t, decltype(&cairo_rectangle_list_destroy)> list_{nullptr,
                                                                                         &cairo_rectangle_list_destroy};
  uint64_t stamp_ = 0;
};

// --- Pictures kept for their place between device pixels

/// Where an image is drawn one for one between device pixels: into dst (user
/// space) under ctm, with or without antialiasing.
struct Placement {
  AffineTransform ctm;
  Rect dst;
  bool antialias = true;
  friend bool operator==(const Placement&, const Placement&) = default;
};

/// What the general path draws of an image alone at a placement, with the
/// device pixel of its top left corner.
struct PlacedPicture {
  ImagePtr picture;
  int left = 0, top = 0;
};

/// Each image's last placement, and from its second drawing there, what the
/// general path drew of it. Shared by every thread; the images drawn last
/// are kept, at most kMaxImages of them and kMaxPixels of pictures in all.
class PlacementCache {
 public:
  static constexpr size_t kMaxImages = 256;
  static constexpr size_t kMaxPixels = size_t{1} << 21;  // 8 MB
  /// Pictures no larger than this are kept.
  static constexpr double kMaxPicturePixels = 65536;  // 256 by 256

  static PlacementCache& shared();

  /// The picture of the image at its placement: none the first time it is
  /// drawn there (the placement is noted, and the general path draws it),
  /// else what `draw` gives, called outside the cache's lock on the second
  /// drawing and kept for later ones.
  std::optional<PlacedPicture> picture(const Image& image, const Placement& placement,
                                       const std::function<PlacedPicture()>& draw);

 private:
  struct Entry {
    uint64_t image;
    Placement placement;
    PlacedPicture picture;
  };
  using Order = std::list<Entry>;  // the image drawn last first
  size_t pixels(const Entry& e) const;
  void trim();

  std::mutex mutex_;
  Order order_;
  std::unordered_map<uint64_t, Order::iterator> entries_;
  size_t keptPixels_ = 0;
};

// --- Blurred shadow shapes kept for shapes drawn again

/// A shadow's shape is often the same frame after frame (a layer's shadow
/// while nothing in it changes): the last few blurred shapes are kept on
/// each thread, keyed by the whole unblurred alpha, and drawn again as they
/// are.
class KeptBlurs {
 public:
  static constexpr size_t kEntries = 4;
  static constexpr size_t kMaxBytes = size_t{4} << 20;  // of each shape

  /// The blurred A8 surface kept on this thread for the w × h alpha (rows w
  /// bytes apart) and deviation; null when there is none.
  static cairo_surface_t* find(const std::vector<uint8_t>& alpha, int w, int h, double sigma);
  /// Keeps the blurred surface of that alpha when it is small enough, and
  /// answers the surface to draw (kept, or still in `blurred`).
  static cairo_surface_t* keep(const std::vector<uint8_t>& alpha, int w, int h, double sigma, SurfacePtr& blurred);
};

}  // namespace graphics_internal
}  // namespace platform
