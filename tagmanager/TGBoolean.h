#pragma once
// The tag manager's own truth value. It is an object, not a number, so the
// conversions tell it apart from numbers (the number 1 is no boolean).

#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/core/Object.h"

/// An immutable boolean object. `yes()` and `no()` are shared; every other
/// factory makes a new instance, equal to any TGBoolean of the same flag.
class TGBoolean : public platform::Object {
  PLATFORM_OBJECT(TGBoolean)

 public:
  explicit TGBoolean(bool value) : boolValue_(value) {}

  static std::shared_ptr<TGBoolean> booleanWithBool(bool value);
  /// A new true instance for "true", a new false one for "false" (letter case
  /// ignored in both), nullptr for anything else.
  static std::shared_ptr<TGBoolean> booleanWithString(std::string_view text);
  /// The shared instances, made once.
  static const std::shared_ptr<TGBoolean>& yes();
  static const std::shared_ptr<TGBoolean>& no();

  bool boolValue() const { return boolValue_; }
  /// A new instance with the same flag.
  std::shared_ptr<TGBoolean> copy() const;

  /// "true" or "false".
  std::string description() const override;
  /// The other object is a TGBoolean with the same flag.
  bool isEqual(const platform::Object& other) const override;
  /// 123 for true, 838 for false.
  size_t hash() const { return boolValue_ ? 123 : 838; }

  /// The archived form: the flag as a boolean under "value".
  platform::Dictionary encode() const;
  /// A new instance from the archived form; a missing "value" reads as false.
  static std::shared_ptr<TGBoolean> decode(const platform::Dictionary& archive);

 private:
  const bool boolValue_;
};
