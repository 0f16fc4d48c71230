#pragma once
// Animations of layer properties, timed on the media clock (MediaTiming.h).
//
//   auto pulse = BasicAnimation::animationWithKeyPath("transform");
//   pulse->setFromValue(Transform3D::scale(1.2, 1.2));
//   pulse->setToValue(Transform3D::scale(0.8, 0.8));
//   pulse->setRepeatCount(kRepeatForever);
//   pulse->setAutoreverses(true);
//   pulse->setRemovedOnCompletion(false);
//   layer->addAnimation(pulse, "animateScale");
//
// An animation never changes the layer's own (model) values: it changes what
// the layer shows, its presentation (Layer::presentationLayer()). Adding
// copies the animation; later changes to the object passed in do nothing.
// Animations added inside a transaction begin when it commits (unless their
// beginTime is set), take its duration when theirs is 0 and its timing
// function when they have none (Transaction.h).
//
// Timing: the local time of an animation at media time T is
// (T − beginTime) · speed + timeOffset. One cycle lasts `duration` (twice
// that with autoreverses); it repeats repeatCount times (kRepeatForever: for
// ever) or for repeatDuration seconds; the fill mode says what shows before
// and after. Within a cycle the progress 0-1 goes through the timing
// function, then picks the value.
//
// The delegate (not retained) hears animationDidStart when the animation's
// begin time has come and animationDidStop when it has run its course
// (finished) or was removed or replaced before (not finished), on the run
// loop of the thread that committed it. An animation that is removed on
// completion (the default) leaves the layer when it stops.

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/Object.h"
#include "platform/layers/AnimationValue.h"
#include "platform/layers/MediaTiming.h"

namespace platform {

class Layer;
class Animation;
using AnimationPtr = std::shared_ptr<Animation>;

namespace layers_internal {
struct AnimationRuntime;
struct AnimationAccess;
}  // namespace layers_internal

/// What a layer runs when one of its animatable properties changes (an
/// implicit animation), found by Layer::actionForKey.
class Action {
 public:
  virtual ~Action() = default;
  /// Runs for the property `key` of `layer`, whose shown value before the
  /// change was `previous`.
  virtual void runActionForKey(const std::string& key, Layer& layer, const AnimationValue& previous) = 0;
};
using ActionPtr = std::shared_ptr<Action>;

class AnimationDelegate {
 public:
  virtual ~AnimationDelegate() = default;
  virtual void animationDidStart(Animation& animation);
  virtual void animationDidStop(Animation& animation, bool finished);
};

class Animation : public Object, public Action {
  PLATFORM_OBJECT(Animation)
 public:
  ~Animation() override;

  /// A copy of the same class with the same settings (not the delegate's
  /// notices already sent).
  virtual AnimationPtr copy() const = 0;

  // --- Timing
  /// Media time of the start; 0: when the transaction that adds it commits.
  /// Inside a group: seconds from the group's start.
  double beginTime() const { return beginTime_; }
  void setBeginTime(double t) { beginTime_ = t; }
  /// Seconds of one cycle; 0: the transaction's duration (0.25 s unless the
  /// transaction says otherwise; inside a group, 0.25 s).
  double duration() const { return duration_; }
  void setDuration(double d) { duration_ = d; }
  /// Local seconds per media second (1).
  double speed() const { return speed_; }
  void setSpeed(double s) { speed_ = s; }
  double timeOffset() const { return timeOffset_; }
  void setTimeOffset(double t) { timeOffset_ = t; }
  /// Cycles to run (0 counts as 1; kRepeatForever: without end).
  double repeatCount() const { return repeatCount_; }
  void setRepeatCount(double n) { repeatCount_ = n; }
  /// Seconds to repeat for, in place of a count (0: use the count).
  double repeatDuration() const { return repeatDuration_; }
  void setRepeatDuration(double d) { repeatDuration_ = d; }
  /// Each cycle runs forwards, then backwards.
  bool autoreverses() const { return autoreverses_; }
  void setAutoreverses(bool a) { autoreverses_ = a; }
  FillMode fillMode() const { return fillMode_; }
  void setFillMode(FillMode m) { fillMode_ = m; }
  /// None: the transaction's, or linear.
  const std::optional<TimingFunction>& timingFunction() const { return timingFunction_; }
  void setTimingFunction(std::optional<TimingFunction> f) { timingFunction_ = f; }
  /// Leaves the layer when it has run its course (true).
  bool isRemovedOnCompletion() const { return removedOnCompletion_; }
  void setRemovedOnCompletion(bool r) { removedOnCompletion_ = r; }

