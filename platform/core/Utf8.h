#pragma once
// UTF-8 code points in and out.

#include <string>
#include <string_view>

namespace platform {

/// The next code point of the UTF-8 text at `index`, advancing it; U+FFFD for
/// a malformed sequence (one byte is consumed).
char32_t decodeUTF8(std::string_view text, size_t& index);
/// Appends the code point as UTF-8. Inline, as the JSON reader calls it for
/// every escaped character it decodes.
inline void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  char bytes[4];
  size_t n;
  if (c < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (c >> 6));
    n = 2;
  } else if (c < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (c >> 12));
    bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    n = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (c >> 18));
    bytes[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    n = 4;
  }
  bytes[n - 1] = static_cast<char>(0x80 | (c & 0x3F));
  out.append(bytes, n);
}

}  // namespace platform
