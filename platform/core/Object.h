#pragma once
// Base of the system's own reference objects, with key-value coding through
// a per-class table of key → getter. A class registers its keys once; lookups
// walk the superclasses; an unknown key answers nil.
//
//   class Trail : public platform::Object {
//     PLATFORM_OBJECT(Trail)
//    public:
//     std::string name() const;
//   };
//   platform::ClassInfo& Trail::staticClassInfo() {
//     static platform::ClassInfo info("Trail", &platform::Object::staticClassInfo(),
//                                     [](platform::ClassInfo& c) { c.addKey("name", &Trail::name); });
//     return info;
//   }

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Value.h"

namespace platform {

class Object;

/// One class's name, superclass and key table. Thread-safe; entries may be
/// replaced or exchanged at run time.
class ClassInfo {
 public:
  using Getter = std::function<Value(const Object&)>;

  ClassInfo(std::string name, const ClassInfo* superclass, const std::function<void(ClassInfo&)>& registerKeys = {});
  ClassInfo(const ClassInfo&) = delete;
  ClassInfo& operator=(const ClassInfo&) = delete;

  const std::string& name() const { return name_; }
  const ClassInfo* superclass() const { return superclass_; }
  /// This class or one of its ancestors is `other`.
  bool isSubclassOf(const ClassInfo& other) const;

  void setGetter(std::string key, Getter getter);
  /// Registers a const member function (or a member of type convertible to a Value) as a key.
  template <class T, class R>
  void addKey(std::string key, R (T::*method)() const) {
    setGetter(std::move(key), [method](const Object& o) { return Value((static_cast<const T&>(o).*method)()); });
  }
  /// The getter of the key, looked up in this class, then its superclasses.
  std::optional<Getter> getter(std::string_view key) const;
  bool hasOwnKey(std::string_view key) const;
  /// The keys registered on this class itself, sorted.
  std::vector<std::string> ownKeys() const;
  /// Swaps the getters of two keys of this class; false when either is not its own.
  bool exchangeGetters(std::string_view a, std::string_view b);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::string name_;
  const ClassInfo* superclass_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Getter, Hash, std::equal_to<>> getters_;
};

#define PLATFORM_OBJECT(Class)                                                          \
 public:                                                                                \
  static ::platform::ClassInfo& staticClassInfo();                                      \
  const ::platform::ClassInfo& classInfo() const override { return staticClassInfo(); } \
                                                                                        \
 private:

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;

  static ClassInfo& staticClassInfo();
  virtual const ClassInfo& classInfo() const { return staticClassInfo(); }
  const std::string& className() const { return classInfo().name(); }
  bool isKindOf(const ClassInfo& cls) const { return classInfo().isSubclassOf(cls); }

  /// The registered key's value; nil for an unknown key.
  virtual Value valueForKey(std::string_view key) const;
  /// "<ClassName: 0x...>" unless a class says otherwise.
  virtual std::string description() const;
  /// Identity unless a class says otherwise.
  virtual bool isEqual(const Object& other) const { return this == &other; }
};

}  // namespace platform
