#include "platform/layers/Transaction.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/core/Log.h"
#include "platform/layers/Layer.h"
#include "platform/layers/internal/LayerInternals.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/UncaughtException.h"

namespace platform {

namespace layers_internal {

namespace {

std::atomic<uint64_t> gCommits{0};
std::atomic<uint64_t> gStamps{0};

// Events closer than this count as due: media times go through nanosecond
// clock readings.
constexpr double kSlack = 1e-6;

// Completion groups are counted from the transaction's thread and from
// wherever an animation leaves its layer.
std::mutex& groupMutex() {
  static std::mutex m;
  return m;
}

template <class F>
void guarded(const char* where, F&& fn) {
  try {
    fn();
  } catch (...) {
    reportUncaughtException(std::current_exception(), where);
  }
}

}  // namespace

// Times the committed animations of one thread: starts them, stops them,
// takes finished ones off their layers, tells their delegates and runs the
// completion blocks, on that thread's run loop.
class AnimationDriver : public std::enable_shared_from_this<AnimationDriver> {
 public:
  explicit AnimationDriver(std::shared_ptr<RunLoop> loop) : loop_(std::move(loop)) {}
  ~AnimationDriver() {
    if (timer_) timer_->invalidate();
  }

  void track(const AnimationPtr& a) {
    std::lock_guard<std::mutex> g(m_);
    AnimationRuntime& rt = AnimationAccess::runtime(*a);
    rt.driver = weak_from_this();
    running_.push_back(a);
  }

  void detached(const AnimationPtr& a, bool report) {
    {
      std::lock_guard<std::mutex> g(m_);
      AnimationRuntime& rt = AnimationAccess::runtime(*a);
      if (rt.stopped) return;
      rt.stopped = true;
      running_.erase(std::remove(running_.begin(), running_.end(), a), running_.end());
      stops_.push_back({a, false, report});
    }
    post();
  }

  void queueCompletion(std::shared_ptr<CompletionGroup> group) {
    {
      std::lock_guard<std::mutex> g(m_);
      completions_.push_back(std::move(group));
    }
    post();
  }

  /// Arms the timer for the next start or end (on the driver's thread).
  void schedule() {
    double next = std::numeric_limits<double>::infinity();
    {
      std::lock_guard<std::mutex> g(m_);
      for (const auto& a : running_) {
        const AnimationRuntime& rt = AnimationAccess::runtime(*a);
        next = std::min(next, rt.started ? rt.endTime : rt.startTime);
      }
    }
    const double now = currentMediaTime();
    if (next <= now + kSlack) {
      // Due now: at the loop's next turn.
      if (timer_) timer_->invalidate();
      timer_.reset();
      timerAt_ = std::numeric_limits<double>::infinity();
      post();
      return;
    }
    if (next == timerAt_ && timer_ && timer_->isValid()) return;
    if (timer_) timer_->invalidate();
    timer_.reset();
    timerAt_ = next;
    if (std::isinf(next)) return;
    std::weak_ptr<AnimationDriver> weak = weak_from_this();
    // A timer that fires a little early finds the event due all the same
    // (tick() allows kSlack).
    timer_ = Timer::create(
        Clock::seconds(next - now), false,
        [weak](Timer&) {
          if (auto self = weak.lock()) self->tick();
        },
        mediaClock());
    loop_->addTimer(timer_, kCommonRunLoopModes);
  }

 private:
  struct Stop {
    AnimationPtr animation;
    bool finished;
    bool report;
  };

  // Runs tick() at the loop's next turn (from any thread).
  void post() {
    if (posted_.exchange(true)) return;
    std::weak_ptr<AnimationDriver> weak = weak_from_this();
    if (!loop_->perform([weak] {
          if (auto self = weak.lock()) self->tick();
        }))
      posted_ = false;
  }

