#pragma once
// One named piece of work the application measures: begun and ended (or
// failed, timed out, crashed, aborted, interrupted), with the foreground
// time it took ("eye time"), an optional value and metadata. After every
// change it hands itself to its reporter, which files it.
//
//   auto t = CRTransaction::create("Load trail list");
//   t->begin();
//   t->setObject("Jotunheimen", "area");
//   t->end();
//
// States: 0 created, 1 begun, 2 ended, 4 failed, 5 timed out, 6 crashed,
// 7 aborted, 8 interrupted; above 1 is final. Misuse is logged and changes
// nothing. The time-out counts foreground time only; its timer lives on the
// main run loop and runs on the reporter's clock. Times are seconds since
// 2001-01-01 GMT.
//
// Every operation takes the transaction's lock; a change then takes the
// reporter's lock (never the other way round).

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Object.h"
#include "platform/core/Value.h"
#include "platform/runtime/RunLoop.h"

class CRTransactionReporter;

class CRTransaction final : public platform::Object {
  PLATFORM_OBJECT(CRTransaction)

 public:
  enum State : int32_t {
    kCreated = 0,
    kBegun = 1,
    kEnded = 2,
    kFailed = 4,
    kTimedOut = 5,
    kCrashed = 6,
    kAborted = 7,
    kInterrupted = 8,
  };
  /// The value of a transaction that has none.
  static constexpr int32_t kNoValue = std::numeric_limits<int32_t>::min();
  static constexpr size_t kArrayCount = 10;
  static constexpr size_t kReportedCount = 8;

  /// A created transaction whose value comes from the reporter's thresholds
  /// ("value" under its name), else none.
  static std::shared_ptr<CRTransaction> create(std::string_view name,
                                               std::shared_ptr<CRTransactionReporter> reporter = nullptr);
  static std::shared_ptr<CRTransaction> create(std::string_view name, int32_t value,
                                               std::shared_ptr<CRTransactionReporter> reporter = nullptr);
  /// An automatic transaction, ended at once (state 2, value 0).
  static std::shared_ptr<CRTransaction> createAuto(std::string_view name, double beginTime, double endTime,
                                                   std::shared_ptr<CRTransactionReporter> reporter = nullptr);
  /// A transaction restored from its saved array ("<id>.js"); null when the file does not hold one.
  static std::shared_ptr<CRTransaction> createFromFile(const std::string& path,
                                                       std::shared_ptr<CRTransactionReporter> reporter = nullptr);
  /// A running transaction is failed first (logged).
  ~CRTransaction() override;

  void begin();
  void end();
  void fail();
  void crash();
  void cr_abort();
  void cr_interrupt();
  void cr_timerFired();
  void cr_transition(int32_t requested);
  void cr_setState(int32_t state, double time);

  int32_t transactionId() const { return transactionId_; }
  const std::string& name() const { return name_; }
  int32_t state() const;
  bool cr_isFinal() const;
  int32_t value() const;
  void setValue(int32_t value);
  double timeout() const;
  void setTimeout(double seconds);
  /// The time-out the reporter's thresholds allow for `seconds`.
  double clampTimeout(double seconds) const;
  /// Values: null, a text or a number (not NaN); keys: texts. Texts are cut to 255 characters.
  void setObject(const platform::Value& object, const platform::Value& key);
  platform::Value objectForKey(const platform::Value& key) const;
  platform::Dictionary metadata() const;
  double beginTime() const;
  double endTime() const;
  double eyeTime() const;
  double cr_foregroundTime() const;
  bool cr_isForegrounded() const;
  /// A time-out timer is pending (main thread).
  bool hasTimer() const;

  /// The 10-element array form: name, state, timeout, value (null for none),
  /// metadata, begin, end, eye time, foreground start, foreground clock running.
  platform::Array cr_toArray() const;
  std::string cr_toJSONString() const;

  /// The application came to the foreground at `time` (a running transaction's clock starts).
  void cr_foreground(double time);
  /// The application left the foreground at `time`.
  void cr_background(double time);

  const std::shared_ptr<CRTransactionReporter>& reporter() const { return reporter_; }

  // The shared reporter's table.
  static std::vector<std::shared_ptr<CRTransaction>> allTransactions();
  static std::shared_ptr<CRTransaction> transactionForId(int32_t transactionId);
  static std::shared_ptr<CRTransaction> transactionForName(std::string_view name);

  struct Passkey;
  CRTransaction(const Passkey&, std::shared_ptr<CRTransactionReporter> reporter, int32_t transactionId,
                std::string name);

 private:
  double now() const;
  void save();
  void setTime(double& field, std::string& text, double time);
  void createTimer();
  void removeTimer();

  const std::shared_ptr<CRTransactionReporter> reporter_;
  const int32_t transactionId_;
  const std::string name_;

  mutable std::recursive_mutex mutex_;
  int32_t state_ = kCreated;
  int32_t value_ = kNoValue;
  double timeout_ = std::numeric_limits<double>::infinity();
  platform::Dictionary metadata_;
  double beginTime_ = 0, endTime_ = 0, eyeTime_ = 0, foregroundTime_ = 0;
  std::string beginTimeString_, endTimeString_, foregroundTimeString_;
  bool isForegrounded_ = false;
  // Main thread only: the pending timer, and the number of the latest
  // start or stop so that a stale start does nothing.
  platform::TimerPtr timer_;
  uint64_t timerGeneration_ = 0;
};

using CRTransactionPtr = std::shared_ptr<CRTransaction>;
