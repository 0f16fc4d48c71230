/*
 * Runs a navigation controller through pushes, pops, segues and layout passes, and checks the
 * order of the screens' life-cycle calls and the state of the bar. The screens are small
 * controllers that write each call to a shared list, which a test empties with take() before the
 * next step. Most screens are made by hand; the segue tests get theirs from a storyboard that the
 * fixture builds and registers. Animated changes finish as the injector's clock moves on, so such
 * a test has to wait before it looks at the outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/core/Error.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/Storyboard.h"

using namespace platform;

namespace {

using viewtest::WindowTest;

// Points at the running test's list and is null between tests, when trace() drops its lines.
// Screens can so be created or destroyed outside a test without writing to a list that is gone.
std::vector<std::string>* gLines = nullptr;
void trace(const std::string& line) {
  if (gLines) gLines->push_back(line);
}

// A screen that traces its life and has a button that runs a segue.
class Page : public ViewController {
 public:
  // The title is set from the member, since the parameter has been moved from by then. Having it
  // from the start lets a segue name its destination before that view has loaded.
  explicit Page(std::string name) : name_(std::move(name)) { setTitle(name_); }
  void viewDidLoad() override {
    ViewController::viewDidLoad();
    trace(name_ + " viewDidLoad");
    view()->setBackgroundColor(Color::white());
    auto go = Button::buttonWithType(ButtonType::System);
    go->setFrame({20, 100, 120, 44});
    go->setTitle("go", kControlStateNormal);
    // The page owns its view, the view the button and the button this action, so a strong pointer
    // here would close a ring and keep the page alive for good. It also means a Page must be owned
    // by a shared_ptr before its view loads.
    std::weak_ptr<Page> weak = std::static_pointer_cast<Page>(shared_from_this());
    go->addAction(
        [weak](Control&) {
          // The segue's name is read at each tap, not when the button is made, so `next` may be
          // set after the page is created. While it is empty the button does nothing.
          if (auto me = weak.lock(); me && !me->next.empty())
            me->performSegueWithIdentifier(me->next, Value(me->name_));
        },
        kControlEventTouchUpInside);
    view()->addSubview(go);
  }
  // The one life-cycle line that shows the flag: a push or pop reads "willAppear animated" or
  // plain "willAppear".
  void viewWillAppear(bool animated) override { trace(name_ + " willAppear" + (animated ? " animated" : "")); }
  void viewDidAppear(bool) override { trace(name_ + " didAppear"); }
  void viewWillDisappear(bool) override { trace(name_ + " willDisappear"); }
  void viewDidDisappear(bool) override { trace(name_ + " didDisappear"); }
  void didMoveToParentViewController(const ViewControllerPtr& parent) override {
    trace(name_ + (parent ? " moved in" : " moved out"));
  }
  void prepareForSegue(StoryboardSegue& segue, const Value& sender) override {
    // The last word is the sender when it is a string and "-" otherwise; the button passes its
    // page's name, which gives "Forside prepare showMap to Kart from Forside".
    trace(name_ + " prepare " + segue.identifier() + " to " + segue.destinationViewController()->title().value_or("") +
          " from " + (sender.asString() ? *sender.asString() : std::string("-")));
  }
  std::string next;

 private:
  std::string name_;
};

class NavigationTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    gLines = &lines;
    board = std::make_shared<Storyboard>("Test");
    // Scenes are registered as factories, so each instantiation makes a fresh page and tests do
    // not share screens.
    board->addScene("front", [] { return std::make_shared<Page>("Forside"); });
    board->addScene("map", [] {
      auto p = std::make_shared<Page>("Kart");
      p->next = "showPOI";
      return p;
    });
    board->addScene("poi", [] { return std::make_shared<Page>("Tur"); });
    board->addScene("about", [] { return std::make_shared<Page>("Om"); });
    board->addScene("nav", [this] {
      // The front page is made through the storyboard and not directly, because a page made in
      // plain code cannot perform segues by name.
      auto front = std::static_pointer_cast<Page>(board->instantiateViewControllerWithIdentifier("front"));
      front->next = "showMap";
      return std::make_shared<NavigationController>(front);
    });
    // A segue belongs to the scene it starts from: "showMap" can be run from the front page and
    // "showPOI" from the map.
    board->addSegue("front", "showMap", SegueKind::Push, "map");
    board->addSegue("front", "showMore", SegueKind::Modal, "about");
    board->addSegue("map", "showPOI", SegueKind::Push, "poi");
    board->setInitialScene("nav");
    Storyboard::registerStoryboard(board);
  }
  void TearDown() override {
    // Cleared before the base class tears down, so calls made while the screens are being let go
    // are not traced.
    gLines = nullptr;
    WindowTest::TearDown();
  }
  // Hands the lines over and leaves the list empty, so each comparison covers just what happened
  // since the last call.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
  std::shared_ptr<Storyboard> board;
};

TEST_F(NavigationTest, TappedSeguesPushOnTheClockAndTheBackButtonAndUnwindPop) {
  auto nav = std::dynamic_pointer_cast<NavigationController>(
      Storyboard::storyboardWithName("Test")->instantiateInitialViewController());
  ASSERT_NE(nav, nullptr);
  window->setRootViewController(nav);
  EXPECT_EQ(take(), (std::vector<std::string>{"Forside viewDidLoad", "Forside moved in", "Forside willAppear",
                                              "Forside didAppear"}));
  auto front = nav->topViewController();
  EXPECT_EQ(front->navigationController(), nav);
  EXPECT_EQ(front->view()->frame(), window->bounds());  // under the translucent bar

  // The point lies in the page's button, which spans 20 to 140 across and 100 to 144 down.
  fingers->tap({60, 122});
  // The segue is prepared before the destination's view loads, so a page can still be given its
  // data at that point. The "did" calls are missing here because the slide has only started.
  EXPECT_EQ(take(), (std::vector<std::string>{"Forside prepare showMap to Kart from Forside", "Kart viewDidLoad",
                                              "Forside willDisappear", "Kart willAppear animated"}));
  ASSERT_EQ(nav->viewControllers().size(), 2U);
  auto map = nav->topViewController();
  // Looks at the presentation layer, which shows where the view is on screen during the animation.
  fingers->wait(0.1);
  EXPECT_GT(map->view()->layer()->presentationLayer()->frame().minX(), 1);  // still sliding in
  fingers->wait(0.3);
  // The covered page disappears first, then the new one appears, and it is told about its parent
  // last.
  EXPECT_EQ(take(), (std::vector<std::string>{"Forside didDisappear", "Kart didAppear", "Kart moved in"}));
  // A covered page's view is taken out of the view tree, not just hidden behind the new one.
  EXPECT_EQ(front->view()->superview(), nullptr);
  EXPECT_EQ(map->view()->frame(), window->bounds());

  // The bar shows a back button titled with the front page's title.
  nav->navigationBar()->layoutIfNeeded();
  auto items = nav->navigationBar()->itemViews();
  ASSERT_EQ(items.size(), 1U);
  auto back = std::dynamic_pointer_cast<Button>(items[0]);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->attributedTitleForState(kControlStateNormal)->string(), "\u2039 Forside");
  EXPECT_EQ(nav->navigationBar()->titleLabel()->text(), "Kart");

  // The same spot now hits the button of the map page, whose segue leads on to the third page.
  fingers->tap({60, 122});
  fingers->wait(0.5);
  ASSERT_EQ(nav->viewControllers().size(), 3U);
  take();

  // The back button pops one, animated.
  Point backCenter =
      nav->navigationBar()->convertPointToView(nav->navigationBar()->itemViews()[0]->center(), window.get());
  fingers->tap(backCenter);
  EXPECT_EQ(take(), (std::vector<std::string>{"Tur willDisappear", "Kart willAppear animated"}));
  fingers->wait(0.5);
  EXPECT_EQ(take(), (std::vector<std::string>{"Tur didDisappear", "Kart didAppear", "Tur moved out"}));

  // Unwinding to the root is immediate without animation.
  auto popped = nav->popToRootViewControllerAnimated(false);
  ASSERT_EQ(popped.size(), 1U);
  EXPECT_EQ(popped[0], map);
  // Without animation the whole sequence has run when the call returns, so no wait is needed
  // before reading it.
  EXPECT_EQ(take(), (std::vector<std::string>{"Kart willDisappear", "Forside willAppear", "Kart didDisappear",
                                              "Forside didAppear", "Kart moved out"}));
  EXPECT_EQ(nav->topViewController(), front);
  EXPECT_EQ(nav->popViewControllerAnimated(true), nullptr);  // the root stays
  nav->navigationBar()->layoutIfNeeded();
  EXPECT_EQ(nav->navigationBar()->itemViews().size(), 0U);
}

// The bar keeps the buttons of items it showed before: one serves a later
// item only when it looks the same, and then acts for that item; no button
// is left on the bar when its item went.
TEST_F(NavigationTest, ItemButtonsServeLaterItemsThatLookTheSameAndActForThem) {
  auto nav = std::make_shared<NavigationController>(std::make_shared<Page>("Forside"));
  window->setRootViewController(nav);
  auto bar = nav->navigationBar();
  std::vector<int> taps;
  // Pushes a page whose right item is "Kart" changed by `change`; its button.
  auto push = [&](const std::function<void(BarButtonItem&)>& change) {
    auto item = std::make_shared<BarButtonItem>("Kart", BarButtonItemStyle::Plain);
    // The action counts by index and not by a reference to the element, because adding later items
    // can move the vector's storage.
    const size_t index = taps.size();
    taps.push_back(0);
    item->setAction([&taps, index](BarButtonItem&) { ++taps.at(index); });
    // The change is applied before the page is pushed, so the bar first sees the item in its final
    // look.
    change(*item);
    auto page = std::make_shared<Page>("Tur");
    page->navigationItem().setRightBarButtonItem(item);
    nav->pushViewController(page, false);
    bar->layoutIfNeeded();
    auto views = bar->itemViews();
    EXPECT_EQ(views.size(), 2U);  // the back button and the item
    // Index 0 is the back button. Should the count be wrong, the caller gets null and can stop
    // there instead of reading past the end.
    return views.size() == 2 ? std::dynamic_pointer_cast<Button>(views[1]) : nullptr;
  };
  auto pop = [&] {
    nav->popViewControllerAnimated(false);
    bar->layoutIfNeeded();
    size_t buttons = 0;
    // Counts among the bar's subviews and not its item views, so a button that was dropped from
    // the items but left on screen would still be found.
    for (const auto& v : bar->subviews()) buttons += std::dynamic_pointer_cast<Button>(v) ? 1 : 0;
    EXPECT_EQ(buttons, 0U);
  };
  auto unchanged = [](BarButtonItem&) {};
  auto first = push(unchanged);
  ASSERT_NE(first, nullptr);
  pop();
  auto second = push(unchanged);
  // The same button object comes back for an equal-looking item, yet the tap must count for the
  // second item: {0, 1} and not {1, 0}.
  EXPECT_EQ(second, first);
  fingers->tap(bar->convertPointToView(second->center(), window.get()));
  EXPECT_EQ(taps, (std::vector<int>{0, 1}));
  pop();

  struct Change {
    const char* what;
    std::function<void(BarButtonItem&)> change;
  };
  // Each entry changes one thing that shows in the button's look or state, so a property forgotten
  // when buttons are matched is named by the failing case.
  const Change changes[] = {
      {"title", [](BarButtonItem& i) { i.setTitle("Kort"); }},
      {"style", [](BarButtonItem& i) { i.setStyle(BarButtonItemStyle::Done); }},
      {"enabled", [](BarButtonItem& i) { i.setEnabled(false); }},
      {"width", [](BarButtonItem& i) { i.setWidth(90); }},
      {"tint",
       [](BarButtonItem& i) {
         i.setTintColor(Color{1, 0, 0, 1});
       }},
      {"highlighted attributes",
       [](BarButtonItem& i) {
         i.setTitleTextAttributes({Font::systemFont(11), Color::white()}, kControlStateHighlighted);
       }},
  };
  for (const Change& c : changes) {
    auto made = push(c.change);
    ASSERT_NE(made, nullptr) << c.what;
    // `first` is still held by the test, so its address cannot be given to a new button and the
    // comparison of pointers is reliable.
    EXPECT_NE(made, first) << c.what;
    pop();
  }
  // This item looks like the one of the "enabled" case above, so whichever button serves it has to
  // come out disabled.
  auto disabled = push([](BarButtonItem& i) { i.setEnabled(false); });
  ASSERT_NE(disabled, nullptr);
  EXPECT_FALSE(disabled->isEnabled());
  pop();
}

TEST_F(NavigationTest, ModalSeguesPresentAndUnknownNamesRaise) {
  auto nav = std::dynamic_pointer_cast<NavigationController>(board->instantiateInitialViewController());
  window->setRootViewController(nav);
  auto front = nav->topViewController();
  take();
  front->performSegueWithIdentifier("showMore", Value("meny"));
  // The sender is the value handed to the call, here a string, where a tap would pass the page's
  // own name.
  EXPECT_EQ(take().front(), "Forside prepare showMore to Om from meny");
  fingers->wait(1);
  ASSERT_NE(front->presentedViewController(), nullptr);
  // The visible controller is the presented page, although it is not on the navigation stack.
  EXPECT_EQ(nav->visibleViewController(), front->presentedViewController());

  // Caught by hand because the exception's name and reason are checked too; the reason has to
  // contain the segue's name. Getting past the call is recorded as a failure.
  try {
    front->performSegueWithIdentifier("showNowhere", Value());
    ADD_FAILURE() << "no exception";
  } catch (const NamedException& e) {
    EXPECT_EQ(e.name(), "NSInvalidArgumentException");
    EXPECT_NE(e.reason().find("showNowhere"), std::string::npos);
  }
  EXPECT_THROW(board->instantiateViewControllerWithIdentifier("nowhere"), NamedException);
  EXPECT_THROW(Storyboard::storyboardWithName("Nowhere"), NamedException);
  auto loose = std::make_shared<Page>("Løs");  // made in code: no storyboard
  EXPECT_THROW(loose->performSegueWithIdentifier("showMap", Value()), NamedException);
}

TEST_F(NavigationTest, TheEdgeSwipePopsUnlessSwitchedOffAndScrollViewsGetTheBarInset) {
  auto nav = std::make_shared<NavigationController>(std::make_shared<Page>("A"));
  window->setRootViewController(nav);
  nav->pushViewController(std::make_shared<Page>("B"), false);
  // The swipe starts 5 points from the left edge and crosses more than half of the window, which
  // pops page B.
  fingers->drag({5, 200}, {200, 200}, 0.3);
  fingers->wait(0.5);
  EXPECT_EQ(nav->viewControllers().size(), 1U);

  nav->pushViewController(std::make_shared<Page>("C"), false);
  nav->interactivePopGestureRecognizer()->setEnabled(false);
  // The same swipe with its recogniser switched off leaves both pages in place, so the pop above
  // came from that recogniser.
  fingers->drag({5, 200}, {200, 200}, 0.3);
  fingers->wait(0.5);
  EXPECT_EQ(nav->viewControllers().size(), 2U);

  class List : public ViewController {
   public:
    // The scroll view is itself the controller's view.
    void loadView() override { setView(std::make_shared<ScrollView>(Rect(0, 0, 320, 480))); }
  };
  // A side panel's shift of the bar and the top view survives a layout.
  nav->navigationBar()->setFrame(nav->navigationBar()->frame().offsetBy(200, 0));
  nav->topViewController()->view()->setFrame(nav->topViewController()->view()->frame().offsetBy(200, 0));
  nav->view()->setNeedsLayout();
  nav->view()->layoutIfNeeded();
  EXPECT_EQ(nav->navigationBar()->frame().minX(), 200);
  EXPECT_EQ(nav->topViewController()->view()->frame().minX(), 200);
  nav->navigationBar()->setFrame(nav->navigationBar()->frame().offsetBy(-200, 0));

  auto list = std::make_shared<List>();
  nav->pushViewController(list, false);
  auto scroll = std::static_pointer_cast<ScrollView>(list->view());
  // 20 points of status bar and 44 of navigation bar make 64. The offset of -64 goes with it, so
  // the content starts right below the bar and not under it.
  EXPECT_EQ(scroll->contentInset().top, 64);
  EXPECT_EQ(scroll->contentOffset().y, -64);
  Application::sharedApplication()->setStatusBarHidden(true);
  window->layoutIfNeeded();
  EXPECT_EQ(nav->navigationBar()->frame().minY(), 0);
  // With the status bar hidden the bar moves up to 0 and its 44 points remain; further down, with
  // the bar hidden instead, the 20 of the status bar remain.
  EXPECT_EQ(scroll->contentInset().top, 44);
  // The status bar belongs to the shared application, so the setting is put back here.
  Application::sharedApplication()->setStatusBarHidden(false);
  nav->setNavigationBarHidden(true);
  EXPECT_EQ(scroll->contentInset().top, 20);
  EXPECT_TRUE(nav->navigationBar()->isHidden());
}

TEST_F(NavigationTest, ALayoutPassSettlesAndKeepsTheBarOverTheScreens) {
  auto nav = std::make_shared<NavigationController>(std::make_shared<Page>("A"));
  window->setRootViewController(nav);
  nav->pushViewController(std::make_shared<Page>("B"), false);
  fingers->wait(0.5);
  auto layer = nav->view()->layer();
  nav->view()->setNeedsLayout();
  window->layoutIfNeeded();
  // The pass must not ask for another one: that would lay the whole screen out every frame.
  EXPECT_FALSE(layer->needsLayout());

  // A view laid over a screen (as a search's results table is) stays under the bar.
  auto screens = nav->topViewController()->view()->superview();
  ASSERT_TRUE(screens);
  // Bound by reference, so the checks below see the order as it is after each change.
  const auto& subviews = nav->view()->subviews();
  // Later in the list means drawn on top. Both views have to be in the list for the answer to mean
  // anything.
  const auto above = [&](const ViewPtr& a, const ViewPtr& b) {
    return std::find(subviews.begin(), subviews.end(), a) > std::find(subviews.begin(), subviews.end(), b);
  };
  // The bar is put behind the screens on purpose, so the layout pass has to bring it back in
  // front.
  nav->view()->sendSubviewToBack(nav->navigationBar());
  screens->addSubview(std::make_shared<View>(Rect(0, 0, 320, 480)));
  window->layoutIfNeeded();
  EXPECT_TRUE(above(nav->navigationBar(), screens));
  // One laid over the whole navigation screen (a dialog) lies over the bar, and stays there.
  auto dialog = std::make_shared<View>(Rect(0, 0, 320, 480));
  nav->view()->addSubview(dialog);
  nav->view()->setNeedsLayout();
  window->layoutIfNeeded();
  EXPECT_EQ(subviews.back(), dialog);
  EXPECT_TRUE(above(nav->navigationBar(), screens));
  // A further pass with the dialog in place must leave nothing due either; restoring the bar's
  // order each time could otherwise ask for layout without end.
  window->layoutIfNeeded();
  EXPECT_FALSE(layer->needsLayout());
  const Point close{300, 50};  // under the bar's right end
  // Being drawn on top is not enough: a touch in the bar's area has to reach the dialog or
  // something inside it.
  auto hit = window->hitTest(close, nullptr);
  EXPECT_TRUE(hit == dialog || (hit && hit->isDescendantOfView(dialog.get())));
}

// The title is as wide as it measures and centred on the bar, as pages come
// and go with titles seen before, and after its look or its text changes.
TEST_F(NavigationTest, TheTitleTakesItsMeasuredWidthAsPagesComeAndGoAndItsLookChanges) {
  auto nav = std::make_shared<NavigationController>(std::make_shared<Page>("Forside"));
  window->setRootViewController(nav);
  auto bar = nav->navigationBar();
  std::shared_ptr<Page> top;
  // Remembers the page it pushed, so the last step can change the title of a page already on
  // screen.
  auto push = [&](const char* title) {
    top = std::make_shared<Page>(title);
    nav->pushViewController(top, false);
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* title;
  };
  // The steps build on each other and must run in this order. Titles and fonts return in different
  // pairs, so a width kept from an earlier title or font would be caught when it no longer fits.
  const Step steps[] = {
      {"the front page", [] {}, "Forside"},
      {"a page pushed", [&] { push("Breimyr"); }, "Breimyr"},
      {"popped", [&] { nav->popViewControllerAnimated(false); }, "Forside"},
      {"the same title pushed again", [&] { push("Breimyr"); }, "Breimyr"},
      {"the bar's title font grown",
       [&] {
         bar->setTitleTextAttributes(TextAttributes{Font::boldSystemFont(24), Color::black()});
       },
       "Breimyr"},
      {"popped under the grown font", [&] { nav->popViewControllerAnimated(false); }, "Forside"},
      {"pushed under the grown font", [&] { push("Breimyr"); }, "Breimyr"},
      {"the font back to its default", [&] { bar->setTitleTextAttributes(std::nullopt); }, "Breimyr"},
      {"the page's title changed", [&] { top->setTitle("Lia"); }, "Lia"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    bar->layoutIfNeeded();
    const auto& label = *bar->titleLabel();
    ASSERT_TRUE(label.attributedText());
    EXPECT_EQ(label.attributedText()->string(), step.title);
    // The measured width is rounded up to a whole point, so the label is never narrower than its
    // text.
    EXPECT_EQ(label.frame().width(), std::ceil(label.sizeThatFits({}).width));
    EXPECT_EQ(label.frame().midX(), bar->bounds().width() / 2);
  }
}

// A navigation controller of a class of its own, with and without its own class record.
class RecordedNavigation : public NavigationController {
  PLATFORM_OBJECT(RecordedNavigation)
};
ClassInfo& RecordedNavigation::staticClassInfo() {
  // Made once, at the first call, and linked to the base class's record, through which the class
  // can be recognised as a kind of navigation controller.
  static ClassInfo info("RecordedNavigation", &NavigationController::staticClassInfo());
  return info;
}
// Declares no record of its own, so a lookup that asks for an exact class record could miss it.
class UnrecordedNavigation : public NavigationController {};

// A controller's navigation controller is the nearest one at or above it,
// of whatever class derived from it.
TEST_F(NavigationTest, EachControllerFindsTheNearestNavigationControllerAtOrAboveIt) {
  auto alone = std::make_shared<Page>("Alene");
  // With no parent and not being a navigation controller itself, the page finds none.
  EXPECT_EQ(alone->navigationController(), nullptr);
  struct Case {
    const char* what;
    std::shared_ptr<NavigationController> navigation;
  };
  const Case cases[] = {
      {"the class itself", std::make_shared<NavigationController>()},
      {"a class with its own record", std::make_shared<RecordedNavigation>()},
      {"a class without one", std::make_shared<UnrecordedNavigation>()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = std::make_shared<Page>("Tur");
    auto child = std::make_shared<Page>("Del");
    auto inner = std::make_shared<NavigationController>();
    // Builds the chain navigation, page, child, inner. The page and its child find the outer
    // controller one and two levels up, while each navigation controller finds itself, so the
    // inner one does not report the outer.
    c.navigation->addChildViewController(page);
    page->addChildViewController(child);
    child->addChildViewController(inner);
    EXPECT_EQ(c.navigation->navigationController(), c.navigation);
    EXPECT_EQ(page->navigationController(), c.navigation);
    EXPECT_EQ(child->navigationController(), c.navigation);
    EXPECT_EQ(inner->navigationController(), inner);
  }
}

}  // namespace
