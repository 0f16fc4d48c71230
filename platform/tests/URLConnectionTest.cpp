/*
 * Runs URLConnection against local test servers and checks what the caller is told: which
 * callbacks come, in what order, on which thread or queue, and with which error code. A recording
 * delegate turns callbacks into short strings, so a whole load can be compared with one list.
 * Delegate callbacks on the main thread come only while its run loop turns, so a test starts a
 * connection and then runs the loop until a condition holds or time runs out. The blocking and
 * completion-handler calls are checked through their own results instead of the recorder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Thread.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/Waiting.h"

using namespace platform;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;
using testsupport::RefusingPort;

namespace {

// Writes down every callback, with the thread it came on.
class Recorder : public URLConnectionDelegate {
 public:
  // A run of data callbacks counts as a single "data", so the lists compared in the tests do not
  // depend on how the body was split up on its way.
  std::vector<std::string> calls;
  // Grows together with calls, entry for entry; a data callback folded into the one before it adds
  // no thread name.
  std::vector<std::string> threads;
  // Null until a response comes, so a load that fails to connect leaves it null.
  std::shared_ptr<HTTPURLResponse> response;
  std::string body;
  ErrorPtr error;
  // Set by both endings, finish and fail. A cancelled load reaches neither, so a test that cancels
  // has to wait for something else.
  bool done = false;
  // Redirect answer: follow (default), refuse, or send this instead.
  std::function<std::optional<URLRequest>(URLRequest)> onRedirect;
  // Runs after the response has been noted, so a hook that cancels still leaves the "response"
  // entry in calls.
  std::function<void(URLConnection&)> onResponse;

  // The request already carries the new address when it gets here. Its URL is noted before the
  // request is moved on to the hook, and the redirect must be an HTTP response because its status
  // is read directly. An empty optional refuses the redirect.
  std::optional<URLRequest> connectionWillSendRequest(URLConnection&, URLRequest request,
                                                      const std::shared_ptr<URLResponse>& redirect) override {
    note("redirect " + std::to_string(std::dynamic_pointer_cast<HTTPURLResponse>(redirect)->statusCode()) + " " +
         request.url().absoluteString());
    return onRedirect ? onRedirect(std::move(request)) : std::optional<URLRequest>(std::move(request));
  }
  void connectionDidReceiveResponse(URLConnection& c, const std::shared_ptr<URLResponse>& r) override {
    response = std::dynamic_pointer_cast<HTTPURLResponse>(r);
    note("response " + std::to_string(response->statusCode()));
    // The body belongs to the latest response; bytes gathered for an earlier one are dropped.
    body.clear();
    if (onResponse) onResponse(c);
  }
  void connectionDidReceiveData(URLConnection&, const Data& data) override {
    if (calls.empty() || calls.back() != "data") note("data");
    body += data.view();
  }
  void connectionDidFinishLoading(URLConnection&) override {
    note("finish");
    done = true;
  }
  void connectionDidFailWithError(URLConnection&, const ErrorPtr& e) override {
    note("fail " + std::to_string(e->code()));
    error = e;
    done = true;
  }

 private:
  // Reads the current thread's name itself, so it has to be called straight from the callback.
  void note(std::string call) {
    calls.push_back(std::move(call));
    threads.push_back(Thread::currentName());
  }
};

// Loads on the main run loop until the delegate hears the end.
std::shared_ptr<Recorder> load(const URLRequest& request, std::shared_ptr<Recorder> recorder = nullptr) {
  // A test that needs hooks passes a recorder with them set; they must be in place before the
  // connection is created.
  if (!recorder) recorder = std::make_shared<Recorder>();
  // The returned connection is not kept, so the load has to carry on without its caller holding
  // it.
  URLConnection::create(request, recorder);
  EXPECT_TRUE(recorder->calls.empty()) << "nothing reported from inside create()";
  // A time-out is noted as a failure but the recorder is still returned, so response and error may
  // be null for the caller.
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return recorder->done; }, waiting::kTimeout));
  return recorder;
}

std::shared_ptr<Recorder> load(const URL& url) { return load(URLRequest(url)); }

}  // namespace

TEST(URLConnection, ReportsResponseDataAndEndInOrderOnItsRunLoop) {
  HTTPTestServer server;
  server.route("/objects",
               HTTPTestResponse::text("{\"type\":\"FeatureCollection\"}", "application/json; charset=utf-8"));

  auto rec = load(server.url("/objects"));
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"response 200", "data", "finish"}));
  EXPECT_EQ(rec->body, "{\"type\":\"FeatureCollection\"}");
  // The header value is split: the type without its parameter here, the charset as the encoding
  // name.
  EXPECT_EQ(rec->response->mimeType(), "application/json");
  EXPECT_EQ(rec->response->textEncodingName(), "utf-8");
  // The body's length in bytes: 2 braces, 6 for "type" with its quotes, 1 colon and 19 for
  // "FeatureCollection" with its quotes make 28.
  EXPECT_EQ(rec->response->expectedContentLength(), 28);
  EXPECT_EQ(rec->response->url(), server.url("/objects"));
  EXPECT_EQ(rec->response->allHeaderFields()["Content-Type"].stringView(), "application/json; charset=utf-8");
  for (const auto& t : rec->threads) EXPECT_EQ(t, "main");

  // On a thread of its own, every callback comes on that thread.
  auto thread = Thread::start("ANLThread");
  auto onThread = std::make_shared<Recorder>();
  waiting::Gate started;
  // This perform does not wait, so the gate holds the test until the connection exists; the block
  // also uses locals by reference.
  thread->perform([&] {
    URLConnection::create(URLRequest(server.url("/objects")), onThread);
    started.open();
  });
  ASSERT_TRUE(started.wait());
  // The flag is read on the thread that writes it: passing true makes perform wait for the block,
  // so the local it fills is ready on return.
  auto doneOnThread = [&] {
    bool done = false;
    thread->perform([&] { done = onThread->done; }, true);
    return done;
  };
  ASSERT_TRUE(RunLoop::main().runUntil(doneOnThread, waiting::kTimeout));
  EXPECT_EQ(onThread->calls, (std::vector<std::string>{"response 200", "data", "finish"}));
  for (const auto& t : onThread->threads) EXPECT_EQ(t, "ANLThread");
}

TEST(URLConnection, SendsTheRequestAsGivenAndReusesItsConnection) {
  HTTPTestServer server;
  server.route("/search", [](const HTTPTestRequest& r) { return HTTPTestResponse::text("found " + r.body); });

  URLRequest request(server.url("/search?q=1"), URLRequestCachePolicy::UseProtocolCachePolicy, 60);
  request.setHTTPMethod("POST");
  request.setValue("Ysportal_iOS_2.0", "User-Agent");
  request.setValue("A47D09E3B5F2", "ApiKey");
  request.setValue("application/json", "Content-Type");
  request.setHTTPBody(Data::fromString("{\"q\":\"hytte\"}"));
  // A line break inside a value would end the header and begin another. The value is refused, and
  // the exact list of names below shows that X-Bad was not sent either.
  EXPECT_FALSE(request.setValue("a\r\nInjected: yes", "X-Bad"));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(load(request)->body, "found {\"q\":\"hytte\"}");
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/search?q=1");
  // An exact list: the three headers set above keep their order between Host and Content-Length,
  // and nothing is added beyond those two.
  EXPECT_EQ(log[0].headerNames(),
            (std::vector<std::string>{"Host", "User-Agent", "ApiKey", "Content-Type", "Content-Length"}));
  EXPECT_EQ(log[0].header("ApiKey"), "A47D09E3B5F2");
  // The first and third loads share a connection, though each was made by a URLConnection of its
  // own.
  EXPECT_EQ(log[2].connectionId, log[0].connectionId);
}

TEST(URLConnection, RedirectsCanBeFollowedChangedOrRefused) {
  HTTPTestServer server;
  // A relative target, which the delegate sees resolved against the server's base URL; the 307
  // below gives an absolute one.
  server.route("/old", HTTPTestResponse::redirect(302, "/new?from=old"));
  server.route("/new", [](const HTTPTestRequest& r) { return HTTPTestResponse::text(r.method + " new " + r.body); });
  server.route("/other", HTTPTestResponse::text("other"));
  server.route("/see", HTTPTestResponse::redirect(303, "/new"));
  server.route("/keep", HTTPTestResponse::redirect(307, server.baseURL() + "/new"));
  server.route("/loop", HTTPTestResponse::redirect(302, "/loop"));

  auto followed = load(server.url("/old"));
  EXPECT_EQ(followed->calls, (std::vector<std::string>{"redirect 302 " + server.baseURL() + "/new?from=old",
                                                       "response 200", "data", "finish"}));
  // The handler echoes method and body, so a GET without a body leaves a trailing space.
  EXPECT_EQ(followed->body, "GET new ");
  EXPECT_EQ(followed->response->url(), server.url("/new?from=old"));

  auto changed = std::make_shared<Recorder>();
  changed->onRedirect = [&](URLRequest r) {
    r.setURL(server.url("/other"));
    return std::optional<URLRequest>(r);
  };
  EXPECT_EQ(load(URLRequest(server.url("/old")), changed)->body, "other");

  auto refused = std::make_shared<Recorder>();
  // Refusing does not fail the load: the 302 itself becomes the response, and its own body is
  // delivered.
  refused->onRedirect = [](const URLRequest&) { return std::optional<URLRequest>(); };
  load(URLRequest(server.url("/old")), refused);
  EXPECT_EQ(refused->calls, (std::vector<std::string>{"redirect 302 " + server.baseURL() + "/new?from=old",
                                                      "response 302", "data", "finish"}));
  EXPECT_EQ(refused->body, "moved");

  // A 303 turns the POST into a GET and drops the body, while a 307 repeats method and body
  // unchanged. The same request object serves for both, with only its URL replaced.
  URLRequest post(server.url("/see"));
  post.setHTTPMethod("POST");
  post.setHTTPBody(Data::fromString("x=1"));
  EXPECT_EQ(load(post)->body, "GET new ");
  post.setURL(server.url("/keep"));
  EXPECT_EQ(load(post)->body, "POST new x=1");

  auto looping = load(server.url("/loop"));
  ASSERT_TRUE(looping->error);
  EXPECT_EQ(looping->error->code(), kURLErrorHTTPTooManyRedirects);
  // Sixteen redirects are offered to the delegate before the load gives up. rfind from position 0
  // matches only entries that begin with "redirect".
  EXPECT_EQ(std::count_if(looping->calls.begin(), looping->calls.end(),
                          [](const std::string& c) { return c.rfind("redirect", 0) == 0; }),
            16);
}

TEST(URLConnection, NothingArrivesAfterCancel) {
  HTTPTestServer server;
  waiting::Gate answer;
  server.route("/held", [&](const HTTPTestRequest&) {
    answer.wait();
    return HTTPTestResponse::text(std::string(100000, 'x'));
  });
  server.route("/body", HTTPTestResponse::text(std::string(100000, 'y')));

  // Cancelled while the server holds the answer; then the answer comes.
  auto rec = std::make_shared<Recorder>();
  // Once the test drops its own reference, only the connection can keep the recorder alive; lock()
  // further down needs it to be still there.
  std::weak_ptr<Recorder> weak = rec;
  auto connection = URLConnection::create(URLRequest(server.url("/held")), rec);
  rec.reset();
  // Waits until the server has the request, so the cancel strikes a load under way and not one yet
  // to be sent.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() == 1; }, waiting::kTimeout));
  auto kept = weak.lock();
  connection->cancel();
  // A second cancel must do no harm.
  connection->cancel();
  answer.open();
  // Asks with a zero wait, so the main loop keeps turning between checks and any stray callback
  // could still arrive.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.waitForClosedConnections(1, std::chrono::milliseconds(0)); },
                                       waiting::kTimeout));
  // The condition never holds, so this simply turns the loop for 20 ms; its result means nothing.
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_TRUE(kept->calls.empty());
  // The connection object is still held here, so an expired weak pointer shows that cancelling,
  // not destruction, released the delegate.
  kept.reset();
  EXPECT_TRUE(weak.expired()) << "a cancelled connection lets its delegate go";

  // Cancelled from inside a callback: the data that has already come is not reported.
  auto inside = std::make_shared<Recorder>();
  inside->onResponse = [](URLConnection& c) { c.cancel(); };
  URLConnection::create(URLRequest(server.url("/body")), inside);
  // Waits for the first entry because done is never set after a cancel.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return !inside->calls.empty(); }, waiting::kTimeout));
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(inside->calls, (std::vector<std::string>{"response 200"}));
}

TEST(URLConnection, FailuresCarryTheirCodesAndTheFailingURL) {
  RefusingPort refusing;
  HTTPTestServer server;
  server.route("/silent", HTTPTestResponse::silent());
  server.route("/late", [](const HTTPTestRequest&) {
    auto r = HTTPTestResponse::text("too late");
    r.delay = std::chrono::seconds(30);  // cut short when the server goes
    return r;
  });
  server.route("/reset", [](const HTTPTestRequest&) {
    auto r = HTTPTestResponse::text(std::string(50000, 'z'));
    // Cut after 1000 of 50000 bytes, so the response and some data are reported before the
    // failure.
    r.dropAfter = 1000;
    return r;
  });
  server.route("/garbage", HTTPTestResponse::rawBytes("SSH-2.0-not-http\r\n"));

  // The timeout is in seconds. Rows with the timed-out code take the virtual clock path below; the
  // others go through load().
  struct Case {
    std::string url;
    double timeout;
    long code;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refusing.port()) + "/a", 60, kURLErrorCannotConnectToHost},
      {server.baseURL() + "/silent", 0.2, kURLErrorTimedOut},
      {server.baseURL() + "/late", 0.2, kURLErrorTimedOut},
      {server.baseURL() + "/reset", 60, kURLErrorNetworkConnectionLost},
      {server.baseURL() + "/garbage", 60, kURLErrorBadServerResponse},
      {"ftp://127.0.0.1/file", 60, kURLErrorUnsupportedURL},
      {"mailto:post@example.org", 60, kURLErrorUnsupportedURL},
      {"http:/no-host", 60, kURLErrorBadURL},
      {"relative/path", 60, kURLErrorBadURL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Even the relative and hostless addresses have to parse, since the result is dereferenced;
    // they are turned down by the load instead.
    URLRequest request(*URL::parse(c.url), URLRequestCachePolicy::UseProtocolCachePolicy, c.timeout);
    std::shared_ptr<Recorder> rec;
    if (c.code == kURLErrorTimedOut) {
      // The server holds the request; the time-out passes on a virtual clock.
      auto clock = VirtualClock::create();
      rec = std::make_shared<Recorder>();
      // The server is shared by all rows, so the wait looks for a count above this one, not for a
      // fixed number.
      size_t asked = server.requestCount();
      URLConnection::create(request, rec, true, clock);
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return server.requestCount() > asked; }, waiting::kTimeout));
      // Nothing has moved the virtual clock yet, so however long the wait above took, the load
      // must not have timed out.
      EXPECT_FALSE(rec->done);
      // Advancing by exactly the timeout, 0.2 s, must be enough to end the load.
      clock->advance(c.timeout);
      ASSERT_TRUE(RunLoop::main().runUntil([&] { return rec->done; }, waiting::kTimeout));
    } else {
      rec = load(request);
    }
    ASSERT_TRUE(rec->error);
    // The failure ends it; only a reset mid-body has a response before it.
    EXPECT_EQ(rec->calls.back(), "fail " + std::to_string(c.code));
    // Three entries for the reset: "response 200", "data" and the failure.
    EXPECT_EQ(rec->calls.size(), c.code == kURLErrorNetworkConnectionLost ? 3u : 1u);
    EXPECT_EQ(rec->error->domain(), kURLErrorDomain);
    EXPECT_EQ(rec->error->code(), c.code);
    // The address is given back as it was written, malformed ones included.
    EXPECT_EQ(rec->error->userInfo()[Error::kFailingURLKey].stringView(), c.url);
    EXPECT_FALSE(rec->error->localizedDescription().empty());
  }

  // Nothing is cached for this address and the policy forbids loading, so the load fails at once
  // instead of waiting on a route that stays silent.
  URLRequest unloadable(server.url("/silent"), URLRequestCachePolicy::ReturnCacheDataDontLoad);
  EXPECT_EQ(load(unloadable)->error->code(), kURLErrorResourceUnavailable);
}

TEST(URLConnection, CertificatesThatDoNotVerifyFail) {
  HTTPTestServer trusted(HTTPTestServer::Options::withTLS(HTTPTestServer::Certificate::Trusted));
  HTTPTestServer expired(HTTPTestServer::Options::withTLS(HTTPTestServer::Certificate::Expired));
  HTTPTestServer selfSigned(HTTPTestServer::Options::withTLS(HTTPTestServer::Certificate::SelfSigned));
  for (auto* s : {&trusted, &expired, &selfSigned}) s->route("/", HTTPTestResponse::text("secure"));

  // Has to come before the CA file is set: the same server, with the same certificate, loads once
  // its issuer is known.
  auto untrusted = load(trusted.url("/"));
  ASSERT_TRUE(untrusted->error);
  EXPECT_EQ(untrusted->error->code(), kURLErrorServerCertificateUntrusted);
  ASSERT_TRUE(untrusted->error->underlyingError());
  EXPECT_EQ(untrusted->error->underlyingError()->domain(), kOSStatusErrorDomain);

  // A static setting, so it governs the loads that follow and not just one connection.
  HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
  EXPECT_EQ(load(trusted.url("/"))->body, "secure");
  // With the roots in place the two faults are told apart: a date problem has its own code, while
  // a self-signed certificate stays untrusted.
  EXPECT_EQ(load(expired.url("/"))->error->code(), kURLErrorServerCertificateHasBadDate);
  EXPECT_EQ(load(selfSigned.url("/"))->error->code(), kURLErrorServerCertificateUntrusted);
  HTTPReadStream::setDefaultCAFile("");
}

TEST(URLConnection, CompletionHandlersRunOnTheirQueue) {
  HTTPTestServer server;
  server.route("/hit", HTTPTestResponse::text("ok"));
  RefusingPort refusing;

  auto queue = DispatchQueue::serial("com.vigil.statdispatch");
  waiting::Counter finished;
  bool onQueue = false;
  std::string body;
  std::shared_ptr<URLResponse> response;
  URLConnection::sendAsynchronousRequest(URLRequest(server.url("/hit")), queue,
                                         [&](const std::shared_ptr<URLResponse>& r, const Data& d, const ErrorPtr& e) {
                                           onQueue = queue->isCurrent();
                                           response = r;
                                           body = std::string(d.view());
                                           EXPECT_FALSE(e);
                                           // Comes last, so the locals written above are complete
                                           // before the waiting test reads them.
                                           finished.add();
                                         });
  ASSERT_TRUE(finished.waitAtLeast(1));
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(std::dynamic_pointer_cast<HTTPURLResponse>(response)->statusCode(), 200);

  ErrorPtr error;
  bool onMain = false;
  URLConnection::sendAsynchronousRequest(URLRequest(*URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()))),
                                         OperationQueue::main(),
                                         [&](const std::shared_ptr<URLResponse>&, const Data& d, const ErrorPtr& e) {
                                           onMain = Thread::isMainThread();
                                           EXPECT_TRUE(d.empty());
                                           error = e;
                                         });
  // The handler is queued for the main thread, so the wait must turn the main loop. The error
  // doubles as the end signal; a load that succeeded would run into the time limit.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return error != nullptr; }, waiting::kTimeout));
  EXPECT_TRUE(onMain);
  EXPECT_EQ(error->code(), kURLErrorCannotConnectToHost);
}

TEST(URLConnection, SynchronousLoadsWaitOnTheCallingThread) {
  HTTPTestServer server;
  server.route("/tile", HTTPTestResponse::text("PNG", "image/png"));
  server.route("/missing", HTTPTestResponse::text("nope", "text/plain", 404));

  std::shared_ptr<URLResponse> response;
  ErrorPtr error;
  auto data = URLConnection::sendSynchronousRequest(URLRequest(server.url("/tile")), &response, &error);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->view(), "PNG");
  EXPECT_EQ(response->mimeType(), "image/png");
  EXPECT_FALSE(error);

  // From a dispatch worker, as tile loads do; an error status still gives data.
  std::optional<Data> fromWorker;
  // sync returns only after the block has run, so the locals it captures by reference are filled
  // and still alive.
  DispatchQueue::global()->sync(
      [&] { fromWorker = URLConnection::sendSynchronousRequest(URLRequest(server.url("/missing")), &response); });
  ASSERT_TRUE(fromWorker);
  EXPECT_EQ(fromWorker->view(), "nope");
  // A 404 is an answer like any other: data and response are given, not an error.
  EXPECT_EQ(std::dynamic_pointer_cast<HTTPURLResponse>(response)->statusCode(), 404);

  RefusingPort refusing;
  // A caller that does not want the response may pass null. The error was still null after the
  // first load, so what is checked below comes from this one.
  auto none = URLConnection::sendSynchronousRequest(
      URLRequest(*URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()))), nullptr, &error);
  EXPECT_FALSE(none);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kURLErrorCannotConnectToHost);
}

TEST(URLConnection, RunsOnlyInTheModesItIsScheduledIn) {
  HTTPTestServer server;
  server.route("/mode", HTTPTestResponse::text("in mode"));
  const std::string_view kPrivate = "TagManagerTestMode";

  auto rec = std::make_shared<Recorder>();
  // The false keeps the connection from starting, which leaves room to choose its mode before
  // start().
  auto connection = URLConnection::create(URLRequest(server.url("/mode")), rec, false);
  connection->scheduleInRunLoop(RunLoop::main(), kPrivate);
  connection->start();
  // The default mode alone reports nothing (whatever it may have sent).
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_TRUE(rec->calls.empty());
  // Running the loop in the private mode delivers the whole load, including whatever was held back
  // during the 30 ms above.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return rec->done; }, waiting::kTimeout, kPrivate));
  EXPECT_EQ(rec->body, "in mode");

  // Common modes: the default mode runs it.
  auto common = std::make_shared<Recorder>();
  auto c2 = URLConnection::create(URLRequest(server.url("/mode")), common, false);
  c2->scheduleInRunLoop(RunLoop::main(), kCommonRunLoopModes);
  c2->start();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return common->done; }, waiting::kTimeout));
  EXPECT_EQ(common->calls, (std::vector<std::string>{"response 200", "data", "finish"}));
}
