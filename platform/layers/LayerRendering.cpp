// Rendering a layer tree into a graphics context: the one drawing path of
// windows and snapshots.

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "platform/core/ScopeExit.h"
#include "platform/layers/FrameDamage.h"
#include "platform/layers/Layer.h"
#include "platform/layers/internal/LayerInternals.h"

namespace platform {

struct Layer::RasterCache {
  ImagePtr image;
  Rect region;
  double scale = 0;
  uint64_t stamp = 0;
};

// What a frame keeps of a layer whose drawing did not change: the bitmap of
// its body (background, contents, own drawing, sublayers, border) in device
// pixels, made for one scale and one sub-pixel phase of its place.
struct Layer::CompositeCache {
  // What the previous frame drew: the subtree's stamp, scale and phase.
  uint64_t seenStamp = 0;
  double seenScale = 0;
  double seenPhaseX = -1, seenPhaseY = -1;
  ImagePtr image;
  // Where the bitmap's top left corner lies, in device pixels, relative to
  // the integer part of the layer's place.
  int left = 0, top = 0;
  bool refused = false;  // too large to keep for this stamp
  bool blank = false;    // the body drew nothing for this stamp: nothing to copy
};

namespace layers_internal {

namespace {

constexpr int kMaxDepth = 512;

double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// Pixels per point of the transform (the square root of its area factor).
double deviceScale(const AffineTransform& t) {
  double s = std::sqrt(std::fabs(t.determinant()));
  return std::isfinite(s) ? s : 0;
}

bool hasArea(const Rect& r) { return !r.isNull() && r.width() > 0 && r.height() > 0; }

bool visible(const Color& c) { return c.space == Color::Space::Pattern ? c.patternImage != nullptr : c.alpha > 0; }

// Fills every pixel it covers fully.
bool isOpaque(const Color& c) {
  if (c.space == Color::Space::Pattern) return c.patternImage && c.patternImage->hasOnlyOpaquePixels();
  return c.alpha >= 1 && std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue);
}

Rect gravityRect(const Rect& b, const Image& image, ContentsGravity gravity, double scale) {
  Size natural{image.pixelWidth() / scale, image.pixelHeight() / scale};
  if (gravity == ContentsGravity::Resize || natural.width <= 0 || natural.height <= 0) return b;
  Size size = natural;
  if (gravity == ContentsGravity::ResizeAspect || gravity == ContentsGravity::ResizeAspectFill) {
    double sx = b.width() / natural.width, sy = b.height() / natural.height;
    double s = gravity == ContentsGravity::ResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
    size = {natural.width * s, natural.height * s};
  }
  double x = b.midX() - size.width / 2, y = b.midY() - size.height / 2;
  switch (gravity) {
    case ContentsGravity::Top: y = b.minY(); break;
    case ContentsGravity::Bottom: y = b.maxY() - size.height; break;
    case ContentsGravity::Left: x = b.minX(); break;
    case ContentsGravity::Right: x = b.maxX() - size.width; break;
    case ContentsGravity::TopLeft: x = b.minX(), y = b.minY(); break;
    case ContentsGravity::TopRight: x = b.maxX() - size.width, y = b.minY(); break;
    case ContentsGravity::BottomLeft: x = b.minX(), y = b.maxY() - size.height; break;
    case ContentsGravity::BottomRight: x = b.maxX() - size.width, y = b.maxY() - size.height; break;
    default: break;
  }
  return Rect(x, y, size.width, size.height);
}

// The area, whole in pixels of the scale, that holds the rectangle.
Rect pixelAligned(const Rect& r, double scale) {
  double x0 = std::floor(r.minX() * scale) / scale, y0 = std::floor(r.minY() * scale) / scale;
  double x1 = std::ceil(r.maxX() * scale) / scale, y1 = std::ceil(r.maxY() * scale) / scale;
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace

class LayerRenderer {
 public:
  LayerRenderer(GraphicsContext& context, const RenderOptions& options, double time)
      : ctx_(context), options_(options), time_(time) {}

  /// Draws the model layer as shown, placed in the context's space by its
  /// geometry (or in its own coordinates, without `place`).
  void render(Layer& model, LayerPtr presentation, bool place, int depth) {
    if (depth > kMaxDepth) return;
    if (model.hidden_ && model.animations_.empty()) return;  // not drawn until shown
    model.displayIfNeeded();
    if (!presentation && !model.animations_.empty()) presentation = model.presentationLayerAt(time_);
    const Layer& L = presentation ? *presentation : model;
    if (L.hidden_) return;
    const double opacity = clamp01(L.opacity_);
    if (!(opacity > 0)) return;

    ctx_.saveGState();
    ScopeExit restore([&] { ctx_.restoreGState(); });
    if (place) {
      AffineTransform m = L.transformToSuperlayer();
      if (!m.isFinite() || !m.isInvertible()) return;
      ctx_.concatCTM(m);
    }
    Rect clip = ctx_.clipBoundingBox();
    if (clip.isNull()) return;
    const Rect b = L.bounds_.standardized();
    const bool hasSublayers = !model.sublayers_.empty();
    const bool shadow = L.shadowOpacity_ > 0 && visible(L.shadowColor_);

    // Nothing to draw where nothing can reach the visible area.
    if (!hasSublayers || L.masksToBounds_) {
      Rect reach = L.masksToBounds_ ? b : ownExtent(L, b);
      if (shadow) {
        double m = 2 * L.shadowRadius_ + 1;
        reach = reach.unionWith(reach.offsetBy(L.shadowOffset_.width, L.shadowOffset_.height)).insetBy(-m, -m);
      }
      if (reach.isNull() || !reach.insetBy(-1, -1).intersects(clip)) return;
    }

    if (L.masksToBounds_) {
      if (!hasArea(b)) return;
      if (L.cornerRadius_ > 0) {
        ctx_.addPath(Path::roundedRect(b, L.cornerRadius_));
        ctx_.clip();
      } else {
        ctx_.clipToRect(b);
      }
      clip = ctx_.clipBoundingBox();
      if (clip.isNull()) return;
    }
    const bool masked = L.mask_ != nullptr;
    if (masked && !applyMask(*L.mask_, b, clip, depth)) return;

    // Parts drawn: one alone takes the opacity and shadow directly; more are
    // drawn as a group first.
    int parts = 0;
    if (hasArea(b) && visible(L.backgroundColor_)) ++parts;
    if (hasArea(b) && L.contents_) ++parts;
    if (hasArea(b) && L.borderWidth_ > 0 && visible(L.borderColor_)) ++parts;
    if (L.drawsComposited()) parts += 2;
    if (hasSublayers) parts += 2;
    if (parts == 0) return;
    if (opacity < 1) ctx_.setAlpha(opacity);
    if (shadow) {
      Color c = L.shadowColor_;
      c.alpha = static_cast<float>(c.alpha * clamp01(L.shadowOpacity_));
      ctx_.setShadowWithColor(L.shadowOffset_, 2 * L.shadowRadius_, c);
    }

    if (L.shouldRasterize_ && rasterDepth_ == 0 && drawRasterized(L, model, clip, depth)) return;
    if (options_.keepsUnchangedLayers && rasterDepth_ == 0 && drawKept(L, model, depth, clip)) return;

    const bool group = parts > 1 && (opacity < 1 || shadow || masked);
    // The group holds what the body can cover (unless sublayers move in
    // animations, which the extent does not follow), not the whole clip.
    if (group) {
      ctx_.beginTransparencyLayer(subtreeAnimates(model) ? Rect::null() : subtreeExtent(L, b, false));
      ++groups_;
    }
    // A group clips to its extent: its body finds the clip again.
    drawBody(L, model, depth, group ? nullptr : &clip);
    if (group) {
      --groups_;
      ctx_.endTransparencyLayer();
    }
  }

 private:
  friend class DamageWalk;

  // What the layer's own drawing may cover (its coordinates): the class's
  // extent, the bounds, and contents placed beyond them by their gravity.
  static Rect ownExtent(const Layer& layer, const Rect& bounds) {
    Rect extent = layer.drawingExtent().unionWith(bounds);
    if (layer.contents_ && hasArea(bounds))
      extent = extent.unionWith(gravityRect(bounds, *layer.contents_, layer.contentsGravity_, layer.contentsScale_));
    return extent;
  }

  // Covers: device pixels that an opaque kept bitmap will fill, plainly (no
  // alpha, mask or shadow on the way), as one of the next layers is drawn.
  using DeviceRect = GraphicsContext::DeviceRect;
  struct Covers {
    // Every sublayer's covers in drawing order: the ones after the i-th
    // sublayer are the tail from ends[i] on.
    std::vector<DeviceRect> all;
    std::vector<size_t> ends;
    // Where each sublayer is copied from its kept bitmap, when it is: it
    // draws nowhere else, so only the covers that meet it need cutting out.
    std::vector<std::optional<DeviceRect>> kept;

    bool empty() const { return all.empty(); }
    /// What the sublayers drawn after the i-th one cover.
    std::span<const DeviceRect> above(size_t i) const {
      return i < ends.size() ? std::span<const DeviceRect>(all).subspan(ends[i]) : std::span<const DeviceRect>();
    }
  };

  static bool meet(const DeviceRect& a, const DeviceRect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
  }

  // Where drawKept copies the layer's kept bitmap this frame, the layer
  // placed by `ctm` (device pixels); nothing when it has no bitmap that
  // fits this frame.
  static std::optional<DeviceRect> keptPlace(const Layer& s, const AffineTransform& ctm) {
    const auto& kept = s.composited_;
    if (!kept || !kept->image || kept->refused) return std::nullopt;
    const Layer::CompositeCache& c = *kept;
    if (ctm.b != 0 || ctm.c != 0 || !(ctm.a > 0) || ctm.a != ctm.d) return std::nullopt;
    const double baseX = std::floor(ctm.tx), baseY = std::floor(ctm.ty);
    if (c.seenStamp != s.subtreeStamp_ || c.seenScale != ctm.a || c.seenPhaseX != ctm.tx - baseX ||
        c.seenPhaseY != ctm.ty - baseY || !(std::fabs(baseX) < 1e9 && std::fabs(baseY) < 1e9))
      return std::nullopt;
    return DeviceRect{static_cast<int>(baseX) + c.left, static_cast<int>(baseY) + c.top, c.image->pixelWidth(),
                      c.image->pixelHeight()};
  }

  // Whether every pixel of the rectangle (own coordinates) that lies within
  // the clip (its bounding box, when known) is one that a single cover will
  // fill.
  bool underOneCover(const Rect& r, const Covers& covers, const Rect* knownClip) const {
    if (covers.empty()) return false;
    const AffineTransform m = ctx_.ctm();
    if (m.b != 0 || m.c != 0) return false;
    const Rect clip = knownClip ? *knownClip : ctx_.clipBoundingBox();
    if (clip.isNull()) return false;
    const Rect shown = m.apply(r).intersection(m.apply(clip));
    if (shown.isNull() || shown.isEmpty() || !shown.isFinite()) return false;
    const double x0 = std::floor(shown.minX()), y0 = std::floor(shown.minY());
    const double x1 = std::ceil(shown.maxX()), y1 = std::ceil(shown.maxY());
    return std::any_of(covers.all.begin(), covers.all.end(), [&](const DeviceRect& c) {
      return c.x <= x0 && c.y <= y0 && x1 <= double(c.x) + c.width && y1 <= double(c.y) + c.height;
    });
  }

  // Background, contents, the class's own drawing, sublayers and border, in
  // the layer's coordinates; `clip` is the context's clip bounding box when
  // the caller has it.
  void drawBody(const Layer& L, Layer& model, int depth, const Rect* clip = nullptr) {
    const Rect b = L.bounds_.standardized();
    const double radius = L.cornerRadius_;
    // What the sublayers' opaque kept bitmaps will cover, the layer's own
    // drawing need not fill.
    const bool background = hasArea(b) && visible(L.backgroundColor_);
    const bool picture = hasArea(b) && L.contents_;
    // Covers cut the layer's own drawing and each sublayer but the last:
    // without either there is nothing to cut.
    const Covers covers =
        groups_ > 0 || (!background && !picture && !L.drawsComposited() && model.sublayers_.size() < 2)
            ? Covers()
            : sublayerCovers(model, clip);
    // A background wholly under one cover would be clipped out to nothing.
    const bool fillsBackground = background && !(radius <= 0 && underOneCover(b, covers, clip));
    bool clippedOut = false;
    if (!covers.empty() && (fillsBackground || picture || L.drawsComposited())) {
      ctx_.saveGState();
      ctx_.clipOutDeviceRects(covers.all);
      clippedOut = true;
    }
    if (background) ++marks_;
    if (fillsBackground) {
      ctx_.setFillColor(L.backgroundColor_);
      if (radius > 0) {
        ctx_.addPath(Path::roundedRect(b, radius));
        ctx_.fillPath();
      } else {
        ctx_.fillRect(b);
      }
    }
    if (picture) {
      ++marks_;
      ctx_.drawImage(*L.contents_, gravityRect(b, *L.contents_, L.contentsGravity_, L.contentsScale_));
    }
    if (L.drawsComposited()) {
      ++marks_;
      ctx_.saveGState();
      L.drawComposited(ctx_, model, options_);
      ctx_.restoreGState();
    }
    if (clippedOut) ctx_.restoreGState();
    if (!model.sublayers_.empty()) drawSublayers(model, depth, covers);
    if (hasArea(b) && L.borderWidth_ > 0 && visible(L.borderColor_)) {
      ++marks_;
      double w = L.borderWidth_;
      ctx_.setStrokeColor(L.borderColor_);
      ctx_.setLineWidth(w);
      Rect inner = b.insetBy(w / 2, w / 2);
      if (inner.isNull()) {
        ctx_.setFillColor(L.borderColor_);
        ctx_.fillRect(b);
      } else {
        ctx_.addPath(Path::roundedRect(inner, std::max(0.0, radius - w / 2)));
        ctx_.strokePath();
      }
    }
  }

  void drawSublayers(Layer& model, int depth, const Covers& covers) {
    struct Entry {
      double z;
      Layer* layer;
      LayerPtr presentation;
    };
    // The tree may not change while it is drawn, but delegates drawing
    // pending display may: hold the sublayers.
    const std::vector<LayerPtr> subs = model.sublayers_;
    std::vector<Entry> order;
    order.reserve(subs.size());
    bool sorted = true;
    for (const auto& s : subs) {
      LayerPtr p = s->animations_.empty() ? nullptr : s->presentationLayerAt(time_);
      double z = p ? p->zPosition_ : s->zPosition_;
      if (!order.empty() && z < order.back().z) sorted = false;
      order.push_back({z, s.get(), std::move(p)});
    }
    if (!sorted) std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) { return a.z < b.z; });
    std::vector<DeviceRect> met;
    for (size_t i = 0; i < order.size(); ++i) {
      std::span<const DeviceRect> cut = covers.above(i);
      if (!cut.empty() && covers.kept[i]) {
        met.clear();
        for (const DeviceRect& r : cut)
          if (meet(r, *covers.kept[i])) met.push_back(r);
        cut = met;
      }
      // A shadow's blur reads the whole shape drawn: none is cut.
      const bool clipOut = !cut.empty() && !subtreeCastsShadow(*order[i].layer);
      if (clipOut) {
        ctx_.saveGState();
        ctx_.clipOutDeviceRects(cut);
      }
      render(*order[i].layer, std::move(order[i].presentation), true, depth + 1);
      if (clipOut) ctx_.restoreGState();
    }
  }

