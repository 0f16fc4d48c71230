#pragma once
// Plays a tour (Tour.h) on a window, each step through the call a user's
// action comes through: taps and drags through TouchInjector, pinches and
// wheel notches through PointerInput, keys through KeyboardInjector, on the
// virtual media clock; shots through Window::snapshot().
//
//   auto tour = Tour::parseFile("tours/search.tour", window->bounds().size, &error);
//   auto clock = tour->makeClock();
//   platform::setMediaClock(clock);
//   ... build the screens in `window` ...
//   TourRunner runner(window, clock, hooks, {.shotDirectory = "build/shots"});
//   if (!runner.run(*tour, &error)) ...               // the error names the step's line
//
// The application plugs in what the runner cannot know (TourHooks):
// - `services stop|start` calls stopServices / startServices (a step fails
//   while they are not set);
// - `idle` runs the main loop in real time until nothing is busy: the
//   network-activity indicator is off, no layer in the window runs an
//   animation that ends (one repeating for ever, a spinner, is not waited
//   for), no tiled layer draws a tile or waits for one on its way
//   (TiledLayer::tileOnItsWay), no web view loads (one in the window, or
//   any whose load began while the runner is there), and every condition in
//   `busy` answers false (the offline store's downloads: offlineStoreBusy). Meanwhile it renders
//   the window's frames as a desktop front end does whenever something
//   shown changed, so that the tiles in view are asked for and drawn before
//   a shot. While such animations run the virtual clock moves on a frame at
//   a time, so that they end. It fails after idleTimeout seconds of real
//   time, naming what is still busy.
//
// `network off|on` puts a FixedReachabilityProvider in place (every target
// unreachable, or reachable) until the runner goes, which puts the provider
// it found back. `location` and `heading` play a one-entry LocationTrack on
// the tour's clock. Main thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tour/Tour.h"
#include "platform/graphics/Image.h"
#include "platform/ui/views/PointerInput.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/Window.h"

class ZeRadedediRodovodoro;
namespace localservices {
class LocalServices;
}
namespace platform {
class Layer;
class ReachabilityProvider;
class FixedReachabilityProvider;
}  // namespace platform

/// What the application lends the runner.
struct TourHooks {
  /// A condition idle waits out while it answers true, with a name for the
  /// failure message ("the web view loads").
  struct Busy {
    std::string name;
    std::function<bool()> isBusy;
  };
  /// `services stop` and `services start`; false fails the step.
  std::function<bool()> stopServices;
  std::function<bool()> startServices;
  /// Conditions idle waits out besides its own (see the file comment).
  std::vector<Busy> busy;

  /// Busy while the offline store has a page download running.
  static Busy offlineStoreBusy(std::weak_ptr<ZeRadedediRodovodoro> store);
  /// `services stop|start` played on the local stand-ins; both fail once they are gone.
  void controlServices(const std::weak_ptr<localservices::LocalServices>& services);
};

struct TourOptions {
  /// Where shots are written as NAME.png; empty: kept in TourRunner::shots() only.
  std::string shotDirectory;
  /// Seconds of real time idle waits before failing.
  double idleTimeout = 10;
};

class TourRunner {
 public:
  using Options = TourOptions;

  /// The clock must be the media clock (platform::setMediaClock).
  TourRunner(std::shared_ptr<platform::Window> window, std::shared_ptr<platform::VirtualClock> clock,
             TourHooks hooks = {}, Options options = {});
  ~TourRunner();
  TourRunner(const TourRunner&) = delete;
  TourRunner& operator=(const TourRunner&) = delete;

  /// Plays every step in order; stops at the first that fails, with *error
  /// set (Tour::kErrorStepFailed, the step's line in the description and
  /// under "line").
  bool run(const Tour& tour, platform::ErrorPtr* error = nullptr);
  /// Plays one step.
  bool runStep(const TourStep& step, platform::ErrorPtr* error = nullptr);

  /// The pictures taken so far, by name.
  const std::map<std::string, platform::ImagePtr>& shots() const { return shots_; }
  /// What idle would wait for now (empty when nothing is busy).
  std::vector<std::string> busyNow() const;
  /// Whether a tiled layer in the tree is still drawing tiles.
  static bool tilesBeingDrawn(const platform::Layer& layer);

 private:
  bool idle(std::string* failure);
  bool pressAlertButton(const std::string& title, std::string* failure);
  bool shoot(const std::string& name, std::string* failure);
  void setNetwork(bool on);

  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<platform::VirtualClock> clock_;
  TourHooks hooks_;
  Options options_;
  platform::TouchInjector fingers_;
  platform::KeyboardInjector keys_;
  platform::PointerInput pointer_;
  std::map<std::string, platform::ImagePtr> shots_;
  std::shared_ptr<platform::FixedReachabilityProvider> network_;
  // Web views loading, as the process-wide load observers tell of them.
  std::shared_ptr<class WebViewLoads> webViewLoads_;
  std::shared_ptr<platform::ReachabilityProvider> previousNetwork_;
};
