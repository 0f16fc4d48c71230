/*
 * Renders a decoded report as a plain-text crash log and encodes that text as bytes.
 * formatReport() gets the text from stringValueForCrashReport(), which works out the code type
 * first, because its pointer width sets the address columns of the whole log, and then appends
 * section after section. Both kinds of backtrace go through formatStackFrame(), which looks up the
 * image for each address in the report. The report itself is never changed.
 */
#include "crashcapture/CXCrashReportTextFormatter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/core/Log.h"
#include "platform/core/Utf8.h"
#include "platform/text/Path.h"

namespace {

// Printed wherever the report lacks a value or the value has no known name, so that each line
// keeps its shape.
constexpr const char* kMissing = "???";

constexpr uint64_t kCPUTypeX86 = 7;
constexpr uint64_t kCPUTypeARM = 12;
constexpr uint64_t kCPUTypePowerPC = 18;
// A 64-bit type is the 32-bit family number with 0x1000000 added: 7 becomes 0x1000007 and 12
// becomes 0x100000C. The register code below masks that bit off to test for either ARM width.
constexpr uint64_t kCPUTypeX86_64 = 0x1000007;
constexpr uint64_t kCPUTypeARM64 = 0x100000C;

struct CodeType {
  std::string name;
  bool lp64;
};

// The null test comes first, so callers may pass a missing processor. The type constants above may
// be compared only after this returns true.
bool isMach(const std::shared_ptr<const CXCrashReportProcessorInfo>& p) {
  return p && p->typeEncoding() == CXCrashReportProcessorTypeEncodingMach;
}

// The first image with a processor of the table decides; else the report's
// architecture.
CodeType codeTypeOf(const CXCrashReport& report) {
  for (const auto& image : report.images()) {
    if (!isMach(image->codeType())) continue;
    switch (image->codeType()->type()) {
      case kCPUTypeX86: return {"X86", false};
      case kCPUTypeARM: return {"ARM", false};
      case kCPUTypePowerPC: return {"PPC", false};
      case kCPUTypeX86_64: return {"X86-64", true};
      case kCPUTypeARM64: return {"ARM-64", true};
      // Leaves the switch, not the loop: an image with an unlisted type is passed over and the
      // next one is tried.
      default: break;
    }
  }
  // Held as an integer so that numbers outside the enum can be switched on and printed.
  int32_t architecture = report.systemInfo()->architecture();
  switch (architecture) {
    case CXCrashReportArchitectureX86_32: return {"X86", false};
    case CXCrashReportArchitectureX86_64: return {"X86-64", true};
    case CXCrashReportArchitectureARMv6:
    case CXCrashReportArchitectureARMv7: return {"ARM", false};
    case CXCrashReportArchitecturePPC: return {"PPC", false};
    // Counts as 64-bit, so addresses get the wide columns.
    default: return {"Unknown (" + std::to_string(architecture) + ")", true};
  }
}

std::string operatingSystemName(int32_t os) {
  switch (os) {
    case CXCrashReportOperatingSystemMacOSX:
    // Simulator reports carry the desktop system's name.
    case CXCrashReportOperatingSystemiPhoneSimulator: return "Mac OS X";
    case CXCrashReportOperatingSystemiPhoneOS: return "iPhone OS";
    default: return "Unknown (" + std::to_string(os) + ")";
  }
}

std::string imageArchitecture(const std::shared_ptr<const CXCrashReportProcessorInfo>& codeType) {
  if (!isMach(codeType)) return kMissing;
  uint64_t subtype = codeType->subtype();
  switch (codeType->type()) {
    case kCPUTypeX86: return "i386";
    case kCPUTypeARM:
      // An unlisted subtype still names its family: type 12 with subtype 7 gives "arm-unknown".
      if (subtype == 6) return "armv6";
      if (subtype == 9) return "armv7";
      if (subtype == 11) return "armv7s";
      return "arm-unknown";
    case kCPUTypePowerPC: return "powerpc";
    case kCPUTypeX86_64: return "x86_64";
    case kCPUTypeARM64:
      if (subtype == 0) return "arm64";
      if (subtype == 13) return "armv8";
      return "arm64-unknown";
    default: return kMissing;
  }
}

// The format is an ordinary argument here, so each caller must see to it that it fits the values.
// Used for numbers only; names and paths of unbounded length are appended directly, which keeps
// them from being cut at the buffer's size.
template <class... Args>
std::string printf_string(const char* format, Args... args) {
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf returns the length it wanted, not what it wrote. A result of 200 is cut to the 127
  // characters present, and a negative one, an error, gives an empty string.
  return std::string(buffer, n > 0 ? std::min(static_cast<size_t>(n), sizeof buffer - 1) : 0);
}

// UTF-16 code units of the UTF-8 text.
size_t utf16Length(std::string_view text) {
  size_t units = 0;
  // decodeUTF8 moves i forward itself, which is why the loop has no step. U+00E9 counts 1 although
  // it takes two bytes, U+1F600 counts 2.
  for (size_t i = 0; i < text.size();) units += platform::decodeUTF8(text, i) > 0xFFFF ? 2 : 1;
  return units;
}

}  // namespace

