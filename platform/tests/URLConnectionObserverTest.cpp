/*
 * Checks that an installed observer hears of URL loads however they are started: with a delegate,
 * synchronously or asynchronously. Recorder is asked at the start of each load and may hand back a
 * Watcher, which then follows that one exchange; both write text lines to a shared Journal. The
 * test's Delegate writes there too, so the order between watcher and delegate can be compared.
 * Each test runs the main loop until an asynchronous load is done and then takes the lines.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/net/URLConnection.h"
#include "platform/net/URLConnectionObserver.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/Waiting.h"

using namespace platform;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// What the instrumentation would record: one line per event.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    // The lock allows events to be added from a thread other than the one reading the lines.
    std::lock_guard<std::mutex> g(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mutex);
    // Empties the journal while reading it, so each step of a test compares only its own events.
    return std::exchange(lines, {});
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mutex);
    return lines.size();
  }
};

class Watcher : public URLConnectionExchangeWatcher {
 public:
  Watcher(std::shared_ptr<Journal> journal, std::string name) : journal_(std::move(journal)), name_(std::move(name)) {}
  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& r) override {
    journal_->add(name_ + " response " + std::to_string(std::dynamic_pointer_cast<HTTPURLResponse>(r)->statusCode()));
  }
  // Adds to a sum without writing a line, because how many pieces a body arrives in is not fixed.
  // The sum appears in the finished line.
  void connectionDidReceiveData(URLConnection&, const Data& d) override { bytes_ += d.size(); }
  void connectionDidSendBodyData(URLConnection&, int64_t, int64_t total, int64_t expected) override {
    // Uses the running total and leaves out the size of the single piece: a ten-byte body sent in
    // one go gives "sent 10/10".
    journal_->add(name_ + " sent " + std::to_string(total) + "/" + std::to_string(expected));
  }
  void connectionDidFinishLoading(URLConnection&) override {
    journal_->add(name_ + " finished " + std::to_string(bytes_));
  }
  void connectionDidFailWithError(URLConnection&, const ErrorPtr& e) override {
    journal_->add(name_ + " failed " + std::to_string(e->code()));
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::string name_;
  size_t bytes_ = 0;
};

class Recorder : public URLConnectionObserver {
 public:
  explicit Recorder(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  std::shared_ptr<URLConnectionExchangeWatcher> connectionWillStart(URLConnection&, const URLRequest& r) override {
    std::string name = r.httpMethod() + " " + r.url().path();
    journal_->add(name + " start");
    // Returning null lets the load proceed unwatched. The start line above has been written by
    // then, so it is the only trace of such a load.
    if (r.url().path() == "/ignored") return nullptr;
    // A new watcher for each load keeps the byte counts of separate loads apart, while the journal
    // is shared.
    return std::make_shared<Watcher>(journal_, name);
  }

 private:
  std::shared_ptr<Journal> journal_;
};

class Delegate : public URLConnectionDelegate {
 public:
  explicit Delegate(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void connectionDidReceiveData(URLConnection&, const Data& d) override { body += d.view(); }
  void connectionDidFinishLoading(URLConnection&) override {
    journal_->add("delegate finished");
    // Set on success and on failure alike, so a test waiting for it does not run into its timeout
    // when a load fails.
    done = true;
  }
  void connectionDidFailWithError(URLConnection&, const ErrorPtr&) override { done = true; }
  std::string body;
  bool done = false;

 private:
  std::shared_ptr<Journal> journal_;
};

// Installs the recorder for one test.
struct Installed {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  Installed() { URLConnectionObserver::install(std::make_shared<Recorder>(journal)); }
  ~Installed() { URLConnectionObserver::install(nullptr); }
};

}  // namespace

TEST(URLConnectionObserver, SeesEveryKindOfLoad) {
  HTTPTestServer server;
  server.route("/a", HTTPTestResponse::text("hello"));
  server.route("/post", HTTPTestResponse::text("ok", "text/plain", 201));
  server.route("/ignored", HTTPTestResponse::text("x"));
  Installed installed;
  // A reference into installed, which must therefore outlive its uses below.
  auto& journal = *installed.journal;

  // A connection with a delegate: the watcher hears each event before the delegate.
  auto delegate = std::make_shared<Delegate>(installed.journal);
  // Loading starts at once, but the events are delivered while the main run loop turns in the next
  // statement.
  URLConnection::create(URLRequest(server.url("/a")), delegate);
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return delegate->done; }, waiting::kTimeout));
  // The 5 is the length of "hello", and the delegate's line comes last because the watcher is told
  // first.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"GET /a start", "GET /a response 200", "GET /a finished 5",
                                                      "delegate finished"}));

  // One made without starting is seen when it starts.
  auto later = std::make_shared<Delegate>(installed.journal);
  // The last argument holds back the start, so the journal must stay empty until start() is
  // called.
  auto connection = URLConnection::create(URLRequest(server.url("/a")), later, false);
  EXPECT_EQ(journal.size(), 0u);
  connection->start();
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return later->done; }, waiting::kTimeout));
  EXPECT_EQ(journal.take().front(), "GET /a start");

  // The synchronous and asynchronous loads, a body sent, a failure, one let pass.
  URLRequest post(server.url("/post"));
  post.setHTTPMethod("POST");
  // Ten bytes, which gives the 10/10 in the expected lines; they come before the response because
  // the body goes out first.
  post.setHTTPBody(Data::fromString("0123456789"));
  EXPECT_TRUE(URLConnection::sendSynchronousRequest(post));
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"POST /post start", "POST /post sent 10/10",
                                                      "POST /post response 201", "POST /post finished 2"}));

  // Offers a port that refuses connections, so the load fails before any response and the journal
  // shows a start followed directly by a failure.
  testsupport::RefusingPort refusing;
  bool called = false;
  URLConnection::sendAsynchronousRequest(
      URLRequest(*URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/gone")), DispatchQueue::main(),
      [&](std::shared_ptr<URLResponse>, Data, ErrorPtr) { called = true; });
  // The completion handler was given the main queue, so it needs the main run loop to turn.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return called; }, waiting::kTimeout));
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"GET /gone start", "GET /gone failed -1004"}));

  EXPECT_TRUE(URLConnection::sendSynchronousRequest(URLRequest(server.url("/ignored"))));
  // The load itself succeeded, but having no watcher it left no response or finished line.
  EXPECT_EQ(journal.take(), (std::vector<std::string>{"GET /ignored start"}));
}

TEST(URLConnectionObserver, RemovedObserverSeesNothingMore) {
  HTTPTestServer server;
  server.route("/a", HTTPTestResponse::text("hello"));
  auto journal = std::make_shared<Journal>();
  auto recorder = std::make_shared<Recorder>(journal);
  // install hands back the observer it replaces. Null here also shows that no earlier test left
  // one behind.
  EXPECT_EQ(URLConnectionObserver::install(recorder), nullptr);
  EXPECT_EQ(URLConnectionObserver::installed(), recorder);
  EXPECT_EQ(URLConnectionObserver::install(nullptr), recorder);
  EXPECT_EQ(URLConnectionObserver::installed(), nullptr);
  // The load still works with no observer installed; it merely leaves no lines.
  EXPECT_TRUE(URLConnection::sendSynchronousRequest(URLRequest(server.url("/a"))));
  EXPECT_EQ(journal->size(), 0u);
}
