/*
 * Reads numbers and flags leniently from header and listing text and escapes names for URLs. The
 * functions keep no state, and unreadable input gives 0 or false rather than an error.
 */
#include "http/CloudFiles/internal/NRCloudFilesText.h"

#include <limits>

#include "platform/core/Format.h"
#include "platform/text/URL.h"

namespace nr_cloudfiles {

int64_t leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t value = 0;
  constexpr uint64_t kLimit = uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = uint64_t(text[i] - '0');
    // Tested before multiplying, so the value cannot wrap. The largest result is
    // 9223372036854775807: after 922337203685477580 a 7 still fits and an 8 saturates. The extra 1
    // for a negative number marks the 64-bit minimum.
    if (value > (kLimit - digit) / 10) {
      value = kLimit + (negative ? 1 : 0);  // saturated
      break;
    }
    value = value * 10 + digit;
  }
  if (negative) return value > kLimit ? std::numeric_limits<int64_t>::min() : -int64_t(value);
  return int64_t(value);
}

uint64_t leadingCount(std::string_view text) {
  int64_t value = leadingInteger(text);
  return value < 0 ? 0 : uint64_t(value);
}

bool flagValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return false;
  char c = text[i];
  // Only the first character after the spaces counts: "True" and "1" are true, "0", "01" and
  // "false" are not.
  return c == 'T' || c == 't' || c == 'Y' || c == 'y' || (c >= '1' && c <= '9');
}

std::string escapedComponent(std::string_view text) { return platform::addingPercentEscapesForQueryComponent(text); }

// Empty segments survive, so "a//b c/" becomes "a//b%20c/".
std::string escapedPath(std::string_view path) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out +=
        escapedComponent(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string listQuery(int limit, const std::optional<std::string>& marker) {
  std::string query = "?format=xml";
  // A limit of 0 or less means no limit is sent.
  if (limit > 0) query += platform::format("&limit=%i", limit);
  if (marker) query += "&marker=" + escapedComponent(*marker);
  return query;
}

}  // namespace nr_cloudfiles
