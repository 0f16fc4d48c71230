/*
 * Keeps the process-wide observer in one shared pointer guarded by a mutex, with an atomic flag
 * beside it that lets installed() answer null without taking the lock.
 */
#include "platform/net/URLConnectionObserver.h"

#include <atomic>
#include <mutex>

namespace platform {

namespace {

// The flag keeps the common case (nothing installed) to one relaxed read.
std::atomic<bool> anyInstalled{false};

std::mutex& observerMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<URLConnectionObserver>& current() {
  static auto* observer = new std::shared_ptr<URLConnectionObserver>();
  return *observer;
}

}  // namespace

std::shared_ptr<URLConnectionObserver> URLConnectionObserver::install(std::shared_ptr<URLConnectionObserver> observer) {
  std::lock_guard<std::mutex> g(observerMutex());
  anyInstalled.store(observer != nullptr, std::memory_order_relaxed);
  // The replaced observer leaves through the return value, so if this was its last reference, its
  // destructor runs in the caller, after the lock is released.
  return std::exchange(current(), std::move(observer));
}

std::shared_ptr<URLConnectionObserver> URLConnectionObserver::installed() {
  if (!anyInstalled.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard<std::mutex> g(observerMutex());
  return current();
}

}  // namespace platform
