#pragma once
// What the client's parts need of its engine, and the internal error path.
//
// The engine (VigilImpl) implements CRVigilDelegate; the parts that report
// to it (connection handlers, the sampled network uploader) hold it without
// owning it. Every exception the client catches in its own work goes to
// cr_logVigilError; parts without an engine at hand (the statistics
// dispatcher, the instrumentation) use cr_reportInternalError, which the
// facade points at the engine once it exists.
//
//   try { ... } catch (...) { cr_logCaught(delegate, std::current_exception()); }

#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/Error.h"
#include "platform/core/Value.h"

/// Names of the exceptions the client raises itself.
inline constexpr std::string_view kCRInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr std::string_view kCRInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr std::string_view kCRGenericException = "NSGenericException";

class CRVigilDelegate {
 public:
  virtual ~CRVigilDelegate() = default;

  /// The internal error path of the client.
  virtual void cr_logVigilError(const platform::NamedException& exception) = 0;

  /// The user-metadata upload got its answer: the dirty mark goes.
  virtual void clearUserMetadataDirty() {}

  // The app-load answer, as the app-load handler hands it on.
  /// "internalExceptionReporting" of the answer.
  virtual void setInternalExceptionReporting(bool enabled) { (void)enabled; }
  /// The whole answer object.
  virtual void receivedSettings(const platform::Dictionary& settings) { (void)settings; }
  /// "rateMyApp" of the answer (neither absent nor null).
  virtual void handleRateMeAlert(const platform::Value& settings) { (void)settings; }
  /// No usable answer: the stored settings apply.
  virtual void useStoredSettings() {}
};

/// A caught exception as the internal error path takes it: a NamedException
/// as it is; another std::exception as kCRGenericException with its text;
/// anything else as kCRGenericException "unknown exception".
platform::NamedException cr_exceptionFrom(const std::exception_ptr& caught);

/// Hands the caught exception to the delegate's cr_logVigilError (nothing
/// when the delegate is gone). Never throws.
void cr_logCaught(const std::weak_ptr<CRVigilDelegate>& delegate, const std::exception_ptr& caught) noexcept;

/// The facade's internal error report: the reporter set with
/// cr_setInternalErrorReporter, else the line "[Vigil] error: <name>: <reason>".
/// Never throws.
void cr_reportInternalError(const platform::NamedException& exception) noexcept;
/// Puts a reporter in place (an empty function: back to the log line).
void cr_setInternalErrorReporter(std::function<void(const platform::NamedException&)> reporter);
