// The process's connections are one pool, whichever threads make the
// requests: a few open to one host and a bound in all, counted on the
// servers' side as connections open at once; an idle connection one thread
// keeps makes room for another thread's request; and a request waiting for
// a connection that is given up never goes out.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Format.h"
#include "platform/core/ScopeExit.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLConnection.h"
#include "platform/net/internal/CurlDriver.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/Waiting.h"

using namespace platform;

namespace {

// Servers, each under one host name or two ("127.0.0.1" and "localhost":
// two hosts to the client), slow enough that requests of many threads
// overlap.
class Hosts {
 public:
  Hosts(size_t servers, size_t names) {
    for (size_t i = 0; i < servers; ++i) {
      servers_.push_back(std::make_unique<testsupport::HTTPTestServer>());
      testsupport::HTTPTestResponse r = testsupport::HTTPTestResponse::text("a");
      r.delay = std::chrono::milliseconds(20);
      servers_.back()->route("/a", r);
      for (const char* name : {"127.0.0.1", "localhost"}) {
        if (urls_.size() == (i + 1) * names) break;
        urls_.push_back(*URL::parse(format("http://%@:%d/a", name, int(servers_.back()->port()))));
      }
    }
  }

  const URL& url(size_t i) const { return urls_[i % urls_.size()]; }
  size_t count() const { return urls_.size(); }
  const testsupport::HTTPTestServer& server(size_t i) const { return *servers_[i]; }
  size_t servers() const { return servers_.size(); }

 private:
  std::vector<std::unique_ptr<testsupport::HTTPTestServer>> servers_;
  std::vector<URL> urls_;
};

// Other limits for the test's length.
struct Limits {
  Limits(size_t perHost, size_t inAll) { detail::setConnectionLimits(perHost, inAll); }
  ~Limits() { detail::setConnectionLimits(0, 0); }
  Limits(const Limits&) = delete;
  Limits& operator=(const Limits&) = delete;
};

}  // namespace

TEST(ConnectionPool, ManyThreadsRequestingAtOnceStayWithinAFewConnectionsPerHostAndABoundInAll) {
  // Counted on each server, as it sees its clients when it accepts one: the
  // connections open at once to it, under each of its names together.
  struct Case {
    size_t perHost, inAll;  // 0: the process's own
    size_t servers, names, threads;
    size_t most;  // at one server
  };
  const Case cases[] = {
      {0, 0, 3, 1, 32, detail::kConnectionsPerHost},  // each thread would keep one to each host
      {2, 3, 1, 2, 16, 3},                            // two hosts, the bound in all below their sum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.perHost << " per host, " << c.inAll << " in all");
    Limits limits(c.perHost, c.inAll);
    Hosts hosts(c.servers, c.names);
    constexpr size_t kRounds = 3;
    std::atomic<size_t> answered{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < c.threads; ++t)
      threads.emplace_back([&, t] {
        // Synchronous loads on the thread's own loop, as pool workers make them.
        for (size_t r = 0; r < kRounds; ++r) {
          ErrorPtr error;
          auto data = URLConnection::sendSynchronousRequest(URLRequest(hosts.url(t + r)), nullptr, &error);
          if (data && data->view() == "a") ++answered;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered.load(), c.threads * kRounds);
    for (size_t s = 0; s < hosts.servers(); ++s) EXPECT_LE(hosts.server(s).mostConnectionsAtOnce(), c.most) << s;
  }
}

TEST(ConnectionPool, AnIdleConnectionAnotherThreadKeepsMakesRoom) {
  constexpr size_t kPerHost = detail::kConnectionsPerHost;
  waiting::Counter arrived;
  testsupport::HTTPTestServer server;
  // Each answer waits for all of them, so that they need a connection each.
  server.route("/all", [&arrived](const testsupport::HTTPTestRequest&) {
    arrived.add();
    arrived.waitAtLeast(static_cast<int>(kPerHost));
    return testsupport::HTTPTestResponse::text("all");
  });
  server.route("/a", testsupport::HTTPTestResponse::text("a"));

  // The loader thread (of asynchronous loads) fills the host's places and keeps them, idle.
  auto done = std::make_shared<waiting::Counter>();
  for (size_t i = 0; i < kPerHost; ++i)
    URLConnection::sendAsynchronousRequest(URLRequest(server.url("/all")), DispatchQueuePtr(),
                                           [done](auto&&, const Data& data, const ErrorPtr&) {
                                             if (data.view() == "all") done->add();
                                           });
  ASSERT_TRUE(done->waitAtLeast(static_cast<int>(kPerHost)));
  ASSERT_EQ(server.mostConnectionsAtOnce(), kPerHost);

  // Another thread's request takes the place of one of them.
  ErrorPtr error;
  auto data = URLConnection::sendSynchronousRequest(URLRequest(server.url("/a")), nullptr, &error);
  ASSERT_TRUE(data) << (error ? error->description() : "");
  EXPECT_EQ(data->view(), "a");
  EXPECT_LE(server.mostConnectionsAtOnce(), kPerHost);
  EXPECT_TRUE(server.waitForClosedConnections(1)) << "the idle connection made way";
  // And the loader thread, running nothing, lets go of its descriptor.
  EXPECT_TRUE(RunLoop::main().runUntil([] { return detail::connectionCounts().shutDown == 0; }, waiting::kTimeout))
      << detail::connectionCounts().shutDown << " descriptor(s) kept";
}

TEST(ConnectionPool, AStreamWaitingForAConnectionThatIsClosedSendsNothing) {
  Limits limits(1, 1);
  waiting::Gate release;
  testsupport::HTTPTestServer server;
  server.route("/held", [&release](const testsupport::HTTPTestRequest&) {
    release.wait();
    return testsupport::HTTPTestResponse::text("held");
  });
  server.route("/never", testsupport::HTTPTestResponse::text("never"));
  ScopeExit open([&] { release.open(); });

  const auto start = [](const URL& url, bool* ended) {
    auto stream = HTTPReadStream::create(*HTTPMessage::createRequest("GET", url));
    stream->setAttemptPersistentConnection(true);
    stream->setClient(
        HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered | HTTPReadStream::kErrorOccurred,
        [ended](HTTPReadStream& s, unsigned event) {
          if (event == HTTPReadStream::kHasBytesAvailable)
            (void)s.readAvailable();
          else
            *ended = true;
        });
    stream->scheduleInRunLoop(RunLoop::main());
    EXPECT_TRUE(stream->open());
    return stream;
  };
  bool heldEnded = false, neverEnded = false;
  auto held = start(server.url("/held"), &heldEnded);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, waiting::kTimeout));
  auto never = start(server.url("/never"), &neverEnded);
  ASSERT_TRUE(RunLoop::main().runUntil([] { return detail::connectionCounts().waiting == 1; }, waiting::kTimeout));
  never->close();
  EXPECT_EQ(detail::connectionCounts().waiting, 0u);

  release.open();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return heldEnded; }, waiting::kTimeout));
  // The place it waited for is free now: had it still been waiting, it would go out.
  bool laterEnded = false;
  auto later = start(server.url("/a-later"), &laterEnded);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return laterEnded; }, waiting::kTimeout));
  EXPECT_FALSE(neverEnded);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/held");
  EXPECT_EQ(requests[1].path, "/a-later");
}
