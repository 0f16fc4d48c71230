// The request core against the loopback test server: the order of the
// callbacks, what goes out, time-outs and retries on the virtual clock, lost
// connections, cancelling, the activity indicator, files, resuming,
// progress, connection reuse, copies, and the errors with their messages.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/NRDataCompressor.h"
#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLError.h"
#include "platform/ui/Application.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using platform::Data;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// Runs whole requests against a local server and compares what the server saw with what the
// delegate, the blocks and the request's own properties report. A test sets a route, configures a
// request and either hands it to run() or starts it itself and waits for the delegate to hear of
// an end. Time-outs depend on a virtual clock, so those tests let the request reach the server and
// the network thread settle before they move it. Callbacks arrive through the main loop, which is
// therefore drained before a test asserts that something did not happen. Static settings such as
// the default user agent outlive a request and are put back.
std::string gunzip(std::string_view packed) {
  z_stream z{};
  // 15 is the largest window zlib knows, and adding 32 makes it detect a gzip or zlib header by
  // itself.
  inflateInit2(&z, 15 + 32);
  std::string out;
  char buffer[65536];
  // zlib declares its input pointer as non-const but does not write through it, so the cast does
  // not endanger the caller's bytes.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int status = Z_OK;
  // The loop ends at the end of the stream and on any error. Input that is cut short gives
  // Z_BUF_ERROR once no progress is possible, so it cannot spin; the output so far is returned.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    // avail_out is the room left over, so the difference is what this round produced. The last
    // round usually fills only part of the buffer.
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

// Packs with the project's own compressor, while gunzip goes straight to zlib, so the two do not
// share a decoder's or encoder's idea of the format.
std::string gzip(std::string_view input) {
  platform::ErrorPtr e;
  return std::string(NRDataCompressor::compressData(Data::fromString(input), &e).view());
}

class NRHTTPRequestTest : public nrtest::RequestTest {
 protected:
  // googletest builds a new fixture for each test, so routes and request counts start afresh every
  // time.
  HTTPTestServer server;
};

// A queue listener that writes into the same log as the delegate.
struct LoggingQueue : NRHTTPRequestQueueListener {
  // Borrowed, not owned: the vector belongs to the delegate, which has to outlive the callbacks.
  std::vector<std::string>* log;
  explicit LoggingQueue(std::vector<std::string>* l) : log(l) {}
  void requestStarted(NRHTTPRequest&) override { log->push_back("queue started"); }
  void requestFinished(NRHTTPRequest&) override { log->push_back("queue finished"); }
  void requestFailed(NRHTTPRequest&) override { log->push_back("queue failed"); }
};

TEST_F(NRHTTPRequestTest, CallbacksComeOnTheMainThreadDelegateThenBlockThenQueue) {
  server.route("/a", HTTPTestResponse::text("hello", "text/plain; charset=utf-8"));
  for (bool fails : {false, true}) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // An alias of the delegate's own list. Delegate, blocks and queue all write to it, which is
    // what makes their order relative to each other visible.
    std::vector<std::string>& log = delegate->events;
    auto queue = std::make_shared<LoggingQueue>(&log);
    // Keeps a port that refuses connections for as long as the object lives, so the failing round
    // needs no route.
    testsupport::RefusingPort refusing;
    auto url =
        fails ? *platform::URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/") : server.url("/a");
    auto request = NRHTTPRequest::requestWithURL(url);
    request->setQueue(queue);
    request->setStartedBlock([&] { log.push_back("block started"); });
    request->setCompletionBlock([&] { log.push_back("block finished"); });
    request->setFailureBlock([&] { log.push_back("block failed"); });
    run(request, delegate);
    nrtest::drainMainLoop();
    if (fails) {
      // The started callbacks are dropped when the failure came first.
      ASSERT_GE(log.size(), 3u);
      // Only the last three entries are compared, because the started callbacks may or may not
      // have come before the failure. The size check above keeps end() - 3 inside the list.
      EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
                (std::vector<std::string>{"failed", "block failed", "queue failed"}));
    } else {
      // The headers are told to the delegate alone, so they have a single entry, between the three
      // starts and the three ends.
      EXPECT_EQ(log, (std::vector<std::string>{"started", "block started", "queue started", "headers", "finished",
                                               "block finished", "queue finished"}));
      EXPECT_EQ(request->responseString(), "hello");
      EXPECT_EQ(request->responseStatusCode(), 200);
      EXPECT_EQ(request->responseStatusMessage(), "HTTP/1.1 200 OK");
      EXPECT_EQ(request->responseEncoding(), platform::kUTF8StringEncoding);
      EXPECT_TRUE(request->isFinished());
      EXPECT_FALSE(request->isExecuting());
    }
  }
}

TEST_F(NRHTTPRequestTest, SynchronousRequestsRunOnTheCallingThreadAndStillReportOnMain) {
  server.route("/a", HTTPTestResponse::text("sync"));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/a"));
  request->setDelegate(delegate);
  request->startSynchronous();
  EXPECT_TRUE(request->isSynchronous());
  EXPECT_EQ(request->responseString(), "sync");
  // No draining is needed here: the caller is the main thread, and the callbacks have been made by
  // the time startSynchronous returns.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"started", "headers", "finished"}));

  // From another thread: the callbacks still come on the main thread.
  auto other = NRHTTPRequest::requestWithURL(server.url("/a"));
  auto otherDelegate = std::make_shared<RecordingDelegate>();
  other->setDelegate(otherDelegate);
  // The lambda holds the request by value, so the thread shares ownership of it.
  auto thread = platform::Thread::start("sync-caller", [other] { other->startSynchronous(); });
  // Waits for the report itself. Joining alone would not bring it, since the callbacks need the
  // main loop to turn.
  ASSERT_TRUE(waitFor([&] { return otherDelegate->ended(); }));
  thread->join();
  EXPECT_EQ(otherDelegate->events.back(), "finished");
}

