#pragma once
// UTF-8 code points in and out.

#include <string>
#include <string_view>

namespace platform {

/// The next code point of the UTF-8 text at `index`, advancing it; U+FFFD for
/// a malformed sequence (one byte is consumed).
char32_t decodeUTF8(std::string_view text, size_t& index);
/// Appends the code point as UTF-8.
void appendUTF8(std::string& out, char32_t c);

}  // namespace platform
