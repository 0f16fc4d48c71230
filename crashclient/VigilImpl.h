#pragma once
// The client's engine: one process-wide object behind the Vigil facade. It
// validates the application ID, finds the service, opens the stored
// settings, resolves the device ID, builds and owns every other part
// (crash archive, handled-exception batchers, transaction reporter,
// breadcrumb stores, network monitoring, rate prompt, reachability
// monitors), stores and uploads the last run's crash, reports the
// application's loads and applies the settings the service answers with,
// keeps user metadata, honours opt-out, reports its own internal errors,
// describes the application's state and follows its lifecycle phases.
//
//   auto engine = VigilImpl::sharedInstance();
//   engine->enableWithAppID(appID, VigilConfig::defaultConfig());
//   engine->leaveBreadcrumb("opened the map");
//
// Facade calls come on any thread; answers of the service and lifecycle
// notifications arrive on the main thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashclient/CRVigilDelegate.h"
#include "crashclient/VigilConfig.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/OperationQueue.h"

class CRAppLocator;
class CRAppRater;
class CRBreadcrumbs;
class CRConnectionHandler;
class CRCrashArchive;
class CRDevice;
class CRExceptionHandler;
class CRFilter;
class CRNetCollector;
class CRNetCrumbs;
class CRNetStatDispatch;
class CRNewBreadcrumbs;
class CRPluginException;
class CRPreferences;
class CRReachability;
class CRThrottle;
class CRTransactionReporter;

class VigilImpl final : public CRVigilDelegate, public std::enable_shared_from_this<VigilImpl> {
 public:
  static constexpr std::string_view kLibVersion = "5.1.3";
  static constexpr std::string_view kLibraryId = "8a90c6a9d98e6c7d90694278";
  static constexpr std::string_view kMinimumSystemVersion = "5.0";
  /// The host the host monitor watches.
  static constexpr std::string_view kReachabilityHost = "www.wikipedia.org";

  static std::shared_ptr<VigilImpl> sharedInstance();
  /// A new engine in place of the shared one (tests: every run of a process).
  static void resetSharedInstance();
  static void cr_logVigilErrorShared(const platform::NamedException& exception);

  VigilImpl();
  ~VigilImpl() override;

  // --- Start ------------------------------------------------------------------
  void enableWithAppID(const std::optional<std::string>& appID, const VigilConfig& config);
  /// From the main bundle's resource "vigil_config.json" ("app_id", "disable_apm").
  void enableFromConfigFile();

  // --- Operations behind the facade --------------------------------------------
  bool isReady() const { return isReady_; }
  void setAsyncBreadcrumbMode(bool async);
  void setOptOutStatus(bool optOut);
  bool getOptOutStatus() const;
  void setMaxOfflineCrashReports(uint64_t count);
  uint64_t maxOfflineCrashReports() const;
  bool logHandledException(const platform::NamedException& exception);
  bool logError(const platform::Error& error);
  bool logNetworkRequest(const std::string& method, const std::string& url, double latency, uint64_t bytesRead,
                         uint64_t bytesSent, int64_t responseCode, const platform::ErrorPtr& error);
  void leaveBreadcrumb(std::string_view text);
  platform::Array extractUserBreadcrumbsFrom(double from, double to) const;
  void setValueForKey(const std::string& value, const std::string& key);
  void addFilter(const std::shared_ptr<CRFilter>& filter);
  void setDelegate(std::weak_ptr<VigilDelegate> delegate);
  std::shared_ptr<VigilDelegate> delegate() const { return delegate_.lock(); }
  bool didCrashOnLastLoad() const { return didCrashOnLastLoad_; }
  void logPluginException(const CRPluginException& exception);
  void autoTransaction(std::string_view name, double beginTime, double endTime);
  void logRateMeClickWithButtonIndex(long buttonIndex);
  std::string getUserUUID() const { return deviceUUID_; }
  platform::Dictionary makeBasicRequest() const;

  // --- Uploads ------------------------------------------------------------------
  void postURLEncodedToEndpoint(std::string_view endpoint, const platform::Dictionary& data,
                                std::shared_ptr<CRConnectionHandler> handler);
  void postJSONtoEndpoint(std::string_view endpoint, const std::string& baseURL, const platform::Value& data,
                          std::shared_ptr<CRConnectionHandler> handler);
  void appLoadedWithLaunch(bool launch);
  void sendUserMetadata();
  platform::Dictionary buildRequestWithState(int stateKind, bool appendUserMetadata) const;

