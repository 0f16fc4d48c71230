/*
 * Resolves a tracker's fields and flattens them into the dictionary of one hit. A table ties each
 * computed field to its method, and single lookups, buildDictionary() and the two listing
 * functions all walk it. Each model holds its own set fields and IDFA flag, while the screen-view
 * counter, the cache buster and the advertising-identifier reader belong to the whole process.
 * Computing is not free of effects: idfa() and crc() can write to the store, and each cache buster
 * uses up a number.
 */
#include "analytics/ANLTrackerModel.h"

#include <atomic>
#include <mutex>
#include <random>

#include "analytics/ANLFields.h"
#include "analytics/ANLHitUtil.h"
#include "analytics/ANLLogger.h"
#include "analytics/ANLStringUtil.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/system/Bundle.h"

namespace {

using Method = platform::Value (ANLTrackerModel::*)() const;

// One computed field. Rows with needsAdIdAccess are left out of a hit altogether when no reader is
// in place, where other rows without a value are sent as null.
struct Computed {
  std::string_view field;
  std::string_view method;
  Method compute;
  bool needsAdIdAccess;
};

// The order matters to buildDictionary(): idfa() may replace the client id in the store, so its
// row stands before the clientId row and the same hit carries the new id.
constexpr Computed kComputed[] = {
    {kANLLanguage, "language", &ANLTrackerModel::language, false},
    {kANLIdfa, "idfa", &ANLTrackerModel::idfa, true},
    {kANLAdTargetingEnabled, "adTargetingEnabled", &ANLTrackerModel::adTargetingEnabled, true},
    {kANLDeviceModelVersion, "deviceModelVersion", &ANLTrackerModel::deviceModelVersion, false},
    {kANLScreenResolution, "screenResolution", &ANLTrackerModel::screenResolution, false},
    {kANLScreenViewCounter, "adnetId", &ANLTrackerModel::adnetId, false},
    {kANLIdfaChangeCount, "crc", &ANLTrackerModel::crc, false},
    {kANLClientId, "clientId", &ANLTrackerModel::clientId, false},
    {kANLDataSource, "dataSource", &ANLTrackerModel::dataSource, false},
};

constexpr double kChangeWindowSeconds = 86400;

// The engine is not thread-safe by itself, so each draw takes the mutex.
uint32_t random32() {
  static platform::NeverDestroyed<std::mutex> mutex;
  static platform::NeverDestroyed<std::mt19937> engine{std::random_device{}()};
  std::lock_guard lock(*mutex);
  return static_cast<uint32_t>((*engine)());
}

// Shared by every tracker; advanced by each sending tracker under its own
// lock, so it needs its own atomicity.
std::atomic<int32_t>& screenViewCounter() {
  // The remainder lies in 0 … 2147483645, so adding 1 gives a start that is neither 0 nor negative
  // and can still be raised without overflow.
  static std::atomic<int32_t> counter{static_cast<int32_t>(random32() % 0x7ffffffe) + 1};
  return counter;
}

std::atomic<uint64_t>& cacheBusterCounter() {
  // Joins two 32-bit draws into one 64-bit start; the unsigned counter simply wraps to 0 after its
  // largest value.
  static std::atomic<uint64_t> counter{(uint64_t{random32()} << 32) | random32()};
  return counter;
}

struct AdIdAccessSlot {
  std::mutex mutex;
  std::shared_ptr<ANLAdIdAccess> access;
};

AdIdAccessSlot& adIdAccessSlot() {
  static platform::NeverDestroyed<AdIdAccessSlot> slot;
  return *slot;
}

// Returns a shared pointer, so a reader stays alive for the caller even if setAdIdAccess()
// replaces it meanwhile, and the slot's lock is not held while the reader works.
std::shared_ptr<ANLAdIdAccess> adIdAccess() {
  AdIdAccessSlot& slot = adIdAccessSlot();
  std::lock_guard lock(slot.mutex);
  return slot.access;
}

// Once per process, at the first model: no component offers the advertising identifier.
void noteAdIdAccessOnce() {
  static const bool noted = [] {
    if (!adIdAccess()) ANLLogVerbose("idfa class missing, won't collect idfa");
    return true;
  }();
  (void)noted;
}

// Turns nil into the null object, so that a field set to nil is still found in the dictionary and
// keeps hiding what lies beneath it.
platform::Value orNull(platform::Value value) { return value.isNil() ? platform::Value::null() : std::move(value); }

}  // namespace

ANLTrackerModel::ANLTrackerModel(std::shared_ptr<ANLTrackerModelStore> dataStore)
    : parameters_(defaultParameters()), dataStore_(std::move(dataStore)) {
  noteAdIdAccessOnce();
  if (!dataStore_) ANLLogWarning("nil dataStore, new dataStore instance being created for testing.");
}

