// Platform network services:
// - the Cookie header for a request URL, from a store of 1,000 cookies over
//   100 domains (each iteration: one header, URLs cycling over the domains);
// - a realistic 200-line proxy auto-configuration script evaluated for URLs
//   through the cached engine, against the naive way: a fresh duktape
//   context per call that loads the helpers and the script and calls
//   FindProxyForURL once.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5.
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <string>
#include <vector>

#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/ProxyAutoConfiguration.h"

using namespace platform;

namespace {

// Times two lookups made for a request: assembling the cookies a URL should carry, and running a
// script that names its proxy. jar() and pacURLs() build their data on first use and share it with
// later runs. Both script benchmarks run pacScript()'s text over the same URLs in the same order,
// but one keeps its evaluator across iterations while the other pays for a heap, a compilation and
// a call each time.
constexpr int kDomains = 100;
constexpr int kCookiesPerDomain = 10;

std::string domainName(int i) { return "site" + std::to_string(i) + ".example.no"; }

// The store is allocated once and never deleted, so it outlives every benchmark run, and a second
// call returns it already filled instead of setting the cookies again.
HTTPCookieStorage& jar() {
  static auto* store = [] {
    auto* s = new HTTPCookieStorage("");
    Date now = Date::now();
    for (int d = 0; d < kDomains; ++d) {
      URL url = *URL::parse("https://www." + domainName(d) + "/shop/cart");
      std::vector<HTTPCookiePtr> cookies;
      for (int c = 0; c < kCookiesPerDomain; ++c) {
        std::string line = "c" + std::to_string(c) + "=" + std::string(24, 'v');
        // The ten cookies fall into three groups: 0, 3, 6 and 9 are valid for the whole domain, 1,
        // 4 and 7 are secure and limited to /shop, and 2, 5 and 8 take host and path from the URL.
        // Under the usual cookie rules each group matches an https URL below /shop/cart, so a
        // lookup has all ten to send.
        if (c % 3 == 0) line += "; Domain=" + domainName(d) + "; Path=/";
        if (c % 3 == 1) line += "; Path=/shop; Max-Age=86400; Secure";
        if (c % 5 == 4) line += "; HttpOnly";
        cookies.push_back(HTTPCookie::parseSetCookie(line, url, now));
      }
      s->setCookies(cookies, url);
    }
    return s;
  }();
  return *store;
}

void BM_CookieHeaderForURL(benchmark::State& state) {
  auto& store = jar();
  std::vector<URL> urls;
  for (int d = 0; d < kDomains; ++d) urls.push_back(*URL::parse("https://www." + domainName(d) + "/shop/cart/item"));
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    std::string header = store.cookieHeaderForURL(urls[i++ % urls.size()]);
    bytes += header.size();
    benchmark::DoNotOptimize(header);
  }
  state.SetItemsProcessed(state.iterations());
  // An average per header, not a total. Ten pairs of 27 characters joined by a semicolon and a
  // space make 10 * 27 + 9 * 2 = 288, so another figure means that the set of matching cookies has
  // changed.
  state.counters["header_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CookieHeaderForURL)->Iterations(10000);

// A corporate script of the usual shape: intranet names and address blocks
// go direct, some services through their own proxies, the rest by time of
// day and a load-spreading hash.
std::string pacScript() {
  // Rules are tried from top to bottom and the first match returns, so their order matters. The
  // literal ends inside FindProxyForURL with its brace still open, which lets the loop below add
  // rules as text. In spread() the host's hash picks the first proxy and the others follow in
  // turn: a remainder of 2 gives p3, p4, p1, p2, then DIRECT.
  std::string s = R"JS(
var directDomains = [".fjell.no", ".hytte.no", ".intern.example.no", ".corp.example.no", ".lab.example.no",
  ".test.example.no", ".dev.example.no", ".build.example.no", ".ci.example.no", ".docs.example.no"];
var blockedPatterns = ["*.ads.example.com", "*.tracker.example.net", "*doubleclick*", "*.metrics.example.org"];
var privateNets = [["10.0.0.0", "255.0.0.0"], ["172.16.0.0", "255.240.0.0"], ["192.168.0.0", "255.255.0.0"],
  ["127.0.0.0", "255.0.0.0"], ["169.254.0.0", "255.255.0.0"]];
var serviceProxies = {
  "maps": "PROXY maps-proxy.example.no:3128; PROXY maps-proxy2.example.no:3128; DIRECT",
  "video": "PROXY video-proxy.example.no:8080; DIRECT",
  "update": "PROXY update-cache.example.no:3142; DIRECT",
  "git": "SOCKS socks.example.no:1080; DIRECT"
};
var proxies = ["PROXY p1.example.no:3128", "PROXY p2.example.no:3128", "PROXY p3.example.no:3128",
  "PROXY p4.example.no:3128"];

function isIPAddress(host) {
  return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function inPrivateNet(host) {
  if (!isIPAddress(host)) return false;
  for (var i = 0; i < privateNets.length; i++) {
    if (isInNet(host, privateNets[i][0], privateNets[i][1])) return true;
  }
  return false;
}

function isDirectDomain(host) {
  for (var i = 0; i < directDomains.length; i++) {
    if (dnsDomainIs(host, directDomains[i])) return true;
  }
  return false;
}

function isBlocked(host) {
  for (var i = 0; i < blockedPatterns.length; i++) {
    if (shExpMatch(host, blockedPatterns[i])) return true;
  }
  return false;
}

function serviceOf(url, host) {
  if (shExpMatch(host, "*.kart.example.no") || shExpMatch(url, "*/tiles/*")) return "maps";
  if (shExpMatch(host, "video*.example.no") || shExpMatch(url, "*.mp4*")) return "video";
  if (shExpMatch(host, "deb.*") || shExpMatch(host, "*.mirror.example.no")) return "update";
  if (shExpMatch(url, "*://git.*") || shExpMatch(host, "*.git.example.no")) return "git";
  return null;
}

function hashHost(host) {
  var h = 0;
  for (var i = 0; i < host.length; i++) {
    h = ((h << 5) - h + host.charCodeAt(i)) | 0;
  }
  return Math.abs(h);
}

function spread(host) {
  var first = hashHost(host) % proxies.length;
  var list = [];
  for (var i = 0; i < proxies.length; i++) {
    list.push(proxies[(first + i) % proxies.length]);
  }
  return list.join("; ") + "; DIRECT";
}

function FindProxyForURL(url, host) {
  host = host.toLowerCase();
  if (isPlainHostName(host) || localHostOrDomainIs(host, "localhost.localdomain")) return "DIRECT";
  if (inPrivateNet(host)) return "DIRECT";
  if (isDirectDomain(host)) return "DIRECT";
  if (isBlocked(host)) return "PROXY blackhole.example.no:9";
  var service = serviceOf(url, host);
  if (service !== null) return serviceProxies[service];
  if (url.substring(0, 6) === "https:" && dnsDomainIs(host, ".bank.example.no")) return "DIRECT";
  if (dnsDomainLevels(host) > 5) return "PROXY deep.example.no:3128";
)JS";
  // Per-site rules, as such scripts grow them.
  for (int i = 0; i < 110; ++i) {
    // Rule i sends its partner to one of seven proxies: partner42 gets 42 % 7 = 0, so
    // partner0.example.no. A host that matches none of them pays for all 110 tests before it
    // reaches spread().
    s += "  if (dnsDomainIs(host, \".partner" + std::to_string(i) + ".example.com\")) return \"PROXY partner" +
         std::to_string(i % 7) + ".example.no:3128; DIRECT\";\n";
  }
  // Closes the function that the literal left open. The fallback has to come after the per-site
  // rules, or they would never be reached.
  s += "  return spread(host);\n}\n";
  return s;
}

// The helpers a naive evaluator has to provide itself.
constexpr const char* kNaiveHelpers = R"JS(
function isPlainHostName(h) { return h.indexOf('.') < 0; }
function dnsDomainIs(h, d) { return h.length >= d.length && h.substring(h.length - d.length) === d; }
function localHostOrDomainIs(h, d) { return h === d || (h.indexOf('.') < 0 && d.lastIndexOf(h + '.', 0) === 0); }
function dnsDomainLevels(h) { return h.split('.').length - 1; }
function convert_addr(ip) { var p = ip.split('.'); return ((p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]) >>> 0; }
function isInNet(h, p, m) { return ((convert_addr(h) & convert_addr(m)) >>> 0) === ((convert_addr(p) & convert_addr(m)) >>> 0); }
function shExpMatch(s, p) {
  return new RegExp('^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$').test(s);
}
)JS";

const std::vector<std::pair<std::string, std::string>>& pacURLs() {
  // Each URL ends at a different rule: in order, a direct domain, the maps service, a private
  // address, partner rule 42 after 43 tests, the spread() fallback, a blocked pattern, the depth
  // limit (7 dots against 5) and a plain host name.
  static const auto* urls = new std::vector<std::pair<std::string, std::string>>{
      {"http://www.fjell.no/", "www.fjell.no"},
      {"https://tiles.kart.example.no/tiles/5/10/12.png", "tiles.kart.example.no"},
      {"http://10.1.2.3/status", "10.1.2.3"},
      {"https://shop.partner42.example.com/cart", "shop.partner42.example.com"},
      {"https://news.example.org/today", "news.example.org"},
      {"http://ads.ads.example.com/banner", "ads.ads.example.com"},
      {"https://a.b.c.d.e.f.example.net/", "a.b.c.d.e.f.example.net"},
      {"http://intranet/", "intranet"},
  };
  return *urls;
}

void BM_PACCachedEngine(benchmark::State& state) {
  static auto pac = [] {
    ErrorPtr error;
    auto p = ProxyAutoConfiguration::create(pacScript(), &error);
    if (!p) std::abort();
    // The resolver returns no address for a name, so lookups through it stay off the network and
    // out of the timings.
    p->setResolver([](std::string_view) { return std::optional<std::string>(); });
    return p;
  }();
  std::vector<URL> urls;
  for (const auto& [u, h] : pacURLs()) urls.push_back(*URL::parse(u));
  size_t i = 0;
  for (auto _ : state) {
    auto answer = pac->findProxyForURL(urls[i++ % urls.size()]);
    if (!answer) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PACCachedEngine)->Iterations(10000)->UseRealTime();  // the script runs on the engine's thread

void BM_PACFreshContextPerCall(benchmark::State& state) {
  const std::string script = std::string(kNaiveHelpers) + pacScript();
  size_t i = 0;
  for (auto _ : state) {
    const auto& [url, host] = pacURLs()[i++ % pacURLs().size()];
    duk_context* ctx = duk_create_heap_default();
    // Evaluation leaves one value on the stack whether it succeeds or fails, the script's result
    // or the error, and the pop below removes it.
    if (duk_peval_lstring(ctx, script.data(), script.size()) != 0) state.SkipWithError("script failed");
    duk_pop(ctx);
    // The function is pushed first, then its arguments from left to right; the protected call
    // replaces all three with one result or error.
    duk_get_global_string(ctx, "FindProxyForURL");
    duk_push_string(ctx, url.c_str());
    duk_push_string(ctx, host.c_str());
    if (duk_pcall(ctx, 2) != 0) state.SkipWithError("call failed");
    // The text is copied out because the pointer belongs to the context's heap, which is destroyed
    // below.
    std::string answer = duk_safe_to_string(ctx, -1);
    benchmark::DoNotOptimize(answer);
    duk_destroy_heap(ctx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PACFreshContextPerCall)->Iterations(1000)->UseRealTime();

}  // namespace
