/*
 * Keeps a tree of layers, each with geometry, appearance, contents and running animations, and
 * tells the transaction what has changed. A typical animatable setter checks its value, then
 * willChange finds an action and the old value, the member is written, and didChange stamps the
 * layer and its parents before running the action. The stamps let caches such as the hit-test list
 * tell whether they still hold. Display and layout requests are flags, queued once and cleared
 * just before the work is done. Presentation copies share this class but skip transactions,
 * actions and stamps, so animations can write into them through the same setters. Tree changes
 * need layers held by a shared_ptr, since sublayers keep a weak link to their superlayer next to a
 * raw one.
 */
#include "platform/layers/Layer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/core/Log.h"
#include "platform/layers/LayerAnimations.h"
#include "platform/layers/Transaction.h"
#include "platform/layers/internal/LayerInternals.h"

namespace platform {

using namespace layers_internal;

namespace {

// The animatable properties of every layer: each has a default action.
constexpr std::string_view kAnimatableKeys[] = {
    "bounds",      "position",    "zPosition",    "anchorPoint", "transform",     "opacity",      "backgroundColor",
    "borderColor", "borderWidth", "cornerRadius", "shadowColor", "shadowOpacity", "shadowOffset", "shadowRadius",
};

bool finite(double v) { return std::isfinite(v); }

constexpr size_t kFirstSublayers = 4;

// A layer shown again, and the shown layers below it, that still wait for
// display join the transaction's list (commits skip layers out of sight).
void askAgainForDisplay(Layer& layer) {
  // Goes straight to the transaction's list: setNeedsDisplay would do nothing here, as the layer's
  // flag is already set. The flag is what marks a layer as still waiting.
  if (layer.needsDisplay()) layers_internal::layerNeedsDisplay(layer);
  // A hidden sublayer is passed over with its whole subtree. It asks again for itself when
  // setHidden(false) reaches it.
  for (const auto& sub : layer.sublayers())
    if (!sub->isHidden()) askAgainForDisplay(*sub);
}

// Layers taken out of a tree while a hit test runs stay alive until it ends:
// the test walks the sublayers it found at its start, as plain pointers.
thread_local int hitTestsRunning = 0;
thread_local std::vector<LayerPtr> takenOutDuringHitTest;

// Hit tests can nest, for example when a containsPoint override starts another one. Only the
// outermost scope on the thread releases the layers, because an outer walk may still hold plain
// pointers to them.
struct HitTestScope {
  HitTestScope() { ++hitTestsRunning; }
  ~HitTestScope() {
    // The list is emptied before the layers in it die at the end of this block. Destructors that
    // run then find an empty list rather than one in the middle of being cleared.
    if (--hitTestsRunning == 0 && !takenOutDuringHitTest.empty()) {
      auto released = std::move(takenOutDuringHitTest);
      takenOutDuringHitTest.clear();
    }
  }
  // A copied scope would lower the count twice for one raise, and layers would be released while a
  // test still runs.
  HitTestScope(const HitTestScope&) = delete;
  HitTestScope& operator=(const HitTestScope&) = delete;
};

// Parts of a transform by the key path's suffix after "transform.".
bool transformPart(const Transform3D& t, std::string_view part, AnimationValue& out) {
  // x and y scale, rotation and translation come from splitting the 2D part of the matrix; the z
  // parts are read directly from m33 and m43. "scale" is the mean of three factors, so x 2, y 2
  // and z 1 read as 5/3.
  TransformParts p = TransformParts::of(t.affine());
  if (part == "scale")
    out = (p.scaleX + p.scaleY + t.m33) / 3;
  else if (part == "scale.x")
    out = p.scaleX;
  else if (part == "scale.y")
    out = p.scaleY;
  else if (part == "scale.z")
    out = t.m33;
  else if (part == "rotation" || part == "rotation.z")
    out = p.rotation;
  else if (part == "translation")
    out = Size{p.translateX, p.translateY};
  else if (part == "translation.x")
    out = p.translateX;
  else if (part == "translation.y")
    out = p.translateY;
  else if (part == "translation.z")
    out = t.m43;
  else
    return false;
  // True means that out was written. An unknown suffix returns false above and leaves out as the
  // caller made it.
  return true;
}

// Splits the matrix, replaces one part and builds it again, so the other parts keep their values.
// Each failing path returns before t is written, so the caller's transform is unchanged when the
// suffix is unknown or the value has the wrong type.
bool setTransformPart(Transform3D& t, std::string_view part, const AnimationValue& v) {
  TransformParts p = TransformParts::of(t.affine());
  const double* n = v.get<double>();
  // The one part that takes a Size; the others take a double, checked once below for all of them.
  if (part == "translation") {
    const Size* s = v.get<Size>();
    if (!s) return false;
    p.translateX = s->width;
    p.translateY = s->height;
  } else {
    if (!n) return false;
    if (part == "scale") {
      // A single number sets the three factors alike, so reading "scale" back gives the same
      // number: (n + n + n) / 3.
      p.scaleX = p.scaleY = *n;
      t.m33 = *n;
    } else if (part == "scale.x")
      p.scaleX = *n;
    else if (part == "scale.y")
      p.scaleY = *n;
    else if (part == "scale.z")
      t.m33 = *n;
    else if (part == "rotation" || part == "rotation.z")
      p.rotation = *n;
    else if (part == "translation.x")
      p.translateX = *n;
    else if (part == "translation.y")
      p.translateY = *n;
    else if (part == "translation.z")
      t.m43 = *n;
    else
      return false;
  }
  t = t.withAffine(p.affine());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool LayerDelegate::displayLayer(Layer&) { return false; }
void LayerDelegate::drawLayer(Layer&, GraphicsContext&) {}
void LayerDelegate::layoutSublayersOfLayer(Layer&) {}
// An empty optional means that the delegate has no opinion, and actionForKey goes on to the
// layer's own table and the defaults. An optional holding a null action is an answer too: no
// action at all.
std::optional<ActionPtr> LayerDelegate::actionForLayer(Layer&, const std::string&) { return std::nullopt; }

ClassInfo& Layer::staticClassInfo() {
  // Built on the first call and kept for the life of the program; the language makes that first
  // call safe from several threads. Both "hidden" and "isHidden" reach the same getter.
  static ClassInfo info("Layer", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.addKey("hidden", &Layer::isHidden);
    c.addKey("isHidden", &Layer::isHidden);
    c.addKey("opacity", &Layer::opacity);
    c.addKey("zPosition", &Layer::zPosition);
    c.addKey("name", &Layer::name);
  });
  return info;
}

namespace {
// Relaxed order is enough, as only the uniqueness of the number matters and no other data is
// published through it. The first layer made gets 1.
std::atomic<uint64_t> lastLayerSerial{0};
}  // namespace

// Remembering the commit count lets willChange and setFrame tell a layer that no commit has shown
// yet: the count is then still no greater than liveSince_.
Layer::Layer() : liveSince_(commitCount()), serial_(lastLayerSerial.fetch_add(1, std::memory_order_relaxed) + 1) {}

// Makes a presentation copy, not a second model layer: isPresentation_ is set whatever the source
// is. Animations, sublayers, the superlayer link and the display and layout flags are not taken
// over, so the copy stands outside the tree. A new property must be added to this list, or
// presentation copies will show its default.
Layer::Layer(const Layer& o)
    : Object(o),
      bounds_(o.bounds_),
      position_(o.position_),
      zPosition_(o.zPosition_),
      anchorPoint_(o.anchorPoint_),
      transform_(o.transform_),
      hidden_(o.hidden_),
      opacity_(o.opacity_),
      masksToBounds_(o.masksToBounds_),
      mask_(o.mask_),
      backgroundColor_(o.backgroundColor_),
      borderColor_(o.borderColor_),
      borderWidth_(o.borderWidth_),
      cornerRadius_(o.cornerRadius_),
      shadowColor_(o.shadowColor_),
      shadowOpacity_(o.shadowOpacity_),
      shadowOffset_(o.shadowOffset_),
      shadowRadius_(o.shadowRadius_),
      shouldRasterize_(o.shouldRasterize_),
      rasterizationScale_(o.rasterizationScale_),
      contents_(o.contents_),
      contentsGravity_(o.contentsGravity_),
      contentsScale_(o.contentsScale_),
      needsDisplayOnBoundsChange_(o.needsDisplayOnBoundsChange_),
      name_(o.name_),
      delegate_(o.delegate_),
      actions_(o.actions_),
      isPresentation_(true),
      liveSince_(o.liveSince_),
      subtreeStamp_(o.subtreeStamp_),
      raster_(o.raster_) {
  // A copy of a copy points to the same model, never to the copy between them. The link comes from
  // a weak pointer, so it stays empty for a layer that no shared_ptr holds.
  if (o.isPresentation_) {
    model_ = o.model_;
  } else if (auto self = o.weak_from_this().lock()) {
    model_ = std::static_pointer_cast<const Layer>(self);
  }
}

Layer::~Layer() {
  for (auto& e : animations_) animationDetached(e.animation, true);
  // A sublayer held elsewhere outlives this layer. Its raw pointer must be cleared, or
  // geometryParent would lead later walks into freed memory.
  for (auto& s : sublayers_) {
    s->superlayer_.reset();
    s->superlayerPtr_ = nullptr;
  }
  if (mask_) {
    mask_->maskOwner_.reset();
    mask_->maskOwnerPtr_ = nullptr;
  }
}

LayerPtr Layer::makePresentationCopy() const { return LayerPtr(new Layer(*this)); }

// Returns false so that a check such as canAdopt can log and fail in one statement; setters ignore
// the result.
bool Layer::refuse(const char* what) const {
  log("*** Layer: refused %s", what);
  return false;
}

// --- Changes

Layer::PendingAction Layer::willChange(std::string_view key) {
  // Must run before the member is written, since it reads the old value. An empty result means
  // that no action runs: for presentation copies, layers not yet shown, disabled actions, or keys
  // without one.
  PendingAction pending;
  if (isPresentation_) return pending;
  ensureTransaction();
  // A layer no commit has shown yet (one being made) has no actions: asked
  // first, as it is the cheaper question.
  if (commitCount() <= liveSince_ || actionsDisabled()) return pending;
  pending.action = actionForKey(std::string(key));
  // With animations running, the old value is what is on screen now, not the model's. If opacity
  // is animating from 0 to 1 and shows 0.4, setting it to 0 records 0.4, so a new animation can
  // start there without a jump.
  if (pending.action)
    pending.previous =
        animations_.empty() ? animatableValue(key) : presentationLayerAt(currentMediaTime())->animatableValue(key);
  return pending;
}

namespace {

// Properties that place the layer's drawing (and its opacity and shadow,
// applied when it is put in place) without changing it.
bool placesOnly(std::string_view key) {
  // Asked at every change: a short list compared by length first.
  static constexpr std::string_view keys[] = {"position",    "zPosition",     "anchorPoint",  "transform",   "opacity",
                                              "shadowColor", "shadowOpacity", "shadowOffset", "shadowRadius"};
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

}  // namespace

void Layer::didChange(std::string_view key, PendingAction& pending) {
  // The stamps move before the action runs, so an action that looks at the layer finds both the
  // new value and the change already recorded.
  if (isPresentation_) return;
  if (placesOnly(key))
    didMove();
  else
    didChange();
  if (pending.action) {
    ActionPtr action = std::move(pending.action);
    action->runActionForKey(std::string(key), *this, pending.previous);
  }
}

// For changes to the layer's own drawing. The same stamp goes to the layer and each geometry
// parent up to the root, so comparing one number at any level shows whether something below it
// changed.
void Layer::didChange() {
  if (isPresentation_) return;
  uint64_t stamp = nextChangeStamp();
  ownStamp_ = stamp;
  for (Layer* l = this; l; l = const_cast<Layer*>(l->geometryParent())) l->subtreeStamp_ = stamp;
}

// The walk starts at the parent: the layer's own subtreeStamp_ stays as it was, because its
// drawing can be reused in the new place. What the parent shows did change, so the stamps above
// move.
void Layer::didMove() {
  if (isPresentation_) return;
  uint64_t stamp = nextChangeStamp();
  ownStamp_ = stamp;
  for (auto* l = const_cast<Layer*>(geometryParent()); l; l = const_cast<Layer*>(l->geometryParent()))
    l->subtreeStamp_ = stamp;
}

// ownStamp_ stays untouched, since the layer's own drawing is the same; only the content of its
// subtree differs.
void Layer::didChangeSublayers() {
  if (isPresentation_) return;
  uint64_t stamp = nextChangeStamp();
  for (Layer* l = this; l; l = const_cast<Layer*>(l->geometryParent())) l->subtreeStamp_ = stamp;
}

// --- Geometry

void Layer::setBounds(const Rect& bounds) {
  if (!bounds.isFinite()) {
    refuse("bounds that are not finite");
    return;
  }
  if (bounds.size.width < 0 || bounds.size.height < 0) {
    refuse("bounds of negative size");
    return;
  }
  // Compared before changeProperty overwrites bounds_. A change of origin alone, as in scrolling,
  // asks for neither layout nor display.
  bool resized = bounds.size != bounds_.size;
  changeProperty("bounds", bounds_, bounds);
  if (resized && !isPresentation_) {
    setNeedsLayout();
    if (needsDisplayOnBoundsChange_) setNeedsDisplay();
  }
}

void Layer::setPosition(Point position) {
  if (!position.isFinite()) {
    refuse("a position that is not finite");
    return;
  }
  changeProperty("position", position_, position);
}

void Layer::changeNumber(std::string_view key, double& member, double value, const char* what, double minimum) {
  // The finite test is needed beside the minimum: NaN compares false with everything, so value <
  // minimum alone would let it through. A refused value leaves the member as it was.
  if (!finite(value) || value < minimum) {
    refuse(what);
    return;
  }
  changeProperty(key, member, value);
}

void Layer::setZPosition(double z) {
  // The old value is kept to see whether the change took effect, as changeNumber may refuse it.
  // Only then is the superlayer's hit-test list, which is sorted by z, dropped.
  const double before = zPosition_;
  changeNumber("zPosition", zPosition_, z, "a z position that is not finite");
  if (zPosition_ != before && superlayerPtr_) superlayerPtr_->hitTestCache_.reset();
}

void Layer::setAnchorPoint(Point anchor) {
  if (!anchor.isFinite()) {
    refuse("an anchor point that is not finite");
    return;
  }
  changeProperty("anchorPoint", anchorPoint_, anchor);
}

void Layer::setTransform(const Transform3D& transform) {
  if (!transform.isFinite()) {
    refuse("a transform that is not finite");
    return;
  }
  changeProperty("transform", transform_, transform);
}

// Three steps: move the anchor to the origin, apply the transform around it, then move the anchor
// to position_. With bounds (0, 0, 100, 50), anchor (0.5, 0.5) and position (60, 40), the corner
// (0, 0) goes to (-50, -25) and then to (10, 15).
AffineTransform Layer::transformToSuperlayer() const {
  double ax = bounds_.origin.x + anchorPoint_.x * bounds_.size.width;
  double ay = bounds_.origin.y + anchorPoint_.y * bounds_.size.height;
  AffineTransform t = AffineTransform::translation(-ax, -ay);
  if (!transform_.isIdentity()) t = t.concat(transform_.affine());
  return t.concat(AffineTransform::translation(position_.x, position_.y));
}

// Computed each time from bounds, position, anchor and transform; no frame is stored that could
// disagree with them.
Rect Layer::frame() const { return transformToSuperlayer().apply(bounds_.standardized()); }

void Layer::setFrame(const Rect& frame) {
  if (!frame.isFinite()) {
    refuse("a frame that is not finite");
    return;
  }
  // Standardized first, so a frame given with a negative size becomes an equal one of positive
  // size. The bounds keep their origin, and the position is where the anchor falls in the frame:
  // frame (10, 15, 100, 50) with anchor (0.5, 0.5) gives (60, 40).
  Rect f = frame.standardized();
  const Rect bounds(bounds_.origin, f.size);
  const Point position{f.minX() + anchorPoint_.x * f.width(), f.minY() + anchorPoint_.y * f.height()};
  // A layer already shown goes through the two setters, so bounds and position each get their own
  // action.
  if (isPresentation_ || commitCount() > liveSince_) {
    setBounds(bounds);
    setPosition(position);
    return;
  }
  // A layer no commit has shown since it was made or put in a tree runs no
  // action: both changes are recorded at once (a move alone leaves the
  // layer's own drawing as it was).
  const bool resized = bounds.size != bounds_.size;
  // Resized implies reshaped, but not the reverse: comparing the whole rect also catches one whose
  // stored bounds differ in some other way.
  const bool reshaped = bounds != bounds_;
  // An equal frame returns before a transaction is opened or a stamp is moved.
  if (!reshaped && position == position_) return;
  ensureTransaction();
  bounds_ = bounds;
  position_ = position;
  if (reshaped)
    didChange();
  else
    didMove();
  if (resized) {
    setNeedsLayout();
    if (needsDisplayOnBoundsChange_) setNeedsDisplay();
  }
}

// --- Appearance

void Layer::setHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  if (!isPresentation_) {
    ensureTransaction();
    didChange();
    // Commits leave hidden layers undrawn: those still waiting ask again.
    if (!hidden) askAgainForDisplay(*this);
  }
}

void Layer::setOpacity(double opacity) { changeNumber("opacity", opacity_, opacity, "an opacity that is not finite"); }

void Layer::setMasksToBounds(bool masks) {
  // An equal value returns early, so setting the same thing again neither opens a transaction nor
  // spoils cached drawing.
  if (masks == masksToBounds_) return;
  masksToBounds_ = masks;
  if (!isPresentation_) {
    ensureTransaction();
    didChange();
  }
}

void Layer::setMask(LayerPtr mask) {
  if (mask == mask_) return;
  if (isPresentation_) {
    mask_ = std::move(mask);
    return;
  }
  if (mask) {
    // The mask's geometry parent will be this layer. If the mask were this layer or above it, the
    // upward walks would go round for ever.
    if (mask.get() == this || isDescendantOf(*mask)) {
      refuse("a mask that is the layer or one of its superlayers");
      return;
    }
    // A layer has one geometry parent: either a superlayer or the layer it masks. canAdopt keeps
    // the same rule from the other side.
    if (mask->superlayer_.lock()) {
      refuse("a mask that has a superlayer");
      return;
    }
    // A layer masks one other at a time, so the earlier owner lets go first. The local mask
    // pointer keeps it alive meanwhile.
    if (auto owner = mask->maskOwner_.lock()) owner->setMask(nullptr);
  }
  ensureTransaction();
  // The old mask's back links are cleared before it is replaced, as it may live on elsewhere and
  // must not point here.
  if (mask_) {
    mask_->maskOwner_.reset();
    mask_->maskOwnerPtr_ = nullptr;
  }
  mask_ = std::move(mask);
  if (mask_) {
    mask_->maskOwner_ = std::static_pointer_cast<Layer>(weak_from_this().lock());
    mask_->maskOwnerPtr_ = this;
  }
  didChange();
}

void Layer::setBackgroundColor(const Color& color) { changeProperty("backgroundColor", backgroundColor_, color); }
void Layer::setBorderColor(const Color& color) { changeProperty("borderColor", borderColor_, color); }

void Layer::setBorderWidth(double width) {
  changeNumber("borderWidth", borderWidth_, width, "a border width that is negative or not finite", 0);
}

void Layer::setCornerRadius(double radius) {
  changeNumber("cornerRadius", cornerRadius_, radius, "a corner radius that is negative or not finite", 0);
}

void Layer::setShadowColor(const Color& color) { changeProperty("shadowColor", shadowColor_, color); }

void Layer::setShadowOpacity(double opacity) {
  changeNumber("shadowOpacity", shadowOpacity_, opacity, "a shadow opacity that is not finite");
}

void Layer::setShadowOffset(Size offset) {
  if (!offset.isFinite()) {
    refuse("a shadow offset that is not finite");
    return;
  }
  changeProperty("shadowOffset", shadowOffset_, offset);
}

void Layer::setShadowRadius(double radius) {
  changeNumber("shadowRadius", shadowRadius_, radius, "a shadow radius that is negative or not finite", 0);
}

void Layer::setShouldRasterize(bool rasterize) {
  if (rasterize == shouldRasterize_) return;
  shouldRasterize_ = rasterize;
  // The stored raster is of no use once rasterizing is off, so its memory is given back at once.
  if (!rasterize) raster_.reset();
  if (!isPresentation_) {
    ensureTransaction();
    didChange();
  }
}

void Layer::setRasterizationScale(double scale) {
  // Written as !(scale > 0) next to the finite test, so zero, negative numbers, infinity and NaN
  // are all refused.
  if (!finite(scale) || !(scale > 0)) {
    refuse("a rasterization scale that is not positive");
    return;
  }
  if (scale == rasterizationScale_) return;
  rasterizationScale_ = scale;
  didChange();
}

void Layer::setContents(ImagePtr image) {
  // Compares the image pointers, not the pixels. Giving the same image object again records no
  // change.
  if (image == contents_) return;
  contents_ = std::move(image);
  if (!isPresentation_) {
    ensureTransaction();
    didChange();
  }
}

void Layer::setContentsGravity(ContentsGravity gravity) {
  if (gravity == contentsGravity_) return;
  contentsGravity_ = gravity;
  didChange();
}

void Layer::setContentsScale(double scale) {
  if (!finite(scale) || !(scale > 0)) {
    refuse("a contents scale that is not positive");
    return;
  }
  if (scale == contentsScale_) return;
  contentsScale_ = scale;
  didChange();
}

// --- The tree

const Layer* Layer::geometryParent() const { return superlayerPtr_ ? superlayerPtr_ : maskOwnerPtr_; }

// The walk starts with the layer itself, so a layer counts as its own descendant. canAdopt relies
// on this to refuse adding a layer to itself.
bool Layer::isDescendantOf(const Layer& ancestor) const {
  for (const Layer* l = this; l; l = l->geometryParent())
    if (l == &ancestor) return true;
  return false;
}

bool Layer::canAdopt(const Layer& layer) const {
  if (isPresentation_ || layer.isPresentation_) return refuse("a presentation copy in a tree");
  // Adopting a layer from above would close a loop, and didChange or transformToRootSpace would
  // never reach an end.
  if (isDescendantOf(layer)) return refuse("a sublayer that is the layer or one of its superlayers");
  if (layer.maskOwnerPtr_) return refuse("a sublayer that is another layer's mask");
  return true;
}

void Layer::detachFromSuperlayer() {
  auto parent = superlayer_.lock();
  // Both links go first, even if the superlayer has already died and there is no list left to
  // edit.
  superlayer_.reset();
  superlayerPtr_ = nullptr;
  if (!parent) return;
  auto& subs = parent->sublayers_;
  auto it = std::find_if(subs.begin(), subs.end(), [&](const LayerPtr& l) { return l.get() == this; });
  if (it != subs.end()) {
    if (hitTestsRunning > 0) takenOutDuringHitTest.push_back(*it);
    // May drop the last reference held by the tree. Callers therefore keep their own:
    // removeFromSuperlayer holds self, and adopt holds the layer it was given.
    subs.erase(it);
  }
  parent->hitTestCache_.reset();
  parent->setNeedsLayout();
  parent->didChangeSublayers();
}

// Expects the checks in canAdopt to have passed and a transaction to be open. The caller also
// resets the hit-test cache, asks for layout and stamps the change, so that a batch does this
// once.
void Layer::adopt(LayerPtr layer, size_t index, const LayerPtr& self) {
  if (layer->superlayerPtr_ == this) {
    auto it = std::find(sublayers_.begin(), sublayers_.end(), layer);
    size_t at = static_cast<size_t>(it - sublayers_.begin());
    sublayers_.erase(it);
    // The index was counted with the layer still in the list. Moving A to index 2 in A, B, C, D:
    // taking A out shifts the rest down, so it goes in at 1 and gives B, A, C, D.
    if (at < index) --index;
  } else {
    layer->detachFromSuperlayer();
  }
  // An index past the end means on top, so callers may pass any number.
  index = std::min(index, sublayers_.size());
  layer->superlayer_ = self;
  layer->superlayerPtr_ = this;
  // Counts as not yet shown in its new place, so property changes made before the next commit run
  // no actions.
  layer->liveSince_ = commitCount();
  // Put somewhere else in the list, or in another tree: drawn anew there.
  layer->ownStamp_ = nextChangeStamp();
  // Most layers that have sublayers have a few: room for them at once,
  // rather than a list grown one by one.
  if (sublayers_.capacity() == 0) sublayers_.reserve(kFirstSublayers);
  if (index == sublayers_.size())
    sublayers_.push_back(std::move(layer));
  else
    sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), std::move(layer));
}

