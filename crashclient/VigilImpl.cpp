/*
 * Runs the monitoring engine behind one shared object: it starts the client once, sends on the
 * crash report of the previous run, and then takes in breadcrumbs, handled exceptions, network
 * records and transactions. The start sequence builds the helpers in a fixed order, first reading
 * what the last run left on disk and then overwriting it, and sets isReady_ as its last state
 * change; the working calls that use those helpers unchecked test that flag first. Settings
 * received from the service pass through receivedSettings to the network and transaction samplers,
 * falling back to stored values. Platform notifications drive the phase tracker and the
 * reachability state. Helpers get weak pointers to the engine, and guarded bodies send their
 * exceptions to cr_logVigilError.
 */
#include "crashclient/VigilImpl.h"

#include <atomic>

#include "crashclient/CRAppInfo.h"
#include "crashclient/CRAppLocator.h"
#include "crashclient/CRAppRater.h"
#include "crashclient/CRBreadcrumbs.h"
#include "crashclient/CRConnectionHandler.h"
#include "crashclient/CRCrash.h"
#include "crashclient/CRCrashArchive.h"
#include "crashclient/CRCrashHandler.h"
#include "crashclient/CRDetectedClass.h"
#include "crashclient/CRDevice.h"
#include "crashclient/CRDeviceId.h"
#include "crashclient/CRExceptionHandler.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRNSURLConnectionDelegateProxy.h"
#include "crashclient/CRNSURLSessionProxy.h"
#include "crashclient/CRNetCollector.h"
#include "crashclient/CRNetCrumbs.h"
#include "crashclient/CRNetStatDispatch.h"
#include "crashclient/CRNewBreadcrumbs.h"
#include "crashclient/CRPluginException.h"
#include "crashclient/CRPreferences.h"
#include "crashclient/CRReachability.h"
#include "crashclient/CRRequest.h"
#include "crashclient/CRRequestState.h"
#include "crashclient/CRTransaction.h"
#include "crashclient/CRTransactionReporter.h"
#include "crashclient/CRTransactionSender.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "platform/system/Bundle.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/Application.h"

namespace {

constexpr std::string_view kNetEndpoint = "/api/apm/network";
constexpr std::string_view kAppLoadEndpoint = "/v0/appload";
constexpr std::string_view kMetadataEndpoint = "/feedback/update_user_metadata/";
constexpr std::string_view kRateEndpoint = "/feedback/notification_response/";
// Limit for the whole process, not for one engine: the counter it is compared with lives in
// ProcessState and survives resetSharedInstance.
constexpr int kMaxInternalReports = 3;
// The three defaults below are in seconds. The first two replace an interval the settings leave at
// 0; the last stands in for a missing transaction timeout.
constexpr double kDefaultNetInterval = 10;
constexpr double kDefaultTxnInterval = 20;
constexpr double kDefaultTxnTimeout = 3600;

// Seconds as a double, so phase starts, latencies and session times can be subtracted from one
// another directly.
double nowAbsolute() { return platform::Date::now().secondsSinceReferenceDate(); }

// Process-wide state: the internal-report switch and counter, and the phase tracker.
struct ProcessState {
  // Guards every field below. It is a plain mutex, so code holding it must not call anything that
  // may end in cr_logVigilError, which locks it again.
  std::mutex mutex;
  bool internalReporting = false;
  int internalCount = 0;
  // The process counts as in the background until its first did-become-active notification, so the
  // first activation closes the launch phase like any later return.
  bool inBackground = true;
  // Chooses the name of the phase that ends at activation: true gives "App Load", false gives "App
  // Foreground".
  bool launching = true;
  // Start of the phase now being timed; foregroundBackgroundCheck moves it forward when a window
  // is created or the application resigns active.
  double phaseStart = nowAbsolute();
};

// The object is allocated once and never freed, so notifications or errors arriving while static
// objects are being destroyed still find valid state.
ProcessState& processState() {
  static ProcessState* state =
      new ProcessState();  // NOLINT(cppcoreguidelines-owning-memory): lives as long as the process
  return *state;
}

// The process's start counts as the start of the first phase.
[[maybe_unused]] const bool kPhaseClockStarted = (processState(), true);

// A function-local static is built on first use, so the lock is ready even when another file's
// static initializer asks for the engine.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
// The reference is to be read or changed only while sharedMutex is held; the function itself takes
// no lock.
std::shared_ptr<VigilImpl>& sharedSlot() {
  static std::shared_ptr<VigilImpl> engine;
  return engine;
}

// A settings object: "enabled", "persist", "kill" (booleans, NO when absent
// or null) and "interval" (a number, 0 when absent or null).
struct SettingsObject {
  // These defaults are what remains when the value is not a dictionary, so a malformed settings
  // object reads as disabled, not persisted and not killed.
  bool enabled = false, persist = false, kill = false;
  double interval = 0;
  explicit SettingsObject(const platform::Value& value) {
    const platform::Dictionary* dict = value.asDictionary();
    if (dict == nullptr) return;
    // Absent and null keys are sorted out before boolValue is asked, so both give false.
    auto flag = [&](std::string_view key) {
      const platform::Value& v = (*dict)[key];
      return !v.isNilOrNull() && v.boolValue();
    };
    enabled = flag("enabled");
    persist = flag("persist");
    kill = flag("kill");
    if (const platform::Number* n = (*dict)["interval"].asNumber()) interval = n->doubleValue();
  }
};

// A missing key and an entry that is not a string both give an empty string, which setupURLs takes
// as no override.
std::string bundleString(std::string_view key) {
  platform::Value value = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  return value.isString() ? *value.asString() : std::string();
}

}  // namespace

// The delegate is locked only for the length of the expression, so an expired one prints as a null
// pointer. An empty filter list is printed as null too, rather than whatever data() would return
// for it.
std::string VigilConfig::description() const {
  return platform::format("VigilConfig <%p>:", static_cast<const void*>(this)) +
         platform::format("  enableServiceMonitoring : %d", enableServiceMonitoring ? 1 : 0) +
         platform::format("  monitorNSURLConnection  : %d", monitorNSURLConnection ? 1 : 0) +
         platform::format("  monitorNSURLSession     : %d", monitorNSURLSession ? 1 : 0) +
         platform::format("  monitorUIWebView        : %d", monitorUIWebView ? 1 : 0) +
         platform::format("  delegate                : %p", static_cast<const void*>(delegate.lock().get())) +
         platform::format("  urlFilters              : %p",
                          static_cast<const void*>(urlFilters.empty() ? nullptr : urlFilters.data()));
}

// --- Shared engine -------------------------------------------------------------

std::shared_ptr<VigilImpl> VigilImpl::sharedInstance() {
  // The engine is constructed while this lock is held, so its constructor must not ask for the
  // shared instance. make_shared is also what lets weak_from_this work later on.
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = std::make_shared<VigilImpl>();
  return sharedSlot();
}

