#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "testsupport/Locale.h"

using namespace platform;

TEST(Format, ConversionTable) {
  Value nil;
  std::string s = "tekst";
  const struct {
    std::string got;
    const char* expected;
  } cases[] = {
      {format("%@", nil), "(null)"},
      {format("%@", Value::null()), "<null>"},
      {format("%@", Value(Array{1, 2})), "(\n    1,\n    2\n)"},
      {format("%@|%@|%@", s, "c", Value(true)), "tekst|c|1"},
      {format("%@", std::shared_ptr<Error>()), "(null)"},
      {format("%d %i %ld %lu %llu", -1, 2, -3L, 4UL, 18446744073709551615ULL), "-1 2 -3 4 18446744073709551615"},
      {format("%d", 4294967297LL), "1"},  // %d is an int
      {format("%05d|%-4d|%+d|% d", 42, 7, 3, 3), "00042|7   |+3| 3"},
      {format("%X %x %02X %#x %o", 255, 255, 10, 255, 8), "FF ff 0A 0xff 10"},
      {format("%f|%.2f|%02.1f|%8.3f|%-8.1f|", 1.5, 2.345, 3.14159, -1.0, 2.0), "1.500000|2.35|3.1|  -1.000|2.0     |"},
      {format("%.17g", 0.1), "0.10000000000000001"},
      {format("%g %g %e %E", 100000.0, 1e-5, 12345.678, 0.5), "100000 1e-05 1.234568e+04 5.000000E-01"},
      {format("%c%c %s %.3s", 'o', 'k', "streng", "abcdef"), "ok streng abc"},
      {format("%5s|%-5s|%5@", "ab", "ab", Value("å")), "   ab|ab   |    å"},
      {format("100%% %s", "sikker"), "100% sikker"},
      {format("%2$@ %1$@", "a", "b"), "b a"},
      {format("%*d|%.*f", 4, 1, 1, 2.25), "   1|2.2"},
      {format("%d %@ %s"), "0 (null) (null)"},  // missing arguments read nothing
      {format("%@", Number(0.1f)), "0.1"},
      {format("%d", Value(7)), "7"},
      {format("%f", Value(2)), "2.000000"},
      {format("trailing %"), "trailing %"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Format, CheckedFormatRefusesMismatchedArguments) {
  std::vector<FormatArg> two = {FormatArg("a"), FormatArg(1)};
  EXPECT_EQ(vformatChecked("%@ %d", two), "a 1");
  EXPECT_FALSE(vformatChecked("%@", two));        // too many
  EXPECT_FALSE(vformatChecked("%@ %d %@", two));  // too few
  EXPECT_FALSE(vformatChecked("%d %d", two));     // text for a number
  EXPECT_FALSE(vformatChecked("%s %s", two));     // number for a text
  EXPECT_EQ(formatArgumentCount("%@ %% %.*f %2$@"), 3u);
}

TEST(Format, IgnoresTheProcessLocale) {
  testsupport::ScopedNumericLocale comma;
  ASSERT_TRUE(comma.active()) << "no locale with a decimal comma could be made";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  ASSERT_STREQ(buf, "1,5");  // the C library does use the comma now
  EXPECT_EQ(format("%f %.2f %g %@", 1.5, 2.25, 0.5, Value(0.25)), "1.500000 2.25 0.5 0.25");
}

TEST(Log, CaptureSeesLinesFromOtherThreads) {
  LogCapture capture(false);
  std::thread t([] { log("from %@ thread %d", "another", 2); });
  t.join();
  log("plain %s", "line");
  EXPECT_TRUE(capture.contains("from another thread 2"));
  EXPECT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1], "plain line");
}

// What standard error receives while `work` runs, line by line.
static std::vector<std::string> standardErrorLinesOf(const std::function<void()>& work) {
  std::vector<std::string> lines;
  std::FILE* sink = std::tmpfile();
  if (!sink) return lines;
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  if (saved >= 0 && ::dup2(::fileno(sink), STDERR_FILENO) >= 0) {
    work();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
  }
  if (saved >= 0) ::close(saved);
  std::rewind(sink);
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, sink)) lines.emplace_back(buffer);
  std::fclose(sink);
  return lines;
}

// The lines as standard error gets them: date and time to the millisecond,
// the process and the writing thread's own number, the text.
TEST(Log, StandardErrorLineNamesTheWritingThread) {
  long otherThread = 0;
  const auto lines = standardErrorLinesOf([&] {
    log("first %d", 1);
    std::thread t([&] {
      otherThread = static_cast<long>(::syscall(SYS_gettid));
      log("from the other thread");
    });
    t.join();
    log("second %s", "line");
  });
  ASSERT_EQ(lines.size(), 3u);
  const std::string pid = std::to_string(::getpid());
  const std::string self = std::to_string(::syscall(SYS_gettid));
  const std::string other = std::to_string(otherThread);
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} Ysportal\[)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + pid + ":" + self + R"(\] first 1\n)"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + pid + ":" + other + R"(\] from the other thread\n)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + pid + ":" + self + R"(\] second line\n)"))) << lines[2];
}

// A forked child names itself, not its parent, although the parent logged first.
TEST(Log, AForkedChildNamesItsOwnProcess) {
  pid_t child = -1;
  int status = 0;
  const auto lines = standardErrorLinesOf([&] {
    log("parent");
    std::fflush(stderr);
    child = ::fork();
    if (child == 0) {
      log("child");
      std::fflush(stderr);
      ::_exit(0);
    }
    if (child > 0) ::waitpid(child, &status, 0);
  });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(lines.size(), 2u);
  const std::string mine = "Ysportal[" + std::to_string(::getpid()) + ":" + std::to_string(::syscall(SYS_gettid)) + "]";
  // A single-threaded child's thread number is its process number.
  const std::string its = "Ysportal[" + std::to_string(child) + ":" + std::to_string(child) + "]";
  EXPECT_NE(lines[0].find(mine + " parent"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(its + " child"), std::string::npos) << lines[1];
}
