/*
 * Follows cookies from the raw Set-Cookie line to the Cookie header sent back. The first tests
 * parse lines, dates and joined fields on their own; the later ones put parsed cookies into a
 * store and read the header for a URL, which shows how the store matches, orders, replaces,
 * expires and saves them. Expected results sit mostly in tables, and each row runs under
 * SCOPED_TRACE so that a failure names its row. Time comes from kNow or a VirtualClock started
 * there, except for the shared store, so expiry is tested without waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files/FileManager.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPCookieStorage.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// The text must be one that URL::parse accepts, since the result is dereferenced without a check.
URL u(std::string_view text) { return *URL::parse(text); }

// 2026-01-01 00:00:00 UTC.
constexpr double kNow = 1767225600.0;

// Rows may stop early, because fields left out keep these defaults: a refused line needs just
// line, url and a null name, and a row without Secure can leave out the last field.
struct SetCookieCase {
  const char* line = nullptr;
  const char* url = nullptr;
  // Expected; name null when the line gives no cookie.
  const char* name = nullptr;
  const char* value = nullptr;
  const char* domain = nullptr;  // HTTPCookie::domain(): ".x" for a domain cookie
  const char* path = nullptr;
  // One number carries three meanings, so a row cannot ask for a persistent cookie that expires
  // exactly at kNow.
  double expires = 0;  // seconds after kNow; 0: a session cookie; -1: already expired
  bool secure = false;
};

}  // namespace

// The URL supplies what a line leaves out or gets wrong. Without a usable Path the cookie takes
// the directory of the URL's path, so /dir/page gives /dir and /p/q gives /p. Without a Domain it
// takes the bare host, with no leading dot.
TEST(HTTPCookie, SetCookieLines) {
  const SetCookieCase cases[] = {
      {"a=1", "http://www.example.no/dir/page", "a", "1", "www.example.no", "/dir", 0},
      {"a=", "http://example.no/", "a", "", "example.no", "/", 0},  // no value
      {"a", "http://example.no/", nullptr},                         // no "="
      {"=1", "http://example.no/", nullptr},                        // no name
      {" a = 1 ; Path=/x ", "http://example.no/", "a", "1", "example.no", "/x", 0},
      {"a=\"quoted value\"", "http://example.no/", "a", "\"quoted value\"", "example.no", "/", 0},
      {"a=1; Path=relative", "http://example.no/p/q", "a", "1", "example.no", "/p", 0},
      {"a=1; Path=", "http://example.no/p/q", "a", "1", "example.no", "/p", 0},
      // Domains: leading dot, covering the host, another site, a public suffix.
      {"a=1; Domain=.example.no", "http://www.example.no/", "a", "1", ".example.no", "/", 0},
      {"a=1; Domain=EXAMPLE.no", "http://www.example.no/", "a", "1", ".example.no", "/", 0},
      {"a=1; Domain=other.no", "http://www.example.no/", nullptr},
      {"a=1; Domain=ample.no", "http://www.example.no/", nullptr},
      {"a=1; Domain=www.example.no.evil.no", "http://www.example.no/", nullptr},
      {"a=1; Domain=no", "http://www.example.no/", nullptr},
      {"a=1; Domain=co.uk", "http://shop.co.uk/", nullptr},
      {"a=1; Domain=github.io", "http://someone.github.io/", nullptr},
      {"a=1; Domain=no", "http://no/", "a", "1", "no", "/", 0},  // the suffix is the host: host-only
      {"a=1; Domain=127.0.0.1", "http://127.0.0.1:8080/", "a", "1", ".127.0.0.1", "/", 0},
      {"a=1; Domain=0.0.1", "http://127.0.0.1/", nullptr},
      {"a=1; Domain=", "http://www.example.no/", "a", "1", "www.example.no", "/", 0},
      // Expiry: the three date forms, Max-Age over Expires in either order, bad values ignored.
      {"a=1; Expires=Fri, 02 Jan 2026 00:00:00 GMT", "http://example.no/", "a", "1", "example.no", "/", 86400},
      {"a=1; Expires=Friday, 02-Jan-26 00:00:00 GMT", "http://example.no/", "a", "1", "example.no", "/", 86400},
      {"a=1; Expires=Fri Jan  2 00:00:00 2026", "http://example.no/", "a", "1", "example.no", "/", 86400},
      {"a=1; Max-Age=60; Expires=Fri, 02 Jan 2026 00:00:00 GMT", "http://example.no/", "a", "1", "example.no", "/", 60},
      {"a=1; Expires=Fri, 02 Jan 2026 00:00:00 GMT; Max-Age=60", "http://example.no/", "a", "1", "example.no", "/", 60},
      {"a=1; Max-Age=0", "http://example.no/", "a", "1", "example.no", "/", -1},
      {"a=1; Max-Age=-5", "http://example.no/", "a", "1", "example.no", "/", -1},
      {"a=1; Max-Age=1e3", "http://example.no/", "a", "1", "example.no", "/", 0},
      {"a=1; Expires=yesterday", "http://example.no/", "a", "1", "example.no", "/", 0},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "http://example.no/", "a", "1", "example.no", "/", -1},
      {"a=1; Expires=Mon, 31 Feb 2026 00:00:00 GMT", "http://example.no/", "a", "1", "example.no", "/", 0},
      // Secure only from https; the name prefixes.
      {"a=1; Secure", "https://example.no/", "a", "1", "example.no", "/", 0, true},
      {"a=1; Secure", "http://example.no/", nullptr},
      {"__Secure-a=1", "https://example.no/", nullptr},
      {"__Host-a=1; Secure; Path=/", "https://example.no/", "__Host-a", "1", "example.no", "/", 0, true},
      {"__Host-a=1; Secure; Path=/; Domain=example.no", "https://example.no/", nullptr},
      // Control characters void the line.
      {"a=1\r\nInjected: x", "http://example.no/", nullptr},
      {"a=1\x01", "http://example.no/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The time of receipt is passed in, so Max-Age=60 becomes the fixed date kNow + 60 whenever
    // the test runs.
    auto cookie = HTTPCookie::parseSetCookie(c.line, u(c.url), Date(kNow));
    if (!c.name) {
      EXPECT_EQ(cookie, nullptr);
      continue;
    }
    // ASSERT ends the whole test here, since the checks below would follow a null pointer.
    ASSERT_NE(cookie, nullptr);
    EXPECT_EQ(cookie->name(), c.name);
    EXPECT_EQ(cookie->value(), c.value);
    EXPECT_EQ(cookie->domain(), c.domain);
    EXPECT_EQ(cookie->path(), c.path);
    EXPECT_EQ(cookie->isSecure(), c.secure);
    // Rows with -1 ask isExpired instead of comparing dates, because Max-Age=0, Max-Age=-5 and a
    // date in 1970 need not yield the same expiry date.
    if (c.expires == 0) {
      EXPECT_TRUE(cookie->isSessionOnly());
    } else if (c.expires < 0) {
      EXPECT_TRUE(cookie->isExpired(Date(kNow)));
    } else {
      ASSERT_TRUE(cookie->expiresDate());
      EXPECT_DOUBLE_EQ(cookie->expiresDate()->secondsSince1970(), kNow + c.expires);
    }
  }
  // A NUL inside the line itself (the table's C string stops at it).
  EXPECT_EQ(HTTPCookie::parseSetCookie(std::string_view("a=1\0b", 5), u("http://example.no/"), Date(kNow)), nullptr);
}

// The first four rows write one moment in four ways, with and without weekday and zone, and all
// must give 784111777. The year 94 becomes 1994 but 69 becomes 2069. Hour 24, the year 1600, a
// date without a time of day and empty text give no date at all.
TEST(HTTPCookie, CookieDates) {
  const std::pair<const char*, double> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"6 nov 1994 8:49:37", 784111777},
      {"Wed, 01 Jan 2070 00:00:00 GMT", 3155760000},
      {"01-Jan-69 00:00:00", 3124224000},  // two-digit years below 70 are 20xx
      {"Sun, 06 Nov 1994 24:00:00 GMT", -1},
      {"Sun, 06 Nov 1600 08:49:37 GMT", -1},
      {"06 Nov 1994", -1},
      {"", -1},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    auto d = HTTPCookie::parseCookieDate(text);
    // A negative number can stand for "no date" because no valid row lies before 1970.
    if (seconds < 0) {
      EXPECT_FALSE(d);
    } else {
      ASSERT_TRUE(d);
      EXPECT_DOUBLE_EQ(d->secondsSince1970(), seconds);
    }
  }
}

// A comma separates cookies only where a name and "=" follow it. After "Wed," comes "09 Jun 2027
// 10:18:14 GMT" and after "x," comes "y", both reaching the next semicolon without "=", so neither
// splits. The commas before b=2 and d=4 do, with or without a blank after them.
TEST(HTTPCookie, JoinedHeadersSplitOnlyWhereACookieStarts) {
  auto parts = HTTPCookie::splitJoinedSetCookie(
      "a=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT; Path=/, b=2, c=x,y; Domain=example.no,d=4");
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "a=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT; Path=/");
  EXPECT_EQ(parts[1], "b=2");
  EXPECT_EQ(parts[2], "c=x,y; Domain=example.no");
  EXPECT_EQ(parts[3], "d=4");

  // A Dictionary holds one string per key, so repeated fields arrive here already joined and must
  // be split again. The comma in the Expires date has to survive that, or the first cookie would
  // lose its expiry and become a session cookie.
  Dictionary stored{{"set-cookie", Value("a=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT, b=2; Path=/b")}};
  auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(stored, u("http://example.no/"), Date(kNow));
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_FALSE(cookies[0]->isSessionOnly());
  EXPECT_EQ(cookies[1]->path(), "/b");

  // A live response: one field per cookie, a comma inside a value stays.
  HTTPHeaderFields fields;
  fields.add("Set-Cookie", "a=1,2");
  fields.add("Content-Type", "text/plain");
  fields.add("set-cookie", "b=3");
  // Both spellings of the field name count and Content-Type is passed over, so three fields give
  // two cookies.
  cookies = HTTPCookie::cookiesWithResponseHeaderFields(fields, u("http://example.no/"), Date(kNow));
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0]->value(), "1,2");
  // Cookies are joined with "; " in the order given. For an empty list there is no Cookie field at
  // all, rather than one with an empty value.
  EXPECT_EQ(HTTPCookie::requestHeaderFieldsWithCookies(cookies)["Cookie"].stringView(), "a=1,2; b=3");
  EXPECT_TRUE(HTTPCookie::requestHeaderFieldsWithCookies({}).empty());
}

// All steps share one jar, so each expectation builds on what the steps before it stored or
// deleted, and the blocks cannot be reordered freely.
TEST(HTTPCookieStorage, CookieHeaderForURL) {
  HTTPCookieStorage jar("", VirtualClock::create(Date(kNow)));
  auto set = [&](const char* url, std::initializer_list<const char*> lines) {
    HTTPHeaderFields fields;
    // Uses add because set would drop the earlier Set-Cookie fields and leave just the last line.
    for (const char* l : lines) fields.add("Set-Cookie", l);
    jar.setCookies(HTTPCookie::cookiesWithResponseHeaderFields(fields, u(url), Date(kNow)), u(url));
  };
  set("https://www.example.no/shop/cart", {"host=1", "wide=2; Domain=example.no; Path=/", "deep=3; Path=/shop/cart",
                                           "sec=4; Secure; Path=/", "shop=5; Path=/shop"});
  set("http://other.no/", {"other=6"});

  // For /shop/cart/item, deep (/shop/cart) comes first, then host and shop (both /shop), then wide
  // and sec (both /). A cookie path matches the same path or one that continues with "/", so /shop
  // covers /shop/cart but not /shopping.
  const std::pair<const char*, const char*> cases[] = {
      // Longest path first, then in the order set; "host" took the default path "/shop".
      {"https://www.example.no/shop/cart/item", "deep=3; host=1; shop=5; wide=2; sec=4"},
      {"http://www.example.no/shop/cart", "deep=3; host=1; shop=5; wide=2"},  // no Secure over http
      {"http://www.example.no/shopping", "wide=2"},                           // "/shop" is no prefix of it
      {"http://www.example.no/shop", "host=1; shop=5; wide=2"},
      {"http://example.no/shop/cart", "wide=2"},  // host-only stays on its host
      {"http://a.b.example.no/", "wide=2"},
      {"http://example.no.evil.no/", ""},
      {"http://notexample.no/", ""},
      {"http://OTHER.no/x", "other=6"},
  };
  for (const auto& [url, header] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(jar.cookieHeaderForURL(u(url)), header);
  }

  // A cookie offered for a site it does not belong to is not stored.
  auto foreign = HTTPCookie::create(
      {{"Name", Value("x")}, {"Value", Value("1")}, {"Domain", Value(".example.no")}, {"Path", Value("/")}});
  // create() is given no URL, so the refusal has to come from the store, which compares the
  // cookie's domain with the URL it is offered for.
  jar.setCookies({foreign}, u("http://other.no/"));
  EXPECT_EQ(jar.cookieHeaderForURL(u("http://example.no/")), "wide=2");
  // The same name, domain and path replaces; an expired one deletes.
  set("http://www.example.no/", {"wide=7; Domain=example.no; Path=/"});
  // The first wide came over https and this one over http, yet just one remains: the scheme is no
  // part of a cookie's identity.
  EXPECT_EQ(jar.cookieHeaderForURL(u("http://a.example.no/")), "wide=7");
  set("http://www.example.no/", {"wide=; Domain=example.no; Path=/; Max-Age=0"});
  EXPECT_EQ(jar.cookieHeaderForURL(u("http://a.example.no/")), "");
}

namespace {

// One response: where it came from, its Set-Cookie fields, and how long after
// the previous one it arrived.
struct Response {
  const char* url;
  std::vector<const char*> setCookies;
  // Zero leaves the clock where it is, so two responses can share one instant and their cookies
  // cannot be told apart by creation time.
  double secondsLater = 0;
};

// The field what labels the row in failure output. cookieHeader is the complete header expected
// after the last response, and is empty when no cookie may be sent.
struct StoreCase {
  const char* what;
  std::vector<Response> responses;
  const char* requestURL;
  const char* cookieHeader;
};

}  // namespace

// Responses go through the store as the HTTP request library puts them there,
// and the Cookie header for the request URL is read back.
TEST(HTTPCookieStorage, DomainsWithATrailingDotOrderAndReplacement) {
  // Names run backwards (z, y, x, w) and domain forms alternate, so sorting by name or grouping by
  // domain would show up as a wrong order. In the row with the other domain form, example.no and
  // .EXAMPLE.no both become .example.no, so a=3 replaces a=1 and stays ahead of b.
  const StoreCase cases[] = {
      // A Domain ending in "." covers no host: the cookie is ignored, not widened.
      {"trailing dot", {{"http://www.example.no/", {"a=1; Domain=example.no."}}}, "http://a.example.no/", ""},
      {"trailing dot, same host",
       {{"http://www.example.no/", {"a=1; Domain=www.example.no."}}},
       "http://www.example.no/",
       ""},
      {"trailing dot, subdomain",
       {{"http://www.example.no/", {"a=1; Domain=www.example.no."}}},
       "http://x.www.example.no/",
       ""},
      {"dots only", {{"http://www.example.no/", {"a=1; Domain=.."}}}, "http://www.example.no/", ""},
      {"leading dot", {{"http://www.example.no/", {"a=1; Domain=.example.no"}}}, "http://a.example.no/", "a=1"},
      // Equal paths go out in the order the fields came, whatever their domains.
      {"one response",
       {{"http://www.example.no/", {"z=1; Domain=example.no", "y=2", "x=3; Domain=example.no", "w=4"}}},
       "http://www.example.no/",
       "z=1; y=2; x=3; w=4"},
      {"two responses at one instant",
       {{"http://www.example.no/", {"b=1; Domain=example.no"}}, {"http://www.example.no/", {"a=2"}}},
       "http://www.example.no/",
       "b=1; a=2"},
      {"longer path still first",
       {{"http://www.example.no/", {"a=1; Path=/", "b=2; Path=/d"}}},
       "http://www.example.no/d/e",
       "b=2; a=1"},
      // A replacing cookie keeps its place; one set after a deletion is new.
      {"replaced later",
       {{"http://example.no/", {"a=1", "b=2"}}, {"http://example.no/", {"a=3"}, 10}},
       "http://example.no/",
       "a=3; b=2"},
      {"replaced, other domain form",
       {{"http://www.example.no/", {"a=1; Domain=example.no", "b=2"}},
        {"http://example.no/", {"a=3; Domain=.EXAMPLE.no"}, 10}},
       "http://www.example.no/",
       "a=3; b=2"},
      {"deleted, then set again",
       {{"http://example.no/", {"a=1", "b=2"}},
        {"http://example.no/", {"a=; Max-Age=0"}, 10},
        {"http://example.no/", {"a=3"}, 10}},
       "http://example.no/",
       "b=2; a=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new clock and jar for each row keep stored cookies and elapsed time from leaking into the
    // next.
    auto clock = VirtualClock::create(Date(kNow));
    HTTPCookieStorage jar("", clock);
    for (const auto& response : c.responses) {
      // The clock moves before the lines are parsed, so a Max-Age counts from the arrival of its
      // own response.
      clock->advance(response.secondsLater);
      HTTPHeaderFields fields;
      for (const char* line : response.setCookies) fields.add("Set-Cookie", line);
      auto url = u(response.url);
      jar.setCookies(HTTPCookie::cookiesWithResponseHeaderFields(fields, url, clock->date()), url, std::nullopt);
    }
    EXPECT_EQ(jar.cookieHeaderForURL(u(c.requestURL)), c.cookieHeader);
  }
}

// z is created at kNow and replaced 60 seconds later. It takes the new value and expiry, kNow +
// 3660, but keeps its creation date. Since z and y were created in the same instant, the date
// alone cannot order them, and their order has to come through the file as well.
TEST(HTTPCookieStorage, AReplacementKeepsTheCreationDateAcrossARestart) {
  // Declared before the stores so that the directory outlives both of them.
  testsupport::TempDir dir;
  std::string path = (dir.path() / "Cookies.plist").string();
  auto clock = VirtualClock::create(Date(kNow));
  auto url = u("http://www.example.no/");
  {
    // The inner scope destroys this store before a second one opens the same file, which plays the
    // part of a restart.
    HTTPCookieStorage jar(path, clock);
    // Both cookies need a Max-Age, because session cookies do not come back after a restart.
    jar.setCookies({HTTPCookie::parseSetCookie("z=1; Max-Age=3600; Domain=example.no", url, clock->date()),
                    HTTPCookie::parseSetCookie("y=2; Max-Age=3600", url, clock->date())},
                   url);
    clock->advance(60);
    jar.setCookies({HTTPCookie::parseSetCookie("z=3; Max-Age=3600; Domain=example.no", url, clock->date())}, url);
    auto cookies = jar.cookiesForURL(url);
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_EQ(cookies[0]->value(), "3");
    EXPECT_DOUBLE_EQ(cookies[0]->creationDate().secondsSince1970(), kNow);
    EXPECT_DOUBLE_EQ(cookies[0]->expiresDate()->secondsSince1970(), kNow + 60 + 3600);
  }
  HTTPCookieStorage again(path, clock);
  EXPECT_EQ(again.cookieHeaderForURL(url), "z=3; y=2");
}

TEST(HTTPCookieStorage, ExpiryFollowsTheClock) {
  auto clock = VirtualClock::create(Date(kNow));
  HTTPCookieStorage jar("", clock);
  auto url = u("http://example.no/");
  jar.setCookies({HTTPCookie::parseSetCookie("a=1; Max-Age=60", url, clock->date()),
                  HTTPCookie::parseSetCookie("b=2", url, clock->date())},
                 url);
  EXPECT_EQ(jar.cookieHeaderForURL(url), "a=1; b=2");
  // One second past the 60 leaves no doubt about the exact moment of expiry.
  clock->advance(61);
  EXPECT_EQ(jar.cookieHeaderForURL(url), "b=2");
  // cookies() takes no URL, so this shows that the expired cookie is gone from the listing too and
  // not merely left out of the header.
  EXPECT_EQ(jar.cookies().size(), 1u);
}

TEST(HTTPCookieStorage, PersistentCookiesSurviveARestartSessionCookiesDoNot) {
  // Has to exist before the shared store is asked for below, whose file is expected under this
  // home.
  testsupport::ScopedSandbox sandbox;
  auto clock = VirtualClock::create(Date(kNow));
  std::string path = (sandbox.home() / "Library/Cookies/Cookies.plist").string();
  auto url = u("https://example.no/");
  {
    HTTPCookieStorage jar(path, clock);
    // One cookie with flags, one without an expiry and one with blanks in both name and value. The
    // tab is kept, although the control character \x01 voids a line.
    jar.setCookies({HTTPCookie::parseSetCookie("keep=1; Max-Age=3600; Secure; HttpOnly", url, clock->date()),
                    HTTPCookie::parseSetCookie("session=2", url, clock->date()),
                    HTTPCookie::parseSetCookie("two words=a\tb c; Max-Age=3600", url, clock->date())},
                   url);
  }
  HTTPCookieStorage again(path, clock);
  // Blanks inside a name or value survive as they were read.
  EXPECT_EQ(again.cookieHeaderForURL(url), "keep=1; two words=a\tb c");
  // Deletion goes by name, domain and path. This cookie has an empty value and no Max-Age, yet it
  // removes the stored one.
  again.deleteCookie(*HTTPCookie::parseSetCookie("two words=", url, clock->date()));
  auto cookies = again.cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0]->name(), "keep");
  EXPECT_TRUE(cookies[0]->isSecure());
  EXPECT_TRUE(cookies[0]->isHTTPOnly());
  EXPECT_DOUBLE_EQ(cookies[0]->expiresDate()->secondsSince1970(), kNow + 3600);

  // The shared store lives in the home's Library.
  auto& shared = HTTPCookieStorage::sharedHTTPCookieStorage();
  EXPECT_EQ(shared.cookies().size(), 0u);
  // The shared store was handed no VirtualClock, so the hour is counted from the real time.
  shared.setCookies({HTTPCookie::parseSetCookie("s=1; Max-Age=3600", url, Date::now())}, url);
  EXPECT_TRUE(FileManager::fileExists((sandbox.home() / "Library/Cookies/Cookies.plist").string()));
  // This test does not own the shared store, so it empties it instead of leaving s behind.
  shared.removeAllCookies();

  // A damaged file is left behind without harm.
  ASSERT_TRUE(FileManager::writeFile(path, std::string_view("not a property list"), true));
  HTTPCookieStorage damaged(path, clock);
  // Contents that cannot be read count as an empty store, and construction still succeeds.
  EXPECT_TRUE(damaged.cookies().empty());
}

TEST(HTTPCookieStorage, LimitsPerDomain) {
  auto clock = VirtualClock::create(Date(kNow));
  HTTPCookieStorage jar("", clock);
  auto url = u("http://example.no/");
  // One second per cookie makes c0 clearly the oldest and c199 the newest. The count must stay
  // above kMaxCookiesPerDomain, or nothing would be dropped.
  for (int i = 0; i < 200; ++i) {
    clock->advance(1);
    jar.setCookies({HTTPCookie::parseSetCookie("c" + std::to_string(i) + "=1", url, clock->date())}, url);
  }
  auto cookies = jar.cookies();
  EXPECT_EQ(cookies.size(), HTTPCookieStorage::kMaxCookiesPerDomain);
  // The oldest went.
  EXPECT_EQ(jar.cookieHeaderForURL(url).find("c0="), std::string::npos);
  // The leading c and the "=" make these searches exact: "c0=" does not occur in "c10=" or
  // "c100=".
  EXPECT_NE(jar.cookieHeaderForURL(url).find("c199="), std::string::npos);
}
