#pragma once
// Handled exceptions, batched: at most 5 wait, and they go up together as
// one JSON POST to "/ios_v3/handled_exceptions/" with the next exception
// logged once a minute has passed since the last batch (the first one after
// start goes at once). Each record carries the caller's app state, the
// exception's call stack in two forms and, when given, the user crumbs.
//
//   CRExceptionHandler batcher(appID, "5.1.3", deviceID, engine, apiURL);
//   batcher.logHandledException(exception, crumbs, state);
//
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"

class CRExceptionHandler {
 public:
  static constexpr size_t kMaxBatched = 5;
  static constexpr double kSendInterval = 60;
  static constexpr std::string_view kEndpoint = "/ios_v3/handled_exceptions/";

  CRExceptionHandler(std::string appID, std::string libVersion, std::string deviceID,
                     std::weak_ptr<CRVigilDelegate> vigilDelegate, std::string baseURL,
                     platform::ClockPtr clock = platform::Clock::real());

  /// Adds the exception's record (dropped when 5 wait); true when this call
  /// sent the batch.
  bool logHandledException(const platform::NamedException& exception, const platform::Value& breadcrumbs,
                           const platform::Dictionary& appState);
  platform::Dictionary makeExceptionDictFromException(const platform::NamedException& exception,
                                                      const platform::Value& breadcrumbs,
                                                      const platform::Dictionary& appState) const;
  void sendBatch();
  size_t batchedCount() const;

 private:
  void sendBatchLocked();

  std::string appID_, libVersion_, deviceID_;
  std::weak_ptr<CRVigilDelegate> vigilDelegate_;
  std::string baseURL_;
  std::string binaryImageUUID_, binaryImageName_, binaryImageArch_;
  platform::ClockPtr clock_;
  mutable std::mutex mutex_;
  /// Nothing until the first batch.
  std::optional<platform::Clock::TimePoint> lastSendTime_;
  std::vector<platform::Value> batchedExceptions_;
};

/// The platform's description of each return address ("unsymbolized_stacktrace").
platform::Array unsymbolized_stack_strings(const platform::NamedException& exception);
/// A frame dictionary for each return address the loader places in an image.
platform::Array unsymbolized_stack_frames(const platform::NamedException& exception);
