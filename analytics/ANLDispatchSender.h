#pragma once
// The dispatcher as a tracker sees it: where the tracker's hits go, the store
// its model reads the client id from, and the clock its hits are timed on.

#include <memory>

#include "analytics/ANLTrackerModel.h"
#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"

class ANLDispatchSender {
 public:
  virtual ~ANLDispatchSender() = default;

  /// Queues a hit dictionary (see ANLBatchingDispatcher).
  virtual void queueDispatch(const platform::Dictionary& hit) = 0;
  /// Queues a hit model: its buildDictionary(), on the analytics thread.
  virtual void queueModel(ANLTrackerModel model) = 0;
  /// The store of the client id and the advertising-identifier bookkeeping.
  virtual std::shared_ptr<ANLTrackerModelStore> modelStore() const = 0;
  virtual const platform::ClockPtr& clock() const = 0;
};
