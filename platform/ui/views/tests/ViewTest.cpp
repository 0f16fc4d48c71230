#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ViewTestSupport.h"
#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/TiledLayer.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/LayoutConstraint.h"
#include "platform/ui/views/ViewController.h"

using namespace platform;

namespace {

using viewtest::WindowTest;

void expectNear(Point a, Point b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
}

// Counts what it hears of the tree and the tint.
class Watcher : public View {
 public:
  using View::View;
  void didMoveToWindow() override { events.push_back(window() ? "in window" : "out of window"); }
  void tintColorDidChange() override { events.push_back("tint"); }
  void layoutSubviews() override {
    View::layoutSubviews();
    ++layouts;
  }
  std::vector<std::string> events;
  int layouts = 0;
};

class ViewTest : public WindowTest {};

// A view on a tiled layer that paints each tile by its column and notes the
// rectangles it was asked for.
class TileView : public View {
 public:
  explicit TileView(const Rect& frame) : View(frame, std::make_shared<TiledLayer>()) {
    std::static_pointer_cast<TiledLayer>(layer())->setTileSize({50, 50});
  }
  void didMoveToWindow() override { setContentScaleFactor(1); }
  void drawRect(const Rect& rect) override {
    {
      std::lock_guard<std::mutex> g(mutex);
      rects.push_back(rect);
    }
    auto c = GraphicsContext::current();
    c->setFillColor(static_cast<int>(rect.minX()) % 100 == 0 ? Color{1, 0, 0, 1} : Color{0, 0, 1, 1});
    c->fillRect(rect);
  }
  std::mutex mutex;
  std::vector<Rect> rects;
};

TEST_F(ViewTest, HitTestingGoesThroughTransformsAndSkipsHiddenViews) {
  auto panel = std::make_shared<View>(Rect(20, 20, 200, 200));
  auto turned = std::make_shared<View>(Rect(50, 50, 100, 20));
  turned->setTransform(AffineTransform::rotation(std::numbers::pi / 2));  // now 20 wide, 100 tall about (100, 60)
  auto hidden = std::make_shared<View>(Rect(0, 0, 200, 200));
  auto inert = std::make_shared<View>(Rect(0, 150, 200, 50));
  inert->setUserInteractionEnabled(false);
  auto faded = std::make_shared<View>(Rect(150, 0, 50, 50));
  faded->setAlpha(0.005);
  auto outside = std::make_shared<View>(Rect(190, 190, 40, 40));  // reaches beyond its superview
  hidden->setHidden(true);
  window->addSubview(panel);
  panel->addSubview(turned);
  panel->addSubview(inert);
  panel->addSubview(faded);
  panel->addSubview(outside);
  panel->addSubview(hidden);  // on top of everything, but hidden

  struct Case {
    Point p;
    View* expected;
  };
  const Case cases[] = {
      {{120, 40}, turned.get()},  // inside the turned view, outside its untransformed frame
      {{160, 85}, panel.get()},   // inside the untransformed frame only
      {{100, 200}, panel.get()},  // an inert view passes touches on
      {{190, 30}, panel.get()},   // so does a nearly transparent one
      {{215, 215}, outside.get()}, {{230, 230}, window.get()},  // beyond the superview's bounds
      {{-5, 10}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(window->hitTest(c.p, nullptr).get(), c.expected) << c.p.x << "," << c.p.y;

  // Points convert through the transform both ways; rectangles give bounding boxes.
  expectNear(turned->convertPointFromView({120, 40}, nullptr), {10, 10});
  expectNear(turned->convertPointToView({0, 0}, panel.get()), {110, 10});
  Rect box = turned->convertRectToView(turned->bounds(), nullptr);
  EXPECT_NEAR(box.width(), 20, 1e-9);
  EXPECT_NEAR(box.height(), 100, 1e-9);
}

TEST_F(ViewTest, AViewChoosesItsLayerClassAndDrawsItsTiles) {
  Screen::mainScreen().setScale(2);
  auto tiles = std::make_shared<TileView>(Rect(0, 0, 100, 50));
  EXPECT_EQ(tiles->contentScaleFactor(), 2);
  EXPECT_TRUE(std::dynamic_pointer_cast<TiledLayer>(tiles->layer()));
  window->addSubview(tiles);
  EXPECT_EQ(tiles->contentScaleFactor(), 1);
  ImagePtr picture = window->snapshot();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelAt(20, 20), (Image::Pixel{255, 0, 0, 255}));   // the tile at x 0
  EXPECT_EQ(picture->pixelAt(180, 20), (Image::Pixel{0, 0, 255, 255}));  // the tile at x 50
  std::lock_guard<std::mutex> g(tiles->mutex);
  EXPECT_EQ(tiles->rects.size(), 2u);
  for (const Rect& r : tiles->rects) EXPECT_EQ(r.size, (Size{50, 50}));
}

TEST_F(ViewTest, AViewHostedInAnotherViewsLayerTreeStillBelongsToIt) {
  auto map = std::make_shared<View>(Rect(0, 0, 320, 480));
  window->addSubview(map);
  auto marker = std::make_shared<Layer>();
  marker->setFrame({100, 200, 20, 20});
  map->layer()->addSublayer(marker);
  auto callout = std::make_shared<View>(Rect(-40, -60, 100, 50));
  auto accessory = std::make_shared<View>(Rect(70, 10, 20, 20));
  callout->addSubview(accessory);
  marker->addSublayer(callout->layer());

  EXPECT_EQ(callout->superview(), nullptr);
  EXPECT_EQ(callout->parentView(), map);
  EXPECT_EQ(callout->window(), window);
  EXPECT_EQ(callout->nextResponder(), map);
  expectNear(callout->convertPointFromView({135, 155}, map.get()), {75, 15});
  EXPECT_EQ(callout->hitTest(callout->convertPointFromView({135, 155}, nullptr), nullptr), accessory);
  // The tint comes from the view above.
  map->setTintColor(Color{1, 0, 0, 1});
  EXPECT_EQ(accessory->tintColor(), (Color{1, 0, 0, 1}));
}

TEST_F(ViewTest, TreeChangesTellTheWindowAndTheTint) {
  auto parent = std::make_shared<Watcher>(Rect(0, 0, 100, 100));
  auto child = std::make_shared<Watcher>(Rect(0, 0, 10, 10));
  parent->addSubview(child);
  window->addSubview(parent);
  EXPECT_EQ(child->events, std::vector<std::string>{"in window"});

  child->events.clear();
  parent->setTintColor(Color{0, 1, 0, 1});
  parent->setTintAdjustmentMode(TintAdjustmentMode::Dimmed);
  EXPECT_EQ(child->events, (std::vector<std::string>{"tint", "tint"}));
  EXPECT_EQ(child->tintAdjustmentMode(), TintAdjustmentMode::Dimmed);
  EXPECT_EQ(child->tintColor().space, Color::Space::White);  // greyed out
  child->setTintColor(Color{0, 0, 1, 1});
  child->events.clear();
  parent->setTintColor(Color{1, 1, 0, 1});
  EXPECT_TRUE(child->events.empty());  // its own colour does not change

  parent->removeFromSuperview();
  EXPECT_EQ(child->events, std::vector<std::string>{"out of window"});
  EXPECT_EQ(parent->viewWithTag(0), parent);
  child->setTag(7);
  EXPECT_EQ(parent->viewWithTag(7), child);
  EXPECT_EQ(parent->viewWithTag(8), nullptr);

  // Cycles and bad geometry are refused.
  LogCapture log(false);
  child->addSubview(parent);
  EXPECT_EQ(parent->superview(), nullptr);
  child->setFrame({std::nan(""), 0, 1, 1});
  parent->setBounds({0, 0, -5, 10});
  EXPECT_EQ(child->frame(), (Rect{0, 0, 10, 10}));
  EXPECT_EQ(parent->bounds(), (Rect{0, 0, 100, 100}));
  EXPECT_EQ(log.count("refused"), 3u);
}

// A view kept after its superview went (without being removed) is in no
// tree: every walk up stops at it, and it joins another view as a new one.
TEST_F(ViewTest, AViewWhoseSuperviewWentBelongsToNoTree) {
  auto parent = std::make_shared<View>(Rect(0, 0, 100, 100));
  parent->setTintColor(Color{1, 0, 0, 1});
  parent->setTintAdjustmentMode(TintAdjustmentMode::Dimmed);
  auto child = std::make_shared<Watcher>(Rect(0, 0, 10, 10));
  parent->addSubview(child);
  window->addSubview(parent);
  ASSERT_EQ(child->window(), window);
  ASSERT_TRUE(child->isDescendantOfView(window.get()));
  parent->removeFromSuperview();
  std::weak_ptr<View> gone = parent;
  parent.reset();
  ASSERT_TRUE(gone.expired());

  EXPECT_EQ(child->superview(), nullptr);
  EXPECT_EQ(child->parentView(), nullptr);
  EXPECT_EQ(child->window(), nullptr);
  EXPECT_FALSE(child->isDescendantOfView(window.get()));
  EXPECT_EQ(child->tintAdjustmentMode(), TintAdjustmentMode::Normal);
  EXPECT_EQ(child->tintColor(), (Color{0, 122 / 255.0f, 1, 1}));  // the system's
  // Views made since (one may take the old superview's place in memory) do
  // not count it as theirs.
  for (int i = 0; i < 4; ++i) {
    auto other = std::make_shared<View>(Rect(0, 0, 100, 100));
    other->bringSubviewToFront(child);
    other->sendSubviewToBack(child);
    EXPECT_TRUE(other->subviews().empty());
  }
  auto next = std::make_shared<View>(Rect(0, 0, 100, 100));
  window->addSubview(next);
  child->events.clear();
  next->addSubview(child);
  EXPECT_EQ(child->superview(), next);
  EXPECT_EQ(child->window(), window);
  // It showed the dimmed red it had under the old superview until now.
  EXPECT_EQ(child->events, (std::vector<std::string>{"in window", "tint"}));
  EXPECT_EQ(next->subviews(), std::vector<ViewPtr>{child});
}

// A view moved out of another view's layer tree into a superview leaves the
// window it was hosted in, or stays in it; a new view only joins one.
TEST_F(ViewTest, AViewHostedInALayerTreeIsToldOfItsWindowWhenItGetsASuperview) {
  auto map = std::make_shared<View>(Rect(0, 0, 320, 480));
  window->addSubview(map);
  auto inWindow = std::make_shared<View>(Rect(0, 0, 50, 50));
  window->addSubview(inWindow);
  auto outside = std::make_shared<View>(Rect(0, 0, 50, 50));
  struct Case {
    const char* what;
    bool hosted;
    std::shared_ptr<View> to;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"new, into the window", false, inWindow, {"in window"}},
      {"new, outside any window", false, outside, {}},
      {"hosted, into a view of the same window", true, inWindow, {}},
      {"hosted, into a view outside any window", true, outside, {"out of window"}},
  };
  for (const auto& c : cases) {
    auto watcher = std::make_shared<Watcher>(Rect(10, 10, 20, 20));
    if (c.hosted) {
      map->layer()->addSublayer(watcher->layer());
      ASSERT_EQ(watcher->window(), window) << c.what;
    }
    c.to->addSubview(watcher);
    EXPECT_EQ(watcher->events, c.heard) << c.what;
    EXPECT_EQ(watcher->superview(), c.to) << c.what;
    EXPECT_EQ(watcher->window(), c.to->window()) << c.what;
    watcher->removeFromSuperview();
  }
}

// A view is its layer's delegate (drawing it, keeping its changes from
// animating) for as long as the view lives, whether the view made the layer
// or was given it; a layer kept after its view is a plain layer again.
TEST_F(ViewTest, AViewsLayerHasTheViewForDelegateOnlyWhileTheViewLives) {
  class Drawn : public View {
   public:
    using View::View;
    void drawRect(const Rect&) override { ++*draws; }
    std::shared_ptr<int> draws = std::make_shared<int>(0);
  };
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "a layer given to the view" : "the view's own layer");
    auto view = std::make_shared<Drawn>(Rect(0, 0, 40, 30), given ? std::make_shared<Layer>() : nullptr);
    window->addSubview(view);
    Transaction::flush();
    const LayerPtr layer = view->layer();
    const auto draws = view->draws;
    EXPECT_EQ(View::viewForLayer(layer.get()), view);
    EXPECT_EQ(layer->actionForKey("opacity"), nullptr);
    *draws = 0;
    layer->setNeedsDisplay();
    layer->displayIfNeeded();
    EXPECT_EQ(*draws, 1);
    const ImagePtr drawnContents = layer->contents();