TEST_F(NRHTTPRequestTest, AFailureOnTheMainThreadIsReportedWithTheRequestUnlocked) {
  // The delegate hears of the failure and has another thread read the request
  // meanwhile, as a page or a queue on another thread may: the read must not
  // wait for the report to end.
  struct Delegate : RecordingDelegate {
    std::mutex mutex;
    std::condition_variable read;
    bool done = false;
    bool readInTime = false;
    std::thread reader;
    // Runs on the main thread and stays inside the callback until the other thread has read the
    // error or the time is up, so the read happens while the report is still going on.
    void requestFailed(NRHTTPRequest& r) override {
      RecordingDelegate::requestFailed(r);
      // The request is captured by reference, which holds because the test owns it until after the
      // join.
      reader = std::thread([this, &r] {
        (void)r.error();
        std::lock_guard lock(mutex);
        done = true;
        read.notify_all();
      });
      // The predicate covers a reader that finishes before the wait begins. The wait has a limit
      // and there is no join here: if the request were locked during the report, a join would
      // never return, while this ends with readInTime false.
      std::unique_lock lock(mutex);
      readInTime = read.wait_for(lock, waiting::kTimeout, [&] { return done; });
    }
  };
  testsupport::RefusingPort refusing;
  auto delegate = std::make_shared<Delegate>();
  auto request =
      NRHTTPRequest::requestWithURL(*platform::URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));
  request->setDelegate(delegate);
  request->startSynchronous();  // fails on this, the main, thread
  // Shows that the failure callback ran at all and makes the join valid.
  ASSERT_TRUE(delegate->reader.joinable());
  // Must come before the delegate goes away, since destroying a std::thread that is still joinable
  // ends the program.
  delegate->reader.join();
  EXPECT_TRUE(delegate->readInTime);
  EXPECT_EQ(delegate->events.back(), "failed");
}

TEST_F(NRHTTPRequestTest, WhatGoesOutWithTheRequest) {
  server.route("/h", HTTPTestResponse::text("ok"));
  // A class-wide default: it applies to requests that bring no agent of their own, and the end of
  // the test takes it back.
  NRHTTPRequest::setDefaultUserAgentString("Ysportal 1.2 (iPhone; Linux 6.1; nb_NO)");
  struct Case {
    std::string userAgent;  // set by the caller as a header
    // The second way to name an agent, through the request's property. Either way replaces the
    // default, as the last two rows show.
    std::string agentProperty;
    std::string expected;
  } cases[] = {
      {"", "", "Ysportal 1.2 (iPhone; Linux 6.1; nb_NO)"},
      {"Caller/1.0", "", "Caller/1.0"},
      {"", "Own/2.0", "Own/2.0"},
  };
  for (const auto& c : cases) {
    auto request = NRHTTPRequest::requestWithURL(server.url("/h"));
    if (!c.userAgent.empty()) request->addRequestHeader("User-Agent", c.userAgent);
    if (!c.agentProperty.empty()) request->setUserAgentString(c.agentProperty);
    // Leaves the two cookies below as the only source of the Cookie header, so its text can be
    // compared exactly.
    request->setUseCookiePersistence(false);
    request->setRequestCookies(
        {platform::HTTPCookie::create({{"Name", "a"}, {"Value", "1"}, {"Domain", "127.0.0.1"}, {"Path", "/"}}),
         platform::HTTPCookie::create({{"Name", "b"}, {"Value", "2"}, {"Domain", "127.0.0.1"}, {"Path", "/"}})});
    run(request, std::make_shared<RecordingDelegate>());
    const HTTPTestRequest sent = server.requests().back();
    EXPECT_EQ(sent.header("User-Agent"), c.expected);
    // No row asks for this header: the request adds it by itself.
    EXPECT_EQ(sent.header("Accept-Encoding"), "gzip");
    EXPECT_EQ(sent.header("Cookie"), "a=1; b=2");
    EXPECT_EQ(sent.method, "GET");
  }
  NRHTTPRequest::setDefaultUserAgentString(std::nullopt);
}

TEST_F(NRHTTPRequestTest, BodyChangesTheMethod) {
  // The answer is built from the request, so the handler serves every row.
  server.route("/b", [](const HTTPTestRequest& r) { return HTTPTestResponse::text(r.method + " " + r.body); });
  struct Case {
    std::string method, body, sentMethod;
    // No value means that the header must be absent, which the empty GET row expects; an empty
    // POST has to announce "0" instead.
    std::optional<std::string> contentLength;
  } cases[] = {
      {"GET", "0123456789", "POST", "10"}, {"DELETE", "x", "POST", "1"},     {"HEAD", "xy", "POST", "2"},
      {"PUT", "abc", "PUT", "3"},          {"GET", "", "GET", std::nullopt}, {"POST", "", "POST", "0"},
  };
  for (const auto& c : cases) {
    auto request = NRHTTPRequest::requestWithURL(server.url("/b"));
    request->setRequestMethod(c.method);
    // The empty rows must not touch the body at all, so that they test a request that was given
    // none.
    if (!c.body.empty()) request->appendPostData(c.body);
    run(request, std::make_shared<RecordingDelegate>());
    const HTTPTestRequest sent = server.requests().back();
    // A body turns GET, DELETE and HEAD into POST, while PUT keeps its method. Without a body the
    // method stays as set.
    EXPECT_EQ(sent.method, c.sentMethod) << c.method << " " << c.body;
    EXPECT_EQ(sent.body, c.body);
    EXPECT_EQ(sent.header("Content-Length"), c.contentLength) << c.method << " " << c.body;
    // The change is made on the request itself, not just on the wire, so callers read the new
    // method afterwards.
    EXPECT_EQ(request->requestMethod(), c.sentMethod);
  }
}

