/*
 * Checks URL references against the generic syntax of RFC 3986 and keeps each as one string plus
 * the ranges of its parts. build() does the checking and sets the ranges, and the parsing
 * functions lead to it. Methods that derive a new URL copy the pieces with parts(), edit them,
 * join them with compose() and build again, falling back to the unchanged URL if the result is not
 * valid. Accessors cut their range out of the text, some decoding escapes on the way. The escaping
 * functions at the end share their helpers with the class.
 */
#include "platform/text/URL.h"

#include <filesystem>
#include <system_error>

#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isUnreserved(char c) { return isAlpha(c) || isASCIIDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}
// "%" is left out on purpose: validRun() handles escapes itself and asks the predicate about the
// other characters.
bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// The first position at or after `from` holding one of the (few) characters, or npos.
size_t findAny(std::string_view s, size_t from, std::string_view chars) {
  // The text is the outer loop, so the earliest position wins whatever the order of chars.
  for (size_t i = from; i < s.size(); ++i) {
    for (char c : chars)
      if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

// Every character of the range is allowed by `ok` or starts a valid escape.
template <class Pred>
bool validRun(std::string_view s, Pred ok) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two characters after the "%": "a%41" passes with i = 1 and size 4, "a%4"
      // does not.
      if (i + 2 >= s.size()) return false;
      if (!isASCIIHexDigit(s[i + 1]) || !isASCIIHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!ok(c)) {
      return false;
    }
  }
  return true;
}

// Takes the text between the brackets, without them.
bool validIPLiteral(std::string_view s) {
  // "[" ( IPv6address / "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ) ) "]"
  if (s.empty()) return false;
  if (s[0] == 'v' || s[0] == 'V') {
    size_t dot = s.find('.');
    // dot < 2 means no hex digit between "v" and the point: "v1.a" has its point at 2 and passes,
    // "v.a" has it at 1.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (size_t i = 1; i < dot; ++i)
      if (!isASCIIHexDigit(s[i])) return false;
    for (size_t i = dot + 1; i < s.size(); ++i)
      if (!isUnreserved(s[i]) && !isSubDelim(s[i]) && s[i] != ':') return false;
    return true;
  }
  size_t colons = 0;
  for (char c : s) {
    if (c == ':')
      ++colons;
    else if (!isASCIIHexDigit(c) && c != '.')
      return false;
  }
  // An address outside the "v" form is judged by its characters and its number of colons; "::1"
  // has two, the least accepted.
  return colons >= 2 && colons <= 7;
}

// Moves segments from input to out, and a ".." takes the last one back. For "/a/b/../c", "/a" and
// "/b" move over, "/../c" removes "/b" and leaves "/c", and the result is "/a/c".
std::string removeDotSegments(std::string_view input) {
  std::string out;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./") || input.starts_with("/./")) {
      // Two characters go in both cases: "./a" becomes "a", and "/./a" becomes "/a" with its slash
      // kept for the next round.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // The slash after the dots stays in input, and a final "/.." leaves "/", so the result still
      // names a folder.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      size_t slash = out.rfind('/');
      // With nothing left in out this erases nothing, so ".." cannot climb above the root: "/../a"
      // gives "/a".
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // A leading slash belongs to its segment, so the search starts behind it; otherwise next
      // would be 0 and the loop would not advance. In "//a" the first "/" moves alone, which keeps
      // empty segments.
      size_t next = input.find('/', input[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = input.size();
      out.append(input.substr(0, next));
      input.remove_prefix(next);
    }
  }
  return out;
}

bool queryChar(char c) { return isPchar(c) || c == '/' || c == '?'; }

// The lenient rule for escaping. "%" is not legal here, so a literal one becomes "%25". "?" and
// "#" are legal, so callers that escape a path have to name them in alsoEscape.
bool legalInURL(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '%':
    case '<':
    case '>':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}': return false;
    default: return true;
  }
}

// leaveUnescaped is looked at first and wins over alsoEscape and strict. Bytes from 0x80 up are
// escaped in both modes, so "é" in UTF-8 becomes "%C3%A9". Strict keeps just the unreserved
// characters: "a b&c" becomes "a%20b%26c".
std::string escapeBytes(std::string_view bytes, std::string_view alsoEscape, std::string_view leaveUnescaped,
                        bool strict) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    bool escape;
    // The limit to ASCII keeps a non-ASCII character in leaveUnescaped from letting its single
    // bytes through raw.
    if (c < 0x80 && leaveUnescaped.find(ch) != std::string_view::npos) {
      escape = false;
    } else if (strict) {
      escape = !isUnreserved(ch);
    } else {
      escape = !legalInURL(c) || (c < 0x80 && alsoEscape.find(ch) != std::string_view::npos);
    }
    if (escape) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Decodes escapes to raw bytes; nothing for a malformed escape.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    if (!isASCIIHexDigit(text[i + 1]) || !isASCIIHexDigit(text[i + 2])) return std::nullopt;
    // The result is a byte, not a character: "%C3" gives 12 * 16 + 3 = 195, which means something
    // only together with the bytes around it.
    out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