void Layer::insertAt(LayerPtr layer, size_t index) {
  if (!layer || !canAdopt(*layer)) return;
  auto self = std::static_pointer_cast<Layer>(weak_from_this().lock());
  // Sublayers keep a weak pointer to their superlayer, which can only be made if a shared_ptr
  // already holds it.
  if (!self) {
    refuse("sublayers for a layer not held by a shared_ptr");
    return;
  }
  ensureTransaction();
  adopt(std::move(layer), index, self);
  hitTestCache_.reset();
  setNeedsLayout();
  didChangeSublayers();
}

void Layer::addSublayers(const std::vector<LayerPtr>& layers) {
  if (layers.empty()) return;
  if (isPresentation_) {
    refuse("a presentation copy in a tree");
    return;
  }
  auto self = std::static_pointer_cast<Layer>(weak_from_this().lock());
  if (!self) {
    refuse("sublayers for a layer not held by a shared_ptr");
    return;
  }
  ensureTransaction();
  // Growing to at least twice the old capacity keeps repeated small batches from moving the list
  // each time: four layers in room for four plus one more reserves eight, not five.
  if (const size_t wanted = sublayers_.size() + layers.size(); wanted > sublayers_.capacity())
    sublayers_.reserve(std::max(wanted, 2 * sublayers_.capacity()));
  bool added = false;
  for (const auto& layer : layers) {
    // A null or refused layer is skipped and the rest still go in. If none did, nothing is
    // stamped.
    if (!layer || !canAdopt(*layer)) continue;
    adopt(layer, sublayers_.size(), self);
    added = true;
  }
  if (!added) return;
  hitTestCache_.reset();
  setNeedsLayout();
  didChangeSublayers();
}

