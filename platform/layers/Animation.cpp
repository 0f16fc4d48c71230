/*
 * Turns a time into an animation's progress, and the progress into a value set on a presentation
 * layer. progressAt maps the parent's time to a progress from 0 to 1 and then through the timing
 * function, and applyTo hands the result to valueAt, which basic and keyframe animations each
 * answer in their own way. A group passes its own local time down to its children as their parent
 * time. nextChangeAfter and computeSpan answer from the same timing fields when something will
 * change and how long the animation lasts, so their arithmetic has to stay in step with
 * progressAt.
 */
#include "platform/layers/Animation.h"

#include <algorithm>
#include <cmath>

#include "platform/layers/Layer.h"
#include "platform/layers/internal/LayerInternals.h"

namespace platform {

using layers_internal::AnimationAccess;
using layers_internal::AnimationRuntime;

void AnimationDelegate::animationDidStart(Animation&) {}
void AnimationDelegate::animationDidStop(Animation&, bool) {}

// --- Animation

ClassInfo& Animation::staticClassInfo() {
  // Made on first use, and the call for the parent makes the parent's first, so the order in which
  // files are initialised does not matter.
  static ClassInfo info("Animation", &Object::staticClassInfo());
  return info;
}
ClassInfo& PropertyAnimation::staticClassInfo() {
  static ClassInfo info("PropertyAnimation", &Animation::staticClassInfo());
  return info;
}
ClassInfo& BasicAnimation::staticClassInfo() {
  static ClassInfo info("BasicAnimation", &PropertyAnimation::staticClassInfo());
  return info;
}
ClassInfo& KeyframeAnimation::staticClassInfo() {
  static ClassInfo info("KeyframeAnimation", &PropertyAnimation::staticClassInfo());
  return info;
}
ClassInfo& AnimationGroup::staticClassInfo() {
  static ClassInfo info("AnimationGroup", &Animation::staticClassInfo());
  return info;
}

Animation::Animation() = default;
Animation::~Animation() = default;

// runtime_ and instant_ are left out on purpose of a copy's independence: it starts without the
// running state of the original. The delegate is carried over, so both report to the same one. A
// new timing field has to be added here too.
Animation::Animation(const Animation& o)
    : Object(o),
      Action(o),
      beginTime_(o.beginTime_),
      duration_(o.duration_),
      speed_(o.speed_),
      timeOffset_(o.timeOffset_),
      repeatCount_(o.repeatCount_),
      repeatDuration_(o.repeatDuration_),
      autoreverses_(o.autoreverses_),
      fillMode_(o.fillMode_),
      timingFunction_(o.timingFunction_),
      removedOnCompletion_(o.removedOnCompletion_),
      delegate_(o.delegate_),
      values_(o.values_) {}

void Animation::setValue(const std::string& key, Value value) { values_[key] = std::move(value); }

// Values set by key come before the object's own properties of the same name.
Value Animation::valueForKey(std::string_view key) const {
  auto it = values_.find(std::string(key));
  if (it != values_.end()) return it->second;
  return Object::valueForKey(key);
}

// The length in local time, before speed is applied. A repeat duration wins over a count, and a
// count of zero or less means once. With a duration of 2, autoreversing and a count of 3, it is 2
// * 2 * 3 = 12.
double Animation::activeDuration() const {
  double cycle = effectiveDuration() * (autoreverses_ ? 2 : 1);
  if (repeatDuration_ > 0) return repeatDuration_;
  double count = repeatCount_ > 0 ? repeatCount_ : 1;
  if (count >= kRepeatForever || std::isinf(count)) return std::numeric_limits<double>::infinity();
  return cycle * count;
}

// Gives nothing when the animation has no effect at that time. Example: beginning at 10 with
// duration 2, speed 1 and autoreverse, time 13 is 3 into a cycle of 4; that is on the way back, at
// 4 - 3 = 1, so the progress is 0.5.
std::optional<double> Animation::progressAt(double parentTime) const {
  if (!std::isfinite(parentTime)) return std::nullopt;
  const double d = effectiveDuration();
  const double cycle = d * (autoreverses_ ? 2 : 1);
  const double active = activeDuration();
  double t = (parentTime - beginTime_) * speed_ + timeOffset_;
  if (!std::isfinite(t)) return std::nullopt;
  bool ended = false;
  if (t < 0) {
    if (fillMode_ != FillMode::Backwards && fillMode_ != FillMode::Both) return std::nullopt;
    t = 0;
  } else if (t >= active) {
    if (fillMode_ != FillMode::Forwards && fillMode_ != FillMode::Both) return std::nullopt;
    t = active;
    ended = true;
  }
  double p;
  if (!(cycle > 0)) {
    // A cycle without length cannot be divided by. Once ended it shows its end, which for an
    // autoreversing animation is its start again.
    p = ended && !autoreverses_ ? 1 : 0;
  } else {
    double tc = std::fmod(t, cycle);
    // The end of a whole cycle shows the cycle's end, not the next start.
    if (ended && tc == 0 && t > 0) tc = cycle;
    if (autoreverses_ && tc > d) tc = cycle - tc;
    p = tc / d;
  }
  p = std::clamp(p, 0.0, 1.0);
  // Applied after the reversal, so the way back retraces the same curve.
  return timingFunction_ ? timingFunction_->solve(p) : p;
}

// Three kinds of answer: infinity when nothing more will change, parentTime itself when the value
// may change at every moment, or a later time to wait for. Beginning at 10 with an offset of 1 and
// speed 2, local time 0 falls at 10 - 1 / 2 = 9.5. Running backwards is not worked out and counts
// as changing all the time.
double Animation::nextChangeAfter(double parentTime) const {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  if (!std::isfinite(parentTime) || speed_ == 0) return kNever;
  const double t = (parentTime - beginTime_) * speed_ + timeOffset_;
  if (!std::isfinite(t) || speed_ < 0) return parentTime;
  if (t < 0) return std::max(parentTime, beginTime_ - timeOffset_ / speed_);
  if (t >= activeDuration()) return kNever;
  return parentTime;
}

void Animation::runActionForKey(const std::string& key, Layer& layer, const AnimationValue&) {
  layer.addAnimation(copy(), key);
}

// --- PropertyAnimation

void PropertyAnimation::applyTo(Layer& presentation, double parentTime) const {
  auto p = progressAt(parentTime);
  if (!p) return;
  // An unknown key path sets nothing.
  presentation.setAnimatableValue(keyPath_, valueAt(*p, presentation.animatableValue(keyPath_)));
}

// --- BasicAnimation

namespace {

// b subtracted from a, for the kinds that can (others answer a).
AnimationValue subtract(const AnimationValue& a, const AnimationValue& b) {
  // Past this check both hold the same kind, so the values of b below can be read without a test
  // of their own.
  if (a.kind() != b.kind()) return a;
  if (auto x = a.get<double>()) return *x - *b.get<double>();
  if (auto x = a.get<Point>()) return Point{x->x - b.get<Point>()->x, x->y - b.get<Point>()->y};
  if (auto x = a.get<Size>()) return Size{x->width - b.get<Size>()->width, x->height - b.get<Size>()->height};
  if (auto x = a.get<Rect>()) {
    Rect y = *b.get<Rect>();
    return Rect(x->origin.x - y.origin.x, x->origin.y - y.origin.y, x->size.width - y.size.width,
                x->size.height - y.size.height);
  }
  return a;
}

}  // namespace

std::shared_ptr<BasicAnimation> BasicAnimation::animationWithKeyPath(std::string keyPath) {
  auto a = std::make_shared<BasicAnimation>();
  a->setKeyPath(std::move(keyPath));
  return a;
}

// The first pair that is set decides, and with from and to both given, by is ignored. From 10 by 5
// runs 10 to 15; by 5 to 20 runs 15 to 20. A single end is paired with the underlying value, so it
// follows the layer if that changes.
AnimationValue BasicAnimation::valueAt(double progress, const AnimationValue& underlying) const {
  bool f = !from_.isNone(), t = !to_.isNone(), b = !by_.isNone();
  if (f && t) return AnimationValue::interpolate(from_, to_, progress);
  if (f && b) return AnimationValue::interpolate(from_, AnimationValue::add(from_, by_), progress);
  if (b && t) return AnimationValue::interpolate(subtract(to_, by_), to_, progress);
  if (f) return AnimationValue::interpolate(from_, underlying, progress);
  if (t) return AnimationValue::interpolate(underlying, to_, progress);
  if (b) return AnimationValue::interpolate(underlying, AnimationValue::add(underlying, by_), progress);
  return underlying;
}

// Completes a copy, leaving this object reusable for other keys. When no end is given, the
// previous value becomes the start, and valueAt then runs from it to the layer's current value.
void BasicAnimation::runActionForKey(const std::string& key, Layer& layer, const AnimationValue& previous) {
  auto a = std::make_shared<BasicAnimation>(*this);
  if (a->keyPath().empty()) a->setKeyPath(key);
  if (a->from_.isNone() && a->to_.isNone() && a->by_.isNone()) a->from_ = previous;
  layer.addAnimation(a, key);
}

// --- KeyframeAnimation

std::shared_ptr<KeyframeAnimation> KeyframeAnimation::animationWithKeyPath(std::string keyPath) {
  auto a = std::make_shared<KeyframeAnimation>();
  a->setKeyPath(std::move(keyPath));
  return a;
}

namespace {
// A progress this close below a key time counts as at it: a step due at a
// time computed in seconds is shown at that time.
constexpr double kKeyTimeSlack = 1e-9;
}  // namespace

// One bad entry discards the whole list: a wrong count, a time outside 0 to 1, or one lower than
// the time before it. Even times take its place. For four values they are 0, 0.25, 0.5, 0.75 when
// discrete, and 0, 1/3, 2/3, 1 otherwise.
std::vector<double> KeyframeAnimation::usableKeyTimes() const {
  const size_t n = values_.size();
  std::vector<double> times = keyTimes_;
  bool usable = times.size() == n;
  for (size_t i = 0; usable && i < n; ++i)
    usable = std::isfinite(times[i]) && times[i] >= 0 && times[i] <= 1 && (i == 0 || times[i] >= times[i - 1]);
  if (!usable) {
    times.resize(n);
    // Discrete values share the cycle: the last one holds for a step too.
    const double steps = static_cast<double>(calculationMode_ == CalculationMode::Discrete ? n : n - 1);
    for (size_t i = 0; i < n; ++i) times[i] = steps > 0 ? static_cast<double>(i) / steps : 0;
  }
  return times;
}

AnimationValue KeyframeAnimation::valueAt(double progress, const AnimationValue& underlying) const {
  const size_t n = values_.size();
  if (n == 0) return underlying;
  if (n == 1) return values_[0];
  std::vector<double> times = usableKeyTimes();
  if (calculationMode_ == CalculationMode::Discrete) {
    size_t i = 0;
    while (i + 1 < n && progress + kKeyTimeSlack >= times[i + 1]) ++i;
    return values_[i];
  }
  if (progress <= times.front()) return values_.front();
  if (progress >= times.back()) return values_.back();
  // Stops at the last segment, so that i + 1 stays a valid index.
  size_t i = 0;
  while (i + 2 < n && progress >= times[i + 1]) ++i;
  double span = times[i + 1] - times[i];
  // Two equal key times make a segment without length, which counts as finished instead of
  // dividing by zero.
  double local = span > 0 ? (progress - times[i]) / span : 1;
  // One function for each segment; segments beyond the list keep a straight pace.
  if (i < timingFunctions_.size()) local = timingFunctions_[i].solve(local);
  return AnimationValue::interpolate(values_[i], values_[i + 1], local);
}

double KeyframeAnimation::nextChangeAfter(double parentTime) const {
  const double next = Animation::nextChangeAfter(parentTime);
  // Only steps on a straight pace, forwards, are found ahead; any other
  // keyframe animation may change at every moment.
  const double d = effectiveDuration();
  if (next != parentTime || calculationMode_ != CalculationMode::Discrete || values_.size() < 2 || autoreverses() ||
      !(speed() > 0) || !(d > 0) || (timingFunction() && *timingFunction() != TimingFunction::linear()))
    return next;
  // The same local time as in progressAt. With duration 4, even key times for four values and a
  // start at 0, time 5 of a repeating animation lies in the cycle from 4, at progress 0.25. The
  // next key time is 0.5, so the next change comes at 4 + 0.5 * 4 = 6.
  const double t = (parentTime - beginTime()) * speed() + timeOffset();
  const double cycleStart = std::floor(t / d) * d;
  const double p = (t - cycleStart) / d;
  double step = 1;  // the next cycle's start when no key time is left in this one
  for (double k : usableKeyTimes())
    if (k > p + kKeyTimeSlack) {
      step = k;
      break;
    }
  // The end of the active time counts as a change too, if it comes before the next step.
  const double local = std::min(cycleStart + step * d, activeDuration());
  const double at = beginTime() + (local - timeOffset()) / speed();
  // Rounding can put the step at or before the time asked about. Answering with that time asks for
  // another look at once, so the step is not missed.
  return std::isfinite(at) && at > parentTime ? at : parentTime;
}

// --- AnimationGroup

AnimationGroup::AnimationGroup(const AnimationGroup& other) : Animation(other) {
  for (const auto& a : other.animations_) animations_.push_back(a->copy());
}

// The group holds copies, so later changes to the caller's animations do not reach it. Nulls are
// dropped here, which lets the copying and applying code use each entry unchecked.
void AnimationGroup::setAnimations(const std::vector<AnimationPtr>& animations) {
  animations_.clear();
  for (const auto& a : animations)
    if (a) animations_.push_back(a->copy());
}

void AnimationGroup::applyTo(Layer& presentation, double parentTime) const {
  auto p = progressAt(parentTime);
  if (!p) return;
  // The children's times count from the start of the group's cycle: halfway through a group of 4
  // seconds they are applied at 2. As this comes from the progress, the group's repeats, reversal
  // and timing function bend their time as well.
  double local = *p * effectiveDuration();
  for (const auto& a : animations_) a->applyTo(presentation, local);
}

// --- Internal access

void AnimationAccess::makeInstant(Animation& a) { a.instant_ = true; }

// Made when first asked for. Use existingRuntime to look without creating one; it gives null until
// then.
AnimationRuntime& AnimationAccess::runtime(Animation& a) {
  if (!a.runtime_) a.runtime_ = std::make_unique<AnimationRuntime>();
  return *a.runtime_;
}

AnimationRuntime* AnimationAccess::existingRuntime(const Animation& a) { return a.runtime_.get(); }

// Start and end in the parent's time. Beginning at 10 with speed 2, offset -1 and an active time
// of 5, it starts at 10 + 1 / 2 = 10.5 and ends at 10 + 6 / 2 = 13. A positive offset skips into
// the animation, so the start stays at the begin time and the end comes sooner.
void AnimationAccess::computeSpan(const Animation& a, double& start, double& end) {
  double active = a.activeDuration();
  double speed = a.speed_;
  if (speed > 0) {
    // Local time 0 and the end of the active time, in media time.
    start = a.beginTime_ + std::max(0.0, -a.timeOffset_) / speed;
    end = std::isinf(active) ? active : a.beginTime_ + std::max(0.0, active - a.timeOffset_) / speed;
  } else {
    // Standing still or running backwards: it starts now and ends only when removed.
    start = a.beginTime_;
    end = std::numeric_limits<double>::infinity();
  }
}

}  // namespace platform
