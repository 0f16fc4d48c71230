/*
 * Exercises NotificationCenter: which observers a post reaches, in what order, and what happens
 * when they go away or throw. Observers are closures held through an ObserverToken; they run in
 * the order they were added, and removing or destroying the token ends them. post() calls them
 * before it returns, while postOnMain() leaves the call to the main run loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "testsupport/Waiting.h"

using namespace platform;

TEST(NotificationCenter, ObserversMatchByNameAndObject) {
  NotificationCenter center;
  auto reachability = Error::make("Reachability", 1, "a poster");  // any platform::Object
  auto other = Error::make("Reachability", 1, "another, equal but not the same");
  std::vector<std::string> got;
  auto byName = center.addObserver("kReachabilityChangedNotification", {}, [&](const Notification& n) {
    got.push_back("name:" + n.userInfo["status"].description());
  });
  // An Object matches by identity, so the second poster does not reach this observer, whereas the
  // plain value 42 below matches an equal 42.
  auto byObject = center.addObserver("kReachabilityChangedNotification", Value(reachability),
                                     [&](const Notification&) { got.push_back("object"); });
  auto byValue =
      center.addObserver("KMTileRetrieved", Value(42), [&](const Notification&) { got.push_back("key 42"); });
  // An empty name with no object matches whatever is posted.
  auto everything = center.addObserver("", {}, [&](const Notification& n) { got.push_back("all:" + n.name); });

  center.post("kReachabilityChangedNotification", Value(reachability), Dictionary{{"status", 2}});
  center.post("kReachabilityChangedNotification", Value(other), Dictionary{{"status", 1}});
  center.post("KMTileRetrieved", Value(42));
  center.post("KMTileRetrieved", Value(43));
  EXPECT_EQ(got, (std::vector<std::string>{"name:2", "object", "all:kReachabilityChangedNotification", "name:1",
                                           "all:kReachabilityChangedNotification", "key 42", "all:KMTileRetrieved",
                                           "all:KMTileRetrieved"}));
}

TEST(NotificationCenter, RemovalDuringDelivery) {
  NotificationCenter center;
  std::vector<std::string> got;
  ObserverToken a, b, c, d;
  a = center.addObserver("n", {}, [&](const Notification&) {
    got.push_back("a");
    b.remove();  // removed before its turn: not called
    // Here removal must not wait for the running call, which is this one, and the closure has to
    // survive it, since the next line still uses its captures.
    a.remove();  // removing itself while being called
    d = center.addObserver("n", {}, [&](const Notification&) { got.push_back("d"); });  // from the next post on
  });
  b = center.addObserver("n", {}, [&](const Notification&) { got.push_back("b"); });
  c = center.addObserver("n", {}, [&](const Notification&) { got.push_back("c"); });
  center.post("n");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "c"}));
  EXPECT_FALSE(a.isActive());
  EXPECT_FALSE(b);
  got.clear();
  center.post("n");
  EXPECT_EQ(got, (std::vector<std::string>{"c", "d"}));

  // Removing twice, destroying the token, and outliving the center are harmless.
  c.remove();
  c.remove();
  {
    auto scoped = center.addObserver("n", {}, [&](const Notification&) { got.push_back("scoped"); });
  }
  got.clear();
  center.post("n");
  EXPECT_EQ(got, std::vector<std::string>{"d"});
  ObserverToken outliving;
  {
    // The center goes first, so the token's remove() below has nothing left to reach and must do
    // nothing.
    NotificationCenter shortLived;
    outliving = shortLived.addObserver("n", {}, [](const Notification&) {});
  }
  outliving.remove();
}

TEST(NotificationCenter, RemoveWaitsForADeliveryOnAnotherThread) {
  NotificationCenter center;
  waiting::Gate inHandler, leaveHandler;
  std::mutex m;
  std::vector<std::string> events;
  // Called from two threads, hence the lock.
  auto note = [&](const char* e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
  };
  auto token = center.addObserver("n", {}, [&](const Notification&) {
    inHandler.open();
    leaveHandler.wait();
    note("handler returned");
  });
  std::thread poster([&] { center.post("n"); });
  // Makes sure the handler is running before the token is removed; otherwise there might be no
  // delivery to wait for.
  ASSERT_TRUE(inHandler.wait());
  // A third thread has to open the gate, because this one blocks in remove() until the handler
  // returns.
  std::thread opener([&] { leaveHandler.open(); });
  token.remove();
  note("remove returned");
  opener.join();
  poster.join();
  EXPECT_EQ(events, (std::vector<std::string>{"handler returned", "remove returned"}));
}

TEST(NotificationCenter, PostOnMainAndThrowingObservers) {
  LogCapture log(false);
  auto& center = NotificationCenter::defaultCenter();
  // Declared before the tokens, so these outlive the observers that write to them.
  std::atomic<int> delivered{0};
  bool onMain = false;
  // Added first, so its exception comes before the second observer's turn; that one is still
  // called and the message goes to the log.
  auto thrower = center.addObserver("KMTileRequested", {},
                                    [](const Notification&) { throw std::runtime_error("observer broke"); });
  auto token = center.addObserver("KMTileRequested", {}, [&](const Notification&) {
    onMain = Thread::isMainThread();
    ++delivered;
  });
  std::thread worker([&] { center.postOnMain("KMTileRequested", Value(uint64_t{7})); });
  worker.join();
  EXPECT_EQ(delivered.load(), 0);  // not before the main loop runs
  EXPECT_TRUE(RunLoop::main().runUntil([&] { return delivered.load() == 1; }, waiting::kTimeout));
  EXPECT_TRUE(onMain);
  EXPECT_TRUE(log.contains("observer broke"));
}
