/*
 * Takes the app's identifier and version texts from an info dictionary when constructed;
 * appVersion() later picks one of them to show.
 */
#include "crashclient/CRAppInfo.h"

#include "platform/core/Format.h"
#include "platform/system/Bundle.h"

namespace {

// A text as it is; another value as "%@" prints it; nothing for nil.
std::string textOf(const platform::Value& value) {
  if (value.isNil()) return {};
  if (const std::string* s = value.asString()) return *s;
  return value.description();
}

}  // namespace

std::shared_ptr<CRAppInfo> CRAppInfo::appInfo() {
  return std::make_shared<CRAppInfo>(platform::Bundle::mainBundle()->infoDictionary());
}

CRAppInfo::CRAppInfo(const platform::Dictionary& info)
    : bundleVersion_(textOf(info["CFBundleVersion"])),
      marketingVersion_(textOf(info["CFBundleShortVersionString"])),
      bundleIdentifier_(textOf(info["CFBundleIdentifier"])) {
  if (const platform::Value* alternate = info.find("CRAlternateVersion")) {
    // Kept apart from the text, so an alternate version that is present but empty still wins.
    hasAlternateVersion_ = true;
    alternateVersion_ = textOf(*alternate);
  }
}

std::string CRAppInfo::appVersion() const {
  if (hasAlternateVersion_) return alternateVersion_;
  // A marketing version alone still gives "unknown"; 2.1 with bundle version 57 gives "2.1 (57)".
  if (bundleVersion_.empty()) return "unknown";
  if (!marketingVersion_.empty()) return platform::format("%s (%s)", marketingVersion_, bundleVersion_);
  return bundleVersion_;
}
