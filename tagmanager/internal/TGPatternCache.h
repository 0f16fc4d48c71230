#pragma once
// The compiled patterns of "_re" and "_reg": a small process-wide cache, so
// that a rule evaluated on every event compiles its pattern once. Every
// pattern has the match time limit, which stops catastrophic backtracking.

#include <memory>
#include <string_view>

#include "platform/text/RegularExpression.h"

class TGPatternCache {
 public:
  /// Steps of the matching engine one match may take (each about a millisecond of work).
  static constexpr int32_t kMatchTimeLimit = 100;

  /// The compiled pattern, or null when it does not compile.
  static std::shared_ptr<const platform::RegularExpression> pattern(std::string_view pattern, bool ignoreCase);
};
