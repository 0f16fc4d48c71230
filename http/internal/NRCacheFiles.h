#pragma once
// Helpers the download cache, the request's cache steps and the page
// archiver share: header lookup by name in any case (NRResponseHeaders.h), and files put in place
// under a temporary name and one rename.

#include <optional>
#include <string>
#include <string_view>

#include "http/internal/NRResponseHeaders.h"
#include "platform/core/Value.h"

namespace nr_internal {

/// The headers without any field of that name (any case).
platform::Dictionary withoutHeader(const platform::Dictionary& headers, std::string_view name);

/// A fresh name beside the path, for a file that is renamed onto it.
std::string temporarySibling(const std::string& path);
/// Writes the bytes beside the path and renames them onto it: a reader sees
/// the old file or the whole new one.
bool replaceFileWithBytes(const std::string& path, std::string_view bytes);
/// Puts a copy of `from` at `to` the same way: a hard link when `link` and
/// both are on one file system, else a copy of the bytes.
bool replaceFileWithCopy(const std::string& from, const std::string& to, bool link);

}  // namespace nr_internal
