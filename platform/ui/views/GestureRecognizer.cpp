/*
 * Feeds touches to gesture recognisers, settles which of the competing ones win, and implements
 * taps, long presses, pans, pinches and rotations. The shared arena lists the active recognisers
 * and hands each its own touches; the recogniser judges them and asks for a new state through
 * setState. A first recognition passes requestRecognition, which may park it in pending_ until
 * other recognisers fail, and commitRecognition, which asks the delegate and the touched views,
 * then stops rivals and runs the actions. Finished recognisers keep their state until forget has
 * taken their touches away and cleanup resets them.
 */
#include "platform/ui/views/GestureRecognizer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/core/NeverDestroyed.h"
#include "platform/layers/MediaTiming.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/Window.h"
#include "platform/ui/views/internal/GestureArena.h"

namespace platform {

using S = GestureRecognizerState;

namespace {

double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Lifted touches stay in a recogniser's list until forget runs, so handlers filter by phase to
// learn which fingers are still down.
bool live(const TouchPtr& t) { return t->phase() != TouchPhase::Ended && t->phase() != TouchPhase::Cancelled; }

TouchSet liveTouches(const TouchSet& touches) {
  TouchSet out;
  for (const auto& t : touches)
    if (live(t)) out.push_back(t);
  return out;
}

bool contains(const TouchSet& set, const Touch* t) {
  return std::any_of(set.begin(), set.end(), [&](const TouchPtr& x) { return x.get() == t; });
}

bool requiresFailureOf(const GestureRecognizer& other, const auto& list) {
  // The list holds weak pointers; an expired entry locks to null and so matches nothing.
  return std::any_of(list.begin(), list.end(), [&](const auto& w) { return w.lock().get() == &other; });
}

// A vector in window coordinates as seen in a view.
Point vectorInView(Point from, Point to, const View* view) {
  if (!view) return {to.x - from.x, to.y - from.y};
  // Converting both ends and subtracting cancels the view's offset and leaves its scale and
  // rotation. For a view moved by (100, 50), window points (110, 60) and (130, 60) become (10, 10)
  // and (30, 10), a vector of (20, 0).
  Point a = view->convertPointFromView(from, nullptr);
  Point b = view->convertPointFromView(to, nullptr);
  return {b.x - a.x, b.y - a.y};
}

}  // namespace

ClassInfo& GestureRecognizer::staticClassInfo() {
  // A function-local static is built on first use, and naming the parent's function here makes
  // sure the parent's info exists first.
  static ClassInfo info("GestureRecognizer", &Object::staticClassInfo());
  return info;
}
ClassInfo& TapGestureRecognizer::staticClassInfo() {
  static ClassInfo info("TapGestureRecognizer", &GestureRecognizer::staticClassInfo());
  return info;
}
ClassInfo& LongPressGestureRecognizer::staticClassInfo() {
  static ClassInfo info("LongPressGestureRecognizer", &GestureRecognizer::staticClassInfo());
  return info;
}
ClassInfo& PanGestureRecognizer::staticClassInfo() {
  static ClassInfo info("PanGestureRecognizer", &GestureRecognizer::staticClassInfo());
  return info;
}
ClassInfo& PinchGestureRecognizer::staticClassInfo() {
  static ClassInfo info("PinchGestureRecognizer", &GestureRecognizer::staticClassInfo());
  return info;
}
ClassInfo& RotationGestureRecognizer::staticClassInfo() {
  static ClassInfo info("RotationGestureRecognizer", &GestureRecognizer::staticClassInfo());
  return info;
}

// --- The arena -------------------------------------------------------------------

GestureArena& GestureArena::shared() {
  static NeverDestroyed<GestureArena> arena;
  return *arena;
}

bool GestureArena::isActive(const GestureRecognizer* recognizer) const {
  return std::any_of(active.begin(), active.end(), [&](const auto& r) { return r.get() == recognizer; });
}

// Links both ways: the recogniser lists the touch, and the touch lists the recogniser. Only the
// active list is guarded against duplicates, so a pair must be joined once; a touch listed twice
// would count double in the centroid.
void GestureArena::join(const std::shared_ptr<GestureRecognizer>& recognizer, const TouchPtr& touch) {
  if (!isActive(recognizer.get())) active.push_back(recognizer);
  recognizer->touches_.push_back(touch);
  touch->recognizers_.push_back(recognizer);
}

void GestureArena::deliver(const TouchSet& began, const TouchSet& moved, const TouchSet& ended,
                           const TouchSet& cancelled, const Event& event) {
  // Handlers can change the active list, for instance by detaching a recogniser, so the loop walks
  // a copy that also keeps each one alive.
  auto recognizers = active;
  for (auto& r : recognizers) deliver(began, moved, ended, cancelled, event, r);
}

void GestureArena::deliver(const TouchSet& began, const TouchSet& moved, const TouchSet& ended,
                           const TouchSet& cancelled, const Event& event, const std::shared_ptr<GestureRecognizer>& r) {
  auto mine = [&](const TouchSet& set) {
    TouchSet out;
    for (const auto& t : set)
      if (contains(r->touches_, t.get())) out.push_back(t);
    return out;
  };
  TouchSet b = mine(began), m = mine(moved), e = mine(ended), c = mine(cancelled);
  if (b.empty() && m.empty() && e.empty() && c.empty()) return;
  if (!r->touches_.empty()) r->lastLocation_ = GestureRecognizer::centroid(r->touches_);
  // Asked again before every handler, because the one before may have ended the gesture: a tap
  // that fails in touchesBegan gets no touchesEnded from the same delivery.
  auto done = [&] { return r->state_ == S::Ended || r->state_ == S::Cancelled || r->state_ == S::Failed; };
  if (!b.empty() && !done()) r->touchesBegan(b, event);
  if (!m.empty() && !done()) r->touchesMoved(m, event);
  if (!e.empty() && !done()) r->touchesEnded(e, event);
  if (!c.empty() && !done()) r->touchesCancelled(c, event);
}

void GestureArena::forget(const TouchSet& lifted) {
  for (const auto& t : lifted)
    for (auto& w : t->recognizers_)
      if (auto r = w.lock()) {
        // The centroid is saved before the touch goes, so that locationInView still has an answer
        // once the list is empty.
        if (!r->touches_.empty() && contains(r->touches_, t.get()))
          r->lastLocation_ = GestureRecognizer::centroid(r->touches_);
        r->touches_.erase(std::remove(r->touches_.begin(), r->touches_.end(), t), r->touches_.end());
      }
}

void GestureArena::cleanup() {
  auto recognizers = active;
  for (auto& r : recognizers) {
    // A recogniser whose view is gone takes part in nothing more.
    if (!r->view() && r->touches_.empty()) {
      active.erase(std::remove(active.begin(), active.end(), r), active.end());
      r->resetAll();
      continue;
    }
    // A recogniser whose view left the window of its touches gives up.
    if (!r->touches_.empty()) {
      auto view = r->view();
      auto window = r->touches_.front()->window();
      // Only the first touch's window is compared. A begun gesture is cancelled and its actions
      // hear of it; one still possible fails silently. Either way the touches are then unlinked on
      // both sides, so the check below can retire the recogniser.
      if (!view || !window || view->window() != window) {
        if (r->state_ == S::Began || r->state_ == S::Changed) {
          r->state_ = S::Cancelled;
          r->fire();
        } else if (r->state_ == S::Possible) {
          r->fail();
        }
        for (auto& t : r->touches_) {
          auto& list = t->recognizers_;
          list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& w) { return w.lock() == r; }),
                     list.end());
        }
        r->touches_.clear();
      }
    }
    const bool over = r->state_ == S::Ended || r->state_ == S::Cancelled || r->state_ == S::Failed;
    // Having no touches is not enough to be idle. A double tap between its taps has a timer
    // running, and a recogniser waiting for another to fail has pending_ set; resetting either
    // would lose the gesture.
    const bool idle = r->state_ == S::Possible && !r->pending_ && !r->timer_;
    if (r->touches_.empty() && (over || idle)) {
      active.erase(std::remove(active.begin(), active.end(), r), active.end());
      r->resetAll();
    }
  }
}