platform::Value ANLTrackerModel::objectForKeyedSubscript(std::string_view field) const {
  // A stored null counts as found and is returned as it is; the computing method is not tried.
  if (const platform::Value* value = parameters_.find(field)) return *value;
  for (const Computed& computed : kComputed)
    if (computed.field == field) return (this->*computed.compute)();
  return {};
}

void ANLTrackerModel::setObject(platform::Value value, std::string_view field) {
  platform::DictionaryBuilder parameters(parameters_);
  parameters.set(std::string(field), orNull(std::move(value)));
  parameters_ = parameters.build();
}

// The copy also takes the IDFA flag and the store pointer, so a later change of the tracker's flag
// does not reach a hit already copied. All fields go in with a single rebuild, where setObject()
// rebuilds the dictionary for each field.
ANLTrackerModel ANLTrackerModel::copyWithOverride(const platform::Dictionary& fields) const {
  ANLTrackerModel copy(*this);
  if (fields.empty()) return copy;
  platform::DictionaryBuilder parameters(parameters_);
  for (const auto& [field, value] : fields) parameters.set(field, orNull(value));
  copy.parameters_ = parameters.build();
  return copy;
}

// Computed values are taken when this runs, not when the model was copied. Later steps overwrite
// earlier ones, so their order is the order of precedence.
platform::Dictionary ANLTrackerModel::buildDictionary() const {
  const bool withAdId = adIdAccess() != nullptr;
  platform::DictionaryBuilder hit;
  // The 3 extra places are for the two forced fields and the cache buster.
  hit.reserve(std::size(kComputed) + defaultParameters().size() + parameters_.size() + 3);
  // Computed fields, where no field set on the model hides them.
  for (const Computed& computed : kComputed) {
    if (computed.needsAdIdAccess && !withAdId) continue;
    // A hidden field's method is not called at all, which matters for idfa() and crc() because
    // they can write to the store.
    if (!parameters_.contains(computed.field))
      hit.set(std::string(computed.field), orNull((this->*computed.compute)()));
  }
  for (const auto& [field, value] : defaultParameters())
    if (!parameters_.contains(field)) hit.set(field, value);
  for (const auto& [field, value] : parameters_) hit.set(field, value);
  // Laid on after the model's fields, so a caller cannot change the version fields by setting
  // them.
  for (const auto& [field, value] : forcedParameters()) hit.set(field, value);
  // Catches a client id that was set to nil or to empty text on the tracker or the hit. If the
  // store knows none either, the field goes out as null.
  platform::Value* cid = hit.find(kANLClientId);
  if (!cid || cid->isNull() || (cid->isString() && cid->asString()->empty())) {
    hit.set(std::string(kANLClientId), orNull(clientId()));
  }
  // Comes last, so it replaces a cache buster set by a caller.
  hit.set(std::string(kANLCacheBuster), cacheBuster());
  return hit.build();
}

void ANLTrackerModel::willSendScreenView() {
  std::atomic<int32_t>& counter = screenViewCounter();
  int32_t current = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the next value is worked out afresh and no concurrent
  // advance is lost. Relaxed order is enough because only the number itself is shared.
  while (!counter.compare_exchange_weak(current, current == INT32_MAX ? 1 : current + 1, std::memory_order_relaxed)) {
  }
}

void ANLTrackerModel::setScreenViewCounter(int32_t value) { screenViewCounter().store(value); }

platform::Value ANLTrackerModel::crc() const {
  if (!dataStore_) return {};
  const double now = platform::Date::now().secondsSince1970();
  // With a window started at 1000, a call at 87400 is exactly 86400 seconds later and keeps the
  // count; at 87401 the window restarts and the count returns to 0.
  if (now - static_cast<double>(dataStore_->lastChangeTimeStamp()) > kChangeWindowSeconds) {
    dataStore_->setLastChangeTimeStamp(static_cast<int64_t>(now));
    dataStore_->setIdfaChangeCount(0);
  }
  return ANLStringUtil::intString(dataStore_->idfaChangeCount());
}

platform::Value ANLTrackerModel::clientId() const {
  if (!dataStore_) return {};
  auto id = dataStore_->clientId();
  return id ? platform::Value(std::move(*id)) : platform::Value();
}

platform::Value ANLTrackerModel::deviceModelVersion() const { return ANLHitUtil::deviceModelVersion(); }

platform::Value ANLTrackerModel::screenResolution() const { return ANLHitUtil::systemScreenResolution(); }

platform::Value ANLTrackerModel::language() const { return ANLHitUtil::systemLanguage(); }

platform::Value ANLTrackerModel::dataSource() const { return "app"; }

