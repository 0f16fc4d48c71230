#include "platform/system/RouteReachabilityProvider.h"

// net/if.h before the kernel headers, which then leave its definitions alone.
// clang-format off
#include <net/if.h>
// clang-format on

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Log.h"
#include "platform/system/internal/LoopWatchers.h"
#include "platform/system/internal/ProcFiles.h"
#include "platform/system/internal/WatchThread.h"

namespace platform {

uint32_t reachabilityFlags(const RouteShape& shape) {
  if (!shape.found) return 0;
  if (shape.local) return kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect;
  if (!shape.up) return 0;
  uint32_t flags = 0;
  if (shape.link == RouteShape::Link::WWAN || shape.link == RouteShape::Link::PPP) flags |= kReachabilityIsWWAN;
  if (shape.link == RouteShape::Link::PPP) flags |= kReachabilityTransientConnection;
  if (!shape.carrier) return flags | kReachabilityConnectionRequired;
  flags |= kReachabilityReachable;
  if (!shape.gateway) flags |= kReachabilityIsDirect;
  return flags;
}

namespace {

constexpr unsigned kChangeGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

int openRouteSocket(unsigned groups, bool nonBlocking) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// One request to the kernel on a socket of its own.
class RouteQuery {
 public:
  RouteQuery() : fd_(openRouteSocket(0, false)) {
    if (fd_ >= 0) {
      timeval timeout{2, 0};  // the kernel answers at once; this only bounds a fault
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
  }
  ~RouteQuery() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteQuery(const RouteQuery&) = delete;
  RouteQuery& operator=(const RouteQuery&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends the message and hands every answer to `each`. 0 when the answer
  // came whole, the kernel's errno when it refused, -1 when the socket failed.
  int ask(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each) {
    request->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      return -1;
    std::vector<char> buffer(32768);
    for (;;) {
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
      size_t left = static_cast<size_t>(n);
      bool more = false;
      for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
          return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        each(h);
        more = (h->nlmsg_flags & NLM_F_MULTI) != 0;
      }
      if (!more) return 0;
    }
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  char attributes[64];
};

void addAttribute(nlmsghdr* h, size_t capacity, unsigned short type, const void* data, size_t size) {
  size_t length = RTA_LENGTH(size);
  if (NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(length) > capacity) return;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(h) + NLMSG_ALIGN(h->nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(length);
  memcpy(RTA_DATA(rta), data, size);
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(length));
}

// The parts of one route the flags depend on.
struct Route {
  int type = RTN_UNSPEC;
  int interfaceIndex = 0;
  bool gateway = false;
  uint32_t priority = 0;
  uint32_t table = 0;
  int destinationLength = -1;
};

Route parseRoute(const nlmsghdr* h) {
  Route r;
  const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
  r.type = rtm->rtm_type;
  r.table = rtm->rtm_table;
  r.destinationLength = rtm->rtm_dst_len;
  int left = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rtm); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    switch (a->rta_type) {
      case RTA_OIF:
        if (RTA_PAYLOAD(a) >= sizeof(int)) memcpy(&r.interfaceIndex, RTA_DATA(a), sizeof(int));
        break;
      case RTA_GATEWAY:
      case RTA_VIA: r.gateway = true; break;
      case RTA_PRIORITY:
        if (RTA_PAYLOAD(a) >= sizeof(uint32_t)) memcpy(&r.priority, RTA_DATA(a), sizeof(uint32_t));
        break;
      case RTA_TABLE:
        if (RTA_PAYLOAD(a) >= sizeof(uint32_t)) memcpy(&r.table, RTA_DATA(a), sizeof(uint32_t));
        break;
      case RTA_MULTIPATH:
        // The first next hop stands for the route.
        if (RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
          const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
          if (hop->rtnh_len >= sizeof(rtnexthop) && hop->rtnh_len <= RTA_PAYLOAD(a)) {
            if (r.interfaceIndex == 0) r.interfaceIndex = hop->rtnh_ifindex;
            int hopLeft = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
            for (const rtattr* ha = RTNH_DATA(hop); RTA_OK(ha, hopLeft); ha = RTA_NEXT(ha, hopLeft))
              if (ha->rta_type == RTA_GATEWAY || ha->rta_type == RTA_VIA) r.gateway = true;
          }
        }
        break;
      default: break;
    }
  }
  return r;
}

bool isWWANDevice(const std::string& name) {
  if (name.starts_with("wwan")) return true;
  char path[128];
  std::snprintf(path, sizeof path, "/sys/class/net/%s/uevent", name.c_str());
  char uevent[1024];
  if (detail::readProcFile(path, uevent, sizeof uevent) <= 0) return false;
  return std::string_view(uevent).find("DEVTYPE=wwan") != std::string_view::npos;
}

struct Interface {
  RouteShape::Link link = RouteShape::Link::Other;
  bool up = false;
  bool carrier = false;
};

// The interface of that index; nothing when it has gone (or the kernel cannot be asked).
std::optional<Interface> interfaceAt(RouteQuery& query, int index) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = index;
  std::optional<Interface> found;
  int status = query.ask(&request.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (info->ifi_index != index) return;
    std::string name;
    int left = static_cast<int>(IFLA_PAYLOAD(h));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, left); a = RTA_NEXT(a, left))
      if (a->rta_type == IFLA_IFNAME)
        name.assign(static_cast<const char*>(RTA_DATA(a)),
                    strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    Interface i;
    i.up = (info->ifi_flags & IFF_UP) != 0;
    i.carrier = (info->ifi_flags & IFF_RUNNING) != 0;
    if (info->ifi_type == ARPHRD_LOOPBACK)
      i.link = RouteShape::Link::Loopback;
    else if (info->ifi_type == ARPHRD_PPP)
      i.link = RouteShape::Link::PPP;
    else if (info->ifi_type == ARPHRD_RAWIP || isWWANDevice(name))
      i.link = RouteShape::Link::WWAN;
    found = i;
  });
  if (status != 0) return std::nullopt;
  return found;
}

