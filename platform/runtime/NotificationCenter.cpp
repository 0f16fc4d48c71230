/*
 * Keeps observers in per-name lists plus one list for those that take every name, and hands a
 * posted notification to the ones whose object filter matches. A post collects its targets under
 * the registry's lock and calls them after releasing it, so a handler can itself use the center.
 * The center shares ownership of the registry while entries refer to it weakly, so tokens may
 * outlive the center.
 */
#include "platform/runtime/NotificationCenter.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/internal/InvokeGuarded.h"
#include "platform/runtime/internal/ObserverEntry.h"

namespace platform {

namespace {

/// What an observer's object filter matches: anything, one object by
/// identity (not kept alive), or a value by equality.
struct ObjectFilter {
  bool any = true;
  const Object* identity = nullptr;
  Value value;

  explicit ObjectFilter(const Value& object) {
    if (object.isNil()) return;
    any = false;
    if (object.isObject())
      identity = object.asObject().get();
    else
      value = object;
  }
  bool matches(const Value& object) const {
    if (any) return true;
    // Compares addresses only and never dereferences the stored pointer, as the object may be gone
    // by now.
    if (identity) return object.isObject() && object.asObject().get() == identity;
    return !object.isObject() && object == value;
  }
};

class NotificationEntry final : public detail::HandlerEntry<NotificationCenter::Handler> {
 public:
  NotificationEntry(std::weak_ptr<detail::ObserverRegistryBase> registry, std::string name, const Value& object,
                    NotificationCenter::Handler handler)
      : HandlerEntry(std::move(registry), std::move(handler)), name(std::move(name)), filter(object) {}

  void post(const Notification& n) {
    deliverToHandler([&](const NotificationCenter::Handler& h) {
      // Guarding each handler by itself lets the loop in postTo() go on to the next observer after
      // an exception.
      detail::invokeGuarded(n.name.empty() ? std::string_view("a notification observer") : std::string_view(n.name),
                            [&] { h(n); });
    });
  }

  // Const because erase() chooses the list to search by it, so it has to stay equal to the key the
  // entry was filed under.
  const std::string name;
  const ObjectFilter filter;
};

}  // namespace

struct NotificationCenter::Registry final : detail::ObserverRegistryBase {
  mutable std::mutex m;
  std::unordered_map<std::string, std::vector<std::shared_ptr<NotificationEntry>>> byName;
  std::vector<std::shared_ptr<NotificationEntry>> anyName;
  // Guarded by m and shared by both lists, so seq gives the order of adding across them.
  uint64_t nextSeq = 1;

  void erase(const detail::ObserverEntry* entry) override {
    std::shared_ptr<NotificationEntry> removed;  // released outside the lock
    // Taken after `removed` is declared: locals are destroyed in reverse order, so the lock goes
    // before the entry does.
    std::lock_guard<std::mutex> g(m);
    auto* e = static_cast<const NotificationEntry*>(entry);
    if (e->name.empty()) {
      removed = detail::takeEntry(anyName, e);
    } else if (auto it = byName.find(e->name); it != byName.end()) {
      removed = detail::takeEntry(it->second, e);
      if (it->second.empty()) byName.erase(it);
    }
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers may post and remove while the process ends.
  static NeverDestroyed<NotificationCenter> center;
  return *center;
}

NotificationCenter::NotificationCenter() : registry_(std::make_shared<Registry>()) {}
NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(std::string name, const Value& object, Handler handler) {
  if (!handler) return {};
  auto entry = std::make_shared<NotificationEntry>(registry_, std::move(name), object, std::move(handler));
  std::lock_guard<std::mutex> g(registry_->m);
  entry->seq = registry_->nextSeq++;
  if (entry->name.empty())
    registry_->anyName.push_back(entry);
  else
    registry_->byName[entry->name].push_back(entry);
  return ObserverToken(entry);
}

void NotificationCenter::post(const Notification& n) const { postTo(*registry_, n); }

void NotificationCenter::postTo(const Registry& registry, const Notification& n) {
  std::vector<std::shared_ptr<NotificationEntry>> targets;
  bool mixed = false;
  {
    std::lock_guard<std::mutex> g(registry.m);
    // An empty name finds nothing here, because observers without a name are filed in anyName; a
    // nameless post reaches only those.
    if (auto it = registry.byName.find(n.name); it != registry.byName.end())
      for (const auto& e : it->second)
        if (e->filter.matches(n.object)) targets.push_back(e);
    size_t named = targets.size();
    for (const auto& e : registry.anyName)
      if (e->filter.matches(n.object)) targets.push_back(e);
    mixed = named > 0 && targets.size() > named;
  }
  // Named entries 1 and 4 followed by any-name entry 2 arrive as 1, 4, 2 and are sorted to 1, 2,
  // 4. Targets from a single list are used as they stand, so takeEntry() has to keep the order of
  // the entries it leaves.
  if (mixed) std::sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a->seq < b->seq; });
  // An observer added by one of these handlers is not among the targets and first hears of a later
  // post.
  for (const auto& e : targets) e->post(n);
}

void NotificationCenter::post(std::string name, Value object, Dictionary userInfo) const {
  post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

void NotificationCenter::postOnMain(Notification notification) const {
  // The registry, not the center, is kept alive: a center may go first.
  DispatchQueue::main()->async([registry = registry_, n = std::move(notification)] { postTo(*registry, n); });
}

void NotificationCenter::postOnMain(std::string name, Value object, Dictionary userInfo) const {
  postOnMain(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace platform
