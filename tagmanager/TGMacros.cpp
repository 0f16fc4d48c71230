/*
 * Computes the values of the built-in macros from the device, the app bundle, the data layer, the
 * clock, the current event or a random source. Each evaluate() gathers its input, then wraps the
 * result as a value message. Where input is found missing or unusable, the shared default value is
 * returned in place of null. The random macro has separate integer and floating paths, so that
 * whole-number bounds keep full precision.
 */
#include "tagmanager/TGMacros.h"

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>

#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/system/Bundle.h"
#include "platform/text/Unicode.h"
#include "tagmanager/TGAdIdAccess.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGClickReferrerUtil.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/internal/TGRandomSource.h"
#include "tagmanager/internal/TGValueAccess.h"

namespace {

TGPValuePtr integerValue(int64_t number) { return TGTypes::objectToValue(platform::Value(number)); }

TGPValuePtr advertiserIdValue(std::string id) {
  if (id.empty()) return TGTypes::defaultValue();
  return TGStringValue(std::move(id));
}

/// A non-empty text under the key, else nil.
platform::Value nonEmpty(const platform::Dictionary& info, std::string_view key) {
  const platform::Value& value = info[key];
  // Only an empty text is turned into nil; a value of another type passes through unchanged.
  if (value.isString() && value.asString()->empty()) return {};
  return value;
}

/// Truncated toward zero; saturated at the limits; NaN gives 0.
int64_t saturatingInt64(double d) {
  if (std::isnan(d)) return 0;
  // The int64_t maximum has no exact double, so the test is against 2^63, the first value that no
  // longer fits. -2^63 does fit, hence the strict comparison below. Casting a value outside these
  // limits would be undefined.
  if (d >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (d < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

/// A fraction in [0, 1) from two 32-bit halves, each below 2^32 - 1.
double randomFraction() {
  const uint64_t high = TGRandomBelow(4294967295u);
  const uint64_t low = TGRandomBelow(4294967295u);
  // The largest combined number is 2^64 - 2^32 - 2. Even rounded to a double's 53 bits it stays
  // below 2^64, so the fraction never becomes 1.
  return static_cast<double>((high << 32) | low) * 0x1p-64;
}

constexpr double kMaxUInt32 = 4294967295.0;

/// Integer bounds, min <= max: exact whole numbers, never outside the bounds.
int64_t randomBetween(int64_t min, int64_t max) {
  // Unsigned subtraction gives the true distance even for the widest bounds, where a signed one
  // would overflow: -5 to 5 gives 10, and the full int64_t range gives 2^64 - 1.
  const uint64_t distance = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  uint64_t offset = 0;
  if (distance <= 4294967295u) {
    // Bounds 10 and 15 have distance 5, so the offset is 0 to 4 and the result 10 to 14.
    offset = TGRandomBelow(static_cast<uint32_t>(distance));
  } else {
    const double scaled = std::round(randomFraction() * static_cast<double>(distance));
    // A double holds distances above 2^53 only rounded, so the offset is capped at the exact
    // distance. 2^64 or more is caught first, because casting it to uint64_t would be undefined.
    offset = scaled >= 0x1p64 ? distance : std::min(static_cast<uint64_t>(scaled), distance);
  }
  return static_cast<int64_t>(static_cast<uint64_t>(min) + offset);
}

/// Floating bounds, min <= max.
int64_t randomBetween(double min, double max) {
  const double range = std::round(max - min);
  // Bounds 2 and 4.6 differ by 2.6, rounded to 3, so the draw is 0 to 2 and the result 2, 3 or 4.
  // A range too large for the cast, infinity included, goes to the last return, where saturation
  // keeps the result within int64_t.
  if (range <= kMaxUInt32) return saturatingInt64(min + TGRandomBelow(static_cast<uint32_t>(range)));
  return saturatingInt64(std::round(randomFraction() * range) + min);
}

/// The parameter as a number, unless it is missing, the default value or no number.
std::optional<platform::Number> bound(const TGFunctionParameters& parameters, std::string_view key) {
  const TGPValue* value = TGParameter(parameters, key);
  platform::Number number;
  // The default value is recognised by its address, not by its content, so a genuine 0 in another
  // object still counts as a bound.
  if (!value || value == TGTypes::defaultValue().get() || !TGNumberOf(*value, number)) return std::nullopt;
  return number;
}

}  // namespace

std::string TGAdvertiserId::rawAdvertiserId() { return TGAdIdAccess::retrieveId(); }

TGPValuePtr TGAdvertiserId::evaluate(const TGFunctionParameters&) { return advertiserIdValue(rawAdvertiserId()); }

std::string TGMobileAdCampaignUniqueIdMacro::rawAdvertiserId() { return TGAdIdAccess::retrieveId(); }

TGPValuePtr TGMobileAdCampaignUniqueIdMacro::evaluate(const TGFunctionParameters&) {
  return advertiserIdValue(rawAdvertiserId());
}

bool TGAdvertisingTrackingEnabledMacro::advertisingTrackingEnabled() { return TGAdIdAccess::retrieveTrackingFlag(); }

TGPValuePtr TGAdvertisingTrackingEnabledMacro::evaluate(const TGFunctionParameters&) {
  return TGTypes::objectToValue(platform::Value(TGBoolean::booleanWithBool(advertisingTrackingEnabled())));
}

TGPValuePtr TGAdCampaignClickReferrer::evaluate(const TGFunctionParameters& parameters) {
  const std::string conversionId(TGTypes::valueToString(TGParameter(parameters, conversionIdKey())).stringView());
  std::optional<std::string> component;
  // A missing component is passed on as nullopt, which keeps it distinct from one given as empty
  // text.
  if (const TGPValue* value = TGParameter(parameters, componentKey()))
    component = std::string(TGTypes::valueToString(value).stringView());
  std::optional<std::string> referrer = TGClickReferrerUtil::clickReferrerForConversionId(conversionId, component);
  if (!referrer) return TGTypes::defaultValue();
  return TGStringValue(std::move(*referrer));
}

TGPValuePtr TGAppId::evaluate(const TGFunctionParameters&) {
  return TGTypes::objectToValue(platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleIdentifier"));
}

platform::Dictionary TGAppName::infoDictionary() { return platform::Bundle::mainBundle()->infoDictionary(); }

TGPValuePtr TGAppName::evaluate(const TGFunctionParameters&) {
  const platform::Dictionary info = infoDictionary();
  platform::Value name = nonEmpty(info, "CFBundleName");
  // An empty bundle name counts as missing, so the identifier is tried before giving up.
  if (name.isNil()) name = nonEmpty(info, "CFBundleIdentifier");
  if (name.isNil()) {
    TGLog::error("Application name cannot be retrieved.");
    return TGTypes::defaultValue();
  }
  return TGTypes::objectToValue(name);
}

platform::Dictionary TGAppVersion::infoDictionary() { return platform::Bundle::mainBundle()->infoDictionary(); }

TGPValuePtr TGAppVersion::evaluate(const TGFunctionParameters&) {
  return TGTypes::objectToValue(infoDictionary()["CFBundleShortVersionString"]);
}

TGPValuePtr TGConstantMacro::evaluate(const TGFunctionParameters& parameters) {
  auto it = parameters.find(valueKey());
  // The parameter's own value object is returned, shared and not copied. A null pointer under the
  // key is treated like a missing key.
  return it != parameters.end() && it->second ? it->second : TGTypes::defaultValue();
}

TGPValuePtr TGContainerVersionMacro::evaluate(const TGFunctionParameters&) { return TGStringValue(version_); }

TGPValuePtr TGDataLayerMacro::evaluate(const TGFunctionParameters& parameters) {
  const platform::Value name = TGTypes::valueToString(TGParameter(parameters, nameKey()));
  const platform::Value value = dataLayer_ ? dataLayer_->get(name.stringView()) : platform::Value();
  // A null stored in the data layer is a found value: it gives the general default and ignores the
  // call's own default parameter. That parameter applies only when the lookup gives nil, which is
  // also the outcome without a data layer.
  if (value.isNull()) return TGTypes::defaultValue();
  if (!value.isNil()) return TGTypes::objectToValue(value);
  auto it = parameters.find(defaultValueKey());
  return it != parameters.end() && it->second ? it->second : TGTypes::defaultValue();
}

TGPValuePtr TGDeviceName::evaluate(const TGFunctionParameters&) {
  return TGStringValue(platform::Device::current().model);
}

TGPValuePtr TGEventMacro::evaluate(const TGFunctionParameters&) {
  // The runtime is held weakly, and locking it keeps it alive while the name is read. Once it is
  // gone, the result is the default value, as when no event is current.
  std::shared_ptr<const TGEventNameSource> runtime = runtime_.lock();
  std::optional<std::string> name = runtime ? runtime->currentEventName() : std::nullopt;
  if (!name) return TGTypes::defaultValue();
  return TGStringValue(std::move(*name));
}

TGPValuePtr TGRtmVersionMacro::evaluate(const TGFunctionParameters&) { return TGStringValue("3.12"); }

std::vector<std::string> TGLanguage::preferredLanguages() { return platform::Device::current().preferredLanguages; }

TGPValuePtr TGLanguage::evaluate(const TGFunctionParameters&) {
  const std::vector<std::string> languages = preferredLanguages();
  if (languages.empty()) return TGTypes::defaultValue();
  // Only the first preferred language is used, so "en-US" followed by "fr" gives "en-us".
  return TGStringValue(platform::lowercase(languages.front()));
}

TGPValuePtr TGOsVersion::evaluate(const TGFunctionParameters&) {
  return TGStringValue(platform::Device::current().systemVersion);
}

TGPValuePtr TGSdkVersion::evaluate(const TGFunctionParameters&) {
  return TGStringValue(platform::Device::current().systemVersion);
}

TGPValuePtr TGPlatform::evaluate(const TGFunctionParameters&) { return TGStringValue("iOS"); }

TGPValuePtr TGRandom::evaluate(const TGFunctionParameters& parameters) {
  // One bad bound discards both.
  std::optional<platform::Number> min = bound(parameters, minKey());
  std::optional<platform::Number> max = bound(parameters, maxKey());
  // Besides missing bounds, a minimum above the maximum also brings in the fallback range: 10 and
  // 5 are replaced by 0 and 2147483647. std::is_lteq is false for an unordered comparison too.
  if (!min || !max || !std::is_lteq(TGCompareNumbers(*min, *max))) {
    min = platform::Number(int64_t{0});
    max = platform::Number(int64_t{2147483647});
  }
  // Two signed integers stay in integer arithmetic, since a double would round bounds beyond 2^53.
  // One floating or unsigned bound sends both through the floating path: 1 and 2.5 give range 2
  // and results 1 or 2.
  if (!min->isFloatingPoint() && !max->isFloatingPoint() && min->isSignedInteger() && max->isSignedInteger())
    return integerValue(randomBetween(min->int64Value(), max->int64Value()));
  return integerValue(randomBetween(min->doubleValue(), max->doubleValue()));
}

TGPValuePtr TGResolution::evaluate(const TGFunctionParameters&) {
  const platform::DeviceInfo device = platform::Device::current();
  auto pixels = [](double points, double scale) {
    const double p = std::ceil(points * scale);
    // Written as a negated comparison so that NaN is caught too. Both limits are tested before the
    // cast, which is undefined outside the range of int. A partial pixel counts as a whole one:
    // 333.4 points at scale 2 is 666.8, giving 667.
    if (!(p > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return p < std::numeric_limits<int>::max() ? static_cast<int>(p) : std::numeric_limits<int>::max();
  };
  return TGStringValue(platform::format("%dx%d", pixels(device.screenWidth, device.screenScale),
                                        pixels(device.screenHeight, device.screenScale)));
}

TGPValuePtr TGRuntimeVersion::evaluate(const TGFunctionParameters&) { return integerValue(versionNumber()); }

TGPValuePtr TGTime::evaluate(const TGFunctionParameters&) {
  // Fractions of a millisecond are cut off, not rounded: 1.2345 seconds gives 1234. The clock must
  // be set, as it is used without a check.
  return integerValue(saturatingInt64(clock_->date().secondsSince1970() * 1000));
}
