#pragma once
// Filling a format text from an array of arguments.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

/// The format filled with the array's elements as its successive arguments.
/// Nothing (and a log line) when the format wants more arguments than the
/// array holds; elements beyond the format's are not used.
std::optional<std::string> stringWithFormat(std::string_view format, const platform::Array& arguments);
