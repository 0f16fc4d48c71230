#pragma once
// Text seen as bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

/// The bytes of the text, without copying (valid as long as the text).
inline std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace platform
