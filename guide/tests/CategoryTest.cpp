/*
 * Pins how a category number maps to a kind, to its presentation as a trip and to a filter bit.
 * The first test takes numbers on both sides of each boundary; the second sweeps a whole range and
 * checks each kind against its filter bit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "guide/ORXCategory.h"

namespace {

using Kind = ORXCategory::Kind;

TEST(CategoryTest, NumbersGiveTheirKindAtEachEdge) {
  struct Case {
    std::optional<long> number;
    Kind kind;
    bool presentedAsTrip;  // with its length, its page under "tur/"
  };
  // A missing number behaves as 0, which is a Place and yet is presented as a trip; 7 is a Place
  // that is not.
  const std::vector<Case> cases = {
      {-1, Kind::None, true},     {std::nullopt, Kind::Place, true},
      {0, Kind::Place, true},     {1, Kind::Trip, true},
      {6, Kind::Trip, true},      {7, Kind::Place, false},
      {21, Kind::Place, false},   {22, Kind::Cabin, false},
      {23, Kind::Place, false},   {999, Kind::Place, false},
      {1000, Kind::Cabin, false}, {5000, Kind::Cabin, false},
  };
  for (const auto& c : cases) {
    const ORXCategory category = ORXCategory::of(c.number);
    const long number = c.number.value_or(0);
    EXPECT_EQ(category.kind(), c.kind) << number;
    EXPECT_EQ(category.isTrip(), c.kind == Kind::Trip) << number;
    EXPECT_EQ(category.isCabin(), c.kind == Kind::Cabin) << number;
    EXPECT_EQ(category.isPresentedAsTrip(), c.presentedAsTrip) << number;
  }
}

TEST(CategoryTest, EveryCabinAndEveryPlacePassesByItsKindsSwitch) {
  for (long number = -3; number < 1200; ++number) {
    const ORXCategory category(number);
    switch (category.kind()) {
      case Kind::None: EXPECT_EQ(category.filterBit(), 0U) << number; break;
      case Kind::Cabin: EXPECT_EQ(category.filterBit(), ORXFilterBit::kCabins) << number; break;
      case Kind::Place: EXPECT_EQ(category.filterBit(), ORXFilterBit::kOtherPlaces) << number; break;
      // For a trip only membership in kObjectBits is asked, not which bit it is.
      case Kind::Trip: EXPECT_NE(category.filterBit() & ORXFilterBit::kObjectBits, 0U) << number; break;
    }
    // A filter with every bit set except the object bits must let no number through, Kind::None
    // included.
    EXPECT_FALSE(category.passes(~ORXFilterBit::kObjectBits)) << number;
  }
}

}  // namespace
