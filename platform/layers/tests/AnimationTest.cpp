/*
 * Checks timing curves, sampled animation values, delegate notices, implicit animations and
 * transactions on a clock that the tests move themselves. A typical test changes a layer or adds
 * an animation, commits, advances the clock and compares the presentation layer, while the model
 * layer keeps the value it was given. The commit has to come before the start time is read,
 * because that is when an animation without a begin time gets one. Many tests run a table of
 * cases; some of those share one layer and build on what the case before left behind, so their
 * order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "LayerTestSupport.h"
#include "platform/core/Log.h"
#include "platform/layers/Animation.h"
#include "platform/layers/Layer.h"
#include "platform/layers/LayerAnimations.h"
#include "platform/layers/ShapeLayer.h"
#include "platform/layers/Transaction.h"

using namespace platform;

namespace {

using layertest::VirtualTime;

// The answer expected of nextAnimationChange when nothing in the tree will change any more.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The cubic Bézier of a timing function at the curve parameter u.
Point bezierAt(const TimingFunction& f, double u) {
  // The curve's ends are fixed at (0, 0) and (1, 1), so the first one adds nothing and the last
  // adds just u³. For the linear curve at u = 0.5, a = b = 0.375 and c = 0.125, which gives x = y
  // = 0.375 + 0.125 = 0.5.
  Point p1 = f.controlPoint(1), p2 = f.controlPoint(2);
  double a = 3 * (1 - u) * (1 - u) * u, b = 3 * (1 - u) * u * u, c = u * u * u;
  return {a * p1.x + b * p2.x + c, a * p1.y + b * p2.y + c};
}

// Walks each curve by its parameter u, hands the resulting x to solve() and expects the y of the
// same point. That checks the inversion from x to u without needing a second solver in the test.
TEST(TimingFunction, AnswersTheCurvesYForEachTime) {
  const struct {
    const char* name;
    TimingFunction f;
    Point c1, c2;
  } cases[] = {
      {"linear", TimingFunction::linear(), {0, 0}, {1, 1}},
      {"easeIn", TimingFunction::easeIn(), {0.42, 0}, {1, 1}},
      {"easeOut", TimingFunction::easeOut(), {0, 0}, {0.58, 1}},
      {"easeInEaseOut", TimingFunction::easeInEaseOut(), {0.42, 0}, {0.58, 1}},
      {"default", TimingFunction::defaultFunction(), {0.25, 0.1}, {0.25, 1}},
      // The callout's overshooting bounce, and a curve steep at its ends.
      {"bounce",
       TimingFunction::withControlPoints(0.59367, 0.12066, 0.18878, 1.5814),
       {0.59367, 0.12066},
       {0.18878, 1.5814}},
      {"steep", TimingFunction::withControlPoints(0, 1, 1, 0), {0, 1}, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.f.controlPoint(1), c.c1);
    EXPECT_EQ(c.f.controlPoint(2), c.c2);
    // These two are built from control points and have no name that named() could look up.
    if (std::string(c.name) != "bounce" && std::string(c.name) != "steep") {
      EXPECT_EQ(TimingFunction::named(c.name), c.f);
    }
    for (int i = 0; i <= 20; ++i) {
      double u = i / 20.0;
      Point p = bezierAt(c.f, u);
      EXPECT_NEAR(c.f.solve(p.x), p.y, 1e-6) << "u = " << u;
    }
    // The ends are compared exactly, not within a tolerance: an animation has to land on its last
    // value. Times outside 0 to 1 are held to the nearer end, and NaN counts as 0.
    EXPECT_EQ(c.f.solve(0), 0);
    EXPECT_EQ(c.f.solve(1), 1);
    EXPECT_EQ(c.f.solve(-3), 0);
    EXPECT_EQ(c.f.solve(7), 1);
    EXPECT_EQ(c.f.solve(std::nan("")), 0);
  }
  // Control points out of the unit square's x range are held to it.
  EXPECT_EQ(TimingFunction::withControlPoints(-1, 0, 2, 1).controlPoint(1), (Point{0, 0}));
  // One NaN control point gives up the whole curve for the linear one, unlike the out-of-range
  // values above, which are clamped one by one.
  EXPECT_EQ(TimingFunction::withControlPoints(std::nan(""), 0, 1, 1), TimingFunction::linear());
}

// --- Animations sampled at virtual times

struct Sample {
  double time;  // seconds after the commit
  double value;
};

// Holds a function that makes the animation instead of the animation itself: some cases set a
// begin time from currentMediaTime(), which has to be read when the case runs, after earlier cases
// have moved the clock.
struct Case {
  const char* name;
  std::function<AnimationPtr()> make;
  const char* read;  // the key path read from the presentation
  std::vector<Sample> samples;
};

// An empty AnimationValue as `from` leaves the start open, so the animation sets out from the
// model's value; one case below relies on it.
std::shared_ptr<BasicAnimation> basic(const char* keyPath, AnimationValue from, AnimationValue to, double duration) {
  auto a = BasicAnimation::animationWithKeyPath(keyPath);
  a->setFromValue(std::move(from));
  a->setToValue(std::move(to));
  a->setDuration(duration);
  return a;
}

// ADD_FAILURE records the failure without leaving the test. The NaN then returned is not near any
// number, so the caller's comparison fails as well.
double numberOf(const AnimationValue& v) {
  if (auto n = v.get<double>()) return *n;
  ADD_FAILURE() << "not a number";
  return std::nan("");
}

class Sampling : public VirtualTime {};

TEST_F(Sampling, AnimationsShowTheirValuesAtVirtualTimes) {
  // The curve is symmetric about its middle, so one solved value serves two samples: at 0.75 it
  // has reached 1 - ease, and at 0.5 exactly 0.5.
  const double ease = TimingFunction::easeInEaseOut().solve(0.25);
  const Case cases[] = {
      {"linear, then the model's value",
       [] { return basic("opacity", 0.0, 1.0, 2); },
       "opacity",
       {{0, 0}, {0.5, 0.25}, {1, 0.5}, {1.999, 0.9995}, {2, 0.3}, {5, 0.3}}},
      {"eased",
       [] {
         auto a = basic("opacity", 0.0, 1.0, 1);
         a->setTimingFunction(TimingFunction::easeInEaseOut());
         return a;
       },
       "opacity",
       {{0.25, ease}, {0.5, 0.5}, {0.75, 1 - ease}}},
      {"twice there and back",
       [] {
         // One round there and back takes 2 s and two take 4 s. At 2.25 s the second round is 0.25
         // s in, so the value is 0.25; at 3.5 s it is half-way back, 0.5; at 4 s the run is over
         // and the model's 0.3 shows.
         auto a = basic("opacity", 0.0, 1.0, 1);
         a->setAutoreverses(true);
         a->setRepeatCount(2);
         return a;
       },
       "opacity",
       {{0.5, 0.5}, {1, 1}, {1.5, 0.5}, {2.25, 0.25}, {3.5, 0.5}, {4, 0.3}}},
      {"for ever",
       [] {
         // A round takes 1.5 s. The late sample at 7500.375 s is 5000 rounds plus 0.375 s,
         // half-way from 1.2 to 0.8, so it shows 1.0 and tells whether precision holds over a long
         // run.
         auto a = basic("transform.scale", 1.2, 0.8, 0.75);
         a->setAutoreverses(true);
         a->setRepeatCount(kRepeatForever);
         a->setRemovedOnCompletion(false);
         return a;
       },
       "transform.scale",
       {{0, 1.2}, {0.75, 0.8}, {1.5, 1.2}, {7500.375, 1.0}}},
      {"held after the end",
       [] {
         // Both settings matter: the fill mode holds the last value, and staying on the layer
         // keeps that fill in effect, so 30 s later the value is still 1 and not the model's 0.3.
         auto a = basic("opacity", 0.0, 1.0, 1);
         a->setFillMode(FillMode::Forwards);
         a->setRemovedOnCompletion(false);
         return a;
       },
       "opacity",
       {{0.5, 0.5}, {1, 1}, {30, 1}}},
      {"begins later, shown before only with a backwards fill",
       [] {
         // A begin time other than 0 is kept at the commit, so the animation covers seconds 1 to
         // 2. Without a fill, the model's 0.3 shows on both sides of that span.
         auto a = basic("opacity", 0.0, 1.0, 1);
         a->setBeginTime(currentMediaTime() + 1);
         return a;
       },
       "opacity",
       {{0.5, 0.3}, {1.5, 0.5}, {2, 0.3}}},
      {"begins later with a backwards fill",
       [] {
         auto a = basic("opacity", 0.0, 1.0, 1);
         a->setBeginTime(currentMediaTime() + 1);
         a->setFillMode(FillMode::Backwards);
         return a;
       },
       "opacity",
       {{0.5, 0}, {1.5, 0.5}, {2, 0.3}}},
      {"twice as fast, half-way in",
       [] {
         // The animation's own time is 2t + 2: it opens at 2 of its 4 s (0.5), is at 3 s after
         // half a second (0.75) and reaches its end after 1 s.
         auto a = basic("opacity", 0.0, 1.0, 4);
         a->setSpeed(2);
         a->setTimeOffset(2);
         return a;
       },
       "opacity",
       {{0, 0.5}, {0.5, 0.75}, {1, 0.3}}},
      {"by a value from the model's",
       [] {
         // With neither end given, the run goes from the model's 5 to 5 + 10 = 15, passes 10
         // half-way, and falls back to 5 when it ends.
         auto a = BasicAnimation::animationWithKeyPath("position.x");
         a->setByValue(10.0);
         a->setDuration(1);
         return a;
       },
       "position.x",
       {{0, 5}, {0.5, 10}, {1, 5}}},
      {"to a value from the model's",
       [] { return basic("position.x", AnimationValue(), 25.0, 2); },
       "position.x",
       {{0, 5}, {1, 15}}},
      {"key frames at key times",
       [] {
         // Key times are fractions of the duration, so 2/9 lies half-way through the first stretch
         // and shows the mean of its two values. The sample at 1.5 s comes after the run and reads
         // the model's scale, which is 1 as well.
         auto a = KeyframeAnimation::animationWithKeyPath("transform.scale");
         a->setValues({0.05, 1.11245, 0.951807, 1.0});
         a->setKeyTimes({0, 4.0 / 9, 13.0 / 18, 1});
         a->setDuration(1);
         return a;
       },
       "transform.scale",
       {{0, 0.05}, {2.0 / 9, (0.05 + 1.11245) / 2}, {4.0 / 9, 1.11245}, {13.0 / 18, 0.951807}, {1.5, 1}}},
      {"key frames spread evenly when the times do not fit",
       [] {
         // The times drop from 0.9 to 0.2, so they are ignored and the three values fall at 0, 1
         // and 2 s. Had 0.9 been used, the value at 1 s would be about 0.56 and not 1.
         auto a = KeyframeAnimation::animationWithKeyPath("opacity");
         a->setValues({0.0, 1.0, 0.0});
         a->setKeyTimes({0, 0.9, 0.2});
         a->setDuration(2);
         return a;
       },
       "opacity",
       {{0.5, 0.5}, {1, 1}, {1.5, 0.5}}},
      {"discrete key frames hold each value until the next",
       [] {
         // Each of the three values gets a third of the duration, the last one included.
         // Interpolated key frames divide the time differently: three values make two stretches.
         auto a = KeyframeAnimation::animationWithKeyPath("opacity");
         a->setValues({0.0, 0.5, 1.0});
         a->setCalculationMode(KeyframeAnimation::CalculationMode::Discrete);
         a->setDuration(3);
         return a;
       },
       "opacity",
       {{0, 0}, {0.999, 0}, {1, 0.5}, {1.999, 0.5}, {2, 1}, {2.999, 1}}},
      {"a group cuts its animations off",
       [] {
         // The longer animation would need 4 s, but the group ends after 2 s, so opacity gets to
         // 1.999 / 4 = 0.49975 and then returns to the model's 0.3.
         auto group = AnimationGroup::animation();
         auto slow = basic("opacity", 0.0, 1.0, 4);
         auto late = basic("opacity", 1.0, 0.0, 1);
         late->setBeginTime(3);  // from the group's start: never reached
         group->setAnimations({slow, late});
         group->setDuration(2);
         return group;
       },
       "opacity",
       {{1, 0.25}, {1.999, 0.49975}, {2, 0.3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layer for each case keeps animations from mixing. Its model values, 0.3 and 5, are
    // what the samples outside an animation's span have to show.
    auto layer = std::make_shared<Layer>();
    layer->setOpacity(0.3);
    layer->setPosition({5, 0});
    layer->addAnimation(c.make(), "sampled");
    Transaction::flush();
    const double start = currentMediaTime();
    for (const auto& s : c.samples) {
      // Steps by what is left to the sample's time counted from the start, so rounding does not
      // add up from sample to sample. The samples of a case must therefore be listed in rising
      // order.
      clock->advance(start + s.time - currentMediaTime());
      EXPECT_NEAR(numberOf(layer->presentationLayer()->animatableValue(c.read)), s.value, 1e-6) << "at " << s.time;
    }
    // The model never moves.
    EXPECT_EQ(layer->opacity(), 0.3);
    EXPECT_EQ(layer->position(), (Point{5, 0}));
  }
}

TEST_F(Sampling, TransformsTurnTheShorterWayAndPathsMovePointByPoint) {
  auto layer = std::make_shared<ShapeLayer>();
  // Mixing the entries of these two matrices half-way would give m11 = (1 - 1) / 2 = 0 and m12 =
  // 0, a layer squashed to nothing. Turning by the angle gives m12 = 1 instead.
  auto turn = basic("transform", Transform3D::identity(), Transform3D::rotation(std::numbers::pi, 0, 0, 1), 1);
  Path from, to;
  from.moveTo({0, 0});
  from.lineTo({10, 0});
  to.moveTo({0, 10});
  to.lineTo({30, 20});
  layer->addAnimation(turn, "turn");
  layer->addAnimation(basic("path", from, to, 1), "path");
  Transaction::flush();
  advance(0.5);
  auto shown = layer->presentationLayer();
  AffineTransform half = shown->affineTransform();
  EXPECT_NEAR(half.a, 0, 1e-9);  // a quarter turn, not a squashed matrix
  EXPECT_NEAR(half.b, 1, 1e-9);
  // Each point lies half-way between its partners: (0, 0) and (0, 10) give (0, 5), and (10, 0) and
  // (30, 20) give (20, 10). The cast below relies on the presentation of a ShapeLayer being one
  // too.
  Path mid;
  mid.moveTo({0, 5});
  mid.lineTo({20, 10});
  EXPECT_EQ(static_cast<ShapeLayer&>(*shown).path(), mid);
  // From 0.9 to -0.9 of a half turn, the short way is through the half turn.
  auto through = AnimationValue::interpolate(Transform3D::rotation(0.9 * std::numbers::pi, 0, 0, 1),
                                             Transform3D::rotation(-0.9 * std::numbers::pi, 0, 0, 1), 0.5);
  // The angles differ by 1.8 of a half turn one way but only 0.2 the other, so the middle is the
  // half turn itself, with cosine -1. The long way would pass through no turn at all, with cosine
  // 1.
  EXPECT_NEAR(through.get<Transform3D>()->m11, -1, 1e-9);
  EXPECT_NEAR(through.get<Transform3D>()->m12, 0, 1e-9);
}

TEST_F(Sampling, PositionBoundsAndAnchorMoveTogether) {
  // As a shape re-clipped on a zoom: its path origin stays on the position.
  auto layer = std::make_shared<Layer>();
  // The model gets its final values first, on a layer that has not been committed, so these
  // setters add no implicit animations. The animations below then give only a start and run to the
  // model.
  layer->setBounds({0, 0, 40, 20});
  layer->setAnchorPoint({0.5, 1});
  layer->setPosition({100, 100});
  auto ease = TimingFunction::easeInEaseOut();
  auto add = [&](const char* key, AnimationValue from) {
    auto a = BasicAnimation::animationWithKeyPath(key);
    a->setFromValue(std::move(from));
    a->setDuration(1);
    a->setTimingFunction(ease);
    layer->addAnimation(a, std::string("animate.") + key);
  };
  add("position", Point{60, 60});
  add("bounds", Rect(0, 0, 20, 10));
  add("anchorPoint", Point{0, 0});
  Transaction::flush();
  advance(0.5);
  auto shown = layer->presentationLayer();
  // The shared curve is at 0.5 here, so each property is at its mean. The frame's origin follows
  // from the three: 80 - 0.25 × 30 = 72.5 across and 80 - 0.5 × 15 = 72.5 down.
  EXPECT_EQ(shown->position(), (Point{80, 80}));
  EXPECT_EQ(shown->bounds(), Rect(0, 0, 30, 15));
  EXPECT_EQ(shown->anchorPoint(), (Point{0.25, 0.5}));
  EXPECT_EQ(shown->frame(), Rect(72.5, 72.5, 30, 15));
  advance(0.5);
  // At the end the model's values give 100 - 0.5 × 40 = 80 across and 100 - 1 × 20 = 80 down.
  EXPECT_EQ(layer->presentationLayer()->frame(), Rect(80, 80, 40, 20));
}

// --- Delegates

std::string nameOf(const Animation& a) {
  Value v = a.valueForKey("name");
  const std::string* name = v.asString();
  return name ? *name : "?";
}

// Lists notices as text in the order they arrive: "stop" for an animation that finished, "cut" for
// one that ended early.
struct Recorder : AnimationDelegate {
  std::vector<std::string> events;
  std::function<void(Animation&, bool)> onStop;
  void animationDidStart(Animation& a) override { events.push_back("start " + nameOf(a)); }
  void animationDidStop(Animation& a, bool finished) override {
    events.push_back((finished ? "stop " : "cut ") + nameOf(a));
    // Runs after the event is listed, so whatever the callback sets off comes later in the list.
    if (onStop) onStop(a, finished);
  }
};

TEST_F(Sampling, DelegatesHearStartsAndStopsAndFinishedAnimationsLeave) {
  auto recorder = std::make_shared<Recorder>();
  auto layer = std::make_shared<Layer>();
  // The name is stored as a value on the animation because the layer keeps a copy: the delegate is
  // handed that copy, so comparing pointers with the original would not work.
  auto named = [&](const char* name, double delay, double duration, bool removed) {
    auto a = basic("opacity", 0.0, 1.0, duration);
    a->setValue("name", Value(name));
    a->setDelegate(recorder);
    if (delay > 0) a->setBeginTime(currentMediaTime() + delay);
    a->setRemovedOnCompletion(removed);
    return a;
  };
  // This one begins a second from now, so its start is missing from the first list although it is
  // committed with the others.
  layer->addAnimation(named("late", 1, 2, true), "late");
  layer->addAnimation(named("kept", 0, 1, false), "kept");
  layer->addAnimation(named("cut", 0, 5, true), "cut");
  layer->addAnimation(named("replaced", 0, 5, true), "replaced");
  // Nothing is heard before the commit, nor about the copy given.
  settle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start kept", "start cut", "start replaced"}));
  recorder->events.clear();
  // Adding under a key already in use takes the old animation off unfinished, and its delegate
  // hears of that before the new one starts.
  layer->addAnimation(named("replacing", 0, 5, true), "replaced");
  settle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"cut replaced", "start replacing"}));
  recorder->events.clear();
  // Two notices fall due at the same moment: the delayed animation begins at 1 s and the 1 s one
  // ends. The start is expected first.
  advance(1);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start late", "stop kept"}));
  EXPECT_NE(layer->animationForKey("kept"), nullptr);  // not removed on completion
  recorder->events.clear();
  layer->removeAnimationForKey("cut");
  settle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"cut cut"}));
  recorder->events.clear();
  // The clock is now at 3 s, where the animation that began at 1 s has run its 2 s.
  advance(2);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"stop late"}));
  EXPECT_EQ(layer->animationForKey("late"), nullptr);
  // The first was told to stay after its end, and the second key now holds the replacement, which
  // is still running its 5 s.
  EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"kept", "replaced"}));
}

TEST_F(Sampling, AnAnimationCallbackMayRemoveItsOwnLayer) {
  auto root = std::make_shared<Layer>();
  auto layer = std::make_shared<Layer>();
  root->addSublayer(layer);
  auto recorder = std::make_shared<Recorder>();
  bool ran = false;
  recorder->onStop = [&](Animation&, bool finished) {
    // Removing the other animation reports a stop to this same recorder. Without this return the
    // callback would run again, possibly after the layer pointer has been reset, and call through
    // null.
    if (!finished) return;
    // The callout's way out: leave the tree, drop the other animation, and
    // drop the last reference to the layer.
    layer->removeFromSuperlayer();
    layer->removeAllAnimations();
    layer.reset();
    ran = true;
  };
  auto fade = basic("opacity", 1.0, 0.0, 1);
  fade->setValue("name", Value("fade"));
  fade->setDelegate(recorder);
  auto other = basic("transform.scale", 1.0, 0.0, 10);
  other->setValue("name", Value("other"));
  other->setDelegate(recorder);
  layer->addAnimation(fade, "dismiss");
  layer->addAnimation(other, "present");
  Transaction::flush();
  advance(1);
  ASSERT_TRUE(ran);
  settle();
  EXPECT_TRUE(root->sublayers().empty());
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start fade", "start other", "stop fade", "cut other"}));
}

// --- Transactions and implicit animations

class Transactions : public VirtualTime {
 protected:
  // A layer in a tree that has been committed, so its changes animate.
  std::shared_ptr<Layer> shownLayer() {
    auto layer = std::make_shared<Layer>();
    root->addSublayer(layer);
    Transaction::flush();
    return layer;
  }
  std::shared_ptr<Layer> root = std::make_shared<Layer>();
};

// Looks at each animation after 0.5 s and after 2 s. One that is kept still counts as an animation
// after its end but no longer as one that ends; with a speed of 0 its time stands still, so its
// end does not come.
TEST_F(Transactions, OnlyAnimationsWithAnEndStillToComeAreOnesThatEnd) {
  const struct {
    const char* name;
    double repeatCount, speed;
    bool kept;          // not removed on completion, held at its end
    bool endsBefore;    // hasAnimationsThatEnd half-way through the first second
    bool animateAfter;  // hasAnimations two seconds in
  } cases[] = {
      {"once", 0, 1, false, true, false},
      {"three times", 3, 1, false, true, true},
      {"kept after its end", 0, 1, true, true, true},
      {"for ever", kRepeatForever, 1, false, false, true},
      {"standing still", 0, 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = shownLayer();
    auto fade = BasicAnimation::animationWithKeyPath("opacity");
    fade->setFromValue(1.0);
    fade->setToValue(0.0);
    fade->setDuration(1);
    fade->setRepeatCount(c.repeatCount);
    fade->setSpeed(c.speed);
    if (c.kept) {
      fade->setRemovedOnCompletion(false);
      fade->setFillMode(FillMode::Forwards);
    }
    layer->addAnimation(fade, "fade");
    Transaction::flush();
    advance(0.5);
    EXPECT_TRUE(root->hasAnimations());
    EXPECT_EQ(hasAnimationsThatEnd(*root), c.endsBefore);
    advance(1.5);
    EXPECT_EQ(root->hasAnimations(), c.animateAfter);
    // Three rounds of 1 s end at 3 s, so at 2 s this is the only case with an end still ahead.
    EXPECT_EQ(hasAnimationsThatEnd(*root), c.repeatCount == 3);
    // The questions are asked of the shared root, so a layer left in the tree would answer for the
    // next case too.
    layer->removeFromSuperlayer();
    Transaction::flush();
  }
}

// When a tree's animations next show something new: at once while one
// moves continuously, at the next step while all move in steps (the time
// a window may wait before its next frame).
TEST_F(Transactions, StepsAreTheOnlyChangesOfAnimationsThatMoveInSteps) {
  // Four values over 1 s make steps of 0.25 s, and two rounds last 2 s. The argument shifts the
  // animation's own time: 0.125 starts it in the middle of a step, with 0.125 s left until the
  // next.
  const auto stepped = [](double beginOffset) {
    auto a = KeyframeAnimation::animationWithKeyPath("transform.rotation.z");
    a->setValues({0.0, 1.0, 2.0, 3.0});
    a->setCalculationMode(KeyframeAnimation::CalculationMode::Discrete);
    a->setTimingFunction(TimingFunction::linear());
    a->setDuration(1);
    a->setRepeatCount(2);
    a->setTimeOffset(beginOffset);
    return a;
  };
  const struct {
    const char* name;
    std::function<AnimationPtr()> make;
    std::vector<std::pair<double, double>> nextAfter;  // seconds in: seconds until the next change
  } cases[] = {
      {"four steps a second, twice",
       [&] { return stepped(0); },
       {{0, 0.25}, {0.1, 0.15}, {0.25, 0.25}, {0.99, 0.01}, {1.75, 0.25}, {2.5, kInf}}},
      {"begun half-way through a step", [&] { return stepped(0.125); }, {{0, 0.125}, {0.125, 0.25}}},
      {"eased steps change at any time",
       [&] {
         auto a = stepped(0);
         a->setTimingFunction(TimingFunction::easeIn());
         return a;
       },
       {{0.1, 0}}},
      {"moving continuously", [] { return basic("opacity", 0.0, 1.0, 1); }, {{0.3, 0}, {1.5, kInf}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = shownLayer();
    layer->addAnimation(c.make(), "moving");
    EXPECT_EQ(nextAnimationChange(*root, currentMediaTime()), currentMediaTime()) << "not committed yet";
    Transaction::flush();
    const double start = currentMediaTime();
    for (const auto& [at, next] : c.nextAfter) {
      advance(start + at - currentMediaTime());
      const double in = nextAnimationChange(*root, currentMediaTime()) - currentMediaTime();
      // Infinity is compared exactly, because the difference of two infinities is NaN and says
      // nothing about nearness.
      if (std::isinf(next))
        EXPECT_EQ(in, next) << "at " << at;
      else
        EXPECT_NEAR(in, next, 1e-6) << "at " << at;
    }
    layer->removeFromSuperlayer();
    Transaction::flush();
  }
  EXPECT_EQ(nextAnimationChange(*root, currentMediaTime()), kInf);
}

TEST_F(Transactions, ChangesOfShownLayersAnimateWithTheTransactionsDurationAndPace) {
  auto layer = shownLayer();
  layer->setPosition({100, 0});  // implicit: 0.25 s, the default pace
  EXPECT_EQ(layer->position(), (Point{100, 0}));
  Transaction::flush();
  // Half of the default 0.25 s, so the expected position is the default curve at 0.5 times the
  // distance of 100.
  advance(0.125);
  double defaultPace = TimingFunction::defaultFunction().solve(0.5);
  EXPECT_NEAR(layer->presentationLayer()->position().x, 100 * defaultPace, 1e-6);
  EXPECT_TRUE(root->hasAnimations());
  advance(0.125);
  EXPECT_EQ(layer->presentationLayer()->position().x, 100);
  EXPECT_TRUE(layer->animationKeys().empty());
  EXPECT_FALSE(root->hasAnimations());

  Transaction::begin();
  Transaction::setAnimationDuration(2);
  Transaction::setAnimationTimingFunction(TimingFunction::linear());
  layer->setOpacity(0);
  Transaction::begin();  // nested: takes the outer settings unless it has its own
  // A change takes the settings in force when it is made. This one comes before the nested
  // duration is set, so it takes the outer 2 s and is a quarter done after 0.5 s; the corner
  // radius, set after it, takes 1 s and is half-way at 2.
  layer->setBackgroundColor(Color{1, 0, 0, 1});
  Transaction::setAnimationDuration(1);
  layer->setCornerRadius(4);
  Transaction::commit();
  Transaction::commit();
  advance(0.5);
  auto shown = layer->presentationLayer();
  EXPECT_NEAR(shown->opacity(), 0.75, 1e-6);
  EXPECT_NEAR(shown->backgroundColor().red, 0.25, 1e-6);
  EXPECT_NEAR(shown->backgroundColor().alpha, 0.25, 1e-6);
  EXPECT_NEAR(shown->cornerRadius(), 2, 1e-6);
  // An animation of the shown value: a change half-way starts from there.
  layer->setOpacity(1);
  Transaction::flush();
  // No time has passed since the commit, so the new animation is at its start: the 0.75 that was
  // showing, not the 0 the model held before.
  EXPECT_NEAR(layer->presentationLayer()->opacity(), 0.75, 1e-6);
}

TEST_F(Transactions, SomeChangesDoNotAnimate) {
  struct NoActions : LayerDelegate {
    std::optional<ActionPtr> actionForLayer(Layer&, const std::string& key) override {
      if (key == "opacity") return ActionPtr();  // none, and do not look further
      return std::nullopt;
    }
  };
  auto delegate = std::make_shared<NoActions>();
  // The cases below change this one layer in order and leave their settings on it: the position of
  // {60, 60} and the delegate are both needed again by the custom action at the end.
  auto layer = shownLayer();
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"actions disabled",
       [&] {
         Transaction::begin();
         Transaction::setDisableActions(true);
         layer->setPosition({50, 50});
         Transaction::commit();
       }},
      {"duration 0",
       [&] {
         Transaction::begin();
         Transaction::setAnimationDuration(0);
         layer->setPosition({60, 60});
         Transaction::commit();
       }},
      {"a null action from the delegate",
       [&] {
         layer->setDelegate(delegate);
         layer->setOpacity(0.5);
       }},
      {"a null entry in the actions",
       [&] {
         layer->setActions({{"zPosition", nullptr}});
         layer->setZPosition(3);
       }},
      {"a property that does not animate", [&] { layer->setHidden(true); }},
      {"a layer that was never committed",
       [&] {
         // Being in a committed tree is not enough: the layer itself has not been through a commit
         // yet. It is checked inside the case, as the loop's check looks only at the shared layer.
         auto fresh = std::make_shared<Layer>();
         root->addSublayer(fresh);
         fresh->setPosition({9, 9});
         EXPECT_TRUE(fresh->animationKeys().empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    Transaction::flush();
    EXPECT_TRUE(layer->animationKeys().empty());
  }
  // A class with no action for any key, as the map's shapes are.
  struct Still : Layer {
    PLATFORM_LAYER(Still)
   public:
    ActionPtr actionForKey(const std::string&) override { return nullptr; }
  };
  auto still = std::make_shared<Still>();
  root->addSublayer(still);
  Transaction::flush();
  still->setPosition({3, 3});
  still->setOpacity(0.5);
  EXPECT_TRUE(still->animationKeys().empty());
  // A delegate's own action runs in place of the animation.
  struct Custom : Action {
    std::vector<std::string> keys;
    void runActionForKey(const std::string& key, Layer&, const AnimationValue& previous) override {
      keys.push_back(key);
      EXPECT_EQ(previous, AnimationValue(Point{60, 60}));
    }
  };
  auto custom = std::make_shared<Custom>();
  layer->setActions({{"position", custom}});
  // The delegate installed earlier answers nullopt for this key, so the search goes on to the
  // actions map. The action runs within the setter, which is why its keys can be checked without a
  // commit.
  layer->setPosition({1, 1});
  EXPECT_EQ(custom->keys, (std::vector<std::string>{"position"}));
}

TEST_F(Transactions, CompletionBlocksWaitForTheirAnimationsAndTheCommit) {
  auto layer = shownLayer();
  std::vector<std::string> done;
  Transaction::begin();
  Transaction::setAnimationDuration(1);
  Transaction::setCompletionBlock([&] { done.push_back("outer"); });
  layer->setOpacity(0);
  Transaction::begin();
  Transaction::setAnimationDuration(3);
  Transaction::setCompletionBlock([&] { done.push_back("inner"); });
  // Joins both groups, as both blocks are set by now: its 3 s hold back the outer block too,
  // although the outer transaction's own animation takes 1 s.
  layer->setPosition({10, 0});
  Transaction::commit();
  settle();  // the inner one waits for the outer commit
  EXPECT_TRUE(done.empty());
  Transaction::begin();
  Transaction::setCompletionBlock([&] { done.push_back("empty"); });
  Transaction::commit();  // nested again: waits for the outer commit too
  settle();
  EXPECT_TRUE(done.empty());
  Transaction::commit();
  settle();
  EXPECT_EQ(done, (std::vector<std::string>{"empty"}));
  advance(1);
  EXPECT_EQ(done, (std::vector<std::string>{"empty"}));  // the outer waits for the inner animation
  advance(2);
  // Both blocks are released by the same animation at 3 s, and the inner one is expected first.
  EXPECT_EQ(done, (std::vector<std::string>{"empty", "inner", "outer"}));

  // A removed animation completes its transaction too.
  done.clear();
  Transaction::begin();
  // Has to precede the animation: a block waits only for those added after it was set.
  Transaction::setCompletionBlock([&] { done.push_back("removed"); });
  auto forever = basic("opacity", 0.0, 1.0, 1);
  forever->setRepeatCount(kRepeatForever);
  layer->addAnimation(forever, "forever");
  Transaction::commit();
  // An animation that repeats for ever has no end to release the block, however far the clock
  // goes; taking it off the layer does.
  advance(100);
  EXPECT_TRUE(done.empty());
  layer->removeAnimationForKey("forever");
  settle();
  EXPECT_EQ(done, (std::vector<std::string>{"removed"}));
}

// Whether a commit has something left to take, as the thread's next idle
// point would find it: a change opens the implicit transaction, an explicit
// one holds until its own commit, and each commit leaves nothing.
TEST_F(Transactions, WhatIsLeftForACommitIsKnown) {
  auto layer = shownLayer();
  settle();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool left;
  };
  // Each step starts from the state the one before left, so the order cannot change: the layout
  // request, for instance, stays pending because the explicit transaction begun just before it is
  // still open.
  const Step steps[] = {
      {"settled", [] {}, false},
      {"a change that animates", [&] { layer->setOpacity(0.5); }, true},
      {"flushed", [] { Transaction::flush(); }, false},
      {"display asked for", [&] { layer->setNeedsDisplay(); }, true},
      {"one turn of the loop", [] { RunLoop::main().runMode(kDefaultRunLoopMode, std::chrono::milliseconds(0)); },
       false},
      {"an explicit transaction begun", [] { Transaction::begin(); }, true},
      {"layout asked for, the loop settled",
       [&] {
         layer->setNeedsLayout();
         settle();
       },
       true},
      {"the explicit transaction committed", [] { Transaction::commit(); }, false},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(Transaction::hasUncommittedChanges(), step.left) << step.what;
  }
}

TEST_F(Transactions, TheMainLoopCommitsThenLaysOutAndDisplays) {
  struct Drawer : LayerDelegate {
    std::vector<std::string> calls;
    void layoutSublayersOfLayer(Layer& l) override { calls.push_back("layout " + l.name()); }
    void drawLayer(Layer& l, GraphicsContext& c) override {
      calls.push_back("draw " + l.name());
      c.setFillColor(Color{0, 0, 1, 1});
      c.fillRect(l.bounds());
    }
  };
  auto drawer = std::make_shared<Drawer>();
  auto layer = std::make_shared<Layer>();
  layer->setName("L");
  layer->setDelegate(drawer);
  layer->setBounds({0, 0, 4, 3});
  layer->setContentsScale(2);
  layer->setNeedsDisplay();
  EXPECT_TRUE(drawer->calls.empty());
  settle();
  // Nothing was called until the loop ran; then layout comes before drawing, so that the drawing
  // sees the final bounds.
  EXPECT_EQ(drawer->calls, (std::vector<std::string>{"layout L", "draw L"}));
  ASSERT_NE(layer->contents(), nullptr);
  // Bounds 4 wide at a contents scale of 2 make a bitmap 8 pixels wide.
  EXPECT_EQ(layer->contents()->pixelWidth(), 8);
  EXPECT_EQ(layer->contents()->scale(), 2);
  EXPECT_FALSE(layer->needsDisplay());
  // A commit without an explicit transaction open leaves the explicit one alone.
  Transaction::begin();
  layer->setNeedsDisplay();
  settle();
  EXPECT_TRUE(layer->needsDisplay());
  Transaction::commit();
  // True without another turn of the loop: the outermost commit displays the layer before it
  // returns.
  EXPECT_FALSE(layer->needsDisplay());
  // An unmatched commit is refused.
  LogCapture log(false);
  Transaction::commit();
  EXPECT_TRUE(log.contains("commit without a matching begin"));
}

}  // namespace
