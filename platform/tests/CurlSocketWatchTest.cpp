// The transfer driver's socket watchers: a transfer cut short while its
// connection is still being made leaves no watcher behind on a closed
// descriptor, nor a connection counted against the process's limits, and
// the next transfer on the thread runs as usual.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "platform/core/Log.h"
#include "platform/core/UniqueFd.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/internal/CurlDriver.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/Waiting.h"

using namespace platform;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// A port on 127.0.0.1 whose queue of connections is full, and stays so: a
// connection to it is never completed, so the client's socket waits to
// become writable for as long as the test needs.
class FullListener {
 public:
  FullListener() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if (!listener_ || ::bind(listener_.get(), sa, len) != 0 || ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), sa, &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    // The one connection a queue of length 0 holds; no one accepts it.
    if (::connect(filler_.get(), sa, len) != 0) port_ = 0;
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  UniqueFd filler_{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port_ = 0;
};

struct Outcome {
  std::string body;
  bool done = false;
  bool failed = false;
};

std::shared_ptr<Outcome> start(const HTTPReadStreamPtr& stream) {
  auto outcome = std::make_shared<Outcome>();
  stream->setClient(
      HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered | HTTPReadStream::kErrorOccurred,
      [outcome](HTTPReadStream& s, unsigned event) {
        if (event == HTTPReadStream::kHasBytesAvailable) {
          outcome->body += s.readAvailable().view();
          return;
        }
        outcome->failed = event == HTTPReadStream::kErrorOccurred;
        outcome->done = true;
      });
  stream->scheduleInRunLoop(RunLoop::main());
  EXPECT_TRUE(stream->open());
  return outcome;
}

HTTPReadStreamPtr get(const URL& url) { return HTTPReadStream::create(*HTTPMessage::createRequest("GET", url)); }

}  // namespace

// curl closes a socket whose connection is not yet made without its close
// callback, and reports the removal only afterwards: the loop must not be
// left watching that descriptor number, which another file may have by then.
TEST(CurlSocketWatch, ATransferCutShortWhileConnectingLeavesNoWatcherOnAClosedDescriptor) {
  FullListener pending;
  ASSERT_NE(pending.port(), 0);
  HTTPTestServer server;
  server.route("/a", HTTPTestResponse::text("answer"));
  auto& driver = detail::CurlDriver::current();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t counted = detail::connectionCounts().open;
    auto stream = get(*URL::parse("http://127.0.0.1:" + std::to_string(pending.port()) + "/never"));
    auto outcome = start(stream);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return driver.watchedCount() == 1; }, waiting::kTimeout));
    EXPECT_EQ(detail::connectionCounts().open, counted + 1);
    LogCapture log;
    stream->close();
    EXPECT_EQ(log.count("was closed before its source was invalidated"), 0u);
    EXPECT_EQ(driver.watchedCount(), 0u);
    EXPECT_EQ(detail::connectionCounts().open, counted) << "the process's connections still count it";
    EXPECT_FALSE(outcome->done);

    // The next transfer is given the number just freed, and completes.
    auto nextStream = get(server.url("/a"));
    auto next = start(nextStream);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return next->done; }, waiting::kTimeout));
    EXPECT_FALSE(next->failed);
    EXPECT_EQ(next->body, "answer");
  }
}
