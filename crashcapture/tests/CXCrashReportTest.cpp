// The report decoder: crafted files for each error a file can reach and for
// the values it takes over; a small real report cut at every offset and
// changed at every byte.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ReportSupport.h"
#include "crashcapture/CXCrashReport.h"
#include "crashcapture/CXCrashReportTextFormatter.h"
#include "crashcapture/CXCrashReporterError.h"
#include "platform/core/Log.h"
#include "platform/system/Bundle.h"
#include "testsupport/TempDir.h"

namespace {

using crashtest::frame;
using crashtest::processor;
using crashtest::Proto;
using crashtest::spanOf;

// ---- crafted reports ----

Proto systemInfo(int64_t timestamp = 1700000000) {
  // Reads back as iPhone OS (field 1), version (2), build (5), architecture (3), time (4), memory
  // in use (6) and free disk space (7). Architecture 6 is decoded as the unknown one.
  // ValuesOfAWholeReport compares with these same numbers, so a change here must be made there
  // too.
  return Proto()
      .varint(1, 1)
      .bytes(2, "17.2")
      .bytes(5, "21C62")
      .varint(3, 6)
      .varint(4, static_cast<uint64_t>(timestamp))
      .varint(6, 123456789)
      .varint(7, 987654321);
}

Proto applicationInfo() { return Proto().bytes(1, "org.example.Fjelltur").bytes(2, "2.1"); }

// Leaves out field 4, the identifier, so an image made here has none. The range it covers is base
// up to but not including base + size.
Proto image(uint64_t base, uint64_t size, std::string_view name) {
  return Proto().varint(2, size).varint(1, base).bytes(3, name).message(5, processor(0x01000007, 3));
}

// The defaults alone make a signal part that decodes. Tests that need a Mach exception add it to
// the result as field 4.
Proto signal(std::string_view name = "SIGSEGV", std::string_view code = "SEGV_MAPERR", uint64_t address = 0x10) {
  return Proto().bytes(1, name).bytes(2, code).varint(3, address);
}

// The one frame lies at 0x1010, 0x10 into _main and inside the default image of Crafted, which
// covers 0x1000 to 0x10ff.
Proto thread(uint32_t number, bool crashed) {
  return Proto().varint(1, number).varint(3, crashed ? 1 : 0).message(2, frame(0x1010, "_main", 0x1000));
}

// A whole report; each part can be left out or replaced.
struct Crafted {
  // Unset by default, like the exception, process and machine parts: a report decodes without any
  // of them. The parts that have defaults are there so that a plain Crafted is well formed, and a
  // test then spoils just one thing.
  std::optional<Proto> reportInfo;
  std::optional<Proto> system = systemInfo();
  std::optional<Proto> application = applicationInfo();
  std::vector<Proto> threads = {thread(0, true)};
  std::vector<Proto> images = {image(0x1000, 0x100, "/usr/bin/fjelltur")};
  std::optional<Proto> exception;
  std::optional<Proto> signalInfo = signal();
  std::optional<Proto> process;
  std::optional<Proto> machine;

