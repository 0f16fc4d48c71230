#include "json/JsonStreamWriter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/JsonProxy.h"
#include "json/JsonStreamWriterState.h"
#include "json/JsonUTF8Stream.h"
#include "platform/core/Format.h"
#include "platform/core/Object.h"

namespace {

// Bytes gathered before they are handed to the delegate mid-call.
constexpr size_t kPendingSize = size_t{16} * 1024;
// How many proxies may stand in for one another before a value is refused.
constexpr int kMaxProxyChain = 32;

std::string_view className(const platform::Value& value) {
  switch (value.kind()) {
    case platform::Value::Kind::Nil: return "nil";
    case platform::Value::Kind::Data: return "Data";
    case platform::Value::Kind::Date: return "Date";
    case platform::Value::Kind::Object: return value.asObject()->className();
    default: return "Value";
  }
}

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint64_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// A quick hash of a text, eight bytes at a time; the last bytes are read as
// overlapping words rather than one at a time.
uint64_t hashText(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  };
  if (n > 8) {
    for (; n > 8; p += 8, n -= 8) mix(load64(p));
    mix(load64(p + n - 8));
  } else if (n >= 4) {
    mix((load32(p) << 32) | load32(p + n - 4));
  } else if (n > 0) {
    mix((uint64_t{static_cast<uint8_t>(p[0])} << 16) | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
        static_cast<uint8_t>(p[n - 1]));
  }
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// The eight digits of x (below 10^8), leading zeros included, the first in
// the lowest byte: halves, then pairs, then single digits, each split done on
// all lanes of the word at once by multiplying with a reciprocal.
uint64_t eightDigits(uint64_t x) {
  uint64_t halves = (x / 10000) | ((x % 10000) << 32);
  uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007Full;
  uint64_t pairs = ((halves - hundreds * 100) << 16) | hundreds;
  uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000Full;
  return (((pairs - tens * 10) << 8) | tens) | 0x3030303030303030ull;
}

// The decimal digits of v, eight at a time; answers their count.
size_t writeDigits(uint64_t v, char* out) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return 1;
  }
  constexpr uint64_t k1e8 = 100000000, k1e16 = k1e8 * k1e8;
  uint64_t blocks[3];
  size_t count;
  if (v < k1e8) {
    blocks[0] = eightDigits(v);
    count = 1;
  } else if (v < k1e16) {
    blocks[0] = eightDigits(v / k1e8);
    blocks[1] = eightDigits(v % k1e8);
    count = 2;
  } else {
    blocks[0] = eightDigits(v / k1e16);
    blocks[1] = eightDigits(v / k1e8 % k1e8);
    blocks[2] = eightDigits(v % k1e8);
    count = 3;
  }
  // The first block holds the first non-zero digit; the zeros before it go.
  auto zeros = static_cast<size_t>(__builtin_ctzll(blocks[0] ^ 0x3030303030303030ull) / 8);
  char digits[24];
  std::memcpy(digits, blocks, count * 8);
  size_t length = count * 8 - zeros;
  std::memcpy(out, digits + zeros, length);
  return length;
}

// The digits of a decimal's mantissa (below 10^38).
size_t mantissaDigits(platform::Decimal::Mantissa m, char* out) {
  constexpr uint64_t k1e19 = 10000000000000000000ull;
  if ((m >> 64) == 0) return writeDigits(static_cast<uint64_t>(m), out);
  uint64_t high = static_cast<uint64_t>(m / k1e19), low = static_cast<uint64_t>(m % k1e19);
  char* p = out + writeDigits(high, out);
  char lowDigits[20];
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
  cacheSlots_.resize(64);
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
    error_ = "Nested too deep";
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

bool JsonStreamWriter::writeObject(const platform::Dictionary& dictionary) {
  Call call(*this);
  if (!writeObjectOpen()) return false;
  auto writeMember = [this](const platform::Dictionary::Entry& entry) {
    // Dictionary keys are always texts; one that is not UTF-8 is no JSON text.
    std::string_view key = quoted(entry.first);
    if (key.empty()) {
      error_ = platform::format("JSON object key must be string: %@", entry.first);
      return false;
    }
    return writeQuoted(key) && writeValue(entry.second, 0);
  };
  if (sortKeys_ && dictionary.size() > 1) {
    std::vector<const platform::Dictionary::Entry*> entries;
    entries.reserve(dictionary.size());
    for (const auto& entry : dictionary) entries.push_back(&entry);
    if (sortKeysComparator_) {
      std::stable_sort(entries.begin(), entries.end(),
                       [this](const auto* a, const auto* b) { return sortKeysComparator_(a->first, b->first) < 0; });
    } else {
      std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    for (const auto* entry : entries)
      if (!writeMember(*entry)) return false;
  } else {
    for (const auto& entry : dictionary)
      if (!writeMember(entry)) return false;
  }
  if (state_->isInvalidState(*this)) return false;
  return writeClose('}');
}

bool JsonStreamWriter::writeArray(const platform::Array& array) {
  Call call(*this);
  if (!writeArrayOpen()) return false;
  for (const auto& value : array)
    if (!writeValue(value, 0)) return false;
  if (state_->isInvalidState(*this) || state_->expectingKey(*this)) return false;
  return writeClose(']');
}

// ---- values ----

bool JsonStreamWriter::writeValue(const platform::Value& value) {
  Call call(*this);
  return writeValue(value, 0);
}

bool JsonStreamWriter::writeValue(const platform::Value& value, int proxies) {
  if (auto d = value.asDictionary()) return writeObject(*d);
  if (auto a = value.asArray()) return writeArray(*a);
  if (auto s = value.asString()) return writeString(*s);
  if (auto n = value.asNumber()) return writeNumber(*n);
  if (value.isNull()) return writeNull();
  if (auto object = value.asObject()) {
    if (auto proxy = dynamic_cast<const JsonProxy*>(object.get()); proxy && proxies < kMaxProxyChain)
      return writeValue(proxy->proxyForJson(), proxies + 1);
  }
  error_ = platform::format("JSON serialisation not supported for %@", className(value));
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

  char buf[128];
  size_t length;
  if (number.isFloatingPoint() || (number.isDecimal() && number.decimal()->isNaN())) {
    double d = number.doubleValue();
    if (std::isnan(d)) {
      error_ = "NaN is not a valid number in JSON";
      return false;
    }
    if (std::isinf(d)) {
      error_ = d > 0 ? "+Infinity is not a valid number in JSON" : "-Infinity is not a valid number in JSON";
      return false;
    }
    if (d == 0 && std::signbit(d)) {
      // "-0" would read back as the integer 0; with a fraction it stays the negative zero.
      constexpr std::string_view kNegativeZero = "-0.0";
      length = kNegativeZero.copy(buf, kNegativeZero.size());
    } else {
      length = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17).ptr - buf);
    }
  } else if (number.isDecimal()) {
    length = formatDecimal(*number.decimal(), buf);
  } else if (number.isUnsignedInteger()) {
    length = writeDigits(number.uint64Value(), buf);
  } else {
    int64_t v = number.int64Value();
    size_t sign = v < 0 ? 1 : 0;
    buf[0] = '-';
    length = sign + writeDigits(v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), buf + sign);
  }

  state_->appendSeparator(*this);
  if (humanReadable_) state_->appendWhitespace(*this);
  appendBytes(buf, length);
  state_->transitionState(*this);
  return true;
}

