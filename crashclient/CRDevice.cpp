/*
 * Describes the device as a dictionary of ten entries, built from the running system or restored
 * from stored settings. Both routes end in the same constructor, and flushToPersistentState()
 * writes the entries that deviceFromPersistentState() later reads back. The text and number
 * accessors look up that dictionary, while battery, disk and memory figures are measured at each
 * call and are not part of it. One non-recursive mutex guards the object, so a method holding it
 * must not call another that locks.
 */
#include "crashclient/CRDevice.h"

#include <utility>

#include "crashclient/CRPreferences.h"
#include "platform/device/Device.h"
#include "platform/system/HostInfo.h"
#include "platform/system/ProcessInfo.h"
#include "platform/ui/Application.h"

namespace {

int64_t deviceOrientation() { return static_cast<int64_t>(platform::Device::currentDevice()->orientation()); }

int64_t statusBarOrientation() {
  return static_cast<int64_t>(platform::Application::sharedApplication()->statusBarOrientation());
}

}  // namespace

platform::ClassInfo& CRDevice::staticClassInfo() {
  static platform::ClassInfo info("CRDevice", &platform::Object::staticClassInfo());
  return info;
}

std::shared_ptr<CRDevice> CRDevice::deviceFromCurrentDevice() {
  platform::DeviceInfo facts = platform::Device::current();
  std::string language = platform::localeLanguageCode(facts.localeIdentifier);
  // A locale identifier that yields no language code is reported as English rather than as an
  // empty text.
  if (language.empty()) language = "en";
  platform::DictionaryBuilder info;
  info.set(std::string(kSystemNameKey), facts.systemName);
  info.set(std::string(kSystemVersionKey), facts.systemVersion);
  info.set(std::string(kModelKey), facts.model);
  // A machine name that cannot be read becomes "", the same value the restoring route uses for an
  // absent entry.
  info.set(std::string(kPlatformKey), platform::HostInfo::string("hw.machine").value_or(""));
  info.set(std::string(kLocaleKey), language);
  // No telephony on this platform: no cellular provider to name.
  info.set(std::string(kCarrierKey), "unknown");
  info.set(std::string(kMobileCountryCodeKey), int64_t{0});
  info.set(std::string(kMobileNetworkCodeKey), int64_t{0});
  info.set(std::string(kOrientationKey), deviceOrientation());
  info.set(std::string(kStatusBarOrientationKey), statusBarOrientation());
  return std::make_shared<CRDevice>(info.build());
}

// No preferences and no stored dictionary both give null, so a first run needs no special case
// beyond a null check.
std::shared_ptr<CRDevice> CRDevice::deviceFromPersistentState(const CRPreferences* preferences) {
  if (preferences == nullptr) return nullptr;
  std::optional<platform::Dictionary> stored = preferences->getDict(kPersistentDictionaryName);
  if (!stored) return nullptr;
  return deviceFromDeviceInfoDictionary(platform::Value(*stored));
}

std::shared_ptr<CRDevice> CRDevice::deviceFromDeviceInfoDictionary(const platform::Value& info) {
  const platform::Dictionary* from = info.asDictionary();
  if (from == nullptr) return nullptr;
  static const std::pair<std::string_view, platform::Value> kDefaults[] = {
      {kSystemNameKey, ""},
      {kSystemVersionKey, ""},
      {kModelKey, ""},
      {kPlatformKey, ""},
      {kLocaleKey, ""},
      {kCarrierKey, ""},
      {kMobileCountryCodeKey, int64_t{0}},
      {kMobileNetworkCodeKey, int64_t{0}},
      {kOrientationKey, ""},
      {kStatusBarOrientationKey, ""},
  };
  platform::DictionaryBuilder copy;
  // Goes through the known keys, not those of the input: unknown entries are dropped and the
  // result has all ten. Values are copied without a type check; text() and code() deal with a
  // wrong type when reading.
  for (const auto& [key, fallback] : kDefaults) {
    const platform::Value* found = from->find(key);
    copy.set(std::string(key), found ? *found : fallback);
  }
  return std::make_shared<CRDevice>(copy.build());
}