  static bool subtreeCastsShadow(const Layer& layer) {
    if (layer.shadowOpacity_ > 0 && visible(layer.shadowColor_)) return true;
    for (const auto& s : layer.sublayers_)
      if (subtreeCastsShadow(*s)) return true;
    return false;
  }

  // What the sublayers cover, in drawing order, and where each is copied
  // from its kept bitmap. Empty when nothing is kept.
  Covers sublayerCovers(Layer& model, const Rect* knownClip) {
    if (!options_.keepsUnchangedLayers || rasterDepth_ != 0 || model.sublayers_.empty()) return {};
    const AffineTransform ctm = ctx_.ctm();
    const Rect clip = ctm.apply(knownClip ? *knownClip : ctx_.clipBoundingBox());
    if (clip.isNull()) return {};
    std::vector<Layer*> order;
    order.reserve(model.sublayers_.size());
    for (const auto& s : model.sublayers_) {
      if (!s->animations_.empty()) return {};  // drawn where the model is not
      order.push_back(s.get());
    }
    // Mostly in order already (a sort would still take a buffer).
    const auto below = [](const Layer* a, const Layer* b) { return a->zPosition_ < b->zPosition_; };
    if (!std::is_sorted(order.begin(), order.end(), below)) std::stable_sort(order.begin(), order.end(), below);
    Covers covers;
    covers.ends.reserve(order.size());
    covers.kept.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      Layer& s = *order[i];
      // Neither rasterised nor left out: what it draws can be known.
      if (!s.hidden_ && !s.shouldRasterize_ && mayCover(s)) {
        if (const Walked* w = walkedUnder(s, model, ctm, clip)) {
          covers.kept[i] = w->kept;
          for (size_t k = w->begin; k < w->end; ++k) {
            const DeviceRect& r = walkedCovers_[k];
            addInner(Rect(r.x, r.y, r.width, r.height), clip, covers.all);
          }
          covers.ends.push_back(covers.all.size());
          continue;
        }
        const AffineTransform m = s.transformToSuperlayer();
        if (m.isInvertible()) {  // finite too
          const AffineTransform placed = m.concat(ctm);
          if (placed.isFinite()) {
            covers.kept[i] = keptPlace(s, placed);
            if (!coversNothing(s)) collectPlacedCovers(s, placed, clip, covers.all, 0, &covers.kept[i]);
          }
        }
      }
      covers.ends.push_back(covers.all.size());
    }
    if (covers.all.empty()) return {};
    return covers;
  }

