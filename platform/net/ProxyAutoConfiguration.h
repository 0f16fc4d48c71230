#pragma once
// Proxy auto-configuration (PAC) scripts: a JavaScript FindProxyForURL(url,
// host) run with the standard helper functions (isPlainHostName,
// dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet, dnsResolve,
// convert_addr, myIpAddress, dnsDomainLevels, shExpMatch, weekdayRange,
// dateRange, timeRange, alert), its answer ("PROXY a:8080; SOCKS b:1080;
// DIRECT") read into proxies.
//
//   auto proxies = proxiesForAutoConfigurationScript(script, url, &error);   // compiled once, then cached
//
// Every evaluation has a time limit and a memory limit: a script that never
// returns, throws, allocates without end or answers something that names no
// proxy gives an error (kCFNetworkErrorDomain, kPACScriptError) saying which,
// never a hang. The script runs on a thread of the engine's own: a built-in
// call that outlasts the limit is left to finish there while the caller
// already has its error. An engine whose script broke a limit is made afresh
// before it runs again. For an https URL the script sees only scheme, host and port,
// not the path or query.
//
// Date and time helpers read the engine's clock; host names are resolved by
// its resolver (getaddrinfo, IPv4, unless a test sets another).
//
// Thread-safe: one evaluation at a time per engine.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/net/ProxySettings.h"
#include "platform/runtime/Clock.h"
#include "platform/text/URL.h"

namespace platform {

/// The error code of a proxy script that cannot be compiled or run or gives no proxies.
inline constexpr long kPACScriptError = 308;

/// The limits of one proxy script evaluation.
struct ProxyScriptLimits {
  std::chrono::milliseconds time{1000};  ///< per evaluation (and for compiling)
  size_t memoryBytes = 32u << 20;        ///< the engine's whole heap
};

class ProxyAutoConfiguration {
 public:
  using Limits = ProxyScriptLimits;
  /// IPv4 address text for a host name, or nothing.
  using Resolver = std::function<std::optional<std::string>(std::string_view host)>;

  /// Compiles the script; nothing, with an error, when it does not compile,
  /// runs into a limit while its top level runs, or defines no FindProxyForURL.
  static std::shared_ptr<ProxyAutoConfiguration> create(std::string script, ErrorPtr* error = nullptr,
                                                        Limits limits = {});
  ~ProxyAutoConfiguration();
  ProxyAutoConfiguration(const ProxyAutoConfiguration&) = delete;
  ProxyAutoConfiguration& operator=(const ProxyAutoConfiguration&) = delete;

  /// The script's answer for the URL, as text.
  std::optional<std::string> findProxyForURL(const URL& url, ErrorPtr* error = nullptr);
  /// The script's answer for the URL as proxies, first preferred.
  std::optional<std::vector<ProxyEntry>> proxiesForURL(const URL& url, ErrorPtr* error = nullptr);

  void setClock(ClockPtr clock);
  void setResolver(Resolver resolver);
  /// What myIpAddress() answers; by default the first IPv4 address of an
  /// interface that is up and not loopback, else "127.0.0.1".
  void setLocalAddress(std::string address);

  /// Reads an answer: entries separated by ";", each "DIRECT", "PROXY
  /// host[:port]" (also "HTTP"), or "SOCKS", "SOCKS4", "SOCKS5" host[:port].
  /// Entries it cannot read (and "HTTPS", a TLS proxy, which the streams do
  /// not speak) are left out; nothing when none is left.
  static std::optional<std::vector<ProxyEntry>> parseAnswer(std::string_view answer);

  /// The default resolver.
  static std::optional<std::string> resolveHost(std::string_view host);

  struct Engine;
  struct Passkey;
  ProxyAutoConfiguration(const Passkey&, std::string script, Limits limits);

 private:
  bool prepareLocked(ErrorPtr* error);
  std::chrono::milliseconds patience() const;

  std::mutex mutex_;
  const std::string script_;
  const Limits limits_;
  ClockPtr clock_ = Clock::real();
  Resolver resolver_;
  std::optional<std::string> localAddress_;
  std::unique_ptr<Engine> engine_;
};

/// Evaluates the script for the URL, keeping the compiled engines of the
/// last few scripts; nothing, with an error, when it cannot.
std::optional<std::vector<ProxyEntry>> proxiesForAutoConfigurationScript(std::string_view script, const URL& url,
                                                                         ErrorPtr* error = nullptr);

}  // namespace platform
