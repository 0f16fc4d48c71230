#include "json/JsonTokeniser.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/core/Decimal.h"
#include "platform/core/Format.h"
#include "platform/core/Utf8.h"

namespace {

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits at the start of the eight bytes at `p`: how many (0 to 8), and
// their value.
inline int leadingDigits(const uint8_t* p, uint64_t& value) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // A byte is a digit when its high nibble is 3 and stays 3 with 6 added.
  // Bytes are read first byte lowest; a carry out of a byte (0xFA and up)
  // only disturbs the bytes after that non-digit.
  uint64_t nonDigits = ((v & 0xF0F0F0F0F0F0F0F0ull) | (((v + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ^
                       0x3333333333333333ull;
  int n = nonDigits == 0 ? 8 : __builtin_ctzll(nonDigits) / 8;
  if (n == 0) {
    value = 0;
    return 0;
  }
  // The digits moved up, below them zero bytes that read as leading zeros;
  // then pairs, fours and eights of digits are put together.
  v = (v & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - n));
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  value = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
  return n;
}

// Reads digits from `i` into the mantissa (which wraps harmlessly past 19 digits).
inline size_t readDigits(const uint8_t* bytes, size_t i, size_t length, uint64_t& mantissa) {
  static constexpr uint64_t kPowersOfTen[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  while (length - i >= 8) {
    uint64_t value;
    int n = leadingDigits(bytes + i, value);
    mantissa = mantissa * kPowersOfTen[n] + value;
    i += static_cast<size_t>(n);
    if (n < 8) return i;
  }
  while (i < length && bytes[i] >= '0' && bytes[i] <= '9') {
    mantissa = mantissa * 10 + (bytes[i] - '0');
    ++i;
  }
  return i;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

namespace json_detail {
const int8_t kTokenStart[256] = {
    0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 8, 0, 0, 0, 0,  0, 0, 0, 0, 0, 5, 7, 0,  0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 6, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 3, 0, 4, 0, 0,  // 0x60
};
}  // namespace json_detail

JsonToken JsonTokeniser::fail(std::string message) {
  error_ = std::move(message);
  return JsonTokenError;
}

JsonToken JsonTokeniser::illegalStart(char ch) { return fail(platform::format("Illegal start of token [%c]", ch)); }

JsonToken JsonTokeniser::match(const char* pattern, size_t length, JsonToken token) {
  if (!stream_.haveRemainingCharacters(length)) return JsonTokenEof;
  if (stream_.skipCharacters(pattern, length)) return token;
  return fail(platform::format("Expected '%s' after initial '%.1s'", pattern, pattern));
}

JsonToken JsonTokeniser::brokenEncoding() { return fail("Broken Unicode encoding"); }

JsonToken JsonTokeniser::getEscapedStringToken(JsonTokenValue& value, std::string_view fragment) {
  buffer_.assign(fragment);
  for (;;) {
    char ch = 0;
    stream_.getUnichar(ch);  // the byte that ended the fragment
    if (static_cast<uint8_t>(ch) < 0x20)
      return fail(platform::format("Unescaped control character [0x%0.2X]", static_cast<unsigned>(ch)));
    if (ch == '"') {
      stream_.skip();
      value.string = buffer_;
      return JsonTokenString;
    }
    // A backslash: the escaped byte follows.
    if (!stream_.getNextUnichar(ch)) return JsonTokenEof;
    int r = decodeEscape(ch);
    if (r <= 0) return r == 0 ? JsonTokenEof : JsonTokenError;
    stream_.skip();
    std::optional<std::string_view> next;
    if (!stream_.getStringFragment(next)) return JsonTokenEof;
    if (!next) return brokenEncoding();
    buffer_.append(*next);
  }
}

int JsonTokeniser::decodeEscape(char ch) {
  switch (ch) {
    case '"':
    case '\\':
    case '/': buffer_ += ch; return 1;
    case 'b': buffer_ += '\b'; return 1;
    case 'f': buffer_ += '\f'; return 1;
    case 'n': buffer_ += '\n'; return 1;
    case 'r': buffer_ += '\r'; return 1;
    case 't': buffer_ += '\t'; return 1;
    case 'u': break;
    default: fail("Illegal escape character"); return -1;
  }
  if (!stream_.haveRemainingCharacters(5)) return 0;
  int unit = decodeHexQuad();  // leaves the position on the last hex digit
  if (unit < 0) {
    fail("Invalid hex quad");
    return -1;
  }
  if (isLowSurrogate(unit)) {
    fail("Invalid high character in surrogate pair");
    return -1;
  }
  if (!isHighSurrogate(unit)) {
    platform::appendUTF8(buffer_, static_cast<char32_t>(unit));
    return 1;
  }
  // A high surrogate: the low one must follow as "\uXXXX", all six bytes of
  // which must be here before the pair can be judged.
  if (!stream_.haveRemainingCharacters(7)) return 0;
  stream_.skip();
  if (!stream_.skipCharacters("\\u", 2)) {
    fail("Missing low character in surrogate pair");
    return -1;
  }
  stream_.setIndex(stream_.index() - 1);  // decodeHexQuad starts on the 'u'
  int low = decodeHexQuad();
  if (low < 0) {
    fail("Invalid hex quad");
    return -1;
  }
  if (!isLowSurrogate(low)) {
    fail("Invalid low character in surrogate pair");
    return -1;
  }
  char32_t cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
  platform::appendUTF8(buffer_, cp);
  return 1;
}

int JsonTokeniser::decodeHexQuad() {
  // The position is on the 'u'; four hex digits follow.
  const uint8_t* p = stream_.bytes() + stream_.index() + 1;
  int unit = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  stream_.setIndex(stream_.index() + 4);
  return unit;
}

struct JsonTokeniser::NumberScan {
  size_t start = 0;
  size_t end = 0;        // just past the number
  size_t digitsEnd = 0;  // just past the last digit of the mantissa
  bool negative = false;
  bool isFloat = false;
  uint64_t mantissa = 0;  // wraps harmlessly past 19 digits; the text is used then
  size_t digits = 0;
  int exponent = 0;
};

JsonToken JsonTokeniser::getNumberToken(JsonTokenValue& value) {
  NumberScan scan;
  if (JsonToken token = scanNumber(scan); token != JsonTokenNumber) return token;
  if (scan.digits >= 39) return fail("Precision is too high");
  if (scan.exponent < platform::Decimal::kMinExponent || scan.exponent > platform::Decimal::kMaxExponent)
    return fail("Exponent out of range");
  stream_.setIndex(scan.end);
  return numberValue(scan, value);
}

JsonToken JsonTokeniser::scanNumber(NumberScan& n) {
  const uint8_t* bytes = stream_.bytes();
  const size_t length = stream_.length();
  size_t i = n.start = stream_.index();

  if (bytes[i] == '-') {
    n.negative = true;
    ++i;
  }
  if (i < length && bytes[i] == '0') {
    ++i;
    n.digits = 1;
    if (i < length && bytes[i] >= '0' && bytes[i] <= '9') return fail("Leading zero is illegal in number");
  } else {
    size_t integerStart = i;
    i = readDigits(bytes, i, length, n.mantissa);
    n.digits = i - integerStart;
  }
  if (i >= length) return JsonTokenEof;

  if (bytes[i] == '.') {
    n.isFloat = true;
    ++i;
    size_t fractionStart = i;
    i = readDigits(bytes, i, length, n.mantissa);
    if (i >= length) return JsonTokenEof;
    size_t fraction = i - fractionStart;
    if (fraction == 0) return fail("No digits after decimal point");
    n.digits += fraction;
    n.exponent -= static_cast<int>(std::min<size_t>(fraction, 100000));
  }

  if (n.digits == 0) return fail("No digits after initial minus");
  n.digitsEnd = i;

  if (bytes[i] == 'e' || bytes[i] == 'E') {
    n.isFloat = true;
    ++i;
    if (i >= length) return JsonTokenEof;
    bool expNegative = false;
    if (bytes[i] == '-' || bytes[i] == '+') {
      expNegative = bytes[i] == '-';
      ++i;
      if (i >= length) return JsonTokenEof;
    }
    size_t expStart = i;
    int written = 0;
    while (i < length && bytes[i] >= '0' && bytes[i] <= '9') {
      if (written < 100000) written = written * 10 + (bytes[i] - '0');
      ++i;
    }
    if (i >= length) return JsonTokenEof;
    if (i == expStart) return fail("No digits in exponent");
    n.exponent += expNegative ? -written : written;
  }
  n.end = i;
  return JsonTokenNumber;
}

JsonToken JsonTokeniser::numberValue(const NumberScan& n, JsonTokenValue& value) {
  using Form = JsonTokenValue::NumberForm;
  value.negative = n.negative;
  if (n.digits > 19) {
    auto decimal = platform::Decimal::fromString(stream_.stringWithRange(n.start, n.end - n.start));
    if (!decimal) return fail("Exponent out of range");
    value.form = Form::Other;
    if (n.isFloat && decimal->isZero()) {
      value.other = platform::Number(n.negative ? -0.0f : 0.0f);
    } else {
      value.other = platform::Number(*decimal);
    }
  } else if (n.isFloat) {
    if (n.mantissa == 0) {
      // A zero keeps the sign it was written with.
      value.form = Form::Other;
      value.other = platform::Number(n.negative ? -0.0f : 0.0f);
    } else {
      // Trailing zeros go into the exponent; the last digit tells at once
      // whether there are any.
      uint64_t mantissa = n.mantissa;
      int exponent = n.exponent;
      if (stream_.bytes()[n.digitsEnd - 1] == '0') {
        while (mantissa % 10 == 0 && exponent < platform::Decimal::kMaxExponent) {
          mantissa /= 10;
          ++exponent;
        }
      }
      if (mantissa % 10 == 0) {
        // Zeros the exponent cannot take stay in the digits.
        value.form = Form::Other;
        value.other = platform::Number(*platform::Decimal::fromParts(mantissa, exponent, n.negative));
      } else {
        value.form = Form::Decimal;
        value.mantissa = mantissa;
        value.exponent = exponent;
      }
    }
  } else if (n.mantissa <= static_cast<uint64_t>(INT64_MAX) ||
             (n.negative && n.mantissa == static_cast<uint64_t>(INT64_MAX) + 1)) {
    value.form = Form::Integer;
    value.mantissa = n.mantissa;
  } else {
    // 19 digits beyond the signed 64-bit range.
    value.form = Form::Other;
    value.other = platform::Number(*platform::Decimal::fromParts(n.mantissa, 0, n.negative));
  }
  return JsonTokenNumber;
}
