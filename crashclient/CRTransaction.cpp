/*
 * Runs a named, timed operation from created through begun to one final state, and hands it to the
 * reporter for saving when its state, value, time-out or metadata change. Requests to change state
 * meet in cr_transition, which decides whether they are allowed, and cr_setState carries them out.
 * Only foreground time counts towards the time-out: it is summed in eyeTime_, and a timer on the
 * main run loop covers what remains. Methods call each other while holding mutex_, so the mutex
 * must allow the same thread to lock it again.
 */
#include "crashclient/CRTransaction.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "crashclient/CRHelpers.h"
#include "crashclient/CRTransactionReporter.h"
#include "platform/core/Log.h"

// Defined only in this source file, so the constructor can be called just from the factories
// below. They build through make_shared, and the timer code depends on that shared ownership for
// weak_from_this.
struct CRTransaction::Passkey {};

platform::ClassInfo& CRTransaction::staticClassInfo() {
  static platform::ClassInfo info("CRTransaction", &platform::Object::staticClassInfo());
  return info;
}

namespace {

constexpr const char* kFinalChange = "[Vigil] error: Changing final state transaction is forbidden.";

// Passes a given reporter through unchanged, so the factories can apply it twice along one call
// chain.
std::shared_ptr<CRTransactionReporter> reporterOrShared(std::shared_ptr<CRTransactionReporter> reporter) {
  return reporter ? std::move(reporter) : CRTransactionReporter::sharedInstance();
}

std::string msString(double seconds) {
  return timestamp_ms_string_from_date(platform::Date::fromReferenceDate(seconds));
}

// Accepts null, strings and numbers other than NaN; containers are refused, which keeps the
// metadata flat.
bool legalMetadataValue(const platform::Value& value) {
  if (value.isNull() || value.isString()) return true;
  const platform::Number* number = value.asNumber();
  return number != nullptr && !std::isnan(number->doubleValue());
}

std::string describe(const platform::Value& value) { return value.isNil() ? "nil" : value.description(); }

}  // namespace

// --- Creation --------------------------------------------------------------------

CRTransaction::CRTransaction(const Passkey&, std::shared_ptr<CRTransactionReporter> reporter, int32_t transactionId,
                             std::string name)
    : reporter_(std::move(reporter)), transactionId_(transactionId), name_(std::move(name)) {
  // Each time is held twice, as seconds for arithmetic and as text for the saved array. setTime
  // keeps the two in step; the texts start as that of time 0, so cr_toArray has all three before
  // begin.
  beginTimeString_ = endTimeString_ = foregroundTimeString_ = msString(0);
}

CRTransactionPtr CRTransaction::create(std::string_view name, std::shared_ptr<CRTransactionReporter> reporter) {
  reporter = reporterOrShared(std::move(reporter));
  int32_t value = kNoValue;
  platform::Dictionary thresholds = reporter->thresholds();
  // Looked up by the truncated name because that is what name_ will hold and what clampTimeout
  // searches for; a full long name could miss the entry.
  if (const platform::Value* entry = thresholds.find(truncate_to_255(name))) {
    const platform::Value& configured = (*entry)["value"];
    // A missing or non-numeric "value" leaves kNoValue, which cr_toArray writes as null.
    if (const platform::Number* number = configured.asNumber()) value = static_cast<int32_t>(number->int64Value());
  }
  return create(name, value, std::move(reporter));
}

CRTransactionPtr CRTransaction::create(std::string_view name, int32_t value,
                                       std::shared_ptr<CRTransactionReporter> reporter) {
  reporter = reporterOrShared(std::move(reporter));
  int32_t id = reporter->newTransactionId();
  auto transaction = std::make_shared<CRTransaction>(Passkey{}, reporter, id, truncate_to_255(name));
  std::lock_guard lock(transaction->mutex_);
  transaction->value_ = value;
  // Asking for infinity yields the largest time-out allowed: the configured limit for this name,
  // or else the reporter's default.
  transaction->timeout_ = transaction->clampTimeout(std::numeric_limits<double>::infinity());
  transaction->save();
  return transaction;
}

