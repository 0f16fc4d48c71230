#pragma once
// The application's delegate: the start-up sequence, the application-level
// object store ("YS.sqlite"), the process-wide network-activity counter and
// the one offline store the screens share.
//
//   auto app = platform::Application::sharedApplication();
//   return platform::applicationMain(argc, argv, std::make_shared<ORXAppDelegate>());
//
// Its options are the application's one configuration: tests and the desktop
// front end give what differs from a plain run, and the screens read it
// (configuration()):
//
//   ORXAppDelegate::Options options{.hosts = services.hosts().guide, .home = sandbox.path()};
//   auto delegate = std::make_shared<ORXAppDelegate>(options);
//   app->setDelegate(delegate);
//   app->launch();          // the window shows the storyboard's initial scene
//
// Start-up, in this order: white window; the offline store; the map view's
// class; crash reporting; the analytics tracker (the default tracker); the
// navigation bar style; the activity counter reset; "Ysportal_iOS_<short
// version>" stored under "UserAgent" and made the user agent of the map
// engine's requests. Main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guide/Constants.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/ManagedObjectModel.h"
#include "platform/store/PersistentStoreCoordinator.h"
#include "platform/ui/Application.h"

class ZeRadedediRodovodoro;
namespace platform {
class Window;
}

class ORXAppDelegate : public platform::ApplicationDelegate, public std::enable_shared_from_this<ORXAppDelegate> {
 public:
  static constexpr std::string_view kCrashReportingAppID = "6e96f88da8a3b9f5b3c14674";
  static constexpr std::string_view kTrackingID = "UA-5820417-3";
  static constexpr std::string_view kUserAgentKey = "UserAgent";
  static constexpr std::string_view kUserAgentFormat = "Ysportal_iOS_%@";
  static constexpr std::string_view kModelName = "YScoreData";
  static constexpr std::string_view kModelExtension = "momd";
  static constexpr std::string_view kStoreFileName = "YS.sqlite";

  struct Options {
    /// The hosts of the guide's services, set before start-up; none: as they are.
    std::optional<Constants::Hosts> hosts = std::nullopt;
    /// Base URL ("https://127.0.0.1:<port>") that takes the analytics hits and
    /// the crash-reporting posts instead of their services; empty: theirs.
    std::string sink = {};
    /// PEM file of the roots every HTTPS connection trusts; empty: as it is.
    std::string caFile = {};
    /// The application's home (documents, preferences); empty: as it is.
    std::string home = {};
    /// The window the application shows itself in; null: a new one of the main screen's bounds.
    std::shared_ptr<platform::Window> window = nullptr;
    /// Whether the window draws the status bar.
    bool showsStatusBar = true;
    /// The comment service's host name (with a port, when it has one).
    std::string commentHost = "kommentar.ysportal.no";
    /// The about page's address (on the guide's public file host, over HTTPS).
    std::string aboutPageURL = "https://filer.ysportal.no/app/om_app_ios_1_2.html";
    /// The guide service's feedback address.
    std::string feedbackAddress = "tilbakemelding@ysportal.no";
  };

  ORXAppDelegate();
  explicit ORXAppDelegate(Options options);
  ~ORXAppDelegate() override;
  ORXAppDelegate(const ORXAppDelegate&) = delete;
  ORXAppDelegate& operator=(const ORXAppDelegate&) = delete;

  // --- Application delegate
  /// The start-up sequence; answers true.
  bool applicationDidFinishLaunching(platform::Application& application,
                                     const platform::Dictionary& launchOptions) override;
  void applicationWillTerminate(platform::Application& application) override;

  /// Saves the application-level context when it has changes; a failed save
  /// is logged ("Unresolved error %@, %@") and answered false.
  bool saveContext();

  // --- Class operations (the shared application's delegate)
  /// The shared application's delegate, when it is one of these.
  static std::shared_ptr<ORXAppDelegate> sharedDelegate();
  /// The shared delegate's options; the defaults without one.
  static const Options& configuration();
  static std::shared_ptr<ZeRadedediRodovodoro> globalDatabaseRepository();
  static platform::ManagedObjectContextPtr globalManagedObjectContext();
  /// true adds one running activity, false takes one away (the count is not
  /// clamped); the indicator shows exactly while the count is above 0.
  static void setNetworkActivityIndicatorVisible(bool visible);
  /// Count 0, indicator off.
  static void resetNetworkActivityIndicator();
  /// The running activities (may be negative after unmatched calls).
  static int64_t activityIndicatorCount();

  // --- State
  const Options& options() const { return options_; }
  const std::shared_ptr<ZeRadedediRodovodoro>& databaseRepository() const { return databaseRepository_; }
  const std::shared_ptr<platform::Window>& window() const { return window_; }

  // --- The application-level store, each piece made on first use and kept
  /// The bundle's "YScoreData.momd" (the store's description form); null when it cannot be read.
  platform::ManagedObjectModelPtr managedObjectModel();
  /// Null when there is no model or the store cannot be opened (logged).
  std::shared_ptr<platform::PersistentStoreCoordinator> persistentStoreCoordinator();
  /// Null without a coordinator.
  platform::ManagedObjectContextPtr managedObjectContext();
  static std::string applicationDocumentsDirectory();

 private:
  Options options_;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<ZeRadedediRodovodoro> databaseRepository_;
  bool modelTried_ = false;
  bool coordinatorTried_ = false;
  bool contextTried_ = false;
  platform::ManagedObjectModelPtr model_;
  std::shared_ptr<platform::PersistentStoreCoordinator> coordinator_;
  platform::ManagedObjectContextPtr context_;
};
