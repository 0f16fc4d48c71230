/*
 * Decodes a crash report from bytes into a tree of objects that own their data. The bytes are a
 * seven-byte magic, a version byte and a protobuf message; create() checks them in that order,
 * unpacks the message and passes it to CXCrashReportDecoding, which walks the sections and copies
 * out what the report keeps. A section method that fails stores an error, if the caller gave a
 * place for one, and returns null. Its callers hand that failure up, so the first one ends the
 * decoding and no partly filled report is returned.
 */
#include "crashcapture/CXCrashReport.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "crashcapture/CXCrashReporterError.h"
#include "crashcapture/proto/CrashReport.pb-c.h"
#include "platform/core/Format.h"
#include "platform/core/Utf8.h"
#include "platform/system/Bundle.h"
#include "platform/text/StringEncoding.h"

using platform::ErrorPtr;

CXCrashReportSystemInfo::CXCrashReportSystemInfo(CXCrashReportOperatingSystem operatingSystem,
                                                 std::string operatingSystemVersion,
                                                 std::optional<std::string> operatingSystemBuild,
                                                 CXCrashReportArchitecture architecture,
                                                 std::optional<platform::Date> timestamp, uint64_t memoryUsage,
                                                 uint64_t freeDiskSpace)
    : operatingSystem_(operatingSystem),
      operatingSystemVersion_(std::move(operatingSystemVersion)),
      operatingSystemBuild_(std::move(operatingSystemBuild)),
      architecture_(architecture),
      timestamp_(timestamp),
      memoryUsage_(memoryUsage),
      freeDiskSpace_(freeDiskSpace) {}

// For callers without a build: it ends up as nullopt, just as when a decoded report has no
// os_build field.
CXCrashReportSystemInfo::CXCrashReportSystemInfo(CXCrashReportOperatingSystem operatingSystem,
                                                 std::string operatingSystemVersion,
                                                 CXCrashReportArchitecture architecture,
                                                 std::optional<platform::Date> timestamp, uint64_t memoryUsage,
                                                 uint64_t freeDiskSpace)
    : CXCrashReportSystemInfo(operatingSystem, std::move(operatingSystemVersion), std::nullopt, architecture, timestamp,
                              memoryUsage, freeDiskSpace) {}

CXCrashReportMachineInfo::CXCrashReportMachineInfo(std::optional<std::string> modelName,
                                                   std::shared_ptr<const CXCrashReportProcessorInfo> processorInfo,
                                                   uint64_t processorCount, uint64_t logicalProcessorCount)
    : modelName_(std::move(modelName)),
      processorInfo_(std::move(processorInfo)),
      processorCount_(processorCount),
      logicalProcessorCount_(logicalProcessorCount) {}

CXCrashReportProcessInfo::CXCrashReportProcessInfo(std::optional<std::string> processName, uint64_t processID,
                                                   std::optional<std::string> processPath,
                                                   std::optional<platform::Date> processStartTime,
                                                   std::optional<std::string> parentProcessName,
                                                   uint64_t parentProcessID, bool native)
    : processName_(std::move(processName)),
      processID_(processID),
      processPath_(std::move(processPath)),
      processStartTime_(processStartTime),
      parentProcessName_(std::move(parentProcessName)),
      parentProcessID_(parentProcessID),
      native_(native) {}

CXCrashReportBinaryImageInfo::CXCrashReportBinaryImageInfo(std::shared_ptr<const CXCrashReportProcessorInfo> codeType,
                                                           uint64_t baseAddress, uint64_t size, std::string name,
                                                           std::optional<std::vector<uint8_t>> uuid)
    : codeType_(std::move(codeType)), imageBaseAddress_(baseAddress), imageSize_(size), imageName_(std::move(name)) {
  // The UUID is kept as text, not bytes; without one the member is not touched.
  if (uuid) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(uuid->size() * 2, '0');
    for (size_t i = 0; i < uuid->size(); ++i) {
      // High four bits first, in lowercase and without dashes: the byte 0xA7 becomes "a7", and 16
      // bytes give 32 characters.
      text[2 * i] = kDigits[(*uuid)[i] >> 4];
      text[2 * i + 1] = kDigits[(*uuid)[i] & 0x0F];
    }
    imageUUID_ = std::move(text);
  }
}

