#pragma once
// The library's tracker: the fields of one analytics property in a tracker
// model, a rate limit, and the hits handed to the dispatcher. Callers see it
// as an ANLTracker; the facade makes and keeps them (ANL::trackerWithTrackingId).
//
// The rate limit is a bucket of 60 credits refilled at 0.5 credit per second
// (on the dispatcher's clock); each hit costs one, so a fresh tracker sends 60
// hits at once and then one every 2 seconds. "transaction" and "item" hits
// pass free. Thread-safe: set, get and send take the tracker's lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/ANLDispatchSender.h"
#include "analytics/ANLTracker.h"
#include "analytics/ANLTrackerModel.h"
#include "platform/core/Value.h"

class ANLTrackerImpl final : public ANLTracker {
 public:
  static constexpr double kMaxTrackingCredits = 60.0;
  static constexpr double kCreditsPerSecond = 0.5;

  /// A tracker named `name` sending through `dispatcher`, its model on the
  /// dispatcher's store; null (with an error logged) without a dispatcher.
  static std::shared_ptr<ANLTrackerImpl> trackerWithDispatcher(std::shared_ptr<ANLDispatchSender> dispatcher,
                                                               std::string name);

  void set(std::string_view field, platform::Value value) override;
  std::optional<std::string> get(std::string_view field) override;
  void send(const platform::Dictionary& parameters) override;
  std::string name() const override { return name_; }
  bool allowIDFACollection() const override;
  void setAllowIDFACollection(bool allow) override;

  void gai_set(std::string_view field, platform::Value value) override;
  void gai_send(const platform::Dictionary& parameters) override;
  /// The field's value when it is text (set, default or computed); no usage code.
  std::optional<std::string> gai_get(std::string_view field);
  /// gai_set() for every pair.
  void gai_set(const platform::Dictionary& fields);

  /// Takes one credit when there is one (false: send); true when the hit must
  /// be dropped.
  bool shouldRateLimit();
  double trackingCredits() const;
  /// Seconds since the reference date of the last rate-limit check; 0: never.
  double lastTrackTime() const;

  // Counters kept for callers; nothing in the library changes them.
  uint64_t trackCount() const { return trackCount_; }
  void setTrackCount(uint64_t count) { trackCount_ = count; }
  uint64_t hitCount() const { return hitCount_; }
  void setHitCount(uint64_t count) { hitCount_ = count; }

  const std::shared_ptr<ANLDispatchSender>& dispatcher() const { return dispatcher_; }

  struct Passkey;
  ANLTrackerImpl(const Passkey&, std::shared_ptr<ANLDispatchSender> dispatcher, std::string name);

 private:
  const std::shared_ptr<ANLDispatchSender> dispatcher_;
  const std::string name_;
  mutable std::mutex mutex_;
  bool allowIDFACollection_ = false;
  double trackingCredits_ = kMaxTrackingCredits;
  double lastTrackTime_ = 0;
  ANLTrackerModel model_;
  uint64_t trackCount_ = 0;
  uint64_t hitCount_ = 0;
};
