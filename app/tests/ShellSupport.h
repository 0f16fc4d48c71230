#pragma once
// A launched application for the shell's tests: the bundle made at build
// time, a 320 x 480 screen and a virtual media clock. Its home is the
// sandbox the test sets up (testsupport::ScopedSandbox), as the process has one.

#include <chrono>
#include <memory>
#include <string>

#include "app/ORXAppDelegate.h"
#include "app/tour/TourRunner.h"
#include "platform/runtime/Clock.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/Window.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"
#include "testsupport/graphics/ImageComparison.h"

class ORXMenuViewController;
namespace testsupport {
class RefusingPort;
}

namespace shelltest {

class LaunchedApp {
 public:
  /// Launches with the options (the window's clock starts at `start`) on a
  /// screen of that many pixels a point.
  explicit LaunchedApp(ORXAppDelegate::Options options, platform::Date start = platform::Date(1767225600.0),
                       double scale = 1);
  ~LaunchedApp();
  LaunchedApp(const LaunchedApp&) = delete;
  LaunchedApp& operator=(const LaunchedApp&) = delete;

  const std::shared_ptr<ORXAppDelegate>& delegate() const { return delegate_; }
  const std::shared_ptr<platform::Window>& window() const { return delegate_->window(); }
  std::shared_ptr<platform::NavigationController> navigation() const;
  /// The side menu of the screen on top.
  std::shared_ptr<ORXMenuViewController> menu() const;
  const std::shared_ptr<platform::VirtualClock>& clock() const { return clock_; }
  platform::TouchInjector& fingers() { return *fingers_; }
  /// The centre of the left bar button, in the window.
  platform::Point leftBarButton() const;
  /// Lets the clock run on (animations end, layouts commit).
  void wait(double seconds = 0.6) { fingers_->wait(seconds); }

 private:
  std::shared_ptr<platform::VirtualClock> clock_;
  std::shared_ptr<ORXAppDelegate> delegate_;
  std::unique_ptr<platform::TouchInjector> fingers_;
};

/// Launch options that keep every request on this machine, at a port that refuses them.
ORXAppDelegate::Options offlineOptions(const testsupport::RefusingPort& nowhere);

/// The golden picture of that name in the application's tests.
std::string golden(const std::string& name);
/// How far a screen shot may stray from its golden picture.
inline constexpr testsupport::ImageTolerance kScreenTolerance{.channel = 8, .pixels = 60};

/// Tours here wait for the application to go idle as long as any wait of
/// the tests: a screen loading its tiles and objects from the local services
/// takes many times longer under the sanitizers, more so on a loaded machine.
inline TourOptions tourOptions() {
  return {.shotDirectory = {}, .idleTimeout = std::chrono::duration<double>(waiting::kTimeout).count()};
}

/// Plays the tour's steps (on a 320 x 480 screen), failing the test at a step refused or failed.
void playTour(TourRunner& runner, const std::string& script);
/// A tour step tapping the view's centre.
std::string tapOn(const platform::View& view);

/// The bundle made at build time.
std::string bundleDirectory();

}  // namespace shelltest
