/*
 * Writes numbers and texts as they go on the wire and reads query strings back. Encoding runs from
 * percentEncode through appendPercentEncoded, which makes sure of valid UTF-8, to appendEncoded,
 * which escapes by a table. Decoding splits a query first and decodes each part afterwards, so an
 * escaped "&" or "=" cannot break a pair apart.
 */
#include "analytics/ANLStringUtil.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/core/Format.h"
#include "platform/core/Utf8.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/URL.h"
#include "platform/text/Unicode.h"

namespace {

// What each byte becomes: 0 escape, 1 itself, 2 "+".
constexpr std::array<uint8_t, 256> kEncoding = [] {
  // The table starts as zeros, so a byte not named below is escaped, among them each byte of a
  // multi-byte character.
  std::array<uint8_t, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = 1;
  for (int c = '0'; c <= '9'; ++c) table[c] = 1;
  for (char c : {'-', '.', '_', '~'}) table[static_cast<unsigned char>(c)] = 1;
  table[' '] = 2;
  return table;
}();

void appendEncoded(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    // A run of characters that stay as they are, in one append.
    const size_t start = i;
    while (i < n && kEncoding[static_cast<unsigned char>(bytes[i])] == 1) ++i;
    out.append(bytes.data() + start, i - start);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(bytes[i++]);
    if (kEncoding[c] == 2) {
      out += '+';
    } else {
      // The high and low halves of the byte pick the two digits: "&" is 0x26 and gives "%26".
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escape, 3);
    }
  }
}

// Digits after a double's point are zeros from this many on.
constexpr int32_t kMostSignificantDecimals = 1100;

}  // namespace

std::string ANLStringUtil::trim(std::string_view text) {
  return std::string(platform::trimmingWhitespaceAndNewlines(text));
}

std::string ANLStringUtil::intString(int64_t value) { return std::to_string(value); }

std::string ANLStringUtil::uintString(uint64_t value) { return std::to_string(value); }

std::string ANLStringUtil::decimalString(double value, int32_t decimals) {
  // More decimals than a double has would only add zeros that are cut anyway.
  std::string text = platform::format("%.*f", std::min(decimals, kMostSignificantDecimals), value);
  size_t point = text.rfind('.');
  // Without a point the closing zeros count, as in "100", and must stay.
  if (point == std::string::npos) return text;
  size_t end = text.find_last_not_of('0');
  // In "2.00" the last character that is no zero is the point at 1, so end steps back to 0 and "2"
  // remains. In "1.50" end is 2, which gives "1.5".
  if (end == point) end = point - 1;
  text.erase(std::max(end + 1, point));
  return text;
}

std::string ANLStringUtil::currencyMicrosString(int64_t micros) {
  // The magnitude in unsigned arithmetic, so that the smallest amount has one too.
  const uint64_t magnitude = micros < 0 ? 0 - static_cast<uint64_t>(micros) : static_cast<uint64_t>(micros);
  const char* sign = micros < 0 ? "-" : "";
  const uint64_t whole = magnitude / 1000000;
  const auto fraction = static_cast<int>(magnitude % 1000000);
  if (fraction == 0) return platform::format("%s%llu", sign, whole);
  // Padding to six digits keeps the zeros after the point: 1050000 has the fraction 50000, printed
  // as "050000" and cut to "05", which gives "1.05".
  std::string digits = platform::format("%06d", fraction);
  digits.erase(digits.find_last_not_of('0') + 1);
  if (magnitude < 1000000) return platform::format("%s.%@", sign, digits);
  return platform::format("%s%llu.%@", sign, whole, digits);
}

std::string ANLStringUtil::percentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  appendPercentEncoded(out, text);
  return out;
}

void ANLStringUtil::appendPercentEncoded(std::string& out, std::string_view text) {
  if (platform::isValidUTF8(text)) {
    appendEncoded(out, text);
    return;
  }
  std::string valid;
  // decodeUTF8 moves i forward, so the loop has no step of its own.
  for (size_t i = 0; i < text.size();) platform::appendUTF8(valid, platform::decodeUTF8(text, i));
  appendEncoded(out, valid);
}

std::optional<std::string> ANLStringUtil::percentDecode(std::string_view text) {
  std::string spaced(text);
  // Done before the unescaping, so that an escaped plus survives: "a%2Bb+c" becomes "a%2Bb c" and
  // then "a+b c".
  std::replace(spaced.begin(), spaced.end(), '+', ' ');
  return platform::removingPercentEscapes(spaced);
}

platform::Dictionary ANLStringUtil::decodeParametersFromQuery(std::string_view query) {
  platform::DictionaryBuilder parameters;
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    // For "a=1&b" the pieces are "a=1" and, from start 4, "b". After a closing "&" start equals
    // the length, which substr accepts and answers with an empty piece.
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t equals = piece.find('=');
    auto name = percentDecode(piece.substr(0, equals));
    std::optional<std::string> value =
        equals == std::string_view::npos ? std::optional<std::string>("") : percentDecode(piece.substr(equals + 1));
    if (name && value) parameters.set(std::move(*name), std::move(*value));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return parameters.build();
}

std::optional<platform::Dictionary> ANLStringUtil::decodeParametersFromUrl(std::string_view url) {
  auto parsed = platform::URL::parse(url);
  if (!parsed) return std::nullopt;
  auto query = parsed->query();
  // An empty query stops here, because the splitter would take it as one empty piece.
  if (!query || query->empty()) return platform::Dictionary();
  return decodeParametersFromQuery(*query);
}

std::string ANLStringUtil::urlParams(std::string_view text) {
  // The text is cut, not parsed or decoded, so a fragment stays: "x?a=1#b" gives "a=1#b".
  size_t question = text.find('?');
  return question == std::string_view::npos ? std::string() : std::string(text.substr(question + 1));
}

std::string ANLStringUtil::stripLeadingAmpersand(std::string_view text) {
  if (!text.empty() && text.front() == '&') text.remove_prefix(1);
  return std::string(text);
}
