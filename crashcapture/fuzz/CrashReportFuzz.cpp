// The report decoder and the text formatter on arbitrary bytes: a report or
// an error, never a crash, a sanitizer finding or an endless loop.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReportTextFormatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ErrorPtr error;
  std::shared_ptr<CXCrashReport> report = CXCrashReport::create(std::span<const uint8_t>(data, size), &error);
  if (!report) {
    if (!error || error->code() != 2) __builtin_trap();
    return 0;
  }
  CXCrashReportTextFormatter formatter(CXCrashReportTextFormatiOS, platform::kUTF8StringEncoding);
  formatter.formatReport(*report, nullptr);
  return 0;
}
