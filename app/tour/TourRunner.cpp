/*
 * Plays a parsed tour by turning each step into injected input, a hook call or a change of
 * process-wide state such as the reachability provider. run() hands the steps to runStep(), whose
 * switch does the work and collects trouble in one failure string, turned at the end into an error
 * carrying the step's line. Two clocks are at work: gestures and animations advance on the virtual
 * clock, while idle() measures its timeout and awaits outside answers in real time. What counts as
 * busy is gathered by busyNow() from the window's trees, the load observer registered for the
 * runner's lifetime, and the application's hooks.
 */
#include "app/tour/TourRunner.h"

#include <chrono>
#include <cmath>
#include <set>
#include <sstream>

#include "guide/ZeRadedediRodovodoro.h"
#include "localservices/LocalServices.h"
#include "platform/files/FileManager.h"
#include "platform/layers/LayerAnimations.h"
#include "platform/layers/TiledLayer.h"
#include "platform/location/LocationManager.h"
#include "platform/location/LocationTrack.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/NetworkReachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/WebViewObservers.h"
#include "platform/ui/views/AlertOverlay.h"
#include "platform/ui/views/WebView.h"

using namespace platform;

namespace {

using Kind = TourStep::Kind;

// A tour's pinch: the touchpad's scale moves in even steps over this time.
constexpr double kPinchSeconds = 0.3;
// With 0.3 s in 10 steps, each update comes 0.03 s of virtual time after the one before.
constexpr int kPinchSteps = 10;
constexpr double kFrame = 1.0 / 60;

// Walks the layer tree depth first and stops at the first hit. The zero duration makes
// waitForPendingTiles a poll: it gives its answer without holding up the caller.
bool anyTileDrawing(const Layer& layer) {
  if (auto* tiled = dynamic_cast<const TiledLayer*>(&layer); tiled && !tiled->waitForPendingTiles(Clock::Duration(0)))
    return true;
  for (const auto& s : layer.sublayers())
    if (anyTileDrawing(*s)) return true;
  return false;
}

// A web view in the tree with a load under way, whenever it began: a
// screen starts its page's load when its view loads, which may be before
// the runner (and its observer) exists.
bool anyWebViewLoading(const View& view) {
  if (auto* web = dynamic_cast<const WebView*>(&view); web && web->isLoading()) return true;
  for (const auto& s : view.subviews())
    if (anyWebViewLoading(*s)) return true;
  return false;
}

// The numbers a step of the kind carries (Tour::parse gives them so).
size_t numbersOf(Kind kind) {
  // runStep() compares this count with the step's numbers before indexing them, so a new kind that
  // carries numbers needs a case here; under the default of 0 its steps would be refused.
  switch (kind) {
    case Kind::Tap:
    case Kind::Heading: return 2;
    case Kind::Pinch:
    case Kind::Wheel:
    case Kind::Location: return 3;
    case Kind::Drag: return 5;
    case Kind::Wait: return 1;
    default: return 0;
  }
}

}  // namespace

// The condition holds the store weakly, so the hook does not keep it alive, and a store that is
// gone counts as not busy.
TourHooks::Busy TourHooks::offlineStoreBusy(std::weak_ptr<ZeRadedediRodovodoro> store) {
  return {"the offline store downloads", [store = std::move(store)] {
            auto s = store.lock();
            return s && !s->activeDownloads().empty();
          }};
}

// The web views with a load under way: one is added when its delegate allows
// a load and dropped when a load ends with nothing more to load, or it closes.
class WebViewLoads : public WebViewObserver {
 public:
  bool any() const { return !loading_.empty(); }
  // The pointers serve only as identities and are not dereferenced here. Being a set, it holds a
  // view once however many loads are allowed, so a single settled end clears it.
  void webViewLoadDecided(const void* webView, const URLRequest&, bool allowed, bool) override {
    if (allowed) loading_.insert(webView);
  }
  void webViewLoadFinished(const void* webView, bool isLoading) override { settle(webView, isLoading); }
  void webViewLoadFailed(const void* webView, const ErrorPtr&, bool isLoading) override { settle(webView, isLoading); }
  void webViewClosed(const void* webView) override { loading_.erase(webView); }

 private:
  // A load that ends while the view still reports loading leaves the entry in place, so any()
  // stays true until the last one ends.
  void settle(const void* webView, bool isLoading) {
    if (!isLoading) loading_.erase(webView);
  }
  std::set<const void*> loading_;
};

// Both hooks capture the weak pointer by value. Once the services are gone they return false,
// which runStep() reports as a failed step.
void TourHooks::controlServices(const std::weak_ptr<localservices::LocalServices>& services) {
  stopServices = [services] {
    auto s = services.lock();
    if (s) s->stop();
    return s != nullptr;
  };
  startServices = [services] {
    auto s = services.lock();
    if (s) s->start();
    return s != nullptr;
  };
}

