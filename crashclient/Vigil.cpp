/*
 * Puts a static interface in front of the shared VigilImpl engine. A typical working call checks
 * its required arguments, then reaches the engine inside guarded() or guardedVoid(), which turn an
 * exception into a report on the internal error path and a harmless answer. The enable overloads
 * that take separate settings funnel into the one that takes a VigilConfig, and startup failures
 * go to the log instead. Transaction calls look up a CRTransaction by name and act on that object.
 * The facade is made on first use, under a mutex, and obtains the engine in its constructor.
 */
#include "crashclient/Vigil.h"

#include <strings.h>

#include <array>
#include <cstring>

#include "crashclient/CRDetectedClass.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRPluginException.h"
#include "crashclient/CRTransaction.h"
#include "crashclient/CRTransactionReporter.h"
#include "crashclient/VigilImpl.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace {

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<Vigil>& sharedSlot() {
  static std::shared_ptr<Vigil> vigil;
  return vigil;
}

void warnNil(const char* method, const char* parameter) {
  platform::log("[Vigil] warn: %s given nil '%s' parameter", method, parameter);
}

// Runs a working call; an exception goes to the internal error path and the
// call answers `fallback`.
template <class T, class F>
T guarded(T fallback, F&& body) {
  try {
    // T is deduced from the fallback, and the body's result is converted to it, so callers have to
    // pass a fallback of exactly the type they return.
    return body();
  } catch (...) {
    Vigil::cr_logVigilError(cr_exceptionFrom(std::current_exception()));
    return fallback;
  }
}

template <class F>
void guardedVoid(F&& body) {
  try {
    body();
  } catch (...) {
    Vigil::cr_logVigilError(cr_exceptionFrom(std::current_exception()));
  }
}

// May build the facade and so may throw, which is why callers invoke it inside the guarded lambda
// and not before it.
std::shared_ptr<VigilImpl> engine() { return Vigil::sharedVigil()->vigil(); }

// Returns null for an unknown name after logging it, so callers only have to skip their action.
std::shared_ptr<CRTransaction> namedTransaction(const std::string& name) {
  auto transaction = CRTransaction::transactionForName(name);
  if (!transaction) platform::logLine("[Vigil] error: Can't find transaction named \"" + name + "\"");
  return transaction;
}

}  // namespace

Vigil::Vigil() : vigil_(VigilImpl::sharedInstance()) {
  // The class list the instrumentation reads; the engine frees it once enabled.
  (void)scan_class_list();
}

std::shared_ptr<Vigil> Vigil::sharedVigil() {
  // Stays locked while the facade is constructed, so concurrent first calls get the same object.
  // Nothing the constructor runs may call sharedVigil(), because the mutex is not recursive. If
  // construction throws, the slot stays empty and the next call tries again.
  std::lock_guard lock(sharedMutex());
  if (!sharedSlot()) sharedSlot() = std::make_shared<Vigil>();
  return sharedSlot();
}

void Vigil::resetSharedVigil() {
  std::lock_guard lock(sharedMutex());
  // Drops only the slot's reference: a caller that still holds the facade keeps it, and the next
  // sharedVigil() builds a new one.
  sharedSlot().reset();
}

// --- Start ------------------------------------------------------------------------------

void Vigil::enableWithAppID(const std::optional<std::string>& appID) { enableWithAppID(appID, std::nullopt); }

void Vigil::enableWithAppID(const std::optional<std::string>& appID, std::weak_ptr<VigilDelegate> delegate) {
  enableWithAppID(appID, std::move(delegate), {}, false);
}

void Vigil::enableWithAppID(const std::optional<std::string>& appID,
                            const std::vector<std::shared_ptr<CRFilter>>& urlFilters) {
  enableWithAppID(appID, std::weak_ptr<VigilDelegate>(), urlFilters, false);
}

void Vigil::enableWithAppID(const std::optional<std::string>& appID, std::weak_ptr<VigilDelegate> delegate,
                            const std::vector<std::shared_ptr<CRFilter>>& urlFilters) {
  enableWithAppID(appID, std::move(delegate), urlFilters, false);
}

void Vigil::enableWithAppID(const std::optional<std::string>& appID, std::weak_ptr<VigilDelegate> delegate,
                            const std::vector<std::shared_ptr<CRFilter>>& urlFilters, bool disableInstrumentation) {
  VigilConfig config = VigilConfig::defaultConfig();
  config.delegate = std::move(delegate);
  config.urlFilters = urlFilters;
  // The flag changes its sense here: disableInstrumentation true becomes enableServiceMonitoring
  // false. The shorter overloads pass false and so leave monitoring on.
  config.enableServiceMonitoring = !disableInstrumentation;
  enableWithAppID(appID, std::optional<VigilConfig>(std::move(config)));
}

