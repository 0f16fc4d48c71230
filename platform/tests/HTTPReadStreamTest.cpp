/*
 * Sends requests through HTTPReadStream to a test server and compares two records: what the server
 * logged as received, and the events, body and error the client saw. The shared helper sets a
 * client, schedules the stream on the main loop, opens it and turns the loop until an end or an
 * error comes. Tests that need a late client, pauses or another thread wire up the stream
 * themselves in the same way. Events come from the run loop and not from inside open(), so a test
 * has to keep the loop turning until its outcome is in. Connection numbers in the server's log
 * show which requests shared a connection.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLError.h"
#include "platform/runtime/Thread.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/TempDir.h"
#include "testsupport/Waiting.h"

using namespace platform;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;
using testsupport::RefusingPort;

namespace {

// Subscribing to all five events lets a test check their order and also that an unexpected one did
// not come.
constexpr unsigned kAllEvents = HTTPReadStream::kOpenCompleted | HTTPReadStream::kHasBytesAvailable |
                                HTTPReadStream::kErrorOccurred | HTTPReadStream::kEndEncountered |
                                HTTPReadStream::kResponseHeaderComplete;

// What a stream delivered, read on the main run loop.
struct Outcome {
  // In order of delivery, repeats included; the framing test searches this list to compare
  // positions.
  std::vector<unsigned> events;
  std::string body;
  ErrorPtr error;
  // Read from the stream once the loop has stopped, not inside an event, so it is filled in for
  // failed runs too with whatever the stream has by then.
  std::shared_ptr<const HTTPMessage> header;
  bool ended = false;
  bool failed = false;
};

// EXPECT_TRUE only records a failure and goes on, and the result is dereferenced right after, so
// pass a method and URL that createRequest accepts.
HTTPMessage request(const std::string& method, const URL& url, HTTPVersion version = HTTPVersion::HTTP1_1) {
  auto m = HTTPMessage::createRequest(method, url, version);
  EXPECT_TRUE(m);
  return *m;
}

// Runs the stream on the main loop until it ends or fails; `configure` sets
// it up before it opens.
Outcome run(const HTTPReadStreamPtr& stream, const std::function<void(HTTPReadStream&)>& configure = {}) {
  // An empty `configure` is skipped, which lets callers pass nullptr to get a stream with its
  // default settings.
  Outcome out;
  if (configure) configure(*stream);
  stream->setClient(kAllEvents, [&out](HTTPReadStream& s, unsigned event) {
    out.events.push_back(event);
    if (event == HTTPReadStream::kHasBytesAvailable) {
      uint8_t buf[4096];
      // Drains the stream on each event: reads go on until one returns zero or less, so a single
      // event can add far more than 4096 bytes to the body.
      long n;
      while ((n = s.read(buf, sizeof buf)) > 0) out.body.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    } else if (event == HTTPReadStream::kEndEncountered) {
      out.ended = true;
    } else if (event == HTTPReadStream::kErrorOccurred) {
      out.failed = true;
      out.error = s.error();
    }
  });
  stream->scheduleInRunLoop(RunLoop::main());
  EXPECT_TRUE(stream->open());
  // Even a request that fails at once, such as one for an ftp URL, must have open() return true
  // and report its error later from the loop.
  EXPECT_TRUE(out.events.empty()) << "no event from inside open()";
  // A timeout is recorded without leaving the function, since gtest's ASSERT macros cannot be used
  // where a value is returned. Both flags then stay false, and the caller's ASSERT on `ended` or
  // `failed` stops the test.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return out.ended || out.failed; }, waiting::kTimeout));
  out.header = stream->responseHeader();
  return out;
}

Outcome get(const URL& url, const std::function<void(HTTPReadStream&)>& configure = {}) {
  return run(HTTPReadStream::create(request("GET", url)), configure);
}

// Has the signature of a `configure` callback, so it can be handed straight to run() and get().
void persistent(HTTPReadStream& s) { s.setAttemptPersistentConnection(true); }

// Makes text in which misplaced bytes show up. The step of 7 has no common factor with 26, so 26
// neighbours within a block all differ: a, h, o, v, c and so on. The i / 4096 term moves the
// letters on by one in each block: index 4096 gives (28672 + 1) % 26 = 21, 'v', where the plain
// step would give 'u'. Without that term the text would repeat exactly every 26 bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

}  // namespace

TEST(HTTPReadStream, SendsExactlyTheGivenHeaderFieldsAndBody) {
  HTTPTestServer server;
  server.route("/get", HTTPTestResponse::text("got it"));
  server.route("/post", HTTPTestResponse::text("posted", "text/plain", 201));

  // The query has an escaped space to show that the target goes out as written, neither decoded
  // nor escaped a second time.
  auto getMessage = request("GET", server.url("/get?x=1&y=%20"));
  getMessage.setHeaderField("User-Agent", "Ysportal test");
  // A field set to an empty value is still a field: the server must see the name with an empty
  // value, not miss it altogether.
  getMessage.setHeaderField("X-Empty", "");
  auto got = run(HTTPReadStream::create(getMessage));
  ASSERT_TRUE(got.ended);
  EXPECT_EQ(got.body, "got it");
  EXPECT_EQ(got.header->responseStatusCode(), 200);
  EXPECT_EQ(got.header->responseStatusLine(), "HTTP/1.1 200 OK");
  // Looked up in lower case on purpose: field names match without regard to case.
  EXPECT_EQ(got.header->headerField("content-type"), "text/plain");

  auto postMessage = request("POST", server.url("/post"));
  postMessage.setHeaderField("Content-Length", "7");
  postMessage.setHeaderField("X-Custom", "yes");
  postMessage.setBody(Data::fromString("a=1&b=2"));
  auto posted = run(HTTPReadStream::create(postMessage));
  ASSERT_TRUE(posted.ended);
  EXPECT_EQ(posted.header->responseStatusCode(), 201);

  // A HEAD answer announces the length of "got it", 6, but carries no body. The stream has to end
  // after the header rather than wait for six bytes that will not come.
  auto old = request("HEAD", server.url("/get"), HTTPVersion::HTTP1_0);
  auto head = run(HTTPReadStream::create(old));
  ASSERT_TRUE(head.ended);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header->headerField("Content-Length"), "6");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].method, "HEAD");
  EXPECT_EQ(log[2].version, "HTTP/1.0");
  // Host is the only field the stream adds by itself; a User-Agent or Accept slipped in by the
  // transport would fail here.
  EXPECT_EQ(log[2].headerNames(), (std::vector<std::string>{"Host"}));
  EXPECT_EQ(log[0].version, "HTTP/1.1");
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/get?x=1&y=%20");
  // The caller's fields follow Host in the order they were set.
  EXPECT_EQ(log[0].headerNames(), (std::vector<std::string>{"Host", "User-Agent", "X-Empty"}));
  EXPECT_EQ(log[0].header("User-Agent"), "Ysportal test");
  EXPECT_EQ(log[0].header("X-Empty"), "");
  EXPECT_EQ(log[0].body, "");
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].headerNames(), (std::vector<std::string>{"Host", "Content-Length", "X-Custom"}));
  EXPECT_EQ(log[1].body, "a=1&b=2");
}

TEST(HTTPReadStream, RefusesALengthThatIsNotTheBodys) {
  HTTPTestServer server;
  server.route("/p", HTTPTestResponse::text("p"));
  // A request goes out only if its length is a plain number, blanks around it allowed, that equals
  // the body's size. Announcing 4 for "abc" would leave the server waiting for a fourth byte;
  // announcing 2 would leave the "c" on a kept connection, to be read as the start of the next
  // request.
  struct Case {
    std::string length, body;
    bool sent;
  } cases[] = {
      {"3", "abc", true},  {" 3 ", "abc", true}, {"0", "", true},      {"4", "abc", false},
      {"2", "abc", false}, {"5", "", false},     {"-3", "abc", false}, {"3x", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto m = request("POST", server.url("/p"));
    m.setHeaderField("Content-Length", c.length);
    m.setBody(Data::fromString(c.body));
    auto out = run(HTTPReadStream::create(m), persistent);
    EXPECT_EQ(out.ended, c.sent);
    if (!c.sent) {
      EXPECT_EQ(out.error->code(), kURLErrorUnknown);
    }
  }
  // Only the three cases marked as sent, "3", " 3 " and "0", reach the server; the other five fail
  // before a request is made.
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST(HTTPReadStream, PersistentStreamsShareAConnectionUntilItCloses) {
  HTTPTestServer server;
  server.route("/k", HTTPTestResponse::text("keep"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(server.url("/k"), persistent).ended);

  // This request may still take the idle connection, but its "Connection: close" means that nobody
  // can use the connection after it.
  auto closing = request("GET", server.url("/k"));
  closing.setHeaderField("Connection", "close");
  ASSERT_TRUE(run(HTTPReadStream::create(closing), persistent).ended);
  ASSERT_TRUE(get(server.url("/k"), persistent).ended);
  // A stream without the property neither takes nor leaves a connection.
  ASSERT_TRUE(get(server.url("/k")).ended);
  ASSERT_TRUE(get(server.url("/k"), persistent).ended);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 7u);
  std::vector<uint64_t> ids;
  ids.reserve(log.size());
  for (const auto& r : log) ids.push_back(r.connectionId);
  // The three plain requests and the closing one run on connection 1. The next persistent request
  // has to open 2, the stream without the property gets 3 for itself, and the last finds 2 still
  // idle and takes it again.
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 1, 1, 1, 2, 3, 2}));
}

TEST(HTTPReadStream, FailuresCarryTheirCodes) {
  RefusingPort refusing;
  HTTPTestServer server;
  server.route("/reset", [](const HTTPTestRequest&) {
    // The connection is dropped long before the 100000 bytes are through, so the failure comes in
    // the middle of a body, after a good header.
    auto r = HTTPTestResponse::text(pattern(100000));
    r.dropAfter = 5000;
    return r;
  });
  server.route("/garbage", HTTPTestResponse::rawBytes("this is not HTTP at all\r\n\r\n"));
  server.route("/nothing", HTTPTestResponse::rawBytes(""));
  server.route("/badheader", HTTPTestResponse::rawBytes("HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n"));

  // Bytes that do not parse as HTTP, or a header line without a colon, count as a bad response. An
  // answer of no bytes at all counts as a lost connection, just like a body cut short. The ftp and
  // gopher URLs are refused for their scheme, so no server is needed for them.
  struct Case {
    std::string url;
    long code;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/", kURLErrorCannotConnectToHost},
      {server.baseURL() + "/reset", kURLErrorNetworkConnectionLost},
      {server.baseURL() + "/garbage", kURLErrorBadServerResponse},
      {server.baseURL() + "/nothing", kURLErrorNetworkConnectionLost},
      {server.baseURL() + "/badheader", kURLErrorBadServerResponse},
      {"ftp://127.0.0.1/file", kURLErrorUnsupportedURL},
      {"gopher://127.0.0.1/", kURLErrorUnsupportedURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto out = get(*URL::parse(c.url));
    ASSERT_TRUE(out.failed);
    EXPECT_FALSE(out.ended);
    EXPECT_EQ(out.error->domain(), kCFNetworkErrorDomain);
    EXPECT_EQ(out.error->code(), c.code);
    // The error carries the URL exactly as the request was given it, so a caller can tell which
    // request failed.
    EXPECT_EQ(out.error->userInfo()[Error::kFailingURLStringKey].stringView(), c.url);
  }
}

// Events reach the client whatever it takes and whenever it comes: one set
// after the stream failed inside open() still hears of the failure, and one
// that takes only the body and the end gets them in order, on every request
// of a kept connection.
TEST(HTTPReadStream, ClientsHearTheEventsTheyTakeWhenTheyComeLate) {
  {
    auto stream = HTTPReadStream::create(request("GET", *URL::parse("ftp://127.0.0.1/file")));
    stream->scheduleInRunLoop(RunLoop::main());
    EXPECT_TRUE(stream->open());  // fails at once, with no client yet
    std::vector<unsigned> heard;
    stream->setClient(kAllEvents, [&](HTTPReadStream&, unsigned event) { heard.push_back(event); });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !heard.empty(); }, waiting::kTimeout));
    // Exactly one event is heard, although the client takes all of them: the late client gets the
    // failure once and no open or header event before it.
    EXPECT_EQ(heard, std::vector<unsigned>{HTTPReadStream::kErrorOccurred});
    EXPECT_EQ(stream->error()->code(), kURLErrorUnsupportedURL);
  }
  HTTPTestServer server;
  server.route("/a", HTTPTestResponse::text("answer"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto stream = HTTPReadStream::create(request("GET", server.url("/a")));
    stream->setAttemptPersistentConnection(true);
    std::vector<unsigned> heard;
    std::string body;
    stream->setClient(HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kEndEncountered,
                      [&](HTTPReadStream& s, unsigned event) {
                        heard.push_back(event);
                        if (event == HTTPReadStream::kHasBytesAvailable) body += s.readAvailable().view();
                      });
    stream->scheduleInRunLoop(RunLoop::main());
    EXPECT_TRUE(stream->open());
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return !heard.empty() && heard.back() == HTTPReadStream::kEndEncountered; }, waiting::kTimeout));
    EXPECT_EQ(body, "answer");
    // The open and header events are outside this client's mask, so the first thing it hears must
    // be the body.
    EXPECT_EQ(heard.front(), HTTPReadStream::kHasBytesAvailable);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), HTTPReadStream::kEndEncountered), 1);
  }
}

TEST(HTTPReadStream, CertificatesVerifyAgainstTheGivenRoots) {
  HTTPTestServer trusted(HTTPTestServer::Options::withTLS(HTTPTestServer::Certificate::Trusted));
  HTTPTestServer expired(HTTPTestServer::Options::withTLS(HTTPTestServer::Certificate::Expired));
  HTTPTestServer selfSigned(HTTPTestServer::Options::withTLS(HTTPTestServer::Certificate::SelfSigned));
  for (auto* s : {&trusted, &expired, &selfSigned}) s->route("/", HTTPTestResponse::text("secret"));

  auto withCA = [](HTTPReadStream& s) {
    HTTPReadStream::TLSSettings settings;
    settings.caFile = HTTPTestServer::caFile();
    s.setTLSSettings(settings);
  };
  // Both checks have to be off: the chain check covers dates and issuers, the name check covers
  // the host. With them off, even the expired and self-signed servers must answer.
  auto unverified = [](HTTPReadStream& s) {
    HTTPReadStream::TLSSettings settings;
    settings.validatesCertificateChain = false;
    settings.validatesPeerName = false;
    s.setTLSSettings(settings);
  };

  auto ok = get(trusted.url("/"), withCA);
  ASSERT_TRUE(ok.ended);
  EXPECT_EQ(ok.body, "secret");

  // Certificate failures are reported in the OSStatus domain, unlike the network failures above,
  // and each cause keeps a code of its own. Only the CA settings differ between the first case
  // here and the successful request before it.
  struct Case {
    HTTPTestServer* server;
    std::function<void(HTTPReadStream&)> configure;
    long code;
  } failures[] = {
      {&trusted, nullptr, kTLSErrorNoRootCertificate},  // the system's roots do not know the run's CA
      {&expired, withCA, kTLSErrorCertificateExpired},
      {&selfSigned, withCA, kTLSErrorUnknownRootCertificate},
  };
  for (const auto& c : failures) {
    auto out = get(c.server->url("/"), c.configure);
    ASSERT_TRUE(out.failed);
    EXPECT_EQ(out.error->domain(), kOSStatusErrorDomain);
    EXPECT_EQ(out.error->code(), c.code);
  }
  for (auto* s : {&trusted, &expired, &selfSigned}) {
    auto out = get(s->url("/"), unverified);
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.body, "secret");
  }
}

TEST(HTTPReadStream, LargeBodyReadSlowlyWithPausesArrivesIntact) {
  const std::string big = pattern(size_t{5} * 1024 * 1024);
  HTTPTestServer server;
  server.route("/big", [&](const HTTPTestRequest&) {
    auto r = HTTPTestResponse::text(big, "application/octet-stream");
    // Sent in chunks of 100000 bytes, so the client's 3000-byte reads do not line up with the
    // chunk boundaries.
    r.framing = HTTPTestResponse::Framing::Chunked;
    r.chunkSize = 100000;
    return r;
  });

  auto stream = HTTPReadStream::create(request("GET", server.url("/big")));
  std::string body;
  bool ended = false, failed = false;
  int events = 0;
  stream->setClient(kAllEvents, [&](HTTPReadStream& s, unsigned event) {
    if (event == HTTPReadStream::kHasBytesAvailable) {
      uint8_t buf[3000];  // one small read per event: the stream tells again about the rest
      long n = s.read(buf, sizeof buf);
      ASSERT_GT(n, 0);
      body.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      // 5 MiB at no more than 3000 bytes a read takes at least 1748 events, so the stream is taken
      // off the loop at least 34 times in the course of the body.
      if (++events % 50 == 0) {
        // Off the run loop for a turn: nothing arrives, nothing is lost.
        s.removeFromRunLoop(RunLoop::main());
        // The stream cannot wake itself while it is off the loop, so the loop is given a task that
        // puts it back. The reference to `s` stays good because the test holds the stream until
        // the loop has finished.
        RunLoop::main().perform([&s] { s.scheduleInRunLoop(RunLoop::main()); });
      }
    }
    ended |= event == HTTPReadStream::kEndEncountered;
    failed |= event == HTTPReadStream::kErrorOccurred;
  });
  stream->scheduleInRunLoop(RunLoop::main());
  stream->open();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return ended || failed; }, std::chrono::seconds(60)));
  ASSERT_FALSE(failed) << stream->error()->description();
  EXPECT_EQ(body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 5 MB.
  EXPECT_TRUE(body == big);
  EXPECT_EQ(stream->status(), HTTPReadStream::Status::AtEnd);
}

TEST(HTTPReadStream, SendsABodyStreamChunkedOrWithItsLength) {
  HTTPTestServer server;
  server.route("/up", [](const HTTPTestRequest& r) { return HTTPTestResponse::text(std::to_string(r.body.size())); });
  const std::string payload = pattern(300000);

  // No Content-Length is set, and the size of a body stream is not announced otherwise, so the
  // request has to go out chunked.
  auto chunked =
      HTTPReadStream::create(request("PUT", server.url("/up")), InputStream::withData(Data::fromString(payload)));
  auto out = run(chunked);
  ASSERT_TRUE(out.ended);
  // Counts the 300000 payload bytes alone, without the chunk sizes and line ends that were sent
  // around them.
  EXPECT_EQ(chunked->requestBytesWritten(), payload.size());

  testsupport::TempDir dir;
  std::string path = dir.file("body").string();
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(payload.data(), 1, payload.size(), f);
  // Closing the file flushes it; the stream below reads it by path and must find all the bytes its
  // Content-Length announces.
  fclose(f);
  auto withLength = request("POST", server.url("/up"));
  withLength.setHeaderField("Content-Length", std::to_string(payload.size()));
  ASSERT_TRUE(run(HTTPReadStream::create(withLength, InputStream::withFile(path))).ended);

  // A body file that cannot be opened fails the stream with the code for an exhausted body, and
  // the server's log stays at two requests.
  auto missing =
      run(HTTPReadStream::create(request("POST", server.url("/up")), InputStream::withFile(dir.file("none").string())));
  ASSERT_TRUE(missing.failed);
  EXPECT_EQ(missing.error->code(), kURLErrorRequestBodyStreamExhausted);

  auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_TRUE(log[0].chunked);
  EXPECT_EQ(log[0].header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(log[0].body == payload);
  EXPECT_FALSE(log[1].chunked);
  EXPECT_EQ(log[1].headerNames(), (std::vector<std::string>{"Host", "Content-Length"}));
  EXPECT_TRUE(log[1].body == payload);
}

TEST(HTTPReadStream, ReadsEveryFraming) {
  HTTPTestServer server;
  auto chunked = HTTPTestResponse::text("one two three");
  chunked.framing = HTTPTestResponse::Framing::Chunked;
  // The 13 characters arrive as chunks of 4, 4, 4 and 1, which the stream has to join without a
  // trace of the framing.
  chunked.chunkSize = 4;
  server.route("/chunked", chunked);
  server.route("/old", HTTPTestResponse::http10("until the end"));
  server.route("/empty", HTTPTestResponse::withStatus(204));
  // Raw bytes for several cases at once: an interim 100 response that must not be taken for the
  // answer, a field sent twice, whose values are joined with a comma, and a value folded onto a
  // second line, whose leading blanks shrink to one space.
  server.route("/continue", HTTPTestResponse::rawBytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"
                                                       "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nFolded: one\r\n"
                                                       "  two\r\nContent-Length: 2\r\n\r\nok"));

  EXPECT_EQ(get(server.url("/chunked")).body, "one two three");
  auto old = get(server.url("/old"));
  EXPECT_EQ(old.body, "until the end");
  EXPECT_EQ(old.header->version(), "HTTP/1.0");
  auto empty = get(server.url("/empty"));
  ASSERT_TRUE(empty.ended);
  EXPECT_EQ(empty.header->responseStatusCode(), 204);
  EXPECT_EQ(empty.body, "");

  auto cont = get(server.url("/continue"));
  ASSERT_TRUE(cont.ended);
  EXPECT_EQ(cont.header->responseStatusCode(), 200);
  EXPECT_EQ(cont.header->allHeaderFields()["Set-Cookie"].stringView(), "a=1, b=2");
  EXPECT_EQ(cont.header->headerField("folded"), "one two");
  EXPECT_EQ(cont.body, "ok");
  // The header is reported complete before the body, and the end last.
  auto& ev = cont.events;
  // Gives the position of an event's first occurrence, or the list's size if it never came. A
  // missing header event would therefore fail the second comparison, and a missing body event
  // shows up in the body check above.
  auto at = [&](unsigned e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  EXPECT_LT(at(HTTPReadStream::kOpenCompleted), at(HTTPReadStream::kResponseHeaderComplete));
  EXPECT_LT(at(HTTPReadStream::kResponseHeaderComplete), at(HTTPReadStream::kHasBytesAvailable));
  EXPECT_EQ(ev.back(), HTTPReadStream::kEndEncountered);
}

TEST(HTTPReadStream, GoesThroughAnExplicitProxyOnly) {
  HTTPTestServer proxy;
  proxy.route("/via", HTTPTestResponse::text("proxied"));
  // The origin does not exist: only the proxy is ever connected to.
  auto out = get(*URL::parse("http://origin.invalid:8080/via?q=1"), [&](HTTPReadStream& s) {
    s.setProxy(HTTPReadStream::Proxy{HTTPReadStream::ProxyType::HTTP, "127.0.0.1", proxy.port()});
  });
  ASSERT_TRUE(out.ended);
  EXPECT_EQ(out.body, "proxied");
  auto log = proxy.requests();
  ASSERT_EQ(log.size(), 1u);
  // A proxy is sent the whole URL as the target, while Host names the origin and its port, not the
  // proxy's address.
  EXPECT_EQ(log[0].target, "http://origin.invalid:8080/via?q=1");
  EXPECT_EQ(log[0].headerNames(), (std::vector<std::string>{"Host"}));
  EXPECT_EQ(log[0].header("Host"), "origin.invalid:8080");
}

TEST(HTTPReadStream, ClosingOrDroppingAStreamMidResponseClosesItsConnection) {
  HTTPTestServer server;
  server.route("/slow", HTTPTestResponse::silent());
  server.route("/k", HTTPTestResponse::text("k"));

  auto stream = HTTPReadStream::create(request("GET", server.url("/slow")));
  // Marked persistent so that the close is really tested: a connection with an unanswered request
  // must be closed, not kept for the next stream.
  stream->setAttemptPersistentConnection(true);
  stream->scheduleInRunLoop(RunLoop::main());
  stream->open();
  // Waits until the server has the request, so that close() comes while the response is
  // outstanding and not before the connection is made.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, waiting::kTimeout));
  stream->close();
  EXPECT_EQ(stream->status(), HTTPReadStream::Status::Closed);
  ASSERT_TRUE(server.waitForClosedConnections(1));

  // The last reference going on another thread: the stream's thread lets go.
  auto other = HTTPReadStream::create(request("GET", server.url("/slow")));
  other->scheduleInRunLoop(RunLoop::main());
  other->open();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == 2; }, waiting::kTimeout));
  // The reference is moved into the thread, so its reset() drops the last one there, while the
  // stream is still scheduled on the main loop.
  std::thread([s = std::move(other)]() mutable { s.reset(); }).join();
  // The main loop has to keep turning for the stream to be taken down on its own thread. The check
  // therefore polls with a zero wait; blocking here would hold up the very work it waits for.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.waitForClosedConnections(2, std::chrono::milliseconds(0)); },
                                       waiting::kTimeout));
  // A fresh request must still work after both teardowns.
  EXPECT_TRUE(get(server.url("/k"), persistent).ended);
}

TEST(HTTPReadStream, ADescriptorItLetGoCanBeWatchedAgainOnItsLoop) {
  HTTPTestServer server;
  // Holds back the response so that the stream's socket stays open while the test looks for its
  // number.
  waiting::Gate answer;
  server.route("/a", [&](const HTTPTestRequest&) {
    answer.wait();
    return HTTPTestResponse::text("a");
  });
  auto thread = Thread::start("descriptor-test");
  waiting::Gate ended;
  HTTPReadStreamPtr stream;
  thread->perform([&] {
    stream = HTTPReadStream::create(request("GET", server.url("/a")));  // not persistent: closed at the end
    stream->setClient(kAllEvents, [&](HTTPReadStream& s, unsigned event) {
      if (event == HTTPReadStream::kHasBytesAvailable) s.readAvailable();
      if (event == HTTPReadStream::kEndEncountered || event == HTTPReadStream::kErrorOccurred) ended.open();
    });
    stream->scheduleInRunLoop(RunLoop::current());
    stream->open();
  });
  ASSERT_TRUE(server.waitForRequests(1));
  // The stream's socket: the descriptor whose peer is the server.
  int used = -1;
  // Matching the peer's port finds the client's end only: the server's accepted socket has the
  // client's port as its peer. The port is in network byte order and has to be converted before
  // comparing.
  for (int fd = 0; fd < 1024 && used < 0; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == server.port())
      used = fd;
  }
  ASSERT_GE(used, 0);
  answer.open();
  ASSERT_TRUE(ended.wait());

  // A pipe under the number the stream has let go (unless another thread took it first).
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The read end is the one to be watched, so if the write end got the number, it is moved above
  // it and the number is free again. With used = 12 and a pipe of 10 and 12, the write end moves
  // to 13 or higher, and the read end is then duplicated onto 12.
  if (p[1] == used) {
    int w = ::fcntl(p[1], F_DUPFD_CLOEXEC, used + 1);
    ::close(p[1]);
    p[1] = w;
  }
  // F_DUPFD_CLOEXEC gives the lowest free number from `used` upwards, so a result other than
  // `used` means that something else holds it, and the watch below is skipped.
  int fd = p[0] == used ? p[0] : ::fcntl(p[0], F_DUPFD_CLOEXEC, used);
  ASSERT_GE(fd, 0);
  if (fd == used) {
    LogCapture log(false);
    waiting::Gate fired;
    FdSourcePtr source;
    // The watch has to be set on the stream's own thread, for it is that thread's loop that may
    // still remember the old descriptor.
    thread->perform(
        [&] { source = RunLoop::current().watch(fd, FdSource::kReadable, [&](int, unsigned) { fired.open(); }); },
        true);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    // The byte must reach the new watch. A leftover entry for the stream's socket under the same
    // number would make the loop see this one as a duplicate.
    EXPECT_TRUE(fired.wait());
    EXPECT_FALSE(log.contains("already watched"));
    // The watch goes before the pipe is closed, so the loop does not keep a source for a number
    // that may be handed out again.
    thread->perform([&] { source->invalidate(); }, true);
  }
  // Only a duplicate needs a close of its own; if `fd` is p[0], closing it here too would close
  // the same number twice.
  if (fd != p[0]) ::close(fd);
  ::close(p[0]);
  ::close(p[1]);
  // The stream is released on the thread whose loop it was scheduled on, before that thread is
  // told to end.
  thread->perform([&] { stream.reset(); }, true);
  thread->cancel();
  thread->join();
}

TEST(HTTPReadStream, StreamsOnAThreadOfTheirOwn) {
  HTTPTestServer server;
  server.route("/t", HTTPTestResponse::text("thread"));
  auto thread = Thread::start("stream-test");
  waiting::Gate done;
  std::string body;
  std::string where;
  HTTPReadStreamPtr stream;
  thread->perform([&] {
    stream = HTTPReadStream::create(request("GET", server.url("/t")));
    stream->setClient(kAllEvents, [&](HTTPReadStream& s, unsigned event) {
      if (event == HTTPReadStream::kHasBytesAvailable) body += std::string(s.readAvailable().view());
      if (event == HTTPReadStream::kEndEncountered) {
        where = Thread::currentName();
        // Opened last, after the body and the name are written, so the waiting test thread reads
        // finished values.
        done.open();
      }
    });
    stream->scheduleInRunLoop(RunLoop::current());
    stream->open();
  });
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(body, "thread");
  EXPECT_EQ(where, "stream-test");
  thread->perform([&] { stream.reset(); }, true);

  // The thread ends while a stream waits: the stream has lost its connection.
  server.route("/silent", HTTPTestResponse::silent());
  thread->perform([&] {
    stream = HTTPReadStream::create(request("GET", server.url("/silent")));
    stream->scheduleInRunLoop(RunLoop::current());
    stream->open();
  });
  // The request must have arrived before the thread is cancelled, so that the stream is caught
  // waiting for an answer.
  ASSERT_TRUE(server.waitForRequests(2));
  thread->cancel();
  thread->join();
  // The join comes first, so the stream's thread has finished and its state can be read from here.
  // With no loop left to deliver an event, the failure shows in the status and the error.
  EXPECT_EQ(stream->status(), HTTPReadStream::Status::Error);
  EXPECT_EQ(stream->error()->code(), kURLErrorNetworkConnectionLost);
  stream.reset();
  // The count covers both streams: the first was not persistent, so its connection closed at its
  // end, and the second lost its own along with the thread.
  EXPECT_TRUE(server.waitForClosedConnections(2));
}
