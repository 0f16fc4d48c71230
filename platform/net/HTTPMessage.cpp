/*
 * Builds HTTP/1.x requests and responses and parses response headers that arrive in arbitrary
 * pieces. appendBytes() cuts the input into lines, keeps an unfinished one in pendingLine_, and
 * gives each whole line to takeHeaderLine(), which fills in the status line and then the fields.
 * Once headerComplete_ is set, further bytes go to the body as they are, with no length or chunk
 * handling. Field changes by name go through HTTPHeaderFields, which checks names and values
 * before it stores them.
 */
#include "platform/net/HTTPMessage.h"

#include <algorithm>
#include <array>

#include "platform/text/Unicode.h"

namespace platform {

namespace {

// Which bytes a token (a method, a header field's name) may hold: visible
// ASCII except the separators.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  // 33 to 126 is visible ASCII; space, DEL and bytes from 128 up stay false.
  for (int c = 33; c < 127; ++c) table[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) table[static_cast<unsigned char>(c)] = false;
  return table;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

std::string_view versionText(HTTPVersion v) { return v == HTTPVersion::HTTP1_0 ? kHTTPVersion1_0 : kHTTPVersion1_1; }

}  // namespace

// ---------------------------------------------------------------------------
// HTTPHeaderFields

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) { return equalsIgnoringASCIICase(a, b); }

bool HTTPHeaderFields::isValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

bool HTTPHeaderFields::isValidValue(std::string_view value) {
  // Other control characters, tabs and non-ASCII bytes pass, as does an empty value.
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The pointer leads into fields_ and is good only until the fields change.
const std::string* HTTPHeaderFields::value(std::string_view name) const {
  for (const auto& f : fields_)
    if (namesEqual(f.first, name)) return &f.second;
  return nullptr;
}

bool HTTPHeaderFields::set(std::string_view name, std::string_view value) {
  if (!isValidName(name) || !isValidValue(value)) return false;
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return true;
  }
  first->second.assign(value);
  // The search starts after the first match, which stays: with A: 1, B: 2, a: 3, setting "a" to 9
  // leaves A: 9, B: 2.
  auto rest =
      std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
  fields_.erase(rest, fields_.end());
  return true;
}

bool HTTPHeaderFields::add(std::string_view name, std::string_view value) {
  if (!isValidName(name) || !isValidValue(value)) return false;
  fields_.emplace_back(std::string(name), std::string(value));
  return true;
}

bool HTTPHeaderFields::remove(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return namesEqual(f.first, name); });
  // Compared before the erase, which invalidates `rest`.
  bool had = rest != fields_.end();
  fields_.erase(rest, fields_.end());
  return had;
}

Dictionary HTTPHeaderFields::dictionary() const {
  std::vector<Field> merged;
  merged.reserve(fields_.size());
  for (const auto& f : fields_) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const Field& m) { return namesEqual(m.first, f.first); });
    if (it == merged.end()) {
      merged.push_back(f);
    } else {
      // "Accept: x" followed by "accept: y" becomes one entry, "Accept" with "x, y".
      it->second += ", ";
      it->second += f.second;
    }
  }
  std::vector<Dictionary::Entry> entries;
  entries.reserve(merged.size());
  for (auto& [name, value] : merged) entries.emplace_back(std::move(name), Value(std::move(value)));
  return DictionaryBuilder(std::move(entries)).build();
}

// ---------------------------------------------------------------------------
// HTTPMessage

std::shared_ptr<HTTPMessage> HTTPMessage::createRequest(std::string_view method, const URL& url, HTTPVersion version) {
  if (!HTTPHeaderFields::isValidName(method)) return nullptr;
  if (!url.isAbsolute() || url.host().empty()) return nullptr;
  std::shared_ptr<HTTPMessage> m(new HTTPMessage());
  m->isRequest_ = true;
  m->method_ = method;
  m->url_ = url;
  m->version_ = versionText(version);
  // A request has no header to wait for, and appendBytes() refuses requests.
  m->headerComplete_ = true;
  return m;
}