CRTransactionPtr CRTransaction::createAuto(std::string_view name, double beginTime, double endTime,
                                           std::shared_ptr<CRTransactionReporter> reporter) {
  reporter = reporterOrShared(std::move(reporter));
  int32_t id = reporter->newTransactionId();
  auto transaction = std::make_shared<CRTransaction>(Passkey{}, reporter, id, truncate_to_255(name));
  std::lock_guard lock(transaction->mutex_);
  // Final from the start, without passing through cr_transition: no timer is made, and later calls
  // to setValue, setTimeout and setObject change nothing.
  transaction->state_ = kEnded;
  transaction->value_ = 0;
  transaction->setTime(transaction->beginTime_, transaction->beginTimeString_, beginTime);
  transaction->setTime(transaction->endTime_, transaction->endTimeString_, endTime);
  transaction->timeout_ = transaction->clampTimeout(std::numeric_limits<double>::infinity());
  transaction->save();
  return transaction;
}

CRTransactionPtr CRTransaction::createFromFile(const std::string& path,
                                               std::shared_ptr<CRTransactionReporter> reporter) {
  platform::Value saved = json_object_from_file(path);
  const platform::Array* array = saved.asArray();
  // Indexes 0 to 8 follow the order of cr_toArray. The tenth element, the foreground flag, is not
  // read, so nine are enough.
  if (!array || array->size() < 9 || !(*array)[0].isString()) return nullptr;
  std::string stem = std::filesystem::path(path).stem().string();
  int32_t id = 0;
  // The id is not in the array but in the file name: a stem of "42" gives 42, and one without
  // leading digits leaves 0.
  std::from_chars(stem.data(), stem.data() + stem.size(), id);
  auto transaction = std::make_shared<CRTransaction>(Passkey{}, reporterOrShared(std::move(reporter)), id,
                                                     std::string((*array)[0].stringView()));
  const platform::Array& a = *array;
  // A transaction loaded as kBegun is also failed by the destructor, so a caller wanting another
  // final state has to request it before dropping the last reference.
  if (const platform::Number* state = a[1].asNumber()) transaction->state_ = state->intValue();
  transaction->timeout_ = double_from_json_value(a[2]);
  if (const platform::Number* value = a[3].asNumber()) transaction->value_ = value->intValue();
  if (const platform::Dictionary* metadata = a[4].asDictionary()) transaction->metadata_ = *metadata;
  transaction->setTime(transaction->beginTime_, transaction->beginTimeString_,
                       timestamp_from_ms_string(a[5].stringView()));
  transaction->setTime(transaction->endTime_, transaction->endTimeString_, timestamp_from_ms_string(a[6].stringView()));
  if (const platform::Number* eye = a[7].asNumber()) transaction->eyeTime_ = eye->doubleValue();
  transaction->setTime(transaction->foregroundTime_, transaction->foregroundTimeString_,
                       timestamp_from_ms_string(a[8].stringView()));
  return transaction;
}

CRTransaction::~CRTransaction() {
  std::lock_guard lock(mutex_);
  if (state_ != kBegun) return;
  platform::logLine("[Vigil] warn: Deallocating begun transaction before it is stopped.");
  // An exception leaving a destructor would end the process, so whatever the transition or its
  // save throws is reported as an internal error instead.
  try {
    cr_transition(kFailed);
  } catch (...) {
    cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
  }
}

// --- State ------------------------------------------------------------------------

double CRTransaction::now() const { return reporter_->clock()->date().secondsSinceReferenceDate(); }

void CRTransaction::save() { reporter_->save(*this); }

void CRTransaction::setTime(double& field, std::string& text, double time) {
  field = time;
  text = msString(time);
}

