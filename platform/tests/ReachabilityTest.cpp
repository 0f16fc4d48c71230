#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/system/NetworkReachability.h"
#include "platform/system/ProcessInfo.h"
#include "platform/system/RouteReachabilityProvider.h"

using namespace platform;
using namespace std::chrono_literals;

namespace {

// How the network monitors of the system read a flag word: 0 not reachable,
// 1 over mobile data, 2 over Wi-Fi (or any other link).
int status(uint32_t f) {
  bool reachable = (f & kReachabilityReachable) &&
                   !((f & kReachabilityTransientConnection) && (f & kReachabilityConnectionRequired));
  if (!reachable) return 0;
  return (f & kReachabilityIsWWAN) ? 1 : 2;
}

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') fds.insert(static_cast<int>(std::strtol(e->d_name, nullptr, 10)));
  fds.erase(dirfd(dir));
  closedir(dir);
  return fds;
}

// Puts a provider in force for one test.
struct ScopedProvider {
  explicit ScopedProvider(std::shared_ptr<ReachabilityProvider> p) { NetworkReachability::setProvider(std::move(p)); }
  ~ScopedProvider() { NetworkReachability::setProvider(nullptr); }
};

// Route sockets are read on a thread of their own, which the first watch
// starts and whose run loop keeps descriptors of its own from its first turn
// on: started here, and waited for until a notice has gone through it.
void startTheWatchingThread() {
  auto provider = std::make_shared<FixedReachabilityProvider>(0);
  ScopedProvider scoped(provider);
  auto target = NetworkReachability::createWithAddress("0.0.0.0");
  std::atomic<bool> seen{false};
  target->setCallback([&](NetworkReachability&, uint32_t) { seen = true; });
  ASSERT_TRUE(target->setDispatchQueue(DispatchQueue::serial("reachability.test.start")));
  provider->setFlags(kReachabilityReachable);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return seen.load(); }, 10s));
  EXPECT_TRUE(target->setDispatchQueue(nullptr));
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return provider->watchCount() == 0u; }, 10s));
}

}  // namespace

TEST(Reachability, FlagsFollowTheRouteAndItsInterface) {
  using L = RouteShape::Link;
  const uint32_t R = kReachabilityReachable, D = kReachabilityIsDirect, W = kReachabilityIsWWAN,
                 T = kReachabilityTransientConnection, C = kReachabilityConnectionRequired,
                 Lc = kReachabilityIsLocalAddress;
  struct Case {
    const char* what;
    RouteShape shape;
    uint32_t flags;
    int status;
  } cases[] = {
      {"no route", {}, 0, 0},
      {"own address", {true, true, false, L::Loopback, true, true}, R | Lc | D, 2},
      {"on the Wi-Fi link", {true, false, false, L::Other, true, true}, R | D, 2},
      {"through a gateway", {true, false, true, L::Other, true, true}, R, 2},
      {"default route over lo", {true, false, false, L::Loopback, true, true}, R | D, 2},
      {"mobile data", {true, false, true, L::WWAN, true, true}, R | W, 1},
      {"PPP", {true, false, true, L::PPP, true, true}, R | W | T, 1},
      {"interface switched off", {true, false, true, L::Other, false, false}, 0, 0},
      {"no carrier", {true, false, true, L::Other, true, false}, C, 0},
      {"PPP not dialled", {true, false, true, L::PPP, true, false}, C | W | T, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reachabilityFlags(c.shape), c.flags) << c.what;
    EXPECT_EQ(status(reachabilityFlags(c.shape)), c.status) << c.what;
  }
}

TEST(Reachability, TargetsByNameAndAddress) {
  EXPECT_FALSE(NetworkReachability::createWithName(""));
  EXPECT_FALSE(NetworkReachability::createWithAddress("not an address"));
  EXPECT_FALSE(NetworkReachability::createWithAddress(static_cast<const sockaddr*>(nullptr)));
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_FALSE(NetworkReachability::createWithAddress(reinterpret_cast<const sockaddr*>(&local)));

  EXPECT_EQ(NetworkReachability::createWithName("example.org")->target().description(), "example.org");
  EXPECT_EQ(NetworkReachability::createWithAddress("0.0.0.0")->target().description(), "0.0.0.0");
  sockaddr_in wifi{};
  wifi.sin_family = AF_INET;
  wifi.sin_addr.s_addr = htonl(0xA9FE0000);  // 169.254.0.0
  auto target = NetworkReachability::createWithAddress(reinterpret_cast<const sockaddr*>(&wifi));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->target().description(), "169.254.0.0");
  EXPECT_EQ(NetworkReachability::createWithAddress("fe80::1")->target().description(), "fe80::1");
}