CRDevice::CRDevice(platform::Dictionary deviceInfo) : info_(std::move(deviceInfo)) {}

std::string CRDevice::text(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return std::string(info_[key].stringView());
}

platform::Number CRDevice::code(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // An entry that is absent or not a number reads as 0, so a code of 0 does not tell "unknown"
  // from a stored zero.
  const platform::Number* n = info_[key].asNumber();
  return n ? *n : platform::Number(int64_t{0});
}

std::string CRDevice::platform() const { return text(kPlatformKey); }
std::string CRDevice::systemName() const { return text(kSystemNameKey); }
std::string CRDevice::systemVersion() const { return text(kSystemVersionKey); }
std::string CRDevice::carrier() const { return text(kCarrierKey); }
std::string CRDevice::model() const { return text(kModelKey); }
std::string CRDevice::locale() const { return text(kLocaleKey); }
platform::Number CRDevice::mobileCountryCode() const { return code(kMobileCountryCodeKey); }
platform::Number CRDevice::mobileNetworkCode() const { return code(kMobileNetworkCodeKey); }

platform::Number CRDevice::batteryLevel() const {
  std::lock_guard lock(mutex_);
  auto device = platform::Device::currentDevice();
  // The level is asked for only while monitoring is on; otherwise -1 stands for unknown.
  float level = device->isBatteryMonitoringEnabled() ? device->batteryLevel() : -1.0f;
  // Written as a negated range test so that NaN, for which every comparison is false, also becomes
  // -1. A level of 0.5 passes unchanged, 1.2 does not.
  if (!(level >= 0.0f && level <= 1.0f)) level = -1.0f;
  return platform::Number(level);
}

platform::Value CRDevice::freeDiskSpace() const {
  std::lock_guard lock(mutex_);
  std::optional<uint64_t> free = platform::HostInfo::temporaryFreeDiskSpace();
  // Failure is a nil value here, whereas memoryUsage() reports it as -1; callers have to test each
  // in its own way.
  return free ? platform::Value(*free) : platform::Value();
}

platform::Number CRDevice::memoryUsage() const {
  std::lock_guard lock(mutex_);
  std::optional<uint64_t> resident = platform::ProcessInfo::residentMemory();
  return resident ? platform::Number(*resident) : platform::Number(int64_t{-1});
}

// Returns a copy made under the lock, which callers can then use without holding it.
platform::Dictionary CRDevice::asDictionary() const {
  std::lock_guard lock(mutex_);
  return info_;
}

std::string CRDevice::description() const { return asDictionary().description(); }

bool CRDevice::isEqual(const platform::Object& other) const {
  const auto* device = dynamic_cast<const CRDevice*>(&other);
  // Each asDictionary() call releases its lock before the next one is taken, so two threads
  // comparing the same pair in opposite order cannot deadlock. The identity test comes first and
  // spares both copies.
  return device != nullptr && (device == this || asDictionary() == device->asDictionary());
}

void CRDevice::updateOrientation() {
  // Both orientations are read before locking, which keeps the calls into the platform outside the
  // mutex.
  int64_t orientation = deviceOrientation();
  int64_t statusBar = statusBarOrientation();
  std::lock_guard lock(mutex_);
  // The lock covers the copy, the change and the write back; otherwise two updates running
  // together could lose one another's entries.
  platform::DictionaryBuilder changed(info_);
  changed.set(std::string(kOrientationKey), orientation);
  changed.set(std::string(kStatusBarOrientationKey), statusBar);
  info_ = changed.build();
}

void CRDevice::flushToPersistentState(CRPreferences& preferences) const {
  // The mutex is already released when the store is called, so a slow write does not block readers
  // of this object.
  preferences.storeValues(asDictionary(), kPersistentDictionaryName);
}
