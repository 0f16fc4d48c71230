#include <gtest/gtest.h>

#include <chrono>

#include "platform/net/ProxyAutoConfiguration.h"
#include "platform/net/ProxySettings.h"
#include "platform/net/URLError.h"
#include "testsupport/Environment.h"

using namespace platform;

namespace {

URL u(std::string_view text) { return *URL::parse(text); }

// "DIRECT", "HTTP a:1", "SOCKS b:2", "PAC url" joined with "; ".
std::string describe(const std::optional<std::vector<ProxyEntry>>& list) {
  if (!list) return "<none>";
  std::string out;
  for (const auto& e : *list) {
    if (!out.empty()) out += "; ";
    switch (e.type) {
      case ProxyEntry::Type::None: out += "DIRECT"; break;
      case ProxyEntry::Type::HTTP: out += "HTTP " + e.host + ":" + std::to_string(e.port); break;
      case ProxyEntry::Type::HTTPS: out += "HTTPS " + e.host + ":" + std::to_string(e.port); break;
      case ProxyEntry::Type::SOCKS: out += "SOCKS " + e.host + ":" + std::to_string(e.port); break;
      case ProxyEntry::Type::AutoConfigurationURL: out += "PAC " + e.autoConfigurationURL; break;
    }
  }
  return out;
}

// Host names the tests resolve, without asking any name server.
std::optional<std::string> fakeResolver(std::string_view host) {
  if (host == "intranet.fjell.no") return "10.1.2.3";
  if (host == "www.example.no") return "93.184.216.34";
  if (host == "localhost") return "127.0.0.1";
  if (!host.empty() && host.find_first_not_of("0123456789.") == std::string::npos) return std::string(host);
  return std::nullopt;
}

std::shared_ptr<ProxyAutoConfiguration> compile(const std::string& body, ProxyScriptLimits limits = {}) {
  ErrorPtr error;
  auto pac = ProxyAutoConfiguration::create("function FindProxyForURL(url, host) {\n" + body + "\n}", &error, limits);
  EXPECT_TRUE(pac) << (error ? error->localizedDescription() : "");
  if (pac) {
    pac->setResolver(fakeResolver);
    pac->setLocalAddress("192.168.10.20");
    // Wednesday 2026-01-07 13:30:15 UTC.
    pac->setClock(VirtualClock::create(Date(1767792615.0)));
  }
  return pac;
}

}  // namespace