void Layer::setSublayers(const std::vector<LayerPtr>& layers) {
  if (isPresentation_) return;
  // Both lists are copies. Removing changes sublayers_ during the loop, layers may be that very
  // list, and the copies keep layers alive between leaving and coming back.
  auto keep = layers;
  auto old = sublayers_;
  for (auto& l : old) l->removeFromSuperlayer();
  for (auto& l : keep)
    if (l) insertAt(l, sublayers_.size());
}

void Layer::addSublayer(const LayerPtr& layer) { insertAt(layer, sublayers_.size()); }
void Layer::insertSublayer(const LayerPtr& layer, size_t index) { insertAt(layer, index); }

void Layer::insertSublayerBelow(const LayerPtr& layer, const LayerPtr& sibling) {
  auto it = std::find(sublayers_.begin(), sublayers_.end(), sibling);
  // A sibling that is not in the list puts the layer at the bottom; insertSublayerAbove puts it on
  // top in the same case.
  insertAt(layer, it == sublayers_.end() ? 0 : static_cast<size_t>(it - sublayers_.begin()));
}

void Layer::insertSublayerAbove(const LayerPtr& layer, const LayerPtr& sibling) {
  auto it = std::find(sublayers_.begin(), sublayers_.end(), sibling);
  // If the layer is its own sibling, adopt takes the one back off the index and the layer stays
  // where it was.
  insertAt(layer, it == sublayers_.end() ? sublayers_.size() : static_cast<size_t>(it - sublayers_.begin()) + 1);
}

