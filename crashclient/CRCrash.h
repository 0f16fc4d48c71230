#pragma once
// One crash of the last run as the service wants it: the report's bytes and
// its metadata ("crash_info"), assembled from the raw crash and what the
// client kept about that run (device, settings, transactions, crumbs,
// endpoints).
//
//   auto crash = CRCrash::crashWithRawCrash(raw, storedDevice.get(), storedPrefs, transactions,
//                                           breadcrumbs, systemCrumbs, endpoints, appID, "5.1.3", deviceID);
//   std::optional<platform::Dictionary> info = crash->getMetadata();

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"

class CRDevice;
class CRRawCrash;

class CRCrash {
 public:
  /// Keeps the stored device's dictionary (a null device: none) and the
  /// rest as given; null for a null raw crash.
  static std::shared_ptr<CRCrash> crashWithRawCrash(std::shared_ptr<CRRawCrash> rawCrash, const CRDevice* storedDevice,
                                                    std::optional<platform::Dictionary> storedPrefs,
                                                    platform::Value transactions, platform::Value breadcrumbs,
                                                    platform::Value systemBreadcrumbs, platform::Value endpoints,
                                                    std::string appID, std::string libVersion, std::string deviceID);

  /// "app_state", "transactions", "breadcrumbs", "systemBreadcrumbs",
  /// "endpoints", "app_id", "library_version", "hashed_device_id" and the
  /// image and exception facts; nil pieces become empty ones.
  std::optional<platform::Dictionary> getMetadata() const;
  platform::Data getRawCrashData() const;

  /// The stored device's entries, then the crash time, version, memory, free
  /// disk space, "online" (the stored host and internet reachability both
  /// non-zero; NO when either was never recorded) and "on_wifi" (only when
  /// recorded).
  platform::Dictionary makeAppStateDict() const;
  void addAppStateFromRawCrashTo(platform::DictionaryBuilder& state) const;
  void addDataFromRawCrashTo(platform::DictionaryBuilder& metadata) const;

  const std::shared_ptr<CRRawCrash>& rawCrash() const { return rawCrash_; }
  const platform::Dictionary& storedDeviceDict() const { return storedDeviceDict_; }

  CRCrash(std::shared_ptr<CRRawCrash> rawCrash, platform::Dictionary storedDeviceDict,
          std::optional<platform::Dictionary> storedPrefs, platform::Value transactions, platform::Value breadcrumbs,
          platform::Value systemBreadcrumbs, platform::Value endpoints, std::string appID, std::string libVersion,
          std::string deviceID);

 private:
  std::shared_ptr<CRRawCrash> rawCrash_;
  platform::Dictionary storedDeviceDict_;
  std::optional<platform::Dictionary> storedPrefs_;
  platform::Value transactions_, breadcrumbs_, systemBreadcrumbs_, endpoints_;
  std::string appID_, libVersion_, deviceID_;
};
