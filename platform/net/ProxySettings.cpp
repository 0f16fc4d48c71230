/*
 * Turns proxy settings into a list of proxies for one URL. Settings come from a process-wide
 * record guarded by a mutex or, while none is set, from the environment variables, which are
 * parsed again at each call. proxiesForURL then takes the first rule that applies: a PAC URL is
 * handed back to the caller, a PAC script is evaluated, and otherwise the exception list is tried
 * before the server set for the scheme. The parsers return nothing for text they cannot read, so a
 * bad variable or exception entry is passed over and does not stop the rest.
 */
#include "platform/net/ProxySettings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/core/Log.h"
#include "platform/net/ProxyAutoConfiguration.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

// A function-local static is built on first use, so settings can be read or set even while other
// static objects are being initialised.
std::mutex& settingsMutex() {
  static std::mutex m;
  return m;
}
// Touch this only with settingsMutex() held. An empty optional means that the environment decides.
std::optional<ProxySettings>& configuredSettings() {
  static std::optional<ProxySettings> s;
  return s;
}

// The whole text must be a number from 1 to 65535: "80x", "" and "0" all give nothing.
// matchesException also reads CIDR prefix lengths with it and therefore handles "/0" itself.
std::optional<int> parsePort(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return std::nullopt;
  return v;
}

// A variable set to empty text counts as unset, so an empty lower-case one still lets the
// upper-case one through. Null for `upper` means that only the lower-case name is looked at.
const char* env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if ((!v || !*v) && upper) v = std::getenv(upper);
  return (v && *v) ? v : nullptr;
}