// Searches the images in the order the report lists them, so the first match wins if ranges
// overlap. The result is null when no image holds the address.
std::shared_ptr<const CXCrashReportBinaryImageInfo> CXCrashReport::imageForAddress(uint64_t address) const {
  for (const auto& image : images_) {
    uint64_t base = image->imageBaseAddress();
    // The end is exclusive and is tested by subtraction, because base + size could wrap near the
    // top of the address space. The first test must come first, or address - base could itself
    // wrap. With base 0x1000 and size 0x200, 0x11FF is inside and 0x1200 is not; an image of size
    // 0 holds no address.
    if (base <= address && address - base < image->imageSize()) return image;
  }
  return nullptr;
}

// The decoding steps, one per message type. Each returns the object, or null
// with the error set.
struct CXCrashReportDecoding {
  // May be null; the caller then learns of a failure only from the null result.
  ErrorPtr* error;

  // Returning nullptr_t lets a method write "return fail(...)" whatever its shared_ptr type is. It
  // does not convert implicitly to bool, so extract() calls it as a statement and returns false
  // itself.
  std::nullptr_t fail(std::string text) {
    if (error) *error = CXCrashReporterMakeError(CXCrashReporterErrorCrashReportInvalid, std::move(text));
    return nullptr;
  }
  // A text from the main bundle's localisations (the text itself by default).
  static std::string localized(std::string_view text) {
    return platform::Bundle::mainBundle()->localizedString(text, text);
  }

  // The file's strings are UTF-8; a malformed sequence becomes U+FFFD.
  static std::string text(const char* s) {
    // The view's length comes from the terminating NUL, so s must not be null; optionalText() is
    // the form for a field that may be absent.
    std::string_view view(s);
    if (platform::isValidUTF8(view)) return std::string(view);
    std::string out;
    out.reserve(view.size());
    // The loop has no step of its own: decodeUTF8 moves i past what it has read. Only malformed
    // text takes this path; valid text was copied whole above.
    for (size_t i = 0; i < view.size();) platform::appendUTF8(out, platform::decodeUTF8(view, i));
    return out;
  }
  // An enum field as the number the file holds: protobuf-c keeps values the
  // schema does not name, which the enum type itself may not hold.
  template <class E>
  static int32_t number(const E& field) {
    // The copy below takes exactly four bytes, so an enum of another size must stop the build.
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t value;
    std::memcpy(&value, &field, sizeof value);
    return value;
  }

  // Keeps an absent string apart from an empty one: null gives nullopt, while "" gives an empty
  // string.
  static std::optional<std::string> optionalText(const char* s) {
    if (s == nullptr) return std::nullopt;
    return text(s);
  }

  std::shared_ptr<const CXCrashReportSystemInfo> systemInfo(const Cxcrash__CrashReport__SystemInfo* m) {
    if (m == nullptr) return fail(localized("Crash report is missing System Information section"));
    if (m->os_version == nullptr) {
      return fail(localized("Crash report is missing System Information OS version field"));
    }
    std::optional<platform::Date> timestamp;
    // A timestamp of 0 stands for "not recorded" and becomes nullopt. There is no presence flag to
    // consult here, unlike the process start time.
    if (m->timestamp != 0) timestamp = platform::Date(static_cast<double>(m->timestamp));
    // The two enum numbers are not compared with the known names, so one the schema does not name
    // does not fail the decoding.
    return std::make_shared<CXCrashReportSystemInfo>(
        static_cast<CXCrashReportOperatingSystem>(number(m->operating_system)), text(m->os_version),
        optionalText(m->os_build), static_cast<CXCrashReportArchitecture>(number(m->architecture)), timestamp,
        m->memory_usage, m->free_disk_space);
  }

  // Shared by the machine section and the binary images. Both treat the processor as optional and
  // test for null before calling, so a missing processor is not an error there.
  std::shared_ptr<const CXCrashReportProcessorInfo> processorInfo(const Cxcrash__CrashReport__Processor* m) {
    if (m == nullptr) return fail(localized("Crash report is missing processor info section"));
    return std::make_shared<CXCrashReportProcessorInfo>(
        static_cast<CXCrashReportProcessorTypeEncoding>(number(m->encoding)), m->type, m->subtype);
  }

