/*
 * Tests the table view against a data source whose rows the tests change by hand. The usual path
 * is to change the rows, tell the table, and then compare each visible cell with the source.
 * Around this come a golden picture, pixel checks of the selection, taps, swipes and drags played
 * through the window, and counts of cells that show whether reuse works. The source writes its
 * callbacks to a trace, so that their order can be compared as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Switch.h"
#include "platform/ui/views/TableViewController.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using viewtest::golden;
using viewtest::WindowTest;

// The result is in the coordinates of the rectangle; for a row that is the table's, so callers
// convert it to the window before they tap.
Point mid(const Rect& r) { return {r.midX(), r.midY()}; }

// Rows as texts in sections; cells show them.
class Trips : public TableViewController {
 public:
  // The outer list holds the sections, the inner ones their rows. Tests change it directly and
  // must then tell the table.
  std::vector<std::vector<std::string>> rows{{"Besseggen", "Romsdalseggen"}, {"Preikestolen"}, {"Trolltunga"}};
  std::vector<std::string> trace;
  bool deletes = false;
  bool makesCellsAnew = false;  // never takes a cell back from reuse
  // Weak pointers, so that this list does not itself keep the cells alive; an expired entry is a
  // cell that has been freed.
  std::vector<std::weak_ptr<TableViewCell>> made;
  long sectionsAnswer = -2;  // below zero: the real count

  long numberOfSectionsInTableView(TableView&) override {
    // Answers from -1 up are passed on as they stand, so -1 hands the table a negative count.
    // Lower values, such as the initial -2, give the real number of sections.
    return sectionsAnswer >= -1 ? sectionsAnswer : static_cast<long>(rows.size());
  }
  long tableViewNumberOfRowsInSection(TableView&, long section) override {
    // A section past the end has no rows, which keeps the index in range.
    return section < static_cast<long>(rows.size()) ? static_cast<long>(rows[static_cast<size_t>(section)].size()) : 0;
  }
  TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& table, const IndexPath& p) override {
    static const TableViewCellStyle styles[] = {TableViewCellStyle::Default, TableViewCellStyle::Subtitle,
                                                TableViewCellStyle::Value1};
    // Each of the three styles has its own identifier, so a cell from reuse has the style its
    // section needs. Section 3 shares "row0" with section 0.
    const std::string id = "row" + std::to_string(p.section % 3);
    auto cell = makesCellsAnew ? nullptr : table.dequeueReusableCellWithIdentifier(id);
    if (!cell) {
      cell = std::make_shared<TableViewCell>(styles[p.section % 3], id);
      made.push_back(cell);
    }
    // A reused cell still holds the text of its former row, so the texts are written for new and
    // reused cells alike.
    cell->textLabel()->setText(rows[static_cast<size_t>(p.section)][static_cast<size_t>(p.row)]);
    // Not each style has a detail label, so it is checked before use.
    if (cell->detailTextLabel()) cell->detailTextLabel()->setText(p.section == 1 ? "Jotunheimen, 14 km" : "6 t");
    if (p.section == 0) cell->setAccessoryType(TableViewCellAccessoryType::DisclosureIndicator);
    return cell;
  }
  std::optional<std::string> tableViewTitleForHeaderInSection(TableView&, long section) override {
    // The headers cover three cases: section 0 has a title, section 1 a height of zero, and
    // section 2 a view of its own.
    if (section == 0) return "Turforslag:";
    return std::nullopt;
  }
  std::shared_ptr<View> tableViewViewForHeaderInSection(TableView&, long section) override {
    if (section != 2) return nullptr;
    auto header = std::make_shared<Label>();
    header->setText("  Verktøy:");
    header->setBackgroundColor(Color{0.97f, 0.84f, 0.86f, 1});
    return header;
  }
  std::optional<double> tableViewHeightForHeaderInSection(TableView&, long section) override {
    return section == 1 ? 0 : 28;
  }
  std::optional<double> tableViewHeightForRowAtIndexPath(TableView&, const IndexPath& p) override {
    return p.section == 1 ? 51 : 44;
  }
  void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& p) override {
    trace.push_back("select " + std::to_string(p.section) + "." + std::to_string(p.row));
  }
  void tableViewDidDeselectRowAtIndexPath(TableView&, const IndexPath& p) override {
    trace.push_back("deselect " + std::to_string(p.section) + "." + std::to_string(p.row));
  }
  bool implementsCommitEditingStyle() const override { return deletes; }
  void tableViewCommitEditingStyle(TableView& table, TableViewCellEditingStyle, const IndexPath& p) override {
    // The name is noted before the row is erased. The row leaves the source before the table hears
    // of it, as the table compares its new counts with the source.
    trace.push_back("delete " + rows[static_cast<size_t>(p.section)][static_cast<size_t>(p.row)]);
    auto& list = rows[static_cast<size_t>(p.section)];
    list.erase(list.begin() + p.row);
    table.deleteRowsAtIndexPaths({p}, TableViewRowAnimation::Automatic);
  }
  void scrollViewWillBeginDragging(ScrollView&) override { trace.emplace_back("drag"); }
  void scrollViewDidEndDragging(ScrollView&, bool decelerate) override {
    // The flag tells whether the table glides on after the finger lifts; if it does, "stopped"
    // follows later.
    trace.push_back(decelerate ? "end drag, gliding" : "end drag");
  }
  void scrollViewDidEndDecelerating(ScrollView&) override { trace.emplace_back("stopped"); }
};

// What the table shows matches the data source, row by row.
void expectRowsMatch(TableView& table, const Trips& trips) {
  // A failed assertion leaves this helper but not the test that called it. The count comes first,
  // because the loop uses the table's index paths as indexes into the rows.
  ASSERT_EQ(table.numberOfSections(), static_cast<long>(trips.rows.size()));
  for (const IndexPath& p : table.indexPathsForVisibleRows()) {
    auto cell = table.cellForRowAtIndexPath(p);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->textLabel()->text(), trips.rows[static_cast<size_t>(p.section)][static_cast<size_t>(p.row)]);
    // The cell must also lie where the table says the row is, which catches cells left behind by
    // an update.
    EXPECT_EQ(cell->frame(), table.rectForRowAtIndexPath(p));
  }
}

class TableViewTest : public WindowTest {
 protected:
  void show(const ViewControllerPtr& root) { window->setRootViewController(root); }
};

TEST_F(TableViewTest, ANavigationStackWithATableDrawsAsTheGoldenPicture) {
  window->setBackgroundColor(Color::white());
  auto trips = std::make_shared<Trips>();
  auto nav = std::make_shared<NavigationController>(trips);
  trips->setTitle("I nærheten");
  auto menu = std::make_shared<BarButtonItem>("\uE632", BarButtonItemStyle::Plain);
  // The title is a private use character, which ordinary fonts need not hold, so the item is given
  // the icon font.
  menu->setTitleTextAttributes({IconFont::font(20), Color::black()}, kControlStateNormal);
  auto toggle = std::make_shared<Switch>();
  toggle->setOn(true);
  trips->navigationItem().setLeftBarButtonItem(menu);
  trips->navigationItem().setRightBarButtonItems(
      {std::make_shared<BarButtonItem>(BarButtonSystemItem::Done), std::make_shared<BarButtonItem>(toggle)});
  show(nav);
  nav->navigationBar()->setTintColor(Color::white());
  nav->navigationBar()->setBarTintColor(Color{0, 0.25f, 0.45f, 1});
  nav->navigationBar()->setTitleTextAttributes(TextAttributes{Font::boldSystemFont(17), Color::white()});
  auto table = trips->tableView();
  auto footer = std::make_shared<Label>(Rect(0, 0, 320, 40));
  footer->setText("Dra opp for flere");
  footer->setTextAlignment(TextAlignment::Center);
  table->setTableFooterView(footer);
  table->reloadData();
  // Selected without animation, so that the picture shows the finished state.
  table->selectRowAtIndexPath(IndexPath{1, 0}, false, TableViewScrollPosition::None);
  table->layoutIfNeeded();
  // The footer takes up the last 40 points of the content.
  EXPECT_EQ(footer->frame(), Rect(0, table->contentSize().height - 40, 320, 40));
  // At rest the offset is negative: the content starts 64 points below the table's own top edge.
  EXPECT_EQ(table->contentOffset().y, -64);
  auto picture = window->snapshot();
  ASSERT_NE(picture, nullptr);
  EXPECT_TRUE(testsupport::matchesGolden(*picture, golden("navigation_table"), {.channel = 8, .pixels = 60}));
}

TEST_F(TableViewTest, UpdatesKeepTheRowsOnScreenInStepWithTheDataSource) {
  auto trips = std::make_shared<Trips>();
  show(trips);
  auto table = trips->tableView();
  expectRowsMatch(*table, *trips);
  // Cells made for the first display; the updates below are measured against this number.
  const size_t made = table->cellsCreated();

  // Between begin and end the source and the table are changed in pairs. Afterwards section 0 has
  // three rows, section 1 is empty but still there, and section 2 shows its new name.
  table->beginUpdates();
  trips->rows[0].insert(trips->rows[0].begin() + 1, "Galdhøpiggen");
  table->insertRowsAtIndexPaths({{0, 1}}, TableViewRowAnimation::Fade);
  trips->rows[1].erase(trips->rows[1].begin());
  table->deleteRowsAtIndexPaths({{1, 0}}, TableViewRowAnimation::Fade);
  trips->rows[2][0] = "Kjeragbolten";
  table->reloadRowsAtIndexPaths({{2, 0}}, TableViewRowAnimation::None);
  table->endUpdates();
  expectRowsMatch(*table, *trips);
  // The insert, the delete and the reload together may cost at most one new cell.
  EXPECT_LE(table->cellsCreated(), made + 1);  // the deleted row's cell went to reuse

  // The new section moves the others down: one row, three rows, none, one. Index 2, removed next,
  // is therefore the section emptied above.
  trips->rows.insert(trips->rows.begin(), {"Snøhetta"});
  table->insertSections({0}, TableViewRowAnimation::Automatic);
  expectRowsMatch(*table, *trips);
  trips->rows.erase(trips->rows.begin() + 2);
  table->deleteSections({2}, TableViewRowAnimation::Automatic);
  expectRowsMatch(*table, *trips);

  // Counts that do not add up reload the table; negative ones count as none.
  trips->rows[0].push_back("Uventet");
  // Section 0 had one row and now has two, while the table is told that one was deleted: 1 - 1 is
  // not 2, so the table has to read everything again.
  table->deleteRowsAtIndexPaths({{0, 0}}, TableViewRowAnimation::Automatic);
  expectRowsMatch(*table, *trips);
  // There is no section 9; the table must come through this with its rows still matching.
  table->insertRowsAtIndexPaths({{9, 9}}, TableViewRowAnimation::Automatic);
  expectRowsMatch(*table, *trips);
  // From here expectRowsMatch no longer fits, since the source's answer differs from the size of
  // rows.
  trips->sectionsAnswer = -1;
  table->reloadData();
  EXPECT_EQ(table->numberOfSections(), 0);
  EXPECT_TRUE(table->visibleCells().empty());
  // The form with an index path returns a cell even for an identifier nobody registered, unlike
  // the one without, whose null Trips checks for.
  EXPECT_EQ(table->dequeueReusableCellWithIdentifier("never", {0, 0})->reuseIdentifier(), "never");
}

TEST_F(TableViewTest, CellsMadeAnewAtEveryReloadAreNotAllKeptForReuse) {
  auto trips = std::make_shared<Trips>();
  trips->makesCellsAnew = true;
  show(trips);
  auto table = trips->tableView();
  // Counts the cells somebody still owns: on screen, or kept by the table for reuse.
  auto alive = [&] { return std::ranges::count_if(trips->made, [](const auto& cell) { return !cell.expired(); }); };
  for (int i = 0; i < 100; ++i) table->reloadData();
  // Taken after the first hundred reloads, when the pool has filled. The second hundred must leave
  // the count as it is.
  const auto kept = alive();
  for (int i = 0; i < 100; ++i) table->reloadData();
  expectRowsMatch(*table, *trips);
  // The rows on screen and a bounded pool, which more reloads do not grow.
  ASSERT_GE(trips->made.size(), 800u);
  EXPECT_EQ(alive(), kept);
  EXPECT_LT(kept, 200);
  // A source that takes its cells back still gets them.
  trips->makesCellsAnew = false;
  const size_t before = trips->made.size();
  for (int i = 0; i < 10; ++i) table->reloadData();
  expectRowsMatch(*table, *trips);
  // Not one new cell in ten reloads: each row was served from reuse.
  EXPECT_EQ(trips->made.size(), before);
}

// The grey of a selected row lies under the row's text, on a shown cell and on
// one selected before it is first laid out alike, and goes when deselected.
TEST_F(TableViewTest, ASelectedRowShowsGreyUnderItsText) {
  auto trips = std::make_shared<Trips>();
  show(trips);
  auto table = trips->tableView();
  // Takes a picture of the window and reads the row's pixels from it. Without a picture the
  // starting values come back, and they fail the checks below whether grey is expected or not.
  auto rowPixels = [&](const IndexPath& p) {
    auto picture = window->snapshot();
    const double scale = picture ? picture->scale() : 1;
    // Table coordinates are turned into window coordinates, and below into pixels by the scale of
    // the picture.
    const Rect row = table->convertRectToView(table->rectForRowAtIndexPath(p), window.get());
    struct Seen {
      int blank = 0;  // red of the row's right end, where no text is
      int darkest = 255;
    } seen;
    if (!picture) return seen;
    // Two points are left out at the top and the bottom, so that the edges next to other rows do
    // not count. A row of 51 points is read over 47.
    const int y0 = static_cast<int>((row.minY() + 2) * scale), y1 = static_cast<int>((row.maxY() - 2) * scale);
    seen.blank = picture->pixelAt(static_cast<int>(310 * scale), (y0 + y1) / 2).red;
    // The text stands in the left 200 points, and the lowest red found there shows whether it is
    // visible.
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < static_cast<int>(200 * scale); ++x)
        seen.darkest = std::min<int>(seen.darkest, picture->pixelAt(x, y).red);
    return seen;
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    bool grey;
  };
  const IndexPath shown{1, 0};
  // The cases run in this order on one table: the second takes away the selection the first one
  // made.
  const Case cases[] = {
      {"a shown row tapped",
       [&] { fingers->tap(table->convertPointToView(mid(table->rectForRowAtIndexPath(shown)), window.get())); }, true},
      {"deselected at once", [&] { table->deselectRowAtIndexPath(shown, false); }, false},
      {"selected before its cell is made",
       [&] {
         // After the reload the row is selected with no layout in between, so the selection comes
         // before the cell and has to be applied when the cell is made.
         table->reloadData();
         table->selectRowAtIndexPath(shown, false, TableViewScrollPosition::None);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    // Lets the tap and any animation finish before the pixels are read.
    fingers->wait(0.5);
    const auto seen = rowPixels(shown);
    // A selected row may read 211 to 223 and a plain one must be above 250, so the two ranges
    // cannot be confused.
    if (c.grey)
      EXPECT_NEAR(seen.blank, 217, 6);
    else
      EXPECT_GT(seen.blank, 250);
    EXPECT_LT(seen.darkest, 120);  // the text is drawn over the grey
  }
}

TEST_F(TableViewTest, TapsSelectSwipesDeleteAndDragsReportTheirPhases) {
  auto trips = std::make_shared<Trips>();
  // Makes the source say that it implements deletion, which the swipe below depends on.
  trips->deletes = true;
  show(trips);
  auto table = trips->tableView();
  // Works out the place at each call, since scrolling and deletions move the rows in the window.
  auto center = [&](IndexPath p) {
    return table->convertPointToView(mid(table->rectForRowAtIndexPath(p)), window.get());
  };
  fingers->tap(center({0, 1}));
  fingers->tap(center({1, 0}));
  // One row is selected at a time: the second tap first reports the old row as deselected, then
  // the new one as selected.
  EXPECT_EQ(trips->trace, (std::vector<std::string>{"select 0.1", "deselect 0.1", "select 1.0"}));
  EXPECT_TRUE(table->cellForRowAtIndexPath({1, 0})->isSelected());
  table->deselectRowAtIndexPath({1, 0}, true);
  EXPECT_FALSE(table->indexPathForSelectedRow());
  trips->trace.clear();

  // A leftward swipe shows the delete button ("Slett", as the system's other
  // texts are Norwegian); tapping it commits the deletion.
  const Point row = center({0, 0});
  // Kept to show below that the sideways drag did not also scroll the table.
  const double offset = table->contentOffset().y;
  fingers->drag(row, {row.x - 120, row.y}, 0.2);
  auto cell = table->cellForRowAtIndexPath({0, 0});
  ASSERT_TRUE(cell->showingDeleteConfirmation());
  const auto subviews = cell->subviews();
  const auto button = std::find_if(subviews.begin(), subviews.end(),
                                   [](const auto& v) { return std::dynamic_pointer_cast<Button>(v) != nullptr; });
  ASSERT_NE(button, subviews.end());
  EXPECT_EQ(std::dynamic_pointer_cast<Button>(*button)->titleForState(kControlStateNormal), "Slett");
  EXPECT_EQ(table->contentOffset().y, offset);  // the table did not scroll
  // The right end of the swiped row, where the button is. The trace then holds the deletion alone,
  // so the tap did not select the row as well.
  fingers->tap({300, row.y});
  EXPECT_EQ(trips->trace, (std::vector<std::string>{"delete Besseggen"}));
  expectRowsMatch(*table, *trips);
  trips->trace.clear();

  // Forty rows of 44 points are 1760 points, far more than the screen, so there is something to
  // scroll.
  trips->rows[2].assign(40, "Rad");
  table->reloadData();
  // 300 points in a tenth of a second is fast enough for the table to glide on after the finger
  // lifts.
  fingers->drag({160, 400}, {160, 100}, 0.1);
  // Long enough for the glide to end, so that "stopped" is the last entry.
  fingers->wait(5);
  // Checked first, because the next lines index into the trace.
  ASSERT_GE(trips->trace.size(), 3U);
  EXPECT_EQ(trips->trace.front(), "drag");
  EXPECT_EQ(trips->trace[1], "end drag, gliding");
  EXPECT_EQ(trips->trace.back(), "stopped");
  expectRowsMatch(*table, *trips);
  table->scrollToRowAtIndexPath({2, 39}, TableViewScrollPosition::Bottom, false);
  ASSERT_NE(table->cellForRowAtIndexPath({2, 39}), nullptr);
  // Bottom alignment: the end of the last row meets the lower edge of the visible part exactly.
  EXPECT_EQ(table->rectForRowAtIndexPath({2, 39}).maxY(), table->contentOffset().y + table->bounds().height());
}

// A cell that follows a finger sideways with its own touches.
class SlidingCell : public TableViewCell {
 public:
  using TableViewCell::TableViewCell;
  void touchesBegan(const TouchSet& touches, const Event&) override {
    // Measured in the cell, which stays in place while its content view moves, so later points can
    // be compared with this one.
    start = (*touches.begin())->locationInView(this).x;
  }
  void touchesMoved(const TouchSet& touches, const Event&) override {
    const double x = (*touches.begin())->locationInView(this).x;
    // The wanted position is the way moved, at most 0, so a move to the right stays at the edge.
    // The present position is subtracted because offsetBy shifts from there: with a way of -80 and
    // the content at -30 it shifts by -50.
    contentView()->setFrame(
        contentView()->frame().offsetBy(std::min(0.0, x - start) - contentView()->frame().minX(), 0));
    ++moves;
  }
  // The content stays where the finger left it. None of these overrides calls the base class, so
  // the touches do not reach its own handling.
  void touchesEnded(const TouchSet&, const Event&) override { ended = true; }
  double start = 0;
  int moves = 0;
  bool ended = false;
};

class Slides : public TableViewController {
 public:
  long tableViewNumberOfRowsInSection(TableView&, long) override { return 30; }
  TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& t, const IndexPath&) override {
    // Used without a null check: the test registers a factory for "slide" before the table is
    // shown.
    auto cell = t.dequeueReusableCellWithIdentifier("slide", {});
    cell->textLabel()->setText("Hytte");
    return cell;
  }
};

TEST_F(TableViewTest, CellsTakeRawTouchesAndComeBackFromReuse) {
  auto slides = std::make_shared<Slides>();
  auto table = slides->tableView();
  table->registerCellFactory([] { return std::make_shared<SlidingCell>(TableViewCellStyle::Default, "slide"); },
                             "slide");
  show(slides);
  // The cast gives null if the table made a plain cell instead of using the factory.
  auto cell = std::dynamic_pointer_cast<SlidingCell>(table->cellForRowAtIndexPath({0, 3}));
  ASSERT_NE(cell, nullptr);
  const Point at = table->convertPointToView(mid(table->rectForRowAtIndexPath({0, 3})), window.get());
  fingers->drag(at, {at.x - 80, at.y}, 0.2);
  // Several moves must arrive, so the cell follows the drag on its way and does not just jump at
  // the end.
  EXPECT_GT(cell->moves, 3);
  EXPECT_TRUE(cell->ended);
  EXPECT_NEAR(cell->contentView()->frame().minX(), -80, 1);
  // A cell that handles its touches itself is not selected by them.
  EXPECT_FALSE(table->indexPathForSelectedRow());

  const size_t made = table->cellsCreated();
  // There are 30 rows, but cells are made only for those near the screen.
  EXPECT_LE(made, 12U);
  // Each round goes to the last row and back, so the cells in view have to change their rows. The
  // layout after each jump makes the table fill that position before the next jump.
  for (int i = 0; i < 3; ++i) {
    table->scrollToRowAtIndexPath({0, 29}, TableViewScrollPosition::Bottom, false);
    table->layoutIfNeeded();
    table->scrollToRowAtIndexPath({0, 0}, TableViewScrollPosition::Top, false);
    table->layoutIfNeeded();
  }
  // Six jumps may add two cells at most; the rest must come back from reuse.
  EXPECT_LE(table->cellsCreated(), made + 2);
}

}  // namespace
