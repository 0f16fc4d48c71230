/*
 * Reads and writes property lists in the binary form: an 8-byte header, the objects, a table of
 * their offsets and a 32-byte trailer. Reading starts at the trailer; object() turns an index into
 * an offset and parse() decodes the bytes there, coming back to object() for the members of
 * containers. Writing has two steps: collect() walks the tree and numbers what must be stored,
 * then emit() encodes the objects in that order, looking up references with indexOf(). Both
 * classes hold the state of one call, so readBinary() and writeBinary() make a new one each time.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/core/Format.h"
#include "platform/formats/PropertyList.h"
#include "platform/formats/internal/PropertyListCodec.h"
#include "platform/text/StringEncoding.h"

namespace platform::plist {

namespace {

// ---------------------------------------------------------------------------
// Binary reader.

class BinaryReader {
 public:
  BinaryReader(std::span<const uint8_t> b, ErrorPtr* error) : b_(b), error_(error) {}

  Value read() {
    if (b_.size() < 8 + 32) return fail("The binary property list is too short");
    // The trailer holds the two field widths at bytes 6 and 7, then the object count, the index of
    // the top object and the offset of the table as 8-byte big-endian numbers.
    const uint8_t* t = b_.data() + b_.size() - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    uint64_t count = be(t + 8, 8), top = be(t + 16, 8), tableOffset = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail("Bad binary trailer");
    // The table must fit between header and trailer. Dividing avoids a product that could overflow
    // for a huge count, and it also limits the two vectors below by the input size: with 100
    // bytes, a table at 60 and 1-byte offsets, end is 68 and at most 8 objects pass.
    uint64_t end = b_.size() - 32;
    if (count == 0 || top >= count || tableOffset < 8 || tableOffset >= end ||
        count > (end - tableOffset) / offsetSize_) {
      return fail("Bad binary trailer");
    }
    count_ = count;
    tableOffset_ = tableOffset;
    cache_.assign(count, std::nullopt);
    inProgress_.assign(count, false);
    Value v = object(top, 0);
    return failed_ ? Value() : v;
  }

 private:
  Value fail(std::string why) {
    if (!failed_ && error_) *error_ = makeError(PropertyList::kReadCorruptError, std::move(why));
    failed_ = true;
    return Value();
  }

  static uint64_t be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }

  // Bytes [at, at + n) lie inside the object area.
  bool inside(uint64_t at, uint64_t n) const { return at <= tableOffset_ && n <= tableOffset_ - at; }

  // Reads a length. A low nibble of 0 to 14 is the length itself; 15 says that an integer object
  // follows. For 5F 10 14, at points to the 10, out becomes 20 and at advances by 2. The result is
  // not compared with the object area here, so callers must do that.
  bool count(uint64_t& at, uint8_t low, uint64_t& out) {
    if (low != 0x0F) {
      out = low;
      return true;
    }
    if (!inside(at, 1)) return false;
    uint8_t marker = b_[at];
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) return false;
    uint64_t n = uint64_t(1) << (marker & 0x0F);
    if (!inside(at + 1, n)) return false;
    out = be(b_.data() + at + 1, n);
    at += 1 + n;
    return true;
  }

  // An object that several containers refer to is decoded once and then comes from cache_.
  // inProgress_ is set while an object and its members are being read, so meeting the same index
  // again during that time means a cycle.
  Value object(uint64_t index, size_t depth) {
    if (failed_) return Value();
    if (index >= count_) return fail("Object reference out of range");
    if (cache_[index]) return *cache_[index];
    if (inProgress_[index]) return fail("The binary property list refers to itself");
    if (depth > kMaxDepth) return fail("The binary property list is nested too deeply");
    // read() checked that count_ entries fit in the table, so an index below count_ keeps this
    // access in bounds.
    uint64_t offset = be(b_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= tableOffset_) return fail("Object offset out of range");
    inProgress_[index] = true;
    Value v = parse(offset, depth);
    inProgress_[index] = false;
    if (!failed_) cache_[index] = v;
    return v;
  }

  // The object at the offset, by its marker byte.
  Value parse(uint64_t at, size_t depth) {
    // The high nibble selects the type and the low one carries a size or length: D3 is a
    // dictionary of three pairs.
    uint8_t marker = b_[at++];
    uint8_t low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return fail("Unsupported object in binary property list");
      case 0x1: return integer(at, low);
      case 0x2: return real(at, low);
      case 0x3: return date(at, low);
      case 0x4: return data(at, low);
      case 0x5: return latin1String(at, low);
      case 0x6: return utf16String(at, low);
      case 0x8: return uid(at, low);
      case 0xA:
      case 0xC: return array(at, low, depth);
      case 0xD: return dictionary(at, low, depth);
      default: return fail("Unknown object in binary property list");
    }
  }

  // An integer of 1, 2, 4, 8 or 16 bytes (2^low).
  Value integer(uint64_t at, uint8_t low) {
    if (low > 4) return fail("Bad integer");
    uint64_t n = uint64_t(1) << low;
    if (!inside(at, n)) return fail("Truncated integer");
    if (n == 16) {
      uint64_t hi = be(b_.data() + at, 8), lo = be(b_.data() + at + 8, 8);
      if (hi == 0) return Value(Number(static_cast<unsigned long long>(lo)));
      if (hi == ~uint64_t(0)) return Value(Number(static_cast<long long>(lo)));
      return fail("Integer out of range");
    }
    // One, two and four bytes are zero-extended and so never negative, while eight bytes are taken
    // as two's complement. 10 FF reads as 255, but 13 followed by eight FF bytes reads as -1.
    return Value(Number(static_cast<long long>(be(b_.data() + at, n))));
  }

  Value real(uint64_t at, uint8_t low) {
    if (low == 2 && inside(at, 4)) {
      uint32_t bits = static_cast<uint32_t>(be(b_.data() + at, 4));
      float f;
      std::memcpy(&f, &bits, 4);
      return Value(Number(f));
    }
    if (low == 3 && inside(at, 8)) {
      uint64_t bits = be(b_.data() + at, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      return Value(Number(d));
    }
    return fail("Bad real");
  }

  Value date(uint64_t at, uint8_t low) {
    if (low != 3 || !inside(at, 8)) return fail("Bad date");
    uint64_t bits = be(b_.data() + at, 8);
    double d;
    std::memcpy(&d, &bits, 8);
    // NaN and the infinities name no time; collect() refuses them when writing, too.
    if (!std::isfinite(d)) return fail("Bad date");
    return Value(Date::fromReferenceDate(d));
  }

  Value data(uint64_t at, uint8_t low) {
    uint64_t n;
    if (!count(at, low, n) || !inside(at, n)) return fail("Truncated data");
    return Value(Data(b_.data() + at, n));
  }

  Value latin1String(uint64_t at, uint8_t low) {
    uint64_t n;
    if (!count(at, low, n) || !inside(at, n)) return fail("Truncated string");
    // ASCII by definition; other bytes are read as Latin-1.
    auto text = convertToUTF8(b_.subspan(at, n), kISOLatin1StringEncoding);
    return Value(std::move(*text));
  }

  Value utf16String(uint64_t at, uint8_t low) {
    uint64_t n;
    // n counts 16-bit units. The division comes before n * 2 because a length of 2^63 would wrap
    // to 0 and pass inside().
    if (!count(at, low, n) || n > tableOffset_ / 2 || !inside(at, n * 2)) return fail("Truncated string");
    auto text = convertToUTF8(b_.subspan(at, n * 2), kUTF16BigEndianStringEncoding);
    if (!text) return fail("Bad UTF-16 string");
    return Value(std::move(*text));
  }

  Value uid(uint64_t at, uint8_t low) {
    uint64_t n = uint64_t(low) + 1;
    if (!inside(at, n)) return fail("Truncated UID");
    // A UID becomes a dictionary with the single key CF$UID, which the writer stores as an
    // ordinary dictionary.
    return Value(Dictionary{{"CF$UID", Value(Number(static_cast<long long>(be(b_.data() + at, n))))}});
  }

  // The reference to an object at position k of a list of references.
  uint64_t reference(uint64_t at, uint64_t k) const { return be(b_.data() + at + k * refSize_, refSize_); }

  Value array(uint64_t at, uint8_t low, size_t depth) {
    uint64_t n;
    // Limiting n first keeps n * refSize_ from overflowing, and keeps reserve() from being asked
    // for more items than the object area has room for.
    if (!count(at, low, n) || n > tableOffset_ / refSize_ || !inside(at, n * refSize_)) {
      return fail("Truncated array");
    }
    ArrayBuilder items;
    items.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
      items.add(object(reference(at, k), depth + 1));
      if (failed_) return Value();
    }
    return Value(items.build());
  }

  Value dictionary(uint64_t at, uint8_t low, size_t depth) {
    uint64_t n;
    // All key references come first, then all values: with n = 2 and 1-byte references the keys
    // are at +0 and +1, their values at +2 and +3.
    if (!count(at, low, n) || n > tableOffset_ / (uint64_t{2} * refSize_) || !inside(at, 2 * n * refSize_)) {
      return fail("Truncated dictionary");
    }
    DictionaryBuilder entries;
    entries.reserve(n);
    for (uint64_t k = 0; k < n; ++k) {
      Value key = object(reference(at, k), depth + 1);
      if (failed_) return Value();
      if (!key.isString()) return fail("Dictionary key is not a string");
      Value value = object(reference(at, n + k), depth + 1);
      if (failed_) return Value();
      entries.set(*key.asString(), std::move(value));
    }
    return Value(entries.build());
  }

  std::span<const uint8_t> b_;
  ErrorPtr* error_;
  bool failed_ = false;
  uint8_t offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0, tableOffset_ = 0;
  std::vector<std::optional<Value>> cache_;
  std::vector<bool> inProgress_;
};

// ---------------------------------------------------------------------------
// Binary writer.

class BinaryWriter {
 public:
  std::optional<Data> write(const Value& root, ErrorPtr* error) {
    // Pass 1: number the objects (texts are shared), so that reference sizes are known.
    if (!collect(root, 0)) {
      if (error) *error = makeError(PropertyList::kWriteInvalidError, invalid_);
      return std::nullopt;
    }
    // The largest index is one below the count, so 256 objects still fit 1-byte references.
    refSize_ = bytesFor(objects_.size() - 1);
    out_.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Value* v : objects_) {
      offsets.push_back(out_.size());
      emit(*v);
    }
    uint64_t tableOffset = out_.size();
    // Every object starts before the table, so a width that holds tableOffset holds each offset as
    // well.
    uint8_t offsetSize = bytesFor(tableOffset);
    for (uint64_t o : offsets) put(o, offsetSize);
    uint8_t trailer[32] = {};
    trailer[6] = offsetSize;
    trailer[7] = refSize_;
    out_.insert(out_.end(), trailer, trailer + 8);
    put(objects_.size(), 8);
    // The top object is index 0, because collect() adds the root before anything else.
    put(0, 8);
    put(tableOffset, 8);
    return Data(std::move(out_));
  }

 private:
  static uint8_t bytesFor(uint64_t max) {
    if (max < (1u << 8)) return 1;
    if (max < (1u << 16)) return 2;
    if (max < (uint64_t(1) << 32)) return 4;
    return 8;
  }

  // Must use the same key as add(): strings by content, booleans by value, the rest by address.
  // The addresses have to stay the same between collect() and emit(), or at() throws.
  uint64_t indexOf(const Value& v) {
    if (auto s = v.asString()) return strings_.at(*s);
    if (v.isBoolean()) return v.boolValue() ? trueIndex_ : falseIndex_;
    return indexes_.at(&v);
  }

  // Gives v the next index unless it already has one. Equal strings share one object, but equal
  // numbers at different addresses are stored separately. The result is false only for a value,
  // neither string nor boolean, whose address was seen before; collect() uses that to skip a
  // container it has already walked.
  bool add(const Value& v) {
    if (auto s = v.asString()) {
      if (strings_.count(*s)) return true;
      strings_.emplace(*s, objects_.size());
    } else if (v.isBoolean()) {
      uint64_t& slot = v.boolValue() ? trueIndex_ : falseIndex_;
      if (slot != kNone) return true;
      slot = objects_.size();
    } else {
      // The same element of a shared container is reached once.
      if (!indexes_.emplace(&v, objects_.size()).second) return false;
    }
    objects_.push_back(&v);
    return true;
  }

  bool collect(const Value& v, size_t depth) {
    if (depth > kMaxDepth) {
      invalid_ = "The property list is nested too deeply";
      return false;
    }
    switch (v.kind()) {
      case Value::Kind::Nil:
      case Value::Kind::Null:
      case Value::Kind::Object:
        invalid_ = format("Property lists cannot hold %@", v.isNil() ? std::string("nil") : v.description());
        return false;
      case Value::Kind::Date:
        if (!std::isfinite(v.asDate()->secondsSince1970())) {
          invalid_ = "A date is not a finite time";
          return false;
        }
        add(v);
        return true;
      case Value::Kind::Array:
        if (!add(v)) return true;
        for (const Value& item : *v.asArray())
          if (!collect(item, depth + 1)) return false;
        return true;
      case Value::Kind::Dictionary:
        if (!add(v)) return true;
        for (const auto& [key, value] : *v.asDictionary()) {
          if (!strings_.count(key)) {
            // objects_ holds raw pointers and a key is a plain string, so a Value is made for it
            // here. The unique_ptr keeps its address fixed while the vector grows. A key equal to
            // a string already numbered uses that object instead.
            keyValues_.push_back(std::make_unique<Value>(key));
            add(*keyValues_.back());
          }
          if (!collect(value, depth + 1)) return false;
        }
        return true;
      default: add(v); return true;
    }
  }

  void put(uint64_t v, size_t n) {
    for (size_t i = n; i-- > 0;) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  void header(uint8_t high, uint64_t n) {
    // Fifteen marks a separate length, so a length of 15 itself needs the long form: a
    // 15-character ASCII string starts with 5F 10 0F.
    if (n < 15) {
      out_.push_back(static_cast<uint8_t>(high << 4 | n));
    } else {
      out_.push_back(static_cast<uint8_t>(high << 4 | 0x0F));
      integer(n);
    }
  }

  void integer(uint64_t v) {
    uint8_t n = bytesFor(v);
    // The low nibble is the power of two of the byte count: 300 needs two bytes and becomes 11 01
    // 2C.
    out_.push_back(static_cast<uint8_t>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
    put(v, n);
  }

  void emit(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Boolean: out_.push_back(v.boolValue() ? 0x09 : 0x08); return;
      case Value::Kind::Number: {
        const Number& n = *v.asNumber();
        if (n.isInteger()) {
          // Tested first because a value above the int64_t maximum has no signed form. The zero
          // high half makes the reader return it as unsigned.
          if (n.isUnsignedInteger() && n.uint64Value() > uint64_t(std::numeric_limits<int64_t>::max())) {
            out_.push_back(0x14);
            put(0, 8);
            put(n.uint64Value(), 8);
          } else if (n.int64Value() < 0) {
            // Negative values take eight bytes however small they are, since the reader
            // zero-extends shorter ones: -1 in one byte would come back as 255.
            out_.push_back(0x13);
            put(static_cast<uint64_t>(n.int64Value()), 8);
          } else {
            uint64_t u = static_cast<uint64_t>(n.int64Value());
            if (u > 0xFFFFFFFFu) {
              out_.push_back(0x13);
              put(u, 8);
            } else {
              integer(u);
            }
          }
        } else if (n.type() == Number::Type::Float) {
          float f = static_cast<float>(n.doubleValue());
          uint32_t bits;
          std::memcpy(&bits, &f, 4);
          out_.push_back(0x22);
          put(bits, 4);
        } else {
          double d = n.doubleValue();
          uint64_t bits;
          std::memcpy(&bits, &d, 8);
          out_.push_back(0x23);
          put(bits, 8);
        }
        return;
      }
      case Value::Kind::Date: {
        double d = v.asDate()->secondsSinceReferenceDate();
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        out_.push_back(0x33);
        put(bits, 8);
        return;
      }
      case Value::Kind::Data: {
        const Data& d = *v.asData();
        header(0x4, d.size());
        out_.insert(out_.end(), d.bytes(), d.bytes() + d.size());
        return;
      }
      case Value::Kind::String: {
        const std::string& s = *v.asString();
        bool ascii = true;
        for (char c : s)
          if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        if (ascii) {
          header(0x5, s.size());
          out_.insert(out_.end(), s.begin(), s.end());
        } else {
          auto units = convertFromUTF8(s, kUTF16BigEndianStringEncoding);
          // Text that cannot be converted is replaced as a whole by the single character U+FFFD,
          // so the object numbered earlier still gets its bytes.
          if (!units) units = convertFromUTF8("\xEF\xBF\xBD", kUTF16BigEndianStringEncoding);
          // The length counts 16-bit units, not bytes: U+00E9 alone is written as 61 00 E9.
          header(0x6, units->size() / 2);
          out_.insert(out_.end(), units->begin(), units->end());
        }
        return;
      }
      case Value::Kind::Array: {
        const Array& a = *v.asArray();
        header(0xA, a.size());
        for (const Value& item : a) put(indexOf(item), refSize_);
        return;
      }
      case Value::Kind::Dictionary: {
        const Dictionary& d = *v.asDictionary();
        header(0xD, d.size());
        // Both loops must visit the entries in the same order, because the reader pairs key k with
        // value k.
        for (const auto& entry : d) put(strings_.at(entry.first), refSize_);
        for (const auto& entry : d) put(indexOf(entry.second), refSize_);
        return;
      }
      // Nil, Null and Object do not get here, as collect() refuses them.
      default: return;
    }
  }

  // Marks a boolean that has no index yet.
  static constexpr uint64_t kNone = ~uint64_t(0);
  std::vector<const Value*> objects_;
  std::unordered_map<std::string, uint64_t> strings_;
  std::unordered_map<const Value*, uint64_t> indexes_;
  std::vector<std::unique_ptr<Value>> keyValues_;
  uint64_t trueIndex_ = kNone, falseIndex_ = kNone;
  uint8_t refSize_ = 1;
  std::vector<uint8_t> out_;
  std::string invalid_;
};

}  // namespace

Value readBinary(std::span<const uint8_t> bytes, ErrorPtr* error) { return BinaryReader(bytes, error).read(); }

std::optional<Data> writeBinary(const Value& value, ErrorPtr* error) { return BinaryWriter().write(value, error); }

}  // namespace platform::plist
