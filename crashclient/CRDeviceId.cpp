/*
 * Supplies the identifier of this installation and keeps it the same from run to run.
 * make_device_id() returns the stored one if there is one, else asks the legacy finder, else
 * generates a new one, and stores whatever it settled on. The finder looks in the user defaults
 * and in a numbered series of pasteboards, and prefers the shorter identifier when the two sources
 * disagree.
 */
#include "crashclient/CRDeviceId.h"

#include <utility>

#include "crashclient/CRPreferences.h"
#include "platform/core/Format.h"
#include "platform/crypto/Digest.h"
#include "platform/formats/KeyedArchive.h"
#include "platform/system/Pasteboard.h"
#include "platform/system/UserDefaults.h"
#include "platform/text/UUID.h"

namespace {

constexpr size_t kMaxLegacyIdLength = 128;

// An ID taken from a pasteboard: printable ASCII only, not too long.
bool isPlausibleId(const std::string& id) {
  // A text of 128 characters still passes, one of 129 does not.
  if (id.size() > kMaxLegacyIdLength) return false;
  // Bytes above 0x7e are refused whether char is signed or not: as a signed value 0x80 is negative
  // and fails the first test, as an unsigned one it fails the second.
  for (char c : id)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The dictionary archived on the pasteboard, or null.
std::optional<platform::Dictionary> pasteboardEntry(long index) {
  auto board =
      platform::Pasteboard::withName(platform::format(CRLegacyDeviceIdFinder::kPasteboardNameFormat, index), false);
  if (!board) return std::nullopt;
  platform::Value value = board->valueForType(CRLegacyDeviceIdFinder::kPasteboardType);
  const platform::Data* data = value.asData();
  if (data == nullptr) return std::nullopt;
  platform::Value archived = platform::KeyedArchive::unarchive(*data);
  if (const platform::Dictionary* entry = archived.asDictionary()) return *entry;
  return std::nullopt;
}

std::string newDeviceId() {
  std::string uuid = platform::UUID::random().string();
  // SHA-256 gives 64 hex digits, so a new identifier has 65 characters. The final "g" is no hex
  // digit, which sets it apart from a bare digest.
  return platform::hexString(platform::sha256(uuid)) + "g";
}

}  // namespace

std::shared_ptr<CRLegacyDeviceIdFinder> CRLegacyDeviceIdFinder::idFinderUsingAppId(
    std::string appId, std::shared_ptr<platform::UserDefaults> defaults) {
  return std::make_shared<CRLegacyDeviceIdFinder>(std::move(appId), std::move(defaults));
}

CRLegacyDeviceIdFinder::CRLegacyDeviceIdFinder(std::string appId, std::shared_ptr<platform::UserDefaults> defaults)
    : appId_(std::move(appId)), defaults_(std::move(defaults)) {}

std::optional<std::string> CRLegacyDeviceIdFinder::getDeviceUUIDFromAppSettings() const {
  if (!defaults_) return std::nullopt;
  std::optional<platform::Dictionary> vigil = defaults_->dictionaryForKey("vigil");
  if (!vigil) return std::nullopt;
  const platform::Value& id = (*vigil)["app_settings"]["vigil_uuid"];
  // Taken as found: the length and character test is applied to pasteboard entries, not to this
  // one.
  if (const std::string* text = id.asString()) return *text;
  return std::nullopt;
}

CRLegacyDeviceIdFinder::PasteboardIds CRLegacyDeviceIdFinder::getDeviceUUIDFromPasteboards() const {
  PasteboardIds found;
  bool haveId = false;
  for (long i = 0; i < kPasteboardCount; ++i) {
    std::optional<platform::Dictionary> entry = pasteboardEntry(i);
    const std::string* uuid = entry ? (*entry)["uuid"].asString() : nullptr;
    // An implausible identifier is treated like a missing one, so its pasteboard can also be noted
    // as the free one.
    if (uuid != nullptr && !isPlausibleId(*uuid)) uuid = nullptr;
    if (uuid == nullptr) {
      // Keeps the first such index, since later ones no longer find a negative value.
      if (found.freeIndex < 0) found.freeIndex = i;
    } else if (!haveId || uuid->size() < found.uuid.size()) {
      found.uuid = *uuid;
      haveId = true;
    }
    const std::string* app = entry ? (*entry)["app_id"].asString() : nullptr;
    // Checked even for an entry without a usable identifier; with several matches the last index
    // remains.
    if (app != nullptr && *app == appId_) found.appIdIndex = i;
  }
  return found;
}

std::optional<std::string> CRLegacyDeviceIdFinder::lookupId() const {
  std::optional<std::string> settings = getDeviceUUIDFromAppSettings();
  std::string board = getDeviceUUIDFromPasteboards().uuid;
  // With 40 characters in the settings and 65 on the pasteboard the settings win; equal lengths
  // also go to the settings.
  if (settings && !board.empty() && *settings != board) return board.size() < settings->size() ? board : *settings;
  if (settings) return settings;
  if (!board.empty()) return board;
  return std::nullopt;
}

std::string make_device_id(CRPreferences& preferences, const CRLegacyDeviceIdFinder* finder) {
  platform::Value stored = preferences.getValueWithKey("stored_id", "device_id");
  // A stored text ends the search here, so the finder is not consulted and nothing is written.
  if (const std::string* text = stored.asString()) return *text;
  std::optional<std::string> id = finder ? finder->lookupId() : std::nullopt;
  if (!id) id = newDeviceId();
  // Stored before it is returned, whether found or new, so that later calls answer from the store
  // instead of generating another.
  preferences.storeValue(platform::Value(*id), "stored_id", "device_id");
  return *id;
}
