/*
 * Turns a Value into a self-delimiting run of bytes and back, in one recursive pass each way.
 * encode() seeds a Writer's buffer with the magic bytes, and Writer::write appends the tree depth
 * first; decode() checks those bytes and lets a Reader rebuild the tree by moving a cursor over
 * the rest. Both sides branch on the same tag and number type bytes, so a change to the layout has
 * to be made in both. Failure travels up as a plain false, which the two entry points turn into an
 * error and an empty optional.
 */
#include "platform/store/ValueCodec.h"

#include <cstring>

#include "platform/core/ErrorCodes.h"

namespace platform {

namespace {

// Layout: the two magic bytes, then one value. A value is a tag byte and its
// payload; lengths and counts are unsigned LEB128; fixed-size fields are
// little-endian.
constexpr uint8_t kMagic[2] = {0xD5, 0x01};
// These numbers are part of the encoded form: renumbering one makes bytes that are already stored
// read as something else.
enum Tag : uint8_t { kNil = 0, kNull = 1, kNumber = 2, kString = 3, kData = 4, kDate = 5, kArray = 6, kDictionary = 7 };

// Appends to one growing buffer and does not roll back, so after a false from write() the buffer
// holds a partial value and must be dropped.
class Writer {
 public:
  bool write(const Value& v, int depth) {
    // The outermost value has depth 0, so a container at depth 512 still passes if it is empty,
    // while an item inside it would be at 513 and fails.
    if (depth > ValueCodec::kMaxDepth) return false;
    switch (v.kind()) {
      case Value::Kind::Nil: out_.push_back(kNil); return true;
      case Value::Kind::Null: out_.push_back(kNull); return true;
      // Booleans share the number tag; the type byte that writeNumber adds keeps them apart from
      // integers.
      case Value::Kind::Boolean:
      case Value::Kind::Number: writeNumber(*v.asNumber()); return true;
      case Value::Kind::String:
        out_.push_back(kString);
        writeBytes(v.stringView().data(), v.stringView().size());
        return true;
      case Value::Kind::Data:
        out_.push_back(kData);
        writeBytes(v.asData()->bytes(), v.asData()->size());
        return true;
      case Value::Kind::Date: {
        out_.push_back(kDate);
        writeFixed(v.asDate()->secondsSince1970());
        return true;
      }
      // The count comes first because there is no end mark. An array of the null object and "hi"
      // becomes 6, 2, 1, 3, 2, 'h', 'i'.
      case Value::Kind::Array:
        out_.push_back(kArray);
        writeCount(v.asArray()->size());
        for (const Value& item : *v.asArray())
          if (!write(item, depth + 1)) return false;
        return true;
      case Value::Kind::Dictionary:
        out_.push_back(kDictionary);
        writeCount(v.asDictionary()->size());
        for (const auto& [key, item] : *v.asDictionary()) {
          // Keys are always text, so they carry a length but no tag; the reader relies on this.
          writeBytes(key.data(), key.size());
          if (!write(item, depth + 1)) return false;
        }
        return true;
      case Value::Kind::Object: return false;
    }
    return false;
  }

  // Mutable so that encode() can put the magic bytes in first and move the finished buffer out.
  std::vector<uint8_t>& bytes() { return out_; }

 private:
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 is written as
  // 0xAC, 0x02.
  void writeCount(uint64_t n) {
    while (n >= 0x80) {
      out_.push_back(static_cast<uint8_t>(n | 0x80));
      n >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(n));
  }
  void writeBytes(const void* p, size_t n) {
    writeCount(n);
    auto b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  template <class T>
  void writeFixed(T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // the platform is little-endian
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  void writeNumber(const Number& n) {
    out_.push_back(kNumber);
    out_.push_back(static_cast<uint8_t>(n.type()));
    switch (n.type()) {
      case Number::Type::Float: writeFixed(static_cast<float>(n.doubleValue())); break;
      case Number::Type::Double: writeFixed(n.doubleValue()); break;
      // Eighteen payload bytes: the mantissa as two 64-bit halves, low half first, then the
      // exponent and a flag byte with 1 for negative and 2 for not-a-number.
      case Number::Type::Decimal: {
        const Decimal d = *n.decimal();
        Decimal::Mantissa m = d.mantissa();
        writeFixed(static_cast<uint64_t>(m));
        writeFixed(static_cast<uint64_t>(m >> 64));
        writeFixed(static_cast<int8_t>(d.exponent()));
        out_.push_back(static_cast<uint8_t>((d.isNegative() ? 1 : 0) | (d.isNaN() ? 2 : 0)));
        break;
      }
      default:
        // Every integer width takes eight bytes, and the type byte alone records the width. The
        // unsigned branch keeps values above the int64_t maximum intact.
        if (n.isUnsignedInteger())
          writeFixed(n.uint64Value());
        else
          writeFixed(n.int64Value());
        break;
    }
  }

  std::vector<uint8_t> out_;
};

// A cursor over borrowed bytes, which must outlive the reader. Each take checks the space left
// before moving, so pos_ never passes the end and remaining() cannot wrap around.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  bool read(Value& out, int depth) {
    if (depth > ValueCodec::kMaxDepth) return false;
    uint8_t tag;
    if (!take(tag)) return false;
    switch (tag) {
      case kNil: out = Value(); return true;
      case kNull: out = Value::null(); return true;
      case kNumber: return readNumber(out);
      case kString: {
        std::string_view s;
        if (!readBytes(s)) return false;
        out = Value(std::string(s));
        return true;
      }
      case kData: {
        std::string_view s;
        if (!readBytes(s)) return false;
        out = Value(Data(s.data(), s.size()));
        return true;
      }
      case kDate: {
        double d;
        if (!takeFixed(d)) return false;
        out = Value(Date(d));
        return true;
      }
      case kArray: {
        uint64_t n;
        // Checking the count before reserve() also keeps a damaged count from asking for far more
        // memory than the input could fill.
        if (!readCount(n) || n > remaining()) return false;  // every item takes a byte at least
        ArrayBuilder b;
        b.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          Value item;
          if (!read(item, depth + 1)) return false;
          b.add(std::move(item));
        }
        out = Value(b.build());
        return true;
      }
      case kDictionary: {
        uint64_t n;
        // An entry needs at least two bytes, one for the key's length and one for the item's tag,
        // so five bytes left allow two entries at most.
        if (!readCount(n) || n > remaining() / 2) return false;
        std::vector<Dictionary::Entry> entries;
        entries.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          std::string_view key;
          Value item;
          if (!readBytes(key) || !read(item, depth + 1)) return false;
          entries.emplace_back(std::string(key), std::move(item));
        }
        out = Value(DictionaryBuilder(std::move(entries)).build());
        return true;
      }
      default: return false;
    }
  }

