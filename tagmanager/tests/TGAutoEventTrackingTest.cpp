#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ViewControllerAppearance.h"
#include "tagmanager/TGAdIdAccess.h"
#include "tagmanager/TGAutoEventTracking.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/tests/TGDataLayerTestSupport.h"

using platform::Dictionary;
using tgtest::map;
using tgtest::Recorder;

namespace {

// A stand-in for the platform's view controller: its own handlers are
// virtual, and the step that ends an appearance calls the handler, then the
// appearance observers, as ViewControllerAppearance.h asks.
class StandInController : public platform::ViewControllerIdentity {
 public:
  // The trace is held by reference, so the vector must outlive the controller; in the tests it
  // belongs to the fixture and the screen is a local.
  StandInController(std::optional<std::string> title, std::vector<std::string>& trace)
      : title_(std::move(title)), trace_(trace) {}
  virtual ~StandInController() = default;

  // The virtual call runs the most derived handler to its end before the observers are told, so a
  // push lands in the trace after the handlers' entries.
  void endAppearance(bool animated) {
    viewDidAppear(animated);
    platform::ViewControllerAppearance::didAppear(*this, animated);
  }
  void endDisappearance(bool animated) {
    viewDidDisappear(animated);
    platform::ViewControllerAppearance::didDisappear(*this, animated);
  }

  // The handlers only write to the trace and never notify observers. That is why an override that
  // calls its parent cannot cause a second push.
  virtual void viewDidAppear(bool) { trace_.push_back("StandInController.viewDidAppear"); }
  virtual void viewDidDisappear(bool) { trace_.push_back("StandInController.viewDidDisappear"); }

  std::optional<std::string> viewControllerTitle() const override { return title_; }
  std::string viewControllerClassName() const override { return "StandInController"; }

 protected:
  std::optional<std::string> title_;
  std::vector<std::string>& trace_;
};

// A screen that overrides the handlers and calls its parent's.
class TripScreen : public StandInController {
 public:
  using StandInController::StandInController;
  void viewDidAppear(bool animated) override {
    StandInController::viewDidAppear(animated);
    trace_.push_back("TripScreen.viewDidAppear");
  }
  void viewDidDisappear(bool animated) override {
    StandInController::viewDidDisappear(animated);
    trace_.push_back("TripScreen.viewDidDisappear");
  }
  std::string viewControllerClassName() const override { return "TripScreen"; }
};

// Holds the trace that screens and listener share, and a fresh data layer for each test. Setup
// does not hand the layer to the tracking code; a test does that itself, which lets one test run
// without any.
class TGAutoEventTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dataLayer = TGDataLayer::create();
    // Only the event name goes into the trace; the recorder keeps the whole update for comparison
    // by content.
    listener = std::make_shared<Recorder>(
        [this](const Dictionary& u) { trace.push_back("push " + u["event"].description()); });
    dataLayer->registerListener(listener);
  }
  void TearDown() override {
    // Both settings outlive the fixture. Left set, they would break the tests that expect a mask
    // of 0 or no data layer at their start, and would keep this test's layer in use.
    TGAutoEventTracking::setTGAutoEventMask(0);
    TGAutoEventTracking::setTGDataLayer(nullptr);
  }

  std::vector<std::string> trace;
  std::shared_ptr<TGDataLayer> dataLayer;
  std::shared_ptr<Recorder> listener;
};

// Builds the full update expected for one push: the event name at the top level, and the screen
// and class names nested under "rtm".
Dictionary event(const char* name, const char* screen, const char* cls) {
  return Dictionary{{"event", name}, {"rtm", map({{"activity_screen_name", screen}, {"activity_class_name", cls}})}};
}

}  // namespace

TEST_F(TGAutoEventTrackingTest, MaskSelectsThePushes) {
  EXPECT_EQ(TGAutoEventTracking::TAGautoEventMask(), 0u);
  struct Case {
    uint64_t mask;
    bool started;
    bool ended;
  };
  // Bit 1 turns on the started event and bit 2 the ended event, so 3 gives both. The mask 4 sets
  // neither bit and must push nothing, though it is not zero.
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {4, false, false}};
  TGAutoEventTracking::setTGDataLayer(dataLayer);
  EXPECT_EQ(TGAutoEventTracking::TAGdataLayer(), dataLayer);
  for (const Case& c : cases) {
    TGAutoEventTracking::setTGAutoEventMask(c.mask);
    EXPECT_EQ(TGAutoEventTracking::TAGautoEventMask(), c.mask);
    trace.clear();
    // The listener is never emptied between cases, so its count is noted here and only later
    // updates are compared. In the case for mask 2, one update from mask 1 is already there and is
    // skipped.
    size_t before = listener->count();
    StandInController screen("Turer", trace);
    screen.endAppearance(true);
    screen.endDisappearance(false);

    // The screen's own handlers run whatever the mask is; only the push entries depend on it.
    std::vector<std::string> expected = {"StandInController.viewDidAppear"};
    if (c.started) expected.push_back("push rtm.activity_started");
    expected.push_back("StandInController.viewDidDisappear");
    if (c.ended) expected.push_back("push rtm.activity_ended");
    EXPECT_EQ(trace, expected) << "mask " << c.mask;

    auto updates = listener->updates();
    // Copies the updates from this case alone, starting at the count noted before the screen
    // appeared.
    std::vector<Dictionary> pushed(updates.begin() + static_cast<long>(before), updates.end());
    std::vector<Dictionary> expectedUpdates;
    if (c.started) expectedUpdates.push_back(event("rtm.activity_started", "Turer", "StandInController"));
    if (c.ended) expectedUpdates.push_back(event("rtm.activity_ended", "Turer", "StandInController"));
    EXPECT_EQ(pushed, expectedUpdates) << "mask " << c.mask;
  }
}

