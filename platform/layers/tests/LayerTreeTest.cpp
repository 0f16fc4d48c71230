#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LayerTestSupport.h"
#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Layer.h"
#include "platform/layers/ScrollLayer.h"
#include "platform/layers/ShapeLayer.h"

using namespace platform;

namespace {

using layertest::VirtualTime;

LayerPtr makeLayer(const char* name, Rect frame, const LayerPtr& parent = nullptr) {
  auto l = std::make_shared<Layer>();
  l->setName(name);
  l->setFrame(frame);
  if (parent) parent->addSublayer(l);
  return l;
}

std::string nameOf(const LayerPtr& l) { return l ? l->name() : "none"; }

std::vector<std::string> names(const LayerPtr& parent) {
  std::vector<std::string> out;
  for (const auto& l : parent->sublayers()) out.push_back(l->name());
  return out;
}

class LayerTree : public VirtualTime {};

TEST_F(LayerTree, HitTestsFindTheTopmostVisibleLayerUnderThePoint) {
  auto root = makeLayer("root", {0, 0, 200, 100});
  makeLayer("A", {10, 10, 40, 40}, root);
  makeLayer("B", {30, 30, 40, 40}, root);  // later: above A
  auto below = makeLayer("below", {20, 20, 20, 20}, root);
  below->setZPosition(-1);  // added last, drawn first
  auto hidden = makeLayer("hidden", {0, 0, 200, 100}, root);
  hidden->setZPosition(10);
  hidden->setHidden(true);
  makeLayer("under hidden", {0, 0, 200, 100}, hidden);
  auto turned = makeLayer("turned", {70, 10, 20, 20}, root);
  turned->setAffineTransform(AffineTransform::rotation(std::numbers::pi / 4));  // a diamond about (80, 20)
  auto clip = makeLayer("clip", {100, 50, 30, 30}, root);
  clip->setMasksToBounds(true);
  makeLayer("overflowing", {20, 0, 30, 30}, clip);  // reaches x 150 from the clip's 130
  auto top = makeLayer("selected", {140, 0, 20, 20}, root);
  top->setZPosition(std::numeric_limits<float>::max());
  makeLayer("over selected", {140, 0, 20, 20}, root);
  // A subclass answering only inside its circle.
  struct Round : Layer {
    PLATFORM_LAYER(Round)
   public:
    bool containsPoint(Point p) const override { return std::hypot(p.x - 10, p.y - 10) < 10; }
    bool containsPointIsBounds() const override { return false; }
  };
  auto round = std::make_shared<Round>();
  round->setName("round");
  round->setFrame({170, 70, 20, 20});
  root->addSublayer(round);

  const struct {
    Point at;
    const char* expected;
  } cases[] = {
      {{15, 15}, "A"},        {{35, 35}, "B"},
      {{25, 25}, "A"},  // "below" is under A
      {{65, 45}, "B"},        {{80, 8}, "turned"},
      {{71, 11}, "root"},  // the square's corner is off the diamond
      {{110, 60}, "clip"},    {{125, 55}, "overflowing"},
      {{140, 55}, "root"},  // outside the clip
      {{145, 5}, "selected"}, {{170.5, 70.5}, "root"},
      {{180, 80}, "round"},   {{199.9, 99.9}, "root"},
      {{200, 50}, "none"},    {{-1, 50}, "none"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nameOf(root->hitTest(c.at)), c.expected) << "at " << c.at.x << ", " << c.at.y;
  }
  // Showing the hidden layer covers everything below it.
  hidden->setHidden(false);
  EXPECT_EQ(nameOf(root->hitTest({15, 15})), "under hidden");
}

TEST_F(LayerTree, HitTestsFollowLaterChangesAndExceptions) {
  auto root = makeLayer("root", {0, 0, 100, 100});
  auto a = makeLayer("A", {0, 0, 50, 50}, root);
  auto b = makeLayer("B", {0, 0, 50, 50}, root);
  auto hidden = makeLayer("hidden", {0, 0, 50, 50}, root);
  hidden->setHidden(true);
  auto inner = makeLayer("inner", {0, 0, 10, 10}, b);
  EXPECT_EQ(nameOf(root->hitTest({5, 5})), "inner");
  // The order of the sublayers follows z positions and moves made after a test.
  b->setZPosition(-1);
  EXPECT_EQ(nameOf(root->hitTest({5, 5})), "A");
  b->setZPosition(0);
  root->insertSublayerAbove(a, b);
  EXPECT_EQ(nameOf(root->hitTest({25, 25})), "A");
  // A sublayer passed as it sits in the list moves itself, not its neighbour.
  root->insertSublayer(root->sublayers()[1], 3);
  EXPECT_EQ(names(root), (std::vector<std::string>{"B", "hidden", "A"}));
  EXPECT_EQ(nameOf(root->hitTest({25, 25})), "A");
  a->removeFromSuperlayer();
  EXPECT_EQ(nameOf(root->hitTest({25, 25})), "B");

  // Skipped layers count as hidden, sublayers included; the revealed one as
  // shown; nothing in the tree changes.
  const auto before = Layer::changeCount();
  Layer::HitTestExceptions skipB{[&](const Layer& l) { return &l == b.get(); }, nullptr};
  EXPECT_EQ(nameOf(root->hitTest({5, 5}, skipB)), "root");
  Layer::HitTestExceptions reveal{nullptr, hidden.get()};
  EXPECT_EQ(nameOf(root->hitTest({25, 25}, reveal)), "hidden");
  Layer::HitTestExceptions both{[&](const Layer& l) { return &l == hidden.get(); }, hidden.get()};
  EXPECT_EQ(nameOf(root->hitTest({25, 25}, both)), "hidden");
  EXPECT_EQ(Layer::changeCount(), before);
  EXPECT_TRUE(hidden->isHidden());

  // A containsPoint that takes its layer and a sibling out of the tree.
  struct Leaving : Layer {
    PLATFORM_LAYER(Leaving)
   public:
    bool containsPointIsBounds() const override { return false; }
    bool containsPoint(Point) const override {
      if (auto sibling = other.lock()) sibling->removeFromSuperlayer();
      const_cast<Leaving*>(this)->removeFromSuperlayer();
      return false;
    }
    std::weak_ptr<Layer> other;
  };
  auto leaving = std::make_shared<Leaving>();
  leaving->setFrame({0, 0, 50, 50});
  leaving->other = b;
  root->addSublayer(leaving);
  leaving.reset();
  EXPECT_EQ(nameOf(root->hitTest({45, 45})), "B");  // the tree as it was at the start
  EXPECT_EQ(names(root), (std::vector<std::string>{"hidden"}));
}

TEST_F(LayerTree, HitTestsOfPlainSublayersFollowEveryChange) {
  // Sublayers without sublayers of their own are tested by rectangles kept
  // between tests: each change below must reach them.
  auto root = makeLayer("root", {0, 0, 100, 100});
  auto a = makeLayer("A", {0, 0, 20, 20}, root);
  auto b = makeLayer("B", {50, 50, 20, 20}, root);
  const struct {
    const char* change;
    std::function<void()> apply;
    Point at;
    const char* expected;
  } steps[] = {
      {"none", [] {}, {10, 10}, "A"},
      {"moved",
       [&] {
         a->setPosition({80, 80});
       },
       {10, 10},
       "root"},
      {"moved, at its new place", [] {}, {75, 75}, "A"},
      {"resized",
       [&] {
         a->setBounds({0, 0, 2, 2});
       },
       {75, 75},
       "root"},
      {"scrolled",
       [&] {
         a->setBounds({-10, -10, 30, 30});
       },
       {71, 71},
       "A"},
      {"anchored",
       [&] {
         a->setAnchorPoint({0, 0});
       },
       {95, 95},
       "A"},
      {"hidden", [&] { a->setHidden(true); }, {95, 95}, "root"},
      {"shown", [&] { a->setHidden(false); }, {95, 95}, "A"},
      {"turned", [&] { a->setAffineTransform(AffineTransform::scale(0.1, 0.1)); }, {95, 95}, "root"},
      {"turned back", [&] { a->setAffineTransform(AffineTransform()); }, {95, 95}, "A"},
      {"over B, below it",
       [&] {
         a->setFrame({50, 50, 20, 20});
       },
       {60, 60},
       "B"},
      {"above B", [&] { a->setZPosition(1); }, {60, 60}, "A"},
      {"B above A", [&] { b->setZPosition(2); }, {60, 60}, "B"},
      {"B back below", [&] { b->setZPosition(-2); }, {60, 60}, "A"},
      {"A with a sublayer",
       [&] {
         makeLayer("inner", {0, 0, 5, 5}, a);
       },
       {62, 62},
       "inner"},
      {"the sublayer gone", [&] { a->sublayers()[0]->removeFromSuperlayer(); }, {62, 62}, "A"},
      {"A taken out", [&] { a->removeFromSuperlayer(); }, {60, 60}, "B"},
      {"A back", [&] { root->addSublayer(a); }, {60, 60}, "A"},
  };
  for (const auto& step : steps) {
    step.apply();
    EXPECT_EQ(nameOf(root->hitTest(step.at)), step.expected) << step.change;
  }

  // What a containsPoint override changes during a test holds for the
  // sublayers it has not reached yet: B moved under the point, A hidden.
  struct Mover : Layer {
    PLATFORM_LAYER(Mover)
   public:
    bool containsPointIsBounds() const override { return false; }
    bool containsPoint(Point) const override {
      if (auto l = moved.lock()) l->setFrame({0, 0, 10, 10});
      if (auto l = hidden.lock()) l->setHidden(true);
      return false;
    }
    std::weak_ptr<Layer> moved, hidden;
  };
  auto mover = std::make_shared<Mover>();
  mover->setFrame({0, 0, 100, 100});
  mover->setZPosition(1);
  root->addSublayer(mover);
  a->setFrame({0, 0, 10, 10});
  a->setZPosition(0);
  b->setZPosition(0);
  b->setFrame({50, 50, 10, 10});
  root->insertSublayerAbove(b, a);
  EXPECT_EQ(nameOf(root->hitTest({5, 5})), "A");
  EXPECT_EQ(nameOf(root->hitTest({55, 55})), "B");
  mover->moved = b;
  EXPECT_EQ(nameOf(root->hitTest({5, 5})), "B");  // found where it went
  mover->moved.reset();
  EXPECT_EQ(nameOf(root->hitTest({5, 5})), "B");
  mover->hidden = b;
  EXPECT_EQ(nameOf(root->hitTest({5, 5})), "A");  // hidden before it was reached
  EXPECT_EQ(nameOf(root->hitTest({5, 5})), "A");
}

TEST_F(LayerTree, ChangeStampsAreNeverGivenTwiceAndTheCountMovesAtEveryChange) {
  // Every change made here moves the count, many thousands in a row too.
  auto layer = std::make_shared<Layer>();
  uint64_t count = Layer::changeCount();
  for (int i = 0; i < 10000; ++i) {
    layer->setOpacity(i % 2 ? 1.0 : 0.5);
    const uint64_t now = Layer::changeCount();
    ASSERT_GT(now, count) << "change " << i;
    count = now;
  }
  // Layers changed on two threads at once never show the same stamp.
  auto changeMany = [](std::vector<uint64_t>& stamps) {
    auto l = std::make_shared<Layer>();
    for (int i = 0; i < 5000; ++i) {
      l->setBackgroundColor(i % 2 ? Color{1, 0, 0, 1} : Color{0, 0, 1, 1});
      stamps.push_back(l->subtreeChangeStamp());
    }
  };
  std::vector<uint64_t> here, there;
  std::thread other([&] { changeMany(there); });
  changeMany(here);
  other.join();
  here.insert(here.end(), there.begin(), there.end());
  std::sort(here.begin(), here.end());
  EXPECT_EQ(std::adjacent_find(here.begin(), here.end()), here.end());
  EXPECT_EQ(here.front() > 0, true);  // 0 is a fresh layer's
}

// A frame set on a layer no commit has shown yet (just made, or just put in
// a tree) asks for what the same frame set later asks for: the same geometry,
// layout when the size changed, drawing when the layer draws on resizing, and
// the change seen above it (and in the layer itself unless it only moved).
TEST_F(LayerTree, AFrameSetBeforeTheLayerIsShownAsksForWhatALaterOneDoes) {
  struct Case {
    const char* what;
    Point anchor;
    Rect to;
    bool displayOnResize;
  } const cases[] = {
      {"moved", {0.5, 0.5}, {30, 5, 40, 20}, true},
      {"resized", {0.5, 0.5}, {10, 10, 60, 30}, true},
      {"resized and moved, anchored at its corner", {0, 0}, {-5, 8, 60, 30}, false},
      {"flipped", {0.5, 0.5}, {50, 30, -40, -20}, true},
      {"set to the frame it has", {0.5, 0.5}, {10, 10, 40, 20}, true},
  };
  struct Outcome {
    Rect frame, bounds;
    Point position;
    bool layout = false, display = false, ownChanged = false, parentChanged = false;
  };
  // `shown`: a commit has shown the layer where it is, and actions are off.
  auto setFrame = [&](const Case& c, bool shown) {
    auto parent = std::make_shared<Layer>();
    auto layer = std::make_shared<Layer>();
    layer->setAnchorPoint(c.anchor);
    layer->setNeedsDisplayOnBoundsChange(c.displayOnResize);
    layer->setFrame({10, 10, 40, 20});
    parent->addSublayer(layer);
    Transaction::flush();
    layer->removeFromSuperlayer();
    parent->addSublayer(layer);
    if (shown) Transaction::flush();
    EXPECT_FALSE(layer->needsLayout() || layer->needsDisplay()) << c.what;
    const uint64_t own = layer->subtreeChangeStamp(), above = parent->subtreeChangeStamp();
    Transaction::begin();
    Transaction::setDisableActions(true);
    layer->setFrame(c.to);
    Outcome o{layer->frame(),
              layer->bounds(),
              layer->position(),
              layer->needsLayout(),
              layer->needsDisplay(),
              layer->subtreeChangeStamp() != own,
              parent->subtreeChangeStamp() != above};
    Transaction::commit();
    return o;
  };
  for (const Case& c : cases) {
    const Outcome fresh = setFrame(c, false), later = setFrame(c, true);
    EXPECT_EQ(fresh.frame, later.frame) << c.what;
    EXPECT_EQ(fresh.frame, c.to.standardized()) << c.what;
    EXPECT_EQ(fresh.bounds, later.bounds) << c.what;
    EXPECT_EQ(fresh.position, later.position) << c.what;
    EXPECT_EQ(fresh.layout, later.layout) << c.what;
    EXPECT_EQ(fresh.display, later.display) << c.what;
    EXPECT_EQ(fresh.ownChanged, later.ownChanged) << c.what;
    EXPECT_EQ(fresh.parentChanged, later.parentChanged) << c.what;
  }
}

TEST_F(LayerTree, PointsAndRectsConvertBetweenLayers) {
  auto root = makeLayer("root", {0, 0, 300, 300});
  auto parent = makeLayer("parent", {50, 50, 100, 100}, root);
  parent->setBounds({-10, 0, 100, 100});  // scrolled: its own origin moves left
  auto child = makeLayer("child", {20, 20, 10, 10}, parent);
  child->setAffineTransform(AffineTransform::scale(2, 2));  // about its centre (25, 25) in the parent
  auto other = makeLayer("other", {200, 200, 10, 10}, root);
  other->setAnchorPoint({0, 0});  // the anchor moves the layer: its position is now its top left
  EXPECT_EQ(other->frame(), Rect(205, 205, 10, 10));

  EXPECT_EQ(child->convertPointToLayer({5, 5}, parent.get()), (Point{25, 25}));
  EXPECT_EQ(child->convertPointToLayer({0, 0}, parent.get()), (Point{15, 15}));
  EXPECT_EQ(child->convertPointToLayer({0, 0}, root.get()), (Point{75, 65}));
  EXPECT_EQ(child->convertPointToLayer({0, 0}, nullptr), (Point{75, 65}));  // the root sits at the origin
  EXPECT_EQ(child->convertRectToLayer({0, 0, 10, 10}, parent.get()), Rect(15, 15, 20, 20));
  EXPECT_EQ(child->convertPointFromLayer({75, 65}, root.get()), (Point{0, 0}));
  EXPECT_EQ(child->convertPointFromLayer({0, 0}, other.get()), (Point{65, 70}));
  EXPECT_EQ(other->convertPointFromLayer({65, 70}, child.get()), (Point{0, 0}));
  EXPECT_EQ(parent->convertRectFromLayer({0, 0, 10, 10}, child.get()), Rect(15, 15, 20, 20));
  // A layer of another tree converts through the roots' spaces.
  auto lone = makeLayer("lone", {1, 2, 10, 10});
  EXPECT_EQ(lone->convertPointToLayer({0, 0}, root.get()), (Point{1, 2}));
  EXPECT_EQ(lone->convertPointToLayer({3, 3}, lone.get()), (Point{3, 3}));
}

TEST_F(LayerTree, SublayersAreAddedInsertedMovedAndReplaced) {
  auto root = makeLayer("root", {0, 0, 10, 10});
  auto a = makeLayer("a", {}, root), b = makeLayer("b", {}, root), c = makeLayer("c", {}, root);
  auto d = makeLayer("d", {});
  root->insertSublayer(d, 1);
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "d", "b", "c"}));
  root->insertSublayer(a, 99);  // a sublayer moves; beyond the end is the end
  EXPECT_EQ(names(root), (std::vector<std::string>{"d", "b", "c", "a"}));
  root->insertSublayerBelow(a, d);
  root->insertSublayerAbove(c, a);
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "c", "d", "b"}));
  auto e = makeLayer("e", {});
  root->insertSublayerAbove(e, makeLayer("stranger", {}));  // not a sublayer: at the top
  root->replaceSublayer(d, makeLayer("f", {}));
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "c", "f", "b", "e"}));
  EXPECT_EQ(d->superlayer(), nullptr);
  // Adding to another parent takes the layer out of the first.
  auto other = makeLayer("other", {});
  other->addSublayer(c);
  EXPECT_EQ(c->superlayer(), other);
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "f", "b", "e"}));
  root->setSublayers({e, a});
  EXPECT_EQ(names(root), (std::vector<std::string>{"e", "a"}));
  EXPECT_EQ(b->superlayer(), nullptr);
  e->removeFromSuperlayer();
  EXPECT_EQ(names(root), (std::vector<std::string>{"a"}));
}

