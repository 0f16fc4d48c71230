/*
 * Launches the whole application inside a test process and takes it down again, with helpers to
 * find its parts and play scripted tours. The launch goes through the shared Application, the main
 * screen, the main bundle and the media clock, all process-wide, so one launched application at a
 * time is the rule and the destructor resets each of them.
 */
#include "app/tests/ShellSupport.h"

#include <gtest/gtest.h>

#include "app/screens/ORXMenuViewController.h"
#include "app/shell/ORXTableViewController.h"
#include "app/shell/ORXViewController.h"
#include "app/tour/Tour.h"
#include "app/tour/TourRunner.h"
#include "platform/core/Format.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/system/Bundle.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/Screen.h"
#include "testsupport/HTTPTestServer.h"

using namespace platform;

namespace shelltest {

std::string bundleDirectory() { return YS_APP_BUNDLE_DIR; }

// The order matters: bundle, clock and screen must be in place before launch builds the first
// screen. The window belongs to the delegate, so the fingers can be made only after the launch.
// The short wait at the end lets the first layout happen.
LaunchedApp::LaunchedApp(ORXAppDelegate::Options options, Date start, double scale)
    : clock_(VirtualClock::create(start)) {
  Bundle::setMainBundlePath(bundleDirectory());
  setMediaClock(clock_);
  Screen::mainScreen().setBounds({0, 0, 320, 480});
  Screen::mainScreen().setScale(scale);
  auto app = Application::sharedApplication();
  app->reset();
  delegate_ = std::make_shared<ORXAppDelegate>(std::move(options));
  app->setDelegate(delegate_);
  app->launch();
  fingers_ = std::make_unique<TouchInjector>(delegate_->window(), clock_);
  wait(0.1);
}

// Works backwards from what is on screen to the global settings. The window is reached through
// delegate_, so everything that needs it happens before delegate_ is reset.
LaunchedApp::~LaunchedApp() {
  for (auto& a : AlertPresenter::shared().alerts()) a->dismissWithClickedButtonIndex(0, false);
  if (auto w = window()) w->cancelAllTouches();
  Transaction::flush();
  TouchInjector::settle();
  fingers_.reset();
  if (auto w = window()) w->setRootViewController(nullptr);
  Application::sharedApplication()->reset();
  delegate_.reset();
  TouchInjector::settle();
  setMediaClock(nullptr);
  Screen::mainScreen().reset();
  Bundle::setMainBundlePath("");
}

std::shared_ptr<NavigationController> LaunchedApp::navigation() const {
  return std::dynamic_pointer_cast<NavigationController>(window()->rootViewController());
}

std::shared_ptr<ORXMenuViewController> LaunchedApp::menu() const {
  auto top = navigation()->topViewController();
  if (auto screen = std::dynamic_pointer_cast<ORXViewController>(top)) return screen->menu();
  // The plain and the table screens are asked through their own types; with another controller on
  // top the answer is null.
  if (auto list = std::dynamic_pointer_cast<ORXTableViewController>(top)) return list->menu();
  return nullptr;
}

Point LaunchedApp::leftBarButton() const {
  auto bar = navigation()->navigationBar();
  auto items = bar->itemViews();
  // A bar without items gives the point 0, 0, which is not a button's place.
  if (items.empty()) return {};
  return bar->convertPointToView(items.front()->center(), window().get());
}

std::string golden(const std::string& name) {
  return std::string(YS_APP_SOURCE_DIR) + "/tests/golden/" + name + ".png";
}

// The assertions leave only this function, not the test that called it, so a caller's next lines
// still run after a failed step. The error is read only once a step has failed.
void playTour(TourRunner& runner, const std::string& script) {
  ErrorPtr error;
  auto tour = Tour::parse(script, {320, 480}, &error);
  ASSERT_TRUE(tour) << error->localizedDescription();
  ASSERT_TRUE(runner.run(*tour, &error)) << error->localizedDescription();
}

std::string tapOn(const View& view) {
  const Point p = view.convertPointToView({view.bounds().size.width / 2, view.bounds().size.height / 2}, nullptr);
  // Tour steps take whole points, so a centre at 20.4, 31.8 is written as "tap 20 32".
  return format("tap %.0f %.0f\n", p.x, p.y);
}

ORXAppDelegate::Options offlineOptions(const testsupport::RefusingPort& nowhere) {
  const std::string host = "127.0.0.1:" + std::to_string(nowhere.port());
  ORXAppDelegate::Options options;
  options.hosts = Constants::Hosts{host, host, host, host, host, host};
  options.sink = "https://" + host;
  return options;
}

}  // namespace shelltest
