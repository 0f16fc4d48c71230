#pragma once
// The application's only door to the crash and performance monitoring
// client: class methods that start it, leave breadcrumbs, report handled
// exceptions, errors and plugin exceptions, log network calls, attach user
// metadata, switch opt-out and run named transactions. Each forwards to
// the shared Vigil object and from there to the engine (VigilImpl). No
// exception of the client reaches the caller: it goes to the client's
// internal error path and the call answers its fallback value.
//
//   Vigil::enableWithAppID("6e96f88da8a3b9f5b3c14674", nullptr, {}, true);
//   Vigil::leaveBreadcrumb("opened the map");
//   Vigil::beginTransaction("Load trail");  ...  Vigil::endTransaction("Load trail");

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashclient/VigilConfig.h"
#include "platform/core/Error.h"
#include "platform/location/Location.h"

class CRFilter;
class CRPluginException;
class VigilImpl;

class Vigil {
 public:
  static constexpr size_t kMaxConcurrentTransactions = 50;

  // --- Start --------------------------------------------------------------------
  static void enableWithAppID(const std::optional<std::string>& appID);
  static void enableWithAppID(const std::optional<std::string>& appID, std::weak_ptr<VigilDelegate> delegate);
  static void enableWithAppID(const std::optional<std::string>& appID,
                              const std::vector<std::shared_ptr<CRFilter>>& urlFilters);
  static void enableWithAppID(const std::optional<std::string>& appID, std::weak_ptr<VigilDelegate> delegate,
                              const std::vector<std::shared_ptr<CRFilter>>& urlFilters);
  /// The one the application delegate calls at start-up.
  static void enableWithAppID(const std::optional<std::string>& appID, std::weak_ptr<VigilDelegate> delegate,
                              const std::vector<std::shared_ptr<CRFilter>>& urlFilters, bool disableInstrumentation);
  /// No config: the default one.
  static void enableWithAppID(const std::optional<std::string>& appID, const std::optional<VigilConfig>& config);
  static void enableFromConfigFile();

  // --- Working calls -------------------------------------------------------------
  static void setAsyncBreadcrumbMode(bool async);
  static void setOptOutStatus(bool optOut);
  static bool getOptOutStatus();
  static void setMaxOfflineCrashReports(uint64_t count);
  static uint64_t maxOfflineCrashReports();
  static bool logHandledException(const platform::NamedException* exception);
  static bool logError(const platform::ErrorPtr& error);
  /// The arguments are checked first (an empty method or URL is refused;
  /// odd verbs, latencies and status codes are warned about).
  static bool logNetworkRequest(const std::optional<std::string>& method, const std::optional<std::string>& url,
                                double latency, uint64_t bytesRead, uint64_t bytesSent, int64_t responseCode,
                                const platform::ErrorPtr& error);
  static void leaveBreadcrumb(const std::optional<std::string>& breadcrumb);
  static std::string getUserUUID();
  static void setUsername(const std::optional<std::string>& username);
  static void setValue(const std::optional<std::string>& value, const std::optional<std::string>& key);
  static void addFilter(const std::shared_ptr<CRFilter>& filter);
  static void updateLocation(const std::optional<platform::Location>& location);
  static std::shared_ptr<VigilDelegate> delegate();
  static void setDelegate(const std::shared_ptr<VigilDelegate>& delegate);
  static bool didCrashOnLastLoad();
  static void logPluginException(const CRPluginException& exception);

  // --- Transactions ---------------------------------------------------------------
  static void beginTransaction(const std::string& name);
  static void beginTransaction(const std::string& name, int32_t value);
  static void endTransaction(const std::string& name);
  static void failTransaction(const std::string& name);
  static int32_t valueForTransaction(const std::string& name);
  static void setValueForTransaction(int32_t value, const std::string& name);

  /// The internal error path; never throws.
  static void cr_logVigilError(const platform::NamedException& exception);

  // --- The shared object --------------------------------------------------------------
  static std::shared_ptr<Vigil> sharedVigil();
  static void resetSharedVigil();
  /// The engine as this object took it at creation.
  const std::shared_ptr<VigilImpl>& vigil() const { return vigil_; }
  Vigil();

 private:
  std::shared_ptr<VigilImpl> vigil_;
};
