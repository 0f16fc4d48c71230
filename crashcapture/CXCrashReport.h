/*
 * Plain value classes carry a report's sections, and CXCrashReport ties them together through
 * shared pointers to const. Bytes go in through create(), the friend CXCrashReportDecoding has
 * access to the private fields, and callers then read through const getters. A section or value
 * that a report can lack shows up as a null pointer or an empty optional, so callers test for it
 * first. Stack frames hold bare addresses; imageForAddress() links an instruction pointer to the
 * binary image around it. Since sections are shared, a caller may keep one after letting go of the
 * report.
 */
#pragma once
// A "cxcrash" report read back: the header checked, the message decoded (with
// protobuf-c, from proto/CrashReport.proto) and turned into immutable objects,
// one per section. Every problem is an error of code 2 in
// CXCrashReporterErrorDomain with a text that says what is wrong.
//
//   platform::ErrorPtr error;
//   std::shared_ptr<CXCrashReport> report = CXCrashReport::create(bytes, &error);
//   if (!report) log(error->localizedDescription());
//   for (const auto& thread : report->threads()) ...
//
// Strings are read as UTF-8 (a malformed sequence becomes U+FFFD).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/text/UUID.h"

/// Operating systems, as the report numbers them.
enum CXCrashReportOperatingSystem : int32_t {
  // The order matters as well as the numbers: the text formatter compares with <= against the
  // simulator's value to decide whether it knows the symbol prefix rule. A new system numbered
  // above 2 would fall on the other side of that test.
  CXCrashReportOperatingSystemMacOSX = 0,
  CXCrashReportOperatingSystemiPhoneOS = 1,
  CXCrashReportOperatingSystemiPhoneSimulator = 2,
  CXCrashReportOperatingSystemUnknown = 3,
};

/// Architectures, as the report numbers them.
enum CXCrashReportArchitecture : int32_t {
  // The fixed int32_t base lets a variable hold a number that is not listed here, so a switch over
  // the architecture needs a default branch. The text formatter prints such a value with its
  // number, 9 as "Unknown (9)".
  CXCrashReportArchitectureX86_32 = 0,
  CXCrashReportArchitectureX86_64 = 1,
  CXCrashReportArchitectureARMv6 = 2,
  CXCrashReportArchitecturePPC = 3,
  CXCrashReportArchitecturePPC64 = 4,
  CXCrashReportArchitectureARMv7 = 5,
  CXCrashReportArchitectureUnknown = 6,
};

/// How a processor's type and subtype are numbered.
enum CXCrashReportProcessorTypeEncoding : int32_t {
  CXCrashReportProcessorTypeEncodingUnknown = 0,
  /// The Mach CPU type and subtype numbers.
  CXCrashReportProcessorTypeEncodingMach = 1,
};

// The version is a plain string, while the build and the time are optional, so only those two can
// be told apart from an empty value.
class CXCrashReportSystemInfo {
 public:
  CXCrashReportSystemInfo(CXCrashReportOperatingSystem operatingSystem, std::string operatingSystemVersion,
                          std::optional<std::string> operatingSystemBuild, CXCrashReportArchitecture architecture,
                          std::optional<platform::Date> timestamp, uint64_t memoryUsage, uint64_t freeDiskSpace);
  CXCrashReportSystemInfo(CXCrashReportOperatingSystem operatingSystem, std::string operatingSystemVersion,
                          CXCrashReportArchitecture architecture, std::optional<platform::Date> timestamp,
                          uint64_t memoryUsage, uint64_t freeDiskSpace);

  CXCrashReportOperatingSystem operatingSystem() const { return operatingSystem_; }
  const std::string& operatingSystemVersion() const { return operatingSystemVersion_; }
  const std::optional<std::string>& operatingSystemBuild() const { return operatingSystemBuild_; }
  CXCrashReportArchitecture architecture() const { return architecture_; }
  /// The crash time; nothing when the writer could not read the clock.
  const std::optional<platform::Date>& timestamp() const { return timestamp_; }
  uint64_t memoryUsage() const { return memoryUsage_; }
  uint64_t freeDiskSpace() const { return freeDiskSpace_; }

 private:
  CXCrashReportOperatingSystem operatingSystem_;
  std::string operatingSystemVersion_;
  std::optional<std::string> operatingSystemBuild_;
  CXCrashReportArchitecture architecture_;
  std::optional<platform::Date> timestamp_;
  uint64_t memoryUsage_;
  uint64_t freeDiskSpace_;
};

class CXCrashReportProcessorInfo {
 public:
  CXCrashReportProcessorInfo(CXCrashReportProcessorTypeEncoding typeEncoding, uint64_t type, uint64_t subtype)
      : typeEncoding_(typeEncoding), type_(type), subtype_(subtype) {}