    // The layer stays in the window's tree; the view goes.
    view->removeFromSuperview();
    window->layer()->addSublayer(layer);
    view.reset();
    EXPECT_TRUE(layer->delegate().expired());
    EXPECT_EQ(View::viewForLayer(layer.get()), nullptr);
    EXPECT_NE(layer->actionForKey("opacity"), nullptr) << "a plain layer's change animates";
    layer->setNeedsDisplay();
    Transaction::flush();
    EXPECT_EQ(*draws, 1);
    EXPECT_EQ(layer->contents(), drawnContents) << "no delegate draws it any more";
    ASSERT_TRUE(window->snapshot());
    layer->removeFromSuperlayer();
  }
}

// Notes the tint it is told of, and may change the tree or a tint once while it is told.
class TintListener : public View {
 public:
  using View::View;
  void tintColorDidChange() override {
    heard = tintColor();
    if (auto then = std::exchange(whileTold, nullptr)) then();
  }
  void willMoveToSuperview(const ViewPtr& superview) override {
    if (auto then = std::exchange(aboutToMove, nullptr)) then();
    View::willMoveToSuperview(superview);
  }
  void didMoveToSuperview() override {
    if (auto then = std::exchange(whileMoved, nullptr)) then();
  }
  Color lastHeard() const { return heard.value_or(Color{0, 122 / 255.0f, 1, 1}); }  // the system's tint until told
  std::optional<Color> heard;
  std::function<void()> whileTold;
  std::function<void()> whileMoved;
  std::function<void()> aboutToMove;
};

