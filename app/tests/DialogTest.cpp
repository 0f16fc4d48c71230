/*
 * Drives the app's dialogs through simulated touches and waits, and checks what they show, store
 * and report. The fixture opens a dialog over the test's root controller, waits out its fade and
 * hands it back; one recorder serves as both delegates, so a single event list shows who was told
 * what and in which order. The tests run from the plain dialog through the filter dialog and its
 * cells to the action dialog. Fades take test time, so a dialog counts as closed only after a wait
 * longer than its fade-out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/ORXActionDialog.h"
#include "app/screens/ORXDialog.h"
#include "app/screens/ORXFilterCell.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXSectionCell.h"
#include "app/screens/ORXSettingCell.h"
#include "app/tests/ScreensTestSupport.h"
#include "guide/Constants.h"
#include "platform/core/Log.h"
#include "platform/layers/Animation.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/IconFont.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

// The slack that the golden comparisons in these dialog tests share, so that a small drawing
// difference does not fail them.
constexpr testsupport::ImageTolerance kTolerance{.channel = 8, .pixels = 40};

// Implements both delegate interfaces and writes to one list. Comparing the whole list therefore
// also proves that a callback did not come, for example that an action button sends no "accept" or
// "reject" beside its own event.
class Owner : public ORXDialogDelegate, public ORXActionDialogDelegate {
 public:
  void dialogClosedWithAccept(ORXDialog&, bool accept) override { events.push_back(accept ? "accept" : "reject"); }
  void dialogDidLoad(ORXDialog&) override { events.push_back("loaded"); }
  void dialogOpenAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) override { note("open", poi); }
  void dialogMapAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) override { note("map", poi); }
  void dialogDownloadAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) override {
    note("download", poi);
  }
  void dialogShareAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) override { note("share", poi); }

  std::vector<std::string> events;

 private:
  // Writes the action and the object's title as one string, such as "open Storhytta". An object
  // without a title gives "?" and a null object gives "none", so neither case crashes the
  // recorder.
  void note(const char* what, const std::shared_ptr<ORXCoreObject>& poi) {
    events.push_back(std::string(what) + " " + (poi ? poi->title().value_or("?") : "none"));
  }
};

class DialogTest : public screenstest::ScreenTest {
 protected:
  // The base fixture has to be set up first. Each test gets a new recorder, so its event list
  // starts empty.
  void SetUp() override {
    ScreenTest::SetUp();
    owner = std::make_shared<Owner>();
  }
  // The centre of a view, in the window.
  Point centreOf(const View& view) {
    // bounds are in the view's own coordinates, while the fingers tap at points in the window. The
    // null target of the conversion stands for the window.
    const Rect b = view.bounds();
    return view.convertPointToView({b.midX(), b.midY()}, nullptr);
  }
  // Sets the delegate before opening, since "loaded" is reported during the opening and would
  // otherwise be missed. The wait of 0.3 s is twice the 0.15 s fade, so callers get a dialog at
  // rest.
  std::shared_ptr<ORXFilterDialog> openFilter(bool mapSettings) {
    auto filter = std::make_shared<ORXFilterDialog>();
    filter->setDelegate(owner);
    filter->setShowMapSettings(mapSettings);
    filter->open(root);
    fingers->wait(0.3);
    return filter;
  }
  // Gives null both when the table has no cell for the row and when the cell is of another class,
  // so callers have to check the result.
  std::shared_ptr<ORXFilterCell> filterCell(ORXFilterDialog& filter, long section, long row) {
    return std::dynamic_pointer_cast<ORXFilterCell>(filter.tableView()->cellForRowAtIndexPath({section, row}));
  }
  // Keeps the object in the fixture, so that a test can change its saved state after the dialog
  // was opened. The owner is set as both delegates, and the object is set before opening because
  // the opening reads its saved state.
  std::shared_ptr<ORXActionDialog> openActions(int downloaded) {
    poi = std::make_shared<ORXCoreObject>();
    poi->setTitle("Storhytta");
    poi->setCategory(1002);
    poi->setDownloaded(downloaded);
    auto actions = std::make_shared<ORXActionDialog>();
    actions->setDelegate(owner);
    actions->setActionDelegate(owner);
    actions->setPoi(poi);
    actions->open(root);
    fingers->wait(0.3);
    return actions;
  }
  // The row's names in the table, in order.
  std::vector<std::string> names(ORXFilterDialog& filter, long section) {
    std::vector<std::string> out;
    for (long row = 0; row < filter.tableView()->numberOfRowsInSection(section); ++row) {
      // Scrolls to the row and lays the window out before asking for the cell, as a row outside
      // the visible part may have none. The table stays scrolled to the last row read, which
      // callers that take a snapshot have to allow for.
      filter.tableView()->scrollToRowAtIndexPath({section, row}, TableViewScrollPosition::None, false);
      window->layoutIfNeeded();
      auto cell = filterCell(filter, section, row);
      // "?" keeps the place of a row without a filter cell, so the comparison fails at that
      // position and the later names do not shift.
      out.push_back(cell ? cell->typeLabel()->text().value_or("") : "?");
    }
    return out;
  }

  std::shared_ptr<Owner> owner;
  std::shared_ptr<ORXCoreObject> poi;
};

// --- The base

TEST_F(DialogTest, ShowingMakesTheDialogAFadingChildOfItsParent) {
  auto dialog = std::make_shared<ORXDialog>();
  dialog->setDelegate(owner);
  EXPECT_FALSE(dialog->isOpen());
  dialog->showInParent(root, true);
  // The delegate hears "loaded" during the call itself, as no time has passed yet.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded"}));
  EXPECT_TRUE(dialog->isOpen());
  EXPECT_EQ(dialog->parentViewController(), root);
  EXPECT_EQ(dialog->view()->superview(), root->view());
  EXPECT_EQ(dialog->view()->frame(), root->view()->frame());
  EXPECT_EQ(dialog->modalPresentationStyle(), ModalPresentationStyle::FormSheet);
  EXPECT_EQ(dialog->modalTransitionStyle(), ModalTransitionStyle::CrossDissolve);
  auto fade = dialog->view()->layer()->animationForKey("opacity");
  ASSERT_TRUE(fade);
  // Showing with true fades in over 0.33 s, longer than the 0.15 s that open uses.
  EXPECT_DOUBLE_EQ(fade->duration(), 0.33);
  EXPECT_EQ(fade->timingFunction(), TimingFunction::easeIn());
  fingers->wait(0.4);
  // The presentation layer holds the opacity on screen, which differs from the layer's own value
  // while a fade runs. After 0.4 s the 0.33 s fade is over and the two agree.
  EXPECT_EQ(dialog->view()->layer()->presentationLayer()->opacity(), 1);

  dialog->hide(false);
  // The fade-out runs under the same key as the fade-in, so the animation has to be fetched again
  // to see the new one.
  fade = dialog->view()->layer()->animationForKey("opacity");
  ASSERT_TRUE(fade);
  EXPECT_DOUBLE_EQ(fade->duration(), 0.15);
  EXPECT_EQ(fade->timingFunction(), TimingFunction::easeIn());
  EXPECT_TRUE(dialog->isOpen());  // until the fade ends
  fingers->wait(0.2);
  // The dialog leaves its parent when the 0.15 s fade ends, not when hide is called; 0.2 s is
  // enough to get past that.
  EXPECT_FALSE(dialog->isOpen());
  EXPECT_EQ(dialog->parentViewController(), nullptr);
  EXPECT_TRUE(root->childViewControllers().empty());
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded"}));  // hide alone tells nobody
}

// A sender that is a view controller becomes the parent. With any other sender tried here, the
// parent is the root controller of the window.
TEST_F(DialogTest, OpenFadesInOverTheSenderOrTheKeyWindowsRoot) {
  auto dialog = std::make_shared<ORXDialog>();
  dialog->open(root);
  EXPECT_DOUBLE_EQ(dialog->view()->layer()->animationForKey("opacity")->duration(), 0.15);
  EXPECT_EQ(dialog->parentViewController(), root);
  dialog->hide(false);
  fingers->wait(0.2);

  // A bar button (not a controller) and no sender at all lay it over the root.
  auto child = std::make_shared<ViewController>();
  root->addChildViewController(child);
  root->view()->addSubview(child->view());
  // The list is typed as Object so that a bar button and a null sender can go through the same
  // loop. The child controller is already in place, which shows that these two senders pick the
  // root and not the topmost child.
  for (const std::shared_ptr<Object>& sender :
       {std::shared_ptr<Object>(std::make_shared<BarButtonItem>()), std::shared_ptr<Object>()}) {
    dialog->open(sender);
    fingers->wait(0.2);
    EXPECT_EQ(dialog->parentViewController(), root);
    dialog->hide(false);
    fingers->wait(0.2);
  }
  dialog->open(child);
  EXPECT_EQ(dialog->parentViewController(), child);
}

TEST_F(DialogTest, WithoutAWindowThereIsNothingToShowOver) {
  // With no root controller there is no parent to fall back on. The open must then leave the
  // dialog closed and log one line.
  window->setRootViewController(nullptr);
  // Captures from here on, so the count below covers the failed open and not the fixture's own
  // set-up.
  LogCapture log(false);
  auto dialog = std::make_shared<ORXDialog>();
  dialog->open(nullptr);
  EXPECT_FALSE(dialog->isOpen());
  EXPECT_EQ(log.lines().size(), 1U);
}

TEST_F(DialogTest, OpeningTwiceInOneTurnShowsTheDialogOnce) {
  auto dialog = std::make_shared<ORXDialog>();
  dialog->setDelegate(owner);
  dialog->open(root);
  // No time passes between the two calls, so the second one meets a dialog whose fade-in has only
  // just begun.
  dialog->open(root);
  EXPECT_EQ(root->childViewControllers().size(), 1U);
  // The view is counted apart from the controller, because a second insertion of the view would
  // not show in the number of child controllers.
  EXPECT_EQ(std::count(root->view()->subviews().begin(), root->view()->subviews().end(), dialog->view()), 1);
  fingers->wait(0.3);
  EXPECT_TRUE(dialog->isOpen());
  dialog->accept(nullptr);
  fingers->wait(0.3);
  EXPECT_FALSE(dialog->isOpen());
  // One "loaded" and one "accept": the second open neither loads the view again nor needs a second
  // close.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded", "accept"}));
}

TEST_F(DialogTest, AnOpenDuringTheFadeOutKeepsTheDialogOpen) {
  auto dialog = std::make_shared<ORXDialog>();
  dialog->setDelegate(owner);
  dialog->open(root);
  fingers->wait(0.3);
  dialog->reject(nullptr);
  // 0.05 s is a third of the 0.15 s fade-out, so the dialog is on its way out but still attached
  // to its parent.
  fingers->wait(0.05);
  dialog->open(root);  // the fade-out is still running
  // Waits far beyond the time at which the interrupted fade-out would have ended. If its ending
  // still removed the dialog, the checks below would find it closed.
  fingers->wait(0.5);
  EXPECT_TRUE(dialog->isOpen());
  EXPECT_EQ(dialog->parentViewController(), root);
  EXPECT_EQ(dialog->view()->layer()->presentationLayer()->opacity(), 1);
  // It still closes normally afterwards.
  dialog->accept(nullptr);
  fingers->wait(0.3);
  EXPECT_FALSE(dialog->isOpen());
  // The second opening adds no "loaded", as the view was kept. The "reject" is reported even
  // though the dialog was opened again before it had gone.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded", "reject", "accept"}));
}

// --- The filter dialog

TEST_F(DialogTest, TheFilterShowsTwoSectionsOrFour) {
  // Without the map settings only the places and the suggested trips are listed; with them come
  // the trails and the tools, as sections 2 and 3.
  auto filter = openFilter(false);
  auto& table = *filter->tableView();
  EXPECT_EQ(table.numberOfSections(), 2);
  EXPECT_EQ(table.rectForHeaderInSection(0).height(), 35);
  EXPECT_EQ(table.rectForRowAtIndexPath({1, 2}).height(), 44);
  EXPECT_EQ(names(*filter, 0), (std::vector<std::string>{"Hytter"}));
  EXPECT_EQ(names(*filter, 1), (std::vector<std::string>{"Fottur", "Sykkeltur", "Klatretur", "Padletur", "Skitur"}));
  // names() left the table at its last row, so it goes back to the top before the picture is
  // taken.
  table.setContentOffset({0, 0});
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), screenstest::golden("filter_two_sections"), kTolerance));
  auto close = filter->closeButton()->attributedTitleForState(kControlStateNormal);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->string(), IconFont::character(0xE61F));
  EXPECT_EQ(close->runs()[0].attributes.color, Constants::COLOR_ANORAKK());
  EXPECT_EQ(close->runs()[0].attributes.font, IconFont::font(20));
  // Closes the first filter before the second one opens over the same root, so the later snapshot
  // holds one dialog only.
  filter->accept(nullptr);
  fingers->wait(0.3);

  auto map = openFilter(true);
  EXPECT_EQ(map->tableView()->numberOfSections(), 4);
  EXPECT_EQ(names(*map, 2), (std::vector<std::string>{"Sommerstier", "Vinterløyper"}));
  EXPECT_EQ(names(*map, 3), (std::vector<std::string>{"Kompass"}));
  // The header is asked of the dialog directly, so it does not matter whether section 3 is
  // scrolled into view at this point.
  auto header = std::dynamic_pointer_cast<ORXSectionCell>(map->tableViewViewForHeaderInSection(*map->tableView(), 3));
  ASSERT_TRUE(header);
  EXPECT_EQ(header->titleLabel()->text(), "Verktøy:");
  // The two trail rows share a glyph and differ in colour.
  auto summer = filterCell(*map, 2, 0);
  auto winter = filterCell(*map, 2, 1);
  // The table now stands at its end, after the names of section 3 were read. The trail rows must
  // still have cells there, or the lines below would follow a null pointer.
  ASSERT_TRUE(summer && winter);
  EXPECT_EQ(summer->typeIconLabel()->text(), winter->typeIconLabel()->text());
  EXPECT_EQ(summer->typeIconLabel()->textColor(), Constants::COLOR_SUMMER());
  EXPECT_EQ(winter->typeIconLabel()->textColor(), Constants::COLOR_WINTER());
  window->layoutIfNeeded();
  // Taken with the table still scrolled to its end, unlike the snapshot of the two sections.
  EXPECT_TRUE(
      testsupport::matchesGolden(*window->snapshot(), screenstest::golden("filter_four_sections_end"), kTolerance));
}

TEST_F(DialogTest, AFlippedSwitchIsStoredAtOnceAndAnOutsideTapKeepsIt) {
  auto filter = openFilter(false);
  // Section 1, row 3 is "Padletur", whose switch has the bit 256 and the key "paddleTripVisible".
  auto paddle = filterCell(*filter, 1, 3);
  ASSERT_TRUE(paddle);
  // The label is bold while the switch is on and regular while it is off, so the font follows the
  // tap below.
  EXPECT_EQ(paddle->typeLabel()->font(), *Font::fontWithName("Menlo-bold", 12));
  fingers->tap(centreOf(*paddle->filterSwitch()));
  EXPECT_FALSE(paddle->filterSwitch()->isOn());
  // Off is stored as -1, not as 0, because a stored 0 reads as on.
  EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("paddleTripVisible"), -1);
  EXPECT_EQ(paddle->typeLabel()->font(), *Font::fontWithName("Menlo", 12));
  EXPECT_TRUE(filter->isOpen());  // a tap inside the panel does not close
  // Lets the switch come to rest, so the snapshot does not catch it in motion.
  fingers->wait(0.4);
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), screenstest::golden("filter_paddling_off"), kTolerance));

  fingers->tap({160, 10});  // above the panel
  fingers->wait(0.3);
  EXPECT_FALSE(filter->isOpen());
  // A tap outside the panel counts as a reject. Rejecting does not undo the switch: it was stored
  // when flipped, and the value is still -1 below.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded", "reject"}));
  EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("paddleTripVisible"), -1);
  // The whole word less the paddling bit: 2557 - 256 = 2301.
  EXPECT_EQ(filter->filterFlags(), 2557U & ~256UL);
  // One key in all, so showing the other rows wrote no defaults for them.
  EXPECT_EQ(UserDefaults::standardUserDefaults()->dictionaryRepresentation().size(), 1U);

  // The close button accepts.
  filter->open(root);
  fingers->wait(0.3);
  fingers->tap(centreOf(*filter->closeButton()));
  fingers->wait(0.3);
  EXPECT_FALSE(filter->isOpen());
  // The same dialog was opened a second time without a second "loaded".
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded", "reject", "accept"}));
}

// The elements 4 and 8 bring their own icon colour and element 1 brings none. A reused cell that
// kept the trail's colour would draw the next cabin icon in it.
TEST_F(DialogTest, AReusedFilterCellGetsTheLayoutsIconColourBack) {
  // The dialog is never opened here; its elements exist as soon as it is constructed.
  ORXFilterDialog filter;
  ORXFilterCell cell;
  const Color layout = cell.typeIconLabel()->textColor();
  for (long type : {4L, 8L}) {
    cell.setFilterElement(filter.filterElementForType(type));
    EXPECT_NE(cell.typeIconLabel()->textColor(), layout);
    cell.prepareForReuse();
    EXPECT_EQ(cell.filterElement(), nullptr);
    EXPECT_EQ(cell.typeLabel()->text().value_or(""), "");
    EXPECT_EQ(cell.typeIconLabel()->text().value_or(""), "");
    cell.setFilterElement(filter.filterElementForType(1));
    EXPECT_EQ(cell.typeIconLabel()->textColor(), layout) << type;
    EXPECT_EQ(cell.typeIconLabel()->text(), IconFont::character(0xE602));
  }
  // A cell without an element ignores its switch.
  cell.prepareForReuse();
  // Moves the switch and then reports the change by hand, as a touch would. With no element there
  // is no key to write to, so the defaults must stay empty.
  cell.filterSwitch()->setOn(false);
  cell.switchChanged();
  EXPECT_TRUE(UserDefaults::standardUserDefaults()->dictionaryRepresentation().empty());
}

TEST_F(DialogTest, ASettingRowShowsAndWritesItsSwitch) {
  ORXFilterDialog filter;
  ORXSettingCell cell;
  cell.setFilterElement(filter.filterElementForType(2048));
  EXPECT_EQ(cell.settingLabel()->text(), "Kompass");
  EXPECT_TRUE(cell.settingSwitch()->isOn());
  EXPECT_EQ(cell.settingLabel()->font(), *Font::fontWithName("Menlo-bold", 12));
  cell.settingSwitch()->setOn(false);
  cell.switchChanged();
  EXPECT_EQ(UserDefaults::standardUserDefaults()->integerForKey("compassVisible"), -1);
  EXPECT_EQ(cell.settingLabel()->font(), *Font::fontWithName("Menlo", 12));
  // Setting the same element again makes the cell read the stored -1 afresh, so the row shows what
  // was saved and not just what the switch was left at.
  cell.setFilterElement(filter.filterElementForType(2048));
  EXPECT_FALSE(cell.settingSwitch()->isOn());
}

// --- The action dialog

TEST_F(DialogTest, TheActionDialogShowsTheSavedState) {
  // One saved state and what the dialog should show for it. A null golden skips the snapshot, as
  // for -1, which shows the same title and glyph as 1.
  struct Case {
    int downloaded;
    const char* title;
    char32_t glyph;
    const char* golden;
  };
  const Case cases[] = {
      {0, "Last ned", 0xE616, "actions_not_saved"},
      {1, "Slett", 0xE623, "actions_saved"},
      {-1, "Slett", 0xE623, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.downloaded);
    auto actions = openActions(c.downloaded);
    EXPECT_EQ(actions->downloadButton()->titleForState(kControlStateNormal), c.title);
    EXPECT_EQ(actions->downloadIcon()->attributedText()->string(), IconFont::character(c.glyph));
    // The first entry fixes the list's type as a pair with an int, so the glyph is cast back to
    // char32_t before the lookup. The download icon takes its glyph from the case and the other
    // three are constant.
    for (const auto& [icon, glyph] : {std::pair{actions->openIcon(), 0xE626},
                                      {actions->mapIcon(), 0xE619},
                                      {actions->shareIcon(), 0xE612},
                                      {actions->downloadIcon(), c.glyph}}) {
      ASSERT_TRUE(icon->attributedText());
      EXPECT_EQ(icon->attributedText()->string(), IconFont::character(static_cast<char32_t>(glyph)));
      EXPECT_EQ(icon->attributedText()->runs()[0].attributes.font, IconFont::font(20));
      EXPECT_EQ(icon->attributedText()->runs()[0].attributes.color, Constants::COLOR_ANORAKK());
    }
    EXPECT_EQ(actions->openButton()->layer()->borderWidth(), 2.0);
    if (c.golden) {
      EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), screenstest::golden(c.golden), kTolerance));
    }
    // Closes this round's dialog, since the next round opens a new one over the same root.
    actions->reject(nullptr);
    fingers->wait(0.3);
  }
}

TEST_F(DialogTest, TheSavedStateIsReadAgainAtEachOpening) {
  auto actions = openActions(0);
  actions->reject(nullptr);
  fingers->wait(0.3);
  poi->setDownloaded(1);
  EXPECT_EQ(actions->downloadButton()->titleForState(kControlStateNormal), "Last ned");  // not followed while closed
  actions->open(root);
  // Read right after open, without a wait: the title is already up to date when the fade-in
  // begins.
  EXPECT_EQ(actions->downloadButton()->titleForState(kControlStateNormal), "Slett");
  // Without an object the dialog offers to download.
  actions->setPoi(nullptr);
  // The dialog was not closed in between, so this also covers an open on a dialog that is already
  // showing.
  actions->open(root);
  EXPECT_EQ(actions->downloadButton()->titleForState(kControlStateNormal), "Last ned");
}

TEST_F(DialogTest, ActionButtonsCloseTheDialogAndTellOnlyTheActionDelegate) {
  auto actions = openActions(0);
  // Cancel is the only one of these buttons that answers through the dialog's own delegate, as
  // "reject". The other four name the action and the object.
  const std::vector<std::pair<std::shared_ptr<Button>, std::string>> buttons = {
      {actions->openButton(), "open Storhytta"},
      {actions->mapButton(), "map Storhytta"},
      {actions->downloadButton(), "download Storhytta"},
      {actions->shareButton(), "share Storhytta"},
      {actions->cancelButton(), "reject"},
  };
  for (const auto& [button, event] : buttons) {
    SCOPED_TRACE(event);
    // Drops the "loaded" of the first opening. The reopening below must add nothing, so the list
    // ends up with the button's event alone.
    owner->events.clear();
    // In the first round the dialog is still open from openActions, and opening it again must do
    // no harm.
    actions->open(root);
    fingers->wait(0.3);
    fingers->tap(centreOf(*button));
    fingers->wait(0.3);
    EXPECT_FALSE(actions->isOpen());
    EXPECT_EQ(owner->events, (std::vector<std::string>{event}));
  }
  // A tap on the panel between the buttons does nothing; one outside rejects.
  actions->open(root);
  fingers->wait(0.3);
  owner->events.clear();
  const Rect panel = actions->contentView()->frame();
  // 5 points below the panel's top edge, where no button lies.
  fingers->tap({panel.midX(), panel.minY() + 5});
  fingers->wait(0.3);
  EXPECT_TRUE(actions->isOpen());
  fingers->tap({panel.midX(), panel.maxY() + 20});
  fingers->wait(0.3);
  EXPECT_FALSE(actions->isOpen());
  EXPECT_EQ(owner->events, (std::vector<std::string>{"reject"}));
}

TEST_F(DialogTest, HoldingTheOpenButtonDimsItsLabel) {
  auto actions = openActions(0);
  EXPECT_TRUE(actions->observing());
  LogCapture log(false);
  fingers->down(1, centreOf(*actions->openButton()));
  // The press dims the label at once and without an animation; only the release fades it back.
  EXPECT_DOUBLE_EQ(actions->hackLabel()->alpha(), 0.2);
  EXPECT_TRUE(actions->hackLabel()->layer()->animationKeys().empty());
  fingers->wait(0.1);
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), screenstest::golden("actions_open_held"), kTolerance));
  fingers->up(1);
  // The label's own alpha is 1 as soon as the finger lifts, while the 0.1 s fade brings the drawn
  // opacity there.
  EXPECT_DOUBLE_EQ(actions->hackLabel()->alpha(), 1.0);
  auto fade = actions->hackLabel()->layer()->animationForKey("opacity");
  ASSERT_TRUE(fade);
  EXPECT_DOUBLE_EQ(fade->duration(), 0.1);
  EXPECT_EQ(fade->timingFunction(), TimingFunction::easeIn());
  const auto lines = log.lines();
  // One line for the press and one for the release, as the highlight changes twice.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "highlighted"), 2);
  fingers->wait(0.3);
  // Lifting the finger over the button completes a tap, so the held button still opens the object.
  EXPECT_EQ(owner->events, (std::vector<std::string>{"loaded", "open Storhytta"}));
}

}  // namespace