  CXCrashReportProcessorTypeEncoding typeEncoding() const { return typeEncoding_; }
  uint64_t type() const { return type_; }
  uint64_t subtype() const { return subtype_; }

 private:
  CXCrashReportProcessorTypeEncoding typeEncoding_;
  uint64_t type_;
  uint64_t subtype_;
};

class CXCrashReportMachineInfo {
 public:
  CXCrashReportMachineInfo(std::optional<std::string> modelName,
                           std::shared_ptr<const CXCrashReportProcessorInfo> processorInfo, uint64_t processorCount,
                           uint64_t logicalProcessorCount);

  // Can be empty even when the report has machine info, so it needs a test of its own besides
  // hasMachineInfo().
  const std::optional<std::string>& modelName() const { return modelName_; }
  // Test for null before use. The text formatter does so, and without a Mach processor here it
  // leaves register names as the report spells them.
  const std::shared_ptr<const CXCrashReportProcessorInfo>& processorInfo() const { return processorInfo_; }
  uint64_t processorCount() const { return processorCount_; }
  uint64_t logicalProcessorCount() const { return logicalProcessorCount_; }

 private:
  std::optional<std::string> modelName_;
  std::shared_ptr<const CXCrashReportProcessorInfo> processorInfo_;
  uint64_t processorCount_;
  uint64_t logicalProcessorCount_;
};

class CXCrashReportApplicationInfo {
 public:
  // The strings are taken by value and moved into the fields, so a caller that passes temporaries
  // or moves its own strings pays for no copy. The other inline constructors with strings or
  // vectors work the same way.
  CXCrashReportApplicationInfo(std::string applicationIdentifier, std::string applicationVersion)
      : applicationIdentifier_(std::move(applicationIdentifier)), applicationVersion_(std::move(applicationVersion)) {}

  const std::string& applicationIdentifier() const { return applicationIdentifier_; }
  const std::string& applicationVersion() const { return applicationVersion_; }

 private:
  std::string applicationIdentifier_;
  std::string applicationVersion_;
};

// The two process numbers are plain integers with no absent state, but the names, the path and the
// start time are each optional. Having a process section therefore says nothing about which of its
// texts are there.
class CXCrashReportProcessInfo {
 public:
  CXCrashReportProcessInfo(std::optional<std::string> processName, uint64_t processID,
                           std::optional<std::string> processPath, std::optional<platform::Date> processStartTime,
                           std::optional<std::string> parentProcessName, uint64_t parentProcessID, bool native);

  const std::optional<std::string>& processName() const { return processName_; }
  uint64_t processID() const { return processID_; }
  // The text formatter compares this with each image's full name to find the main executable. The
  // match is exact, so both must be spelled the same way.
  const std::optional<std::string>& processPath() const { return processPath_; }
  const std::optional<platform::Date>& processStartTime() const { return processStartTime_; }
  const std::optional<std::string>& parentProcessName() const { return parentProcessName_; }
  uint64_t parentProcessID() const { return parentProcessID_; }
  bool native() const { return native_; }

 private:
  std::optional<std::string> processName_;
  uint64_t processID_;
  std::optional<std::string> processPath_;
  std::optional<platform::Date> processStartTime_;
  std::optional<std::string> parentProcessName_;
  uint64_t parentProcessID_;
  bool native_;
};

// The signal's name and code are kept as text, not as numbers. A code "SEGV_MAPERR" with address
// 16 is printed as "SEGV_MAPERR at 0x10".
class CXCrashReportSignalInfo {
 public:
  CXCrashReportSignalInfo(std::string name, std::string code, uint64_t address)
      : name_(std::move(name)), code_(std::move(code)), address_(address) {}

  const std::string& name() const { return name_; }
  const std::string& code() const { return code_; }
  uint64_t address() const { return address_; }

 private:
  std::string name_;
  std::string code_;
  uint64_t address_;
};

// The codes form a list of whatever length it is given, so check its size before indexing. The
// text formatter takes its exception lines from the signal info, not from here.
class CXCrashReportMachExceptionInfo {
 public:
  CXCrashReportMachExceptionInfo(uint64_t type, std::vector<uint64_t> codes) : type_(type), codes_(std::move(codes)) {}

  uint64_t type() const { return type_; }
  const std::vector<uint64_t>& codes() const { return codes_; }

 private:
  uint64_t type_;
  std::vector<uint64_t> codes_;
};

class CXCrashReportSymbolInfo {
 public:
  CXCrashReportSymbolInfo(std::string symbolName, uint64_t startAddress, uint64_t endAddress)
      : symbolName_(std::move(symbolName)), startAddress_(startAddress), endAddress_(endAddress) {}

