#pragma once
// Reading JSON straight from text or bytes.

#include <string_view>

#include "platform/core/Value.h"

/// The parsed document, or nil after logging why not.
platform::Value JSONValue(std::string_view text);
platform::Value JSONValue(const platform::Data& data);