// These seven only name the state they want; cr_transition may refuse it with no more than a log
// line.
void CRTransaction::begin() { cr_transition(kBegun); }
void CRTransaction::end() { cr_transition(kEnded); }
void CRTransaction::fail() { cr_transition(kFailed); }
void CRTransaction::crash() { cr_transition(kCrashed); }
void CRTransaction::cr_abort() { cr_transition(kAborted); }
void CRTransaction::cr_interrupt() { cr_transition(kInterrupted); }
void CRTransaction::cr_timerFired() { cr_transition(kTimedOut); }

void CRTransaction::cr_transition(int32_t requested) {
  // The lock spans both the check and the change, so when two threads end the transaction at once,
  // the first decides the final state and the second finds it already final.
  std::lock_guard lock(mutex_);
  if (state_ == kCreated) {
    if (requested == kBegun)
      cr_setState(kBegun, now());
    else
      platform::logLine("[Vigil] error: Ending transaction that hasn't begun is forbidden.");
  } else if (state_ == kBegun) {
    if (requested == kBegun)
      platform::logLine("[Vigil] error: Beginning transaction more than once is forbidden.");
    else
      cr_setState(requested, now());
  } else if (requested != kTimedOut) {
    // A time-out can arrive just after the transaction was ended. That is an ordinary race, so it
    // is ignored without a log line.
    platform::logLine("[Vigil] error: Ending transaction more than once is forbidden.");
  }
}

void CRTransaction::cr_setState(int32_t state, double time) {
  std::lock_guard lock(mutex_);
  state_ = state;
  // Kept before the flag is overwritten: the end branch needs to know whether a foreground stretch
  // was being timed, not only whether the application is in the foreground now.
  bool wasForegrounded = isForegrounded_;
  isForegrounded_ = reporter_->isForegrounded();
  if (state == kBegun) {
    setTime(beginTime_, beginTimeString_, time);
    if (isForegrounded_) setTime(foregroundTime_, foregroundTimeString_, time);
    // Filed before the timer starts: a time-out already due changes the state again at once.
    save();
    // In the background no timer is needed, as no time is being used up; cr_foreground makes it
    // later.
    if (isForegrounded_) createTimer();
    return;
  }
  setTime(endTime_, endTimeString_, time);
  // Also stops a timer creation that is still queued, so nothing is scheduled for a finished
  // transaction.
  removeTimer();
  if (isForegrounded_) {
    // Only a clock that was running has foreground time to add; one the
    // reporter never started has no start time.
    if (wasForegrounded) eyeTime_ += time - foregroundTime_;
    isForegrounded_ = false;
  }
  save();
}

int32_t CRTransaction::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool CRTransaction::cr_isFinal() const {
  std::lock_guard lock(mutex_);
  // Relies on the numbering of the states: those above kBegun are final. A new state that is not
  // final must not be numbered above it.
  return state_ > kBegun;
}

// --- Values -----------------------------------------------------------------------

int32_t CRTransaction::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

void CRTransaction::setValue(int32_t value) {
  std::lock_guard lock(mutex_);
  // A refused value leaves the earlier one in place and saves nothing. Zero is accepted.
  if (state_ > kBegun) {
    platform::logLine(kFinalChange);
    return;
  }
  if (value < 0) {
    platform::logLine("[Vigil] error: Cannot assign transaction a negative value");
    return;
  }
  value_ = value;
  save();
}

double CRTransaction::timeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

// Never returns more than was asked for. With an entry of 30000 ms, asking for 60 s gives 30 and
// asking for 10 s gives 10. An entry whose limit is not positive lifts the cap altogether, default
// included; the default applies only to names without an entry.
double CRTransaction::clampTimeout(double seconds) const {
  platform::Dictionary thresholds = reporter_->thresholds();
  if (const platform::Value* entry = thresholds.find(name_)) {
    double limit = seconds_from_milliseconds(double_from_json_value((*entry)["timeout"]));
    return limit > 0 ? std::min(seconds, limit) : seconds;
  }
  return std::min(seconds, reporter_->defaultTimeout());
}

