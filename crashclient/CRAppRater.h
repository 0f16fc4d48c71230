#pragma once
// The invitation to rate the application: the service sends its text and
// thresholds ("rateMyApp" of the app-load answer); the rater counts loads per
// bundle version, shows the alert with "No Thanks", "Ask Me Later" and "Rate
// This App" when due, remembers the answer, opens the store page on "Rate",
// and reports the answer through the engine. Main thread.
//
//   auto rater = CRAppRater::create(prefs, engine);
//   rater->appLoadedWithLaunch(true);
//   rater->handleRateMeSettings(answer["rateMyApp"]);

#include <cstdint>
#include <memory>

#include "platform/core/Value.h"
#include "platform/ui/AlertView.h"

class CRPreferences;
class VigilImpl;

/// The alerts that belong to the rate prompt.
class CRRateAppAlert final : public platform::AlertView {
 public:
  using AlertView::AlertView;
};

class CRAppRater final : public platform::AlertViewDelegate, public std::enable_shared_from_this<CRAppRater> {
 public:
  static std::shared_ptr<CRAppRater> create(std::shared_ptr<CRPreferences> storedState,
                                            std::weak_ptr<VigilImpl> vigilDelegate);
  CRAppRater(std::shared_ptr<CRPreferences> storedState, std::weak_ptr<VigilImpl> vigilDelegate);

  void appLoadedWithLaunch(bool launch);
  void handleRateMeSettings(const platform::Value& settings);
  void alertViewClickedButtonAtIndex(const std::shared_ptr<platform::AlertView>& alertView, long buttonIndex) override;

  void persistItunesIdIfPresent(const platform::Dictionary& settings);
  bool shouldDisplayRateMeAlertWithDict(const platform::Value& settings) const;
  bool shouldResetRateMeSettings() const;
  void resetRateMeSettings();
  void incrementAppLoadCount();
  void openAppStore();

  uint64_t appLoadCount() const { return appLoadCount_; }
  const std::shared_ptr<CRRateAppAlert>& rateMeAlert() const { return rateMeAlert_; }

 private:
  uint64_t appLoadCount_ = 0;
  std::shared_ptr<CRRateAppAlert> rateMeAlert_;
  std::weak_ptr<VigilImpl> vigilDelegate_;
  std::shared_ptr<CRPreferences> storedState_;
};
