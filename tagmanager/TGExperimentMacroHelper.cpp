/*
 * Applies one experiment supplemental to a data layer in three steps: clear, push, then set random
 * values. The steps share no state but the data layer, and each works through its entries in
 * message order. An unusable entry is logged and skipped, and the rest still run. Random entries
 * read the layer after the clears and pushes, and each pushed result may carry a lifetime.
 */
#include "tagmanager/TGExperimentMacroHelper.h"

#include <cstdint>
#include <string>

#include "platform/core/Format.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/internal/TGRandomSource.h"

void TGExperimentMacroHelper::handleExperimentSupplemental(TGDataLayer& dataLayer,
                                                           const TGPSupplemental& supplemental) {
  if (!supplemental.has_experiment_supplemental()) {
    TGLog::warning("supplemental missing experimentSupplemental");
    return;
  }
  const TGPAnExperimentSupplemental& experiment = supplemental.experiment_supplemental();
  // Clearing comes first so that it cannot remove what the same supplemental pushes.
  clearKeys(dataLayer, experiment);
  pushValues(dataLayer, experiment);
  setRandomValues(dataLayer, experiment);
}

void TGExperimentMacroHelper::clearKeys(TGDataLayer& dataLayer, const TGPAnExperimentSupplemental& experiment) {
  for (const TGPValue& value : experiment.value_to_clear())
    dataLayer.clearPersistentKeysWithPrefix(TGTypes::valueToString(&value).stringView());
}

void TGExperimentMacroHelper::pushValues(TGDataLayer& dataLayer, const TGPAnExperimentSupplemental& experiment) {
  for (const TGPValue& value : experiment.value_to_push()) {
    if (std::optional<platform::Dictionary> map = valueToMap(value)) dataLayer.push(*map);
  }
}

void TGExperimentMacroHelper::setRandomValues(TGDataLayer& dataLayer, const TGPAnExperimentSupplemental& experiment) {
  for (const TGPAnExperimentRandom& random : experiment.experiment_random()) {
    if (!random.has_key()) {
      TGLog::warning("AnExperimentRandom: No key");
      continue;
    }
    const std::string& key = random.key();
    // Read before this entry clears its key, so the value to keep is the one held on entry.
    const platform::Value current = dataLayer.get(key);
    const bool isNumber = current.isNumber();
    const int64_t min = random.min_random();
    const int64_t max = random.max_random();

    platform::Value value;
    // Both bounds are inclusive: with 1 to 10, a current 10 is kept. The test uses the integer
    // form, but the original value is what gets pushed.
    if (random.retain_original_value() && isNumber && min <= TGTypes::getInt64(current) &&
        TGTypes::getInt64(current) <= max) {
      value = current;
    } else {
      // Inverted bounds always end up here, since no number can satisfy the test above. The entry
      // is left before its keys are cleared.
      if (max < min) {
        TGLog::warning("AnExperimentRandom: random range invalid");
        continue;
      }
      // The distance is taken in unsigned arithmetic, so the widest bounds
      // neither overflow nor go negative; r stays below it, so min + r <= max.
      const uint64_t distance = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
      const uint32_t r = TGRandomBelow(static_cast<uint32_t>(distance));
      // Unsigned addition wraps back correctly for a negative minimum: bounds -5 and 5 give
      // distance 10, r from 0 to 9 and values from -5 to 4.
      value = platform::Value(static_cast<int64_t>(static_cast<uint64_t>(min) + r));
    }

    dataLayer.clearPersistentKeysWithPrefix(key);
    platform::DictionaryBuilder update(TGDataLayer::expandKey(key, value));
    // A lifetime of zero or less adds nothing to the update.
    if (random.lifetime_in_milliseconds() > 0) {
      const platform::Value lifetime(static_cast<int64_t>(random.lifetime_in_milliseconds()));
      // The expanded key may itself have produced an "rtm" entry. The lifetime is then merged into
      // a copy of that map, so its other entries survive.
      if (platform::Value* rtm = update.find("rtm")) {
        if (const platform::Dictionary* rtmMap = rtm->asDictionary()) {
          platform::DictionaryBuilder withLifetime(*rtmMap);
          withLifetime.set("lifetime", lifetime);
          *rtm = platform::Value(withLifetime.build());
        } else {
          // The update is still pushed, without a lifetime.
          TGLog::warning("AnExperimentRandom: rtm not a map");
        }
      } else {
        update.set("rtm", platform::Value(platform::Dictionary{{"lifetime", lifetime}}));
      }
    }
    dataLayer.push(update.build());
  }
}

std::optional<platform::Dictionary> TGExperimentMacroHelper::valueToMap(const TGPValue& value) {
  platform::Value object = TGTypes::valueToObject(&value);
  // Returned as a copy because the map belongs to the local object.
  if (const platform::Dictionary* map = object.asDictionary()) return *map;
  TGLog::warning(platform::format("value: %@ is not a map value, ignored.", object));
  return std::nullopt;
}
