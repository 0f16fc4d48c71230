#pragma once
// What the data layer keeps across runs: the leaves of updates pushed with a
// lifetime (TGKeyValue), the store interface that saves and restores them,
// and the store that keeps nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"

/// One leaf of a flattened update, or one restored entry: a dotted key and its value.
class TGKeyValue {
 public:
  TGKeyValue(std::string key, platform::Value value) : key_(std::move(key)), value_(std::move(value)) {}

  const std::string& key() const { return key_; }
  const platform::Value& value() const { return value_; }

  /// hash(key) × 31 + hash(value) × 7, wrapping; equal key-values hash alike.
  size_t hash() const;
  /// "TGKeyValue(<key>, <value's description>)".
  std::string description() const;
  /// Equal keys and equal values.
  friend bool operator==(const TGKeyValue& a, const TGKeyValue& b) { return a.key_ == b.key_ && a.value_ == b.value_; }

 private:
  std::string key_;
  platform::Value value_;
};

/// A hash of a plain object that agrees with platform::Value's equality:
/// numbers by value, maps without regard to order, TGBoolean by its flag.
size_t TGValueHash(const platform::Value& value);

class TGDataLayerPersistentStoreCallback {
 public:
  virtual ~TGDataLayerPersistentStoreCallback() = default;
  /// The saved entries, in the order they were stored.
  virtual void onKeyValuesLoaded(const std::vector<TGKeyValue>& keyValues) = 0;
};

/// Keeps data-layer leaves with an expiry. Every operation may be called from
/// any thread and must not block for long; failures stay inside the store.
class TGDataLayerPersistentStore {
 public:
  virtual ~TGDataLayerPersistentStore() = default;
  /// Keeps the leaves until `lifetimeInMillis` from now.
  virtual void saveKeyValues(const std::vector<TGKeyValue>& keyValues, uint64_t lifetimeInMillis) = 0;
  /// Hands the unexpired leaves to the callback, once, on a thread of the store's choosing.
  virtual void loadSaved(std::shared_ptr<TGDataLayerPersistentStoreCallback> callback) = 0;
  /// Forgets the leaves under the key (the key itself and every key below it).
  virtual void clearKeysWithPrefix(std::string_view prefix) = 0;
};

/// Keeps nothing: a load answers at once, on the calling thread, with no entries.
class TGNoopDataLayerPersistentStore : public TGDataLayerPersistentStore {
 public:
  void saveKeyValues(const std::vector<TGKeyValue>&, uint64_t) override {}
  void loadSaved(std::shared_ptr<TGDataLayerPersistentStoreCallback> callback) override {
    if (callback) callback->onKeyValuesLoaded({});
  }
  void clearKeysWithPrefix(std::string_view) override {}
};
