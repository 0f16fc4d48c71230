/*
 * Reads cookies out of Set-Cookie lines or property dictionaries, decides which URLs they go with,
 * and writes them back as a Cookie header or a dictionary. Both ways in from response headers end
 * in parseSetCookie(), the joined form after passing through splitJoinedSetCookie(). That method
 * collects the attributes first and judges them afterwards, because the domain, Secure and name
 * prefix checks depend on one another. Whichever way a cookie is made, its domain is held in lower
 * case without a leading dot, and a separate flag says whether it is host-only; matchesURL()
 * relies on that form. The only state shared between calls is the public suffix list, loaded on
 * first use.
 */
#include "platform/net/HTTPCookie.h"

#include <libpsl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/Unicode.h"

namespace platform {

// The constructor of HTTPCookie has to be public for std::make_shared, but it takes this type,
// which is defined only here, so other code cannot call it. The explicit constructor keeps a bare
// {} from converting to a key.
struct HTTPCookie::Passkey {
  explicit Passkey() = default;
};

namespace {

// Limits name and value together, counted after trimming and without the "=": exactly 4096 bytes
// still pass.
constexpr size_t kMaxNameValueBytes = 4096;
constexpr size_t kMaxAttributeValueBytes = 1024;

bool isWSP(char c) { return c == ' ' || c == '\t'; }

// Controls other than horizontal tab make the whole line void.
bool hasForbiddenControl(std::string_view s) {
  // The bytes must be read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, fall below 0x20 and void the line.
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  return false;
}

bool isIPAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return true;  // IPv6 literal
  if (host.empty()) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (!isASCIIDigit(c)) {
      return false;
    }
  }
  return dots == 3;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day comes last in its year; January and February
  // belong to the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The month must be 1 to 12, as it indexes the table directly; parseCookieDate() gets it from
// monthOf() and has turned away 0 by then.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// The colon (0x3a) is left out on purpose, so "08:49:37" stays one token, while "-" is a delimiter
// and "06-Nov-94" falls into three.
bool isDateDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// Reads 1 to `maxDigits` digits at the front of `s` (at least `minDigits`),
// followed by the end or a non-digit.
bool leadingNumber(std::string_view s, size_t minDigits, size_t maxDigits, int* out, size_t* used = nullptr) {
  size_t n = 0;
  while (n < s.size() && isASCIIDigit(s[n])) ++n;
  // The whole run of digits is counted before the limit is applied, so "2027" with at most 2
  // digits fails instead of reading as 20. The callers allow no more than 4 digits, which keeps
  // the sum below well within an int.
  if (n < minDigits || n > maxDigits) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  *out = v;
  if (used) *used = n;
  return true;
}

// Takes "8:05:09" as 8, 5 and 9, and ignores text after the seconds. Ranges are left to
// parseCookieDate(). The outputs may be written even when the result is false, so they count only
// on success.
bool parseTime(std::string_view token, int* h, int* m, int* s) {
  size_t used = 0;
  if (!leadingNumber(token, 1, 2, h, &used)) return false;
  token.remove_prefix(used);
  if (token.empty() || token.front() != ':') return false;
  token.remove_prefix(1);
  if (!leadingNumber(token, 1, 2, m, &used)) return false;
  token.remove_prefix(used);
  if (token.empty() || token.front() != ':') return false;
  token.remove_prefix(1);
  return leadingNumber(token, 1, 2, s);
}

// Gives 1 to 12, or 0 for no month. Only the first three letters are compared, so "June" reads as
// 6.
int monthOf(std::string_view token) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return 0;
  for (int i = 0; i < 12; ++i)
    if (equalsIgnoringASCIICase(token.substr(0, 3), kMonths[i])) return i + 1;
  return 0;
}

// The static is initialised once, even with several threads calling, and the list is kept for the
// life of the process. The result can be null, which isPublicSuffix() checks.
const psl_ctx_t* publicSuffixList() {
  // The newest of the built-in list and the system's file.
  static const psl_ctx_t* psl = psl_latest(nullptr);
  return psl;
}

// Characters a Cookie header (and our header fields) can carry in a name or
// value: no controls other than tab, no ";". Set-Cookie lines give such
// names and values, blanks inside included.
bool isCookieText(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f || c == ';') return false;
  return true;
}

bool isDomainText(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == ':')) return false;
  return true;
}

// The path that cookie paths are compared with; it begins with "/" even when the URL has no path.
std::string requestPath(const URL& url) {
  std::string_view p = url.percentEncodedPath();
  if (p.empty() || p.front() != '/') return "/";
  return std::string(p);
}