void Vigil::enableWithAppID(const std::optional<std::string>& appID, const std::optional<VigilConfig>& config) {
  try {
    // A missing configuration means the defaults. Since engine() is called inside this try as
    // well, a failure to build the facade is logged here and does not reach the app.
    VigilConfig options = config.value_or(VigilConfig::defaultConfig());
    platform::log("Initializing Vigil '%@' with App ID '%@'", VigilImpl::kLibVersion, appID.value_or("(null)"));
    engine()->enableWithAppID(appID, options);
  } catch (...) {
    platform::log(
        "[Vigil] error: Vigil failed to initialize, please contact Vigil Support with this exception information: %@",
        cr_exceptionFrom(std::current_exception()).reason());
  }
}

void Vigil::enableFromConfigFile() {
  try {
    engine()->enableFromConfigFile();
  } catch (...) {
    platform::logLine("[Vigil] error: Unable to enable Vigil, please contact Vigil Support");
  }
}

// --- Working calls ---------------------------------------------------------------------

void Vigil::setAsyncBreadcrumbMode(bool async) { engine()->setAsyncBreadcrumbMode(async); }

void Vigil::setOptOutStatus(bool optOut) {
  guardedVoid([&] { engine()->setOptOutStatus(optOut); });
}

bool Vigil::getOptOutStatus() {
  // False is also the answer when the engine throws, so it does not prove that a status was read.
  return guarded(false, [] { return engine()->getOptOutStatus(); });
}

void Vigil::setMaxOfflineCrashReports(uint64_t count) {
  guardedVoid([&] { engine()->setMaxOfflineCrashReports(count); });
}

uint64_t Vigil::maxOfflineCrashReports() {
  // The fallback is spelled uint64_t{3} because a plain 3 would make T an int and narrow the
  // engine's count.
  return guarded(uint64_t{3}, [] { return engine()->maxOfflineCrashReports(); });
}

bool Vigil::logHandledException(const platform::NamedException* exception) {
  // The pointer has to be checked before the lambda dereferences it; a null one is answered with
  // false and never reaches the engine.
  if (exception == nullptr) {
    warnNil("-[Vigil logHandledException:]", "exception");
    return false;
  }
  return guarded(false, [&] { return engine()->logHandledException(*exception); });
}

bool Vigil::logError(const platform::ErrorPtr& error) {
  if (!error) {
    warnNil("-[Vigil logError:]", "error");
    return false;
  }
  return guarded(false, [&] { return engine()->logError(*error); });
}

bool Vigil::logNetworkRequest(const std::optional<std::string>& method, const std::optional<std::string>& url,
                              double latency, uint64_t bytesRead, uint64_t bytesSent, int64_t responseCode,
                              const platform::ErrorPtr& error) {
  // Method and URL are required because they are dereferenced below; without either one the
  // request is dropped. The later checks only warn, and the request is still passed on with its
  // values unchanged.
  if (!method) {
    platform::logLine("[Vigil] error: method == (null) should be a NSString");
    return false;
  }
  if (!url) {
    platform::logLine("[Vigil] error: url == (null) should be a NSURL");
    return false;
  }
  static constexpr std::array<const char*, 9> kVerbs = {"GET",   "HEAD",    "POST",    "PUT",  "DELETE",
                                                        "TRACE", "OPTIONS", "CONNECT", "PATCH"};
  bool verb = false;
  // The comparison ignores case, so "get" matches "GET" without a warning, while "FETCH" is warned
  // about and still logged. Once verb is true, the || skips the remaining comparisons.
  for (const char* v : kVerbs) verb = verb || strcasecmp(v, method->c_str()) == 0;
  if (!verb) {
    platform::log(
        "[Vigil] warn: method == %@ should be an HTTP verb ('GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'TRACE', "
        "'OPTIONS', 'CONNECT', 'PATCH')",
        *method);
  }
  if (latency < 0) platform::log("[Vigil] warn: latency == %@ should be >= 0", platform::Value(latency).description());
  // Without an error, 404 passes silently but 0 or 600 draws a warning.
  if (!error && (responseCode < 100 || responseCode > 599)) {
    platform::log("[Vigil] warn: responseCode == %@ should be inside 100-599 for error == nil",
                  std::to_string(responseCode));
  }
  // With an error no status is expected: 0 is silent, while 500 draws a warning.
  if (error && responseCode != 0) {
    platform::log("[Vigil] warn: responseCode == %@ should be 0 for error != nil", std::to_string(responseCode));
  }
  return guarded(false, [&] {
    return engine()->logNetworkRequest(*method, *url, latency, bytesRead, bytesSent, responseCode, error);
  });
}

void Vigil::leaveBreadcrumb(const std::optional<std::string>& breadcrumb) {
  if (!breadcrumb) {
    warnNil("-[Vigil leaveBreadcrumb:]", "breadcrumb");
    return;
  }
  guardedVoid([&] { engine()->leaveBreadcrumb(*breadcrumb); });
}

