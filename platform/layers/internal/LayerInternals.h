#pragma once
// Internal to platform/layers: what layers, animations and transactions tell
// each other.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layers/Animation.h"
#include "platform/layers/MediaTiming.h"

namespace platform {

class Layer;

namespace layers_internal {

class AnimationDriver;

/// The completion block of one transaction and the animations it waits for.
struct CompletionGroup {
  std::function<void()> block;
  int pending = 0;      // animations added since the block was set, not yet stopped
  bool closed = false;  // the outermost transaction around it has committed
  bool queued = false;  // handed to the driver to run
};

/// Where an animation added to a layer stands.
struct AnimationRuntime {
  std::weak_ptr<Layer> layer;
  bool committed = false;  // its transaction committed: the driver times it
  bool started = false;    // animationDidStart sent (or due)
  bool stopped = false;    // animationDidStop sent (or due)
  double startTime = 0;    // media time of the start and of the end
  double endTime = 0;
  std::vector<std::shared_ptr<CompletionGroup>> groups;
  std::weak_ptr<AnimationDriver> driver;
};

struct AnimationAccess {
  /// An animation whose duration was 0 where the transaction's duration is
  /// 0 takes no time.
  static void makeInstant(Animation& a);
  static AnimationRuntime& runtime(Animation& a);
  static AnimationRuntime* existingRuntime(const Animation& a);
  /// Media times of the start and end of an animation with a fixed begin
  /// time (the end is infinite for one without end).
  static void computeSpan(const Animation& a, double& start, double& end);
};

struct LayerAccess {
  /// Takes an animation that has run its course off its layer (no notice).
  static void removeFinishedAnimation(Layer& layer, const Animation* animation);
  /// See hasAnimationsThatEnd (LayerAnimations.h).
  static bool hasAnimationsThatEnd(const Layer& layer);
  /// See nextAnimationChange (LayerAnimations.h).
  static double nextAnimationChange(const Layer& layer, double time);
  /// Whether window frames hold a kept bitmap of the layer (LayerRendering.cpp).
  static bool hasKeptBitmap(const Layer& layer);
  /// The superlayer, null at the top; walks up the tree take no
  /// references (Transaction.cpp).
  static Layer* superlayerOf(const Layer& layer);
  /// The top of the layer's tree (the layer itself when it has no superlayer).
  static Layer& rootOf(Layer& layer);
  /// Whether the layer or one above it is hidden.
  static bool hiddenInTree(const Layer& layer);
  /// layoutIfNeeded for a layer the caller keeps alive.
  static void layOutHeld(Layer& layer);
};

// --- The calling thread's transactions (Transaction.cpp)

/// Opens the implicit transaction when none is open.
void ensureTransaction();
bool actionsDisabled();
/// The duration and timing function that added animations take.
double transactionDuration();
std::optional<TimingFunction> transactionTimingFunction();
/// How many outermost commits have happened (in any thread).
uint64_t commitCount();
/// A change that something shown depends on (rasterization caches).
uint64_t nextChangeStamp();
uint64_t currentChangeStamp();

/// An animation was added to a layer (already copied): it takes the
/// transaction's duration and timing function, joins the completion groups
/// open now and starts at commit.
void animationAdded(Layer& layer, const AnimationPtr& animation);
/// An animation left its layer (removed, replaced, or the layer went); when
/// `report`, its delegate hears that it stopped unfinished.
void animationDetached(const AnimationPtr& animation, bool report);
void layerNeedsDisplay(Layer& layer);
void layerNeedsLayout(Layer& layer);

}  // namespace layers_internal
}  // namespace platform
