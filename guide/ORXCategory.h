#pragma once
// An object's category number and what the screens make of it: the kind of
// object (a trip, a cabin, another place), the filter switch that lets it
// through, and the glyph that lists and the map's panel show for it.
//
//   const ORXCategory category = ORXCategory::of(object.category());
//   if (category.isTrip()) ...                       // 1 to 6
//   if (category.passes(dialog->filterFlags())) ...  // its switch is on
//   label = IconFont::character(category.glyph());
//
// The numbers: 1 to 6 are trips, 22 and 1000 up are cabins, 0 and the other
// numbers are places; a negative number is none of them and no filter word
// lets it through. An object without a number counts as 0.

#include <optional>

#include "platform/core/Color.h"

/// The bits of the filter word, one for each switch of the category filter.
/// 2 and 512 have no switch, so no word the switches make holds them;
/// nothing uses 1024.
struct ORXFilterBit {
  enum Bit : unsigned long {
    kCabins = 1,
    kOtherPlaces = 2,
    kSummerTrails = 4,
    kWinterTrails = 8,
    kHikingTrips = 16,
    kCyclingTrips = 32,
    kClimbingTrips = 64,
    kSkiingTrips = 128,
    kPaddlingTrips = 256,
    kCategoryFiveTrips = 512,
    kCompass = 2048,
  };
  /// The bits that choose objects (the rest choose map overlays and tools).
  static constexpr unsigned long kObjectBits = kCabins | kOtherPlaces | kHikingTrips | kCyclingTrips | kClimbingTrips |
                                               kSkiingTrips | kPaddlingTrips | kCategoryFiveTrips;
};

class ORXCategory {
 public:
  enum class Kind { None, Place, Trip, Cabin };

  constexpr explicit ORXCategory(long number) : number_(number) {}
  /// An object's category; one without a number is 0, a place.
  static constexpr ORXCategory of(std::optional<long> number) { return ORXCategory(number.value_or(0)); }

  constexpr long number() const { return number_; }
  constexpr Kind kind() const {
    if (number_ < 0) return Kind::None;
    if (number_ >= 1 && number_ <= 6) return Kind::Trip;
    if (number_ == 22 || number_ >= 1000) return Kind::Cabin;
    return Kind::Place;
  }
  constexpr bool isTrip() const { return kind() == Kind::Trip; }
  constexpr bool isCabin() const { return kind() == Kind::Cabin; }
  /// Numbers up to 6 (0 and the negative ones too) are presented as trips:
  /// described with their length, their page under "tur/"; the others under
  /// "hytte/", by their category's name alone.
  constexpr bool isPresentedAsTrip() const { return number_ <= 6; }

  /// The switch's bit that lets objects of the category through; 0 for a
  /// negative number, which nothing lets through.
  constexpr unsigned long filterBit() const {
    switch (number_) {
      case 0: return ORXFilterBit::kOtherPlaces;
      case 1: return ORXFilterBit::kHikingTrips;
      case 2: return ORXFilterBit::kSkiingTrips;
      case 3: return ORXFilterBit::kCyclingTrips;
      case 4: return ORXFilterBit::kPaddlingTrips;
      case 5: return ORXFilterBit::kCategoryFiveTrips;
      case 6: return ORXFilterBit::kClimbingTrips;
      default: break;
    }
    switch (kind()) {
      case Kind::None: return 0;
      case Kind::Cabin: return ORXFilterBit::kCabins;
      default: return ORXFilterBit::kOtherPlaces;
    }
  }
  /// Whether the filter word lets objects of the category through.
  constexpr bool passes(unsigned long filter) const { return (filterBit() & filter) != 0; }

  /// The glyph of the icon font that stands for the category; 0 for none
  /// (cabin 22 and places other than 0 have none).
  constexpr char32_t glyph() const {
    switch (number_) {
      case 0: return 0xE62B;
      case 1: return 0xE606;
      case 2: return 0xE607;
      case 3: return 0xE608;
      case 4: return 0xE609;
      case 5: return 0xE60B;
      case 6: return 0xE60A;
      case 1000:
      case 1003:
      case 1004:
      case 1007: return 0xE600;
      case 1001:
      case 1005: return 0xE601;
      case 1002:
      case 1006: return 0xE602;
      case 1008:
      case 1010: return 0xE604;
      case 1009:
      case 1011: return 0xE605;
      default: return 0;
    }
  }
  /// The glyph's size in points: most cabins' glyphs a little smaller.
  constexpr double glyphSize() const { return (number_ >= 1000 && number_ <= 1008) || number_ == 1010 ? 15.5 : 17; }
  /// The glyph's colour: a cabin numbered from 1000 by its number, anything
  /// else by the object's difficulty; clear where neither says.
  platform::Color glyphColor(std::optional<long> difficulty) const;

  constexpr bool operator==(const ORXCategory&) const = default;

 private:
  long number_;
};
