/*
 * Turns CSS text into rules and decides which elements a rule applies to. parseStyleSheet strips
 * comments, cuts the text into blocks, and passes each block's body to parseDeclarations and its
 * selectors to parseSelector; parseColor, parseLength and fontFamily read single values. A
 * selector or declaration that can't be read is dropped on its own, while an unclosed comment or
 * block ends the reading. The rules gathered carry their specificity and order, and matches tests
 * one of them against an element and its ancestors.
 */
#include "platform/ui/views/web/internal/StyleSheet.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "platform/graphics/Font.h"
#include "platform/text/Unicode.h"
#include "platform/ui/views/web/internal/Markup.h"

namespace platform::web {

// Reads #rgb, #rrggbb, comma-separated rgb() and rgba(), "transparent" and the names in the table,
// in any letter case; other text gives nullopt.
std::optional<Color> parseColor(std::string_view text) {
  std::string v = asciiLowercase(trim(text, kHTMLSpace));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (!v.empty() && v[0] == '#') {
    std::string h = v.substr(1);
    if (!std::all_of(h.begin(), h.end(), [&](char c) { return hex(c) >= 0; })) return std::nullopt;
    // A short digit stands for itself doubled: 8 gives 8 * 17 = 136, the same as 88 in the long
    // form.
    if (h.size() == 3) return rgb8(hex(h[0]) * 17, hex(h[1]) * 17, hex(h[2]) * 17);
    if (h.size() == 6) return rgb8(hex(h[0]) * 16 + hex(h[1]), hex(h[2]) * 16 + hex(h[3]), hex(h[4]) * 16 + hex(h[5]));
    return std::nullopt;
  }
  if (v.starts_with("rgb(") || v.starts_with("rgba(")) {
    size_t open = v.find('('), close = v.find(')');
    if (close == std::string::npos || close < open) return std::nullopt;
    std::string inner = v.substr(open + 1, close - open - 1);
    // The fourth slot starts at 1, so a colour given without alpha comes out opaque.
    double c[4] = {0, 0, 0, 1};
    int n = 0;
    size_t start = 0;
    // Running up to and including inner.size() closes the last part, which has no comma after it.
    // The n < 4 test keeps the writes inside c.
    for (size_t i = 0; i <= inner.size() && n < 4; ++i) {
      if (i < inner.size() && inner[i] != ',') continue;
      std::string part(trim(std::string_view(inner).substr(start, i - start), kHTMLSpace));
      start = i + 1;
      if (part.empty()) return std::nullopt;
      bool percent = part.back() == '%';
      if (percent) part.pop_back();
      char* end = nullptr;
      double value = std::strtod(part.c_str(), &end);
      // The number has to fill the whole part, so "12px" and the space-separated "1 2 3" are
      // refused, as are infinities and NaN.
      if (end != part.c_str() + part.size() || !std::isfinite(value)) return std::nullopt;
      // A channel of 50% becomes 127.5, which channel() later cuts to 127.
      if (n < 3) value = percent ? value / 100 * 255 : value;
      c[n++] = value;
    }
    if (n < 3) return std::nullopt;
    // Clamping before the cast gives 255 for 300 and 0 for -5, and keeps the cast away from values
    // an int can't hold.
    auto channel = [](double x) { return static_cast<int>(std::clamp(x, 0.0, 255.0)); };
    return rgb8(channel(c[0]), channel(c[1]), channel(c[2]), channel(std::clamp(c[3], 0.0, 1.0) * 255));
  }
  static const std::unordered_map<std::string, uint32_t> names = {
      {"black", 0x000000},      {"silver", 0xc0c0c0},   {"gray", 0x808080},      {"grey", 0x808080},
      {"white", 0xffffff},      {"maroon", 0x800000},   {"red", 0xff0000},       {"purple", 0x800080},
      {"fuchsia", 0xff00ff},    {"green", 0x008000},    {"lime", 0x00ff00},      {"olive", 0x808000},
      {"yellow", 0xffff00},     {"navy", 0x000080},     {"blue", 0x0000ff},      {"teal", 0x008080},
      {"aqua", 0x00ffff},       {"orange", 0xffa500},   {"lightgray", 0xd3d3d3}, {"lightgrey", 0xd3d3d3},
      {"darkgray", 0xa9a9a9},   {"darkgrey", 0xa9a9a9}, {"darkgreen", 0x006400}, {"darkred", 0x8b0000},
      {"darkblue", 0x00008b},   {"brown", 0xa52a2a},    {"pink", 0xffc0cb},      {"beige", 0xf5f5dc},
      {"whitesmoke", 0xf5f5f5}, {"gold", 0xffd700},     {"crimson", 0xdc143c},   {"steelblue", 0x4682b4},
  };
  if (v == "transparent") return Color::clear();
  auto it = names.find(v);
  if (it == names.end()) return std::nullopt;
  // The table packs red, green and blue into one number: orange, 0xffa500, splits into 255, 165
  // and 0.
  return rgb8((it->second >> 16) & 0xff, (it->second >> 8) & 0xff, it->second & 0xff);
}

std::optional<Length> parseLength(std::string_view text) {
  std::string v = asciiLowercase(trim(text, kHTMLSpace));
  // "auto" counts as zero pixels, so "margin: 0 auto" has only readable parts and
  // parseDeclarations keeps it.
  if (v == "auto" || v == "0") return Length{0, Length::Unit::Px};
  char* end = nullptr;
  double value = std::strtod(v.c_str(), &end);
  // When strtod reads no number it leaves end at the start of the text; without this test "px"
  // would pass as a length of 0.
  if (end == v.c_str() || !std::isfinite(value)) return std::nullopt;
  std::string unit(trim(std::string_view(end), kHTMLSpace));
  if (unit.empty() || unit == "px") return Length{value, Length::Unit::Px};
  // A point is 4/3 of a pixel, so 12pt becomes 16px.
  if (unit == "pt") return Length{value * 4 / 3, Length::Unit::Px};
  if (unit == "em" || unit == "rem") return Length{value, Length::Unit::Em};
  if (unit == "%") return Length{value, Length::Unit::Percent};
  return std::nullopt;
}

// Parts come back trimmed and empty ones are left out, so "a; ;b" split at ';' gives two parts and
// an empty text gives none. Splitting at a space therefore copes with runs of spaces.
std::vector<std::string> splitList(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator) continue;
    std::string_view part = trim(text.substr(start, i - start), kHTMLSpace);
    if (!part.empty()) out.emplace_back(part);
    start = i + 1;
  }
  return out;
}