// Many sublayers out in one call: the rest keep their order, layers of
// another parent and nulls are left alone, and hit tests see the change.
TEST_F(LayerTree, ManySublayersAreRemovedAtOnce) {
  auto root = makeLayer("root", {0, 0, 100, 10});
  std::vector<LayerPtr> subs;
  for (const char* n : {"a", "b", "c", "d", "e"}) subs.push_back(makeLayer(n, {0, 0, 100, 10}, root));
  auto other = makeLayer("other", {0, 0, 10, 10});
  auto stranger = makeLayer("stranger", {}, other);
  EXPECT_EQ(nameOf(root->hitTest({50, 5})), "e");
  root->layoutIfNeeded();
  root->removeSublayers({subs[4], nullptr, subs[1], stranger, subs[4], subs[2]});
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "d"}));
  for (size_t i : {1, 2, 4}) EXPECT_EQ(subs[i]->superlayer(), nullptr) << subs[i]->name();
  EXPECT_EQ(stranger->superlayer(), other);
  EXPECT_EQ(nameOf(root->hitTest({50, 5})), "d");
  EXPECT_TRUE(root->needsLayout());
  // A removed layer can go straight into another tree.
  other->addSublayer(subs[1]);
  EXPECT_EQ(names(other), (std::vector<std::string>{"stranger", "b"}));
  root->removeSublayers({subs[1], subs[2]});  // none of them is a sublayer any more
  EXPECT_EQ(names(root), (std::vector<std::string>{"a", "d"}));
  root->removeSublayers(root->sublayers());
  EXPECT_EQ(names(root), std::vector<std::string>{});
}