  void tick() {
    posted_ = false;
    timerAt_ = std::numeric_limits<double>::infinity();
    const double now = currentMediaTime() + kSlack;
    std::vector<AnimationPtr> starts;
    std::vector<Stop> stops;
    std::vector<std::pair<LayerPtr, AnimationPtr>> finishedOnLayers;
    std::vector<std::shared_ptr<CompletionGroup>> completions;
    {
      std::lock_guard<std::mutex> g(m_);
      std::vector<AnimationPtr> still;
      for (const auto& a : running_) {
        AnimationRuntime& rt = AnimationAccess::runtime(*a);
        if (!rt.started && rt.startTime <= now) {
          rt.started = true;
          starts.push_back(a);
        }
        if (rt.started && rt.endTime <= now) {
          rt.stopped = true;
          stops.push_back({a, true, true});
          if (a->isRemovedOnCompletion())
            if (auto layer = rt.layer.lock()) finishedOnLayers.emplace_back(layer, a);
          continue;
        }
        still.push_back(a);
      }
      running_.swap(still);
      for (auto& s : stops_) stops.push_back(std::move(s));
      stops_.clear();
      completions.swap(completions_);
    }
    for (auto& [layer, a] : finishedOnLayers) LayerAccess::removeFinishedAnimation(*layer, a.get());
    finishedOnLayers.clear();
    for (const auto& a : starts)
      if (auto d = a->delegate().lock()) guarded("an animation's start", [&] { d->animationDidStart(*a); });
    for (const auto& s : stops) {
      if (s.report)
        if (auto d = s.animation->delegate().lock())
          guarded("an animation's stop", [&] { d->animationDidStop(*s.animation, s.finished); });
      releaseGroups(*s.animation, completions);
    }
    for (const auto& group : completions)
      if (group->block) guarded("a transaction's completion", [&] { group->block(); });
    schedule();
  }

 public:
  /// Counts the animation off its completion groups; those it completes go
  /// into `due` (or to the driver, with none given).
  static void releaseGroups(Animation& a, std::vector<std::shared_ptr<CompletionGroup>>& due) {
    std::vector<std::shared_ptr<CompletionGroup>> groups;
    {
      std::lock_guard<std::mutex> g(groupMutex());
      groups.swap(AnimationAccess::runtime(a).groups);
      for (auto& group : groups)
        if (--group->pending == 0 && group->closed && !group->queued) {
          group->queued = true;
          due.push_back(group);
        }
    }
  }