void Layer::replaceSublayer(const LayerPtr& oldLayer, const LayerPtr& newLayer) {
  auto it = std::find(sublayers_.begin(), sublayers_.end(), oldLayer);
  if (!oldLayer || it == sublayers_.end()) {
    refuse("to replace a layer that is not a sublayer");
    return;
  }
  if (oldLayer == newLayer) return;
  // Checked before the old layer is taken out, so a refused replacement leaves the list as it was.
  // A null newLayer simply removes the old one.
  if (newLayer && !canAdopt(*newLayer)) return;
  size_t index = static_cast<size_t>(it - sublayers_.begin());
  oldLayer->removeFromSuperlayer();
  if (newLayer) insertAt(newLayer, index);
}

void Layer::removeSublayers(const std::vector<LayerPtr>& layers) {
  if (isPresentation_ || layers.empty() || sublayers_.empty()) return;
  // The leaving layers are marked by their cleared superlayer pointer (each
  // sublayer's points here), then one sweep of the list takes them out.
  size_t leaving = 0;
  for (const auto& l : layers) {
    // A layer named twice is counted once: after the first time its pointer no longer equals this.
    if (l && l->superlayerPtr_ == this) {
      l->superlayerPtr_ = nullptr;
      ++leaving;
    }
  }
  if (leaving == 0) return;
  ensureTransaction();
  // Released at the end, once the list is whole again.
  std::vector<LayerPtr> gone;
  gone.reserve(leaving);
  size_t kept = 0;
  // Kept layers slide down over the gaps in one pass. Taking B out of A, B, C, D leaves A, moves C
  // to slot 1 and D to slot 2, and resize(3) drops the emptied last slot.
  for (size_t i = 0; i < sublayers_.size(); ++i) {
    LayerPtr& l = sublayers_[i];
    if (l->superlayerPtr_ != this) {
      l->superlayer_.reset();
      l->superlayerPtr_ = nullptr;
      if (hitTestsRunning > 0) takenOutDuringHitTest.push_back(l);
      gone.push_back(std::move(l));
    } else {
      if (kept != i) sublayers_[kept] = std::move(l);
      ++kept;
    }
  }
  sublayers_.resize(kept);
  hitTestCache_.reset();
  setNeedsLayout();
  didChangeSublayers();
}

