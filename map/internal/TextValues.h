#pragma once
// Numbers and lists read from the texts that tile databases store (not part
// of the map engine's interface).

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Scanner.h"

namespace map_detail {

/// The parts between the separators (one part for a text without any).
inline std::vector<std::string_view> components(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

/// The decimal number at the front of the text (after white space); 0 when
/// there is none or it is not finite ("nan", "inf", "1e999").
inline double doubleValue(std::string_view text) {
  platform::Scanner scanner{std::string(text)};
  double value = 0;
  return scanner.scanDouble(&value) && std::isfinite(value) ? value : 0;
}

/// The same as a float, at the nearest limit when out of a float's range.
inline float floatValue(std::string_view text) {
  const double value = doubleValue(text);
  return static_cast<float>(
      std::clamp<double>(value, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max()));
}

/// The decimal integer at the front of the text (after white space), at the
/// nearest limit when out of range; 0 when there is none.
inline int intValue(std::string_view text) {
  platform::Scanner scanner{std::string(text)};
  int value = 0;
  return scanner.scanInt(&value) ? value : 0;
}

}  // namespace map_detail
