/*
 * Gives each test its own window, a virtual clock installed as the media clock, and a touch
 * injector tied to both. The clock is installed before the window is made. TearDown cancels
 * touches and flushes layer changes while the window and clock are still there, and only then lets
 * them go.
 */
#pragma once
// Shared by the view tests: a window on a virtual media clock with a touch
// injector, and the golden pictures' folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/Window.h"

namespace viewtest {

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, 320, 480});
    platform::Screen::mainScreen().setScale(1);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    fingers = std::make_unique<platform::TouchInjector>(window, clock);
  }
  void TearDown() override {
    window->cancelAllTouches();
    platform::Transaction::flush();
    platform::TouchInjector::settle();
    fingers.reset();
    window.reset();
    // Settles again now that the injector and window are released, while the virtual clock is
    // still the media clock.
    platform::TouchInjector::settle();
    platform::setMediaClock(nullptr);
    platform::Screen::mainScreen().reset();
  }

  // Made with the fixture object, so it exists before SetUp installs it, and each test starts on a
  // new clock.
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::TouchInjector> fingers;
};

inline std::string golden(const std::string& name) {
  return std::string(YS_PLATFORM_SOURCE_DIR) + "/ui/views/tests/golden/" + name + ".png";
}

}  // namespace viewtest