// Many sublayers in one call end as adding them one after the other would:
// the same order (a sublayer moves to the end, a repeat moves again), other
// parents lose theirs, nulls, cycles and masks are refused, and hit tests
// and layout see the change.
TEST_F(LayerTree, ManySublayersAreAddedAtOnceAsOneByOne) {
  struct Result {
    std::vector<std::string> root, other;
    std::string hit, topParent;
    bool maskKept = false, needsLayout = false;
    size_t refusals = 0;
  };
  const auto run = [](const std::function<void(const LayerPtr&, const std::vector<LayerPtr>&)>& add) {
    LogCapture log(false);
    auto top = makeLayer("top", {0, 0, 100, 10});
    auto root = makeLayer("root", {0, 0, 100, 10}, top);
    for (const char* n : {"a", "b", "c"}) makeLayer(n, {0, 0, 100, 10}, root);
    auto b = root->sublayers()[1];
    auto other = makeLayer("other", {0, 0, 10, 10});
    auto stranger = makeLayer("stranger", {0, 0, 100, 10}, other);
    makeLayer("kept", {}, other);
    auto owner = makeLayer("owner", {});
    auto mask = makeLayer("mask", {0, 0, 100, 10});
    owner->setMask(mask);
    auto n1 = makeLayer("n1", {0, 0, 100, 10});
    auto n2 = makeLayer("n2", {0, 0, 50, 10});
    root->layoutIfNeeded();
    EXPECT_EQ(nameOf(root->hitTest({50, 5})), "c");
    add(root, {n1, b, nullptr, stranger, top, mask, n2, n1});
    Result r;
    r.root = names(root);
    r.other = names(other);
    r.hit = nameOf(root->hitTest({50, 5}));
    r.topParent = nameOf(top->superlayer());
    r.maskKept = owner->mask() == mask && mask->superlayer() == nullptr;
    r.needsLayout = root->needsLayout();
    r.refusals = log.count("refused");
    for (const auto& l : root->sublayers()) EXPECT_EQ(l->superlayer(), root) << l->name();
    return r;
  };
  const Result batch =
      run([](const LayerPtr& root, const std::vector<LayerPtr>& layers) { root->addSublayers(layers); });
  const Result single = run([](const LayerPtr& root, const std::vector<LayerPtr>& layers) {
    for (const auto& l : layers) root->addSublayer(l);
  });
  EXPECT_EQ(batch.root, (std::vector<std::string>{"a", "c", "b", "stranger", "n2", "n1"}));
  EXPECT_EQ(batch.root, single.root);
  EXPECT_EQ(batch.other, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(batch.other, single.other);
  EXPECT_EQ(batch.hit, "n1");
  EXPECT_EQ(batch.hit, single.hit);
  EXPECT_EQ(batch.topParent, "none");
  EXPECT_TRUE(batch.maskKept && single.maskKept);
  EXPECT_TRUE(batch.needsLayout && single.needsLayout);
  EXPECT_EQ(batch.refusals, 2u);
  EXPECT_EQ(batch.refusals, single.refusals);
}

// The superlayer and mask owner a layer walks up to on every change stay
// exact when the layer is added, moved, taken out and outlives them (the
// sanitizer reports a walk into a layer that is gone).
TEST_F(LayerTree, ChangesAfterTheSuperlayerWentWalkNoFurther) {
  auto child = makeLayer("child", {0, 0, 10, 10});
  auto mask = makeLayer("mask", {0, 0, 10, 10});
  auto keeper = makeLayer("keeper", {0, 0, 10, 10});
  {
    auto first = makeLayer("first", {5, 5, 20, 20});
    auto second = makeLayer("second", {0, 0, 20, 20}, first);
    first->addSublayer(child);
    second->addSublayers({child});
    EXPECT_TRUE(child->isDescendantOf(*first));
    EXPECT_EQ(child->convertPointToLayer({0, 0}, nullptr), (Point{5, 5}));
    second->removeSublayers({child});
    EXPECT_FALSE(child->isDescendantOf(*first));
    keeper->addSublayer(child);
    keeper->removeSublayers({child});
    second->addSublayer(child);
    first->setMask(mask);
    EXPECT_TRUE(mask->isDescendantOf(*first));
  }
  // Both holders are gone: the layers stand alone.
  child->setPosition({1, 1});
  mask->setOpacity(0.5);
  child->layoutIfNeeded();
  child->setNeedsLayout();
  EXPECT_EQ(child->superlayer(), nullptr);
  EXPECT_FALSE(child->isDescendantOf(*keeper));
  EXPECT_EQ(child->convertPointToLayer({0, 0}, nullptr), (Point{-4, -4}));
  EXPECT_EQ(mask->convertPointToLayer({0, 0}, nullptr), (Point{0, 0}));
  keeper->addSublayer(mask);
  EXPECT_EQ(mask->superlayer(), keeper);
}

TEST_F(LayerTree, CyclesAndBadValuesAreRefused) {
  LogCapture log(false);
  auto root = makeLayer("root", {0, 0, 10, 10});
  auto child = makeLayer("child", {0, 0, 5, 5}, root);
  auto grandchild = makeLayer("grandchild", {0, 0, 2, 2}, child);
  root->addSublayer(root);
  grandchild->addSublayer(root);
  child->insertSublayer(child, 0);
  grandchild->replaceSublayer(grandchild, child);
  EXPECT_EQ(root->superlayer(), nullptr);
  EXPECT_EQ(names(root), (std::vector<std::string>{"child"}));
  EXPECT_TRUE(grandchild->sublayers().empty());
  // Masks: not the layer, a superlayer, or a layer in a tree.
  child->setMask(root);
  child->setMask(child);
  root->setMask(grandchild);
  EXPECT_EQ(child->mask(), nullptr);
  EXPECT_EQ(root->mask(), nullptr);
  auto mask = makeLayer("mask", {0, 0, 5, 5});
  child->setMask(mask);
  mask->addSublayer(root);        // through the mask to its owner's superlayer
  grandchild->addSublayer(mask);  // a mask is no sublayer
  EXPECT_TRUE(mask->sublayers().empty());
  EXPECT_EQ(mask->superlayer(), nullptr);
  root->setMask(mask);  // moves from child to root
  EXPECT_EQ(child->mask(), nullptr);
  EXPECT_EQ(root->mask(), mask);

  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::function<void(Layer&)> change;
  } bad[] = {
      {"anchor",
       [&](Layer& l) {
         l.setAnchorPoint({nan, 0.5});
       }},
      {"position",
       [&](Layer& l) {
         l.setPosition({inf, 0});
       }},
      {"bounds",
       [&](Layer& l) {
         l.setBounds({0, 0, -4, 4});
       }},
      {"bounds",
       [&](Layer& l) {
         l.setBounds({nan, 0, 4, 4});
       }},
      {"frame",
       [&](Layer& l) {
         l.setFrame({0, 0, inf, 4});
       }},
      {"transform", [&](Layer& l) { l.setTransform(Transform3D::scale(nan, 1)); }},
      {"z", [&](Layer& l) { l.setZPosition(nan); }},
      {"opacity", [&](Layer& l) { l.setOpacity(nan); }},
      {"corner", [&](Layer& l) { l.setCornerRadius(-1); }},
      {"border", [&](Layer& l) { l.setBorderWidth(nan); }},
      {"contents scale", [&](Layer& l) { l.setContentsScale(0); }},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto layer = makeLayer("bad", {10, 20, 30, 40});
    layer->setOpacity(0.5);
    c.change(*layer);
    EXPECT_EQ(layer->frame(), Rect(10, 20, 30, 40));
    EXPECT_EQ(layer->anchorPoint(), (Point{0.5, 0.5}));
    EXPECT_TRUE(layer->transform().isIdentity());
    EXPECT_EQ(layer->zPosition(), 0);
    EXPECT_EQ(layer->opacity(), 0.5);
    EXPECT_EQ(layer->cornerRadius(), 0);
    EXPECT_EQ(layer->contentsScale(), 1);
  }
  EXPECT_EQ(log.count("refused"), 20u);
  // Zero bounds are fine; the layer still places its sublayers.
  auto empty = makeLayer("empty", {5, 5, 0, 0});
  auto inside = makeLayer("inside", {0, 0, 4, 4}, empty);
  EXPECT_EQ(nameOf(empty->hitTest({6, 6})), "inside");
}

