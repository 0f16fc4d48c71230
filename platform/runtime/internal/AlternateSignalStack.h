#pragma once
// Internal to platform/runtime: every thread the platform starts runs with an
// alternate signal stack of 64 KiB, so a handler of a fatal signal (crash
// capture) has a stack to run on even when the thread's own is used up.

#include <signal.h>

#include <cstddef>

namespace platform::detail {

/// Gives the calling thread a 64 KiB alternate signal stack (with a guard page
/// below it) for as long as it lives, unless the thread has one at least as
/// big; the stack it had before is put back at the end.
class AlternateSignalStack {
 public:
  static constexpr size_t kSize = 64 * 1024;

  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

 private:
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  stack_t previous_{};
};

}  // namespace platform::detail
