#pragma once
// Helpers of the platform's fuzz targets.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/core/Value.h"

namespace platformfuzz {

/// How finely two values' dates must agree.
enum class DateGrain {
  Exact,
  /// The same second (a date in an XML property list carries whole seconds).
  Second,
};

/// Equal values, where a NaN equals a NaN (a number that no written form can
/// keep apart from another NaN) and dates agree to the grain.
inline bool sameValue(const platform::Value& a, const platform::Value& b, DateGrain grain = DateGrain::Exact) {
  if (const auto* d = a.asDate(); d && grain == DateGrain::Second) {
    const auto* e = b.asDate();
    return e && std::floor(d->secondsSince1970()) == std::floor(e->secondsSince1970());
  }
  if (const auto* n = a.asNumber()) {
    const auto* m = b.asNumber();
    if (m && std::isnan(n->doubleValue()) && std::isnan(m->doubleValue())) return true;
    return a == b;
  }
  if (const auto* x = a.asArray()) {
    const auto* y = b.asArray();
    if (!y || x->size() != y->size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!sameValue((*x)[i], (*y)[i], grain)) return false;
    return true;
  }
  if (const auto* x = a.asDictionary()) {
    const auto* y = b.asDictionary();
    if (!y || x->size() != y->size()) return false;
    for (const auto& [key, value] : *x) {
      const platform::Value* other = y->find(key);
      if (!other || !sameValue(value, *other, grain)) return false;
    }
    return true;
  }
  return a == b;
}

/// The input's text after its first byte, and that byte (0 for an empty input).
inline std::pair<uint8_t, std::string_view> control(const uint8_t* data, size_t size) {
  if (size == 0) return {0, {}};
  return {data[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1)};
}

/// Stops the run: an invariant does not hold.
[[noreturn]] inline void fail() { std::abort(); }

}  // namespace platformfuzz
