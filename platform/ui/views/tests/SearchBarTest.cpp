/*
 * Plays a search from first key to cancel through injected keys and taps, and compares the
 * recorded callbacks with the expected order. One controller is data source and delegate both for
 * its own table and for the results table, so its table methods first ask which one is calling.
 * The search string callback refills the list of matches, and the row callbacks then index that
 * list. The later tests carry a search through pushes and pops of another screen, and read the
 * bar's texts under several localizations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/SearchBar.h"
#include "platform/ui/views/TableViewController.h"
#include "testsupport/MainBundle.h"

using namespace platform;

namespace {

using viewtest::WindowTest;

// A place search: the own table stays empty, the results table lists names
// holding the text.
class PlaceSearch : public TableViewController, public SearchBarDelegate, public SearchDisplayDelegate {
 public:
  std::vector<std::string> places{"Bødalen", "Bøverdalen", "Lom", "Bøverbreen"};
  std::vector<std::string> results, trace;

  // The display controller is a local here and is stored by no line of this class; isResults and
  // the tests find it again through searchDisplayController().
  void viewDidLoad() override {
    TableViewController::viewDidLoad();
    auto bar = std::make_shared<SearchBar>();
    bar->setAutocorrectionType(TextAutocorrectionType::No);
    // Cast down to the full class first, as the delegate interfaces are reached from there.
    // shared_from_this() needs a shared owner, so the tests build this class with make_shared.
    auto me = std::static_pointer_cast<PlaceSearch>(shared_from_this());
    bar->setDelegate(std::static_pointer_cast<SearchBarDelegate>(me));
    auto display = SearchDisplayController::create(bar, me);
    display->setDelegate(std::static_pointer_cast<SearchDisplayDelegate>(me));
    display->setSearchResultsDataSource(std::static_pointer_cast<TableViewDataSource>(me));
    display->setSearchResultsDelegate(std::static_pointer_cast<TableViewDelegate>(me));
    tableView()->setTableHeaderView(bar);
  }
  // Both tables call the same methods, so the address of the caller decides which content it gets.
  bool isResults(TableView& t) { return &t == searchDisplayController()->searchResultsTableView().get(); }
  long numberOfSectionsInTableView(TableView& t) override { return isResults(t) ? 1 : 0; }
  long tableViewNumberOfRowsInSection(TableView& t, long) override {
    return isResults(t) ? static_cast<long>(results.size()) : 0;
  }
  TableViewCellPtr tableViewCellForRowAtIndexPath(TableView&, const IndexPath& p) override {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "place");
    // The row is used as an index without a check; it relies on the row count having come from the
    // same list.
    cell->textLabel()->setText(results[static_cast<size_t>(p.row)]);
    return cell;
  }
  void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& p) override {
    trace.push_back("chose " + results[static_cast<size_t>(p.row)]);
  }
  void searchBarTextDidChange(SearchBar&, const std::string& text) override { trace.push_back("typed " + text); }
  bool searchDisplayControllerShouldReloadTableForSearchString(SearchDisplayController&,
                                                               const std::string& text) override {
    // The list is built afresh from places for each search string, keeping their order. find()
    // compares bytes and minds case: "Bø" keeps three names, "Bøv" two and "Lo" one.
    results.clear();
    for (auto& p : places)
      if (p.find(text) != std::string::npos) results.push_back(p);
    // size() counts bytes: "B" gives 1 and holds the reload back, while "Lo" gives 2 and "Bø" 3 in
    // UTF-8, and both let it go ahead.
    return text.size() > 1;  // one letter: no reload yet
  }
  void searchDisplayControllerWillShowSearchResultsTableView(SearchDisplayController&, TableView&) override {
    trace.emplace_back("show results");
  }
  void searchDisplayControllerWillHideSearchResultsTableView(SearchDisplayController&, TableView&) override {
    trace.emplace_back("hide results");
  }
  void searchDisplayControllerWillEndSearch(SearchDisplayController&) override { trace.emplace_back("end search"); }
};

class SearchBarTest : public WindowTest {};

// Looks through the direct subviews after a layout and returns the first button, or null if there
// is none, so callers assert on the result before using it.
std::shared_ptr<Button> cancelButton(SearchBar& bar) {
  bar.layoutIfNeeded();
  for (auto& v : bar.subviews())
    if (auto b = std::dynamic_pointer_cast<Button>(v)) return b;
  return nullptr;
}

TEST_F(SearchBarTest, TypingInTheSearchBarReachesItsDelegateKeyByKeyAndFillsTheResults) {
  // These attributes are static, shared by search bars, and are set before the controller makes
  // its bar. The last line of the test clears them again, so that they do not reach other tests.
  SearchBar::barButtonTitleTextAttributes()[kControlStateNormal] = TextAttributes{Font::boldSystemFont(15)};
  auto search = std::make_shared<PlaceSearch>();
  auto nav = std::make_shared<NavigationController>(search);
  window->setRootViewController(nav);
  auto display = search->searchDisplayController();
  ASSERT_NE(display, nullptr);
  auto bar = display->searchBar();
  ASSERT_TRUE(bar->becomeFirstResponder());
  EXPECT_TRUE(display->isActive());
  EXPECT_TRUE(bar->showsCancelButton());

  KeyboardInjector keys(window, clock);
  keys.type("Bø");
  // The results table is announced after the first letter, although its reload was held back, and
  // is not announced again for the second.
  EXPECT_EQ(search->trace, (std::vector<std::string>{"typed B", "show results", "typed Bø"}));
  auto results = display->searchResultsTableView();
  ASSERT_NE(results->superview(), nullptr);
  // The bar's rectangle is converted into the coordinates of the results' superview, since the two
  // edges can be compared only in one system.
  EXPECT_GE(results->frame().minY(), bar->convertRectToView(bar->bounds(), results->superview().get()).maxY());
  EXPECT_EQ(results->numberOfRowsInSection(0), 3);
  keys.type("v");
  EXPECT_EQ(results->numberOfRowsInSection(0), 2);
  // Matches keep the order of places: Bøverdalen is row 0 and Bøverbreen row 1.
  EXPECT_EQ(results->cellForRowAtIndexPath({0, 1})->textLabel()->text(), "Bøverbreen");
  search->trace.clear();

  // Three presses empty "Bøv": one press takes a whole letter, also the "ø" of two bytes. With no
  // text left, the results leave their superview.
  keys.deleteBackward(3);
  EXPECT_EQ(search->trace.back(), "hide results");
  EXPECT_EQ(results->superview(), nullptr);
  keys.type("Lo");
  window->layoutIfNeeded();
  // "Lo" leaves Lom as the one row, so a point near the top of the table hits it. Taps take window
  // coordinates, hence the conversion.
  fingers->tap(results->convertPointToView({100, 22}, window.get()));
  EXPECT_EQ(search->trace.back(), "chose Lom");

  // Cancel ends the search: text gone, keyboard down, results hidden.
  search->trace.clear();
  std::shared_ptr<Button> cancel = cancelButton(*bar);
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->titleForState(kControlStateNormal), "Cancel");  // no localization in the bundle
  EXPECT_EQ(cancel->attributedTitleForState(kControlStateNormal)->runs().front().attributes.font,
            Font::boldSystemFont(15));
  fingers->tap(cancel->convertPointToView({cancel->bounds().midX(), cancel->bounds().midY()}, window.get()));
  // The whole trace is compared: clearing the text on cancel must not report a "typed" entry, and
  // the end of the search comes before the hiding.
  EXPECT_EQ(search->trace, (std::vector<std::string>{"end search", "hide results"}));
  EXPECT_FALSE(display->isActive());
  EXPECT_EQ(bar->text(), "");
  EXPECT_EQ(Responder::firstResponder(), nullptr);
  SearchBar::barButtonTitleTextAttributes().clear();
}

TEST_F(SearchBarTest, ASearchComesBackWithItsResultsOverTheScreenAfterAnotherScreenWasPushed) {
  auto search = std::make_shared<PlaceSearch>();
  auto nav = std::make_shared<NavigationController>(search);
  window->setRootViewController(nav);
  auto display = search->searchDisplayController();
  ASSERT_TRUE(display->searchBar()->becomeFirstResponder());
  KeyboardInjector keys(window, clock);
  keys.type("Bø");
  auto results = display->searchResultsTableView();
  ASSERT_EQ(results->numberOfRowsInSection(0), 3);
  // Kept in window coordinates, to check after each return that the results lie exactly where they
  // were.
  const Rect shown = results->convertRectToView(results->bounds(), window.get());
  // The topmost view at a point of the results.
  const Point inside{shown.midX(), shown.minY() + 10};
  // Hit testing gives the topmost view at the point, usually something inside a row, so a
  // descendant of the table counts too. A screen lying over the results makes this false.
  auto shows = [&] {
    window->layoutIfNeeded();
    auto hit = window->hitTest(inside, nullptr);
    return hit && (hit == results || hit->isDescendantOfView(results.get()));
  };
  ASSERT_TRUE(shows());

  for (bool animated : {false, true}) {
    SCOPED_TRACE(animated);
    auto other = std::make_shared<ViewController>();
    nav->pushViewController(other, animated);
    // Gives the animated transition time to finish before the views are examined.
    fingers->wait(0.5);
    ASSERT_EQ(nav->topViewController(), other);
    EXPECT_FALSE(shows());
    EXPECT_FALSE(results->window());  // it left with the screen
    nav->popViewControllerAnimated(animated);
    fingers->wait(0.5);
    ASSERT_EQ(nav->topViewController(), search);
    // Back: the text, its results over the screen, and typing goes on searching.
    EXPECT_EQ(display->searchBar()->text(), "Bø");
    EXPECT_TRUE(display->isActive());
    EXPECT_TRUE(shows());
    EXPECT_EQ(results->convertRectToView(results->bounds(), window.get()), shown);
  }
  // The screen takes the keyboard back; typing searches on.
  ASSERT_TRUE(display->searchBar()->becomeFirstResponder());
  // The text is still "Bø", so this key makes "Bøv" and narrows three matches to two.
  keys.type("v");
  EXPECT_TRUE(shows());
  EXPECT_EQ(results->numberOfRowsInSection(0), 2);
}

TEST_F(SearchBarTest, TheCancelButtonAndThePlaceholderSpeakTheApplicationsLanguage) {
  struct Case {
    const char* localization;
    const char* title;
    const char* placeholder;
  };
  // Both Norwegian forms give the same words, and German, with no texts of its own here, gets the
  // English ones.
  for (const Case& c : {Case{"nb", "Avbryt", "Søk"}, Case{"nn", "Avbryt", "Søk"}, Case{"en", "Cancel", "Search"},
                        Case{"de", "Cancel", "Search"}}) {
    SCOPED_TRACE(c.localization);
    // Declared before the bar, so that the bar is made and read while this bundle is in force; it
    // goes at the end of each round.
    const testsupport::ScopedMainBundle bundle(c.localization);
    auto bar = std::make_shared<SearchBar>(Rect(0, 0, 320, 44));
    bar->setShowsCancelButton(true);
    auto cancel = cancelButton(*bar);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->titleForState(kControlStateNormal), c.title);
    EXPECT_EQ(bar->placeholder(), c.placeholder);
  }
}

}  // namespace
