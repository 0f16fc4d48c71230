// The server core's own rules beyond what the tests' server (testsupport)
// exercises: stopping and starting on the same port, prefix routes, the body
// limit, the serving threads' niceness, connections between requests, slow
// clients and their deadlines, the client-gone probe, and threads that
// cannot be made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localservices/core/HTTPServer.h"
#include "localservices/core/internal/ServerFaults.h"
#include "platform/core/Log.h"
#include "platform/core/ScopeExit.h"
#include "platform/core/UniqueFd.h"
#include "testsupport/Command.h"
#include "testsupport/Threads.h"
#include "testsupport/Waiting.h"

using localservices::HTTPRequest;
using localservices::HTTPResponse;
using localservices::HTTPServer;

namespace {

// 0 when a connection to the port is accepted, else the errno of connect().
int connectTo(uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// The status curl reads, and the body after it; curl gives up after
// waiting::kTimeout, so that a server that does not answer fails the test
// instead of hanging it.
std::string fetch(const std::string& url, const std::string& options = "") {
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(waiting::kTimeout).count();
  return testsupport::runCommand("curl -sS -m " + std::to_string(limit) + " --cacert '" + HTTPServer::caFile() +
                                 "' -w ' %{http_code}' " + options + " '" + url + "'")
      .first;
}

HTTPServer::Handler answer(std::string text) {
  return [text = std::move(text)](const HTTPRequest&) { return HTTPResponse::text(text); };
}

}  // namespace

TEST(ServerCoreTest, StopRefusesAndStartListensOnTheSamePort) {
  HTTPServer server(HTTPServer::Options{.tls = true});
  server.route("/a", answer("a"));
  const uint16_t port = server.port();
  EXPECT_EQ(fetch(server.baseURL() + "/a"), "a 200");

  server.stop();
  server.stop();  // a second stop changes nothing
  EXPECT_FALSE(server.running());
  EXPECT_EQ(connectTo(port), ECONNREFUSED);

  server.start();
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(fetch(server.baseURL() + "/a"), "a 200");
}

TEST(ServerCoreTest, ExactRoutesThenTheLongestPrefix) {
  HTTPServer server;
  server.route("/t/x", answer("exact"));
  server.routePrefix("/", answer("root"));
  server.routePrefix("/t/", [](const HTTPRequest& r) { return HTTPResponse::text("t:" + r.path); });
  EXPECT_EQ(fetch(server.baseURL() + "/t/x"), "exact 200");
  EXPECT_EQ(fetch(server.baseURL() + "/t/y?q=1"), "t:/t/y 200");
  EXPECT_EQ(fetch(server.baseURL() + "/u"), "root 200");
}

TEST(ServerCoreTest, BodyAboveTheLimitIsRefusedUnread) {
  HTTPServer server(HTTPServer::Options{.maxBodyBytes = 16});
  server.route("/p", [](const HTTPRequest& r) { return HTTPResponse::text(r.body); });
  EXPECT_EQ(fetch(server.baseURL() + "/p", "--data 0123456789abcdef"), "0123456789abcdef 200");
  EXPECT_EQ(fetch(server.baseURL() + "/p", "--data 0123456789abcdefg"), "request body too large\n 413");
  EXPECT_EQ(fetch(server.baseURL() + "/p", "-H 'Transfer-Encoding: chunked' --data 0123456789abcdefg"),
            "request body too large\n 413");
}

TEST(ServerCoreTest, ServingThreadsRunTheNicenessAskedBelowTheStarter) {
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  auto niceness = [](const HTTPRequest&) {
    return HTTPResponse::text(std::to_string(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))));
  };
  const struct { int steps, expected; } cases[] = {{0, own}, {5, std::min(own + 5, 19)}, {40, 19}};
  for (const auto& c : cases) {
    HTTPServer server(HTTPServer::Options{.nicenessSteps = c.steps});
    server.route("/n", niceness);
    EXPECT_EQ(fetch(server.baseURL() + "/n"), std::to_string(c.expected) + " 200") << c.steps << " steps";
    server.stop();  // and again after a restart
    server.start();
    EXPECT_EQ(fetch(server.baseURL() + "/n"), std::to_string(c.expected) + " 200") << c.steps << " steps";
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own);  // the starter's own stays
}

