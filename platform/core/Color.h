#pragma once
// A colour as red, green, blue and alpha components on the 0-1 scale.

#include <string>

namespace platform {

struct Color {
  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 1;

  static constexpr Color black() { return {0, 0, 0, 1}; }
  static constexpr Color white() { return {1, 1, 1, 1}; }

  /// "RGBA 1 0.5 0 1": red, green, blue and alpha.
  std::string description() const;

  friend constexpr bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
