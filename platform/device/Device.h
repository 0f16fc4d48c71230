#pragma once
// Facts about the device the application runs on. By default they come from
// this machine (uname, the locale environment) with the screen and model of a
// phone; tests and configuration replace them with setCurrent.
//
// The device object (Device::currentDevice()) also has the changing state:
// its orientation, posted as "UIDeviceOrientationDidChangeNotification" (with
// the device as object) while orientation notices are generated, and the
// battery's level and state while battery monitoring is on (read from the
// machine's power supply, or set by tests).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Object.h"

namespace platform {

inline constexpr std::string_view kDeviceOrientationDidChangeNotification = "UIDeviceOrientationDidChangeNotification";

enum class DeviceOrientation {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,
  LandscapeRight = 4,
  FaceUp = 5,
  FaceDown = 6,
};

enum class BatteryState { Unknown = 0, Unplugged = 1, Charging = 2, Full = 3 };

struct BatteryStatus {
  /// 0.0 (empty) to 1.0 (full).
  float level = 0;
  BatteryState state = BatteryState::Unknown;
};

/// The first battery among the power supplies in `directory` (the kernel's
/// /sys/class/power_supply): its capacity and status; nothing without one.
std::optional<BatteryStatus> readBatteryStatus(const std::string& directory = "/sys/class/power_supply");

enum class UserInterfaceIdiom { Phone, Pad };

struct DeviceInfo {
  /// The device's name (the host name).
  std::string name;
  /// The kind of device: "iPhone".
  std::string model;
  /// The hardware model string (uname's machine, "x86_64").
  std::string machine;
  /// The operating system's name and version (uname: "Linux", "6.1.0").
  std::string systemName;
  std::string systemVersion;
  UserInterfaceIdiom userInterfaceIdiom = UserInterfaceIdiom::Phone;
  /// The main screen in points, portrait, and its pixels per point.
  double screenWidth = 320;
  double screenHeight = 568;
  double screenScale = 2;
  /// The user's languages, most preferred first, as language tags ("nb", "en-US").
  std::vector<std::string> preferredLanguages;
  /// The current locale ("nb_NO", "en_US").
  std::string localeIdentifier;
};

class Device final : public Object {
  PLATFORM_OBJECT(Device)

 public:
  /// The device object.
  static std::shared_ptr<Device> currentDevice();

  /// The facts in force (a copy). Thread-safe.
  static DeviceInfo current();
  /// Replaces the facts for the rest of the run (or until reset).
  static void setCurrent(DeviceInfo info);
  /// Back to the facts of this machine.
  static void reset();
  /// The facts of this machine: uname, the host name, and the languages and
  /// locale of LANGUAGE, LC_ALL, LC_MESSAGES and LANG ("en" and "en_US" for the
  /// C locale), with a phone's model and screen.
  static DeviceInfo detect();

  /// The orientation while notices are generated; Unknown otherwise.
  DeviceOrientation orientation() const;
  /// The device turned (from the sensors, or a test). Posts the notification
  /// when generating and the orientation changed.
  void setOrientation(DeviceOrientation orientation);
  bool isGeneratingDeviceOrientationNotifications() const;
  /// Counted: notices stop after as many ends as begins. The first begin posts
  /// the orientation it learns.
  void beginGeneratingDeviceOrientationNotifications();
  void endGeneratingDeviceOrientationNotifications();

  bool isBatteryMonitoringEnabled() const;
  void setBatteryMonitoringEnabled(bool enabled);
  /// 0.0 to 1.0; -1.0 when monitoring is off or the level is unknown.
  float batteryLevel() const;
  /// Unknown when monitoring is off or there is no battery.
  BatteryState batteryState() const;
  /// Puts a battery status in place of the machine's (nothing: the machine's again).
  void setBatteryStatus(std::optional<BatteryStatus> status);

  /// Back to the start: orientation portrait, no notices, no monitoring, the machine's battery.
  void resetState();

  struct Passkey;
  explicit Device(const Passkey&);

 private:
  void post();
  std::optional<BatteryStatus> battery() const;

  mutable std::mutex mutex_;
  DeviceOrientation orientation_ = DeviceOrientation::Portrait;
  int generating_ = 0;
  bool batteryMonitoring_ = false;
  std::optional<BatteryStatus> batteryOverride_;
};

/// "nb" of "nb_NO", "nb-NO" or "nb"; empty for an empty identifier.
std::string localeLanguageCode(std::string_view localeIdentifier);
/// "NO" of "nb_NO" or "nb-NO"; empty when the identifier names no region.
std::string localeCountryCode(std::string_view localeIdentifier);

}  // namespace platform
