#include "platform/runtime/Observable.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/runtime/Internal.h"
#include "platform/runtime/ObserverEntry.h"

namespace platform {

namespace {

class PropertyEntry final : public detail::ObserverEntry {
 public:
  PropertyEntry(std::weak_ptr<detail::ObserverRegistryBase> registry, std::string key,
                KeyValueObservers::Handler handler)
      : ObserverEntry(std::move(registry)),
        key(std::move(key)),
        handler_(std::make_shared<KeyValueObservers::Handler>(std::move(handler))) {}

  void changed(const PropertyChange& change) {
    deliver(handler_,
            [&](const KeyValueObservers::Handler& h) { detail::invokeGuarded(change.key, [&] { h(change); }); });
  }

  const std::string key;

 private:
  void dropHandler() override {
    std::shared_ptr<KeyValueObservers::Handler> h;
    std::lock_guard<std::mutex> g(mutex_);
    h = std::move(handler_);
  }
  std::shared_ptr<KeyValueObservers::Handler> handler_;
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
    auto& list = it->second;
    auto pos = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == e; });
    if (pos == list.end()) return;
    removed = std::move(*pos);
    list.erase(pos);
    if (list.empty()) byKey.erase(it);
  }
};

KeyValueObservers::KeyValueObservers() : registry_(std::make_shared<Registry>()) {}
KeyValueObservers::~KeyValueObservers() = default;

ObserverToken KeyValueObservers::observe(std::string key, Handler handler) {
  if (!handler) return {};
  auto entry = std::make_shared<PropertyEntry>(registry_, std::move(key), std::move(handler));
  std::lock_guard<std::mutex> g(registry_->m);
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
  PropertyChange change{key, oldValue, newValue};
  for (const auto& e : targets) e->changed(change);
}

bool KeyValueObservers::hasObservers(std::string_view key) const {
  std::lock_guard<std::mutex> g(registry_->m);
  return registry_->byKey.count(std::string(key)) > 0;
}

}  // namespace platform
