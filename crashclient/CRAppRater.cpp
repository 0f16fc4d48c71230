/*
 * Decides when to ask for a rating and carries out the answer. Each load raises a counter kept in
 * memory and in the stored "session" values; the service's settings are then checked against it,
 * and a shown alert is held in rateMeAlert_ until a button is clicked. appLoadedWithLaunch has to
 * come before handleRateMeSettings, which compares its thresholds with the counter restored there.
 * Without stored state the rater still counts, but remembers nothing between runs.
 */
#include "crashclient/CRAppRater.h"

#include "crashclient/CRAppInfo.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRPreferences.h"
#include "crashclient/VigilImpl.h"
#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/system/ProcessInfo.h"
#include "platform/ui/Application.h"

namespace {

constexpr std::string_view kSession = "session";
constexpr std::string_view kRateMyApp = "rate_my_app";

// An absent value or one that is not a number gives 0, which the callers take as no store ID or no
// threshold.
int64_t integer(const platform::Value& value) {
  const platform::Number* n = value.asNumber();
  return n != nullptr ? n->int64Value() : 0;
}

}  // namespace

std::shared_ptr<CRAppRater> CRAppRater::create(std::shared_ptr<CRPreferences> storedState,
                                               std::weak_ptr<VigilImpl> vigilDelegate) {
  return std::make_shared<CRAppRater>(std::move(storedState), std::move(vigilDelegate));
}

CRAppRater::CRAppRater(std::shared_ptr<CRPreferences> storedState, std::weak_ptr<VigilImpl> vigilDelegate)
    : vigilDelegate_(std::move(vigilDelegate)), storedState_(std::move(storedState)) {}

// A missing or non-text stored version counts as a changed one, so the first run resets too.
bool CRAppRater::shouldResetRateMeSettings() const {
  if (!storedState_) return false;
  platform::Value stored = storedState_->getValueWithKey("app_load_app_version", kSession);
  return !stored.isString() || *stored.asString() != CRAppInfo::appInfo()->bundleVersion();
}

// last_reminded_at is not among the values reset: it is read only while should_remind_later is
// true, and the answer that sets that flag rewrites it.
void CRAppRater::resetRateMeSettings() {
  if (!storedState_) return;
  appLoadCount_ = 0;
  storedState_->storeValues(platform::Dictionary{{"app_load_app_version", CRAppInfo::appInfo()->bundleVersion()},
                                                 {"has_rated", false},
                                                 {"should_remind_later", false},
                                                 {"app_load_count", uint64_t{0}}},
                            kSession);
}

void CRAppRater::incrementAppLoadCount() {
  ++appLoadCount_;
  if (storedState_) storedState_->storeValue(appLoadCount_, "app_load_count", kSession);
}

void CRAppRater::appLoadedWithLaunch(bool launch) {
  if (launch) {
    // The reset must come before the count is read back, or a new bundle version would go on from
    // the old version's count. A load that is no launch skips both and continues from the count in
    // memory.
    if (shouldResetRateMeSettings()) resetRateMeSettings();
    int64_t stored = storedState_ ? integer(storedState_->getValueWithKey("app_load_count", kSession)) : 0;
    appLoadCount_ = stored > 0 ? static_cast<uint64_t>(stored) : 0;
  }
  incrementAppLoadCount();
}

void CRAppRater::persistItunesIdIfPresent(const platform::Dictionary& settings) {
  int64_t storeID = integer(settings["storeID"]);
  if (storeID != 0 && storedState_) storedState_->storeValue(storeID, "itunes_id", kRateMyApp);
}

bool CRAppRater::shouldDisplayRateMeAlertWithDict(const platform::Value& settings) const {
  const platform::Dictionary* dict = settings.asDictionary();
  if (rateMeAlert_ || dict == nullptr) return false;
  if (integer((*dict)["storeID"]) == 0) return false;
  auto stored = [&](std::string_view key) {
    return storedState_ ? storedState_->getValueWithKey(key, kSession) : platform::Value();
  };
  if (stored("has_rated").boolValue()) return false;
  // Example: with rateAfterLoadNum 5 and remindAfterLoadNum 10 the alert is due from load 5; after
  // "Ask Me Later" at load 5 it is due again at load 15, since 15 - 5 >= 10.
  int64_t rateAfter = integer((*dict)["rateAfterLoadNum"]);
  if (static_cast<int64_t>(appLoadCount_) < rateAfter) return false;
  if (!stored("should_remind_later").boolValue()) return true;
  int64_t remindedAt = integer(stored("last_reminded_at"));
  return static_cast<int64_t>(appLoadCount_) - remindedAt >= integer((*dict)["remindAfterLoadNum"]);
}

void CRAppRater::handleRateMeSettings(const platform::Value& settings) {
  const platform::Dictionary* dict = settings.asDictionary();
  if (dict == nullptr) return;
  // Saved even when no alert is due, because openAppStore takes the ID from the stored state and
  // not from these settings.
  persistItunesIdIfPresent(*dict);
  if (!shouldDisplayRateMeAlertWithDict(settings)) return;
  const platform::Value& title = (*dict)["title"];
  const platform::Value& message = (*dict)["message"];
  if (!title.isString() || !message.isString()) return;
  auto alert = std::make_shared<CRRateAppAlert>(*title.asString(), *message.asString(), weak_from_this(),
                                                std::string("No Thanks"),
                                                std::vector<std::string>{"Ask Me Later", "Rate This App"});
  // Under this process name the alert is built but neither shown nor held, so it does not block a
  // later one.
  if (platform::ProcessInfo::processName() != "EmptyUnitTestRunnerApp") {
    alert->show();
    rateMeAlert_ = std::move(alert);
  }
}

void CRAppRater::alertViewClickedButtonAtIndex(const std::shared_ptr<platform::AlertView>& alertView,
                                               long buttonIndex) {
  if (!std::dynamic_pointer_cast<CRRateAppAlert>(alertView)) return;
  try {
    rateMeAlert_.reset();
    // Runs before has_rated is stored, so an exception here leaves the answer unsaved and goes to
    // the engine's error log.
    if (buttonIndex == 2) openAppStore();
    if (buttonIndex == 1 && storedState_) {
      storedState_->storeValue(true, "should_remind_later", kSession);
      // The load count at the click, not a time; remindAfterLoadNum is measured from it.
      storedState_->storeValue(appLoadCount_, "last_reminded_at", kSession);
    }
    if ((buttonIndex == 0 || buttonIndex == 2) && storedState_) storedState_->storeValue(true, "has_rated", kSession);
    if (auto engine = vigilDelegate_.lock()) engine->logRateMeClickWithButtonIndex(buttonIndex);
  } catch (...) {
    if (auto engine = vigilDelegate_.lock()) engine->cr_logVigilError(cr_exceptionFrom(std::current_exception()));
  }
}

void CRAppRater::openAppStore() {
  int64_t storeID = storedState_ ? integer(storedState_->getValueWithKey("itunes_id", kRateMyApp)) : 0;
  if (storeID < 1) return;
  std::string url;
  // Systems before 7.0 get the web address of the reviews page, later ones the store's own URL
  // scheme.
  if (cr_compareVersions(platform::Device::current().systemVersion, "7.0") < 0) {
    url = platform::format(
        "http://itunes.store.example/WebObjects/MZStore.woa/wa/"
        "viewContentsUserReviews?type=Purple+Software&mt=8&id=%ld",
        storeID);
  } else {
    url = platform::format("itms-apps://itunes.store.example/app/id%ld", storeID);
  }
  (void)platform::Application::sharedApplication()->openURL(url);
}