std::optional<Date> dateFromValue(const Value* v) {
  if (!v) return std::nullopt;
  if (const Date* d = v->asDate()) return *d;
  if (const std::string* s = v->asString()) return HTTPCookie::parseCookieDate(*s);
  return std::nullopt;
}

// Text must be a whole integer: "3600" gives 3600, while "3600s", "1.5", an empty text or one too
// large for long long gives nothing, and create() then falls back to Expires.
std::optional<double> numberFromValue(const Value* v) {
  if (!v) return std::nullopt;
  if (const Number* n = v->asNumber()) return n->doubleValue();
  if (const std::string* text = v->asString()) {
    std::string_view s = trimmingSpacesAndTabs(*text);
    long long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && p == s.data() + s.size()) return static_cast<double>(n);
  }
  return std::nullopt;
}

// Flags arrive as text or numbers: "true" in any case, "1" and a non-zero number set one. An
// absent key or other text such as "yes" does not.
bool truthy(const Value* v) {
  if (!v) return false;
  if (const std::string* s = v->asString()) return equalsIgnoringASCIICase(*s, "TRUE") || *s == "1";
  if (v->isNumber()) return v->boolValue();
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules

bool HTTPCookie::domainMatches(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty()) return false;
  if (equalsIgnoringASCIICase(host, domain)) return true;
  if (isIPAddress(host)) return false;
  if (host.size() <= domain.size() + 1) return false;
  return host[host.size() - domain.size() - 1] == '.' &&
         equalsIgnoringASCIICase(host.substr(host.size() - domain.size()), domain);
}

bool HTTPCookie::pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (cookiePath.empty() || requestPath.size() < cookiePath.size()) return false;
  if (requestPath.substr(0, cookiePath.size()) != cookiePath) return false;
  // The prefix must end at a path segment: "/docs" covers "/docs/a" but not "/docsearch". The
  // index is in range, because equal texts returned above and a prefix that matches here is
  // therefore shorter than the request path.
  return cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

// "/docs/a.html" gives "/docs", "/docs/" gives "/docs" too, and "/a" gives "/".
std::string HTTPCookie::defaultPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  size_t last = path.rfind('/');
  if (last == 0) return "/";
  return std::string(path.substr(0, last));
}

std::optional<Date> HTTPCookie::parseCookieDate(std::string_view text) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !isDateDelimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    int a = 0, b = 0, c = 0;
    // The first token that fits a field takes it, and tokens that fit nothing, such as "Sun" or
    // "GMT", are passed over. Time has to be tried before day: leadingNumber() stops at a
    // non-digit, so "08:49:37" would otherwise be taken as day 8. Day comes before year, so in
    // "06-Nov-94" the 06 is the day and the 94 is left for the year.
    if (!haveTime && parseTime(token, &a, &b, &c)) {
      haveTime = true;
      hour = a;
      minute = b;
      second = c;
    } else if (!haveDay && leadingNumber(token, 1, 2, &a)) {
      haveDay = true;
      day = a;
    } else if (!haveMonth && (a = monthOf(token)) != 0) {
      haveMonth = true;
      month = a;
    } else if (!haveYear && leadingNumber(token, 2, 4, &a)) {
      haveYear = true;
      year = a;
    }
  }
  if (!haveTime || !haveDay || !haveMonth || !haveYear) return std::nullopt;
  // Two-digit years fall in 1970 to 2069: 94 becomes 1994, 27 becomes 2027. A year raised by the
  // first line is at least 1970, so the second cannot change it again.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Checks the day against its own month, so 29 February passes only in a leap year.
  // daysFromCivil() would turn an impossible day into a date in the next month without complaint.
  if (day < 1 || day > static_cast<int>(daysInMonth(year, static_cast<unsigned>(month)))) return std::nullopt;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Date(static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second);
}

