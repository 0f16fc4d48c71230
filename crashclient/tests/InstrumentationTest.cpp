/*
 * Runs real loads against a local HTTP server and checks that instrumentation records them without
 * changing what the application's delegate hears. Each family is switched on with a dispatcher,
 * which hands records on to a registered observer; the tests wait for them there and compare
 * counts and contents. The switches are process-wide, so a test has to turn off what it turned on.
 * The last test stands apart and checks how scanned classes are flagged by their ancestors and
 * looked up again.
 */
#include <gtest/gtest.h>

#include "crashclient/CRDetectedClass.h"
#include "crashclient/CRNSURLConnectionDelegateProxy.h"
#include "crashclient/CRNSURLSessionProxy.h"
#include "crashclient/CRNetStatDispatch.h"
#include "crashclient/tests/CrashClientTestSupport.h"
#include "platform/core/ClassRegistry.h"
#include "platform/core/Log.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/ui/views/WebView.h"
#include "testsupport/HTTPTestServer.h"

using platform::Data;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// Keeps the records in order of arrival. The lock lets the dispatcher add records while the test
// reads, and records() returns a copy so the caller can index it after the lock is released.
class Records : public CRNetStatObserver {
 public:
  void logNetworkRequest(const CRRequestStatePtr& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<CRRequestStatePtr> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<CRRequestStatePtr> records_;
};

/// The application's own delegate, which must hear everything as without instrumentation.
class AppDelegate : public platform::URLConnectionDelegate {
 public:
  void connectionDidReceiveResponse(platform::URLConnection&,
                                    const std::shared_ptr<platform::URLResponse>& r) override {
    status = std::dynamic_pointer_cast<platform::HTTPURLResponse>(r)->statusCode();
  }
  // Appends, since a body may arrive in several pieces.
  void connectionDidReceiveData(platform::URLConnection&, const Data& d) override { body += d.view(); }
  void connectionDidFinishLoading(platform::URLConnection&) override { done = true; }
  // A failure also counts as done; otherwise load() would wait in vain on a refused connection.
  // The status then stays 0.
  void connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr&) override { done = true; }
  int status = 0;
  std::string body;
  bool done = false;
};

class InstrumentationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/turer", HTTPTestResponse::text("hello"));
    // Echoes the body, so bytes sent and bytes read must come out equal.
    server.route("/post", [](const testsupport::HTTPTestRequest& r) { return HTTPTestResponse::text(r.body); });
    dispatch->registerObserver(records);
  }
  void TearDown() override {
    // Cleans up when a failed ASSERT has left a test early. The check is needed because switching
    // off a connection family that is not on raises an exception.
    if (CRNSURLConnectionDelegateProxy::isInstrumented()) CRNSURLConnectionDelegateProxy::uninstrumentNSURLConnection();
  }
  /// Waits until the dispatcher has handed on `n` records.
  bool waitForRecords(size_t n) {
    // Asks for at least `n`, so a surplus record does not stall the wait; tests that care about
    // the exact number compare it separately.
    return crtest::pumpUntil([&] {
      dispatch->queue()->sync([] {});
      return records->records().size() >= n;
    });
  }
  std::shared_ptr<AppDelegate> load(const platform::URLRequest& request) {
    auto delegate = std::make_shared<AppDelegate>();
    platform::URLConnection::create(request, delegate);
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(crtest::pumpUntil([&] { return delegate->done; }));
    return delegate;
  }

  HTTPTestServer server;
  // The fixture is built anew for each test, so dispatcher and records start empty and the counts
  // begin at 0.
  std::shared_ptr<CRNetStatDispatch> dispatch = CRNetStatDispatch::create({}, "http://h", "/api/apm/network");
  std::shared_ptr<Records> records = std::make_shared<Records>();
};

}  // namespace