TEST_F(NRHTTPRequestTest, CompressedBodiesFromMemoryAndFromAFile) {
  server.route("/z", HTTPTestResponse::text("ok"));
  // 70000 bytes are more than the 65536 byte buffer in gunzip, so unpacking takes more than one
  // round.
  std::string body(70000, '\0');
  // Letters with a slow drift, repetitive enough to shrink. For i = 13 the sum is 91 + 1 = 92, and
  // 92 % 26 = 14 gives 'o'.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  for (bool fromDisk : {false, true}) {
    auto request = NRHTTPRequest::requestWithURL(server.url("/z"));
    request->setShouldCompressRequestBody(true);
    request->setShouldStreamPostDataFromDisk(fromDisk);
    request->appendPostData(body);
    run(request, std::make_shared<RecordingDelegate>());
    // The text after << is evaluated only when the assertion fails, and then error() is not null.
    ASSERT_FALSE(request->error()) << request->error()->localizedDescription();
    const HTTPTestRequest sent = server.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("Content-Encoding"), "gzip");
    // The length announced has to be that of the packed bytes, not the 70000 the caller appended.
    EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size()));
    EXPECT_LT(sent.body.size(), body.size());
    EXPECT_EQ(gunzip(sent.body), body) << fromDisk;
  }
  // The request's own body files are gone once it is done.
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());
}

TEST_F(NRHTTPRequestTest, TimesOutAfterTheSilenceOnTheRequestClock) {
  server.route("/silent", HTTPTestResponse::silent());
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/silent"));
  request->setDelegate(delegate);
  request->startAsynchronous();
  // The clock may move only once the request is under way. Moved earlier, the step would not count
  // as silence on this request.
  ASSERT_TRUE(server.waitForRequests(1));
  nrtest::settleNetworkThread();
  // The time-out is the default one. The test pins it between 9.8 seconds, where nothing may
  // happen yet, and 10.3.
  clock->advance(9.8);
  // Lets the network thread act on the new time and then the main thread deliver, so that a
  // failure that came too early would be seen by the check below.
  nrtest::settleNetworkThread();
  nrtest::drainMainLoop();
  EXPECT_FALSE(delegate->ended());
  // Brings the silence to 9.8 + 0.5 = 10.3 seconds.
  clock->advance(0.5);
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_EQ(delegate->events.back(), "failed");
  ASSERT_TRUE(request->error());
  EXPECT_EQ(request->error()->code(), 2);
  EXPECT_EQ(request->error()->localizedDescription(), "The request timed out");
}

TEST_F(NRHTTPRequestTest, ABodyStillInItsFirstBufferGetsHalfAsLongAgain) {
  server.route("/silent", HTTPTestResponse::silent());
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/silent"));
  // Ten bytes are few enough to leave in one piece, which is the case that gets the longer limit.
  request->appendPostData(std::string("0123456789"));
  request->setDelegate(delegate);
  request->startAsynchronous();
  ASSERT_TRUE(server.waitForRequests(1));
  nrtest::settleNetworkThread();
  clock->advance(10.3);  // the tick sees the body go out: activity
  nrtest::settleNetworkThread();
  clock->advance(10.3);  // silent for longer than the time-out, but not half as long again
  nrtest::settleNetworkThread();
  nrtest::drainMainLoop();
  EXPECT_FALSE(delegate->ended());
  // The silence since the body was seen to go out is now 10.3 + 5.0 = 15.3 seconds, past one and a
  // half time-outs.
  clock->advance(5.0);
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_EQ(request->error()->code(), 2);
}

TEST_F(NRHTTPRequestTest, RetriesOnTimeOutResumeFromTheBytesOnDisk) {
  server.route("/silent", HTTPTestResponse::silent());
  std::string partial = tmpFile("partial");
  // These stand for an earlier, broken download. Byte offsets count from 0, so the first one
  // missing is 1000 and the request asks for "bytes=1000-".
  nrtest::writeFile(partial, std::string(1000, 'p'));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/silent"));
  // Two retries after the first attempt make three requests in all.
  request->setNumberOfTimesToRetryOnTimeout(2);
  request->setAllowResumeForFileDownloads(true);
  request->setDownloadDestinationPath(tmpFile("dest"));
  request->setTemporaryFileDownloadPath(partial);
  request->setDelegate(delegate);
  request->startAsynchronous();
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    // Each attempt has to arrive before the clock moves, or the step would be spent before that
    // attempt began to count.
    ASSERT_TRUE(server.waitForRequests(attempt)) << attempt;
    nrtest::settleNetworkThread();
    clock->advance(10.3);
  }
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_EQ(server.requestCount(), 3u);
  EXPECT_EQ(request->error()->code(), 2);
  EXPECT_EQ(request->retryCount(), 2);
  for (const auto& sent : server.requests()) EXPECT_EQ(sent.header("Range"), "bytes=1000-");
  EXPECT_EQ(nrtest::readFile(partial), std::string(1000, 'p'));  // kept for the next attempt
  // The time-outs that lead to a retry are not reported; only the last one is.
  EXPECT_EQ(delegate->count("failed"), 1u);
}

