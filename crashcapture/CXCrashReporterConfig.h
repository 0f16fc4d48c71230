#pragma once
// How a crash reporter catches crashes and names the frames of its reports.

#include <cstdint>

/// How crashes are caught.
enum CXCrashReporterSignalHandlerType : uint64_t {
  /// Signal handlers for SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV and SIGTRAP.
  CXCrashReporterSignalHandlerTypeBSD = 0,
  /// The exception server, with a signal handler for SIGABRT.
  CXCrashReporterSignalHandlerTypeMach = 1,
};

/// Where a report's frames get their names (bits).
enum CXCrashReporterSymbolicationStrategy : uint64_t {
  /// No names in the report.
  CXCrashReporterSymbolicationStrategyNone = 0,
  /// The images' symbol tables.
  CXCrashReporterSymbolicationStrategySymbolTable = 1 << 0,
  /// The object runtime's class and method metadata.
  CXCrashReporterSymbolicationStrategyObjC = 1 << 1,
  CXCrashReporterSymbolicationStrategyAll = ~uint64_t{0},
};

/// An immutable value: the handler type and the symbolication strategy.
class CXCrashReporterConfig {
 public:
  /// Type 0 (signal handlers), strategy 0 (no names).
  CXCrashReporterConfig() = default;
  CXCrashReporterConfig(uint64_t signalHandlerType, uint64_t symbolicationStrategy)
      : signalHandlerType_(signalHandlerType), symbolicationStrategy_(symbolicationStrategy) {}

  static CXCrashReporterConfig defaultConfiguration() { return CXCrashReporterConfig(); }

  uint64_t signalHandlerType() const { return signalHandlerType_; }
  uint64_t symbolicationStrategy() const { return symbolicationStrategy_; }

 private:
  uint64_t signalHandlerType_ = CXCrashReporterSignalHandlerTypeBSD;
  uint64_t symbolicationStrategy_ = CXCrashReporterSymbolicationStrategyNone;
};
