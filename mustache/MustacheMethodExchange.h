#pragma once
// Exchanges the getters of two keys of one class's key table, safely with
// respect to inherited keys: an inherited getter is first copied into the
// class itself, so the superclass keeps its behaviour.

#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Object.h"

/// True on success; false with an error ("NSCocoaErrorDomain", -1) when
/// either key is unknown to the class, in which case nothing changes.
[[nodiscard]] bool MustacheSwizzleMethod(platform::ClassInfo& cls, std::string_view original,
                                         std::string_view alternate, platform::ErrorPtr* error);