std::shared_ptr<HTTPMessage> HTTPMessage::createResponse(int statusCode, std::string_view reasonPhrase,
                                                         HTTPVersion version) {
  // A reason holding CR, LF or NUL is refused too, since it becomes part of the status line.
  if (statusCode < 100 || statusCode > 999 || !HTTPHeaderFields::isValidValue(reasonPhrase)) return nullptr;
  std::shared_ptr<HTTPMessage> m(new HTTPMessage());
  m->version_ = versionText(version);
  m->statusCode_ = statusCode;
  m->statusLine_ = m->version_ + " " + std::to_string(statusCode);
  // Without a reason the line ends after the code, as in "HTTP/1.1 404", with no trailing space.
  if (!reasonPhrase.empty()) {
    m->statusLine_ += ' ';
    m->statusLine_ += reasonPhrase;
  }
  m->headerComplete_ = true;
  return m;
}

std::shared_ptr<HTTPMessage> HTTPMessage::createEmptyResponse() {
  return std::shared_ptr<HTTPMessage>(new HTTPMessage());
}

std::optional<std::string> HTTPMessage::headerField(std::string_view name) const {
  const std::string* v = fields_.value(name);
  if (!v) return std::nullopt;
  return *v;
}

bool HTTPMessage::takeHeaderLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // An empty statusLine_ marks that the status line is still to come, so a blank line in its place
  // is refused.
  if (statusLine_.empty()) {
    // "HTTP/1.1 200 OK": the version, three digits, an optional reason.
    if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return false;
    size_t sp = line.find(' ');
    // Three characters must follow the space: "HTTP/1.1 200" has it at 8 and just fits in 12,
    // while "HTTP/1.10 20" has it at 9 and fails.
    if (sp == std::string_view::npos || sp + 4 > line.size()) return false;
    std::string_view code = line.substr(sp + 1, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // Refuses a fourth digit, as in "HTTP/1.1 2000".
    if (sp + 4 < line.size() && line[sp + 4] != ' ') return false;
    if (!HTTPHeaderFields::isValidValue(line)) return false;
    version_ = line.substr(0, sp);
    statusCode_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    statusLine_ = line;
    return true;
  }
  if (line.empty()) {
    headerComplete_ = true;
    return true;
  }
  // Tested before the colon search, because a continuation may hold a colon of its own. "X: a"
  // followed by "  b" gives "a b".
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the last field's value.
    if (fields_.empty()) return false;
    auto& last = fields_.fields_.back();
    std::string_view more = trimmingSpacesAndTabs(line);
    if (!HTTPHeaderFields::isValidValue(more)) return false;
    if (!more.empty()) {
      if (!last.second.empty()) last.second += ' ';
      last.second += more;
    }
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  // Only the first colon splits, so "Host: localhost:8080" keeps its port. An empty name is
  // refused by add(), which makes the whole header unreadable.
  return fields_.add(trimmingSpacesAndTabs(line.substr(0, colon)), trimmingSpacesAndTabs(line.substr(colon + 1)));
}

bool HTTPMessage::appendBytes(std::span<const uint8_t> bytes) {
  if (isRequest_ || broken_) return false;
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!headerComplete_ && !in.empty()) {
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) {
      // The line may end in a later call: "HTTP/1.1 20" waits here until "0 OK" and its line break
      // arrive.
      pendingLine_.append(in);
      return true;
    }
    std::string_view line;
    if (pendingLine_.empty()) {
      line = in.substr(0, nl);
    } else {
      pendingLine_.append(in.substr(0, nl));
      // `line` now views pendingLine_, which therefore may be cleared only after takeHeaderLine()
      // has returned.
      line = pendingLine_;
    }
    in.remove_prefix(nl + 1);
    bool ok = takeHeaderLine(line);
    pendingLine_.clear();
    if (!ok) {
      // Permanent: later calls fail at once, while the fields read so far stay in place.
      broken_ = true;
      return false;
    }
  }
  if (!in.empty()) {
    // Copies the body held so far on each call, so the cost of adding bytes grows with its size.
    std::vector<uint8_t> joined(body_.bytes(), body_.bytes() + body_.size());
    joined.insert(joined.end(), in.begin(), in.end());
    body_ = Data(std::move(joined));
  }
  return true;
}

}  // namespace platform
