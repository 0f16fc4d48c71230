// The text formatter: golden logs of two crafted reports (64-bit with an
// uncaught exception; 32-bit ARM without process information), the code
// type and system name tables, encodings, and a real report's log.
//
// After a deliberate change of the layout, rewrite the goldens with
//   YS_UPDATE_GOLDENS=1 ctest --test-dir build/<dir> -R CXCrashReportTextFormatter
// and read each changed file before committing it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ReportSupport.h"
#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReportTextFormatter.h"
#include "platform/core/Log.h"
#include "platform/text/StringEncoding.h"

namespace {

using crashtest::frame;
using crashtest::processor;
using crashtest::Proto;

// A codeType of nullopt leaves out field 5 and an empty uuid leaves out field 4, so the goldens
// can cover images that lack either.
Proto image(uint64_t base, uint64_t size, std::string_view name, std::optional<Proto> codeType,
            std::string_view uuid = {}) {
  Proto p = Proto().varint(2, size).varint(1, base).bytes(3, name);
  if (!uuid.empty()) p.bytes(4, uuid);
  if (codeType) p.message(5, *codeType);
  return p;
}

Proto registerValue(std::string_view name, uint64_t value) { return Proto().bytes(1, name).varint(2, value); }

// Builds a string that may contain zero bytes, which a plain C string literal would end at. The
// values are ints so that bytes above 0x7F can be listed without a narrowing error.
std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

// Used both as the process path and as the name of the main image, so that the two agree in the
// report.
const char* kAppPath = "/var/containers/Bundle/Application/Fjelltur.app/Fjelltur";

// 64-bit, an uncaught exception, a Mach exception, two threads, five
// registers, frames with and without symbols and outside every image, and
// images out of order with each kind of architecture name.
std::string arm64Report() {
  Proto m;
  m.message(9, Proto().varint(1, 0).bytes(2, bytesOf({0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x5A, 0x93, 0xFC, 0x0C,
                                                      0x24, 0x7A, 0x3E, 0x6E, 0x5F})));
  m.message(1, Proto()
                   .varint(1, 1)
                   .bytes(2, "17.2")
                   .bytes(5, "21C62")
                   .varint(3, 6)
                   .varint(4, 1700000000)
                   .varint(6, 1)
                   .varint(7, 2));
  m.message(8, Proto().bytes(1, "iPhone6,1").message(2, processor(0x0100000C, 0)).varint(3, 2).varint(4, 2));
  m.message(2, Proto().bytes(1, "org.example.Fjelltur").bytes(2, "2.1 (314)"));
  m.message(7, Proto()
                   .bytes(1, "Fjelltur")
                   .varint(2, 4242)
                   .bytes(3, kAppPath)
                   .bytes(4, "launchd")
                   .varint(5, 1)
                   .varint(6, 1)
                   .varint(7, 1699999000));
  // The register values include 0 and the largest 64-bit number, to show the padding at both ends.
  // The first two frames are each 0x24 (36) bytes into their function, the third lies in the
  // system library but has no symbol, and 0x42 is in no image.
  m.message(3, Proto()
                   .varint(1, 0)
                   .varint(3, 1)
                   .message(4, registerValue("x0", 0))
                   .message(4, registerValue("x1", 0x16fdfb2a0))
                   .message(4, registerValue("x2", 2))
                   .message(4, registerValue("x3", 0xffffffffffffffff))
                   .message(4, registerValue("fp", 0x16fdfb290))
                   .message(2, frame(0x1000081a4, "__ZN5Trail4loadEv", 0x100008180))
                   .message(2, frame(0x100008324, "_main", 0x100008300))
                   .message(2, frame(0x1a0004120))
                   .message(2, frame(0x42)));
  m.message(3, Proto().varint(1, 1).varint(3, 0).message(2, frame(0x1a0002000, "_mach_msg_trap", 0x1a0001ff8)));
  // Comes first in the file though its address is above the app's. The letter in its name is two
  // bytes in UTF-8; the encoding test looks for what becomes of it.
  m.message(4, image(0x1a0000000, 0x10000, "/usr/lib/system/Kartbibliotek-\xC3\xB8.dylib", processor(0x0100000C, 13)));
  m.message(
      4,
      image(0x100000000, 0x10000, kAppPath, processor(0x0100000C, 0),
            bytesOf({0x3b, 0x8e, 0x1f, 0x0a, 0x5c, 0x74, 0x3d, 0x2e, 0x91, 0x6d, 0x0c, 0x3e, 0x55, 0x4a, 0x0b, 0x1f})));
  // With size 0 this image covers no address. Its processor has the app's type but another second
  // number, 7.
  m.message(4, image(0x1b0000000, 0, "/usr/lib/libunknown-processor.dylib", processor(0x0100000C, 7)));
  m.message(4, image(0x1c0000000, 0x2000, "/usr/lib/libtwelve.dylib", processor(99, 0)));
  // Has no processor information at all, and a name too long for its column.
  m.message(4,
            image(0x1d0000000, 0x2000, "/usr/lib/a-library-whose-name-is-longer-than-the-column.dylib", std::nullopt));
  // These are the exception's own frames, in field 3, separate from those of the threads.
  m.message(5, Proto()
                   .bytes(1, "NSRangeException")
                   .bytes(2, "*** -[__NSArrayI objectAtIndex:]: index 3 beyond bounds [0 .. 2]")
                   .message(3, frame(0x1a0002010, "___exceptionPreprocess", 0x1a0002000))
                   .message(3, frame(0x1000081a4, "__ZN5Trail4loadEv", 0x100008180)));
  // The Mach exception is nested in the signal part as field 4; its codes repeat field 2, so the
  // order of the two calls is the order of the codes.
  m.message(6, Proto()
                   .bytes(1, "SIGABRT")
                   .bytes(2, "#0")
                   .varint(3, 0)
                   .message(4, Proto().varint(1, 5).varint(2, 0x10002).varint(2, 0)));
  return m.file();
}

// 32-bit ARM, no process information, no report identifier, time or build,
// an operating system of unknown number, and the ARM register set.
std::string arm32Report() {
  Proto m;
  // Field 4 holds 0, which is read as no time, and field 5, the build, is missing. Architecture 5
  // is the one printed as "ARM".
  m.message(1, Proto().varint(1, 5).bytes(2, "6.1.4").varint(3, 5).varint(4, 0).varint(6, 0).varint(7, 0));
  m.message(8, Proto().message(2, processor(12, 9)).varint(3, 1).varint(4, 1));
  m.message(2, Proto().bytes(1, "org.example.Fjelltur").bytes(2, "1.0"));
  Proto crashed = Proto().varint(1, 0).varint(3, 1);
  // The order here is the order in the file, and it is deliberately not a sorted one.
  const char* names[] = {"pc", "r7", "sp", "r0",  "r1",  "r2",  "r3", "r4",  "r5",
                         "r6", "r8", "r9", "r10", "r11", "r12", "lr", "cpsr"};
  uint64_t value = 0x1000;
  // The sum is made before the value is used, so pc gets 0x1111, r7 0x1222 and so on up to cpsr
  // with 0x2221. As no two are equal, a register printed with another's value shows in the golden.
  for (const char* n : names) crashed.message(4, registerValue(n, value += 0x111));
  // Both frames have symbols, and each makes the formatter log once that it doesn't know the
  // prefix rule. The test's expected count of 2 depends on this.
  crashed.message(2, frame(0x2f00c, "_crashHere", 0x2f000)).message(2, frame(0x2f104, "_main", 0x2f100));
  m.message(3, crashed);
  m.message(4, image(0x1000, 0x40000, "/var/mobile/Applications/Fjelltur.app/Fjelltur", processor(12, 9)));
  m.message(4, image(0x30000000, 0x1000, "/usr/lib/libarm.dylib", processor(12, 11)));
  m.message(6, Proto().bytes(1, "SIGSEGV").bytes(2, "SEGV_MAPERR").varint(3, 0xdeadbeef));
  return m.file();
}

std::shared_ptr<CXCrashReport> decode(const std::string& bytes) {
  platform::ErrorPtr error;
  auto report = CXCrashReport::create(crashtest::spanOf(bytes), &error);
  // EXPECT lets the function go on and return null after a failure, so callers must still assert
  // on the result before they dereference it.
  EXPECT_TRUE(report) << (error ? error->localizedDescription() : "");
  return report;
}

void expectGolden(const std::string& text, const std::string& name) {
  std::string path = std::string(CRASHCAPTURE_GOLDEN) + "/" + name;
  // Only the exact value "1" rewrites the goldens. Such a run returns before the comparison and so
  // says nothing about whether the text is right.
  if (const char* update = std::getenv("YS_UPDATE_GOLDENS"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT returns from this helper only, not from the test that called it.
  ASSERT_TRUE(in) << path << " is missing; write goldens with YS_UPDATE_GOLDENS=1";
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "golden " << path;
}

TEST(CXCrashReportTextFormatter, A64BitReportWithAnUncaughtException) {
  auto report = decode(arm64Report());
  ASSERT_TRUE(report);
  expectGolden(CXCrashReportTextFormatter::stringValueForCrashReport(*report, CXCrashReportTextFormatiOS),
               "arm64-exception.txt");
}

TEST(CXCrashReportTextFormatter, A32BitReportWithoutProcessInformation) {
  auto report = decode(arm32Report());
  ASSERT_TRUE(report);
  // Begins after the decoding, so the count below covers only what the formatter logs.
  platform::LogCapture log(false);
  expectGolden(CXCrashReportTextFormatter::stringValueForCrashReport(*report, CXCrashReportTextFormatiOS),
               "arm32-no-process.txt");
  // The names keep their "_": the prefix rule of this system is not known.
  EXPECT_EQ(log.count("Symbol prefix rules are unknown for this OS!"), 2u);
}

// The log's first line that begins with prefix.
std::string lineOf(const std::string& text, std::string_view prefix) {
  // A match at the very start gives 0; otherwise the search includes the line break before the
  // prefix, so text in the middle of a line is not taken. The position then points at that break,
  // and the step below moves past it.
  size_t at = text.rfind(prefix, 0) == 0 ? 0 : text.find("\n" + std::string(prefix));
  if (at == std::string::npos) return "";
  if (text[at] == '\n') ++at;
  // On a last line without a line break find gives npos, and substr then simply runs to the end of
  // the text.
  return text.substr(at, text.find('\n', at) - at);
}

TEST(CXCrashReportTextFormatter, CodeTypeFromTheReportsArchitectureWhenNoImageDecidesAndTheSystemsName) {
  // lp64 says whether addresses are printed with 16 hex digits or 8. It follows the architecture
  // and not the system: architectures 0, 2, 3 and 5 are narrow, and the unknown ones 4, 6 and 40
  // count as 64-bit.
  const struct {
    int os;
    int architecture;
    const char* system;
    const char* codeType;
    bool lp64;
  } cases[] = {
      {0, 0, "Mac OS X", "X86", false},         {1, 1, "iPhone OS", "X86-64", true},
      {2, 2, "Mac OS X", "ARM", false},         {3, 3, "Unknown (3)", "PPC", false},
      {1, 4, "iPhone OS", "Unknown (4)", true}, {1, 5, "iPhone OS", "ARM", false},
      {1, 6, "iPhone OS", "Unknown (6)", true}, {-2, 40, "Unknown (-2)", "Unknown (40)", true},
  };
  platform::LogCapture log(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.architecture);
    Proto m;
    // The system number is widened with its sign before it becomes unsigned: -2 is written as
    // 0xFFFFFFFFFFFFFFFE, the way protobuf encodes a negative int32, and must be printed as -2
    // again.
    m.message(1, Proto()
                     .varint(1, static_cast<uint64_t>(static_cast<int64_t>(c.os)))
                     .bytes(2, "1.0")
                     .varint(3, static_cast<uint64_t>(c.architecture))
                     .varint(4, 0)
                     .varint(6, 0)
                     .varint(7, 0));
    m.message(2, Proto().bytes(1, "org.example.Fjelltur").bytes(2, "1.0"));
    // The frame at 0x1010 has no symbol and lies in image /a, which begins at 0x1000. It is
    // therefore printed as the image's base and a decimal offset, "0x1000 + 16".
    m.message(3, Proto().varint(1, 0).varint(3, 0).message(2, frame(0x1010)));
    // Images that do not decide: another encoding, and a processor outside the table.
    m.message(4, image(0x1000, 0x100, "/a", Proto().varint(1, 0).varint(2, 7).varint(3, 3)));
    m.message(4, image(0x2000, 0x100, "/b", processor(99, 0)));
    m.message(6, Proto().bytes(1, "SIGBUS").bytes(2, "BUS_ADRERR").varint(3, 0));
    auto report = decode(m.file());
    ASSERT_TRUE(report);
    std::string text = CXCrashReportTextFormatter::stringValueForCrashReport(*report, CXCrashReportTextFormatiOS);
    EXPECT_EQ(lineOf(text, "Code Type:"), std::string("Code Type:       ") + c.codeType);
    EXPECT_EQ(lineOf(text, "OS Version:"), std::string("OS Version:      ") + c.system + " 1.0 (\?\?\?)");
    EXPECT_EQ(lineOf(text, "0   a"), c.lp64 ? "0   a                                   0x0000000000001010 0x1000 + 16"
                                            : "0   a                                   0x00001010 0x1000 + 16");
  }
}

TEST(CXCrashReportTextFormatter, FormatReportConvertsToItsEncodingAndLosesOnlyWhatItCannotHold) {
  auto report = decode(arm64Report());
  ASSERT_TRUE(report);
  std::string text = CXCrashReportTextFormatter::stringValueForCrashReport(*report, CXCrashReportTextFormatiOS);
  // Makes a new formatter for each encoding, since the encoding is fixed when the formatter is
  // constructed.
  auto formatted = [&](platform::StringEncoding encoding) {
    CXCrashReportTextFormatter formatter(CXCrashReportTextFormatiOS, encoding);
    return formatter.formatReport(*report, nullptr);
  };
  auto utf8 = formatted(platform::kUTF8StringEncoding);
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->view(), text);
  auto latin1 = formatted(platform::kISOLatin1StringEncoding);
  ASSERT_TRUE(latin1);
  // The two bytes C3 B8 become the single byte F8 in Latin-1. ASCII has no such letter and gets
  // one "?" for it, which is why the two results are equally long.
  EXPECT_NE(latin1->view().find("Kartbibliotek-\xF8.dylib"), std::string::npos);
  auto ascii = formatted(platform::kASCIIStringEncoding);
  ASSERT_TRUE(ascii);
  EXPECT_NE(ascii->view().find("Kartbibliotek-?.dylib"), std::string::npos);
  EXPECT_EQ(ascii->size(), latin1->size());
  // For an encoding number it doesn't know, the formatter returns null and no partly converted
  // text.
  EXPECT_FALSE(formatted(0xFFFF));
}

TEST(CXCrashReportTextFormatter, TheLogOfARealReport) {
  auto report = decode(crashtest::childReport());
  ASSERT_TRUE(report);
  std::string text = CXCrashReportTextFormatter::stringValueForCrashReport(*report, CXCrashReportTextFormatiOS);
  EXPECT_EQ(lineOf(text, "Identifier:"), "Identifier:      org.example.Fjelltur");
  // Ties the test to a child built for x86-64, as do the register name and the image line below.
  EXPECT_EQ(lineOf(text, "Code Type:"), "Code Type:       X86-64");
  EXPECT_EQ(lineOf(text, "Exception Type:"), "Exception Type:  SIGTRAP");
  EXPECT_EQ(lineOf(text, "Crashed Thread:"), "Crashed Thread:  0");
  std::string first = lineOf(text, "0   crashcapture_report_child");
  EXPECT_NE(first.find(" main + "), std::string::npos) << first;  // the "_" the report keeps is gone
  // lineOf gives "" for a line that isn't there, so a size other than 0 means that the heading was
  // found at the start of a line.
  EXPECT_NE(lineOf(text, "Thread 0 crashed with X86-64 Thread State:").size(), 0u);
  EXPECT_NE(text.find("   rip: 0x"), std::string::npos);
  EXPECT_NE(text.find(" +crashcapture_report_child x86_64  <"), std::string::npos) << text;
}

}  // namespace