// Drops the shared reference and unhooks the internal error reporter. Callers that still hold the
// engine keep it alive, and the next sharedInstance call builds a new one that has to be enabled
// again. The process-wide counters stay as they are; resetProcessState clears those.
void VigilImpl::resetSharedInstance() {
  std::shared_ptr<VigilImpl> old;
  {
    std::lock_guard lock(sharedMutex());
    // Moved out under the lock but released only when the function returns, so the engine's
    // destructor runs without sharedMutex and after the error reporter has been cleared.
    old = std::move(sharedSlot());
  }
  cr_setInternalErrorReporter({});
}

void VigilImpl::cr_logVigilErrorShared(const platform::NamedException& exception) {
  sharedInstance()->cr_logVigilError(exception);
}

VigilImpl::VigilImpl()
    : sessionStartTime_(nowAbsolute()),
      breadcrumbQueue_(platform::OperationQueue::create("CRBreadcrumbs")),
      pluginCrashThrottle_(std::make_unique<CRThrottle>(5, 60)) {
  // One operation at a time keeps queued breadcrumb work in the order it was added.
  breadcrumbQueue_->setMaxConcurrentOperationCount(1);
}

// Defined here because destroying the unique_ptr to CRThrottle needs the complete type.
VigilImpl::~VigilImpl() = default;

bool VigilImpl::internalExceptionReporting() {
  std::lock_guard lock(processState().mutex);
  return processState().internalReporting;
}

int VigilImpl::internalExceptionCount() {
  std::lock_guard lock(processState().mutex);
  return processState().internalCount;
}

// Puts the tracker back to its state at process start, with the caller choosing the time from
// which the first phase is measured.
void VigilImpl::resetProcessState(double phaseStartTime) {
  std::lock_guard lock(processState().mutex);
  ProcessState& state = processState();
  state.internalReporting = false;
  state.internalCount = 0;
  state.inBackground = true;
  state.launching = true;
  state.phaseStart = phaseStartTime;
}

// Runs the body and turns whatever it throws, standard exception or not, into a NamedException for
// the internal error path. The body is abandoned at the throw, so steps it already took are not
// undone.
void VigilImpl::guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    cr_logVigilError(cr_exceptionFrom(std::current_exception()));
  }
}

// --- Enable ----------------------------------------------------------------------

void VigilImpl::setupURLs() {
  // The locator's addresses come first and the bundle entries below may replace them one by one.
  // This must run before enableSequence, because the exception handlers, the archive and the
  // collector are handed these strings when they are created.
  vigilURL_ = appLocator_->apiURL();
  netDataURL_ = appLocator_->apmURL();
  appLoadURL_ = appLocator_->appLoadURL();
  libraryId_ = std::string(kLibraryId);
  if (std::string url = bundleString("VigilURL"); !url.empty()) {
    platform::log("Vigil - using alternate API endpoint: %@", url);
    vigilURL_ = url;
  }
  if (std::string url = bundleString("VigilApmURL"); !url.empty()) {
    platform::log("Vigil - using alternate APM endpoint: %@", url);
    netDataURL_ = url;
  }
  if (std::string url = bundleString("VigilAppLoadURL"); !url.empty()) {
    platform::log("Vigil - using alternate App Load endpoint: %@", url);
    appLoadURL_ = url;
  }
  // This ID labels the client's own failures: it goes to internalExceptionHandler_, while the
  // application's exceptions are sent under appId_.
  if (std::string id = bundleString("VigilLibraryId"); !id.empty()) {
    platform::log("Vigil - using alternate 'Vigil iOS Library' AppId: %@", id);
    libraryId_ = id;
  }
}

// Checks the system version, the presence of the ID and its form, in that order, and leaves the
// engine untouched if one fails. If the start sequence throws, isReady_ is still false, so a later
// call runs the sequence again.
void VigilImpl::enableWithAppID(const std::optional<std::string>& appID, const VigilConfig& config) {
  if (cr_compareVersions(platform::Device::current().systemVersion, kMinimumSystemVersion) < 0) {
    platform::log("Vigil requires - iOS >= %@, Vigil will not be enabled", kMinimumSystemVersion);
    return;
  }
  if (!appID) {
    platform::logLine("App ID required, Vigil will not be enabled");
    return;
  }
  auto locator = CRAppLocator::create(*appID);
  if (!locator) {
    platform::log("Vigil app ID '%@' is invalid. Vigil will not be enabled", *appID);
    return;
  }
  // This happens before the isReady_ test, so a repeated call with a valid ID still replaces the
  // locator and the URLs but does not run the start sequence a second time.
  appLocator_ = std::move(locator);
  setupURLs();
  if (isReady_) return;
  try {
    enableSequence(*appID, config);
  } catch (...) {
    platform::logLine("Unknown error encountered loading Vigil.");
  }
}

