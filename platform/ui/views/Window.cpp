/*
 * Routes touches, key input and drawing for one top-level view, whose view tree also carries the
 * status bar and alert overlays. A batch of touches is matched to views by hit testing, goes
 * through the shared gesture arena first and to the views second, and the lifted touches are
 * forgotten last. Typed text goes to the first responder when that sits in this window. Frames are
 * redrawn into a kept bitmap, only where the layers changed; needsFrame and secondsUntilChange
 * compare against what the last renderFrame recorded. The overlays are brought up to date before a
 * frame, a snapshot or a fresh series of touches.
 */
#include "platform/ui/views/Window.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/layers/FrameDamage.h"
#include "platform/layers/LayerAnimations.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/AlertOverlay.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/KeyInput.h"
#include "platform/ui/views/StatusBarOverlay.h"
#include "platform/ui/views/ViewController.h"
#include "platform/ui/views/internal/GestureArena.h"

namespace platform {

namespace {

// The slot is weak: being key doesn't keep a window alive, and once that window is destroyed there
// is simply no key window.
std::weak_ptr<Window>& keyWindowSlot() {
  static std::weak_ptr<Window> key;
  return key;
}

// Taps close in time and place count as one series (Touch::tapCount).
constexpr double kTapSeriesInterval = 0.35;
constexpr double kTapSeriesDistance = 45;

}  // namespace

ClassInfo& Window::staticClassInfo() {
  static ClassInfo info("Window", &View::staticClassInfo());
  return info;
}

// A new window is hidden and not visible until makeKeyAndVisible is called.
Window::Window(const Rect& frame) : View(frame) {
  isWindow_ = true;
  setHidden(true);
}

Window::~Window() = default;

std::shared_ptr<Window> Window::keyWindow() { return keyWindowSlot().lock(); }

// A window not held by a shared_ptr locks to null here, which leaves no key window at all.
void Window::makeKeyWindow() { keyWindowSlot() = std::static_pointer_cast<Window>(weak_from_this().lock()); }

bool Window::isKeyWindow() const { return keyWindowSlot().lock().get() == this; }

// On a window already visible this only makes it key. The first time, it also gives the root
// controller the appearance calls that setRootViewController leaves out while the window is not
// visible.
void Window::makeKeyAndVisible() {
  makeKeyWindow();
  if (visible_) return;
  visible_ = true;
  setHidden(false);
  showRoot(true);
}

// Begin and end come back to back with no animation, so the controller passes through the whole
// transition at once.
void Window::showRoot(bool appearing) {
  if (!rootViewController_) return;
  rootViewController_->beginAppearanceTransition(appearing, false);
  rootViewController_->endAppearanceTransition();
}

// Setting the same controller again does nothing, so it gets no second round of appearance calls.
// Null is allowed and just takes the old one out. The member is empty while the old controller
// leaves, so code run by its callbacks finds no root controller.
void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  if (controller == rootViewController_) return;
  auto old = std::move(rootViewController_);
  if (old) {
    if (visible_) old->beginAppearanceTransition(false, false);
    // isViewLoaded is asked first, so that a view never used isn't fetched just to be removed. A
    // view that has since moved to another parent is left there.
    if (old->isViewLoaded() && old->view()->superview().get() == this) old->view()->removeFromSuperview();
    if (visible_) old->endAppearanceTransition();
  }
  rootViewController_ = std::move(controller);
  if (!rootViewController_) return;
  const auto& view = rootViewController_->view();
  if (visible_) rootViewController_->beginAppearanceTransition(true, false);
  view->setFrame(bounds());
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  // Index 0 puts the controller's view below the overlays and any other subviews already in the
  // window.
  insertSubview(view, 0);
  if (visible_) rootViewController_->endAppearanceTransition();
}

// --- Touches

TouchSet Window::activeTouches() const {
  TouchSet all;
  for (const auto& [id, t] : touches_) all.push_back(t);
  return all;
}

void Window::sendTouches(const std::vector<TouchInput>& touches) { sendTouches(touches, currentMediaTime()); }