TourRunner::TourRunner(std::shared_ptr<Window> window, std::shared_ptr<VirtualClock> clock, TourHooks hooks,
                       Options options)
    : window_(std::move(window)),
      clock_(std::move(clock)),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      fingers_(window_, clock_),
      keys_(window_, clock_),
      pointer_(window_),
      webViewLoads_(std::make_shared<WebViewLoads>()) {
  WebViewObservers::addObserver(webViewLoads_);
}

// A set network_ means that a network step replaced the provider; without one, the process-wide
// provider is left untouched.
TourRunner::~TourRunner() {
  WebViewObservers::removeObserver(webViewLoads_);
  if (network_) NetworkReachability::setProvider(previousNetwork_);
}

bool TourRunner::run(const Tour& tour, ErrorPtr* error) {
  for (const TourStep& step : tour.steps())
    if (!runStep(step, error)) return false;
  return true;
}

// An empty failure string means success. The bool results of idle(), shoot() and
// pressAlertButton() are ignored here, so each of their false returns must also fill the string,
// or the step would pass as played.
bool TourRunner::runStep(const TourStep& step, ErrorPtr* error) {
  std::string failure;
  const auto& n = step.numbers;
  if (n.size() != numbersOf(step.kind)) {
    if (error) *error = Tour::errorAtLine(Tour::kErrorStepFailed, step.line, "a step with the wrong number of values");
    return false;
  }
  switch (step.kind) {
    case Kind::Tap: fingers_.tap({n[0], n[1]}); break;
    case Kind::Drag: fingers_.drag({n[0], n[1]}, {n[2], n[3]}, n[4]); break;
    case Kind::Pinch:
      pointer_.pinchBegin({n[0], n[1]});
      // Counting from 1 to 10 makes the last update land on the requested scale: for 1.5 the
      // updates are 1.05, 1.10 and so on up to 1.5.
      for (int i = 1; i <= kPinchSteps; ++i) {
        fingers_.wait(kPinchSeconds / kPinchSteps);
        pointer_.pinchUpdate(1 + (n[2] - 1) * i / kPinchSteps);
      }
      pointer_.pinchEnd();
      TouchInjector::settle();
      break;
    case Kind::Wheel:
      pointer_.wheel({n[0], n[1]}, n[2]);
      TouchInjector::settle();
      break;
    case Kind::Type: keys_.type(step.text); break;
    case Kind::Key:
      if (step.text == "Return") {
        keys_.pressReturn();
      } else {
        keys_.deleteBackward();
      }
      break;
    case Kind::Wait: fingers_.wait(n[0]); break;
    case Kind::Idle: idle(&failure); break;
    case Kind::Shot: shoot(step.text, &failure); break;
    case Kind::Alert: pressAlertButton(step.text, &failure); break;
    case Kind::Services: {
      // A hook that was not set and a hook that answered false give different messages, so the
      // error tells a missing setup from services that are gone.
      const auto& hook = step.on ? hooks_.startServices : hooks_.stopServices;
      if (!hook) {
        failure = "no services to " + std::string(step.on ? "start" : "stop");
      } else if (!hook()) {
        failure = "the services did not " + std::string(step.on ? "start" : "stop");
      }
      TouchInjector::settle();
      break;
    }
    case Kind::Network:
      setNetwork(step.on);
      TouchInjector::settle();
      break;
    case Kind::Location:
    case Kind::Heading: {
      // The single entry sits at offset 0 of the track and is dated by the virtual clock, so its
      // time agrees with the tour's rather than the machine's.
      LocationTrack track;
      if (step.kind == Kind::Location) {
        track.addFix(0, Location({n[0], n[1]}, 0, n[2], -1, -1, -1, clock_->date()));
      } else {
        track.addHeading(0, Heading{n[0], n[0], n[1], clock_->date()});
      }
      LocationServices::shared().playTrack(track, clock_);
      TouchInjector::settle();
      break;
    }
  }
  if (failure.empty()) return true;
  if (error) *error = Tour::errorAtLine(Tour::kErrorStepFailed, step.line, failure);
  return false;
}

bool TourRunner::tilesBeingDrawn(const Layer& layer) { return anyTileDrawing(layer); }