// A subclass with state of its own, kept in presentation copies.
class Pin : public Layer {
  PLATFORM_LAYER(Pin)
 public:
  Pin() = default;
  Pin(const Pin& other) : Layer(other), tag(other.tag), calloutOffset(other.calloutOffset) {}  // no user info
  std::string tag;
  Point calloutOffset;
  std::shared_ptr<int> userInfo;
};

TEST_F(LayerTree, PresentationCopiesKeepTheirClassAndState) {
  auto pin = std::make_shared<Pin>();
  pin->tag = "cabin";
  pin->calloutOffset = {0, -4};
  pin->userInfo = std::make_shared<int>(7);
  pin->setOpacity(0.2);
  auto fade = BasicAnimation::animationWithKeyPath("opacity");
  fade->setFromValue(0.0);
  fade->setToValue(1.0);
  fade->setDuration(2);
  pin->addAnimation(fade, "fade");
  Transaction::flush();
  advance(1);
  auto shown = std::dynamic_pointer_cast<Pin>(pin->presentationLayer());
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->isPresentationCopy());
  EXPECT_EQ(shown->tag, "cabin");
  EXPECT_EQ(shown->calloutOffset, (Point{0, -4}));
  EXPECT_EQ(shown->userInfo, nullptr);
  EXPECT_NEAR(shown->opacity(), 0.5, 1e-9);
  EXPECT_EQ(shown->modelLayer(), pin);
  EXPECT_EQ(shown->presentationLayer(), shown);
  EXPECT_TRUE(shown->animationKeys().empty());
  // Changing a copy changes nothing else.
  LogCapture log(false);
  shown->setOpacity(0.1);
  shown->addSublayer(std::make_shared<Layer>());
  EXPECT_TRUE(shown->sublayers().empty());
  EXPECT_EQ(pin->opacity(), 0.2);
  // Key-value reading, as predicates over annotations use it.
  pin->setHidden(true);
  EXPECT_EQ(pin->valueForKey("isHidden"), Value(true));
  EXPECT_EQ(ShapeLayer().className(), "ShapeLayer");
}

