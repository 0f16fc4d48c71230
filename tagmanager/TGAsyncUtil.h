#pragma once
// Background work with an optional result callback on the main thread.

#include <functional>

#include "platform/core/Value.h"
#include "platform/runtime/DispatchQueue.h"

class TGAsyncUtil {
 public:
  using Work = std::function<platform::Value()>;
  using ResultBlock = std::function<void(const platform::Value&)>;

  /// Starts `work` on the shared concurrent queue of default priority and
  /// returns at once. An exception from the work is caught and logged
  /// ("Caught exception: " and its description); otherwise the result block,
  /// when there is one, is called on the main queue with the work's result.
  static void invokeAsync(Work work, ResultBlock resultBlock = {});
  /// The same on the given queue (a serial queue keeps the works in order).
  static void invokeAsync(const platform::DispatchQueuePtr& queue, Work work, ResultBlock resultBlock = {});
};
