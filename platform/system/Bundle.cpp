/*
 * Resolves an application's resources and translated texts from one folder on disk. Lookups go
 * through a chain: localizedString asks pathForResource for its table, which asks
 * searchLocalizations for the order of language folders, which combines the device's languages
 * with the folders present and the development region. The information dictionary, the list of
 * localizations and the loaded tables each have their own mutex. localizedString holds the tables'
 * mutex while the chain below takes the other two, so code holding one of those must not ask for a
 * table. The main bundle is made at first request and shared by its callers.
 */
#include "platform/system/Bundle.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

// Never destroyed: threads still running while the process exits (a request
// failing on a network thread) may ask for the main bundle.
std::mutex gMainMutex;
// Null until the first mainBundle(), and again after setMainBundlePath().
std::shared_ptr<Bundle>& gMain = *new std::shared_ptr<Bundle>();
std::string& gMainPath = *new std::string();  // set by setMainBundlePath

// An empty variable counts as unset. readlink writes no terminator, so the string is built from
// the returned length; if the link can't be read, the working directory serves.
std::string defaultMainPath() {
  if (const char* env = ::getenv("YSPORTAL_BUNDLE"); env && *env) return env;
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return ".";
  return deletingLastPathComponent(std::string(buffer, static_cast<size_t>(n)));
}

// "nb-NO", "nb_no" → "nb_NO" style for comparison: lower-case language, upper-case rest.
std::string normalizedTag(std::string_view tag) {
  // Everything after the first separator is upper-cased, so "zh-Hans" and "zh_hans" both give
  // "zh_HANS". The result is for comparing only: folder names keep the spelling found on disk.
  std::string out;
  bool first = true;
  for (char c : tag) {
    if (c == '-' || c == '_') {
      out += '_';
      first = false;
    } else {
      out += first ? static_cast<char>(tolower(static_cast<unsigned char>(c)))
                   : static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// A tag without a separator is taken whole: "nb-NO" and "NB" both give "nb".
std::string languageOf(std::string_view tag) { return asciiLowercase(tag.substr(0, tag.find_first_of("-_"))); }

// Norwegian Bokmål is found under either of its codes.
bool sameLanguage(const std::string& a, const std::string& b) {
  // Expects lower-case codes, as languageOf returns them. "nn" stays a language of its own.
  auto norm = [](const std::string& l) { return l == "no" ? std::string("nb") : l; };
  return norm(a) == norm(b);
}

}  // namespace

ClassInfo& Bundle::staticClassInfo() {
  static ClassInfo info("Bundle", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.addKey("bundlePath", &Bundle::bundlePath);
    c.addKey("bundleIdentifier", &Bundle::bundleIdentifier);
  });
  return info;
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  std::lock_guard lock(gMainMutex);
  // Built under the lock, so threads asking at once get the same bundle. The constructor must
  // therefore not ask for the main bundle itself, as the mutex is not recursive.
  if (!gMain) gMain = std::make_shared<Bundle>(gMainPath.empty() ? defaultMainPath() : gMainPath);
  return gMain;
}

void Bundle::setMainBundlePath(const std::string& path) {
  std::lock_guard lock(gMainMutex);
  gMainPath = path;
  // Drops only this reference: callers that hold the former bundle keep it, with its path and
  // loaded tables. The next mainBundle() builds the new one.
  gMain.reset();
}

std::shared_ptr<Bundle> Bundle::create(const std::string& path) {
  // Only this way in checks the folder. The constructor accepts a missing one, so mainBundle()
  // still returns a bundle, whose lookups then find nothing.
  if (!FileManager::isDirectory(path)) return nullptr;
  return std::make_shared<Bundle>(path);
}

Bundle::Bundle(std::string_view path) : path_(standardizingPath(path)) {
  std::string infoPath = appendingPathComponent(path_, "Info.plist");
  // A missing list is normal and passes silently; one that exists but can't be read is logged, and
  // info_ stays empty in both cases.
  if (FileManager::fileExists(infoPath)) {
    ErrorPtr error;
    Value info = PropertyList::readFile(infoPath, nullptr, &error);
    if (auto d = info.asDictionary()) {
      info_ = *d;
    } else {
      log("Cannot read the bundle's information list %@: %@", infoPath, error ? error->localizedDescription() : "");
    }
  }
}

Dictionary Bundle::infoDictionary() const {
  std::lock_guard lock(infoMutex_);
  return info_;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  std::lock_guard lock(infoMutex_);
  return info_[key];
}

void Bundle::setObjectForInfoDictionaryKey(Value value, std::string key) {
  // The lock spans copy, change and store, so of two threads setting different keys neither loses
  // its value.
  std::lock_guard lock(infoMutex_);
  DictionaryBuilder builder(info_);
  builder.set(std::move(key), std::move(value));
  info_ = builder.build();
}

std::string Bundle::bundleIdentifier() const {
  // The view is copied into a string while the temporary Value it points into still lives.
  return std::string(objectForInfoDictionaryKey("CFBundleIdentifier").stringView());
}

std::string Bundle::developmentLocalization() const {
  Value region = objectForInfoDictionaryKey("CFBundleDevelopmentRegion");
  return region.stringView().empty() ? "en" : std::string(region.stringView());
}

std::vector<std::string> Bundle::localizations() const {
  std::lock_guard lock(localizationsMutex_);
  // The first successful listing is kept for the bundle's life, so folders added later are not
  // seen. A failed listing is not kept, and the next call tries again.
  if (localizations_) return *localizations_;
  std::vector<std::string> out;
  auto names = FileManager::contentsOfDirectory(path_);
  if (!names) return out;
  for (const auto& name : *names) {
    // ".lproj" has six characters: "nb.lproj" gives "nb", and a folder named just ".lproj" is
    // passed over.
    if (name.size() > 6 && name.ends_with(".lproj")) out.push_back(name.substr(0, name.size() - 6));
  }
  localizations_ = out;
  return out;
}

// For each device language in order, takes folders with the same full tag first, then folders
// named by the bare language. With "nb-NO" wanted, "nb_NO" comes before "nb" or "no"; with "en-US"
// wanted, "en_GB" does not match, since it names another region.
std::vector<std::string> Bundle::preferredLocalizations() const {
  std::vector<std::string> available = localizations();
  std::vector<std::string> out;
  auto add = [&](const std::string& l) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  };
  for (const auto& wanted : Device::current().preferredLanguages) {
    std::string tag = normalizedTag(wanted);
    for (const auto& l : available)
      if (normalizedTag(l) == tag) add(l);
    for (const auto& l : available)
      if (l != "Base" && sameLanguage(languageOf(l), languageOf(wanted)) && normalizedTag(l) == languageOf(l)) add(l);
  }
  // Stays empty when the development language has no folder either, so callers must not take
  // front() unchecked.
  if (out.empty()) {
    std::string dev = developmentLocalization();
    for (const auto& l : available)
      if (normalizedTag(l) == normalizedTag(dev)) add(l);
  }
  return out;
}