// Builds one line from index, image name, address and location. Index 0, image "App", address
// 0x1010 and symbol "_main" at 0x1000 give, in 32-bit form, "0   App", 32 spaces, then "
// 0x00001010 main + 16".
std::string CXCrashReportTextFormatter::formatStackFrame(const CXCrashReportStackFrameInfo& frame, int64_t frameIndex,
                                                         const CXCrashReport& report, bool lp64) {
  uint64_t pc = frame.instructionPointer();
  std::shared_ptr<const CXCrashReportBinaryImageInfo> image = report.imageForAddress(pc);
  std::string imageName = image ? platform::lastPathComponent(image->imageName()) : kMissing;

  std::string location;
  if (const auto& symbol = frame.symbolInfo()) {
    std::string name = symbol->symbolName();
    if (report.systemInfo()->operatingSystem() <= CXCrashReportOperatingSystemiPhoneSimulator) {
      // Drops a single underscore: "_main" becomes "main" and "__Z3foo" becomes "_Z3foo". The size
      // test keeps a name that is just "_" from becoming empty.
      if (name.size() > 1 && name[0] == '_') name.erase(0, 1);
    } else {
      platform::logLine("Symbol prefix rules are unknown for this OS!");
    }
    // The unsigned difference is read as signed, so an address 16 below the symbol's start shows
    // as -16 and not as a huge number.
    location = name + printf_string(" + %" PRId64, static_cast<int64_t>(pc - symbol->startAddress()));
  } else {
    // Without a symbol the location is the image's base plus an offset, such as "0x4000 + 16". An
    // address outside every image gives "0x0 + 0".
    uint64_t base = image ? image->imageBaseAddress() : 0;
    uint64_t offset = image ? pc - base : 0;
    location = printf_string("0x%" PRIx64 " + %" PRId64, base, static_cast<int64_t>(offset));
  }

  std::string line = printf_string("%-4" PRId64, frameIndex);
  line += imageName;
  size_t units = utf16Length(imageName);
  // The test also stops the unsigned subtraction from wrapping. A name of 35 units or more gets no
  // padding, but the space that starts the next piece still separates it.
  if (units < 35) line.append(35 - units, ' ');
  line += printf_string(" 0x%0*" PRIx64 " ", lp64 ? 16 : 8, pc);
  line += location;
  line += '\n';
  return line;
}

