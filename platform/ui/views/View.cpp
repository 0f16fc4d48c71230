#include "platform/ui/views/View.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <new>

#include "platform/core/Log.h"
#include "platform/core/ScopeExit.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/LayoutConstraint.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ViewController.h"
#include "platform/ui/views/Window.h"
#include "platform/ui/views/internal/LabelPictures.h"
#include "platform/ui/views/internal/ViewInternal.h"

namespace platform {

using views_internal::ViewLayerDelegate;

namespace {

const Color kSystemTint{0, 122 / 255.0f, 1, 1};
constexpr size_t kFirstSubviews = 4;

// Calls `f` with each subview the view has now, each kept alive through its
// call; callbacks that change the list change neither which are called nor
// their order. A few are copied without a heap list.
template <class F>
void forEachSubviewAsNow(const View& view, F&& f) {
  const auto& subs = view.subviews();
  if (subs.empty()) return;
  constexpr size_t kOnStack = 8;
  if (subs.size() > kOnStack) {
    const std::vector<ViewPtr> copy(subs.begin(), subs.end());  // the list as it is now
    for (const auto& s : copy) f(*s);
    return;
  }
  std::array<ViewPtr, kOnStack> copy;
  const size_t count = subs.size();
  std::copy(subs.begin(), subs.end(), copy.begin());
  for (size_t i = 0; i < count; ++i) f(*copy[i]);
}

// Views whose constraints wait for updateConstraints; while none do, layout
// passes skip the walk that finds them.
int gPendingConstraintUpdates = 0;

bool refuse(const char* what) {
  log("*** View: refused %s", what);
  return false;
}

ContentsGravity gravityFor(ContentMode mode) {
  switch (mode) {
    case ContentMode::ScaleAspectFit: return ContentsGravity::ResizeAspect;
    case ContentMode::ScaleAspectFill: return ContentsGravity::ResizeAspectFill;
    case ContentMode::Center: return ContentsGravity::Center;
    case ContentMode::Top: return ContentsGravity::Top;
    case ContentMode::Bottom: return ContentsGravity::Bottom;
    case ContentMode::Left: return ContentsGravity::Left;
    case ContentMode::Right: return ContentsGravity::Right;
    case ContentMode::TopLeft: return ContentsGravity::TopLeft;
    case ContentMode::TopRight: return ContentsGravity::TopRight;
    case ContentMode::BottomLeft: return ContentsGravity::BottomLeft;
    case ContentMode::BottomRight: return ContentsGravity::BottomRight;
    default: return ContentsGravity::Resize;
  }
}

// One axis of an autoresizing: the flexible parts share the change in
// proportion to their sizes (equally when they have none).
void resizeAxis(double pos, double len, double oldTotal, double newTotal, bool flexBefore, bool flexLength,
                bool flexAfter, double& outPos, double& outLen) {
  outPos = pos;
  outLen = len;
  const int count = flexBefore + flexLength + flexAfter;
  if (count == 0) return;
  const double delta = newTotal - oldTotal;
  const double after = oldTotal - pos - len;
  const double sum = (flexBefore ? std::max(pos, 0.0) : 0) + (flexLength ? std::max(len, 0.0) : 0) +
                     (flexAfter ? std::max(after, 0.0) : 0);
  auto share = [&](bool flex, double part) {
    if (!flex) return 0.0;
    return sum > 0 ? delta * std::max(part, 0.0) / sum : delta / count;
  };
  outPos = pos + share(flexBefore, pos);
  outLen = std::max(0.0, len + share(flexLength, len));
}

}  // namespace

ClassInfo& View::staticClassInfo() {
  static ClassInfo info("View", &Responder::staticClassInfo());
  return info;
}

// --- The layer delegate ------------------------------------------------------

namespace views_internal {

ViewPtr ViewLayerDelegate::view() const { return view_ ? view_->self() : nullptr; }

bool ViewLayerDelegate::displayLayer(Layer& layer) {
  auto v = view();
  return !v || !v->displaysWithDrawRect() || displayLabelPicture(*v, layer);
}

void ViewLayerDelegate::drawLayer(Layer& layer, GraphicsContext& context) {
  if (auto v = view()) v->drawLayer(layer, context);
}

void ViewLayerDelegate::layoutSublayersOfLayer(Layer&) {
  if (auto v = view()) v->layoutPass();  // held here for the whole pass
}

std::optional<ActionPtr> ViewLayerDelegate::actionForLayer(Layer&, const std::string&) {
  return ActionPtr();  // views animate only in animation blocks
}

void ViewAccess::setController(View& view, const std::shared_ptr<ViewController>& controller) {
  view.controller_ = controller;
}

}  // namespace views_internal

// --- View ---------------------------------------------------------------------

namespace {

// Hands out the room for a view's own layer with room for the layer's
// delegate behind it: one block for both. The delegate is made with the
// room, before the layer, and ends when the block is given back, after the
// layer; the view holds it through the layer's count.
template <class T>
struct RoomWithDelegate {
  using value_type = T;

