/*
 * Drives a pull-up list footer through its states by hand and checks what it does. No real list
 * scrolls: the tests pass the scroll numbers straight to scrolled and endedDragging, and the
 * footer asks a small delegate whether loading is on and what the next radius is. The delegate's
 * fields are the knobs and the counter, so a test sets the starting state and those fields first,
 * calls the footer, then reads the state, the labels or the arrow. The state numbers are 0 for
 * pulling, 1 for normal, 2 for loading and 3 for the largest radius reached.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "app/screens/PRRefreshTableHeaderView.h"
#include "app/tests/ScreensTestSupport.h"
#include "platform/layers/Animation.h"
#include "platform/system/UserDefaults.h"

using namespace platform;

namespace {

// A delegate whose answers are plain fields, so a table row can change them between two calls to
// the footer.
class Source : public PRRefreshTableHeaderDelegate {
 public:
  void pullRefreshTableHeaderDidTriggerRefresh(PRRefreshTableHeaderView& view) override {
    ++triggered;
    // Changes the state from inside the callback, while endedDragging is still running. That lets
    // a test see that the footer does not put its loading state over the one the delegate chose.
    if (maxOnTrigger) view.setState(PRRefreshTableHeaderView::kMaxReached);
  }
  bool pullRefreshTableHeaderDataSourceIsLoading(PRRefreshTableHeaderView&) override { return loading; }
  std::optional<unsigned long> pullRefreshTableHeaderDataSourceNextUpdate(PRRefreshTableHeaderView&) override {
    return next;
  }
  int triggered = 0;
  bool loading = false;
  bool maxOnTrigger = false;
  // The value 30 gives the second line "Neste radius: 30 km"; nullopt means that there is no next
  // radius to show.
  std::optional<unsigned long> next = 30;
};

class RefreshFooterTest : public screenstest::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    footer = PRRefreshTableHeaderView::create(Rect{0, 0, 320, 65});
    // The fixture holds source for the whole test, so the footer's questions reach a live object
    // however the footer itself refers to it.
    footer->setDelegate(source);
    footer->refreshLastFetchDistance(10);
    root->view()->addSubview(footer);
  }
  void TearDown() override {
    // Lets go of the fixture's own reference while the window, the clock and the home still exist;
    // the base class takes those down next.
    footer.reset();
    ScreenTest::TearDown();
  }
  // A label without a text and one with an empty text both read as "" here, so these helpers
  // cannot tell the two apart.
  std::string status() const { return footer->statusLabel()->text().value_or(""); }
  std::string second() const { return footer->lastUpdatedLabel()->text().value_or(""); }

  std::shared_ptr<Source> source = std::make_shared<Source>();
  std::shared_ptr<PRRefreshTableHeaderView> footer;
};

// A list 400 high over 1000 of content: the release point is at y 660.
constexpr double kH = 400, kContent = 1000;

// Scrolling changes the state only strictly beyond the release point: 660 + 400 is exactly 1000 +
// 60 and stays normal, while 661 begins pulling. The way back is strict too, so at exactly 60 past
// both states hold and the footer cannot flicker between them.
TEST_F(RefreshFooterTest, DraggingAroundTheReleasePoint) {
  struct Case {
    const char* what;
    int from;
    bool loading, dragging;
    double y;
    int to;
  };
  const std::vector<Case> cases = {
      {"normal, exactly 60 past: not yet", 1, false, true, 660, 1},
      {"normal, 61 past: pulling", 1, false, true, 661, 0},
      {"normal, 61 past but not dragging", 1, false, false, 661, 1},
      {"normal, 61 past while loading", 1, true, true, 661, 1},
      {"pulling, back to 59 past: normal", 0, false, true, 659, 1},
      {"pulling, exactly 60 past: stays", 0, false, true, 660, 0},
      {"pulling, at the top (y 0): stays", 0, false, true, 0, 0},
      {"pulling, back while loading: stays", 0, true, true, 659, 0},
      {"loading: nothing", 2, false, true, 700, 2},
      {"maximum reached: nothing", 3, false, true, 700, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row sets its own starting state, so no row depends on where the one before it ended.
    footer->setState(c.from);
    source->loading = c.loading;
    footer->scrolled({kH, c.y, kContent, c.dragging});
    EXPECT_EQ(footer->state(), c.to);
  }
}

// Letting go counts from exactly 60 past, where scrolling needs more than 60. The first row
// therefore triggers at 660, and the footer goes on to loading, state 2. At the largest radius the
// delegate is still told, but the state remains 3.
TEST_F(RefreshFooterTest, LettingGoAtTheReleasePoint) {
  struct Case {
    const char* what;
    int from;
    bool loading, maxOnTrigger;
    double y;
    int triggered, to;
  };
  const std::vector<Case> cases = {
      {"exactly 60 past", 0, false, false, 660, 1, 2},
      {"59 past", 1, false, false, 659, 0, 1},
      {"while loading", 0, true, false, 700, 0, 0},
      {"the delegate finds the largest radius", 0, false, true, 700, 1, 3},
      {"at the largest radius", 3, false, false, 700, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    footer->setState(c.from);
    // The counter adds up over calls, so it goes back to zero before each row.
    source->triggered = 0;
    source->loading = c.loading;
    source->maxOnTrigger = c.maxOnTrigger;
    footer->endedDragging({kH, c.y, kContent, true});
    EXPECT_EQ(source->triggered, c.triggered);
    EXPECT_EQ(footer->state(), c.to);
  }
  // The end of loading: back to normal, except at the largest radius.
  footer->setState(2);
  footer->pullRefreshScrollViewDataSourceDidFinishedLoading(*std::make_shared<ScrollView>());
  EXPECT_EQ(footer->state(), 1);
  footer->setState(3);
  footer->pullRefreshScrollViewDataSourceDidFinishedLoading(*std::make_shared<ScrollView>());
  EXPECT_EQ(footer->state(), 3);
}

// Three rows and the footer (218) in a list 568 high under a bar of 64: it
// rests at y -64, and its release point lies 60 further, at y -4.
TEST_F(RefreshFooterTest, AShortListIsPulledUpFromWhereItRests) {
  constexpr double kShortH = 568, kShortContent = 218, kBar = 64;
  struct Case {
    const char* what;
    int from;
    double y;
    int to;
    int triggered;  // on letting go there
  };
  const std::vector<Case> cases = {
      {"at rest", 1, -64, 1, 0},
      {"pulled down", 1, -120, 1, 0},
      {"59 past its rest", 1, -5, 1, 0},
      {"exactly 60 past", 1, -4, 1, 1},
      {"61 past", 1, -3, 0, 1},
      {"pulling, back to 59 past", 0, -5, 1, 0},
      {"pulling, back to rest", 0, -64, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    footer->setState(c.from);
    source->triggered = 0;
    const PRRefreshTableHeaderView::ScrollMetrics m{kShortH, c.y, kShortContent, true, kBar, 0};
    // The same metrics serve both calls, as when a finger lifts where it last moved. At y -4
    // scrolling leaves the state at 1, yet letting go triggers; at -3 both take effect.
    footer->scrolled(m);
    EXPECT_EQ(footer->state(), c.to);
    footer->endedDragging(m);
    EXPECT_EQ(source->triggered, c.triggered);
  }
}

TEST_F(RefreshFooterTest, EachStateShowsItsTextsArrowAndSpinner) {
  struct Case {
    int state;
    std::string status, second;
    bool arrowHidden, spinning;
  };
  const std::vector<Case> cases = {
      {1, "Dra opp for å hente flere...", "Neste radius: 30 km", false, false},
      {0, "Slipp for å hente ned flere...", "Neste radius: 30 km", false, false},
      {2, "Laster...", "Neste radius: 30 km", true, true},
      {3, "Kan ikke hente flere", "Maksimal radius er nådd", true, false},
      {7, "Kan ikke hente flere", "Maksimal radius er nådd", true, false},  // stored, nothing shown
  };
  // The order of the rows matters: state 7 changes no text, arrow or spinner, so its row expects
  // what state 3 left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    footer->setState(c.state);
    EXPECT_EQ(footer->state(), c.state);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(second(), c.second);
    EXPECT_EQ(footer->arrowImage()->isHidden(), c.arrowHidden);
    EXPECT_EQ(footer->activityView()->isAnimating(), c.spinning);
  }
  // The largest-radius text was shown last but is not what is stored; the key keeps the line that
  // named a radius.
  EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("PRRefreshTableView_LastRefresh"),
            "Neste radius: 30 km");
}

TEST_F(RefreshFooterTest, TheArrowTurnsInATransactionBackOnlyFromPulling) {
  // Commits what SetUp changed, so that the turn below belongs to a new transaction.
  platform::Transaction::flush();
  footer->setState(0);
  auto turn = footer->arrowImage()->animationForKey("transform");
  ASSERT_NE(turn, nullptr);
  EXPECT_DOUBLE_EQ(turn->duration(), 0.18);
  // The transform reads as its final value at once, half a turn about the z axis, although the
  // animation towards it has only begun.
  EXPECT_EQ(footer->arrowImage()->transform(), Transform3D::rotation(std::numbers::pi, 0, 0, 1));
  // Waiting 0.3 outlasts the animation of 0.18, so an animation found later under the same key
  // must be a new one.
  fingers->wait(0.3);
  footer->setState(1);
  EXPECT_NE(footer->arrowImage()->animationForKey("transform"), nullptr);
  EXPECT_EQ(footer->arrowImage()->transform(), Transform3D::identity());
  fingers->wait(0.3);
  footer->setState(2);
  footer->setState(1);
  // From loading back to normal the arrow gets no animation; only the way back from pulling adds
  // one.
  EXPECT_EQ(footer->arrowImage()->animationForKey("transform"), nullptr);
}

TEST_F(RefreshFooterTest, WithoutANextRadiusTheSecondLineIsEmptyAndNothingIsStored) {
  (void)UserDefaults::standardUserDefaults()->setObject(Value(), "PRRefreshTableView_LastRefresh");
  // SetUp ran the footer while next was still 30, so the key is emptied above. A string left from
  // then would otherwise break the last check, which is about what setState(1) writes.
  source->next = std::nullopt;
  footer->setState(1);
  EXPECT_EQ(second(), "");
  EXPECT_EQ(UserDefaults::standardUserDefaults()->stringForKey("PRRefreshTableView_LastRefresh"), std::nullopt);
}

}  // namespace
