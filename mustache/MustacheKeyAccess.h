#pragma once
// What a key means on one value: a dictionary's entry, an object's keyed
// subscript, or a key-value coded getter that is safe to call. Platform
// values (strings, numbers, arrays, data, dates) expose a fixed set of safe
// keys; the system's objects expose the keys of their class tables, unless
// the object names its own safe keys; objects of the object store also expose
// the properties of their entity.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/core/Object.h"

using MustacheKeySet = std::set<std::string, std::less<>>;

/// An object answering keys itself, with no safety check (like a dictionary).
class MustacheKeyedSubscripting {
 public:
  virtual ~MustacheKeyedSubscripting() = default;
  virtual platform::Value objectForKeyedSubscript(std::string_view key) const = 0;
};

/// An object whose class chooses which keys templates may read.
class MustacheSafeKeyAccess {
 public:
  virtual ~MustacheSafeKeyAccess() = default;
  /// The same set for every instance of the class; nothing counts as the empty set.
  virtual std::optional<MustacheKeySet> safeMustacheKeys() const = 0;
};

class MustacheKeyAccess {
 public:
  /// The value of the key in the object; nil when the object has no such safe key.
  static platform::Value valueForMustacheKey(std::string_view key, const platform::Value& object, bool unsafeKeyAccess);
  static bool isSafeMustacheKey(std::string_view key, const platform::Value& object);
  /// Every key of a class's table and of its superclasses' tables.
  static MustacheKeySet propertyGettersForClass(const platform::ClassInfo& cls);
  /// Arrays: "get" + Key, the key, then "is" + Key, read from the array itself, not mapped over its items.
  static platform::Value valueForMustacheKeyInFoundationCollectionObject(std::string_view key,
                                                                         const platform::Value& collection);

  /// Reads of undefined keys answer nil instead of raising. The system's
  /// objects, stored objects included, already answer nil for a key they do
  /// not know, so this only records that the guard is on and which objects
  /// are being read under it; it runs once per process.
  static void preventNSUndefinedKeyExceptionAttack();
  static bool isPreventingNSUndefinedKeyException();
  /// Whether the object is being read under the guard on this thread.
  static bool isPreventingNSUndefinedKeyExceptionFromObject(const platform::Object* object);
};