void CRTransaction::setTimeout(double seconds) {
  std::lock_guard lock(mutex_);
  if (state_ > kBegun) {
    platform::logLine(kFinalChange);
    return;
  }
  timeout_ = clampTimeout(seconds);
  save();
  // Restarts the countdown with the foreground time already used deducted: after 20 s in the
  // foreground, a new time-out of 15 s fires at once. In the background the new limit waits for
  // cr_foreground.
  if (state_ == kBegun && isForegrounded_) createTimer();
}

void CRTransaction::setObject(const platform::Value& object, const platform::Value& key) {
  std::lock_guard lock(mutex_);
  if (state_ > kBegun) return;
  if (!legalMetadataValue(object)) {
    platform::log("[Vigil] warn: %@ is not a legal Vigil metadata object", describe(object));
    return;
  }
  if (!key.isString()) {
    platform::log("[Vigil] warn: %@ is not a legal Vigil metadata key", describe(key));
    return;
  }
  // Only text is shortened; numbers and null are stored as given. The key is shortened as well, so
  // two long keys with the same truncated form share one entry.
  platform::Value stored = object.isString() ? platform::Value(truncate_to_255(object.stringView())) : object;
  platform::DictionaryBuilder metadata(metadata_);
  metadata.set(truncate_to_255(key.stringView()), std::move(stored));
  metadata_ = metadata.build();
  save();
}

platform::Value CRTransaction::objectForKey(const platform::Value& key) const {
  std::lock_guard lock(mutex_);
  if (!key.isString()) {
    platform::log("[Vigil] warn: %@ is not a legal Vigil metadata key", describe(key));
    return {};
  }
  const platform::Value* found = metadata_.find(key.stringView());
  // An absent key gives nil, whereas a stored null comes back as null, so the two can be told
  // apart.
  return found ? *found : platform::Value();
}

platform::Dictionary CRTransaction::metadata() const {
  std::lock_guard lock(mutex_);
  return metadata_;
}

double CRTransaction::beginTime() const {
  std::lock_guard lock(mutex_);
  return beginTime_;
}

double CRTransaction::endTime() const {
  std::lock_guard lock(mutex_);
  return endTime_;
}

double CRTransaction::eyeTime() const {
  std::lock_guard lock(mutex_);
  return eyeTime_;
}

double CRTransaction::cr_foregroundTime() const {
  std::lock_guard lock(mutex_);
  return foregroundTime_;
}

bool CRTransaction::cr_isForegrounded() const {
  std::lock_guard lock(mutex_);
  return isForegrounded_;
}

platform::Array CRTransaction::cr_toArray() const {
  std::lock_guard lock(mutex_);
  // createFromFile reads these by index, so the order must change in both places together. The
  // time-out may be infinity, which JSON cannot express as a number; json_value_from_double and
  // double_from_json_value convert it on the way out and back.
  return platform::Array{name_,
                         state_,
                         json_value_from_double(timeout_),
                         value_ == kNoValue ? platform::Value::null() : platform::Value(value_),
                         metadata_,
                         beginTimeString_,
                         endTimeString_,
                         eyeTime_,
                         foregroundTimeString_,
                         isForegrounded_};
}

std::string CRTransaction::cr_toJSONString() const {
  // cr_toArray takes its snapshot under the lock; the text is then made from that snapshot with
  // the lock released.
  return json_string_from_object(platform::Value(cr_toArray())).value_or("");
}

// --- Foreground clock and time-out -----------------------------------------------------

void CRTransaction::cr_foreground(double time) {
  std::lock_guard lock(mutex_);
  // Before begin there is no clock to run, and after the end the foreground total is settled.
  if (state_ != kBegun) return;
  // A clock already running keeps its start: restarting it would drop the
  // foreground time since then.
  if (!isForegrounded_) {
    setTime(foregroundTime_, foregroundTimeString_, time);
    isForegrounded_ = true;
  }
  // Called even when the clock was already running: createTimer replaces the old timer and allows
  // for the time used, so a repeated call does not extend the time-out.
  createTimer();
}