namespace {

// A connection whose reads give up after waiting::kTimeout, so that a test
// waiting for an answer that never comes fails instead of hanging.
platform::UniqueFd connected(uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(waiting::kTimeout).count(), 0};
  if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Sends a request for /a on the connection; true once the answer "a" is read.
bool ask(int fd) {
  const std::string request = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  return true;
}
bool answered(int fd) {
  std::string in;
  char buf[4096];
  while (!in.ends_with("\r\n\r\na")) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  return in.starts_with("HTTP/1.1 200");
}

}  // namespace

TEST(ServerCoreTest, ConnectionsBetweenRequestsHoldNoThreadAndAreServedWhenTheyAskAgain) {
  HTTPServer server;
  server.route("/a", answer("a"));
  const int before = testsupport::threadCount();
  // Many connections kept open after an answer, as a client's pool keeps them.
  constexpr int kConnections = 150;
  std::vector<platform::UniqueFd> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(connected(server.port()));
    ASSERT_TRUE(connections.back()) << i;
    ASSERT_TRUE(ask(connections.back().get()) && answered(connections.back().get())) << i;
  }
  // The serving threads and the accept thread at most, not one a connection.
  constexpr int kServingThreads = 32;
  EXPECT_LE(testsupport::threadCount(), before + kServingThreads);
  // Each asks again, all at once, and each is answered on its connection.
  for (auto& c : connections) ASSERT_TRUE(ask(c.get()));
  for (auto& c : connections) EXPECT_TRUE(answered(c.get()));
  EXPECT_LE(testsupport::threadCount(), before + kServingThreads);
  // One that hangs up ends its connection; the others are still served.
  connections.front().reset();
  EXPECT_TRUE(ask(connections.back().get()) && answered(connections.back().get()));
}