std::string CXCrashReportTextFormatter::stringValueForCrashReport(const CXCrashReport& report,
                                                                  CXCrashReportTextFormat) {
  std::string out;
  const CXCrashReportSystemInfo& system = *report.systemInfo();
  CodeType codeType = codeTypeOf(report);
  const auto& process = report.processInfo();

  // Header
  out += "Incident Identifier: " + (report.uuidRef() ? report.uuidRef()->string() : std::string(kMissing)) + "\n";
  out += "CrashReporter Key:   TODO\n";
  std::string model = kMissing;
  // Machine info can be present without a model name, hence two tests.
  if (report.hasMachineInfo() && report.machineInfo()->modelName()) model = *report.machineInfo()->modelName();
  out += "Hardware Model:      " + model + "\n";

  std::string processName = kMissing, processID = kMissing, processPath = kMissing;
  std::string parentName = kMissing, parentID = kMissing;
  if (process) {
    if (process->processName()) processName = *process->processName();
    processID = std::to_string(process->processID());
    if (process->processPath()) processPath = *process->processPath();
    if (process->parentProcessName()) parentName = *process->parentProcessName();
    parentID = std::to_string(process->parentProcessID());
  }
  out += "Process:         " + processName + " [" + processID + "]\n";
  out += "Path:            " + processPath + "\n";
  out += "Identifier:      " + report.applicationInfo()->applicationIdentifier() + "\n";
  out += "Version:         " + report.applicationInfo()->applicationVersion() + "\n";
  out += "Code Type:       " + codeType.name + "\n";
  out += "Parent Process:  " + parentName + " [" + parentID + "]\n";

  out += "\n";
  out += "Date/Time:       " + (system.timestamp() ? system.timestamp()->description() : std::string(kMissing)) + "\n";
  out += "OS Version:      " + operatingSystemName(system.operatingSystem()) + " " + system.operatingSystemVersion() +
         " (" + system.operatingSystemBuild().value_or(kMissing) + ")\n";
  out += "Report Version:  104\n";
  out += "\n";

  // Exception
  const CXCrashReportSignalInfo& signal = *report.signalInfo();
  out += "Exception Type:  " + signal.name() + "\n";
  out += "Exception Codes: " + signal.code() + printf_string(" at 0x%" PRIx64 "\n", signal.address());
  // Only the first crashed thread is named; with none, the line is left out.
  for (const auto& thread : report.threads()) {
    if (thread->crashed()) {
      out += printf_string("Crashed Thread:  %" PRId64 "\n", thread->threadNumber());
      break;
    }
  }
  out += "\n";

  if (const auto& exception = report.exceptionInfo()) {
    out += "Application Specific Information:\n";
    out += "*** Terminating app due to uncaught exception '" + exception->exceptionName() + "', reason: '" +
           exception->exceptionReason() + "'\n";
    out += "\n";
    // Tests that frames were recorded, not that there are any.
    if (const auto& frames = exception->stackFrames()) {
      out += "Last Exception Backtrace:\n";
      for (size_t i = 0; i < frames->size(); ++i) {
        out += formatStackFrame(*(*frames)[i], static_cast<int64_t>(i), report, codeType.lp64);
      }
      out += "\n";
    }
  }

  // Threads
  std::shared_ptr<const CXCrashReportThreadInfo> crashed;
  for (const auto& thread : report.threads()) {
    if (thread->crashed()) {
      out += printf_string("Thread %" PRId64 " Crashed:\n", thread->threadNumber());
      // Remembered because the registers follow only after the last thread's backtrace.
      crashed = thread;
    } else {
      out += printf_string("Thread %" PRId64 ":\n", thread->threadNumber());
    }
    const auto& frames = thread->stackFrames();
    for (size_t i = 0; i < frames.size(); ++i) {
      out += formatStackFrame(*frames[i], static_cast<int64_t>(i), report, codeType.lp64);
    }
    out += "\n";
  }

  // The crashed thread's registers
  if (crashed) {
    out +=
        printf_string("Thread %" PRId64 " crashed with ", crashed->threadNumber()) + codeType.name + " Thread State:\n";
    // The mask makes this true for 32-bit and 64-bit ARM alike. Without machine info the names
    // stay as recorded.
    bool armNames = report.hasMachineInfo() && isMach(report.machineInfo()->processorInfo()) &&
                    (report.machineInfo()->processorInfo()->type() & 0xFFFFFF) == kCPUTypeARM;
    const auto& registers = crashed->registers();
    for (size_t i = 0; i < registers.size(); ++i) {
      std::string name = registers[i]->registerName();
      if (armNames && name == "r12") name = "ip";
      // Right-aligns names in six columns, "r0" after four spaces; longer names are left whole.
      if (name.size() < 6) name.insert(0, 6 - name.size(), ' ');
      out += name + (codeType.lp64 ? printf_string(": 0x%016" PRIx64 " ", registers[i]->registerValue())
                                   : printf_string(": 0x%08" PRIx64 " ", registers[i]->registerValue()));
      if ((i + 1) % 4 == 0) out += "\n";
    }
    // Ends a row that is not full. With 17 registers the last row holds one and needs this; with
    // 16 the loop has already ended it.
    if (registers.size() % 4 != 0) out += "\n";
    out += "\n";
  }

  // Images
  out += "Binary Images:\n";
  // A copy, since the report is const and its own order decides address lookups. The stable sort
  // keeps images with equal bases in file order.
  std::vector<std::shared_ptr<const CXCrashReportBinaryImageInfo>> images = report.images();
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a->imageBaseAddress() < b->imageBaseAddress(); });
  for (const auto& image : images) {
    uint64_t base = image->imageBaseAddress();
    // The last address is inclusive: base 0x1000 with size 0x1000 ends at 0x1fff. Size 0 is
    // handled apart, as it would otherwise give the address before the base.
    uint64_t last = image->imageSize() == 0 ? base : base + image->imageSize() - 1;
    // The width includes the "0x" that # adds, so 18 is 2 plus 16 digits and 10 is 2 plus 8.
    // Padding is with spaces, not zeros.
    out += codeType.lp64 ? printf_string("%#18" PRIx64 " - %#18" PRIx64 " ", base, last)
                         : printf_string("%#10" PRIx64 " - %#10" PRIx64 " ", base, last);
    bool main = process && process->processPath() && *process->processPath() == image->imageName();
    out += main ? "+" : " ";
    out += platform::lastPathComponent(image->imageName()) + " " + imageArchitecture(image->codeType()) + "  <" +
           image->imageUUID().value_or(kMissing) + "> " + image->imageName() + "\n";
  }
  return out;
}

