/*
 * Expands printf-style text into a string from a list of FormatArg values. vformat and
 * vformatChecked both run formatImpl, which copies plain text, has parseSpec read each conversion
 * into a Spec, takes the argument from an ArgumentCursor and hands both to appendConversion. That
 * picks a formatter by conversion letter and pads the result to the width. A problem found on the
 * way clears one shared `ok` flag while the text is still built; vformat ignores the flag and
 * vformatChecked turns it into nullopt. formatArgumentCount runs the same parser without
 * formatting.
 */
#include "platform/core/Format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "platform/core/Utf8.h"

namespace platform {

FormatArg& FormatArg::operator=(const FormatArg& other) {
  if (this == &other) return *this;
  kind_ = other.kind_;
  u_ = other.u_;
  text_ = other.text_;
  owned_ = other.owned_;
  // An argument made from a temporary Value points at its own owned_. Copied as it is, that
  // pointer would still aim into the source object, so it is redirected to this object's owned_; a
  // pointer to an outside Value is kept.
  value_ = other.value_ == &other.owned_ ? &owned_ : other.value_;
  return *this;
}

// Doubles go through Number, which turns NaN into 0 and clamps what is out of range (1e30 gives
// INT64_MAX), where a plain cast would be undefined. Texts, and Values that hold no number, give
// 0.
int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    case Kind::Unsigned: return static_cast<int64_t>(u_);
    case Kind::Floating: return Number(d_).int64Value();
    case Kind::Value:
      if (auto n = value_->asNumber()) return n->int64Value();
      return 0;
    case Kind::Pointer: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p_));
    default: return 0;
  }
}

// Kinds not listed keep the bit pattern of asSigned, so a signed -1 becomes 2^64-1; formatInteger
// then cuts it to the requested length, and "%x" prints ffffffff.
uint64_t FormatArg::asUnsigned() const {
  switch (kind_) {
    case Kind::Unsigned: return u_;
    case Kind::Floating: return Number(d_).uint64Value();
    case Kind::Value:
      if (auto n = value_->asNumber()) return n->uint64Value();
      return 0;
    default: return static_cast<uint64_t>(asSigned());
  }
}

double FormatArg::asDouble() const {
  switch (kind_) {
    case Kind::Floating: return d_;
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Unsigned: return static_cast<double>(u_);
    case Kind::Value:
      if (auto n = value_->asNumber()) return n->doubleValue();
      return 0;
    default: return 0;
  }
}

std::string FormatArg::describe() const {
  switch (kind_) {
    case Kind::Signed: return std::to_string(i_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Floating: return Number(d_).description();
    case Kind::CString: return s_ ? s_ : "(null)";
    case Kind::Text: return std::string(text_);
    case Kind::Value: return value_->description();
    case Kind::Pointer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<uintptr_t>(p_), 16);
      return "0x" + std::string(buf, r.ptr);
    }
  }
  return {};
}

// Decides in checked mode whether a numeric conversion may take this argument. Pointers count as
// numbers, so "%p" and "%x" both accept them.
bool FormatArg::holdsNumber() const {
  switch (kind_) {
    case Kind::Signed:
    case Kind::Unsigned:
    case Kind::Floating:
    case Kind::Pointer: return true;
    case Kind::Value: return value_->isNumber();
    default: return false;
  }
}

bool FormatArg::holdsText() const {
  return kind_ == Kind::CString || kind_ == Kind::Text || (kind_ == Kind::Value && value_->isString());
}

// The view may point into `scratch`, so the caller must keep that string alive and unchanged while
// using the result. A Value that holds no string falls through to describe(), so "%s" of a number
// prints its digits.
std::string_view FormatArg::text(std::string& scratch) const {
  switch (kind_) {
    case Kind::CString: return s_ ? std::string_view(s_) : std::string_view("(null)");
    case Kind::Text: return text_;
    case Kind::Value:
      if (auto s = value_->asString()) return *s;
      [[fallthrough]];
    default: scratch = describe(); return scratch;
  }
}

