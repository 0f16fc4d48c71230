#pragma once
// The application object: one per process, with its delegate, its state
// (active, inactive, background), the lifecycle notifications, background
// tasks, the network-activity indicator and URL opening. It draws nothing;
// windows and views come from elsewhere.
//
//   int main(int argc, char** argv) {
//     return platform::applicationMain(argc, argv, std::make_shared<AppDelegate>());
//   }
//
// Launching calls the delegate's applicationDidFinishLaunching, posts
// "UIApplicationDidFinishLaunchingNotification", brings the window up
// ("_UIWindowDidCreateWindowContextNotification") and becomes active. The
// notifications carry the application as their object and are posted on the
// main thread through NotificationCenter::defaultCenter(). setState() moves
// the application as the system would:
//
//   active → inactive      WillResignActive
//   inactive → background  DidEnterBackground, then the window goes
//                          (_UIWindowWillDestroyWindowContextNotification)
//   background → inactive  WillEnterForeground, then the window comes back
//                          (_UIWindowDidCreateWindowContextNotification)
//   inactive → active      DidBecomeActive
//
// passing through inactive when asked to go from active to background or back.
// terminate() (and SIGTERM or SIGINT under applicationMain) tells the
// delegate and posts "UIApplicationWillTerminateNotification" once, then ends
// the main loop. Everything here runs on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Object.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

class Application;

// Notification names, as the system's parts observe them.
inline constexpr std::string_view kApplicationDidFinishLaunchingNotification =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr std::string_view kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr std::string_view kApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr std::string_view kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr std::string_view kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr std::string_view kApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr std::string_view kApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";
/// Around a change of the status bar's orientation; the user info holds the
/// new orientation (will) or the old one (did) under the key below, as a number.
inline constexpr std::string_view kApplicationWillChangeStatusBarOrientationNotification =
    "UIApplicationWillChangeStatusBarOrientationNotification";
inline constexpr std::string_view kApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";
inline constexpr std::string_view kApplicationStatusBarOrientationUserInfoKey =
    "UIApplicationStatusBarOrientationUserInfoKey";
inline constexpr std::string_view kWindowDidCreateWindowContextNotification =
    "_UIWindowDidCreateWindowContextNotification";
inline constexpr std::string_view kWindowWillDestroyWindowContextNotification =
    "_UIWindowWillDestroyWindowContextNotification";

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

/// Orientations of the interface (the status bar), numbered as the device's.
enum class InterfaceOrientation { Portrait = 1, PortraitUpsideDown = 2, LandscapeLeft = 4, LandscapeRight = 3 };

/// The application's delegate. Every callback is optional; each runs on the
/// main thread before the matching notification is posted.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  /// Launch options are empty unless the caller gives some. The answer is kept
  /// for the caller of launch() and changes nothing else.
  virtual bool applicationDidFinishLaunching(Application&, const Dictionary& launchOptions) {
    (void)launchOptions;
    return true;
  }
  virtual void applicationWillResignActive(Application&) {}
  virtual void applicationDidEnterBackground(Application&) {}
  virtual void applicationWillEnterForeground(Application&) {}
  virtual void applicationDidBecomeActive(Application&) {}
  virtual void applicationWillTerminate(Application&) {}
};

/// Identifies a background task; kInvalidBackgroundTask is none.
using BackgroundTaskIdentifier = uint64_t;
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

class Application final : public Object {
  PLATFORM_OBJECT(Application)

 public:
  /// Seconds a background task may run once the application is in the background.
  static constexpr double kBackgroundTaskSeconds = 180;

  /// The one application object.
  static std::shared_ptr<Application> sharedApplication();

