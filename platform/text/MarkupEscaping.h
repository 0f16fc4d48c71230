#pragma once
// Text as it goes into HTML or XML: "&", "<" and ">", and the quotes asked
// for, written as character references.
//
//   appendEscapingMarkup(page, title);                          // "Ski & fjell" → "Ski &amp; fjell"
//   escapingMarkup(value, EscapedQuotes::Double);               // for a "..." attribute

#include <string>
#include <string_view>

namespace platform {

/// The quotes written as references besides &, < and >.
enum class EscapedQuotes {
  None,
  Double,  ///< '"' as "&quot;"
  Both,    ///< '"' as "&quot;" and '\'' as "&apos;"
};

/// Appends the text with "&amp;", "&lt;", "&gt;" (and the quotes asked for)
/// in place of those characters; every other byte as it is.
void appendEscapingMarkup(std::string& out, std::string_view text, EscapedQuotes quotes = EscapedQuotes::None);
/// The same as a new string.
std::string escapingMarkup(std::string_view text, EscapedQuotes quotes = EscapedQuotes::None);

}  // namespace platform
