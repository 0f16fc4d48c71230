/*
 * Resolves a key on a value by the value's kind, and decides which keys may be read.
 * valueForMustacheKey sends dictionaries and self-subscripting objects to their own lookup, other
 * objects through the safe key check unless the caller asks for unsafe access, and platform values
 * to the fixed table in readPlatformKey. The safe key cache and the record of objects being read
 * under the guard are per thread and need no lock; the flag that turns the guard on is shared,
 * hence atomic.
 */
#include "mustache/MustacheKeyAccess.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/Error.h"
#include "platform/store/ManagedObject.h"

using platform::Value;

namespace {

std::atomic<bool> gPreventing{false};
// A multiset, because a getter may lead to another read of the same object, which is then listed
// twice until the inner read ends.
thread_local std::unordered_multiset<const platform::Object*> tPreventedObjects;

// Keys every platform value answers.
bool readCommonKey(std::string_view key, const Value& object, Value* out) {
  if (key == "self") {
    *out = object;
    return true;
  }
  if (key == "description" || key == "debugDescription") {
    *out = object.description();
    return true;
  }
  return false;
}

// The number at the start of the text after blanks, with a decimal point
// whatever the process's locale; 0 when there is none.
double leadingDouble(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  // std::from_chars accepts neither leading blanks nor a plus sign, so both are stepped over
  // first: " +1.5kg" gives 1.5.
  if (i < s.size() && s[i] == '+') ++i;
  double d = 0;
  if (std::from_chars(s.data() + i, s.data() + s.size(), d).ec != std::errc()) return 0;
  return d;
}

// Counts UTF-16 units without decoding. Continuation bytes (10xxxxxx) add nothing, and a lead byte
// of 0xF0 or above adds two, for a surrogate pair. So "é", two bytes long, counts 1, and an emoji
// of four bytes counts 2.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

// The safe keys of platform values, and their values. Nothing for keys a value does not have.
std::optional<Value> readPlatformKey(std::string_view key, const Value& object) {
  Value out;
  // Tried before the kind is looked at, so even nil answers "self". The optional keeps "no such
  // key" apart from a key whose value is nil, such as firstObject of an empty array.
  if (readCommonKey(key, object, &out)) return out;
  switch (object.kind()) {
    case Value::Kind::String: {
      const std::string& s = *object.asString();
      if (key == "length") return Value(static_cast<uint64_t>(utf16Length(s)));
      if (key == "boolValue") {
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // Text with nothing after its blanks counts as '0', hence false. Otherwise the first
        // character after the blanks decides: " yes" is true, "no" is false.
        char c = i < s.size() ? s[i] : '0';
        return Value(c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9'));
      }
      if (key == "intValue" || key == "integerValue")
        return Value(static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10)));
      if (key == "doubleValue") return Value(leadingDouble(s));
      return std::nullopt;
    }
    case Value::Kind::Boolean:
    case Value::Kind::Number: {
      const platform::Number& n = *object.asNumber();
      if (key == "stringValue") return Value(n.description());
      if (key == "boolValue") return Value(n.boolValue());
      if (key == "intValue" || key == "integerValue" || key == "longLongValue") return Value(n.int64Value());
      if (key == "doubleValue" || key == "floatValue") return Value(n.doubleValue());
      return std::nullopt;
    }
    case Value::Kind::Data:
      if (key == "length") return Value(static_cast<uint64_t>(object.asData()->size()));
      return std::nullopt;
    case Value::Kind::Date:
      if (key == "timeIntervalSince1970") return Value(object.asDate()->secondsSince1970());
      if (key == "timeIntervalSinceReferenceDate") return Value(object.asDate()->secondsSinceReferenceDate());
      return std::nullopt;
    case Value::Kind::Array: {
      const platform::Array& a = *object.asArray();
      if (key == "count") return Value(static_cast<uint64_t>(a.size()));
      if (key == "firstObject") return a.empty() ? Value() : a[0];
      if (key == "lastObject") return a.empty() ? Value() : a[a.size() - 1];
      return std::nullopt;
    }
    // Kinds without a case above, dictionaries among them, have just the common keys here.
    default: return std::nullopt;
  }
}