  View* view;
  ViewLayerDelegate** made;  // where the delegate's address is left

  RoomWithDelegate(View* v, ViewLayerDelegate** out) : view(v), made(out) {}
  template <class U>
  explicit RoomWithDelegate(const RoomWithDelegate<U>& other) : view(other.view), made(other.made) {}

  static size_t delegateOffset(size_t n) {
    constexpr size_t align = alignof(ViewLayerDelegate);
    return (n * sizeof(T) + align - 1) / align * align;
  }
  static ViewLayerDelegate* delegateIn(T* p, size_t n) {
    return std::launder(reinterpret_cast<ViewLayerDelegate*>(reinterpret_cast<char*>(p) + delegateOffset(n)));
  }
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* p = ::operator new(delegateOffset(n) + sizeof(ViewLayerDelegate));
    *made = ::new (static_cast<char*>(p) + delegateOffset(n)) ViewLayerDelegate(view);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    std::destroy_at(delegateIn(p, n));
    ::operator delete(p);
  }
  // Any of them gives back what another handed out.
  template <class U>
  bool operator==(const RoomWithDelegate<U>&) const {
    return true;
  }
};

}  // namespace

View::View(const Rect& frame, LayerPtr layer) : shownTint_(kSystemTint) {
  if (layer) {
    layer_ = std::move(layer);
    layerDelegate_ = std::make_shared<ViewLayerDelegate>(this);
  } else {
    ViewLayerDelegate* made = nullptr;
    layer_ = std::allocate_shared<Layer>(RoomWithDelegate<Layer>(this, &made));
    layerDelegate_ = std::shared_ptr<ViewLayerDelegate>(layer_, made);
  }
  // The screens' icons are text in the application's icon font: it is there
  // before anything draws.
  IconFont::registerFont();
  layer_->setDelegate(layerDelegate_);
  layer_->setContentsScale(Screen::mainScreen().scale());
  if (!frame.isFinite()) {
    refuse("a frame that is not finite");
  } else if (frame != Rect()) {
    layer_->setFrame(frame);
  }
}

View::~View() {
  layerDelegate_->detach();
  // A layer that outlives its view is left without a delegate (the view's
  // own layer keeps its delegate's room as long as it lives).
  if (auto d = layer_->delegate().lock(); d.get() == layerDelegate_.get()) layer_->setDelegate({});
  if (needsUpdateConstraints_) --gPendingConstraintUpdates;
}

namespace {
// A view being made or destroyed is held by no shared_ptr: it has no place in
// a tree to look up from.
bool heldBySharedPtr(const View& view) { return !view.weak_from_this().expired(); }
}  // namespace

ViewPtr View::self() const {
  return std::static_pointer_cast<View>(std::const_pointer_cast<Object>(weak_from_this().lock()));
}

ViewPtr View::viewForLayer(const Layer* layer) {
  if (!layer) return nullptr;
  auto delegate = layer->delegate().lock();
  auto* d = dynamic_cast<ViewLayerDelegate*>(delegate.get());
  return d ? d->view() : nullptr;
}

