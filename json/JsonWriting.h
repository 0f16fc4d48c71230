#pragma once
// Writing any value (or object offering a JSON proxy) as JSON text.

#include <optional>
#include <string>

#include "platform/core/Value.h"

/// Compact, unsorted JSON text, or nothing after logging why not.
std::optional<std::string> JSONRepresentation(const platform::Value& value);