// The pieces as strings of their own, free to edit. An optional that is empty differs from one
// holding "": "a?" has a query, "a" has none. User info, host and port stay inside authority.
struct URL::Parts {
  std::optional<std::string> scheme, authority, query, fragment;
  std::string path;
};

URL::Parts URL::parts() const {
  Parts p;
  if (scheme_.present) p.scheme = std::string(part(scheme_));
  if (authority_.present) p.authority = std::string(part(authority_));
  p.path = std::string(part(path_));
  if (query_.present) p.query = std::string(part(query_));
  if (fragment_.present) p.fragment = std::string(part(fragment_));
  return p;
}

// Writes back the punctuation that the pieces leave out, so the parts() of a URL compose to the
// same text. Edited pieces may no longer be valid, hence the build() after each use.
std::string URL::compose(const Parts& p) {
  std::string out;
  if (p.scheme) out += *p.scheme + ":";
  if (p.authority) out += "//" + *p.authority;
  out += p.path;
  if (p.query) out += "?" + *p.query;
  if (p.fragment) out += "#" + *p.fragment;
  return out;
}

std::optional<URL> URL::parse(std::string_view string) { return build(std::string(string)); }

std::optional<URL> URL::build(std::string text) {
  URL url;
  url.text_ = std::move(text);
  // Taken after the move, because it must view the string the URL keeps. The parts are stored as
  // offsets and lengths, not views, so they still hold when the URL is copied or moved.
  std::string_view s = url.text_;
  size_t i = 0;

  // scheme ":" — only when the first segment is a valid scheme followed by ":".
  size_t colon = findAny(s, 0, ":/?#");
  // "a/b:c" meets "/" first and is a relative reference; "1a:b" meets ":" first and is refused, as
  // a scheme starts with a letter.
  if (colon != std::string_view::npos && s[colon] == ':') {
    std::string_view scheme = s.substr(0, colon);
    bool valid = !scheme.empty() && isAlpha(scheme[0]);
    for (char c : scheme)
      if (!isAlpha(c) && !isASCIIDigit(c) && c != '+' && c != '-' && c != '.') valid = false;
    if (!valid) return std::nullopt;  // a first path segment may not hold ":"
    url.scheme_ = {0, colon, true};
    i = colon + 1;
  }

  // "//" authority
  if (s.substr(i).starts_with("//")) {
    size_t begin = i + 2;
    size_t end = findAny(s, begin, "/?#");
    if (end == std::string_view::npos) end = s.size();
    url.authority_ = {begin, end - begin, true};
    std::string_view authority = s.substr(begin, end - begin);
    size_t hostBegin = begin;
    // Splits at the last "@". An earlier one falls into the user info, where it is not allowed, so
    // "a@b@c" is refused.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validRun(userinfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
        return std::nullopt;
      }
      url.userinfo_ = {begin, at, true};
      hostBegin = begin + at + 1;
    }
    std::string_view hostport = s.substr(hostBegin, end - hostBegin);
    size_t portColon = std::string_view::npos;
    if (!hostport.empty() && hostport[0] == '[') {
      size_t close = hostport.find(']');
      if (close == std::string_view::npos || !validIPLiteral(hostport.substr(1, close - 1))) return std::nullopt;
      // The host is stored without its brackets. In "[::1]:80" close is 4, so the host has length
      // 3 and the port's colon is at 5.
      url.host_ = {hostBegin + 1, close - 1, true};
      if (close + 1 < hostport.size()) {
        if (hostport[close + 1] != ':') return std::nullopt;
        portColon = close + 1;
      }
    } else {
      portColon = hostport.find(':');
      std::string_view host = hostport.substr(0, portColon);
      if (!validRun(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
      url.host_ = {hostBegin, host.size(), true};
    }
    if (portColon != std::string_view::npos) {
      std::string_view port = hostport.substr(portColon + 1);
      // At most five digits keeps the sum within int before it is compared with 65535.
      if (port.size() > 5) return std::nullopt;
      int value = 0;
      for (char c : port) {
        if (!isASCIIDigit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
      }
      if (value > 65535) return std::nullopt;
      // "host:" is valid but has no port, so the range is marked as absent; the colon stays in the
      // text and in the authority.
      url.port_ = {hostBegin + portColon + 1, port.size(), !port.empty()};
    }
    i = end;
  }

  // path
  size_t pathEnd = findAny(s, i, "?#");
  if (pathEnd == std::string_view::npos) pathEnd = s.size();
  std::string_view path = s.substr(i, pathEnd - i);
  if (!validRun(path, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
  url.path_ = {i, path.size(), true};
  i = pathEnd;

  if (i < s.size() && s[i] == '?') {
    // Only "#" ends the query; a further "?" is part of it.
    size_t end = s.find('#', i + 1);
    if (end == std::string_view::npos) end = s.size();
    if (!validRun(s.substr(i + 1, end - i - 1), queryChar)) return std::nullopt;
    url.query_ = {i + 1, end - i - 1, true};
    i = end;
  }
  if (i < s.size() && s[i] == '#') {
    if (!validRun(s.substr(i + 1), queryChar)) return std::nullopt;
    url.fragment_ = {i + 1, s.size() - i - 1, true};
  }
  return url;
}

// Appends text without parsing the whole URL again when it can do no more than lengthen the query.
std::optional<URL> URL::followedBy(std::string_view tail) const {
  // The text has no "#" (it would have begun a fragment) and every escape in
  // the query is whole, so the longer query is valid exactly when the tail is.
  if (!query_.present || fragment_.present || tail.find('#') != std::string_view::npos) {
    // The tail may change other parts here, such as the host, the path or the fragment, so the
    // joined text is parsed from the start.
    std::string text;
    text.reserve(text_.size() + tail.size());
    text.append(text_).append(tail);
    return build(std::move(text));
  }
  if (!validRun(tail, queryChar)) return std::nullopt;
  URL url = *this;
  url.text_.append(tail);
  url.query_.length += tail.size();
  return url;
}

std::optional<URL> URL::parse(std::string_view reference, const URL& base) {
  auto ref = parse(reference);
  if (!ref) return std::nullopt;
  if (!base.isAbsolute()) return ref;
  Parts r = ref->parts(), b = base.parts(), t;
  if (r.scheme) {
    // A reference with a scheme of its own takes nothing from the base.
    t = r;
    t.path = removeDotSegments(r.path);
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = removeDotSegments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = b.path;
        // An empty path means the same resource: "#top" keeps the base's path and query, "?x" just
        // the path.
        t.query = r.query ? r.query : b.query;
      } else {
        if (r.path[0] == '/') {
          t.path = removeDotSegments(r.path);
        } else {
          // merge
          std::string merged;
          if (b.authority && b.path.empty()) {
            merged = "/" + r.path;
          } else {
            size_t slash = b.path.rfind('/');
            // Drops the base's last segment and keeps the slash: "/a/b" with "c" gives "/a/c".
            merged = (slash == std::string::npos ? std::string() : b.path.substr(0, slash + 1)) + r.path;
          }
          t.path = removeDotSegments(merged);
        }
        t.query = r.query;
      }
      t.authority = b.authority;
    }
    t.scheme = b.scheme;
  }
  t.fragment = r.fragment;
  return build(compose(t));
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
  std::string p(path);
  if (p.empty() || p[0] != '/') {
    // Relative to the current folder, as it is now.
    std::error_code error;
    std::string here = std::filesystem::current_path(error).string();
    if (error || here.empty() || here[0] != '/') return URL();
    if (here.back() != '/') here += '/';
    p = here + p;
  }
  // The final slash matters when this URL becomes a base, since merging drops whatever follows the
  // last slash.
  if (isDirectory && p.back() != '/') p += '/';
  std::string escaped = escapeBytes(p, "?#", "", false);
  auto url = build("file://" + escaped);
  return url ? *url : URL();
}

// Splits at the colon before decoding, so "a%3Ab:c" gives "a:b". build() has checked the escapes,
// so decoding fails just when the bytes do not convert; the escaped text is returned then.
std::optional<std::string> URL::user() const {
  if (!userinfo_.present) return std::nullopt;
  std::string_view info = part(userinfo_);
  auto decoded = removingPercentEscapes(info.substr(0, info.find(':')));
  return decoded ? decoded : std::string(info.substr(0, info.find(':')));
}

// "u:" has an empty password and "u" has none. The first colon separates, so later ones belong to
// the password.
std::optional<std::string> URL::password() const {
  if (!userinfo_.present) return std::nullopt;
  std::string_view info = part(userinfo_);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto decoded = removingPercentEscapes(info.substr(colon + 1));
  return decoded ? decoded : std::string(info.substr(colon + 1));
}

// Cannot overflow: build() let through at most five digits and no value above 65535.
std::optional<int> URL::port() const {
  if (!port_.present) return std::nullopt;
  int value = 0;
  for (char c : part(port_)) value = value * 10 + (c - '0');
  return value;
}

// Trailing slashes go before decoding, so a final "%2F" survives as a slash of the name; "/"
// itself is kept.
std::string URL::path() const {
  std::string_view raw = part(path_);
  while (raw.size() > 1 && raw.back() == '/') raw.remove_suffix(1);
  auto decoded = removingPercentEscapes(raw);
  return decoded ? *decoded : std::string(raw);
}

// Still escaped, so that a caller can split at "&" first; once decoded, a "%26" would look like a
// separator.
std::optional<std::string> URL::query() const {
  if (!query_.present) return std::nullopt;
  return std::string(part(query_));
}

std::optional<std::string> URL::fragment() const {
  if (!fragment_.present) return std::nullopt;
  return std::string(part(fragment_));
}

// A view into text_, valid while this URL lives unchanged. The extra 1 is the colon: "mailto:a@b"
// gives "a@b" from offset 7.
std::string_view URL::resourceSpecifier() const {
  std::string_view s = text_;
  return scheme_.present ? s.substr(scheme_.length + 1) : s;
}

std::string URL::lastPathComponent() const { return platform::lastPathComponent(path()); }
std::string URL::pathExtension() const { return platform::pathExtension(path()); }
std::vector<std::string> URL::pathComponents() const { return platform::pathComponents(path()); }

URL URL::appendingPathComponent(std::string_view component) const {
  Parts p = parts();
  std::string escaped = escapeBytes(component, "?#", "", false);
  if (p.path.empty() || p.path.back() != '/') p.path += '/';
  while (!escaped.empty() && escaped[0] == '/') escaped.erase(0, 1);
  p.path += escaped;
  auto url = build(compose(p));
  return url ? *url : *this;
}

// The result ends in a slash if the path had one: "/a/b/" and "/a/b" both give "/a/". Query and
// fragment go, as they belonged to the component removed.
URL URL::deletingLastPathComponent() const {
  Parts p = parts();
  std::string path = p.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    // No slash at all: an empty path behind an authority becomes "/", and a lone relative segment
    // becomes empty.
    p.path.assign(p.authority ? 1 : 0, '/');
  } else {
    p.path = path.substr(0, slash + 1);
  }
  p.query.reset();
  p.fragment.reset();
  auto url = build(compose(p));
  return url ? *url : *this;
}

