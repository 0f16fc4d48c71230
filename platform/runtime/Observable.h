#pragma once
// Observable properties: each object that has them keeps one
// KeyValueObservers, and its setters report changes by key ("downloaded",
// "optOut", "userTrackingMode", "contentOffset") with the old and the new
// value. Observers are called synchronously on the setter's thread, in the
// order they were added, with the same removal guarantees as notifications
// (see ObserverToken).
//
//   class ORXCoreObject {
//    public:
//     platform::KeyValueObservers& observers() { return observers_; }
//     bool downloaded() const { return downloaded_.get(); }
//     void setDownloaded(bool v) { downloaded_.set(v); }
//    private:
//     platform::KeyValueObservers observers_;
//     platform::ObservableProperty<bool> downloaded_{observers_, "downloaded", false};
//   };
//   auto token = object.observers().observe("downloaded", [](const platform::PropertyChange& c) { ... });

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/Value.h"
#include "platform/runtime/ObserverToken.h"

namespace platform {

struct PropertyChange {
  std::string_view key;
  const Value& oldValue;
  const Value& newValue;
};

class KeyValueObservers {
 public:
  using Handler = std::function<void(const PropertyChange&)>;

  KeyValueObservers();
  ~KeyValueObservers();
  KeyValueObservers(const KeyValueObservers&) = delete;
  KeyValueObservers& operator=(const KeyValueObservers&) = delete;

  /// Observes changes of `key` (a key or a dotted key path, as the owner
  /// reports it). An exception thrown by the handler is logged.
  [[nodiscard]] ObserverToken observe(std::string key, Handler handler);
  /// Tells the key's observers about a change. Called by the owner's setter
  /// after the new value is stored, outside its own locks.
  void didChange(std::string_view key, const Value& oldValue, const Value& newValue) const;
  bool hasObservers(std::string_view key) const;

 private:
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

/// One stored property that reports every set (equal values included) to
/// its owner's observers under its key. get() and set() are thread-safe; T
/// must convert to platform::Value.
template <class T>
class ObservableProperty {
 public:
  ObservableProperty(KeyValueObservers& observers, std::string key, T initial = T{})
      : observers_(observers), key_(std::move(key)), value_(std::move(initial)) {}

  T get() const {
    std::lock_guard<std::mutex> g(mutex_);
    return value_;
  }
  void set(T value) {
    T old;
    {
      std::lock_guard<std::mutex> g(mutex_);
      old = std::exchange(value_, value);
    }
    observers_.didChange(key_, Value(std::move(old)), Value(std::move(value)));
  }
  const std::string& key() const { return key_; }

 private:
  KeyValueObservers& observers_;
  const std::string key_;
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace platform