TEST_F(ViewTest, EveryViewIsToldTheTintInForceAfterEachChange) {
  auto make = [] { return std::make_shared<TintListener>(Rect(0, 0, 10, 10)); };
  // root > a > b > c, and root > d > e
  auto root = make(), a = make(), b = make(), c = make(), d = make(), e = make();
  root->addSubview(a);
  a->addSubview(b);
  b->addSubview(c);
  root->addSubview(d);
  d->addSubview(e);
  window->addSubview(root);
  const Color red{1, 0, 0, 1}, green{0, 1, 0, 1}, blue{0, 0, 1, 1}, grey{0.5f, 0.5f, 0.5f, 1};
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps{
      {"a colour at the root", [&] { root->setTintColor(red); }},
      {"a branch dimmed", [&] { a->setTintAdjustmentMode(TintAdjustmentMode::Dimmed); }},
      {"an own colour in the middle", [&] { b->setTintColor(blue); }},
      {"the root's colour under an own colour", [&] { root->setTintColor(green); }},
      {"the branch normal again", [&] { a->setTintAdjustmentMode(TintAdjustmentMode::Normal); }},
      {"the root's colour changed while a view below is told",
       [&] {
         b->setTintColor(std::nullopt);
         b->whileTold = [&] { root->setTintColor(grey); };
         a->setTintAdjustmentMode(TintAdjustmentMode::Dimmed);
       }},
      // A view left showing the colour from before that change would not be told of this one.
      {"the root's colour back", [&] { root->setTintColor(green); }},
      {"a branch moved while a view is told",
       [&] {
         a->whileTold = [&] {
           d->removeFromSuperview();
           b->addSubview(d);
         };
         root->setTintColor(red);
       }},
      {"a branch moved under another colour",
       [&] {
         c->setTintColor(blue);
         d->removeFromSuperview();
         c->addSubview(d);
       }},
      {"the own colours taken away",
       [&] {
         c->setTintColor(std::nullopt);
         a->setTintAdjustmentMode(TintAdjustmentMode::Automatic);
       }},
      // What was in force where a branch goes, found before it moves, is stale then.
      {"the root's colour changed while a branch moves in",
       [&] {
         d->removeFromSuperview();
         d->whileMoved = [&] { root->setTintColor(grey); };
         a->addSubview(d);
       }},
      {"the root's colour back once more", [&] { root->setTintColor(red); }},
      // The same, the colour changed as the branch is about to move.
      {"the root's colour changed just before a branch moves in",
       [&] {
         d->removeFromSuperview();
         d->aboutToMove = [&] { root->setTintColor(blue); };
         b->addSubview(d);
       }},
      // A view left showing the colour from before that change would not be told of this one.
      {"the root's colour back at last", [&] { root->setTintColor(red); }},
  };
  for (const auto& step : steps) {
    step.change();
    for (const auto& v : {root, a, b, c, d, e}) EXPECT_EQ(v->lastHeard(), v->tintColor()) << step.name;
  }
  EXPECT_EQ(e->tintColor(), red);  // the root's, through the moved branch
}

