/*
 * Drives one nearby cell with simulated fingers and checks how it answers taps, slides and
 * cancelled touches. The fixture puts a 320-point-wide row at y = 100 and holds both the cell and
 * its delegate, which turns callbacks into words in a log. Tests touch the row, wait for the snap,
 * then compare the log, the open state, the front's offset and the button's opacity. The log grows
 * until it is cleared, so openCell() drops the words that opening leaves behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/screens/ORXNearbyCell.h"
#include "app/tests/ScreensTestSupport.h"

using namespace platform;

namespace {

class Recorder : public ORXNearbyCellDelegate {
 public:
  void didSelectCell(ORXNearbyCell&) override { log += "select "; }
  void didStartSlidingCell(ORXNearbyCell&) override {
    // Logged only while no slide is under way, so repeated start callbacks within one slide leave
    // a single word; the end callback rearms it.
    if (!sliding) log += "start ";
    sliding = true;
  }
  void didEndSlidingCell(ORXNearbyCell&) override {
    log += "end ";
    sliding = false;
  }
  void buttonClickedInCell(ORXNearbyCell&) override { log += "button "; }
  std::string log;
  bool sliding = false;
};

class NearbyCellTest : public screenstest::ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    auto poi = std::make_shared<ORXCoreObject>();
    poi->setTitle("Gjendebu");
    poi->setCategory(1000);
    cell = std::make_shared<ORXNearbyCell>();
    cell->setFrame({0, kTop, 320, 51});
    cell->setPoi(poi);
    cell->setDelegate(recorder);
    root->view()->addSubview(cell);
    fingers->wait(0.05);
  }
  void TearDown() override {
    cell.reset();
    ScreenTest::TearDown();
  }
  double frontX() const { return cell->foregroundView()->frame().origin.x; }
  // A drag along the row, lifted moving, then the snap.
  void slide(double fromX, double toX) {
    fingers->drag({fromX, kTop + 25}, {toX, kTop + 25}, 0.2);
    // Outlasts the snap, which the interaction test sees finished within 0.15 s of the lift.
    fingers->wait(0.3);
  }
  void openCell() {
    slide(250, 130);
    ASSERT_TRUE(cell->isOpen());
    recorder->log.clear();
  }

  static constexpr double kTop = 100;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<ORXNearbyCell> cell;
};

TEST_F(NearbyCellTest, SlidesSnapOpenOrClosed) {
  struct Case {
    const char* what;
    bool startOpen;
    double fromX, toX;
    bool open;
    const char* log;
  };
  // A drag from the right half loses 30 points, one from the left half gains them: 200 to 120
  // gives -80 + 30 = -50, short of the 80-point button, while 100 to 40 gives -60 - 30 = -90 and
  // opens.
  const std::vector<Case> cases = {
      {"29 points: a tap", false, 200, 171, false, "select end "},
      {"30 points in the right half: at the edge of the dead zone", false, 200, 170, false, "start end "},
      {"31 points: the front moves a point, then closes", false, 200, 169, false, "start end "},
      {"short of the button", false, 200, 120, false, "start end "},
      {"the button's width and more", false, 250, 130, true, "start end "},
      {"from the left half the margin adds", false, 100, 40, true, "start end "},
      {"right on a closed cell", false, 100, 200, false, "start end "},
      {"right on an open cell", true, 100, 200, false, "start end "},
      {"left again on an open cell", true, 200, 150, true, "start end "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.startOpen) openCell();
    slide(c.fromX, c.toX);
    EXPECT_EQ(cell->isOpen(), c.open);
    EXPECT_EQ(frontX(), c.open ? -ORXNearbyCell::kButtonWidth : 0);
    EXPECT_EQ(cell->moreButton()->alpha(), c.open ? 1.0 : 0.0);
    EXPECT_TRUE(cell->isUserInteractionEnabled());
    EXPECT_EQ(recorder->log, c.log);
    if (cell->isOpen()) {
      // The cases share one cell, so it must be closed again, and the log cleared only after that
      // snap.
      cell->close();
      fingers->wait(0.2);
    }
    recorder->log.clear();
  }
}

TEST_F(NearbyCellTest, TheFrontFollowsTheFingerAndTheButtonTheFront) {
  fingers->down(1, {250, kTop + 25});
  fingers->move(1, {225, kTop + 25});  // within the dead zone
  EXPECT_EQ(frontX(), 0);
  EXPECT_EQ(recorder->log, "");
  fingers->move(1, {200, kTop + 25});  // -50 + 30
  EXPECT_EQ(frontX(), -20);
  EXPECT_EQ(cell->moreButton()->alpha(), 0);  // from where the front was
  fingers->move(1, {190, kTop + 25});
  EXPECT_EQ(frontX(), -30);
  // The front stood at -20 before this move, hence 20 of the 80 points.
  EXPECT_DOUBLE_EQ(cell->moreButton()->alpha(), 20.0 / 80);
  fingers->move(1, {300, kTop + 25});  // never right of its place
  EXPECT_EQ(frontX(), 0);
  fingers->up(1);
  fingers->wait(0.2);
  EXPECT_EQ(recorder->log, "start end ");
}

TEST_F(NearbyCellTest, SlidingTurnsInteractionOffForTheSnap) {
  fingers->drag({250, kTop + 25}, {130, kTop + 25}, 0.2);
  EXPECT_FALSE(cell->isUserInteractionEnabled());
  fingers->wait(0.05);
  // The open state changes when the snap ends, not at the lift: still closed after 0.05 s, open by
  // 0.15 s.
  EXPECT_FALSE(cell->isOpen());
  fingers->wait(0.1);
  EXPECT_TRUE(cell->isOpen());
  EXPECT_TRUE(cell->isUserInteractionEnabled());
}

TEST_F(NearbyCellTest, AnOpenCellTakesNoTapNorSelection) {
  openCell();
  fingers->tap({60, kTop + 25});
  fingers->wait(0.2);
  EXPECT_TRUE(cell->isOpen());
  // The lift still reports an end, but no selection comes before it.
  EXPECT_EQ(recorder->log, "end ");
  cell->setSelected(true, false);
  EXPECT_FALSE(cell->isSelected());
}

TEST_F(NearbyCellTest, TheUncoveredButtonClosesAndTellsTheDelegate) {
  openCell();
  fingers->tap({290, kTop + 25});
  fingers->wait(0.2);
  EXPECT_FALSE(cell->isOpen());
  EXPECT_EQ(recorder->log, "button end ");
}

TEST_F(NearbyCellTest, ACancelledTouchCloses) {
  openCell();
  fingers->down(1, {200, kTop + 25});
  // Lifted normally, this same drag leaves an open cell open; the cancel closes it wherever the
  // front is.
  fingers->move(1, {150, kTop + 25});
  fingers->cancel(1);
  fingers->wait(0.2);
  EXPECT_FALSE(cell->isOpen());
  EXPECT_EQ(frontX(), 0);
  EXPECT_EQ(recorder->log, "start end ");
}

}  // namespace
