#pragma once
// The kernel's release, read as major.minor.revision (the version that
// decides which exceptions the exception server asks for).

#include <cstdint>
#include <memory>

struct CXCrashHostInfoVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t revision = 0;
};

class CXCrashHostInfo {
  struct Private {};

 public:
  static std::shared_ptr<CXCrashHostInfo> currentHostInfo() { return create(); }
  /// Reads "kern.osrelease"; null (logged) when it cannot be read. A release
  /// that is not three numbers keeps what was read before the mismatch
  /// (logged).
  static std::shared_ptr<CXCrashHostInfo> create();

  CXCrashHostInfo(Private, CXCrashHostInfoVersion version) : darwinVersion_(version) {}

  CXCrashHostInfoVersion darwinVersion() const { return darwinVersion_; }

 private:
  CXCrashHostInfoVersion darwinVersion_;
};