TEST(Reachability, OwnAddressesAreLocalAndDirect) {
  const uint32_t local = kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect;
  EXPECT_EQ(NetworkReachability::createWithAddress("127.0.0.1")->flags(), local);
  EXPECT_EQ(NetworkReachability::createWithName("localhost")->flags(), local);
}

TEST(Reachability, ChangesReachTheCallbackOnTheRunLoop) {
  auto provider = std::make_shared<FixedReachabilityProvider>(0);
  ScopedProvider scoped(provider);
  auto internet = NetworkReachability::createWithAddress("0.0.0.0");
  EXPECT_EQ(internet->flags(), 0u);
  std::vector<uint32_t> seen;
  internet->setCallback([&](NetworkReachability& target, uint32_t flags) {
    EXPECT_EQ(&target, internet.get());
    EXPECT_TRUE(RunLoop::main().isCurrent());
    seen.push_back(flags);
  });
  ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
  EXPECT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));  // once
  EXPECT_EQ(provider->watchCount(), 1u);

  provider->setFlags(kReachabilityReachable | kReachabilityIsWWAN);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !seen.empty(); }, 5s));
  EXPECT_EQ(seen, std::vector<uint32_t>{kReachabilityReachable | kReachabilityIsWWAN});

  // A notice that changes nothing for this target, then one that does.
  provider->setFlags("169.254.0.0", kReachabilityReachable);
  provider->setFlags("0.0.0.0", kReachabilityReachable);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return seen.size() == 2; }, 5s));
  EXPECT_EQ(seen.back(), kReachabilityReachable);

  EXPECT_TRUE(internet->unscheduleFromRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
  EXPECT_FALSE(internet->unscheduleFromRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
  EXPECT_EQ(provider->watchCount(), 0u);
  provider->setFlags(0);
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Reachability, ChangesReachTheCallbackOnAQueue) {
  auto provider = std::make_shared<FixedReachabilityProvider>(kReachabilityReachable);
  ScopedProvider scoped(provider);
  auto queue = DispatchQueue::serial("reachability.test");
  auto host = NetworkReachability::createWithName("collect.example.org");
  std::atomic<uint32_t> seen{~0u};
  std::atomic<bool> onQueue{false};
  host->setCallback([&](NetworkReachability&, uint32_t flags) {
    onQueue = queue->isCurrent();
    seen = flags;
  });
  ASSERT_TRUE(host->setDispatchQueue(queue));
  EXPECT_FALSE(host->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));  // one at a time

  provider->setFlags("collect.example.org", std::nullopt);  // unreadable reads as 0
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return seen != ~0u; }, 5s));
  EXPECT_EQ(seen, 0u);
  EXPECT_TRUE(onQueue);
  EXPECT_TRUE(host->setDispatchQueue(nullptr));
  // The watch goes once the change notice that ran on the watching thread has returned.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return provider->watchCount() == 0u; }, 5s));
}

TEST(Reachability, ADroppedTargetStopsWatching) {
  auto provider = std::make_shared<FixedReachabilityProvider>(0);
  ScopedProvider scoped(provider);
  int calls = 0;
  {
    auto internet = NetworkReachability::createWithAddress("0.0.0.0");
    internet->setCallback([&](NetworkReachability&, uint32_t) { ++calls; });
    ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
    provider->setFlags(kReachabilityReachable);  // a notice already on its way
  }
  EXPECT_EQ(provider->watchCount(), 0u);
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());
  EXPECT_EQ(calls, 0);
}