// --- Geometry

void View::setFrame(const Rect& frame) {
  if (!frame.isFinite()) {
    refuse("a frame that is not finite");
    return;
  }
  Size old = bounds().size;
  views_internal::animateChange(*layer_, {"bounds", "position"}, [&] { layer_->setFrame(frame); });
  if (bounds().size != old) resizeSubviews(old);
}

void View::setBounds(const Rect& bounds) {
  if (!bounds.isFinite() || bounds.size.width < 0 || bounds.size.height < 0) {
    refuse("bounds that are not finite or of negative size");
    return;
  }
  Size old = this->bounds().size;
  views_internal::animateChange(*layer_, {"bounds"}, [&] { layer_->setBounds(bounds); });
  if (this->bounds().size != old) resizeSubviews(old);
}

void View::setCenter(Point center) {
  if (!center.isFinite()) {
    refuse("a centre that is not finite");
    return;
  }
  views_internal::animateChange(*layer_, {"position"}, [&] { layer_->setPosition(center); });
}

void View::setTransform(const AffineTransform& transform) {
  if (!transform.isFinite()) {
    refuse("a transform that is not finite");
    return;
  }
  views_internal::animateChange(*layer_, {"transform"}, [&] { layer_->setAffineTransform(transform); });
}

void View::setContentScaleFactor(double scale) {
  if (!std::isfinite(scale) || scale <= 0) {
    refuse("a content scale that is not positive");
    return;
  }
  if (scale == layer_->contentsScale()) return;
  layer_->setContentsScale(scale);
  if (displaysWithDrawRect()) setNeedsDisplay();
}

// --- Appearance

void View::setAlpha(double alpha) {
  if (!std::isfinite(alpha)) {
    refuse("an alpha that is not finite");
    return;
  }
  views_internal::animateChange(*layer_, {"opacity"}, [&] { layer_->setOpacity(alpha); });
}

void View::setHidden(bool hidden) { layer_->setHidden(hidden); }

void View::setBackgroundColor(const Color& color) {
  views_internal::animateChange(*layer_, {"backgroundColor"}, [&] { layer_->setBackgroundColor(color); });
}

void View::setContentMode(ContentMode mode) {
  contentMode_ = mode;
  layer_->setContentsGravity(gravityFor(mode));
  layer_->setNeedsDisplayOnBoundsChange(mode == ContentMode::Redraw);
}

namespace {

// The colour a view shows for the tint in force: greyed when dimmed.
Color shownColor(const views_internal::ViewAccess::Tint& in) {
  if (in.mode != TintAdjustmentMode::Dimmed) return in.color;
  float luma = 0.299f * in.color.red + 0.587f * in.color.green + 0.114f * in.color.blue;
  return Color::withWhite(luma, in.color.alpha);
}

// Counts the changes that can alter which tint a view inherits (a tint or
// mode set, a view added or removed), so that a tint passed down the tree is
// known to be still the one a walk up would find.
thread_local unsigned long tTintChanges = 0;

}  // namespace

views_internal::ViewAccess::Tint views_internal::ViewAccess::tintInForce(const View& view) {
  // One walk up serves both: the first own colour (a view no shared_ptr
  // holds takes the system's) and the first own mode.
  TintSearch search{{kSystemTint, TintAdjustmentMode::Normal}, !heldBySharedPtr(view), false};
  for (const View* v = &view; v && !search.done(); v = v->parentViewInTree()) lookAtTint(*v, search);
  return search.in;
}

void views_internal::ViewAccess::lookAtTint(const View& view, TintSearch& search) {
  if (!search.colorFound && view.tintColor_) {
    search.in.color = *view.tintColor_;
    search.colorFound = true;
  }
  if (!search.modeFound && view.tintAdjustmentMode_ != TintAdjustmentMode::Automatic) {
    search.in.mode = view.tintAdjustmentMode_;
    search.modeFound = true;
  }
}

