#pragma once
// A zero with an identity of its own. It reads, compares and prints as the
// integer 0 (int storage) everywhere, yet each instance is a separate object
// that only identity tells apart from every other zero. The numeric defaults
// of TGTypes are distinct zeros, so a failed conversion still computes as 0
// while callers can recognise it.

#include <memory>
#include <string>

#include "platform/core/Number.h"
#include "platform/core/Object.h"

class TGDistinctZero : public platform::Object {
  PLATFORM_OBJECT(TGDistinctZero)

 public:
  /// A new instance on every call.
  static std::shared_ptr<TGDistinctZero> distinctZero() { return std::make_shared<TGDistinctZero>(); }
  /// The integer 0, of int storage, that every instance answers with.
  static const platform::Number& number();

  /// "0".
  std::string description() const override { return "0"; }
  /// Equal to every other distinct zero, as 0 is to 0.
  bool isEqual(const platform::Object& other) const override;
};