bool JsonStreamWriter::writeString(std::string_view text) {
  Call call(*this);
  if (state_->isInvalidState(*this)) return false;
  std::string_view q = quoted(text);
  if (q.empty()) {
    error_ = "String is not valid UTF-8";
    return false;
  }
  return writeQuoted(q);
}

bool JsonStreamWriter::writeQuoted(std::string_view quoted) {
  if (state_->isInvalidState(*this)) return false;
  state_->appendSeparator(*this);
  if (humanReadable_) state_->appendWhitespace(*this);
  appendBytes(quoted.data(), quoted.size());
  state_->transitionState(*this);
  return true;
}

// ---- the cache of quoted texts ----

namespace {

// Appends the text quoted, with its control characters, quote and backslash
// escaped; false when the text is not UTF-8.
bool appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto* end = p + text.size();
  bool nonAscii = false;
  out += '"';
  while (p < end) {
    size_t run = json_detail::scanStringRun(p, end, nonAscii);
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
    if (p == end) break;
    uint8_t c = *p++;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escape, 6);
      }
    }
  }
  out += '"';
  return !nonAscii || json_detail::isValidUTF8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Longer texts (titles and descriptions, not keys) are seldom written twice;
// they are escaped afresh each time instead of filling the cache.
constexpr size_t kMaxCachedText = 64;

}  // namespace

std::string_view JsonStreamWriter::quoted(std::string_view text) {
  if (text.size() > kMaxCachedText) {
    scratch_.clear();
    if (!appendQuoted(scratch_, text)) return {};
    return scratch_;
  }
  uint64_t hash = hashText(text) | 1;
  size_t mask = cacheSlots_.size() - 1;
  size_t s = hash & mask;
  for (;; s = (s + 1) & mask) {
    const CacheSlot& slot = cacheSlots_[s];
    if (slot.hash == 0) break;
    if (slot.hash == hash && slot.textLength == text.size() &&
        std::memcmp(cacheArena_.data() + slot.offset, text.data(), text.size()) == 0)
      return std::string_view(cacheArena_).substr(slot.offset + slot.textLength, slot.quotedLength);
  }

  // Not cached yet: keep the text and its quoted form side by side.
  size_t offset = cacheArena_.size();
  cacheArena_.append(text);
  if (!appendQuoted(cacheArena_, text)) {
    cacheArena_.resize(offset);
    return {};
  }

  CacheSlot& slot = cacheSlots_[s];
  slot = {hash, offset, static_cast<uint32_t>(text.size()),
          static_cast<uint32_t>(cacheArena_.size() - offset - text.size())};
  if (++cacheCount_ * 2 > cacheSlots_.size()) {
    std::vector<CacheSlot> old(cacheSlots_.size() * 2);
    old.swap(cacheSlots_);
    mask = cacheSlots_.size() - 1;
    for (const CacheSlot& o : old) {
      if (o.hash == 0) continue;
      size_t t = o.hash & mask;
      while (cacheSlots_[t].hash != 0) t = (t + 1) & mask;
      cacheSlots_[t] = o;
    }
  }
  return std::string_view(cacheArena_).substr(offset + text.size(), cacheArena_.size() - offset - text.size());
}
