#pragma once
// Reading a response header by name, whatever case the server wrote it in.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/net/HTTPMessage.h"

namespace nr_internal {

/// The value of the first header of that name (any case), or nothing.
inline std::optional<std::string> headerValue(const platform::Dictionary& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!platform::HTTPHeaderFields::namesEqual(key, name)) continue;
    if (const std::string* text = value.asString()) return *text;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nr_internal