  // Whether nothing of the layer's subtree is copied plainly: left out,
  // drawn where the model is not, blended, masked, rasterised or shadowed.
  static bool coversNothing(const Layer& s) {
    return s.hidden_ || !s.animations_.empty() || clamp01(s.opacity_) < 1 || s.mask_ || s.shouldRasterize_ ||
           (s.shadowOpacity_ > 0 && visible(s.shadowColor_)) || !mayCover(s);
  }

  // Whether the layer has anything that may cover: an opaque background or
  // picture, a kept bitmap or sublayers (looked at before its place is
  // worked out).
  static bool mayCover(const Layer& s) {
    return !s.sublayers_.empty() || isOpaque(s.backgroundColor_) ||
           (s.contents_ && s.contents_->hasOnlyOpaquePixels()) ||
           (s.composited_ && s.composited_->image && !s.composited_->refused);
  }

  // Adds the covers of the layer's subtree, placed under the parent's
  // transform, within the device rectangle `clip`.
  void collectCovers(Layer& s, const AffineTransform& parent, const Rect& clip, std::vector<DeviceRect>& out,
                     int depth) {
    if (depth > kMaxDepth) {
      ++walksCut_;
      return;
    }
    if (coversNothing(s)) return;
    const AffineTransform m = s.transformToSuperlayer();
    if (!m.isInvertible()) return;  // or not finite
    const AffineTransform ctm = m.concat(parent);
    if (!ctm.isFinite()) return;
    const std::optional<DeviceRect> kept = keptPlace(s, ctm);
    const size_t from = out.size();
    const int cut = walksCut_;
    collectPlacedCovers(s, ctm, clip, out, depth, &kept);
    // A walk cut short by the depth limit found less than the layer's own
    // walk would.
    if (walksCut_ == cut && s.superlayerPtr_)
      remember(s, *s.superlayerPtr_, parent, clip, kept, std::span<const DeviceRect>(out).subspan(from));
  }

