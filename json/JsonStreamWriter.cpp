#include "json/JsonStreamWriter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/JsonProxy.h"
#include "json/JsonStreamWriterState.h"
#include "json/JsonUTF8Stream.h"
#include "platform/core/Format.h"
#include "platform/core/Object.h"

namespace {

// Bytes gathered before they are handed to the delegate mid-call.
constexpr size_t kPendingSize = size_t{16} * 1024;

std::string_view className(const platform::Value& value) {
  switch (value.kind()) {
    case platform::Value::Kind::Nil: return "nil";
    case platform::Value::Kind::Data: return "Data";
    case platform::Value::Kind::Date: return "Date";
    case platform::Value::Kind::Object: return value.asObject()->className();
    default: return "Value";
  }
}

// The errors both the compact and the indented paths report, in one wording.
constexpr const char* kNestedTooDeep = "Nested too deep";
constexpr const char* kNotUTF8 = "String is not valid UTF-8";
std::string keyIsNoText(const std::string& key) { return platform::format("JSON object key must be string: %@", key); }
std::string notSerialisable(const platform::Value& value) {
  return platform::format("JSON serialisation not supported for %@", className(value));
}

// The eight digits of x (below 10^8), leading zeros included, the first in
// the lowest byte: halves, then pairs, then single digits, each split done on
// all lanes of the word at once by multiplying with a reciprocal.
[[gnu::always_inline]] inline uint64_t eightDigits(uint64_t x) {
  uint64_t halves = (x / 10000) | ((x % 10000) << 32);
  uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Full;
  uint64_t pairs = ((halves - hundreds * 100) << 16) | hundreds;
  uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  return (((pairs - tens * 10) << 8) | tens) | 0x3030303030303030ull;
}

// How many decimal digits v has (one for zero): estimated from its bit
// length, then set right by one comparison.
[[gnu::always_inline]] inline size_t digitCount(uint64_t v) {
  static constexpr uint64_t kPowers[20] = {1,
                                           10,
                                           100,
                                           1000,
                                           10000,
                                           100000,
                                           1000000,
                                           10000000,
                                           100000000,
                                           1000000000,
                                           10000000000,
                                           100000000000,
                                           1000000000000,
                                           10000000000000,
                                           100000000000000,
                                           1000000000000000,
                                           10000000000000000,
                                           100000000000000000,
                                           1000000000000000000,
                                           10000000000000000000u};
  auto estimate = static_cast<size_t>((64 - __builtin_clzll(v | 1)) * 1233 >> 12);
  return estimate + ((v | 1) >= kPowers[estimate] ? 1 : 0);
}

// The decimal digits of v, eight at a time; answers their count. Whole
// words are stored, so `out` needs room for 24 bytes whatever the count. The
// count comes first, from v alone, so that where the words go and what
// follows them need not wait for the digits.
[[gnu::always_inline]] inline size_t writeDigits(uint64_t v, char* out) {
  constexpr uint64_t k1e8 = 100000000, k1e16 = k1e8 * k1e8;
  size_t length = digitCount(v);
  if (length <= 8) {
    // The zeros before the first digit are shifted out.
    uint64_t word = eightDigits(v) >> (8 * (8 - length));
    std::memcpy(out, &word, 8);
  } else if (length <= 16) {
    uint64_t head = eightDigits(v / k1e8) >> (8 * (16 - length)), low = eightDigits(v % k1e8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + length - 8, &low, 8);
  } else {
    uint64_t head = eightDigits(v / k1e16) >> (8 * (24 - length)), middle = eightDigits(v / k1e8 % k1e8),
             low = eightDigits(v % k1e8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + length - 16, &middle, 8);
    std::memcpy(out + length - 8, &low, 8);
  }
  return length;
}

// The digits of a decimal's mantissa (below 10^38).
size_t mantissaDigits(platform::Decimal::Mantissa m, char* out) {
  constexpr uint64_t k1e19 = 10000000000000000000ull;
  if ((m >> 64) == 0) return writeDigits(static_cast<uint64_t>(m), out);
  uint64_t high = static_cast<uint64_t>(m / k1e19), low = static_cast<uint64_t>(m % k1e19);
  char* p = out + writeDigits(high, out);
  char lowDigits[24];
  size_t n = writeDigits(low, lowDigits);
  std::memset(p, '0', 19 - n);
  std::memcpy(p + 19 - n, lowDigits, n);
  return static_cast<size_t>(p - out) + 19;
}

// A decimal in plain notation ("-0.0015", "1200") as long as the reader takes
// it back (at most 38 digits); beyond that as digits and an exponent ("1e100").
// The digits are written once, in place, and moved apart for the point.
size_t formatDecimal(const platform::Decimal& d, char* buf) {
  if (d.isZero()) {
    buf[0] = '0';
    return 1;
  }
  constexpr size_t kMaxDigits = platform::Decimal::kMaxDigits;
  char* p = buf;
  if (d.isNegative()) *p++ = '-';
  size_t length = mantissaDigits(d.mantissa(), p);
  int e = d.exponent();
  if (e >= 0 && length + static_cast<size_t>(e) <= kMaxDigits) {
    p += length;
    std::memset(p, '0', static_cast<size_t>(e));
    p += e;
  } else if (e < 0 && length > static_cast<size_t>(-e)) {
    size_t whole = length - static_cast<size_t>(-e);
    std::memmove(p + whole + 1, p + whole, length - whole);
    p[whole] = '.';
    p += length + 1;
  } else if (e < 0 && static_cast<size_t>(-e) + 1 <= kMaxDigits) {
    size_t zeros = static_cast<size_t>(-e) - length;
    std::memmove(p + 2 + zeros, p, length);
    p[0] = '0';
    p[1] = '.';
    std::memset(p + 2, '0', zeros);
    p += 2 + zeros + length;
  } else {
    p += length;
    *p++ = 'e';
    p = std::to_chars(p, p + 8, e).ptr;
  }
  return static_cast<size_t>(p - buf);
}

// Room enough for any number written, with the words its digits are stored in.
constexpr size_t kMaxNumberLength = 128;

// Why the number has no JSON form (NaN and the infinities), or null.
const char* refusal(const platform::Number& number) {
  if (!number.isFloatingPoint() && !(number.isDecimal() && number.decimal()->isNaN())) return nullptr;
  double d = number.doubleValue();
  if (std::isnan(d)) return "NaN is not a valid number in JSON";
  if (std::isinf(d))
    return d > 0 ? "+Infinity is not a valid number in JSON" : "-Infinity is not a valid number in JSON";
  return nullptr;
}

// Prints a number that has a JSON form at `buf` (kMaxNumberLength bytes);
// answers its length.
[[gnu::always_inline]] inline size_t formatNumber(const platform::Number& number, char* buf) {
  using Type = platform::Number::Type;
  switch (number.type()) {
    case Type::Bool: {
      std::string_view word = number.boolValue() ? "true" : "false";
      return word.copy(buf, word.size());
    }
    case Type::Float:
    case Type::Double: {
      double d = number.doubleValue();
      if (d == 0 && std::signbit(d)) {
        // "-0" would read back as the integer 0; with a fraction it stays the negative zero.
        constexpr std::string_view kNegativeZero = "-0.0";
        return kNegativeZero.copy(buf, kNegativeZero.size());
      }
      return static_cast<size_t>(std::to_chars(buf, buf + kMaxNumberLength, d, std::chars_format::general, 17).ptr -
                                 buf);
    }
    case Type::Decimal: return formatDecimal(*number.decimal(), buf);
    case Type::UChar:
    case Type::UShort:
    case Type::UInt:
    case Type::ULong:
    case Type::ULongLong: return writeDigits(number.uint64Value(), buf);
    default: {
      int64_t v = number.int64Value();
      size_t sign = v < 0 ? 1 : 0;
      buf[0] = '-';
      return sign + writeDigits(v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), buf + sign);
    }
  }
}

}  // namespace