  const std::string& symbolName() const { return symbolName_; }
  // Offsets are counted from here: an instruction pointer of 0x1010 in a symbol that starts at
  // 0x1000 is printed as the name followed by " + 16".
  uint64_t startAddress() const { return startAddress_; }
  /// 0 when the report has none.
  uint64_t endAddress() const { return endAddress_; }

 private:
  std::string symbolName_;
  uint64_t startAddress_;
  uint64_t endAddress_;
};

// A frame knows neither its position in the backtrace nor its image. The position is its index in
// the vector that holds it, and the image has to be looked up by address in the report.
class CXCrashReportStackFrameInfo {
 public:
  CXCrashReportStackFrameInfo(uint64_t instructionPointer, std::shared_ptr<const CXCrashReportSymbolInfo> symbolInfo)
      : instructionPointer_(instructionPointer), symbolInfo_(std::move(symbolInfo)) {}

  uint64_t instructionPointer() const { return instructionPointer_; }
  /// Null when the frame has no symbol.
  const std::shared_ptr<const CXCrashReportSymbolInfo>& symbolInfo() const { return symbolInfo_; }

 private:
  uint64_t instructionPointer_;
  std::shared_ptr<const CXCrashReportSymbolInfo> symbolInfo_;
};

// A register's place in a thread's vector is its only order, and the text formatter prints
// registers in that order, four to a row.
class CXCrashReportRegisterInfo {
 public:
  CXCrashReportRegisterInfo(std::string registerName, uint64_t registerValue)
      : registerName_(std::move(registerName)), registerValue_(registerValue) {}

  const std::string& registerName() const { return registerName_; }
  uint64_t registerValue() const { return registerValue_; }

 private:
  std::string registerName_;
  uint64_t registerValue_;
};

class CXCrashReportThreadInfo {
 public:
  CXCrashReportThreadInfo(int64_t threadNumber,
                          std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>> stackFrames, bool crashed,
                          std::vector<std::shared_ptr<const CXCrashReportRegisterInfo>> registers)
      : threadNumber_(threadNumber),
        stackFrames_(std::move(stackFrames)),
        crashed_(crashed),
        registers_(std::move(registers)) {}

  // A number stored with the thread, not its index in CXCrashReport::threads(), so do not use one
  // for the other.
  int64_t threadNumber() const { return threadNumber_; }
  /// Innermost first.
  const std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>>& stackFrames() const { return stackFrames_; }
  // Code that reads this expects at most one such thread in a report: the text formatter's header
  // line takes the first one it meets, while its register dump uses the last.
  bool crashed() const { return crashed_; }
  const std::vector<std::shared_ptr<const CXCrashReportRegisterInfo>>& registers() const { return registers_; }

 private:
  int64_t threadNumber_;
  std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>> stackFrames_;
  bool crashed_;
  std::vector<std::shared_ptr<const CXCrashReportRegisterInfo>> registers_;
};

class CXCrashReportBinaryImageInfo {
 public:
  /// The identifier's bytes, when given, become lower-case hexadecimal text.
  CXCrashReportBinaryImageInfo(std::shared_ptr<const CXCrashReportProcessorInfo> codeType, uint64_t baseAddress,
                               uint64_t size, std::string name, std::optional<std::vector<uint8_t>> uuid);

  /// Null when the report does not say.
  const std::shared_ptr<const CXCrashReportProcessorInfo>& codeType() const { return codeType_; }
  uint64_t imageBaseAddress() const { return imageBaseAddress_; }
  // May be 0, in which case the range from the base is empty and holds no address. The text
  // formatter then prints the base as the last address too.
  uint64_t imageSize() const { return imageSize_; }
  // Treated as a full path: the text formatter prints its last component as the short name and
  // compares the whole with the process path.
  const std::string& imageName() const { return imageName_; }
  bool hasImageUUID() const { return imageUUID_.has_value(); }
  /// Two lower-case hexadecimal digits per byte, no separators.
  const std::optional<std::string>& imageUUID() const { return imageUUID_; }

 private:
  std::shared_ptr<const CXCrashReportProcessorInfo> codeType_;
  uint64_t imageBaseAddress_;
  uint64_t imageSize_;
  std::string imageName_;
  // Kept as text rather than as the bytes the constructor takes: 0x0A 0xFF is held as "0aff".
  std::optional<std::string> imageUUID_;
};

