/*
 * Plays mouse, touchpad and key input into a window through PointerInput and checks what the views
 * make of it. The fixture puts a zooming map over the upper half and a scrolling table below, and
 * builds the input on their window. Tests call the input as a platform event source would, let
 * time run with fingers->wait, then read scales, offsets, tap counts, text and the window's active
 * touches. Views and input live through a whole test, so the tests that loop over cases reset
 * scale and offsets before each one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/PointerInput.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/TableView.h"
#include "platform/ui/views/TextField.h"

using namespace platform;

namespace {

using viewtest::WindowTest;

// Names the view that the map scales. SetUp fills in content before it sets this as the delegate,
// so from then on the answer is not null.
class Zooming : public ScrollViewDelegate {
 public:
  std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override { return content; }
  std::shared_ptr<View> content;
};

class Rows : public TableViewDataSource {
 public:
  long tableViewNumberOfRowsInSection(TableView&, long) override { return 100; }
  // A cell taken from the reuse queue still carries the text of its former row, so the text is set
  // on old and new cells alike. With none to reuse, a cell is made under the same identifier that
  // the queue is asked for.
  TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& t, const IndexPath& path) override {
    auto cell = t.dequeueReusableCellWithIdentifier("Row");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "Row");
    cell->textLabel()->setText("Rad " + std::to_string(path.row));
    return cell;
  }
};

// A window with a zooming scroll view (a map) over its upper half and a
// table below it.
class PointerInputTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    map = std::make_shared<ScrollView>(Rect(0, 0, 320, 240));
    // Twice the map's size both ways: at scale 1 the offset can run from 0 to 320 across and 0 to
    // 240 down, and the cases start in the middle, at (160, 120).
    zooming->content = std::make_shared<View>(Rect(0, 0, 640, 480));
    map->addSubview(zooming->content);
    map->setContentSize({640, 480});
    map->setDelegate(zooming);
    // The cases end at scales from 0.8 to 2, well inside these limits, so a wrong factor is not
    // hidden by clamping.
    map->setMinimumZoomScale(0.5);
    map->setMaximumZoomScale(4);
    window->addSubview(map);
    table = std::make_shared<TableView>(Rect(0, 240, 320, 240));
    table->setDataSource(rows);
    window->addSubview(table);
    table->layoutIfNeeded();
    table->setContentOffset({0, 200});
    input = std::make_unique<PointerInput>(window);
  }
  void TearDown() override {
    // The input is built on the window, so it goes before the base class takes its own things
    // down.
    input.reset();
    WindowTest::TearDown();
  }
  // The content point under a window point of the map.
  Point contentAt(Point inWindow) {
    // Goes through the map's coordinates, where the offset counts, and then into the content,
    // where the scale counts. With offset (160, 120) and scale 1, window point (100, 120) is
    // content point (260, 240).
    Point p = map->convertPointFromView(inWindow, window.get());
    return zooming->content->convertPointFromView(p, map.get());
  }

  // The fixture holds the delegate and the data source itself, so they last for the whole test
  // whether or not the views own them.
  std::shared_ptr<Zooming> zooming = std::make_shared<Zooming>();
  std::shared_ptr<Rows> rows = std::make_shared<Rows>();
  std::shared_ptr<ScrollView> map;
  std::shared_ptr<TableView> table;
  std::unique_ptr<PointerInput> input;
};

TEST_F(PointerInputTest, WheelsAndTouchpadsZoomTheMapAndScrollTheTable) {
  struct Case {
    const char* input;
    std::function<void(PointerInput&)> play;
    double zoom;
    double tableOffset;
    // False for gestures made elsewhere than overMap: the loop measures the content at overMap,
    // which a zoom about another point is free to shift.
    bool keepsThePointFixed = true;
  };
  const Point overMap{100, 120}, overTable{160, 360};
  const std::vector<Case> cases = {
      {"a notch away over the map", [&](PointerInput& in) { in.wheel(overMap, 1); }, 1.25, 200},
      {"two notches away over the map", [&](PointerInput& in) { in.wheel(overMap, 2); }, 1.5625, 200},
      {"a notch towards the user over the map", [&](PointerInput& in) { in.wheel(overMap, -1); }, 0.8, 200},
      {"a notch away over the table", [&](PointerInput& in) { in.wheel(overTable, 1); }, 1, 160},
      {"three notches towards the user over the table", [&](PointerInput& in) { in.wheel(overTable, -3); }, 1, 320},
      {"a touchpad pinch over the map",
       [&](PointerInput& in) {
         in.pinchBegin(overMap);
         // The scale counts from the pinch's start and not from the last update: 1.2 and then 1.5
         // end at 1.5, not at 1.8.
         in.pinchUpdate(1.2);
         in.pinchUpdate(1.5);
         in.pinchEnd();
       },
       1.5, 200},
      {"a pinch near the map's edge",
       [&](PointerInput& in) {
         in.pinchBegin({10, 120});
         in.pinchUpdate(2);
         in.pinchEnd();
       },
       2, 200, false},
      {"a notch in the map's corner",
       [&](PointerInput& in) {
         // Only three points from two edges, yet the notch must still give its full factor of
         // 1.25.
         in.wheel({3, 3}, 1);
       },
       1.25, 200, false},
      {"a notch towards the user in the corner",
       [&](PointerInput& in) {
         // Three points above the table, whose offset must stay at 200 all the same.
         in.wheel({316, 237}, -1);
       },
       0.8, 200, false},
      {"a smooth scroll over the table",
       [&](PointerInput& in) {
         // These are steps that add up: 30 and 25 upwards take the table from 200 to 255.
         in.scroll(overTable, {0, -30});
         in.scroll(overTable, {0, -25});
         in.scrollEnd();
       },
       1, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    map->setZoomScale(1);
    // Set after the scale, since a zoom can move the offset too.
    map->setContentOffset({160, 120});
    table->setContentOffset({0, 200});
    const Point anchor = contentAt(overMap);
    c.play(*input);
    fingers->wait(1);  // nothing glides on
    EXPECT_NEAR(map->zoomScale(), c.zoom, 1e-6);
    EXPECT_NEAR(table->contentOffset().y, c.tableOffset, 1e-6);
    // A zoom by 1.25 has to bring the offset to (225, 180), as 260 * 1.25 - 100 and 240 * 1.25 -
    // 120, for the same content to stay under the pointer.
    if (c.zoom != 1 && c.keepsThePointFixed) {
      const Point after = contentAt(overMap);
      EXPECT_NEAR(after.x, anchor.x, 0.5);
      EXPECT_NEAR(after.y, anchor.y, 0.5);
    }
    EXPECT_TRUE(window->activeTouches().empty());
  }
}

// A button that no scroll view holds, over the map as a navigation bar's
// lies over a screen: wheels and touchpads over it neither tap it nor move
// the map under it, however far their fingers would go.
TEST_F(PointerInputTest, WheelsAndTouchpadsTapNoButtonOutsideWhatScrolls) {
  int upInside = 0;
  auto button = std::make_shared<Control>(Rect(200, 10, 44, 44));
  button->addAction([&](Control&) { ++upInside; }, kControlEventTouchUpInside);
  // Added to the window and not to the map, so it lies above the map without being part of what
  // the map scrolls.
  window->addSubview(button);
  const Point onButton{222, 32};
  const std::pair<const char*, std::function<void(PointerInput&)>> cases[] = {
      {"a notch away", [&](PointerInput& in) { in.wheel(onButton, 1); }},
      {"three notches towards the user", [&](PointerInput& in) { in.wheel(onButton, -3); }},
      {"a horizontal notch", [&](PointerInput& in) { in.wheel(onButton, 0, 1); }},
      {"a short smooth scroll",
       [&](PointerInput& in) {
         // So short a movement could pass for a tap, as could the pinch to 1.05 below.
         in.scroll(onButton, {0, -5});
         in.scrollEnd();
       }},
      {"a smooth scroll",
       [&](PointerInput& in) {
         in.scroll(onButton, {0, 30});
         in.scroll(onButton, {0, 25});
         in.scrollEnd();
       }},
      {"a touchpad pinch that hardly moves",
       [&](PointerInput& in) {
         in.pinchBegin(onButton);
         in.pinchUpdate(1.05);
         in.pinchEnd();
       }},
      {"a touchpad pinch",
       [&](PointerInput& in) {
         in.pinchBegin(onButton);
         in.pinchUpdate(1.5);
         in.pinchEnd();
       }},
  };
  for (const auto& [name, play] : cases) {
    SCOPED_TRACE(name);
    map->setZoomScale(1);
    map->setContentOffset({160, 120});
    play(*input);
    fingers->wait(1);
    // The count is not reset between cases, so it must stay at 0 through the whole loop.
    EXPECT_EQ(upInside, 0);
    EXPECT_DOUBLE_EQ(map->zoomScale(), 1);
    // The parentheses keep the macro from taking the comma inside the braces as one between its
    // arguments.
    EXPECT_EQ(map->contentOffset(), (Point{160, 120}));
    EXPECT_TRUE(window->activeTouches().empty());
  }
  // A click on it is a tap still.
  input->press(onButton);
  input->release(onButton);
  // Shows that the button does answer, so the zeros above mean something.
  EXPECT_EQ(upInside, 1);
}

TEST_F(PointerInputTest, ThePointerIsOneFingerAndLeavingTheWindowCancelsIt) {
  int upInside = 0, cancelled = 0;
  auto button = std::make_shared<Control>(Rect(100, 250, 120, 44));
  button->addAction([&](Control&) { ++upInside; }, kControlEventTouchUpInside);
  button->addAction([&](Control&) { ++cancelled; }, kControlEventTouchCancel);
  window->addSubview(button);

  input->move({160, 270});  // hovering touches nothing
  EXPECT_TRUE(window->activeTouches().empty());
  input->press({160, 270});
  input->move({165, 272});
  EXPECT_EQ(window->activeTouches().size(), 1U);
  input->release({165, 272});
  EXPECT_EQ(upInside, 1);

  input->press({160, 270});
  // Leaving while pressed ends the touch as a cancel: the tap count stays at 1 and the cancel
  // count goes to 1.
  input->leave();
  EXPECT_TRUE(window->activeTouches().empty());
  EXPECT_FALSE(input->isPressed());
  EXPECT_EQ(upInside, 1);
  EXPECT_EQ(cancelled, 1);
  input->release({160, 270});  // the button comes up outside: nothing more
  EXPECT_EQ(upInside, 1);

  // A drag with the pointer scrolls the table like a finger.
  input->press({160, 400});
  // The finger goes from 400 up to 350, and the table follows by all 50 points, from 200 to 250,
  // with nothing lost to recognizing the drag.
  input->move({160, 380});
  input->move({160, 350});
  input->release({160, 350});
  fingers->wait(1);
  EXPECT_NEAR(table->contentOffset().y, 250, 1e-6);
}

TEST_F(PointerInputTest, KeysGoToTheFirstResponder) {
  auto field = std::make_shared<TextField>(Rect(20, 250, 200, 30));
  window->addSubview(field);
  input->press({60, 265});
  input->release({60, 265});
  fingers->wait(0.1);
  // Asserted and not just expected, as the typing below means nothing without a focused field.
  ASSERT_TRUE(field->isFirstResponder());
  input->insertText("Gjendebx");
  // Takes away the x, so the u that follows completes the word.
  input->deleteBackward();
  input->insertText("u");
  EXPECT_EQ(field->text(), "Gjendebu");
}

}  // namespace
