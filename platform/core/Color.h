#pragma once
// A colour as red, green, blue and alpha components on the 0-1 scale; a grey
// made from a white level keeps that it is grey, and a pattern colour paints
// an image tiled (drawn by platform_graphics).

#include <memory>
#include <string>

namespace platform {

class Image;

struct Color {
  /// How the colour was made: from red, green and blue, from a white level
  /// (the three components are then equal), or from a pattern image.
  enum class Space : unsigned char { RGB, White, Pattern };

  float red = 0;
  float green = 0;
  float blue = 0;
  float alpha = 1;
  Space space = Space::RGB;
  /// The tiled image of a pattern colour (Space::Pattern), at its own scale.
  std::shared_ptr<const Image> patternImage{};

  static Color black() { return {0, 0, 0, 1}; }
  static Color white() { return {1, 1, 1, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  static Color withWhite(float white, float alpha) { return {white, white, white, alpha, Space::White}; }
  /// The image repeated from the origin of the user space it is drawn in.
  static Color withPatternImage(std::shared_ptr<const Image> image) {
    return {0, 0, 0, 1, Space::Pattern, std::move(image)};
  }

  /// The white level of a grey colour (the average of red, green and blue for others).
  float whiteLevel() const { return space == Space::White ? red : (red + green + blue) / 3; }
  /// The same colour with another alpha (a pattern's image is drawn with it).
  Color withAlphaComponent(float a) const {
    Color c = *this;
    c.alpha = a;
    return c;
  }

  /// "RGBA 1 0.5 0 1": red, green, blue and alpha; "W 0.1 0.6" for a grey,
  /// "PATTERN" for a pattern.
  std::string description() const;

  friend bool operator==(const Color&, const Color&) = default;
};

}  // namespace platform
