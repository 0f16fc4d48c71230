/*
 * Checks the hosts, path templates, finished URLs and colours that Constants gives out. The hosts,
 * the test switch and the tile-host counter are shared by the whole process, so a fixture sets
 * them to a known state before each test and puts the hosts back afterwards. Lookups of other
 * types move the tile counter on too, so the number and order of calls inside a test decide which
 * tile host it must expect. The colour test needs none of this state and runs without the fixture.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "guide/Constants.h"
#include "platform/core/Format.h"

namespace {

// Loopback hosts, one port per kind so that every choice is visible.
Constants::Hosts loopbackHosts() {
  // The "%@" in the tile cache's host is where the rotating suffix goes: nothing, "2" or "3".
  return {
      .guide = "127.0.0.1:1001",
      .guideTest = "127.0.0.1:1002",
      .placeName = "127.0.0.1:1003",
      .tileCache = "127.0.0.1:1004/cache%@",
      .trailTile = "127.0.0.1:1005",
      .trailTileTest = "127.0.0.1:1006",
  };
}

class ConstantsTest : public ::testing::Test {
 protected:
  // The order matters: the old hosts are saved before they are replaced, and the loopback hosts
  // must be in place before the loop, which waits for one of their addresses and would not end
  // with others. It stops after a lookup that gave the empty suffix, so the first tile lookup of a
  // test gives "cache2".
  void SetUp() override {
    saved_ = Constants::hosts();
    Constants::setHosts(loopbackHosts());
    Constants::setTestEnvironmentEnabled(false);
    // Bring the tile-host counter back to 0.
    while (Constants::apiHost(Constants::kTileCache) != "127.0.0.1:1004/cache") {
    }
  }
  // Puts the saved hosts back, but turns the test switch off whatever it was before the test. The
  // tile counter stays where the test left it, which is why SetUp winds it on by itself.
  void TearDown() override {
    Constants::setHosts(saved_);
    Constants::setTestEnvironmentEnabled(false);
  }
  Constants::Hosts saved_;
};

}  // namespace

// Runs the whole table with the switch off and then on. The place-name host has no test variant,
// so its two columns are equal, while the numbers 11 and -1 show that a type outside the table
// still follows the switch.
TEST_F(ConstantsTest, HostsFollowTheTestSwitch) {
  // The tile cache's host rotates (below); types outside the table get the guide host.
  const struct {
    Constants::Endpoint type;
    const char* production;
    const char* test;
  } cases[] = {
      {Constants::kCoreSite, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::kCoreShare, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::kCoreComments, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::kTurSpor, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::kKartBoundingBox, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::kKartId, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::kFinn, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::kStadnamn, "127.0.0.1:1003", "127.0.0.1:1003"},
      {Constants::kTrailTile, "127.0.0.1:1005", "127.0.0.1:1006"},
      {Constants::kGuideRoot, "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::Endpoint(11), "127.0.0.1:1001", "127.0.0.1:1002"},
      {Constants::Endpoint(-1), "127.0.0.1:1001", "127.0.0.1:1002"},
  };
  for (bool on : {false, true}) {
    Constants::setTestEnvironmentEnabled(on);
    EXPECT_EQ(Constants::isTestEnvironmentEnabled(), on);
    for (const auto& c : cases) EXPECT_EQ(Constants::apiHost(c.type), on ? c.test : c.production) << c.type;
  }
}

TEST_F(ConstantsTest, TileHostRotatesOnEveryLookup) {
  // "2", "3", "" from the start; a lookup of another type shifts the sequence.
  EXPECT_EQ(Constants::apiHost(Constants::kTileCache), "127.0.0.1:1004/cache2");
  EXPECT_EQ(Constants::apiHost(Constants::kTileCache), "127.0.0.1:1004/cache3");
  EXPECT_EQ(Constants::apiHost(Constants::kTileCache), "127.0.0.1:1004/cache");
  Constants::apiHost(Constants::kCoreSite);
  // The kCoreSite lookup used up the turn that would have given "cache2", so "cache3" comes next.
  // Turning the switch on below does not use a turn, and "cache" follows as usual.
  EXPECT_EQ(Constants::apiHost(Constants::kTileCache), "127.0.0.1:1004/cache3");
  Constants::setTestEnvironmentEnabled(true);  // no test variant
  EXPECT_EQ(Constants::apiHost(Constants::kTileCache), "127.0.0.1:1004/cache");
}

// Six threads look up tile hosts while flipping the switch under each other. The totals come out
// exact only if no step of the counter is lost or counted twice; the flips must not disturb them,
// since the tile host is the same in both environments.
TEST_F(ConstantsTest, TileHostCounterAndSwitchAreSafeAcrossThreads) {
  constexpr int kThreads = 6, kPerThread = 5000;
  std::vector<std::map<std::string, int>> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread counts in its own map, so the test needs no lock that could hide a race in
        // Constants by putting the lookups in line.
        seen[t][Constants::apiHost(Constants::kTileCache)]++;
        // Flips on every hundredth round: on at 0, 200, 400 and off at 100, 300, 500.
        if (i % 100 == 0) Constants::setTestEnvironmentEnabled(i % 200 == 0);
      }
    });
  for (auto& th : threads) th.join();
  std::map<std::string, int> total;
  for (auto& m : seen)
    for (auto& [host, n] : m) total[host] += n;
  // Every lookup advanced the counter exactly once, so the 30000 lookups
  // went round the three hosts 10000 times.
  EXPECT_EQ(total,
            (std::map<std::string, int>{
                {"127.0.0.1:1004/cache", 10000}, {"127.0.0.1:1004/cache2", 10000}, {"127.0.0.1:1004/cache3", 10000}}));
  // 30000 is a multiple of 3, so the counter is back where SetUp left it and the next host is
  // again "cache2".
  EXPECT_EQ(Constants::apiHost(Constants::kTileCache), "127.0.0.1:1004/cache2");
}

// The templates are compared unfilled, placeholders included, because callers pass arguments by
// position and a reordered placeholder would put a value in the wrong place.
TEST_F(ConstantsTest, PathsAndEndpoints) {
  const struct {
    Constants::Endpoint type;
    std::optional<std::string_view> path;
  } cases[] = {
      {Constants::kCoreSite, "%@/app/"},
      {Constants::kCoreShare, "%@"},
      {Constants::kCoreComments, "%@/kommentar/app/"},
      {Constants::kTurSpor, "api/turapi/hentspor?turid=%@"},
      {Constants::kKartBoundingBox, "api/kartapi/hentobjekteriboundingbox?n=%f&s=%f&e=%f&w=%f"},
      {Constants::kKartId, "api/kartapi/hentobjekt?id=%@"},
      {Constants::kFinn, "api/finnapi/autocomplete"},
      {Constants::kStadnamn, "SKWS3Index/ssr/sok?navn=%@*&maxAnt=%d&eksakteForst=true&epsgKode=4326"},
      {Constants::kTileCache, "gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=%d&x=%d&y=%d&format=image/png"},
      {Constants::kTrailTile, "tilestache/vmk_%@/%d/%d/%d.png"},
      {Constants::kGuideRoot, ""},
      {Constants::Endpoint(11), std::nullopt},
      {Constants::Endpoint(-1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Constants::apiPath(c.type), c.path) << c.type;

  EXPECT_EQ(Constants::apiEndpoint(Constants::kTurSpor), "127.0.0.1:1001/api/turapi/hentspor?turid=%@");
  // An endpoint is host, "/" and path without a protocol, so the empty root path still leaves the
  // slash. A type without a path gives the text "(null)" in its place rather than failing.
  EXPECT_EQ(Constants::apiEndpoint(Constants::kGuideRoot), "127.0.0.1:1001/");
  EXPECT_EQ(Constants::apiEndpoint(Constants::kTrailTile), "127.0.0.1:1005/tilestache/vmk_%@/%d/%d/%d.png");
  EXPECT_EQ(Constants::apiEndpoint(Constants::Endpoint(11)), "127.0.0.1:1001/(null)");
  EXPECT_EQ(Constants::apiProtocol(true), "https");
  EXPECT_EQ(Constants::apiProtocol(false), "http");
}

namespace {
// Turns a missing URL into "(none)", so that tables can hold failures and addresses in one column
// of strings.
std::string text(const std::optional<platform::URL>& url) { return url ? url->absoluteString() : "(none)"; }
}  // namespace

TEST_F(ConstantsTest, UrlTable) {
  using platform::Array;
  // The table is built inside the loop, after the switch is set, because each URL takes its host
  // at the moment it is made.
  for (bool on : {false, true}) {
    Constants::setTestEnvironmentEnabled(on);
    const std::string guide = on ? "https://127.0.0.1:1002/" : "https://127.0.0.1:1001/";
    const std::string trail = on ? "https://127.0.0.1:1006/" : "https://127.0.0.1:1005/";
    const struct {
      // The site address escapes its argument as UTF-8, so "ø" becomes %C3%B8 and a space %20,
      // whereas the share address does not and yields no URL for the same text. Coordinates are
      // written with six decimals: -0.1234567 is rounded to -0.123457 and 1e-7 to 0.000000.
      std::string got;
      std::string expected;
    } cases[] = {
        {text(Constants::coreSiteUrl("tur/abc")), guide + "tur/abc/app/"},
        {text(Constants::coreSiteUrl("/tur/abc")), guide + "tur/abc/app/"},  // no "//"
        {text(Constants::coreSiteUrl("hytte/Fondsbu ø")), guide + "hytte/Fondsbu%20%C3%B8/app/"},
        {text(Constants::coreShareUrl("tur/abc")), guide + "tur/abc"},
        {text(Constants::coreShareUrl("hytte/Fondsbu ø")), "(none)"},  // not escaped: no URL
        {text(Constants::coreCommentsUrl("tur/abc")), guide + "tur/abc/kommentar/app/"},
        {text(Constants::turSporUrl("42")), guide + "api/turapi/hentspor?turid=42"},
        {text(Constants::kartBoundingBoxUrlWithNorth({.north = 61.5, .south = 61.0, .east = 10.5, .west = 9.5})),
         guide + "api/kartapi/hentobjekteriboundingbox?n=61.500000&s=61.000000&e=10.500000&w=9.500000"},
        {text(Constants::kartBoundingBoxUrlWithNorth({.north = -0.1234567, .south = 90, .east = 1e-7, .west = -180})),
         guide + "api/kartapi/hentobjekteriboundingbox?n=-0.123457&s=90.000000&e=0.000000&w=-180.000000"},
        {text(Constants::kartIdUrl("42")), guide + "api/kartapi/hentobjekt?id=42"},
        {text(Constants::finnUrl()), guide + "api/finnapi/autocomplete"},
        {text(Constants::stadnamnUrl("Galdh%C3%B8", 50)),
         "https://127.0.0.1:1003/SKWS3Index/ssr/sok?navn=Galdh%C3%B8*&maxAnt=50&eksakteForst=true&epsgKode=4326"},
        {Constants::apiUrl(Constants::kTrailTile, Array{"sommer", 7, 68, 32}).value_or("(none)"),
         trail + "tilestache/vmk_sommer/7/68/32.png"},
        {Constants::apiUrl(Constants::kGuideRoot, Array{}).value_or("(none)"), guide},
        {Constants::apiUrl(Constants::kKartId, Array{"a b"}).value_or("(none)"), "(none)"},
        {Constants::apiUrl(Constants::kTrailTile, Array{"vinter", 7}).value_or("(none)"),
         "(none)"},  // too few arguments
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "test hosts " << on;
  }
}

TEST_F(ConstantsTest, TileUrlsRotateOverTheCacheHosts) {
  using platform::Array;
  const std::string path = "/gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=7&x=68&y=32&format=image/png";
  EXPECT_EQ(Constants::apiUrl(Constants::kTileCache, Array{7, 68, 32}), "https://127.0.0.1:1004/cache2" + path);
  // The lookup happens in apiEndpoint; adding the protocol takes no further turn. The two steps
  // together therefore use one host, just as a single apiUrl call does, and the sequence runs 2,
  // 3, none.
  EXPECT_EQ(text(Constants::prependProtocolToUrl(
                platform::format(Constants::apiEndpoint(Constants::kTileCache), 7, 68, 32), false)),
            "http://127.0.0.1:1004/cache3" + path);
  EXPECT_EQ(Constants::apiUrl(Constants::kTileCache, Array{7, 68, 32}), "https://127.0.0.1:1004/cache" + path);
}

TEST_F(ConstantsTest, DoubleSlashesFold) {
  auto hosts = loopbackHosts();
  hosts.guide = "127.0.0.1:1001/";  // a host written with a trailing "/"
  Constants::setHosts(hosts);
  EXPECT_EQ(text(Constants::kartIdUrl("42")), "https://127.0.0.1:1001/api/kartapi/hentobjekt?id=42");
  EXPECT_EQ(text(Constants::coreSiteUrl("tur//42")), "https://127.0.0.1:1001/tur/42/app/");
  EXPECT_EQ(text(Constants::prependProtocolToUrl("127.0.0.1//a///b")), "https://127.0.0.1/a//b");
  EXPECT_EQ(text(Constants::prependProtocolToUrl("127.0.0.1/x", false)), "http://127.0.0.1/x");
  EXPECT_EQ(text(Constants::prependProtocolToUrl("127.0.0.1/x?u=http://y")), "https://127.0.0.1/x?u=http:/y");
  EXPECT_EQ(text(Constants::prependProtocolToUrl("not a host")), "(none)");
}

// The place-name address is the endpoint filled in with the text and the
// count and read as a URL, whatever the text, the count or the host.
TEST_F(ConstantsTest, PlaceNameAddressIsItsEndpointFilledIn) {
  // The reference result, made by the general route of format and then protocol; stadnamnUrl has
  // to agree with it even where the outcome is no URL.
  auto filledIn = [](std::string_view text, int count) {
    return Constants::prependProtocolToUrl(platform::format(Constants::apiEndpoint(Constants::kStadnamn), text, count));
  };
  // Lists host, path, query and fragment next to the full address, so that two URLs which read the
  // same but are split differently do not pass as equal.
  auto parts = [](const std::optional<platform::URL>& url) {
    if (!url) return std::string("(none)");
    return url->absoluteString() + " | " + std::string(url->host()) + " | " + std::string(url->percentEncodedPath()) +
           " | " + url->query().value_or("(no query)") + " | " + url->fragment().value_or("(no fragment)");
  };
  const std::string texts[] = {
      "",
      "   ",
      "%20%20",
      "Å",
      "%C3%85",
      "&#+?/",
      "a//b",
      "/",
      "//",
      "a/",
      "///x///",
      "%",
      "%4",
      "50%",
      "%zz",
      "#",
      "x#y",
      "?navn=",
      "*",
      "\xF0\x9F\x98\x80",
      "%F0%9F%98%80",
      "Gj",
      std::string(1000, 'a'),
      std::string(1000, ' '),
  };
  // Some of these hosts bring a "?", a "#" or a "%@" of their own, which changes where the query
  // or fragment begins or how the template is filled. Changing the host between rounds also shows
  // up an address still made with the previous one.
  const std::string placeNames[] = {"127.0.0.1:1003", "127.0.0.1:1003/", "stedsnavn.invalid/x%@",
                                    "not a host",     "h.invalid#here",  "h.invalid?a=b",
                                    "h.invalid/"};
  for (const std::string& placeName : placeNames) {
    Constants::Hosts hosts = loopbackHosts();
    hosts.placeName = placeName;
    Constants::setHosts(hosts);
    for (int count : {50, 7, -1})
      for (const std::string& text : texts) {
        const std::string made = parts(Constants::stadnamnUrl(text, count));
        EXPECT_EQ(made, parts(filledIn(text, count))) << placeName << ", " << count << ", \"" << text << "\"";
        // A second call with the same text and count must give the same address as the first.
        EXPECT_EQ(parts(Constants::stadnamnUrl(text, count)), made) << "again";
      }
  }
  Constants::setHosts(loopbackHosts());
  EXPECT_EQ(text(Constants::stadnamnUrl("%C3%85", 50)),
            "https://127.0.0.1:1003/SKWS3Index/ssr/sok?navn=%C3%85*&maxAnt=50&eksakteForst=true&epsgKode=4326");
  // The text goes in unescaped: its "#" starts the fragment, so escaping is up to the caller.
  EXPECT_EQ(text(Constants::stadnamnUrl("&#+?/", 50)),
            "https://127.0.0.1:1003/SKWS3Index/ssr/sok?navn=&#+?/*&maxAnt=50&eksakteForst=true&epsgKode=4326");
  // Each address looks up a host, which moves the tile hosts on as any look-up does.
  std::vector<std::string> afterAddresses, afterLookUps;
  // Each round takes one tile lookup and one other, so three rounds make six lookups, two full
  // turns of the three hosts, and both loops start from the same host. If making an address took
  // no turn, the first loop would step by one host instead of two and the lists would differ.
  for (int i = 0; i < 3; ++i) {
    afterAddresses.push_back(Constants::apiHost(Constants::kTileCache));
    (void)Constants::stadnamnUrl("Gj", 50);
  }
  for (int i = 0; i < 3; ++i) {
    afterLookUps.push_back(Constants::apiHost(Constants::kTileCache));
    (void)Constants::apiHost(Constants::kStadnamn);
  }
  EXPECT_EQ(afterAddresses, afterLookUps);
}

TEST(ConstantsPalette, Colours) {
  using platform::Color;
  // Channels are given on the 0 to 255 scale and divided into the 0 to 1 range, with full opacity;
  // 32.5 below is a half step that whole numbers could not express.
  auto rgb = [](float r, float g, float b) { return Color{r / 255.0f, g / 255.0f, b / 255.0f, 1}; };
  EXPECT_EQ(Constants::COLOR_ANORAKK(), rgb(255, 88, 83));
  EXPECT_EQ(Constants::COLOR_TEXT(), rgb(6, 6, 6));
  EXPECT_EQ(Constants::COLOR_LIGHT_RED(), rgb(248, 215, 220));
  EXPECT_EQ(Constants::COLOR_RED(), rgb(181, 14, 33));
  EXPECT_EQ(Constants::COLOR_BLUE(), rgb(0, 65, 116));
  EXPECT_EQ(Constants::COLOR_GREEN(), rgb(0, 138, 68));
  EXPECT_EQ(Constants::COLOR_BLACK(), Color::black());
  EXPECT_EQ(Constants::COLOR_CABIN_RED(), rgb(219, 41, 32.5f));
  EXPECT_EQ(Constants::COLOR_CABIN_BLUE(), rgb(0, 103, 187));
  // Grades and seasons are compared with the base colours, not with numbers, so a changed base
  // colour needs its new value only in the lines above.
  EXPECT_EQ(Constants::COLOR_EASY(), Constants::COLOR_GREEN());
  EXPECT_EQ(Constants::COLOR_MEDIUM(), Constants::COLOR_BLUE());
  EXPECT_EQ(Constants::COLOR_DEMANDING(), Constants::COLOR_RED());
  EXPECT_EQ(Constants::COLOR_EXPERT(), Constants::COLOR_BLACK());
  EXPECT_EQ(Constants::COLOR_SUMMER(), Constants::COLOR_RED());
  EXPECT_EQ(Constants::COLOR_WINTER(), Constants::COLOR_BLUE());
}