  // Gives each part its field number in the outer message: 1 system, 2 application, 3 thread, 4
  // image, 5 exception, 6 signal, 7 process, 8 machine, 9 report. The version goes into the file
  // header, not into the message.
  std::string file(uint8_t version = 1) const {
    Proto m;
    if (reportInfo) m.message(9, *reportInfo);
    if (system) m.message(1, *system);
    if (machine) m.message(8, *machine);
    if (application) m.message(2, *application);
    if (process) m.message(7, *process);
    // Threads and images are repeated fields, one entry for each element in vector order. An empty
    // vector therefore writes no field at all, which is how the "no threads" and "no images" cases
    // are made.
    for (const Proto& t : threads) m.message(3, t);
    for (const Proto& i : images) m.message(4, i);
    if (exception) m.message(5, *exception);
    if (signalInfo) m.message(6, *signalInfo);
    return m.file(version);
  }
};

// Tests that expect success may leave the error out; they then check the returned pointer, which
// is null when decoding fails.
std::shared_ptr<CXCrashReport> decode(const std::string& bytes, platform::ErrorPtr* error = nullptr) {
  return CXCrashReport::create(spanOf(bytes), error);
}

// The text of the decoding error, or "" when the bytes decode.
std::string decodeError(const std::string& bytes) {
  platform::ErrorPtr error;
  auto report = decode(bytes, &error);
  if (report) return "";
  // A failure that reports no error gets a text of its own, which no expected text equals, so it
  // can't pass for a success or for a known error.
  if (!error) return "(no error)";
  // Domain and code are the same for every decoding failure; only the text tells them apart. These
  // are EXPECT checks, so the text is still returned and compared by the caller.
  EXPECT_EQ(error->domain(), CXCrashReporterErrorDomain);
  EXPECT_EQ(error->code(), CXCrashReporterErrorCrashReportInvalid);
  return error->localizedDescription();
}

// ---- errors ----

TEST(CXCrashReport, EachErrorACraftedFileCanReach) {
  // Each of the following reports differs from a well-formed one in a single part, so the error
  // that comes back can be put down to that part.
  Crafted noSignal;
  noSignal.signalInfo.reset();
  Crafted noOSVersion;
  // Field 2, the version, is what is missed here. The build, field 5, is absent as well, but
  // AbsentOptionalValues shows that a report decodes without it.
  noOSVersion.system = Proto().varint(1, 1).varint(3, 6).varint(4, 1).varint(6, 0).varint(7, 0);
  Crafted noThreads;
  noThreads.threads.clear();
  Crafted noImages;
  noImages.images.clear();
  Crafted shortUUID;
  // One byte short of the 16 a UUID has; the next report has one byte too many, so the length must
  // match exactly and is not just a minimum or a maximum.
  shortUUID.reportInfo = Proto().varint(1, 0).bytes(2, std::string(15, 'u'));
  Crafted longUUID;
  longUUID.reportInfo = Proto().varint(1, 0).bytes(2, std::string(17, 'u'));
  Crafted tooManyCodes;
  Proto mach = Proto().varint(1, 1);
  // 256 codes are one more than the decoder takes: ValuesOfAWholeReport decodes a report with 255.
  // The two tests together pin the limit from both sides.
  for (int i = 0; i < 256; ++i) mach.varint(2, static_cast<uint64_t>(i));
  tooManyCodes.signalInfo = signal().message(4, mach);
  Crafted unnamedRegister;
  // The register has a value in field 2 but no name in field 1.
  unnamedRegister.threads = {Proto().varint(1, 0).varint(3, 1).message(4, Proto().varint(2, 7))};
  Crafted unnamedImage;
  unnamedImage.images = {Proto().varint(2, 1).varint(1, 0)};
  Crafted noSymbolName;
  // The frame's symbol, field 6, has a start address in field 2 but no name in field 1. The frame
  // itself has its address in field 3, so only the symbol is incomplete.
  noSymbolName.threads = {
      Proto().varint(1, 0).varint(3, 1).message(2, Proto().varint(3, 1).message(6, Proto().varint(2, 1)))};

  const std::string wellFormed = Crafted().file();
  // The header is the seven characters "cxcrash" and a version byte, hence the length 8 in the
  // second row and substr(7) in the third, which keeps the version and changes only the last
  // letter. In the "not a message" row the three 0xff bytes after the header are a varint that has
  // no end.
  const struct {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", "Could not decode truncated crash log"},
      {"header and version only", std::string("cxcrash\1", 8), "Could not decode truncated crash log"},
      {"another header", "cxcrasH" + wellFormed.substr(7), "Could not decode invalid crash log header"},
      {"version 2", Crafted().file(2), "Could not decode unsupported crash report version: 2"},
      {"version 0", Crafted().file(0), "Could not decode unsupported crash report version: 0"},
      {"not a message", std::string("cxcrash\1\xff\xff\xff", 11), "An unknown error occured decoding the crash report"},
      {"no signal", noSignal.file(), "An unknown error occured decoding the crash report"},
      {"no OS version", noOSVersion.file(), "An unknown error occured decoding the crash report"},
      {"a register without name", unnamedRegister.file(), "An unknown error occured decoding the crash report"},
      {"an image without name", unnamedImage.file(), "An unknown error occured decoding the crash report"},
      {"a symbol without name", noSymbolName.file(), "An unknown error occured decoding the crash report"},
      {"a 15-byte UUID", shortUUID.file(), "Report UUID value is not a standard 16 bytes"},
      {"a 17-byte UUID", longUUID.file(), "Report UUID value is not a standard 16 bytes"},
      {"no threads", noThreads.file(), "Crash report is missing thread state information"},
      {"no images", noImages.file(), "Crash report is missing binary image information"},
      {"256 Mach codes", tooManyCodes.file(), "Crash report includes too many Mach Exception codes"},
      {"well formed", wellFormed, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.bytes), c.text) << c.what;
}

TEST(CXCrashReport, DecodingTextsComeFromTheMainBundlesLocalisations) {
  testsupport::TempDir dir("crash-bundle");
  std::filesystem::create_directories(dir.file("en.lproj"));
  // The stream is a temporary, closed at the end of this statement, so the table is complete on
  // disk before the bundle is asked for it. The key is the English format with its %d, not the
  // finished text; the number is put in after the lookup.
  std::ofstream(dir.file("en.lproj/Localizable.strings"))
      << "\"Could not decode unsupported crash report version: %d\" = \"Ukjent versjon av krasjrapporten: %d\";\n";
  platform::Bundle::setMainBundlePath(dir.path().string());
  std::string text = decodeError(Crafted().file(3));
  // The bundle path outlives this test, so it is reset before the check below. Other tests compare
  // with the English texts and would otherwise get the translated one.
  platform::Bundle::setMainBundlePath("");
  EXPECT_EQ(text, "Ukjent versjon av krasjrapporten: 3");
}

// ---- values taken over ----

TEST(CXCrashReport, ValuesOfAWholeReport) {
  Crafted c;
  std::string uuid;
  // The bytes 0 to 15 show any change of order. The first is a zero byte, so the value has to be
  // carried by its length and not as a C string.
  for (int i = 0; i < 16; ++i) uuid += static_cast<char>(i);
  c.reportInfo = Proto().varint(1, 1).bytes(2, uuid);
  c.machine = Proto().bytes(1, "iPhone6,1").message(2, processor(0x0100000C, 0)).varint(3, 2).varint(4, 4);
  // Field 4, the parent's name, is left out while its process number in field 5 is given: the name
  // must come back as absent, not as an empty string.
  c.process = Proto()
                  .bytes(1, "Fjelltur")
                  .varint(2, 4242)
                  .bytes(3, "/usr/bin/fjelltur")
                  .varint(5, 1)
                  .varint(6, 1)
                  .varint(7, 1690000000);
  Proto mach = Proto().varint(1, 1);
  // The codes run from UINT64_MAX down to UINT64_MAX - 254. All have the top bit set, so each
  // takes the longest varint, ten bytes, and a decoder that narrowed them would fail the check on
  // codes()[0].
  for (uint64_t i = 0; i < 255; ++i) mach.varint(2, UINT64_MAX - i);
  c.signalInfo = signal().message(4, mach);
  // The crashed thread comes second, and its registers are written before its frames although
  // their field number is higher. The other thread's frame has no symbol.
  c.threads = {Proto().varint(1, 0).varint(3, 0).message(2, frame(0x1010)),
               Proto()
                   .varint(1, 1)
                   .varint(3, 1)
                   .message(4, Proto().bytes(1, "pc").varint(2, 0x1010))
                   .message(4, Proto().bytes(1, "sp").varint(2, 0x7000))
                   .message(2, frame(0x1010, "_main", 0x1000))
                   .message(2, Proto().varint(3, 0x1020).message(
                                   6, Proto().bytes(1, "_f").varint(2, 0x1018).varint(3, 0x1030)))};
  // The first two images overlap on purpose: they cover 0x1000 to 0x10ff and 0x1080 to 0x117f. The
  // address checks at the end of the test rest on this.
  c.images = {Proto().varint(2, 0x100).varint(1, 0x1000).bytes(3, "/usr/bin/fjelltur").bytes(4, uuid),
              image(0x1080, 0x100, "/usr/lib/libfjell.so"),
              Proto().varint(2, 0x10).varint(1, 0x5000).bytes(3, "/x").bytes(4, "")};
  c.exception = Proto().bytes(1, "NSRangeException").bytes(2, "sn\xC3\xB8").message(3, frame(0x1010));
  platform::ErrorPtr error;
  auto r = decode(c.file(), &error);
  // The message is evaluated only when the assertion fails, so the error is not dereferenced after
  // a successful decode, when it may be null.
  ASSERT_TRUE(r) << error->localizedDescription();

  ASSERT_TRUE(r->uuidRef());
  EXPECT_EQ(r->uuidRef()->string(), "00010203-0405-0607-0809-0A0B0C0D0E0F");
  const auto& s = *r->systemInfo();
  EXPECT_EQ(s.operatingSystem(), CXCrashReportOperatingSystemiPhoneOS);
  EXPECT_EQ(s.operatingSystemVersion(), "17.2");
  EXPECT_EQ(s.operatingSystemBuild(), "21C62");
  EXPECT_EQ(s.architecture(), CXCrashReportArchitectureUnknown);
  EXPECT_EQ(s.timestamp(), platform::Date(1700000000));
  EXPECT_EQ(s.memoryUsage(), 123456789u);
  EXPECT_EQ(s.freeDiskSpace(), 987654321u);
  ASSERT_TRUE(r->hasMachineInfo());
  EXPECT_EQ(r->machineInfo()->modelName(), "iPhone6,1");
  EXPECT_EQ(r->machineInfo()->processorInfo()->typeEncoding(), CXCrashReportProcessorTypeEncodingMach);
  EXPECT_EQ(r->machineInfo()->processorInfo()->type(), 0x0100000Cu);
  EXPECT_EQ(r->machineInfo()->logicalProcessorCount(), 4u);
  ASSERT_TRUE(r->hasProcessInfo());
  EXPECT_EQ(r->processInfo()->processName(), "Fjelltur");
  EXPECT_EQ(r->processInfo()->processID(), 4242u);
  EXPECT_EQ(r->processInfo()->parentProcessName(), std::nullopt);
  EXPECT_EQ(r->processInfo()->processStartTime(), platform::Date(1690000000));
  EXPECT_TRUE(r->processInfo()->native());
  ASSERT_TRUE(r->machExceptionInfo());
  EXPECT_EQ(r->machExceptionInfo()->codes().size(), 255u);
  EXPECT_EQ(r->machExceptionInfo()->codes()[0], UINT64_MAX);
  const auto& crashed = *r->threads()[1];
  EXPECT_TRUE(crashed.crashed());
  EXPECT_EQ(crashed.threadNumber(), 1);
  ASSERT_EQ(crashed.registers().size(), 2u);
  EXPECT_EQ(crashed.registers()[1]->registerName(), "sp");
  ASSERT_EQ(crashed.stackFrames().size(), 2u);
  // frame() was given only a start address for this symbol, and the missing end reads as 0. The
  // second frame's symbol carries its end in field 3.
  EXPECT_EQ(crashed.stackFrames()[0]->symbolInfo()->endAddress(), 0u);
  EXPECT_EQ(crashed.stackFrames()[1]->symbolInfo()->endAddress(), 0x1030u);
  EXPECT_FALSE(r->threads()[0]->stackFrames()[0]->symbolInfo());
  ASSERT_EQ(r->images().size(), 3u);
  // The same 16 bytes are written in two ways: an image identifier as lower-case hex without
  // hyphens, the report's own as an upper-case UUID with them.
  EXPECT_EQ(r->images()[0]->imageUUID(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_FALSE(r->images()[0]->codeType());
  EXPECT_FALSE(r->images()[1]->hasImageUUID());
  EXPECT_FALSE(r->images()[2]->hasImageUUID());  // an empty identifier is none
  EXPECT_EQ(r->exceptionInfo()->exceptionReason(), "sn\xC3\xB8");
  ASSERT_TRUE(r->exceptionInfo()->stackFrames());
  EXPECT_EQ(r->exceptionInfo()->stackFrames()->size(), 1u);

  // The first image in file order that holds the address; the end is outside.
  EXPECT_EQ(r->imageForAddress(0x1000), r->images()[0]);
  // 0x10ff lies in both of the first two images and the earlier one wins. 0x1100 is just past the
  // first and so falls to the second, whose own end, 0x1180, belongs to neither.
  EXPECT_EQ(r->imageForAddress(0x10ff), r->images()[0]);
  EXPECT_EQ(r->imageForAddress(0x1100), r->images()[1]);
  EXPECT_EQ(r->imageForAddress(0x1180), nullptr);
  EXPECT_EQ(r->imageForAddress(0xfff), nullptr);
}

TEST(CXCrashReport, AbsentOptionalValues) {
  Crafted c;
  // Field 1, the operating system, is missing altogether, while the time in field 4 is present
  // with the value 0.
  c.system = Proto().bytes(2, "17.2").varint(3, 6).varint(4, 0).varint(6, 0).varint(7, 0);
  c.process = Proto().varint(2, 1).varint(5, 0).varint(6, 0);
  // An exception without frames must give no frame list at all, which differs from an empty list.
  c.exception = Proto().bytes(1, "E").bytes(2, "R");
  auto r = decode(c.file());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->uuidRef());
  EXPECT_FALSE(r->systemInfo()->timestamp());  // 0 is no time
  EXPECT_FALSE(r->systemInfo()->operatingSystemBuild());
  EXPECT_EQ(r->systemInfo()->operatingSystem(), CXCrashReportOperatingSystemUnknown);  // the schema's default
  EXPECT_FALSE(r->hasMachineInfo());
  EXPECT_FALSE(r->processInfo()->processName());
  EXPECT_FALSE(r->processInfo()->processPath());
  EXPECT_FALSE(r->processInfo()->processStartTime());
  EXPECT_FALSE(r->processInfo()->native());
  EXPECT_FALSE(r->machExceptionInfo());
  EXPECT_FALSE(r->exceptionInfo()->stackFrames());
}

TEST(CXCrashReport, MalformedUTF8BecomesReplacementCharacters) {
  Crafted c;
  // The literal is split because "\xFFa" would be read as one hex escape. 0xFF can't occur in
  // UTF-8, and the 0xC3 that ends the version begins a two-byte character whose second byte is
  // missing. Each becomes one U+FFFD, the bytes EF BF BD.
  c.application = Proto()
                      .bytes(1,
                             "org.example.\xFF"
                             "a")
                      .bytes(2, "2.\xC3");
  auto r = decode(c.file());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applicationInfo()->applicationIdentifier(),
            "org.example.\xEF\xBF\xBD"
            "a");
  EXPECT_EQ(r->applicationInfo()->applicationVersion(), "2.\xEF\xBF\xBD");
}

// ---- a small real report, cut and changed ----

const std::set<std::string>& decodingTexts() {
  // The unsupported-version text is not in this set because it contains a number. A cut can't
  // cause it, as the version byte is either gone or unchanged; the byte-change test checks for it
  // by its prefix.
  static const std::set<std::string> texts = {
      "Could not decode truncated crash log",
      "Could not decode invalid crash log header",
      "An unknown error occured decoding the crash report",
      "Report UUID value is not a standard 16 bytes",
      "Crash report is missing thread state information",
      "Crash report is missing binary image information",
      "Crash report includes too many Mach Exception codes",
  };
  return texts;
}

TEST(CXCrashReport, ARealReportCutAtEveryOffsetIsAnError) {
  const std::string& whole = crashtest::childReport();
  ASSERT_GT(whole.size(), 200u);
  // The whole report has to decode first, or the failures of its shortened copies would prove
  // nothing.
  ASSERT_EQ(decodeError(whole), "");
  // Runs from the empty string to all but the last byte. A cut between two fields must fail just
  // like one inside a field.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::string text = decodeError(whole.substr(0, n));
    ASSERT_EQ(decodingTexts().count(text), 1u) << n << ": " << text;
  }
}