// One side's consent is enough, given by its own list or by its delegate. The lists are asked
// first, so a delegate is only called when neither names the other.
bool GestureArena::simultaneous(GestureRecognizer& a, GestureRecognizer& b) {
  auto partner = [](GestureRecognizer& x, GestureRecognizer& y) {
    return std::any_of(x.simultaneous_.begin(), x.simultaneous_.end(),
                       [&](const auto& w) { return w.lock().get() == &y; });
  };
  if (partner(a, b) || partner(b, a)) return true;
  if (auto d = a.delegate(); d && d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(a, b))
    return true;
  if (auto d = b.delegate(); d && d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(b, a))
    return true;
  return false;
}

// Runs after the winner's state_ is set and before its actions fire, so rivals are settled first.
// A copy of the list is walked because failing one recogniser can start another that waited for
// it.
void GestureArena::recognized(GestureRecognizer& recognizer) {
  auto recognizers = active;
  for (auto& other : recognizers) {
    if (other.get() == &recognizer) continue;
    // A recogniser that needed the winner to fail loses even when they share no touch. fail()
    // leaves it alone if it is past Possible.
    if (requiresFailureOf(recognizer, other->requiredToFail_)) {
      other->fail();
      continue;
    }
    bool shares = std::any_of(recognizer.touches_.begin(), recognizer.touches_.end(),
                              [&](const TouchPtr& t) { return contains(other->touches_, t.get()); });
    if (!shares || simultaneous(recognizer, *other)) continue;
    if (other->state_ == S::Possible) {
      other->fail();
    } else if (other->state_ == S::Began || other->state_ == S::Changed) {
      other->state_ = S::Cancelled;
      other->fire();
    }
  }
}