TEST_F(NRHTTPRequestTest, AConnectionLostBeforeAnyAnswerIsTriedOnceMore) {
  // Shared with the server's thread, which may answer after this test's frame
  // is gone (the client's end of a lost connection is not the server's).
  struct Flaky {
    // Atomic because the server's thread counts while the test reads and resets.
    std::atomic<int> calls{0};
    std::atomic<int> failFirst{1};
  };
  auto flaky = std::make_shared<Flaky>();
  // These references stay valid because flaky is held both here and by the handler.
  std::atomic<int>& calls = flaky->calls;
  std::atomic<int>& failFirst = flaky->failFirst;
  server.route("/flaky", [flaky](const HTTPTestRequest&) {
    // Counts first, then compares: with failFirst at 1, call 1 gets an empty answer and a closed
    // connection, and call 2 gets the text.
    return ++flaky->calls <= flaky->failFirst ? HTTPTestResponse::rawBytes("") : HTTPTestResponse::text("second time");
  });
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/flaky"));
  // Without persistent connections the loss cannot be put down to an old connection that had gone
  // stale.
  request->setShouldAttemptPersistentConnection(false);
  run(request, delegate);
  EXPECT_EQ(request->responseString(), "second time");
  EXPECT_EQ(request->retryCount(), 1);
  // The retry announces a start again, so a delegate has to cope with two starts before one end.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"started", "started", "headers", "finished"}));

  // A second loss fails with code 1.
  calls = 0;
  // Now the first try and its single retry are both lost.
  failFirst = 2;
  auto again = NRHTTPRequest::requestWithURL(server.url("/flaky"));
  again->setShouldAttemptPersistentConnection(false);
  auto delegate2 = std::make_shared<RecordingDelegate>();
  run(again, delegate2);
  // Two calls and no third: the extra attempt is granted once.
  EXPECT_EQ(calls.load(), 2);
  ASSERT_TRUE(again->error());
  EXPECT_EQ(again->error()->code(), 1);
  EXPECT_EQ(again->error()->localizedDescription(), "A connection failure occurred");
  ASSERT_TRUE(again->error()->underlyingError());
  EXPECT_EQ(again->error()->underlyingError()->code(), platform::kURLErrorNetworkConnectionLost);
}

TEST_F(NRHTTPRequestTest, AConnectionLostInTheBodyFailsWithoutARetry) {
  HTTPTestResponse cut = HTTPTestResponse::text(std::string(100, 'b'));
  // The connection breaks after 5 of the 100 body bytes, when the headers have already been
  // answered.
  cut.dropAfter = 5;
  server.route("/cut", cut);
  // The body goes either to the delegate piece by piece or into the request's memory; the loss
  // must look the same in both cases.
  for (bool takesData : {false, true}) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->takesData = takesData;
    auto request = NRHTTPRequest::requestWithURL(server.url("/cut"));
    run(request, delegate);
    nrtest::drainMainLoop();
    ASSERT_TRUE(request->error());
    EXPECT_EQ(request->error()->code(), 1);
    EXPECT_EQ(delegate->count("failed"), 1u);
    // An upper bound only, because bytes that were sent just before the break need not reach the
    // client.
    EXPECT_LE(delegate->data.size(), 5u);
    // Part of a body is not left behind as if it were the response, in either mode.
    EXPECT_TRUE(request->rawResponseData().empty());
  }
  EXPECT_EQ(server.requestCount(), 2u);  // the server saw each once: not sent again
}

TEST_F(NRHTTPRequestTest, CancellingReportsExactlyOneFailure) {
  server.route("/silent", HTTPTestResponse::silent());
  server.route("/a", HTTPTestResponse::text("done"));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/silent"));
  request->setDelegate(delegate);
  request->startAsynchronous();
  ASSERT_TRUE(server.waitForRequests(1));
  request->cancel();
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  // Cancelling again after the end must be harmless. The settling and draining below give a second
  // report the chance to show up.
  request->cancel();
  nrtest::settleNetworkThread();
  nrtest::drainMainLoop();
  EXPECT_EQ(delegate->count("failed"), 1u);
  EXPECT_EQ(request->error()->code(), 4);
  EXPECT_EQ(request->error()->localizedDescription(), "The request was cancelled");
  EXPECT_TRUE(request->isCancelled());
  EXPECT_TRUE(request->isFinished());

  // A completed request reports nothing more.
  auto done = NRHTTPRequest::requestWithURL(server.url("/a"));
  auto doneDelegate = std::make_shared<RecordingDelegate>();
  run(done, doneDelegate);
  // The request has already finished, so this must neither report a failure nor leave an error on
  // it.
  done->cancel();
  nrtest::settleNetworkThread();
  nrtest::drainMainLoop();
  EXPECT_EQ(doneDelegate->count("failed"), 0u);
  EXPECT_FALSE(done->error());

  // Clearing the delegates first: the cleared delegate hears nothing.
  auto cleared = NRHTTPRequest::requestWithURL(server.url("/silent"));
  auto clearedDelegate = std::make_shared<RecordingDelegate>();
  bool blockCalled = false;
  cleared->setDelegate(clearedDelegate);
  cleared->setFailureBlock([&] { blockCalled = true; });
  cleared->startAsynchronous();
  ASSERT_TRUE(server.waitForRequests(2));
  cleared->clearDelegatesAndCancel();
  // The delegate and the blocks are cut off, so the request's own state is the only sign of its
  // end.
  ASSERT_TRUE(waitFor([&] { return cleared->isFinished(); }));
  nrtest::drainMainLoop();
  EXPECT_FALSE(clearedDelegate->ended());
  EXPECT_FALSE(blockCalled);
}

TEST_F(NRHTTPRequestTest, CancelledRequestsThatWaitInTheirQueueSendNothingAndNeverStart) {
  // Requests cancelled while they wait, one alone and then all at once, in a
  // queue that is held, or busy with an operation that holds its one place.
  // None of them may schedule a stream (the indicator, whose hiding waits for
  // the virtual clock, would stay on), tell of a start or reach the server;
  // each fails once, as cancelled.
  server.route("/silent", HTTPTestResponse::silent());
  auto app = platform::Application::sharedApplication();
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "busy");
    // Each round starts with the indicator off, so that finding it on later can only come from
    // this round.
    app->setNetworkActivityIndicatorVisible(false);
    ASSERT_FALSE(NRHTTPRequest::isNetworkInUse());
    auto queue = platform::OperationQueue::create("one at a time");
    queue->setMaxConcurrentOperationCount(1);
    queue->setSuspended(held);
    // In the busy round this keeps the queue's single place taken until the gate opens. In the
    // held round nothing waits on it.
    auto gate = std::make_shared<waiting::Gate>();
    if (!held) queue->addOperation([gate] { gate->wait(); });
    std::vector<std::pair<NRHTTPRequestPtr, std::shared_ptr<RecordingDelegate>>> all;
    for (int i = 0; i < 4; ++i) {
      all.emplace_back(NRHTTPRequest::requestWithURL(server.url("/silent?" + std::to_string(i))),
                       std::make_shared<RecordingDelegate>());
      all.back().first->setDelegate(all.back().second);
      queue->addOperation(all.back().first);
    }
    // The first request is cancelled alone and then again with the rest, and still has to fail
    // just once.
    all[0].first->cancel();
    queue->cancelAllOperations();
    // Cancelled operations leave a queue by being run to their end, so the held queue must be let
    // go before it can empty.
    queue->setSuspended(false);
    // Frees the one place in the busy round. Without it the count below would not reach 0.
    gate->open();
    ASSERT_TRUE(waitFor([&] { return queue->operationCount() == 0; }));
    nrtest::settleNetworkThread();
    nrtest::drainMainLoop();
    for (const auto& [request, delegate] : all) {
      EXPECT_EQ(delegate->count("started"), 0u);
      EXPECT_EQ(delegate->count("failed"), 1u);
      ASSERT_TRUE(request->error());
      EXPECT_EQ(request->error()->code(), kNRRequestCancelledErrorType);
    }
    EXPECT_FALSE(app->isNetworkActivityIndicatorVisible());
    // The count spans both rounds, so not one of the eight requests may have got through.
    EXPECT_EQ(server.requestCount(), 0u);
  }
}