platform::Value ANLTrackerModel::cacheBuster() const {
  return ANLStringUtil::uintString(cacheBusterCounter().fetch_add(1, std::memory_order_relaxed));
}

platform::Value ANLTrackerModel::idfa() const {
  std::shared_ptr<ANLAdIdAccess> access = adIdAccess();
  // When collection is not allowed, this returns before the reader is asked for anything and
  // before the store is touched.
  if (!allowIDFACollection_ || !access) return {};
  std::optional<std::string> identifier = access->retrieveId();
  if (!identifier) return {};
  if (dataStore_) {
    std::optional<std::string> stored = dataStore_->hashedIdfa();
    // The hash takes the client id as well as the identifier, so a stored hash matches only while
    // both are the same.
    if (ANLHitUtil::hashIdfa(*identifier, dataStore_->clientId().value_or("")) != stored) {
      // With no stored hash this is the first identifier seen: it is recorded without counting a
      // change or replacing the client id.
      if (stored) {
        dataStore_->setIdfaChangeCount(dataStore_->idfaChangeCount() + 1);
        dataStore_->setClientId(ANLHitUtil::generateClientId());
      }
      // Hashed again after the step above, because the client id may be new; keeping the earlier
      // hash would make the next call see another change.
      dataStore_->setHashedIdfa(ANLHitUtil::hashIdfa(*identifier, dataStore_->clientId().value_or("")));
    }
  }
  return std::move(*identifier);
}

platform::Value ANLTrackerModel::adTargetingEnabled() const {
  std::shared_ptr<ANLAdIdAccess> access = adIdAccess();
  if (!allowIDFACollection_ || !access) return {};
  return access->retrieveTrackingFlag() ? "1" : "0";
}

// Reading does not advance the counter; willSendScreenView() does. Hits that follow a screen view
// therefore carry its number until the next one.
platform::Value ANLTrackerModel::adnetId() const {
  return platform::format("%u", static_cast<uint32_t>(screenViewCounter().load(std::memory_order_relaxed)));
}

const platform::Dictionary& ANLTrackerModel::forcedParameters() {
  static const platform::NeverDestroyed<platform::Dictionary> forced(platform::Dictionary{
      {std::string(kANLClientVersion), kClientVersion}, {std::string(kANLProtocolVersion), kProtocolVersion}});
  return *forced;
}

std::vector<std::string> ANLTrackerModel::requiredParameters() {
  const bool withAdId = adIdAccess() != nullptr;
  std::vector<std::string> fields;
  for (const Computed& computed : kComputed)
    if (withAdId || !computed.needsAdIdAccess) fields.emplace_back(computed.field);
  for (const auto& [field, value] : defaultParameters()) fields.push_back(field);
  return fields;
}

std::vector<std::pair<std::string_view, std::string_view>> ANLTrackerModel::methodsForKeys() {
  const bool withAdId = adIdAccess() != nullptr;
  std::vector<std::pair<std::string_view, std::string_view>> methods;
  for (const Computed& computed : kComputed)
    if (withAdId || !computed.needsAdIdAccess) methods.emplace_back(computed.field, computed.method);
  return methods;
}

const platform::Dictionary& ANLTrackerModel::defaultParameters() {
  static const platform::NeverDestroyed<platform::Dictionary> defaults(
      defaultParametersOfBundle(*platform::Bundle::mainBundle()));
  return *defaults;
}

platform::Dictionary ANLTrackerModel::defaultParametersOfBundle(const platform::Bundle& bundle) {
  platform::DictionaryBuilder defaults;
  auto nonEmpty = [](const platform::Value& value) { return value.isString() && !value.asString()->empty(); };
  platform::Value name = bundle.objectForInfoDictionaryKey("CFBundleName");
  // A name that is missing, empty or not text falls back to the identifier; if that fails too, the
  // field is left out and a warning logged.
  if (!nonEmpty(name)) name = bundle.objectForInfoDictionaryKey("CFBundleIdentifier");
  if (nonEmpty(name)) {
    defaults.set(std::string(kANLAppName), name);
  } else {
    ANLLogWarning("could not load application name or identifier.");
  }
  platform::Value version = bundle.objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (!version.isNil()) defaults.set(std::string(kANLAppVersion), version);
  std::string identifier = bundle.bundleIdentifier();
  if (!identifier.empty()) defaults.set(std::string(kANLAppId), identifier);
  defaults.set("anlVersion", kANLLibraryVersion);
  return defaults.build();
}

// Models look the reader up at each use, so a change also reaches models that already exist.
void ANLTrackerModel::setAdIdAccess(std::shared_ptr<ANLAdIdAccess> access) {
  AdIdAccessSlot& slot = adIdAccessSlot();
  std::lock_guard lock(slot.mutex);
  slot.access = std::move(access);
}
