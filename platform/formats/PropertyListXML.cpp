/*
 * Reads and writes property lists as XML. For reading, libxml2 builds a tree and element() walks
 * it recursively, choosing by tag name and converting the text of leaves; the first failure sets
 * failed_, and the levels above then return empty Values. For writing, appendXML() recurses over
 * the value and appends to one string, returning false with a reason when something has no XML
 * form. The text made by isoDate() and realText() is in forms that parseISODate() and parseReal()
 * accept.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "platform/core/Calendar.h"
#include "platform/core/Format.h"
#include "platform/crypto/Base64.h"
#include "platform/formats/PropertyList.h"
#include "platform/formats/internal/PropertyListCodec.h"
#include "platform/text/MarkupEscaping.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/Unicode.h"

namespace platform::plist {

namespace {

// ---------------------------------------------------------------------------
// Dates as "2001-01-01T00:00:00Z".

// Nothing for a date the form cannot carry (not finite, or beyond the years 0 to 9999).
std::optional<std::string> isoDate(Date date) {
  auto c = gmtComponents(date);
  if (!c || c->year < 0 || c->year > 9999) return std::nullopt;
  // The form has whole seconds only, so a fraction of a second is not written.
  return format("%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c->year), c->month, c->day, c->hour,
                c->minute, c->second);
}

std::optional<Date> parseISODate(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SSZ (a leading "-" for years before 0 is not needed here)
  auto num = [&](size_t at, size_t n, int& out) {
    // The bounds are checked before any character is read, so a short text gives false instead of
    // an access past its end.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The length test stands before s[4] and s[7] are read. Only digits and separators are checked
  // in this function; a month of 13 would go on to dateFromGMTComponents().
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d)) {
    return std::nullopt;
  }
  // A date alone means midnight, with or without a Z. With a time the Z is required: at least 20
  // characters are demanded, i becomes 19, and the final length test passes only if a Z stands
  // there as the last character.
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
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which is far shorter than the buffer.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, end);
}

std::optional<double> parseReal(std::string_view s) {
  std::string lower = asciiLowercase(s);
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "+inf" || lower == "infinity" || lower == "+infinity") return HUGE_VAL;
  if (lower == "-inf" || lower == "-infinity") return -HUGE_VAL;
  // from_chars accepts a leading minus but no plus. It must also consume the whole text below, so
  // 1.5x is refused.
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
  // For "0x" with no digits the base stays 10; from_chars then stops at the x and the text is
  // refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative) {
    // The magnitude may be 2^63, one more than the largest positive value. 0 - magnitude wraps to
    // the two's complement pattern: for 5 it is 2^64 - 5, which converts to -5.
    if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return Number(static_cast<long long>(0 - magnitude));
  }
  // Values from 2^63 up do not fit long long and are kept as unsigned; smaller ones are signed.
  if (magnitude > uint64_t(std::numeric_limits<int64_t>::max()))
    return Number(static_cast<unsigned long long>(magnitude));
  return Number(static_cast<long long>(magnitude));
}

// ---------------------------------------------------------------------------
// XML reader (libxml2 tree; no network, no entity loading, no DTD loading).

void initXML() {
  // call_once lets several threads make their first read at the same time, with one of them doing
  // the setup while the others wait.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

bool isBlankText(const xmlNode* n) {
  // Comments and processing instructions are skipped like white space. A CDATA section is a
  // different node type, so it is never blank, even if it holds only spaces.
  if (n->type == XML_COMMENT_NODE || n->type == XML_PI_NODE) return true;
  if (n->type != XML_TEXT_NODE) return false;
  for (const xmlChar* p = n->content; p && *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

std::string textOf(const xmlNode* n) {
  xmlChar* content = xmlNodeGetContent(n);
  std::string s = content ? reinterpret_cast<const char*>(content) : "";
  // xmlNodeGetContent returns a newly allocated copy, which must be released with libxml2's own
  // function. It gathers the text of everything below the node, so callers first make sure with
  // onlyText() that no elements are nested there.
  xmlFree(content);
  return s;
}

class XMLReader {
 public:
  explicit XMLReader(ErrorPtr* error) : error_(error) {}

  Value read(std::span<const uint8_t> bytes) {
    initXML();
    // xmlReadMemory takes the length as an int, so a larger size must be refused before the cast.
    if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      return fail("The property list is too large", 0);
    xmlDoc* doc = xmlReadMemory(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr,
                                nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      // The parse flags keep libxml2 from printing its messages, so the reason is fetched from its
      // last error.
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
      // Ends up as the single value element. A second element or stray text clears it again with
      // the error already set, which is how the test after the loop tells that case from an empty
      // plist.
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
      // A root with another name is taken as the value itself, so the plist element is optional.
      v = element(root, 0);
    }
    // The tree must live until here because element() reads names, text and line numbers from it;
    // the finished Value holds its own copies.
    xmlFreeDoc(doc);
    return failed_ ? Value() : v;
  }

 private:
  static std::string_view name(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

  Value fail(const std::string& why, long line) {
    // Only the first error is reported. A line of 0 means that no position is known, and the
    // message then stands alone.
    if (!failed_ && error_) {
      *error_ = makeError(PropertyList::kReadCorruptError, line > 0 ? format("%@ at line %ld", why, line) : why);
    }
    failed_ = true;
    return Value();
  }

  bool onlyText(const xmlNode* n) {
    // Without this test nested text would run together: a string element holding a and an inner
    // element with c would read as ac.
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
      // Each round takes a key and the element after it. c is set to that value at the end, so the
      // loop step moves on to the next key.
      for (c = next(c); c; c = next(c->next)) {
        if (c->type != XML_ELEMENT_NODE || name(c) != "key" || !onlyText(c)) {
          return fail("Expected a key in a dict", c->line);
        }
        std::string key = textOf(c);
        const xmlNode* valueNode = next(c->next);
        if (!valueNode || valueNode->type != XML_ELEMENT_NODE) return fail("A key has no value", c->line);
        // A second key standing in place of the value is refused inside this call, since a key is
        // no value element.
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
      // White space and comments are allowed inside, so a boolean may be written with separate
      // opening and closing tags.
      for (const xmlNode* c = n->children; c; c = c->next)
        if (!isBlankText(c)) return fail("A boolean has no content", n->line);
      return Value(tag == "true");
    }
    if (!onlyText(n)) return fail(format("Unexpected element inside %@", tag), n->line);
    std::string text = textOf(n);
    // A string keeps its white space, so it returns before the trimming. trimmed below is a view
    // into text, which therefore must not be moved from or changed while trimmed is in use.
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
      // The writer wraps and indents Base64, so white space is taken out before decoding.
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
  // All checks run before the first append, so a refused text adds nothing to out.
  if (!isValidUTF8(s)) return false;
  // U+FFFE and U+FFFF are no XML characters either (a reader refuses them).
  if (s.find("\xEF\xBF\xBE") != std::string_view::npos || s.find("\xEF\xBF\xBF") != std::string_view::npos)
    return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
      return false;  // not allowed in XML
  // A carriage return as a reference, which a reader keeps (it turns a bare one into a line feed).
  for (size_t start = 0;;) {
    // For a, carriage return, b the rounds append a, the reference and then b; a text without a
    // carriage return goes out in one piece.
    const size_t cr = s.find('\r', start);
    appendEscapingMarkup(out, s.substr(start, cr == std::string_view::npos ? cr : cr - start));
    if (cr == std::string_view::npos) break;
    out += "&#13;";
    start = cr + 1;
  }
  return true;
}

// When this returns false, out keeps what was written so far, including tags left open, so the
// caller must discard it as writeXML() does. depth sets the number of tabs as well as the nesting
// limit.
bool appendXML(const Value& v, std::string& out, size_t depth, std::string& invalid) {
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
      if (!appendEscaped(out, v.stringView())) {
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
      // The encoder breaks the text every 76 characters and the loop puts the indent before each
      // line: 100 bytes encode to 136 characters, written as lines of 76 and 60. Empty data adds
      // no line between the tags.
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
      // An empty container takes the short tag, which element() reads back as empty because the
      // node has no children.
      if (v.asArray()->empty()) {
        out += indent + "<array/>\n";
        return true;
      }
      out += indent + "<array>\n";
      for (const Value& item : *v.asArray())
        if (!appendXML(item, out, depth + 1, invalid)) return false;
      out += indent + "</array>\n";
      return true;
    case Value::Kind::Dictionary:
      if (v.asDictionary()->empty()) {
        out += indent + "<dict/>\n";
        return true;
      }
      out += indent + "<dict>\n";
      for (const auto& [key, value] : *v.asDictionary()) {
        // A key stands one tab deeper than its dict, level with its value, which is written at
        // depth + 1.
        out += indent + "\t<key>";
        if (!appendEscaped(out, key)) {
          invalid = "A key holds characters XML cannot carry";
          return false;
        }
        out += "</key>\n";
        if (!appendXML(value, out, depth + 1, invalid)) return false;
      }
      out += indent + "</dict>\n";
      return true;
    default:
      // Nil, Null and Object values arrive here, the same kinds that the binary writer refuses.
      invalid = format("Property lists cannot hold %@", v.isNil() ? std::string("nil") : v.description());
      return false;
  }
}

}  // namespace

Value readXML(std::span<const uint8_t> bytes, ErrorPtr* error) { return XMLReader(error).read(bytes); }

std::optional<Data> writeXML(const Value& value, ErrorPtr* error) {
  // The top value is written at depth 0, without indent, and becomes the one child that
  // XMLReader::read() expects in a plist element.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n";
  std::string invalid;
  if (!appendXML(value, out, 0, invalid)) {
    if (error) *error = makeError(PropertyList::kWriteInvalidError, invalid);
    return std::nullopt;
  }
  out += "</plist>\n";
  return Data::fromString(out);
}

}  // namespace platform::plist
