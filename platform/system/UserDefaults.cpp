#include "platform/system/UserDefaults.h"

#include <cerrno>
#include <cstdlib>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/system/Bundle.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

std::mutex gStandardMutex;
std::shared_ptr<UserDefaults> gStandard;

double stampOf(const std::string& path) {
  auto date = FileManager::modificationDate(path);
  return date ? date->secondsSince1970() : -1;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  std::lock_guard lock(gStandardMutex);
  if (!gStandard) {
    std::string name = Bundle::mainBundle()->bundleIdentifier();
    if (name.empty() || name.find('/') != std::string::npos) name = "ysportal";
    gStandard = std::make_shared<UserDefaults>(
        appendingPathComponent(Sandbox::preferencesDirectory(), appendingPathExtension(name, "plist")));
  }
  return gStandard;
}

void UserDefaults::resetStandardUserDefaults() {
  std::lock_guard lock(gStandardMutex);
  gStandard.reset();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  std::lock_guard lock(mutex_);
  readLocked();
}

void UserDefaults::readLocked() {
  fileStamp_ = stampOf(path_);
  if (!FileManager::fileExists(path_)) {
    values_ = Dictionary();
    return;
  }
  ErrorPtr error;
  Value v = PropertyList::readFile(path_, nullptr, &error);
  if (auto d = v.asDictionary()) {
    values_ = *d;
  } else {
    log("Cannot read user defaults %@: %@", path_, error ? error->localizedDescription() : "not a dictionary");
    values_ = Dictionary();
  }
}

bool UserDefaults::writeLocked() {
  ErrorPtr error;
  std::string folder = deletingLastPathComponent(path_);
  if (!folder.empty()) FileManager::createDirectory(folder, true);
  if (!PropertyList::writeFile(Value(values_), path_, PropertyListFormat::Binary, true, &error)) {
    log("Cannot write user defaults %@: %@", path_, error ? error->localizedDescription() : "");
    dirty_ = true;
    return false;
  }
  dirty_ = false;
  fileStamp_ = stampOf(path_);
  return true;
}

Value UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (const Value* v = values_.find(key)) return *v;
  if (const Value* v = registered_.find(key)) return *v;
  return Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto s = v.asString()) return *s;
  if (v.isNumber()) return v.description();
  return std::nullopt;
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto n = v.asNumber()) return n->int64Value();
  if (auto s = v.asString()) {
    std::string t(trimmingWhitespaceAndNewlines(*s));
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(t.c_str(), &end, 10);
    if (end != t.c_str()) return parsed;
  }
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto n = v.asNumber()) return n->doubleValue();
  if (auto s = v.asString()) {
    auto d = Decimal::fromString(trimmingWhitespaceAndNewlines(*s));
    if (d) return d->toDouble();
  }
  return 0;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto n = v.asNumber()) return n->boolValue();
  if (auto s = v.asString()) {
    std::string t = asciiLowercase(trimmingWhitespaceAndNewlines(*s));
    return t == "yes" || t == "true" || t == "1";
  }
  return false;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto a = v.asArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.asDictionary()) return *d;
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.asData()) return *d;
  return std::nullopt;
}

bool UserDefaults::setObject(const Value& value, std::string_view key) {
  if (!value.isNil() && !PropertyList::isValid(value)) {
    log("Refusing to store %@ in user defaults under \"%@\": not a property-list value", value, key);
    return false;
  }
  std::lock_guard lock(mutex_);
  const Value* current = values_.find(key);
  if (value.isNil() ? current == nullptr : (current && *current == value && current->kind() == value.kind())) {
    return !dirty_ || writeLocked();  // nothing changes
  }
  DictionaryBuilder b(values_);
  b.set(std::string(key), value);
  values_ = b.build();
  return writeLocked();
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  std::lock_guard lock(mutex_);
  DictionaryBuilder b(registered_);
  for (const auto& [key, value] : defaults) b.set(key, value);
  registered_ = b.build();
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  DictionaryBuilder b(registered_);
  for (const auto& [key, value] : values_) b.set(key, value);
  return b.build();
}

bool UserDefaults::synchronize() {
  std::lock_guard lock(mutex_);
  if (dirty_) return writeLocked();
  if (stampOf(path_) != fileStamp_) readLocked();
  return true;
}

}  // namespace platform