  std::weak_ptr<AnimationDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<AnimationDelegate> d) { delegate_ = std::move(d); }

  /// Values kept under keys of the caller's choosing (and read back with
  /// valueForKey), carried by copies.
  void setValue(const std::string& key, Value value);
  Value valueForKey(std::string_view key) const override;

  /// Seconds of local time from start to end, repeats included; infinite
  /// for an animation that repeats for ever.
  double activeDuration() const;
  /// The progress within the current cycle (0-1, through the timing
  /// function; may overshoot) at the given time of the parent (media time,
  /// or a group's local time), or none while the animation shows nothing.
  std::optional<double> progressAt(double parentTime) const;

  /// Changes the presentation copy of a layer as this animation shows it at
  /// the parent time (nothing while inactive or for an unknown key path).
  virtual void applyTo(Layer& presentation, double parentTime) const = 0;
  /// The earliest parent time from `parentTime` on at which what the
  /// animation shows may differ from what it shows at `parentTime`:
  /// `parentTime` itself while it moves continuously, the next step of one
  /// that moves in steps, its start before it starts, infinity once it has
  /// ended (or when it never starts).
  virtual double nextChangeAfter(double parentTime) const;

  /// As an action: adds a copy to the layer under the key.
  void runActionForKey(const std::string& key, Layer& layer, const AnimationValue& previous) override;

 protected:
  Animation();
  Animation(const Animation& other);
  /// The cycle length to use when duration() is 0.
  double effectiveDuration() const { return duration_ > 0 ? duration_ : (duration_ == 0 && !instant_ ? 0.25 : 0); }

 private:
  friend struct layers_internal::AnimationAccess;
  double beginTime_ = 0;
  double duration_ = 0;
  double speed_ = 1;
  double timeOffset_ = 0;
  double repeatCount_ = 0;
  double repeatDuration_ = 0;
  bool autoreverses_ = false;
  FillMode fillMode_ = FillMode::Removed;
  std::optional<TimingFunction> timingFunction_;
  bool removedOnCompletion_ = true;
  bool instant_ = false;  // added with a duration of 0 in a transaction of duration 0 (not copied)
  std::weak_ptr<AnimationDelegate> delegate_;
  std::unordered_map<std::string, Value> values_;
  // Where the animation stands once added to a layer (not copied).
  std::unique_ptr<layers_internal::AnimationRuntime> runtime_;
};

/// An animation of one property, named by its key path: a property of the
/// layer ("opacity", "position", "bounds", "transform", "path", ...) or a
/// part of one ("transform.scale", "transform.rotation.z", "position.x").
class PropertyAnimation : public Animation {
  PLATFORM_OBJECT(PropertyAnimation)
 public:
  const std::string& keyPath() const { return keyPath_; }
  void setKeyPath(std::string keyPath) { keyPath_ = std::move(keyPath); }

  void applyTo(Layer& presentation, double parentTime) const override;
  /// The value at the progress, over the property's value underneath (the
  /// layer's own, or what earlier animations made of it); none to leave it.
  virtual AnimationValue valueAt(double progress, const AnimationValue& underlying) const = 0;

 protected:
  PropertyAnimation() = default;
  PropertyAnimation(const PropertyAnimation&) = default;

 private:
  std::string keyPath_;
};