// Builds the helpers and reports the last crash. The order matters: everything the previous run
// left behind (preferences, device, breadcrumbs, endpoints, version) is read before this run
// writes over it, and the crash report is assembled from those copies.
void VigilImpl::enableSequence(const std::string& appID, const VigilConfig& config) {
  // Helpers owned by the engine receive this weak pointer, since a strong one would form a cycle
  // and keep the engine from ever being destroyed.
  std::weak_ptr<VigilImpl> weak = weak_from_this();
  appId_ = appID;
  if (config.delegate.lock()) setDelegate(config.delegate);
  preferences_ = std::make_shared<CRPreferences>(appID);
  // The settings the start writes reach the disk together, when it ends.
  CRPreferences::Batch startWrites(*preferences_);
  // Snapshot taken before this start changes any setting, so the crash report shows the
  // preferences the crashed run had.
  std::optional<platform::Dictionary> storedPrefs = preferences_->getRootDict();
  CRLegacyDeviceIdFinder finder(appID, platform::UserDefaults::standardUserDefaults());
  deviceUUID_ = make_device_id(*preferences_, &finder);
  // Must be read before device_ is flushed further down, which replaces the stored device with the
  // current one.
  std::shared_ptr<CRDevice> storedDevice = CRDevice::deviceFromPersistentState(preferences_.get());
  exceptionHandler_ =
      std::make_shared<CRExceptionHandler>(appId_, std::string(kLibVersion), deviceUUID_, weak, vigilURL_);
  internalExceptionHandler_ =
      std::make_shared<CRExceptionHandler>(libraryId_, std::string(kLibVersion), deviceUUID_, weak, vigilURL_);
  appRater_ = CRAppRater::create(preferences_, weak);
  // With 7 stored, this run becomes session 8. The new number is written back only near the end of
  // the sequence, so a start that throws earlier does not use it up.
  platform::Value lastSession = preferences_->getValueWithKey("session_num", "session");
  if (const platform::Number* n = lastSession.asNumber()) {
    sessionNum_ = n->uint64Value() + 1;
  }
  // Read before the collector, the app-load request and the crash handling, as each of them is
  // skipped for a user who has opted out.
  isOptedOut_ = preferences_->getValueWithKey("opt_out_status", "Vigilability").boolValue();
  crashArchive_ = CRCrashArchive::create(weak, preferences_, vigilURL_);
  transactionReporter_ = CRTransactionReporter::sharedInstance();
  // appState reads appId_ and deviceUUID_, so both have to be set by now.
  transactionReporter_->setAppState(appState());
  auto sender = CRTransactionSender::sharedInstance();
  sender->setAppLocator(*appLocator_);
  sender->setDelegate(weak);
  // The hook is process-wide and may outlive this engine, so it locks the weak pointer on each
  // call and does nothing once the engine is gone.
  cr_setInternalErrorReporter([weak](const platform::NamedException& e) {
    if (auto engine = weak.lock()) engine->cr_logVigilError(e);
  });
  auto currentDevice = CRDevice::deviceFromCurrentDevice();
  // The kill switch that netSettings stored in an earlier run. It counts only if it is a stored
  // boolean true, and it then turns monitoring off for this whole run, whatever the configuration
  // says.
  const platform::Value& killed = preferences_->getValueWithKey("necare", "apm");
  bool monitoring = !(killed.isBoolean() && killed.boolValue()) && config.enableServiceMonitoring;
  if (!isOptedOut_ && monitoring) {
    // A failed creation leaves netCollector_ null. The start goes on, and each later use of the
    // collector tests the pointer.
    netCollector_ =
        CRNetCollector::create(weak, netDataURL_, std::string(kNetEndpoint), appId_, CRAppInfo::appInfo()->appVersion(),
                               deviceUUID_, std::string(kLibVersion), sessionNum_, currentDevice);
    if (!netCollector_) {
      platform::logLine("Unable to initialize network data collection. Network data collection will be disabled.");
    }
  }
  netCrumbs_ = CRNetCrumbs::create(weak, "vigil_endpoints.out", 10);
  platform::Array lastEndpoints = netCrumbs_->enable();
  breadcrumbs_ = CRBreadcrumbs::create(weak, "vigil_breadcrumbs.out", breadcrumbQueue_);
  // Shuffled before getCrumbs is called, so that the list taken below for the crash report comes
  // from the earlier run and not from this one.
  breadcrumbs_->shuffleBreadcrumbs();
  transactionReporter_->setUserBreadcrumbs(breadcrumbs_);
  platform::Value lastCrumbs = breadcrumbs_->getCrumbs();
  systemBreadcrumbs_ = CRNewBreadcrumbs::systemBreadcrumbs();
  platform::Array lastSystemCrumbs = systemBreadcrumbs_ ? systemBreadcrumbs_->recentBreadcrumbs() : platform::Array();
  // Runs after the collector exists, so it can be put into collect-only mode, and after the
  // preferences exist, which the handling of received settings needs.
  appLoadedWithLaunch(true);
  // The version must be read before the next store replaces it. If the application went from 1.2
  // to 1.3 after crashing, the report has to say 1.2.
  platform::Value previous = preferences_->getValueWithKey("version", "alt_version");
  std::optional<std::string> previousVersion =
      previous.isString() ? std::optional<std::string>(*previous.asString()) : std::nullopt;
  preferences_->storeValue(CRAppInfo::appInfo()->appVersion(), "version", "alt_version");
  // The last crash is turned into an archive entry before sendCrashReports runs below, so it can
  // leave with this start's upload rather than wait for the next one.
  if (CRCrashHandler::crashAvailable()) {
    handleCrashReport(storedDevice, storedPrefs,
                      transactionReporter_->crashedTransactions(*CRCrashHandler::sharedCrashReporter()), lastCrumbs,
                      lastSystemCrumbs, lastEndpoints, previousVersion);
  }
  // Cleared only after lastSystemCrumbs has been copied and the crash handled, so entries of the
  // earlier run do not mix with those of this one.
  if (systemBreadcrumbs_) systemBreadcrumbs_->clearBreadcrumbs();
  if (!isOptedOut_) {
    if (crashArchive_) crashArchive_->sendCrashReports();
    transactionReporter_->resume();
    // The dirty flag survives a run whose metadata upload was never confirmed, and such metadata
    // is sent again here.
    if (preferences_->getValueWithKey("dirty", "user_metadata_cache").boolValue()) sendUserMetadata();
  }
  // Switched on after the pending report has been handled, so loading and purging the old crash
  // come before capture for this run begins.
  CRCrashHandler::enableCrashDetection();
  device_ = currentDevice;
  device_->flushToPersistentState(*preferences_);
  preferences_->storeValue(sessionNum_, "session_num", "session");
  if (!isOptedOut_ && monitoring) setupNetMonitoringWithConfig(config);
  free_class_list();
  setupReachabilityUpdates();
  setupNotifications();
  // Set last because calls that test this flag go on to use breadcrumbs_, exceptionHandler_ and
  // preferences_ without checking them for null.
  isReady_ = true;
  platform::logLine("Vigil successfully initialized.");
}

// Reads vigil_config.json from the main bundle and starts with its ID. Both "app_id" as a string
// and "disable_apm" must be present; otherwise one reason is logged and nothing is started. With
// "disable_apm" true, enableServiceMonitoring becomes false and the other options keep their
// defaults.
void VigilImpl::enableFromConfigFile() {
  platform::logLine("[Vigil] info: Loading Vigil config");
  std::optional<std::string> path = platform::Bundle::mainBundle()->pathForResource("vigil_config", "json");
  platform::Value config;
  const char* problem = nullptr;
  std::optional<platform::Data> data;
  if (path) data = platform::FileManager::contentsOfFile(*path);
  if (!data) {
    problem = "[Vigil] warn: Unable to load Vigil config file";
  } else if (config = json_object_from_data(*data); !config.isDictionary()) {
    // A nil value means the bytes did not parse, while any other value that is not a dictionary,
    // such as a top-level array, parsed but has the wrong shape.
    problem =
        config.isNil() ? "[Vigil] warn: Unable to parse Vigil config file" : "[Vigil] warn: Vigil config file invalid";
  } else if (!config["app_id"].isString() || config["disable_apm"].isNil()) {
    // An ID that is not a text is as unusable as a missing one.
    problem = "[Vigil] warn: Vigil config file invalid";
  }
  if (problem != nullptr) {
    platform::logLine(problem);
    platform::logLine("[Vigil] warn: Vigil will not be enabled");
    return;
  }
  VigilConfig options = VigilConfig::defaultConfig();
  options.enableServiceMonitoring = !config["disable_apm"].boolValue();
  enableWithAppID(*config["app_id"].asString(), options);
}

