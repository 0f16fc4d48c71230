// Stream controls: the body held back while a stream is scheduled nowhere,
// closing a kept-alive connection, decoded bodies, and an NTLM handshake
// negotiated on one connection.

#include <gtest/gtest.h>

#include <string>

#include "platform/core/Log.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/net/HTTPReadStream.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/Waiting.h"

using namespace platform;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

struct Result {
  std::shared_ptr<const HTTPMessage> header;
  std::string body;
  ErrorPtr error;
  bool done = false;
};

// Starts the stream on the main loop; the result fills in as it runs.
std::shared_ptr<Result> start(const HTTPReadStreamPtr& stream) {
  auto result = std::make_shared<Result>();
  stream->setClient(
      HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered | HTTPReadStream::kErrorOccurred,
      [result](HTTPReadStream& s, unsigned event) {
        if (event == HTTPReadStream::kHasBytesAvailable) result->body += s.readAvailable().view();
        if (event == HTTPReadStream::kErrorOccurred) result->error = s.error();
        if (event != HTTPReadStream::kHasBytesAvailable) {
          result->done = true;
          result->header = s.responseHeader();
        }
      });
  stream->scheduleInRunLoop(RunLoop::main());
  EXPECT_TRUE(stream->open());
  return result;
}

std::shared_ptr<Result> finish(const HTTPReadStreamPtr& stream) {
  auto result = start(stream);
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return result->done; }, waiting::kTimeout));
  return result;
}

HTTPReadStreamPtr get(const URL& url, bool persistent = true) {
  auto stream = HTTPReadStream::create(*HTTPMessage::createRequest("GET", url));
  stream->setAttemptPersistentConnection(persistent);
  return stream;
}

// Pumps the main loop for a while without waiting for anything.
void pump(std::chrono::milliseconds howLong) {
  RunLoop::main().runUntil([] { return false; }, howLong);
}

}  // namespace

TEST(HTTPReadStreamControls, UnscheduledStreamStopsSendingItsBody) {
  HTTPTestServer server;
  server.route("/upload", [](const testsupport::HTTPTestRequest& r) {
    return HTTPTestResponse::text(std::to_string(r.body.size()));
  });
  const size_t size = size_t{32} * 1024 * 1024;  // more than the socket buffers take at once
  std::string bytes(size, 'x');
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "body stream" : "body in the message");
    auto message = *HTTPMessage::createRequest("POST", server.url("/upload"));
    message.setHeaderField("Content-Length", std::to_string(size));
    HTTPReadStreamPtr stream;
    if (streamed) {
      stream = HTTPReadStream::create(message, InputStream::withData(Data(bytes.data(), bytes.size())));
    } else {
      message.setBody(Data(bytes.data(), bytes.size()));
      stream = HTTPReadStream::create(message);
    }
    auto result = start(stream);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return stream->requestBytesWritten() > 0; }, waiting::kTimeout));
    stream->removeFromRunLoop(RunLoop::main());
    // What curl had taken before the pause may still go out: wait until the count settles.
    uint64_t held = stream->requestBytesWritten();
    for (int i = 0; i < 40; ++i) {
      pump(std::chrono::milliseconds(50));
      uint64_t now = stream->requestBytesWritten();
      if (now == held) break;
      held = now;
    }
    pump(std::chrono::milliseconds(150));
    EXPECT_EQ(stream->requestBytesWritten(), held);
    EXPECT_LT(held, size);
    stream->scheduleInRunLoop(RunLoop::main());
    // The rest of the 32 MB, under the sanitizers on a loaded machine, can
    // take longer than the usual patience.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return result->done; }, 6 * waiting::kTimeout));
    EXPECT_FALSE(result->error);
    EXPECT_EQ(result->body, std::to_string(size));
  }
}

TEST(HTTPReadStreamControls, ClosesAKeptAliveConnectionAfterItsResponse) {
  HTTPTestServer server;
  server.route("/a", HTTPTestResponse::text("a"));
  // Kept: the second request comes on the first one's connection.
  finish(get(server.url("/a")));
  finish(get(server.url("/a")));
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].connectionId, server.requests()[0].connectionId);

  // Asked before the start, while the response comes, and after its end.
  enum When { BeforeOpen, DuringResponse, AfterEnd };
  for (When when : {BeforeOpen, DuringResponse, AfterEnd}) {
    SCOPED_TRACE(when);
    size_t before = server.requests().size();
    auto stream = get(server.url("/a"));
    if (when == BeforeOpen) stream->closeConnectionWhenDone();
    auto result = start(stream);
    if (when == DuringResponse) stream->closeConnectionWhenDone();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return result->done; }, waiting::kTimeout));
    if (when == AfterEnd) stream->closeConnectionWhenDone();
    EXPECT_TRUE(server.waitForClosedConnections(1 + static_cast<size_t>(when)));
    finish(get(server.url("/a")));
    auto log = server.requests();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_NE(log[before + 1].connectionId, log[before].connectionId);
  }
}

