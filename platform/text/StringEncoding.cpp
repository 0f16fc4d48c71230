/*
 * Maps encoding numbers to charset names and converts text between those encodings and UTF-8. The
 * table kEncodings ties the three together: a number, the name given out and the name ICU opens a
 * converter by. UTF-8, ASCII and Latin-1 are handled by hand, the first two without a change to
 * the bytes; the rest go through ICU with UTF-16 as the middle form. Converters are opened strict,
 * so a conversion either succeeds whole or returns nothing, never a text with substitutes in it.
 */
#include "platform/text/StringEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <memory>
#include <mutex>

namespace platform {

namespace {

// One row of the table. iana is what callers get to see; converter is passed to ICU, which may
// know the charset under another name of its own.
struct EncodingEntry {
  StringEncoding encoding;
  const char* iana;  // lower case, as written in HTTP headers
  const char* converter;
};

// Unsigned throughout, so widening to the 64-bit StringEncoding fills with zeros: cf(0x0A02) is
// 0x80000A02, with no sign bits above it.
constexpr StringEncoding cf(uint32_t value) { return 0x80000000u | value; }

// Encodings the platform numbers directly, then those it numbers by their
// charset value (0x80000000 | value).
const EncodingEntry kEncodings[] = {
    {kASCIIStringEncoding, "us-ascii", "US-ASCII"},
    {kJapaneseEUCStringEncoding, "euc-jp", "EUC-JP"},
    {kUTF8StringEncoding, "utf-8", "UTF-8"},
    {kISOLatin1StringEncoding, "iso-8859-1", "ISO-8859-1"},
    {kShiftJISStringEncoding, "shift_jis", "Shift_JIS"},
    {kISOLatin2StringEncoding, "iso-8859-2", "ISO-8859-2"},
    {kUTF16StringEncoding, "utf-16", "UTF-16"},
    {kWindowsCP1251StringEncoding, "windows-1251", "windows-1251"},
    {kWindowsCP1252StringEncoding, "windows-1252", "windows-1252"},
    {kWindowsCP1253StringEncoding, "windows-1253", "windows-1253"},
    {kWindowsCP1254StringEncoding, "windows-1254", "windows-1254"},
    {kWindowsCP1250StringEncoding, "windows-1250", "windows-1250"},
    {kISO2022JPStringEncoding, "iso-2022-jp", "ISO-2022-JP"},
    {kMacOSRomanStringEncoding, "macintosh", "macintosh"},
    {kUTF16BigEndianStringEncoding, "utf-16be", "UTF-16BE"},
    {kUTF16LittleEndianStringEncoding, "utf-16le", "UTF-16LE"},
    {kUTF32StringEncoding, "utf-32", "UTF-32"},
    {kUTF32BigEndianStringEncoding, "utf-32be", "UTF-32BE"},
    {kUTF32LittleEndianStringEncoding, "utf-32le", "UTF-32LE"},
    {cf(0x0203), "iso-8859-3", "ISO-8859-3"},
    {cf(0x0204), "iso-8859-4", "ISO-8859-4"},
    {cf(0x0205), "iso-8859-5", "ISO-8859-5"},
    {cf(0x0206), "iso-8859-6", "ISO-8859-6"},
    {cf(0x0207), "iso-8859-7", "ISO-8859-7"},
    {cf(0x0208), "iso-8859-8", "ISO-8859-8"},
    {cf(0x0209), "iso-8859-9", "ISO-8859-9"},
    {cf(0x020A), "iso-8859-10", "ISO-8859-10"},
    {cf(0x020D), "iso-8859-13", "ISO-8859-13"},
    {cf(0x020E), "iso-8859-14", "ISO-8859-14"},
    {cf(0x020F), "iso-8859-15", "ISO-8859-15"},
    {cf(0x0210), "iso-8859-16", "ISO-8859-16"},
    {cf(0x0505), "windows-1255", "windows-1255"},
    {cf(0x0506), "windows-1256", "windows-1256"},
    {cf(0x0507), "windows-1257", "windows-1257"},
    {cf(0x0508), "windows-1258", "windows-1258"},
    {cf(0x0A02), "koi8-r", "KOI8-R"},
    {cf(0x0A08), "koi8-u", "KOI8-U"},
    {cf(0x0A03), "big5", "Big5"},
    {cf(0x0940), "euc-kr", "EUC-KR"},
    {cf(0x0930), "gb2312", "GB2312"},
    {cf(0x0631), "gbk", "GBK"},
    {cf(0x0632), "gb18030", "GB18030"},
};

// The pointer is into the static table, so it stays valid and is not to be freed; null means the
// encoding is not supported.
const EncodingEntry* entryFor(StringEncoding encoding) {
  for (const auto& e : kEncodings)
    if (e.encoding == encoding) return &e;
  return nullptr;
}

// The converter's own name for an alias, so that every alias of one charset
// compares equal.
const char* converterName(const char* alias) {
  UErrorCode status = U_ZERO_ERROR;
  // Entry 0 of ICU's alias list is the converter's own name. The string belongs to ICU, which is
  // why the table of names below can keep bare pointers.
  const char* name = ucnv_getAlias(alias, 0, &status);
  return U_FAILURE(status) ? nullptr : name;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// ICU by default writes a substitute for what it cannot convert and carries on. The STOP callbacks
// turn that into a failure status in both directions, and the callers' checks rely on it.
Converter openStrict(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter c(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return nullptr;
  return c;
}

std::optional<std::u16string> utf8ToUTF16(std::string_view text) {
  // ICU takes lengths as int32_t, so a longer text has to be refused before the casts.
  if (text.size() > INT32_MAX) return std::nullopt;
  std::u16string out;
  // One unit per byte is enough: sequences of one to three bytes become one unit and four bytes
  // become two. "é" has two bytes and needs one unit; the surplus is cut off once the length is
  // known.
  out.resize(text.size());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

std::optional<StringEncoding> stringEncodingFromIANACharsetName(std::string_view name) {
  if (name.empty() || name.size() > 64) return std::nullopt;
  std::string alias(name);
  // c_str() would end at an embedded NUL, and "utf-8" followed by NUL and other bytes would pass
  // for "utf-8".
  if (alias.find('\0') != std::string::npos) return std::nullopt;
  const char* wanted = converterName(alias.c_str());
  if (!wanted) return std::nullopt;
  // The converter names of the table, looked up once.
  static const std::vector<const char*> names = [] {
    std::vector<const char*> v;
    // A name ICU does not know is stored as null instead of being left out, so that index i here
    // remains row i of kEncodings.
    for (const auto& e : kEncodings) v.push_back(converterName(e.converter));
    return v;
  }();
  // The first row wins if two rows resolve to the same converter, so the order of the table
  // matters.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] && std::string_view(names[i]) == wanted) return kEncodings[i].encoding;
  }
  return std::nullopt;
}

std::string ianaCharsetName(StringEncoding encoding) {
  const EncodingEntry* e = entryFor(encoding);
  return e ? e->iana : "";
}

bool isSupportedStringEncoding(StringEncoding encoding) { return entryFor(encoding) != nullptr; }

std::optional<std::string> convertToUTF8(std::span<const uint8_t> bytes, StringEncoding encoding) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (encoding) {
    case kUTF8StringEncoding:
      // The bytes are checked and copied as they are; a byte-order mark in UTF-8 input therefore
      // stays in the result.
      if (!isValidUTF8(raw)) return std::nullopt;
      return std::string(raw);
    case kASCIIStringEncoding:
      for (uint8_t b : bytes)
        if (b >= 0x80) return std::nullopt;
      return std::string(raw);
    // Latin-1 bytes are the code points U+0000 to U+00FF, so this case cannot fail, and no result
    // character needs more than two bytes.
    case kISOLatin1StringEncoding: {
      std::string out;
      out.reserve(bytes.size() + bytes.size() / 4);
      for (uint8_t b : bytes) {
        if (b < 0x80) {
          out += static_cast<char>(b);
        } else {
          // The top two bits go into the lead byte and the low six into the continuation: 0xE9
          // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, which is "é".
          out += static_cast<char>(0xC0 | (b >> 6));
          out += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      return out;
    }
    default: break;
  }
  const EncodingEntry* e = entryFor(encoding);
  if (!e || bytes.size() > INT32_MAX / 2) return std::nullopt;
  if (bytes.empty()) return std::string();
  Converter c = openStrict(e->converter);
  if (!c) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::u16string units;
  units.resize(bytes.size() * 2 + 2);
  int32_t length = ucnv_toUChars(c.get(), units.data(), static_cast<int32_t>(units.size()), raw.data(),
                                 static_cast<int32_t>(raw.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {  // told the length it needs: once more
    status = U_ZERO_ERROR;
    // The second pass reads from the first byte again, with the converter back in its initial
    // state.
    ucnv_reset(c.get());
    units.resize(static_cast<size_t>(length));
    length = ucnv_toUChars(c.get(), units.data(), static_cast<int32_t>(units.size()), raw.data(),
                           static_cast<int32_t>(raw.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  units.resize(static_cast<size_t>(length));
  std::string out;
  // Three bytes per unit is the worst case: U+20AC is one unit and three bytes, while a surrogate
  // pair is two units and just four bytes.
  out.resize(units.size() * 3);
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), static_cast<int32_t>(units.size()),
              &status);
  if (U_FAILURE(status)) return std::nullopt;  // unpaired surrogates
  out.resize(static_cast<size_t>(written));
  return out;
}

std::optional<std::vector<uint8_t>> convertFromUTF8(std::string_view text, StringEncoding encoding) {
  // Latin-1 is not among these cases because its characters must first be decoded from UTF-8; it
  // is picked out below, after the step to UTF-16.
  switch (encoding) {
    case kUTF8StringEncoding:
      if (!isValidUTF8(text)) return std::nullopt;
      return std::vector<uint8_t>(text.begin(), text.end());
    case kASCIIStringEncoding:
      for (char ch : text)
        if (static_cast<uint8_t>(ch) >= 0x80) return std::nullopt;
      return std::vector<uint8_t>(text.begin(), text.end());
    default: break;
  }
  const EncodingEntry* e = entryFor(encoding);
  if (!e) return std::nullopt;
  auto units = utf8ToUTF16(text);
  if (!units) return std::nullopt;
  if (encoding == kISOLatin1StringEncoding) {
    std::vector<uint8_t> out;
    out.reserve(units->size());
    for (char16_t u : *units) {
      // Surrogates are above 0xFF as well, so a character outside the basic plane fails here too.
      // "é" arrives as the unit 0x00E9 and leaves as the byte 0xE9.
      if (u > 0xFF) return std::nullopt;
      out.push_back(static_cast<uint8_t>(u));
    }
    return out;
  }
  // An empty text gives no bytes at all, not even a byte-order mark for UTF-16 or UTF-32.
  if (units->empty()) return std::vector<uint8_t>();
  Converter c = openStrict(e->converter);
  if (!c) return std::nullopt;
  // Room for UTF-32 with its mark: one unit needs 8 bytes and gets 12. ISO-2022-JP can need more,
  // as each switch between ASCII and kana adds a three-byte escape sequence; the retry below
  // covers that.
  std::vector<uint8_t> out(units->size() * 4 + 8);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = ucnv_fromUChars(c.get(), reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()),
                                   units->data(), static_cast<int32_t>(units->size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    ucnv_reset(c.get());
    out.resize(static_cast<size_t>(length));
    length = ucnv_fromUChars(c.get(), reinterpret_cast<char*>(out.data()), static_cast<int32_t>(out.size()),
                             units->data(), static_cast<int32_t>(units->size()), &status);
  }
  // A character the encoding cannot hold ends up here, through the STOP callback.
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace platform