TEST_F(NRHTTPRequestTest, TheIndicatorStaysOnUntilHalfASecondAfterTheLastStream) {
  server.route("/silent", HTTPTestResponse::silent());
  auto app = platform::Application::sharedApplication();
  auto visible = [&] { return app->isNetworkActivityIndicatorVisible(); };
  ASSERT_FALSE(NRHTTPRequest::isNetworkInUse());
  auto a = NRHTTPRequest::requestWithURL(server.url("/silent"));
  auto b = NRHTTPRequest::requestWithURL(server.url("/silent"));
  auto da = std::make_shared<RecordingDelegate>(), db = std::make_shared<RecordingDelegate>();
  a->setDelegate(da);
  b->setDelegate(db);
  a->startAsynchronous();
  b->startAsynchronous();
  ASSERT_TRUE(server.waitForRequests(2));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(NRHTTPRequest::isNetworkInUse());
  a->cancel();
  ASSERT_TRUE(waitFor([&] { return da->ended(); }));
  // Twice the half second, while b is still running: the end of one stream must not start the
  // hiding.
  clock->advance(1.0);
  nrtest::drainMainLoop();
  EXPECT_TRUE(visible());
  b->cancel();
  ASSERT_TRUE(waitFor([&] { return db->ended(); }));
  // The network counts as unused at once, while the indicator stays on for its delay.
  EXPECT_FALSE(NRHTTPRequest::isNetworkInUse());
  // 0.4 seconds after the last stream is still within the half second.
  clock->advance(0.4);
  nrtest::drainMainLoop();
  EXPECT_TRUE(visible());
  // 0.4 + 0.2 = 0.6 seconds passes it. The hiding reaches the main thread a little later, hence
  // the wait.
  clock->advance(0.2);
  ASSERT_TRUE(waitFor([&] { return !visible(); }));
}

TEST_F(NRHTTPRequestTest, FileDownloadsReplaceTheDestinationOnlyWithAFinalAnswer) {
  server.route("/page", HTTPTestResponse::text("new page"));
  server.route("/empty", HTTPTestResponse::text(""));
  server.route(
      "/login",
      HTTPTestResponse::text("please log in", "text/html", 401).header("WWW-Authenticate", "Basic realm=\"Hut\""));
  std::string dest = tmpFile("page.html");
  struct Case {
    std::string path;
    std::string expected;  // the destination afterwards
    std::optional<long> errorCode;
  } cases[] = {
      {"/page", "new page", std::nullopt},
      {"/empty", "", std::nullopt},
      {"/login", "old page", 3},
  };
  for (const auto& c : cases) {
    // Written anew in every round, so "old page" afterwards proves that the file was left alone,
    // and "" that even an empty answer replaced it.
    nrtest::writeFile(dest, "old page");
    auto request = NRHTTPRequest::requestWithURL(server.url(c.path));
    request->setDownloadDestinationPath(dest);
    run(request, std::make_shared<RecordingDelegate>());
    EXPECT_EQ(nrtest::readFile(dest), c.expected) << c.path;
    // An absent error becomes an absent code, so one comparison covers success and failure.
    EXPECT_EQ(request->error() ? std::optional<long>(request->error()->code()) : std::nullopt, c.errorCode) << c.path;
    // The body goes to the file and is not kept in memory as well.
    EXPECT_TRUE(request->rawResponseData().empty());
  }
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());
}

TEST_F(NRHTTPRequestTest, ACancelledDownloadLeavesNoTemporaryFile) {
  server.route("/silent", HTTPTestResponse::silent());
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/silent"));
  request->setDownloadDestinationPath(tmpFile("never"));
  std::string part = platform::Sandbox::temporaryDirectory() + "/part";
  // The folder may not exist yet, and the part file is written before the request could create it.
  std::filesystem::create_directories(platform::Sandbox::temporaryDirectory());
  // Resuming is not switched on here, so these old bytes are of no use and have to go with the
  // cancelled download. In the retry test, which allows resuming, they are kept.
  nrtest::writeFile(part, "stale");
  request->setTemporaryFileDownloadPath(part);
  request->setDelegate(delegate);
  request->startAsynchronous();
  ASSERT_TRUE(server.waitForRequests(1));
  request->cancel();
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_TRUE(nrtest::temporaryFiles(sandbox).empty());
  EXPECT_FALSE(std::filesystem::exists(tmpFile("never")));
}