class JsonStreamWriter::Call {
 public:
  explicit Call(JsonStreamWriter& writer) : writer_(writer) { ++writer_.calls_; }
  ~Call() {
    if (--writer_.calls_ == 0) writer_.flush();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  JsonStreamWriter& writer_;
};

JsonStreamWriter::JsonStreamWriter() : state_(&JsonStreamWriterStateStart::sharedInstance()) {
  stateStack_.reserve(maxDepth_);
  pending_.resize(kPendingSize);
}

JsonStreamWriter::~JsonStreamWriter() { flush(); }

void JsonStreamWriter::flush() {
  if (pendingLength_ == 0) return;
  if (auto delegate = delegate_.lock())
    delegate->writerAppendBytes(*this, reinterpret_cast<const uint8_t*>(pending_.data()), pendingLength_);
  pendingLength_ = 0;
}

void JsonStreamWriter::makeRoom(size_t length) {
  flush();
  if (pending_.size() < length) pending_.resize(length);
}

void JsonStreamWriter::appendIndentation(size_t levels) {
  appendByte('\n');
  for (size_t i = 0; i < levels; ++i) appendBytes("  ", 2);
}

// ---- containers ----

bool JsonStreamWriter::writeOpen(const JsonStreamWriterState& inside, char bracket) {
  if (state_->isInvalidState(*this) || state_->expectingKey(*this)) return false;
  state_->appendSeparator(*this);
  if (humanReadable_ && !stateStack_.empty()) state_->appendWhitespace(*this);
  stateStack_.push_back(state_);
  state_ = &inside;
  if (maxDepth_ != 0 && stateStack_.size() > maxDepth_) {
    error_ = kNestedTooDeep;
    return false;
  }
  appendByte(bracket);
  return true;
}

bool JsonStreamWriter::writeClose(char bracket) {
  if (stateStack_.empty()) {
    error_ = "Nothing to close";
    return false;
  }
  // An array closed by "}", an object by "]", or an object whose last key
  // has no value yet would be no JSON.
  if (!state_->canClose(bracket)) {
    error_ = bracket == '}' ? "No object to close here" : "No array to close here";
    return false;
  }
  const JsonStreamWriterState* inner = state_;
  state_ = stateStack_.back();
  stateStack_.pop_back();
  if (humanReadable_) inner->appendWhitespace(*this);
  appendByte(bracket);
  state_->transitionState(*this);
  return true;
}

bool JsonStreamWriter::writeObjectOpen() {
  Call call(*this);
  return writeOpen(JsonStreamWriterStateObjectStart::sharedInstance(), '{');
}

bool JsonStreamWriter::writeObjectClose() {
  Call call(*this);
  if (state_->isInvalidState(*this)) return false;
  return writeClose('}');
}

bool JsonStreamWriter::writeArrayOpen() {
  Call call(*this);
  return writeOpen(JsonStreamWriterStateArrayStart::sharedInstance(), '[');
}

bool JsonStreamWriter::writeArrayClose() {
  Call call(*this);
  if (state_->isInvalidState(*this) || state_->expectingKey(*this)) return false;
  return writeClose(']');
}

std::vector<const platform::Dictionary::StoredEntry*> JsonStreamWriter::sortedEntries(
    const platform::Dictionary& dictionary) const {
  std::vector<const platform::Dictionary::StoredEntry*> entries;
  entries.reserve(dictionary.size());
  for (const auto& entry : dictionary) entries.push_back(&entry);
  if (sortKeysComparator_) {
    std::stable_sort(entries.begin(), entries.end(),
                     [this](const auto* a, const auto* b) { return sortKeysComparator_(a->first, b->first) < 0; });
  } else {
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  }
  return entries;
}

bool JsonStreamWriter::writeObject(const platform::Dictionary& dictionary) {
  Call call(*this);
  if (!writeObjectOpen()) return false;
  if (!humanReadable_) {
    char* out = compactMembers(dictionary, pending_.data() + pendingLength_);
    if (out == nullptr) return false;
    pendingLength_ = static_cast<size_t>(out - pending_.data());
    if (!dictionary.empty()) state_ = &JsonStreamWriterStateObjectKey::sharedInstance();
  } else {
    auto writeMember = [this](const platform::Dictionary::StoredEntry& entry) {
      // Dictionary keys are always texts; one that is not UTF-8 is no JSON text.
      if (!writeText(entry.first)) {
        error_ = keyIsNoText(entry.first);
        return false;
      }
      return writeValue(entry.second, 0);
    };
    if (sortKeys_ && dictionary.size() > 1) {
      for (const auto* entry : sortedEntries(dictionary))
        if (!writeMember(*entry)) return false;
    } else {
      for (const auto& entry : dictionary)
        if (!writeMember(entry)) return false;
    }
  }
  if (state_->isInvalidState(*this)) return false;
  return writeClose('}');
}

bool JsonStreamWriter::writeArray(const platform::Array& array) {
  Call call(*this);
  if (!writeArrayOpen()) return false;
  if (!humanReadable_) {
    char* out = compactElements(array, pending_.data() + pendingLength_);
    if (out == nullptr) return false;
    pendingLength_ = static_cast<size_t>(out - pending_.data());
    if (!array.empty()) state_ = &JsonStreamWriterStateArrayValue::sharedInstance();
  } else {
    for (const auto& value : array)
      if (!writeValue(value, 0)) return false;
  }
  if (state_->isInvalidState(*this) || state_->expectingKey(*this)) return false;
  return writeClose(']');
}

// ---- compact containers ----
//
// Without white space, inside a dictionary or an array written whole, what
// the states would answer is known: the first member or element goes without
// a separator, the others after a comma, a value after its key's colon. So
// the members and elements are written here without asking the states, and
// the bytes through a cursor kept in a register rather than the pending
// length. The stack of states is kept as the states would keep it; on a
// failure the bytes written stay and the writer stands where it failed.

namespace {

// The states inside containers, fetched once: asking each for its shared
// instance is a call for every container.
struct ContainerStates {
  const JsonStreamWriterState* objectStart = &JsonStreamWriterStateObjectStart::sharedInstance();
  const JsonStreamWriterState* objectKey = &JsonStreamWriterStateObjectKey::sharedInstance();
  const JsonStreamWriterState* objectValue = &JsonStreamWriterStateObjectValue::sharedInstance();
  const JsonStreamWriterState* arrayStart = &JsonStreamWriterStateArrayStart::sharedInstance();
  const JsonStreamWriterState* arrayValue = &JsonStreamWriterStateArrayValue::sharedInstance();