RouteShape shapeOf(RouteQuery& query, const Route& route) {
  RouteShape shape;
  if (route.type == RTN_LOCAL) {
    shape.found = shape.local = true;
    return shape;
  }
  if (route.type != RTN_UNICAST && route.type != RTN_BROADCAST && route.type != RTN_MULTICAST &&
      route.type != RTN_ANYCAST)
    return shape;
  // An interface that vanished since the route was read leaves no way there.
  auto link = interfaceAt(query, route.interfaceIndex);
  if (!link) return shape;
  shape.found = true;
  shape.gateway = route.gateway;
  shape.link = link->link;
  shape.up = link->up;
  shape.carrier = link->carrier;
  return shape;
}

bool isUnspecified(const sockaddr* address) {
  if (address->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

// The best default route of the family: the reachable one of lowest metric,
// else the first of lowest metric.
std::optional<RouteShape> defaultRoute(RouteQuery& query, int family) {
  RouteRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.route.rtm_family = static_cast<unsigned char>(family);
  std::vector<Route> routes;
  int status = query.ask(&request.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    Route r = parseRoute(h);
    if (r.destinationLength == 0 && r.type == RTN_UNICAST && r.table != RT_TABLE_LOCAL) routes.push_back(r);
  });
  if (status != 0) return std::nullopt;
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Route& a, const Route& b) { return a.priority < b.priority; });
  RouteShape best;
  for (const Route& r : routes) {
    RouteShape shape = shapeOf(query, r);
    if (reachabilityFlags(shape) & kReachabilityReachable) return shape;
    if (!best.found) best = shape;
  }
  return best;
}

}  // namespace

std::optional<RouteShape> RouteReachabilityProvider::routeTo(const sockaddr* address) {
  if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return std::nullopt;
  RouteQuery query;
  if (!query.ok()) return std::nullopt;
  int family = address->sa_family;
  if (isUnspecified(address)) return defaultRoute(query, family);

  RouteRequest request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = static_cast<unsigned char>(family);
  if (family == AF_INET) {
    request.route.rtm_dst_len = 32;
    addAttribute(&request.header, sizeof request, RTA_DST, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
                 sizeof(in_addr));
  } else {
    request.route.rtm_dst_len = 128;
    addAttribute(&request.header, sizeof request, RTA_DST, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr,
                 sizeof(in6_addr));
  }
  std::optional<Route> route;
  int status = query.ask(&request.header, [&](const nlmsghdr* h) {
    if (h->nlmsg_type == RTM_NEWROUTE && !route) route = parseRoute(h);
  });
  if (status < 0) return std::nullopt;
  if (status > 0 || !route) return RouteShape{};  // no route (unreachable, unknown network)
  return shapeOf(query, *route);
}

namespace {

// A name in the special-use domain "invalid" never resolves: no resolver is
// asked for it (no query leaves the machine for a placeholder host).
bool isInvalidName(std::string name) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "invalid" || name.ends_with(".invalid");
}

}  // namespace

