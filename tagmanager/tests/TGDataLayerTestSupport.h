#pragma once
// Helpers of the data-layer tests: values written briefly, a listener that
// records what it hears, and a store that records what it is asked.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Value.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGLog.h"

namespace tgtest {

/// A test that logs everything, down to verbose, and leaves the default logger behind.
class VerboseLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = std::make_shared<TGDefaultLogger>();
    logger->setLogLevel(0);
    TGLog::setLogger(logger);
  }
  void TearDown() override { TGLog::setLogger(std::make_shared<TGDefaultLogger>()); }
};

inline platform::Value list(std::initializer_list<platform::Value> items) {
  return platform::Value(platform::Array(items));
}
inline platform::Value map(std::initializer_list<platform::Dictionary::Entry> entries) {
  return platform::Value(platform::Dictionary(entries));
}
inline platform::Value null() { return platform::Value::null(); }

/// Records every update it hears; `onChange` runs after the update is recorded.
class Recorder : public TGDataLayerListener {
 public:
  explicit Recorder(std::function<void(const platform::Dictionary&)> onChange = {}) : onChange_(std::move(onChange)) {}
  void changed(const platform::Dictionary& update) override {
    {
      std::lock_guard lock(mutex_);
      updates_.push_back(update);
    }
    if (onChange_) onChange_(update);
  }
  std::vector<platform::Dictionary> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return updates_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::Dictionary> updates_;
  std::function<void(const platform::Dictionary&)> onChange_;
};

/// Remembers saves and clears; answers a load with `saved`, at once or when
/// the test calls finishLoad().
class SpyStore : public TGDataLayerPersistentStore {
 public:
  std::vector<TGKeyValue> saved;
  bool deferLoad = false;

  void saveKeyValues(const std::vector<TGKeyValue>& keyValues, uint64_t lifetimeInMillis) override {
    std::lock_guard lock(mutex_);
    saves_.emplace_back(keyValues, lifetimeInMillis);
  }
  void loadSaved(std::shared_ptr<TGDataLayerPersistentStoreCallback> callback) override {
    if (deferLoad)
      pending_ = std::move(callback);
    else
      callback->onKeyValuesLoaded(saved);
  }
  void clearKeysWithPrefix(std::string_view prefix) override {
    std::lock_guard lock(mutex_);
    clears_.emplace_back(prefix);
  }
  void finishLoad() { std::exchange(pending_, nullptr)->onKeyValuesLoaded(saved); }

  std::vector<std::pair<std::vector<TGKeyValue>, uint64_t>> saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }
  std::vector<std::string> clears() const {
    std::lock_guard lock(mutex_);
    return clears_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::vector<TGKeyValue>, uint64_t>> saves_;
  std::vector<std::string> clears_;
  std::shared_ptr<TGDataLayerPersistentStoreCallback> pending_;
};

/// {"a": {"a": ... 1}} with `depth` maps, released level by level (a deep
/// value let go at once would release itself recursively).
class DeepValue {
 public:
  explicit DeepValue(int depth) {
    levels_.reserve(static_cast<size_t>(depth));
    platform::Value v = 1;
    for (int i = 0; i < depth; ++i) {
      v = platform::Value(platform::Dictionary{{"a", v}});
      levels_.push_back(v);
    }
  }
  ~DeepValue() {
    while (!levels_.empty()) levels_.pop_back();
  }
  DeepValue(const DeepValue&) = delete;
  DeepValue& operator=(const DeepValue&) = delete;
  const platform::Value& value() const { return levels_.back(); }

 private:
  std::vector<platform::Value> levels_;
};

}  // namespace tgtest
