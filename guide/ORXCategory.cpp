/*
 * Picks a glyph's colour from the shared palette: numbers from 1000 up decide by themselves, lower
 * ones, 22 included, by difficulty.
 */
#include "guide/ORXCategory.h"

#include "guide/Constants.h"

platform::Color ORXCategory::glyphColor(std::optional<long> difficulty) const {
  if (number_ >= 1000) {
    if (number_ <= 1003 || number_ == 1010 || number_ == 1011) return Constants::COLOR_CABIN_RED();
    if (number_ >= 1004 && number_ <= 1009) return Constants::COLOR_CABIN_BLUE();
    return platform::Color::clear();
  }
  // A missing difficulty counts as 0 and so comes out clear.
  switch (difficulty.value_or(0)) {
    case 1: return Constants::COLOR_EASY();
    case 2: return Constants::COLOR_MEDIUM();
    case 3: return Constants::COLOR_DEMANDING();
    case 4: return Constants::COLOR_EXPERT();
    default: return platform::Color::clear();
  }
}