TEST_F(NRHTTPRequestTest, ResumingAppendsOnlyTheRangeThatFollowsTheFileOnDisk) {
  const std::string onDisk = "0123456789";
  struct Case {
    std::string name;
    HTTPTestResponse answer;
    // Empty stands for the refused answer, which must leave no destination; the loop branches on
    // it.
    std::string expected;
    int status;
  } cases[] = {
      {"206 from byte 10", HTTPTestResponse::text("abcdefghij").header("Content-Range", "bytes 10-19/20"),
       "0123456789abcdefghij", 206},
      // Not the file from its first byte, nor what follows the bytes on disk: refused, the bytes kept.
      {"206 from elsewhere", HTTPTestResponse::text("56789abcdefghij").header("Content-Range", "bytes 5-19/20"), "",
       206},
      {"200, range ignored", HTTPTestResponse::text("the whole file"), "the whole file", 200},
      {"416, already whole", HTTPTestResponse::text("range not satisfiable").header("Content-Range", "bytes */10"),
       "0123456789", 416},
      {"416, another size", HTTPTestResponse::text("range not satisfiable").header("Content-Range", "bytes */99"),
       "range not satisfiable", 416},
      {"500", HTTPTestResponse::text("server error"), "server error", 500},
  };
  // The answers above were built without a status, so it is set here by index. Moving a row means
  // changing these numbers.
  cases[1].answer.status = 206;
  cases[0].answer.status = 206;
  cases[3].answer.status = 416;
  cases[4].answer.status = 416;
  cases[5].answer.status = 500;
  // An answer is accepted when it fits the ten bytes on disk. Appending the range from byte 5
  // would repeat "56789", so it is refused. A 416 that gives the total as 10 says the file is
  // complete, and it becomes the destination; a total of 99 does not match, and the answer's body
  // is saved instead. With 200 and 500 the body replaces the old bytes.
  for (const auto& c : cases) {
    server.route("/file", c.answer);
    std::string partial = tmpFile("file.part"), dest = tmpFile("file");
    nrtest::writeFile(partial, onDisk);
    // Removes the result of the round before, which would otherwise hide a destination that was
    // not written.
    std::filesystem::remove(dest);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = NRHTTPRequest::requestWithURL(server.url("/file"));
    request->setAllowResumeForFileDownloads(true);
    request->setDownloadDestinationPath(dest);
    request->setTemporaryFileDownloadPath(partial);
    request->setDownloadProgressDelegate(delegate);
    run(request, delegate);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=10-") << c.name;
    EXPECT_EQ(request->responseStatusCode(), c.status) << c.name;
    if (c.expected.empty()) {
      ASSERT_TRUE(request->error()) << c.name;
      EXPECT_EQ(request->error()->code(), kNRConnectionFailureErrorType) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dest)) << c.name;
      EXPECT_EQ(nrtest::readFile(partial), onDisk) << c.name;
      continue;
    }
    EXPECT_FALSE(request->error()) << c.name;
    EXPECT_EQ(nrtest::readFile(dest), c.expected) << c.name;
    // The partial file has been moved or dropped, so a later download cannot resume from it.
    EXPECT_FALSE(std::filesystem::exists(partial)) << c.name;
    nrtest::drainMainLoop();
    // Only the first row meets this: it is the one that really joined old and new bytes.
    if (c.status == 206 && c.expected.size() == 20) {
      // The bytes on disk count as received: 20 of 20.
      EXPECT_EQ(delegate->downloadSize, 20) << c.name;
      EXPECT_EQ(delegate->bytesReceived, 20) << c.name;
    }
  }
}

TEST_F(NRHTTPRequestTest, GzipResponsesInMemoryInBothInflationModes) {
  std::string page(40000, '\0');
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>('a' + (i % 23));
  // The odd capitals check that the encoding's name is matched without regard to case.
  server.route("/gz", HTTPTestResponse::text(gzip(page), "text/plain").header("Content-Encoding", "GZip"));
  for (bool wait : {true, false}) {
    auto request = NRHTTPRequest::requestWithURL(server.url("/gz"));
    request->setShouldWaitToInflateCompressedResponses(wait);
    run(request, std::make_shared<RecordingDelegate>());
    ASSERT_FALSE(request->error());
    EXPECT_TRUE(request->isResponseCompressed());
    EXPECT_EQ(std::string(request->responseData().view()), page) << wait;
    // Waiting keeps the packed bytes as received and unpacks them when responseData() is asked. On
    // the fly, the stored bytes are already the unpacked page.
    EXPECT_EQ(request->rawResponseData().size(), wait ? gzip(page).size() : page.size());
    // Counts what came over the wire, so the number is the packed size in both modes.
    EXPECT_EQ(request->totalBytesRead(), gzip(page).size());
  }
}

TEST_F(NRHTTPRequestTest, AGzipBombInMemoryFailsWithTheDecompressionError) {
  // Eight mebibytes of zeros pack into very little, so the transfer itself raises no suspicion.
  std::string bomb = gzip(std::string(8u << 20, '\0'));
  server.route("/bomb", HTTPTestResponse::text(bomb).header("Content-Encoding", "gzip"));
  // The limit is 1 << 20 = 1048576 bytes, an eighth of what the body unpacks to. It is a
  // class-wide setting.
  NRHTTPRequest::setMaxInflatedResponseLength(1u << 20);
  auto onTheFly = NRHTTPRequest::requestWithURL(server.url("/bomb"));
  onTheFly->setShouldWaitToInflateCompressedResponses(false);
  run(onTheFly, std::make_shared<RecordingDelegate>());
  ASSERT_TRUE(onTheFly->error());
  // Unpacking is part of the transfer in this mode, so crossing the limit fails the request.
  EXPECT_EQ(onTheFly->error()->code(), 11);

  auto waiting = NRHTTPRequest::requestWithURL(server.url("/bomb"));
  run(waiting, std::make_shared<RecordingDelegate>());
  // The transfer itself succeeded. Unpacking comes only when responseData() is called, so the
  // refusal shows there as empty data and the packed bytes stay available.
  EXPECT_FALSE(waiting->error());
  EXPECT_TRUE(waiting->responseData().empty());  // refused, not grown without end
  EXPECT_EQ(waiting->rawResponseData().size(), bomb.size());
  // Sets the limit for the tests that follow, which share it.
  NRHTTPRequest::setMaxInflatedResponseLength(256u << 20);
}

