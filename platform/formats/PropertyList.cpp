#include "platform/formats/PropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/core/Calendar.h"
#include "platform/core/Format.h"
#include "platform/crypto/Base64.h"
#include "platform/files/FileManager.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

constexpr size_t kMaxDepth = 512;

ErrorPtr makeError(long code, std::string description) {
  return Error::make(std::string(kCocoaErrorDomain), code, std::move(description));
}

Value failRead(ErrorPtr* error, std::string description) {
  if (error) *error = makeError(PropertyList::kReadCorruptError, std::move(description));
  return Value();
}

// ---------------------------------------------------------------------------
// Dates as "2001-01-01T00:00:00Z".

// Nothing for a date the form cannot carry (not finite, or beyond the years 0 to 9999).
std::optional<std::string> isoDate(Date date) {
  auto c = gmtComponents(date);
  if (!c || c->year < 0 || c->year > 9999) return std::nullopt;
  return format("%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c->year), c->month, c->day, c->hour,
                c->minute, c->second);
}

std::optional<Date> parseISODate(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ (a leading "-" for years before 0 is not needed here)
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) {
    return std::nullopt;
  }
  size_t i = 10;
  if (i < s.size() && s[i] == 'T') {
    if (!num(11, 2, h) || s.size() < 20 || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
      return std::nullopt;
    }
    i = 19;
  }
  if (i < s.size() && s[i] == 'Z') ++i;
  if (i != s.size()) return std::nullopt;
  return dateFromGMTComponents({.year = y,
                                .month = static_cast<unsigned>(mo),
                                .day = static_cast<unsigned>(d),
                                .hour = static_cast<unsigned>(h),
                                .minute = static_cast<unsigned>(mi),
                                .second = static_cast<unsigned>(se)});
}

std::string realText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, end);
}

std::optional<double> parseReal(std::string_view s) {
  std::string lower = asciiLowercase(s);
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return HUGE_VAL;
  if (lower == "-inf" || lower == "-infinity") return -HUGE_VAL;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::nullopt;
  }
  return v;
}

std::optional<Number> parseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return Number(static_cast<long long>(0 - magnitude));
  }
  if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()))
    return Number(static_cast<unsigned long long>(magnitude));
  return Number(static_cast<long long>(magnitude));
}

// ---------------------------------------------------------------------------
// Binary reader.

class BinaryReader {
 public:
  BinaryReader(std::span<const uint8_t> b, ErrorPtr* error) : b_(b), error_(error) {}