TEST(Reachability, RouteSocketsAreClosedWithTheirWatch) {
  startTheWatchingThread();
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());
  std::set<int> before = openDescriptors();
  {
    auto internet = NetworkReachability::createWithAddress("0.0.0.0");
    ASSERT_TRUE(internet->flags());
    ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
    EXPECT_EQ(openDescriptors().size(), before.size() + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

// However many targets watch, on however many loops, in whichever modes or
// on a queue, the process holds one route socket for them all, closed with
// the last of them.
TEST(Reachability, EveryWatchSharesOneRouteSocket) {
  startTheWatchingThread();
  auto worker = Thread::start("reachability.test");
  auto queue = DispatchQueue::serial("reachability.test.queue");
  std::atomic<bool> workerRuns{false};
  worker->perform([&] { workerRuns = true; });
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return workerRuns.load(); }, 10s));
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());
  const std::set<int> before = openDescriptors();
  {
    auto internet = NetworkReachability::createWithAddress("0.0.0.0");
    auto linkLocal = NetworkReachability::createWithAddress("169.254.0.0");
    auto own = NetworkReachability::createWithName("localhost");
    auto onQueue = NetworkReachability::createWithAddress("127.0.0.1");
    ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
    ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), "reachability.test.mode"));
    ASSERT_TRUE(linkLocal->scheduleWithRunLoop(RunLoop::mainPtr(), kCommonRunLoopModes));
    ASSERT_TRUE(own->scheduleWithRunLoop(worker->runLoopPtr(), kDefaultRunLoopMode));
    ASSERT_TRUE(onQueue->setDispatchQueue(queue));
    EXPECT_EQ(openDescriptors().size(), before.size() + 1);
    internet.reset();
    own.reset();
    EXPECT_EQ(openDescriptors().size(), before.size() + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
}

// --- The real routing table, in a network namespace of the test's own -------

namespace {

// Sends one change to the kernel's routing table and waits for its answer.
int rtnetlink(nlmsghdr* request) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int result = EIO;
  if (sendto(fd, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == NLMSG_ERROR)
      result = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
  }
  close(fd);
  return result;
}

int switchLoopbackOn() {
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } request{};
  request.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.h.nlmsg_type = RTM_NEWLINK;
  request.i.ifi_index = static_cast<int>(if_nametoindex("lo"));
  request.i.ifi_flags = IFF_UP;
  request.i.ifi_change = IFF_UP;
  return rtnetlink(&request.h);
}

// Adds (RTM_NEWROUTE) or deletes (RTM_DELROUTE) the route to `destination`/`length` over lo.
int changeRouteOverLoopback(uint16_t type, const char* destination, unsigned char length) {
  struct {
    nlmsghdr h;
    rtmsg r;
    char attributes[32];
  } request{};
  request.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.h.nlmsg_type = type;
  request.h.nlmsg_flags = type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_EXCL : 0;
  request.r.rtm_family = AF_INET;
  request.r.rtm_dst_len = length;
  request.r.rtm_table = RT_TABLE_MAIN;
  request.r.rtm_protocol = RTPROT_BOOT;
  request.r.rtm_scope = RT_SCOPE_LINK;
  request.r.rtm_type = RTN_UNICAST;
  auto add = [&](unsigned short attribute, const void* data, size_t size) {
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.h.nlmsg_len));
    a->rta_type = attribute;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    memcpy(RTA_DATA(a), data, size);
    request.h.nlmsg_len = NLMSG_ALIGN(request.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
  };
  int lo = static_cast<int>(if_nametoindex("lo"));
  add(RTA_OIF, &lo, sizeof lo);
  if (length > 0) {
    in_addr address{};
    inet_pton(AF_INET, destination, &address);
    add(RTA_DST, &address, sizeof address);
  }
  return rtnetlink(&request.h);
}

// One rtnetlink request built attribute by attribute.
struct LinkRequest {
  alignas(nlmsghdr) char buffer[1024]{};
  nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buffer);

  LinkRequest(uint16_t type, uint16_t flags, const void* header, size_t size) {
    h->nlmsg_len = NLMSG_LENGTH(size);
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    memcpy(NLMSG_DATA(h), header, size);
  }
  void raw(const void* data, size_t size) {
    memcpy(buffer + NLMSG_ALIGN(h->nlmsg_len), data, size);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + static_cast<uint32_t>(NLMSG_ALIGN(size));
  }
  rtattr* add(uint16_t type, const void* data, size_t size) {
    auto* a = reinterpret_cast<rtattr*>(buffer + NLMSG_ALIGN(h->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    if (size) memcpy(RTA_DATA(a), data, size);
    h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
    return a;
  }
  rtattr* add(uint16_t type, const std::string& text) { return add(type, text.c_str(), text.size() + 1); }
  void end(rtattr* nest) {
    nest->rta_len = static_cast<unsigned short>(buffer + h->nlmsg_len - reinterpret_cast<char*>(nest));
  }
  int send() { return rtnetlink(h); }
};

int addVethPair(const std::string& name, const std::string& peer) {
  ifinfomsg info{};
  LinkRequest r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &info, sizeof info);
  r.add(IFLA_IFNAME, name);
  rtattr* linkInfo = r.add(IFLA_LINKINFO, nullptr, 0);
  r.add(IFLA_INFO_KIND, "veth", 4);
  rtattr* data = r.add(IFLA_INFO_DATA, nullptr, 0);
  rtattr* peerInfo = r.add(VETH_INFO_PEER, nullptr, 0);
  r.raw(&info, sizeof info);
  r.add(IFLA_IFNAME, peer);
  r.end(peerInfo);
  r.end(data);
  r.end(linkInfo);
  return r.send();
}

