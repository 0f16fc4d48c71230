#pragma once
// Applies the experiment supplementals that come with a container to the
// data layer: keys cleared, maps pushed, and random values drawn within
// bounds (kept when a current value lies within them), with an optional
// lifetime.

#include <optional>

#include "platform/core/Value.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGPMessages.h"

class TGExperimentMacroHelper {
 public:
  /// Clears, pushes, then sets the random values of the supplemental's
  /// experiment part; warns "supplemental missing experimentSupplemental"
  /// when it has none.
  static void handleExperimentSupplemental(TGDataLayer& dataLayer, const TGPSupplemental& supplemental);

  /// Clears the persistent keys under each value's text.
  static void clearKeys(TGDataLayer& dataLayer, const TGPAnExperimentSupplemental& experiment);
  /// Pushes each value that is a map.
  static void pushValues(TGDataLayer& dataLayer, const TGPAnExperimentSupplemental& experiment);
  /// For each random entry, in order: keeps a current number within the
  /// bounds when asked to, else draws min + r with r below (max - min) cut
  /// to 32 bits; pushes it with its lifetime. An entry without a key, or
  /// with max below min, is skipped with a warning.
  static void setRandomValues(TGDataLayer& dataLayer, const TGPAnExperimentSupplemental& experiment);

  /// The value's plain map, or nothing (with the warning "value: %@ is not a
  /// map value, ignored.").
  static std::optional<platform::Dictionary> valueToMap(const TGPValue& value);
};