namespace {

// The family name platform/graphics knows for the first family of the list it maps.
std::optional<std::string> fontFamily(std::string_view list) {
  // Families are tried in the order written. Generic names map to fixed families, others count
  // only if Font finds them, and nullopt means that none of the list could be used.
  for (std::string family : splitList(list, ',')) {
    if (family.size() >= 2 && (family.front() == '"' || family.front() == '\''))
      family = family.substr(1, family.size() - 2);
    std::string lower = asciiLowercase(family);
    if (lower == "monospace") return "Menlo";
    if (lower == "sans-serif" || lower == "serif" || lower == "system-ui") return "System";
    if (Font::fontWithName(family, 12)) return family;
  }
  return std::nullopt;
}

}  // namespace

// Declarations are applied in text order to one result, so a later one overwrites the same field.
// Parts without a colon and unknown properties change nothing.
Declarations parseDeclarations(std::string_view text) {
  Declarations d;
  for (const std::string& declaration : splitList(text, ';')) {
    size_t colon = declaration.find(':');
    if (colon == std::string::npos) continue;
    std::string property = asciiLowercase(trim(std::string_view(declaration).substr(0, colon), kHTMLSpace));
    std::string value(trim(std::string_view(declaration).substr(colon + 1), kHTMLSpace));
    // Everything from the '!' on is cut off, so "red !important" reads as "red" and carries no
    // extra rank.
    if (size_t bang = value.find('!'); bang != std::string::npos)
      value = std::string(trim(value.substr(0, bang), kHTMLSpace));
    std::string lower = asciiLowercase(value);
    if (property == "color") {
      d.color = parseColor(value);
    } else if (property == "background-color" || property == "background") {
      // A value that is not a plain colour leaves an earlier background in place.
      if (auto c = parseColor(value)) d.background = c;
    } else if (property == "font-size") {
      static const std::unordered_map<std::string, double> keywords = {
          {"xx-small", 9}, {"x-small", 10}, {"small", 13},   {"medium", 16},
          {"large", 18},   {"x-large", 24}, {"xx-large", 32}};
      // Size keywords become pixels, the relative words go to the separate factor field, and a
      // length must be above zero to be taken.
      if (auto k = keywords.find(lower); k != keywords.end())
        d.fontSize = Length{k->second, Length::Unit::Px};
      else if (lower == "smaller")
        d.fontSizeFactor = 0.83;
      else if (lower == "larger")
        d.fontSizeFactor = 1.2;
      else if (auto l = parseLength(value); l && l->value > 0)
        d.fontSize = l;
    } else if (property == "font-family") {
      d.fontFamily = fontFamily(value);
    } else if (property == "font-weight") {
      char* end = nullptr;
      double w = std::strtod(lower.c_str(), &end);
      // The test on end keeps other words out: strtod gives 0 for them, which would otherwise pass
      // as a light weight. 600 is the first bold number.
      if (lower == "bold" || lower == "bolder" || (end != lower.c_str() && w >= 600))
        d.bold = true;
      else if (lower == "normal" || lower == "lighter" || (end != lower.c_str() && w < 600))
        d.bold = false;
    } else if (property == "font-style") {
      if (lower == "italic" || lower == "oblique") d.italic = true;
      if (lower == "normal") d.italic = false;
    } else if (property == "text-align") {
      if (lower == "left" || lower == "start" || lower == "justify") d.align = TextAlignment::Left;
      if (lower == "center") d.align = TextAlignment::Center;
      if (lower == "right" || lower == "end") d.align = TextAlignment::Right;
    } else if (property == "text-decoration" || property == "text-decoration-line") {
      // Searching within the value also catches "underline dotted", while "none" must be the whole
      // value.
      if (lower.find("underline") != std::string::npos)
        d.underline = true;
      else if (lower == "none")
        d.underline = false;
    } else if (property == "margin") {
      std::vector<std::string> parts = splitList(value, ' ');
      std::vector<Length> lengths;
      for (const auto& p : parts)
        if (auto l = parseLength(p)) lengths.push_back(*l);
      // One unreadable part, or more than four, drops the whole margin declaration instead of
      // setting some of the sides.
      if (lengths.size() != parts.size() || lengths.empty() || lengths.size() > 4) continue;
      // The row is chosen by the number of lengths, the column by side: top, right, bottom, left.
      // With "1em 2em" the second row gives 1em, 2em, 1em, 2em.
      static const int pick[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 2, 1}, {0, 1, 2, 3}};
      for (int i = 0; i < 4; ++i) d.margin[i] = lengths[static_cast<size_t>(pick[lengths.size() - 1][i])];
    } else if (property.starts_with("margin-")) {
      static const std::unordered_map<std::string, int> sides = {
          {"margin-top", 0}, {"margin-right", 1}, {"margin-bottom", 2}, {"margin-left", 3}};
      if (auto s = sides.find(property); s != sides.end())
        if (auto l = parseLength(value)) d.margin[s->second] = l;
    }
  }
  return d;
}