TEST_F(TGAutoEventTrackingTest, AScreenWithoutTitlePushesTheEmptyName) {
  TGAutoEventTracking::setTGDataLayer(dataLayer);
  TGAutoEventTracking::setTGAutoEventMask(3);
  StandInController screen(std::nullopt, trace);
  screen.endAppearance(false);
  screen.endDisappearance(false);
  EXPECT_EQ(listener->updates(), (std::vector<Dictionary>{event("rtm.activity_started", "", "StandInController"),
                                                          event("rtm.activity_ended", "", "StandInController")}));
  // The dotted key reaches into the nested map under "rtm". A missing title is stored as an empty
  // string, which differs from having no value at all.
  EXPECT_EQ(dataLayer->get("rtm.activity_screen_name"), platform::Value(""));
}

TEST_F(TGAutoEventTrackingTest, ASubclassCallingItsParentPushesOncePerAppearance) {
  TGAutoEventTracking::setTGDataLayer(dataLayer);
  TGAutoEventTracking::setTGAutoEventMask(3);
  TripScreen screen("Hytter", trace);
  screen.endAppearance(true);
  screen.endDisappearance(true);
  screen.endAppearance(true);
  // Each appearance gives the parent's entry, the subclass's entry and then one push. The third
  // group shows that the same screen is tracked again when it reappears.
  EXPECT_EQ(trace, (std::vector<std::string>{
                       "StandInController.viewDidAppear", "TripScreen.viewDidAppear", "push rtm.activity_started",
                       "StandInController.viewDidDisappear", "TripScreen.viewDidDisappear", "push rtm.activity_ended",
                       "StandInController.viewDidAppear", "TripScreen.viewDidAppear", "push rtm.activity_started"}));
  // The class name comes from the virtual getter, so the update names the subclass and not the
  // parent whose handler also ran.
  EXPECT_EQ(listener->updates().front(), event("rtm.activity_started", "Hytter", "TripScreen"));
}

TEST_F(TGAutoEventTrackingTest, WithoutADataLayerOnlyTheScreensOwnHandlersRun) {
  TGAutoEventTracking::setTGAutoEventMask(3);
  // The mask allows both events, so the missing data layer is the only thing that can hold the
  // pushes back.
  EXPECT_EQ(TGAutoEventTracking::TAGdataLayer(), nullptr);
  StandInController screen("Turer", trace);
  screen.endAppearance(true);
  screen.endDisappearance(true);
  EXPECT_EQ(trace, (std::vector<std::string>{"StandInController.viewDidAppear", "StandInController.viewDidDisappear"}));
  EXPECT_EQ(listener->count(), 0u);
}

TEST_F(TGAutoEventTrackingTest, APushThatRaisesStaysAwayFromTheScreen) {
  TGAutoEventTracking::setTGDataLayer(dataLayer);
  TGAutoEventTracking::setTGAutoEventMask(1);
  // This second listener throws on every push. The exception must be stopped before it leaves the
  // observer call, or it would surface in the screen's own appearance step.
  dataLayer->registerListener(
      std::make_shared<Recorder>([](const Dictionary&) { throw std::runtime_error("rule failed"); }));
  StandInController screen("Turer", trace);
  EXPECT_NO_THROW(screen.endAppearance(true));
  // The event is in the data layer even though a listener threw, so the failure does not undo the
  // update.
  EXPECT_EQ(dataLayer->get("event"), platform::Value("rtm.activity_started"));
}

TEST(TGAdIdAccessTest, WithoutAProviderAnswersNothing) {
  // With no provider set, the answers are plain defaults, an empty id and a false flag, and not an
  // error.
  EXPECT_EQ(TGAdIdAccess::retrieveId(), "");
  EXPECT_FALSE(TGAdIdAccess::retrieveTrackingFlag());
}