TEST_F(LayerTree, ScrollLayersShowTheirSublayersFromTheScrolledOrigin) {
  auto scroller = std::make_shared<ScrollLayer>();
  scroller->setFrame({0, 0, 100, 100});
  EXPECT_TRUE(scroller->masksToBounds());
  auto item = makeLayer("item", {150, 20, 10, 10}, scroller);
  EXPECT_EQ(scroller->hitTest({155, 25}), nullptr);  // outside the clip
  scroller->scrollToRect({150, 20, 10, 10});
  EXPECT_EQ(scroller->bounds().origin, (Point{60, 0}));
  EXPECT_EQ(nameOf(scroller->hitTest({95, 25})), "item");
  scroller->scrollToPoint({-10, -10});  // as the overlay's moveLayersBy: (10, 10)
  EXPECT_EQ(item->convertPointToLayer({0, 0}, nullptr), (Point{160, 30}));
  scroller->setScrollMode(ScrollLayer::ScrollMode::Horizontally);
  scroller->scrollToPoint({5, 5});
  EXPECT_EQ(scroller->bounds().origin, (Point{5, -10}));
  scroller->setScrollMode(ScrollLayer::ScrollMode::None);
  scroller->scrollToRect({500, 500, 1, 1});
  EXPECT_EQ(scroller->bounds().origin, (Point{5, -10}));
}

}  // namespace

