/*
 * Writes log lines to standard error and passes them to the live LogCapture objects. Captures
 * register themselves on construction and leave on destruction, both under the registry lock that
 * logLine holds while it hands out a line, so a capture cannot go away in the middle of a
 * delivery. Locks are taken in the order registry, then capture.
 */
#include "platform/core/Log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// The process's number, asked for once and again in a forked child.
std::atomic<int> gProcess{0};

// Zero means "not known", so the child's next log line asks for its own process number.
void forgetProcessInChild() { gProcess.store(0, std::memory_order_relaxed); }

int currentProcess() {
  // If the fork handler cannot be registered, the cached number could go stale in a child, so
  // getpid is called each time instead.
  static const bool watched = [] { return pthread_atfork(nullptr, nullptr, forgetProcessInChild) == 0; }();
  int process = watched ? gProcess.load(std::memory_order_relaxed) : 0;
  if (process == 0) {
    process = static_cast<int>(getpid());
    if (watched) gProcess.store(process, std::memory_order_relaxed);
  }
  return process;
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
        // One echoing capture is enough to have the line written, even beside quiet ones.
        echo = echo || c->echo_;
      }
    }
  }
  if (!echo) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // The date and time to the second are written out once per second and
  // thread; the thread's number is asked for once (again in a forked child).
  struct Stamp {
    time_t second = -1;
    char text[32] = {};
    size_t length = 0;
    long thread = -1;
    int process = -1;
  };
  thread_local Stamp stamp;
  const int process = currentProcess();
  // A forked child inherits the parent's stamp; the changed process number makes it ask for its
  // thread number again.
  if (stamp.process != process) {
    stamp.process = process;
    stamp.thread = static_cast<long>(syscall(SYS_gettid));
  }
  if (ts.tv_sec != stamp.second) {
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    stamp.length = strftime(stamp.text, sizeof stamp.text, "%Y-%m-%d %H:%M:%S", &tm);
    stamp.second = ts.tv_sec;
  }
  char head[96];
  int n = std::snprintf(head, sizeof head, ".%03ld Ysportal[%d:%ld] ", static_cast<long>(ts.tv_nsec / 1000000), process,
                        stamp.thread);
  std::string out;
  out.reserve(stamp.length + static_cast<size_t>(std::max(n, 0)) + line.size() + 1);
  out.append(stamp.text, stamp.length);
  // snprintf returns the length it wanted to write, which may exceed the buffer, hence the limit.
  if (n > 0) out.append(head, std::min(static_cast<size_t>(n), sizeof head - 1));
  out.append(line);
  out += '\n';
  static std::mutex writeMutex;
  // The line is complete before this lock is taken, so it covers only the write and keeps lines
  // from mixing.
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

// A line already collected satisfies the wait at once, so call clear() first to wait for a new
// one. Returns false on timeout.
bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  });
}

}  // namespace platform
