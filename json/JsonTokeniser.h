#pragma once
// Cuts the byte stream into JSON tokens. A token that runs into the end of
// the available bytes is given back (kind 0) and read again from its first
// byte once more bytes have been appended.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "json/JsonUTF8Stream.h"
#include "platform/core/Number.h"

/// Token kinds; the parser's states compare these numbers.
enum JsonToken : int {
  JsonTokenError = -1,
  JsonTokenEof = 0,
  JsonTokenArrayStart = 1,
  JsonTokenArrayEnd = 2,
  JsonTokenObjectStart = 3,
  JsonTokenObjectEnd = 4,
  JsonTokenSeparator = 5,
  JsonTokenKeyValueSeparator = 6,
  JsonTokenNumber = 7,
  JsonTokenString = 8,
  JsonTokenTrue = 9,
  JsonTokenFalse = 10,
  JsonTokenNull = 11,
};

/// The value of a string or number token. A string's view is valid until the
/// next token is read or bytes are appended.
struct JsonTokenValue {
  /// How a number token's value is held: an integer or a decimal of at most
  /// 64 bits as its parts, which the receiver makes into its number where it
  /// stores it (so the number is not built in memory here and read back
  /// there at once); any other number made in `other`.
  enum class NumberForm : uint8_t { Integer, Decimal, Other };

  std::string_view string;
  uint64_t mantissa = 0;  // Integer: the magnitude; Decimal: the digits, never ending in zero
  int exponent = 0;       // Decimal only: within the decimal's range
  bool negative = false;
  NumberForm form = NumberForm::Integer;
  platform::Number other;

  int64_t integer() const {
    // The magnitude of a negative integer goes up to 2^63, whose negation wraps to the smallest int64.
    return negative ? static_cast<int64_t>(0 - mantissa) : static_cast<int64_t>(mantissa);
  }
  platform::Decimal decimal() const {
    // Held in normal form, as the compiler is told here: the decimal is then
    // made without the paths for wide digits.
    if (mantissa % 10 == 0 || exponent < platform::Decimal::kMinExponent || exponent > platform::Decimal::kMaxExponent)
      __builtin_unreachable();
    return *platform::Decimal::fromParts(mantissa, exponent, negative);
  }
};

class JsonTokeniser {
 public:
  JsonTokeniser() = default;

  /// The bytes must stay in place until `keepRemainder` has been called.
  void appendData(std::span<const uint8_t> data) { stream_.appendData(data); }
  /// Copies the bytes not yet consumed, so the appended chunk may go away.
  void keepRemainder() { stream_.keepRemainder(); }
  /// The next token's kind; strings and numbers fill `value`.
  JsonToken getToken(JsonTokenValue& value);

  // For a reader that knows what may come next: the first byte of the next
  // token is looked at, and the token read by its kind. Each gives what
  // getToken would give for it, and leaves the position at the token's first
  // byte when the bytes end inside it (Eof).
  /// The first byte of the next token, whitespace passed over; -1 when the
  /// bytes end first.
  int nextByte() { return stream_.nextTokenByte(); }
  /// Moves past the one-byte token at the position.
  void skipByte() { stream_.skip(); }
  /// The string at the position (its opening quote).
  inline JsonToken getString(JsonTokenValue& value);
  /// The number at the position (a digit or a minus).
  inline JsonToken getNumber(JsonTokenValue& value);
  /// The keyword whose first letter is at the position (t, f or n).
  inline JsonToken getKeyword(char first);
  /// Why the last token was an error.
  const std::string& error() const { return error_; }
  void setError(std::string error) { error_ = std::move(error); }

  JsonUTF8Stream& stream() { return stream_; }