// Each condition is tested independently instead of stopping at the first, so that the timeout
// message in idle() can name everything that is still busy.
std::vector<std::string> TourRunner::busyNow() const {
  std::vector<std::string> busy;
  if (Application::sharedApplication()->isNetworkActivityIndicatorVisible())
    busy.emplace_back("the network-activity indicator is on");
  // Only animations that end are waited for: a spinner turns for ever.
  if (window_ && hasAnimationsThatEnd(*window_->layer())) busy.emplace_back("layers animate");
  if (window_ && anyTileDrawing(*window_->layer())) busy.emplace_back("tiles are being drawn");
  // The two tests complement each other: the observer also knows of views outside the window, and
  // the tree walk finds loads that began before the observer was registered.
  if (webViewLoads_->any() || (window_ && anyWebViewLoading(*window_))) busy.emplace_back("a web view loads");
  for (const auto& b : hooks_.busy)
    if (b.isBusy && b.isBusy()) busy.push_back(b.name);
  return busy;
}

// The deadline is on the real clock because the virtual one stands still while idle() waits for
// servers or tiles, and would then never reach it.
bool TourRunner::idle(std::string* failure) {
  const ClockPtr real = Clock::real();
  const auto deadline = real->deadlineAfter(Clock::seconds(options_.idleTimeout));
  for (;;) {
    TouchInjector::settle();
    // A frame whenever something shown changed, as a window's front end
    // draws one: it asks for the tiles in view that are not drawn yet (and
    // for those asked for again), so that idle waits for them too.
    if (window_ && window_->needsFrame()) (void)window_->renderFrame();
    // Busyness is tested after the frame is rendered, since rendering may ask for new tiles, and
    // before the deadline, so work that finishes during the last pass still succeeds. Even a
    // timeout of 0 gets one full pass.
    std::vector<std::string> busy = busyNow();
    if (busy.empty()) return true;
    if (real->now() >= deadline) {
      std::string names;
      for (const auto& b : busy) names += (names.empty() ? "" : ", ") + b;
      std::ostringstream seconds;
      seconds << options_.idleTimeout;
      *failure = "still busy after " + seconds.str() + " s: " + names;
      return false;
    }
    // Animations run on the virtual clock: a frame at a time, while one
    // that ends runs (advancing it for a spinner would move it on without
    // end). Everything else (answers from servers, tiles) arrives in real
    // time.
    if (window_ && hasAnimationsThatEnd(*window_->layer())) {
      // At 1/60 s a pass, an animation of 0.5 s needs about 30 passes. The other branch gives the
      // main run loop up to 10 ms of real time, which also keeps the loop from spinning.
      fingers_.wait(kFrame);
    } else if (RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::milliseconds(10)) == RunResult::Finished) {
      *failure = "the main run loop cannot run";
      return false;
    }
  }
}

bool TourRunner::shoot(const std::string& name, std::string* failure) {
  ImagePtr picture = window_ ? window_->snapshot() : nullptr;
  if (!picture) {
    *failure = "the window cannot be drawn";
    return false;
  }
  // Stored before the file is written, so the picture stays available through shots() even if
  // writing fails. A later shot of the same name replaces it.
  shots_[name] = picture;
  if (options_.shotDirectory.empty()) return true;
  ErrorPtr error;
  const std::string path = options_.shotDirectory + "/" + name + ".png";
  if (!FileManager::writeFile(path, picture->PNGRepresentation(), true, &error)) {
    *failure = "cannot write " + path + (error ? ": " + error->localizedDescription() : std::string());
    return false;
  }
  return true;
}

bool TourRunner::pressAlertButton(const std::string& title, std::string* failure) {
  if (!window_) {
    *failure = "no window";
    return false;
  }
  window_->syncAlert();
  auto overlay = std::dynamic_pointer_cast<AlertOverlay>(window_->alertOverlay());
  if (!overlay) {
    *failure = "no alert shows";
    return false;
  }
  const auto& alert = overlay->alert();
  for (long i = 0; i < alert->numberOfButtons(); ++i) {
    // Titles must match exactly, and the first match wins if two buttons share one.
    if (alert->buttonTitleAtIndex(i) != title) continue;
    const Rect r = overlay->buttonRect(i);
    // The button's rectangle is in the overlay's coordinates while taps take the window's, hence
    // the conversion of its centre.
    fingers_.tap(window_->convertPointFromView({r.midX(), r.midY()}, overlay.get()));
    return true;
  }
  *failure = "the alert has no button \"" + title + "\"";
  return false;
}

// The provider found in place is saved only on the first call. Saving it on each would, at a
// second network step, record the runner's own provider, and the destructor would then put that
// one back. Later calls just change the flags.
void TourRunner::setNetwork(bool on) {
  if (!network_) {
    previousNetwork_ = NetworkReachability::provider();
    network_ = std::make_shared<FixedReachabilityProvider>();
    NetworkReachability::setProvider(network_);
  }
  // Off is an optional holding 0, meaning flags that are known and empty, which differs from an
  // optional without a value.
  network_->setFlags(on ? std::optional<uint32_t>(kReachabilityReachable) : std::optional<uint32_t>(0));
}