void Window::sendTouches(const std::vector<TouchInput>& inputs, double timestamp) {
  // Holding a strong reference keeps the window alive until the end, even if a handler called
  // below drops the last other one.
  auto self = std::static_pointer_cast<Window>(weak_from_this().lock());
  if (!self) {
    log("*** Window: touches for a window not held by a shared_ptr");
    return;
  }
  // Overlays are synced only when the first finger comes down, so that an alert raised a moment
  // ago can be hit. With fingers already down they stay as they are.
  if (!inputs.empty() && inputs.front().phase == TouchPhase::Began && touches_.empty()) {
    syncStatusBar();
    syncAlert();
  }
  layOutForHitTests(inputs);
  auto& arena = GestureArena::shared();
  TouchSet began, moved, ended, cancelled;
  for (const TouchInput& in : inputs) {
    if (!in.location.isFinite()) {
      log("*** Window: ignored a touch at a point that is not finite");
      continue;
    }
    auto it = touches_.find(in.identifier);
    if (in.phase == TouchPhase::Began) {
      if (it != touches_.end() || ignored_.count(in.identifier)) {
        log("*** Window: touch %d came down twice", in.identifier);
        continue;
      }
      ViewPtr hit = visible_ ? hitTest(in.location, nullptr) : nullptr;
      if (!hit) {
        // The touch hit nothing. Its identifier is remembered so that its later moves are dropped
        // and a second Began is refused, until it is lifted.
        ignored_.insert(in.identifier);
        continue;
      }
      // A view without multiple touches hears only its first one (its
      // recognisers and those above it still see every touch).
      const bool busy =
          !hit->isMultipleTouchEnabled() &&
          std::any_of(touches_.begin(), touches_.end(), [&](const auto& e) { return e.second->view() == hit; });
      // The time runs from the last lift to this touch coming down. Say a first tap lifted at
      // 10.00 s at (100, 100): a touch at 10.30 s at (120, 110) is about 22.4 away and gets count
      // 2, while one at 10.40 s starts again at 1. A negative time means there is no earlier tap.
      int taps = 1;
      if (lastTap_.time >= 0 && timestamp - lastTap_.time <= kTapSeriesInterval &&
          std::hypot(in.location.x - lastTap_.location.x, in.location.y - lastTap_.location.y) <= kTapSeriesDistance)
        taps = lastTap_.count + 1;
      auto touch = std::make_shared<Touch>(Touch::Passkey(), in.identifier, self, hit, in.location, timestamp, taps);
      // The touch is still tracked and offered to recognisers; this flag only makes deliverToViews
      // pass over it.
      touch->cancelledForView_ = busy;
      touches_[in.identifier] = touch;
      began.push_back(touch);
      // Joining happens before the arena's delivery below, so the recognisers hear of the touch
      // from its start.
      joinRecognizers(touch);
      continue;
    }
    if (it == touches_.end()) {
      // Lifting an ignored touch frees its identifier for the next one to use.
      if (in.phase == TouchPhase::Ended || in.phase == TouchPhase::Cancelled) ignored_.erase(in.identifier);
      continue;
    }
    Touch& t = *it->second;
    t.previousLocation_ = t.location_;
    t.location_ = in.location;
    t.timestamp_ = timestamp;
    // A stationary touch is reported as moved, with its previous location equal to the new one if
    // it stayed put.
    t.phase_ = in.phase == TouchPhase::Stationary ? TouchPhase::Moved : in.phase;
    switch (t.phase_) {
      case TouchPhase::Moved: moved.push_back(it->second); break;
      case TouchPhase::Ended: ended.push_back(it->second); break;
      default: cancelled.push_back(it->second); break;
    }
  }
  if (began.empty() && moved.empty() && ended.empty() && cancelled.empty()) return;

  // The event lists touches ending in this batch too, as they leave touches_ only after delivery.
  Event event(timestamp, activeTouches());
  arena.deliver(began, moved, ended, cancelled, event);
  // A recogniser that was waiting for another to fail may have recognised
  // (and be done) by now: a new touch is offered to it once more.
  if (!began.empty()) {
    // Cleanup comes before joining again, since a recogniser takes a new touch only when
    // acceptsNewTouch says so. Those that joined in the first round are skipped by
    // joinRecognizers, so none hears the same start twice.
    arena.cleanup();
    for (const auto& t : began) {
      TouchSet one{t};
      for (auto& r : joinRecognizers(t)) arena.deliver(one, {}, {}, {}, event, r);
    }
  }
  // Views come after the recognisers, so a touch whose cancelledForView_ was set during the
  // arena's delivery no longer reaches its view.
  deliverToViews(began, TouchPhase::Began, event);
  deliverToViews(moved, TouchPhase::Moved, event);
  deliverToViews(ended, TouchPhase::Ended, event);
  deliverToViews(cancelled, TouchPhase::Cancelled, event);

  TouchSet lifted = ended;
  lifted.insert(lifted.end(), cancelled.begin(), cancelled.end());
  // Only touches that ended continue a tap series; a cancelled one leaves the last tap as it was.
  for (const auto& t : ended) lastTap_ = {timestamp, t->location_, t->tapCount()};
  for (const auto& t : lifted) touches_.erase(t->identifier());
  arena.forget(lifted);
  arena.cleanup();
}

