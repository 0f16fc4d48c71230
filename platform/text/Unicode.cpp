/*
 * Converts the case of UTF-8 text, compares it without regard to ASCII case, and trims it. Full
 * case mapping goes through ICU, which works on UTF-16, so text is converted there and back around
 * the call, while pure ASCII takes a byte-wise shortcut. Capitalizing and Unicode trimming walk
 * the text by decoded character and share one test for white space. The trimming functions return
 * views into the caller's text, which must outlive them.
 */
#include "platform/text/Unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace platform {

namespace {

std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = decodeUTF8(text, i);
    // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper bits
    // (0x3D) give 0xD83D and low ten bits (0x200) give 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string toUTF8(const std::u16string& units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // The low surrogate is consumed here too; otherwise the next round would turn it into
      // U+FFFD, as happens to an unpaired one.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUTF8(out, c);
  }
  return out;
}

using CaseFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string mapCase(std::string_view text, CaseFunction fn) {
  bool ascii = true;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  // Any function other than u_strToUpper is taken as lower-casing here, so a third mapping would
  // need its own branch.
  if (ascii) return fn == u_strToUpper ? asciiUppercase(text) : asciiLowercase(text);
  std::u16string src = toUTF16(text);
  // Mapping can lengthen text ("ß" becomes "SS"), hence the spare room; when it is not enough, ICU
  // returns the length needed and the call is repeated. The empty locale name selects the root
  // locale, so results do not vary with the user's language.
  std::u16string dst(src.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t n =
      fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.assign(static_cast<size_t>(n), u'\0');
    // ICU functions return at once when handed a failed status, so it must be cleared before the
    // retry.
    status = U_ZERO_ERROR;
    n = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(), static_cast<int32_t>(src.size()), "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  dst.resize(static_cast<size_t>(n));
  return toUTF8(dst);
}

}  // namespace

std::string uppercase(std::string_view text) { return mapCase(text, u_strToUpper); }
std::string lowercase(std::string_view text) { return mapCase(text, u_strToLower); }

std::string capitalized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  bool startOfWord = true;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = decodeUTF8(text, i);
    if (isWhitespaceOrNewline(c)) {
      out.append(text.substr(start, i - start));
      startOfWord = true;
      continue;
    }
    if (startOfWord) {
      // Title case the first character (full mapping), lower case the rest of the word.
      std::string first;
      appendUTF8(first, c);
      std::u16string src = toUTF16(first);
      // Room for one character's expansion, such as "ß" to "Ss"; if the mapping fails, the
      // character is kept as it was.
      std::u16string dst(8, u'\0');
      UErrorCode status = U_ZERO_ERROR;
      int32_t n = u_strToTitle(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                               static_cast<int32_t>(src.size()), nullptr, "", &status);
      if (U_SUCCESS(status)) {
        dst.resize(static_cast<size_t>(n));
        out += toUTF8(dst);
      } else {
        out += first;
      }
      size_t end = i;
      while (end < text.size()) {
        size_t next = end;
        if (isWhitespaceOrNewline(decodeUTF8(text, next))) break;
        end = next;
      }
      // The rest of the word is mapped in one call because lower-casing can depend on neighbours:
      // a Greek capital sigma ending a word becomes "ς", elsewhere "σ".
      out += lowercase(text.substr(i, end - i));
      i = end;
      startOfWord = false;
    } else {
      out += lowercase(text.substr(start, i - start));
    }
  }
  return out;
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string asciiUppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool isWhitespaceOrNewline(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  // The Unicode property also covers no-break spaces such as U+00A0, so they separate words and
  // are trimmed.
  return c == 0x85 || u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim(std::string_view text, std::string_view characters) {
  const size_t begin = text.find_first_not_of(characters);
  // Nothing but trimmed characters, or empty text: an empty view at the end of the text.
  if (begin == std::string_view::npos) return text.substr(text.size());
  return text.substr(begin, text.find_last_not_of(characters) - begin + 1);
}

std::string_view trimmingSpacesAndTabs(std::string_view text) { return trim(text, " \t"); }

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!isWhitespaceOrNewline(decodeUTF8(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding moves its index forward, so a copy is used and start still marks where to cut.
    size_t probe = start;
    if (!isWhitespaceOrNewline(decodeUTF8(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace platform
