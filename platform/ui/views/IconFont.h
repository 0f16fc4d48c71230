#pragma once
// The application's icon font "DOvuViviri": single private-use characters
// (U+E600 to U+E638) that screens set as attributed titles and label texts,
// drawn from our own vector glyphs (the table in IconFont.cpp lists each
// code point, its picture and where it is used).
//
//   label->setAttributedText(AttributedString(IconFont::character(0xE626),
//                                             {.font = IconFont::font(20), .color = anorak}));
//
// The build draws the glyphs into a font file, "DOvuViviri.ttf" (makeFontFile(),
// written by make-icon-font.cpp), which the application's bundle carries. It
// is registered under the family name "DOvuViviri" once per process, when the
// first view is made (or by registerFont()); from then on
// Font::fontWithName("DOvuViviri", size) finds it and every text drawing in
// that font shows the glyphs. A private-use code point the set lacks draws a
// crossed box, and labels log it once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"

namespace platform {

class IconFont {
 public:
  static constexpr std::string_view kFamilyName = "DOvuViviri";
  /// The font file's name in the bundle.
  static constexpr std::string_view kFileName = "DOvuViviri.ttf";
  /// The environment variable naming a font file to use instead of the
  /// bundle's: for tests and build tools, which run without the bundle.
  static constexpr const char* kFileVariable = "YS_ICON_FONT";

  /// Makes the font available (the first call; later ones do nothing): the
  /// file named by YS_ICON_FONT when set, else the main bundle's
  /// "DOvuViviri.ttf". Thread-safe. False when the font could not be
  /// registered (logged).
  static bool registerFont();
  /// The icon font at the size (registered first).
  static Font font(double size);
  /// The UTF-8 text of one code point ("" for one that is not a character).
  static std::string character(char32_t codePoint);

  /// Code points with a glyph of their own, ascending.
  static std::vector<char32_t> codePoints();
  static bool hasGlyph(char32_t codePoint);
  /// The glyph's picture in a few words ("search", "back").
  static std::string_view glyphName(char32_t codePoint);
  /// The font file's bytes, drawn from the glyphs: what the build writes as
  /// "DOvuViviri.ttf".
  static std::vector<uint8_t> makeFontFile();

  /// Logs, once per code point for the process, the private-use characters
  /// set in the icon font that the set has no glyph for (they show the
  /// placeholder). Labels call it for what they draw.
  static void noteMissingGlyphs(const AttributedString& text);
};

}  // namespace platform
