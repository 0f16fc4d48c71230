/*
 * Answers where a touch lies in a view's coordinates, picks an event's touches by view or
 * recogniser, and keeps the process's one first responder. Touches hold their window, view and
 * recognisers weakly, so each query locks them and passes over those that have gone.
 * becomeFirstResponder() makes the old responder resign before it fills the shared slot, and a
 * flag set around that call lets the two agree on whether the keyboard notifications go out. Touch
 * callbacks climb the responder chain one link at a time.
 */
#include "platform/ui/views/Touch.h"

#include <algorithm>

#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/views/GeometryValue.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/KeyInput.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/Window.h"

namespace platform {

ClassInfo& Touch::staticClassInfo() {
  static ClassInfo info("Touch", &Object::staticClassInfo());
  return info;
}

ClassInfo& Responder::staticClassInfo() {
  static ClassInfo info("Responder", &Object::staticClassInfo());
  return info;
}

// Both positions start equal, so a touch that has not moved yet shows no displacement.
Touch::Touch(const Passkey&, int identifier, const std::shared_ptr<Window>& window, const std::shared_ptr<View>& view,
             Point location, double timestamp, int tapCount)
    : identifier_(identifier),
      timestamp_(timestamp),
      tapCount_(tapCount),
      window_(window),
      view_(view),
      location_(location),
      previousLocation_(location) {}

// Once the window has gone the lock gives null, which convertPointFromView takes as the view's own
// window.
Point Touch::convert(Point inWindow, const View* view) const {
  if (!view) return inWindow;
  auto window = window_.lock();
  return view->convertPointFromView(inWindow, window.get());
}

Point Touch::locationInView(const View* view) const { return convert(location_, view); }

Point Touch::previousLocationInView(const View* view) const { return convert(previousLocation_, view); }

std::vector<std::shared_ptr<GestureRecognizer>> Touch::gestureRecognizers() const {
  std::vector<std::shared_ptr<GestureRecognizer>> out;
  for (const auto& w : recognizers_)
    if (auto r = w.lock()) out.push_back(r);
  return out;
}

// A null view matches the touches whose view has been destroyed.
TouchSet Event::touchesForView(const View* view) const {
  TouchSet out;
  for (const auto& t : touches_)
    if (t->view().get() == view) out.push_back(t);
  return out;
}

TouchSet Event::touchesForGestureRecognizer(const GestureRecognizer* recognizer) const {
  TouchSet out;
  for (const auto& t : touches_) {
    auto list = t->gestureRecognizers();
    // The list holds only living recognisers, so a null recogniser matches no touch.
    if (std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.get() == recognizer; })) out.push_back(t);
  }
  return out;
}

// --- The first responder

namespace {

// Held weakly: being first responder keeps nothing alive, and a destroyed one reads as none.
std::weak_ptr<Responder>& firstResponderSlot() {
  static std::weak_ptr<Responder> slot;
  return slot;
}

constexpr double kKeyboardHeight = 216;

void postKeyboard(bool show) {
  const Rect screen = Screen::mainScreen().bounds();
  // On a 320 by 480 screen the keyboard is up at y = 480 - 216 = 264 and down at y = 480, just
  // below the edge.
  const Rect up{0, screen.height() - kKeyboardHeight, screen.width(), kKeyboardHeight};
  const Rect down{0, screen.height(), screen.width(), kKeyboardHeight};
  DictionaryBuilder info;
  info.set(std::string(kKeyboardFrameBeginUserInfoKey), valueWithRect(show ? down : up));
  info.set(std::string(kKeyboardFrameEndUserInfoKey), valueWithRect(show ? up : down));
  info.set(std::string(kKeyboardAnimationDurationUserInfoKey), Value(0.25));
  info.set(std::string(kKeyboardAnimationCurveUserInfoKey), Value(7L));
  Dictionary userInfo = info.build();
  auto& center = NotificationCenter::defaultCenter();
  center.post(std::string(show ? kKeyboardWillShowNotification : kKeyboardWillHideNotification), {}, userInfo);
  center.post(std::string(show ? kKeyboardDidShowNotification : kKeyboardDidHideNotification), {}, userInfo);
}

// A new first responder that takes keys is taking over from an old one.
bool gHandingOver = false;

bool takesKeys(const Responder* r) { return dynamic_cast<const KeyInput*>(r) != nullptr; }

}  // namespace

std::shared_ptr<Responder> Responder::firstResponder() { return firstResponderSlot().lock(); }

bool Responder::isFirstResponder() const { return firstResponderSlot().lock().get() == this; }

// Moving between two responders that take keys posts nothing. From one that does not to one that
// does posts show here; the reverse posts hide from the old one's resignFirstResponder().
bool Responder::becomeFirstResponder() {
  auto me = std::static_pointer_cast<Responder>(std::const_pointer_cast<Object>(shared_from_this()));
  auto current = firstResponder();
  if (current == me) return true;
  if (!canBecomeFirstResponder()) return false;
  const bool keyboardWasUp = current && takesKeys(current.get());
  const bool keyboardUp = takesKeys(this);
  if (current) {
    // The old one resigns; the keyboard stays up when this one takes keys too.
    gHandingOver = keyboardUp;
    const bool resigned = current->resignFirstResponder();
    gHandingOver = false;
    // The slot must be empty by now: a callback during the resignation may have made another
    // responder first, and that one is kept.
    if (!resigned || firstResponder()) return false;
  }
  firstResponderSlot() = me;
  if (keyboardUp && !keyboardWasUp) postKeyboard(true);
  return true;
}

bool Responder::resignFirstResponder() {
  if (firstResponder().get() != this) return true;
  if (!canResignFirstResponder()) return false;
  // Emptied before the notifications, so their observers no longer find this responder as first.
  firstResponderSlot().reset();
  if (takesKeys(this) && !gHandingOver) postKeyboard(false);
  return true;
}

void Responder::touchesBegan(const TouchSet& touches, const Event& event) {
  // The chain ends at a responder whose nextResponder() is null; touches unhandled by then are
  // dropped.
  if (auto next = nextResponder()) next->touchesBegan(touches, event);
}

void Responder::touchesMoved(const TouchSet& touches, const Event& event) {
  if (auto next = nextResponder()) next->touchesMoved(touches, event);
}

void Responder::touchesEnded(const TouchSet& touches, const Event& event) {
  if (auto next = nextResponder()) next->touchesEnded(touches, event);
}

void Responder::touchesCancelled(const TouchSet& touches, const Event& event) {
  if (auto next = nextResponder()) next->touchesCancelled(touches, event);
}

}  // namespace platform
