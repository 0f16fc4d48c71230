#pragma once
// Waiting helpers for tests: conditions with time-outs, never sleeps.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/core/Sanitizers.h"

namespace waiting {

/// Generous: only reached when a test fails. The sanitizers slow
/// memory-heavy work (tens of megabytes through a socket, a page written
/// around a 50 MiB picture) many times over, more so on a loaded machine.
inline constexpr auto kTimeout =
    platform::kAddressSanitizer || platform::kThreadSanitizer ? std::chrono::seconds(60) : std::chrono::seconds(10);

/// A one-way switch that threads wait on.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // The opener may destroy the gate while a waiter it woke is still on its
  // way out of wait(): the gate goes only once every waiter has left.
  ~Gate() {
    std::unique_lock<std::mutex> lock(m_);
    left_.wait(lock, [&] { return waiters_ == 0; });
  }
  // Notifies under the lock: a waiter may destroy the gate as soon as it sees it open.
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock<std::mutex> lock(m_);
    ++waiters_;
    const bool opened = cv_.wait_for(lock, timeout, [&] { return open_; });
    if (--waiters_ == 0) left_.notify_all();
    return opened;
  }
  bool isOpen() {
    std::lock_guard<std::mutex> g(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable left_;
  int waiters_ = 0;
  bool open_ = false;
};

/// A counter that threads can wait on.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> g(m_);
    value_ += n;
    cv_.notify_all();
  }
  int value() {
    std::lock_guard<std::mutex> g(m_);
    return value_;
  }
  bool waitFor(const std::function<bool(int)>& pred, std::chrono::milliseconds timeout = kTimeout) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return pred(value_); });
  }
  bool waitAtLeast(int n) {
    return waitFor([n](int v) { return v >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int value_ = 0;
};

}  // namespace waiting