  std::shared_ptr<const CXCrashReportMachineInfo> machineInfo(const Cxcrash__CrashReport__MachineInfo* m) {
    if (m == nullptr) return fail(localized("Crash report is missing Machine Information section"));
    std::shared_ptr<const CXCrashReportProcessorInfo> processor;
    if (m->processor != nullptr) {
      processor = processorInfo(m->processor);
      // Null here means that decoding failed and the error is already set; a processor that is
      // merely absent skips this block and leaves the pointer null.
      if (!processor) return nullptr;
    }
    return std::make_shared<CXCrashReportMachineInfo>(optionalText(m->model), std::move(processor), m->processor_count,
                                                      m->logical_processor_count);
  }

  std::shared_ptr<const CXCrashReportApplicationInfo> applicationInfo(const Cxcrash__CrashReport__ApplicationInfo* m) {
    if (m == nullptr) return fail(localized("Crash report is missing Application Information section"));
    // Only an absent field fails; an empty identifier is accepted, and so is an empty version.
    if (m->identifier == nullptr) {
      return fail(localized("Crash report is missing Application Information app identifier field"));
    }
    if (m->version == nullptr) {
      return fail(localized("Crash report is missing Application Information app version field"));
    }
    return std::make_shared<CXCrashReportApplicationInfo>(text(m->identifier), text(m->version));
  }

  std::shared_ptr<const CXCrashReportProcessInfo> processInfo(const Cxcrash__CrashReport__ProcessInfo* m) {
    if (m == nullptr) return fail(localized("Crash report is missing Process Information section"));
    std::optional<platform::Date> start;
    // The presence flag decides, not the value, so a recorded start time of 0 is kept as a date.
    if (m->has_start_time) start = platform::Date(static_cast<double>(m->start_time));
    return std::make_shared<CXCrashReportProcessInfo>(
        optionalText(m->process_name), m->process_id, optionalText(m->process_path), start,
        optionalText(m->parent_process_name), m->parent_process_id, m->native != 0);
  }

  std::shared_ptr<const CXCrashReportSignalInfo> signalInfo(const Cxcrash__CrashReport__Signal* m) {
    if (m == nullptr) return fail(localized("Crash report is missing Signal Information section"));
    if (m->name == nullptr) return fail(localized("Crash report is missing signal name field"));
    if (m->code == nullptr) return fail(localized("Crash report is missing signal code field"));
    return std::make_shared<CXCrashReportSignalInfo>(text(m->name), text(m->code), m->address);
  }

  std::shared_ptr<const CXCrashReportMachExceptionInfo> machExceptionInfo(
      const Cxcrash__CrashReport__Signal__MachException* m) {
    if (m == nullptr) return fail(localized("Crash report is missing Mach Exception Information section"));
    // Bounds the copy below: 255 codes are accepted, 256 are refused. Zero codes are allowed and
    // give an empty vector.
    if (m->n_codes >= 256) return fail(localized("Crash report includes too many Mach Exception codes"));
    return std::make_shared<CXCrashReportMachExceptionInfo>(m->type,
                                                            std::vector<uint64_t>(m->codes, m->codes + m->n_codes));
  }

  std::shared_ptr<const CXCrashReportSymbolInfo> symbolInfo(const Cxcrash__CrashReport__Symbol* m) {
    if (m == nullptr) return fail(localized("Crash report is missing symbol information"));
    // A missing end address is passed on as 0, so readers of the symbol must take 0 as "end not
    // known".
    return std::make_shared<CXCrashReportSymbolInfo>(text(m->name), m->start_address,
                                                     m->has_end_address ? m->end_address : 0);
  }

  std::shared_ptr<const CXCrashReportStackFrameInfo> stackFrameInfo(const Cxcrash__CrashReport__Thread__StackFrame* m) {
    if (m == nullptr) return fail(localized("Crash report is missing stack frame information"));
    std::shared_ptr<const CXCrashReportSymbolInfo> symbol;
    // A frame without a symbol is valid and carries only its program counter; a symbol that is
    // present but fails to decode fails the frame.
    if (m->symbol != nullptr) {
      symbol = symbolInfo(m->symbol);
      if (!symbol) return nullptr;
    }
    return std::make_shared<CXCrashReportStackFrameInfo>(m->pc, std::move(symbol));
  }

