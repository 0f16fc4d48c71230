#pragma once
// The options of one start of the client, and the delegate that hears of a
// crash on the last run.
//
//   VigilConfig config = VigilConfig::defaultConfig();
//   config.enableServiceMonitoring = false;
//   Vigil::enableWithAppID(appID, config);

#include <memory>
#include <string>
#include <vector>

class CRFilter;

/// Told when the previous run crashed.
class VigilDelegate {
 public:
  virtual ~VigilDelegate() = default;
  virtual void vigilDidCrashOnLastLoad() {}
};

struct VigilConfig {
  /// Network-call monitoring and its upload; off: none of the monitors below.
  bool enableServiceMonitoring = true;
  bool monitorNSURLConnection = true;
  bool monitorNSURLSession = true;
  bool monitorUIWebView = false;
  std::vector<std::shared_ptr<CRFilter>> urlFilters;
  std::weak_ptr<VigilDelegate> delegate;

  static VigilConfig defaultConfig() { return {}; }
  /// One line: class, address and every option.
  std::string description() const;
};