void VigilImpl::setupNetMonitoringWithConfig(const VigilConfig& config) {
  netStatDispatch_ = CRNetStatDispatch::create(config.urlFilters, netDataURL_, std::string(kNetEndpoint));
  // Observers are registered before the proxies are installed, so the first intercepted call
  // already has its receivers. The breadcrumb recorder is registered even when there is no
  // collector.
  netStatDispatch_->registerObserver(netCrumbs_);
  if (netCollector_) netStatDispatch_->registerObserver(netCollector_);
  if (config.monitorNSURLSession) CRNSURLSessionProxy::instrumentNSURLSessionWithDispatch(netStatDispatch_);
  if (config.monitorNSURLConnection) {
    CRNSURLConnectionDelegateProxy::instrumentNSURLConnectionWithDispatch(netStatDispatch_);
  }
  if (config.monitorUIWebView) {
    // The block owns a reference to the dispatch, so it stays valid even if the engine is released
    // before the main queue runs it. The web view hook is installed there because UIKit classes
    // belong to the main thread.
    auto dispatch = netStatDispatch_;
    platform::OperationQueue::main()->addOperation(
        [dispatch] { CRUIWebViewDelegateProxy::instrumentUIWebViewWithDispatch(dispatch); });
  }
}

// --- Crash of the last run ------------------------------------------------------------

void VigilImpl::handleCrashReport(const std::shared_ptr<CRDevice>& storedDevice,
                                  const std::optional<platform::Dictionary>& storedPrefs,
                                  const platform::Array& transactions, const platform::Value& breadcrumbs,
                                  const platform::Array& systemBreadcrumbs, const platform::Array& endpoints,
                                  const std::optional<std::string>& previousVersion) {
  // An opted-out user's report is neither loaded nor purged here, and the delegate is not told.
  if (isOptedOut_) return;
  try {
    // Stays true only if there is no delegate yet; setDelegate then tells the first one that
    // arrives. If one is present it is told at once and the flag is cleared.
    didCrashOnLastLoad_ = true;
    if (auto delegate = delegate_.lock()) {
      delegate->vigilDidCrashOnLastLoad();
      didCrashOnLastLoad_ = false;
    }
    std::shared_ptr<CRRawCrash> raw = CRCrashHandler::loadCrash();
    if (!raw) return;
    // The raw crash gets the version stored by the previous run, because the running application
    // may have been updated since.
    if (previousVersion) raw->setAppVersion(*previousVersion);
    auto crash =
        CRCrash::crashWithRawCrash(raw, storedDevice.get(), storedPrefs, transactions, breadcrumbs, systemBreadcrumbs,
                                   endpoints, appId_, std::string(kLibVersion), deviceUUID_);
    std::optional<platform::Dictionary> metadata = crash ? crash->getMetadata() : std::nullopt;
    if (!metadata) {
      // Nothing of it could be kept; trying again next start would not change that.
      CRCrashHandler::purgeCrash();
      return;
    }
    // The report leaves crash capture only once the archive holds it.
    if (crashArchive_ && crashArchive_->saveCrashInfo(*metadata, crash->getRawCrashData())) {
      CRCrashHandler::purgeCrash();
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): this path reports nothing of its own failures
  }
}

// Installs the delegate and, if a crash of the last run is still unannounced, tells it first. If
// the delegate throws, the error is logged and the former delegate stays in place.
void VigilImpl::setDelegate(std::weak_ptr<VigilDelegate> delegate) {
  auto target = delegate.lock();
  if (didCrashOnLastLoad_ && target) {
    try {
      // Cleared before the call, so a delegate that calls setDelegate from inside the callback, or
      // throws, is not told twice.
      didCrashOnLastLoad_ = false;
      target->vigilDidCrashOnLastLoad();
    } catch (...) {
      cr_logVigilError(cr_exceptionFrom(std::current_exception()));
      return;
    }
  }
  delegate_ = std::move(delegate);
}

// --- App load and the service's settings ---------------------------------------------

void VigilImpl::appLoadedWithLaunch(bool launch) {
  if (isOptedOut_) return;
  if (appRater_) appRater_->appLoadedWithLaunch(launch);
  // Set before the request goes out: until settings arrive, it is not yet decided whether sampling
  // will be on or off.
  if (netCollector_) netCollector_->collectOnlyMode();
  platform::Dictionary load{{"appLoads", appState()}, {"count", 1}, {"current", true}};
  postJSONtoEndpoint(kAppLoadEndpoint, appLoadURL_, platform::Array({platform::Value(load)}),
                     std::make_shared<CRAppLoadedHandler>(weak_from_this()));
}

void VigilImpl::setInternalExceptionReporting(bool enabled) {
  std::lock_guard lock(processState().mutex);
  processState().internalReporting = enabled;
}

void VigilImpl::handleRateMeAlert(const platform::Value& settings) {
  guarded([&] {
    if (appRater_) appRater_->handleRateMeSettings(settings);
  });
}

// Applies a settings reply. With no "apm" key, the network side uses its stored values while
// "txnConfig" is still applied. With an "apm" that is null, is not a dictionary or lacks "net",
// both sides fall back to stored values and the reply's "txnConfig" is ignored.
void VigilImpl::receivedSettings(const platform::Dictionary& settings) {
  guarded([&] {
    const platform::Value* apm = settings.find("apm");
    if (apm != nullptr && (apm->isNull() || !apm->isDictionary() || (*apm)["net"].isNilOrNull())) {
      useStoredSettings();
      return;
    }
    netSettings(apm != nullptr ? *apm : platform::Value());
    txnSettings(settings["txnConfig"]);
  });
}

void VigilImpl::useStoredSettings() {
  guarded([&] {
    useStoredNetSettings();
    useStoredTxnSettings();
  });
}

// Does nothing without a collector. An enabled interval of 0, meaning absent in the settings,
// becomes 10 seconds, while 30 is passed on as 30.
void VigilImpl::configureNetSampling(bool enabled, double interval) {
  if (!netCollector_) return;
  if (!enabled) {
    netCollector_->disableSampling();
  } else {
    netCollector_->enableSamplingWithFrequency(interval == 0 ? kDefaultNetInterval : interval);
  }
}

// Applies the "net" part at once and stores it only if it asks to persist. Needs preferences_,
// which the start sequence creates before the first app-load request.
void VigilImpl::netSettings(const platform::Value& apm) {
  if (apm.isNilOrNull()) {
    useStoredNetSettings();
    return;
  }
  SettingsObject net(apm["net"]);
  if (net.persist) {
    preferences_->storeValue(net.enabled, "sampling_enabled", "apm");
    preferences_->storeValue(net.interval, "sampling_frequency", "apm");
  }
  // Stored whether or not "persist" is set, so a reply without "kill" writes false and lifts an
  // earlier kill. The stored value is read by the start sequence, so it takes effect at the next
  // start.
  preferences_->storeValue(net.kill, "necare", "apm");
  configureNetSampling(net.enabled, net.interval);
}