  Value read() {
    if (b_.size() < 8 + 32) return fail("The binary property list is too short");
    const uint8_t* t = b_.data() + b_.size() - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    uint64_t count = be(t + 8, 8), top = be(t + 16, 8), tableOffset = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail("Bad binary trailer");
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

  Value object(uint64_t index, size_t depth) {
    if (failed_) return Value();
    if (index >= count_) return fail("Object reference out of range");
    if (cache_[index]) return *cache_[index];
    if (inProgress_[index]) return fail("The binary property list refers to itself");
    if (depth > kMaxDepth) return fail("The binary property list is nested too deeply");
    uint64_t offset = be(b_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    if (offset < 8 || offset >= tableOffset_) return fail("Object offset out of range");
    inProgress_[index] = true;
    Value v = parse(offset, depth);
    inProgress_[index] = false;
    if (!failed_) cache_[index] = v;
    return v;
  }

  Value parse(uint64_t at, size_t depth) {
    uint8_t marker = b_[at++];
    uint8_t high = marker >> 4, low = marker & 0x0F;
    switch (high) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        return fail("Unsupported object in binary property list");
      case 0x1: {
        if (low > 4) return fail("Bad integer");
        uint64_t n = uint64_t(1) << low;
        if (!inside(at, n)) return fail("Truncated integer");
        if (n == 16) {
          uint64_t hi = be(b_.data() + at, 8), lo = be(b_.data() + at + 8, 8);
          if (hi == 0) return Value(Number(static_cast<unsigned long long>(lo)));
          if (hi == ~uint64_t(0)) return Value(Number(static_cast<long long>(lo)));
          return fail("Integer out of range");
        }
        uint64_t v = be(b_.data() + at, n);
        if (n == 8) return Value(Number(static_cast<long long>(v)));
        return Value(Number(static_cast<long long>(v)));
      }
      case 0x2: {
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
      case 0x3: {
        if (low != 3 || !inside(at, 8)) return fail("Bad date");
        uint64_t bits = be(b_.data() + at, 8);
        double d;
        std::memcpy(&d, &bits, 8);
        if (!std::isfinite(d)) return fail("Bad date");
        return Value(Date::fromReferenceDate(d));
      }
      case 0x4: {
        uint64_t n;
        if (!count(at, low, n) || !inside(at, n)) return fail("Truncated data");
        return Value(Data(b_.data() + at, n));
      }
      case 0x5: {
        uint64_t n;
        if (!count(at, low, n) || !inside(at, n)) return fail("Truncated string");
        // ASCII by definition; other bytes are read as Latin-1.
        auto text = convertToUTF8(b_.subspan(at, n), kISOLatin1StringEncoding);
        return Value(std::move(*text));
      }
      case 0x6: {
        uint64_t n;
        if (!count(at, low, n) || n > tableOffset_ / 2 || !inside(at, n * 2)) return fail("Truncated string");
        auto text = convertToUTF8(b_.subspan(at, n * 2), kUTF16BigEndianStringEncoding);
        if (!text) return fail("Bad UTF-16 string");
        return Value(std::move(*text));
      }
      case 0x8: {
        uint64_t n = uint64_t(low) + 1;
        if (!inside(at, n)) return fail("Truncated UID");
        return Value(Dictionary{{"CF$UID", Value(Number(static_cast<long long>(be(b_.data() + at, n))))}});
      }
      case 0xA:
      case 0xC: {
        uint64_t n;
        if (!count(at, low, n) || n > tableOffset_ / refSize_ || !inside(at, n * refSize_)) {
          return fail("Truncated array");
        }
        ArrayBuilder items;
        items.reserve(n);
        for (uint64_t k = 0; k < n; ++k) {
          items.add(object(be(b_.data() + at + k * refSize_, refSize_), depth + 1));
          if (failed_) return Value();
        }
        return Value(items.build());
      }
      case 0xD: {
        uint64_t n;
        if (!count(at, low, n) || n > tableOffset_ / (2 * refSize_) || !inside(at, 2 * n * refSize_)) {
          return fail("Truncated dictionary");
        }
        DictionaryBuilder entries;
        entries.reserve(n);
        for (uint64_t k = 0; k < n; ++k) {
          Value key = object(be(b_.data() + at + k * refSize_, refSize_), depth + 1);
          if (failed_) return Value();
          if (!key.isString()) return fail("Dictionary key is not a string");
          Value value = object(be(b_.data() + at + (n + k) * refSize_, refSize_), depth + 1);
          if (failed_) return Value();
          entries.set(*key.asString(), std::move(value));
        }
        return Value(entries.build());
      }
      default: return fail("Unknown object in binary property list");
    }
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
    refSize_ = bytesFor(objects_.size() - 1);
    out_.assign({'b', 'p', 'l', 'i', 's', 't', '0', '0'});
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Value* v : objects_) {
      offsets.push_back(out_.size());
      emit(*v);
    }
    uint64_t tableOffset = out_.size();
    uint8_t offsetSize = bytesFor(tableOffset);
    for (uint64_t o : offsets) put(o, offsetSize);
    uint8_t trailer[32] = {};
    trailer[6] = offsetSize;
    trailer[7] = refSize_;
    out_.insert(out_.end(), trailer, trailer + 8);
    put(objects_.size(), 8);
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

  uint64_t indexOf(const Value& v) {
    if (auto s = v.asString()) return strings_.at(*s);
    if (v.isBoolean()) return v.boolValue() ? trueIndex_ : falseIndex_;
    return indexes_.at(&v);
  }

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
    if (n < 15) {
      out_.push_back(static_cast<uint8_t>(high << 4 | n));
    } else {
      out_.push_back(static_cast<uint8_t>(high << 4 | 0x0F));
      integer(n);
    }
  }

  void integer(uint64_t v) {
    uint8_t n = bytesFor(v);
    out_.push_back(static_cast<uint8_t>(0x10 | (n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3)));
    put(v, n);
  }

  void emit(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Boolean: out_.push_back(v.boolValue() ? 0x09 : 0x08); return;
      case Value::Kind::Number: {
        const Number& n = *v.asNumber();
        if (n.isInteger()) {
          if (n.isUnsignedInteger() && n.uint64Value() > uint64_t(std::numeric_limits<int64_t>::max())) {
            out_.push_back(0x14);
            put(0, 8);
            put(n.uint64Value(), 8);
          } else if (n.int64Value() < 0) {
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
          if (!units) units = convertFromUTF8("\xEF\xBF\xBD", kUTF16BigEndianStringEncoding);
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
        for (const auto& entry : d) put(strings_.at(entry.first), refSize_);
        for (const auto& entry : d) put(indexOf(entry.second), refSize_);
        return;
      }
      default: return;
    }
  }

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

// ---------------------------------------------------------------------------
// XML reader (libxml2 tree; no network, no entity loading, no DTD loading).

void initXML() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

bool isBlankText(const xmlNode* n) {
  if (n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE) return true;
  if (n->type != XML_TEXT_NODE) return false;
  for (const xmlChar* p = n->content; p && *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

std::string textOf(const xmlNode* n) {
  xmlChar* content = xmlNodeGetContent(n);
  std::string s = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return s;
}

class XMLReader {
 public:
  explicit XMLReader(ErrorPtr* error) : error_(error) {}

  Value read(std::span<const uint8_t> bytes) {
    initXML();
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      return fail("The property list is too large", 0);
    xmlDoc* doc = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr,
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      const xmlError* e = xmlGetLastError();
      return fail(
          format("The XML property list is malformed: %@",
                 e && e->message ? trimmingWhitespaceAndNewlines(e->message) : std::string_view("unknown error")),
          e ? e->line : 0);
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    Value v;
    if (!root) {
      v = fail("The XML property list is empty", 0);
    } else if (name(root) == "plist") {
      const xmlNode* only = nullptr;
      for (const xmlNode* c = root->children; c; c = c->next) {
        if (isBlankText(c)) continue;
        if (c->type != XML_ELEMENT_NODE || only) {
          only = nullptr;
          v = fail("A plist element holds one value", c->line);
          break;
        }
        only = c;
      }
      if (only)
        v = element(only, 0);
      else if (!failed_)
        v = fail("A plist element holds one value", root->line);
    } else {
      v = element(root, 0);
    }
    xmlFreeDoc(doc);
    return failed_ ? Value() : v;
  }

 private:
  static std::string_view name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

  Value fail(std::string why, long line) {
    if (!failed_ && error_) {
      *error_ = makeError(PropertyList::kReadCorruptError, line > 0 ? format("%@ at line %ld", why, line) : why);
    }
    failed_ = true;
    return Value();
  }

  bool onlyText(const xmlNode* n) {
    for (const xmlNode* c = n->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) return false;
    }
    return true;
  }

  Value element(const xmlNode* n, size_t depth) {
    if (failed_) return Value();
    if (depth > kMaxDepth) return fail("The property list is nested too deeply", n->line);
    std::string_view tag = name(n);
    if (tag == "dict") {
      DictionaryBuilder entries;
      const xmlNode* c = n->children;
      auto next = [&](const xmlNode* from) {
        while (from && isBlankText(from)) from = from->next;
        return from;
      };
      for (c = next(c); c; c = next(c->next)) {
        if (c->type != XML_ELEMENT_NODE || name(c) != "key" || !onlyText(c)) {
          return fail("Expected a key in a dict", c->line);
        }
        std::string key = textOf(c);
        const xmlNode* valueNode = next(c->next);
        if (!valueNode || valueNode->type != XML_ELEMENT_NODE) return fail("A key has no value", c->line);
        Value value = element(valueNode, depth + 1);
        if (failed_) return Value();
        entries.set(std::move(key), std::move(value));
        c = valueNode;
      }
      return Value(entries.build());
    }
    if (tag == "array") {
      ArrayBuilder items;
      for (const xmlNode* c = n->children; c; c = c->next) {
        if (isBlankText(c)) continue;
        if (c->type != XML_ELEMENT_NODE) return fail("Unexpected text in an array", c->line);
        items.add(element(c, depth + 1));
        if (failed_) return Value();
      }
      return Value(items.build());
    }
    if (tag == "true" || tag == "false") {
      for (const xmlNode* c = n->children; c; c = c->next)
        if (!isBlankText(c)) return fail("A boolean has no content", n->line);
      return Value(tag == "true");
    }
    if (!onlyText(n)) return fail(format("Unexpected element inside %@", tag), n->line);
    std::string text = textOf(n);
    if (tag == "string") return Value(std::move(text));
    std::string_view trimmed = trimmingWhitespaceAndNewlines(text);
    if (tag == "integer") {
      auto number = parseInteger(trimmed);
      if (!number) return fail(format("Bad integer \"%@\"", trimmed), n->line);
      return Value(*number);
    }
    if (tag == "real") {
      auto number = parseReal(trimmed);
      if (!number) return fail(format("Bad real \"%@\"", trimmed), n->line);
      return Value(*number);
    }
    if (tag == "date") {
      auto date = parseISODate(trimmed);
      if (!date) return fail(format("Bad date \"%@\"", trimmed), n->line);
      return Value(*date);
    }
    if (tag == "data") {
      std::string compact;
      for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
      auto data = base64Decode(compact);
      if (!data) return fail("Bad Base64 data", n->line);
      return Value(std::move(*data));
    }
    return fail(format("Unknown element %@", tag), n->line);
  }

  ErrorPtr* error_;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// XML writer.

bool appendEscaped(std::string& out, std::string_view s) {
  if (!isValidUTF8(s)) return false;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') return false;  // not allowed in XML
        out += c;
    }
  }
  return true;
}

bool writeXML(const Value& v, std::string& out, size_t depth, std::string& invalid) {
  if (depth > kMaxDepth) {
    invalid = "The property list is nested too deeply";
    return false;
  }
  std::string indent(depth, '\t');
  switch (v.kind()) {
    case Value::Kind::Boolean: out += indent + (v.boolValue() ? "<true/>\n" : "<false/>\n"); return true;
    case Value::Kind::Number: {
      const Number& n = *v.asNumber();
      if (n.isInteger()) {
        out += indent + "<integer>" + n.description() + "</integer>\n";
      } else {
        out += indent + "<real>" + realText(n.doubleValue()) + "</real>\n";
      }
      return true;
    }
    case Value::Kind::String:
      out += indent + "<string>";
      if (!appendEscaped(out, *v.asString())) {
        invalid = "A string holds characters XML cannot carry";
        return false;
      }
      out += "</string>\n";
      return true;
    case Value::Kind::Date: {
      auto text = isoDate(*v.asDate());
      if (!text) {
        invalid = "A date lies outside the years XML can carry";
        return false;
      }
      out += indent + "<date>" + *text + "</date>\n";
      return true;
    }
    case Value::Kind::Data: {
      out += indent + "<data>\n";
      std::string encoded = base64Encode(*v.asData(), {.lineLength = 76, .lineEnding = "\n"});
      size_t i = 0;
      while (i < encoded.size()) {
        size_t end = encoded.find('\n', i);
        if (end == std::string::npos) end = encoded.size();
        out += indent;
        out.append(encoded, i, end - i);
        out += '\n';
        i = end + 1;
      }
      out += indent + "</data>\n";
      return true;
    }
    case Value::Kind::Array:
      if (v.asArray()->empty()) {
        out += indent + "<array/>\n";
        return true;
      }
      out += indent + "<array>\n";
      for (const Value& item : *v.asArray())
        if (!writeXML(item, out, depth + 1, invalid)) return false;
      out += indent + "</array>\n";
      return true;
    case Value::Kind::Dictionary:
      if (v.asDictionary()->empty()) {
        out += indent + "<dict/>\n";
        return true;
      }
      out += indent + "<dict>\n";
      for (const auto& [key, value] : *v.asDictionary()) {
        out += indent + "\t<key>";
        if (!appendEscaped(out, key)) {
          invalid = "A key holds characters XML cannot carry";
          return false;
        }
        out += "</key>\n";
        if (!writeXML(value, out, depth + 1, invalid)) return false;
      }
      out += indent + "</dict>\n";
      return true;
    default:
      invalid = format("Property lists cannot hold %@", v.isNil() ? std::string("nil") : v.description());
      return false;
  }
}

// ---------------------------------------------------------------------------
// Old text form: { key = value; } ( a, b ) <0a0b> "quoted" unquoted, and the
// ".strings" form ("key" = "value"; with no braces).

class TextReader {
 public:
  TextReader(std::string_view s, ErrorPtr* error) : s_(s), error_(error) {}

  Value read() {
    skip();
    if (i_ == s_.size()) return Value(Dictionary());  // an empty strings table
    size_t start = i_;
    // A strings table starts with a key followed by "=" or ";".
    std::string key;
    if (string(key)) {
      skip();
      if (i_ < s_.size() && (s_[i_] == '=' || s_[i_] == ';')) {
        i_ = start;
        Value v = dictionaryBody(0, true);
        return failed_ ? Value() : v;
      }
    }
    if (failed_) return Value();
    i_ = start;
    Value v = value(0);
    skip();
    if (!failed_ && i_ != s_.size()) fail("Unexpected text after the value");
    return failed_ ? Value() : v;
  }

 private:
  Value fail(std::string why) {
    if (!failed_ && error_) {
      size_t line = 1;
      for (size_t k = 0; k < i_ && k < s_.size(); ++k)
        if (s_[k] == '\n') ++line;
      *error_ = makeError(PropertyList::kReadCorruptError, format("%@ at line %zu", why, line));
    }
    failed_ = true;
    return Value();
  }

  void skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (s_.substr(i_, 2) == "//") {
        size_t end = s_.find('\n', i_);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.substr(i_, 2) == "/*") {
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) {
          fail("Unterminated comment");
          i_ = s_.size();
          return;
        }
        i_ = end + 2;
      } else {
        return;
      }
    }
  }