int switchOn(const std::string& name) {
  ifinfomsg info{};
  info.ifi_index = static_cast<int>(if_nametoindex(name.c_str()));
  info.ifi_flags = info.ifi_change = IFF_UP;
  return LinkRequest(RTM_NEWLINK, 0, &info, sizeof info).send();
}

int removeLink(const std::string& name) {
  ifinfomsg info{};
  info.ifi_index = static_cast<int>(if_nametoindex(name.c_str()));
  return LinkRequest(RTM_DELLINK, 0, &info, sizeof info).send();
}

int addAddress(const std::string& name, const char* address, unsigned char prefix) {
  ifaddrmsg info{};
  info.ifa_family = AF_INET;
  info.ifa_prefixlen = prefix;
  info.ifa_index = if_nametoindex(name.c_str());
  LinkRequest r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &info, sizeof info);
  in_addr a{};
  inet_pton(AF_INET, address, &a);
  r.add(IFA_LOCAL, &a, sizeof a);
  r.add(IFA_ADDRESS, &a, sizeof a);
  return r.send();
}

// The one descriptor opened since `before`.
int newDescriptor(const std::set<int>& before) {
  int found = -1;
  for (int fd : openDescriptors())
    if (!before.count(fd)) {
      if (found >= 0) return -1;
      found = fd;
    }
  return found;
}

constexpr const char* kInNamespace = "YS_REACHABILITY_IN_NAMESPACE";

}  // namespace

