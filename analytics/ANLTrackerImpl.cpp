/*
 * Applies the rate limit and turns each accepted hit into a copy of the model handed to the
 * dispatcher. The public set, get and send record a usage code and then pass to their gai_
 * counterparts, which library code calls directly to leave no code. The model, the credits and the
 * IDFA flag share one non-recursive lock. gai_send() checks the credits first, then counts a
 * screen view, stores the usage sequence and queues the copy, so a throttled hit changes only the
 * limiter's state.
 */
#include "analytics/ANLTrackerImpl.h"

#include <algorithm>
#include <utility>

#include "analytics/ANLFields.h"
#include "analytics/ANLLogger.h"
#include "analytics/ANLUsageTracker.h"

// Complete only in this file, so make_shared can use the public constructor while other files
// cannot make the key it asks for.
struct ANLTrackerImpl::Passkey {};

// model_ is built from the member dispatcher_, because the parameter has already been moved from;
// this relies on dispatcher_ being declared before model_.
ANLTrackerImpl::ANLTrackerImpl(const Passkey&, std::shared_ptr<ANLDispatchSender> dispatcher, std::string name)
    : dispatcher_(std::move(dispatcher)), name_(std::move(name)), model_(dispatcher_->modelStore()) {
  model_.setAllowIDFACollection(false);
}

std::shared_ptr<ANLTrackerImpl> ANLTrackerImpl::trackerWithDispatcher(std::shared_ptr<ANLDispatchSender> dispatcher,
                                                                      std::string name) {
  if (!dispatcher) {
    ANLLogError("initialization failed: dispatcher is required.");
    return nullptr;
  }
  return std::make_shared<ANLTrackerImpl>(Passkey{}, std::move(dispatcher), std::move(name));
}

void ANLTrackerImpl::set(std::string_view field, platform::Value value) {
  ANLUsageTracker::trackAction("set:value:");
  gai_set(field, std::move(value));
}

std::optional<std::string> ANLTrackerImpl::get(std::string_view field) {
  ANLUsageTracker::trackAction("get:");
  return gai_get(field);
}

void ANLTrackerImpl::send(const platform::Dictionary& parameters) {
  ANLUsageTracker::trackAction("send:");
  gai_send(parameters);
}

bool ANLTrackerImpl::allowIDFACollection() const {
  std::lock_guard lock(mutex_);
  return allowIDFACollection_;
}

void ANLTrackerImpl::setAllowIDFACollection(bool allow) {
  std::lock_guard lock(mutex_);
  allowIDFACollection_ = allow;
  model_.setAllowIDFACollection(allow);
}

void ANLTrackerImpl::gai_set(std::string_view field, platform::Value value) {
  std::lock_guard lock(mutex_);
  model_.setValue(std::move(value), field);
}

// Takes the lock once per pair, so a send on another thread can fall between two of the fields.
void ANLTrackerImpl::gai_set(const platform::Dictionary& fields) {
  for (const auto& [field, value] : fields) gai_set(field, value);
}

std::optional<std::string> ANLTrackerImpl::gai_get(std::string_view field) {
  // A computed field may wait for the hit store on the analytics thread,
  // which itself sends through trackers: read it from a copy, unlocked.
  std::optional<ANLTrackerModel> model;
  {
    std::lock_guard lock(mutex_);
    model.emplace(model_);
  }
  platform::Value value = model->objectForKeyedSubscript(field);
  if (const std::string* text = value.asString()) return *text;
  return std::nullopt;
}

double ANLTrackerImpl::trackingCredits() const {
  std::lock_guard lock(mutex_);
  return trackingCredits_;
}

double ANLTrackerImpl::lastTrackTime() const {
  std::lock_guard lock(mutex_);
  return lastTrackTime_;
}

bool ANLTrackerImpl::shouldRateLimit() {
  // Called with the lock held by gai_send(), or by a caller of its own.
  const double now = dispatcher_->clock()->date().secondsSinceReferenceDate();
  // With 10 credits and 4 seconds since the last check, 4 × 0.5 adds 2 and gives 12. The first
  // check has no earlier time to measure from, and a clock that went back adds nothing.
  if (lastTrackTime_ != 0 && trackingCredits_ < kMaxTrackingCredits) {
    const double elapsed = now - lastTrackTime_;
    if (elapsed > 0) trackingCredits_ = std::min(kMaxTrackingCredits, trackingCredits_ + elapsed * kCreditsPerSecond);
  }
  // Moves on even when the hit is refused; the fraction earned so far stays in the credits, so
  // nothing is counted twice.
  lastTrackTime_ = now;
  if (trackingCredits_ >= 1) {
    trackingCredits_ -= 1;
    return false;
  }
  return true;
}

void ANLTrackerImpl::gai_send(const platform::Dictionary& parameters) {
  const platform::Value& hitType = parameters[kANLHitType];
  const bool hasHitType = hitType.isString() && !hitType.stringView().empty();
  if (!hasHitType) ANLLogWarning("Bad or missing hit type.");

  std::lock_guard lock(mutex_);
  const bool exempt = hasHitType && (hitType.stringView() == kANLTransaction || hitType.stringView() == kANLItem);
  if (!exempt && shouldRateLimit()) {
    ANLLogInfo("Excessive tracking detected and throttled.");
    return;
  }

  // The hit's own type wins, and the tracker's is asked only when the hit gives none. A type that
  // is null or missing in both counts as a screen view here.
  const platform::Value* type = parameters.find(kANLHitType);
  platform::Value modelType;
  if (!type || type->isNil()) {
    modelType = model_.objectForKeyedSubscript(kANLHitType);
    type = &modelType;
  }
  if (type->isNil() || type->isNull() ||
      (type->isString() && (type->stringView() == kANLAppView || type->stringView() == kANLScreenView)))
    model_.willSendScreenView();

  // Set on the model before the copy is made, so that this hit carries it.
  model_.setValue(platform::Value(ANLUsageTracker::getUsageSequence()), kANLUsage);
  dispatcher_->queueModel(model_.copyWithOverride(parameters));
}
