/*
 * Reads the crash report that a previous run left behind into plain strings and numbers, and keeps
 * the reporter that supplies it. loadCrash() takes the bytes from the reporter, wraps them in a
 * CRRawCrash and has populate() decode them; a failure on the way purges the report and yields
 * null. The reporter sits in one slot behind a mutex, is created on first use and is handed out as
 * a shared pointer, so replacing it does not pull it away from a caller still using it.
 */
#include "crashclient/CRCrashHandler.h"

#include <mutex>

#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReporter.h"
#include "crashcapture/CXCrashReporterConfig.h"
#include "crashclient/CRHelpers.h"
#include "platform/core/Log.h"

namespace {

constexpr uint64_t kCPUTypeX86 = 7;
constexpr uint64_t kCPUTypeARM = 12;
// The 64-bit types are the 32-bit numbers with the flag 0x01000000 added: 12 becomes 0x100000C and
// 7 becomes 0x1000007.
constexpr uint64_t kCPUTypeARM64 = 0x100000C;
constexpr uint64_t kCPUTypeX86_64 = 0x1000007;
constexpr uint64_t kCPUSubtypeMask = 0x00FFFFFF;

// Turns a missing value into an exception, so that populate() can give up from any point through
// its one catch. The result refers to the caller's string, so it has to be copied while the report
// is alive.
const std::string& require(const std::string* value) {
  if (value == nullptr)
    throw platform::NamedException(std::string(kCRPreventNilException), "Attempted to use nil object");
  return *value;
}

}  // namespace

std::shared_ptr<CRRawCrash> CRRawCrash::crashWithCXCData(platform::Data data) {
  return std::make_shared<CRRawCrash>(std::move(data));
}

std::string CRRawCrash::architectureName(uint64_t cpuType, uint64_t cpuSubtype) {
  // Capability bits would otherwise defeat the comparisons below: 0x80000009 masked gives 9, hence
  // "armv7".
  uint64_t subtype = cpuSubtype & kCPUSubtypeMask;
  switch (cpuType) {
    case kCPUTypeX86: return "i386";
    case kCPUTypeX86_64: return "x86_64";
    case kCPUTypeARM64: return "arm64";
    case kCPUTypeARM:
      if (subtype == 6) return "armv6";
      if (subtype == 9) return "armv7";
      if (subtype == 11) return "armv7s";
      return "unsupported";
    default: return "unsupported";
  }
}

// Fields are filled one after another, so a false result can leave some of them set; treat the
// object as unusable then, as loadCrash() does.
bool CRRawCrash::populate() {
  platform::ErrorPtr error;
  std::shared_ptr<CXCrashReport> report = CXCrashReport::create(plcData_, &error);
  if (!report) {
    platform::logLine("Could not parse cxcrash report");
    return false;
  }
  try {
    // Called for its throw alone: front() on an empty list would be undefined behaviour.
    if (report->images().empty()) require(nullptr);
    const auto& image = *report->images().front();
    imageUUID_ = require(image.imageUUID() ? &*image.imageUUID() : nullptr);
    const std::string& path = image.imageName();
    // Keeps what follows the last slash: in "/a/Demo" the slash is at 2, so the text from 3 on,
    // "Demo", remains. A path without a slash is kept whole.
    binaryImageName_ = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const auto& codeType = image.codeType();
    binaryImageArchitecture_ = codeType ? architectureName(codeType->type(), codeType->subtype()) : "unsupported";
    // Exception details take precedence over the signal. Without them the signal is mandatory, and
    // a report with neither fails in require().
    if (report->hasExceptionInfo()) {
      exceptionName_ = report->exceptionInfo()->exceptionName();
      exceptionReason_ = report->exceptionInfo()->exceptionReason();
    } else {
      const auto& signal = report->signalInfo();
      exceptionName_ = require(signal ? &signal->name() : nullptr);
      exceptionReason_ = require(signal ? &signal->code() : nullptr);
    }
    // Other exception types pass through this catch and end in the catch-all of loadCrash().
    return populateAppStateDataFromCXCrashReport(report.get());
  } catch (const platform::NamedException&) {
    return false;
  }
}

// All checks come before the first assignment, so a false result leaves these four fields as they
// were.
bool CRRawCrash::populateAppStateDataFromCXCrashReport(const CXCrashReport* report) {
  if (report == nullptr || !report->systemInfo() || !report->applicationInfo()) return false;
  const auto& system = *report->systemInfo();
  // A zero time stamp is the writer's "no clock".
  if (!system.timestamp() || system.timestamp()->secondsSince1970() == 0) return false;
  if (report->applicationInfo()->applicationVersion().empty()) return false;
  reportedAt_ = timestamp_string_from_date(*system.timestamp());
  appVersion_ = report->applicationInfo()->applicationVersion();
  memUsage_ = system.memoryUsage();
  diskSpaceFree_ = system.freeDiskSpace();
  return true;
}

namespace {

// The mutex and the slot are function-local statics, so they exist by the time of the first call,
// even one made during static initialisation elsewhere.
std::mutex& reporterMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<CXCrashReporter>& reporterSlot() {
  static std::shared_ptr<CXCrashReporter> reporter;
  return reporter;
}

}  // namespace

std::shared_ptr<CXCrashReporter> CRCrashHandler::sharedCrashReporter() {
  // Held while the reporter is being made, so that two threads arriving together get the same one.
  std::lock_guard lock(reporterMutex());
  std::shared_ptr<CXCrashReporter>& reporter = reporterSlot();
  if (!reporter) {
    // Decided once, when the reporter is made; a debugger attached later has no effect until the
    // slot is emptied.
    if (cr_isDebuggerConnected()) {
      reporter = CXCrashReporter::sharedReporter();
    } else {
      reporter = std::make_shared<CXCrashReporter>(
          CXCrashReporterConfig(CXCrashReporterSignalHandlerTypeMach, CXCrashReporterSymbolicationStrategyNone));
    }
  }
  return reporter;
}

void CRCrashHandler::setSharedCrashReporter(std::shared_ptr<CXCrashReporter> reporter) {
  std::lock_guard lock(reporterMutex());
  reporterSlot() = std::move(reporter);
}

bool CRCrashHandler::crashAvailable() { return sharedCrashReporter()->hasPendingCrashReport(); }

void CRCrashHandler::enableCrashDetection() {
  platform::ErrorPtr error;
  if (!sharedCrashReporter()->enableCrashReporter(&error)) {
    platform::log("Vigil Warning: Failed to enable crash reporting, err: %@",
                  error ? error->description() : std::string("unknown"));
  }
}

std::shared_ptr<CRRawCrash> CRCrashHandler::loadCrash() {
  try {
    platform::ErrorPtr error;
    std::optional<platform::Data> bytes = sharedCrashReporter()->loadPendingCrashReportData(&error);
    if (!bytes) {
      platform::log("Could not load crash report: %@", error ? error->description() : std::string("unknown"));
      purgeCrash();
      return nullptr;
    }
    auto raw = CRRawCrash::crashWithCXCData(std::move(*bytes));
    if (!raw->populate()) {
      purgeCrash();
      return nullptr;
    }
    return raw;
  } catch (...) {
    // Covers errors thrown by the reporter as well as by decoding, so a report that makes the
    // reader throw does not come back at every start.
    purgeCrash();
    return nullptr;
  }
}

void CRCrashHandler::purgeCrash() {
  try {
    (void)sharedCrashReporter()->purgePendingCrashReport();
  } catch (...) {  // NOLINT(bugprone-empty-catch): a second failure while giving up changes nothing
  }
}
