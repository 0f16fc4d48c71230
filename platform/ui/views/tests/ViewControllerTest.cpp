/*
 * Checks how view controllers load, appear, rotate, get presented, sit in popovers and hear memory
 * warnings, mostly by comparing the exact order of recorded lines. The fixture points a global at
 * its own vector; the test controllers, the appearance observer and the sliding animator append to
 * it through one helper. Tests clear the vector before the step they examine, so an expected list
 * covers that step alone. Timing is checked by waiting less, then more, than an animation lasts.
 * The last test records nothing and coordinates two threads through a gate instead.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewControllerAppearance.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/PopoverController.h"
#include "platform/ui/views/ViewController.h"

using namespace platform;

namespace {

using viewtest::WindowTest;

// Borrowed from the running fixture and null outside it, so lines traced during teardown are
// dropped. Appending takes no lock: whatever traces must run on the test's own thread.
std::vector<std::string>* gTrace = nullptr;

void trace(const std::string& line) {
  if (gTrace) gTrace->push_back(line);
}

class Screen : public ViewController {
 public:
  // The title is set from the member because the parameter has already been moved from.
  explicit Screen(std::string name) : name_(std::move(name)) { setTitle(name_); }
  void loadView() override {
    trace(name_ + " loadView");
    // Hands over a view instead of asking for one, since asking is what starts loading.
    setView(std::make_shared<View>(Rect(0, 0, 320, 480)));
  }
  void viewDidLoad() override { trace(name_ + " viewDidLoad"); }
  // Only the two appearing methods record the animated flag; an animated disappearance reads the
  // same as a plain one.
  void viewWillAppear(bool a) override { trace(name_ + " viewWillAppear" + (a ? " animated" : "")); }
  void viewDidAppear(bool a) override {
    // The base runs before the line is recorded, yet the expected lists put the observer's line
    // after it. Observers are therefore told once this override has returned, not from inside the
    // base method.
    ViewController::viewDidAppear(a);
    trace(name_ + " viewDidAppear" + (a ? " animated" : ""));
  }
  void viewWillDisappear(bool) override { trace(name_ + " viewWillDisappear"); }
  void viewDidDisappear(bool) override { trace(name_ + " viewDidDisappear"); }
  void didReceiveMemoryWarning() override { trace(name_ + " memory warning"); }
  void willRotateToInterfaceOrientation(InterfaceOrientation o, double) override {
    // Orientations are recorded as their enum numbers, so a turn from portrait to landscape right
    // reads as 3 here and as 1 in the line after the rotation.
    trace(format("%@ will rotate to %d", name_, static_cast<int>(o)));
  }
  void didRotateFromInterfaceOrientation(InterfaceOrientation o) override {
    trace(format("%@ did rotate from %d", name_, static_cast<int>(o)));
  }

 private:
  std::string name_;
};

class Observer : public ViewControllerAppearanceObserver {
 public:
  void viewControllerDidAppear(const ViewControllerIdentity& c, bool) override {
    // An appearance line carries the class name and the title, a disappearance line the title
    // alone; a controller without a title shows as a dash.
    trace("observer appear " + c.viewControllerClassName() + " " + c.viewControllerTitle().value_or("-"));
  }
  void viewControllerDidDisappear(const ViewControllerIdentity& c, bool) override {
    trace("observer disappear " + c.viewControllerTitle().value_or("-"));
  }
};

// The presented page's transitioning delegate and animator, sliding the page in from below.
class Slide : public ViewControllerTransitioningDelegate,
              public ViewControllerAnimatedTransitioning,
              public std::enable_shared_from_this<Slide> {
 public:
  std::shared_ptr<ViewControllerAnimatedTransitioning> animationControllerForPresentedController(
      const ViewControllerPtr& presented, const ViewControllerPtr& presenting,
      const ViewControllerPtr& source) override {
    trace("animator for presenting " + presented->title().value_or("") + " over " + presenting->title().value_or("") +
          " from " + source->title().value_or(""));
    // The delegate is its own animator for both directions. Sharing itself this way requires that
    // the object is already owned by a shared_ptr, as the test's make_shared ensures.
    return shared_from_this();
  }
  std::shared_ptr<ViewControllerAnimatedTransitioning> animationControllerForDismissedController(
      const ViewControllerPtr& dismissed) override {
    trace("animator for dismissing " + dismissed->title().value_or(""));
    return shared_from_this();
  }
  // A third of a second lies between the tests' checks at 0.2 s, when the slide must still be
  // running, and at 0.4 s, when it must be over.
  double transitionDuration(ViewControllerContextTransitioning&) override { return 1.0 / 3; }
  void animateTransition(ViewControllerContextTransitioning& context) override {
    auto from = context.viewControllerForKey(ViewControllerContextTransitioning::Key::From)->view();
    auto to = context.viewControllerForKey(ViewControllerContextTransitioning::Key::To)->view();
    auto container = context.containerView();
    // The direction is worked out from the view tree. A page being presented is in no window yet,
    // whereas on dismissal the presenter's view never left its window under the custom style, so
    // this is false.
    const bool presenting = to->superview() != container && !to->window();
    if (presenting) {
      container->addSubview(to);
      // Starts the page one height below its final place: over a presenter with bounds 320 by 480
      // at the origin it begins at y 480 and slides up to 0.
      to->setFrame(from->bounds().offsetBy(0, from->bounds().height()));
    }
    // The completion runs after this method has returned, so it takes a pointer and copies. The
    // animation block may capture locals by reference only because it is run at once. The context
    // itself has to outlive the slide.
    ViewControllerContextTransitioning* ctx = &context;
    View::animateWithDuration(
        transitionDuration(context), 0, 0,
        [&] {
          if (presenting)
            to->setFrame(from->bounds());
          else
            from->setFrame(from->bounds().offsetBy(0, from->bounds().height()));
        },
        [ctx, from, presenting](bool) {
          // On dismissal the page's view leaves the tree before the transition is reported
          // complete, so it is out of the window when the caller's completion runs. The finished
          // flag is ignored: an interrupted slide completes the transition too.
          if (!presenting) from->removeFromSuperview();
          ctx->completeTransition(true);
        });
  }
};

class ViewControllerTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // Set after the base fixture is ready and cleared before that is torn down, so the vector sees
    // only what happens during the test.
    gTrace = &lines;
    ViewControllerAppearance::addObserver(observer);
  }
  void TearDown() override {
    ViewControllerAppearance::removeObserver(observer);
    gTrace = nullptr;
    // The application object is shared between tests, and some of them leave it in landscape.
    // Tracing is already off here, so a rotation reaching a controller still in the window records
    // nothing.
    Application::sharedApplication()->setStatusBarOrientation(InterfaceOrientation::Portrait);
    WindowTest::TearDown();
  }
  std::vector<std::string> lines;
  std::shared_ptr<Observer> observer = std::make_shared<Observer>();
};

TEST_F(ViewControllerTest, ViewsLoadOnceAndAppearancesReachTheObserversOnce) {
  auto map = std::make_shared<Screen>("Kart");
  EXPECT_FALSE(map->isViewLoaded());
  // Asking for the view loads it; the second request returns the same object, and the list below
  // holds a single loadView line.
  auto view = map->view();
  EXPECT_EQ(map->view(), view);
  EXPECT_EQ(view->nextResponder(), map);
  EXPECT_EQ(map->viewControllerClassName(), "Screen");
  window->setRootViewController(map);
  map->beginAppearanceTransition(true, false);  // already shown: nothing
  map->endAppearanceTransition();
  EXPECT_EQ(lines, (std::vector<std::string>{"Kart loadView", "Kart viewDidLoad", "Kart viewWillAppear",
                                             "Kart viewDidAppear", "observer appear Screen Kart"}));
  EXPECT_EQ(view->superview(), window);
  EXPECT_EQ(view->frame(), window->bounds());
  EXPECT_EQ(map->nextResponder(), window);

  // A child whose view lies in the parent's view follows the parent's appearances.
  auto panel = std::make_shared<Screen>("Panel");
  map->addChildViewController(panel);
  // Neither adding the child nor its view makes it appear, which is why the test drives the
  // transition itself, as a container would.
  view->addSubview(panel->view());
  panel->beginAppearanceTransition(true, false);  // the container shows it
  panel->endAppearanceTransition();
  EXPECT_EQ(panel->parentViewController(), map);
  EXPECT_EQ(lines.back(), "observer appear Screen Panel");
  lines.clear();
  window->setRootViewController(std::make_shared<Screen>("Front"));
  // The parent comes before its child in both rounds: first the two "will" calls, then each "did"
  // call followed by its observer line. The new controller's view is not even loaded until the old
  // ones are completely gone.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Kart viewWillDisappear", "Panel viewWillDisappear", "Kart viewDidDisappear",
                                      "observer disappear Kart", "Panel viewDidDisappear", "observer disappear Panel",
                                      "Front loadView", "Front viewDidLoad", "Front viewWillAppear",
                                      "Front viewDidAppear", "observer appear Screen Front"}));
  EXPECT_EQ(view->superview(), nullptr);
  panel->removeFromParentViewController();
  EXPECT_TRUE(map->childViewControllers().empty());
}

TEST_F(ViewControllerTest, CustomPresentationRunsTheAnimatorAndKeepsThePresenterShowing) {
  auto map = std::make_shared<Screen>("Kart");
  window->setRootViewController(map);
  auto page = std::make_shared<Screen>("Attribution");
  auto slide = std::make_shared<Slide>();
  page->setModalPresentationStyle(ModalPresentationStyle::Custom);
  page->setTransitioningDelegate(slide);
  lines.clear();
  bool presented = false;
  map->presentViewController(page, true, [&] { presented = true; });
  // The links between presenter and page are in place as soon as the call returns, while the slide
  // is still running.
  EXPECT_EQ(map->presentedViewController(), page);
  EXPECT_EQ(page->presentingViewController(), map);
  EXPECT_TRUE(page->isBeingPresented());
  fingers->wait(0.2);
  EXPECT_FALSE(presented);
  fingers->wait(0.2);
  EXPECT_TRUE(presented);
  // The animator is requested before the page's view loads. There is no Kart line, because a
  // custom presentation leaves the presenter showing.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"animator for presenting Attribution over Kart from Kart", "Attribution loadView",
                                      "Attribution viewDidLoad", "Attribution viewWillAppear animated",
                                      "Attribution viewDidAppear animated", "observer appear Screen Attribution"}));
  EXPECT_EQ(page->view()->window(), window);
  EXPECT_TRUE(map->isVisible());

  lines.clear();
  bool dismissed = false;
  // Called on the page itself. Kart gets no appearance line on the way back either, since it never
  // disappeared.
  page->dismissViewControllerAnimated(true, [&] { dismissed = true; });
  fingers->wait(0.4);
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(lines, (std::vector<std::string>{"animator for dismissing Attribution", "Attribution viewWillDisappear",
                                             "Attribution viewDidDisappear", "observer disappear Attribution"}));
  EXPECT_EQ(map->presentedViewController(), nullptr);
  EXPECT_EQ(page->view()->window(), nullptr);
}

TEST_F(ViewControllerTest, FullScreenPresentationCoversThePresenter) {
  auto map = std::make_shared<Screen>("Kart");
  window->setRootViewController(map);
  auto page = std::make_shared<Screen>("Side");
  lines.clear();
  // With no style set the page covers the whole window and its presenter stops being visible.
  // Without animation this holds at once, so no wait is needed.
  map->presentViewController(page, false);
  EXPECT_EQ(page->view()->frame(), window->bounds());
  EXPECT_FALSE(map->isVisible());
  EXPECT_TRUE(page->isVisible());

  LogCapture log(false);
  // Both refusals are recognised by their log text: a presenter that already has a page, and one
  // whose view is in no window.
  map->presentViewController(std::make_shared<Screen>("Other"), false);
  EXPECT_TRUE(log.contains("already presents"));
  auto loose = std::make_shared<Screen>("Loose");
  loose->presentViewController(std::make_shared<Screen>("Other"), false);
  EXPECT_TRUE(log.contains("not in a window"));

  // Dismissal may also be asked of the presenter. It counts as visible again only when the
  // animation ends, somewhere between 0.1 s and 0.4 s.
  map->dismissViewControllerAnimated(true);
  fingers->wait(0.1);
  EXPECT_FALSE(map->isVisible());
  fingers->wait(0.3);
  EXPECT_TRUE(map->isVisible());
  EXPECT_EQ(lines.back(), "observer appear Screen Kart");
}

TEST_F(ViewControllerTest, AChildOfAPresentedContainerDismissesThePresentation) {
  auto map = std::make_shared<Screen>("Kart");
  window->setRootViewController(map);
  auto sheet = std::make_shared<Screen>("Ark");
  auto page = std::make_shared<Screen>("Kommentarer");
  auto nested = std::make_shared<Screen>("Innerst");
  // Only controllers are linked here; the views of the two inner ones are never put into a tree.
  // The dismissal must find the presented container through the parent links, from Innerst by way
  // of Kommentarer to Ark.
  sheet->addChildViewController(page);
  page->addChildViewController(nested);
  map->presentViewController(sheet, false);
  ASSERT_EQ(map->presentedViewController(), sheet);

  // Two levels down, as the first.
  bool dismissed = false;
  nested->dismissViewControllerAnimated(true, [&] { dismissed = true; });
  fingers->wait(0.4);
  EXPECT_TRUE(dismissed);
  EXPECT_EQ(map->presentedViewController(), nullptr);
  EXPECT_EQ(sheet->view()->window(), nullptr);
  EXPECT_TRUE(map->isVisible());

  // A child of a container nobody presents has nothing to dismiss.
  auto loose = std::make_shared<Screen>("Løs");
  auto child = std::make_shared<Screen>("Barn");
  loose->addChildViewController(child);
  dismissed = false;
  // With nothing to dismiss the completion is not called at all, so callers cannot count on it for
  // cleanup.
  child->dismissViewControllerAnimated(false, [&] { dismissed = true; });
  EXPECT_FALSE(dismissed);
  EXPECT_TRUE(map->isVisible());
}

TEST_F(ViewControllerTest, NavigationItemsAndBarButtonItems) {
  struct Target : std::enable_shared_from_this<Target> {
    int done = 0;
    // Adding 1 for the right sender and 100 for a wrong one lets a single total of 1 prove both
    // that the action ran once and that it was given the proper item.
    void dismiss(BarButtonItem& item) { done += item.title() == "Done" ? 1 : 100; }
  };
  auto target = std::make_shared<Target>();
  auto page = std::make_shared<Screen>("Attribution");
  auto done = std::make_shared<BarButtonItem>(BarButtonSystemItem::Done);
  done->setTarget(target, &Target::dismiss);
  page->navigationItem().setRightBarButtonItem(done);
  EXPECT_EQ(page->navigationItem().title(), "Attribution");
  EXPECT_EQ(done->style(), BarButtonItemStyle::Done);
  page->navigationItem().rightBarButtonItem()->sendAction();
  EXPECT_EQ(target->done, 1);
  done->setEnabled(false);
  // A disabled item ignores even an action sent from code, so the total stays at 1.
  done->sendAction();
  EXPECT_EQ(target->done, 1);

  // An item around a custom control with a width, as the tracking button.
  auto control = std::make_shared<Control>(Rect(0, 0, 32, 32));
  auto tracking = std::make_shared<BarButtonItem>(control);
  tracking->setWidth(32);
  // The single-item getter returns the first of the list, here the tracking item.
  page->navigationItem().setRightBarButtonItems({tracking, done});
  EXPECT_EQ(page->navigationItem().rightBarButtonItems().size(), 2u);
  EXPECT_EQ(page->navigationItem().rightBarButtonItem()->customView(), control);
  TextAttributes glyphs;
  glyphs.font = Font::systemFont(20);
  tracking->setTitleTextAttributes(glyphs, kControlStateNormal);
  EXPECT_EQ(tracking->titleTextAttributes(kControlStateNormal)->font.pointSize(), 20);
  // Attributes belong to the exact state they were set for; the highlighted state does not fall
  // back to the normal one.
  EXPECT_FALSE(tracking->titleTextAttributes(kControlStateHighlighted));
}

TEST_F(ViewControllerTest, PopoverPointsAtItsRectangleAndFollowsTheRotation) {
  struct Delegate : PopoverControllerDelegate {
    int dismissed = 0;
    Rect moveTo{260, 400, 20, 20};
    void popoverControllerDidDismissPopover(PopoverController&) override { ++dismissed; }
    // Overwrites the rectangle in place through the pointer and leaves the view pointer alone, so
    // the popover keeps its view and only points elsewhere.
    void popoverControllerWillRepositionPopoverToRect(PopoverController&, Rect* rect, std::shared_ptr<View>*) override {
      *rect = moveTo;
    }
  };
  // Qualified because the test's own Screen class hides the platform's in this namespace.
  platform::Screen::mainScreen().setBounds({0, 0, 768, 1024});
  window->setFrame({0, 0, 768, 1024});
  auto map = std::make_shared<Screen>("Kart");
  window->setRootViewController(map);
  auto page = std::make_shared<Screen>("Attribution");
  auto popover = std::make_shared<PopoverController>(page);
  auto delegate = std::make_shared<Delegate>();
  popover->setDelegate(delegate);
  popover->setPopoverContentSize({320, 320});
  lines.clear();
  popover->presentPopoverFromRect({700, 960, 22, 22}, map->view(), kPopoverArrowDirectionDown, false);
  EXPECT_TRUE(popover->isPopoverVisible());
  EXPECT_EQ(popover->popoverArrowDirection(), kPopoverArrowDirectionDown);
  // Centred on the rectangle, x would be 711 - 160 = 551 and the right edge 871, so it is pushed
  // back to 768 - 10 - 320 = 438. The bottom edge, 947, stays 13 above the rectangle's top at 960,
  // giving y 627.
  EXPECT_EQ(popover->popoverView()->frame(), (Rect{438, 627, 320, 320}));  // above, kept 10 points in
  EXPECT_EQ(lines[2], "Attribution viewWillAppear");

  Application::sharedApplication()->setStatusBarOrientation(InterfaceOrientation::LandscapeLeft);
  // Placed anew around the delegate's rectangle: x is 270 - 160 = 110 and y is 400 - 13 - 320 =
  // 67, with no clamping needed.
  EXPECT_EQ(popover->popoverView()->frame(), (Rect{110, 67, 320, 320}));

  fingers->tap({200, 200});  // inside the popover: it stays
  EXPECT_TRUE(popover->isPopoverVisible());
  fingers->tap({20, 20});
  EXPECT_FALSE(popover->isPopoverVisible());
  EXPECT_EQ(delegate->dismissed, 1);
  popover->presentPopoverFromRect({100, 500, 20, 20}, map->view(), kPopoverArrowDirectionAny, false);
  // The delegate hears of a dismissal by an outside tap but not of one made from code, so its
  // count stays at 1. The page's disappearance is reported all the same.
  popover->dismissPopoverAnimated(false);
  EXPECT_EQ(delegate->dismissed, 1);
  EXPECT_EQ(lines.back(), "observer disappear Attribution");
}

TEST_F(ViewControllerTest, MemoryWarningsAndRotationReachTheControllers) {
  auto map = std::make_shared<Screen>("Kart");
  // Never shown, yet it hears the memory warning because it is alive; the rotation reaches only
  // the controller in the window.
  auto hidden = std::make_shared<Screen>("Hidden");
  window->setRootViewController(map);
  lines.clear();
  std::vector<long> orientations;
  auto token = NotificationCenter::defaultCenter().addObserver("", {}, [&](const Notification& n) {
    if (n.name.find("StatusBarOrientation") != std::string::npos)
      orientations.push_back(n.userInfo[kApplicationStatusBarOrientationUserInfoKey].asNumber()->intValue());
  });
  Application::sharedApplication()->didReceiveMemoryWarning();
  Application::sharedApplication()->setStatusBarOrientation(InterfaceOrientation::LandscapeRight);
  // Setting the orientation already in force posts nothing, otherwise the list below would have
  // more than two entries.
  Application::sharedApplication()->setStatusBarOrientation(InterfaceOrientation::LandscapeRight);
  EXPECT_EQ(orientations, (std::vector<long>{3, 1}));  // the new one, then the old one
  EXPECT_EQ(map->interfaceOrientation(), InterfaceOrientation::LandscapeRight);
  EXPECT_EQ(lines, (std::vector<std::string>{"Kart memory warning", "Hidden memory warning", "Kart will rotate to 3",
                                             "Kart did rotate from 1"}));
}

// A memory warning reaches the controllers alive when it comes, in the order
// they were made: not one that another let go of meanwhile, and every one
// after a controller whose handler threw.
TEST_F(ViewControllerTest, AMemoryWarningSkipsControllersGoneMeanwhileAndGoesPastOneThatThrows) {
  class Acting : public Screen {
   public:
    Acting(std::string name, std::function<void()> act) : Screen(std::move(name)), act_(std::move(act)) {}
    void didReceiveMemoryWarning() override {
      // Records before acting, so a controller whose action throws still leaves its line.
      Screen::didReceiveMemoryWarning();
      act_();
    }

   private:
    std::function<void()> act_;
  };
  std::shared_ptr<Screen> second;
  // Captured by reference since the second controller does not exist yet. Resetting this only
  // owner destroys it in mid-delivery, before its turn comes. In the next warning the same action
  // finds null and does nothing.
  auto first = std::make_shared<Acting>("First", [&] { second.reset(); });
  second = std::make_shared<Screen>("Second");
  auto thrower = std::make_shared<Acting>("Thrower", [] { throw std::runtime_error("no memory left"); });
  auto last = std::make_shared<Screen>("Last");
  lines.clear();
  Application::sharedApplication()->didReceiveMemoryWarning();
  EXPECT_EQ(lines, (std::vector<std::string>{"First memory warning", "Thrower memory warning", "Last memory warning"}));
  // One made after others went is reached too, and those gone are not.
  auto later = std::make_shared<Screen>("Later");
  thrower.reset();
  lines.clear();
  Application::sharedApplication()->didReceiveMemoryWarning();
  EXPECT_EQ(lines, (std::vector<std::string>{"First memory warning", "Last memory warning", "Later memory warning"}));
}

// A controller let go on one thread while a memory warning posted on another
// is being delivered to it goes only once that delivery has ended.
TEST_F(ViewControllerTest, AControllerGoesOnlyAfterAWarningDeliveredToItOnAnotherThread) {
  // Lives on the test's stack, outside the controller, so both threads can still use it after the
  // subclass is gone. The mutex guards the two flags.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  } gate;
  class Slow : public ViewController {
   public:
    explicit Slow(Gate& gate) : gate_(gate) {}
    // Runs first when the controller is let go and frees the waiting handler; the base part must
    // then hold on until that handler has returned.
    ~Slow() override {
      std::lock_guard lock(gate_.m);
      gate_.released = true;
      gate_.cv.notify_all();
    }
    void didReceiveMemoryWarning() override {
      Gate& gate = gate_;  // not read through the subclass once it has gone
      std::unique_lock lock(gate.m);
      gate.entered = true;
      gate.cv.notify_all();
      // Only the destructor sets this flag. A delivery that kept the controller alive through a
      // shared_ptr would stop the destructor from running, and this wait would never end.
      gate.cv.wait(lock, [&] { return gate.released; });
      lock.unlock();
      // The controller's own state, read once its subclass has gone.
      ViewController::didReceiveMemoryWarning();
      (void)isViewLoaded();
    }

   private:
    Gate& gate_;
  };
  auto slow = std::make_shared<Slow>(gate);
  std::thread poster([] { Application::sharedApplication()->didReceiveMemoryWarning(); });
  {
    std::unique_lock lock(gate.m);
    // The controller may be let go only once the handler is inside; earlier, the warning might
    // find nobody and the test would prove nothing. The condition also covers a handler that
    // entered before this wait began.
    gate.cv.wait(lock, [&] { return gate.entered; });
  }
  slow.reset();  // waits for the delivery, which the subclass's end lets go on
  // Must come before the end of the scope: the handler uses the gate, and destroying a thread that
  // is still joinable ends the program.
  poster.join();
  EXPECT_TRUE(gate.released);
}

}  // namespace