// Needs both stored values; if either is missing, sampling is turned off rather than left as it
// was.
void VigilImpl::useStoredNetSettings() {
  if (!preferences_) return;
  platform::Value enabled = preferences_->getValueWithKey("sampling_enabled", "apm");
  platform::Value storedFrequency = preferences_->getValueWithKey("sampling_frequency", "apm");
  const platform::Number* frequency = storedFrequency.asNumber();
  if (!enabled.isNil() && frequency != nullptr) {
    configureNetSampling(enabled.boolValue(), frequency->doubleValue());
  } else if (netCollector_) {
    netCollector_->disableSampling();
  }
}

void VigilImpl::configureTxnSampling(bool enabled, double interval, double timeout,
                                     const platform::Dictionary& thresholds) {
  if (!transactionReporter_) return;
  if (!enabled) {
    transactionReporter_->disableSampling();
  } else {
    // Anything not above 0 is replaced by 20 seconds, so an enabled sampler never gets a zero or
    // negative interval.
    transactionReporter_->enableSampling(interval > 0 ? interval : kDefaultTxnInterval, timeout, thresholds);
  }
}

// Applies and stores the transaction settings. Unlike the network side, they are stored on every
// reply, without regard to "persist".
void VigilImpl::txnSettings(const platform::Value& txnConfig) {
  if (txnConfig.isNilOrNull()) {
    useStoredTxnSettings();
    return;
  }
  SettingsObject txn(txnConfig);
  const platform::Number* ms = txnConfig["defaultTimeout"].asNumber();
  // A given timeout is in milliseconds, so 1500 becomes 1.5 seconds. A boolean also answers as a
  // Number and is therefore excluded; it gets the default, which is already in seconds.
  double timeout = ms != nullptr && !ms->isBool() ? seconds_from_milliseconds(ms->doubleValue()) : kDefaultTxnTimeout;
  const platform::Dictionary* given = txnConfig["transactions"].asDictionary();
  platform::Dictionary thresholds = given != nullptr ? *given : platform::Dictionary();
  preferences_->storeValue(txn.enabled, "enabled", "txnConfig");
  // The interval is stored as received, even 0, because configureTxnSampling applies the default
  // again each time it is read back.
  preferences_->storeValue(txn.interval, "interval", "txnConfig");
  // Stored in seconds, so useStoredTxnSettings must pass it on without converting it again.
  preferences_->storeValue(timeout, "defaultTimeout", "txnConfig");
  preferences_->storeValue(thresholds, "transactions", "txnConfig");
  configureTxnSampling(txn.enabled, txn.interval, timeout, thresholds);
}

void VigilImpl::useStoredTxnSettings() {
  if (!preferences_) return;
  platform::Value enabled = preferences_->getValueWithKey("enabled", "txnConfig");
  platform::Value storedInterval = preferences_->getValueWithKey("interval", "txnConfig");
  platform::Value storedTimeout = preferences_->getValueWithKey("defaultTimeout", "txnConfig");
  const platform::Number* interval = storedInterval.asNumber();
  const platform::Number* timeout = storedTimeout.asNumber();
  platform::Value thresholds = preferences_->getValueWithKey("transactions", "txnConfig");
  // All four values are needed. With one missing, the reporter keeps its present state, whereas
  // the network counterpart switches sampling off.
  if (enabled.isNil() || interval == nullptr || timeout == nullptr || !thresholds.isDictionary()) return;
  configureTxnSampling(enabled.boolValue(), interval->doubleValue(), timeout->doubleValue(),
                       *thresholds.asDictionary());
}

// --- Uploads ------------------------------------------------------------------------------

void VigilImpl::postURLEncodedToEndpoint(std::string_view endpoint, const platform::Dictionary& data,
                                         std::shared_ptr<CRConnectionHandler> handler) {
  // A null handler means the caller has no use of its own for the reply, so a general one with a
  // weak pointer to the engine is used.
  if (!handler) handler = CRConnectionHandler::handlerWithDelegate(weak_from_this());
  CRRequest request(vigilURL_, std::string(endpoint), kCRRequestForm);
  request.setPayload(data);
  handler->sendRequest(request.getURLRequest());
}

// Differs from the form variant in taking the base URL as an argument, since app loads go to a
// different host address than plugin reports.
void VigilImpl::postJSONtoEndpoint(std::string_view endpoint, const std::string& baseURL, const platform::Value& data,
                                   std::shared_ptr<CRConnectionHandler> handler) {
  if (!handler) handler = CRConnectionHandler::handlerWithDelegate(weak_from_this());
  CRRequest request(baseURL, std::string(endpoint), kCRRequestJSON);
  request.setPayload(data);
  handler->sendRequest(request.getURLRequest());
}

platform::Dictionary VigilImpl::makeBasicRequest() const {
  return {{"app_id", appId_}, {"library_version", kLibVersion}, {"hashed_device_id", deviceUUID_}};
}

// Builds the common form fields. A stateKind of 1 adds the short state, 2 the full one, and other
// values none. State and metadata are embedded as JSON text inside the form, with "{}" when they
// cannot be encoded.
platform::Dictionary VigilImpl::buildRequestWithState(int stateKind, bool appendUserMetadata) const {
  platform::DictionaryBuilder body;
  body.set("did", deviceUUID_);
  body.set("device_name", "iphone");
  body.set("app_id", appId_);
  body.set("lib_version", kLibVersion);
  if (stateKind == 1 || stateKind == 2) {
    body.set("state", json_string_from_object(getStateWithFullState(stateKind == 2)).value_or("{}"));
  }
  if (appendUserMetadata) {
    std::optional<platform::Dictionary> stored = preferences_ ? preferences_->getDict("user_metadata") : std::nullopt;
    body.set("metadata",
             json_string_from_object(platform::Value(stored.value_or(platform::Dictionary()))).value_or("{}"));
  }
  return body.build();
}

// Stores one user value and uploads the whole metadata dictionary, not just the changed key. A
// value that was not written is neither marked dirty nor sent.
void VigilImpl::setValueForKey(const std::string& value, const std::string& key) {
  if (!isReady_) {
    platform::logLine("Cannot set \"" + key + "\". Vigil not yet initialized.");
    return;
  }
  guarded([&] {
    bool written = false;
    preferences_->storeValue(value, key, "user_metadata", &written);
    if (!written) return;
    // Marked before the upload starts, so if the process ends or the request fails, the flag is
    // still set and the next start sends the metadata again.
    preferences_->storeValue(true, "dirty", "user_metadata_cache");
    sendUserMetadata();
  });
}

void VigilImpl::sendUserMetadata() {
  if (isOptedOut_ || !preferences_) return;
  postURLEncodedToEndpoint(kMetadataEndpoint, buildRequestWithState(0, true),
                           std::make_shared<CRUserMetadataConnectionHandler>(weak_from_this()));
}

// Counterpart of the mark made in setValueForKey; once it has run, the next start no longer
// resends the metadata.
void VigilImpl::clearUserMetadataDirty() {
  if (preferences_) preferences_->storeValue(false, "dirty", "user_metadata_cache");
}

