/*
 * Builds a small world for each screen test and takes it down again. The clock and the screen are
 * process-wide settings, so TearDown must put them back or the next test would inherit them. A
 * derived fixture calls the base SetUp before its own work and the base TearDown after it.
 */
#pragma once
// Shared by the screen tests: a fresh home (so user defaults start empty), a
// window on a virtual media clock with a white root screen, fingers, and the
// golden pictures' folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/ViewController.h"
#include "platform/ui/views/Window.h"
#include "testsupport/ScopedSandbox.h"

namespace screenstest {

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setMediaClock(clock);
    platform::Screen::mainScreen().setBounds({0, 0, 320, 480});
    platform::Screen::mainScreen().setScale(1);
    // The home comes before the window and the controllers, so whatever they read or store lies in
    // the sandbox.
    home = std::make_unique<testsupport::ScopedSandbox>();
    window = std::make_shared<platform::Window>();
    root = std::make_shared<platform::ViewController>();
    root->view()->setBackgroundColor(platform::Color::white());
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    fingers = std::make_unique<platform::TouchInjector>(window, clock);
  }
  void TearDown() override {
    // Touches are ended and pending changes committed while the window still lives.
    window->cancelAllTouches();
    platform::Transaction::flush();
    platform::TouchInjector::settle();
    fingers.reset();
    root.reset();
    window.reset();
    // Settles once more, for work that letting go of the screen and window may have queued, before
    // the home and the clock go.
    platform::TouchInjector::settle();
    home.reset();
    platform::setMediaClock(nullptr);
    platform::Screen::mainScreen().reset();
  }

  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::unique_ptr<testsupport::ScopedSandbox> home;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::ViewController> root;
  std::unique_ptr<platform::TouchInjector> fingers;
};

// The name "menu", for example, gives "/tests/golden/menu.png" under the application's source
// directory.
inline std::string golden(const std::string& name) {
  return std::string(YS_APP_SOURCE_DIR) + "/tests/golden/" + name + ".png";
}

}  // namespace screenstest
