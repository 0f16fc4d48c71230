#pragma once
// The link between the client and crash capture: the process's one crash
// reporter, the previous run's report read back (CRRawCrash), and its
// removal.
//
//   if (CRCrashHandler::crashAvailable()) {
//     std::shared_ptr<CRRawCrash> raw = CRCrashHandler::loadCrash();
//     if (raw && archive->saveCrashInfo(...)) CRCrashHandler::purgeCrash();
//   }
//   CRCrashHandler::enableCrashDetection();
//
// A report that cannot be read is removed at once, so it is not tried
// again; a readable one stays until the caller has stored it elsewhere and
// calls purgeCrash(), so a failed save does not lose it.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Value.h"

class CXCrashReport;
class CXCrashReporter;

/// A report's bytes with the facts the service wants in readable form.
class CRRawCrash {
 public:
  static std::shared_ptr<CRRawCrash> crashWithCXCData(platform::Data data);
  explicit CRRawCrash(platform::Data data) : plcData_(std::move(data)) {}

  /// Decodes the bytes and fills the facts; false for bytes that do not
  /// decode or a report lacking any of them (images, the first image's
  /// identifier, the crash time, the application version).
  bool populate();
  /// The crash time, version, memory and free disk space of the report;
  /// false for a null report or when any is missing.
  bool populateAppStateDataFromCXCrashReport(const CXCrashReport* report);

  /// The name of a processor type and subtype (the subtype's top 8
  /// capability bits are ignored); "unsupported" for any other.
  static std::string architectureName(uint64_t cpuType, uint64_t cpuSubtype);

  const platform::Data& plcData() const { return plcData_; }
  const std::string& imageUUID() const { return imageUUID_; }
  const std::string& binaryImageName() const { return binaryImageName_; }
  const std::string& binaryImageArchitecture() const { return binaryImageArchitecture_; }
  const std::string& exceptionName() const { return exceptionName_; }
  const std::string& exceptionReason() const { return exceptionReason_; }
  /// "yyyy-MM-dd'T'HH:mm:ss", GMT.
  const std::string& reportedAt() const { return reportedAt_; }
  const std::string& appVersion() const { return appVersion_; }
  void setAppVersion(std::string version) { appVersion_ = std::move(version); }
  uint64_t memUsage() const { return memUsage_; }
  uint64_t diskSpaceFree() const { return diskSpaceFree_; }

 private:
  platform::Data plcData_;
  std::string imageUUID_;
  std::string binaryImageName_;
  std::string binaryImageArchitecture_;
  std::string exceptionName_;
  std::string exceptionReason_;
  std::string reportedAt_;
  std::string appVersion_;
  uint64_t memUsage_ = 0;
  uint64_t diskSpaceFree_ = 0;
};

class CRCrashHandler {
 public:
  /// The process's reporter, made on first use: with a debugger attached the
  /// shared reporter (signal handlers), else one for the main bundle with
  /// the exception server and no symbols in its reports.
  static std::shared_ptr<CXCrashReporter> sharedCrashReporter();
  /// Puts a reporter in place of the process's (tests: one per sandbox);
  /// null: the next use makes one again.
  static void setSharedCrashReporter(std::shared_ptr<CXCrashReporter> reporter);
  /// The previous run left a report.
  static bool crashAvailable();
  /// Installs the handlers; a failure is logged only.
  static void enableCrashDetection();
  /// The previous run's report, read; null (and the report removed) when it
  /// cannot be read. A readable report stays until purgeCrash().
  static std::shared_ptr<CRRawCrash> loadCrash();
  /// Removes the previous run's report.
  static void purgeCrash();
};