void GestureArena::failed(GestureRecognizer& recognizer) {
  auto recognizers = active;
  for (auto& waiter : recognizers) {
    // The parked request is made again from the start, as other requirements may still be open.
    // With a single tap waiting for a double tap, the double tap's timer runs out, it fails, and
    // the single tap's stored Ended goes through here.
    if (!waiter->pending_ || !requiresFailureOf(recognizer, waiter->requiredToFail_)) continue;
    S wanted = *waiter->pending_;
    waiter->pending_.reset();
    waiter->requestRecognition(wanted);
  }
}

void GestureArena::cancelTouchesInViews(GestureRecognizer& recognizer) {
  auto touches = recognizer.touches_;
  for (auto& t : touches) {
    if (t->cancelledForView_) continue;
    // Set before the view is called and never cleared here, so a second recogniser winning the
    // same touch does not cancel it twice. A touch its view never received gets the mark but no
    // call.
    t->cancelledForView_ = true;
    if (!t->deliveredToView_) continue;
    auto view = t->view();
    auto window = t->window();
    if (!view || !window) continue;
    Event event(GestureRecognizer::now(), window->activeTouches());
    view->touchesCancelled({t}, event);
  }
}

// --- GestureRecognizer ------------------------------------------------------------

GestureRecognizer::~GestureRecognizer() {
  if (timer_) timer_->invalidate();
}

// Timers run on the media clock too, and velocityInView compares this time with event timestamps,
// so events must be stamped on the same clock.
double GestureRecognizer::now() { return currentMediaTime(); }

void GestureRecognizer::addAction(Action action) {
  if (action) actions_.push_back(std::move(action));
}

void GestureRecognizer::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (enabled) return;
  auto keep = std::static_pointer_cast<GestureRecognizer>(weak_from_this().lock());
  if (state_ == S::Began || state_ == S::Changed) {
    state_ = S::Cancelled;
    // An inactive recogniser is not failed: cleanup resets only those in the active list, so it
    // would stay Failed.
    fire();
  } else if (state_ == S::Possible && GestureArena::shared().isActive(this)) {
    fail();
  }
}

void GestureRecognizer::requireGestureRecognizerToFail(const std::shared_ptr<GestureRecognizer>& other) {
  // Requiring itself would leave a recogniser waiting for its own failure, as it is active and
  // Possible when it asks.
  if (other && other.get() != this) requiredToFail_.push_back(other);
}

