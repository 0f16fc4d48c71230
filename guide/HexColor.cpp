/*
 * Turns hex text into a colour in stages: the text is reduced to one byte per character, given a
 * leading "#", checked for length, widened to six digits and cut into three pairs, which are
 * scanned and divided by 255. The overloads without alpha forward with 1. No state is kept between
 * calls.
 */
#include "guide/HexColor.h"

#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/text/Scanner.h"

namespace {

// The text with one byte per character: ASCII stays, every other character
// (which can never be a hex digit or "#") becomes '?'. Lengths and positions
// are then counted in characters, as the caller wrote them.
std::string oneBytePerCharacter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Continuation bytes match neither branch and are dropped, so a two-byte "é" leaves a single
  // '?'.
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
  // From here on lengths include the "#": "0a0" becomes "#0a0" and counts 4, while empty text
  // becomes "#" and is refused below.
  if (hex.empty() || hex[0] != '#') hex.insert(hex.begin(), '#');
  if (hex.size() != 7 && hex.size() != 4) {
    platform::logLine(
        "*** Assertion failure in +[UIColor(HexColorAddition) colorWithHexString:alpha:], UIColor+HexColor: "
        "7 == hexString.length || 4 == hexString.length");
    return std::nullopt;
  }
  hex = hexStringTransformFromThreeCharacters(hex);
  // The pairs start after the "#": "#b50e21" gives b5, 0e and 21, that is 181, 14 and 33.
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
  // Five slices are enough to know that the text is too long, so the rest is not read.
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
  platform::Scanner scanner{std::string(text)};
  unsigned value = 0;
  return scanner.scanHexInt(&value) ? value : 0;
}