  const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }
  /// The delegate lives as long as the application holds it.
  void setDelegate(std::shared_ptr<ApplicationDelegate> delegate);

  /// The clock of background-task expiry (the real clock unless a test sets one).
  void setClock(ClockPtr clock);
  const ClockPtr& clock() const { return clock_; }

  // --- Lifecycle (main thread) ----------------------------------------------

  /// Launches once: the delegate's applicationDidFinishLaunching, the
  /// did-finish-launching notification, the window, then active. Answers the
  /// delegate's answer (false on a second call, which does nothing).
  bool launch(const Dictionary& launchOptions = {});
  bool isLaunched() const { return launched_; }
  ApplicationState applicationState() const { return state_; }
  /// Moves to `state` through the steps above. Ignored before launch and after termination.
  void setState(ApplicationState state);
  /// Tells the delegate, posts will-terminate and ends applicationMain's loop.
  /// Only the first call does anything.
  void terminate();
  bool isTerminating() const { return terminating_; }

  // --- Background tasks ------------------------------------------------------

  /// Starts a task that may go on in the background for kBackgroundTaskSeconds
  /// (counted from entering the background, on clock()); when that time is up
  /// before endBackgroundTask, `expirationHandler` runs on the main thread.
  BackgroundTaskIdentifier beginBackgroundTask(std::function<void()> expirationHandler = {});
  BackgroundTaskIdentifier beginBackgroundTask(std::string name, std::function<void()> expirationHandler);
  /// Ends the task; an unknown or ended identifier is ignored.
  void endBackgroundTask(BackgroundTaskIdentifier task);
  /// Seconds left for background tasks; the largest double while not in the background.
  double backgroundTimeRemaining() const;
  /// Tasks begun and not yet ended.
  size_t backgroundTaskCount() const;

  // --- Other state -----------------------------------------------------------

  bool isMultitaskingSupported() const { return true; }

  /// The status bar's network-activity indicator (nothing is drawn); its
  /// changes are observable under "networkActivityIndicatorVisible".
  bool isNetworkActivityIndicatorVisible() const { return networkActivityIndicatorVisible_.get(); }
  void setNetworkActivityIndicatorVisible(bool visible) { networkActivityIndicatorVisible_.set(visible); }
  KeyValueObservers& observers() { return observers_; }

  InterfaceOrientation statusBarOrientation() const { return statusBarOrientation_; }
  /// A change posts the will-change notification (user info: the new
  /// orientation), changes, then posts the did-change one (the old).
  void setStatusBarOrientation(InterfaceOrientation orientation);

  /// The system is short of memory: posts the memory-warning notification.
  void didReceiveMemoryWarning();

  /// Whether the status bar is hidden (observable under "statusBarHidden");
  /// screens lay their bars out below it while it shows.
  bool isStatusBarHidden() const { return statusBarHidden_.get(); }
  void setStatusBarHidden(bool hidden) { statusBarHidden_.set(hidden); }
  /// The status bar's height: 20 points while it shows, else 0.
  double statusBarHeight() const { return isStatusBarHidden() ? 0 : 20; }

  /// Opens the URL in another application. An http, https, mailto or tel URL
  /// goes to the desktop's handler (xdg-open, started without a shell) when
  /// a desktop runs (DISPLAY or WAYLAND_DISPLAY is set); without one it is
  /// only recorded. Every URL asked for is recorded (openedURLs). Answers
  /// false for any other scheme, which nothing here opens.
  bool openURL(const std::string& url);
  std::vector<std::string> openedURLs() const;

  /// Back to a fresh, unlaunched application with no delegate (for tests).
  void reset();

  struct Passkey;
  explicit Application(const Passkey&);

 private:
  struct Task {
    BackgroundTaskIdentifier id;
    std::string name;
    std::function<void()> expirationHandler;
  };
  void post(std::string_view name);
  void step(ApplicationState next);
  void scheduleExpiry();
  void expire();

  std::shared_ptr<ApplicationDelegate> delegate_;
  ClockPtr clock_ = Clock::real();
  bool launched_ = false;
  bool terminating_ = false;
  ApplicationState state_ = ApplicationState::Inactive;
  std::vector<Task> tasks_;
  BackgroundTaskIdentifier nextTask_ = 1;
  TimerPtr expiryTimer_;
  Clock::TimePoint backgroundDeadline_{};
  std::vector<std::string> openedURLs_;
  InterfaceOrientation statusBarOrientation_ = InterfaceOrientation::Portrait;
  KeyValueObservers observers_;
  ObservableProperty<bool> networkActivityIndicatorVisible_{observers_, "networkActivityIndicatorVisible", false};
  ObservableProperty<bool> statusBarHidden_{observers_, "statusBarHidden", false};
};

/// The program's entry: blocks SIGTERM and SIGINT (call it before starting
/// threads, so none of them takes these signals), sets the delegate, turns
/// the signals into terminate() on the main run loop, launches, and runs the
/// main loop until the application terminates. Answers the exit status: 0,
/// or 1 when the main loop cannot run (the application terminates at once).
int applicationMain(int argc, char** argv, std::shared_ptr<ApplicationDelegate> delegate);

}  // namespace platform