  // What the walks of the frame found under each layer they went through
  // below the first level: when the layer's superlayer is drawn and asks
  // what its sublayers cover, the answer is here, without walking their
  // subtrees again. It holds while the superlayer's subtree is unchanged
  // (its stamp), it is placed the same, and its clip lies within the one
  // the walk cut to; kept bitmaps dropped on the way make it void.
  struct Walked {
    const Layer* layer;
    const Layer* superlayer;
    uint64_t superStamp;
    AffineTransform superCtm;
    Rect clip;  // device pixels
    std::optional<DeviceRect> kept;
    size_t begin, end;  // its covers, in walkedCovers_
  };

  void remember(const Layer& s, const Layer& superlayer, const AffineTransform& superCtm, const Rect& clip,
                const std::optional<DeviceRect>& kept, std::span<const DeviceRect> found) {
    if (walked_.empty()) {
      walked_.reserve(32);
      walkedCovers_.reserve(32);
    }
    const size_t begin = walkedCovers_.size();
    walkedCovers_.insert(walkedCovers_.end(), found.begin(), found.end());
    walked_.push_back({&s, &superlayer, superlayer.subtreeStamp_, superCtm, clip, kept, begin, walkedCovers_.size()});
  }

  const Walked* walkedUnder(const Layer& s, const Layer& superlayer, const AffineTransform& superCtm,
                            const Rect& clip) const {
    // The latest walk that went through the layer counts.
    for (auto w = walked_.rbegin(); w != walked_.rend(); ++w)
      if (w->layer == &s)
        return w->superlayer == &superlayer && w->superStamp == superlayer.subtreeStamp_ && w->superCtm == superCtm &&
                       w->clip.contains(clip)
                   ? &*w
                   : nullptr;
    return nullptr;
  }

  void forgetWalks() {
    walked_.clear();
    walkedCovers_.clear();
  }