TEST_F(ViewTest, SubviewsFollowTheirMasksWhenTheSuperviewResizes) {
  auto parent = std::make_shared<View>(Rect(0, 0, 200, 100));
  struct Case {
    unsigned mask;
    Rect expected;
  };
  const Case cases[] = {
      {kAutoresizingNone, {20, 10, 60, 40}},
      {kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight, {20, 10, 160, 90}},
      {kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleTopMargin, {120, 60, 60, 40}},
      // Both margins: the change is shared in proportion to them (20 and 120).
      {kAutoresizingFlexibleLeftMargin | kAutoresizingFlexibleRightMargin, {20 + 100 * 20.0 / 140, 10, 60, 40}},
  };
  std::vector<std::shared_ptr<View>> subs;
  for (const auto& c : cases) {
    auto v = std::make_shared<View>(Rect(20, 10, 60, 40));
    v->setAutoresizingMask(c.mask);
    parent->addSubview(v);
    subs.push_back(v);
  }
  parent->setFrame({0, 0, 300, 150});
  for (size_t i = 0; i < subs.size(); ++i) {
    Rect f = subs[i]->frame();
    EXPECT_NEAR(f.minX(), cases[i].expected.minX(), 1e-9) << i;
    EXPECT_NEAR(f.minY(), cases[i].expected.minY(), 1e-9) << i;
    EXPECT_NEAR(f.width(), cases[i].expected.width(), 1e-9) << i;
    EXPECT_NEAR(f.height(), cases[i].expected.height(), 1e-9) << i;
  }
}

