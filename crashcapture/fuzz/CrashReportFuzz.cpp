// The report decoder and the text formatter on arbitrary bytes: a report or
// an error of code 2, never a crash, a sanitizer finding or an endless loop.
//
//   cmake --build build/fuzz --target crashcapture_fuzz_run
//
// Seeds (fuzz/seeds): a live report of a small program, made by make-seeds.

#include <cstddef>
#include <cstdint>
#include <span>

#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReportTextFormatter.h"
#include "platform/core/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::ErrorPtr error;
  std::shared_ptr<CXCrashReport> report = CXCrashReport::create(std::span<const uint8_t>(data, size), &error);
  if (!report) {
    if (!error || error->code() != 2) __builtin_trap();
    return 0;
  }
  platform::LogCapture quiet(false);  // an unknown operating system logs for every frame
  CXCrashReportTextFormatter formatter(CXCrashReportTextFormatiOS, platform::kUTF8StringEncoding);
  if (!formatter.formatReport(*report, nullptr)) __builtin_trap();
  return 0;
}
