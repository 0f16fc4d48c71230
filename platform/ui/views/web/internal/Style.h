#pragma once
// The style of an element: what it inherits from its parent, its element's
// defaults (headings, lists, pre, links, ...), then the page's rules in order
// of specificity and its style attribute.

#include <libxml/tree.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/Color.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/web/internal/StyleSheet.h"

namespace platform::web {

constexpr double kDefaultFontSize = 16;

struct Style {
  // Inherited.
  Color color = Color::black();
  std::string family = "System";
  double fontSize = kDefaultFontSize;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool pre = false;
  TextAlignment align = TextAlignment::Left;
  // The element's own (an inline element's background goes with its text).
  std::optional<Color> background;
  std::optional<Color> inlineBackground;
  double margin[4] = {0, 0, 0, 0};

  Style inherited() const {
    Style s = *this;
    if (background) s.inlineBackground.reset();
    s.background.reset();
    for (double& m : s.margin) m = 0;
    return s;
  }
  // The attributes of the element's text, made once its style is known.
  TextAttributes attributes;
  void settle();
};

/// Elements whose content is not shown (head, script, forms' controls, media, ...).
bool isSkipped(const std::string& tag);
/// Elements laid out as blocks of their own (tables aside).
bool isBlock(const std::string& tag);

/// The style of `node` (named `tag`, in lower case) under its parent's; `chain`
/// is the element and its ancestors (for the rules' selectors), `width` the
/// column's (for margins in %).
Style computeStyle(const xmlNode* node, const std::string& tag, const Style& parent, const std::vector<Rule>& rules,
                   const std::vector<ElementInfo>& chain, double width);

}  // namespace platform::web