URL URL::standardized() const {
  Parts p = parts();
  std::string path = removeDotSegments(p.path);
  // "x:/a/..//b" reduces to "//b" and is written "/.//b"; "./a:b" reduces to "a:b" and gets its
  // "./" back. An unchanged path has already parsed once, and behind an authority neither
  // misreading can occur.
  if (path != p.path && !p.authority) {
    // What the dot segments kept apart must stay apart when the URL is read
    // again: a path starting "//" is not an authority, and a relative
    // reference's first segment with a colon in it is not a scheme.
    if (path.starts_with("//"))
      path.insert(0, "/.");
    else if (!p.scheme && path.substr(0, path.find('/')).find(':') != std::string::npos)
      path.insert(0, "./");
  }
  p.path = std::move(path);
  auto url = build(compose(p));
  return url ? *url : *this;
}

URL URL::withoutFragment() const {
  Parts p = parts();
  p.fragment.reset();
  auto url = build(compose(p));
  return url ? *url : *this;
}

bool URL::isFileURL() const { return equalsIgnoringASCIICase(scheme(), "file"); }

std::string addingPercentEscapes(std::string_view text, std::string_view alsoEscape, std::string_view leaveUnescaped) {
  return escapeBytes(text, alsoEscape, leaveUnescaped, false);
}

