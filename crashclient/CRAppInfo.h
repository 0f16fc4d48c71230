#pragma once
// The application as the client names it, read from the main bundle's
// information list when made: bundle version ("CFBundleVersion"), marketing
// version ("CFBundleShortVersionString"), bundle identifier, and an alternate
// version ("CRAlternateVersion") that replaces the application version.
//
//   CRAppInfo::appInfo()->appVersion();   // "2.1 (345)"

#include <memory>
#include <string>

#include "platform/core/Value.h"

class CRAppInfo {
 public:
  /// A new object from the main bundle (read afresh at every call).
  static std::shared_ptr<CRAppInfo> appInfo();
  /// From an information list; absent keys read as "".
  explicit CRAppInfo(const platform::Dictionary& infoDictionary);

  const std::string& bundleVersion() const { return bundleVersion_; }
  const std::string& marketingVersion() const { return marketingVersion_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const std::string& alternateVersion() const { return alternateVersion_; }
  bool hasAlternateVersion() const { return hasAlternateVersion_; }

  /// The alternate version when there is one; "unknown" for an empty bundle
  /// version; "<marketing> (<bundle>)" with a marketing version; else the
  /// bundle version.
  std::string appVersion() const;

 private:
  std::string bundleVersion_;
  std::string marketingVersion_;
  std::string bundleIdentifier_;
  std::string alternateVersion_;
  bool hasAlternateVersion_ = false;
};