  static bool unquotedChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A quoted or unquoted string; false (without an error) when none starts here.
  bool string(std::string& out) {
    out.clear();
    if (i_ >= s_.size()) return false;
    char q = s_[i_];
    if (q != '"' && q != '\'') {
      size_t b = i_;
      while (i_ < s_.size() && unquotedChar(s_[i_])) ++i_;
      out = s_.substr(b, i_ - b);
      return i_ > b;
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != q) {
      char c = s_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'U':
        case 'u': {
          char32_t cp = 0;
          int k = 0;
          for (; k < 4 && i_ < s_.size() && hex(s_[i_]) >= 0; ++k) cp = cp * 16 + static_cast<char32_t>(hex(s_[i_++]));
          if (k == 0) {
            fail("Bad \\U escape");
            return false;
          }
          // A surrogate pair written as two escapes.
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\U" && i_ + 6 <= s_.size()) {
            char32_t low = 0;
            bool ok = true;
            for (size_t m = 0; m < 4; ++m) {
              int h = hex(s_[i_ + 2 + m]);
              if (h < 0) ok = false;
              low = low * 16 + static_cast<char32_t>(h < 0 ? 0 : h);
            }
            if (ok && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUTF8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            for (int k = 0; k < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++k)
              v = v * 8 + (s_[i_++] - '0');
            appendUTF8(out, static_cast<char32_t>(v & 0xFF));
          } else {
            out += e;  // \" \\ \' and any other character stand for themselves
          }
      }
    }
    if (i_ >= s_.size()) {
      fail("Unterminated string");
      return false;
    }
    ++i_;
    return true;
  }

