#pragma once
// The client's device ID: kept in the settings store under
// "device_id"/"stored_id"; on first use taken over from an older client (its
// application settings, or the shared pasteboards it left) or made new: the
// SHA-256 of a fresh UUID's text as 64 lower-case hex digits and a "g".
//
//   CRPreferences prefs(appId);
//   CRLegacyDeviceIdFinder finder(appId, UserDefaults::standardUserDefaults());
//   std::string id = make_device_id(prefs, &finder);

#include <memory>
#include <optional>
#include <string>

class CRPreferences;
namespace platform {
class UserDefaults;
}

/// Finds the ID an older client left: in the user defaults ("vigil" →
/// "app_settings" → "vigil_uuid") and on the named pasteboards
/// "quiedfvhcndoyj-0" to "-4" (type "com.vigil.uuid": a keyed archive of a
/// dictionary with "uuid" and "app_id"). Pasteboard contents are foreign:
/// anything but a readable archive of a dictionary whose "uuid" is a text of
/// printable ASCII, at most 128 characters, counts as no ID.
class CRLegacyDeviceIdFinder {
 public:
  static constexpr int kPasteboardCount = 5;
  static constexpr const char* kPasteboardNameFormat = "quiedfvhcndoyj-%ld";
  static constexpr const char* kPasteboardType = "com.vigil.uuid";

  /// What the pasteboards hold.
  struct PasteboardIds {
    /// The shortest ID found (the first among equals); "" when none.
    std::string uuid;
    /// The last pasteboard whose "app_id" is this application's; -1 when none.
    long appIdIndex = -1;
    /// The first pasteboard without an ID; -1 when all have one.
    long freeIndex = -1;
  };

  static std::shared_ptr<CRLegacyDeviceIdFinder> idFinderUsingAppId(std::string appId,
                                                                    std::shared_ptr<platform::UserDefaults> defaults);
  CRLegacyDeviceIdFinder(std::string appId, std::shared_ptr<platform::UserDefaults> defaults);
  virtual ~CRLegacyDeviceIdFinder() = default;

  /// Settings ID and pasteboard ID: the shorter when they differ (the
  /// settings ID on equal length or an empty pasteboard ID); else whichever
  /// there is (a pasteboard ID only when not empty); else nothing.
  virtual std::optional<std::string> lookupId() const;
  std::optional<std::string> getDeviceUUIDFromAppSettings() const;
  PasteboardIds getDeviceUUIDFromPasteboards() const;

 private:
  std::string appId_;
  std::shared_ptr<platform::UserDefaults> defaults_;
};

/// The stored ID; else the finder's (when given), stored; else a new one, stored.
std::string make_device_id(CRPreferences& preferences, const CRLegacyDeviceIdFinder* finder);
