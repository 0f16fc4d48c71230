/*
 * Parses the old text form of property lists from a string view. read() decides between a strings
 * table without braces and an ordinary value; dictionaryBody() and value() then descend through
 * the nesting, with string() reading keys and plain text. They share the position i_, which moves
 * forward as text is consumed, and the flag failed_. After a failure empty Values are handed back,
 * so callers test failed_ before using a result.
 */
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/Utf8.h"
#include "platform/formats/PropertyList.h"
#include "platform/formats/internal/PropertyListCodec.h"

namespace platform::plist {

namespace {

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
    // A string followed by "=" or ";" can only begin a table entry. Either way i_ goes back to
    // start and the text is parsed again, as a table or as a value; a lone word such as hello
    // becomes a string.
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
  Value fail(std::string_view why) {
    // Only the first error is kept. Its line is counted from the newlines before i_, so i_ must
    // still stand at the trouble when this is called.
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
    // A false result has two meanings, which callers separate by failed_: no string starts here,
    // or a bad escape or a missing quote was reported. An empty quoted string gives true with out
    // empty.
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
          // One to four hex digits are taken, so \U41 before a character that is no hex digit is
          // the letter A.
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
              // For D83D followed by DE00 this gives, in hex, 10000 + F400 + 200 = 1F600. i_
              // passes the second escape only for a valid pair; otherwise that escape is read on
              // its own in the next round.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i_ += 6;
            }
          }
          // A surrogate left alone has no UTF-8 form, so U+FFFD takes its place.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUTF8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            // Up to three octal digits name a code point, cut to 8 bits: \351 is 3 * 64 + 5 * 8 +
            // 1 = 233, appended as the UTF-8 of U+00E9.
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

  // Reads entries up to the end of the text at top level, otherwise up to the closing brace, which
  // is left for value() to step over. Each entry needs its semicolon, the last one included.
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
    // Nested containers recurse through here, so this limit bounds the stack that deep input can
    // use.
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
          // A closing parenthesis may directly follow a comma, so ( a, b, ) has two items.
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
      // The first digit of a byte still waiting for its second, or -1. For 0a, high becomes 0 and
      // then 0 * 16 + 10 is stored. White space may separate the digits, but one left over at the
      // end is refused.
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
    // Numbers have no form of their own here: 42 becomes the string "42".
    return Value(std::move(text));
  }

  std::string_view s_;
  size_t i_ = 0;
  ErrorPtr* error_;
  bool failed_ = false;
};

}  // namespace

Value readText(std::string_view text, ErrorPtr* error) { return TextReader(text, error).read(); }

}  // namespace platform::plist