void GestureRecognizer::allowSimultaneousRecognition(const std::shared_ptr<GestureRecognizer>& other) {
  if (other && other.get() != this) simultaneous_.push_back(other);
}

Point GestureRecognizer::centroid(const TouchSet& touches) {
  if (touches.empty()) return {};
  Point sum;
  for (const auto& t : touches) {
    sum.x += t->location_.x;
    sum.y += t->location_.y;
  }
  // For touches at (10, 20) and (30, 40) this gives (20, 30); the empty set was answered above,
  // before it could divide by zero.
  return {sum.x / touches.size(), sum.y / touches.size()};
}

Point GestureRecognizer::locationInView(const View* view) const {
  Point inWindow = touches_.empty() ? lastLocation_ : centroid(touches_);
  return view ? view->convertPointFromView(inWindow, nullptr) : inWindow;
}

Point GestureRecognizer::locationOfTouch(size_t index, const View* view) const {
  if (index >= touches_.size()) {
    log("*** GestureRecognizer: no touch at index %zu", index);
    return {};
  }
  return touches_[index]->locationInView(view);
}

void GestureRecognizer::touchesBegan(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesMoved(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesEnded(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {}

void GestureRecognizer::setState(GestureRecognizerState state) {
  auto keep = std::static_pointer_cast<GestureRecognizer>(weak_from_this().lock());
  // A state is a request here, not an assignment. From Possible, Began and Ended go through
  // recognition, and a request already pending blocks a second; Cancelled counts as failure. Once
  // begun, only Changed, Ended and Cancelled have an effect, and each runs the actions.
  switch (state) {
    case S::Possible: return;  // only the end of the gesture makes it possible again
    case S::Began:
      if (state_ == S::Possible && !pending_) requestRecognition(S::Began);
      return;
    case S::Changed:
      if (state_ == S::Began || state_ == S::Changed) {
        state_ = S::Changed;
        fire();
      }
      return;
    case S::Ended:
      if (state_ == S::Possible) {
        if (!pending_) requestRecognition(S::Ended);
      } else if (state_ == S::Began || state_ == S::Changed) {
        state_ = S::Ended;
        fire();
      }
      return;
    case S::Cancelled:
      if (state_ == S::Began || state_ == S::Changed) {
        state_ = S::Cancelled;
        fire();
      } else if (state_ == S::Possible) {
        fail();
      }
      return;
    case S::Failed:
      if (state_ == S::Possible) fail();
      return;
  }
}

void GestureRecognizer::requestRecognition(GestureRecognizerState state) {
  auto& arena = GestureArena::shared();
  if (!enabled_ || !view()) {
    fail();
    return;
  }
  bool waiting = false;
  for (auto& w : requiredToFail_) {
    auto other = w.lock();
    if (!other) continue;
    // A required recogniser that has recognised makes this one fail at once. One still Possible
    // holds it up only while active, since an inactive one has no touches to decide on; Failed and
    // Cancelled ones are no obstacle.
    switch (other->state_) {
      case S::Possible:
        if (arena.isActive(other.get())) waiting = true;
        break;
      case S::Began:
      case S::Changed:
      case S::Ended: fail(); return;
      default: break;
    }
  }
  if (waiting) {
    // state_ stays Possible while parked. GestureArena::failed picks the request up again, and
    // GestureArena::recognized fails this recogniser if the other one wins.
    pending_ = state;
    return;
  }
  commitRecognition(state);
}

void GestureRecognizer::commitRecognition(GestureRecognizerState state) {
  pending_.reset();
  auto self = std::static_pointer_cast<GestureRecognizer>(weak_from_this().lock());
  if (auto d = delegate_.lock(); d && !d->gestureRecognizerShouldBegin(*this)) {
    fail();
    return;
  }
  // The views the touches came down in may keep them (controls and single taps).
  auto own = view();
  // A touch's view is asked only if it is not the recogniser's own. So a single tap on a container
  // fails when the finger came down in a Control inside it, while a pan there may begin.
  for (auto& t : touches_)
    if (auto hit = t->view(); hit && hit != own && !hit->gestureRecognizerShouldBegin(*this)) {
      fail();
      return;
    }
  // Set before the arena is told: failing a rival can wake a waiting recogniser, whose
  // requestRecognition must already see this one as recognised.
  state_ = state;
  cancelTimer();
  GestureArena::shared().recognized(*this);
  if (cancelsTouchesInView_) GestureArena::shared().cancelTouchesInViews(*this);
  fire();
}

void GestureRecognizer::fail() {
  if (state_ != S::Possible) return;
  auto keep = std::static_pointer_cast<GestureRecognizer>(weak_from_this().lock());
  pending_.reset();
  cancelTimer();
  // The state must be Failed before the arena retries the waiters, because they read it. Actions
  // are not run for a failure.
  state_ = S::Failed;
  GestureArena::shared().failed(*this);
}

void GestureRecognizer::fire() {
  auto keep = std::static_pointer_cast<GestureRecognizer>(weak_from_this().lock());
  // Actions may register further actions while running, so the loop uses a copy; additions are
  // heard from the next call on.
  auto actions = actions_;
  for (auto& action : actions) action(*this);
}

void GestureRecognizer::resetAll() {
  state_ = S::Possible;
  pending_.reset();
  cancelTimer();
  // Clears only the recogniser's side of the link, so callers first take it off the lists of any
  // touches it still holds.
  touches_.clear();
  reset();
}

void GestureRecognizer::detachFromView() {
  auto& arena = GestureArena::shared();
  // A gesture in progress stops here without a last call to its actions.
  for (auto& t : touches_) {
    auto& list = t->recognizers_;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& w) { return w.lock().get() == this; }),
               list.end());
  }
  auto self = std::static_pointer_cast<GestureRecognizer>(weak_from_this().lock());
  arena.active.erase(std::remove(arena.active.begin(), arena.active.end(), self), arena.active.end());
  resetAll();
  view_.reset();
}