namespace {

// Bytes from 0x80 up are accepted, so names with UTF-8 letters stay in one piece. The cast is
// needed because char may be signed.
bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Reads an optional tag or '*', then any run of .class and #id parts. For '*' the tag stays empty,
// which matches() takes as any tag.
std::optional<Compound> parseCompound(std::string_view s) {
  Compound c;
  size_t i = 0;
  auto ident = [&] {
    size_t start = i;
    while (i < s.size() && identChar(s[i])) ++i;
    return std::string(s.substr(start, i - start));
  };
  if (i < s.size() && s[i] == '*') {
    ++i;
  } else if (i < s.size() && identChar(s[i])) {
    c.tag = asciiLowercase(ident());
  }
  while (i < s.size()) {
    char kind = s[i++];
    std::string id = ident();
    // A marker must be followed by a name, so a lone ">" fails here, while "a:hover" fails below
    // on its unknown marker. Either way parseSelector gives up the whole selector rather than
    // match too much.
    if (id.empty()) return std::nullopt;
    if (kind == '.')
      c.classes.push_back(id);
    else if (kind == '#' && c.id.empty())
      c.id = id;
    else
      return std::nullopt;
  }
  return c;
}

std::optional<Rule> parseSelector(std::string_view text) {
  Rule rule;
  for (const std::string& part : splitList(text, ' ')) {
    // Tabs and line breaks separate compounds too.
    for (const std::string& piece : splitList(collapse(part), ' ')) {
      auto c = parseCompound(piece);
      if (!c) return std::nullopt;
      // Ids weigh 10000, classes 100 and tags 1, summed over all compounds: "div.note #x" gives 1
      // + 100 + 10000 = 10101.
      rule.specificity +=
          (c->id.empty() ? 0 : 10000) + static_cast<int>(c->classes.size()) * 100 + (c->tag.empty() ? 0 : 1);
      rule.selector.push_back(std::move(*c));
    }
  }
  // matches() calls selector.back(), so a rule must have at least one compound.
  if (rule.selector.empty()) return std::nullopt;
  return rule;
}

}  // namespace

