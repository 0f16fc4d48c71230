// libFuzzer target for Set-Cookie fields against a cookie store: each line
// of the input is one field of a response from a URL the first byte picks,
// read field by field and as a stored header joined with commas. Every
// cookie read can carry its name and value in a Cookie header (tabs and
// spaces inside them included), comes back
// the same from its properties, and the store hands out only cookies that
// match the request URL, longest path first.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuzz/FuzzSupport.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPCookieStorage.h"

using namespace platform;

namespace {

constexpr std::string_view kURLs[] = {
    "http://www.example.no/dir/page", "https://a.b.example.no/", "http://127.0.0.1:8080/x/y",
    "https://example.co.uk/shop/",    "http://localhost/",       "https://someone.github.io/a/b/c",
};

void checkCookie(const HTTPCookie& c) {
  if (c.name().empty() || c.path().empty() || c.path().front() != '/' || c.canonicalDomain().empty())
    platformfuzz::fail();
  for (unsigned char ch : c.name() + c.value())
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f || ch == ';') platformfuzz::fail();
  auto again = HTTPCookie::create(c.properties(), c.creationDate());
  if (!again || !again->isSameCookie(c) || again->value() != c.value() || again->isSecure() != c.isSecure() ||
      again->isHostOnly() != c.isHostOnly() || again->expiresDate() != c.expiresDate())
    platformfuzz::fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [first, text] = platformfuzz::control(data, size);
  const URL from = *URL::parse(kURLs[first % std::size(kURLs)]);
  const Date now(1767225600.0);

  HTTPHeaderFields fields;
  std::string joined;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    (void)HTTPCookie::parseCookieDate(line);
    fields.add("Set-Cookie", line);
    if (!joined.empty()) joined += ", ";
    joined += line;
    start = end + 1;
  }

  auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(fields, from, now);
  for (const auto& c : cookies) checkCookie(*c);
  for (const auto& c :
       HTTPCookie::cookiesWithResponseHeaderFields(Dictionary{{"Set-Cookie", Value(joined)}}, from, now))
    checkCookie(*c);

  HTTPCookieStorage jar("", VirtualClock::create(now));
  jar.setCookies(cookies, from, std::nullopt);
  for (std::string_view to : kURLs) {
    URL url = *URL::parse(to);
    auto sent = jar.cookiesForURL(url);
    for (size_t i = 0; i < sent.size(); ++i) {
      if (!sent[i]->matchesURL(url) || sent[i]->isExpired(now)) platformfuzz::fail();
      if (i > 0 && sent[i]->path().size() > sent[i - 1]->path().size()) platformfuzz::fail();
    }
    for (unsigned char ch : jar.cookieHeaderForURL(url))
      if ((ch < 0x20 && ch != '\t') || ch == 0x7f) platformfuzz::fail();
  }
  return 0;
}