  Value dictionaryBody(size_t depth, bool topLevel) {
    DictionaryBuilder entries;
    for (;;) {
      skip();
      if (failed_) return Value();
      if (topLevel ? i_ == s_.size() : (i_ < s_.size() && s_[i_] == '}')) break;
      if (i_ == s_.size()) return fail("Unterminated dictionary");
      std::string key;
      if (!string(key)) return failed_ ? Value() : fail("Expected a key");
      skip();
      if (i_ < s_.size() && s_[i_] == ';') {  // "key"; stands for "key" = "key";
        ++i_;
        entries.set(key, Value(key));
        continue;
      }
      if (i_ >= s_.size() || s_[i_] != '=') return fail("Expected \"=\"");
      ++i_;
      skip();
      Value v = value(depth + 1);
      if (failed_) return Value();
      skip();
      if (i_ >= s_.size() || s_[i_] != ';') return fail("Expected \";\"");
      ++i_;
      entries.set(std::move(key), std::move(v));
    }
    return Value(entries.build());
  }

  Value value(size_t depth) {
    if (depth > kMaxDepth) return fail("The property list is nested too deeply");
    skip();
    if (failed_) return Value();
    if (i_ >= s_.size()) return fail("Expected a value");
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      Value v = dictionaryBody(depth, false);
      if (failed_) return Value();
      ++i_;  // '}'
      return v;
    }
    if (c == '(') {
      ++i_;
      ArrayBuilder items;
      skip();
      if (i_ < s_.size() && s_[i_] == ')') {
        ++i_;
        return Value(items.build());
      }
      for (;;) {
        items.add(value(depth + 1));
        if (failed_) return Value();
        skip();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          skip();
          if (i_ < s_.size() && s_[i_] == ')') {
            ++i_;
            break;
          }
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ')') {
          ++i_;
          break;
        }
        return fail("Expected \",\" or \")\"");
      }
      return Value(items.build());
    }
    if (c == '<') {
      ++i_;
      std::vector<uint8_t> bytes;
      int high = -1;
      while (i_ < s_.size() && s_[i_] != '>') {
        char d = s_[i_++];
        if (d == ' ' || d == '\t' || d == '\n' || d == '\r') continue;
        int h = hex(d);
        if (h < 0) return fail("Bad data");
        if (high < 0) {
          high = h;
        } else {
          bytes.push_back(static_cast<uint8_t>(high * 16 + h));
          high = -1;
        }
      }
      if (i_ >= s_.size() || high >= 0) return fail("Bad data");
      ++i_;
      return Value(Data(std::move(bytes)));
    }
    std::string text;
    if (!string(text)) return failed_ ? Value() : fail("Expected a value");
    return Value(std::move(text));
  }

  std::string_view s_;
  size_t i_ = 0;
  ErrorPtr* error_;
  bool failed_ = false;
};

}  // namespace

