#pragma once
// A compact binary form of platform values that reads back exactly what was
// written: nil and the null object, every kind of number (booleans, each
// integer width signed and unsigned, float, double, decimal), texts, data,
// dates, arrays and dictionaries (in their order). The object store keeps
// transformable attributes in it. Objects have no such form.

#include <optional>
#include <span>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

namespace platform {

/// kCocoaErrorDomain codes of the codec.
enum ValueCodecError : long {
  kValueCodecReadCorruptError = 4864,   // not this form, truncated, or nested too deeply
  kValueCodecInvalidValueError = 4866,  // the value holds an object
};

class ValueCodec {
 public:
  /// Containers nested deeper than this are refused both ways.
  static constexpr int kMaxDepth = 512;

  static std::optional<Data> encode(const Value& value, ErrorPtr* error = nullptr);
  static std::optional<Value> decode(std::span<const uint8_t> bytes, ErrorPtr* error = nullptr);
  static std::optional<Value> decode(const Data& data, ErrorPtr* error = nullptr) { return decode(data.span(), error); }
  /// Whether encode() would succeed (no objects, not nested too deeply).
  static bool canEncode(const Value& value);
};

}  // namespace platform
