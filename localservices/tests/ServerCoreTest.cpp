// The server core's own rules beyond what the tests' server (testsupport)
// exercises: stopping and starting on the same port, prefix routes, and the
// body limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
