#include "guide/HexColor.h"

#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The text with one byte per character: ASCII stays, every other character
// (which can never be a hex digit or "#") becomes '?'. Lengths and positions
// are then counted in characters, as the caller wrote them.
std::string oneBytePerCharacter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80)
      out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80)  // lead byte of a multi-byte character
      out += '?';
  }
  return out;
}

}  // namespace

std::optional<platform::Color> colorWithHexString(std::string_view text) { return colorWithHexString(text, 1); }

std::optional<platform::Color> colorWithHexString(std::string_view text, double alpha) {
  std::string hex = oneBytePerCharacter(text);
  if (hex.empty() || hex[0] != '#') hex.insert(0, "#");
  if (hex.size() != 7 && hex.size() != 4) {
    platform::logLine(
        "*** Assertion failure in +[UIColor(HexColorAddition) colorWithHexString:alpha:], UIColor+HexColor: "
        "7 == hexString.length || 4 == hexString.length");
    return std::nullopt;
  }
  hex = hexStringTransformFromThreeCharacters(hex);
  auto component = [&](size_t at) { return static_cast<int>(hexValueToUnsigned("0x" + hex.substr(at, 2))); };
  return colorWith8BitRed(component(1), component(3), component(5), alpha);
}

platform::Color colorWith8BitRed(int red, int green, int blue) { return colorWith8BitRed(red, green, blue, 1); }

platform::Color colorWith8BitRed(int red, int green, int blue, double alpha) {
  return platform::Color{static_cast<float>(red) / 255.0f, static_cast<float>(green) / 255.0f,
                         static_cast<float>(blue) / 255.0f, static_cast<float>(alpha)};
}

std::string hexStringTransformFromThreeCharacters(std::string_view text) {
  std::vector<std::string_view> chars;  // one slice per UTF-8 character
  for (size_t i = 0; i < text.size() && chars.size() <= 4;) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    chars.push_back(text.substr(i, n));
    i += n;
  }
  if (chars.size() != 4 || chars[0] != "#") return std::string(text);
  return platform::format("#%@%@%@%@%@%@", chars[1], chars[1], chars[2], chars[2], chars[3], chars[3]);
}

uint32_t hexValueToUnsigned(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  // "0x" is a prefix only when a digit follows; in "0xz" the lone 0 is read.
  if (text.size() - i >= 3 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      hexDigit(text[i + 2]) >= 0)
    i += 2;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    int d = hexDigit(text[i]);
    if (d < 0) break;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > UINT32_MAX) value = UINT32_MAX + uint64_t{1};  // saturated; keeps reading the digits
  }
  return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}
