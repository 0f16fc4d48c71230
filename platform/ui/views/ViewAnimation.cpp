// Animation blocks of views: the property changes made inside one become
// basic animations of the views' layers, timed on the media clock.

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "platform/core/ScopeExit.h"
#include "platform/layers/Animation.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/View.h"
#include "platform/ui/views/internal/ViewInternal.h"

namespace platform {

namespace {

// Turns property changes of layers into basic animations while an animation block is open.
// View::animateWithDuration puts a Block on a stack, runs the caller's changes and takes it off
// again; meanwhile animateChange, wrapped around a change, compares the values before and after it
// and adds an animation for a key that differs. The animations report to the block's tracker,
// which counts them and calls the completion when the block has ended and none is pending. The
// stack and the no-animation counter are unguarded globals, so this belongs on the main thread.
constexpr const char* kSupersededKey = "ys.viewAnimation.superseded";

// Counts the animations of one block and tells its completion once every one
// has stopped.
class CompletionTracker final : public AnimationDelegate, public std::enable_shared_from_this<CompletionTracker> {
 public:
  explicit CompletionTracker(std::function<void(bool)> completion) : completion_(std::move(completion)) {}

  void added() { ++pending_; }
  // Uncounts a replaced animation at once, since animationDidStop ignores its stop. No check for
  // the end is needed: the block is still open when animateChange calls this.
  void superseded() { --pending_; }
  void blockEnded();
  void animationDidStop(Animation& animation, bool finished) override;

 private:
  void finishIfDone();

  std::function<void(bool)> completion_;
  int pending_ = 0;
  bool finished_ = true;
  bool blockEnded_ = false;
  bool told_ = false;
};

// Trackers whose animations still run (animations hold their delegate weakly).
std::set<std::shared_ptr<CompletionTracker>>& liveTrackers() {
  static std::set<std::shared_ptr<CompletionTracker>> trackers;
  return trackers;
}

struct Block {
  double duration = 0;
  double delay = 0;
  unsigned options = 0;
  TimingFunction timing;
  std::shared_ptr<CompletionTracker> tracker;
  // The earlier value of each property this block animates already.
  std::map<std::pair<const Layer*, std::string>, AnimationValue> from;
};

std::vector<Block*> gBlocks;  // main thread
int gWithoutAnimation = 0;

void CompletionTracker::blockEnded() {
  blockEnded_ = true;
  if (pending_ > 0) {
    // The Block's own reference goes when animateWithDuration returns, so the set owns the tracker
    // until its last animation stops.
    liveTrackers().insert(shared_from_this());
    return;
  }
  told_ = true;
  // With nothing left to wait for, the completion goes through the run loop instead of running
  // inside the animateWithDuration call.
  if (auto completion = std::move(completion_)) RunLoop::current().perform([completion] { completion(true); });
}

void CompletionTracker::animationDidStop(Animation& animation, bool finished) {
  if (animation.valueForKey(kSupersededKey).boolValue()) return;
  if (!finished) finished_ = false;
  --pending_;
  finishIfDone();
}

void CompletionTracker::finishIfDone() {
  if (!blockEnded_ || pending_ > 0 || told_) return;
  told_ = true;
  // Erasing from the set may drop the last other reference, so this one keeps the tracker alive
  // through the completion.
  auto self = shared_from_this();
  liveTrackers().erase(self);
  if (auto completion = std::move(completion_)) completion(finished_);
}

TimingFunction curve(unsigned options) {
  // Bits 16 to 19 select the curve: 2 << 16 gives ease-out, and 0 or a number above 3 gives
  // ease-in-ease-out.
  switch ((options >> 16) & 0xF) {
    case 1: return TimingFunction::easeIn();
    case 2: return TimingFunction::easeOut();
    case 3: return TimingFunction::linear();
    default: return TimingFunction::easeInEaseOut();
  }
}

}  // namespace

namespace views_internal {

void animateChange(Layer& layer, std::initializer_list<const char*> keys, const std::function<void()>& apply) {
  Block* block = gWithoutAnimation > 0 || gBlocks.empty() ? nullptr : gBlocks.back();
  if (!block || block->duration <= 0 || !layer.weak_from_this().lock()) {
    apply();
    return;
  }
  const bool current = block->options & kViewAnimationOptionBeginFromCurrentState;
  LayerPtr shown = current ? layer.presentationLayer() : nullptr;
  std::vector<AnimationValue> before;
  // The old values have to be read before apply() overwrites them in the layer.
  for (const char* key : keys) before.push_back((shown ? *shown : layer).animatableValue(key));
  apply();
  size_t i = 0;
  for (const char* key : keys) {
    AnimationValue from = before[i++];
    AnimationValue to = layer.animatableValue(key);
    auto slot = std::make_pair(static_cast<const Layer*>(&layer), std::string(key));
    auto earlier = block->from.find(slot);
    if (earlier != block->from.end()) {
      // Changed again in the same block: one animation from the first value.
      from = earlier->second;
      // For x going 0 to 10 and then to 25 in one block, the first animation is marked and
      // uncounted, and a new one runs from 0 to 25; pending goes 1, 0, 1.
      if (auto running = layer.animationForKey(key)) {
        running->setValue(kSupersededKey, Value(true));
        block->tracker->superseded();
      }
    }
    if (from == to || from.isNone()) {
      // The value is back where the block found it, so the animation of the earlier change has to
      // go too.
      if (earlier != block->from.end()) layer.removeAnimationForKey(key);
      continue;
    }
    block->from[slot] = from;
    auto animation = BasicAnimation::animationWithKeyPath(key);
    animation->setFromValue(from);
    animation->setToValue(to);
    animation->setDuration(block->duration);
    animation->setTimingFunction(block->timing);
    if (block->delay > 0) {
      animation->setBeginTime(currentMediaTime() + block->delay);
      // The layer already holds the final value; filling backwards shows the from value until the
      // delay is over.
      animation->setFillMode(FillMode::Backwards);
    }
    animation->setDelegate(block->tracker);
    block->tracker->added();
    layer.addAnimation(animation, key);
  }
}

}  // namespace views_internal

void View::animateWithDuration(double duration, double delay, unsigned options, const std::function<void()>& animations,
                               std::function<void(bool)> completion) {
  Block block;
  // A NaN or infinite duration becomes 0, which makes animateChange apply the changes directly.
  block.duration = std::isfinite(duration) ? duration : 0;
  block.delay = std::isfinite(delay) && delay > 0 ? delay : 0;
  block.options = options;
  block.timing = curve(options);
  block.tracker = std::make_shared<CompletionTracker>(std::move(completion));
  gBlocks.push_back(&block);
  {
    // gBlocks points at a local variable, so the entry must go even when animations() throws.
    ScopeExit pop([] { gBlocks.pop_back(); });
    if (animations) animations();
  }
  block.tracker->blockEnded();
}

void View::animateWithDuration(double duration, const std::function<void()>& animations,
                               std::function<void(bool)> completion) {
  animateWithDuration(duration, 0, 0, animations, std::move(completion));
}

void View::performWithoutAnimation(const std::function<void()>& changes) {
  // A counter rather than a flag, so that leaving an inner call does not turn animation on again
  // for the outer one.
  ++gWithoutAnimation;
  ScopeExit done([] { --gWithoutAnimation; });
  if (changes) changes();
}

}  // namespace platform
