// The request queue against the loopback test server: what adding a request
// adds, HEAD requests first, counts and summed progress, the delegate's
// selectors, cancelling the rest on a failure, reset and copies.

#include <gtest/gtest.h>

#include "http/NRNetworkQueue.h"
#include "http/tests/NRTestSupport.h"
#include "platform/core/Error.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// The queue's delegate: records each selector it hears, with the request's path.
struct QueueDelegate : NRHTTPRequestDelegate {
  // Entries stay in the order heard, so a test can compare the whole sequence or count one entry
  // in it.
  std::vector<std::string> events;
  int queueFinished = 0;
  void started(NRHTTPRequest& r) { events.push_back("started " + r.url()->path()); }
  void finished(NRHTTPRequest& r) { events.push_back("finished " + r.url()->path()); }
  void failed(NRHTTPRequest& r) { events.push_back("failed " + r.url()->path()); }
  void redirecting(NRHTTPRequest&, const platform::URL&) {}
  // The count must already be down to 0 when the queue tells of its end. The check runs in each
  // test whose queue finishes, not just in one of its own.
  void allDone(NRNetworkQueue& q) {
    EXPECT_EQ(q.requestsCount(), 0);
    events.push_back("queue finished");
    queueFinished++;
  }
  // Says yes to AuthenticationNeeded on top of the base's answers, so a test can tell that the
  // queue passes this question on to its delegate. ProxyAuthenticationNeeded gets no such yes and
  // serves as the contrast.
  bool implements(Callback c) const override {
    return c == Callback::AuthenticationNeeded || NRHTTPRequestDelegate::implements(c);
  }
};

class NRNetworkQueueTest : public nrtest::RequestTest {
 protected:
  // Sets no selector for redirects, which ResetCopyAndWhatTheQueueAnswers relies on. The queue
  // comes back suspended, so requests can be added and counted before go() lets them run.
  std::shared_ptr<NRNetworkQueue> makeQueue() {
    auto queue = NRNetworkQueue::queue();
    queue->setDelegate(delegate);
    queue->setRequestDidStartSelector(NRRequestSelector::of(&QueueDelegate::started));
    queue->setRequestDidFinishSelector(NRRequestSelector::of(&QueueDelegate::finished));
    queue->setRequestDidFailSelector(NRRequestSelector::of(&QueueDelegate::failed));
    queue->setQueueDidFinishSelector(NRQueueSelector::of(&QueueDelegate::allDone));
    return queue;
  }

  NRHTTPRequestPtr get(const std::string& path) { return NRHTTPRequest::requestWithURL(server.url(path)); }

  HTTPTestServer server;
  // Shared by every queue a test makes. A test that runs a second queue to its end has to clear
  // the events and the counter first.
  std::shared_ptr<QueueDelegate> delegate = std::make_shared<QueueDelegate>();
};

TEST_F(NRNetworkQueueTest, WhatAddingARequestAdds) {
  server.route("/a", HTTPTestResponse::text(std::string(1000, 'a')));
  server.route("/post", HTTPTestResponse::text("ok"));
  auto queue = makeQueue();
  // Has to be set before the first addOperation, since the HEAD request is added there and then.
  queue->setShowAccurateProgress(true);
  EXPECT_TRUE(queue->isSuspended());
  EXPECT_EQ(queue->maxConcurrentOperationCount(), 4);
  EXPECT_TRUE(queue->shouldCancelAllRequestsOnFailure());

  auto a = get("/a");
  queue->addOperation(a);
  ASSERT_EQ(queue->operationCount(), 2u);  // the HEAD request, then the GET
  auto head = std::dynamic_pointer_cast<NRHTTPRequest>(queue->operationQueue()->operations()[0]);
  EXPECT_EQ(head->requestMethod(), "HEAD");
  EXPECT_EQ(head->queuePriority(), 10);
  // The two are tied both ways: the HEAD knows its main request, and the GET has one dependency,
  // which holds it back until the HEAD is done.
  EXPECT_EQ(head->mainRequest(), a);
  EXPECT_EQ(a->dependencies().size(), 1u);
  // HEAD requests are left out of this count: two operations are in the queue, but only one
  // request.
  EXPECT_EQ(queue->requestsCount(), 1);

  auto post = get("/post");
  post->appendPostData("x=1");
  queue->addOperation(post);
  EXPECT_EQ(queue->operationCount(), 3u);  // no HEAD for a POST
  // The body "x=1" is 3 bytes; the GET before it adds nothing to upload.
  EXPECT_EQ(queue->totalBytesToUpload(), 3u);
  EXPECT_EQ(queue->requestsCount(), 2);

  // The refusal must come before anything is counted, so requestsCount() is still 2 afterwards.
  // ADD_FAILURE marks a missing exception without ending the test.
  try {
    queue->addOperation(platform::BlockOperation::create([] {}));
    ADD_FAILURE() << "a plain operation was taken";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "AttemptToAddInvalidRequest");
    EXPECT_EQ(e.reason(), "Attempted to add an object that was not an NRHTTPRequest to an NRNetworkQueue");
  }
  EXPECT_EQ(queue->requestsCount(), 2);

  queue->go();
  auto late = get("/a");
  queue->addOperation(late);  // the queue runs: no HEAD
  EXPECT_TRUE(late->dependencies().empty());
  ASSERT_TRUE(waitFor([&] { return delegate->queueFinished > 0; }));
  EXPECT_EQ(delegate->queueFinished, 1);
  // Two, for the first GET and the late one. The HEAD has the same path, so if it reached the
  // delegate's selector this would be 3.
  EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "finished /a"), 2);
  // The HEAD told the first size; the POST and the late GET told theirs as they came.
  EXPECT_EQ(queue->totalBytesToDownload(), 1000u + 2u + 1000u);
  // The bodies alone: 1000 for the first GET, 2 for "ok" and 1000 for the late GET. The HEAD adds
  // nothing.
  EXPECT_EQ(queue->bytesDownloadedSoFar(), 2002u);
}

