/*
 * Decodes one code point per call, stepping over malformed input a single byte at a time so that a
 * caller's loop still advances; `index` must lie inside the text.
 */
#include "platform/core/Utf8.h"

#include <cstdint>

namespace platform {

char32_t decodeUTF8(std::string_view text, size_t& index) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  uint8_t c = byte(index);
  if (c < 0x80) {
    ++index;
    return c;
  }
  size_t n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++index;
    return 0xFFFD;
  }
  if (index + n >= text.size()) {
    ++index;
    return 0xFFFD;
  }
  for (size_t k = 1; k <= n; ++k) {
    if ((byte(index + k) & 0xC0) != 0x80) {
      ++index;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(index + k) & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, below its minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++index;
    return 0xFFFD;
  }
  index += n + 1;
  return cp;
}

}  // namespace platform
