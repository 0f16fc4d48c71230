#pragma once
// A tracker's fields: the fields set on it, laid over default fields from
// the application's bundle and over fields computed on demand from the
// device and the hit store. A hit is a copy of the model with the hit's own
// fields laid over it, flattened by buildDictionary():
//
//   ANLTrackerModel model(store);
//   model.setValue("UA-5820417-3", kANLTrackingId);
//   platform::Dictionary hit = model.copyWithOverride(fields).buildDictionary();
//
// A model is a value: copies share nothing but the store. It is changed by
// one thread at a time (its tracker's lock); the process-wide screen-view
// counter and cache buster are atomic.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Value.h"

namespace platform {
class Bundle;
}

/// What a tracker model keeps in the hit store: the client id and the
/// advertising-identifier bookkeeping. The hit store implements it; every
/// operation may be called from any thread.
class ANLTrackerModelStore {
 public:
  virtual ~ANLTrackerModelStore() = default;

  /// The analytics client id (a lower-case UUID); nothing while unknown.
  virtual std::optional<std::string> clientId() = 0;
  virtual void setClientId(std::string clientId) = 0;
  /// The hashed advertising identifier last seen.
  virtual std::optional<std::string> hashedIdfa() = 0;
  virtual void setHashedIdfa(std::optional<std::string> hashedIdfa) = 0;
  /// How often the advertising identifier changed in the current day window.
  virtual int64_t idfaChangeCount() = 0;
  virtual void setIdfaChangeCount(int64_t count) = 0;
  /// The start of that window, in whole seconds since 1970.
  virtual int64_t lastChangeTimeStamp() = 0;
  virtual void setLastChangeTimeStamp(int64_t secondsSince1970) = 0;
};

/// The device's advertising identifier and ad-tracking switch, offered by a
/// component that can read them (none in this system: without one, hits
/// carry neither "&idfa" nor "&ate").
class ANLAdIdAccess {
 public:
  virtual ~ANLAdIdAccess() = default;
  virtual std::optional<std::string> retrieveId() = 0;
  virtual bool retrieveTrackingFlag() = 0;
};

class ANLTrackerModel {
 public:
  /// The library's version fields, forced into every hit.
  static constexpr std::string_view kClientVersion = "mi3.1.2";
  static constexpr std::string_view kProtocolVersion = "1";

  /// A model with the default fields and no others. Without a store there is
  /// no client id (a warning says so).
  explicit ANLTrackerModel(std::shared_ptr<ANLTrackerModelStore> dataStore = nullptr);

  /// The field set on the model, else the value its computing method gives,
  /// else nil. Defaults are fields set on the model from the start.
  platform::Value objectForKeyedSubscript(std::string_view field) const;
  /// Sets the field; nil stores the null object, which hides the field's
  /// default or computed value.
  void setObject(platform::Value value, std::string_view field);
  platform::Value valueForKey(std::string_view field) const { return objectForKeyedSubscript(field); }
  void setValue(platform::Value value, std::string_view field) { setObject(std::move(value), field); }

  /// A copy with every field of `fields` set on it.
  ANLTrackerModel copyWithOverride(const platform::Dictionary& fields) const;
  /// The hit: every computed and default field (null where nothing gives a
  /// value), the fields set on the model over them, the forced fields over
  /// those, the store's client id where "&cid" is empty or null, and a new
  /// cache buster "&z".
  platform::Dictionary buildDictionary() const;

  /// Advances the process-wide screen-view counter ("&a"); after
  /// 2147483647 it starts again at 1.
  void willSendScreenView();

  // Computing methods; nil where there is nothing to give.
  /// The advertising-identifier change count of the current day window; a
  /// window older than a day starts again at 0.
  platform::Value crc() const;
  platform::Value clientId() const;
  platform::Value deviceModelVersion() const;
  platform::Value screenResolution() const;
  platform::Value language() const;
  platform::Value dataSource() const;
  /// The process-wide cache buster's decimal text; advances it.
  platform::Value cacheBuster() const;
  /// The advertising identifier, when collection is allowed and it can be
  /// read; a changed identifier counts a change and gives the store a new
  /// client id.
  platform::Value idfa() const;
  /// "1" or "0" when collection is allowed and the switch can be read.
  platform::Value adTargetingEnabled() const;
  /// The screen-view counter's decimal text.
  platform::Value adnetId() const;

  /// "&_v" and "&v" with the library's values.
  static const platform::Dictionary& forcedParameters();
  /// The computed fields, in order, then the default fields' names.
  static std::vector<std::string> requiredParameters();
  /// Computed field → name of its computing method, in order.
  static std::vector<std::pair<std::string_view, std::string_view>> methodsForKeys();
  /// The defaults of the main bundle, read at the first use of a model.
  static const platform::Dictionary& defaultParameters();
  /// The defaults a bundle gives: "&an" (its name, else its identifier),
  /// "&av", "&aid" where present, and "anlVersion" (never sent).
  static platform::Dictionary defaultParametersOfBundle(const platform::Bundle& bundle);

  bool allowIDFACollection() const { return allowIDFACollection_; }
  void setAllowIDFACollection(bool allow) { allowIDFACollection_ = allow; }
  const platform::Dictionary& parameters() const { return parameters_; }
  const std::shared_ptr<ANLTrackerModelStore>& dataStore() const { return dataStore_; }

  /// Puts an advertising-identifier reader in place (null: none).
  static void setAdIdAccess(std::shared_ptr<ANLAdIdAccess> access);
  /// Sets the screen-view counter (it starts at a random value in 1 … 2147483646).
  static void setScreenViewCounter(int32_t value);

 private:
  bool allowIDFACollection_ = false;
  platform::Dictionary parameters_;
  std::shared_ptr<ANLTrackerModelStore> dataStore_;
};