  // Adds the whole device pixels of the rectangle within the clip.
  static void addInner(const Rect& device, const Rect& within, std::vector<DeviceRect>& out) {
    const Rect r = device.intersection(within);
    if (r.isNull() || r.isEmpty()) return;
    const double x0 = std::ceil(r.minX()), y0 = std::ceil(r.minY());
    const double x1 = std::floor(r.maxX()), y1 = std::floor(r.maxY());
    if (x1 > x0 && y1 > y0)
      out.push_back({static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)});
  }

  // The same for the layer placed by `ctm`, one that may cover something
  // (the callers have asked); `place`, when given, is where its kept bitmap
  // is copied this frame, already worked out.
  void collectPlacedCovers(Layer& s, const AffineTransform& ctm, const Rect& clip, std::vector<DeviceRect>& out,
                           int depth, const std::optional<DeviceRect>* place) {
    const Rect b = s.bounds_.standardized();
    Rect within = clip;
    if (s.masksToBounds_) {
      // Only a plain rectangle on whole pixels clips as it is.
      if (!hasArea(b) || s.cornerRadius_ > 0 || ctm.b != 0 || ctm.c != 0) return;
      const Rect d = ctm.apply(b);
      const double x0 = std::ceil(d.minX()), y0 = std::ceil(d.minY());
      const double x1 = std::floor(d.maxX()), y1 = std::floor(d.maxY());
      if (!(x1 > x0 && y1 > y0)) return;
      within = within.intersection(Rect(x0, y0, x1 - x0, y1 - y0));
      if (within.isNull() || within.isEmpty()) return;
    }
    // An opaque background fills the bounds; what is drawn over it keeps them opaque.
    if (hasArea(b) && s.cornerRadius_ <= 0 && ctm.b == 0 && ctm.c == 0 && isOpaque(s.backgroundColor_))
      addInner(ctm.apply(b), within, out);
    // So does an opaque picture copied pixel for pixel (a bar's background).
    if (hasArea(b) && s.contents_ && !s.contents_->capInsets() && s.contents_->hasOnlyOpaquePixels() && ctm.b == 0 &&
        ctm.c == 0 && ctm.a > 0 && ctm.a == ctm.d && !contentsResampled(s, ctm))
      addInner(ctm.apply(gravityRect(b, *s.contents_, s.contentsGravity_, s.contentsScale_)), within, out);
    if (const auto& kept = s.composited_; kept && kept->image && !kept->refused) {
      // As drawKept will find it: drawn from the bitmap this frame.
      const std::optional<DeviceRect> at = place ? *place : keptPlace(s, ctm);
      if (at && kept->image->hasOnlyOpaquePixels()) addInner(Rect(at->x, at->y, at->width, at->height), within, out);
      return;
    }
    for (const auto& sub : s.sublayers_) collectCovers(*sub, ctm, within, out, depth + 1);
  }

  // Clips to the mask's alpha over the visible part of the bounds; false
  // when nothing of the layer can show.
  bool applyMask(Layer& mask, const Rect& bounds, const Rect& clip, int depth) {
    double scale = std::clamp(deviceScale(ctx_.ctm()), 0.01, 16.0);
    Rect region = bounds.intersection(clip);
    if (!hasArea(region)) return false;
    region = pixelAligned(region, scale);
    auto maskContext = GraphicsContext::createBitmap(region.size, scale);
    if (!maskContext) return false;
    maskContext->translateCTM(-region.minX(), -region.minY());
    LayerRenderer inner(*maskContext, options_, time_);
    inner.render(mask, nullptr, true, depth + 1);
    ctx_.clipToMask(region, GraphicsContext::takeImage(std::move(maskContext)));
    return true;
  }

  bool subtreeAnimates(const Layer& layer) const {
    if (!layer.animations_.empty()) return true;
    for (const auto& s : layer.sublayers_)
      if (subtreeAnimates(*s)) return true;
    return layer.mask_ && subtreeAnimates(*layer.mask_);
  }

  // Draws the layer from its bitmap, made again when something inside
  // changed; false to draw it directly instead (it animates, or the bitmap
  // cannot be made).
  bool drawRasterized(const Layer& L, Layer& model, const Rect& clip, int depth) {
    if (subtreeAnimates(model)) return false;
    const double scale = L.rasterizationScale_;
    // What is in view of the layer: of its own drawing, or anywhere when
    // sublayers may reach out.
    Rect region = !model.sublayers_.empty() && !L.masksToBounds_
                      ? clip
                      : ownExtent(L, L.bounds_.standardized()).intersection(clip);
    if (!hasArea(region)) return true;
    region = pixelAligned(region, scale);
    auto& cache = model.raster_;
    if (!cache || !cache->image || cache->stamp != model.subtreeStamp_ || cache->region != region ||
        cache->scale != scale) {
      auto context = GraphicsContext::createBitmap(region.size, scale);
      if (!context) return false;
      context->translateCTM(-region.minX(), -region.minY());
      LayerRenderer inner(*context, options_, time_);
      inner.rasterDepth_ = rasterDepth_ + 1;
      inner.drawBody(L, model, depth);
      if (!cache) cache = std::make_shared<Layer::RasterCache>();
      cache->image = GraphicsContext::takeImage(std::move(context));
      cache->region = region;
      cache->scale = scale;
      cache->stamp = model.subtreeStamp_;
    }
    ctx_.drawImage(*cache->image, region);
    return true;
  }

  // The area (own coordinates) that the layer's body and its sublayers may
  // cover, shadows included; kept bitmaps of the layers below are dropped on
  // the way (the layer's bitmap holds them).
  static Rect subtreeExtent(const Layer& layer, const Rect& bounds, bool dropKept) {
    Rect extent = layer.masksToBounds_ ? bounds : ownExtent(layer, bounds);
    for (const auto& s : layer.sublayers_) {
      if (dropKept) s->composited_.reset();
      if (s->hidden_ || layer.masksToBounds_) {
        if (dropKept && !s->hidden_) (void)subtreeExtent(*s, s->bounds_.standardized(), true);
        continue;
      }
      const AffineTransform m = s->transformToSuperlayer();
      if (!m.isFinite() || !m.isInvertible()) continue;
      Rect reach = subtreeExtent(*s, s->bounds_.standardized(), dropKept);
      if (reach.isNull()) continue;
      if (s->shadowOpacity_ > 0 && visible(s->shadowColor_)) {
        // The blur's deviation is the radius: three of them, and a pixel.
        const double margin = 3 * s->shadowRadius_ + 2;
        reach =
            reach.unionWith(reach.offsetBy(s->shadowOffset_.width, s->shadowOffset_.height)).insetBy(-margin, -margin);
      }
      extent = extent.unionWith(m.apply(reach));
    }
    return extent;
  }

  // Whether the layer's picture is resampled where the transform puts it:
  // anywhere but pixel for pixel on whole device pixels.
  static bool contentsResampled(const Layer& L, const AffineTransform& m) {
    const Rect b = L.bounds_.standardized();
    if (!L.contents_ || !hasArea(b)) return false;
    const Image& image = *L.contents_;
    const Rect r = gravityRect(b, image, L.contentsGravity_, L.contentsScale_);
    const double x = m.a * r.minX() + m.tx, y = m.a * r.minY() + m.ty;
    return m.a * r.width() != image.pixelWidth() || m.a * r.height() != image.pixelHeight() || x != std::round(x) ||
           y != std::round(y);
  }

  // Draws the layer's body from the bitmap kept of it, made when the body is
  // drawn a second time unchanged; false to draw it directly. `clip` is the
  // context's clip bounding box.
  bool drawKept(const Layer& L, Layer& model, int depth, const Rect& clip) {
    // Placed by a scale and a translation, the same in both directions.
    const AffineTransform m = ctx_.ctm();
    if (m.b != 0 || m.c != 0 || !(m.a > 0) || m.a != m.d || !m.isFinite()) return false;
    // Only what costs more than copying a bitmap is kept.
    const bool costly = !model.sublayers_.empty() || L.drawsComposited() ||
                        L.backgroundColor_.space == Color::Space::Pattern || contentsResampled(L, m);
    if (!costly) return false;
    const double baseX = std::floor(m.tx), baseY = std::floor(m.ty);
    const double phaseX = m.tx - baseX, phaseY = m.ty - baseY;
    if (!(std::fabs(baseX) < 1e9 && std::fabs(baseY) < 1e9)) return false;
    auto& kept = model.composited_;
    if (!kept) kept = std::make_shared<Layer::CompositeCache>();
    Layer::CompositeCache& c = *kept;
    const bool same =
        c.seenStamp == model.subtreeStamp_ && c.seenScale == m.a && c.seenPhaseX == phaseX && c.seenPhaseY == phaseY;
    if (!same) {
      c.seenStamp = model.subtreeStamp_;
      c.seenScale = m.a;
      c.seenPhaseX = phaseX;
      c.seenPhaseY = phaseY;
      c.image.reset();
      c.refused = false;
      c.blank = false;
      return false;
    }
    if (c.refused) return false;
    if (c.blank) return true;
    if (!c.image) {
      if (subtreeAnimates(model)) return false;
      // The body's reach in device pixels, relative to the integer part of
      // the place, whole pixels outwards. The kept bitmaps below are dropped
      // on the way: what the walks found of them no longer holds.
      forgetWalks();
      const Rect extent = subtreeExtent(L, L.bounds_.standardized(), true);
      const AffineTransform local =
          AffineTransform::scale(m.a, m.a).concat(AffineTransform::translation(phaseX, phaseY));
      const Rect device = extent.isNull() ? extent : local.apply(extent);
      // No bigger than a large screen: a scrolled content's whole length is
      // drawn as it shows.
      constexpr double kMaxSide = 4096, kMaxPixels = 4096.0 * 2304;
      if (device.isNull() || !device.isFinite() || device.width() > kMaxSide || device.height() > kMaxSide ||
          device.width() * device.height() > kMaxPixels) {
        c.refused = true;
        return false;
      }
      const double x0 = std::floor(device.minX()), y0 = std::floor(device.minY());
      const double x1 = std::ceil(device.maxX()), y1 = std::ceil(device.maxY());
      if (!(x1 > x0 && y1 > y0)) return true;  // nothing to draw
      // Of the frame's scale, so that what depends on it (shadows' blur)
      // comes out the same.
      auto context = GraphicsContext::createBitmap({(x1 - x0) / m.a, (y1 - y0) / m.a}, m.a);
      if (!context || context->pixelWidth() != x1 - x0 || context->pixelHeight() != y1 - y0) {
        c.refused = true;
        return false;
      }
      context->translateCTM((phaseX - x0) / m.a, (phaseY - y0) / m.a);
      LayerRenderer inner(*context, options_, time_);
      inner.rasterDepth_ = rasterDepth_ + 1;
      inner.drawBody(L, model, depth);
      // A body with nothing visible (a clear view holding clear views) gives
      // a bitmap that is transparent throughout: copying it would change no
      // pixel, so nothing is kept and nothing drawn.
      if (inner.marks_ == 0) {
        c.blank = true;
        return true;
      }
      c.image = GraphicsContext::takeImage(std::move(context));
      c.left = static_cast<int>(x0);
      c.top = static_cast<int>(y0);
    }
    const int x = static_cast<int>(baseX) + c.left, y = static_cast<int>(baseY) + c.top;
    // Out of sight (a list's footer far below), with no shadow that could
    // reach into sight: nothing to copy.
    if (!(L.shadowOpacity_ > 0 && visible(L.shadowColor_))) {
      if (clip.isNull() ||
          !m.apply(clip).insetBy(-1, -1).intersects(Rect(x, y, c.image->pixelWidth(), c.image->pixelHeight())))
        return true;
    }
    ctx_.drawImageAtDevicePixel(*c.image, x, y);
    return true;
  }

  GraphicsContext& ctx_;
  const RenderOptions& options_;
  const double time_;
  int rasterDepth_ = 0;
  int groups_ = 0;    // transparency groups open
  int marks_ = 0;     // backgrounds, pictures, own drawings and borders drawn
  int walksCut_ = 0;  // cover walks stopped by the depth limit
  std::vector<Walked> walked_;
  std::vector<DeviceRect> walkedCovers_;
};

