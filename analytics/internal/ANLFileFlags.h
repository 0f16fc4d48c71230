#pragma once
// The immutable flag of a file (the file system's "i" attribute): a file
// marked so can be neither written nor removed until the flag is cleared,
// which needs the right to change it (root, here).

#include <optional>
#include <string>

#include "platform/core/Error.h"

namespace anl_internal {

/// Whether the file is marked immutable; nothing and an error when the file
/// cannot be read. A file system without such flags answers false.
std::optional<bool> isFileImmutable(const std::string& path, platform::ErrorPtr* error = nullptr);
/// Sets or clears the flag; false and an error when that is refused.
bool setFileImmutable(const std::string& path, bool immutable, platform::ErrorPtr* error = nullptr);

}  // namespace anl_internal