  size_t remaining() const { return in_.size() - pos_; }

 private:
  bool take(uint8_t& b) {
    if (pos_ >= in_.size()) return false;
    b = in_[pos_++];
    return true;
  }
  template <class T>
  bool takeFixed(T& v) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool readCount(uint64_t& n) {
    n = 0;
    // Shifts run from 0 to 63, which allows ten bytes, enough for any 64-bit count; a tenth byte
    // that still announces another ends in false.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!take(b)) return false;
      n |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // The view points into the input rather than at a copy, so callers build their own string or
  // Data from it.
  bool readBytes(std::string_view& s) {
    uint64_t n;
    if (!readCount(n) || n > remaining()) return false;
    s = std::string_view(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool readNumber(Value& out) {
    uint8_t type;
    // The range check comes before the cast, so that an unknown type byte does not reach the
    // default branch and pass as an integer.
    if (!take(type) || type > static_cast<uint8_t>(Number::Type::Decimal)) return false;
    auto t = static_cast<Number::Type>(type);
    switch (t) {
      case Number::Type::Float: {
        float f;
        if (!takeFixed(f)) return false;
        out = Value(f);
        return true;
      }
      case Number::Type::Double: {
        double d;
        if (!takeFixed(d)) return false;
        out = Value(d);
        return true;
      }
      case Number::Type::Decimal: {
        uint64_t lo, hi;
        int8_t exponent;
        uint8_t flags;
        if (!takeFixed(lo) || !takeFixed(hi) || !takeFixed(exponent) || !take(flags) || flags > 3) return false;
        // Not-a-number is settled by the flag alone; the mantissa, exponent and sign have been
        // consumed but are ignored.
        if (flags & 2) {
          out = Value(Decimal::notANumber());
          return true;
        }
        auto d = Decimal::fromParts((Decimal::Mantissa(hi) << 64) | lo, exponent, flags & 1);
        if (!d) return false;
        out = Value(*d);
        return true;
      }
      default: {
        // Unsigned values come through here as the same 64 bits: eight 0xFF bytes give -1, and
        // ofType receives it together with the stored type.
        int64_t v;
        if (!takeFixed(v)) return false;
        out = Value(Number::ofType(t, v));
        return true;
      }
    }
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<Data> ValueCodec::encode(const Value& value, ErrorPtr* error) {
  Writer w;
  w.bytes().assign(kMagic, kMagic + 2);
  if (!w.write(value, 0)) {
    if (error)
      *error = Error::make(std::string(kCocoaErrorDomain), kValueCodecInvalidValueError,
                           "The value holds an object, or is nested too deeply, and cannot be encoded.");
    return std::nullopt;
  }
  return Data(std::move(w.bytes()));
}

std::optional<Value> ValueCodec::decode(std::span<const uint8_t> bytes, ErrorPtr* error) {
  Value out;
  // The size test has to come first: it guards both index reads and the subspan(2) below.
  bool ok = bytes.size() >= 2 && bytes[0] == kMagic[0] && bytes[1] == kMagic[1];
  if (ok) {
    Reader r(bytes.subspan(2));
    // Bytes left over after the one value count as damage, so a valid value with anything appended
    // is refused.
    ok = r.read(out, 0) && r.remaining() == 0;
  }
  if (!ok) {
    if (error)
      *error = Error::make(std::string(kCocoaErrorDomain), kValueCodecReadCorruptError,
                           "The data is not an encoded value, or is damaged.");
    return std::nullopt;
  }
  return out;
}

// Walks the value with the same depth limit and object test as Writer::write but builds no bytes;
// the two must change together, or this answer stops matching encode().
bool ValueCodec::canEncode(const Value& value) {
  struct Check {
    static bool ok(const Value& v, int depth) {
      if (depth > kMaxDepth || v.isObject()) return false;
      if (auto a = v.asArray())
        for (const Value& item : *a)
          if (!ok(item, depth + 1)) return false;
      if (auto d = v.asDictionary())
        for (const auto& [k, item] : *d)
          if (!ok(item, depth + 1)) return false;
      return true;
    }
  };
  return Check::ok(value, 0);
}

}  // namespace platform
