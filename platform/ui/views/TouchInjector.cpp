#include "platform/ui/views/TouchInjector.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/KeyInput.h"

namespace platform {

namespace {
constexpr double kFrame = 1.0 / 60;
constexpr double kPress = 0.05;
constexpr double kBetweenTaps = 0.1;
constexpr double kFingerSpacing = 20;

// How far along the way from `from` to `to` (0 to 1) it first reaches the
// rectangle: 0 when it starts inside, none when it never does.
std::optional<double> entryAlong(const Rect& r, Point from, Point to) {
  double enter = 0, leave = 1;
  // Keeps the part of the way where p * t <= q.
  auto clip = [&](double p, double q) {
    if (p == 0) return q >= 0;
    const double t = q / p;
    if (p < 0) {
      enter = std::max(enter, t);
    } else {
      leave = std::min(leave, t);
    }
    return enter <= leave;
  };
  const double dx = to.x - from.x, dy = to.y - from.y;
  if (clip(-dx, from.x - r.origin.x) && clip(dx, r.origin.x + r.size.width - from.x) &&
      clip(-dy, from.y - r.origin.y) && clip(dy, r.origin.y + r.size.height - from.y))
    return enter;
  return std::nullopt;
}

// After a key: turns until the loop has nothing left to do now. A turn with
// nothing due still commits (its observers run before the wait), and what
// that commit queues or leaves open is for the next turn; so the loop has
// settled after a turn that found nothing once nothing is queued, no timer
// is due and no change waits for a commit, or else after two such turns in
// a row. At most the eight turns settle() runs.
void settleAfterKey() {
  RunLoop& loop = RunLoop::main();
  int idle = 0;
  for (int i = 0; i < 8 && idle < 2; ++i) {
    const RunResult r = loop.runMode(kDefaultRunLoopMode, std::chrono::milliseconds(0));
    idle = r == RunResult::TimedOut ? idle + 1 : 0;
    if (idle == 1 && !Transaction::hasUncommittedChanges() && !loop.hasWorkDue(kDefaultRunLoopMode)) return;
  }
}
}  // namespace

TouchInjector::TouchInjector(std::shared_ptr<Window> window, std::shared_ptr<VirtualClock> clock)
    : window_(std::move(window)), clock_(std::move(clock)) {}

void TouchInjector::send(const std::vector<TouchInput>& touches) {
  for (const auto& t : touches) {
    auto it = std::find_if(down_.begin(), down_.end(), [&](const auto& d) { return d.first == t.identifier; });
    if (t.phase == TouchPhase::Began) {
      if (it == down_.end()) down_.push_back({t.identifier, t.location});
    } else if (t.phase == TouchPhase::Ended || t.phase == TouchPhase::Cancelled) {
      if (it != down_.end()) down_.erase(it);
    } else if (it != down_.end()) {
      it->second = t.location;
    }
  }
  if (window_) window_->sendTouches(touches, currentMediaTime());
  settle();
}

void TouchInjector::down(int finger, Point location) { send({{finger, TouchPhase::Began, location}}); }

void TouchInjector::move(int finger, Point location) { send({{finger, TouchPhase::Moved, location}}); }

void TouchInjector::up(int finger) {
  auto it = std::find_if(down_.begin(), down_.end(), [&](const auto& d) { return d.first == finger; });
  Point at = it != down_.end() ? it->second : Point{};
  send({{finger, TouchPhase::Ended, at}});
}

void TouchInjector::cancel(int finger) {
  auto it = std::find_if(down_.begin(), down_.end(), [&](const auto& d) { return d.first == finger; });
  Point at = it != down_.end() ? it->second : Point{};
  send({{finger, TouchPhase::Cancelled, at}});
}

void TouchInjector::settle() {
  for (int i = 0; i < 8; ++i) RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::milliseconds(0));
}