// Layout passes skip the parts of the tree where nothing waits: whatever asks
// for layout, however it came to be in the tree, is still laid out, once.
TEST_F(LayerTree, LayoutReachesEveryLayerThatAsksForIt) {
  struct Recorder : LayerDelegate {
    std::vector<std::string> laidOut;
    std::function<void(Layer&)> then;
    void layoutSublayersOfLayer(Layer& l) override {
      laidOut.push_back(l.name());
      if (then) then(l);
    }
  };
  auto recorder = std::make_shared<Recorder>();
  auto root = makeLayer("root", {0, 0, 100, 100});
  auto a = makeLayer("a", {0, 0, 50, 50}, root);
  auto b = makeLayer("b", {0, 0, 20, 20}, a);
  auto c = makeLayer("c", {0, 0, 10, 10}, b);
  auto d = makeLayer("d", {50, 0, 50, 50}, root);
  auto detached = makeLayer("x", {0, 0, 10, 10});
  auto inside = makeLayer("y", {0, 0, 5, 5}, detached);
  for (const auto& l : {root, a, b, c, d, detached, inside}) l->setDelegate(recorder);
  auto pass = [&] {
    recorder->laidOut.clear();
    root->layoutIfNeeded();
    return recorder->laidOut;
  };
  pass();
  using Names = std::vector<std::string>;
  EXPECT_EQ(pass(), Names{}) << "nothing waits";

  c->setNeedsLayout();
  EXPECT_EQ(pass(), Names{"c"}) << "deep below";
  // Asked for by a layer above while it lays out.
  recorder->then = [&](Layer& l) {
    if (l.name() == "a") c->setNeedsLayout();
  };
  a->setNeedsLayout();
  EXPECT_EQ(pass(), (Names{"a", "c"}));
  recorder->then = nullptr;
  // Asked for while its subtree was out of the tree.
  b->removeFromSuperlayer();
  c->setNeedsLayout();
  inside->setNeedsLayout();
  a->addSublayer(b);
  d->addSublayer(detached);
  EXPECT_EQ(pass(), (Names{"a", "c", "d", "x", "y"}));
  EXPECT_EQ(pass(), Names{});
}