TEST(Reachability, RealRoutesInANetworkNamespace) {
  if (!getenv(kInNamespace)) {
    // The body runs in a child of this test made by unshare -n: a network of
    // its own with nothing but a loopback interface that is off.
    if (system("unshare -n true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "network namespaces cannot be made here (unshare -n is not permitted), so the real "
                      "routing table is not tried";
    std::string command = std::string(kInNamespace) + "=1 unshare -n '" + ProcessInfo::executablePath() +
                          "' --gtest_filter=Reachability.RealRoutesInANetworkNamespace 2>&1";
    FILE* child = popen(command.c_str(), "r");
    ASSERT_TRUE(child);
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, child)) output.append(buffer, n);
    int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }

  startTheWatchingThread();
  RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());  // the loop's own descriptors
  std::set<int> before = openDescriptors();
  {
    auto internet = NetworkReachability::createWithAddress("0.0.0.0");
    auto linkLocal = NetworkReachability::createWithAddress("169.254.0.0");
    // No route at all.
    EXPECT_EQ(internet->flags(), 0u);
    EXPECT_EQ(linkLocal->flags(), 0u);
    EXPECT_EQ(NetworkReachability::createWithAddress("127.0.0.1")->flags(), 0u);
    EXPECT_EQ(NetworkReachability::createWithName("no-such-host.invalid")->flags(), 0u);

    ASSERT_EQ(switchLoopbackOn(), 0);
    EXPECT_EQ(NetworkReachability::createWithAddress("127.0.0.1")->flags(),
              kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect);
    EXPECT_EQ(internet->flags(), 0u);

    std::vector<uint32_t> seen;
    internet->setCallback([&](NetworkReachability&, uint32_t flags) { seen.push_back(flags); });
    ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
    // The link-local network, watched through the same route socket, on a queue.
    auto queue = DispatchQueue::serial("reachability.test.namespace");
    std::mutex seenOnQueueMutex;
    std::vector<uint32_t> seenOnQueue;
    linkLocal->setCallback([&](NetworkReachability&, uint32_t flags) {
      EXPECT_TRUE(queue->isCurrent());
      std::lock_guard lock(seenOnQueueMutex);
      seenOnQueue.push_back(flags);
    });
    ASSERT_TRUE(linkLocal->setDispatchQueue(queue));
    auto queueSaw = [&](size_t count) {
      return RunLoop::main().runUntil(
          [&] {
            std::lock_guard lock(seenOnQueueMutex);
            return seenOnQueue.size() >= count;
          },
          5s);
    };

    // More changes than the route socket holds: notices are lost, the flags
    // are read again all the same.
    int routeSocket = newDescriptor(before);
    ASSERT_GE(routeSocket, 0);
    int tiny = 1;
    ASSERT_EQ(setsockopt(routeSocket, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
    for (int i = 1; i <= 200; ++i) {
      std::string host = "10.1.0." + std::to_string(i);
      ASSERT_EQ(changeRouteOverLoopback(RTM_NEWROUTE, host.c_str(), 32), 0);
    }
    EXPECT_EQ(internet->flags(), 0u);
    ASSERT_EQ(changeRouteOverLoopback(RTM_NEWROUTE, "0.0.0.0", 0), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !seen.empty(); }, 5s));
    EXPECT_EQ(seen, std::vector<uint32_t>{kReachabilityReachable | kReachabilityIsDirect});
    EXPECT_EQ(internet->flags(), kReachabilityReachable | kReachabilityIsDirect);
    EXPECT_EQ(linkLocal->flags(), kReachabilityReachable | kReachabilityIsDirect);
    ASSERT_TRUE(queueSaw(1));

    ASSERT_EQ(changeRouteOverLoopback(RTM_DELROUTE, "0.0.0.0", 0), 0);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return seen.size() == 2; }, 5s));
    EXPECT_EQ(seen.back(), 0u);
    ASSERT_TRUE(queueSaw(2));
    EXPECT_TRUE(linkLocal->setDispatchQueue(nullptr));
    std::lock_guard lock(seenOnQueueMutex);
    EXPECT_EQ(seenOnQueue, (std::vector<uint32_t>{kReachabilityReachable | kReachabilityIsDirect, 0u}));
  }
  EXPECT_EQ(openDescriptors(), before);

  if (addVethPair("ys0", "ys1") != 0) {
    std::printf("note: veth interfaces cannot be made here, so interfaces coming and going are not tried\n");
  } else {
    // An interface comes, gets an address, then its link, and goes away.
    auto peer = NetworkReachability::createWithAddress("10.2.0.9");
    EXPECT_EQ(peer->flags(), 0u);
    std::vector<uint32_t> seen;
    peer->setCallback([&](NetworkReachability&, uint32_t flags) { seen.push_back(flags); });
    ASSERT_TRUE(peer->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
    auto settlesAt = [&](uint32_t flags) {
      return RunLoop::main().runUntil([&] { return !seen.empty() && seen.back() == flags; }, 5s);
    };
    ASSERT_EQ(switchOn("ys0"), 0);
    ASSERT_EQ(addAddress("ys0", "10.2.0.1", 24), 0);
    EXPECT_TRUE(settlesAt(kReachabilityConnectionRequired));  // its other end is still off: no carrier
    ASSERT_EQ(switchOn("ys1"), 0);
    EXPECT_TRUE(settlesAt(kReachabilityReachable | kReachabilityIsDirect));
    EXPECT_EQ(NetworkReachability::createWithAddress("10.2.0.1")->flags(),
              kReachabilityReachable | kReachabilityIsLocalAddress | kReachabilityIsDirect);
    ASSERT_EQ(removeLink("ys0"), 0);
    EXPECT_TRUE(settlesAt(0));
    EXPECT_EQ(peer->flags(), 0u);
  }
  EXPECT_EQ(openDescriptors(), before);

  {
    // The route socket closed under the monitor: readings still answer, and
    // dropping the monitor neither fails nor leaves a descriptor behind.
    auto internet = NetworkReachability::createWithAddress("0.0.0.0");
    ASSERT_TRUE(internet->scheduleWithRunLoop(RunLoop::mainPtr(), kDefaultRunLoopMode));
    int routeSocket = newDescriptor(before);
    ASSERT_GE(routeSocket, 0);
    close(routeSocket);
    ASSERT_EQ(changeRouteOverLoopback(RTM_NEWROUTE, "0.0.0.0", 0), 0);
    RunLoop::main().runMode(kDefaultRunLoopMode, Clock::Duration::zero());
    EXPECT_EQ(internet->flags(), kReachabilityReachable | kReachabilityIsDirect);
  }
  EXPECT_EQ(openDescriptors(), before);
}