  static const ContainerStates& shared() {
    static const ContainerStates states;
    return states;
  }
};

}  // namespace

[[gnu::always_inline]] inline char* JsonStreamWriter::reserve(char* out, size_t length) {
  if (static_cast<size_t>(pending_.data() + pending_.size() - out) >= length) return out;
  return reserveAfterFlush(out, length);
}

char* JsonStreamWriter::reserveAfterFlush(char* out, size_t length) {
  pendingLength_ = static_cast<size_t>(out - pending_.data());
  makeRoom(length);
  return pending_.data() + pendingLength_;
}

char* JsonStreamWriter::failAt(char* out, const JsonStreamWriterState& state) {
  pendingLength_ = static_cast<size_t>(out - pending_.data());
  state_ = &state;
  return nullptr;
}

char* JsonStreamWriter::compactMembers(const platform::Dictionary& dictionary, char* out) {
  // The cursor stays a local in these loops: a lambda's reference to it
  // would keep it in memory, one store and load more for every member.
  bool first = true;
  const JsonStreamWriterState& valueState = *ContainerStates::shared().objectValue;
  if (sortKeys_ && dictionary.size() > 1) {
    std::vector<const platform::Dictionary::StoredEntry*> entries = sortedEntries(dictionary);
    for (const auto* entry : entries) {
      out = compactMember(*entry, out, first, valueState);
      if (out == nullptr) return nullptr;
      first = false;
    }
  } else {
    for (const auto& entry : dictionary) {
      out = compactMember(entry, out, first, valueState);
      if (out == nullptr) return nullptr;
      first = false;
    }
  }
  return out;
}

char* JsonStreamWriter::compactMember(const platform::Dictionary::StoredEntry& entry, char* out, bool first,
                                      const JsonStreamWriterState& valueState) {
  // Dictionary keys are always texts; one that is not UTF-8 is no JSON text.
  out = putText(out, first ? 0 : ',', entry.first);
  if (out == nullptr) {
    error_ = keyIsNoText(entry.first);
    state_ = first ? ContainerStates::shared().objectStart : ContainerStates::shared().objectKey;
    return nullptr;
  }
  return compactValue(entry.second, out, ':', valueState, 0);
}

char* JsonStreamWriter::compactElements(const platform::Array& array, char* out) {
  const ContainerStates& states = ContainerStates::shared();
  const JsonStreamWriterState& valueState = *states.arrayValue;
  const JsonStreamWriterState* here = states.arrayStart;
  char separator = 0;
  for (const auto& value : array) {
    out = compactValue(value, out, separator, *here, 0);
    if (out == nullptr) return nullptr;
    separator = ',';
    here = &valueState;
  }
  return out;
}

[[gnu::always_inline]] inline char* JsonStreamWriter::compactOpen(char* out, char separator,
                                                                  const JsonStreamWriterState& here,
                                                                  const JsonStreamWriterState& inside, char bracket) {
  out = reserve(out, 2);
  if (separator != 0) *out++ = separator;
  stateStack_.push_back(&here);
  if (maxDepth_ != 0 && stateStack_.size() > maxDepth_) {
    error_ = kNestedTooDeep;
    return failAt(out, inside);
  }
  *out++ = bracket;
  return out;
}

char* JsonStreamWriter::compactClose(char* out, char bracket) {
  stateStack_.pop_back();
  out = reserve(out, 1);
  *out++ = bracket;
  return out;
}

// Numbers, texts and nulls, most of what is written, are written where the
// member or element is, without a call; the rest goes to compactContainer.
[[gnu::always_inline]] inline char* JsonStreamWriter::compactValue(const platform::Value& value, char* out,
                                                                   char separator, const JsonStreamWriterState& here,
                                                                   int proxies) {
  if (auto n = value.asNumber()) {
    if (const char* refused = refusal(*n)) {
      error_ = refused;
      return failAt(out, here);
    }
    out = reserve(out, 1 + kMaxNumberLength);
    if (separator != 0) *out++ = separator;
    return out + formatNumber(*n, out);
  }
  if (value.isString()) {
    char* end = putText(out, separator, value.stringView());
    if (end == nullptr) {
      error_ = kNotUTF8;
      state_ = &here;
    }
    return end;
  }
  if (value.isNull()) {
    out = reserve(out, 5);
    if (separator != 0) *out++ = separator;
    constexpr std::string_view kNull = "null";
    return out + kNull.copy(out, kNull.size());
  }
  return compactContainer(value, out, separator, here, proxies);
}

char* JsonStreamWriter::compactContainer(const platform::Value& value, char* out, char separator,
                                         const JsonStreamWriterState& here, int proxies) {
  if (auto d = value.asDictionary()) {
    out = compactOpen(out, separator, here, *ContainerStates::shared().objectStart, '{');
    if (out != nullptr) out = compactMembers(*d, out);
    return out != nullptr ? compactClose(out, '}') : nullptr;
  }
  if (auto a = value.asArray()) {
    out = compactOpen(out, separator, here, *ContainerStates::shared().arrayStart, '[');
    if (out != nullptr) out = compactElements(*a, out);
    return out != nullptr ? compactClose(out, ']') : nullptr;
  }
  if (auto object = value.asObject()) {
    if (auto proxy = dynamic_cast<const JsonProxy*>(object.get()); proxy && proxies < JsonProxy::kMaxChain)
      return compactValue(proxy->proxyForJson(), out, separator, here, proxies + 1);
  }
  error_ = notSerialisable(value);
  return failAt(out, here);
}

// ---- values ----

bool JsonStreamWriter::writeValue(const platform::Value& value) {
  Call call(*this);
  return writeValue(value, 0);
}

bool JsonStreamWriter::writeValue(const platform::Value& value, int proxies) {
  if (auto d = value.asDictionary()) return writeObject(*d);
  if (auto a = value.asArray()) return writeArray(*a);
  if (value.isString()) return writeString(value.stringView());
  if (auto n = value.asNumber()) return writeNumber(*n);
  if (value.isNull()) return writeNull();
  if (auto object = value.asObject()) {
    if (auto proxy = dynamic_cast<const JsonProxy*>(object.get()); proxy && proxies < JsonProxy::kMaxChain)
      return writeValue(proxy->proxyForJson(), proxies + 1);
  }
  error_ = notSerialisable(value);
  return false;
}

bool JsonStreamWriter::writeNull() {
  Call call(*this);
  if (state_->isInvalidState(*this) || state_->expectingKey(*this)) return false;
  state_->appendSeparator(*this);
  if (humanReadable_) state_->appendWhitespace(*this);
  appendBytes("null", 4);
  state_->transitionState(*this);
  return true;
}

bool JsonStreamWriter::writeBool(bool value) {
  Call call(*this);
  if (state_->isInvalidState(*this) || state_->expectingKey(*this)) return false;
  state_->appendSeparator(*this);
  if (humanReadable_) state_->appendWhitespace(*this);
  if (value)
    appendBytes("true", 4);
  else
    appendBytes("false", 5);
  state_->transitionState(*this);
  return true;
}

bool JsonStreamWriter::writeNumber(const platform::Number& number) {
  Call call(*this);
  if (number.isBool()) return writeBool(number.boolValue());
  if (state_->isInvalidState(*this) || state_->expectingKey(*this)) return false;
  if (const char* refused = refusal(number)) {
    error_ = refused;
    return false;
  }
  state_->appendSeparator(*this);
  if (humanReadable_) state_->appendWhitespace(*this);
  pendingLength_ += formatNumber(number, room(kMaxNumberLength));
  state_->transitionState(*this);
  return true;
}

bool JsonStreamWriter::writeString(std::string_view text) {
  Call call(*this);
  if (state_->isInvalidState(*this)) return false;
  if (!writeText(text)) {
    error_ = kNotUTF8;
    return false;
  }
  return true;
}

// ---- texts ----

namespace {

// Whether each byte must be escaped: the control characters, the quote and the backslash.
constexpr std::array<bool, 256> kMustEscape = [] {
  std::array<bool, 256> table{};
  for (size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

bool needsEscape(uint8_t c) { return kMustEscape[c]; }

#if defined(__SSE2__)
// A mask of the bytes of x that must be escaped.
int escapeMask(__m128i x) {
  const __m128i control = _mm_set1_epi8(0x1F);
  __m128i stop =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
  return _mm_movemask_epi8(stop);
}
#endif

// Copies the bytes to `out` with their control characters, quotes and
// backslashes escaped, and answers the end of what it wrote. `out` has room
// for six bytes for each one copied. `high` gathers the bytes' top bits.
[[gnu::always_inline]] inline char* escapeBytes(const uint8_t* p, const uint8_t* end, char* out, uint8_t& high) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Gathered here rather than in `high`, which the stores to `out` might alias.
  uint8_t bits = 0;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes, then eight, then four, are stored as they are and kept up to the
    // first that must be escaped. There is room: each may take six.
    __m128i highBits = _mm_setzero_si128();
    int mask = 0;
    while (mask == 0 && end - p >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
      highBits = _mm_or_si128(highBits, x);
      mask = escapeMask(x);
      int n = mask == 0 ? 16 : __builtin_ctz(static_cast<unsigned>(mask));
      p += n;
      out += n;
    }
    if (mask == 0 && end - p >= 8) {
      __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), x);
      highBits = _mm_or_si128(highBits, x);
      mask = escapeMask(x) & 0xFF;
      int n = mask == 0 ? 8 : __builtin_ctz(static_cast<unsigned>(mask));
      p += n;
      out += n;
    }
    if (mask == 0 && end - p >= 4) {
      int32_t word;
      std::memcpy(&word, p, 4);
      std::memcpy(out, &word, 4);
      __m128i x = _mm_cvtsi32_si128(word);
      highBits = _mm_or_si128(highBits, x);
      mask = escapeMask(x) & 0xF;
      int n = mask == 0 ? 4 : __builtin_ctz(static_cast<unsigned>(mask));
      p += n;
      out += n;
    }
    // Bytes past an escaped one may count here too; they are the text's all the same.
    if (_mm_movemask_epi8(highBits) != 0) bits |= 0x80;
#endif
    for (; p < end; ++p, ++out) {
      uint8_t c = *p;
      if (needsEscape(c)) break;
      bits |= c;
      *out = static_cast<char>(c);
    }
    if (p == end) {
      high |= bits;
      return out;
    }
    uint8_t c = *p++;
    *out++ = '\\';
    switch (c) {
      case '"': *out++ = '"'; break;
      case '\\': *out++ = '\\'; break;
      case '\b': *out++ = 'b'; break;
      case '\t': *out++ = 't'; break;
      case '\n': *out++ = 'n'; break;
      case '\f': *out++ = 'f'; break;
      case '\r': *out++ = 'r'; break;
      default: {
        const char escape[5] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(out, escape, 5);
        out += 5;
      }
    }
  }
}