void VigilImpl::logRateMeClickWithButtonIndex(long buttonIndex) {
  platform::DictionaryBuilder body(buildRequestWithState(0, false));
  body.set("alert_type", "rate_my_app");
  body.set("button_index", static_cast<int64_t>(buttonIndex));
  postURLEncodedToEndpoint(kRateEndpoint, body.build(), nullptr);
}

// --- Opt-out and internal errors ---------------------------------------------------------

void VigilImpl::setOptOutStatus(bool optOut) {
  if (!isReady_) {
    platform::logLine("Cannot set Vigil opt out status. Vigil is not yet initialized.");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Setting the present value again ends here, so it causes no write and no metadata upload.
    if (optOut == isOptedOut_) return;
    // Stored before the member changes, so if the store throws, the running engine keeps its
    // former status.
    preferences_->storeValue(optOut, "opt_out_status", "Vigilability");
    isOptedOut_ = optOut;
  }
  // Opting back in sends the metadata that was held back meanwhile. It runs after isOptedOut_ has
  // changed, because sendUserMetadata returns early while that is set, and outside the lock taken
  // above.
  if (!optOut) guarded([&] { sendUserMetadata(); });
}

bool VigilImpl::getOptOutStatus() const {
  std::lock_guard lock(mutex_);
  // Before the start has finished the answer is false, even if an opt-out is stored on disk.
  return isReady_ && isOptedOut_;
}

// Reports a failure of the client itself through a separate handler under the library's ID. It
// needs a finished start, a user who has not opted out and internal reporting switched on. Its
// lock order is mutex_ first, then the process mutex; other code taking both must keep to it.
void VigilImpl::cr_logVigilError(const platform::NamedException& exception) {
  std::lock_guard lock(mutex_);
  if (!isReady_) {
    platform::logLine("cr_logVigilError: Vigil not yet initialized.");
    return;
  }
  int count = 0;
  {
    std::lock_guard processLock(processState().mutex);
    if (isOptedOut_ || !processState().internalReporting) return;
    // The old value is kept, so the first three failures see 0, 1 and 2 and pass the limit test,
    // and the fourth sees 3 and is dropped. Failures dropped further down have been counted as
    // well.
    count = processState().internalCount++;
  }
  platform::log("cr_isInternalExceptionReportingCount == %d", count);
  if (count >= kMaxInternalReports || loggingVigilError_ || !internalExceptionHandler_) return;
  // Marks a report as in progress, so a failure raised while sending it is dropped by the test
  // above instead of starting another report.
  loggingVigilError_ = true;
  try {
    // The state carries the library's version in both version fields, because the fault belongs to
    // the client and not to the application.
    internalExceptionHandler_->logHandledException(exception, platform::Dictionary(),
                                                   {{"app_version", kLibVersion}, {"marketing_version", kLibVersion}});
  } catch (...) {  // NOLINT(bugprone-empty-catch): the error path itself must not throw
  }
  loggingVigilError_ = false;
}

// --- Working calls ------------------------------------------------------------------------

void VigilImpl::setAsyncBreadcrumbMode(bool async) {
  if (!isReady_) {
    platform::logLine("setAsyncBreadcrumbMode: Vigil not yet initialized.");
    return;
  }
  if (isOptedOut_) return;
  guarded([&] { breadcrumbs_->setAsyncMode(async); });
}

void VigilImpl::setMaxOfflineCrashReports(uint64_t count) {
  if (!isReady_) {
    platform::logLine("Cannot set Vigil maxOfflineCrashReports. Vigil is not yet initialized");
    return;
  }
  if (crashArchive_) crashArchive_->setMaxOfflineCrashReports(count);
}

uint64_t VigilImpl::maxOfflineCrashReports() const {
  if (!isReady_) {
    platform::logLine("Cannot get Vigil maxOfflineCrashReports. Vigil is not yet initialized");
    return 0;
  }
  // Without an archive the answer is the default limit; the 0 above is given only before the start
  // has finished.
  return crashArchive_ ? crashArchive_->maxOfflineCrashReports() : CRCrashArchive::kDefaultMaxReports;
}

bool VigilImpl::logHandledException(const platform::NamedException& exception) {
  if (!isReady_) {
    platform::logLine("logHandledException: Vigil not yet initialized.");
    return false;
  }
  if (isOptedOut_) {
    platform::logLine("logHandledException: Opted out, ignoring.");
    return false;
  }
  // Sends the breadcrumbs gathered so far and the full application state along with the exception.
  // Neither pointer is tested here, as isReady_ guarantees that both exist.
  return exceptionHandler_->logHandledException(exception, breadcrumbs_->getCrumbs(), getStateWithFullState(true));
}

bool VigilImpl::logError(const platform::Error& error) {
  const platform::Value& reason = error.userInfo()[platform::Error::kLocalizedFailureReasonKey];
  // The localized description becomes the exception's name and the failure reason its reason text,
  // which is empty when the error carries no string for it.
  platform::NamedException exception(error.localizedDescription(), reason.isString() ? *reason.asString() : "");
  (void)logHandledException(exception);
  return true;
}

// Builds the same kind of record the intercepted calls use and gives it to the dispatch, which
// passes it to the observers. The dispatch exists only after a start with monitoring on and no
// opt-out; otherwise the record is let go.
bool VigilImpl::logNetworkRequest(const std::string& method, const std::string& url, double latency, uint64_t bytesRead,
                                  uint64_t bytesSent, int64_t responseCode, const platform::ErrorPtr& error) {
  auto record = std::make_shared<CRRequestState>();
  record->setMethod(method);
  record->setUrl(url);
  record->setLatency(latency);
  record->setActiveNetwork(active_network_type());
  record->setBytesRead(bytesRead);
  record->setBytesSent(bytesSent);
  record->setResponseCode(responseCode);
  // The call is reported after it ended, so its start is found by going back: with the clock at
  // 1000 and a latency of 2.5 seconds, the timestamp is 997.5.
  record->setTimestamp(nowAbsolute() - latency);
  record->setLocation(current_location());
  if (error) record->connectionFailedWithError(error);
  if (netStatDispatch_) netStatDispatch_->logNetworkRequest(record);
  return true;
}

void VigilImpl::leaveBreadcrumb(std::string_view text) {
  if (!isReady_) {
    platform::logLine("leaveBreadcrumb: Vigil not yet initialized.");
    return;
  }
  if (isOptedOut_) return;
  guarded([&] {
    // The text goes into two stores: the static one beside the system and network events, and
    // breadcrumbs_, which feeds the crash and exception reports.
    CRNewBreadcrumbs::leaveUserBreadcrumb(text, 0);
    breadcrumbs_->leaveBreadcrumb(text);
  });
}

platform::Array VigilImpl::extractUserBreadcrumbsFrom(double from, double to) const {
  return breadcrumbs_ ? breadcrumbs_->extractUserBreadcrumbsFrom(from, to) : platform::Array();
}