// A commit lays out every tree that holds a waiting layer, from its top and
// once, wherever the layer is by then; layers laid out by their tree's pass,
// or shown only inside a hidden branch, ask for nothing more.
TEST_F(LayerTree, ACommitLaysOutEachWaitingTreeWhereItsLayersAreNow) {
  struct Recorder : LayerDelegate {
    std::vector<std::string> laidOut, drawn;
    void layoutSublayersOfLayer(Layer& l) override { laidOut.push_back(l.name()); }
    void drawLayer(Layer& l, GraphicsContext&) override { drawn.push_back(l.name()); }
  };
  auto recorder = std::make_shared<Recorder>();
  auto one = makeLayer("one", {0, 0, 100, 100});
  auto a = makeLayer("a", {0, 0, 50, 50}, one);
  auto b = makeLayer("b", {0, 0, 20, 20}, a);
  auto two = makeLayer("two", {0, 0, 100, 100});
  auto c = makeLayer("c", {0, 0, 50, 50}, two);
  auto hidden = makeLayer("h", {0, 0, 50, 50}, two);
  auto inHidden = makeLayer("i", {0, 0, 10, 10}, hidden);
  for (const auto& l : {one, a, b, two, c, hidden, inHidden}) l->setDelegate(recorder);
  hidden->setHidden(true);
  Transaction::flush();
  using Names = std::vector<std::string>;
  auto commit = [&] {
    recorder->laidOut.clear();
    recorder->drawn.clear();
    Transaction::flush();
    std::sort(recorder->laidOut.begin(), recorder->laidOut.end());
    std::sort(recorder->drawn.begin(), recorder->drawn.end());
    return std::pair{recorder->laidOut, recorder->drawn};
  };
  EXPECT_EQ(commit().first, Names{}) << "nothing waits";

  // Both trees wait; b asks, then moves to the other tree before the commit;
  // a asks after its sublayer did (its tree's pass lays out both).
  b->setNeedsLayout();
  c->setNeedsLayout();
  c->setNeedsLayout();
  two->addSublayer(b);
  a->setNeedsLayout();
  b->setNeedsDisplay();
  inHidden->setNeedsDisplay();
  auto [laidOut, drawn] = commit();
  EXPECT_EQ(laidOut, (Names{"a", "b", "c", "two"}));
  EXPECT_EQ(drawn, Names{"b"}) << "a layer in a hidden branch waits until shown";
  EXPECT_EQ(commit().first, Names{});

  hidden->setHidden(false);
  EXPECT_EQ(commit().second, Names{"i"});
}

