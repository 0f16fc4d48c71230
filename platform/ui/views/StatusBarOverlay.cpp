/*
 * Shows the media clock's time and a network spinner in a strip that ignores touches. The subviews
 * are made on demand by whichever comes first, update or layoutSubviews. Each update compares the
 * clock with the minute last written and formats the time only outside that range;
 * secondsUntilNextMinute reads the same range. The time zone is shared by all bars, and each
 * notices a change at its next update.
 */
#include "platform/ui/views/StatusBarOverlay.h"

#include <algorithm>
#include <cmath>

#include "platform/layers/MediaTiming.h"
#include "platform/text/DateFormatter.h"
#include "platform/ui/Application.h"

namespace platform {

namespace {
std::string& zoneSlot() {
  static std::string zone;
  return zone;
}
constexpr double kSpinnerInset = 6;
constexpr double kSpinnerSide = 14;
}  // namespace

ClassInfo& StatusBarOverlay::staticClassInfo() {
  static ClassInfo info("StatusBarOverlay", &View::staticClassInfo());
  return info;
}

StatusBarOverlay::StatusBarOverlay(double width) : View(Rect(0, 0, width, kHeight)) {
  setBackgroundColor(Color::withWhite(0.97f, 1));
  setUserInteractionEnabled(false);
  setAutoresizingMask(kAutoresizingFlexibleWidth);
  setNeedsLayout();
}

// Defined here because the header only declares DateFormatter, and destroying the unique_ptr needs
// the complete type.
StatusBarOverlay::~StatusBarOverlay() = default;

void StatusBarOverlay::build() {
  time_ = std::make_shared<Label>();
  time_->setFont(Font::boldSystemFont(12));
  time_->setTextAlignment(TextAlignment::Center);
  addSubview(time_);
  spinner_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
  addSubview(spinner_);
}

void StatusBarOverlay::setTimeZone(std::string zone) { zoneSlot() = std::move(zone); }

const std::string& StatusBarOverlay::timeZone() { return zoneSlot(); }

void StatusBarOverlay::update() {
  if (!time_) build();
  if (!formatter_ || formatterZone_ != timeZone()) {
    formatterZone_ = timeZone();
    // The seconds too, to know when the minute shown ends.
    formatter_ = std::make_unique<DateFormatter>("HH:mm:ss", "en_US_POSIX", formatterZone_);
    // An empty range contains no time, so the check below fails and the text is written in the new
    // zone at once.
    minuteStart_ = minuteEnd_ = 0;
  }
  // The text changes once a minute: written again only when the clock
  // leaves the minute last written (or goes back).
  const double now = mediaClock()->date().secondsSince1970();
  // Written as a negation so that a NaN clock value enters the branch too, as comparisons with NaN
  // are false.
  if (!(now >= minuteStart_ && now < minuteEnd_)) {
    std::string text = formatter_->string(Date(now));
    const double second = std::floor(now);
    const auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    if (text.size() == 8 && digit(6) && digit(7) && std::isfinite(second)) {
      // At 125.4 seconds in UTC the text is "00:02:05": second is 125, the minute runs from 120 to
      // 180, and the label gets "00:02".
      minuteStart_ = second - ((text[6] - '0') * 10 + (text[7] - '0'));
      minuteEnd_ = minuteStart_ + 60;
    } else {
      // Without readable seconds the end of the minute is unknown; the empty range makes the next
      // update format again and secondsUntilNextMinute return nothing.
      minuteStart_ = minuteEnd_ = 0;
    }
    text.resize(std::min<size_t>(text.size(), 5));
    if (time_->text() != text) time_->setText(std::move(text));
  }
  const bool busy = Application::sharedApplication()->isNetworkActivityIndicatorVisible();
  if (busy && !spinner_->isAnimating()) spinner_->startAnimating();
  if (!busy && spinner_->isAnimating()) spinner_->stopAnimating();
}

std::optional<double> StatusBarOverlay::secondsUntilNextMinute() const {
  if (!(minuteEnd_ > minuteStart_)) return std::nullopt;
  // The clock may have passed the end of the minute since the last update; the wait is then 0, not
  // negative.
  return std::max(0.0, minuteEnd_ - mediaClock()->date().secondsSince1970());
}

void StatusBarOverlay::layoutSubviews() {
  View::layoutSubviews();
  if (!time_) build();
  const Rect b = bounds();
  time_->setFrame({0, 0, b.width(), b.height()});
  spinner_->setFrame({kSpinnerInset, (b.height() - kSpinnerSide) / 2, kSpinnerSide, kSpinnerSide});
}

}  // namespace platform