// The bytes of the target encoding are what gets escaped: "é" becomes "%E9" in Latin-1 and
// "%C3%A9" in UTF-8. Nothing is returned when the text cannot be written in the encoding.
std::optional<std::string> addingPercentEscapes(std::string_view text, StringEncoding encoding,
                                                std::string_view alsoEscape, std::string_view leaveUnescaped) {
  if (encoding == kUTF8StringEncoding) return escapeBytes(text, alsoEscape, leaveUnescaped, false);
  auto bytes = convertFromUTF8(text, encoding);
  if (!bytes) return std::nullopt;
  return escapeBytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), alsoEscape,
                     leaveUnescaped, false);
}

// Escapes the separators too, so a value cannot end its own field: "a=b&c" becomes "a%3Db%26c". A
// space becomes "%20", not "+".
std::string addingPercentEscapesForQueryComponent(std::string_view text) { return escapeBytes(text, {}, {}, true); }

// Decodes all escapes to bytes before converting, because one character may span several: in
// "%C3%A9" neither half is valid UTF-8 alone. A "+" stays a "+".
std::optional<std::string> removingPercentEscapes(std::string_view text, StringEncoding encoding) {
  auto bytes = unescape(text);
  if (!bytes) return std::nullopt;
  return convertToUTF8(*bytes, encoding);
}

}  // namespace platform