void Layer::removeFromSuperlayer() {
  // Also true for a layer that never had a superlayer, so calling this on a root does nothing.
  if (isPresentation_ || superlayer_.expired()) return;
  auto self = weak_from_this().lock();  // the superlayer may hold the last reference
  ensureTransaction();
  detachFromSuperlayer();
}

// --- Display and layout

void Layer::setNeedsDisplay() { setNeedsDisplayInRect(bounds_); }

// The rect is not used: any request marks the whole layer. The flag ensures that a layer joins the
// transaction's list once, however often it is asked before it is displayed.
void Layer::setNeedsDisplayInRect(const Rect&) {
  if (isPresentation_) return;
  if (!needsDisplay_) {
    needsDisplay_ = true;
    layerNeedsDisplay(*this);
  }
}

void Layer::displayIfNeeded() {
  if (!needsDisplay_) return;
  // Cleared before drawing, so a setNeedsDisplay made while drawing counts as a new request and is
  // not lost.
  needsDisplay_ = false;
  display();
}

void Layer::display() {
  auto delegate = delegate_.lock();
  // The delegate may provide the contents itself by returning true. Otherwise a bitmap is drawn if
  // there is a delegate or the layer draws for itself; with neither, the contents stay as they
  // are.
  if (delegate && delegate->displayLayer(*this)) return;
  if (!delegate && !drawsInContext()) return;
  Rect b = bounds_.standardized();
  std::shared_ptr<GraphicsContext> context;
  if (b.width() > 0 && b.height() > 0) context = GraphicsContext::createBitmap(b.size, contentsScale_);
  // An empty layer gets no bitmap and loses its contents silently; a message is logged only if a
  // layer with real size could not get one.
  if (!context) {
    if (b.width() > 0 && b.height() > 0) refuse("to display a layer too large for a bitmap");
    setContents(nullptr);
    return;
  }
  // Brings the bounds' origin to the bitmap's corner: with bounds starting at (10, 20), a point
  // drawn at (10, 20) lands at (0, 0).
  context->translateCTM(-b.origin.x, -b.origin.y);
  drawInContext(*context);
  setContents(GraphicsContext::takeImage(std::move(context)));
}

void Layer::drawInContext(GraphicsContext& context) {
  if (auto delegate = delegate_.lock()) delegate->drawLayer(*this, context);
}

void Layer::setNeedsLayout() {
  if (isPresentation_ || needsLayout_) return;
  needsLayout_ = true;
  // Marks the way down from the root for layOutHeld. The walk stops at the first superlayer
  // already marked, as the ones above it were marked when its own flag was set; many requests in
  // one branch stay cheap.
  for (Layer* up = superlayerPtr_; up && !up->needsLayout_ && !up->sublayerNeedsLayout_; up = up->superlayerPtr_)
    up->sublayerNeedsLayout_ = true;
  layerNeedsLayout(*this);
}

void Layer::layoutIfNeeded() {
  if (isPresentation_ || (!needsLayout_ && !sublayerNeedsLayout_)) return;
  // Held here because layout may take this layer out of its tree and drop the last other
  // reference. layOutHeld counts on its caller for this.
  auto self = weak_from_this().lock();
  LayerAccess::layOutHeld(*this);
}