  // Decodes the frames of a thread or of an exception, keeping their order. On failure out still
  // holds the frames decoded before the bad one, so callers must drop it, as both do by returning
  // null. A count of 0 succeeds and adds nothing.
  bool stackFrames(Cxcrash__CrashReport__Thread__StackFrame* const* frames, size_t count,
                   std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>>* out) {
    out->reserve(count);
    for (size_t i = 0; i < count; ++i) {
      auto frame = stackFrameInfo(frames[i]);
      if (!frame) return false;
      out->push_back(std::move(frame));
    }
    return true;
  }

  std::shared_ptr<const CXCrashReportThreadInfo> threadInfo(const Cxcrash__CrashReport__Thread* m) {
    std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>> frames;
    // A thread with no frames is accepted and gets an empty list.
    if (!stackFrames(m->frames, m->n_frames, &frames)) return nullptr;
    std::vector<std::shared_ptr<const CXCrashReportRegisterInfo>> registers;
    registers.reserve(m->n_registers);
    for (size_t i = 0; i < m->n_registers; ++i) {
      const Cxcrash__CrashReport__Thread__RegisterValue* r = m->registers[i];
      // One register without a name fails its thread, and through extract() the whole report.
      if (r->name == nullptr) return fail("Missing register name in register value");
      registers.push_back(std::make_shared<CXCrashReportRegisterInfo>(text(r->name), r->value));
    }
    return std::make_shared<CXCrashReportThreadInfo>(m->thread_number, std::move(frames), m->crashed != 0,
                                                     std::move(registers));
  }

  std::shared_ptr<const CXCrashReportBinaryImageInfo> imageInfo(const Cxcrash__CrashReport__BinaryImage* m) {
    if (m->name == nullptr) return fail("Missing image name in image record");
    std::optional<std::vector<uint8_t>> uuid;
    // A UUID that is flagged as present but has no bytes counts as absent. Other lengths are taken
    // as they are; only the report's own UUID, in create(), has to be 16 bytes long.
    if (m->has_uuid && m->uuid.len > 0) uuid.emplace(m->uuid.data, m->uuid.data + m->uuid.len);
    std::shared_ptr<const CXCrashReportProcessorInfo> codeType;
    if (m->code_type != nullptr) {
      codeType = processorInfo(m->code_type);
      if (!codeType) return nullptr;
    }
    return std::make_shared<CXCrashReportBinaryImageInfo>(std::move(codeType), m->base_address, m->size, text(m->name),
                                                          std::move(uuid));
  }

  std::shared_ptr<const CXCrashReportExceptionInfo> exceptionInfo(const Cxcrash__CrashReport__Exception* m) {
    if (m == nullptr) return fail(localized("Crash report is missing Exception Information section"));
    if (m->name == nullptr) return fail(localized("Crash report is missing exception name field"));
    if (m->reason == nullptr) return fail(localized("Crash report is missing exception reason field"));
    std::optional<std::vector<std::shared_ptr<const CXCrashReportStackFrameInfo>>> frames;
    // An exception without frames keeps nullopt instead of an empty list, so readers can tell that
    // no backtrace came with it.
    if (m->n_frames > 0) {
      frames.emplace();
      // The frames go straight into the vector inside the optional, which is why emplace() has to
      // run first.
      if (!stackFrames(m->frames, m->n_frames, &*frames)) return nullptr;
    }
    return std::make_shared<CXCrashReportExceptionInfo>(text(m->name), text(m->reason), std::move(frames));
  }