 private:
  inline JsonToken getStringToken(JsonTokenValue& value);
  /// The rest of a string from the first byte that ended a plain run: its
  /// escapes are decoded into `buffer_` together with the runs between them.
  JsonToken getEscapedStringToken(JsonTokenValue& value, std::string_view fragment);
  JsonToken brokenEncoding();
  JsonToken getNumberToken(JsonTokenValue& value);
  /// Reads the usual number at once: an integer of up to 16 digits or a
  /// decimal point between up to 16 digits on each side (19 in all), with
  /// no exponent and not zero, at least 16 bytes into the
  /// buffer and well before its end. False (position unchanged) for any
  /// other, which the full scan reads.
  inline bool getShortNumberToken(JsonTokenValue& value);
  /// What the scan of a number's text found.
  struct NumberScan;
  /// Scans the number at the position without moving it: Number with the
  /// scan filled, Eof when the bytes end inside it, Error (after fail()).
  JsonToken scanNumber(NumberScan& scan);
  /// The number's value; Error (after fail()) when it cannot be held.
  JsonToken numberValue(const NumberScan& scan, JsonTokenValue& value);
  JsonToken match(const char* pattern, size_t length, JsonToken token);
  /// Decodes the escape at the position (just after the backslash) into
  /// `buffer_`: 1 done, 0 wait for more bytes, -1 error.
  int decodeEscape(char ch);
  /// The four hex digits after the position as one unit, or -1.
  int decodeHexQuad();
  JsonToken fail(std::string message);
  JsonToken illegalStart(char ch);

  JsonUTF8Stream stream_;
  std::string error_;
  std::string buffer_;  // a string with escapes, decoded
};

namespace json_detail {
/// Token kind by first byte: the six punctuation tokens, 7 for a number's
/// first byte, 8 for a quote, 9-11 for a keyword's first letter, 0 otherwise.
extern const int8_t kTokenStart[256];
}  // namespace json_detail

inline JsonToken JsonTokeniser::getStringToken(JsonTokenValue& value) {
  stream_.skip();  // the opening quote
  std::optional<std::string_view> fragment;
  if (!stream_.getStringFragment(fragment)) return JsonTokenEof;
  if (!fragment) return brokenEncoding();
  char ch = 0;
  stream_.getUnichar(ch);  // the byte that ended the run
  if (ch != '"') return getEscapedStringToken(value, *fragment);
  stream_.skip();
  value.string = *fragment;
  return JsonTokenString;
}

#if defined(__SSE2__)
namespace json_detail {
/// Bit n set when byte n of the 16 at `p` is a digit.
inline unsigned digitMask(const uint8_t* p) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A byte is a digit when it stays the same clamped to '0'..'9'.
  __m128i clamped = _mm_min_epu8(_mm_max_epu8(x, _mm_set1_epi8('0')), _mm_set1_epi8('9'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, clamped)));
}

/// The value of the `count` (0 to 16) digits that end just before `end`; the
/// 16 bytes before `end` must be readable.
inline uint64_t digitsBefore(const uint8_t* end, unsigned count) {
  alignas(16) static constexpr uint8_t kKeepLast[32] = {
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
  // The digits' values, the bytes before them zero (which read as leading zeros).
  x = _mm_and_si128(_mm_subs_epu8(x, _mm_set1_epi8('0')),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepLast + count)));
  // Pairs, fours and eights of digits put together in ever wider lanes.
  const __m128i tens = _mm_set1_epi32(0x0001000A);
  __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(x, _mm_setzero_si128()), tens),
                                  _mm_madd_epi16(_mm_unpackhi_epi8(x, _mm_setzero_si128()), tens));
  __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
  __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
  auto high = static_cast<uint64_t>(_mm_cvtsi128_si32(eights));
  auto low = static_cast<uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
  return high * 100000000 + low;
}
}  // namespace json_detail
#endif