// Appends to rules and leaves those already there, so several sheets can be read into one vector
// one after another.
void parseStyleSheet(std::string_view css, std::vector<Rule>& rules) {
  std::string text;
  for (size_t i = 0; i < css.size(); ++i) {
    if (css.substr(i, 2) == "/*") {
      size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // This is the comment's closing '/'; the loop's ++i steps past it. The space added keeps the
      // words on either side apart.
      i = end + 1;
      text += ' ';
    } else {
      text += css[i];
    }
  }
  size_t pos = 0;
  // The end of the block opened at `open` (its "}"), or npos.
  auto blockEnd = [&](size_t open) {
    int depth = 0;
    for (size_t i = open; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) return i;
    }
    return std::string::npos;
  };
  while (pos < text.size()) {
    size_t open = text.find('{', pos);
    size_t semicolon = text.find(';', pos);
    std::string_view prelude = trim(
        std::string_view(text).substr(pos, open == std::string::npos ? std::string::npos : open - pos), kHTMLSpace);
    // An at-rule whose semicolon comes before any brace has no block. As npos is the largest
    // size_t, this also holds when no brace follows at all.
    if (!prelude.empty() && prelude[0] == '@' && semicolon != std::string::npos && semicolon < open) {
      pos = semicolon + 1;  // @import, @charset: nothing to read
      continue;
    }
    if (open == std::string::npos) break;
    size_t close = blockEnd(open);
    if (close == std::string::npos) break;
    if (!prelude.empty() && prelude[0] != '@') {
      Declarations d = parseDeclarations(std::string_view(text).substr(open + 1, close - open - 1));
      // Each selector of the list becomes a rule with its own copy of the declarations, and one
      // that can't be read is skipped without losing the others.
      for (const std::string& selector : splitList(prelude, ',')) {
        auto rule = parseSelector(selector);
        if (!rule) continue;
        rule->declarations = d;
        // The order is the rule's index in the vector, so it keeps rising across sheets read into
        // the same one.
        rule->order = rules.size();
        rules.push_back(std::move(*rule));
      }
    }
    pos = close + 1;
  }
}

namespace {

bool matches(const Compound& c, const ElementInfo& e) {
  if (!c.tag.empty() && c.tag != e.tag) return false;
  if (!c.id.empty() && c.id != e.id) return false;
  for (const std::string& cls : c.classes)
    if (std::find(e.classes.begin(), e.classes.end(), cls) == e.classes.end()) return false;
  return true;
}

}  // namespace

// The chain runs from the outermost ancestor to the element itself, which the last compound must
// match. The other compounds may match ancestors at any distance, in order.
bool matches(const Rule& rule, const std::vector<ElementInfo>& chain) {
  if (chain.empty() || !matches(rule.selector.back(), chain.back())) return false;
  size_t at = chain.size() - 1;
  // The search for each compound goes on outward from the last match, so no ancestor serves twice.
  // For "ul a" against html, ul, li, a, the a matches at 3, li is passed over at 2 and ul matches
  // at 1. Taking the nearest match is enough, since it leaves the most ancestors for the rest.
  for (size_t k = rule.selector.size() - 1; k-- > 0;) {
    bool found = false;
    while (at-- > 0) {
      if (matches(rule.selector[k], chain[at])) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}
}  // namespace platform::web