void LayerAccess::layOutHeld(Layer& layer) {
  // Cleared first: layout below that asks for more sets it again.
  const bool below = std::exchange(layer.sublayerNeedsLayout_, false);
  if (!layer.needsLayout_ && !below) return;
  if (layer.needsLayout_) {
    // Also cleared before the call, so a layer that asks for layout again from within its own
    // layout is left marked for a later pass.
    layer.needsLayout_ = false;
    layer.layoutSublayers();
  }
  // The sublayers from the first that waits: those before it have nothing
  // to do, and no layout runs before they would be passed. The copy keeps
  // them alive through their layout, whatever it does to the list.
  const auto& list = layer.sublayers_;
  auto first = std::find_if(list.begin(), list.end(), [](const LayerPtr& s) {
    return !s->isPresentation_ && (s->needsLayout_ || s->sublayerNeedsLayout_);
  });
  // Searched even if no sublayer waited at the start, since the layer's own layout may have just
  // marked or added some.
  if (first == list.end()) return;
  const auto count = static_cast<size_t>(list.end() - first);
  constexpr size_t kOnStack = 8;  // most layers have a few: no heap list for them
  if (count > kOnStack) {
    const std::vector<LayerPtr> subs(first, list.end());
    for (const auto& s : subs)
      if (!s->isPresentation_) layOutHeld(*s);
    return;
  }
  std::array<LayerPtr, kOnStack> subs;
  std::copy(first, list.end(), subs.begin());
  for (size_t i = 0; i < count; ++i)
    if (!subs[i]->isPresentation_) layOutHeld(*subs[i]);
}

void Layer::layoutSublayers() {
  if (auto delegate = delegate_.lock()) delegate->layoutSublayersOfLayer(*this);
}

// --- Actions and animations

ActionPtr Layer::actionForKey(const std::string& key) {
  if (auto delegate = delegate_.lock())
    if (auto action = delegate->actionForLayer(*this, key)) return *action;
  auto it = actions_.find(key);
  if (it != actions_.end()) return it->second;
  return defaultActionForKey(key);
}

ActionPtr Layer::defaultActionForKey(const std::string& key) const {
  // Only whole properties have a default. A part such as "position.x" is not in the list and gets
  // none.
  if (std::find(std::begin(kAnimatableKeys), std::end(kAnimatableKeys), key) == std::end(kAnimatableKeys))
    return nullptr;
  // A transaction with no duration would animate nothing, so no animation object is made.
  if (transactionDuration() <= 0) return nullptr;
  auto animation = BasicAnimation::animationWithKeyPath(key);
  animation->setTimingFunction(transactionTimingFunction().value_or(TimingFunction::defaultFunction()));
  return animation;
}

void Layer::addAnimation(const AnimationPtr& animation, const std::string& key) {
  if (!animation || isPresentation_) return;
  auto self = weak_from_this().lock();
  if (!self) {
    refuse("an animation for a layer not held by a shared_ptr");
    return;
  }
  // The layer keeps a copy, so later changes to the caller's object do not reach the running
  // animation. animationForKey returns that stored copy.
  AnimationPtr copy = animation->copy();
  // A named animation replaces the one with the same key, so a key occurs at most once and the
  // search can stop there. Animations with an empty key pile up side by side.
  if (!key.empty()) {
    for (size_t i = 0; i < animations_.size(); ++i)
      if (animations_[i].key == key) {
        dropAnimationAt(i, true);
        break;
      }
  }
  animations_.push_back({key, copy});
  animationAdded(*this, copy);
  didChange();
}

AnimationPtr Layer::animationForKey(std::string_view key) const {
  if (key.empty()) return nullptr;
  for (const auto& e : animations_)
    if (e.key == key) return e.animation;
  return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& e : animations_)
    if (!e.key.empty()) keys.push_back(e.key);
  return keys;
}

void Layer::dropAnimationAt(size_t index, bool report) {
  // Taken out of the list before it is reported as detached, so code that runs in response sees a
  // list that no longer holds it.
  AnimationPtr animation = std::move(animations_[index].animation);
  animations_.erase(animations_.begin() + static_cast<std::ptrdiff_t>(index));
  animationDetached(animation, report);
  didChange();
}

void Layer::removeAnimationForKey(std::string_view key) {
  if (key.empty()) return;
  for (size_t i = 0; i < animations_.size(); ++i)
    if (animations_[i].key == key) {
      dropAnimationAt(i, true);
      return;
    }
}

// Looks at the list afresh each round instead of keeping an index, as detaching may change it.
// Taking from the back leaves the others in place.
void Layer::removeAllAnimations() {
  while (!animations_.empty()) dropAnimationAt(animations_.size() - 1, true);
}

void LayerAccess::removeFinishedAnimation(Layer& layer, const Animation* animation) {
  auto& list = layer.animations_;
  // Found by identity, not by key: keys may be empty, or already in use by a newer animation that
  // must stay. If the finished one was replaced meanwhile, nothing happens.
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.animation.get() == animation; });
  if (it == list.end()) return;
  list.erase(it);
  layer.didChange();
}

void Layer::applyAnimations(Layer& presentation, double time) const {
  // Applied in the order they were added, so a later animation of the same property works on what
  // the earlier ones left.
  for (const auto& e : animations_) {
    const AnimationRuntime* rt = AnimationAccess::existingRuntime(*e.animation);
    // Not yet committed: it begins now.
    double at = rt && !rt->committed && e.animation->beginTime() == 0 ? 0 : time;
    e.animation->applyTo(presentation, at);
  }
}

LayerPtr Layer::presentationLayer() const { return presentationLayerAt(currentMediaTime()); }

LayerPtr Layer::presentationLayerAt(double mediaTime) const {
  // A copy is already a snapshot and returns itself, whatever time is asked for.
  if (isPresentation_) return std::const_pointer_cast<Layer>(std::static_pointer_cast<const Layer>(shared_from_this()));
  LayerPtr copy = makePresentationCopy();
  if (!copy) return copy;
  applyAnimations(*copy, mediaTime);
  return copy;
}

LayerPtr Layer::modelLayer() const {
  // The link to the model is weak: a copy does not keep its layer alive, and the answer is null
  // once that layer is gone.
  if (isPresentation_) return std::const_pointer_cast<Layer>(model_.lock());
  return std::const_pointer_cast<Layer>(std::static_pointer_cast<const Layer>(weak_from_this().lock()));
}

AnimationValue Layer::animatableValue(std::string_view key) const {
  if (key == "bounds") return bounds_;
  if (key == "bounds.origin") return bounds_.origin;
  if (key == "bounds.size") return bounds_.size;
  if (key == "position") return position_;
  if (key == "position.x") return position_.x;
  if (key == "position.y") return position_.y;
  if (key == "zPosition") return zPosition_;
  if (key == "anchorPoint") return anchorPoint_;
  if (key == "transform") return transform_;
  // The prefix "transform." is 10 characters long, so substr(10) leaves the part's name. An
  // unknown part gives an empty value, like an unknown key.
  if (key.starts_with("transform.")) {
    AnimationValue v;
    transformPart(transform_, key.substr(10), v);
    return v;
  }
  if (key == "opacity") return opacity_;
  if (key == "backgroundColor") return backgroundColor_;
  if (key == "borderColor") return borderColor_;
  if (key == "borderWidth") return borderWidth_;
  if (key == "cornerRadius") return cornerRadius_;
  if (key == "shadowColor") return shadowColor_;
  if (key == "shadowOpacity") return shadowOpacity_;
  if (key == "shadowOffset") return shadowOffset_;
  if (key == "shadowRadius") return shadowRadius_;
  return {};
}

