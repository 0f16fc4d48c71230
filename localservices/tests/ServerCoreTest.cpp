// The server core's own rules beyond what the tests' server (testsupport)
// exercises: stopping and starting on the same port, prefix routes, the body
// limit, and the serving threads' niceness.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "localservices/core/HTTPServer.h"
#include "platform/core/UniqueFd.h"
#include "testsupport/Command.h"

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