/// From one value to another. Unset values come from the property: from
/// and to, from and by (to = from + by), by and to, from alone (to the
/// value underneath), to alone (from the value underneath), by alone.
class BasicAnimation : public PropertyAnimation {
  PLATFORM_OBJECT(BasicAnimation)
 public:
  BasicAnimation() = default;
  BasicAnimation(const BasicAnimation&) = default;
  static std::shared_ptr<BasicAnimation> animation() { return std::make_shared<BasicAnimation>(); }
  static std::shared_ptr<BasicAnimation> animationWithKeyPath(std::string keyPath);

  const AnimationValue& fromValue() const { return from_; }
  void setFromValue(AnimationValue v) { from_ = std::move(v); }
  const AnimationValue& toValue() const { return to_; }
  void setToValue(AnimationValue v) { to_ = std::move(v); }
  const AnimationValue& byValue() const { return by_; }
  void setByValue(AnimationValue v) { by_ = std::move(v); }

  AnimationPtr copy() const override { return std::make_shared<BasicAnimation>(*this); }
  AnimationValue valueAt(double progress, const AnimationValue& underlying) const override;
  /// As an action, an animation without any value animates from the shown
  /// value before the change to the new one.
  void runActionForKey(const std::string& key, Layer& layer, const AnimationValue& previous) override;

 private:
  AnimationValue from_, to_, by_;
};

/// Through a list of values at key times (0-1, rising, one per value; left
/// empty they are spread evenly), with a timing function per segment
/// between them (linear where none is given).
///
/// In the discrete calculation mode each value holds, unchanged, from its
/// key time until the next one (spread evenly, value i of n holds from i/n
/// to (i+1)/n): a picture that moves in steps, which needs a new frame only
/// at each step.
class KeyframeAnimation : public PropertyAnimation {
  PLATFORM_OBJECT(KeyframeAnimation)
 public:
  enum class CalculationMode { Linear, Discrete };

  KeyframeAnimation() = default;
  KeyframeAnimation(const KeyframeAnimation&) = default;
  static std::shared_ptr<KeyframeAnimation> animationWithKeyPath(std::string keyPath);

  const std::vector<AnimationValue>& values() const { return values_; }
  void setValues(std::vector<AnimationValue> v) { values_ = std::move(v); }
  const std::vector<double>& keyTimes() const { return keyTimes_; }
  /// Times that do not fit the values (another count, not rising, outside
  /// 0-1) are not used: the values are then spread evenly.
  void setKeyTimes(std::vector<double> t) { keyTimes_ = std::move(t); }
  const std::vector<TimingFunction>& timingFunctions() const { return timingFunctions_; }
  void setTimingFunctions(std::vector<TimingFunction> f) { timingFunctions_ = std::move(f); }

  CalculationMode calculationMode() const { return calculationMode_; }
  void setCalculationMode(CalculationMode mode) { calculationMode_ = mode; }
  AnimationPtr copy() const override { return std::make_shared<KeyframeAnimation>(*this); }
  AnimationValue valueAt(double progress, const AnimationValue& underlying) const override;
  double nextChangeAfter(double parentTime) const override;

 private:
  // The key times in use: the given ones when they fit the values, else
  // spread evenly for the mode.
  std::vector<double> usableKeyTimes() const;

  CalculationMode calculationMode_ = CalculationMode::Linear;
  std::vector<AnimationValue> values_;
  std::vector<double> keyTimes_;
  std::vector<TimingFunction> timingFunctions_;
};

/// Animations run together on the group's time: each child's beginTime
/// counts from the group's start, and the group's duration cuts them off.
class AnimationGroup : public Animation {
  PLATFORM_OBJECT(AnimationGroup)
 public:
  AnimationGroup() = default;
  AnimationGroup(const AnimationGroup& other);
  static std::shared_ptr<AnimationGroup> animation() { return std::make_shared<AnimationGroup>(); }

  const std::vector<AnimationPtr>& animations() const { return animations_; }
  /// Copies of the animations are kept; null entries are left out.
  void setAnimations(const std::vector<AnimationPtr>& animations);

  AnimationPtr copy() const override { return std::make_shared<AnimationGroup>(*this); }
  void applyTo(Layer& presentation, double parentTime) const override;

 private:
  std::vector<AnimationPtr> animations_;
};

}  // namespace platform