namespace {

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = -1;
  // -1 means none was given, which differs from 0: "%f" prints six decimals, "%.0f" prints none.
  int precision = -1;
  int length = 0;  // 0 int, -1 short, -2 char, 1 long, 2 long long
  char conv = 0;
  int position = 0;  // explicit 1-based argument, or 0
};

// Reads one conversion starting after '%'. Returns the index after it, or npos
// when the text ends inside the conversion.
size_t parseSpec(std::string_view f, size_t i, Spec& s, const std::function<int(int)>& starArg) {
  auto digits = [&](size_t& j) {
    // v never exceeds 100000 after a digit, so the next step reaches at most 1000009 and cannot
    // overflow, however long the run of digits.
    int v = 0;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') v = std::min(v * 10 + (f[j++] - '0'), 100000);
    return v;
  };
  // Positional "n$".
  size_t j = i;
  // Read on a copy of the index, because the digits are a position only if '$' follows. "%2$d"
  // sets position 2 and moves i past the '$'; "%05d" leaves i alone, and the same characters are
  // read again as the zero flag and width 5.
  int n = digits(j);
  if (j > i && j < f.size() && f[j] == '$' && n > 0) {
    s.position = n;
    i = j + 1;
  }
  for (; i < f.size(); ++i) {
    char c = f[i];
    if (c == '-')
      s.left = true;
    else if (c == '+')
      s.plus = true;
    else if (c == ' ')
      s.space = true;
    else if (c == '#')
      s.alt = true;
    else if (c == '0')
      s.zero = true;
    else if (c == '\'') {
    } else
      break;
  }
  if (i < f.size() && f[i] == '*') {
    ++i;
    size_t k = i;
    int pos = digits(k);
    if (k > i && k < f.size() && f[k] == '$')
      i = k + 1;
    else
      pos = 0;
    // Taken before the precision, and before formatImpl takes the value, which gives sequential
    // arguments the printf order of width, precision, value. A negative width asks for left
    // alignment, so -8 acts like "%-8d".
    int w = starArg(pos);
    if (w < 0) {
      s.left = true;
      w = -w;
    }
    s.width = std::min(w, 100000);
  } else if (i < f.size() && f[i] >= '1' && f[i] <= '9') {
    s.width = digits(i);
  }
  if (i < f.size() && f[i] == '.') {
    ++i;
    if (i < f.size() && f[i] == '*') {
      ++i;
      size_t k = i;
      int pos = digits(k);
      if (k > i && k < f.size() && f[k] == '$')
        i = k + 1;
      else
        pos = 0;
      int p = starArg(pos);
      s.precision = p < 0 ? -1 : std::min(p, 100000);
    } else {
      // A '.' with no digits after it gives precision 0.
      s.precision = digits(i);
    }
  }
  // Repeated letters build on the step before: "hh" goes from 0 to -1 to -2, and "ll" from 0 to 1
  // to 2.
  while (i < f.size()) {
    char c = f[i];
    if (c == 'h')
      s.length = s.length == -1 ? -2 : -1;
    else if (c == 'l')
      s.length = s.length == 1 ? 2 : 1;
    else if (c == 'q' || c == 'L' || c == 'j')
      s.length = 2;
    else if (c == 'z' || c == 't')
      s.length = 1;
    else
      break;
    ++i;
  }
  if (i >= f.size()) return std::string_view::npos;
  s.conv = f[i];
  return i + 1;
}

bool consumesArgument(char conv) { return conv != '%' && std::strchr("diouxXcCsS@fFeEgGaAp", conv) != nullptr; }
bool isNumericConversion(char conv) { return std::strchr("diouxXcCfFeEgGaAp", conv) != nullptr; }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" takes one
// place of the width.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The prefix of s holding at most `count` code points.
std::string_view firstCodePoints(std::string_view s, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts just before the lead byte of the next code point, so valid UTF-8 is not split inside
      // a character.
      if (n == count) return s.substr(0, i);
      ++n;
    }
  }
  return s;
}