  // --- The service's settings (CRVigilDelegate) -----------------------------
  void cr_logVigilError(const platform::NamedException& exception) override;
  void clearUserMetadataDirty() override;
  void setInternalExceptionReporting(bool enabled) override;
  void receivedSettings(const platform::Dictionary& settings) override;
  void handleRateMeAlert(const platform::Value& settings) override;
  void useStoredSettings() override;
  void netSettings(const platform::Value& apm);
  void txnSettings(const platform::Value& txnConfig);
  void useStoredNetSettings();
  void useStoredTxnSettings();

  // --- Application state and phases ---------------------------------------------
  platform::Dictionary getStateWithFullState(bool full) const;
  platform::Dictionary appState() const;
  void applicationWillEnterForeground();
  void handleNotification(const platform::Notification& notification);
  void foregroundBackgroundCheck(const std::string& name);
  void updateReachability(const CRReachability& monitor);
  void handleCRReachabilityNotificationBreadcrumbs(const CRReachability& monitor);

  // --- Parts, for the facade and tests -------------------------------------------
  const std::shared_ptr<CRCrashArchive>& crashArchive() const { return crashArchive_; }
  const std::shared_ptr<CRPreferences>& preferences() const { return preferences_; }
  const std::shared_ptr<CRAppRater>& appRater() const { return appRater_; }
  const std::shared_ptr<CRNetCollector>& netCollector() const { return netCollector_; }
  const std::shared_ptr<CRNetStatDispatch>& netStatDispatch() const { return netStatDispatch_; }
  const std::shared_ptr<CRTransactionReporter>& transactionReporter() const { return transactionReporter_; }
  const std::shared_ptr<CRBreadcrumbs>& breadcrumbs() const { return breadcrumbs_; }
  const std::string& vigilURL() const { return vigilURL_; }
  uint64_t sessionNum() const { return sessionNum_; }
  static bool internalExceptionReporting();
  static int internalExceptionCount();
  /// The phase tracker back to its start (in background, launching) and
  /// the internal-report switch and counter to theirs (tests).
  static void resetProcessState(double phaseStartTime);

 private:
  void setupURLs();
  void enableSequence(const std::string& appID, const VigilConfig& config);
  void setupNetMonitoringWithConfig(const VigilConfig& config);
  void setupReachabilityUpdates();
  void setupNotifications();
  void handleCrashReport(const std::shared_ptr<CRDevice>& storedDevice,
                         const std::optional<platform::Dictionary>& storedPrefs, const platform::Array& transactions,
                         const platform::Value& breadcrumbs, const platform::Array& systemBreadcrumbs,
                         const platform::Array& endpoints, const std::optional<std::string>& previousVersion);
  void configureNetSampling(bool enabled, double interval);
  void configureTxnSampling(bool enabled, double interval, double timeout, const platform::Dictionary& thresholds);
  void guarded(const std::function<void()>& body);

  mutable std::recursive_mutex mutex_;
  std::weak_ptr<VigilDelegate> delegate_;
  bool isReady_ = false;
  bool isOptedOut_ = false;
  bool didCrashOnLastLoad_ = false;
  bool loggingVigilError_ = false;
  uint64_t sessionNum_ = 1;
  double sessionStartTime_;
  std::string appId_;
  std::string deviceUUID_;
  std::shared_ptr<CRAppLocator> appLocator_;
  std::string vigilURL_, netDataURL_, appLoadURL_;
  std::string libraryId_;
  std::shared_ptr<CRPreferences> preferences_;
  std::shared_ptr<CRDevice> device_;
  std::shared_ptr<CRExceptionHandler> exceptionHandler_, internalExceptionHandler_;
  std::shared_ptr<CRCrashArchive> crashArchive_;
  std::shared_ptr<CRTransactionReporter> transactionReporter_;
  std::shared_ptr<CRNetStatDispatch> netStatDispatch_;
  std::shared_ptr<CRNetCollector> netCollector_;
  std::shared_ptr<CRNetCrumbs> netCrumbs_;
  std::shared_ptr<CRBreadcrumbs> breadcrumbs_;
  std::shared_ptr<CRNewBreadcrumbs> systemBreadcrumbs_;
  std::shared_ptr<CRAppRater> appRater_;
  std::shared_ptr<CRReachability> hostReach_, internetReach_, wifiReach_;
  std::string lastReachabilityStatusString_ = "Unknown";
  platform::OperationQueuePtr breadcrumbQueue_;
  std::unique_ptr<CRThrottle> pluginCrashThrottle_;
  std::vector<platform::ObserverToken> observers_;
};