void GestureRecognizer::scheduleTimer(double seconds, std::function<void()> fn) {
  // There is one timer per recogniser, so a new wait replaces the old one.
  cancelTimer();
  std::weak_ptr<GestureRecognizer> weak = std::static_pointer_cast<GestureRecognizer>(weak_from_this().lock());
  timer_ = RunLoop::main().performAfter(
      Clock::seconds(seconds),
      [weak, fn = std::move(fn)] {
        // The callers' functions capture a bare this. The lock guards them: it skips the call once
        // the recogniser is gone and keeps it alive during the call.
        auto r = weak.lock();
        if (!r) return;
        // Dropped before fn runs, so that fn may set a new timer and cleanup does not take the
        // spent one for a wait still going on.
        r->timer_.reset();
        fn();
        // No touch event need follow a timer. When a double tap's wait runs out with no finger
        // down, this retires the failed recogniser.
        GestureArena::shared().cleanup();
      },
      mediaClock());
}

void GestureRecognizer::cancelTimer() {
  if (timer_) {
    timer_->invalidate();
    timer_.reset();
  }
}

// --- Taps -------------------------------------------------------------------------

void TapGestureRecognizer::touchesBegan(const TouchSet& touches, const Event&) {
  if (down_.empty()) {
    // A new tap: the wait for it is over.
    cancelTimer();
    // Measured from the first tap of the series rather than the last, so small shifts from tap to
    // tap cannot add up.
    if (taps_ > 0 && firstTap_ && distance(centroid(touches), *firstTap_) > kMaximumTapDistance) {
      setState(S::Failed);
      return;
    }
    tapStart_ = now();
    fingersThisTap_ = 0;
  }
  for (const auto& t : touches) down_.push_back({t.get(), t->locationInView(nullptr)});
  // Keeps the most fingers down at one time, since they may land and lift one by one. For a
  // two-finger tap it goes 1, 2 and stays 2 as they lift. Too many fail at once; too few are only
  // noticed at the end.
  fingersThisTap_ = std::max(fingersThisTap_, down_.size());
  if (fingersThisTap_ > touchesRequired_) setState(S::Failed);
}