// A touch that comes down finds its view where the user sees it: what changed
// since the last layout (a screen pushed, a bar given the new screen's items)
// is laid out first, as the next frame would. Touches may come before that
// frame, several in one turn of the loop when input arrives in a bunch, and
// would otherwise land on views where an earlier layout left them (the bar
// button of the screen that has just gone). Only layout: the frame itself
// stays the front end's.
void Window::layOutForHitTests(const std::vector<TouchInput>& inputs) {
  const bool begins =
      std::any_of(inputs.begin(), inputs.end(), [](const TouchInput& in) { return in.phase == TouchPhase::Began; });
  if (begins && visible_) layoutIfNeeded();
}

// Returns only the recognisers that joined in this call. Those disabled, not accepting, already on
// the touch or refused by their delegate are left out; one without a delegate isn't asked.
std::vector<std::shared_ptr<GestureRecognizer>> Window::joinRecognizers(const TouchPtr& touch) {
  std::vector<std::shared_ptr<GestureRecognizer>> joined;
  auto& arena = GestureArena::shared();
  // The recognisers of the view and of every view above it, deepest first.
  for (ViewPtr v = touch->view(); v; v = v->parentView()) {
    v->linkRecognizers();
    auto recognizers = v->gestureRecognizers();
    for (auto& r : recognizers) {
      if (!r->isEnabled() || !r->acceptsNewTouch()) continue;
      auto list = touch->gestureRecognizers();
      if (std::find(list.begin(), list.end(), r) != list.end()) continue;
      if (auto d = r->delegate(); d && !d->gestureRecognizerShouldReceiveTouch(*r, *touch)) continue;
      arena.join(r, touch);
      joined.push_back(r);
    }
  }
  return joined;
}

// Touches of one phase are grouped by view, so two fingers landing together on a multiple-touch
// view arrive in one call with a set of two.
void Window::deliverToViews(const TouchSet& touches, TouchPhase phase, const Event& event) {
  std::vector<std::pair<ViewPtr, TouchSet>> groups;
  for (const auto& t : touches) {
    if (t->cancelledForView_) continue;
    // A view hears of moves and ends only for touches whose start it was given, so its calls stay
    // paired.
    if (phase != TouchPhase::Began && !t->deliveredToView_) continue;
    auto view = t->view();
    // The view may be gone or in another window by now; the touch is then skipped.
    if (!view || view->window().get() != this) continue;
    if (phase == TouchPhase::Began) t->deliveredToView_ = true;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == view; });
    if (g == groups.end()) {
      groups.push_back({view, {t}});
    } else {
      g->second.push_back(t);
    }
  }
  // The groups are complete before the first handler runs and hold their views strongly, so
  // handlers may change the view tree.
  for (auto& [view, set] : groups) {
    switch (phase) {
      case TouchPhase::Began: view->touchesBegan(set, event); break;
      case TouchPhase::Moved: view->touchesMoved(set, event); break;
      case TouchPhase::Ended: view->touchesEnded(set, event); break;
      default: view->touchesCancelled(set, event); break;
    }
  }
}

// The inputs are copied out first because sendTouches erases from touches_. Each touch is
// cancelled at its last location.
void Window::cancelAllTouches() {
  std::vector<TouchInput> inputs;
  for (const auto& [id, t] : touches_) inputs.push_back({id, TouchPhase::Cancelled, t->location_});
  if (!inputs.empty()) sendTouches(inputs);
}

// --- Keys

namespace {
// Null unless the first responder is a view inside this window that takes keys. The raw pointer
// lasts only while someone holds the responder, so callers keep a reference across the call.
KeyInput* keyInputIn(const Window& window) {
  auto view = std::dynamic_pointer_cast<View>(Responder::firstResponder());
  if (!view || !view->isDescendantOfView(&window)) return nullptr;
  return dynamic_cast<KeyInput*>(view.get());
}
}  // namespace