Value PropertyList::read(std::span<const uint8_t> bytes, PropertyListFormat* format, ErrorPtr* error) {
  std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (raw.starts_with("bplist")) {
    if (!raw.starts_with("bplist00")) {
      if (error) *error = makeError(kReadUnknownVersionError, "Unknown binary property list version");
      return Value();
    }
    if (format) *format = PropertyListFormat::Binary;
    return BinaryReader(bytes, error).read();
  }
  // Text forms: find the first significant character, through a byte-order mark.
  std::optional<std::string> converted;
  std::string_view text = raw;
  if (raw.starts_with("\xFE\xFF") || raw.starts_with("\xFF\xFE")) {
    converted = convertToUTF8(bytes, kUTF16StringEncoding);
    if (!converted) return failRead(error, "The property list is not valid UTF-16");
    text = *converted;
  } else if (raw.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  std::string_view lead = trimmingWhitespaceAndNewlines(text.substr(0, std::min<size_t>(text.size(), 64)));
  if (lead.starts_with("<?xml") || lead.starts_with("<plist") || lead.starts_with("<!")) {
    if (format) *format = PropertyListFormat::XML;
    return XMLReader(error).read(bytes);
  }
  if (!converted && !isValidUTF8(text)) return failRead(error, "The property list is not valid UTF-8");
  if (format) *format = PropertyListFormat::OpenStep;
  return TextReader(text, error).read();
}

std::optional<Data> PropertyList::write(const Value& value, PropertyListFormat format, ErrorPtr* error) {
  if (format == PropertyListFormat::Binary) return BinaryWriter().write(value, error);
  if (format != PropertyListFormat::XML) {
    if (error) *error = makeError(kWriteInvalidError, "Property lists are written as XML or binary");
    return std::nullopt;
  }
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  std::string invalid;
  if (!writeXML(value, out, 0, invalid)) {
    if (error) *error = makeError(kWriteInvalidError, invalid);
    return std::nullopt;
  }
  out += "</plist>\n";
  return Data::fromString(out);
}

Value PropertyList::readFile(const std::string& path, PropertyListFormat* format, ErrorPtr* error) {
  auto data = FileManager::contentsOfFile(path, error);
  if (!data) return Value();
  return read(data->span(), format, error);
}

bool PropertyList::writeFile(const Value& value, const std::string& path, PropertyListFormat format, bool atomically,
                             ErrorPtr* error) {
  auto data = write(value, format, error);
  return data && FileManager::writeFile(path, *data, atomically, error);
}

bool PropertyList::isValid(const Value& value) { return BinaryWriter().write(value, nullptr).has_value(); }

}  // namespace platform
