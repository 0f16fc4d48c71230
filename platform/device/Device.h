#pragma once
// Facts about the device the application runs on. By default they come from
// this machine (uname, the locale environment) with the screen and model of a
// phone; tests and configuration replace them with setCurrent.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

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

class Device {
 public:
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
};

/// "nb" of "nb_NO", "nb-NO" or "nb"; empty for an empty identifier.
std::string localeLanguageCode(std::string_view localeIdentifier);
/// "NO" of "nb_NO" or "nb-NO"; empty when the identifier names no region.
std::string localeCountryCode(std::string_view localeIdentifier);

}  // namespace platform