void Window::insertText(std::string_view text) {
  // Keeps the responder alive if inserting the text makes it resign or leave the tree.
  auto keep = Responder::firstResponder();
  if (text.empty()) return;
  if (KeyInput* input = keyInputIn(*this)) input->insertText(text);
}

void Window::deleteBackward() {
  auto keep = Responder::firstResponder();
  if (KeyInput* input = keyInputIn(*this)) input->deleteBackward();
}

// --- Alerts

void Window::syncAlert() {
  if (!weak_from_this().lock()) return;
  // Only the visible key window shows the alert; when it stops being key, the null here takes its
  // overlay down below.
  auto alert = visible_ && isKeyWindow() ? AlertPresenter::shared().visibleAlert() : nullptr;
  auto shown = std::static_pointer_cast<AlertOverlay>(alertOverlay_);
  // One alert replacing another gets a fresh overlay: the old one is removed here and the next
  // step builds the new one.
  if (shown && shown->alert() != alert) {
    shown->removeFromSuperview();
    alertOverlay_.reset();
  }
  if (alert && !alertOverlay_) {
    alertOverlay_ = std::make_shared<AlertOverlay>(bounds(), alert);
    addSubview(alertOverlay_);
  }
  if (!alertOverlay_) return;
  if (subviews().back() != alertOverlay_) bringSubviewToFront(alertOverlay_);
  alertOverlay_->setFrame(bounds());
  // Laid out at once, so that a touch sent in this same turn meets its buttons in place.
  alertOverlay_->layoutIfNeeded();
}

// --- Status bar

void Window::setShowsStatusBar(bool shows) {
  showsStatusBar_ = shows;
  syncOverlays();
}

void Window::syncStatusBar() {
  if (!weak_from_this().lock()) return;
  const bool shown =
      showsStatusBar_ && visible_ && isKeyWindow() && !Application::sharedApplication()->isStatusBarHidden();
  if (!shown) {
    if (statusBarOverlay_) {
      statusBarOverlay_->removeFromSuperview();
      statusBarOverlay_.reset();
    }
    return;
  }
  if (!statusBarOverlay_) {
    statusBarOverlay_ = std::make_shared<StatusBarOverlay>(bounds().width());
    addSubview(statusBarOverlay_);
  }
  // Above every other view; the alert, when one shows, goes above it next.
  if (subviews().back() != statusBarOverlay_ &&
      !(alertOverlay_ && subviews().size() >= 2 && subviews()[subviews().size() - 2] == statusBarOverlay_))
    bringSubviewToFront(statusBarOverlay_);
  const Rect b = bounds();
  const Rect strip{b.origin.x, b.origin.y, b.width(), StatusBarOverlay::kHeight};
  // This runs before every frame, so the frame is set only when it differs.
  if (statusBarOverlay_->frame() != strip) statusBarOverlay_->setFrame(strip);
  auto& bar = static_cast<StatusBarOverlay&>(*statusBarOverlay_);
  bar.update();
  bar.layoutIfNeeded();
}

void Window::syncOverlays() {
  syncStatusBar();
  syncAlert();
}

// --- Frames