TEST_F(NRHTTPRequestTest, DownloadProgressInBytesAndInUnits) {
  server.route("/k", HTTPTestResponse::text(std::string(1000, 'k')));
  HTTPTestResponse unknown = HTTPTestResponse::text(std::string(700, 'u'));
  // Chunked framing announces no length, so the request cannot know the total beforehand.
  unknown.framing = HTTPTestResponse::Framing::Chunked;
  server.route("/unknown", unknown);
  struct Case {
    std::string path;
    bool accurate;
    int64_t size, received;
    uint64_t contentLength;
  } cases[] = {
      {"/k", true, 1000, 1000, 1000},
      {"/k", false, 0, 1, 1000},
      {"/unknown", true, 1, 1, 700},
  };
  // With accurate progress and a known length, the numbers are bytes. Otherwise the whole download
  // counts as one unit, and 1 is all that is received. For the chunked answer contentLength ends
  // as 700, the bytes that actually came.
  for (const auto& c : cases) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = NRHTTPRequest::requestWithURL(server.url(c.path));
    request->setShowAccurateProgress(c.accurate);
    request->setDownloadProgressDelegate(delegate);
    uint64_t blockTotal = 0;
    // Sums the increments, which must agree with what the delegate was told, in bytes or in units
    // alike.
    request->setBytesReceivedBlock([&](uint64_t increment, uint64_t) { blockTotal += increment; });
    run(request, delegate);
    nrtest::drainMainLoop();
    EXPECT_EQ(delegate->downloadSize, c.size) << c.path << c.accurate;
    EXPECT_EQ(delegate->bytesReceived, c.received) << c.path << c.accurate;
    EXPECT_EQ(blockTotal, uint64_t(c.received));
    ASSERT_FALSE(delegate->fractions.empty());
    EXPECT_EQ(delegate->fractions.front(), 0.0f);
    EXPECT_EQ(delegate->fractions.back(), 1.0f);
    EXPECT_EQ(request->contentLength(), c.contentLength);
  }
}

TEST_F(NRHTTPRequestTest, AProgressDelegateClearedBeforeTheDeliveryHearsNothing) {
  server.route("/k", HTTPTestResponse::text(std::string(1000, 'k')));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto progress = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/k"));
  request->setDownloadProgressDelegate(progress);
  request->setDelegate(delegate);
  // Run elsewhere while the main thread does not turn: the deliveries wait for it.
  auto thread = platform::Thread::start("sync-caller", [request] { request->startSynchronous(); });
  // Once this returns the transfer is over, while its progress reports still wait for the main
  // loop.
  thread->join();
  // The test still holds the progress object, so its silence comes from this call and not from its
  // having been destroyed.
  request->setDownloadProgressDelegate(nullptr);
  nrtest::drainMainLoop();
  EXPECT_EQ(progress->bytesReceived, 0);
  EXPECT_TRUE(progress->fractions.empty());
}

TEST_F(NRHTTPRequestTest, ConnectionsAreReusedWhileTheServerAllowsIt) {
  server.route("/plain", HTTPTestResponse::text("p"));
  server.route("/ka5", HTTPTestResponse::text("k").header("Keep-Alive", "timeout=5, max=5"));
  server.route("/ka6", HTTPTestResponse::text("k").header("Keep-Alive", "timeout=7, max=6"));
  server.route("/close", HTTPTestResponse::text("c").header("Connection", "close"));
  server.route("/http10", HTTPTestResponse::http10("old"));
  struct Case {
    std::string first;
    std::string method;
    bool reused;
  } cases[] = {
      {"/plain", "GET", true},  {"/ka6", "GET", true},     {"/ka5", "GET", false},
      {"/close", "GET", false}, {"/http10", "GET", false}, {"/plain", "POST", false},
  };
  for (const auto& c : cases) {
    NRHTTPRequest::setClock(clock);
    clock->advance(120.0);  // every earlier connection has expired
    auto first = NRHTTPRequest::requestWithURL(server.url(c.first));
    first->setRequestMethod(c.method);
    run(first, std::make_shared<RecordingDelegate>());
    // Always a plain GET, so only the first request's method and answer decide whether the
    // connection is used again.
    auto second = NRHTTPRequest::requestWithURL(server.url("/plain"));
    run(second, std::make_shared<RecordingDelegate>());
    auto log = server.requests();
    ASSERT_GE(log.size(), 2u);
    // The server's view: the last two requests came in on the same connection.
    bool sameConnection = log[log.size() - 1].connectionId == log[log.size() - 2].connectionId;
    EXPECT_EQ(sameConnection, c.reused) << c.first << " " << c.method;
    // The client's view has to agree. Two ids of 0 are equal as well, so they are ruled out as a
    // sign of reuse.
    EXPECT_EQ(first->connectionID() == second->connectionID() && first->connectionID() != 0, c.reused)
        << c.first << " " << c.method;
    if (c.first == "/ka6") {
      // The time-out comes from the server's Keep-Alive header, which said 7.
      EXPECT_EQ(first->persistentConnectionTimeoutSeconds(), 7.0);
    }
  }
}