TEST_F(ViewTest, ConstraintsPinEdgesToTheSuperviewAndTheLayoutGuides) {
  auto controller = std::make_shared<ViewController>();
  window->setRootViewController(controller);
  auto root = controller->view();
  auto map = std::make_shared<Watcher>(Rect(0, 0, 320, 480));
  root->addSubview(map);
  auto container = std::make_shared<View>(Rect(0, 0, 30, 30));
  auto logo = std::make_shared<View>(Rect(0, 0, 60, 20));
  auto button = std::make_shared<View>(Rect(0, 0, 22, 22));
  for (auto& v : {container, logo, button}) {
    v->setTranslatesAutoresizingMaskIntoConstraints(false);
    map->addSubview(v);
  }
  LayoutConstraint::Views views{{"topLayoutGuide", controller->topLayoutGuide()},
                                {"bottomLayoutGuide", controller->bottomLayoutGuide()},
                                {"container", container},
                                {"logoBug", logo},
                                {"attributionButton", button}};
  LayoutConstraint::Metrics metrics{{"topSpacing", 5}, {"rightSpacing", 5}, {"bottomSpacing", 4}, {"leftSpacing", 8}};
  for (const char* format : {"V:[topLayoutGuide]-topSpacing-[container]", "H:[container]-rightSpacing-|",
                             "V:[logoBug]-bottomSpacing-[bottomLayoutGuide]", "H:|-leftSpacing-[logoBug]",
                             "V:[attributionButton]-8-|", "H:[attributionButton]-(8)-|"})
    root->addConstraints(LayoutConstraint::constraintsWithVisualFormat(format, 0, metrics, views));
  controller->setLayoutGuideLengths(64, 49);
  root->layoutIfNeeded();

  EXPECT_EQ(controller->topLayoutGuide()->length(), 64);
  EXPECT_EQ(container->frame(), (Rect{285, 69, 30, 30}));
  EXPECT_EQ(logo->frame(), (Rect{8, 407, 60, 20}));
  EXPECT_EQ(button->frame(), (Rect{290, 450, 22, 22}));

  // Sizes, centres and a plain constraint between two items.
  auto badge = std::make_shared<View>(Rect(0, 0, 10, 10));
  badge->setTranslatesAutoresizingMaskIntoConstraints(false);
  map->addSubview(badge);
  map->addConstraints(LayoutConstraint::constraintsWithVisualFormat("H:[badge(==40)]", 0, {}, {{"badge", badge}}));
  map->addConstraint(LayoutConstraint::constraintWithItem(badge, LayoutAttribute::CenterX, LayoutRelation::Equal, map,
                                                          LayoutAttribute::CenterX, 1, 0));
  map->addConstraint(LayoutConstraint::constraintWithItem(badge, LayoutAttribute::Top, LayoutRelation::Equal, logo,
                                                          LayoutAttribute::Bottom, 1, 2));
  map->layoutIfNeeded();
  EXPECT_EQ(badge->frame(), (Rect{140, 429, 40, 10}));
  EXPECT_GE(map->layouts, 1);

  // Formats that cannot be read give nothing.
  LogCapture log(false);
  for (const char* bad : {"V:[nobody]-5-|", "H:[container]-x-|", "H:[container", "H:|-[]", "Q:[container]"})
    EXPECT_TRUE(LayoutConstraint::constraintsWithVisualFormat(bad, 0, metrics, views).empty()) << bad;
}

