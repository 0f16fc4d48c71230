#pragma once
// The macros that read device, application and advertising facts, the data
// layer, the current event, constants, versions, the clock and the random
// source. Each answers a value message; wherever an input is missing it
// answers TGTypes::defaultValue(). (The text transformations are in
// TGTextMacros.h, the host's custom call in TGCustomFunctionCall.h.)
//
// Device facts come from platform::Device::current(), application facts
// from the main bundle's information dictionary.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGFunctionCallImplementation.h"

/// "_adi": the advertiser identifier (TGAdIdAccess::retrieveId); an empty one
/// gives the default value.
class TGAdvertiserId : public TGFunctionCallImplementation {
 public:
  TGAdvertiserId() : TGAdvertiserId(functionId()) {}
  static constexpr std::string_view functionId() { return "_adi"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
  static std::string rawAdvertiserId();

 protected:
  explicit TGAdvertiserId(std::string_view functionId) : TGFunctionCallImplementation(std::string(functionId), {}) {}
};

/// "_aid": the same as "_adi".
class TGAdvertiserIdFixed final : public TGAdvertiserId {
 public:
  TGAdvertiserIdFixed() : TGAdvertiserId(functionId()) {}
  static constexpr std::string_view functionId() { return "_aid"; }
};

/// "_awid": the same computation as "_adi".
class TGMobileAdCampaignUniqueIdMacro final : public TGFunctionCallImplementation {
 public:
  TGMobileAdCampaignUniqueIdMacro() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_awid"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
  static std::string rawAdvertiserId();
};

/// "_ate": the advertising-tracking flag as a Boolean.
class TGAdvertisingTrackingEnabledMacro final : public TGFunctionCallImplementation {
 public:
  TGAdvertisingTrackingEnabledMacro() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_ate"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
  static bool advertisingTrackingEnabled();
};

/// "_awcr": the click referrer of "conversion_id" (TGClickReferrerUtil), or
/// its "component"; none gives the default value.
class TGAdCampaignClickReferrer final : public TGFunctionCallImplementation {
 public:
  TGAdCampaignClickReferrer()
      : TGFunctionCallImplementation(std::string(functionId()), {std::string(conversionIdKey())}) {}
  static constexpr std::string_view functionId() { return "_awcr"; }
  static constexpr std::string_view componentKey() { return "component"; }
  static constexpr std::string_view conversionIdKey() { return "conversion_id"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_ai": the main bundle's identifier.
class TGAppId final : public TGFunctionCallImplementation {
 public:
  TGAppId() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_ai"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_an": the bundle name, else its identifier; neither logs the error
/// "Application name cannot be retrieved." and gives the default value.
class TGAppName final : public TGFunctionCallImplementation {
 public:
  TGAppName() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_an"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
  static platform::Dictionary infoDictionary();
};

/// "_av": the bundle's "CFBundleShortVersionString".
class TGAppVersion final : public TGFunctionCallImplementation {
 public:
  TGAppVersion() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_av"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
  static platform::Dictionary infoDictionary();
};

/// "_c": the "value" parameter unchanged.
class TGConstantMacro final : public TGFunctionCallImplementation {
 public:
  TGConstantMacro() : TGFunctionCallImplementation(std::string(functionId()), {std::string(valueKey())}) {}
  static constexpr std::string_view functionId() { return "_c"; }
  static constexpr std::string_view valueKey() { return "value"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_ctv": the container resource's version, given by the runtime.
class TGContainerVersionMacro final : public TGFunctionCallImplementation {
 public:
  explicit TGContainerVersionMacro(std::string version)
      : TGFunctionCallImplementation(std::string(functionId()), {}), version_(std::move(version)) {}
  static constexpr std::string_view functionId() { return "_ctv"; }
  const std::string& version() const { return version_; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }

 private:
  const std::string version_;
};

/// "_v": the data layer's value under the text of "name"; the null value
/// gives the default value; nothing there gives "default_value" as it is,
/// else the default value. Never cached.
class TGDataLayerMacro final : public TGFunctionCallImplementation {
 public:
  explicit TGDataLayerMacro(std::shared_ptr<TGDataLayer> dataLayer)
      : TGFunctionCallImplementation(std::string(functionId()), {std::string(nameKey())}),
        dataLayer_(std::move(dataLayer)) {}
  static constexpr std::string_view functionId() { return "_v"; }
  static constexpr std::string_view nameKey() { return "name"; }
  static constexpr std::string_view defaultValueKey() { return "default_value"; }
  const std::shared_ptr<TGDataLayer>& dataLayer() const { return dataLayer_; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return false; }

 private:
  const std::shared_ptr<TGDataLayer> dataLayer_;
};

/// "_dn": the device model.
class TGDeviceName final : public TGFunctionCallImplementation {
 public:
  TGDeviceName() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_dn"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// What the event macro reads: the runtime's current event, while its tags
/// are being evaluated.
class TGEventNameSource {
 public:
  virtual ~TGEventNameSource() = default;
  virtual std::optional<std::string> currentEventName() const = 0;
};

/// "_e": the current event's name; none (or no runtime any more) gives the
/// default value. Holds the runtime weakly. Never cached.
class TGEventMacro final : public TGFunctionCallImplementation {
 public:
  explicit TGEventMacro(std::weak_ptr<const TGEventNameSource> runtime)
      : TGFunctionCallImplementation(std::string(functionId()), {}), runtime_(std::move(runtime)) {}
  static constexpr std::string_view functionId() { return "_e"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return false; }

 private:
  const std::weak_ptr<const TGEventNameSource> runtime_;
};

/// "_rtmv": the text "3.12".
class TGRtmVersionMacro final : public TGFunctionCallImplementation {
 public:
  TGRtmVersionMacro() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_rtmv"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_l": the first preferred language, lower-cased; none gives the default
/// value. Never cached.
class TGLanguage final : public TGFunctionCallImplementation {
 public:
  TGLanguage() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_l"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return false; }
  static std::vector<std::string> preferredLanguages();
};

/// "_ov": the operating system's version.
class TGOsVersion final : public TGFunctionCallImplementation {
 public:
  TGOsVersion() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_ov"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_sv": the operating system's version, as "_ov".
class TGSdkVersion final : public TGFunctionCallImplementation {
 public:
  TGSdkVersion() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_sv"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_p": the text "iOS".
class TGPlatform final : public TGFunctionCallImplementation {
 public:
  TGPlatform() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_p"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_r": a random whole number from "min" up to "max" (max itself only when
/// the range is wider than 32 bits or empty). The bounds count only when both
/// are numbers and min <= max; else 0 and 2147483647. Never cached.
class TGRandom final : public TGFunctionCallImplementation {
 public:
  TGRandom() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_r"; }
  static constexpr std::string_view minKey() { return "min"; }
  static constexpr std::string_view maxKey() { return "max"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return false; }
};

/// "_rs": the main screen's size in pixels, "<width>x<height>".
class TGResolution final : public TGFunctionCallImplementation {
 public:
  TGResolution() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_rs"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_rv": the number 92886563.
class TGRuntimeVersion final : public TGFunctionCallImplementation {
 public:
  TGRuntimeVersion() : TGFunctionCallImplementation(std::string(functionId()), {}) {}
  static constexpr std::string_view functionId() { return "_rv"; }
  static constexpr int64_t versionNumber() { return 92886563; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return true; }
};

/// "_t": the clock's date as whole milliseconds since 1970. Never cached.
class TGTime final : public TGFunctionCallImplementation {
 public:
  explicit TGTime(platform::ClockPtr clock = platform::Clock::real())
      : TGFunctionCallImplementation(std::string(functionId()), {}), clock_(std::move(clock)) {}
  static constexpr std::string_view functionId() { return "_t"; }
  TGPValuePtr evaluate(const TGFunctionParameters& parameters) override;
  bool isCacheable() const override { return false; }

 private:
  const platform::ClockPtr clock_;
};
