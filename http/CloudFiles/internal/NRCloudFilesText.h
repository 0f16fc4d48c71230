#pragma once
// Reading numbers and flags out of cloud-files answers, and writing names
// into URLs. For the family's own sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nr_cloudfiles {

/// The number at the start of the text (after blanks, with an optional
/// sign), as far as it goes; 0 when there is none, saturated at the ends of
/// 64 bits. Sizes and counts beyond 2 GiB read whole.
int64_t leadingInteger(std::string_view text);
/// The same for a count that cannot be negative (a negative one reads as 0).
uint64_t leadingCount(std::string_view text);
/// A flag header: YES when, after blanks, the text begins with T, t, Y, y or a digit 1 to 9.
bool flagValue(std::string_view text);
/// One URL path segment or query value: everything but letters, digits and "-._~" escaped.
std::string escapedComponent(std::string_view text);
/// An object path: each segment escaped, the "/" between them kept.
std::string escapedPath(std::string_view path);

/// A listing's query: "?format=xml", "&limit=<n>" when above 0, "&marker=<escaped>" when given.
std::string listQuery(int limit, const std::optional<std::string>& marker);

}  // namespace nr_cloudfiles