// "Example.NO." gives "example.no". Stored domains are lower-cased too, which lets matchesURL()
// compare a host-only cookie with a plain "!=".
std::string HTTPCookie::canonicalHost(const URL& url) {
  std::string host = asciiLowercase(url.host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool HTTPCookie::isPublicSuffix(std::string_view domain) {
  const psl_ctx_t* psl = publicSuffixList();
  if (!psl || domain.empty()) return false;
  // libpsl needs a terminated string, and a string_view need not end in a null byte. With
  // PSL_TYPE_NO_STAR_RULE a name without a rule in the list, such as an unlisted single label, is
  // not taken for a suffix.
  std::string d(domain);
  return psl_is_public_suffix2(psl, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

bool HTTPCookie::matchesURL(const URL& url) const {
  std::string host = canonicalHost(url);
  // A host-only cookie goes to its exact host; a domain cookie also goes to the hosts below it.
  if (hostOnly_ ? host != domain_ : !domainMatches(host, domain_)) return false;
  if (secure_ && !equalsIgnoringASCIICase(url.scheme(), "https")) return false;
  return pathMatches(requestPath(url), path_);
}

// ---------------------------------------------------------------------------
// Reading Set-Cookie

HTTPCookiePtr HTTPCookie::parseSetCookie(std::string_view line, const URL& url, Date now) {
  if (hasForbiddenControl(line)) return nullptr;
  std::string host = canonicalHost(url);
  if (host.empty()) return nullptr;

  size_t semi = line.find(';');
  // Without a ";" the position is npos and substr() takes the whole line, so a bare "a=1" works.
  // Only the first "=" splits the pair, so the value may contain more of them.
  std::string_view pair = line.substr(0, semi);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return nullptr;
  std::string_view name = trimmingSpacesAndTabs(pair.substr(0, eq));
  std::string_view value = trimmingSpacesAndTabs(pair.substr(eq + 1));
  if (name.empty() || name.size() + value.size() > kMaxNameValueBytes) return nullptr;

  std::optional<Date> expires;
  std::optional<Date> maxAgeExpiry;
  std::optional<std::string> domainAttr;
  std::optional<std::string> pathAttr;
  bool secure = false, httpOnly = false;
  std::string sameSite;

  while (!rest.empty()) {
    size_t next = rest.find(';');
    std::string_view av = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    size_t aeq = av.find('=');
    std::string_view an = trimmingSpacesAndTabs(av.substr(0, aeq));
    std::string_view avalue =
        aeq == std::string_view::npos ? std::string_view() : trimmingSpacesAndTabs(av.substr(aeq + 1));
    // Skipping the attribute leaves a value read from an earlier one of the same name in force.
    // The unreadable Expires and Max-Age cases below do the same; otherwise the last one wins.
    if (avalue.size() > kMaxAttributeValueBytes) continue;
    if (equalsIgnoringASCIICase(an, "expires")) {
      if (auto d = parseCookieDate(avalue)) expires = d;
    } else if (equalsIgnoringASCIICase(an, "max-age")) {
      if (avalue.empty() || !(isASCIIDigit(avalue.front()) || avalue.front() == '-')) continue;
      bool allDigits = std::all_of(avalue.begin() + 1, avalue.end(), isASCIIDigit);
      if (!allDigits || avalue == "-") continue;
      // Long runs of digits only mean "far"; keep the number finite.
      double delta = 0;
      for (char c : avalue.substr(avalue.front() == '-' ? 1 : 0)) delta = std::min(delta * 10 + (c - '0'), 1e11);
      if (avalue.front() == '-') delta = -delta;
      // Zero or a negative age becomes 1970-01-01, which counts as expired at once; this is how a
      // server deletes a cookie. "60" gives now plus 60 seconds.
      maxAgeExpiry = delta <= 0 ? Date(0) : now.addingSeconds(delta);
    } else if (equalsIgnoringASCIICase(an, "domain")) {
      if (avalue.empty()) continue;
      std::string_view d = avalue;
      // "Domain=.example.no" and "Domain=example.no" mean the same. A lone "." leaves an empty
      // text, which is treated below as no Domain at all.
      if (d.front() == '.') d.remove_prefix(1);
      domainAttr = asciiLowercase(d);
    } else if (equalsIgnoringASCIICase(an, "path")) {
      // Unlike the other attributes, a Path that is empty or lacks the leading "/" clears an
      // earlier one, and the default path is used.
      pathAttr = (avalue.empty() || avalue.front() != '/') ? std::optional<std::string>() : std::string(avalue);
    } else if (equalsIgnoringASCIICase(an, "secure")) {
      secure = true;
    } else if (equalsIgnoringASCIICase(an, "httponly")) {
      httpOnly = true;
    } else if (equalsIgnoringASCIICase(an, "samesite")) {
      sameSite = std::string(avalue);
    }
  }

  auto cookie = std::make_shared<HTTPCookie>(Passkey{});
  cookie->name_ = std::string(name);
  cookie->value_ = std::string(value);
  cookie->created_ = now;
  cookie->expires_ = maxAgeExpiry ? maxAgeExpiry : expires;
  cookie->secure_ = secure;
  cookie->httpOnly_ = httpOnly;
  cookie->sameSite_ = std::move(sameSite);

  if (domainAttr && !domainAttr->empty()) {
    // Only a leading dot is dropped: with a trailing one ("example.no.", "..")
    // the host never domain-matches the name, and the cookie is ignored.
    if (domainAttr->back() == '.') return nullptr;
    if (!isDomainText(*domainAttr)) return nullptr;
    // A cookie for a whole suffix would reach unrelated sites, so it is refused, unless the host
    // is that suffix itself: "github.io" may set a cookie for "github.io", but "a.github.io" may
    // not.
    if (isPublicSuffix(*domainAttr)) {
      if (*domainAttr != host) return nullptr;
      domainAttr.reset();  // the host itself: a host-only cookie
    }
  }
  if (domainAttr && !domainAttr->empty()) {
    if (!domainMatches(host, *domainAttr)) return nullptr;
    cookie->hostOnly_ = false;
    cookie->domain_ = *domainAttr;
  } else {
    cookie->hostOnly_ = true;
    cookie->domain_ = host;
  }
  cookie->path_ = pathAttr ? *pathAttr : defaultPath(requestPath(url));

  // A plain-HTTP origin may not set Secure cookies, and the name prefixes
  // promise what they say.
  bool secureOrigin = equalsIgnoringASCIICase(url.scheme(), "https");
  // This has to come before the prefix checks: they only look at the Secure flag, and it is this
  // line that ties the flag to an https origin.
  if (secure && !secureOrigin) return nullptr;
  if (name.substr(0, 9) == "__Secure-" && !secure) return nullptr;
  if (name.substr(0, 7) == "__Host-" && (!secure || !cookie->hostOnly_ || cookie->path_ != "/")) return nullptr;
  return cookie;
}

// The views point into the joined text, which must outlive them. In "a=1; Expires=Wed, 09 Jun ...,
// b=2" the first comma is followed by "09", a blank and "J" instead of "=", so it stays in the
// date; the second is followed by "b=" and starts a new cookie.
std::vector<std::string_view> HTTPCookie::splitJoinedSetCookie(std::string_view joined) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] != ',') continue;
    // A new cookie starts here when a name (no white space inside) and "="
    // follow before any ";" or ",".
    size_t j = i + 1;
    while (j < joined.size() && isWSP(joined[j])) ++j;
    size_t nameStart = j;
    while (j < joined.size() && joined[j] != '=' && joined[j] != ';' && joined[j] != ',' && !isWSP(joined[j])) ++j;
    size_t nameEnd = j;
    while (j < joined.size() && isWSP(joined[j])) ++j;
    if (nameEnd > nameStart && j < joined.size() && joined[j] == '=') {
      std::string_view part = trimmingSpacesAndTabs(joined.substr(start, i - start));
      if (!part.empty()) out.push_back(part);
      start = i + 1;
    }
  }
  std::string_view last = trimmingSpacesAndTabs(joined.substr(start));
  if (!last.empty()) out.push_back(last);
  return out;
}