void VigilImpl::addFilter(const std::shared_ptr<CRFilter>& filter) {
  if (netStatDispatch_ && filter) netStatDispatch_->addFilter(filter);
}

void VigilImpl::autoTransaction(std::string_view name, double beginTime, double endTime) {
  if (transactionReporter_) (void)transactionReporter_->autoTransaction(name, beginTime, endTime);
}

// Sends an exception from a plugin runtime as one JSON body, to the crash or the error endpoint
// according to isCrash. The two kinds also differ in the breadcrumb list they take and in the key
// that holds the exception; only crashes carry transactions.
void VigilImpl::logPluginException(const CRPluginException& exception) {
  if (!isReady_) {
    platform::logLine("Vigil is not yet initialized");
    return;
  }
  if (isOptedOut_) return;
  guarded([&] {
    // Asked only after the ready and opt-out checks, so calls refused there do not use up the
    // throttle's allowance.
    if (!pluginCrashThrottle_->tryEvent()) return;
    double now = nowAbsolute();
    bool crash = exception.isCrash();
    platform::DictionaryBuilder body;
    body.set("app_id", appId_);
    body.set("app_state", getStateWithFullState(true));
    body.set("breadcrumbs",
             crash ? breadcrumbs_->getWindowsStyleShuffledPluginCrumbs() : breadcrumbs_->getWindowsStyleCrumbs());
    // The window runs from the engine's construction, where sessionStartTime_ is set, up to now;
    // the system breadcrumbs below use the same one.
    body.set("endpoints", CRNewBreadcrumbs::extractEndpointsFrom(sessionStartTime_, now));
    body.set(crash ? "crash" : "error",
             platform::Dictionary{
                 {"name", exception.name()}, {"reason", exception.reason()}, {"stack_trace", exception.stackframes()}});
    auto device = device_ ? device_ : CRDevice::deviceFromCurrentDevice();
    body.set("platform", platform::Dictionary{{"client", kLibVersion},
                                              {"device_id", deviceUUID_},
                                              {"device_model", device->model()},
                                              {"os_name", exception.platform()},
                                              {"os_version", device->systemVersion()},
                                              {"subplatform", exception.subplatform()}});
    body.set("systemBreadcrumbs", CRNewBreadcrumbs::extractSystemBreadcrumbsFrom(sessionStartTime_, now));
    if (crash && transactionReporter_) {
      platform::ArrayBuilder transactions;
      for (const auto& transaction : transactionReporter_->crashTransactionsOnPluginException()) {
        platform::Array row = transaction->cr_toArray();
        // A row of unexpected length is skipped, because the copy below takes the first
        // kReportedCount fields by position and would otherwise mislabel them or read past the
        // end.
        if (row.size() != CRTransaction::kArrayCount) continue;
        transactions.add(
            platform::Array(std::vector<platform::Value>(row.begin(), row.begin() + CRTransaction::kReportedCount)));
      }
      body.set("transactions", transactions.build());
    }
    postJSONtoEndpoint(crash ? "/v1/crashes" : "/v1/errors", vigilURL_, body.build(), nullptr);
  });
}

// --- Application state ---------------------------------------------------------------------

platform::Dictionary VigilImpl::getStateWithFullState(bool full) const {
  auto info = CRAppInfo::appInfo();
  auto device = CRDevice::deviceFromCurrentDevice();
  platform::DictionaryBuilder state;
  state.set("reported_at", timestamp_string_now());
  state.set("app_version", info->appVersion());
  state.set("marketing_version", info->marketingVersion());
  state.set("bundle_identifier", info->bundleIdentifier());
  if (full) {
    platform::Number battery = device->batteryLevel();
    state.set("battery_level", platform::Value(battery).description());
    state.set("memory_usage", platform::Value(device->memoryUsage()).description());
    state.set("disk_space_free", device->freeDiskSpace());
    auto stored = [&](std::string_view key) {
      return preferences_ ? preferences_->getValueWithKey(key, "Vigilability") : platform::Value();
    };
    platform::Value storedHost = stored("host");
    platform::Value storedInternet = stored("internet");
    const platform::Number* host = storedHost.asNumber();
    const platform::Number* internet = storedInternet.asNumber();
    // True only if both stored statuses exist and are non-zero. With host 1 and internet 0 the
    // result is false, as it is when one of them has never been stored. The values come from
    // updateReachability, not from a fresh probe.
    state.set("online",
              host != nullptr && internet != nullptr && host->int64Value() != 0 && internet->int64Value() != 0);
    // Left out when nothing is stored, so the receiver can tell an unknown WiFi status from a
    // status of 0.
    if (platform::Value wifi = stored("wifi"); wifi.isNumber()) state.set("on_wifi", wifi);
  }
  for (const auto& entry : device->asDictionary()) {
    if (!full && (entry.first == CRDevice::kOrientationKey || entry.first == CRDevice::kStatusBarOrientationKey)) {
      continue;
    }
    state.set(entry.first, entry.second);
  }
  return state.build();
}

platform::Dictionary VigilImpl::appState() const {
  auto info = CRAppInfo::appInfo();
  auto device = CRDevice::deviceFromCurrentDevice();
  return {{"appID", appId_},
          {"deviceID", deviceUUID_},
          {"crPlatform", "ios"},
          {"crVersion", kLibVersion},
          {"deviceModel", device->platform()},
          {"osName", device->systemName()},
          {"osVersion", device->systemVersion()},
          {"carrier", device->carrier()},
          {"mobileCountryCode", device->mobileCountryCode()},
          {"mobileNetworkCode", device->mobileNetworkCode()},
          {"appVersion", info->appVersion()},
          {"locale", device->locale()},
          {"platformSpecificData", platform::Dictionary{{"bundleIdentifier", info->bundleIdentifier()}}}};
}

// --- Lifecycle, phases and reachability ----------------------------------------------------

void VigilImpl::applicationWillEnterForeground() {
  guarded([&] {
    appLoadedWithLaunch(false);
    if (isOptedOut_) return;
    if (crashArchive_) crashArchive_->sendCrashReports();
    if (transactionReporter_) transactionReporter_->resume();
  });
}

void VigilImpl::setupNotifications() {
  std::weak_ptr<VigilImpl> weak = weak_from_this();
  std::vector<std::string_view> names = {platform::kApplicationDidFinishLaunchingNotification,
                                         platform::kApplicationWillEnterForegroundNotification,
                                         platform::kWindowDidCreateWindowContextNotification,
                                         platform::kApplicationDidBecomeActiveNotification,
                                         platform::kApplicationWillResignActiveNotification,
                                         platform::kWindowWillDestroyWindowContextNotification,
                                         platform::kDeviceOrientationDidChangeNotification,
                                         CRReachability::kHostNotification,
                                         CRReachability::kInternetNotification,
                                         CRReachability::kWiFiNotification};
  for (std::string_view name : names) {
    observers_.push_back(platform::NotificationCenter::defaultCenter().addObserver(
        std::string(name), {}, [weak](const platform::Notification& notification) {
          if (auto engine = weak.lock()) engine->handleNotification(notification);
        }));
  }
  auto device = platform::Device::currentDevice();
  // iOS posts orientation changes only while generation is on; it is begun here only if nobody has
  // done so already.
  if (!device->isGeneratingDeviceOrientationNotifications()) device->beginGeneratingDeviceOrientationNotifications();
}

