/*
 * Files observers in one list per property key and calls a key's list with the old and new value
 * when the owner reports a change. didChange() copies the list under the registry's lock and calls
 * the handlers after releasing it, so a handler may observe, remove or set the property again.
 * Entries refer to the registry weakly, so a token may outlive the observed object.
 */
#include "platform/runtime/Observable.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/runtime/internal/InvokeGuarded.h"
#include "platform/runtime/internal/ObserverEntry.h"

namespace platform {

namespace {

class PropertyEntry final : public detail::HandlerEntry<KeyValueObservers::Handler> {
 public:
  PropertyEntry(std::weak_ptr<detail::ObserverRegistryBase> registry, std::string key,
                KeyValueObservers::Handler handler)
      : HandlerEntry(std::move(registry), std::move(handler)), key(std::move(key)) {}

  void changed(const PropertyChange& change) {
    deliverToHandler(
        [&](const KeyValueObservers::Handler& h) { detail::invokeGuarded(change.key, [&] { h(change); }); });
  }

  const std::string key;
};

}  // namespace

struct KeyValueObservers::Registry final : detail::ObserverRegistryBase {
  mutable std::mutex m;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PropertyEntry>>> byKey;

  void erase(const detail::ObserverEntry* entry) override {
    std::shared_ptr<PropertyEntry> removed;  // released outside the lock
    std::lock_guard<std::mutex> g(m);
    auto* e = static_cast<const PropertyEntry*>(entry);
    auto it = byKey.find(e->key);
    if (it == byKey.end()) return;
    removed = detail::takeEntry(it->second, e);
    // hasObservers() tests only whether the key is present, so an emptied list must not stay
    // behind.
    if (it->second.empty()) byKey.erase(it);
  }
};

KeyValueObservers::KeyValueObservers() : registry_(std::make_shared<Registry>()) {}
KeyValueObservers::~KeyValueObservers() = default;

ObserverToken KeyValueObservers::observe(std::string key, Handler handler) {
  if (!handler) return {};
  auto entry = std::make_shared<PropertyEntry>(registry_, std::move(key), std::move(handler));
  std::lock_guard<std::mutex> g(registry_->m);
  // The key is read from the entry because the parameter was moved from above.
  registry_->byKey[entry->key].push_back(entry);
  return ObserverToken(entry);
}

void KeyValueObservers::didChange(std::string_view key, const Value& oldValue, const Value& newValue) const {
  std::vector<std::shared_ptr<PropertyEntry>> targets;
  {
    std::lock_guard<std::mutex> g(registry_->m);
    auto it = registry_->byKey.find(std::string(key));
    if (it == registry_->byKey.end()) return;
    targets = it->second;
  }
  // Holds a view and two references to the caller's arguments, valid only during these synchronous
  // calls; a handler that needs them later must copy them.
  PropertyChange change{key, oldValue, newValue};
  // Observers added by a handler during this loop miss the current change.
  for (const auto& e : targets) e->changed(change);
}

bool KeyValueObservers::hasObservers(std::string_view key) const {
  std::lock_guard<std::mutex> g(registry_->m);
  return registry_->byKey.count(std::string(key)) > 0;
}

}  // namespace platform