  // Everything after the header and the decoding, in this order, stopping at
  // the first failure.
  bool extract(const Cxcrash__CrashReport* m, CXCrashReport* report) {
    // System, application and signal information are required. Machine, process, Mach exception
    // and exception information may be absent, but fail the report if present and malformed. The
    // order also decides which error is reported when several sections are bad.
    if (!(report->systemInfo_ = systemInfo(m->system_info))) return false;
    if (m->machine_info != nullptr && !(report->machineInfo_ = machineInfo(m->machine_info))) return false;
    if (!(report->applicationInfo_ = applicationInfo(m->application_info))) return false;
    if (m->process_info != nullptr && !(report->processInfo_ = processInfo(m->process_info))) return false;
    if (!(report->signalInfo_ = signalInfo(m->signal))) return false;
    // Reading m->signal is valid only because signalInfo() above has already failed on a null
    // signal.
    if (m->signal->mach_exception != nullptr &&
        !(report->machExceptionInfo_ = machExceptionInfo(m->signal->mach_exception))) {
      return false;
    }
    // At least one thread is required, and below at least one binary image; an empty list is
    // treated like a missing section.
    if (m->n_threads == 0) {
      fail(localized("Crash report is missing thread state information"));
      return false;
    }
    report->threads_.reserve(m->n_threads);
    for (size_t i = 0; i < m->n_threads; ++i) {
      auto thread = threadInfo(m->threads[i]);
      if (!thread) return false;
      report->threads_.push_back(std::move(thread));
    }
    if (m->n_binary_images == 0) {
      fail(localized("Crash report is missing binary image information"));
      return false;
    }
    report->images_.reserve(m->n_binary_images);
    for (size_t i = 0; i < m->n_binary_images; ++i) {
      auto image = imageInfo(m->binary_images[i]);
      if (!image) return false;
      report->images_.push_back(std::move(image));
    }
    if (m->exception != nullptr && !(report->exceptionInfo_ = exceptionInfo(m->exception))) return false;
    return true;
  }
};

std::shared_ptr<CXCrashReport> CXCrashReport::create(std::span<const uint8_t> data, platform::ErrorPtr* error) {
  CXCrashReportDecoding decoding{error};
  using D = CXCrashReportDecoding;
  // Spelled as single characters so that the array has no terminating NUL: sizeof is then 7, the
  // exact length to compare, and the eighth byte is left for the version.
  static constexpr uint8_t kMagic[7] = {'c', 'x', 'c', 'r', 'a', 's', 'h'};
  // Must come before the checks below, which read bytes 0 to 7. Exactly 8 bytes are refused too,
  // since that is a header with no message after it.
  if (data.size() <= 8) return decoding.fail(D::localized("Could not decode truncated crash log"));
  if (!std::equal(kMagic, kMagic + sizeof kMagic, data.begin())) {
    return decoding.fail(D::localized("Could not decode invalid crash log header"));
  }
  if (data[7] != 1) {
    return decoding.fail(
        platform::format(D::localized("Could not decode unsupported crash report version: %d"), data[7]));
  }
  // The message starts after the 8 header bytes. The null allocator selects protobuf-c's default,
  // and the free call below has to name the same one.
  Cxcrash__CrashReport* message = cxcrash__crash_report__unpack(nullptr, data.size() - 8, data.data() + 8);
  if (message == nullptr) {
    return decoding.fail(D::localized("An unknown error occured decoding the crash report"));
  }
  // Frees the message on every return from here on, the failing ones included. The report must
  // therefore hold copies and no pointers into the message.
  std::unique_ptr<Cxcrash__CrashReport, void (*)(Cxcrash__CrashReport*)> owned(
      message, [](Cxcrash__CrashReport* m) { cxcrash__crash_report__free_unpacked(m, nullptr); });

  auto report = std::make_shared<CXCrashReport>(Private{});
  // A report without a UUID is still decoded; uuidRef_ is then left as constructed.
  if (message->report_info != nullptr && message->report_info->has_uuid) {
    const ProtobufCBinaryData& uuid = message->report_info->uuid;
    // The length has to be checked before the copy, which reads 16 bytes whatever the field holds.
    if (uuid.len != 16) return decoding.fail(D::localized("Report UUID value is not a standard 16 bytes"));
    platform::UUID::Bytes bytes;
    std::copy(uuid.data, uuid.data + 16, bytes.begin());
    report->uuidRef_ = platform::UUID(bytes);
  }
  // On failure the error is already set, and the partly filled report is released with its only
  // owner.
  if (!decoding.extract(message, report.get())) return nullptr;
  return report;
}
