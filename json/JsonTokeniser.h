#pragma once
// Cuts the byte stream into JSON tokens. A token that runs into the end of
// the available bytes is given back (kind 0) and read again from its first
// byte once more bytes have been appended.

#include <cstdint>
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

[[gnu::always_inline]] inline JsonToken JsonTokeniser::getToken(JsonTokenValue& value) {
  stream_.skipWhitespace();
  char ch = 0;
  if (!stream_.getUnichar(ch)) return JsonTokenEof;
  auto kind = static_cast<JsonToken>(json_detail::kTokenStart[static_cast<uint8_t>(ch)]);
  if (kind >= JsonTokenArrayStart && kind <= JsonTokenKeyValueSeparator) {
    stream_.skip();
    return kind;
  }
  size_t start = stream_.index();
  JsonToken token;
  switch (kind) {
    case JsonTokenString:
      token = getStringToken(value);
      if (token == JsonTokenEof) stream_.setIndex(start);
      return token;
    case JsonTokenNumber:
      token = getNumberToken(value);
      if (token == JsonTokenEof) stream_.setIndex(start);
      return token;
    case JsonTokenTrue: return match("true", 4, JsonTokenTrue);
    case JsonTokenFalse: return match("false", 5, JsonTokenFalse);
    case JsonTokenNull: return match("null", 4, JsonTokenNull);
    default:
      if (ch == '+') return fail("Leading + is illegal in number");
      return illegalStart(ch);
  }
}
