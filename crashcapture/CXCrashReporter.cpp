/*
 * Writes a report file when the process crashes, and builds reports of the running process on
 * demand. Enabling first prepares process-wide state (report path, image list, writer) and only
 * then registers the handlers that read it, so a crash-time path finds everything built. A fatal
 * signal is written up by the crashing thread, a Mach exception by the server's callback, and an
 * uncaught exception is recorded in the shared writer and turned into SIGABRT. Crash and live
 * reports share one gate, the id of the writing thread, which only a live report opens again. A
 * live report uses its own writer and a temporary file that is read back and deleted.
 */
#include "crashcapture/CXCrashReporter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "crashcapture/CXCrashHostInfo.h"
#include "crashcapture/CXCrashMachExceptionServer.h"
#include "crashcapture/CXCrashSignalHandler.h"
#include "crashcapture/CrashLogWriter.h"
#include "crashcapture/ImageList.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/UncaughtException.h"

using platform::ErrorPtr;

namespace {

constexpr const char* kReportDirectoryName = "org.quorvale.crashcapture.data";
constexpr const char* kQueuedReportsName = "queued_reports";
constexpr const char* kReportFileName = "live_report.cxcrash";
// mkstemp requires the six trailing X characters and replaces them with a unique suffix.
constexpr const char* kLiveReportTemplate = "live_crash_report.XXXXXX";
constexpr const char* kReporterException = "CXCrashReporterException";

// The signals of handler type 0, in the order they are registered.
constexpr int kCrashSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

// ---- process-wide state: prepared when a reporter is enabled, read at crash time ----

std::mutex gEnableLock;
// Guarded by gEnableLock. It is set before the steps that can fail and is not reset.
bool gEnabledOnce = false;
// Shared by the signal callback, the exception server's callback and the uncaught-exception
// handler. Live reports don't touch it.
cx::crash_log_writer gWriter;
// Null until a reporter is enabled; write_report_file answers a null path with status_internal.
char* gReportPath = nullptr;
// Read by a crashing thread: the handler is stored last with release and
// loaded first with acquire, so a handler seen comes with its context.
using SignalCallback = void (*)(siginfo_t*, ucontext_t*, void*);
struct {
  std::atomic<void*> context{nullptr};
  std::atomic<SignalCallback> handleSignal{nullptr};
} gCallbacks;

void call_signal_callback(siginfo_t* info, ucontext_t* uap) {
  SignalCallback callback = gCallbacks.handleSignal.load(std::memory_order_acquire);
  if (callback != nullptr) callback(info, uap, gCallbacks.context.load(std::memory_order_relaxed));
}
// A plain copy of the replaced ports, so the exception callback reads no shared_ptr. Valid only
// once gPreviousPortsKnown is set.
cxcrash_mach_exception_port_set gPreviousPorts = {};
// The exception server is already listening when the ports it replaced become
// known; until this is set, an exception is not forwarded.
std::atomic<bool> gPreviousPortsKnown{false};
platform::UncaughtExceptionHandler gPreviousUncaughtHandler = nullptr;
// What lives as long as the process once enabled.
std::shared_ptr<CXCrashMachExceptionServer> gKeptServer;
std::shared_ptr<CXCrashMachExceptionPortSet> gKeptPorts;
// Stays null when the enabled reporter is not owned by a shared_ptr.
std::shared_ptr<CXCrashReporter> gKeptReporter;

// The id of the thread writing a report (0: none). A crash report never
// gives it back (the process ends); a live report does.
int gWritingThread = 0;

// The list is built on the first call, which allocates. The reporter's constructor makes that
// call, so crash-time callers only fetch the finished pointer. It is not deleted, so it stays
// usable while the process exits.
cx::image_list* images() {
  static cx::image_list* list = [] {
    auto* l = new cx::image_list;
    cx::image_list_init(l, cx::task_self());
    cx::image_list_sync(l);
    return l;
  }();
  return list;
}

// The word stays a plain int because the futex call needs its address; every access goes through
// this atomic view.
std::atomic_ref<int> writing_thread() { return std::atomic_ref<int>(gWritingThread); }

// Returns at once if the word no longer holds the expected value, and may also wake without cause,
// so callers loop and check again.
void futex_wait(int* address, int expected) {
  syscall(SYS_futex, address, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// gate_held_by_self means the caller is already the writer further up its own stack or from an
// earlier call. Waiting would then block it on itself.
enum gate_result { gate_claimed, gate_held_by_self };

// Crash-safe: makes the calling thread the one that writes, after waiting
// for any other writer to finish (a crash's writer never does).
gate_result claim_writing(pid_t self) {
  // Example: thread 41 holds the gate and thread 57 arrives. The exchange fails and sets expected
  // to 41, so 57 sleeps while the word is 41. After the release the word is 0, and the next round,
  // with expected reset to 0, stores 57.
  for (;;) {
    int expected = 0;
    if (writing_thread().compare_exchange_strong(expected, self)) return gate_claimed;
    if (expected == self) return gate_held_by_self;
    futex_wait(&gWritingThread, expected);
  }
}

void release_writing() {
  // The store must come before the wake. A waiter woken first could still see the old id, go back
  // to sleep and get no further wake. All waiters are woken: one claims the gate and the others
  // sleep on its id.
  writing_thread().store(0);
  syscall(SYS_futex, &gWritingThread, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Waits until the process ends.
[[noreturn]] void wait_for_death() {
  // Nothing changes this local, so it always matches the expected 1 and each wait blocks; the loop
  // covers stray wake-ups.
  int never = 1;
  for (;;) futex_wait(&never, 1);
}

// Crash-safe: writes the report file at path. 0; 6 when the file cannot be
// opened, flushed or closed; else the writer's status.
cx::async_status write_report_file(const char* path, cx::crash_log_writer* writer, pid_t crashed,
                                   const cx::crash_signal_info* signal, const cx::thread_state* state) {
  if (path == nullptr) return cx::status_internal;
  // O_TRUNC discards a pending report left at this path, so an earlier report has to be loaded
  // before the next crash.
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd < 0) return cx::status_internal;
  cx::buffered_file file;
  cx::buffered_file_init(&file, fd, cx::kCrashReportSizeLimit);
  cx::async_status status = cx::crash_writer_write_report(writer, crashed, images(), &file, signal, state);
  cx::crash_writer_close(writer);
  // A failed close outranks the writer's own status, because the report may then not have reached
  // the file whole.
  if (!cx::buffered_file_close(&file)) return cx::status_internal;
  return status;
}

// Carries the arguments of write_report_file through the single context pointer of the capture
// call and brings the status back. It borrows its pointers, so they must outlive that call.
struct capture_job {
  const char* path;
  cx::crash_log_writer* writer;
  pid_t crashed;
  const cx::crash_signal_info* signal;
  cx::async_status status;
};

int write_from_capture(cx::thread_state* state, void* context) {
  auto* job = static_cast<capture_job*>(context);
  job->status = write_report_file(job->path, job->writer, job->crashed, job->signal, state);
  return 0;
}

// The signal handler's callback: writes the report on the crashing thread
// and lets the signal end the process.
bool signal_crash_callback(int signo, siginfo_t* info, ucontext_t* uap, void*, cxcrash_signal_handler_callback*) {
  pid_t self = cx::current_thread_port();
  if (claim_writing(self) == gate_held_by_self) {
    // The writing thread itself faulted: no second report.
    cx::restore_default_signal_action(signo);
    return false;
  }
  // The null last field marks a crash that came as a signal, with no Mach exception behind it.
  cx::crash_signal_info signal = {signo, info->si_code, reinterpret_cast<uint64_t>(info->si_addr), nullptr};
  cx::thread_state state;
  cx::thread_state_from_mcontext(&state, &uap->uc_mcontext);
  cx::async_status status = write_report_file(gReportPath, &gWriter, self, &signal, &state);
  // Only now: a crash of another thread meanwhile waited instead of dying
  // in the middle of the report.
  for (int s : kCrashSignals) cx::restore_default_signal_action(s);
  // The callback runs only when the report was written in full, and after the default actions are
  // back, so a crash signal raised inside it doesn't enter this handler again.
  if (status == cx::status_ok) call_signal_callback(info, uap);
  return false;
}

// The exception server's callback: offers the exception to the handlers it
// replaced, then writes the report of the waiting, faulting thread.
cx::kern_return_t mach_crash_callback(cx::task_t task, cx::thread_port_t thread, cx::exception_type_t type,
                                      const cx::mach_exception_data_type_t* codes, uint32_t code_count, void* context) {
  // The acquire load pairs with the release store made while enabling, so the copied ports are
  // complete when read. Until then KERN_FAILURE stands in for an answer and the report is written
  // without forwarding.
  cx::kern_return_t forwarded =
      gPreviousPortsKnown.load(std::memory_order_acquire)
          ? cxcrash_mach_exception_forward(&gPreviousPorts, task, thread, type, codes, code_count)
          : cx::KERN_FAILURE;
  // A replaced handler that took care of the exception ends the matter here: no report is written
  // and the gate is not claimed.
  if (forwarded == cx::KERN_SUCCESS) return cx::KERN_SUCCESS;
  siginfo_t info;
  // The report needs a signal number, code and address, so an exception with no matching signal is
  // declined without a report.
  if (!mach_exception_to_signal(type, codes, code_count, 0, &info)) return cx::KERN_FAILURE;
  // A second crash waits, unanswered, for the first one's end.
  if (claim_writing(cx::current_thread_port()) == gate_held_by_self) wait_for_death();
  cx::crash_mach_exception_info mach = {static_cast<uint64_t>(type), reinterpret_cast<const uint64_t*>(codes),
                                        code_count};
  cx::crash_signal_info signal = {info.si_signo, info.si_code, reinterpret_cast<uint64_t>(info.si_addr), &mach};
  // The crashed thread is the faulting one, while the state captured below belongs to the server
  // thread running this callback. The status starts as unknown, so it counts as success only if
  // the writer has set it.
  capture_job job = {gReportPath, static_cast<cx::crash_log_writer*>(context), static_cast<pid_t>(thread), &signal,
                     cx::status_unknown};
  cx::capture_current_thread_state(write_from_capture, &job);
  if (job.status == cx::status_ok) {
    // This thread received a message, not a signal, so it has no user context to hand over. The
    // callback gets zeros and can't take registers from them.
    ucontext_t empty;
    std::memset(&empty, 0, sizeof empty);
    call_signal_callback(&info, &empty);
  }
  // Answers "not handled" even after a good report, so the fault is not treated as repaired. The
  // gate stays claimed.
  return cx::KERN_FAILURE;
}

void uncaught_exception_handler(const platform::NamedException& exception) {
  const auto& stack = exception.callStackReturnAddresses();
  std::vector<uint64_t> addresses(stack.begin(), stack.end());
  // Recorded before the previous handler runs, so the details are in the writer even if that
  // handler ends the process by aborting.
  cx::cxcrash_log_writer_set_exception(&gWriter, exception.name(), exception.reason(), addresses);
  if (gPreviousUncaughtHandler != nullptr) {
    // Whatever the previous handler throws is swallowed, so that control still reaches the abort.
    // The SIGABRT raised there enters signal_crash_callback, which writes the report with the
    // recorded exception.
    try {
      gPreviousUncaughtHandler(exception);
    } catch (...) {
    }
  }
  std::abort();
}

// Keeps the identifier to a single path component: "team/app" becomes "team_app" instead of a
// nested directory.
std::string directoryName(std::string identifier) {
  for (char& c : identifier) {
    if (c == '/') c = '_';
  }
  return identifier;
}

std::string identifierOf(const std::shared_ptr<platform::Bundle>& bundle) {
  std::string identifier = bundle ? bundle->bundleIdentifier() : std::string();
  // An empty bundle identifier counts as missing, since it would leave the report directory
  // without a name of its own.
  if (!identifier.empty()) return identifier;
  const char* name = program_invocation_short_name;
  if (name == nullptr || *name == 0) {
    throw platform::NamedException(kReporterException, "Can not determine process identifier or process name");
  }
  platform::log("[CXCrashReporter] Warning -- bundle identifier, using process name %s", name);
  return name;
}

std::string versionOf(const std::shared_ptr<platform::Bundle>& bundle) {
  if (bundle) {
    platform::Value version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
    // A version entry that is missing or not a string gives null here and falls through to the
    // warning.
    if (const std::string* text = version.asString()) return *text;
  }
  platform::log("[CXCrashReporter] Warning -- bundle version unavailable");
  return "";
}

std::string localized(std::string_view text) { return platform::Bundle::mainBundle()->localizedString(text, text); }

}  // namespace

// ---- making ----

std::shared_ptr<CXCrashReporter> CXCrashReporter::sharedReporter() {
  static const std::shared_ptr<CXCrashReporter> shared = std::make_shared<CXCrashReporter>();
  return shared;
}

CXCrashReporter::CXCrashReporter() : CXCrashReporter(CXCrashReporterConfig::defaultConfiguration()) {}

CXCrashReporter::CXCrashReporter(const CXCrashReporterConfig& config)
    : CXCrashReporter(platform::Bundle::mainBundle(), config) {}

CXCrashReporter::CXCrashReporter(const std::shared_ptr<platform::Bundle>& bundle, const CXCrashReporterConfig& config)
    : CXCrashReporter(identifierOf(bundle), versionOf(bundle), config) {}

CXCrashReporter::CXCrashReporter(std::string applicationIdentifier, std::string applicationVersion,
                                 const CXCrashReporterConfig& config)
    : config_(config),
      applicationIdentifier_(std::move(applicationIdentifier)),
      applicationVersion_(std::move(applicationVersion)) {
  // Only composes the path; populateCrashReportDirectory creates the directories.
  crashReportDirectory_ =
      platform::Sandbox::cachesDirectory() + "/" + kReportDirectoryName + "/" + directoryName(applicationIdentifier_);
  images();  // the image list is kept from the first reporter on
}

CXCrashReporter::~CXCrashReporter() = default;

std::string CXCrashReporter::queuedCrashReportDirectory() const {
  return crashReportDirectory_ + "/" + kQueuedReportsName;
}

std::string CXCrashReporter::crashReportPath() const { return crashReportDirectory_ + "/" + kReportFileName; }

bool CXCrashReporter::populateCrashReportDirectory(ErrorPtr* error) const {
  // Stops at the first failure, so the error describes the directory that could not be made.
  return platform::FileManager::createDirectory(crashReportDirectory_, true, error) &&
         platform::FileManager::createDirectory(queuedCrashReportDirectory(), true, error);
}

// ---- the previous run's report ----

bool CXCrashReporter::hasPendingCrashReport() const { return platform::FileManager::fileExists(crashReportPath()); }

// Reading leaves the file in place. It stays pending until it is purged or a new crash overwrites
// it.
std::optional<platform::Data> CXCrashReporter::loadPendingCrashReportData(ErrorPtr* error) const {
  return platform::FileManager::contentsOfFile(crashReportPath(), error);
}

bool CXCrashReporter::purgePendingCrashReport(ErrorPtr* error) const {
  return platform::FileManager::removeItem(crashReportPath(), error);
}

// ---- enabling ----

bool CXCrashReporter::enableCrashReporter(ErrorPtr* error) {
  uint64_t type = config_.signalHandlerType();
  // An unknown type installs nothing: refused before the once-only flag,
  // so that a reporter with a known type may still be enabled.
  if (type != CXCrashReporterSignalHandlerTypeBSD && type != CXCrashReporterSignalHandlerTypeMach) {
    if (error) {
      *error = CXCrashReporterMakeError(
          CXCrashReporterErrorUnknown,
          platform::format("Unknown signal handler type %llu", static_cast<unsigned long long>(type)));
    }
    return false;
  }
  {
    // The lock covers only the test and set of the flag. One caller at most gets past it, so the
    // rest of the setup needs no lock.
    std::lock_guard<std::mutex> lock(gEnableLock);
    if (gEnabledOnce) {
      if (error) {
        *error = CXCrashReporterMakeError(CXCrashReporterErrorResourceBusy,
                                          "A CXCrashReporter instance has already been enabled");
      }
      return false;
    }
    gEnabledOnce = true;
  }
  if (!populateCrashReportDirectory(error)) return false;
  std::string path = crashReportPath();
  // A C string that lives as long as the process, so crash code can open the file without touching
  // a std::string or this reporter.
  gReportPath = strdup(path.c_str());
  // Picks up images loaded since the list was first built.
  cx::image_list_sync(images());
  cx::crash_writer_prepare(&gWriter, applicationIdentifier_, applicationVersion_,
                           mapToAsyncSymbolicationStrategy(config_.symbolicationStrategy()), false);

  std::shared_ptr<CXCrashSignalHandler> handler = CXCrashSignalHandler::sharedHandler();
  if (!handler) {
    if (error) *error = CXCrashReporterMakePOSIXError("Could not initialize alternative signal stack", ENOMEM);
    return false;
  }
  if (type == CXCrashReporterSignalHandlerTypeMach) {
    // abort() arrives as a signal, and the uncaught-exception handler ends in one, so the server
    // alone would miss those crashes.
    if (!handler->registerHandlerForSignal(SIGABRT, signal_crash_callback, nullptr, error)) return false;
    machServer_ = enableMachExceptionServer(&previousMachPorts_, error);
    if (!machServer_) return false;
    // These references keep the server and the ports alive after this reporter is destroyed,
    // because exceptions may still arrive then.
    gKeptServer = machServer_;
    gKeptPorts = previousMachPorts_;
    gKeptReporter = weak_from_this().lock();
    if (previousMachPorts_) {
      // Copy first, then publish with release: the callback, already able to run, must not see the
      // flag before the ports. With no previous port set the flag stays false and nothing is
      // forwarded.
      gPreviousPorts = previousMachPorts_->asyncSafeRepresentation();
      gPreviousPortsKnown.store(true, std::memory_order_release);
    }
  } else {
    for (int signo : kCrashSignals) {
      if (!handler->registerHandlerForSignal(signo, signal_crash_callback, nullptr, error)) return false;
    }
  }
  // The writer and report path above reach a crashing thread through the
  // handler registration (its callback list is published with release) and
  // the uncaught-exception path through the handler's atomic store.
  gPreviousUncaughtHandler = platform::uncaughtExceptionHandler();
  // Installed only after the previous handler is saved; otherwise an exception in between would
  // find nothing to pass on to.
  platform::setUncaughtExceptionHandler(uncaught_exception_handler);
  // Set only after complete success and only on this reporter, unlike the process-wide
  // gEnabledOnce. setCrashCallbacks checks this one.
  enabled_ = true;
  return true;
}

std::shared_ptr<CXCrashMachExceptionServer> CXCrashReporter::enableMachExceptionServer(
    std::shared_ptr<CXCrashMachExceptionPortSet>* previousPortSet, ErrorPtr* error) {
  cx::exception_mask_t mask = cx::EXC_MASK_BAD_ACCESS | cx::EXC_MASK_BAD_INSTRUCTION | cx::EXC_MASK_ARITHMETIC |
                              cx::EXC_MASK_SOFTWARE | cx::EXC_MASK_BREAKPOINT;
  if (std::shared_ptr<CXCrashHostInfo> host = CXCrashHostInfo::currentHostInfo()) {
    // Guard exceptions are asked for from Darwin 13 on: major 12 leaves the mask as it is, 13 adds
    // the bit. Without host information the bit is left out.
    if (host->darwinVersion().major >= 13) mask |= cx::EXC_MASK_GUARD;
  }
  ErrorPtr cause;
  // gWriter becomes the context argument of mach_crash_callback, so it must be prepared before
  // this call.
  auto server = CXCrashMachExceptionServer::create(mach_crash_callback, &gWriter, &cause);
  if (!server) {
    if (error) {
      *error = CXCrashReporterMakeError(CXCrashReporterErrorOperatingSystem,
                                        "Failed to instantiate the Mach exception server.", cause);
    }
    return nullptr;
  }
  auto port = server->exceptionPortWithMask(mask, &cause);
  if (!port) {
    if (error) {
      *error = CXCrashReporterMakeError(CXCrashReporterErrorOperatingSystem,
                                        "Failed to instantiate the Mach exception port.", cause);
    }
    return nullptr;
  }
  // Comes last because exceptions can arrive from here on. It also fills previousPortSet with the
  // ports it replaces.
  if (!port->registerForTask(cx::task_self(), previousPortSet, &cause)) {
    if (error) {
      *error = CXCrashReporterMakeError(CXCrashReporterErrorOperatingSystem,
                                        "Failed to set the target task's mach exception ports.", cause);
    }
    return nullptr;
  }
  return server;
}

// Copies the two pointers, so the struct may go away after the call, but what context points to
// must stay valid for as long as a crash can happen.
void CXCrashReporter::setCrashCallbacks(const CXCrashReporterCallbacks* callbacks) {
  if (enabled_) throw platform::NamedException(kReporterException, "The crash reporter has alread been enabled");
  assert(callbacks->version == 0 && "callbacks->version == 0");
  gCallbacks.context.store(callbacks->context, std::memory_order_relaxed);
  gCallbacks.handleSignal.store(callbacks->handleSignal, std::memory_order_release);
}

// ---- live reports ----

__attribute__((noinline)) std::optional<platform::Data> CXCrashReporter::generateLiveReportWithThread(
    cx::mach_port_t thread, ErrorPtr* error) {
  // The return address must be taken in this public method, and inlining is off, so that it lies
  // in the caller's code. Taken inside liveReport it would point back into this method.
  return liveReport(thread, reinterpret_cast<uint64_t>(__builtin_return_address(0)), error);
}

__attribute__((noinline)) std::optional<platform::Data> CXCrashReporter::generateLiveReport(ErrorPtr* error) {
  return liveReport(static_cast<cx::mach_port_t>(cx::current_thread_port()),
                    reinterpret_cast<uint64_t>(__builtin_return_address(0)), error);
}

std::optional<platform::Data> CXCrashReporter::liveReport(cx::mach_port_t thread, uint64_t callerAddress,
                                                          ErrorPtr* error) {
  std::string path = platform::Sandbox::temporaryDirectory() + "/" + kLiveReportTemplate;
  // Rewrites the X characters in place, so path now names the real file used for the read and the
  // delete below.
  int fd = mkstemp(path.data());
  if (fd < 0) {
    // Saved first, because building the localized message may change errno.
    int e = errno;
    if (error) *error = CXCrashReporterMakePOSIXError(localized("Failed to create temporary path"), e);
    return std::nullopt;
  }
  // A writer of its own, so the one prepared for a crash keeps its contents.
  cx::crash_log_writer writer;
  cx::crash_writer_prepare(&writer, applicationIdentifier_, applicationVersion_,
                           mapToAsyncSymbolicationStrategy(config_.symbolicationStrategy()), true);
  cx::image_list_sync(images());

  cx::buffered_file file;
  cx::buffered_file_init(&file, fd, cx::kCrashReportSizeLimit);
  // Nothing was raised; this made-up signal gives the report a crash position, the caller's
  // address.
  cx::crash_signal_info signal = {SIGTRAP, TRAP_TRACE, callerAddress, nullptr};
  struct live_job {
    cx::crash_log_writer* writer;
    cx::buffered_file* file;
    pid_t crashed;
    const cx::crash_signal_info* signal;
    cx::async_status status;
  } job = {&writer, &file, static_cast<pid_t>(thread), &signal, cx::status_unknown};
  // One report at a time: a crash meanwhile waits for this one.
  pid_t self = cx::current_thread_port();
  // False when this thread is already the writer, for instance when called from a crash callback.
  // The claim then belongs to the outer report and must not be released below.
  bool claimed = claim_writing(self) == gate_claimed;
  cx::capture_current_thread_state(
      [](cx::thread_state* state, void* context) {
        auto* j = static_cast<live_job*>(context);
        j->status = cx::crash_writer_write_report(j->writer, j->crashed, images(), j->file, j->signal, state);
        return 0;
      },
      &job);
  // Released as soon as the writing is done, so a crash waiting at the gate is not held up by the
  // reading and clean-up.
  if (claimed) release_writing();
  cx::crash_writer_close(&writer);
  cx::async_status status = job.status;
  // A close failure turns success into an error but doesn't hide an earlier one from the writer.
  if (!cx::buffered_file_close(&file) && status == cx::status_ok) status = cx::status_internal;

  std::optional<platform::Data> data;
  if (status != cx::status_ok) {
    platform::log("Write failed with error %s", cx::status_message(status));
    if (error)
      *error = CXCrashReporterMakeError(CXCrashReporterErrorUnknown, "Failed to write the crash report to disk");
  } else {
    data = platform::FileManager::contentsOfFile(path);
    if (!data && error) {
      *error = CXCrashReporterMakeError(CXCrashReporterErrorUnknown,
                                        localized("Unable to open live crash report for reading"));
    }
  }
  cx::crash_writer_dispose(&writer);
  // Reached after success and failure alike once the file exists. A failed delete is only logged,
  // and the data already read is still returned.
  if (unlink(path.c_str()) != 0) {
    platform::log("Failure occured deleting live crash report: %s", std::strerror(errno));
  }
  return data;
}
