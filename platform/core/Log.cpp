#include "platform/core/Log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace platform {
namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::vector<LogCapture*>& captures() {
  static std::vector<LogCapture*> list;
  return list;
}

}  // namespace

void logLine(std::string_view line) {
  bool echo = true;
  {
    std::lock_guard lock(registryMutex());
    auto& list = captures();
    if (!list.empty()) {
      echo = false;
      for (LogCapture* c : list) {
        c->add(line);
        echo = echo || c->echo_;
      }
    }
  }
  if (!echo) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  localtime_r(&ts.tv_sec, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = format("%s.%03ld Ysportal[%d:%ld] ", stamp, static_cast<long>(ts.tv_nsec / 1000000),
                           static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  out.append(line);
  out += '\n';
  static std::mutex writeMutex;
  std::lock_guard lock(writeMutex);
  std::fwrite(out.data(), 1, out.size(), stderr);
}

LogCapture::LogCapture(bool echo) : echo_(echo) {
  std::lock_guard lock(registryMutex());
  captures().push_back(this);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(registryMutex());
  auto& list = captures();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void LogCapture::add(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  changed_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                           [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

bool LogCapture::contains(std::string_view text) const { return count(text) > 0; }

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

}  // namespace platform