std::shared_ptr<GraphicsContext> Window::renderFrame() {
  // Overlays first, then the flush, so that changes the overlays make are part of this frame.
  syncOverlays();
  Transaction::flush();
  const Rect b = bounds();
  const double scale = Screen::mainScreen().scale();
  if (!frame_ || frame_->size() != b.size || frame_->scale() != scale) {
    frame_ = GraphicsContext::createBitmap(b.size, scale, true);
    if (!damage_) damage_ = std::make_unique<FrameDamage>();
    damage_->reset();
    // Cleared here as well, so that a failed allocation doesn't leave the previous frame's areas
    // behind. With frame_ null the next call tries again.
    frameDamage_.clear();
    if (!frame_) {
      log("*** Window: no frame buffer for bounds %@", b.description());
      return nullptr;
    }
  }
  const double now = currentMediaTime();
  // Maps window coordinates to buffer pixels: the bounds' origin moves to the corner before the
  // context's own scale applies. With an origin of (0, 20), the point (0, 20) lands at the top
  // left.
  const AffineTransform place = AffineTransform::translation(-b.origin.x, -b.origin.y).concat(frame_->ctm());
  frameDamage_ = damage_->update(*layer(), place, frame_->pixelWidth(), frame_->pixelHeight(), now);
  // The count and the next animation time are recorded even when nothing needs drawing; otherwise
  // needsFrame would go on answering true.
  frameChangeCount_ = Layer::changeCount();
  nextAnimationFrame_ = nextAnimationChange(*layer(), now);
  framed_ = true;
  if (frameDamage_.empty()) return frame_;
  // Only the damaged areas are drawn again; the rest of the buffer holds
  // the last frame's pixels.
  frame_->saveGState();
  frame_->clipToDeviceRects(frameDamage_);
  // An opaque background colour covers what the last frame left: the
  // window's, or that of a view over the whole window.
  auto coversAll = [&](const Layer& l, bool own) {
    const Color& background = l.backgroundColor();
    return background.space != Color::Space::Pattern && background.alpha >= 1 && l.opacity() >= 1 &&
           l.cornerRadius() <= 0 && !l.isHidden() && !l.mask() && !l.hasAnimations() &&
           (own || (l.transform().isIdentity() && l.frame().contains(b)));
  };
  bool covered = coversAll(*layer(), true);
  if (!covered && layer()->opacity() >= 1 && !layer()->isHidden() && !layer()->hasAnimations() && !layer()->mask() &&
      layer()->cornerRadius() <= 0)
    for (const auto& sub : layer()->sublayers())
      if (coversAll(*sub, false)) covered = true;
  // Clearing stays within the clip set above, so undamaged pixels survive. It comes before the
  // translation, hence the rectangle at zero.
  if (!covered) frame_->clearRect({0, 0, b.size.width, b.size.height});
  frame_->translateCTM(-b.origin.x, -b.origin.y);
  RenderOptions options{RenderOptions::Tiles::DrawInBackground};
  options.keepsUnchangedLayers = true;
  layer()->renderInContext(*frame_, options);
  frame_->restoreGState();
  return frame_;
}

bool Window::needsFrame() {
  syncOverlays();
  Transaction::flush();
  // A step due within a microsecond is due now: clocks count in nanoseconds
  // and steps fall between them.
  constexpr double kStepSlack = 1e-6;
  // True until a first frame is made. With a step due at 5.0000005 s and the clock at 5.0 s, the
  // slack makes it due now rather than costing another wait.
  return !framed_ || Layer::changeCount() != frameChangeCount_ ||
         currentMediaTime() + kStepSlack >= nextAnimationFrame_;
}

// Nothing is returned when no change is foreseen. With the minute turning in 12 s and an animation
// step in 0.016 s, the answer is 0.016; an overdue step gives 0.
std::optional<double> Window::secondsUntilChange() const {
  std::optional<double> due;
  if (statusBarOverlay_) due = static_cast<const StatusBarOverlay&>(*statusBarOverlay_).secondsUntilNextMinute();
  if (framed_ && std::isfinite(nextAnimationFrame_)) {
    const double step = std::max(0.0, nextAnimationFrame_ - currentMediaTime());
    due = due ? std::min(*due, step) : step;
  }
  return due;
}

// Draws the whole tree into a bitmap of its own, leaving the kept frame and its damage records
// untouched, so it can be called between frames.
ImagePtr Window::snapshot() {
  syncOverlays();
  Transaction::flush();
  const Rect b = bounds();
  auto context = GraphicsContext::createBitmap(b.size, Screen::mainScreen().scale(), true);
  if (!context) {
    log("*** Window: cannot draw a window of bounds %@", b.description());
    return nullptr;
  }
  context->translateCTM(-b.origin.x, -b.origin.y);
  layer()->renderInContext(*context);
  return GraphicsContext::takeImage(std::move(context));
}

// The error pointer may be null when the drawing fails; the result is then only false. Failures in
// writing are reported through writeFile.
bool Window::writePNG(const std::string& path, ErrorPtr* error) {
  ImagePtr image = snapshot();
  if (!image) {
    if (error)
      *error = Error::make(std::string(Image::kErrorDomain), Image::kErrorTooLarge, "The window cannot be drawn.");
    return false;
  }
  return FileManager::writeFile(path, image->PNGRepresentation(), true, error);
}

}  // namespace platform
