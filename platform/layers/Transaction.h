#pragma once
// Transactions group layer changes per thread. A change made outside any
// transaction opens an implicit one, committed when the thread's run loop is
// about to wait or ends a run (an observer of that loop: for the main
// thread, the main run loop). begin()/commit() nest explicit transactions
// inside it; only the outermost commit takes effect: layers that need it are
// laid out, then displayed, and the animations added meanwhile get their
// begin time (when it is 0) and start.
//
//   Transaction::begin();
//   Transaction::setAnimationDuration(0.3);
//   Transaction::setAnimationTimingFunction(TimingFunction::easeInEaseOut());
//   Transaction::setCompletionBlock([] { ... });   // when its animations are done
//   marker->setPosition(p);                         // animates for 0.3 s
//   Transaction::commit();
//
// Settings (duration, timing function, disabled actions) hold for the
// transaction and those nested in it, unless those set their own. The
// completion block runs once every animation added after it was set (in
// this transaction or nested ones) has stopped or been removed, and not
// before the transaction has committed: on the run loop of the committing
// thread, at a later turn (after the commit when there is no animation).

#include <functional>
#include <optional>

#include "platform/layers/MediaTiming.h"

namespace platform {

class Transaction {
 public:
  Transaction() = delete;

  static void begin();
  /// Ends the innermost explicit transaction (a commit without a begin is
  /// logged and does nothing).
  static void commit();
  /// Commits the implicit transaction now, when no explicit one is open.
  static void flush();
  /// Whether the calling thread has something a commit has yet to take: a
  /// transaction open (implicit or explicit), or layers waiting for layout
  /// or display.
  static bool hasUncommittedChanges();

  /// Seconds that animations added in the transaction take when they do not
  /// say (0.25 by default).
  static double animationDuration();
  static void setAnimationDuration(double seconds);
  /// The pace of those animations (none: their own, else linear; implicit
  /// animations default to TimingFunction::defaultFunction()).
  static std::optional<TimingFunction> animationTimingFunction();
  static void setAnimationTimingFunction(std::optional<TimingFunction> function);
  /// Property changes run no actions (no implicit animations).
  static bool disableActions();
  static void setDisableActions(bool disable);
  static std::function<void()> completionBlock();
  static void setCompletionBlock(std::function<void()> block);
};

}  // namespace platform