bool LayerAccess::hasKeptBitmap(const Layer& layer) { return layer.composited_ && layer.composited_->image; }

}  // namespace layers_internal

// --- What changed from frame to frame

struct FrameDamage::Seen {
  const Layer* layer = nullptr;
  uint64_t serial = 0;
  uint64_t ownStamp = 0, subtreeStamp = 0;
  AffineTransform ctm;      // own coordinates to device pixels
  Rect clip;                // device pixels: what could show of it
  Rect area;                // device pixels: what it and its sublayers could cover, within the clip; null for nothing
  Rect ownReach;            // device pixels: what its own drawing could cover, unclipped
  Rect bounds;              // device pixels: its bounds, when it clips its sublayers to them (else null)
  bool masks = false;       // it clips its sublayers to its bounds
  double shadowMargin = 0;  // device pixels its shadow reaches beyond what it and its sublayers draw
  double shownAt = 0;       // the media time of the frame
  bool animates = false;    // an animation ran in the subtree (or its mask)
  std::vector<Seen> children;
};

namespace layers_internal {

class DamageWalk {
 public:
  using Seen = FrameDamage::Seen;

  DamageWalk(double time, std::vector<Rect>& damage) : time_(time), damage_(damage) {}

  /// The record of the layer as drawn now (nothing when it is not drawn),
  /// given the one of the last frame; adds what changed to the damage,
  /// unless `covered` (an area above it that holds the whole subtree is
  /// damaged already).
  std::optional<Seen> visit(Layer& model, const AffineTransform& parentCtm, bool place, const Rect& clip, Seen* old,
                            bool covered, int depth) {
    if (depth > kMaxDepth) return gone(old, covered);
    if (model.hidden_ && model.animations_.empty()) return gone(old, covered);
    // Its own drawing and its subtree as they were, and nothing that moves
    // by itself: the last record stands, moved along when the layer was
    // only moved (a scrolled content, a panned map) and clipped anew.
    if (old && !old->animates && model.animations_.empty() && old->ownStamp == model.ownStamp_ &&
        old->subtreeStamp == model.subtreeStamp_) {
      const AffineTransform ctm = place ? model.transformToSuperlayer().concat(parentCtm) : parentCtm;
      if (ctm.a == old->ctm.a && ctm.b == old->ctm.b && ctm.c == old->ctm.c && ctm.d == old->ctm.d && ctm.isFinite()) {
        const double dx = ctm.tx - old->ctm.tx, dy = ctm.ty - old->ctm.ty;
        // Moved by less than rounding: the same place.
        constexpr double kSamePlace = 1e-6;
        if (std::fabs(dx) < kSamePlace && std::fabs(dy) < kSamePlace && old->clip == clip) return std::move(*old);
        const Rect before = old->area;
        shift(*old, dx, dy, clip);
        old->ctm = ctm;
        if (!covered) {
          damage(before);
          damage(old->area);
        }
        return std::move(*old);
      }
    }
    model.displayIfNeeded();
    const LayerPtr presentation = model.animations_.empty() ? nullptr : model.presentationLayerAt(time_);
    const Layer& L = presentation ? *presentation : model;
    if (L.hidden_ || !(clamp01(L.opacity_) > 0)) return gone(old, covered);
    AffineTransform ctm = parentCtm;
    if (place) {
      const AffineTransform m = L.transformToSuperlayer();
      if (!m.isFinite() || !m.isInvertible()) return gone(old, covered);
      ctm = m.concat(parentCtm);
    }
    if (!ctm.isFinite()) return gone(old, covered);
    const bool subtreeChanged = !old || old->subtreeStamp != model.subtreeStamp_ || old->animates;
    // A mask shapes the whole subtree: a change below it counts as the layer's own.
    const bool changed = !old || old->ownStamp != model.ownStamp_ || !(old->ctm == ctm) || old->clip != clip ||
                         animationMoved(model, *old) || (model.mask_ && subtreeChanged);

    Seen seen;
    seen.layer = &model;
    seen.serial = model.serial_;
    seen.ownStamp = model.ownStamp_;
    seen.subtreeStamp = model.subtreeStamp_;
    seen.ctm = ctm;
    seen.clip = clip;
    seen.shownAt = time_;
    seen.animates = !model.animations_.empty() || (model.mask_ && model.mask_->hasAnimations());

    const Rect b = L.bounds_.standardized();
    seen.masks = L.masksToBounds_;
    seen.bounds = L.masksToBounds_ && hasArea(b) ? ctm.apply(b) : Rect::null();
    Rect inner = clip;
    if (seen.masks) inner = seen.bounds.isNull() ? Rect::null() : inner.intersection(seen.bounds);
    seen.ownReach = ctm.apply(LayerRenderer::ownExtent(L, b));
    Rect area = seen.ownReach.intersection(clip);
    // The last frame's records of the sublayers: each one found is moved
    // into the new record (and its layer cleared), so those left with a
    // layer went.
    std::vector<Seen>* before = old ? &old->children : nullptr;
    const size_t count = model.sublayers_.size();
    if (count > 0) {
      seen.children.reserve(count);
      for (size_t i = 0; i < model.sublayers_.size(); ++i) {
        // Held: delegates that display may change the tree meanwhile.
        const LayerPtr sub = model.sublayers_[i];
        Seen* was = nullptr;
        if (before) {
          const size_t at = find(*before, *sub, i);
          if (at < before->size()) was = &(*before)[at];
        }
        std::optional<Seen> now;
        if (inner.isNull() || inner.isEmpty())
          gone(was, covered || changed);  // clipped away: drawn nowhere
        else
          now = visit(*sub, ctm, true, inner, was, covered || changed, depth + 1);
        if (was) was->layer = nullptr;
        if (!now) continue;
        if (!now->area.isNull()) area = area.isNull() ? now->area : area.unionWith(now->area);
        seen.animates = seen.animates || now->animates;
        seen.children.push_back(std::move(*now));
      }
    }
    // Sublayers that went: damaged where they were.
    if (before && !covered && !changed)
      for (const Seen& w : *before)
        if (w.layer) damage(w.area);
    if (L.shadowOpacity_ > 0 && visible(L.shadowColor_)) {
      // The shadow of everything drawn, offset and blurred (as the renderer's group reaches).
      seen.shadowMargin =
          (std::hypot(L.shadowOffset_.width, L.shadowOffset_.height) + 3 * L.shadowRadius_ + 2) * deviceScale(ctm);
    }
    if (!area.isNull() && seen.shadowMargin > 0)
      area = area.insetBy(-seen.shadowMargin, -seen.shadowMargin).intersection(clip);
    seen.area = area.isNull() || area.isEmpty() ? Rect::null() : area;
    if (changed && !covered) {
      if (old) damage(old->area);
      damage(seen.area);
    }
    return seen;
  }

