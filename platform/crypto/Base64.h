#pragma once
// Base64 (RFC 4648) in the standard and the URL- and file-name-safe
// alphabets, with optional line breaks and padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

struct Base64EncodingOptions {
  /// Characters per line; 0 writes one line (64 and 76 are the usual widths).
  size_t lineLength = 0;
  std::string_view lineEnding = "\r\n";
  /// "-" and "_" instead of "+" and "/".
  bool urlSafe = false;
  /// "=" fills the last group.
  bool padding = true;
};

struct Base64DecodingOptions {
  /// Skip characters outside the alphabet (line breaks included) instead of failing.
  bool ignoreUnknownCharacters = false;
  /// Read the URL-safe alphabet.
  bool urlSafe = false;
};

std::string base64Encode(std::span<const uint8_t> bytes, const Base64EncodingOptions& options = {});
inline std::string base64Encode(const Data& data, const Base64EncodingOptions& options = {}) {
  return base64Encode(data.span(), options);
}

/// The bytes, or nothing for text that is not Base64 (a character outside the
/// alphabet unless ignored, misplaced padding, a lone final character). The
/// padding may be left out.
std::optional<Data> base64Decode(std::string_view text, const Base64DecodingOptions& options = {});

}  // namespace platform