std::vector<std::string> Bundle::searchLocalizations() const {
  std::vector<std::string> order;
  std::vector<std::string> preferred = preferredLocalizations();
  // Only the best match is searched, not the whole list: with folders nb, en, de and Base, a
  // device preferring nb then en, and development region de, the order is nb, de, Base.
  if (!preferred.empty()) order.push_back(preferred.front());
  std::vector<std::string> available = localizations();
  std::string dev = developmentLocalization();
  for (const auto& l : available)
    if (normalizedTag(l) == normalizedTag(dev) && std::find(order.begin(), order.end(), l) == order.end())
      order.push_back(l);
  if (std::find(available.begin(), available.end(), "Base") != available.end() &&
      std::find(order.begin(), order.end(), "Base") == order.end()) {
    order.push_back("Base");
  }
  return order;
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view type,
                                                   std::string_view subdirectory) const {
  if (name.empty()) return std::nullopt;
  // ".png" and "png" ask for the same file.
  if (!type.empty() && type.front() == '.') type.remove_prefix(1);
  std::string file = type.empty() ? std::string(name) : appendingPathExtension(name, type);
  std::string candidate = appendingPathComponent(appendingPathComponent(path_, subdirectory), file);
  if (FileManager::fileExists(candidate)) return candidate;
  for (const auto& l : searchLocalizations()) {
    // The subfolder lies inside the language folder: "nb.lproj/sub/file", not "sub/nb.lproj/file".
    candidate =
        appendingPathComponent(appendingPathComponent(appendingPathComponent(path_, l + ".lproj"), subdirectory), file);
    if (FileManager::fileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> Bundle::pathsForResources(std::string_view type, std::string_view subdirectory) const {
  std::vector<std::string> out;
  std::string folder = appendingPathComponent(path_, subdirectory);
  auto names = FileManager::contentsOfDirectory(folder);
  if (!names) return out;
  if (!type.empty() && type.front() == '.') type.remove_prefix(1);
  for (const auto& name : *names) {
    // Extensions compare exactly, case included; an empty type takes every name in the folder.
    if (type.empty() || pathExtension(name) == type) out.push_back(appendingPathComponent(folder, name));
  }
  return out;
}

std::string Bundle::localizedString(std::string_view key, std::string_view value, std::string_view table) const {
  std::string tableName = table.empty() ? "Localizable" : std::string(table);
  const Value* found = nullptr;
  Dictionary strings;
  {
    // Held while the table loads, so each table is read once even when several threads want it.
    std::lock_guard lock(mutex_);
    auto it = tables_.find(tableName);
    if (it == tables_.end()) {
      Dictionary loaded;
      if (auto path = pathForResource(tableName, "strings")) {
        ErrorPtr error;
        Value v = PropertyList::readFile(*path, nullptr, &error);
        if (auto d = v.asDictionary()) {
          loaded = *d;
        } else {
          log("Cannot read the strings table %@: %@", *path, error ? error->localizedDescription() : "");
        }
      }
      // A missing or unreadable table is stored as an empty dictionary, so later lookups neither
      // search the disk nor log again.
      it = tables_.emplace(tableName, std::move(loaded)).first;
    }
    // Copied out because `found` points into the dictionary: the local copy keeps it valid after
    // the lock is released.
    strings = it->second;
  }
  found = strings.find(key);
  // An empty translation is returned as it stands; only an absent key or a value that is not a
  // string falls through to the default.
  if (found && found->isString()) return *found->asString();
  return value.empty() ? std::string(key) : std::string(value);
}

bool applicationLanguageIsNorwegian() {
  const auto bundle = Bundle::mainBundle();
  if (!bundle) return false;
  const std::vector<std::string> preferred = bundle->preferredLocalizations();
  const std::string localization = preferred.empty() ? bundle->developmentLocalization() : preferred.front();
  const std::string_view language = std::string_view(localization).substr(0, 2);
  return language == "nb" || language == "nn" || language == "no";
}

}  // namespace platform
