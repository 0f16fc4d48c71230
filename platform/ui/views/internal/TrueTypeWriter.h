#pragma once
// Internal to the views: writes a TrueType font file from outlines, so that
// glyphs drawn in code can be registered as a font (IconFont.h) and set by
// the text machinery like any installed font.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::views_internal {

/// One closed outline in font units (y up), of points on the curve only
/// (straight edges). Filled by the non-zero winding rule: outlines that wind
/// the other way cut holes.
struct GlyphContour {
  struct Point {
    int x = 0;
    int y = 0;
  };
  std::vector<Point> points;
};

struct GlyphOutline {
  char32_t codePoint = 0;  ///< 0: mapped by the cmap ranges only (see below)
  int advanceWidth = 0;
  std::vector<GlyphContour> contours;
};

struct FontDescription {
  std::string familyName;
  int unitsPerEm = 1024;
  int ascender = 896;
  int descender = -128;  ///< negative: below the baseline
  /// Glyph 0 (.notdef) first; each later glyph answers its code point.
  std::vector<GlyphOutline> glyphs;
  /// Code points from `fallbackFirst` to `fallbackLast` that no glyph
  /// answers are mapped to glyph `fallbackGlyph` (a visible placeholder).
  char32_t fallbackFirst = 0;
  char32_t fallbackLast = 0;
  uint16_t fallbackGlyph = 0;
};

/// The bytes of a TrueType file (head, hhea, maxp, OS/2, hmtx, cmap, loca,
/// glyf, name, post). Code points must lie in the Basic Multilingual Plane.
std::vector<uint8_t> writeTrueTypeFont(const FontDescription& font);

}  // namespace platform::views_internal