[[gnu::always_inline]] inline bool JsonTokeniser::getShortNumberToken(JsonTokenValue& value) {
#if defined(__SSE2__)
  static constexpr auto kPowersOfTen = [] {
    std::array<uint64_t, 17> powers{};
    uint64_t power = 1;
    for (uint64_t& p : powers) {
      p = power;
      power *= 10;
    }
    return powers;
  }();
  const size_t index = stream_.index();
  // Digits are read 16 bytes back from the end of a run and 32 bytes on from the start.
  if (index < 16 || stream_.length() - index < 40) return false;
  const uint8_t* p = stream_.bytes() + index;
  const bool negative = *p == '-';
  p += negative;
  const uint32_t digits = json_detail::digitMask(p) | (json_detail::digitMask(p + 16) << 16);
  // 32 when all the bytes classified are digits.
  const auto whole = static_cast<unsigned>(__builtin_ctzll(~uint64_t{digits}));
  // None, a leading zero (an error the full scan reports) or too many.
  if (whole == 0 || whole > 16 || (p[0] == '0' && whole > 1)) return false;
  uint64_t mantissa = json_detail::digitsBefore(p + whole, whole);
  const uint8_t* end = p + whole;
  unsigned fraction = 0;
  const bool point = *end == '.';
  if (point) {
    ++end;
    // The bytes past the point that are not digits; none when all up to the 32nd are.
    const uint32_t after = ~digits >> (whole + 1);
    fraction = after == 0 ? 32 : static_cast<unsigned>(__builtin_ctz(after));
    // A fraction that runs past the bytes classified, or is too long, goes to the full scan.
    if (fraction == 0 || fraction > 16 || whole + fraction > 19) return false;
    // Zeros at the end are not digits of the decimal.
    unsigned kept = fraction;
    while (kept > 0 && end[kept - 1] == '0') --kept;
    // Nothing but zeros after the point: the whole part is the decimal, unless
    // it ends in zero too (a zero, or zeros the exponent takes).
    if (kept == 0 && p[whole - 1] == '0') return false;
    mantissa = mantissa * kPowersOfTen[kept] + json_detail::digitsBefore(end + kept, kept);
    end += fraction;
    fraction = kept;
  }
  if ((*end | 0x20) == 'e') return false;  // an exponent
  value.negative = negative;
  value.mantissa = mantissa;
  if (!point) {
    value.form = JsonTokenValue::NumberForm::Integer;
  } else {
    value.form = JsonTokenValue::NumberForm::Decimal;
    value.exponent = -static_cast<int>(fraction);
  }
  stream_.setIndex(static_cast<size_t>(end - stream_.bytes()));
  return true;
#else
  (void)value;
  return false;
#endif
}

[[gnu::always_inline]] inline JsonToken JsonTokeniser::getToken(JsonTokenValue& value) {
  stream_.skipWhitespace();
  char ch = 0;
  if (!stream_.getUnichar(ch)) return JsonTokenEof;
  auto kind = static_cast<JsonToken>(json_detail::kTokenStart[static_cast<uint8_t>(ch)]);
  if (kind >= JsonTokenArrayStart && kind <= JsonTokenKeyValueSeparator) {
    stream_.skip();
    return kind;
  }
  switch (kind) {
    case JsonTokenString: return getString(value);
    case JsonTokenNumber: return getNumber(value);
    case JsonTokenTrue:
    case JsonTokenFalse:
    case JsonTokenNull: return getKeyword(ch);
    default:
      if (ch == '+') return fail("Leading + is illegal in number");
      return illegalStart(ch);
  }
}

[[gnu::always_inline]] inline JsonToken JsonTokeniser::getString(JsonTokenValue& value) {
  const size_t start = stream_.index();
  JsonToken token = getStringToken(value);
  if (token == JsonTokenEof) stream_.setIndex(start);
  return token;
}

[[gnu::always_inline]] inline JsonToken JsonTokeniser::getNumber(JsonTokenValue& value) {
  if (getShortNumberToken(value)) return JsonTokenNumber;
  const size_t start = stream_.index();
  JsonToken token = getNumberToken(value);
  if (token == JsonTokenEof) stream_.setIndex(start);
  return token;
}

inline JsonToken JsonTokeniser::getKeyword(char first) {
  // The word whole and right, with a byte to spare after it, is taken at once.
  if (stream_.haveRemainingCharacters(6)) {
    const uint8_t* p = stream_.bytes() + stream_.index();
    uint32_t word;
    std::memcpy(&word, p, 4);
    auto is = [&word](const char* text) {
      uint32_t expected;
      std::memcpy(&expected, text, 4);
      return word == expected;
    };
    if (first == 't' && is("true")) {
      stream_.setIndex(stream_.index() + 4);
      return JsonTokenTrue;
    }
    if (first == 'n' && is("null")) {
      stream_.setIndex(stream_.index() + 4);
      return JsonTokenNull;
    }
    if (first == 'f' && is("fals") && p[4] == 'e') {
      stream_.setIndex(stream_.index() + 5);
      return JsonTokenFalse;
    }
  }
  switch (first) {
    case 't': return match("true", 4, JsonTokenTrue);
    case 'f': return match("false", 5, JsonTokenFalse);
    default: return match("null", 4, JsonTokenNull);
  }
}