// The width is a minimum, and a longer body is written whole. The '-' flag wins over '0', and
// zeros are used only when the caller says the body is numeric.
void pad(std::string& out, std::string_view body, const Spec& s, bool numeric) {
  size_t len = codePoints(body);
  size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  if (len >= width) {
    out += body;
    return;
  }
  size_t fill = width - len;
  if (s.left) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    // Zeros go after the sign and any "0x".
    size_t prefix = 0;
    // With width 6, "-42" has a prefix of 1 and becomes "-00042"; with width 8, "0x2a" has a
    // prefix of 2 and becomes "0x00002a".
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) prefix = 1;
    if (body.size() >= prefix + 2 && body[prefix] == '0' && (body[prefix + 1] == 'x' || body[prefix + 1] == 'X'))
      prefix += 2;
    out += body.substr(0, prefix);
    out.append(fill, '0');
    out += body.substr(prefix);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string formatInteger(const Spec& s, const FormatArg* arg) {
  char conv = s.conv;
  bool isSigned = conv == 'd' || conv == 'i';
  int64_t sv = arg ? arg->asSigned() : 0;
  uint64_t uv = arg ? arg->asUnsigned() : 0;
  // Narrow to the width the length modifier names.
  switch (s.length) {
    case -2:
      sv = static_cast<signed char>(sv);  // NOLINT(bugprone-signed-char-misuse): %hhd narrows on purpose
      uv = static_cast<unsigned char>(uv);
      break;
    case -1:
      sv = static_cast<short>(sv);
      uv = static_cast<unsigned short>(uv);
      break;
    case 0:
      // Without a modifier only the int part counts: a 64-bit 4294967297 prints as 1 with "%d" and
      // whole with "%lld".
      sv = static_cast<int>(sv);
      uv = static_cast<unsigned>(uv);
      break;
    default: break;
  }
  bool negative = isSigned && sv < 0;
  // Negated as unsigned, because the magnitude of INT64_MIN, 2^63, does not fit int64_t and -sv
  // would overflow.
  uint64_t magnitude = isSigned ? (negative ? uint64_t(0) - static_cast<uint64_t>(sv) : static_cast<uint64_t>(sv)) : uv;
  int base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, base);
  std::string digits(buf, r.ptr);
  if (conv == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s.precision >= 0) {
    // Precision is a minimum digit count ("%.5d" of 42 gives 00042), but an explicit 0 prints no
    // digits at all for zero.
    if (s.precision == 0 && magnitude == 0) digits.clear();
    if (digits.size() < static_cast<size_t>(s.precision))
      digits.insert(0, static_cast<size_t>(s.precision) - digits.size(), '0');
  }
  std::string prefix;
  if (negative)
    prefix = "-";
  else if (isSigned && s.plus)
    prefix = "+";
  else if (isSigned && s.space)
    prefix = " ";
  if (s.alt && magnitude != 0) {
    if (conv == 'x') prefix += "0x";
    if (conv == 'X') prefix += "0X";
    // The octal zero is added only if the precision has not already put one in front: for 8, "%#o"
    // gives 010 and "%#.4o" gives 0010.
    if (conv == 'o' && (digits.empty() || digits[0] != '0')) digits.insert(digits.begin(), '0');
  }
  return prefix + digits;
}

