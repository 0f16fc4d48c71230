#pragma once
// Switches the process's numeric locale to one that writes a decimal comma,
// compiling one into a temporary directory when the system has none.

#include <memory>
#include <string>

namespace testsupport {

class TempDir;

class ScopedNumericLocale {
 public:
  ScopedNumericLocale();
  ~ScopedNumericLocale();
  ScopedNumericLocale(const ScopedNumericLocale&) = delete;
  ScopedNumericLocale& operator=(const ScopedNumericLocale&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
  std::unique_ptr<TempDir> dir_;
};

}  // namespace testsupport
