/*
 * Checks the cells of the app's lists: the icon, colour and size an object's category gives, the
 * texts and their layout, and the loading icon. A table cell observes the "downloaded" value of
 * the object it shows and turns that into a glyph and a spin. The observing must end when the cell
 * is reused, given another object or destroyed, and several tests look at the object's side to
 * prove it. Search and section cells hold plain texts, and the last test draws a small list with
 * mixed cells.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/ORXSearchCell.h"
#include "app/screens/ORXSectionCell.h"
#include "app/screens/ORXTableCell.h"
#include "app/tests/ScreensTestSupport.h"
#include "guide/Constants.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/IconFont.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

// Empty optionals are passed on as they are, so a case can have no category or no difficulty. The
// default state 0 means not saved, with an empty loading icon.
std::shared_ptr<ORXCoreObject> object(std::optional<long> category, std::optional<long> difficulty = std::nullopt,
                                      int downloaded = 0) {
  auto poi = std::make_shared<ORXCoreObject>();
  poi->setTitle("Gjendebu");
  poi->setCategory(category);
  poi->setDifficulty(difficulty);
  poi->setDownloaded(downloaded);
  return poi;
}

// 0 stands for "no glyph" in the tables of cases and gives an empty string.
std::string glyphText(char32_t codePoint) { return codePoint ? IconFont::character(codePoint) : ""; }

// The loading icon's turn, in quarter turns.
double quarterTurns(const View& icon) {
  // The presentation layer has the angle on screen in the middle of a turn. A quarter turn has a =
  // 0 and b = 1, so atan2 gives pi / 2 and the result is 1. Results lie between -2 and 2, so a
  // half turn may come out with either sign.
  const AffineTransform t = icon.layer()->presentationLayer()->affineTransform();
  return std::atan2(t.b, t.a) / (std::numbers::pi / 2);
}

class ListCellsTest : public screenstest::ScreenTest {};

TEST_F(ListCellsTest, CategoriesGiveGlyphColourAndSize) {
  const Color clear = Color::clear();
  struct Case {
    std::optional<long> category;
    std::optional<long> difficulty;
    char32_t glyph;
    Color color;
    double size;
  };
  // Outside the cabin range the difficulties 1 to 4 choose the colour and others give clear. From
  // 1000 to 1011 the category alone decides, so 1000 with difficulty 1 is still cabin red. Above
  // that there is neither glyph nor colour, whatever the difficulty. The smaller size 15.5 goes
  // with the range 1000 to 1011, except for 1009 and 1011.
  const std::vector<Case> cases = {
      {0, 1, 0xE62B, Constants::COLOR_EASY(), 17},
      {1, 3, 0xE606, Constants::COLOR_DEMANDING(), 17},
      {2, 2, 0xE607, Constants::COLOR_MEDIUM(), 17},
      {3, 4, 0xE608, Constants::COLOR_EXPERT(), 17},
      {4, 0, 0xE609, clear, 17},
      {5, 5, 0xE60B, clear, 17},
      {6, -1, 0xE60A, clear, 17},
      {7, 1, 0, Constants::COLOR_EASY(), 17},
      {22, 2, 0, Constants::COLOR_MEDIUM(), 17},
      {999, 4, 0, Constants::COLOR_EXPERT(), 17},
      {-3, 3, 0, Constants::COLOR_DEMANDING(), 17},
      {1000, 1, 0xE600, Constants::COLOR_CABIN_RED(), 15.5},
      {1001, std::nullopt, 0xE601, Constants::COLOR_CABIN_RED(), 15.5},
      {1002, std::nullopt, 0xE602, Constants::COLOR_CABIN_RED(), 15.5},
      {1003, std::nullopt, 0xE600, Constants::COLOR_CABIN_RED(), 15.5},
      {1004, std::nullopt, 0xE600, Constants::COLOR_CABIN_BLUE(), 15.5},
      {1005, std::nullopt, 0xE601, Constants::COLOR_CABIN_BLUE(), 15.5},
      {1006, std::nullopt, 0xE602, Constants::COLOR_CABIN_BLUE(), 15.5},
      {1007, std::nullopt, 0xE600, Constants::COLOR_CABIN_BLUE(), 15.5},
      {1008, std::nullopt, 0xE604, Constants::COLOR_CABIN_BLUE(), 15.5},
      {1009, std::nullopt, 0xE605, Constants::COLOR_CABIN_BLUE(), 17},
      {1010, std::nullopt, 0xE604, Constants::COLOR_CABIN_RED(), 15.5},
      {1011, std::nullopt, 0xE605, Constants::COLOR_CABIN_RED(), 17},
      {1012, 1, 0, clear, 17},
      {1L << 40, 2, 0, clear, 17},
      {std::nullopt, 2, 0xE62B, Constants::COLOR_MEDIUM(), 17},  // no category reads as 0
  };
  for (const Case& c : cases) {
    // -999999 marks the case without a category in a failure message; no case uses it as a real
    // one.
    SCOPED_TRACE(c.category.value_or(-999999));
    auto poi = object(c.category, c.difficulty);
    EXPECT_EQ(ORXTableCell::iconString(*poi), glyphText(c.glyph));
    EXPECT_EQ(ORXTableCell::iconColor(*poi), c.color);
    EXPECT_EQ(ORXTableCell::iconSize(*poi), c.size);
  }
}

TEST_F(ListCellsTest, ACellShowsItsObject) {
  auto poi = object(1, 3);
  poi->setDirection("NØ");
  poi->setDistance(2500);
  auto cell = std::make_shared<ORXTableCell>();
  cell->setPoi(poi);
  // The cell puts the title in capitals; the object's own title stays "Gjendebu".
  EXPECT_EQ(cell->titleLabel()->text(), "GJENDEBU");
  EXPECT_EQ(cell->subtitleLabel()->text(), poi->descriptionText());
  // 2500 metres are shown as kilometres with one decimal.
  EXPECT_EQ(cell->distanceLabel()->text(), "2.5 km");
  EXPECT_EQ(cell->directionLabel()->text(), "NØ");
  EXPECT_EQ(cell->disclosureIcon()->attributedText()->string(), IconFont::character(0xE626));
  const auto& type = *cell->typeIcon()->attributedText();
  EXPECT_EQ(type.string(), IconFont::character(0xE606));
  EXPECT_EQ(type.runs()[0].attributes.color, Constants::COLOR_DEMANDING());
  EXPECT_EQ(type.runs()[0].attributes.font, IconFont::font(17));
  EXPECT_TRUE(cell->isObserving());

  cell->prepareForReuse();
  EXPECT_FALSE(cell->isObserving());
  // Looks at the object as well as the cell's own flag, since an observer left behind would still
  // be called after the cell was reused.
  EXPECT_FALSE(poi->observers().hasObservers("downloaded"));
  for (const auto& label : {cell->titleLabel(), cell->subtitleLabel(), cell->distanceLabel(), cell->typeIcon(),
                            cell->directionLabel(), cell->loadingIcon()})
    EXPECT_EQ(label->text().value_or(""), "");
}

TEST_F(ListCellsTest, ThreeLinesFitTheListsRowOneAboveTheOther) {
  // The nearby and saved lists' rows are 51 points high; each line of text
  // must hold its font's line and stay above the row's separator.
  auto poi = object(1, 3);
  poi->setDirection("NØ");
  poi->setDistance(2500);
  auto cell = std::make_shared<ORXTableCell>();
  cell->setPoi(poi);
  // The cell is in no window, so its size is set and its layout run by hand before frames are
  // read.
  cell->setFrame({0, 0, 320, 51});
  cell->layoutIfNeeded();
  double previousBottom = 0;
  for (const auto& label : {cell->titleLabel(), cell->subtitleLabel(), cell->distanceLabel()}) {
    const Rect frame = label->frame();
    SCOPED_TRACE(label->text().value_or(""));
    EXPECT_GE(frame.height(), sizeWithFont(label->text().value_or(""), label->font()).height);
    // Each label has to start at or below the end of the one before; the first is measured against
    // the cell's top, 0.
    EXPECT_GE(frame.minY(), previousBottom);
    // The text has to end by 49, which leaves two points at the bottom of the row.
    EXPECT_LE(frame.maxY(), 51 - 2);
    previousBottom = frame.maxY();
  }
  // The direction stands on the third line beside the distance, so it is compared with that label
  // and not stacked in the loop.
  EXPECT_EQ(cell->directionLabel()->frame().minY(), cell->distanceLabel()->frame().minY());
  for (const auto& icon : {cell->typeIcon(), cell->loadingIcon(), cell->disclosureIcon()})
    EXPECT_NEAR(icon->frame().midY(), 51 / 2.0, 1);
}

TEST_F(ListCellsTest, TheLoadingIconFollowsTheObjectItShows) {
  auto first = object(1002);
  auto cell = std::make_shared<ORXTableCell>();
  cell->setPoi(first);
  struct Case {
    int downloaded;
    char32_t glyph;
    bool spinning;
  };
  // The order matters, as each state starts from the icon the last one left. 7 keeps the glyph of
  // 1, -5 acts like -1, 0 clears the icon and stops the spin, and the final 1 shows that the glyph
  // comes back.
  const Case cases[] = {
      {1, 0xE633, false}, {7, 0xE633, false},  // another state leaves the icon as it was
      {-1, 0xE617, true}, {-5, 0xE617, true}, {0, 0, false}, {1, 0xE633, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.downloaded);
    first->setDownloaded(c.downloaded);
    ASSERT_TRUE(cell->loadingIcon()->attributedText());
    EXPECT_EQ(cell->loadingIcon()->attributedText()->string(), glyphText(c.glyph));
    // An empty text may have no runs to read a font from. The expected font then stands in, so the
    // check has an effect only when there is a glyph.
    EXPECT_EQ(cell->loadingIcon()->attributedText()->runs().empty()
                  ? IconFont::font(12)
                  : cell->loadingIcon()->attributedText()->runs()[0].attributes.font,
              IconFont::font(12));
    EXPECT_EQ(cell->isAnimating(), c.spinning);
  }

  // A new object: the old one is let go before the new one is followed.
  auto second = object(1, 2, 0);
  cell->setPoi(second);
  EXPECT_FALSE(first->observers().hasObservers("downloaded"));
  EXPECT_TRUE(second->observers().hasObservers("downloaded"));
  // The first object is no longer followed, so its change must not start the icon of a cell that
  // now shows the second.
  first->setDownloaded(-1);
  EXPECT_EQ(cell->loadingIcon()->attributedText()->string(), "");
  second->setDownloaded(1);
  EXPECT_EQ(cell->loadingIcon()->attributedText()->string(), IconFont::character(0xE633));

  // Setting the same object again observes it once; a cell that goes lets it go.
  cell->setPoi(second);
  // Asks to observe what is already observed. If that registered the cell twice, one registration
  // could outlive the cell and the check below would find it.
  cell->startObserving();
  cell.reset();
  EXPECT_FALSE(second->observers().hasObservers("downloaded"));
  // A change after the cell is gone must not reach it.
  second->setDownloaded(0);
}

TEST_F(ListCellsTest, TheLoadingIconTurnsAQuarterEveryHalfSecondAndSettlesUpright) {
  auto poi = object(1002, std::nullopt, 0);
  auto cell = std::make_shared<ORXTableCell>();
  window->addSubview(cell);
  cell->setPoi(poi);
  poi->setDownloaded(-1);
  EXPECT_TRUE(cell->isAnimating());
  fingers->wait(0.25);
  const double halfway = quarterTurns(*cell->loadingIcon());
  // At 0.25 s the first turn of 0.5 s is half over. The icon has moved, but easing in keeps it
  // under half of the quarter.
  EXPECT_GT(halfway, 0.05);
  EXPECT_LT(halfway, 0.5);  // ease in: slow at first
  fingers->wait(0.3);
  // 0.55 s in all, just past the first quarter; the slack of 0.25 covers the start of the second
  // turn.
  EXPECT_NEAR(quarterTurns(*cell->loadingIcon()), 1, 0.25);
  fingers->wait(0.5);
  // 1.05 s in all, so two quarters. The sign of the angle flips at the half turn, hence fabs.
  EXPECT_NEAR(std::fabs(quarterTurns(*cell->loadingIcon())), 2, 0.25);
  // Starting again while it spins changes nothing.
  cell->startSpinning();
  // A second start must not lay another animation over the running one.
  EXPECT_EQ(cell->loadingIcon()->layer()->animationKeys().size(), 1U);

  // Saved: the turn under way ends, one more eases out back upright, and it stops.
  poi->setDownloaded(1);
  // The flag falls at once, although the icon goes on moving until it stands upright.
  EXPECT_FALSE(cell->isAnimating());
  // Enough for the rest of the turn under way, at most 0.5 s, and the last turn that brings the
  // icon back.
  fingers->wait(1.2);
  EXPECT_EQ(cell->loadingIcon()->transform(), AffineTransform::identity());
  EXPECT_TRUE(cell->loadingIcon()->layer()->animationKeys().empty());
  fingers->wait(1);
  // Looks again a second later, as a spin that had not really ended would have begun another turn
  // by then.
  EXPECT_TRUE(cell->loadingIcon()->layer()->animationKeys().empty());

  // A cell that goes while spinning stops its own spin.
  poi->setDownloaded(-1);
  cell->removeFromSuperview();
  cell.reset();
  // Lets more time pass than two turns take, so a step still pending for the destroyed cell would
  // run within this test.
  fingers->wait(1.2);
}

TEST_F(ListCellsTest, SearchAndSectionCells) {
  ORXSearchCell search;
  search.setTitle("Gjendesheim");
  search.setSubtitle("Vågå, Innlandet");
  const auto& title = *search.titleLabel()->attributedText();
  EXPECT_EQ(title.string(), "Gjendesheim");
  EXPECT_TRUE(title.runs()[0].attributes.underline);
  EXPECT_EQ(title.runs()[0].attributes.color, Constants::COLOR_ANORAKK());
  EXPECT_EQ(title.runs()[0].attributes.font, *Font::fontWithName("Menlo", 14));
  const auto& subtitle = *search.subtitleLabel()->attributedText();
  EXPECT_EQ(subtitle.runs()[0].attributes.color, Constants::COLOR_TEXT());
  EXPECT_EQ(subtitle.runs()[0].attributes.font, *Font::fontWithName("Menlo", 11));
  // The title ends where the subtitle begins: 10 + 17 = 27.
  EXPECT_EQ(search.titleLabel()->frame(), Rect(15, 10, 290, 17));
  EXPECT_EQ(search.subtitleLabel()->frame(), Rect(15, 27, 290, 13));
  search.setTitle(std::nullopt);
  search.setSubtitle(std::nullopt);
  // No title is stored as an empty string, not as an empty optional.
  EXPECT_EQ(search.title(), "");
  EXPECT_EQ(search.subtitleLabel()->attributedText()->string(), "");
  // Gives the cell a text again, so that the emptying by prepareForReuse can be seen.
  search.setTitle("Memurubu");
  search.prepareForReuse();
  EXPECT_EQ(search.titleLabel()->text().value_or(""), "");

  ORXSectionCell section;
  EXPECT_EQ(section.reuseIdentifier(), "ORXSectionCell");
  section.titleLabel()->setText("Turer");
  section.prepareForReuse();
  EXPECT_EQ(section.titleLabel()->text(), "");
}

TEST_F(ListCellsTest, CellsInAList) {
  // Rows 0 to 2 show the objects in order and row 3 is a search cell. The vector therefore needs
  // three objects before the table first asks for its cells. A new cell is made at each request,
  // so reuse plays no part here.
  class Rows : public TableViewDataSource {
   public:
    long tableViewNumberOfRowsInSection(TableView&, long) override { return 4; }
    TableViewCellPtr tableViewCellForRowAtIndexPath(TableView&, const IndexPath& path) override {
      if (path.row == 3) {
        auto cell = std::make_shared<ORXSearchCell>();
        cell->setTitle("Gjendesheim");
        cell->setSubtitle("Vågå, Innlandet");
        return cell;
      }
      auto cell = std::make_shared<ORXTableCell>();
      cell->setPoi(objects[static_cast<size_t>(path.row)]);
      return cell;
    }
    std::vector<std::shared_ptr<ORXCoreObject>> objects;
  };
  auto rows = std::make_shared<Rows>();
  auto trip = object(1, 2, 1);
  trip->setTitle("Besseggen");
  trip->setLength(14000);
  trip->setDistance(3200);
  trip->setDirection("SV");
  auto cabin = object(1002, std::nullopt, 0);
  cabin->setTitle("Gjendebu");
  cabin->setDistance(12400);
  cabin->setDirection("V");
  auto place = object(1009, std::nullopt, 0);
  place->setTitle("Memurubu");
  // Three kinds of row: a saved trip with a difficulty, an unsaved cabin, and a place with neither
  // distance nor direction.
  rows->objects = {trip, cabin, place};
  auto table = std::make_shared<TableView>(Rect(0, 0, 320, 480));
  // Four rows of 51 points take up 204 of the 480, so all of them are in the snapshot without
  // scrolling.
  table->setRowHeight(51);
  table->setDataSource(rows);
  window->addSubview(table);
  EXPECT_TRUE(
      testsupport::matchesGolden(*window->snapshot(), screenstest::golden("list_cells"), {.channel = 8, .pixels = 40}));
}

}  // namespace
