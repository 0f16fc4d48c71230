#include "platform/ui/views/StatusBarOverlay.h"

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
    formatter_ = std::make_unique<DateFormatter>("HH:mm", "en_US_POSIX", formatterZone_);
  }
  std::string text = formatter_->string(mediaClock()->date());
  if (time_->text() != text) time_->setText(std::move(text));
  const bool busy = Application::sharedApplication()->isNetworkActivityIndicatorVisible();
  if (busy && !spinner_->isAnimating()) spinner_->startAnimating();
  if (!busy && spinner_->isAnimating()) spinner_->stopAnimating();
}

void StatusBarOverlay::layoutSubviews() {
  View::layoutSubviews();
  if (!time_) build();
  const Rect b = bounds();
  time_->setFrame({0, 0, b.width(), b.height()});
  spinner_->setFrame({kSpinnerInset, (b.height() - kSpinnerSide) / 2, kSpinnerSide, kSpinnerSide});
}

}  // namespace platform
