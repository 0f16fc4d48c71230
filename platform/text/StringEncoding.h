#pragma once
// Text encodings by their platform numbers and IANA charset names, and
// conversion between them and UTF-8 (every text in the system is UTF-8).
//
//   auto enc = stringEncodingFromIANACharsetName("ISO-8859-1");   // kISOLatin1
//   std::optional<std::string> text = convertToUTF8(body.span(), *enc);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Bytes.h"

namespace platform {

/// A text encoding, numbered as the platform numbers them (so values stored
/// or compared by the system keep their meaning).
using StringEncoding = uint64_t;

inline constexpr StringEncoding kASCIIStringEncoding = 1;
inline constexpr StringEncoding kJapaneseEUCStringEncoding = 3;
inline constexpr StringEncoding kUTF8StringEncoding = 4;
inline constexpr StringEncoding kISOLatin1StringEncoding = 5;
inline constexpr StringEncoding kShiftJISStringEncoding = 8;
inline constexpr StringEncoding kISOLatin2StringEncoding = 9;
/// UTF-16 with a byte-order mark (big-endian when there is none).
inline constexpr StringEncoding kUTF16StringEncoding = 10;
inline constexpr StringEncoding kWindowsCP1251StringEncoding = 11;
inline constexpr StringEncoding kWindowsCP1252StringEncoding = 12;
inline constexpr StringEncoding kWindowsCP1253StringEncoding = 13;
inline constexpr StringEncoding kWindowsCP1254StringEncoding = 14;
inline constexpr StringEncoding kWindowsCP1250StringEncoding = 15;
inline constexpr StringEncoding kISO2022JPStringEncoding = 21;
inline constexpr StringEncoding kMacOSRomanStringEncoding = 30;
inline constexpr StringEncoding kUTF16BigEndianStringEncoding = 0x90000100;
inline constexpr StringEncoding kUTF16LittleEndianStringEncoding = 0x94000100;
inline constexpr StringEncoding kUTF32StringEncoding = 0x8c000100;
inline constexpr StringEncoding kUTF32BigEndianStringEncoding = 0x98000100;
inline constexpr StringEncoding kUTF32LittleEndianStringEncoding = 0x9c000100;

/// The encoding an IANA charset name (any registered alias, any case) names,
/// or nothing for a name that is unknown or not supported.
std::optional<StringEncoding> stringEncodingFromIANACharsetName(std::string_view name);
/// The IANA name, lower case ("utf-8", "iso-8859-1", "windows-1252"); empty
/// for an unknown encoding.
std::string ianaCharsetName(StringEncoding encoding);
/// Whether the encoding is one this platform converts.
bool isSupportedStringEncoding(StringEncoding encoding);

/// The bytes read in the encoding, as UTF-8; nothing when they are not valid
/// in it (or the encoding is unknown). A byte-order mark of UTF-16/32 is
/// dropped.
std::optional<std::string> convertToUTF8(std::span<const uint8_t> bytes, StringEncoding encoding);
inline std::optional<std::string> convertToUTF8(std::string_view bytes, StringEncoding encoding) {
  return convertToUTF8(bytesOf(bytes), encoding);
}
/// The UTF-8 text in the encoding; nothing when a character cannot be written
/// in it or the text is not valid UTF-8. UTF-16 and UTF-32 are written
/// big-endian with a byte-order mark.
std::optional<std::vector<uint8_t>> convertFromUTF8(std::string_view text, StringEncoding encoding);

/// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
/// Sixteen bytes at a time on processors with byte shuffles (SSSE3), runs of
/// ASCII sixteen at a time on the others.
bool isValidUTF8(std::string_view text);
/// The same check a sequence at a time: what isValidUTF8 does for short texts
/// and without byte shuffles (and what its blocks are held against).
bool isValidUTF8SequenceBySequence(std::string_view text);

}  // namespace platform