TEST_F(NRNetworkQueueTest, HEADRequestsGoFirstAndTellTheSizes) {
  server.route("/a", HTTPTestResponse::text(std::string(300, 'a')));
  server.route("/b", HTTPTestResponse::text(std::string(700, 'b')));
  auto queue = makeQueue();
  queue->setShowAccurateProgress(true);
  // With one request at a time the order at the server is fixed; at the default of four they could
  // overlap.
  queue->setMaxConcurrentOperationCount(1);
  auto bar = std::make_shared<RecordingDelegate>();
  queue->setDownloadProgressDelegate(bar);
  queue->addOperation(get("/a"));
  queue->addOperation(get("/b"));
  queue->go();
  ASSERT_TRUE(waitFor([&] { return delegate->queueFinished > 0; }));
  std::vector<std::string> order;
  for (const auto& r : server.requests()) order.push_back(r.method + " " + r.path);
  // The dependencies alone would allow GET /a straight after HEAD /a. It is the HEAD's higher
  // priority that puts HEAD /b in between.
  EXPECT_EQ(order, (std::vector<std::string>{"HEAD /a", "HEAD /b", "GET /a", "GET /b"}));
  // 300 + 700, both known before the first GET begins, so the bar can measure against the full sum
  // from the start.
  EXPECT_EQ(queue->totalBytesToDownload(), 1000u);
  EXPECT_EQ(queue->bytesDownloadedSoFar(), 1000u);
  nrtest::drainMainLoop();
  ASSERT_FALSE(bar->fractions.empty());
  // Only the ends are checked, because the steps between depend on how the bodies arrive.
  EXPECT_EQ(bar->fractions.front(), 0.0f);
  EXPECT_EQ(bar->fractions.back(), 1.0f);
  EXPECT_EQ(delegate->events,
            (std::vector<std::string>{"started /a", "finished /a", "started /b", "finished /b", "queue finished"}));
}

TEST_F(NRNetworkQueueTest, WithoutAccurateProgressEachRequestIsOneStep) {
  for (auto path : {"/1", "/2", "/3"}) server.route(path, HTTPTestResponse::text(std::string(5000, 'x')));
  auto queue = makeQueue();
  queue->setMaxConcurrentOperationCount(1);
  auto bar = std::make_shared<RecordingDelegate>();
  queue->setDownloadProgressDelegate(bar);
  for (auto path : {"/1", "/2", "/3"}) queue->addOperation(get(path));
  // Without accurate progress a request weighs 1 in each direction, whatever its body. The 5000
  // bytes of each answer do not show in the totals.
  EXPECT_EQ(queue->totalBytesToDownload(), 3u);
  EXPECT_EQ(queue->totalBytesToUpload(), 3u);
  EXPECT_EQ(queue->operationCount(), 3u);
  queue->go();
  ASSERT_TRUE(waitFor([&] { return delegate->queueFinished > 0; }));
  nrtest::drainMainLoop();
  // Here the whole list can be compared: 0 from setting the bar, then one step of a third for each
  // finished request.
  EXPECT_EQ(bar->fractions, (std::vector<float>{0.0f, 1.0f / 3, 2.0f / 3, 1.0f}));
}

