/*
 * Keeps one process-wide table of classes, as a map for lookup by name and a list for order, both
 * guarded by one mutex. The two grow together in add: a class enters the list only when its name
 * was new to the map.
 */
#include "platform/core/ClassRegistry.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<const ClassInfo*> ordered;
  std::unordered_map<std::string, const ClassInfo*> byName;
};

// Made on first use and never destroyed, so registrations from any static
// initialiser, in any order, find it.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

void ClassRegistry::add(const ClassInfo& cls) {
  std::vector<const ClassInfo*> chain;
  for (const ClassInfo* c = &cls; c; c = c->superclass()) chain.push_back(c);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Goes from the root down so that ancestors are listed first; a name already present keeps its
  // first class.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    if (r.byName.emplace((*it)->name(), *it).second) r.ordered.push_back(*it);
}

const ClassInfo* ClassRegistry::lookup(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.byName.find(std::string(name));
  return it == r.byName.end() ? nullptr : it->second;
}

std::vector<const ClassInfo*> ClassRegistry::classes() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.ordered;
}

}  // namespace platform
