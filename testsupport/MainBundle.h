#pragma once
// The application's bundle as one localization: a fresh folder holding
// "<localization>.lproj" and an Info.plist naming it as the development
// region, made the main bundle for the object's life.

#include <string>

#include "testsupport/TempDir.h"

namespace testsupport {

class ScopedMainBundle {
 public:
  explicit ScopedMainBundle(const std::string& localization);
  /// Returns the main bundle to its default folder.
  ~ScopedMainBundle();
  ScopedMainBundle(const ScopedMainBundle&) = delete;
  ScopedMainBundle& operator=(const ScopedMainBundle&) = delete;

 private:
  TempDir folder_;
};

}  // namespace testsupport
