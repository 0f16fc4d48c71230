/*
 * Answers key-value lookups on objects through per-class tables of getters. A lookup starts at the
 * object's own class info and climbs the superclass links until a table has the key, then the
 * getter runs on the object. Each table has its own reader-writer lock, held only while that table
 * is read or changed, never while a getter runs.
 */
#include "platform/core/Object.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace platform {

ClassInfo::ClassInfo(std::string name, const ClassInfo* superclass, const std::function<void(ClassInfo&)>& registerKeys)
    : name_(std::move(name)), superclass_(superclass) {
  if (registerKeys) registerKeys(*this);
}

bool ClassInfo::isSubclassOf(const ClassInfo& other) const {
  for (const ClassInfo* c = this; c; c = c->superclass_)
    if (c == &other) return true;
  return false;
}

void ClassInfo::setGetter(std::string key, Getter getter) {
  std::unique_lock lock(mutex_);
  getters_[std::move(key)] = std::move(getter);
}

// Returns a copy, so the caller can run it unlocked even if another thread replaces the entry; a
// subclass entry hides an inherited one.
std::optional<ClassInfo::Getter> ClassInfo::getter(std::string_view key) const {
  for (const ClassInfo* c = this; c; c = c->superclass_) {
    std::shared_lock lock(c->mutex_);
    auto it = c->getters_.find(key);
    if (it != c->getters_.end()) return it->second;
  }
  return std::nullopt;
}

bool ClassInfo::hasOwnKey(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return getters_.find(key) != getters_.end();
}

std::vector<std::string> ClassInfo::ownKeys() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [k, g] : getters_) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool ClassInfo::exchangeGetters(std::string_view a, std::string_view b) {
  std::unique_lock lock(mutex_);
  auto ia = getters_.find(a), ib = getters_.find(b);
  // Both keys are checked before anything changes, so a failed exchange leaves the table as it
  // was.
  if (ia == getters_.end() || ib == getters_.end()) return false;
  std::swap(ia->second, ib->second);
  return true;
}

ClassInfo& Object::staticClassInfo() {
  static ClassInfo info("Object", nullptr, [](ClassInfo& c) {
    c.setGetter("description", [](const Object& o) { return Value(o.description()); });
  });
  return info;
}

Value Object::valueForKey(std::string_view key) const {
  auto g = classInfo().getter(key);
  return g ? (*g)(*this) : Value();
}

std::string Object::description() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + buf + ">";
}

}  // namespace platform
