#pragma once
// Prints a decoded report as a plain-text crash log in the layout of the
// phone platform's own logs ("Report Version:  104"), which symbolication
// tools read: header, exception, each thread's frames, the crashed thread's
// registers, and the binary images.
//
//   CXCrashReportTextFormatter formatter(CXCrashReportTextFormatiOS, platform::kUTF8StringEncoding);
//   std::optional<platform::Data> log = formatter.formatReport(*report, nullptr);
//   std::string text = CXCrashReportTextFormatter::stringValueForCrashReport(*report, CXCrashReportTextFormatiOS);

#include <cstdint>
#include <optional>
#include <string>

#include "crashcapture/CXCrashReport.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/text/StringEncoding.h"

/// The layout of a text log. There is one; the value is passed on and does
/// not change the text.
using CXCrashReportTextFormat = int32_t;
inline constexpr CXCrashReportTextFormat CXCrashReportTextFormatiOS = 0;

/// Turns a report into bytes.
class CXCrashReportFormatter {
 public:
  virtual ~CXCrashReportFormatter() = default;
  /// The formatted report, or nothing with an error.
  virtual std::optional<platform::Data> formatReport(const CXCrashReport& report, platform::ErrorPtr* error) = 0;
};

class CXCrashReportTextFormatter final : public CXCrashReportFormatter {
 public:
  CXCrashReportTextFormatter(CXCrashReportTextFormat textFormat, platform::StringEncoding stringEncoding)
      : textFormat_(textFormat), stringEncoding_(stringEncoding) {}

  /// The log in the formatter's encoding; a character the encoding cannot
  /// hold becomes "?". Nothing only for an encoding this platform does not
  /// convert at all. Sets no error.
  std::optional<platform::Data> formatReport(const CXCrashReport& report, platform::ErrorPtr* error) override;

  /// The log as UTF-8 text.
  static std::string stringValueForCrashReport(const CXCrashReport& report, CXCrashReportTextFormat textFormat);
  /// One frame line: index, image file name, address and location (symbol and
  /// offset, or image base and offset), with a newline.
  static std::string formatStackFrame(const CXCrashReportStackFrameInfo& frame, int64_t frameIndex,
                                      const CXCrashReport& report, bool lp64);

 private:
  CXCrashReportTextFormat textFormat_;
  platform::StringEncoding stringEncoding_;
};