// Safe keys per class, computed once per class and thread.
const MustacheKeySet& safeKeysForObject(const platform::Object& object) {
  // The returned reference stays valid while other classes are added, since std::unordered_map
  // does not move its elements. A key added to a class table after the first lookup on a thread is
  // not seen by that thread.
  thread_local std::unordered_map<const platform::ClassInfo*, MustacheKeySet> cache;
  const platform::ClassInfo* cls = &object.classInfo();
  auto it = cache.find(cls);
  if (it != cache.end()) return it->second;
  MustacheKeySet keys;
  // Keys declared by the object replace those of the class table; the two are not merged.
  if (auto safe = dynamic_cast<const MustacheSafeKeyAccess*>(&object)) {
    if (auto declared = safe->safeMustacheKeys()) keys = std::move(*declared);
  } else {
    keys = MustacheKeyAccess::propertyGettersForClass(*cls);
  }
  return cache.emplace(cls, std::move(keys)).first->second;
}

// Stored objects are all of one class, but each answers the property names
// of its own entity, as its model has them now (after a migration too): these
// are checked per object, not cached per class.
bool isEntityProperty(std::string_view key, const platform::Object& object) {
  auto stored = dynamic_cast<const platform::ManagedObject*>(&object);
  return stored && stored->entity().hasProperty(key);
}

bool isSafeObjectKey(std::string_view key, const platform::Object& object) {
  const auto& keys = safeKeysForObject(object);
  // Entity properties are accepted on top of the class's set, even when the class declares its own
  // keys.
  return keys.find(key) != keys.end() || isEntityProperty(key, object);
}

std::string capitalizedFirst(std::string_view key) {
  std::string k(key);
  if (!k.empty()) k[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])));
  return k;
}

}  // namespace

MustacheKeySet MustacheKeyAccess::propertyGettersForClass(const platform::ClassInfo& cls) {
  MustacheKeySet keys;
  // Going up the superclass chain brings in inherited keys; one found at several levels is stored
  // once.
  for (const platform::ClassInfo* c = &cls; c; c = c->superclass())
    for (auto& k : c->ownKeys()) keys.insert(std::move(k));
  return keys;
}

bool MustacheKeyAccess::isSafeMustacheKey(std::string_view key, const Value& object) {
  if (object.isObject()) return isSafeObjectKey(key, *object.asObject());
  return readPlatformKey(key, object).has_value();
}

Value MustacheKeyAccess::valueForMustacheKeyInFoundationCollectionObject(std::string_view key,
                                                                         const Value& collection) {
  const std::string k = capitalizedFirst(key);
  // The first name that readPlatformKey knows wins, even if its value is nil. For "count",
  // "getCount" is unknown and "count" matches, so "isCount" is not tried.
  for (const std::string& name : {"get" + k, std::string(key), "is" + k}) {
    if (auto value = readPlatformKey(name, collection)) return *value;
  }
  return Value();
}

Value MustacheKeyAccess::valueForMustacheKey(std::string_view key, const Value& object, bool unsafeKeyAccess) {
  switch (object.kind()) {
    case Value::Kind::Nil:
    case Value::Kind::Null: return Value();
    case Value::Kind::Dictionary: return (*object.asDictionary())[key];
    case Value::Kind::Object: {
      std::shared_ptr<platform::Object> o = object.asObject();
      // Tested ahead of the safe key check, so unsafeKeyAccess makes no difference to these
      // objects.
      if (auto subscripting = dynamic_cast<const MustacheKeyedSubscripting*>(o.get()))
        return subscripting->objectForKeyedSubscript(key);
      if (!unsafeKeyAccess && !isSafeObjectKey(key, *o)) return Value();
      // Read once into a local, so the insert and the erase stay paired even if another thread
      // turns the guard on during the read.
      const bool preventing = gPreventing.load(std::memory_order_acquire);
      if (preventing) tPreventedObjects.insert(o.get());
      Value value = o->valueForKey(key);
      // Erasing by iterator removes a single entry; erasing by pointer would also drop those of
      // outer reads of the same object.
      if (preventing) tPreventedObjects.erase(tPreventedObjects.find(o.get()));
      return value;
    }
    case Value::Kind::Array: return valueForMustacheKeyInFoundationCollectionObject(key, object);
    default: {
      // Strings, numbers, data and dates: only their safe keys, whatever the unsafe flag.
      auto value = readPlatformKey(key, object);
      return value ? *value : Value();
    }
  }
}

void MustacheKeyAccess::preventNSUndefinedKeyExceptionAttack() {
  static std::once_flag once;
  std::call_once(once, [] { gPreventing.store(true, std::memory_order_release); });
}

bool MustacheKeyAccess::isPreventingNSUndefinedKeyException() { return gPreventing.load(std::memory_order_acquire); }

bool MustacheKeyAccess::isPreventingNSUndefinedKeyExceptionFromObject(const platform::Object* object) {
  return tPreventedObjects.count(object) > 0;
}