void views_internal::ViewAccess::showTint(View& view, const Tint& inForce) {
  const Color tint = shownColor(inForce);
  if (tint == view.shownTint_ && inForce.mode == view.shownTintMode_) return;
  view.shownTint_ = tint;
  view.shownTintMode_ = inForce.mode;
  auto keep = view.self();
  const unsigned long changes = tTintChanges;
  view.tintColorDidChange();
  // The subviews inherit what is in force here, unless the callbacks changed
  // a tint or the tree: then each finds its own by walking up.
  forEachSubviewAsNow(view, [&](View& s) {
    if (keep && changes == tTintChanges) {
      showTint(s, {s.tintColor_.value_or(inForce.color),
                   s.tintAdjustmentMode_ != TintAdjustmentMode::Automatic ? s.tintAdjustmentMode_ : inForce.mode});
    } else {
      s.updateTint();
    }
  });
}

Color View::tintColor() const { return shownColor(views_internal::ViewAccess::tintInForce(*this)); }

void View::setTintColor(std::optional<Color> color) {
  tintColor_ = std::move(color);
  ++tTintChanges;
  updateTint();
}

TintAdjustmentMode View::tintAdjustmentMode() const {
  if (tintAdjustmentMode_ != TintAdjustmentMode::Automatic) return tintAdjustmentMode_;
  for (const View* v = parentViewInTree(); v; v = v->parentViewInTree())
    if (v->tintAdjustmentMode_ != TintAdjustmentMode::Automatic) return v->tintAdjustmentMode_;
  return TintAdjustmentMode::Normal;
}

void View::setTintAdjustmentMode(TintAdjustmentMode mode) {
  tintAdjustmentMode_ = mode;
  ++tTintChanges;
  updateTint();
}

void View::updateTint() {
  using views_internal::ViewAccess;
  ViewAccess::showTint(*this, ViewAccess::tintInForce(*this));
}

ViewPtr View::viewWithTag(long tag) {
  if (tag_ == tag) return self();
  for (auto& s : subviews_)
    if (auto found = s->viewWithTag(tag)) return found;
  return nullptr;
}

// --- The tree

ViewPtr View::parentView() const {
  if (auto s = superview_.lock()) return s;
  for (auto l = layer_->superlayer(); l; l = l->superlayer())
    if (auto v = viewForLayer(l.get())) return v;
  return nullptr;
}

const View* View::parentViewInTree() const {
  // The superview's count is read, not changed: one that has gone answers
  // as none, as its weak reference does.
  if (!superview_.expired()) return superviewPtr_;
  if (!layer_->superlayer()) return nullptr;
  // A hosted view: the view found is held by its own tree (or its owner)
  // beyond this look-up.
  return parentView().get();
}

std::shared_ptr<Window> View::window() const {
  if (!heldBySharedPtr(*this)) return nullptr;
  const View* top = this;
  while (const View* up = top->parentViewInTree()) top = up;
  if (!top->isWindow_) return nullptr;
  return std::static_pointer_cast<Window>(top->self());
}

bool View::isDescendantOfView(const View* view) const {
  if (!view || !heldBySharedPtr(*this)) return false;
  for (const View* v = this; v; v = v->parentViewInTree())
    if (v == view) return true;
  return false;
}

void View::addSubview(const ViewPtr& view) { insertAt(view, subviews_.size()); }

void View::insertSubview(const ViewPtr& view, size_t index) { insertAt(view, index); }

void View::insertSubviewAbove(const ViewPtr& view, const ViewPtr& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  if (!sibling || it == subviews_.end()) {
    insertAt(view, subviews_.size());
    return;
  }
  size_t index = static_cast<size_t>(it - subviews_.begin()) + 1;
  // A subview that moves up leaves a gap below its new place.
  auto own = std::find(subviews_.begin(), subviews_.end(), view);
  if (own != subviews_.end() && own < it) --index;
  insertAt(view, index);
}

