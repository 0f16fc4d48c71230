#pragma once
// What changed in the picture of a layer tree from one frame to the next:
// the areas, in whole device pixels of the frame, where the tree as shown
// now may differ from the tree as the last frame showed it. A window draws
// only there, and a desktop front end hands on only those pixels.
//
//   FrameDamage damage;
//   auto areas = damage.update(*root, ctm, width, height, currentMediaTime());
//   // draw the tree clipped to the areas (nothing when there are none)
//
// It keeps, for each layer drawn, what the last frame showed of it: where
// it was placed and clipped, the stamps of its own changes and of its
// subtree's, and the area it and its sublayers could cover. A layer whose
// own drawing, place or clip changed, or that animates, is damaged where
// it was and where it is now; a layer that came is damaged where it is, one
// that went (or was hidden) where it was; a subtree with the same stamps and
// place that runs no animation is not walked again. Main thread (the
// tree's).

#include <memory>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"

namespace platform {

class Layer;

class FrameDamage {
 public:
  using DeviceRect = GraphicsContext::DeviceRect;

  FrameDamage();
  ~FrameDamage();
  FrameDamage(const FrameDamage&) = delete;
  FrameDamage& operator=(const FrameDamage&) = delete;

  /// Walks the tree as shown at the media time `time`, the root's own
  /// coordinates mapped to the frame's pixels by `ctm`, in a frame of
  /// `width` × `height` pixels, and answers the areas that changed since the
  /// last update: the whole frame at the first update, after reset() and
  /// when the frame's size or the root's placing changed; none when nothing
  /// shown changed. The areas lie within the frame and do not overlap.
  std::vector<DeviceRect> update(Layer& root, const AffineTransform& ctm, int width, int height, double time);
  /// Forgets the last frame: the next update answers the whole frame.
  void reset();

  struct Seen;

 private:
  std::unique_ptr<Seen> last_;
  int width_ = 0, height_ = 0;
  AffineTransform ctm_;
};

}  // namespace platform