TEST_F(ViewTest, AnimationBlocksAnimateFromTheOldOrTheShownValue) {
  auto view = std::make_shared<View>(Rect(0, 0, 100, 100));
  window->addSubview(view);
  Transaction::flush();
  std::vector<std::string> done;

  // Linear over 1 s after a delay of 0.5 s: the old value until the delay is over.
  View::animateWithDuration(
      1, 0.5, kViewAnimationOptionCurveLinear, [&] { view->setAlpha(0); },
      [&](bool finished) { done.push_back(finished ? "finished" : "interrupted"); });
  EXPECT_EQ(view->alpha(), 0);  // the model changes at once
  fingers->wait(0.25);
  EXPECT_NEAR(view->layer()->presentationLayer()->opacity(), 1, 1e-9);
  fingers->wait(0.75);
  EXPECT_NEAR(view->layer()->presentationLayer()->opacity(), 0.5, 1e-6);

  // A second block interrupts it: from the old value without the option, from what shows with it.
  View::animateWithDuration(
      1, 0, kViewAnimationOptionCurveLinear | kViewAnimationOptionBeginFromCurrentState, [&] { view->setAlpha(1); },
      [&](bool finished) { done.push_back(finished ? "finished" : "interrupted"); });
  TouchInjector::settle();
  EXPECT_NEAR(view->layer()->presentationLayer()->opacity(), 0.5, 1e-6);
  fingers->wait(1.1);
  EXPECT_EQ(done, (std::vector<std::string>{"interrupted", "finished"}));

  // Ease in: slower than linear at first. Frames and centres animate too.
  done.clear();
  View::animateWithDuration(
      1, 0, kViewAnimationOptionCurveEaseIn,
      [&] {
        view->setCenter({150, 50});
      },
      [&](bool f) { done.push_back(f ? "finished" : "interrupted"); });
  TouchInjector::settle();
  fingers->wait(0.5);
  double x = view->layer()->presentationLayer()->position().x;
  EXPECT_GT(x, 50);
  EXPECT_LT(x, 100);
  fingers->wait(0.6);
  EXPECT_EQ(view->layer()->presentationLayer()->position(), (Point{150, 50}));

  // Nothing to animate, or no duration: the completion still comes, told it finished.
  View::animateWithDuration(
      0.3, [] {}, [&](bool f) { done.push_back(f ? "empty finished" : "empty"); });
  View::animateWithDuration(
      0, [&] { view->setAlpha(0.5); }, [&](bool f) { done.push_back(f ? "at once" : "?"); });
  EXPECT_EQ(view->layer()->animationKeys().size(), 0u);
  TouchInjector::settle();
  EXPECT_EQ(done, (std::vector<std::string>{"finished", "empty finished", "at once"}));

  // Outside a block, and in performWithoutAnimation, changes do not animate.
  View::animateWithDuration(1, [&] { View::performWithoutAnimation([&] { view->setAlpha(0.2); }); });
  view->setFrame({0, 0, 10, 10});
  EXPECT_TRUE(view->layer()->animationKeys().empty());
}

}  // namespace
