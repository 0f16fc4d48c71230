#pragma once
// The device as the client describes it in every report: a dictionary of ten
// facts, made from the running device or from what an earlier run stored.
//
//   auto device = CRDevice::deviceFromCurrentDevice();
//   device->flushToPersistentState(prefs);                 // "current_device"
//   auto last = CRDevice::deviceFromPersistentState(prefs);  // next run
//
// Keys: "system_name", "system_version", "model", "platform" (the machine,
// "hw.machine"), "locale" (language code), "carrier", "mobile_country_code",
// "mobile_network_code", "orientation", "status_bar_orientation". This
// platform has no telephony, so the carrier is "unknown" and both codes 0.
// Thread-safe: the object serialises its own reads and writes.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/Object.h"

class CRPreferences;

class CRDevice final : public platform::Object {
  PLATFORM_OBJECT(CRDevice)

 public:
  static constexpr std::string_view kSystemNameKey = "system_name";
  static constexpr std::string_view kSystemVersionKey = "system_version";
  static constexpr std::string_view kModelKey = "model";
  static constexpr std::string_view kPlatformKey = "platform";
  static constexpr std::string_view kLocaleKey = "locale";
  static constexpr std::string_view kCarrierKey = "carrier";
  static constexpr std::string_view kMobileCountryCodeKey = "mobile_country_code";
  static constexpr std::string_view kMobileNetworkCodeKey = "mobile_network_code";
  static constexpr std::string_view kOrientationKey = "orientation";
  static constexpr std::string_view kStatusBarOrientationKey = "status_bar_orientation";
  /// The sub-dictionary of the settings store that holds the last device.
  static constexpr std::string_view kPersistentDictionaryName = "current_device";

  /// The running device.
  static std::shared_ptr<CRDevice> deviceFromCurrentDevice();
  /// The device the store's "current_device" describes; null without one.
  static std::shared_ptr<CRDevice> deviceFromPersistentState(const CRPreferences* preferences);
  /// The ten keys of the dictionary, with defaults for absent ones ("" for
  /// texts and both orientations, 0 for the two codes); null for anything
  /// but a dictionary.
  static std::shared_ptr<CRDevice> deviceFromDeviceInfoDictionary(const platform::Value& info);

  explicit CRDevice(platform::Dictionary deviceInfo);

  /// "" when absent (or not a text).
  std::string platform() const;
  std::string systemName() const;
  std::string systemVersion() const;
  std::string carrier() const;
  std::string model() const;
  std::string locale() const;
  /// 0 when absent.
  platform::Number mobileCountryCode() const;
  platform::Number mobileNetworkCode() const;

  /// 0.0 to 1.0 while battery monitoring is on and the level is known; else -1.0.
  platform::Number batteryLevel() const;
  /// Free bytes of the temporary directory's file system; nil when unreadable.
  platform::Value freeDiskSpace() const;
  /// The process's resident memory in bytes; -1 when unreadable.
  platform::Number memoryUsage() const;

  platform::Dictionary asDictionary() const;
  std::string description() const override;
  bool isEqual(const platform::Object& other) const override;

  /// Reads "orientation" and "status_bar_orientation" again.
  void updateOrientation();
  /// Stores every entry under its key in "current_device".
  void flushToPersistentState(CRPreferences& preferences) const;

 private:
  std::string text(std::string_view key) const;
  platform::Number code(std::string_view key) const;

  mutable std::mutex mutex_;
  platform::Dictionary info_;
};
