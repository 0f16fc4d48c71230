/*
 * Merges what a crashed run left behind into the dictionary that describes the crash. The factory
 * refuses a missing raw crash and flattens the stored device into a dictionary; getMetadata then
 * builds the result in one pass, nesting the app state and adding the image and exception facts
 * last. Nothing is cached, and the const methods leave the object unchanged, so each call builds a
 * fresh dictionary from the same pieces.
 */
#include "crashclient/CRCrash.h"

#include "crashclient/CRCrashHandler.h"
#include "crashclient/CRDevice.h"

namespace {

// Gives null unless the preferences exist, hold a "Vigilability" dictionary and have a number
// under the key, so callers can use asNumber() on the result without another check. The pointer
// leads into prefs and must not outlive it.
const platform::Value* reachability(const std::optional<platform::Dictionary>& prefs, std::string_view key) {
  if (!prefs) return nullptr;
  const platform::Dictionary* vigilability = (*prefs)["Vigilability"].asDictionary();
  if (vigilability == nullptr) return nullptr;
  const platform::Value* value = vigilability->find(key);
  return value != nullptr && value->isNumber() ? value : nullptr;
}

// Only nil is replaced; any other value passes through as it is, whatever its type.
platform::Value orEmpty(const platform::Value& value, const platform::Value& empty) {
  return value.isNil() ? empty : value;
}

}  // namespace

// Accepts a null raw crash, unlike crashWithRawCrash. getMetadata and getRawCrashData check for
// that, but the methods that build the app state and add the raw facts do not.
CRCrash::CRCrash(std::shared_ptr<CRRawCrash> rawCrash, platform::Dictionary storedDeviceDict,
                 std::optional<platform::Dictionary> storedPrefs, platform::Value transactions,
                 platform::Value breadcrumbs, platform::Value systemBreadcrumbs, platform::Value endpoints,
                 std::string appID, std::string libVersion, std::string deviceID)
    : rawCrash_(std::move(rawCrash)),
      storedDeviceDict_(std::move(storedDeviceDict)),
      storedPrefs_(std::move(storedPrefs)),
      transactions_(std::move(transactions)),
      breadcrumbs_(std::move(breadcrumbs)),
      systemBreadcrumbs_(std::move(systemBreadcrumbs)),
      endpoints_(std::move(endpoints)),
      appID_(std::move(appID)),
      libVersion_(std::move(libVersion)),
      deviceID_(std::move(deviceID)) {}

std::shared_ptr<CRCrash> CRCrash::crashWithRawCrash(std::shared_ptr<CRRawCrash> rawCrash, const CRDevice* storedDevice,
                                                    std::optional<platform::Dictionary> storedPrefs,
                                                    platform::Value transactions, platform::Value breadcrumbs,
                                                    platform::Value systemBreadcrumbs, platform::Value endpoints,
                                                    std::string appID, std::string libVersion, std::string deviceID) {
  if (!rawCrash) return nullptr;
  // The device is read here, once; the object keeps the dictionary and not the pointer, so the
  // caller's device may go away afterwards.
  platform::Dictionary device = storedDevice != nullptr ? storedDevice->asDictionary() : platform::Dictionary();
  return std::make_shared<CRCrash>(std::move(rawCrash), std::move(device), std::move(storedPrefs),
                                   std::move(transactions), std::move(breadcrumbs), std::move(systemBreadcrumbs),
                                   std::move(endpoints), std::move(appID), std::move(libVersion), std::move(deviceID));
}

// Needs a non-null raw crash, which getMetadata checks before it gets here.
void CRCrash::addAppStateFromRawCrashTo(platform::DictionaryBuilder& state) const {
  state.set("reported_at", rawCrash_->reportedAt());
  state.set("app_version", rawCrash_->appVersion());
  state.set("memory_usage", rawCrash_->memUsage());
  state.set("disk_space_free", rawCrash_->diskSpaceFree());
}

void CRCrash::addDataFromRawCrashTo(platform::DictionaryBuilder& metadata) const {
  metadata.set("binary_image_uuid", rawCrash_->imageUUID());
  metadata.set("binary_image_name", rawCrash_->binaryImageName());
  metadata.set("binary_image_architecture", rawCrash_->binaryImageArchitecture());
  metadata.set("exception_name", rawCrash_->exceptionName());
  metadata.set("exception_reason", rawCrash_->exceptionReason());
}

platform::Dictionary CRCrash::makeAppStateDict() const {
  // Starts from the device's entries and sets the crash's own facts afterwards, so for a key
  // present in both, the value from the crash is the one set last.
  platform::DictionaryBuilder state(storedDeviceDict_);
  addAppStateFromRawCrashTo(state);
  // A run that crashed before its monitors reported anything is "offline",
  // and its Wi-Fi state is unknown.
  const platform::Value* host = reachability(storedPrefs_, "host");
  const platform::Value* internet = reachability(storedPrefs_, "internet");
  // Both numbers must be recorded and non-zero. Host 1 with internet 0 gives false, and so does
  // host 1 with no internet entry.
  bool online = host != nullptr && internet != nullptr && host->asNumber()->int64Value() != 0 &&
                internet->asNumber()->int64Value() != 0;
  state.set("online", online);
  // The stored number is passed on unchanged, not turned into a boolean. Without one the key is
  // not set here, which keeps "unknown" apart from a recorded 0.
  if (const platform::Value* wifi = reachability(storedPrefs_, "wifi")) state.set("on_wifi", *wifi);
  return state.build();
}

std::optional<platform::Dictionary> CRCrash::getMetadata() const {
  if (!rawCrash_) return std::nullopt;
  platform::DictionaryBuilder metadata;
  metadata.set("app_state", makeAppStateDict());
  // Each fallback has the shape its key calls for: breadcrumbs falls back to a dictionary, the
  // other three to arrays. A reader of the metadata therefore finds all four keys even when the
  // run recorded nothing.
  metadata.set("transactions", orEmpty(transactions_, platform::Array()));
  metadata.set("breadcrumbs", orEmpty(breadcrumbs_, platform::Dictionary()));
  metadata.set("systemBreadcrumbs", orEmpty(systemBreadcrumbs_, platform::Array()));
  metadata.set("endpoints", orEmpty(endpoints_, platform::Array()));
  metadata.set("app_id", appID_);
  metadata.set("library_version", libVersion_);
  metadata.set("hashed_device_id", deviceID_);
  addDataFromRawCrashTo(metadata);
  return metadata.build();
}

// Without a raw crash this gives empty data, where getMetadata gives no dictionary at all.
platform::Data CRCrash::getRawCrashData() const { return rawCrash_ ? rawCrash_->plcData() : platform::Data(); }