TEST(ProxyAutoConfiguration, ScriptsAndURLsGiveProxyLists) {
  struct Case {
    const char* body;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"return 'DIRECT';", "http://a.no/", "DIRECT"},
      {"return 'PROXY p.fjell.no:3128; SOCKS s.fjell.no:1080; DIRECT';", "http://a.no/",
       "HTTP p.fjell.no:3128; SOCKS s.fjell.no:1080; DIRECT"},
      {"return 'PROXY p; SOCKS5 [::1]:9050;';", "http://a.no/", "HTTP p:80; SOCKS ::1:9050"},
      {"if (isPlainHostName(host)) return 'DIRECT'; return 'PROXY p:1';", "http://intranet/x", "DIRECT"},
      {"if (isPlainHostName(host)) return 'DIRECT'; return 'PROXY p:1';", "http://a.no/x", "HTTP p:1"},
      {"return dnsDomainIs(host, '.fjell.no') ? 'DIRECT' : 'PROXY p:1';", "http://intranet.fjell.no/", "DIRECT"},
      {"return dnsDomainIs(host, '.fjell.no') ? 'DIRECT' : 'PROXY p:1';", "http://fjell.no.evil.no/", "HTTP p:1"},
      {"return localHostOrDomainIs(host, 'www.fjell.no') ? 'DIRECT' : 'PROXY p:1';", "http://www/", "DIRECT"},
      {"return localHostOrDomainIs(host, 'www.fjell.no') ? 'DIRECT' : 'PROXY p:1';", "http://www.fjell.no/", "DIRECT"},
      {"return localHostOrDomainIs(host, 'www.fjell.no') ? 'DIRECT' : 'PROXY p:1';", "http://www.fjell.org/",
       "HTTP p:1"},
      {"return isInNet(host, '10.0.0.0', '255.0.0.0') ? 'DIRECT' : 'PROXY p:1';", "http://intranet.fjell.no/",
       "DIRECT"},
      {"return isInNet(host, '10.0.0.0', '255.0.0.0') ? 'DIRECT' : 'PROXY p:1';", "http://www.example.no/", "HTTP p:1"},
      {"return isInNet(host, '172.16.0.0', '255.240.0.0') ? 'DIRECT' : 'PROXY p:1';", "http://172.20.1.1/", "DIRECT"},
      {"return isInNet(host, '10.0.0.0', '255.0.0.0') ? 'DIRECT' : 'PROXY p:1';", "http://unknown.invalid/",
       "HTTP p:1"},
      {"return isResolvable(host) ? 'DIRECT' : 'PROXY p:1';", "http://unknown.invalid/", "HTTP p:1"},
      {"return 'PROXY ' + dnsResolve(host) + ':1';", "http://localhost/", "HTTP 127.0.0.1:1"},
      {"return 'PROXY ' + myIpAddress() + ':' + dnsDomainLevels(host);", "http://a.b.c.no/", "HTTP 192.168.10.20:3"},
      {"return shExpMatch(url, 'http://*.fjell.no/*') ? 'DIRECT' : 'PROXY p:1';", "http://hut.fjell.no/a", "DIRECT"},
      {"return shExpMatch(url, 'http://*.fjell.no/*') ? 'DIRECT' : 'PROXY p:1';", "http://hut.fjell.org/a", "HTTP p:1"},
      {"return shExpMatch(host, '?ut.*') ? 'DIRECT' : 'PROXY p:1';", "http://hut.no/", "DIRECT"},
      // The clock: a Wednesday, 13:30:15 GMT on 7 January 2026.
      {"return weekdayRange('MON', 'FRI', 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "DIRECT"},
      {"return weekdayRange('SAT', 'SUN', 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "HTTP p:1"},
      {"return weekdayRange('FRI', 'WED', 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "DIRECT"},
      {"return weekdayRange('WED', 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "DIRECT"},
      {"return timeRange(13, 14, 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "DIRECT"},
      {"return timeRange(8, 30, 13, 30, 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "HTTP p:1"},
      {"return timeRange(22, 14, 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "DIRECT"},
      {"return dateRange('JAN', 'MAR', 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "DIRECT"},
      {"return dateRange(1, 'JAN', 2026, 6, 'JAN', 2026, 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "HTTP p:1"},
      {"return dateRange(2026, 'GMT') ? 'DIRECT' : 'PROXY p:1';", "http://a.no/", "DIRECT"},
      // An https URL shows the script no path.
      {"return 'PROXY ' + (url == 'https://secure.no:8443/' ? 'hidden' : 'shown') + ':1';",
       "https://secure.no:8443/private?token=1", "HTTP hidden:1"},
      {"return 'PROXY ' + (url == 'http://a.no/p?q=1' ? 'kept' : 'changed') + ':1';", "http://a.no/p?q=1#f",
       "HTTP kept:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " / " + c.url);
    auto pac = compile(c.body);
    ASSERT_TRUE(pac);
    ErrorPtr error;
    EXPECT_EQ(describe(pac->proxiesForURL(u(c.url), &error)), c.expected)
        << (error ? error->localizedDescription() : "");
  }
}

TEST(ProxyAutoConfiguration, BadScriptsGiveClearErrors) {
  struct Case {
    const char* script;
    const char* message;  // part of the error's description
    bool atCompile;
  };
  const Case cases[] = {
      {"function FindProxyForURL(u, h) { while (true) {} }", "did not finish within 200 ms", false},
      {"function FindProxyForURL(u, h) { for (;;) { try { while (true) {} } catch (e) {} } }",
       "did not finish within 200 ms", false},
      {"function FindProxyForURL(u, h) { var a = [], s = 'x'; for (;;) { s = s + s; a.push(s + a.length); } }",
       "ran out of its 8 MB of memory", false},
      {"function FindProxyForURL(u, h) { throw new Error('broken proxy'); }", "threw: Error: broken proxy", false},
      {"function FindProxyForURL(u, h) { return 42; }", "answered something other than text", false},
      {"function FindProxyForURL(u, h) { return 'PLEASE DO'; }", "which names no proxy", false},
      {"function FindProxyForURL(u, h) { return ''; }", "which names no proxy", false},
      // Built-in calls that run long are left behind when the limit has passed.
      {"function FindProxyForURL(u, h) { return /(a+)+b/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac') ? 'DIRECT' : "
       "'x'; }",
       "", false},
      {"function FindProxyForURL(u, h) { return new Array(4294967295).join('') + 'DIRECT'; }",
       "did not finish within 200 ms", false},
      {"function FindProxyForURL(u, h) {", "threw: SyntaxError", true},
      {"var x = 1;", "defines no function FindProxyForURL", true},
      {"while (true) {}", "did not finish within 200 ms", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The memory case has time enough to reach its limit on a slow, loaded machine.
    const bool memoryCase = std::string_view(c.message).find("memory") != std::string_view::npos;
    ProxyScriptLimits limits{memoryCase ? std::chrono::milliseconds(20000) : std::chrono::milliseconds(200), 8u << 20};
    auto started = std::chrono::steady_clock::now();
    ErrorPtr error;
    auto pac = ProxyAutoConfiguration::create(c.script, &error, limits);
    if (c.atCompile) {
      EXPECT_FALSE(pac);
    } else {
      ASSERT_TRUE(pac) << error->localizedDescription();
      EXPECT_FALSE(pac->proxiesForURL(u("http://a.no/"), &error));
      // Still usable afterwards (made afresh after a limit).
      EXPECT_FALSE(pac->proxiesForURL(u("http://a.no/"), nullptr));
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), kCFNetworkErrorDomain);
    EXPECT_EQ(error->code(), kPACScriptError);
    EXPECT_NE(error->localizedDescription().find(c.message), std::string::npos) << error->localizedDescription();
    EXPECT_LT(std::chrono::steady_clock::now() - started, limits.time * 2 + std::chrono::seconds(3));
  }
}

TEST(ProxyAutoConfiguration, AnswersAreReadLeniently) {
  const std::pair<const char*, const char*> cases[] = {
      {"DIRECT", "DIRECT"},
      {" proxy a.no:8080 ;  ; direct ", "HTTP a.no:8080; DIRECT"},
      {"HTTPS tls.no:443; PROXY b.no:1", "HTTP b.no:1"},  // a TLS proxy is left out
      {"PROXY a.no:99999; PROXY b.no:x; PROXY c.no:", "<none>"},
      {"PROXY a b; PROXY a\"b:1; SOCKS4 s.no", "SOCKS s.no:1080"},
      {"DIRECT x", "<none>"},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(describe(ProxyAutoConfiguration::parseAnswer(answer)), expected);
  }
}

TEST(ProxyAutoConfiguration, CachedEnginesKeepTheirScripts) {
  const std::string a = "function FindProxyForURL(u, h) { return 'PROXY a:1'; }";
  const std::string b = "function FindProxyForURL(u, h) { return 'PROXY b:2'; }";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(describe(proxiesForAutoConfigurationScript(a, u("http://x.no/"))), "HTTP a:1");
    EXPECT_EQ(describe(proxiesForAutoConfigurationScript(b, u("http://x.no/"))), "HTTP b:2");
  }
  ErrorPtr error;
  EXPECT_FALSE(proxiesForAutoConfigurationScript("garbage(", u("http://x.no/"), &error));
  EXPECT_EQ(error->code(), kPACScriptError);
}

TEST(ProxySettings, FromTheEnvironment) {
  testsupport::ScopedEnvironment env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.set(name, nullptr);
  env.set("HTTP_PROXY", "http://injected:1");  // never read: a request can set it in CGI
  env.set("https_proxy", "http://walker:secret@secure.fjell.no:3129/");
  env.set("ALL_PROXY", "socks5h://[::1]:9050");
  env.set("no_proxy", "intranet.fjell.no, .local, 10.0.0.0/8, 192.168.1.5, example.org:8080");
  auto s = ProxySettings::fromEnvironment();
  EXPECT_FALSE(s.http.isSet());
  EXPECT_EQ(s.https.host, "secure.fjell.no");
  EXPECT_EQ(s.https.port, 3129);
  EXPECT_EQ(s.socks.host, "::1");
  EXPECT_EQ(s.socks.port, 9050);

  const std::pair<const char*, const char*> cases[] = {
      {"https://a.no/", "HTTPS secure.fjell.no:3129"},
      {"http://a.no/", "SOCKS ::1:9050"},
      {"https://intranet.fjell.no/", "DIRECT"},
      {"https://wiki.intranet.fjell.no/", "DIRECT"},
      {"https://notintranet.fjell.no/", "HTTPS secure.fjell.no:3129"},
      {"https://printer.local/", "DIRECT"},
      {"https://10.20.30.40/", "DIRECT"},
      {"https://11.20.30.40/", "HTTPS secure.fjell.no:3129"},
      {"https://192.168.1.5/", "DIRECT"},
      {"http://example.org:8080/", "DIRECT"},
      {"http://example.org/", "SOCKS ::1:9050"},
      {"ftp://a.no/", "DIRECT"},
      {"/relative", "<none>"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(describe(proxiesForURL(u(url), s)), expected);
  }

  env.set("http_proxy", "proxy.fjell.no");
  env.set("no_proxy", "*");
  s = ProxySettings::fromEnvironment();
  EXPECT_EQ(s.http.host, "proxy.fjell.no");
  EXPECT_EQ(s.http.port, 1080);
  EXPECT_EQ(describe(proxiesForURL(u("http://a.no/"), s)), "DIRECT");
}

TEST(ProxySettings, ConfiguredRecordWithAutoConfiguration) {
  ProxySettings s;
  s.autoConfigURL = "http://wpad.fjell.no/proxy.pac";
  EXPECT_EQ(describe(proxiesForURL(u("http://a.no/"), s)), "PAC http://wpad.fjell.no/proxy.pac");

  s.autoConfigURL.clear();
  s.autoConfigJavaScript =
      "function FindProxyForURL(url, host) { return dnsDomainIs(host, '.no') ? 'PROXY p.no:3128' : 'DIRECT'; }";
  EXPECT_EQ(describe(proxiesForURL(u("http://a.no/"), s)), "HTTP p.no:3128");
  EXPECT_EQ(describe(proxiesForURL(u("http://a.se/"), s)), "DIRECT");
  s.autoConfigJavaScript = "function FindProxyForURL() { throw 1; }";
  EXPECT_EQ(describe(proxiesForURL(u("http://a.no/"), s)), "DIRECT");

  // The configured record stands in for the environment until it is taken away.
  ProxySettings configured;
  configured.http = {"configured.no", 8080};
  configured.excludeSimpleHostnames = true;
  setSystemProxySettings(configured);
  EXPECT_EQ(systemProxySettings(), configured);
  EXPECT_EQ(describe(proxiesForURL(u("http://a.no/"), systemProxySettings())), "HTTP configured.no:8080");
  EXPECT_EQ(describe(proxiesForURL(u("http://intranet/"), systemProxySettings())), "DIRECT");
  setSystemProxySettings(std::nullopt);
  EXPECT_EQ(ProxyEntry{}.typeName(), kProxyTypeNone);
  EXPECT_EQ(ProxyEntry::typeForName(kProxyTypeSOCKS), ProxyEntry::Type::SOCKS);
}