// Records pile up through the whole test, so each step relies on the ones before it: GET, POST,
// missing page, refused port and late start take indexes 0 to 4.
TEST_F(InstrumentationTest, EveryLoadIsRecordedWhileOnAndNoneWhileOff) {
  // Off: nothing is recorded.
  load(platform::URLRequest(server.url("/turer?side=1")));
  // Gives a record made by mistake the chance to arrive before the list is checked for being
  // empty.
  dispatch->queue()->sync([] {});
  EXPECT_TRUE(records->records().empty());

  CRNSURLConnectionDelegateProxy::instrumentNSURLConnectionWithDispatch(dispatch);
  EXPECT_TRUE(CRNSURLConnectionDelegateProxy::isInstrumented());

  // A connection with a delegate, which hears everything as before.
  auto app = load(platform::URLRequest(server.url("/turer?side=1")));
  EXPECT_EQ(app->status, 200);
  EXPECT_EQ(app->body, "hello");
  ASSERT_TRUE(waitForRecords(1));
  CRRequestStatePtr get = records->records()[0];
  EXPECT_EQ(get->method(), "GET");
  EXPECT_EQ(get->url(), server.baseURL() + "/turer");  // the query is cut
  EXPECT_EQ(get->responseCode(), 200);
  // Only the body counts: "hello" is 5 bytes, without headers.
  EXPECT_EQ(get->bytesRead(), 5u);
  EXPECT_EQ(get->bytesSent(), 0u);
  EXPECT_GT(get->latency(), 0);
  EXPECT_EQ(get->errorType(), 0);

  // The asynchronous load with a body.
  platform::URLRequest post(server.url("/post"));
  post.setHTTPMethod("POST");
  // 11 characters but 12 bytes, since ø takes two in UTF-8. The expected counts below are in
  // bytes.
  post.setHTTPBody(Data::fromString("Fløyen 320m"));
  bool answered = false;
  // The handler writes to a local by reference and is delivered on the main queue, so the test
  // must pump until it has run.
  platform::URLConnection::sendAsynchronousRequest(post, platform::DispatchQueue::main(),
                                                   [&](auto, const Data& data, auto) { answered = data.size() == 12; });
  ASSERT_TRUE(crtest::pumpUntil([&] { return answered; }));
  ASSERT_TRUE(waitForRecords(2));
  EXPECT_EQ(records->records()[1]->method(), "POST");
  EXPECT_EQ(records->records()[1]->bytesSent(), 12u);
  EXPECT_EQ(records->records()[1]->bytesRead(), 12u);

  // The synchronous load of a missing page.
  std::shared_ptr<platform::URLResponse> response;
  (void)platform::URLConnection::sendSynchronousRequest(platform::URLRequest(server.url("/missing")), &response);
  // The load itself has already returned, but its record still travels through the dispatcher and
  // must be waited for.
  ASSERT_TRUE(waitForRecords(3));
  EXPECT_EQ(records->records()[2]->responseCode(), 404);

  // A failure: status 0, the URL error's code as text.
  testsupport::RefusingPort refusing;
  load(platform::URLRequest(*platform::URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/x")));
  ASSERT_TRUE(waitForRecords(4));
  CRRequestStatePtr failed = records->records()[3];
  EXPECT_EQ(failed->responseCode(), 0);
  EXPECT_EQ(failed->errorType(), 1);
  EXPECT_EQ(failed->errorString(), std::to_string(platform::kURLErrorCannotConnectToHost));
  EXPECT_GT(failed->latency(), 0);

  // A connection made without starting is recorded from its start.
  auto later = std::make_shared<AppDelegate>();
  // The last argument keeps the connection from starting at creation.
  auto connection = platform::URLConnection::create(platform::URLRequest(server.url("/turer")), later, false);
  // The condition never holds, so the loop runs for the full 20 ms, time in which a load started
  // by mistake could show itself.
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  dispatch->queue()->sync([] {});
  EXPECT_EQ(records->records().size(), 4u);
  connection->start();
  ASSERT_TRUE(crtest::pumpUntil([&] { return later->done; }));
  ASSERT_TRUE(waitForRecords(5));

  // Off again: loads go unrecorded.
  CRNSURLConnectionDelegateProxy::uninstrumentNSURLConnection();
  EXPECT_FALSE(CRNSURLConnectionDelegateProxy::isInstrumented());
  EXPECT_EQ(platform::URLConnectionObserver::installed(), nullptr);
  load(platform::URLRequest(server.url("/turer")));
  dispatch->queue()->sync([] {});
  EXPECT_EQ(records->records().size(), 5u);
}

TEST_F(InstrumentationTest, EachFamilySwitchesOnceAndRefusesMisuse) {
  // Runs a call that must raise and compares both name and reason. ADD_FAILURE does not return, so
  // the remaining checks still run when one call raises nothing.
  auto raises = [](const std::function<void()>& call, const std::string& reason) {
    try {
      call();
      ADD_FAILURE() << "nothing raised: " << reason;
    } catch (const platform::NamedException& e) {
      EXPECT_EQ(e.name(), "NSInternalInconsistencyException");
      EXPECT_EQ(e.reason(), reason);
    }
  };
  raises([] { CRNSURLConnectionDelegateProxy::uninstrumentNSURLConnection(); },
         "NSURLConnection is not currently instrumented");
  CRNSURLConnectionDelegateProxy::instrumentNSURLConnectionWithDispatch(dispatch);
  // Kept for comparison: a refused second switch must leave this very observer in place, not
  // replace it with an equal one.
  auto installed = platform::URLConnectionObserver::installed();
  raises([&] { CRNSURLConnectionDelegateProxy::instrumentNSURLConnectionWithDispatch(dispatch); },
         "NSURLConnection is already instrumented");
  EXPECT_EQ(platform::URLConnectionObserver::installed(), installed);  // nothing changed
  CRNSURLConnectionDelegateProxy::uninstrumentNSURLConnection();

  platform::LogCapture log(false);
  // Without NSURLSession the switch only logs and the family stays off. Switching it off
  // afterwards is harmless, unlike for connections, where that raises.
  CRNSURLSessionProxy::instrumentNSURLSessionWithDispatch(dispatch);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[Vigil] info: NSURLSession is not present in this OS. Monitoring "
                                                  "for NSURLSession will not be enabled"});
  EXPECT_FALSE(CRNSURLSessionProxy::isInstrumented());
  CRNSURLSessionProxy::uninstrumentNSURLSession();

  // This family mixes the two manners: switching on twice raises, switching off twice does
  // nothing.
  CRUIWebViewDelegateProxy::instrumentUIWebViewWithDispatch(dispatch);
  EXPECT_TRUE(CRUIWebViewDelegateProxy::isInstrumented());
  raises([&] { CRUIWebViewDelegateProxy::instrumentUIWebViewWithDispatch(dispatch); },
         "UIWebView is already instrumented");
  CRUIWebViewDelegateProxy::uninstrumentUIWebView();
  EXPECT_FALSE(CRUIWebViewDelegateProxy::isInstrumented());
  CRUIWebViewDelegateProxy::uninstrumentUIWebView();  // off: nothing
  EXPECT_EQ(platform::URLConnectionObserver::installed(), nullptr);
}

