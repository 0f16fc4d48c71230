#pragma once
// A result together with its static flag: a static result cannot change
// while the runtime that made it lives, so it may be cached. Immutable; the
// runtime hands them out by shared pointer and recognises its shared default
// result by identity.

#include <memory>
#include <utility>

#include "platform/core/Value.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGPMessages.h"

/// Any plain object (or nil) with its static flag.
class TGObjectAndStatic {
 public:
  TGObjectAndStatic(platform::Value object, bool isStatic) : object_(std::move(object)), isStatic_(isStatic) {}

  const platform::Value& object() const { return object_; }
  bool isStatic() const { return isStatic_; }

 private:
  platform::Value object_;
  bool isStatic_;
};

/// A TGBoolean (or nothing) with its static flag.
class TGBooleanAndStatic {
 public:
  TGBooleanAndStatic(std::shared_ptr<TGBoolean> boolean, bool isStatic)
      : boolean_(std::move(boolean)), isStatic_(isStatic) {}

  static std::shared_ptr<TGBooleanAndStatic> booleanWithBoolean(std::shared_ptr<TGBoolean> boolean, bool isStatic) {
    return std::make_shared<TGBooleanAndStatic>(std::move(boolean), isStatic);
  }
  /// Wraps a new TGBoolean of the flag.
  static std::shared_ptr<TGBooleanAndStatic> booleanWithBool(bool value, bool isStatic) {
    return booleanWithBoolean(TGBoolean::booleanWithBool(value), isStatic);
  }

  const std::shared_ptr<TGBoolean>& boolean() const { return boolean_; }
  /// False when there is no boolean.
  bool boolValue() const { return boolean_ && boolean_->boolValue(); }
  bool isStatic() const { return isStatic_; }

 private:
  std::shared_ptr<TGBoolean> boolean_;
  bool isStatic_;
};

/// A value message (the same object that was given, not a copy) with its static flag.
class TGPValueAndStatic {
 public:
  TGPValueAndStatic(TGPValuePtr value, bool isStatic) : value_(std::move(value)), isStatic_(isStatic) {}

  static std::shared_ptr<TGPValueAndStatic> valueWithValue(TGPValuePtr value, bool isStatic) {
    return std::make_shared<TGPValueAndStatic>(std::move(value), isStatic);
  }

  const TGPValuePtr& value() const { return value_; }
  bool isStatic() const { return isStatic_; }

 private:
  TGPValuePtr value_;
  bool isStatic_;
};

/// A set (of whatever the runtime selects: tags, macro calls) with its static flag.
template <class Set>
class TGSetAndStatic {
 public:
  TGSetAndStatic(Set set, bool isStatic) : set_(std::move(set)), isStatic_(isStatic) {}

  static std::shared_ptr<TGSetAndStatic> setWithSet(Set set, bool isStatic) {
    return std::make_shared<TGSetAndStatic>(std::move(set), isStatic);
  }

  const Set& set() const { return set_; }
  bool isStatic() const { return isStatic_; }

 private:
  Set set_;
  bool isStatic_;
};
