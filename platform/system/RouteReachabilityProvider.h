#pragma once
// Reachability from the kernel's routing table (rtnetlink): the route the
// kernel would take to the target and the interface it leaves by decide the
// flags; a route socket subscribed to link, address and route changes tells
// watchers when to read them again. The default provider of
// NetworkReachability.

#include <sys/socket.h>

#include <cstdint>
#include <optional>

#include "platform/system/NetworkReachability.h"

namespace platform {

/// What the routing table says of the way to a target.
struct RouteShape {
  enum class Link { Other, Loopback, WWAN, PPP };

  bool found = false;    ///< a route leads there
  bool local = false;    ///< the target is one of this machine's addresses
  bool gateway = false;  ///< through a gateway rather than on the link
  Link link = Link::Other;
  bool up = false;       ///< the interface is switched on
  bool carrier = false;  ///< and its link is up
};

/// The flag word of a route: none without a route or over an interface that
/// is off; connection-required over one without a link; else reachable, direct
/// when on the link, local for an own address, mobile data over wwan and PPP
/// (PPP also transient).
uint32_t reachabilityFlags(const RouteShape& shape);

class RouteReachabilityProvider final : public ReachabilityProvider {
 public:
  /// The way to `address` (IPv4 or IPv6); nothing when the routing table
  /// cannot be asked. The address 0.0.0.0 asks for the best default route.
  static std::optional<RouteShape> routeTo(const sockaddr* address);

  std::optional<uint32_t> flags(const ReachabilityTarget& target) override;
  std::shared_ptr<void> watch(const std::shared_ptr<RunLoop>& loop, std::string_view mode,
                              std::function<void()> changed) override;
};

}  // namespace platform