void TapGestureRecognizer::touchesMoved(const TouchSet& touches, const Event&) {
  for (const auto& t : touches)
    for (const auto& d : down_)
      if (d.touch == t.get() && distance(t->locationInView(nullptr), d.start) > kAllowableMovement) {
        setState(S::Failed);
        return;
      }
}

void TapGestureRecognizer::touchesEnded(const TouchSet& touches, const Event&) {
  Point where = centroid(touches);
  for (const auto& t : touches)
    down_.erase(std::remove_if(down_.begin(), down_.end(), [&](const Down& d) { return d.touch == t.get(); }),
                down_.end());
  // The tap is judged only when its last finger lifts.
  if (!down_.empty()) return;
  if (fingersThisTap_ != touchesRequired_ || now() - tapStart_ > kMaximumPressDuration) {
    setState(S::Failed);
    return;
  }
  if (!firstTap_) firstTap_ = where;
  ++taps_;
  // With two taps required, the first leaves taps_ at 1 and starts the wait. A new touch in time
  // stops the timer, and the second lift brings taps_ to 2 and ends the gesture.
  if (taps_ >= tapsRequired_) {
    setState(S::Ended);
  } else {
    scheduleTimer(kMaximumTapInterval, [this] { setState(S::Failed); });
  }
}

void TapGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) { setState(S::Failed); }

void TapGestureRecognizer::reset() {
  taps_ = 0;
  fingersThisTap_ = 0;
  down_.clear();
  firstTap_.reset();
}

// --- Long presses -------------------------------------------------------------------

void LongPressGestureRecognizer::touchesBegan(const TouchSet&, const Event&) {
  TouchSet fingers = liveTouches(this->touches());
  if (state() != S::Possible) return;
  if (fingers.size() > touchesRequired_) {
    setState(S::Failed);
    return;
  }
  // waiting_ keeps a later touch from restarting the countdown, which begins once the required
  // number of fingers is down.
  if (fingers.size() == touchesRequired_ && !waiting_) {
    start_ = centroid(fingers);
    waiting_ = true;
    scheduleTimer(minimumPressDuration_, [this] {
      waiting_ = false;
      setState(S::Began);
    });
  }
}

void LongPressGestureRecognizer::touchesMoved(const TouchSet&, const Event&) {
  if (state() == S::Possible) {
    // Movement is limited only until the press begins; afterwards the fingers may go anywhere and
    // each move reports Changed.
    if (distance(centroid(liveTouches(this->touches())), start_) > allowableMovement_) setState(S::Failed);
  } else {
    setState(S::Changed);
  }
}

void LongPressGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
  if (state() == S::Possible) {
    setState(S::Failed);
  } else if (liveTouches(this->touches()).size() < touchesRequired_) {
    setState(S::Ended);
  }
}

void LongPressGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {
  setState(state() == S::Possible ? S::Failed : S::Cancelled);
}

// A failure cancels the timer without running its function, which is the other place that clears
// the flag; left set, it would block the next countdown.
void LongPressGestureRecognizer::reset() { waiting_ = false; }

// --- Pans -----------------------------------------------------------------------------

bool PanGestureRecognizer::acceptsNewTouch() const {
  return (state() == S::Possible || state() == S::Began || state() == S::Changed) &&
         liveTouches(this->touches()).size() < maximumTouches_;
}

void PanGestureRecognizer::rebase(Point before) {
  TouchSet fingers = liveTouches(this->touches());
  if (fingers.empty()) return;
  Point after = centroid(fingers);
  // A finger joining or leaving makes the centroid jump, and moving the start and the samples by
  // the same amount hides that. With the start at x 0 and a finger at 30, a second at 90 moves the
  // centroid to 60 and the start to 30: the translation stays 30.
  Point shift{after.x - before.x, after.y - before.y};
  start_.x += shift.x;
  start_.y += shift.y;
  for (auto& s : samples_) {
    s.centroid.x += shift.x;
    s.centroid.y += shift.y;
  }
}