void View::insertSubviewBelow(const ViewPtr& view, const ViewPtr& sibling) {
  auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
  if (!sibling || it == subviews_.end()) {
    insertAt(view, 0);
    return;
  }
  size_t index = static_cast<size_t>(it - subviews_.begin());
  auto own = std::find(subviews_.begin(), subviews_.end(), view);
  if (own != subviews_.end() && own < it) --index;
  insertAt(view, index);
}

void View::bringSubviewToFront(const ViewPtr& view) {
  if (view && view->isSubviewOf(*this)) insertAt(view, subviews_.size());
}

void View::sendSubviewToBack(const ViewPtr& view) {
  if (view && view->isSubviewOf(*this)) insertAt(view, 0);
}

void View::insertAt(const ViewPtr& view, size_t index) {
  if (!view) return;
  auto me = self();
  if (!me) {
    refuse("a subview for a view not held by a shared_ptr");
    return;
  }
  // One walk up from here serves three questions: whether the view lies on
  // the way (a cycle), the window at the top, and the tint in force here.
  using views_internal::ViewAccess;
  // Nothing is called on the way, so the views passed need no count.
  ViewAccess::TintSearch here{{kSystemTint, TintAdjustmentMode::Normal}, false, false};
  const View* top = this;
  for (const View* v = this; v; v = v->parentViewInTree()) {
    if (v == view.get()) {
      refuse("a subview that would make a cycle");
      return;
    }
    ViewAccess::lookAtTint(*v, here);
    top = v;
  }
  std::shared_ptr<Window> newWindow =
      !top->isWindow_ ? nullptr : std::static_pointer_cast<Window>(top == this ? me : top->self());
  auto placeLayer = [&](size_t at) {
    if (at + 1 < subviews_.size()) {
      layer_->insertSublayerBelow(view->layer_, subviews_[at + 1]->layer_);
    } else {
      layer_->addSublayer(view->layer_);
    }
  };
  if (view->isSubviewOf(*this)) {
    subviews_.erase(std::find(subviews_.begin(), subviews_.end(), view));
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
    placeLayer(index);
    return;
  }
  // A view in no tree (a new one) has no window to leave, unless it is one.
  const bool inNoTree = view->superview_.expired() && !view->layer_->superlayer() && !view->isWindow_;
  auto oldWindow = inNoTree ? nullptr : view->window();
  // Counted from before the first callback: what was found above is stale
  // once any of them changes a tint or the tree.
  const unsigned long tintsSeen = tTintChanges;
  view->willMoveToSuperview(me);
  if (oldWindow != newWindow) view->notifyWillMoveToWindow(newWindow);
  if (auto old = view->superview()) {
    old->willRemoveSubview(view);
    old->subviews_.erase(std::remove(old->subviews_.begin(), old->subviews_.end(), view), old->subviews_.end());
  }
  view->layer_->removeFromSuperlayer();
  index = std::min(index, subviews_.size());
  if (subviews_.capacity() == 0) subviews_.reserve(kFirstSubviews);  // most views that have subviews have a few
  subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), view);
  placeLayer(index);
  view->superview_ = me;
  view->superviewPtr_ = this;
  const bool tintsAsSeen = tintsSeen == tTintChanges;
  ++tTintChanges;
  const unsigned long tintChanges = tTintChanges;
  view->linkRecognizers();
  if (oldWindow != newWindow) view->notifyDidMoveToWindow();
  view->didMoveToSuperview();
  didAddSubview(view);
  // What was in force here holds for the view unless the callbacks changed a
  // tint or the tree.
  if (tintsAsSeen && tintChanges == tTintChanges) {
    ViewAccess::showTint(
        *view, {view->tintColor_.value_or(here.in.color),
                view->tintAdjustmentMode_ != TintAdjustmentMode::Automatic ? view->tintAdjustmentMode_ : here.in.mode});
  } else {
    view->updateTint();
  }
}