TEST_F(NRNetworkQueueTest, AFailureCancelsTheRestUnlessTold) {
  // Must outlive the requests made by the lambda below, which reads its port by reference.
  testsupport::RefusingPort refusing;
  auto refused = [&] {
    return NRHTTPRequest::requestWithURL(
        platform::URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/x"));
  };
  // This route gives no answer, so the request cannot succeed and has to be ended by the
  // cancelling. /slow answers after 100 ms, which leaves time for the refused request to fail
  // while it is still under way.
  server.route("/silent", HTTPTestResponse::silent());
  HTTPTestResponse slow = HTTPTestResponse::text("late");
  slow.delay = std::chrono::milliseconds(100);
  server.route("/slow", slow);

  for (bool cancelOthers : {true, false}) {
    SCOPED_TRACE(cancelOthers);
    // Without this the second pass would find queueFinished still at 1, and its wait would end at
    // once.
    delegate->events.clear();
    delegate->queueFinished = 0;
    auto queue = makeQueue();
    queue->setShouldCancelAllRequestsOnFailure(cancelOthers);
    auto waiting = get(cancelOthers ? "/silent" : "/slow");
    queue->addOperation(waiting);
    queue->addOperation(refused());
    queue->go();
    ASSERT_TRUE(waitFor([&] { return delegate->queueFinished > 0; }));
    // Drained before the count is read, so that a second "queue finished" still waiting there
    // would show up as 2.
    nrtest::drainMainLoop();
    EXPECT_EQ(delegate->queueFinished, 1);
    EXPECT_EQ(queue->requestsCount(), 0);
    if (cancelOthers) {
      ASSERT_TRUE(waiting->error());
      EXPECT_EQ(waiting->error()->code(), kNRRequestCancelledErrorType);
      // The cancelled request must tell of its failure before the queue tells of its end.
      EXPECT_EQ(delegate->events.back(), "queue finished");
      EXPECT_EQ(std::count(delegate->events.begin(), delegate->events.end(), "failed /silent"), 1);
      EXPECT_EQ(queue->totalBytesToDownload(), 0u);  // cancelling zeroes the counters
    } else {
      EXPECT_FALSE(waiting->error());
      EXPECT_EQ(waiting->responseString(), "late");
    }
  }
}

TEST_F(NRNetworkQueueTest, ResetCopyAndWhatTheQueueAnswers) {
  auto queue = makeQueue();
  auto bar = std::make_shared<RecordingDelegate>();
  queue->setUploadProgressDelegate(bar);
  queue->setUserInfo({{"page", "hut"}});
  // The default is true, so only a copy that carries the setting over can answer false below.
  queue->setShouldCancelAllRequestsOnFailure(false);
  using C = NRHTTPRequestDelegate::Callback;
  EXPECT_FALSE(queue->implements(C::WillRedirect));  // no selector: no one confirms redirects
  queue->setRequestWillRedirectSelector(NRRedirectSelector::of(&QueueDelegate::redirecting));
  EXPECT_TRUE(queue->implements(C::WillRedirect));
  EXPECT_TRUE(queue->implements(C::AuthenticationNeeded));  // the delegate's answer
  EXPECT_FALSE(queue->implements(C::ProxyAuthenticationNeeded));
  EXPECT_FALSE(queue->implements(C::ReceivedData));
  EXPECT_FALSE(queue->implementsProgress(NRProgressDelegate::ProgressCallback::SetProgress));

  auto copy = queue->copy();
  EXPECT_EQ(copy->delegate(), delegate);
  EXPECT_EQ(copy->uploadProgressDelegate(), bar);
  EXPECT_EQ(copy->userInfo(), queue->userInfo());
  EXPECT_FALSE(copy->shouldCancelAllRequestsOnFailure());
  EXPECT_TRUE(copy->isSuspended());
  EXPECT_TRUE(copy->requestDidFinishSelector());
  EXPECT_EQ(copy->operationCount(), 0u);
  nrtest::drainMainLoop();
  EXPECT_EQ(bar->fractions, (std::vector<float>{0.0f, 0.0f}));  // set, and set again for the copy

  // Starts the queue, so that isSuspended() below shows reset() suspending it again and not just
  // its first state.
  queue->go();
  queue->reset();
  EXPECT_TRUE(queue->isSuspended());
  EXPECT_EQ(queue->delegate(), nullptr);
  EXPECT_EQ(queue->uploadProgressDelegate(), nullptr);
  EXPECT_FALSE(queue->requestDidFinishSelector());
  EXPECT_FALSE(queue->queueDidFinishSelector());
  EXPECT_TRUE(queue->requestWillRedirectSelector());  // reset leaves it
}

}  // namespace