// The counterpart of animatableValue, passing through the ordinary setters with their checks. True
// means that the key is known and the value has its type; the setter may still refuse the number
// itself. A wrong type falls through to false.
bool Layer::setAnimatableValue(std::string_view key, const AnimationValue& v) {
  Rect r;
  Point p;
  Size s;
  double n;
  Color c;
  Transform3D t;
  if (key == "bounds" && v.copyTo(r)) return setBounds(r), true;
  // The parts of a rect or point are set by rebuilding the whole with the other half as it is now,
  // so changing the size keeps the origin.
  if (key == "bounds.origin" && v.copyTo(p)) return setBounds(Rect(p, bounds_.size)), true;
  if (key == "bounds.size" && v.copyTo(s)) return setBounds(Rect(bounds_.origin, s)), true;
  if (key == "position" && v.copyTo(p)) return setPosition(p), true;
  if (key == "position.x" && v.copyTo(n)) return setPosition({n, position_.y}), true;
  if (key == "position.y" && v.copyTo(n)) return setPosition({position_.x, n}), true;
  if (key == "zPosition" && v.copyTo(n)) return setZPosition(n), true;
  if (key == "anchorPoint" && v.copyTo(p)) return setAnchorPoint(p), true;
  if (key == "transform" && v.copyTo(t)) return setTransform(t), true;
  if (key.starts_with("transform.")) {
    t = transform_;
    if (!setTransformPart(t, key.substr(10), v)) return false;
    setTransform(t);
    return true;
  }
  if (key == "opacity" && v.copyTo(n)) return setOpacity(n), true;
  if (key == "backgroundColor" && v.copyTo(c)) return setBackgroundColor(c), true;
  if (key == "borderColor" && v.copyTo(c)) return setBorderColor(c), true;
  // Raised to zero first, because the setter refuses negatives and would keep the previous value.
  // A curve that overshoots to -0.3 thus shows 0.
  if (key == "borderWidth" && v.copyTo(n)) return setBorderWidth(std::max(0.0, n)), true;
  if (key == "cornerRadius" && v.copyTo(n)) return setCornerRadius(std::max(0.0, n)), true;
  if (key == "shadowColor" && v.copyTo(c)) return setShadowColor(c), true;
  if (key == "shadowOpacity" && v.copyTo(n)) return setShadowOpacity(n), true;
  if (key == "shadowOffset" && v.copyTo(s)) return setShadowOffset(s), true;
  if (key == "shadowRadius" && v.copyTo(n)) return setShadowRadius(std::max(0.0, n)), true;
  return false;
}

// --- Hit testing and coordinates

bool Layer::containsPoint(Point point) const { return bounds_.standardized().contains(point); }

// A sublayer as a hit test meets it. One without sublayers of its own,
// untransformed and answering by its bounds (a Box) is tested right here, by
// the same arithmetic as its own test: the point less the translation, inside
// the bounds.
struct Layer::HitTestCache {
  // Walk asks the layer's own hitTestIn, Box is answered from the numbers stored here, and Hidden
  // is passed over unless the test reveals that layer.
  enum class Kind : uint8_t { Walk, Box, Hidden };
  struct Child {
    double tx, ty, minX, minY, maxX, maxY;
    Layer* layer;
    Kind kind;
  };
  std::vector<Child> children;  // from the top
  uint64_t stamp = 0;           // the layer's subtreeStamp_ when made
};

std::shared_ptr<const Layer::HitTestCache> Layer::hitTestCache() {
  // Every change of a sublayer's place, size, visibility, z position or
  // sublayers, and of the sublayers themselves, moves subtreeStamp_.
  if (hitTestCache_ && hitTestCache_->stamp == subtreeStamp_) return hitTestCache_;
  auto cache = std::make_shared<HitTestCache>();
  cache->stamp = subtreeStamp_;
  // From the top: larger z first, then later siblings.
  std::vector<Layer*> order;
  // Reversed first, then sorted stably by falling z: layers with equal z keep the reversed order,
  // so the later sibling, drawn on top, is asked first.
  order.reserve(sublayers_.size());
  for (auto it = sublayers_.rbegin(); it != sublayers_.rend(); ++it) order.push_back(it->get());
  std::stable_sort(order.begin(), order.end(),
                   [](const Layer* a, const Layer* b) { return a->zPosition_ > b->zPosition_; });
  cache->children.reserve(order.size());
  for (Layer* l : order) {
    HitTestCache::Child c{0, 0, 0, 0, 0, 0, l, HitTestCache::Kind::Walk};
    if (l->hidden_) {
      c.kind = HitTestCache::Kind::Hidden;
    } else if (l->sublayers_.empty() && l->transform_.isIdentity() && l->containsPointIsBounds()) {
      // The same translation that hitTestIn works out. Bounds (0, 0, 100, 50), anchor (0.5, 0.5)
      // and position (60, 40) give tx 10 and ty 15, so the point (20, 20) in the superlayer is
      // (10, 5) in the layer.
      c.tx = -(l->bounds_.origin.x + l->anchorPoint_.x * l->bounds_.size.width) + l->position_.x;
      c.ty = -(l->bounds_.origin.y + l->anchorPoint_.y * l->bounds_.size.height) + l->position_.y;
      const Rect b = l->bounds_.standardized();
      c.minX = b.minX();
      c.minY = b.minY();
      c.maxX = b.maxX();
      c.maxY = b.maxY();
      // Numbers that overflowed leave the child as Walk, and its own test then answers null.
      if (std::isfinite(c.tx) && std::isfinite(c.ty)) c.kind = HitTestCache::Kind::Box;
    }
    cache->children.push_back(c);
  }
  hitTestCache_ = std::move(cache);
  return hitTestCache_;
}

LayerPtr Layer::hitTest(Point pointInSuperlayer) {
  HitTestScope scope;
  return hitTestIn(pointInSuperlayer, nullptr);
}

LayerPtr Layer::hitTest(Point pointInSuperlayer, const HitTestExceptions& exceptions) {
  HitTestScope scope;
  return hitTestIn(pointInSuperlayer, &exceptions);
}

