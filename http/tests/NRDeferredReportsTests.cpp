// Reports handed to the main thread from the request thread: held while an
// entry point is under way there, then handed over together in their order.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/internal/NRDeferredReports.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "testsupport/Waiting.h"

namespace {

using nr_internal::NRDeferredReports;

bool waitFor(const std::function<bool()>& condition) {
  return platform::RunLoop::main().runUntil(condition, waiting::kTimeout);
}

TEST(NRDeferredReports, WorkForTheMainThreadWaitsForTheOutermostEntryPointAndKeepsItsOrder) {
  std::vector<std::string> seen;  // touched on the main thread only
  waiting::Gate release;
  auto thread = platform::Thread::start("request-thread", [&] {
    {
      NRDeferredReports outer;
      NRDeferredReports::toMain([&] { seen.emplace_back("held 1"); });
      {
        NRDeferredReports inner;
        NRDeferredReports::toMain([&] { seen.emplace_back("held 2"); });
      }  // not the outermost: still held
      // Handed over past the hold: the main thread sees it before the held work.
      platform::performOnMain([&] { seen.emplace_back("past the hold"); });
      ASSERT_TRUE(release.wait());
    }
    NRDeferredReports::toMain([&] { seen.emplace_back("no entry point"); });
  });
  ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"past the hold"}));
  release.open();
  ASSERT_TRUE(waitFor([&] { return seen.size() >= 4; }));
  thread->join();
  EXPECT_EQ(seen, (std::vector<std::string>{"past the hold", "held 1", "held 2", "no entry point"}));
}

// On a loop that gathers each turn's work for the main thread, what a turn
// hands over (inside an entry point or not) goes over in its order once the
// turn ends; work handed over past the gathering arrives first.
TEST(NRDeferredReports, OnALoopThatGathersEachTurnWorkGoesOverInOrderWhenTheTurnEnds) {
  std::vector<std::string> seen;  // touched on the main thread only
  waiting::Gate release;
  auto thread = platform::Thread::start("request-loop");
  thread->perform([] { NRDeferredReports::batchEachTurn(); }, false, platform::kDefaultRunLoopMode);
  thread->perform(
      [&] {
        {
          NRDeferredReports entryPoint;
          NRDeferredReports::toMain([&] { seen.emplace_back("entry point"); });
        }
        NRDeferredReports::toMain([&] { seen.emplace_back("no entry point"); });
        platform::performOnMain([&] { seen.emplace_back("past the gathering"); });
        ASSERT_TRUE(release.wait());
      },
      false, platform::kDefaultRunLoopMode);
  ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, (std::vector<std::string>{"past the gathering"}));
  release.open();
  ASSERT_TRUE(waitFor([&] { return seen.size() >= 3; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"past the gathering", "entry point", "no entry point"}));
  thread->cancel();
  thread->join();
}

}  // namespace
