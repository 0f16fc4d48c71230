/*
 * Sends messages of five severities through the static TGLog functions and checks which lines
 * platform::LogCapture picks up. logAll() sends one message per severity, from error down to
 * verbose, and kLines holds the expected text in that same order, so an expected result is a
 * prefix of kLines. The logger is shared by the whole process, so the fixture puts a new default
 * one in place before and after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "tagmanager/TGLog.h"

namespace {

// Each test starts from, and leaves behind, the default logger at level 3.
class TGLogTest : public ::testing::Test {
 protected:
  void SetUp() override { TGLog::setLogger(std::make_shared<TGDefaultLogger>()); }
  void TearDown() override { TGLog::setLogger(std::make_shared<TGDefaultLogger>()); }
};

void logAll() {
  TGLog::error("e");
  TGLog::warning("w");
  TGLog::info("i");
  TGLog::debug("d");
  TGLog::verbose("v");
}

const std::vector<std::string> kLines = {"RuleTagManager error: e", "RuleTagManager warning: w",
                                         "RuleTagManager info: i", "RuleTagManager debug: d",
                                         "RuleTagManager verbose: v"};

}  // namespace

TEST_F(TGLogTest, LevelsAgainstSeverities) {
  // Severity numbers: error 4, warning 3, info 2, debug 1, verbose 0. A line
  // is written when the level, read as unsigned, is at most the severity.
  struct Case {
    int32_t level;
    size_t written;  // how many of error, warning, info, debug, verbose (in that order)
  };
  // Level 3 is at most error (4) and warning (3), so two lines come out. As unsigned, -1 becomes
  // 4294967295 and INT32_MIN 2147483648, both above every severity, so nothing is written.
  const Case cases[] = {{-1, 0}, {0, 5}, {1, 4}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {INT32_MIN, 0}};
  for (const Case& c : cases) {
    TGLog::logger()->setLogLevel(c.level);
    EXPECT_EQ(TGLog::logLevel(), c.level);
    platform::LogCapture log(false);
    logAll();
    std::vector<std::string> expected(kLines.begin(), kLines.begin() + static_cast<long>(c.written));
    EXPECT_EQ(log.lines(), expected) << "level " << c.level;
  }
}

TEST_F(TGLogTest, StartsAtWarning) {
  EXPECT_EQ(TGLog::logLevel(), 3);
  platform::LogCapture log(false);
  logAll();
  TGLog::error("100% sure, %@ %d");  // a message is never read as a format
  std::vector<std::string> expected(kLines.begin(), kLines.begin() + 2);
  expected.push_back("RuleTagManager error: 100% sure, %@ %d");
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(TGLogTest, NoLoggerLogsNothing) {
  TGLog::setLogger(nullptr);
  EXPECT_EQ(TGLog::logger(), nullptr);
  // Without a logger the level reads 0, the same number that lets everything through on the
  // default logger.
  EXPECT_EQ(TGLog::logLevel(), 0);
  platform::LogCapture log(false);
  logAll();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TGLogTest, MessagesReachAnInstalledLogger) {
  struct Recorder : TGLogger {
    std::vector<std::string> seen;
    void error(std::string_view m) override { seen.push_back("E " + std::string(m)); }
    void warning(std::string_view m) override { seen.push_back("W " + std::string(m)); }
    void info(std::string_view m) override { seen.push_back("I " + std::string(m)); }
    void debug(std::string_view m) override { seen.push_back("D " + std::string(m)); }
    void verbose(std::string_view m) override { seen.push_back("V " + std::string(m)); }
    void setLogLevel(int32_t) override {}
    // A level above every severity: the messages still arrive, so TGLog itself does not filter by
    // level.
    int32_t logLevel() const override { return 7; }
  };
  auto recorder = std::make_shared<Recorder>();
  TGLog::setLogger(recorder);
  EXPECT_EQ(TGLog::logLevel(), 7);
  platform::LogCapture log(false);
  logAll();
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"E e", "W w", "I i", "D d", "V v"}));
  // The installed logger takes the default one's place, so no line is written besides what it
  // records.
  EXPECT_TRUE(log.lines().empty());
}