// Texts longer than this are checked first and escaped piece by piece, so
// the pending bytes need not grow to six times the longest text.
constexpr size_t kMaxTextInPlace = 1024;

}  // namespace

bool JsonStreamWriter::writeText(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  // The separator, the white space before the text and the quoted text.
  size_t depth = stateStack_.size();
  size_t most = 2 + (humanReadable_ ? 1 + 2 * depth : 0) + 2 + 6 * text.size();
  if (text.size() <= kMaxTextInPlace && most <= kPendingSize) {
    // All of it fits without a flush, so a text found not to be UTF-8 is taken back.
    room(most);
    size_t mark = pendingLength_;
    state_->appendSeparator(*this);
    if (humanReadable_) state_->appendWhitespace(*this);
    char* out = pending_.data() + pendingLength_;
    *out++ = '"';
    uint8_t high = 0;
    out = escapeBytes(p, end, out, high);
    *out++ = '"';
    if ((high & 0x80) != 0 && !json_detail::isValidUTF8(p, text.size())) {
      pendingLength_ = mark;
      return false;
    }
    pendingLength_ = static_cast<size_t>(out - pending_.data());
  } else {
    if (!json_detail::isValidUTF8(p, text.size())) return false;
    state_->appendSeparator(*this);
    if (humanReadable_) state_->appendWhitespace(*this);
    appendByte('"');
    constexpr size_t kPiece = kPendingSize / 8;
    while (p < end) {
      size_t n = std::min(kPiece, static_cast<size_t>(end - p));
      uint8_t high = 0;
      char* out = escapeBytes(p, p + n, room(6 * n), high);
      pendingLength_ = static_cast<size_t>(out - pending_.data());
      p += n;
    }
    appendByte('"');
  }
  state_->transitionState(*this);
  return true;
}

[[gnu::always_inline]] inline char* JsonStreamWriter::putText(char* out, char separator, std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  uint8_t high = 0;
  if (text.size() <= kMaxTextInPlace) {
    // The separator, the quotes, and a byte for whoever comes next.
    out = reserve(out, 6 * text.size() + 4);
    char* start = out;
    if (separator != 0) *out++ = separator;
    *out++ = '"';
    out = escapeBytes(p, end, out, high);
    *out++ = '"';
    if ((high & 0x80) != 0 && !json_detail::isValidUTF8(p, text.size())) {
      pendingLength_ = static_cast<size_t>(start - pending_.data());
      return nullptr;
    }
    return out;
  }
  if (!json_detail::isValidUTF8(p, text.size())) {
    pendingLength_ = static_cast<size_t>(out - pending_.data());
    return nullptr;
  }
  out = reserve(out, 2);
  if (separator != 0) *out++ = separator;
  *out++ = '"';
  constexpr size_t kPiece = kPendingSize / 8;
  while (p < end) {
    size_t n = std::min(kPiece, static_cast<size_t>(end - p));
    out = escapeBytes(p, p + n, reserve(out, 6 * n), high);
    p += n;
  }
  out = reserve(out, 2);
  *out++ = '"';
  return out;
}
