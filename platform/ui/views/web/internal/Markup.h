#pragma once
// What the web view's parts share about a page's markup: HTML's white space,
// and reading libxml2's nodes (names, attributes, text).

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::web {

/// HTML's white space (no vertical tab).
inline constexpr std::string_view kHTMLSpace = " \t\n\r\f";

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// Runs of white space as single spaces, none at either end.
std::string collapse(std::string_view s);

/// The element's name as written ("" for none).
inline std::string_view name(const xmlNode* node) {
  return node->name ? reinterpret_cast<const char*>(node->name) : "";
}
/// The attribute's value; nothing when the element has no such attribute.
std::optional<std::string> attribute(const xmlNode* node, const char* attr);
/// The text of the node and everything in it.
std::string textContent(const xmlNode* node);

}  // namespace platform::web