void PanGestureRecognizer::sample(double time) {
  TouchSet fingers = liveTouches(this->touches());
  if (fingers.empty()) return;
  // Samples more than 0.1 seconds older than the newest are dropped, but two are kept. After times
  // 0, 0.05, 0.12 and 0.2, the last two remain.
  samples_.push_back({time, centroid(fingers)});
  while (samples_.size() > 2 && samples_.front().time < time - 0.1) samples_.erase(samples_.begin());
}

void PanGestureRecognizer::touchesBegan(const TouchSet& touches, const Event& event) {
  TouchSet before;
  // The list already includes the new fingers, so they are left out to find the centroid as it was
  // before they landed.
  for (const auto& t : liveTouches(this->touches()))
    if (!contains(touches, t.get())) before.push_back(t);
  if (before.empty()) {
    start_ = centroid(liveTouches(this->touches()));
    samples_.clear();
    sample(event.timestamp());
  } else {
    rebase(centroid(before));
  }
}

void PanGestureRecognizer::touchesMoved(const TouchSet&, const Event& event) {
  // Sampled before the state changes, so that actions run by setState read an up-to-date velocity.
  sample(event.timestamp());
  TouchSet fingers = liveTouches(this->touches());
  if (state() == S::Possible) {
    // start_ is not moved when the pan begins, so the first translation includes the distance
    // covered to get here.
    if (fingers.size() >= minimumTouches_ && distance(centroid(fingers), start_) > kHysteresis) setState(S::Began);
  } else {
    setState(S::Changed);
  }
}

void PanGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
  TouchSet all = this->touches();
  TouchSet fingers = liveTouches(all);
  if (fingers.size() < minimumTouches_) {
    setState(state() == S::Possible ? S::Failed : S::Ended);
    return;
  }
  // The lifted finger is still in the full list, which gives the centroid from before it left.
  rebase(centroid(all));
}

void PanGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {
  setState(state() == S::Possible ? S::Failed : S::Cancelled);
}

void PanGestureRecognizer::reset() { samples_.clear(); }

Point PanGestureRecognizer::translationInView(const View* view) const {
  TouchSet fingers = liveTouches(this->touches());
  // When the last finger has lifted, its final position stands in, so an action run for Ended
  // still reads the whole translation.
  Point current = fingers.empty() ? locationInView(nullptr) : centroid(fingers);
  return vectorInView(start_, current, view);
}

void PanGestureRecognizer::setTranslation(Point translation, const View* view) {
  TouchSet fingers = liveTouches(this->touches());
  Point current = fingers.empty() ? locationInView(nullptr) : centroid(fingers);
  // The translation's vector in window coordinates.
  Point inWindow = translation;
  if (view) {
    Point a = view->convertPointToView({0, 0}, nullptr);
    Point b = view->convertPointToView(translation, nullptr);
    inWindow = {b.x - a.x, b.y - a.y};
  }
  // Picks the start from which translationInView gives the wanted vector. At (150, 80), setting
  // zero moves the start there, and a move to (155, 80) then reads (5, 0). The samples are
  // untouched, so the velocity does not change.
  start_ = {current.x - inWindow.x, current.y - inWindow.y};
}

Point PanGestureRecognizer::velocityInView(const View* view) const {
  if (samples_.size() < 2) return {};
  const Sample& last = samples_.back();
  if (now() - last.time > 0.05) return {};  // the fingers rest
  const Sample* first = &samples_.front();
  // Two samples are kept however old, so the first may lie too far back; the search takes the
  // earliest within 0.1 seconds of the last. With x at 0, 10 and 24 at times 1.00, 1.05 and 1.08,
  // the speed is 24 / 0.08 = 300 points per second.
  for (const auto& s : samples_)
    if (s.time >= last.time - 0.1) {
      first = &s;
      break;
    }
  double dt = last.time - first->time;
  // Reached with zero when the last sample is the only one in range, or when timestamps coincide.
  if (dt <= 0) return {};
  Point v = vectorInView(first->centroid, last.centroid, view);
  return {v.x / dt, v.y / dt};
}

// --- Two fingers: pinches and rotations ------------------------------------------------

bool TwoFingerGestureRecognizer::acceptsNewTouch() const {
  // No finger joins once the gesture is recognised or waiting on another, so the measured pair is
  // not extended midway.
  return state() == S::Possible && !isWaitingForFailure() && liveTouches(this->touches()).size() < 2;
}

