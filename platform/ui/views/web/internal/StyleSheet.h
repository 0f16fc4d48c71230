#pragma once
// The web view's style sheets: declarations ("color: red; margin: 0 1em"),
// the rules of "<style>" elements and style attributes, and the matching of
// their selectors (type, class, id and the descendant combinator) against an
// element and its ancestors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Color.h"
#include "platform/graphics/Text.h"

namespace platform::web {

inline Color rgb8(int red, int green, int blue, int alpha = 255) {
  return Color{static_cast<float>(red) / 255, static_cast<float>(green) / 255, static_cast<float>(blue) / 255,
               static_cast<float>(alpha) / 255};
}

struct Length {
  enum class Unit { Px, Em, Percent };
  double value = 0;
  Unit unit = Unit::Px;
  double resolve(double fontSize, double base) const {
    switch (unit) {
      case Unit::Px: return value;
      case Unit::Em: return value * fontSize;
      case Unit::Percent: return value / 100 * base;
    }
    return value;
  }
};

struct Declarations {
  std::optional<Color> color;
  std::optional<Color> background;
  std::optional<Length> fontSize;
  std::optional<double> fontSizeFactor;  // "smaller", "larger"
  std::optional<std::string> fontFamily;
  std::optional<bool> bold, italic, underline;
  std::optional<TextAlignment> align;
  std::optional<Length> margin[4];  // top, right, bottom, left

  void apply(const Declarations& o) {
    auto take = [](auto& mine, const auto& theirs) {
      if (theirs) mine = theirs;
    };
    take(color, o.color);
    take(background, o.background);
    if (o.fontSize || o.fontSizeFactor) {
      fontSize = o.fontSize;
      fontSizeFactor = o.fontSizeFactor;
    }
    take(fontFamily, o.fontFamily);
    take(bold, o.bold);
    take(italic, o.italic);
    take(underline, o.underline);
    take(align, o.align);
    for (int i = 0; i < 4; ++i) take(margin[i], o.margin[i]);
  }
};

struct Compound {
  std::string tag;  // empty: any
  std::string id;
  std::vector<std::string> classes;
};

struct Rule {
  std::vector<Compound> selector;  // ancestors first, the element last
  int specificity = 0;
  size_t order = 0;
  Declarations declarations;
};

struct ElementInfo {
  std::string tag;
  std::string id;
  std::vector<std::string> classes;
};

/// A colour: "#rgb", "#rrggbb", "rgb()", "rgba()", "transparent" or one of the common names.
std::optional<Color> parseColor(std::string_view text);
/// A length in px, pt, em, rem or %; "auto" and "0" are zero.
std::optional<Length> parseLength(std::string_view text);
/// The parts of a list between separators, trimmed, empty ones left out.
std::vector<std::string> splitList(std::string_view text, char separator);
/// The declarations of a style attribute or a rule's block; what the view does
/// not know is ignored.
Declarations parseDeclarations(std::string_view text);
/// Reads the rules of a style sheet into `rules` (numbered on from its size);
/// what does not parse is skipped.
void parseStyleSheet(std::string_view css, std::vector<Rule>& rules);
/// Whether the rule applies to the last element of `chain` (its ancestors before it).
bool matches(const Rule& rule, const std::vector<ElementInfo>& chain);

}  // namespace platform::web