void VigilImpl::handleNotification(const platform::Notification& notification) {
  if (notification.object.isNil()) return;
  guarded([&] {
    // Runs for each notification with an object, since the phase tracker goes by name alone; names
    // it does not know change nothing.
    foregroundBackgroundCheck(notification.name);
    if (notification.object.as<platform::Device>()) {
      if (notification.name == platform::kDeviceOrientationDidChangeNotification && device_) {
        device_->updateOrientation();
        // Orientation is saved at each change, because after a crash the next start reads the
        // device's last state from disk.
        device_->flushToPersistentState(*preferences_);
      }
    } else if (auto monitor = notification.object.as<CRReachability>()) {
      if (notification.name == CRReachability::kHostNotification ||
          notification.name == CRReachability::kWiFiNotification) {
        updateReachability(*monitor);
      } else if (notification.name == CRReachability::kInternetNotification) {
        updateReachability(*monitor);
        // Only the internet monitor leaves breadcrumbs. The host and WiFi monitors just update the
        // stored status, so one change of network is not noted several times.
        handleCRReachabilityNotificationBreadcrumbs(*monitor);
      }
    }
  });
}

// Times the phases between notifications. On launch, window creation sets the start and activation
// ends "App Load". Later, resigning active sets the start and the window's destruction ends "App
// Background"; the next activation then ends "App Foreground". Decisions are made under the
// process lock and carried out after it.
void VigilImpl::foregroundBackgroundCheck(const std::string& name) {
  std::optional<std::pair<std::string, double>> phase;
  std::optional<std::string> event;
  bool foreground = false;
  {
    std::lock_guard lock(processState().mutex);
    ProcessState& state = processState();
    double now = nowAbsolute();
    if (state.inBackground) {
      if (name == platform::kApplicationDidFinishLaunchingNotification) {
        state.launching = true;
      } else if (name == platform::kApplicationWillEnterForegroundNotification) {
        state.launching = false;
        foreground = true;
      } else if (name == platform::kWindowDidCreateWindowContextNotification) {
        state.phaseStart = now;
      } else if (name == platform::kApplicationDidBecomeActiveNotification) {
        // Only this branch leaves the background state. A short interruption that resigns and
        // regains active without destroying the window therefore records no phase and no event.
        state.inBackground = false;
        phase.emplace(state.launching ? "App Load" : "App Foreground", state.phaseStart);
        if (!state.launching) event = "foregrounded";
      }
    } else {
      if (name == platform::kApplicationWillResignActiveNotification) {
        state.phaseStart = now;
      } else if (name == platform::kWindowWillDestroyWindowContextNotification) {
        state.inBackground = true;
        phase.emplace("App Background", state.phaseStart);
        event = "backgrounded";
      }
    }
  }
  // Done once the lock is released: a failure in here reaches cr_logVigilError, which takes the
  // same non-recursive mutex and would block forever if it were still held.
  if (foreground) applicationWillEnterForeground();
  if (phase) autoTransaction(phase->first, phase->second, nowAbsolute());
  if (event) CRNewBreadcrumbs::leaveEventBreadcrumb(*event);
}

void VigilImpl::setupReachabilityUpdates() {
  hostReach_ = CRReachability::reachabilityForHostName(kReachabilityHost);
  // A monitor that cannot start would never report a change, so it is dropped and its status is
  // not stored.
  if (hostReach_ && !hostReach_->startNotifier()) hostReach_.reset();
  if (hostReach_) updateReachability(*hostReach_);
  internetReach_ = CRReachability::reachabilityForInternetConnection();
  if (internetReach_ && internetReach_->startNotifier()) {
    updateReachability(*internetReach_);
    // Baseline for later comparisons. It must be set before notifications are observed, or the
    // first one would look like a change.
    lastReachabilityStatusString_ = internetReach_->currentReachabilityStatusString();
    // Records the starting condition: 1 for no connection, 0 for any connection. The same two
    // codes close a transition in handleCRReachabilityNotificationBreadcrumbs.
    CRNewBreadcrumbs::leaveReachabilityBreadcrumb(lastReachabilityStatusString_ == "NONE" ? 1 : 0);
  } else {
    internetReach_.reset();
  }
  wifiReach_ = CRReachability::reachabilityForWiFi();
  if (wifiReach_ && !wifiReach_->startNotifier()) wifiReach_.reset();
  if (wifiReach_) updateReachability(*wifiReach_);
}

// Stores a monitor's status under a key chosen by its notification name, for getStateWithFullState
// to read. Internet and WiFi also set the process-wide flags; a monitor with any other name is
// ignored before anything is stored.
void VigilImpl::updateReachability(const CRReachability& monitor) {
  int status = monitor.currentReachabilityStatus();
  std::string_view key;
  if (monitor.notificationCenterKey() == CRReachability::kHostNotification) {
    key = "host";
  } else if (monitor.notificationCenterKey() == CRReachability::kInternetNotification) {
    key = "internet";
    set_internet_reachable(status != CRReachability::kNotReachable);
  } else if (monitor.notificationCenterKey() == CRReachability::kWiFiNotification) {
    key = "wifi";
    set_wifi_reachable(status != CRReachability::kNotReachable);
  } else {
    return;
  }
  if (preferences_) preferences_->storeValue(status, key, "Vigilability");
}

// Turns a change of connection into breadcrumbs. Going from "NONE" to a connection leaves code 2
// with the new status and then 0; losing it leaves 3 and then 1; moving between two connections
// leaves a single 4 with both names.
void VigilImpl::handleCRReachabilityNotificationBreadcrumbs(const CRReachability& monitor) {
  std::string now = monitor.currentReachabilityStatusString();
  std::string last = lastReachabilityStatusString_;
  // Reachability notifications can repeat without a change of status, and a repeat must not add a
  // breadcrumb.
  if (now == last) return;
  if (last == "NONE") {
    CRNewBreadcrumbs::leaveReachabilityBreadcrumb(2, now);
    CRNewBreadcrumbs::leaveReachabilityBreadcrumb(0);
  } else if (now == "NONE") {
    CRNewBreadcrumbs::leaveReachabilityBreadcrumb(3, now);
    CRNewBreadcrumbs::leaveReachabilityBreadcrumb(1);
  } else {
    CRNewBreadcrumbs::leaveReachabilityBreadcrumb(4, last, now);
  }
  lastReachabilityStatusString_ = now;
}