 private:
  // Moves a record whose subtree is unchanged by (dx, dy) device pixels, in
  // the clip it lies in now: its areas as visit would find them.
  static void shift(Seen& seen, double dx, double dy, const Rect& clip) {
    seen.ctm.tx += dx;
    seen.ctm.ty += dy;
    seen.clip = clip;
    if (!seen.ownReach.isNull()) seen.ownReach = seen.ownReach.offsetBy(dx, dy);
    if (!seen.bounds.isNull()) seen.bounds = seen.bounds.offsetBy(dx, dy);
    Rect inner = clip;
    if (seen.masks) inner = seen.bounds.isNull() ? Rect::null() : inner.intersection(seen.bounds);
    Rect area = seen.ownReach.isNull() ? Rect::null() : seen.ownReach.intersection(clip);
    for (Seen& child : seen.children) {
      shift(child, dx, dy, inner);
      if (!child.area.isNull()) area = area.isNull() ? child.area : area.unionWith(child.area);
    }
    if (!area.isNull() && seen.shadowMargin > 0)
      area = area.insetBy(-seen.shadowMargin, -seen.shadowMargin).intersection(clip);
    seen.area = area.isNull() || area.isEmpty() ? Rect::null() : area;
  }

  // Whether the layer's own animations show something else now than when
  // the record was made: a stepped one only from its next step on.
  bool animationMoved(const Layer& model, const Seen& old) const {
    // A step due within a microsecond is due now (clocks count in nanoseconds).
    constexpr double kStepSlack = 1e-6;
    for (const auto& entry : model.animations_) {
      const auto* run = AnimationAccess::existingRuntime(*entry.animation);
      if (run && run->stopped) continue;
      if (!run || !run->committed || entry.animation->nextChangeAfter(old.shownAt) <= time_ + kStepSlack) return true;
    }
    return false;
  }