void CRTransaction::cr_background(double time) {
  std::lock_guard lock(mutex_);
  // A second call in a row returns here, so the same stretch is not added twice.
  if (state_ != kBegun || !isForegrounded_) return;
  removeTimer();
  // Begun at 100, in the background at 110, back at 150 and ended at 155: the stretches 10 and 5
  // make an eye time of 15, although 55 seconds passed.
  eyeTime_ += time - foregroundTime_;
  isForegrounded_ = false;
}

void CRTransaction::createTimer() {
  // Comes first, so that even an infinite time-out gets rid of the earlier timer. Callers hold
  // mutex_.
  removeTimer();
  if (timeout_ == std::numeric_limits<double>::infinity()) return;
  // Foreground time used so far, the running stretch included.
  double used = eyeTime_ + (isForegrounded_ ? std::max(0.0, now() - foregroundTime_) : 0.0);
  double remaining = timeout_ - used;
  // With a time-out of 30, 12 s summed and 5 s running, 13 remain. When nothing remains the state
  // changes right here, inside the caller's lock, instead of through a timer.
  if (!(remaining > 0)) {
    cr_timerFired();
    return;
  }
  // Taken after removeTimer has raised it. Any later removal raises it again, and the job below
  // then recognizes itself as outdated.
  uint64_t generation = timerGeneration_;
  // Held weakly so that neither a queued job nor a waiting timer keeps the transaction alive;
  // otherwise its destructor could not fail one that was abandoned.
  std::weak_ptr<platform::Object> weak = weak_from_this();
  platform::ClockPtr clock = reporter_->clock();
  // Due `remaining` seconds from now, however late the main thread makes the timer.
  platform::Clock::TimePoint due = clock->deadlineAfter(platform::Clock::seconds(remaining));
  platform::RunLoop::main().perform([weak, generation, due, clock] {
    auto self = std::static_pointer_cast<CRTransaction>(weak.lock());
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (self->timerGeneration_ != generation) return;
    // If 13 s remained and this job runs 2 s late, the timer gets 11 s. A due time already past is
    // raised to zero, not passed on as a negative delay.
    self->timer_ = platform::RunLoop::main().scheduleTimer(
        std::max(platform::Clock::Duration::zero(), due - clock->now()), false,
        [weak](platform::Timer&) {
          if (auto fired = std::static_pointer_cast<CRTransaction>(weak.lock())) fired->cr_timerFired();
        },
        clock);
  });
}

void CRTransaction::removeTimer() {
  // Takes effect at once on the calling thread and cancels creations still queued, while the
  // existing timer is invalidated by a job on the main run loop.
  ++timerGeneration_;
  uint64_t generation = timerGeneration_;
  // While the transaction is being destroyed nothing refers to it any more:
  // its timer only holds it weakly and finds it gone.
  std::weak_ptr<platform::Object> weak = weak_from_this();
  if (weak.expired()) return;
  platform::RunLoop::main().perform([weak, generation] {
    auto self = std::static_pointer_cast<CRTransaction>(weak.lock());
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    // A different number means a later removeTimer has issued its own job for the timer.
    // createTimer reuses the number set here, so this job has to run before the creating one, or
    // it would remove the new timer.
    if (self->timerGeneration_ != generation || !self->timer_) return;
    self->timer_->invalidate();
    self->timer_ = nullptr;
  });
}

bool CRTransaction::hasTimer() const {
  std::lock_guard lock(mutex_);
  // Turns true only after the main run loop has run the creating job, not as soon as createTimer
  // returns.
  return timer_ && timer_->isValid();
}

// --- The shared reporter's table ------------------------------------------------------------

std::vector<CRTransactionPtr> CRTransaction::allTransactions() {
  // This and the two lookups below ask the shared reporter only. For a transaction created with
  // another reporter, that reporter has to be asked directly.
  return CRTransactionReporter::sharedInstance()->allTransactions();
}

CRTransactionPtr CRTransaction::transactionForId(int32_t transactionId) {
  return CRTransactionReporter::sharedInstance()->transactionForId(transactionId);
}

CRTransactionPtr CRTransaction::transactionForName(std::string_view name) {
  return CRTransactionReporter::sharedInstance()->transactionForName(name);
}
