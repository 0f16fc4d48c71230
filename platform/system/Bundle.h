#pragma once
// A folder of the application's resources (images, property lists, templates,
// JSON configuration, ".strings" tables) with its information dictionary
// ("Info.plist": bundle identifier, name, versions).
//
// Localized resources lie in "<language>.lproj" folders ("nb.lproj/Localizable.strings").
// A lookup tries the resource's own folder first, then the localization that
// best matches the device's preferred languages, then the development
// localization ("CFBundleDevelopmentRegion", else "en"), then "Base.lproj".
//
// The main bundle is $YSPORTAL_BUNDLE when set, else the folder of the running
// executable; tests point it elsewhere with setMainBundlePath.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Object.h"
#include "platform/core/Value.h"

namespace platform {

class Bundle : public Object {
  PLATFORM_OBJECT(Bundle)

 public:
  /// The application's bundle; created once (again after setMainBundlePath). Thread-safe.
  static std::shared_ptr<Bundle> mainBundle();
  /// Replaces the main bundle's folder; an empty path returns to the default.
  static void setMainBundlePath(const std::string& path);
  /// A bundle on the folder; null when it is not a folder.
  [[nodiscard]] static std::shared_ptr<Bundle> create(const std::string& path);

  explicit Bundle(std::string_view path);

  const std::string& bundlePath() const { return path_; }
  /// Where resources lie: the bundle's folder itself.
  const std::string& resourcePath() const { return path_; }
  /// The contents of "Info.plist" (empty when there is none or it is
  /// unreadable), with the values set at run time.
  Dictionary infoDictionary() const;
  Value objectForInfoDictionaryKey(std::string_view key) const;
  /// Sets a value of the information dictionary for the rest of the run
  /// (the file is not written); nil removes the key.
  void setObjectForInfoDictionaryKey(Value value, std::string key);
  /// "CFBundleIdentifier", or empty.
  std::string bundleIdentifier() const;

  /// The path of resource "name.type" (type may be empty when the name holds
  /// the extension) in the subfolder, searched in the order above; nothing when absent.
  std::optional<std::string> pathForResource(std::string_view name, std::string_view type,
                                             std::string_view subdirectory = {}) const;
  /// The paths of every resource with the extension in the subfolder (not localized), sorted.
  std::vector<std::string> pathsForResources(std::string_view type, std::string_view subdirectory = {}) const;

  /// The text for the key in the table ("Localizable" when empty). A key the
  /// table does not hold gives `value` when that is not empty, else the key.
  std::string localizedString(std::string_view key, std::string_view value, std::string_view table = {}) const;

  /// The "*.lproj" localizations the bundle has, sorted.
  std::vector<std::string> localizations() const;
  /// The bundle's localizations that match the device's preferred languages,
  /// best first; the development localization when none matches.
  std::vector<std::string> preferredLocalizations() const;
  std::string developmentLocalization() const;

 private:
  std::vector<std::string> searchLocalizations() const;

  std::string path_;
  mutable std::mutex infoMutex_;
  Dictionary info_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Dictionary, std::less<>> tables_;
  mutable std::mutex localizationsMutex_;  // apart: the tables' loading asks for the localizations
  mutable std::optional<std::vector<std::string>> localizations_;  // the folder's, read once, as the tables are
};

/// Whether the application speaks Norwegian: the main bundle's preferred
/// localization (its development one when none matches the device's
/// languages) is nb, nn or no. The system's own texts (a search bar's button,
/// a failed request's description) follow it, in English otherwise.
bool applicationLanguageIsNorwegian();

}  // namespace platform
