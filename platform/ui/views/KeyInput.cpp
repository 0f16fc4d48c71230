/*
 * Cuts UTF-8 text into the characters a reader sees, in one forward pass that decides for each
 * code point whether it joins the one before. The pieces are views into the caller's text, so they
 * are valid only as long as its bytes are.
 */
#include "platform/ui/views/KeyInput.h"

#include "platform/core/Utf8.h"

namespace platform {

namespace {

bool inRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Code points that belong to the character before them.
bool extends(char32_t c) {
  return inRange(c, 0x0300, 0x036F) || inRange(c, 0x0483, 0x0489) || inRange(c, 0x0591, 0x05BD) ||
         inRange(c, 0x05BF, 0x05C7) || inRange(c, 0x0610, 0x061A) || inRange(c, 0x064B, 0x065F) || c == 0x0670 ||
         inRange(c, 0x06D6, 0x06DC) || inRange(c, 0x06DF, 0x06E4) || inRange(c, 0x06E7, 0x06ED) || c == 0x0E31 ||
         inRange(c, 0x0E34, 0x0E3A) || inRange(c, 0x0E47, 0x0E4E) || inRange(c, 0x1AB0, 0x1AFF) ||
         inRange(c, 0x1DC0, 0x1DFF) || inRange(c, 0x20D0, 0x20FF) || inRange(c, 0xFE20, 0xFE2F) ||
         inRange(c, 0xFE00, 0xFE0F) || inRange(c, 0xE0100, 0xE01EF) || inRange(c, 0x1F3FB, 0x1F3FF) ||
         inRange(c, 0xE0020, 0xE007F) || c == 0x200D;
}

bool regionalIndicator(char32_t c) { return inRange(c, 0x1F1E6, 0x1F1FF); }

}  // namespace

std::vector<std::string_view> splitCharacters(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  char32_t previous = 0;
  int indicators = 0;  // regional indicators in the current character
  while (i < text.size()) {
    const size_t at = i;
    char32_t c = decodeUTF8(text, i);
    // A pair of regional indicators forms one character: of four in a row, the second joins at
    // count 1, while the third finds 2 and starts anew. The test of at lets a leading mark begin a
    // character.
    bool join = at > 0 && (extends(c) || previous == 0x200D || (previous == '\r' && c == '\n') ||
                           (regionalIndicator(c) && indicators == 1));
    if (!join && at > 0) {
      out.push_back(text.substr(start, at - start));
      start = at;
      indicators = 0;
    }
    if (regionalIndicator(c)) ++indicators;
    previous = c;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

size_t lastCharacterStart(std::string_view text) {
  auto parts = splitCharacters(text);
  // The piece points into text, so the difference is a byte offset: "ae" followed by U+0301 gives
  // 1.
  return parts.empty() ? 0 : static_cast<size_t>(parts.back().data() - text.data());
}

}  // namespace platform