// Commits one after another, with many or few layers waiting: each lays out
// and draws every layer that asked since the one before (also those asked for
// while it works), once, and passes over layers gone before it.
TEST_F(LayerTree, EachCommitTakesEveryLayerThatAskedSinceTheLastOne) {
  struct Recorder : LayerDelegate {
    std::map<const Layer*, int> laidOut, drawn;
    std::function<void(Layer&)> then;
    void layoutSublayersOfLayer(Layer& l) override {
      ++laidOut[&l];
      if (then) then(l);
    }
    void drawLayer(Layer& l, GraphicsContext&) override { ++drawn[&l]; }
  };
  auto recorder = std::make_shared<Recorder>();
  Transaction::flush();
  for (const size_t count : {1500u, 3u, 40u, 0u, 2u}) {
    SCOPED_TRACE(count);
    recorder->laidOut.clear();
    recorder->drawn.clear();
    std::vector<LayerPtr> asking;
    for (size_t i = 0; i < count; ++i) {
      auto l = makeLayer("asking", {0, 0, 4, 4});
      l->setDelegate(recorder);
      l->setNeedsLayout();
      l->setNeedsDisplay();
      asking.push_back(l);
    }
    // One asks only while the commit lays out another (or by itself when no
    // other asks); one more is gone before the commit.
    auto late = makeLayer("late", {0, 0, 4, 4});
    late->setDelegate(recorder);
    auto askLate = [&] {
      late->setNeedsLayout();
      late->setNeedsDisplay();
    };
    bool asked = false;
    if (count == 0) {
      askLate();
    } else {
      recorder->then = [&](Layer&) {
        if (!std::exchange(asked, true)) askLate();
      };
    }
    makeLayer("gone", {0, 0, 4, 4})->setNeedsLayout();
    Transaction::flush();
    recorder->then = nullptr;
    for (const auto& l : asking) {
      EXPECT_EQ(recorder->laidOut[l.get()], 1);
      EXPECT_EQ(recorder->drawn[l.get()], 1);
    }
    EXPECT_EQ(recorder->laidOut[late.get()], 1);
    EXPECT_EQ(recorder->drawn[late.get()], 1);
    EXPECT_EQ(recorder->laidOut.size(), count + 1);
    EXPECT_EQ(recorder->drawn.size(), count + 1);
    recorder->laidOut.clear();
    Transaction::flush();
    EXPECT_TRUE(recorder->laidOut.empty()) << "nothing asked since";
  }
}
