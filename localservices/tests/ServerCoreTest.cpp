// The server core's own rules beyond what the tests' server (testsupport)
// exercises: stopping and starting on the same port, prefix routes, the body
// limit, the serving threads' niceness, and connections between requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "localservices/core/HTTPServer.h"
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

// The status curl reads, and the body after it.
std::string fetch(const std::string& url, const std::string& options = "") {
  return testsupport::runCommand("curl -sS --cacert '" + HTTPServer::caFile() + "' -w ' %{http_code}' " + options +
                                 " '" + url + "'")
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
