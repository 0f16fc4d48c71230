#pragma once
// The tag manager's log: one process-wide facade, TGLog, that hands every
// message to the current logger. The built-in TGDefaultLogger writes to the
// system log with the prefix "RuleTagManager" and drops messages below its
// level; a host may install a logger of its own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

/// Log levels: 0 verbose, 1 debug, 2 info, 3 warning, 4 error. A message is
/// written when the level is at most its severity's number.
class TGLogger {
 public:
  virtual ~TGLogger() = default;

  virtual void error(std::string_view message) = 0;
  virtual void warning(std::string_view message) = 0;
  virtual void info(std::string_view message) = 0;
  virtual void debug(std::string_view message) = 0;
  virtual void verbose(std::string_view message) = 0;

  virtual void setLogLevel(int32_t level) = 0;
  virtual int32_t logLevel() const = 0;
};

/// Writes "RuleTagManager <severity>: <message>" lines to the system log.
/// Levels compare as unsigned numbers, so a negative level, like any level
/// above 4, writes nothing.
class TGDefaultLogger : public TGLogger {
 public:
  void error(std::string_view message) override;
  void warning(std::string_view message) override;
  void info(std::string_view message) override;
  void debug(std::string_view message) override;
  void verbose(std::string_view message) override;

  void setLogLevel(int32_t level) override { logLevel_.store(level, std::memory_order_relaxed); }
  int32_t logLevel() const override { return logLevel_.load(std::memory_order_relaxed); }

 private:
  /// The message is written when the level, read as unsigned, is at most `severity`.
  bool writes(uint32_t severity) const { return static_cast<uint32_t>(logLevel()) <= severity; }

  std::atomic<int32_t> logLevel_{3};
};

/// The facade every part of the tag manager logs through. It starts with a
/// TGDefaultLogger at level 3 (warning); with no logger, messages go nowhere.
/// Safe from any thread; replacing the logger swaps it under a lock.
class TGLog {
 public:
  static void error(std::string_view message);
  static void warning(std::string_view message);
  static void info(std::string_view message);
  static void debug(std::string_view message);
  static void verbose(std::string_view message);

  /// Replaces the current logger; nullptr silences the log.
  static void setLogger(std::shared_ptr<TGLogger> logger);
  static std::shared_ptr<TGLogger> logger();
  /// The current logger's level, 0 when there is none.
  static int32_t logLevel();
};