 private:
  const std::shared_ptr<RunLoop> loop_;
  std::mutex m_;
  std::vector<AnimationPtr> running_;
  std::vector<Stop> stops_;
  std::vector<std::shared_ptr<CompletionGroup>> completions_;
  std::atomic<bool> posted_{false};
  TimerPtr timer_;
  double timerAt_ = std::numeric_limits<double>::infinity();
};

namespace {

struct Frame {
  bool implicit = false;
  std::optional<double> duration;
  std::optional<std::optional<TimingFunction>> timing;
  std::optional<bool> disableActions;
  std::shared_ptr<CompletionGroup> completion;
};

struct Added {
  std::weak_ptr<Layer> layer;
  AnimationPtr animation;
};

// A layer waiting for layout or display, held weakly: the object's own weak
// reference copied (one count), turned back into the layer at the commit.
using Waiting = std::weak_ptr<Object>;

LayerPtr layerOf(const Waiting& w) {
  auto object = w.lock();
  auto* layer = static_cast<Layer*>(object.get());
  return LayerPtr(std::move(object), layer);
}

// Lists longer than this are given back to the heap after a commit; shorter
// ones keep their room for the next, so that a commit's lists grow only once.
constexpr size_t kKeptRoom = 1024;

struct ThreadTransactions {
  std::vector<Frame> frames;
  std::vector<Added> added;
  std::vector<Waiting> toLayout;
  std::vector<Waiting> toDisplay;
  // Emptied lists with their room, swapped in while a commit works through
  // the filled ones.
  std::vector<Waiting> spareLayout;
  std::vector<Waiting> spareDisplay;
  std::vector<std::shared_ptr<CompletionGroup>> closing;  // groups of nested transactions committed
  bool committing = false;
  std::shared_ptr<AnimationDriver> driver;
  ObserverToken observer;
};

ThreadTransactions& tx() {
  thread_local ThreadTransactions t;
  return t;
}

std::shared_ptr<AnimationDriver> driverForThread() {
  auto& t = tx();
  if (!t.driver) t.driver = std::make_shared<AnimationDriver>(RunLoop::currentPtr());
  return t.driver;
}

void commitImplicitWhenIdle();

// Empties a list worked through and keeps it as the spare, unless it grew
// past the room worth keeping.
void keepRoom(std::vector<Waiting>& done, std::vector<Waiting>& spare) {
  done.clear();
  if (done.capacity() <= kKeptRoom && done.capacity() > spare.capacity()) spare.swap(done);
}

void commitOutermost() {
  auto& t = tx();
  t.committing = true;
  // Layout, then display; what they change joins this commit.
  for (int round = 0; round < 4; ++round) {
    if (t.toLayout.empty() && t.toDisplay.empty()) break;
    // The filled lists are worked through here; what the work asks for goes
    // into the spare ones, which take their place.
    std::vector<Waiting> layout;
    std::vector<Waiting> display;
    layout.swap(t.spareLayout);
    display.swap(t.spareDisplay);
    layout.swap(t.toLayout);
    display.swap(t.toDisplay);
    // Each tree that holds a layer still waiting is laid out from its top
    // once; a layer already laid out by an earlier pass over its tree asks
    // for nothing.
    std::vector<LayerPtr> roots;
    for (auto& w : layout)
      if (auto l = layerOf(w); l && l->needsLayout()) {
        Layer& root = LayerAccess::rootOf(*l);
        if (std::none_of(roots.begin(), roots.end(), [&](const LayerPtr& r) { return r.get() == &root; }))
          roots.push_back(&root == l.get() ? std::move(l)
                                           : std::static_pointer_cast<Layer>(root.weak_from_this().lock()));
      }
    for (auto& root : roots)
      if (root) root->layoutIfNeeded();
    // A layer out of sight keeps waiting: it is drawn when it is shown
    // (shown again it asks anew; a frame draws what it finds waiting).
    for (auto& w : display)
      if (auto l = layerOf(w); l && !LayerAccess::hiddenInTree(*l)) l->displayIfNeeded();
    keepRoom(layout, t.spareLayout);
    keepRoom(display, t.spareDisplay);
  }
  ++gCommits;
  const double now = currentMediaTime();
  auto added = std::move(t.added);
  t.added.clear();
  std::vector<std::shared_ptr<CompletionGroup>> due;
  auto driver = driverForThread();
  for (auto& a : added) {
    AnimationRuntime& rt = AnimationAccess::runtime(*a.animation);
    if (rt.stopped) continue;  // removed before the commit
    if (a.animation->beginTime() == 0) a.animation->setBeginTime(now);
    AnimationAccess::computeSpan(*a.animation, rt.startTime, rt.endTime);
    rt.committed = true;
    driver->track(a.animation);
  }
  Frame frame = std::move(t.frames.back());
  t.frames.pop_back();
  auto closing = std::move(t.closing);
  t.closing.clear();
  if (frame.completion) closing.push_back(frame.completion);
  {
    std::lock_guard<std::mutex> g(groupMutex());
    for (auto& group : closing) {
      group->closed = true;
      if (group->pending == 0 && !group->queued) {
        group->queued = true;
        due.push_back(group);
      }
    }
  }
  t.committing = false;
  for (auto& group : due) driver->queueCompletion(group);
  driver->schedule();
}

void commitTop() {
  auto& t = tx();
  if (t.frames.size() == 1) {
    commitOutermost();
    return;
  }
  Frame frame = std::move(t.frames.back());
  t.frames.pop_back();
  if (frame.completion) t.closing.push_back(frame.completion);
}

void commitImplicitWhenIdle() {
  auto& t = tx();
  if (t.committing || t.frames.size() != 1 || !t.frames.front().implicit) return;
  commitOutermost();
}

Frame* innermostWith(bool (*has)(const Frame&)) {
  auto& frames = tx().frames;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (has(*it)) return &*it;
  return nullptr;
}

}  // namespace

Layer* LayerAccess::superlayerOf(const Layer& layer) {
  return layer.superlayer_.expired() ? nullptr : layer.superlayerPtr_;
}

Layer& LayerAccess::rootOf(Layer& layer) {
  Layer* top = &layer;
  while (Layer* up = superlayerOf(*top)) top = up;
  return *top;
}

bool LayerAccess::hiddenInTree(const Layer& layer) {
  for (const Layer* l = &layer; l; l = superlayerOf(*l))
    if (l->hidden_) return true;
  return false;
}

void ensureTransaction() {
  auto& t = tx();
  if (!t.frames.empty()) return;
  Frame implicit;
  implicit.implicit = true;
  t.frames.push_back(std::move(implicit));
  if (!t.observer) {
    t.observer = RunLoop::current().addObserver(
        static_cast<unsigned>(RunLoopActivity::BeforeWaiting) | static_cast<unsigned>(RunLoopActivity::Exit),
        [](RunLoopActivity) { commitImplicitWhenIdle(); });
  }
}

bool actionsDisabled() {
  const Frame* f = innermostWith([](const Frame& f) { return f.disableActions.has_value(); });
  return f && *f->disableActions;
}

double transactionDuration() {
  const Frame* f = innermostWith([](const Frame& f) { return f.duration.has_value(); });
  return f ? *f->duration : 0.25;
}

std::optional<TimingFunction> transactionTimingFunction() {
  const Frame* f = innermostWith([](const Frame& f) { return f.timing.has_value(); });
  return f ? *f->timing : std::nullopt;
}

uint64_t commitCount() { return gCommits.load(); }
namespace {

// Each thread hands out stamps from a block it takes from the shared count,
// so that a change costs no atomic operation: a stamp is never given twice,
// and a thread's own changes move its view of the count one by one.
constexpr uint64_t kStampBlock = 4096;

struct StampBlock {
  uint64_t start = 0;  // the block's first stamp
  uint64_t next = 0;
  uint64_t end = 0;
};
thread_local StampBlock tStamps;

}  // namespace

uint64_t nextChangeStamp() {
  StampBlock& b = tStamps;
  if (b.next == b.end) {
    b.start = b.next = gStamps.fetch_add(kStampBlock) + 1;  // 0 is no stamp: fresh layers have it
    b.end = b.start + kStampBlock;
  }
  return b.next++;
}

// The blocks taken so far and the stamps this thread used of its own block:
// it moves at each change made on this thread (at a new block it leaps past
// the whole old one), and now and then when another thread takes a block.
uint64_t currentChangeStamp() { return gStamps.load() + (tStamps.next - tStamps.start); }

void animationAdded(Layer& layer, const AnimationPtr& animation) {
  ensureTransaction();
  auto& t = tx();
  AnimationRuntime& rt = AnimationAccess::runtime(*animation);
  rt.layer = std::static_pointer_cast<Layer>(layer.weak_from_this().lock());
  if (animation->duration() == 0) {
    double d = transactionDuration();
    if (d > 0)
      animation->setDuration(d);
    else
      AnimationAccess::makeInstant(*animation);
  }
  if (!animation->timingFunction()) animation->setTimingFunction(transactionTimingFunction());
  {
    std::lock_guard<std::mutex> g(groupMutex());
    // Innermost first, so that an inner block runs before an outer one.
    for (auto it = t.frames.rbegin(); it != t.frames.rend(); ++it)
      if (auto& f = *it; f.completion) {
        ++f.completion->pending;
        rt.groups.push_back(f.completion);
      }
  }
  t.added.push_back({rt.layer, animation});
}

void animationDetached(const AnimationPtr& animation, bool report) {
  AnimationRuntime* rt = AnimationAccess::existingRuntime(*animation);
  if (!rt) return;
  if (auto driver = rt->driver.lock()) {
    driver->detached(animation, report);
    return;
  }
  // Not committed yet: it never started; only its completion groups hear.
  if (rt->stopped) return;
  rt->stopped = true;
  std::vector<std::shared_ptr<CompletionGroup>> due;
  AnimationDriver::releaseGroups(*animation, due);
  if (!due.empty()) {
    auto driver = driverForThread();
    for (auto& group : due) driver->queueCompletion(group);
  }
}

void layerNeedsDisplay(Layer& layer) {
  ensureTransaction();
  tx().toDisplay.push_back(layer.weak_from_this());
}

void layerNeedsLayout(Layer& layer) {
  ensureTransaction();
  tx().toLayout.push_back(layer.weak_from_this());
}

}  // namespace layers_internal

using namespace layers_internal;

void Transaction::begin() { tx().frames.push_back(Frame{}); }

void Transaction::commit() {
  auto& t = tx();
  if (t.frames.empty() || t.frames.back().implicit) {
    log("*** Transaction: commit without a matching begin; ignored");
    return;
  }
  commitTop();
}

void Transaction::flush() { commitImplicitWhenIdle(); }

bool Transaction::hasUncommittedChanges() {
  const auto& t = tx();
  return !t.frames.empty() || !t.toLayout.empty() || !t.toDisplay.empty() || !t.added.empty();
}

double Transaction::animationDuration() { return transactionDuration(); }

void Transaction::setAnimationDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) {
    log("*** Transaction: refused an animation duration that is negative or not finite");
    return;
  }
  ensureTransaction();
  tx().frames.back().duration = seconds;
}

std::optional<TimingFunction> Transaction::animationTimingFunction() { return transactionTimingFunction(); }

void Transaction::setAnimationTimingFunction(std::optional<TimingFunction> function) {
  ensureTransaction();
  tx().frames.back().timing = function;
}

bool Transaction::disableActions() { return actionsDisabled(); }

void Transaction::setDisableActions(bool disable) {
  ensureTransaction();
  tx().frames.back().disableActions = disable;
}

std::function<void()> Transaction::completionBlock() {
  const Frame* f = innermostWith([](const Frame& f) { return f.completion != nullptr; });
  return f && f == &tx().frames.back() ? f->completion->block : nullptr;
}

void Transaction::setCompletionBlock(std::function<void()> block) {
  ensureTransaction();
  auto& frame = tx().frames.back();
  std::lock_guard<std::mutex> g(groupMutex());
  if (frame.completion)
    frame.completion->block = std::move(block);
  else {
    frame.completion = std::make_shared<CompletionGroup>();
    frame.completion->block = std::move(block);
  }
}

}  // namespace platform