// A transfer cut short closes its connection inside curl; the socket's
// watcher must leave the run loop before the number is free again, or the
// loop would take it down from whichever file gets the number next.
TEST(HTTPReadStreamControls, ACutShortTransferTakesItsSocketsWatcherDownBeforeTheSocketCloses) {
  HTTPTestServer server;
  server.route("/silent", HTTPTestResponse::silent());
  server.route("/part", [](const testsupport::HTTPTestRequest&) {
    auto response = HTTPTestResponse::text(std::string(4096, 'x'));
    response.dropAfter = 10;
    return response;
  });
  server.route("/a", HTTPTestResponse::text("a"));
  for (const char* path : {"/silent", "/part", "/silent"}) {
    SCOPED_TRACE(path);
    finish(get(server.url("/a")));  // the cut-short transfer comes on a kept-alive connection
    LogCapture log;
    size_t before = server.requestCount();
    auto stream = get(server.url(path));
    auto result = start(stream);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() > before; }, waiting::kTimeout));
    if (std::string_view(path) == "/part") {
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return result->done; }, waiting::kTimeout));
    } else {
      stream->close();
    }
    EXPECT_EQ(log.count("was closed before its source was invalidated"), 0u);
  }
}

TEST(HTTPReadStreamControls, DecodesGzipAndDeflateWhenAsked) {
  const unsigned char gzip[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb, 0x48, 0xcd, 0xc9,
                                0xc9, 0x57, 0xc8, 0x40, 0x27, 0x01, 0xe3, 0x51, 0x3d, 0x8d, 0x17, 0x00, 0x00, 0x00};
  const unsigned char zlib[] = {0x78, 0x9c, 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x57,
                                0xc8, 0x40, 0x27, 0x01, 0x68, 0x03, 0x08, 0xb1};
  HTTPTestServer server;
  server.route("/gzip", HTTPTestResponse::text(std::string(reinterpret_cast<const char*>(gzip), sizeof gzip))
                            .header("Content-Encoding", "gzip"));
  server.route("/deflate", HTTPTestResponse::text(std::string(reinterpret_cast<const char*>(zlib), sizeof zlib))
                               .header("Content-Encoding", "deflate"));
  for (const char* path : {"/gzip", "/deflate"}) {
    SCOPED_TRACE(path);
    auto decoded = get(server.url(path));
    decoded->setDecodesContentEncoding(true);
    auto result = finish(decoded);
    EXPECT_EQ(result->body, "hello hello hello hello");
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip, deflate");

    auto raw = finish(get(server.url(path)));
    EXPECT_NE(raw->body, "hello hello hello hello");
    EXPECT_FALSE(server.requests().back().header("Accept-Encoding"));
  }
  // A corrupt body fails the stream instead of handing out garbage.
  server.route("/bad", HTTPTestResponse::text("not gzip at all").header("Content-Encoding", "gzip"));
  auto bad = get(server.url("/bad"));
  bad->setDecodesContentEncoding(true);
  EXPECT_TRUE(finish(bad)->error);
}

TEST(HTTPReadStreamControls, NTLMHandshakeRunsOnOneConnectionAndOnlyItsEndIsReported) {
  // A type-2 message as a real NTLM server sends it.
  const std::string challenge = "NTLM TlRMTVNTUAACAAAACQAJAK6qqqoGgggA8ZHrLpjKwrwAAAAAAAA6AFdPUktHUk9VUA==";
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    HTTPTestServer server;
    server.route("/ntlm", [&](const testsupport::HTTPTestRequest& r) {
      auto authorization = r.header("Authorization").value_or("");
      if (authorization.rfind("NTLM TlRMTVNTUAAB", 0) == 0)  // type 1: the challenge
        return HTTPTestResponse::withStatus(401).header("WWW-Authenticate", challenge);
      if (accept && authorization.rfind("NTLM TlRMTVNTUAAD", 0) == 0)  // type 3
        return HTTPTestResponse::text("in on connection " + std::to_string(r.connectionId));
      return HTTPTestResponse::withStatus(401).header("WWW-Authenticate", "NTLM");
    });
    auto first = finish(get(server.url("/ntlm")));
    ASSERT_EQ(first->header->responseStatusCode(), 401);
    auto auth = HTTPAuthentication::create(*first->header);
    ASSERT_TRUE(auth);
    auto message = *HTTPMessage::createRequest("GET", server.url("/ntlm"));
    ASSERT_TRUE(
        auth->applyCredentials(message, Dictionary{{std::string(kHTTPAuthenticationUsername), Value("walker")},
                                                   {std::string(kHTTPAuthenticationPassword), Value("secret")},
                                                   {std::string(kHTTPAuthenticationAccountDomain), Value("FJELL")}}));
    auto stream = HTTPReadStream::create(message);
    stream->setAttemptPersistentConnection(true);
    auto result = finish(stream);
    auto log = server.requests();
    ASSERT_EQ(log.size(), 3u);
    // Types 1 and 3 on one connection.
    EXPECT_EQ(log[1].connectionId, log[2].connectionId);
    ErrorPtr error;
    if (accept) {
      EXPECT_EQ(result->header->responseStatusCode(), 200);
      EXPECT_EQ(result->body, "in on connection " + std::to_string(log[1].connectionId));
      EXPECT_TRUE(auth->isValid());
    } else {
      EXPECT_EQ(result->header->responseStatusCode(), 401);
      EXPECT_FALSE(auth->isValid(&error));
      EXPECT_EQ(error->code(), kHTTPAuthenticationBadPassword);
    }
  }
}