// --- Web views -----------------------------------------------------------------

namespace {

// Lets a test permit or refuse loads through `allow`, and counts successes and failures together
// in `ends`, so one wait serves both outcomes.
class PageDelegate : public platform::WebViewDelegate {
 public:
  bool webViewShouldStartLoadWithRequest(platform::WebView&, const platform::URLRequest&,
                                         platform::WebViewNavigationType) override {
    return allow;
  }
  void webViewDidFinishLoad(platform::WebView&) override { ++ends; }
  void webViewDidFailLoadWithError(platform::WebView&, const platform::ErrorPtr&) override { ++ends; }
  bool allow = true;
  int ends = 0;
};

}  // namespace

TEST_F(InstrumentationTest, EachWebViewLoadGivesOneRecordWhileTheFamilyIsOn) {
  server.route("/side", HTTPTestResponse::text("<p>side</p>", "text/html"));
  testsupport::RefusingPort refusing;
  auto page = std::make_shared<PageDelegate>();
  auto web = std::make_shared<platform::WebView>(platform::Rect(0, 0, 320, 480));
  // Set before the family is switched on, and still expected to hear the end of each load
  // afterwards.
  web->setDelegate(page);
  // Compares with the count taken beforehand, so the end of an earlier load is not mistaken for
  // this one. A failed ASSERT here leaves only the lambda, not the test.
  auto load = [&](const platform::URL& url) {
    const int before = page->ends;
    web->loadRequest(platform::URLRequest(url));
    ASSERT_TRUE(crtest::pumpUntil([&] { return page->ends > before; }));
  };

  CRUIWebViewDelegateProxy::instrumentUIWebViewWithDispatch(dispatch);
  load(server.url("/side"));
  load(*platform::URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));
  ASSERT_TRUE(waitForRecords(2));
  auto got = records->records();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0]->url(), server.url("/side").absoluteString());
  EXPECT_EQ(got[0]->method(), "GET");
  EXPECT_EQ(got[0]->responseCode(), 200);
  EXPECT_GT(got[0]->latency(), 0);
  EXPECT_EQ(got[1]->responseCode(), 0);
  EXPECT_EQ(got[1]->errorString(), std::to_string(platform::kURLErrorCannotConnectToHost));

  // A load the delegate refuses records nothing.
  page->allow = false;
  // The helper above cannot be used, since a refused load never reports an end. Restoring `allow`
  // on the next line relies on the delegate being asked before loadRequest returns.
  web->loadRequest(platform::URLRequest(server.url("/side")));
  page->allow = true;

  CRUIWebViewDelegateProxy::uninstrumentUIWebView();
  load(server.url("/side"));
  dispatch->queue()->sync([] {});
  // Still 2: neither the refused load nor the one after switching off has added a record.
  EXPECT_EQ(records->records().size(), 2U);
}