void TouchInjector::wait(double seconds) {
  if (!clock_ || !std::isfinite(seconds) || seconds <= 0) {
    settle();
    return;
  }
  // Whole nanoseconds, so that many small steps add up to exactly the wait.
  const Clock::Duration total = Clock::seconds(seconds);
  const Clock::Duration frame = Clock::seconds(kFrame);
  Clock::Duration done{0};
  settle();
  while (done < total) {
    Clock::Duration step = std::min(frame, total - done);
    clock_->advance(step);
    done += step;
    settle();
  }
}

void TouchInjector::tap(Point location, int taps, int fingers) {
  fingers = std::max(1, fingers);
  for (int t = 0; t < taps; ++t) {
    if (t > 0) wait(kBetweenTaps);
    std::vector<TouchInput> downs, ups;
    for (int f = 0; f < fingers; ++f) {
      Point p{location.x + (f - (fingers - 1) / 2.0) * kFingerSpacing, location.y};
      downs.push_back({100 + f, TouchPhase::Began, p});
      ups.push_back({100 + f, TouchPhase::Ended, p});
    }
    send(downs);
    wait(kPress);
    send(ups);
  }
}

void TouchInjector::longPress(Point location, double seconds) {
  down(200, location);
  wait(seconds);
  up(200);
}

void TouchInjector::drag(Point from, Point to, double seconds, int steps, double rest) {
  steps = std::max(1, steps);
  auto along = [&](double f) { return Point{from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f}; };
  // A finger coming from beyond the window's edge touches it where its way
  // enters the window, at that moment; one whose way never does touches nothing.
  std::optional<double> entry = window_ ? entryAlong(window_->bounds(), from, to) : 0.0;
  if (!entry) {
    wait(seconds + rest);
    return;
  }
  int i = 1;
  double last = 0;
  if (*entry > 0) {
    while (i <= steps && static_cast<double>(i) / steps <= *entry) ++i;
    wait(seconds * *entry);
    last = *entry;
  }
  down(300, along(*entry));
  for (; i <= steps; ++i) {
    const double f = static_cast<double>(i) / steps;
    wait(last > 0 ? seconds * (f - last) : seconds / steps);
    last = f;
    move(300, along(f));
  }
  if (rest > 0) wait(rest);
  up(300);
}

void TouchInjector::pinch(Point center, double fromDistance, double toDistance, double seconds, int steps) {
  steps = std::max(1, steps);
  auto at = [&](double d) { return std::vector<Point>{{center.x - d / 2, center.y}, {center.x + d / 2, center.y}}; };
  auto p = at(fromDistance);
  send({{401, TouchPhase::Began, p[0]}, {402, TouchPhase::Began, p[1]}});
  for (int i = 1; i <= steps; ++i) {
    wait(seconds / steps);
    double d = fromDistance + (toDistance - fromDistance) * i / steps;
    p = at(d);
    send({{401, TouchPhase::Moved, p[0]}, {402, TouchPhase::Moved, p[1]}});
  }
  send({{401, TouchPhase::Ended, p[0]}, {402, TouchPhase::Ended, p[1]}});
}

// --- The keyboard

KeyboardInjector::KeyboardInjector(std::shared_ptr<Window> window, std::shared_ptr<VirtualClock> clock)
    : window_(window), clock_(std::move(window), std::move(clock)) {}

void KeyboardInjector::type(std::string_view text, double interval) {
  bool first = true;
  for (std::string_view key : splitCharacters(text)) {
    if (!first) clock_.wait(interval);
    first = false;
    if (window_) window_->insertText(key);
    settleAfterKey();
  }
}

void KeyboardInjector::deleteBackward(int times, double interval) {
  for (int i = 0; i < times; ++i) {
    if (i > 0) clock_.wait(interval);
    if (window_) window_->deleteBackward();
    settleAfterKey();
  }
}

void KeyboardInjector::pressReturn() {
  if (window_) window_->insertText("\n");
  settleAfterKey();
}

}  // namespace platform
