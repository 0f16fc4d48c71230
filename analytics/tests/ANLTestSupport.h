#pragma once
// Helpers of the analytics tests: a logger that keeps its lines, a hit store
// and a tracker that keep what they are given, and running python3 for the
// independent decoding checks.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLLogger.h"
#include "analytics/ANLTracker.h"
#include "analytics/ANLTrackerModel.h"
#include "testsupport/TempDir.h"

// Values as their descriptions in failure messages.
namespace platform {
inline void PrintTo(const Value& value, std::ostream* out) { *out << value.description(); }
inline void PrintTo(const Dictionary& value, std::ostream* out) { *out << value.description(); }
inline void PrintTo(const Data& value, std::ostream* out) { *out << value.description(); }
}  // namespace platform

namespace anltest {

/// Keeps every line it is given, with its level ("verbose", "info", "warning", "error").
class RecordingLogger final : public ANLLogger {
 public:
  explicit RecordingLogger(uint64_t level = kANLLogLevelVerbose) : level_(level) {}

  void verbose(std::string_view message) override { add("verbose", message); }
  void info(std::string_view message) override { add("info", message); }
  void warning(std::string_view message) override { add("warning", message); }
  void error(std::string_view message) override { add("error", message); }
  uint64_t logLevel() const override { return level_; }
  void setLogLevel(uint64_t level) override { level_ = level; }

  std::vector<std::pair<std::string, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// Lines of the level that end with the text.
  size_t count(std::string_view level, std::string_view ending) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [l, text] : lines_) n += l == level && text.ends_with(ending);
    return n;
  }
  /// Lines of the level that hold the text.
  size_t countContaining(std::string_view level, std::string_view part) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [l, text] : lines_) n += l == level && text.find(part) != std::string::npos;
    return n;
  }

 private:
  void add(const char* level, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, std::string(message));
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
  uint64_t level_;
};

/// Puts a recording logger in place of the library's logger while it lives.
class ScopedLogger {
 public:
  explicit ScopedLogger(uint64_t level = kANLLogLevelVerbose)
      : logger_(std::make_shared<RecordingLogger>(level)), previous_(ANL::sharedInstance()->logger()) {
    ANL::sharedInstance()->setLogger(logger_);
  }
  ~ScopedLogger() { ANL::sharedInstance()->setLogger(previous_); }
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

  RecordingLogger& operator*() const { return *logger_; }
  RecordingLogger* operator->() const { return logger_.get(); }
  const std::shared_ptr<RecordingLogger>& logger() const { return logger_; }

 private:
  std::shared_ptr<RecordingLogger> logger_;
  std::shared_ptr<ANLLogger> previous_;
};

/// The client id and the advertising-identifier bookkeeping, in memory.
class MemoryStore final : public ANLTrackerModelStore {
 public:
  std::optional<std::string> clientId() override { return locked(clientId_); }
  void setClientId(std::string clientId) override { set(clientId_, std::optional<std::string>(std::move(clientId))); }
  std::optional<std::string> hashedIdfa() override { return locked(hashedIdfa_); }
  void setHashedIdfa(std::optional<std::string> hashedIdfa) override { set(hashedIdfa_, std::move(hashedIdfa)); }
  int64_t idfaChangeCount() override { return locked(changeCount_); }
  void setIdfaChangeCount(int64_t count) override { set(changeCount_, count); }
  int64_t lastChangeTimeStamp() override { return locked(changeTime_); }
  void setLastChangeTimeStamp(int64_t seconds) override { set(changeTime_, seconds); }

 private:
  template <class T>
  T locked(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <class T>
  void set(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }
  mutable std::mutex mutex_;
  std::optional<std::string> clientId_ = std::string("5b1a7f4e-0c1d-4e5f-8a9b-0c1d2e3f4a5b");
  std::optional<std::string> hashedIdfa_;
  int64_t changeCount_ = 0;
  int64_t changeTime_ = 0;
};

/// Keeps what it is given: the fields set and the hits sent, each with
/// whether it came through the library's own entry point.
class RecordingTracker final : public ANLTracker {
 public:
  struct Call {
    std::string what;  // "set", "send"
    bool internal;
    std::string field;
    platform::Value value;
    platform::Dictionary hit;
  };

  void set(std::string_view field, platform::Value value) override {
    add({"set", false, std::string(field), value, {}});
  }
  std::optional<std::string> get(std::string_view) override { return std::nullopt; }
  void send(const platform::Dictionary& hit) override { add({"send", false, {}, {}, hit}); }
  std::string name() const override { return "recording"; }
  bool allowIDFACollection() const override { return false; }
  void setAllowIDFACollection(bool) override {}
  void gai_set(std::string_view field, platform::Value value) override {
    add({"set", true, std::string(field), value, {}});
  }
  void gai_send(const platform::Dictionary& hit) override { add({"send", true, {}, {}, hit}); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void add(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

/// Runs a shell command; its standard output and exit status (-1 when it
/// did not exit normally).
inline std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {out, -1};
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

/// The sqlite3 command line's answer to the SQL on the file, without its last line break.
inline std::string sqliteShell(const std::string& path, const std::string& sql) {
  auto [out, status] = run("sqlite3 '" + path + "' \"" + sql + "\" 2>&1");
  if (out.ends_with('\n')) out.pop_back();
  return status == 0 ? out : "sqlite3 failed (" + std::to_string(status) + "): " + out;
}

/// Whether python3 can be run.
inline bool havePython() { return std::system("python3 -c 'pass' >/dev/null 2>&1") == 0; }

/// Runs a python3 program with `input` as its standard input; its standard
/// output and exit status (-1 when it did not exit normally).
inline std::pair<std::string, int> runPython(const std::string& program, const std::string& input) {
  testsupport::TempDir dir("analytics-python");
  const auto programFile = dir.file("program.py");
  const auto inputFile = dir.file("input");
  std::ofstream(programFile) << program;
  std::ofstream(inputFile, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::string out;
  FILE* pipe = ::popen(("python3 '" + programFile.string() + "' < '" + inputFile.string() + "'").c_str(), "r");
  if (!pipe) return {out, -1};
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace anltest