namespace {

// Reads until the server ends the connection; false when it is still open
// after waiting::kTimeout.
bool closedByServer(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

namespace {

// A TLS client over a connection from connected() (reads give up after
// waiting::kTimeout), trusting the server's own certificates.
class TLSClient {
 public:
  explicit TLSClient(uint16_t port) : fd_(connected(port)), ctx_(SSL_CTX_new(TLS_client_method())) {
    if (!fd_ || !ctx_ || SSL_CTX_load_verify_locations(ctx_, HTTPServer::caFile().c_str(), nullptr) != 1) return;
    ssl_ = SSL_new(ctx_);
    if (ssl_ && SSL_set_fd(ssl_, fd_.get()) == 1 && SSL_connect(ssl_) == 1) return;
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  ~TLSClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  explicit operator bool() const { return ssl_ != nullptr; }
  bool send(std::string_view bytes) {
    return ssl_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // Reads until `end` has arrived: received() is then what came up to its
  // end (the rest is kept for the next call); false when the connection ends first.
  bool readUntil(std::string_view end) {
    char buf[4096];
    for (;;) {
      if (const size_t at = buffer_.find(end); at != std::string::npos) {
        in_ = buffer_.substr(0, at + end.size());
        buffer_.erase(0, at + end.size());
        return true;
      }
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : 0;
      if (n <= 0) {
        in_ = buffer_;
        return false;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  const std::string& received() const { return in_; }

 private:
  platform::UniqueFd fd_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  std::string buffer_, in_;
};

}  // namespace

namespace {

// Clients that keep a server waiting, more of them than it has serving
// threads, each holding its connection open: half a request, a request
// whose body stops half-way, and requests for a large answer of which they
// read nothing.
struct SlowClients {
  static constexpr int kHalfRequests = 40;
  static constexpr int kLargeAnswers = 4;
  std::vector<platform::UniqueFd> fds;

  // Routes "/a" and the large answer "/big" on the server.
  static void route(HTTPServer& server) {
    server.route("/a", answer("a"));
    // More than the sockets' buffers hold, so that its writer waits for the reader.
    server.route("/big", [](const HTTPRequest&) { return HTTPResponse::text(std::string(size_t{32} << 20, 'x')); });
  }
  // False when a client could not connect or send.
  bool start(uint16_t port) {
    const auto add = [&](const std::string& bytes) {
      fds.push_back(connected(port));
      return fds.back() && sendAll(fds.back().get(), bytes);
    };
    for (int i = 0; i < kHalfRequests; ++i)
      if (!add(i % 2 ? "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     : "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n01234"))
        return false;
    for (int i = 0; i < kLargeAnswers; ++i)
      if (!add("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
    return true;
  }
};

}  // namespace

TEST(ServerCoreTest, ASlowClientDelaysNoOther) {
  // Deadlines far beyond the test's: a normal client is answered while every
  // slow one still keeps the server waiting, not once the server gives up on them.
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    auto closed = std::make_shared<std::atomic<int>>(0);
    HTTPServer::Hooks hooks;
    hooks.closed = [closed] { ++*closed; };
    HTTPServer server(HTTPServer::Options{.tls = tls, .ioTimeout = std::chrono::hours(1)}, hooks);
    SlowClients::route(server);
    SlowClients slow;
    // The normal clients stay connected until the end, like the slow ones.
    std::optional<TLSClient> tlsNormal;
    platform::UniqueFd normal;
    if (tls) {
      // TLS clients that stop half-way through their handshake: a hello and nothing more.
      for (int i = 0; i < SlowClients::kHalfRequests; ++i) {
        slow.fds.push_back(connected(server.port()));
        ASSERT_TRUE(slow.fds.back() && sendAll(slow.fds.back().get(), std::string("\x16\x03\x01\x00\x40", 5))) << i;
      }
      tlsNormal.emplace(server.port());
      ASSERT_TRUE(*tlsNormal);
      ASSERT_TRUE(tlsNormal->send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      EXPECT_TRUE(tlsNormal->readUntil("\r\n\r\na")) << tlsNormal->received();
    } else {
      ASSERT_TRUE(slow.start(server.port()));
      normal = connected(server.port());
      ASSERT_TRUE(normal);
      EXPECT_TRUE(ask(normal.get()) && answered(normal.get()));
    }
    EXPECT_EQ(closed->load(), 0) << "the server gave up on slow clients first";
    EXPECT_GE(server.clientsConnected(), slow.fds.size());
  }
}

TEST(ServerCoreTest, SlowClientsAreClosedOnceTheyKeepTheServerWaitingTooLong) {
  waiting::Counter closed;
  HTTPServer::Hooks hooks;
  hooks.closed = [&] { closed.add(); };
  HTTPServer server(HTTPServer::Options{.ioTimeout = std::chrono::milliseconds(200)}, hooks);
  SlowClients::route(server);
  SlowClients slow;
  ASSERT_TRUE(slow.start(server.port()));
  // A client between requests is not slow: it stays.
  platform::UniqueFd idle = connected(server.port());
  ASSERT_TRUE(idle && ask(idle.get()) && answered(idle.get()));
  // The server gives up on each slow one (before they read what they were sent).
  EXPECT_TRUE(closed.waitAtLeast(static_cast<int>(slow.fds.size())));
  for (size_t i = 0; i < slow.fds.size(); ++i) EXPECT_TRUE(closedByServer(slow.fds[i].get())) << i;
  EXPECT_TRUE(ask(idle.get()) && answered(idle.get()));
}

TEST(ServerCoreTest, AHandlerHearsThatItsClientHasGone) {
  waiting::Gate inHandler, clientClosed, handled;
  int goneBefore = -1, goneAfter = -1;
  std::function<bool()> kept;
  HTTPServer server;
  server.route("/long", [&](const HTTPRequest& r) {
    kept = r.clientGone;
    goneBefore = r.clientGone() ? 1 : 0;
    inHandler.open();
    clientClosed.wait();
    // The hang-up reaches the server's socket on its own time: look until it shows.
    const auto giveUp = std::chrono::steady_clock::now() + waiting::kTimeout;
    while (!r.clientGone() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    goneAfter = r.clientGone() ? 1 : 0;
    handled.open();
    return HTTPResponse::text("too late");
  });
  platform::UniqueFd c = connected(server.port());
  ASSERT_TRUE(c && sendAll(c.get(), "GET /long HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(inHandler.wait());
  c.reset();
  clientClosed.open();
  ASSERT_TRUE(handled.wait());
  EXPECT_EQ(goneBefore, 0);
  EXPECT_EQ(goneAfter, 1);
  server.stop();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept());  // kept past its connection: gone
}

TEST(ServerCoreTest, HooksMayUseTheServerAndAThreadThatCannotStartClosesItsConnection) {
  // A hook that asks the server something: it is not called under the server's lock.
  std::unique_ptr<HTTPServer> server;
  std::atomic<int> opened{0};
  HTTPServer::Hooks hooks;
  hooks.opened = [&] {
    if (server->running()) ++opened;
  };
  server = std::make_unique<HTTPServer>(HTTPServer::Options{}, hooks);
  server->route("/a", answer("a"));
  platform::UniqueFd first = connected(server->port());
  ASSERT_TRUE(first);
  EXPECT_TRUE(ask(first.get()) && answered(first.get()));
  EXPECT_EQ(opened.load(), 1);

  // No serving thread can be made: the connection is closed, the process goes on.
  platform::LogCapture log(false);
  localservices::detail::setServingThreadStartFailure(true);
  platform::ScopeExit startAgain([] { localservices::detail::setServingThreadStartFailure(false); });
  HTTPServer fresh;  // without serving threads yet
  fresh.route("/a", answer("a"));
  platform::UniqueFd refused = connected(fresh.port());
  ASSERT_TRUE(refused && ask(refused.get()));
  EXPECT_TRUE(closedByServer(refused.get()));
  EXPECT_TRUE(log.contains("cannot start a serving thread"));
  localservices::detail::setServingThreadStartFailure(false);
  platform::UniqueFd later = connected(fresh.port());
  ASSERT_TRUE(later);
  EXPECT_TRUE(ask(later.get()) && answered(later.get()));
}

TEST(ServerCoreTest, AnErrorLeftOnAServingThreadDoesNotEndTheTLSConnectionItServes) {
  // Whatever runs on a serving thread may leave an error in the thread's
  // TLS error queue: a handler, or the failed handshake of another
  // connection served there before. Here a handler does, and the same thread
  // goes on with the next request of its connection, which is already there
  // but for its body: "Expect: 100-continue" makes the client wait for the
  // interim answer before sending it, so the server's first read of the
  // body finds nothing, and must wait instead of ending the connection.
  HTTPServer server(HTTPServer::Options{.tls = true});
  server.route("/dirty", [](const HTTPRequest&) {
    ERR_raise(ERR_LIB_USER, 1);
    return HTTPResponse::text("d");
  });
  server.route("/p", [](const HTTPRequest& r) { return HTTPResponse::text(std::to_string(r.body.size())); });
  TLSClient client(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      client.send("GET /dirty HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(client.readUntil("\r\n\r\nd"));
  ASSERT_TRUE(client.readUntil("\r\n\r\n")) << "closed before the interim answer";
  ASSERT_TRUE(client.received().starts_with("HTTP/1.1 100")) << client.received();
  ASSERT_TRUE(client.send("12345"));
  EXPECT_TRUE(client.readUntil("\r\n\r\n5")) << "closed instead of answered: " << client.received();
}
