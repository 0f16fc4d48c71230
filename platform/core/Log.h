#pragma once
// The system log: lines go to standard error. A LogCapture collects the lines
// logged while it lives, from any thread, for tests to read.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Format.h"

namespace platform {

/// Writes one line (the text as given) to the log.
void logLine(std::string_view line);

/// Formats and logs one line.
template <class... Args>
void log(std::string_view fmt, const Args&... args) {
  logLine(format(fmt, args...));
}

/// Collects every line logged while it lives.
class LogCapture {
 public:
  /// With `echo` off the lines are kept from standard error while captured.
  explicit LogCapture(bool echo = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  /// Some line contains the text.
  bool contains(std::string_view text) const;
  /// How many lines contain the text.
  size_t count(std::string_view text) const;
  void clear();
  /// Waits until some line contains the text, at most `timeout`.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  friend void logLine(std::string_view line);
  void add(std::string_view line);
  bool echo_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace platform