LayerPtr Layer::hitTestIn(Point pointInSuperlayer, const HitTestExceptions* exceptions) {
  // A hidden layer hides its whole subtree from the test, except the one that the exceptions name
  // to be revealed.
  if (hidden_ && !(exceptions && exceptions->reveal == this)) return nullptr;
  Point p;
  if (transform_.isIdentity()) {
    // A translation: its inverse needs no matrix (and gives the same point).
    const double tx = -(bounds_.origin.x + anchorPoint_.x * bounds_.size.width) + position_.x;
    const double ty = -(bounds_.origin.y + anchorPoint_.y * bounds_.size.height) + position_.y;
    if (!std::isfinite(tx) || !std::isfinite(ty)) return nullptr;
    p = {pointInSuperlayer.x - tx, pointInSuperlayer.y - ty};
  } else {
    AffineTransform m = transformToSuperlayer();
    // A transform that flattens the layer, such as a scale of 0, has no inverse: no point can be
    // traced back into it.
    if (!m.isInvertible()) return nullptr;
    p = m.inverted().apply(pointInSuperlayer);
  }
  // Without masking, sublayers outside the bounds can still be hit. With it, a point outside ends
  // the search for the whole subtree.
  if (masksToBounds_ && !bounds_.standardized().contains(p)) return nullptr;
  // reveal outranks skip: the revealed layer is never asked about.
  const auto skipped = [&](const Layer& layer) {
    return exceptions && exceptions->skip && exceptions->reveal != &layer && exceptions->skip(layer);
  };
  if (!sublayers_.empty()) {
    // The sublayers as they are now. A containsPoint override or a skip test
    // may change the tree (what it takes out stays alive until the test
    // ends): the rest are then asked as they are, in the order of the start.
    const auto cache = hitTestCache();
    bool changed = false;
    for (const HitTestCache::Child& c : cache->children) {
      if (!changed && c.kind == HitTestCache::Kind::Box) {
        const Point q{p.x - c.tx, p.y - c.ty};
        // The lower edges belong to the box and the upper ones do not, so two layers side by side
        // never both claim the shared edge.
        const bool inside = q.x >= c.minX && q.x < c.maxX && q.y >= c.minY && q.y < c.maxY;
        assert(inside == c.layer->containsPoint(q) && "containsPoint overridden: containsPointIsBounds answers false");
        if (!inside) continue;
        // A hit below a skipped layer is dropped together with that layer, and the null lets the
        // caller go on to the siblings underneath.
        if (!skipped(*c.layer))
          return skipped(*this) ? nullptr : std::static_pointer_cast<Layer>(c.layer->weak_from_this().lock());
        // The skip test may have changed the tree. From then on the stored boxes may be out of
        // date, and the remaining children answer through hitTestIn.
        changed = subtreeStamp_ != cache->stamp;
        continue;
      }
      if (!changed && c.kind == HitTestCache::Kind::Hidden && !(exceptions && exceptions->reveal == c.layer)) continue;
      if (auto hit = c.layer->hitTestIn(p, exceptions)) return skipped(*this) ? nullptr : hit;
      changed = changed || subtreeStamp_ != cache->stamp;
    }
  }
  // Asked last, as the layer lies beneath its sublayers.
  if (containsPoint(p) && !skipped(*this)) return std::static_pointer_cast<Layer>(weak_from_this().lock());
  return nullptr;
}

AffineTransform Layer::transformToRootSpace() const {
  AffineTransform t;
  // Each parent's transform is appended after those below it. A layer offset by (10, 15) in one
  // offset by (100, 0) takes the point (1, 1) to (11, 16) and then to (111, 16).
  for (const Layer* l = this; l; l = l->geometryParent()) t = t.concat(l->transformToSuperlayer());
  return t;
}

Point Layer::convertPointFromLayer(Point point, const Layer* layer) const {
  if (layer == this) return point;
  // A null layer stands for root space here and in the other conversions, so no transform is
  // applied on that side.
  Point inRoot = layer ? layer->transformToRootSpace().apply(point) : point;
  return transformToRootSpace().inverted().apply(inRoot);
}

Point Layer::convertPointToLayer(Point point, const Layer* layer) const {
  if (layer == this) return point;
  Point inRoot = transformToRootSpace().apply(point);
  return layer ? layer->transformToRootSpace().inverted().apply(inRoot) : inRoot;
}

Rect Layer::convertRectFromLayer(const Rect& rect, const Layer* layer) const {
  if (layer == this) return rect;
  AffineTransform from = layer ? layer->transformToRootSpace() : AffineTransform();
  // Joined into one transform before the rect is mapped, since mapping a rect gives the box around
  // the result. Between two layers both turned by 45 degrees the turns cancel and a unit square
  // keeps its size; going through root space as a rect would grow it to about 1.41 and then to 2.
  return from.concat(transformToRootSpace().inverted()).apply(rect);
}

Rect Layer::convertRectToLayer(const Rect& rect, const Layer* layer) const {
  if (layer == this) return rect;
  AffineTransform to = layer ? layer->transformToRootSpace().inverted() : AffineTransform();
  return transformToRootSpace().concat(to).apply(rect);
}

// --- Rendering

uint64_t Layer::changeCount() { return currentChangeStamp(); }

bool Layer::hasAnimations() const {
  if (!animations_.empty()) return true;
  if (mask_ && mask_->hasAnimations()) return true;
  for (const auto& s : sublayers_)
    if (s->hasAnimations()) return true;
  return false;
}

bool LayerAccess::hasAnimationsThatEnd(const Layer& layer) {
  for (const auto& entry : layer.animations_) {
    const auto* run = layers_internal::AnimationAccess::existingRuntime(*entry.animation);
    // A stopped animation is still in the list but no longer counts, even if its span has an end.
    if (run && run->stopped) continue;
    double start = 0, end = 0;
    layers_internal::AnimationAccess::computeSpan(*entry.animation, start, end);
    // An animation that repeats for ever has an infinite end and does not count, so a tree with
    // only such animations answers false.
    if (std::isfinite(end)) return true;
  }
  if (layer.mask_ && hasAnimationsThatEnd(*layer.mask_)) return true;
  for (const auto& s : layer.sublayers_)
    if (hasAnimationsThatEnd(*s)) return true;
  return false;
}

bool hasAnimationsThatEnd(const Layer& layer) { return LayerAccess::hasAnimationsThatEnd(layer); }

// Gives the earliest time at which something in the subtree may look different: time itself means
// now, and infinity means that no animation will change it. With changes due at 2.5 and 4 and time
// 2, the answer is 2.5.
double LayerAccess::nextAnimationChange(const Layer& layer, double time) {
  double next = std::numeric_limits<double>::infinity();
  for (const auto& entry : layer.animations_) {
    const auto* run = layers_internal::AnimationAccess::existingRuntime(*entry.animation);
    if (run && run->stopped) continue;
    // Not committed yet: it starts at the commit, which gives it its times.
    if (!run || !run->committed) return time;
    next = std::min(next, entry.animation->nextChangeAfter(time));
    if (next <= time) return time;
  }
  if (layer.mask_) next = std::min(next, nextAnimationChange(*layer.mask_, time));
  for (const auto& s : layer.sublayers_) {
    // Nothing can come earlier than now, so the rest of the subtree need not be searched.
    if (next <= time) return time;
    next = std::min(next, nextAnimationChange(*s, time));
  }
  return std::max(next, time);
}

double nextAnimationChange(const Layer& layer, double time) { return LayerAccess::nextAnimationChange(layer, time); }

void Layer::drawComposited(GraphicsContext&, Layer&, const RenderOptions&) const {}

// The standardized rect has no negative size, so callers can use its edges directly.
Rect Layer::drawingExtent() const { return bounds_.standardized(); }

}  // namespace platform