// --- The class scan ---------------------------------------------------------------

namespace {

// Exists to be found by the scan, under the name given to its ClassInfo, "CRScanTestTrip", not its
// C++ name.
class ScannedTrip : public platform::Object {
  PLATFORM_OBJECT(ScannedTrip)
};

}  // namespace

platform::ClassInfo& ScannedTrip::staticClassInfo() {
  // Built on the first call, so it is ready however early the registration asks for it.
  static platform::ClassInfo info("CRScanTestTrip", &platform::Object::staticClassInfo());
  return info;
}
PLATFORM_REGISTER_CLASS(ScannedTrip);

TEST(CRClassScan, FlagsNameTheAncestorsOfEachClass) {
  const platform::ClassInfo& root = platform::Object::staticClassInfo();
  // These infos are local and linked only by parent pointers. This "ViewController" is not the
  // platform's own info, so the flag has to come from the name. Parents are declared first because
  // children keep their addresses.
  platform::ClassInfo controller("ViewController", &root);
  platform::ClassInfo screen("CRScanTestScreen", &controller);
  platform::ClassInfo web("WebView", &root);
  platform::ClassInfo page("CRScanTestPage", &web);
  platform::ClassInfo loose("CRScanTestLoose", nullptr);
  EXPECT_EQ(class_flags(root), 0u);
  EXPECT_EQ(class_flags(controller), kCRClassIsObjectSubclass);  // only ancestors count
  EXPECT_EQ(class_flags(screen), kCRClassIsObjectSubclass | kCRClassIsViewControllerSubclass);
  EXPECT_EQ(class_flags(page), kCRClassIsObjectSubclass | kCRClassIsWebViewSubclass);
  EXPECT_EQ(class_flags(loose), 0u);

  // Drops a list that an earlier scan may have left, so the checks start from a known state.
  // class_list() only reports the current list and does not scan.
  free_class_list();
  EXPECT_EQ(class_list(), nullptr);
  auto scanned = scan_class_list();
  EXPECT_EQ(scan_class_list(), scanned);  // one scan until freed
  // Will point into the scanned list, so it is used only before the list is freed.
  const CRFoundClass* trip = nullptr;
  for (const CRFoundClass& c : *scanned)
    if (c.name == "CRScanTestTrip") trip = &c;
  ASSERT_TRUE(trip);
  EXPECT_EQ(trip->flags, kCRClassIsObjectSubclass);
  auto detected = CRDetectedClass::detectedClassWithFoundClass(trip);
  EXPECT_TRUE(detected->isNSObjectSubclass());
  EXPECT_FALSE(detected->isViewControllerSubclass());
  // The name leads back to the registered info itself, compared here by address.
  EXPECT_EQ(detected->getClass(), &ScannedTrip::staticClassInfo());
  free_class_list();
  EXPECT_EQ(class_list(), nullptr);

  // 14 is binary 1110, three bits set, and all three ancestor questions answer yes. The flags are
  // taken from the entry as given, while the class is looked up by name and is null for an
  // unregistered one.
  CRFoundClass all{"CRScanTestAbsent", 14};
  auto flags = CRDetectedClass::detectedClassWithFoundClass(&all);
  EXPECT_TRUE(flags->isNSObjectSubclass() && flags->isWebViewSubclass() && flags->isViewControllerSubclass());
  EXPECT_EQ(flags->getClass(), nullptr);
  EXPECT_EQ(CRDetectedClass::detectedClassWithFoundClass(nullptr), nullptr);
}