// "host:port" or "scheme://[user:password@]host[:port][/...]": the server,
// and whether it is a SOCKS proxy.
std::optional<std::pair<ProxySettings::Server, bool>> parseProxyValue(std::string_view value) {
  value = trimmingSpacesAndTabs(value);
  bool socks = false;
  size_t sep = value.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = asciiLowercase(value.substr(0, sep));
    if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h") {
      socks = true;
    } else if (scheme != "http") {
      return std::nullopt;
    }
    value.remove_prefix(sep + 3);
  }
  value = value.substr(0, value.find('/'));
  if (size_t at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  std::string_view host = value;
  int port = 1080;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
  // gives host "::1" and port 8080. After "]" only ":port" or nothing is accepted.
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      auto p = parsePort(rest.substr(1));
      if (!p) return std::nullopt;
      port = *p;
    }
  } else if (size_t colon = value.rfind(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    auto p = parsePort(value.substr(colon + 1));
    if (!p) return std::nullopt;
    port = *p;
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(ProxySettings::Server{std::string(host), port}, socks);
}

// An IPv4 or IPv6 address as bytes.
std::optional<std::vector<uint8_t>> addressBytes(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<uint8_t>(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::vector<uint8_t>(buf, buf + 16);
  return std::nullopt;
}

bool inBlock(const std::vector<uint8_t>& address, const std::vector<uint8_t>& network, int bits) {
  if (address.size() != network.size() || bits < 0 || bits > static_cast<int>(address.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((address[byte] >> bit) & 1) != ((network[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool matchesException(std::string_view host, int port, std::string_view entry) {
  entry = trimmingSpacesAndTabs(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  // An optional ":port" (not inside an IPv6 address).
  int entryPort = 0;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = entry.substr(close + 1);
    entry = entry.substr(1, close - 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      auto p = parsePort(rest.substr(1));
      if (!p) return false;
      entryPort = *p;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    auto p = parsePort(entry.substr(colon + 1));
    if (!p) return false;
    entryPort = *p;
    entry = entry.substr(0, colon);
  }
  // An entryPort of 0 means that the entry named no port and holds for every port.
  if (entryPort && entryPort != port) return false;

  auto hostAddress = addressBytes(host);
  size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    auto network = addressBytes(entry.substr(0, slash));
    auto bits = parsePort(entry.substr(slash + 1));
    // parsePort refuses 0, yet "/0" is a valid prefix. Other unreadable text becomes -1, which
    // inBlock turns down.
    int prefix = bits ? *bits : (entry.substr(slash + 1) == "0" ? 0 : -1);
    // Host names are not resolved here, so a block matches only a host that is itself written as
    // an address.
    return hostAddress && network && inBlock(*hostAddress, *network, prefix);
  }
  // Comparing bytes makes different spellings of one address equal, such as "::1" and
  // "0:0:0:0:0:0:0:1".
  if (auto a = addressBytes(entry)) return hostAddress && *hostAddress == *a;
  if (entry.substr(0, 2) == "*.") entry.remove_prefix(1);
  if (entry.front() == '.') entry.remove_prefix(1);
  // "." and "*." end up empty here; an empty suffix would match every host name that ends in a
  // dot.
  if (entry.empty()) return false;
  if (equalsIgnoringASCIICase(host, entry)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalsIgnoringASCIICase(host.substr(host.size() - entry.size()), entry);
}

ProxyEntry entryFor(const ProxySettings::Server& s, ProxyEntry::Type type) {
  ProxyEntry e;
  e.type = type;
  e.host = s.host;
  e.port = s.port;
  return e;
}

}  // namespace

std::string_view ProxyEntry::typeName() const {
  switch (type) {
    case Type::None: return kProxyTypeNone;
    case Type::HTTP: return kProxyTypeHTTP;
    case Type::HTTPS: return kProxyTypeHTTPS;
    case Type::SOCKS: return kProxyTypeSOCKS;
    case Type::AutoConfigurationURL: return kProxyTypeAutoConfigurationURL;
  }
  return kProxyTypeNone;
}

// The name for a script given as text has no Type of its own, so it gives None like an unknown
// name.
ProxyEntry::Type ProxyEntry::typeForName(std::string_view name) {
  if (name == kProxyTypeHTTP) return Type::HTTP;
  if (name == kProxyTypeHTTPS) return Type::HTTPS;
  if (name == kProxyTypeSOCKS) return Type::SOCKS;
  if (name == kProxyTypeAutoConfigurationURL) return Type::AutoConfigurationURL;
  return Type::None;
}

std::optional<HTTPReadStream::Proxy> ProxyEntry::streamProxy() const {
  if (host.empty() || port <= 0) return std::nullopt;
  switch (type) {
    case Type::HTTP: return HTTPReadStream::Proxy{HTTPReadStream::ProxyType::HTTP, host, port};
    case Type::HTTPS: return HTTPReadStream::Proxy{HTTPReadStream::ProxyType::HTTPS, host, port};
    case Type::SOCKS: return HTTPReadStream::Proxy{HTTPReadStream::ProxyType::SOCKS, host, port};
    default: return std::nullopt;
  }
}

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings s;
  // The scheme of the value, not the variable's name, picks the slot: a socks5 value in http_proxy
  // fills `socks` and leaves `http` unset. If both variables name SOCKS servers, the one from
  // https_proxy, read second, stays.
  auto take = [](const char* value, Server* server, Server* socks) {
    if (!value) return;
    auto parsed = parseProxyValue(value);
    if (!parsed) {
      log("*** Proxy settings: cannot use the proxy \"%@\"", value);
      return;
    }
    *(parsed->second ? socks : server) = parsed->first;
  };
  take(env("http_proxy", nullptr), &s.http, &s.socks);
  take(env("https_proxy", "HTTPS_PROXY"), &s.https, &s.socks);
  // Runs after the specific variables because it fills only the slots they left unset.
  if (const char* all = env("all_proxy", "ALL_PROXY")) {
    if (auto parsed = parseProxyValue(all)) {
      if (parsed->second) {
        if (!s.socks.isSet()) s.socks = parsed->first;
      } else {
        if (!s.http.isSet()) s.http = parsed->first;
        if (!s.https.isSet()) s.https = parsed->first;
      }
    } else {
      log("*** Proxy settings: cannot use the proxy \"%@\"", all);
    }
  }
  if (const char* no = env("no_proxy", "NO_PROXY")) {
    std::string_view rest = no;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trimmingSpacesAndTabs(rest.substr(0, comma));
      if (!item.empty()) s.exceptions.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return s;
}

// The lock covers just the copy of the record. The caller gets its own copy, which a later
// setSystemProxySettings() does not change.
ProxySettings systemProxySettings() {
  {
    std::lock_guard<std::mutex> g(settingsMutex());
    if (configuredSettings()) return *configuredSettings();
  }
  return ProxySettings::fromEnvironment();
}

void setSystemProxySettings(std::optional<ProxySettings> settings) {
  std::lock_guard<std::mutex> g(settingsMutex());
  configuredSettings() = std::move(settings);
}

bool isProxyException(std::string_view host, int port, const std::vector<std::string>& exceptions) {
  for (const auto& e : exceptions)
    if (matchesException(host, port, e)) return true;
  return false;
}

std::optional<std::vector<ProxyEntry>> proxiesForURL(const URL& url, const ProxySettings& settings) {
  if (!url.isAbsolute() || url.host().empty()) return std::nullopt;
  std::string scheme = asciiLowercase(url.scheme());
  const ProxyEntry direct;
  // Both PAC forms are decided before the exceptions, so neither `exceptions` nor
  // `excludeSimpleHostnames` applies to them. When both are set, the URL wins over the script
  // text.
  if (!settings.autoConfigURL.empty()) {
    ProxyEntry e;
    e.type = ProxyEntry::Type::AutoConfigurationURL;
    e.autoConfigurationURL = settings.autoConfigURL;
    return std::vector<ProxyEntry>{e};
  }
  if (!settings.autoConfigJavaScript.empty()) {
    ErrorPtr error;
    auto list = proxiesForAutoConfigurationScript(settings.autoConfigJavaScript, url, &error);
    // A script that fails or gives an empty list does not fail the request: the reason is logged
    // and the answer is a direct connection.
    if (list && !list->empty()) return list;
    log("*** Proxy settings: the proxy script gave no proxies (%@); going direct",
        error ? error->localizedDescription() : std::string("empty answer"));
    return std::vector<ProxyEntry>{direct};
  }
  std::string host = asciiLowercase(url.host());
  int port = url.port().value_or(scheme == "https" ? 443 : 80);
  // The test for ":" keeps an IPv6 address, which has no dots either, from passing as a simple
  // name.
  if (settings.excludeSimpleHostnames && host.find('.') == std::string::npos && host.find(':') == std::string::npos)
    return std::vector<ProxyEntry>{direct};
  if (isProxyException(host, port, settings.exceptions)) return std::vector<ProxyEntry>{direct};
  if (scheme == "http" && settings.http.isSet())
    return std::vector<ProxyEntry>{entryFor(settings.http, ProxyEntry::Type::HTTP)};
  if (scheme == "https" && settings.https.isSet())
    return std::vector<ProxyEntry>{entryFor(settings.https, ProxyEntry::Type::HTTPS)};
  // Reached only when the scheme's own server is not set. Schemes other than http and https go
  // direct.
  if ((scheme == "http" || scheme == "https") && settings.socks.isSet())
    return std::vector<ProxyEntry>{entryFor(settings.socks, ProxyEntry::Type::SOCKS)};
  return std::vector<ProxyEntry>{direct};
}

}  // namespace platform
