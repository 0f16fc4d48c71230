#pragma once
// Conversions between the models' optional properties and platform values,
// for key-value access and for copying to and from stored rows.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace guide_detail {

/// Text as it is, a number as its description; nothing for anything else.
inline std::optional<std::string> textFrom(const platform::Value& v) {
  if (v.isString()) return std::string(v.stringView());
  if (v.isNumber()) return v.description();
  return std::nullopt;
}

/// The number a text starts with (after spaces); nothing when it starts with none.
inline std::optional<double> doubleFromText(std::string_view s) {
  double d = 0;
  const char* begin = s.data();
  while (begin < s.data() + s.size() && *begin == ' ') ++begin;
  auto r = std::from_chars(begin, s.data() + s.size(), d);
  if (r.ec == std::errc()) return d;
  return std::nullopt;
}

/// A number, or a text that starts with one; nothing for anything else.
inline std::optional<double> doubleFrom(const platform::Value& v) {
  if (auto n = v.asNumber()) return n->doubleValue();
  if (v.isString()) return doubleFromText(v.stringView());
  return std::nullopt;
}

/// The integer value: truncated towards zero, saturated, 0 for not a number.
inline int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

inline std::optional<long> integerFrom(const platform::Value& v) {
  if (auto n = v.asNumber()) return static_cast<long>(n->int64Value());
  if (auto d = doubleFrom(v)) return static_cast<long>(truncated(*d));
  return std::nullopt;
}

}  // namespace guide_detail
