#pragma once
// The status bar: a strip of 20 points across the top of the key window,
// over the view tree and under the alert (AlertOverlay.h), showing the time
// of the media clock's date in the middle and, while the application's
// network-activity indicator is on, a spinner at the left. It takes no
// touches. A window shows it once told to (Window::setShowsStatusBar) and
// while the application does not hide it (Application::isStatusBarHidden);
// windows keep it in step before each frame, snapshot and touch.
//
// The time is written "HH:mm" in the system's time zone unless one is set
// (setTimeZone), which tours and tests do so that pictures are the same on
// every machine. Main thread.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"

namespace platform {

class DateFormatter;

class StatusBarOverlay : public View {
  PLATFORM_OBJECT(StatusBarOverlay)

 public:
  static constexpr double kHeight = 20;

  /// A strip as wide as the window.
  explicit StatusBarOverlay(double width);
  ~StatusBarOverlay() override;

  /// The zone the time is written in ("Europe/Oslo", "UTC"); empty: the system's.
  static void setTimeZone(std::string zone);
  static const std::string& timeZone();

  /// Reads the media clock and the application: the time, the spinner.
  /// Changes only what differs, so that an unchanged bar asks for no frame.
  void update();

  /// Seconds of the media clock from now until the time shown changes (the
  /// next minute), as of the last update; nothing before the first.
  std::optional<double> secondsUntilNextMinute() const;

  /// Null until the bar is first updated or laid out.
  const std::shared_ptr<Label>& timeLabel() const { return time_; }
  const std::shared_ptr<ActivityIndicatorView>& spinner() const { return spinner_; }

  void layoutSubviews() override;

 private:
  void build();

  std::shared_ptr<Label> time_;
  std::shared_ptr<ActivityIndicatorView> spinner_;
  std::unique_ptr<DateFormatter> formatter_;
  std::string formatterZone_;
  // The minute last written, [start, end) in seconds since 1970.
  double minuteStart_ = 0, minuteEnd_ = 0;
};

}  // namespace platform
