/*
 * Gathers facts about the machine and keeps the changing state of one shared device object. The
 * facts are detected on the first request, cached under a global mutex, and replaced or dropped
 * through the static setters. The device object guards its orientation, notice count and battery
 * settings with a mutex of its own, which it releases before posting a notification or reading
 * battery files. Two free functions at the end split locale identifiers into language and region.
 */
#include "platform/device/Device.h"

#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/core/ClassRegistry.h"
#include "platform/runtime/NotificationCenter.h"

namespace platform {

namespace {

std::mutex gMutex;
// Never destroyed: threads that outlive main (the analytics thread, say) may
// still ask while the program's statics are torn down.
std::optional<DeviceInfo>& gCurrent = *new std::optional<DeviceInfo>();

// "nb_NO.UTF-8@euro" → "nb_NO"; "C" and "POSIX" → empty.
std::string localeFromEnvironmentValue(std::string_view value) {
  size_t cut = value.find_first_of(".@");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  if (value.empty() || value == "C" || value == "POSIX") return {};
  return std::string(value);
}

std::string environment(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

std::string localeVariable() {
  // The first variable that is set and not empty wins, even when it says "C": LC_ALL=C hides
  // LANG=nb_NO, and the caller then falls back to its defaults.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = environment(name);
    if (!v.empty()) return v;
  }
  return {};
}

std::string languageTag(std::string_view locale) {
  std::string tag(locale);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

DeviceInfo Device::detect() {
  DeviceInfo info;
  info.model = "iPhone";
  struct utsname u;
  if (::uname(&u) == 0) {
    info.machine = u.machine;
    info.systemName = u.sysname;
    info.systemVersion = u.release;
    info.name = u.nodename;
  }
  std::string locale = localeFromEnvironmentValue(localeVariable());
  info.localeIdentifier = locale.empty() ? "en_US" : locale;
  // LANGUAGE lists the preferred languages ("nb:nn:en") unless the locale is C.
  std::string languages = environment("LANGUAGE");
  if (!languages.empty() && !locale.empty()) {
    size_t i = 0;
    // The bound includes the size so that the last entry, which has no colon after it, goes
    // through the same steps. For "nb:nn:en" the entries start at 0, 3 and 6, and then i becomes 9
    // and ends the loop. Empty entries and "C" are skipped.
    while (i <= languages.size()) {
      size_t colon = languages.find(':', i);
      if (colon == std::string::npos) colon = languages.size();
      std::string one = localeFromEnvironmentValue(std::string_view(languages).substr(i, colon - i));
      if (!one.empty()) info.preferredLanguages.push_back(languageTag(one));
      i = colon + 1;
    }
  }
  if (info.preferredLanguages.empty()) info.preferredLanguages.push_back(locale.empty() ? "en" : languageTag(locale));
  return info;
}

DeviceInfo Device::current() {
  std::lock_guard lock(gMutex);
  // Detection runs with the lock held, so threads asking at the same time get the same facts and
  // the work is done once. After reset the next call detects again.
  if (!gCurrent) gCurrent = detect();
  return *gCurrent;
}

void Device::setCurrent(DeviceInfo info) {
  std::lock_guard lock(gMutex);
  gCurrent = std::move(info);
}

void Device::reset() {
  std::lock_guard lock(gMutex);
  gCurrent.reset();
}

// Defined only here, so other source files cannot make one and therefore cannot construct a
// Device, although the constructor has to be public for make_shared.
struct Device::Passkey {
  explicit Passkey() = default;
};

ClassInfo& Device::staticClassInfo() {
  static ClassInfo info("Device", &Object::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(Device);

Device::Device(const Passkey&) {}

std::shared_ptr<Device> Device::currentDevice() {
  // The pointer is allocated and never freed, so the device stays usable while the program's
  // statics are torn down.
  static const auto* device = new std::shared_ptr<Device>(std::make_shared<Device>(Passkey{}));
  return *device;
}

void Device::post() {
  // Call this without holding mutex_: an observer run during the post that asks for the
  // orientation would lock the same non-recursive mutex again.
  NotificationCenter::defaultCenter().post(std::string(kDeviceOrientationDidChangeNotification),
                                           Value(std::static_pointer_cast<Device>(shared_from_this())));
}

DeviceOrientation Device::orientation() const {
  std::lock_guard lock(mutex_);
  return generating_ > 0 ? orientation_ : DeviceOrientation::Unknown;
}

void Device::setOrientation(DeviceOrientation orientation) {
  {
    std::lock_guard lock(mutex_);
    if (orientation_ == orientation) return;
    // The new orientation is stored even when nobody has asked for notices, so that a later begin
    // can post it.
    orientation_ = orientation;
    if (generating_ == 0) return;
  }
  post();
}

bool Device::isGeneratingDeviceOrientationNotifications() const {
  std::lock_guard lock(mutex_);
  return generating_ > 0;
}

void Device::beginGeneratingDeviceOrientationNotifications() {
  {
    std::lock_guard lock(mutex_);
    // The count goes up on either way out. Only the step from 0 to 1 may post: a second begin
    // makes it 2 in silence, and two ends are then needed to stop the notices.
    if (generating_++ > 0 || orientation_ == DeviceOrientation::Unknown) return;
  }
  post();  // from unknown to what the device knows
}

void Device::endGeneratingDeviceOrientationNotifications() {
  std::lock_guard lock(mutex_);
  // A surplus end is ignored. A negative count would make the next begin fail to turn the notices
  // on.
  if (generating_ > 0) --generating_;
}

bool Device::isBatteryMonitoringEnabled() const {
  std::lock_guard lock(mutex_);
  return batteryMonitoring_;
}

void Device::setBatteryMonitoringEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  batteryMonitoring_ = enabled;
}

std::optional<BatteryStatus> Device::battery() const {
  std::optional<BatteryStatus> status;
  {
    std::lock_guard lock(mutex_);
    if (!batteryMonitoring_) return std::nullopt;
    // Only the override is copied under the lock; the files are read after it is released, so slow
    // reads do not hold up other callers.
    status = batteryOverride_;
  }
  return status ? status : readBatteryStatus();
}

float Device::batteryLevel() const {
  auto status = battery();
  // A status that was set by hand is not checked when stored, so a level outside 0 to 1 is turned
  // into the "unknown" value here.
  return status && status->level >= 0 && status->level <= 1 ? status->level : -1.0f;
}

BatteryState Device::batteryState() const {
  auto status = battery();
  return status ? status->state : BatteryState::Unknown;
}

void Device::setBatteryStatus(std::optional<BatteryStatus> status) {
  std::lock_guard lock(mutex_);
  batteryOverride_ = status;
}

void Device::resetState() {
  std::lock_guard lock(mutex_);
  orientation_ = DeviceOrientation::Portrait;
  generating_ = 0;
  batteryMonitoring_ = false;
  batteryOverride_.reset();
}

std::optional<BatteryStatus> readBatteryStatus(const std::string& directory) {
  std::error_code ec;
  std::vector<std::filesystem::path> supplies;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) supplies.push_back(entry.path());
  // Directory order is unspecified. Sorting makes the choice of the first battery repeatable: BAT0
  // comes before BAT1.
  std::sort(supplies.begin(), supplies.end());
  auto line = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
  };
  for (const auto& supply : supplies) {
    if (line(supply / "type") != "Battery") continue;
    std::string capacity = line(supply / "capacity");
    char* end = nullptr;
    long percent = std::strtol(capacity.c_str(), &end, 10);
    // The whole line must be a number from 0 to 100: "87" gives 0.87, while "87%" is passed over
    // for the next supply. The check for empty text is needed because strtol would read it as 0,
    // and a file that cannot be read gives empty text.
    if (capacity.empty() || *end != '\0' || percent < 0 || percent > 100) continue;
    std::string status = line(supply / "status");
    BatteryStatus battery;
    battery.level = static_cast<float>(percent) / 100.0f;
    if (status == "Charging")
      battery.state = BatteryState::Charging;
    else if (status == "Full")
      battery.state = BatteryState::Full;
    else if (status == "Discharging" || status == "Not charging")
      battery.state = BatteryState::Unplugged;
    return battery;
  }
  return std::nullopt;
}

std::string localeLanguageCode(std::string_view localeIdentifier) {
  size_t cut = localeIdentifier.find_first_of("_-");
  return std::string(localeIdentifier.substr(0, cut));
}

std::string localeCountryCode(std::string_view localeIdentifier) {
  // language[_-Script][_-REGION]...: the region is the two-letter or three-digit part.
  size_t i = localeIdentifier.find_first_of("_-");
  while (i != std::string_view::npos) {
    // The search starts after the language, so "nb" itself is never taken for a region. In
    // "zh_Hant_TW" the part "Hant" has four letters and is passed over, then "TW" matches;
    // "es-419" gives "419". A "." or "@" ends the search, since what follows is an encoding or
    // modifier.
    size_t next = localeIdentifier.find_first_of("_-@.", i + 1);
    std::string_view part =
        localeIdentifier.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
    bool alpha2 = part.size() == 2 && isalpha(static_cast<unsigned char>(part[0])) &&
                  isalpha(static_cast<unsigned char>(part[1]));
    bool digits3 = part.size() == 3 && isdigit(static_cast<unsigned char>(part[0])) &&
                   isdigit(static_cast<unsigned char>(part[1])) && isdigit(static_cast<unsigned char>(part[2]));
    if (alpha2 || digits3) {
      std::string out(part);
      for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      return out;
    }
    if (next == std::string_view::npos || localeIdentifier[next] == '@' || localeIdentifier[next] == '.') break;
    i = next;
  }
  return {};
}

}  // namespace platform
