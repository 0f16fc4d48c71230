#pragma once
// The crash reporter: where a crash's report is kept, the installation of
// the crash handlers (once per process), the report of the previous run, and
// reports of the running process on demand.
//
//   auto reporter = std::make_shared<CXCrashReporter>(
//       "org.example.app", "1.2", CXCrashReporterConfig(CXCrashReporterSignalHandlerTypeMach, 1));
//   if (reporter->hasPendingCrashReport()) {
//     std::optional<platform::Data> bytes = reporter->loadPendingCrashReportData(&error);
//     ...CXCrashReport::create(*bytes, &error)...
//     reporter->purgePendingCrashReport(&error);
//   }
//   reporter->enableCrashReporter(&error);
//
// Files: the report directory is
// <Caches>/org.quorvale.crashcapture.data/<identifier, "/" as "_">, holding
// the pending report "live_report.cxcrash" and the folder "queued_reports";
// a live report is written to "live_crash_report.XXXXXX" in the temporary
// directory and deleted before the call returns.
//
// At crash time only the first crashing thread writes: a second one waits
// until the process dies (by the first one's signal), and a fault of the
// thread that writes ends the process by that fault's default action. The
// handler type decides who writes: the crashing thread itself in its signal
// handler (type 0), or the exception server's thread while the faulting
// thread waits for its answer (type 1; SIGABRT still through a signal
// handler). An uncaught exception is recorded for the report and the
// process aborts.

#include <signal.h>
#include <sys/ucontext.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crashcapture/CXCrashReporterConfig.h"
#include "crashcapture/CXCrashReporterError.h"
#include "crashcapture/MachPort.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/system/Bundle.h"

class CXCrashMachExceptionServer;
class CXCrashMachExceptionPortSet;

/// Called at crash time after a report was written, on the thread that
/// wrote it, with the signal's information and user context (all zero for an
/// exception that came through the server). Crash-safe code only.
struct CXCrashReporterCallbacks {
  /// Must be 0.
  uint16_t version = 0;
  void* context = nullptr;
  void (*handleSignal)(siginfo_t* info, ucontext_t* uap, void* context) = nullptr;
};

class CXCrashReporter : public std::enable_shared_from_this<CXCrashReporter> {
 public:
  /// The reporter of the main bundle with the default configuration, made
  /// once.
  static std::shared_ptr<CXCrashReporter> sharedReporter();

  /// The main bundle, the default configuration.
  CXCrashReporter();
  /// The main bundle.
  explicit CXCrashReporter(const CXCrashReporterConfig& config);
  /// Identifier: the bundle's, else the process name (logged); neither
  /// throws a NamedException "CXCrashReporterException". Version: the
  /// bundle's "CFBundleVersion", else "" (logged).
  CXCrashReporter(const std::shared_ptr<platform::Bundle>& bundle, const CXCrashReporterConfig& config);
  CXCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                  const CXCrashReporterConfig& config);
  ~CXCrashReporter();
  CXCrashReporter(const CXCrashReporter&) = delete;
  CXCrashReporter& operator=(const CXCrashReporter&) = delete;

  // The previous run's report.
  bool hasPendingCrashReport() const;
  std::optional<platform::Data> loadPendingCrashReportData(platform::ErrorPtr* error = nullptr) const;
  bool purgePendingCrashReport(platform::ErrorPtr* error = nullptr) const;

  /// Installs the crash handlers. Once per process: a second call, on any
  /// reporter, fails with code 3, and so does a retry after a failure. An
  /// unknown handler type is refused before that (code 0).
  bool enableCrashReporter(platform::ErrorPtr* error = nullptr);
  /// Before enabling: the callbacks every reporter of the process calls
  /// after a crash's report was written (the last call wins). On an enabled
  /// reporter it throws a NamedException "CXCrashReporterException".
  void setCrashCallbacks(const CXCrashReporterCallbacks* callbacks);

  /// A report of the running process, marked as asked for, with `thread` (a
  /// kernel thread id) as the crashed thread and the signal SIGTRAP
  /// (TRAP_TRACE) at the caller's position. Nothing, with an error, when it
  /// cannot be written or read back.
  std::optional<platform::Data> generateLiveReportWithThread(cx::mach_port_t thread,
                                                             platform::ErrorPtr* error = nullptr);
  /// The same with the calling thread as the crashed thread.
  std::optional<platform::Data> generateLiveReport(platform::ErrorPtr* error = nullptr);

  const CXCrashReporterConfig& config() const { return config_; }
  const std::string& applicationIdentifier() const { return applicationIdentifier_; }
  const std::string& applicationVersion() const { return applicationVersion_; }
  std::string crashReportDirectory() const { return crashReportDirectory_; }
  std::string queuedCrashReportDirectory() const;
  std::string crashReportPath() const;
  /// Creates the report directory and "queued_reports" (0755) when missing.
  bool populateCrashReportDirectory(platform::ErrorPtr* error = nullptr) const;
  /// The strategy bits the crash-time writer understands.
  static uint32_t mapToAsyncSymbolicationStrategy(uint64_t strategy) { return static_cast<uint32_t>(strategy & 3); }

 private:
  std::optional<platform::Data> liveReport(cx::mach_port_t thread, uint64_t callerAddress, platform::ErrorPtr* error);
  std::shared_ptr<CXCrashMachExceptionServer> enableMachExceptionServer(
      std::shared_ptr<CXCrashMachExceptionPortSet>* previousPortSet, platform::ErrorPtr* error);

  CXCrashReporterConfig config_;
  bool enabled_ = false;
  std::shared_ptr<CXCrashMachExceptionServer> machServer_;
  std::shared_ptr<CXCrashMachExceptionPortSet> previousMachPorts_;
  std::string applicationIdentifier_;
  std::string applicationVersion_;
  std::string crashReportDirectory_;
};
