#pragma once
// The environment of a hit (language, country, device model, screen size,
// user agent), the client id, the sampling hash and the hash of the
// advertising identifier. Any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

class ANLHitUtil {
 public:
  ANLHitUtil() = delete;

  /// The first language in lower case; "en" for an empty list.
  static std::string systemLanguageFromLanguages(const std::vector<std::string>& languages);
  /// The above on the device's preferred languages.
  static std::string systemLanguage();
  /// The locale's country code in lower case ("no" of "nb_NO").
  static std::string systemCountryFromLocale(std::string_view localeIdentifier);
  /// The above on the current locale.
  static std::string systemCountry();
  /// The hardware model ("hw.machine": "x86_64"), read once.
  static std::string deviceModelVersion();
  /// "<width>x<height>" of the main screen in pixels, in the orientation of
  /// its point bounds.
  static std::string systemScreenResolution();
  static std::string systemScreenColorDepth() { return "24-bit"; }

  /// "UsageAnalytics/3.12 (<model>; U; CPU <system> <version> like Mac OS X;
  /// <language>-<country>)" for this device.
  static std::string userAgentString();
  static std::string userAgentString(std::string_view product, std::string_view version, std::string_view deviceModel,
                                     std::string_view systemName, std::string_view systemVersion,
                                     std::string_view systemLanguage, std::string_view systemCountry);

  /// (to − from) in milliseconds, truncated.
  static int64_t millisecondsElapsedFrom(platform::Date from, platform::Date to);

  /// The hash that puts a client into a sampling bucket: over the string's
  /// characters (user-perceived, as composed sequences) from the last to the
  /// first, each by its first UTF-16 code unit. "" hashes to 1, "a" to 1589345.
  static uint32_t anlHash(std::string_view text);

  /// A new client id: a random UUID in lower case.
  static std::string generateClientId();
  /// MD5 of "<identifier>:<client id>" as 32 lower-case hex digits.
  static std::string hashIdfa(std::string_view identifier, std::string_view clientId);
};
