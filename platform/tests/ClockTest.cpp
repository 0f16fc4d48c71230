#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/runtime/Clock.h"
#include "platform/runtime/Lock.h"
#include "testsupport/Waiting.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(Clock, VirtualTimeMovesOnlyWhenAdvanced) {
  auto clock = VirtualClock::create(Date(1000.0));
  auto t0 = clock->now();
  EXPECT_EQ(clock->now(), t0);
  EXPECT_EQ(clock->date(), Date(1000.0));
  clock->advance(86400.0 * 30);  // thirty days, at once
  EXPECT_EQ(clock->now() - t0, std::chrono::hours(24 * 30));
  EXPECT_DOUBLE_EQ(clock->date().secondsSince(Date(1000.0)), 86400.0 * 30);
  clock->advance(-5.0);  // backwards: ignored
  EXPECT_EQ(clock->now() - t0, std::chrono::hours(24 * 30));
  EXPECT_TRUE(clock->isVirtual());
  EXPECT_FALSE(Clock::real()->isVirtual());
}

TEST(Clock, DurationsConvertAndDeadlinesSaturate) {
  EXPECT_EQ(Clock::seconds(0.25), 250ms);
  EXPECT_EQ(Clock::seconds(-1), Clock::Duration::zero());
  EXPECT_EQ(Clock::seconds(1e300), Clock::Duration::max());
  EXPECT_DOUBLE_EQ(Clock::toSeconds(1500ms), 1.5);
  auto clock = VirtualClock::create();
  EXPECT_EQ(clock->deadlineAfter(Clock::kForever), Clock::TimePoint::max());
  EXPECT_EQ(Clock::addSaturating(Clock::TimePoint::max() - 1s, 2s), Clock::TimePoint::max());
}

TEST(Clock, WaitsOnAVirtualClockEndWhenTimePassesTheirDeadline) {
  auto clock = VirtualClock::create();
  Condition condition;
  std::atomic<int> result{-1};
  Clock::TimePoint deadline = clock->now() + 60s;
  std::thread waiter([&] {
    auto lock = condition.lock();
    result = condition.waitUntil(
                 lock, deadline, [] { return false; }, clock)
                 ? 1
                 : 0;
  });
  clock->advance(59.0);
  clock->advance(1.0);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_GE(clock->now(), deadline);

  // A predicate that comes true ends the wait before its deadline.
  bool ready = false;
  std::thread setter([&] {
    {
      auto lock = condition.lock();
      ready = true;
    }
    condition.broadcast();
  });
  {
    auto lock = condition.lock();
    EXPECT_TRUE(condition.waitUntil(
        lock, clock->now() + 3600s, [&] { return ready; }, clock));
  }
  setter.join();

  // sleepUntil on a virtual clock returns once the clock is past the date.
  std::atomic<bool> woke{false};
  auto until = clock->now() + 10s;
  std::thread sleeper([&] {
    clock->sleepUntil(until);
    woke = true;
  });
  clock->advance(10.0);
  sleeper.join();
  EXPECT_TRUE(woke.load());

  // A clock that advances on sleep moves to the end of each pause at once.
  clock->setAdvancesOnSleep(true);
  auto before = clock->now();
  clock->sleepFor(50ms);
  clock->sleepUntil(before);  // a date already past: no move
  EXPECT_EQ(clock->now() - before, 50ms);
}