std::optional<double> TwoFingerGestureRecognizer::current() const {
  TouchSet fingers = liveTouches(this->touches());
  if (fingers.size() < 2) return std::nullopt;
  return measure(fingers[0]->locationInView(nullptr), fingers[1]->locationInView(nullptr));
}

double TwoFingerGestureRecognizer::value() const {
  // Until two fingers are down there is no measurement, so the answer is what setValue stored or
  // the subclass's initial value.
  if (start_) return value_;
  return base_ ? *base_ : initialValue();
}

void TwoFingerGestureRecognizer::setValue(double value) {
  if (!std::isfinite(value)) return;
  auto now = current();
  // During a gesture the base is worked back so that the present finger position yields the given
  // value. For a rotation started at 0 and now at 0.5, setting 0 makes the base -0.5, and a turn
  // to 0.7 then reads 0.2.
  base_ = start_ && now ? baseFor(value, *now, *start_) : value;
  value_ = value;
}

void TwoFingerGestureRecognizer::touchesBegan(const TouchSet&, const Event& event) {
  if (start_) return;
  if (auto now = current()) {
    start_ = now;
    // A value set before the second finger landed is kept as the base.
    if (!base_) base_ = initialValue();
    value_ = *base_;
    lastTime_ = event.timestamp();
  }
}

void TwoFingerGestureRecognizer::touchesMoved(const TouchSet&, const Event& event) {
  auto now = current();
  if (!start_ || !now) return;
  const double value = valueFor(*now, *start_, *base_);
  if (!std::isfinite(value)) return;
  const double dt = event.timestamp() - lastTime_;
  // Rate over the latest step only; events with the same timestamp keep the previous rate instead
  // of dividing by zero.
  if (dt > 0) velocity_ = (value - value_) / dt;
  value_ = value;
  lastTime_ = event.timestamp();
  if (state() == S::Possible) {
    // value_ is already up to date here, so the first action sees the change made while still
    // below the threshold.
    if (beyondHysteresis(*now, *start_)) setState(S::Began);
  } else {
    setState(S::Changed);
  }
}

void TwoFingerGestureRecognizer::touchesEnded(const TouchSet&, const Event&) {
  if (liveTouches(this->touches()).size() >= 2) return;
  // value_ and velocity_ are left alone until reset, so the action for Ended can read the final
  // ones.
  setState(state() == S::Possible ? S::Failed : S::Ended);
}

void TwoFingerGestureRecognizer::touchesCancelled(const TouchSet&, const Event&) {
  setState(state() == S::Possible ? S::Failed : S::Cancelled);
}

void TwoFingerGestureRecognizer::reset() {
  start_.reset();
  base_.reset();
  value_ = initialValue();
  lastTime_ = 0;
  velocity_ = 0;
}

double PinchGestureRecognizer::measure(Point a, Point b) const { return distance(a, b); }

bool PinchGestureRecognizer::beyondHysteresis(double now, double start) const {
  // Compares the change in finger distance itself, not a ratio, and works for spreading and
  // closing alike.
  return std::fabs(now - start) > kHysteresis;
}

double RotationGestureRecognizer::measure(Point a, Point b) const { return std::atan2(b.y - a.y, b.x - a.x); }

double RotationGestureRecognizer::valueFor(double now, double start, double base) const {
  // atan2 jumps by a full turn at the half-turn mark, and remainder folds the difference into half
  // a turn either way. From 3.1 to -3.1 the raw change is -6.2, but the fingers turned by about
  // 0.08.
  return base + std::remainder(now - start, 2 * std::numbers::pi);
}

double RotationGestureRecognizer::baseFor(double value, double now, double start) const {
  // The inverse of valueFor: it must fold the angle in the same way, or the value set would not be
  // the one read back.
  return value - std::remainder(now - start, 2 * std::numbers::pi);
}

bool RotationGestureRecognizer::beyondHysteresis(double now, double start) const {
  return std::fabs(std::remainder(now - start, 2 * std::numbers::pi)) > kHysteresis;
}

}  // namespace platform