TEST_F(NRHTTPRequestTest, CopiesAndHeadRequests) {
  server.route("/c", [](const HTTPTestRequest& r) { return HTTPTestResponse::text(r.method + ":" + r.body); });
  auto delegate = std::make_shared<RecordingDelegate>();
  auto original = NRHTTPRequest::requestWithURL(server.url("/c"));
  original->setRequestMethod("POST");
  original->appendPostData(std::string("body"));
  original->setDelegate(delegate);
  original->addRequestHeader("User-Agent", "Custom/3");
  bool blockCalled = false;
  // Blocks do not go along with a copy, so running the copy must leave this false.
  original->setCompletionBlock([&] { blockCalled = true; });
  original->setTimeOutSeconds(33);
  original->setTag(7);

  auto copy = original->copy();
  EXPECT_EQ(copy->requestMethod(), "POST");
  EXPECT_EQ(std::string(copy->postBody().view()), "body");
  EXPECT_EQ(copy->delegate(), delegate);
  EXPECT_EQ(copy->timeOutSeconds(), 33);
  EXPECT_EQ(copy->tag(), 7);
  copy->startSynchronous();
  EXPECT_EQ(copy->responseString(), "POST:body");
  nrtest::drainMainLoop();
  EXPECT_FALSE(blockCalled);
  // The original is not started in this test, so the single finish is the copy's, reported to the
  // delegate it took over.
  EXPECT_EQ(delegate->count("finished"), 1u);

  // Takes over the original's headers, as the agent below shows, but not its body, and keeps a
  // link back to the request it serves.
  auto head = original->HEADRequest();
  EXPECT_EQ(head->requestMethod(), "HEAD");
  EXPECT_EQ(head->mainRequest(), original);
  auto headDelegate = std::make_shared<RecordingDelegate>();
  head->setDelegate(headDelegate);
  head->startSynchronous();
  nrtest::drainMainLoop();
  const HTTPTestRequest sent = server.requests().back();
  EXPECT_EQ(sent.method, "HEAD");
  EXPECT_EQ(sent.header("User-Agent"), "Custom/3");
  EXPECT_TRUE(sent.body.empty());
  EXPECT_TRUE(headDelegate->events.empty());  // a HEAD request serving another reports nothing itself
}

TEST_F(NRHTTPRequestTest, EveryErrorWithItsCodeAndMessage) {
  testsupport::RefusingPort refusing;
  HTTPTestServer selfSigned(HTTPTestServer::Options::withTLS(HTTPTestServer::Certificate::SelfSigned));
  selfSigned.route("/s", HTTPTestResponse::text("secret"));
  server.route("/a", HTTPTestResponse::text("ok"));
  server.route("/auth",
               HTTPTestResponse::text("no", "text/plain", 401).header("WWW-Authenticate", "Basic realm=\"Hut\""));
  // A gzip header, then a block of the type that does not exist.
  const char corrupt[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff";
  server.route("/corrupt",
               HTTPTestResponse::text(std::string(corrupt, sizeof corrupt - 1)).header("Content-Encoding", "gzip"));
  // None of the folders on the way exist, so the answer arrives but cannot be moved into place.
  const std::string missingFolder = tmpFile("no/such/folder/file");
  struct Case {
    std::string name;
    // A function and not a ready request, so that each one is made in the loop just before it
    // runs.
    std::function<NRHTTPRequestPtr()> make;
    long code;
    // Left empty where the text holds a temporary name that cannot be known beforehand; the loop
    // then skips the comparison.
    std::string message;
  } cases[] = {
      {"no URL", [] { return NRHTTPRequest::requestWithURL(std::nullopt); }, 5, "Unable to create request (bad url?)"},
      {"line break in a header value",
       [&] {
         auto r = NRHTTPRequest::requestWithURL(server.url("/a"));
         // Sent as it is, the line break would start a second header, so the request is refused as
         // a whole.
         r->addRequestHeader("X-Note", "one\r\nInjected: yes");
         return r;
       },
       5, "Unable to create request (bad url?)"},
      {"refused",
       [&] {
         return NRHTTPRequest::requestWithURL(
             *platform::URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));
       },
       1, "A connection failure occurred"},
      {"self-signed certificate", [&] { return NRHTTPRequest::requestWithURL(selfSigned.url("/s")); }, 1,
       "A connection failure occurred: SSL problem (Possible causes may include a bad/expired/self-signed "
       "certificate, clock set to wrong date)"},
      {"challenge", [&] { return NRHTTPRequest::requestWithURL(server.url("/auth")); }, 3, "Authentication needed"},
      {"destination folder missing",
       [&] {
         auto r = NRHTTPRequest::requestWithURL(server.url("/a"));
         r->setDownloadDestinationPath(missingFolder);
         return r;
       },
       8, ""},
      {"corrupt gzip on the fly",
       [&] {
         auto r = NRHTTPRequest::requestWithURL(server.url("/corrupt"));
         // Only unpacking during the transfer turns the bad data into a request error. The -3 in
         // the message is zlib's Z_DATA_ERROR.
         r->setShouldWaitToInflateCompressedResponses(false);
         return r;
       },
       11, "Decompression of data failed with code -3"},
      {"body file missing",
       [&] {
         auto r = NRHTTPRequest::requestWithURL(server.url("/a"));
         r->setPostBodyFilePath(tmpFile("absent-body"));
         return r;
       },
       8, "Failed to get attributes for file at path '" + tmpFile("absent-body") + "'"},
  };
  for (const auto& c : cases) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto request = c.make();
    run(request, delegate);
    nrtest::drainMainLoop();
    ASSERT_TRUE(request->error()) << c.name;
    EXPECT_EQ(request->error()->domain(), "NRHTTPRequestErrorDomain") << c.name;
    EXPECT_EQ(request->error()->code(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(request->error()->localizedDescription(), c.message) << c.name;
    }
    // However early the failure comes, even before there is a connection, it is reported once and
    // no finish is told.
    EXPECT_EQ(delegate->count("failed"), 1u) << c.name;
    EXPECT_EQ(delegate->count("finished"), 0u) << c.name;
  }
  // The move names both files.
  auto r = NRHTTPRequest::requestWithURL(server.url("/a"));
  r->setDownloadDestinationPath(missingFolder);
  r->startSynchronous();
  ASSERT_TRUE(r->error());
  // The source is a temporary file, so only the start and the end of the message are fixed.
  EXPECT_TRUE(r->error()->localizedDescription().starts_with("Failed to move file from '"));
  EXPECT_TRUE(r->error()->localizedDescription().ends_with("' to '" + missingFolder + "'"));
  EXPECT_TRUE(r->error()->underlyingError());
}

}  // namespace