std::vector<HTTPCookiePtr> HTTPCookie::cookiesWithResponseHeaderFields(const HTTPHeaderFields& fields, const URL& url,
                                                                       Date now) {
  std::vector<HTTPCookiePtr> out;
  for (const auto& [name, value] : fields.fields()) {
    if (!HTTPHeaderFields::namesEqual(name, "Set-Cookie")) continue;
    if (auto c = parseSetCookie(value, url, now)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<HTTPCookiePtr> HTTPCookie::cookiesWithResponseHeaderFields(const Dictionary& headerFields, const URL& url,
                                                                       Date now) {
  std::vector<HTTPCookiePtr> out;
  for (const auto& entry : headerFields) {
    // A value that is not text is skipped, as is a field with another name; names are compared by
    // namesEqual(), as for live headers.
    const std::string* joined = entry.second.asString();
    if (!joined || !HTTPHeaderFields::namesEqual(entry.first, "Set-Cookie")) continue;
    for (std::string_view line : splitJoinedSetCookie(*joined))
      if (auto c = parseSetCookie(line, url, now)) out.push_back(std::move(c));
  }
  return out;
}

std::string HTTPCookie::cookieHeaderValue(const std::vector<HTTPCookiePtr>& cookies) {
  std::string out;
  for (const auto& c : cookies) {
    if (!c) continue;
    if (!out.empty()) out += "; ";
    out += c->name_;
    out += '=';
    out += c->value_;
  }
  return out;
}

Dictionary HTTPCookie::requestHeaderFieldsWithCookies(const std::vector<HTTPCookiePtr>& cookies) {
  std::string value = cookieHeaderValue(cookies);
  // With no cookies the dictionary stays empty, so the request gets no blank Cookie field.
  if (value.empty()) return Dictionary();
  return Dictionary{{"Cookie", Value(std::move(value))}};
}

// ---------------------------------------------------------------------------
// Properties

HTTPCookiePtr HTTPCookie::create(const Dictionary& properties, Date now) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Value* v = properties.find(key);
    const std::string* s = v ? v->asString() : nullptr;
    if (!s) return std::nullopt;
    return *s;
  };
  auto name = text(kHTTPCookieName);
  auto value = text(kHTTPCookieValue);
  auto path = text(kHTTPCookiePath);
  // An empty value is allowed, an empty name is not. This line must come first, because the checks
  // below call front() and back() on the name.
  if (!name || name->empty() || !value || !path || path->empty() || path->front() != '/') return nullptr;
  // A name keeps no blanks at its ends: the Cookie header would lose them.
  if (!isCookieText(*name) || name->find('=') != std::string::npos || isWSP(name->front()) || isWSP(name->back()) ||
      !isCookieText(*value) || !isCookieText(*path))
    return nullptr;

  auto cookie = std::make_shared<HTTPCookie>(Passkey{});
  cookie->name_ = std::move(*name);
  cookie->value_ = std::move(*value);
  cookie->path_ = std::move(*path);
  // Domain wins over OriginURL. The leading dot carries the host-only flag: ".example.no" gives a
  // domain cookie for "example.no", while "example.no" gives a host-only one.
  if (auto domain = text(kHTTPCookieDomain); domain && !domain->empty()) {
    cookie->hostOnly_ = domain->front() != '.';
    cookie->domain_ =
        asciiLowercase(cookie->hostOnly_ ? std::string_view(*domain) : std::string_view(*domain).substr(1));
  } else if (auto origin = text(kHTTPCookieOriginURL)) {
    auto u = URL::parse(*origin);
    if (!u) return nullptr;
    cookie->hostOnly_ = true;
    cookie->domain_ = canonicalHost(*u);
  }
  // Also catches the cases where no domain came about: neither key given, a Domain of only ".", or
  // an origin without a host.
  if (!isDomainText(cookie->domain_)) return nullptr;

  cookie->created_ = dateFromValue(properties.find(kHTTPCookieCreated)).value_or(now);
  // Discard overrides both expiry keys. Max-Age counts from now, not from the Created date, and is
  // capped at 1e11 seconds; Expires is used only when Max-Age is absent or unreadable.
  if (!truthy(properties.find(kHTTPCookieDiscard))) {
    if (auto maxAge = numberFromValue(properties.find(kHTTPCookieMaximumAge))) {
      cookie->expires_ = *maxAge <= 0 ? Date(0) : now.addingSeconds(std::min(*maxAge, 1e11));
    } else if (auto expires = dateFromValue(properties.find(kHTTPCookieExpires))) {
      cookie->expires_ = expires;
    }
  }
  cookie->secure_ = truthy(properties.find(kHTTPCookieSecure));
  cookie->httpOnly_ = truthy(properties.find(kHTTPCookieHTTPOnly));
  if (auto s = text(kHTTPCookieSameSite)) cookie->sameSite_ = std::move(*s);
  return cookie;
}

Dictionary HTTPCookie::properties() const {
  DictionaryBuilder b;
  b.set(std::string(kHTTPCookieName), Value(name_));
  b.set(std::string(kHTTPCookieValue), Value(value_));
  // domain() puts the leading dot back for a domain cookie, and that dot is how create() tells the
  // two kinds apart.
  b.set(std::string(kHTTPCookieDomain), Value(domain()));
  b.set(std::string(kHTTPCookiePath), Value(path_));
  b.set(std::string(kHTTPCookieCreated), Value(created_));
  // A Max-Age was already turned into a fixed date, so only Expires is written. Reading the
  // properties back later therefore does not start the lifetime again.
  if (expires_) {
    b.set(std::string(kHTTPCookieExpires), Value(*expires_));
  } else {
    b.set(std::string(kHTTPCookieDiscard), Value("TRUE"));
  }
  if (secure_) b.set(std::string(kHTTPCookieSecure), Value("TRUE"));
  if (httpOnly_) b.set(std::string(kHTTPCookieHTTPOnly), Value("TRUE"));
  if (!sameSite_.empty()) b.set(std::string(kHTTPCookieSameSite), Value(sameSite_));
  return b.build();
}

}  // namespace platform