std::optional<platform::Data> CXCrashReportTextFormatter::formatReport(const CXCrashReport& report,
                                                                       platform::ErrorPtr*) {
  std::string text = stringValueForCrashReport(report, textFormat_);
  // An unsupported encoding is reported by the empty result alone; no error object is filled in.
  if (!platform::isSupportedStringEncoding(stringEncoding_)) return std::nullopt;
  // The whole text is tried first, and the slower loop below runs only if that fails.
  if (std::optional<std::vector<uint8_t>> bytes = platform::convertFromUTF8(text, stringEncoding_)) {
    return platform::Data(std::move(*bytes));
  }
  // Lossy: character by character, "?" for one the encoding cannot hold.
  std::vector<uint8_t> out;
  std::optional<std::vector<uint8_t>> question = platform::convertFromUTF8("?", stringEncoding_);
  for (size_t i = 0; i < text.size();) {
    std::string one;
    platform::appendUTF8(one, platform::decodeUTF8(text, i));
    std::optional<std::vector<uint8_t>> bytes = platform::convertFromUTF8(one, stringEncoding_);
    if (!bytes) bytes = question;
    // Tested again because "?" itself may have had no conversion; the character is then dropped.
    if (bytes) out.insert(out.end(), bytes->begin(), bytes->end());
  }
  return platform::Data(std::move(out));
}