void View::removeFromSuperview() {
  auto sup = superview();
  if (!sup) return;
  auto me = self();
  auto oldWindow = window();
  sup->willRemoveSubview(me);
  willMoveToSuperview(nullptr);
  if (oldWindow) notifyWillMoveToWindow(nullptr);
  sup->subviews_.erase(std::remove(sup->subviews_.begin(), sup->subviews_.end(), me), sup->subviews_.end());
  layer_->removeFromSuperlayer();
  superview_.reset();
  superviewPtr_ = nullptr;
  ++tTintChanges;
  if (oldWindow) notifyDidMoveToWindow();
  didMoveToSuperview();
  updateTint();
}

namespace {

// The walks below a view that moves to another window. The callbacks may
// change the tree: each view's subviews are taken as they are before their
// walk, and that copy keeps them alive through it.
void tellWillMoveToWindow(View& view, const std::shared_ptr<Window>& window) {
  view.willMoveToWindow(window);
  forEachSubviewAsNow(view, [&](View& s) { tellWillMoveToWindow(s, window); });
}

void tellDidMoveToWindow(View& view) {
  if (view.isFirstResponder() && !view.window()) view.endEditing(true);
  view.didMoveToWindow();
  forEachSubviewAsNow(view, [](View& s) { tellDidMoveToWindow(s); });
}

}  // namespace

void View::notifyWillMoveToWindow(const std::shared_ptr<Window>& window) {
  auto keep = self();
  tellWillMoveToWindow(*this, window);
}

void View::notifyDidMoveToWindow() {
  auto keep = self();
  tellDidMoveToWindow(*this);
}

// --- Layout

void View::resizeSubviews(Size oldSize) {
  if (!autoresizesSubviews_) return;
  const Size now = bounds().size;
  auto subs = subviews_;
  for (auto& s : subs) {
    const unsigned m = s->autoresizingMask_;
    if (m == kAutoresizingNone || !s->translatesAutoresizingMask_) continue;
    Rect f = s->frame();
    Rect r;
    resizeAxis(f.origin.x, f.size.width, oldSize.width, now.width, m & kAutoresizingFlexibleLeftMargin,
               m & kAutoresizingFlexibleWidth, m & kAutoresizingFlexibleRightMargin, r.origin.x, r.size.width);
    resizeAxis(f.origin.y, f.size.height, oldSize.height, now.height, m & kAutoresizingFlexibleTopMargin,
               m & kAutoresizingFlexibleHeight, m & kAutoresizingFlexibleBottomMargin, r.origin.y, r.size.height);
    if (r != f) s->setFrame(r);
  }
}

namespace {
void updateConstraintsBelow(View& view) {
  for (auto& s : std::vector<ViewPtr>(view.subviews())) updateConstraintsBelow(*s);
  view.updateConstraintsIfNeeded();
}
}  // namespace

void View::layoutPass() {
  // Its one caller, the layer's delegate, holds the view for the pass.
  if (gPendingConstraintUpdates > 0) updateConstraintsBelow(*this);
  auto controller = controller_.lock();
  if (controller) controller->viewWillLayoutSubviews();
  layoutSubviews();
  if (controller) controller->viewDidLayoutSubviews();
}

void View::layoutSubviews() {
  if (!constraints_.empty()) views_internal::applyConstraints(*this);
}

Size View::sizeThatFits(Size) const { return bounds().size; }

void View::sizeToFit() {
  Size s = sizeThatFits(bounds().size);
  Rect f = frame();
  setFrame(Rect(f.origin, s));
}

// --- Constraints

void View::addConstraint(const LayoutConstraintPtr& constraint) {
  if (!constraint || std::find(constraints_.begin(), constraints_.end(), constraint) != constraints_.end()) return;
  constraints_.push_back(constraint);
  setNeedsLayout();
}

void View::addConstraints(const std::vector<LayoutConstraintPtr>& constraints) {
  for (auto& c : constraints) addConstraint(c);
}

void View::removeConstraint(const LayoutConstraintPtr& constraint) {
  constraints_.erase(std::remove(constraints_.begin(), constraints_.end(), constraint), constraints_.end());
  setNeedsLayout();
}

void View::removeConstraints(const std::vector<LayoutConstraintPtr>& constraints) {
  for (auto& c : constraints) removeConstraint(c);
}

