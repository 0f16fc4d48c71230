// libFuzzer target for proxy auto-configuration scripts, run under tight
// limits of time and memory with a resolver and clock of its own (nothing
// leaves the process): compiling and running a script gives proxies or an
// error, and each proxy read from an answer names a host and a port.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fuzz/FuzzSupport.h"
#include "platform/net/ProxyAutoConfiguration.h"

using namespace platform;

namespace {

void checkProxies(const std::optional<std::vector<ProxyEntry>>& proxies, const ErrorPtr& error) {
  if (!proxies) {
    if (!error) platformfuzz::fail();
    return;
  }
  if (proxies->empty()) platformfuzz::fail();
  for (const auto& p : *proxies)
    if (p.type != ProxyEntry::Type::None && (p.host.empty() || p.port < 0 || p.port > 65535)) platformfuzz::fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ProxyAutoConfiguration::parseAnswer(text);

  ErrorPtr error;
  ProxyScriptLimits limits;
  limits.time = std::chrono::milliseconds(250);
  limits.memoryBytes = 8u << 20;
  auto pac = ProxyAutoConfiguration::create(std::string(text), &error, limits);
  if (!pac) {
    if (!error) platformfuzz::fail();
    return 0;
  }
  pac->setClock(VirtualClock::create());
  pac->setResolver([](std::string_view host) -> std::optional<std::string> {
    if (host == "localhost" || host.ends_with(".example.no")) return std::string("10.0.0.7");
    return std::nullopt;
  });
  pac->setLocalAddress("10.0.0.2");
  for (std::string_view url : {"http://www.example.no/a?b=c", "https://127.0.0.1:8443/secret/path"}) {
    ErrorPtr runError;
    auto proxies = pac->proxiesForURL(*URL::parse(url), &runError);
    checkProxies(proxies, runError);
  }
  return 0;
}