std::optional<uint32_t> RouteReachabilityProvider::flags(const ReachabilityTarget& target) {
  std::optional<RouteShape> shape;
  if (target.isHostName()) {
    if (isInvalidName(target.hostName)) return 0u;  // unknown host
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.hostName.c_str(), nullptr, &hints, &found) != 0 || !found) return 0u;  // unknown host
    const addrinfo* pick = found;
    for (const addrinfo* a = found; a; a = a->ai_next)
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    shape = routeTo(pick->ai_addr);
    ::freeaddrinfo(found);
  } else {
    shape = routeTo(reinterpret_cast<const sockaddr*>(&target.address));
  }
  if (!shape) return std::nullopt;
  return reachabilityFlags(*shape);
}

namespace {

// The process's one route socket subscribed to changes, shared by every
// watch: the first watch opens it, the last one to let go closes it. It is
// read on the thread "ReachabilityWatch", which posts each batch of change
// notices to every watch's run loop, in the watch's mode.
class RouteChanges : public std::enable_shared_from_this<RouteChanges> {
 public:
  // The socket in use, or a new one when there is none (or the last one
  // failed); null, with *error set, when none can be opened.
  static std::shared_ptr<RouteChanges> shared(int* error) {
    static std::mutex& mutex = *new std::mutex;
    static std::weak_ptr<RouteChanges>& current = *new std::weak_ptr<RouteChanges>;
    std::lock_guard lock(mutex);
    if (auto changes = current.lock(); changes && changes->isOpen()) return changes;
    auto changes = std::make_shared<RouteChanges>();
    if (!changes->open()) {
      *error = errno;
      return nullptr;
    }
    current = changes;
    return changes;
  }

  ~RouteChanges() {
    std::lock_guard lock(mutex_);
    closeLocked();
  }

  detail::LoopWatchers watchers;

 private:
  bool isOpen() {
    std::lock_guard lock(mutex_);
    return fd_ >= 0;
  }

  bool open() {
    std::lock_guard lock(mutex_);
    fd_ = openRouteSocket(kChangeGroups, true);
    if (fd_ < 0) return false;
    std::weak_ptr<RouteChanges> weak = weak_from_this();
    source_ = FdSource::create(fd_, FdSource::kReadable, [weak](int, unsigned events) {
      if (auto changes = weak.lock()) changes->readable(events);
    });
    detail::reachabilityWatchLoop()->addSource(source_, kDefaultRunLoopMode);
    return true;
  }

  void closeLocked() {
    if (source_) source_->invalidate();
    source_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Takes every notice waiting (their content does not matter: the
  // watchers read the flags anew), then tells the watchers.
  void readable(unsigned events) {
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0) return;
      int failure = 0;
      char buffer[8192];
      for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;  // an overrun only lost notices
        failure = n < 0 ? errno : EPIPE;
        break;
      }
      if (!failure && (events & FdSource::kError)) {
        // An overrun raises the error once (and recv has taken it); anything
        // else that stays is a broken socket.
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
          failure = errno;
        else if (error != 0 && error != ENOBUFS)
          failure = error;
      }
      if (failure) {
        // Its watchers are told once more and then no longer; a watch made
        // later opens a new socket.
        log("Reachability: the route socket failed (%@); changes are no longer watched", strerror(failure));
        closeLocked();
      }
    }
    watchers.notify();
  }

  std::mutex mutex_;
  int fd_ = -1;
  FdSourcePtr source_;
};

// What a watcher holds: its place among the watchers, and the socket, which
// closes when the last holder lets go.
struct RouteWatchHandle {
  std::shared_ptr<RouteChanges> changes;
  std::shared_ptr<void> watcher;  // goes first
};

}  // namespace

std::shared_ptr<void> RouteReachabilityProvider::watch(const std::shared_ptr<RunLoop>& loop, std::string_view mode,
                                                       std::function<void()> changed) {
  if (!loop || loop->isFinished()) return nullptr;
  int error = 0;
  auto changes = RouteChanges::shared(&error);
  if (!changes) {
    log("Reachability: cannot open a route socket (%@)", strerror(error));
    return nullptr;
  }
  auto watcher = changes->watchers.add(loop, mode, std::move(changed));
  if (!watcher) return nullptr;
  return std::make_shared<RouteWatchHandle>(RouteWatchHandle{std::move(changes), std::move(watcher)});
}

}  // namespace platform