  std::optional<Seen> gone(const Seen* old, bool covered) {
    if (old && !covered) damage(old->area);
    return std::nullopt;
  }

  void damage(const Rect& r) {
    if (!r.isNull() && !r.isEmpty() && r.isFinite()) damage_.push_back(r);
  }

  // The index of the layer's record among the last frame's, most likely
  // at the same index; the list's size when it has none.
  static size_t find(const std::vector<Seen>& before, const Layer& layer, size_t hint) {
    const auto same = [&](const Seen& s) { return s.layer == &layer && s.serial == layer.serial_; };
    if (hint < before.size() && same(before[hint])) return hint;
    for (size_t k = 0; k < before.size(); ++k)
      if (same(before[k])) return k;
    return before.size();
  }

  const double time_;
  std::vector<Rect>& damage_;
};

namespace {

using DeviceRect = GraphicsContext::DeviceRect;

bool touch(const DeviceRect& a, const DeviceRect& b) {
  return a.x <= b.x + b.width && b.x <= a.x + a.width && a.y <= b.y + b.height && b.y <= a.y + a.height;
}

DeviceRect join(const DeviceRect& a, const DeviceRect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The areas on whole pixels, a pixel wider all round (edges drawn with
// anti-aliasing reach into it), within the frame; those that meet or touch
// joined into one, so that none overlap; many become their bounding box.
std::vector<DeviceRect> wholePixels(const std::vector<Rect>& areas, int width, int height) {
  constexpr size_t kMostAreas = 16;
  std::vector<DeviceRect> out;
  for (const Rect& r : areas) {
    const double x0 = std::max(0.0, std::floor(r.minX()) - 1), y0 = std::max(0.0, std::floor(r.minY()) - 1);
    const double x1 = std::min(double(width), std::ceil(r.maxX()) + 1);
    const double y1 = std::min(double(height), std::ceil(r.maxY()) + 1);
    if (!(x1 > x0 && y1 > y0)) continue;
    out.push_back({int(x0), int(y0), int(x1 - x0), int(y1 - y0)});
  }
  bool joined = true;
  while (joined && out.size() > 1) {
    joined = false;
    for (size_t i = 0; i < out.size() && !joined; ++i)
      for (size_t j = i + 1; j < out.size(); ++j)
        if (touch(out[i], out[j])) {
          out[i] = join(out[i], out[j]);
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(j));
          joined = true;
          break;
        }
    if (out.size() > kMostAreas) {
      DeviceRect all = out.front();
      for (const DeviceRect& r : out) all = join(all, r);
      out.assign(1, all);
    }
  }
  return out;
}

}  // namespace

}  // namespace layers_internal

FrameDamage::FrameDamage() = default;
FrameDamage::~FrameDamage() = default;

void FrameDamage::reset() { last_.reset(); }

std::vector<FrameDamage::DeviceRect> FrameDamage::update(Layer& root, const AffineTransform& ctm, int width, int height,
                                                         double time) {
  const Rect frame(0, 0, width, height);
  const bool whole = !last_ || width != width_ || height != height_ || !(ctm == ctm_);
  width_ = width;
  height_ = height;
  ctm_ = ctm;
  std::vector<Rect> areas;
  layers_internal::DamageWalk walk(time, areas);
  std::optional<Seen> now = walk.visit(root, ctm, false, frame, whole ? nullptr : last_.get(), whole, 0);
  if (now)
    last_ = std::make_unique<Seen>(std::move(*now));
  else
    last_ = std::make_unique<Seen>();  // nothing drawn: an empty record, still a frame seen
  if (whole)
    return width > 0 && height > 0 ? std::vector<DeviceRect>{{0, 0, width, height}} : std::vector<DeviceRect>{};
  return layers_internal::wholePixels(areas, width, height);
}

void Layer::renderInContext(GraphicsContext& context, const RenderOptions& options) {
  layers_internal::LayerRenderer renderer(context, options, currentMediaTime());
  auto self = weak_from_this().lock();
  renderer.render(*this, nullptr, false, 0);
}

}  // namespace platform