std::string formatFloating(const Spec& s, const FormatArg* arg) {
  double v = arg ? arg->asDouble() : 0.0;
  char conv = s.conv;
  bool upper = conv == 'F' || conv == 'E' || conv == 'G' || conv == 'A';
  std::string body;
  if (std::isnan(v) || std::isinf(v)) {
    body = std::isnan(v) ? "nan" : "inf";
    if (std::signbit(v)) body.insert(body.begin(), '-');
  } else {
    int precision = s.precision < 0 ? 6 : s.precision;
    std::chars_format fmt = std::chars_format::fixed;
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(conv)));
    if (lower == 'e') fmt = std::chars_format::scientific;
    if (lower == 'g') fmt = std::chars_format::general;
    if (lower == 'a') fmt = std::chars_format::hex;
    if (lower == 'g' && precision == 0) precision = 1;
    std::string buf(400, '\0');
    std::to_chars_result r;
    // "%a" without a precision writes the shortest exact hexadecimal form; the default of 6 is for
    // the other conversions.
    if (lower == 'a' && s.precision < 0) {
      r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt);
    } else {
      for (;;) {
        // to_chars reports an error when the text does not fit, so the buffer doubles until it
        // does. "%.500f" of 1.0 needs 502 characters and succeeds after one doubling to 800.
        r = std::to_chars(buf.data(), buf.data() + buf.size(), v, fmt, precision);
        if (r.ec == std::errc()) break;
        buf.resize(buf.size() * 2);
      }
    }
    body.assign(buf.data(), r.ptr);
    // to_chars writes no "0x", and it belongs after the sign: -1.0 gives -0x1p+0.
    if (lower == 'a') body.insert(body[0] == '-' ? 1 : 0, "0x");
    if (s.alt && lower == 'f' && precision == 0) body += '.';
  }
  if (upper)
    for (auto& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (body[0] != '-') {
    if (s.plus)
      body.insert(body.begin(), '+');
    else if (s.space)
      body.insert(body.begin(), ' ');
  }
  return body;
}

// The arguments of one call, taken in order or by position ("%2$d"); a
// missing argument, or a width or precision that is not an integer (when
// checked), clears `ok`.
class ArgumentCursor {
 public:
  ArgumentCursor(std::span<const FormatArg> args, bool checked, bool& ok) : args_(args), checked_(checked), ok_(ok) {}

  // Explicit positions leave next_ alone, so "%2$d %d" takes argument 2 and then argument 1. Past
  // the end the result is null, which the formatters print as 0 or "(null)".
  const FormatArg* take(int position) {
    size_t index = position > 0 ? static_cast<size_t>(position - 1) : next_++;
    used_ = std::max(used_, index + 1);
    if (index >= args_.size()) {
      ok_ = false;
      return nullptr;
    }
    return &args_[index];
  }
  // A width or precision given as "*".
  int takeStar(int position) {
    const FormatArg* a = take(position);
    if (a && checked_ && a->kind() != FormatArg::Kind::Signed && a->kind() != FormatArg::Kind::Unsigned) ok_ = false;
    // Clamped before the cast, so a large 64-bit value cannot wrap and parseSpec can negate the
    // result without overflow.
    return a ? static_cast<int>(std::clamp<int64_t>(a->asSigned(), -100000, 100000)) : 0;
  }
  bool allUsed() const { return used_ == args_.size(); }

 private:
  std::span<const FormatArg> args_;
  bool checked_;
  bool& ok_;
  size_t next_ = 0;  // the next sequential argument
  size_t used_ = 0;  // the highest argument taken
};

// "%c": the first character of a text, else a character (or a raw byte) by number.
std::string formatCharacter(const Spec& s, const FormatArg* arg) {
  if (arg && (arg->kind() == FormatArg::Kind::Text || arg->kind() == FormatArg::Kind::CString)) {
    std::string scratch;
    return std::string(firstCodePoints(arg->text(scratch), 1));
  }
  std::string body;
  uint64_t c = arg ? arg->asUnsigned() : 0;
  // Plain "%c" keeps the low byte, while "%lc" and "%C" take a whole code point. 0xE9 is therefore
  // one raw byte with "%c" but the UTF-8 pair C3 A9 with "%C".
  if (s.conv == 'c' && s.length <= 0) c &= 0xFF;
  if (c > 0x10FFFF) c = 0xFFFD;
  if (s.conv == 'c' && c < 0x100 && c >= 0x80)
    body += static_cast<char>(c);  // a raw byte, as printf does
  else
    appendUTF8(body, static_cast<char32_t>(c));
  return body;
}

