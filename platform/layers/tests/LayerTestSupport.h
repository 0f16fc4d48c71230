#pragma once
// Shared by the layer tests: a virtual media clock, and pumping the main run
// loop until a condition holds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/Waiting.h"

namespace layertest {

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { platform::setMediaClock(clock); }
  void TearDown() override {
    platform::Transaction::flush();
    settle();
    platform::setMediaClock(nullptr);
  }
  /// Moves media time on and lets the main loop run what fell due.
  void advance(double seconds) {
    clock->advance(seconds);
    settle();
  }
  /// Turns of the main loop until nothing is left to run now (commits included).
  static void settle() {
    for (int i = 0; i < 8; ++i)
      platform::RunLoop::main().runMode(platform::kDefaultRunLoopMode, std::chrono::milliseconds(0));
  }
  static bool runUntil(const std::function<bool()>& done) {
    return platform::RunLoop::main().runUntil(done, waiting::kTimeout);
  }

  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
};

inline std::string golden(const std::string& name) {
  return std::string(YS_PLATFORM_SOURCE_DIR) + "/layers/tests/golden/" + name + ".png";
}

}  // namespace layertest
