#pragma once
// The data layer: the tag manager's shared tree of maps and lists, which the
// host, the rules and the screen events push updates into and which macros
// read by dotted key.
//
// An update is a map; a top-level key may hold dots ("a.b.c" stands for
// nested maps), keys inside nested maps are taken literally. Updates merge
// into the tree: maps merge key by key, a list overwrites by index (padded
// with the null value, never shortened), anything else replaces what was
// there, and a new container replaces a value that is not one of its kind.
// After the merge every listener hears the update as it was pushed.
//
// An update that holds a lifetime under "rtm.lifetime" ("2h", "30m", "10 s",
// "5000" milliseconds) is also saved, leaf by leaf, to the persistent store;
// at start the data layer replays the saved leaves, and push() waits until
// that is done.
//
// Any thread may push, read and register. Pushes are serialised under one
// recursive lock; a listener may read and push (its push is queued and merged
// by the push that called the listener). One outermost push merges at most
// 500 updates; the 501st raises "TGListenerPushLoop".

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/runtime/Lock.h"
#include "platform/text/RegularExpression.h"
#include "tagmanager/TGDataLayerPersistentStore.h"

class TGDataLayerListener {
 public:
  virtual ~TGDataLayerListener() = default;
  /// After the update has been merged; `update` is the map exactly as pushed.
  virtual void changed(const platform::Dictionary& update) = 0;
};

class TGDataLayer : public std::enable_shared_from_this<TGDataLayer> {
 public:
  /// Updates whose key components and nested containers together go deeper
  /// than this are refused (logged, not merged, not announced, not saved).
  static constexpr int kMaxUpdateDepth = 512;
  /// Merged updates one outermost push may take; one more raises.
  static constexpr int kMaxUpdatesPerPush = 500;

  /// A data layer that keeps nothing across runs (TGNoopDataLayerPersistentStore).
  [[nodiscard]] static std::shared_ptr<TGDataLayer> create();
  /// A data layer on the store; asks the store for its saved leaves at once.
  [[nodiscard]] static std::shared_ptr<TGDataLayer> create(std::shared_ptr<TGDataLayerPersistentStore> store);

  ~TGDataLayer();
  TGDataLayer(const TGDataLayer&) = delete;
  TGDataLayer& operator=(const TGDataLayer&) = delete;

  /// Waits until the saved leaves have been replayed, then merges the update
  /// and tells the listeners. Raises "TGListenerPushLoop", or what a listener
  /// raised; the lock and the nesting depth are restored either way.
  void push(const platform::Dictionary& update);
  /// push() of expandKey(key, value).
  void pushValue(const platform::Value& value, std::string_view key);
  /// The value under the dotted key: nil when there is none, the null value
  /// when the walk meets it (also before the last component), else the value;
  /// a map or list comes as an immutable snapshot. Lists are never entered.
  platform::Value get(std::string_view key) const;
  /// Pushes {prefix: null}, hiding what was under it, then asks the store to
  /// forget the prefix and every key below it.
  void clearPersistentKeysWithPrefix(std::string_view prefix);

  /// Listeners are held strongly; registering one again changes nothing. A
  /// change made while listeners are being called counts from the next update.
  void registerListener(std::shared_ptr<TGDataLayerListener> listener);
  void unregisterListener(const std::shared_ptr<TGDataLayerListener>& listener);

  const std::shared_ptr<TGDataLayerPersistentStore>& persistentStore() const { return persistentStore_; }
  bool isPersistentStoreLoaded() const { return persistentStoreLoaded_.load(std::memory_order_acquire); }

  // Used inside the tag manager.

  /// The store's answer: each leaf is merged and announced as an update of its
  /// own, in order; then waiting pushes go on. Listeners called here may push.
  void onKeyValuesLoaded(const std::vector<TGKeyValue>& keyValues);
  /// The push itself, without waiting for the replay.
  void pushWithoutWaitingForSaved(const platform::Dictionary& update);
  /// {a: {b: {c: value}}} for "a.b.c"; every "." splits (an empty component is a key).
  static platform::Dictionary expandKey(std::string_view key, const platform::Value& value);
  /// The leaves of the update with their dotted keys, in the maps' order; a
  /// list is one leaf; "rtm.lifetime" is left out.
  static std::vector<TGKeyValue> flattenMap(const platform::Dictionary& update);
  /// The lifetime the update carries under rtm → lifetime, in milliseconds.
  std::optional<int64_t> getLifetimeValue(const platform::Dictionary& update) const;
  /// "<digits>[ ]<unit>" with the unit s, m, h, d or none (milliseconds);
  /// logs and answers nothing for text that does not match, a count that is
  /// no number or does not fit 64 bits (also once multiplied), or one ≤ 0.
  std::optional<int64_t> parseLifetime(std::string_view text) const;

  struct Passkey;
  TGDataLayer(const Passkey&, std::shared_ptr<TGDataLayerPersistentStore> store);

 private:
  struct Model;

  void loadSavedMaps();
  void processQueuedUpdates();
  void processUpdate(const platform::Dictionary& update);
  void notifyListeners(const platform::Dictionary& update);
  void savePersistentlyIfNeeded(const platform::Dictionary& update);
  void markLoaded();

  const std::shared_ptr<TGDataLayerPersistentStore> persistentStore_;
  std::atomic<bool> persistentStoreLoaded_{false};
  platform::Condition persistentStoreLoadingCondition_;

  std::mutex listenersMutex_;
  // Replaced on every change, so a notification walks the copy it took.
  std::shared_ptr<const std::vector<std::shared_ptr<TGDataLayerListener>>> listeners_;

  mutable std::mutex modelMutex_;
  std::unique_ptr<Model> model_;

  platform::RecursiveLock pushLock_;
  std::deque<platform::Dictionary> updateQueue_;  // newest at the front
  int64_t pushDepth_ = 0;

  std::shared_ptr<platform::RegularExpression> lifetimePattern_;
};

/// The data layer's answer to its store: forwards the loaded leaves.
class TGDataLayerCallback : public TGDataLayerPersistentStoreCallback {
 public:
  explicit TGDataLayerCallback(std::shared_ptr<TGDataLayer> dataLayer) : dataLayer_(std::move(dataLayer)) {}
  const std::shared_ptr<TGDataLayer>& dataLayer() const { return dataLayer_; }
  void onKeyValuesLoaded(const std::vector<TGKeyValue>& keyValues) override {
    dataLayer_->onKeyValuesLoaded(keyValues);
  }

 private:
  const std::shared_ptr<TGDataLayer> dataLayer_;
};