// Appends one conversion (not "%%") of its argument, padded to its width.
void appendConversion(std::string& out, const Spec& s, const FormatArg* arg) {
  switch (s.conv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    // A given precision turns zero padding off, so "%08.3d" of 5 is 005 after five blanks.
    case 'X': pad(out, formatInteger(s, arg), s, s.precision < 0); break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      std::string body = formatFloating(s, arg);
      // The last character tells finite numbers from "inf" and "nan", which are padded with blanks
      // even under the '0' flag.
      pad(out, body, s, std::isdigit(static_cast<unsigned char>(body.back())) || body.back() == '.');
      break;
    }
    case 'c':
    case 'C': pad(out, formatCharacter(s, arg), s, false); break;
    case 's':
    case 'S': {
      std::string scratch;
      std::string_view t = arg ? arg->text(scratch) : std::string_view("(null)");
      if (s.precision >= 0) t = firstCodePoints(t, static_cast<size_t>(s.precision));
      pad(out, t, s, false);
      break;
    }
    case '@': {
      std::string d = arg ? arg->describe() : std::string("(null)");
      std::string_view t = d;
      if (s.precision >= 0) t = firstCodePoints(t, static_cast<size_t>(s.precision));
      pad(out, t, s, false);
      break;
    }
    case 'p': {
      Spec ps = s;
      ps.conv = 'x';
      ps.length = 2;
      // The "0x" is written by hand because the '#' flag skips it for zero; leaving the flag on
      // would print it twice for other values.
      ps.alt = false;
      pad(out, "0x" + formatInteger(ps, arg), s, false);
      break;
    }
    default: break;
  }
}

std::string formatImpl(std::string_view f, std::span<const FormatArg> args, bool checked, bool& ok) {
  std::string out;
  out.reserve(f.size() + 16);
  ArgumentCursor cursor(args, checked, ok);
  auto starArg = [&](int position) { return cursor.takeStar(position); };
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    Spec s;
    size_t end = parseSpec(f, pct + 1, s, starArg);
    if (end == std::string_view::npos) {  // a lone '%' at the end
      out.append(f.substr(pct));
      ok = false;
      break;
    }
    i = end;
    if (s.conv == '%') {
      out += '%';
      continue;
    }
    if (!consumesArgument(s.conv)) {
      // An unknown conversion is copied as written and takes no value, though any "*" in it has
      // already taken its argument.
      out.append(f.substr(pct, end - pct));
      ok = false;
      continue;
    }
    const FormatArg* arg = cursor.take(s.position);
    if (checked && arg) {
      if (isNumericConversion(s.conv) ? !arg->holdsNumber() : (s.conv != '@' && !arg->holdsText())) ok = false;
    }
    appendConversion(out, s, arg);
  }
  if (!cursor.allUsed()) ok = false;
  return out;
}

}  // namespace

std::string vformat(std::string_view format, std::span<const FormatArg> args) {
  bool ok = true;
  return formatImpl(format, args, false, ok);
}

std::optional<std::string> vformatChecked(std::string_view format, std::span<const FormatArg> args) {
  bool ok = true;
  std::string s = formatImpl(format, args, true, ok);
  if (!ok) return std::nullopt;
  return s;
}

// Numbers arguments as ArgumentCursor does and returns the highest one reached: "%*d" gives 2 and
// "%3$@" gives 3.
size_t formatArgumentCount(std::string_view f) {
  size_t count = 0, next = 0;
  auto take = [&](int position) {
    size_t index = position > 0 ? static_cast<size_t>(position - 1) : next++;
    count = std::max(count, index + 1);
  };
  std::function<int(int)> star = [&](int position) {
    take(position);
    return 0;
  };
  size_t i = 0;
  while ((i = f.find('%', i)) != std::string_view::npos) {
    Spec s;
    size_t end = parseSpec(f, i + 1, s, star);
    if (end == std::string_view::npos) break;
    if (consumesArgument(s.conv)) take(s.position);
    // Resuming after the conversion keeps the second '%' of "%%" from starting another one.
    i = end;
  }
  return count;
}

}  // namespace platform
