#pragma once
// Points the platform's sandbox at a fresh temporary home (and forgets the
// standard user defaults) while it lives; the default home applies after.

#include <string>

#include "testsupport/TempDir.h"

namespace testsupport {

class ScopedSandbox {
 public:
  ScopedSandbox();
  ~ScopedSandbox();
  ScopedSandbox(const ScopedSandbox&) = delete;
  ScopedSandbox& operator=(const ScopedSandbox&) = delete;

  const std::filesystem::path& home() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace testsupport
