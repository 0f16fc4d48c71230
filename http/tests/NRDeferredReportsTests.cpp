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

}  // namespace