class CXCrashReportExceptionInfo {
 public:
  CXCrashReportExceptionInfo(std::string exceptionName, std::string exceptionReason,
                             std::optional<std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>>> stackFrames)
      : exceptionName_(std::move(exceptionName)),
        exceptionReason_(std::move(exceptionReason)),
        stackFrames_(std::move(stackFrames)) {}
  // Passes no frames at all, which differs from passing an empty vector: the text formatter leaves
  // the backtrace heading out for the first and prints it with no lines under it for the second.
  CXCrashReportExceptionInfo(std::string exceptionName, std::string exceptionReason)
      : CXCrashReportExceptionInfo(std::move(exceptionName), std::move(exceptionReason), std::nullopt) {}

  const std::string& exceptionName() const { return exceptionName_; }
  const std::string& exceptionReason() const { return exceptionReason_; }
  /// Nothing when the exception has no frames.
  const std::optional<std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>>>& stackFrames() const {
    return stackFrames_;
  }

 private:
  std::string exceptionName_;
  std::string exceptionReason_;
  std::optional<std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>>> stackFrames_;
};

class CXCrashReport {
  // A tag for the constructor below. That one has to be public if std::make_shared is to call it,
  // and the private type name marks it as meant for the class and its friend.
  struct Private {};

 public:
  /// The report in the bytes of a whole "cxcrash" file, or null with an
  /// error of code 2 (when error is given).
  static std::shared_ptr<CXCrashReport> create(std::span<const uint8_t> data, platform::ErrorPtr* error = nullptr);
  // Only views the bytes of the Data object, so the object must stay alive until the call returns.
  static std::shared_ptr<CXCrashReport> create(const platform::Data& data, platform::ErrorPtr* error = nullptr) {
    return create(data.span(), error);
  }

  // Leaves the section pointers null and the lists empty, so an object fresh from here is not yet
  // a usable report.
  explicit CXCrashReport(Private) {}

  // Has no matching test method, and neither do the application and signal sections. The text
  // formatter dereferences all three without a null test, so a report given to it must have them.
  const std::shared_ptr<const CXCrashReportSystemInfo>& systemInfo() const { return systemInfo_; }
  // The sections with such a test may be missing; their getters return a null pointer in that
  // case, not an empty object.
  bool hasMachineInfo() const { return machineInfo_ != nullptr; }
  const std::shared_ptr<const CXCrashReportMachineInfo>& machineInfo() const { return machineInfo_; }
  const std::shared_ptr<const CXCrashReportApplicationInfo>& applicationInfo() const { return applicationInfo_; }
  bool hasProcessInfo() const { return processInfo_ != nullptr; }
  const std::shared_ptr<const CXCrashReportProcessInfo>& processInfo() const { return processInfo_; }
  const std::shared_ptr<const CXCrashReportSignalInfo>& signalInfo() const { return signalInfo_; }
  /// Null when the crash did not come in as a Mach exception.
  const std::shared_ptr<const CXCrashReportMachExceptionInfo>& machExceptionInfo() const { return machExceptionInfo_; }
  /// In file order.
  const std::vector<std::shared_ptr<const CXCrashReportThreadInfo>>& threads() const { return threads_; }
  const std::vector<std::shared_ptr<const CXCrashReportBinaryImageInfo>>& images() const { return images_; }
  bool hasExceptionInfo() const { return exceptionInfo_ != nullptr; }
  const std::shared_ptr<const CXCrashReportExceptionInfo>& exceptionInfo() const { return exceptionInfo_; }
  /// The report's own identifier, when it has one.
  const std::optional<platform::UUID>& uuidRef() const { return uuidRef_; }

  /// The first image (in images() order) whose range [base, base + size)
  /// holds the address; null when none does.
  std::shared_ptr<const CXCrashReportBinaryImageInfo> imageForAddress(uint64_t address) const;

 private:
  // There are no setters, so the decoder needs this to fill the fields in.
  friend struct CXCrashReportDecoding;

  std::shared_ptr<const CXCrashReportSystemInfo> systemInfo_;
  std::shared_ptr<const CXCrashReportMachineInfo> machineInfo_;
  std::shared_ptr<const CXCrashReportApplicationInfo> applicationInfo_;
  std::shared_ptr<const CXCrashReportProcessInfo> processInfo_;
  std::shared_ptr<const CXCrashReportSignalInfo> signalInfo_;
  std::shared_ptr<const CXCrashReportMachExceptionInfo> machExceptionInfo_;
  std::vector<std::shared_ptr<const CXCrashReportThreadInfo>> threads_;
  // The order carries meaning: when ranges overlap, imageForAddress() takes the first match. Code
  // that wants another order should sort a copy, as the text formatter does.
  std::vector<std::shared_ptr<const CXCrashReportBinaryImageInfo>> images_;
  std::shared_ptr<const CXCrashReportExceptionInfo> exceptionInfo_;
  std::optional<platform::UUID> uuidRef_;
};