// Every byte is changed in each of its bits and to 0x00 and 0xFF in turn
// (which reaches every tag, wire type, varint continuation and length a
// change can make of it); the fuzz target tries the rest.
TEST(CXCrashReport, EverySingleByteChangeOfARealReportDecodesOrFailsWithItsText) {
  const std::string& whole = crashtest::childReport();
  ASSERT_GT(whole.size(), 200u);
  std::string changed = whole;
  size_t decoded = 0, failed = 0;
  platform::LogCapture quiet(false);  // a changed operating system logs for every frame
  for (size_t at = 0; at < whole.size(); ++at) {
    const auto original = static_cast<uint8_t>(whole[at]);
    // A set, because a flipped bit can give 0x00 or 0xFF again: for the original 0x01 the eight
    // flips and these two make nine values, not ten.
    std::set<uint8_t> values = {0x00, 0xFF};
    for (int bit = 0; bit < 8; ++bit) values.insert(static_cast<uint8_t>(original ^ (1u << bit)));
    // Matters when the original is itself 0x00 or 0xFF; the unchanged report would otherwise be
    // counted as a changed one that decodes.
    values.erase(original);
    for (uint8_t value : values) {
      changed[at] = static_cast<char>(value);
      platform::ErrorPtr error;
      auto report = decode(changed, &error);
      if (report) {
        ++decoded;
        // A changed report that still decodes is also formatted, so odd numbers that the decoder
        // lets through are tried on the formatter as well.
        std::string text = CXCrashReportTextFormatter::stringValueForCrashReport(*report, CXCrashReportTextFormatiOS);
        ASSERT_NE(text.find("Binary Images:\n"), std::string::npos);
      } else {
        ++failed;
        ASSERT_TRUE(error);
        std::string text = error->localizedDescription();
        // rfind with position 0 tests only the beginning of the text. This error comes from
        // changes to the version byte at offset 7.
        if (text.rfind("Could not decode unsupported crash report version: ", 0) != 0) {
          ASSERT_EQ(decodingTexts().count(text), 1u) << at << "=" << int{value} << ": " << text;
        }
      }
    }
    // Puts the original byte back, so that only one byte differs at any time.
    changed[at] = whole[at];
  }
  // Both outcomes must occur, or one branch of the loop would have checked nothing.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(failed, 0u);
}

}  // namespace