void View::setNeedsUpdateConstraints() {
  if (!needsUpdateConstraints_) {
    needsUpdateConstraints_ = true;
    ++gPendingConstraintUpdates;
  }
  setNeedsLayout();
}

void View::updateConstraintsIfNeeded() {
  if (!needsUpdateConstraints_ || inUpdateConstraints_) return;
  needsUpdateConstraints_ = false;
  --gPendingConstraintUpdates;
  inUpdateConstraints_ = true;
  ScopeExit done([this] { inUpdateConstraints_ = false; });
  updateConstraints();
}

void View::updateConstraints() {}

// --- Drawing

void View::drawLayer(Layer& layer, GraphicsContext& context) {
  // The layer owns the context for the call; the stack entry does not.
  GraphicsContext::push(std::shared_ptr<GraphicsContext>(std::shared_ptr<void>(), &context));
  ScopeExit pop([] { GraphicsContext::pop(); });
  Rect area = context.clipBoundingBox().intersection(layer.bounds().standardized());
  if (!area.isNull()) drawRect(area);
}

// --- Hit testing and coordinates

ViewPtr View::hitTest(Point point, const Event* event) {
  if (isHidden() || !userInteractionEnabled_ || alpha() < 0.01) return nullptr;
  if (!pointInside(point, event)) return nullptr;
  auto subs = subviews_;
  for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
    Point p = (*it)->convertPointFromView(point, this);
    if (auto hit = (*it)->hitTest(p, event)) return hit;
  }
  return self();
}

bool View::pointInside(Point point, const Event*) const { return bounds().standardized().contains(point); }

Point View::convertPointToView(Point point, const View* view) const {
  std::shared_ptr<Window> w;
  if (!view) {
    w = window();
    view = w.get();
  }
  return layer_->convertPointToLayer(point, view ? view->layer_.get() : nullptr);
}

Point View::convertPointFromView(Point point, const View* view) const {
  std::shared_ptr<Window> w;
  if (!view) {
    w = window();
    view = w.get();
  }
  return layer_->convertPointFromLayer(point, view ? view->layer_.get() : nullptr);
}

Rect View::convertRectToView(const Rect& rect, const View* view) const {
  std::shared_ptr<Window> w;
  if (!view) {
    w = window();
    view = w.get();
  }
  return layer_->convertRectToLayer(rect, view ? view->layer_.get() : nullptr);
}

Rect View::convertRectFromView(const Rect& rect, const View* view) const {
  std::shared_ptr<Window> w;
  if (!view) {
    w = window();
    view = w.get();
  }
  return layer_->convertRectFromLayer(rect, view ? view->layer_.get() : nullptr);
}

// --- Gesture recognisers

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  if (!recognizer) return;
  if (std::find(recognizers_.begin(), recognizers_.end(), recognizer) != recognizers_.end()) return;
  if (auto old = recognizer->view()) old->removeGestureRecognizer(recognizer);
  recognizers_.push_back(recognizer);
  recognizer->view_ = self();
}

void View::linkRecognizers() {
  if (recognizers_.empty()) return;
  auto me = self();
  if (!me) return;
  for (auto& r : recognizers_)
    if (!r->view_.lock()) r->view_ = me;
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
  auto it = std::find(recognizers_.begin(), recognizers_.end(), recognizer);
  if (it == recognizers_.end()) return;
  auto keep = std::move(*it);  // the argument may be this very element
  recognizers_.erase(it);
  keep->detachFromView();
}

// --- Responder

std::shared_ptr<Responder> View::nextResponder() const {
  if (auto controller = controller_.lock()) return controller;
  return parentView();
}

bool View::becomeFirstResponder() {
  if (!window()) return false;
  return Responder::becomeFirstResponder();
}

bool View::endEditing(bool force) {
  auto first = std::dynamic_pointer_cast<View>(firstResponder());
  if (!first || !first->isDescendantOfView(this)) return true;
  (void)force;  // no view here refuses to resign
  return first->resignFirstResponder();
}

}  // namespace platform
