#include "platform/ui/views/Touch.h"

#include <algorithm>

#include "platform/ui/views/GestureRecognizer.h"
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

Touch::Touch(const Passkey&, int identifier, const std::shared_ptr<Window>& window, const std::shared_ptr<View>& view,
             Point location, double timestamp, int tapCount)
    : identifier_(identifier),
      timestamp_(timestamp),
      tapCount_(tapCount),
      window_(window),
      view_(view),
      location_(location),
      previousLocation_(location) {}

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
    if (std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.get() == recognizer; })) out.push_back(t);
  }
  return out;
}

void Responder::touchesBegan(const TouchSet& touches, const Event& event) {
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