std::string Vigil::getUserUUID() {
  // Empty means either that the engine is not ready or that the call threw; the UUID is only asked
  // for once isReady() holds.
  return guarded(std::string(), [] { return engine()->isReady() ? engine()->getUserUUID() : std::string(); });
}

void Vigil::setUsername(const std::optional<std::string>& username) {
  // Checked here although setValue() checks too, so that the warning names the method the caller
  // used.
  if (!username) {
    warnNil("-[Vigil setUsername:]", "username");
    return;
  }
  setValue(username, std::string("username"));
}

void Vigil::setValue(const std::optional<std::string>& value, const std::optional<std::string>& key) {
  // The value is tested first, so a call that lacks both value and key warns about the value only.
  if (!value) {
    warnNil("-[Vigil setValue:forKey:]", "value");
    return;
  }
  if (!key) {
    warnNil("-[Vigil setValue:forKey:]", "key");
    return;
  }
  guardedVoid([&] { engine()->setValueForKey(*value, *key); });
}

void Vigil::addFilter(const std::shared_ptr<CRFilter>& filter) {
  if (!filter) {
    warnNil("-[Vigil addFilter:]", "filter");
    return;
  }
  guardedVoid([&] { engine()->addFilter(filter); });
}

void Vigil::updateLocation(const std::optional<platform::Location>& location) {
  if (!location) {
    warnNil("+[Vigil updateLocation:]", "location");
    return;
  }
  set_current_location(location);
}

std::shared_ptr<VigilDelegate> Vigil::delegate() {
  return guarded(std::shared_ptr<VigilDelegate>(), [] { return engine()->delegate(); });
}

void Vigil::setDelegate(const std::shared_ptr<VigilDelegate>& delegate) {
  if (!delegate) {
    warnNil("-[Vigil setDelegate:]", "delegate");
    return;
  }
  guardedVoid([&] { engine()->setDelegate(delegate); });
}

bool Vigil::didCrashOnLastLoad() {
  // The && keeps the crash question from an engine that is not ready; false then means "not known"
  // as much as "no crash".
  return guarded(false, [] { return engine()->isReady() && engine()->didCrashOnLastLoad(); });
}

void Vigil::logPluginException(const CRPluginException& exception) {
  guardedVoid([&] { engine()->logPluginException(exception); });
}

// --- Transactions ------------------------------------------------------------------------

void Vigil::beginTransaction(const std::string& name) {
  guardedVoid([&] {
    // Interrupting comes before the limit check, so a running transaction of the same name has
    // been interrupted even if the new one is then refused.
    if (auto running = CRTransaction::transactionForName(name)) running->cr_interrupt();
    // The comparison is >=, because the new transaction would be one more: with the count already
    // at the maximum, it is not created.
    if (CRTransactionReporter::sharedInstance()->transactionCount() >= kMaxConcurrentTransactions) {
      platform::log(
          "[Vigil] error: Vigil only supports a maximum of %@ concurrent transactions.                   "
          "Ignoring Vigil.beginTransaction() call for %@.",
          std::to_string(kMaxConcurrentTransactions), name);
      return;
    }
    CRTransaction::create(name)->begin();
  });
}

void Vigil::beginTransaction(const std::string& name, int32_t value) {
  guardedVoid([&] {
    // A transaction already running under this name is interrupted before its successor is
    // created, since later calls find transactions by name alone.
    if (auto running = CRTransaction::transactionForName(name)) running->cr_interrupt();
    CRTransaction::create(name, value)->begin();
  });
}

void Vigil::endTransaction(const std::string& name) {
  guardedVoid([&] {
    // An unknown name leaves only the log line from namedTransaction(); the caller gets no sign of
    // it.
    if (auto transaction = namedTransaction(name)) transaction->end();
  });
}

void Vigil::failTransaction(const std::string& name) {
  guardedVoid([&] {
    if (auto transaction = namedTransaction(name)) transaction->fail();
  });
}

int32_t Vigil::valueForTransaction(const std::string& name) {
  return guarded(int32_t{0}, [&] {
    auto transaction = namedTransaction(name);
    // 0 stands for an unknown name, for an exception and for a real value of 0, so callers cannot
    // tell these apart by the result.
    return transaction ? transaction->value() : 0;
  });
}

void Vigil::setValueForTransaction(int32_t value, const std::string& name) {
  guardedVoid([&] {
    if (auto transaction = namedTransaction(name)) transaction->setValue(value);
  });
}

void Vigil::cr_logVigilError(const platform::NamedException& exception) {
  // Must not use guardedVoid(), whose catch block calls this function and would recurse. If
  // building the facade is what failed, sharedVigil() is tried once more here; a second failure
  // ends in the log lines below, which give both the new exception and the original one.
  try {
    sharedVigil()->vigil()->cr_logVigilError(exception);
  } catch (...) {
    platform::logLine("cr_logVigilError: Couldn't log exception.");
    platform::log("error = %@", cr_exceptionFrom(std::current_exception()).reason());
    platform::log("exception = %@", exception.reason());
  }
}
