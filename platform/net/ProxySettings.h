#pragma once
// Which proxy a request goes through: the system's proxy settings (from the
// environment, or a settings record the application configures), and the
// proxies they give for one URL.
//
//   auto proxies = proxiesForURL(url, systemProxySettings());
//   if (!proxies) ... no answer (a URL without a host) ...
//   else if (proxies->front().type == ProxyEntry::Type::AutoConfigurationURL) ... fetch the script ...
//   else if (auto p = proxies->front().streamProxy()) stream->setProxy(p);
//
// The environment: http_proxy (only in lower case: a CGI-style HTTP_PROXY
// can be set by a request), https_proxy, all_proxy and no_proxy (either
// case), each "host:port" or "scheme://[user:password@]host[:port][/]" with
// the schemes http and socks4, socks4a, socks5, socks5h; without a port, 1080.
// no_proxy is a list of host names (matching the host and every host below
// it, with or without a leading "." or "*."), IP addresses, CIDR blocks
// ("10.0.0.0/8"), each optionally with ":port", or "*" for every host.
//
// A settings record with a proxy auto-configuration script answers with the
// script's proxies (ProxyAutoConfiguration.h); one with a PAC URL answers
// with a single AutoConfigurationURL entry, for the caller to fetch the
// script and evaluate it with proxiesForAutoConfigurationScript().

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/text/URL.h"

namespace platform {

/// The platform's names of the proxy types.
inline constexpr std::string_view kProxyTypeNone = "kCFProxyTypeNone";
inline constexpr std::string_view kProxyTypeHTTP = "kCFProxyTypeHTTP";
inline constexpr std::string_view kProxyTypeHTTPS = "kCFProxyTypeHTTPS";
inline constexpr std::string_view kProxyTypeSOCKS = "kCFProxyTypeSOCKS";
inline constexpr std::string_view kProxyTypeAutoConfigurationURL = "kCFProxyTypeAutoConfigurationURL";
inline constexpr std::string_view kProxyTypeAutoConfigurationJavaScript = "kCFProxyTypeAutoConfigurationJavaScript";

/// One proxy of a list, or "direct".
struct ProxyEntry {
  enum class Type { None, HTTP, HTTPS, SOCKS, AutoConfigurationURL };
  Type type = Type::None;
  std::string host;  ///< empty for None
  int port = 0;
  std::string autoConfigurationURL;  ///< for AutoConfigurationURL

  /// The type's name (kProxyTypeHTTP and so on).
  std::string_view typeName() const;
  /// The type for a name; None for names it does not know.
  static Type typeForName(std::string_view name);
  /// What an HTTP read stream takes (HTTP and HTTPS proxies are spoken to in
  /// plain HTTP); nothing for a direct connection or a PAC URL.
  std::optional<HTTPReadStream::Proxy> streamProxy() const;

  friend bool operator==(const ProxyEntry&, const ProxyEntry&) = default;
};

struct ProxySettings {
  struct Server {
    std::string host;  ///< empty: not set
    int port = 0;
    bool isSet() const { return !host.empty() && port > 0; }
    friend bool operator==(const Server&, const Server&) = default;
  };
  Server http;   ///< for http URLs
  Server https;  ///< for https URLs
  Server socks;  ///< for either, when its own is not set
  /// Hosts that go direct (no_proxy entries, see above).
  std::vector<std::string> exceptions;
  /// Host names without a dot go direct.
  bool excludeSimpleHostnames = false;
  /// A proxy auto-configuration script: its URL, or its text.
  std::string autoConfigURL;
  std::string autoConfigJavaScript;

  /// Read from the environment now.
  static ProxySettings fromEnvironment();

  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};

/// The system's settings: those set with setSystemProxySettings(), else the
/// environment's (read at each call).
ProxySettings systemProxySettings();
/// Configures the system's settings; nothing returns to the environment's.
void setSystemProxySettings(std::optional<ProxySettings> settings);

/// The proxies for the URL under the settings, the one to use first: a
/// direct connection is one None entry. Nothing for a URL without a scheme
/// or host.
std::optional<std::vector<ProxyEntry>> proxiesForURL(const URL& url, const ProxySettings& settings);

/// Whether a no_proxy style entry list sends the host (and port) direct.
bool isProxyException(std::string_view host, int port, const std::vector<std::string>& exceptions);

}  // namespace platform
