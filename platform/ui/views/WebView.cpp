/*
 * Turns HTML into a scrollable page whose links can be tapped; scripts are not run. WebView::start
 * picks where the bytes come from, Loader::parse builds the libxml tree, and survey collects its
 * title, base address, style rules and pictures. Layouter then walks the tree for one width and
 * leaves boxes without a vertical position plus a list of steps. Page::advance runs those steps as
 * far down as drawing, scrolling or a tap needs. Page is the state that loader, layouter and view
 * share; showPage ignores a page unless a loader is still in place.
 */
#include "platform/ui/views/WebView.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/core/Log.h"
#include "platform/crypto/Base64.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Text.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLConnection.h"
#include "platform/net/URLError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/text/Unicode.h"
#include "platform/ui/WebViewObservers.h"
#include "platform/ui/views/GestureRecognizer.h"

namespace platform {

namespace {

// Elements nested deeper than this are not laid out (their text is dropped).
constexpr int kMaxDepth = 160;
// The size the root starts from: an h1 under it comes to 32 and a top-level "pre" to 13.
// guessedHeight also falls back on it for a box without text runs.
constexpr double kDefaultFontSize = 16;
// Added to a list's own left margin, so with default margins the text of a list inside a list item
// starts 80 to the right.
constexpr double kListIndent = 40;

// Channels come in as 0 to 255 and go out as 0 to 1, so 51 becomes 0.2. Nothing is clamped here;
// parseColor does that before it calls.
Color rgb8(int red, int green, int blue, int alpha = 255) {
  return Color{static_cast<float>(red) / 255, static_cast<float>(green) / 255, static_cast<float>(blue) / 255,
               static_cast<float>(alpha) / 255};
}

const Color kLinkColor = rgb8(0, 0, 238);

// A no-break space in UTF-8 is two bytes that match none of these, so it survives trimming and
// collapsing.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result points into the argument and owns nothing. Given a temporary string, it must be
// copied within the same expression, as parseDeclarations does.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string collapse(std::string_view s) {
  std::string out;
  // Starting as if a space had just been written swallows leading white space; one left at the end
  // is popped after the loop. " a \n b " becomes "a b".
  bool space = true;
  for (char c : s) {
    if (isSpace(c)) {
      if (!space) out += ' ';
      space = true;
    } else {
      out += c;
      space = false;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// libxml may leave a node's name null; an empty view then compares unequal to the tags tested
// here. The view is valid as long as the tree is.
std::string_view name(const xmlNode* node) { return node->name ? reinterpret_cast<const char*>(node->name) : ""; }

// xmlGetProp hands over an allocated copy, which has to go back through xmlFree. Nothing means the
// attribute is absent, while an attribute present but empty gives an empty string; computeStyle
// and linkElement rely on that difference for "href".
std::optional<std::string> attribute(const xmlNode* node, const char* attr) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(attr));
  if (!value) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return s;
}

// Joins the text of the node and its descendants. This buffer too belongs to the caller and is
// freed once copied.
std::string textContent(const xmlNode* node) {
  xmlChar* value = xmlNodeGetContent(node);
  if (!value) return {};
  std::string s(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return s;
}

// Percent-decoding into bytes (anything not a valid escape stays as it is).
std::string percentDecoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist, so the percent sign in "100%" or "%4" is copied as it stands. "%41"
    // gives 4 * 16 + 1 = 65, the letter A, and i then skips the two digits.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct DataURL {
  std::string mimeType;
  std::string charset;
  Data bytes;
};

// "data:[type][;charset=..][;base64],payload"; nothing when malformed.
std::optional<DataURL> decodeDataURL(std::string_view text) {
  text = trim(text);
  if (text.size() < 5 || asciiLowercase(text.substr(0, 5)) != "data:") return std::nullopt;
  text.remove_prefix(5);
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Lower case for the header alone: the payload keeps its case, which carries data in base64.
  std::string header = asciiLowercase(text.substr(0, comma));
  std::string_view payload = text.substr(comma + 1);
  DataURL out;
  bool base64 = false;
  size_t start = 0;
  // Runs one past the end so that the last part is handled like those closed by ";". The test for
  // start 0 marks the first part as the type: ";base64" yields an empty type at i = 0, then
  // "base64" from position 1, and the type falls back to text/plain.
  for (size_t i = 0; i <= header.size(); ++i) {
    if (i < header.size() && header[i] != ';') continue;
    std::string part(trim(std::string_view(header).substr(start, i - start)));
    if (start == 0)
      out.mimeType = part;
    else if (part == "base64")
      base64 = true;
    else if (part.starts_with("charset="))
      out.charset = part.substr(8);
    start = i + 1;
  }
  if (out.mimeType.empty()) out.mimeType = "text/plain";
  // Escapes are undone before base64 is, so a "%2B" in the payload reaches the base64 decoder as
  // "+".
  std::string decoded = percentDecoded(payload);
  if (base64) {
    auto bytes = base64Decode(decoded, Base64DecodingOptions{.ignoreUnknownCharacters = true});
    if (!bytes) return std::nullopt;
    out.bytes = std::move(*bytes);
  } else {
    out.bytes = Data::fromString(decoded);
  }
  return out;
}

// The file a "file:" URL names when it lies inside the temporary directory
// (symbolic links and ".." resolved first); nothing otherwise.
std::optional<std::string> temporaryFilePath(const URL& url) {
  // A host other than localhost would name a file on another machine.
  if (!url.host().empty() && url.host() != "localhost") return std::nullopt;
  std::string path = url.path();
  char resolved[PATH_MAX];
  char tmp[PATH_MAX];
  // A file that does not exist fails here too, so start reports it the same way as one outside the
  // directory.
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  // The directory is resolved as well, since it may itself be reached through a symbolic link; a
  // resolved file path would then not begin with the unresolved one.
  if (!::realpath(Sandbox::temporaryDirectory().c_str(), tmp)) return std::nullopt;
  // The closing slash keeps a neighbour with a longer name out: with "/tmp" as the directory,
  // "/tmp2/a" does not start with "/tmp/".
  std::string inside = std::string(tmp) + "/";
  std::string file = resolved;
  if (!file.starts_with(inside) || FileManager::isDirectory(file)) return std::nullopt;
  return file;
}

std::string schemeOf(const URL& url) { return asciiLowercase(url.scheme()); }

bool isHTTP(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// --- Styles ------------------------------------------------------------------

struct Length {
  enum class Unit { Px, Em, Percent };
  double value = 0;
  Unit unit = Unit::Px;
  // An em counts in font sizes and a percentage in `base`: 1.5em at size 20 is 30, and 50% of a
  // base of 300 is 150. The caller chooses what the base is.
  double resolve(double fontSize, double base) const {
    switch (unit) {
      case Unit::Px: return value;
      case Unit::Em: return value * fontSize;
      case Unit::Percent: return value / 100 * base;
    }
    return value;
  }
};

// What one rule or one style attribute says. An empty optional means the property was not
// mentioned, which is what lets several of these be laid over one another.
struct Declarations {
  std::optional<Color> color;
  std::optional<Color> background;
  std::optional<Length> fontSize;
  std::optional<double> fontSizeFactor;  // "smaller", "larger"
  std::optional<std::string> fontFamily;
  std::optional<bool> bold, italic, underline;
  std::optional<TextAlignment> align;
  std::optional<Length> margin[4];  // top, right, bottom, left

  // Set properties of `o` replace those here and unset ones leave them alone. The order of calls
  // is therefore the order of precedence: the last one applied wins.
  void apply(const Declarations& o) {
    auto take = [](auto& mine, const auto& theirs) {
      if (theirs) mine = theirs;
    };
    take(color, o.color);
    take(background, o.background);
    // The two ways to give a size replace each other as a pair. Otherwise a "larger" from a weak
    // rule would outlive a stronger rule's 12px, because computeStyle applies the factor after the
    // size.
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

// Lowercasing comes first, so the tests below see "#FFF" as "#fff" and "RGB(" as "rgb(". Text that
// is no color known here gives nothing.
std::optional<Color> parseColor(std::string_view text) {
  std::string v = asciiLowercase(trim(text));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (!v.empty() && v[0] == '#') {
    std::string h = v.substr(1);
    if (!std::all_of(h.begin(), h.end(), [&](char c) { return hex(c) >= 0; })) return std::nullopt;
    // A single digit stands for itself doubled, which is a multiplication by 17: "f" is 15 * 17 =
    // 255 and "8" is 8 * 17 = 136.
    if (h.size() == 3) return rgb8(hex(h[0]) * 17, hex(h[1]) * 17, hex(h[2]) * 17);
    if (h.size() == 6) return rgb8(hex(h[0]) * 16 + hex(h[1]), hex(h[2]) * 16 + hex(h[3]), hex(h[4]) * 16 + hex(h[5]));
    return std::nullopt;
  }
  if (v.starts_with("rgb(") || v.starts_with("rgba(")) {
    size_t open = v.find('('), close = v.find(')');
    if (close == std::string::npos || close < open) return std::nullopt;
    std::string inner = v.substr(open + 1, close - open - 1);
    double c[4] = {0, 0, 0, 1};
    int n = 0;
    size_t start = 0;
    // The bound on n keeps writes inside c; parts after the fourth are not looked at. The loop
    // goes one past the end to pick up the last part, which no comma closes.
    for (size_t i = 0; i <= inner.size() && n < 4; ++i) {
      if (i < inner.size() && inner[i] != ',') continue;
      std::string part(trim(std::string_view(inner).substr(start, i - start)));
      start = i + 1;
      if (part.empty()) return std::nullopt;
      bool percent = part.back() == '%';
      if (percent) part.pop_back();
      char* end = nullptr;
      double value = std::strtod(part.c_str(), &end);
      // The number must fill the whole part and be finite, so "12x" or "inf" rejects the color
      // rather than giving a channel of 12 or an endless one.
      if (end != part.c_str() + part.size() || !std::isfinite(value)) return std::nullopt;
      if (n < 3) value = percent ? value / 100 * 255 : value;
      c[n++] = value;
    }
    if (n < 3) return std::nullopt;
    // Clamping precedes the cast because converting a double outside int's range is undefined.
    // "rgb(300, 50%, 0)" gives 255, 127 (from 127.5) and 0.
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
  // The table packs red, green and blue into one number: orange, 0xffa500, comes apart as 255, 165
  // and 0.
  return rgb8((it->second >> 16) & 0xff, (it->second >> 8) & 0xff, it->second & 0xff);
}

// A number without a unit counts as pixels and points are converted at once, so "12pt" becomes 12
// * 4 / 3 = 16 px. "auto" is zero, which means that automatic side margins do not centre a block.
std::optional<Length> parseLength(std::string_view text) {
  std::string v = asciiLowercase(trim(text));
  if (v == "auto" || v == "0") return Length{0, Length::Unit::Px};
  char* end = nullptr;
  double value = std::strtod(v.c_str(), &end);
  // strtod leaves `end` at the start when it finds no number, and it accepts "inf" and "nan",
  // which must not get into the layout sums.
  if (end == v.c_str() || !std::isfinite(value)) return std::nullopt;
  std::string unit(trim(std::string_view(end)));
  if (unit.empty() || unit == "px") return Length{value, Length::Unit::Px};
  if (unit == "pt") return Length{value * 4 / 3, Length::Unit::Px};
  if (unit == "em" || unit == "rem") return Length{value, Length::Unit::Em};
  if (unit == "%") return Length{value, Length::Unit::Percent};
  return std::nullopt;
}

// Parts are trimmed and empty ones dropped, so "a,,b" gives two parts and repeated spaces between
// classes do no harm. The parts are copies and do not depend on `text` afterwards.
std::vector<std::string> splitList(std::string_view text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != separator) continue;
    std::string_view part = trim(text.substr(start, i - start));
    if (!part.empty()) out.emplace_back(part);
    start = i + 1;
  }
  return out;
}

// The family name platform/graphics knows for the first family of the list it maps.
std::optional<std::string> fontFamily(std::string_view list) {
  // Names are tried in the order written: a family that is not installed is passed over until a
  // later name fits. With no match the result is empty and computeStyle keeps the parent's family.
  for (std::string family : splitList(list, ',')) {
    if (family.size() >= 2 && (family.front() == '"' || family.front() == '\''))
      family = family.substr(1, family.size() - 2);
    std::string lower = asciiLowercase(family);
    if (lower == "monospace") return "Menlo";
    if (lower == "sans-serif" || lower == "serif" || lower == "system-ui") return "System";
    // The size is just a probe for whether the family exists; Style::settle asks for the font
    // again at its real size.
    if (Font::fontWithName(family, 12)) return family;
  }
  return std::nullopt;
}

// Reads a block's declarations in order, so of two readable "margin-left" entries the later one
// stays. Parts without a colon and unknown properties are passed over.
Declarations parseDeclarations(std::string_view text) {
  Declarations d;
  for (const std::string& declaration : splitList(text, ';')) {
    size_t colon = declaration.find(':');
    if (colon == std::string::npos) continue;
    std::string property = asciiLowercase(trim(std::string_view(declaration).substr(0, colon)));
    std::string value(trim(std::string_view(declaration).substr(colon + 1)));
    // Cuts off "!important" so that the value before it can be read. The mark itself gives no
    // extra weight here.
    if (size_t bang = value.find('!'); bang != std::string::npos) value = std::string(trim(value.substr(0, bang)));
    std::string lower = asciiLowercase(value);
    if (property == "color") {
      d.color = parseColor(value);
    } else if (property == "background-color" || property == "background") {
      // parseColor sees the whole value, so a "background" holding more than a color is not read
      // and leaves an earlier background in place.
      if (auto c = parseColor(value)) d.background = c;
    } else if (property == "font-size") {
      static const std::unordered_map<std::string, double> keywords = {
          {"xx-small", 9}, {"x-small", 10}, {"small", 13},   {"medium", 16},
          {"large", 18},   {"x-large", 24}, {"xx-large", 32}};
      // "smaller" and "larger" stay factors because the parent's size is not known until
      // computeStyle: "larger" inside size 20 becomes 24. Zero and negative lengths are ignored.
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
      // Comparing `end` with the start tells a number from a word. Without it, a word such as
      // "inherit" would read as 0 and switch bold off.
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
      if (lower.find("underline") != std::string::npos)
        d.underline = true;
      else if (lower == "none")
        d.underline = false;
    } else if (property == "margin") {
      std::vector<std::string> parts = splitList(value, ' ');
      std::vector<Length> lengths;
      for (const auto& p : parts)
        if (auto l = parseLength(p)) lengths.push_back(*l);
      // One part that cannot be read drops the whole declaration, since the remaining parts would
      // land on the wrong sides.
      if (lengths.size() != parts.size() || lengths.empty() || lengths.size() > 4) continue;
      // The row is chosen by how many parts there are, the column by side (top, right, bottom,
      // left). "1px 2px 3px" uses row {0, 1, 2, 1}: top 1, right 2, bottom 3, left 2.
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

// One step of a selector, such as "li.on". The parts given must hold together; an empty id or
// class list asks for nothing.
struct Compound {
  std::string tag;  // empty: any
  std::string id;
  std::vector<std::string> classes;
};

// `order` keeps counting across the style sheets of a page, so of two rules with the same
// specificity the one read later wins.
struct Rule {
  std::vector<Compound> selector;  // ancestors first, the element last
  int specificity = 0;
  size_t order = 0;
  Declarations declarations;
};

// Bytes from 0x80 up are accepted so that names written in UTF-8 pass whole.
bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Reads an optional tag or "*", then any run of ".class" with at most one "#id". Other marks yield
// nothing: "a:hover" stops at the colon, and the ">" of "ul > li" has no name after it.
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

// A single unreadable compound rejects the whole selector. Leaving it out instead would make the
// rule match more elements than it was written for.
std::optional<Rule> parseSelector(std::string_view text) {
  Rule rule;
  for (const std::string& part : splitList(text, ' ')) {
    // Tabs and line breaks separate compounds too.
    for (const std::string& piece : splitList(collapse(part), ' ')) {
      auto c = parseCompound(piece);
      if (!c) return std::nullopt;
      // Wide steps keep the kinds apart: "#menu li.on a" scores 10000 + 101 + 1 = 10102, and up to
      // 99 classes stay below one id.
      rule.specificity +=
          (c->id.empty() ? 0 : 10000) + static_cast<int>(c->classes.size()) * 100 + (c->tag.empty() ? 0 : 1);
      rule.selector.push_back(std::move(*c));
    }
  }
  if (rule.selector.empty()) return std::nullopt;
  return rule;
}

// Reads the rules of a style sheet; what does not parse is skipped.
void parseStyleSheet(std::string_view css, std::vector<Rule>& rules) {
  // Works on a copy without comments. A comment leaves a space behind so that the words on either
  // side of it do not join, and one that is not closed drops the rest of the sheet.
  std::string text;
  for (size_t i = 0; i < css.size(); ++i) {
    if (css.substr(i, 2) == "/*") {
      size_t end = css.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      // `end` is at the "*", so end + 1 is the "/" and the loop's own step moves past it.
      i = end + 1;
      text += ' ';
    } else {
      text += css[i];
    }
  }
  size_t pos = 0;
  // The end of the block opened at `open` (its "}"), or npos.
  auto blockEnd = [&](size_t open) {
    // Nested braces are counted so that an at-rule with rules inside, such as "@media", is passed
    // over as one block and not cut at its first inner "}".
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
    std::string_view prelude =
        trim(std::string_view(text).substr(pos, open == std::string::npos ? std::string::npos : open - pos));
    // With no brace left, `open` is npos, the largest size_t, so a closing "@import ...;" still
    // passes this test.
    if (!prelude.empty() && prelude[0] == '@' && semicolon != std::string::npos && semicolon < open) {
      pos = semicolon + 1;  // @import, @charset: nothing to read
      continue;
    }
    if (open == std::string::npos) break;
    size_t close = blockEnd(open);
    if (close == std::string::npos) break;
    // The contents of at-rule blocks are not read, so rules inside "@media" have no effect.
    if (!prelude.empty() && prelude[0] != '@') {
      Declarations d = parseDeclarations(std::string_view(text).substr(open + 1, close - open - 1));
      // "h1, h2 { ... }" becomes two rules with the same declarations, each with its own
      // specificity. A selector that cannot be read drops out alone.
      for (const std::string& selector : splitList(prelude, ',')) {
        auto rule = parseSelector(selector);
        if (!rule) continue;
        rule->declarations = d;
        rule->order = rules.size();
        rules.push_back(std::move(*rule));
      }
    }
    pos = close + 1;
  }
}

// What selectors ask about an element, read once when the walk enters it. Layouter keeps a chain
// of these, so matching does not go back to libxml for ancestors.
struct ElementInfo {
  std::string tag;
  std::string id;
  std::vector<std::string> classes;
};

// Tags were lowercased on both sides beforehand; ids and classes are compared with their case.
bool matches(const Compound& c, const ElementInfo& e) {
  if (!c.tag.empty() && c.tag != e.tag) return false;
  if (!c.id.empty() && c.id != e.id) return false;
  for (const std::string& cls : c.classes)
    if (std::find(e.classes.begin(), e.classes.end(), cls) == e.classes.end()) return false;
  return true;
}

// The element is the last of `chain`.
bool matches(const Rule& rule, const std::vector<ElementInfo>& chain) {
  if (chain.empty() || !matches(rule.selector.back(), chain.back())) return false;
  size_t at = chain.size() - 1;
  // Goes from the element's parent upwards, giving each compound the nearest ancestor that fits.
  // As a selector here says no more than "somewhere above", the nearest fit leaves the most
  // ancestors for the rest. For "div a" on html, div, p, a: the last compound takes index 3, p at
  // 2 does not fit, div at 1 does.
  for (size_t k = rule.selector.size() - 1; k-- > 0;) {
    bool found = false;
    // `at` carries over between turns, so the next compound has to match strictly above the last
    // one found.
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

  // What a child starts from: the text settings stay, margins and box background go. An outer
  // inline background is also dropped when this element fills its own box, as it would otherwise
  // cover that fill behind the text.
  Style inherited() const {
    Style s = *this;
    if (background) s.inlineBackground.reset();
    s.background.reset();
    for (double& m : s.margin) m = 0;
    return s;
  }
  // The attributes of the element's text, made once its style is known.
  TextAttributes attributes;
  // Copies the fields into the attributes that text is stored with, so it must run after the last
  // change to them. Skipped, the element's text would keep the attributes copied from its parent.
  void settle() {
    Font font = Font::fontWithName(family, fontSize).value_or(Font::systemFont(fontSize));
    attributes.font = font.withBold(bold).withItalic(italic);
    attributes.color = color;
    attributes.underline = underline;
    attributes.backgroundColor = inlineBackground;
  }
};

// --- The page ------------------------------------------------------------------

struct DocDeleter {
  // xmlFreeDoc releases the whole tree, so node pointers, such as the keys of Page::pictureOf, are
  // valid just as long as the document.
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// `settled` turns true when there is nothing left to wait for, with or without an image. A picture
// being fetched over the network is the case that keeps it false after loadPictures.
struct Picture {
  std::string src;
  std::optional<URL> url;
  ImagePtr image;
  bool settled = false;
  double width = -1;  // from the attributes; -1: none
  double height = -1;
  bool deferred = false;  // a data: picture, decoded when first needed

  const ImagePtr& load() {
    // The flag is cleared before decoding, so data that cannot be decoded is tried once and not
    // again on each redraw. The result may therefore be null.
    if (deferred) {
      deferred = false;
      if (auto data = decodeDataURL(src)) image = Image::imageWithData(data->bytes);
    }
    return image;
  }
};

// A half-open range of byte offsets in the paragraph's text, with `link` indexing Page::links.
// flush relies on the offsets being those of its buffer.
struct LinkSpan {
  size_t start = 0;
  size_t end = 0;
  size_t link = 0;
};

// A paragraph: its column is known once the page is walked, its height (and
// so where everything under it goes) once its text is laid out.
struct TextBox {
  // Left and width are final after the walk; top and height stay 0 until the box's Text step is
  // run for placing.
  Rect frame;
  AttributedString text;
  TextAlignment align = TextAlignment::Left;
  std::shared_ptr<TextLayout> layout;  // made when the box is placed
  double guess = -1;                   // its height guessed (guessedHeight)
  std::vector<LinkSpan> links;
};

// `picture` indexes Page::pictures and `link`, if set, Page::links. Indices are used because links
// are still being added during the walk.
struct PictureBox {
  Rect frame;
  size_t picture = 0;
  std::optional<size_t> link;
};

struct FillBox {
  Rect frame;
  Color color;
  bool closed = false;  // its height is known
};

// The steps that place the page's boxes from the top down, in document
// order. The page is walked once (styles, text, columns); the steps then run
// only as far down as is shown, since each paragraph's height needs its text
// laid out (the dear part). A table row runs as a whole.
enum class Step : uint8_t {
  AddMargin,  // value: a margin before what comes next (the larger one counts)
  UseMargin,  // the margin pending goes down
  Text,       // index: a text box placed, the column goes down its height
  Picture,    // index: a picture box placed
  Advance,    // value: the column goes down
  FillOpen,   // index: a fill starts here
  FillClose,  // index: a fill ends here
  RowStart,
  CellStart,  // back to the row's top
  CellEnd,
  RowEnd,  // below the row's tallest cell
  Anchor,  // index: an element a "#name" link may scroll to starts here
};

// What `index` points into depends on the step: texts, pictureBoxes, fills or the anchor lists.
// Steps that need neither index nor value leave them at 0.
struct StepAt {
  Step step;
  uint32_t index = 0;
  double value = 0;
};

// The position of a run through the steps. Being a plain value, it can be copied to run ahead
// without touching what is placed. Rows form a stack because a cell may hold another table.
struct Placement {
  struct Row {
    double top = 0;
    double bottom = 0;
  };
  double y = 0;
  double pendingMargin = 0;
  std::vector<Row> rows;
  size_t next = 0;  // the next step
};

}  // namespace

struct WebView::Page {
  std::unique_ptr<xmlDoc, DocDeleter> doc;
  URL url;
  URL base;
  std::string title;
  std::vector<Rule> rules;
  std::vector<Picture> pictures;
  // Lets a later walk find the picture of an "img" node again, so images already loaded are used
  // when the page is laid out anew.
  std::unordered_map<const xmlNode*, size_t> pictureOf;
  bool tooDeep = false;
  // Walked at a width.
  double width = 0;
  std::optional<Color> background;
  std::vector<FillBox> fills;
  std::vector<PictureBox> pictureBoxes;
  std::vector<TextBox> texts;
  std::vector<WebViewLink> links;
  std::vector<StepAt> steps;
  // Placed: the steps run so far, and what they placed (a prefix of each list).
  Placement placed;
  // Drawing and hit testing loop up to these counts; boxes beyond them have no position yet.
  size_t textsPlaced = 0;
  size_t picturesPlaced = 0;
  size_t fillsOpened = 0;
  // The ratio of these two corrects the guesses for text further down.
  double measured = 0;             // the heights of the texts placed
  double estimated = 0;            // their estimates
  std::optional<double> estimate;  // of the whole height
  double estimatedFrom = 0;        // how far down the page was placed when it was guessed
  // Elements with an id (and links with a name): their step, and their top once placed.
  std::unordered_map<std::string, size_t> anchors;
  // Runs parallel to anchorTops, and the values in `anchors` index both. An entry here is the
  // position of the Anchor step in `steps`.
  std::vector<size_t> anchorSteps;
  std::vector<double> anchorTops;

  // Places boxes until everything above `bottom` is placed.
  void placeTo(double bottom);
  void placedMore();
  void advance(Placement& at, double bottom, bool place, size_t endStep = SIZE_MAX);
  void placeAll() { placeTo(std::numeric_limits<double>::infinity()); }
  // The top of the element "#name" scrolls to (placing it), if the page has one.
  std::optional<double> anchorTop(const std::string& name);
  bool allPlaced() const { return placed.next >= steps.size(); }
  // The page's height: exact once all is placed, else estimated for the rest.
  double height();

  std::optional<URL> resolve(std::string_view reference) const {
    std::string ref(trim(reference));
    // An empty reference gives nothing, so an empty "src" or "href" is not taken for the page's
    // own address.
    if (ref.empty()) return std::nullopt;
    if (auto u = URL::parse(ref, base)) return u;
    // Spaces and other characters a URL may not hold: escaped first.
    return URL::parse(addingPercentEscapes(ref), base);
  }
};

namespace {

using Page = WebView::Page;

class Layouter {
 public:
  // Clears what an earlier walk produced and keeps title, rules and pictures, which come from
  // survey and the loader. That makes it possible to walk the same page again at another width or
  // once pictures have arrived.
  Layouter(Page& page, double width) : page_(page) {
    page_.width = width;
    page_.background.reset();
    page_.fills.clear();
    page_.pictureBoxes.clear();
    page_.texts.clear();
    page_.links.clear();
    page_.steps.clear();
    page_.placed = Placement();
    page_.textsPlaced = page_.picturesPlaced = page_.fillsOpened = 0;
    page_.measured = page_.estimated = 0;
    page_.estimate.reset();
    page_.anchors.clear();
    page_.anchorSteps.clear();
    page_.anchorTops.clear();
  }

  void run() {
    xmlNode* root = page_.doc ? xmlDocGetRootElement(page_.doc.get()) : nullptr;
    Style style;
    // The root has no parent for computeStyle to start from, so its attributes are made here.
    style.settle();
    if (root) element(root, style, 0, page_.width, 0);
    // Text still in the buffer when the walk ends becomes the last paragraph.
    flush();
  }

 private:
  // A run of equally styled text in buffer_, reaching to the start of the next piece or to the end
  // of the paragraph.
  struct Piece {
    size_t start;
    TextAttributes attributes;
  };

  // Steps are run in the order they are emitted, so calls here must follow the page from top to
  // bottom.
  void emit(Step step, size_t index = 0, double value = 0) {
    page_.steps.push_back({step, static_cast<uint32_t>(index), value});
  }
  void addMargin(double m) { emit(Step::AddMargin, 0, m); }
  void useMargin() { emit(Step::UseMargin); }
  // A fill over the column from here to where `closeFill` is called.
  size_t openFill(double left, double width, const Color& color) {
    // Top and height are filled in by the FillOpen and FillClose steps. Fills are listed in
    // opening order, which puts an inner one over the one around it when drawn.
    page_.fills.push_back({Rect(left, 0, width, 0), color});
    emit(Step::FillOpen, page_.fills.size() - 1);
    return page_.fills.size() - 1;
  }
  void closeFill(size_t fill) { emit(Step::FillClose, fill); }
  // Where "#name" links to the element go (the first of a name counts).
  void anchor(const xmlNode* node, const std::string& tag) {
    // Reads the id from the end of chain_, so the element must have been pushed already. The
    // "name" attribute counts for "a" elements without an id.
    std::string id = chain_.back().id;
    if (id.empty() && tag == "a") id = attribute(node, "name").value_or("");
    if (id.empty() || page_.anchors.count(id)) return;
    page_.anchors[id] = page_.anchorSteps.size();
    emit(Step::Anchor, page_.anchorSteps.size());
    page_.anchorSteps.push_back(page_.steps.size() - 1);
    page_.anchorTops.push_back(0);
  }

  void append(std::string_view text, const Style& style) {
    if (text.empty()) return;
    // A piece begins where the attributes change; neighbouring text that looks the same grows the
    // last piece.
    if (pieces_.empty() || !(pieces_.back().attributes == style.attributes))
      pieces_.push_back({buffer_.size(), style.attributes});
    buffer_ += text;
    if (link_) linkText_ += text;
  }

  // The two flags outlive the call, so white space collapses across element borders: "a " followed
  // by " b" from a nested element gives "a b". Preformatted text skips this and goes in unchanged.
  void appendText(std::string_view text, const Style& style) {
    if (style.pre) {
      append(text, style);
      atLineStart_ = !text.empty() && text.back() == '\n';
      return;
    }
    std::string collapsed;
    for (char c : text) {
      if (isSpace(c)) {
        if (!atLineStart_ && !lastSpace_) collapsed += ' ';
        lastSpace_ = true;
      } else {
        collapsed += c;
        lastSpace_ = false;
        atLineStart_ = false;
      }
    }
    append(collapsed, style);
  }

  // The line feed stays inside the paragraph, so a "br" makes a new line but no new box. White
  // space after it is dropped as at the start of a paragraph.
  void lineBreak(const Style& style) {
    append("\n", style);
    lastSpace_ = true;
    atLineStart_ = true;
  }

  // Turns the collected text into a box in the current column, so it must run before the column
  // changes. If nothing but spaces was collected, no box is made and the pending margin stays
  // pending: white space between two blocks does not keep their margins from merging.
  void flush() {
    // Spaces at the end of the paragraph go.
    size_t end = buffer_.size();
    while (end > 0 && buffer_[end - 1] == ' ') --end;
    if (end > 0) {
      AttributedString text;
      for (size_t i = 0; i < pieces_.size(); ++i) {
        size_t from = pieces_[i].start;
        size_t to = i + 1 < pieces_.size() ? pieces_[i + 1].start : end;
        // A piece that reaches into the trimmed spaces is cut, and one lying wholly inside them
        // comes out empty and is left out.
        to = std::min(to, end);
        if (to > from) text.append(std::string_view(buffer_).substr(from, to - from), pieces_[i].attributes);
      }
      useMargin();
      TextBox box;
      box.frame = Rect(left_, 0, std::max(1.0, width_), 0);
      box.text = std::move(text);
      box.align = align_;
      for (LinkSpan span : spans_) {
        // Link spans are offsets into the same buffer and are cut at the same place; a link around
        // trailing spaces alone disappears.
        span.end = std::min(span.end, end);
        if (span.end > span.start) box.links.push_back(span);
      }
      page_.texts.push_back(std::move(box));
      emit(Step::Text, page_.texts.size() - 1);
    }
    buffer_.clear();
    pieces_.clear();
    spans_.clear();
    lastSpace_ = true;
    atLineStart_ = true;
  }

  // Starts a new paragraph in the column.
  void column(double left, double width, TextAlignment align) {
    // Takes effect for text flushed from now on, including text already in the buffer. Callers
    // therefore flush first.
    left_ = left;
    width_ = width;
    align_ = align;
  }

  ElementInfo info(const xmlNode* node, const std::string& tag) {
    ElementInfo e;
    e.tag = tag;
    e.id = attribute(node, "id").value_or("");
    if (auto cls = attribute(node, "class")) e.classes = splitList(*cls, ' ');
    return e;
  }

  // Builds the style in layers, each able to override the one before: inherited values, defaults
  // of the tag, attributes such as "align", the page's rules, the style attribute. The element
  // must already be the last entry of chain_, or the rules would be matched against its parent.
  Style computeStyle(const xmlNode* node, const std::string& tag, const Style& parent) {
    Style s = parent.inherited();
    const double em = parent.fontSize;
    // The defaults of the elements.
    static const std::unordered_map<std::string, std::pair<double, double>> headings = {
        {"h1", {2, 0.67}}, {"h2", {1.5, 0.83}},  {"h3", {1.17, 1}},
        {"h4", {1, 1.33}}, {"h5", {0.83, 1.67}}, {"h6", {0.67, 2.33}}};
    if (auto h = headings.find(tag); h != headings.end()) {
      s.fontSize = em * h->second.first;
      s.bold = true;
      // Heading margins scale with the heading's own size: an h1 inside size 16 gets 32 and
      // margins of 32 * 0.67 = 21.44.
      s.margin[0] = s.margin[2] = s.fontSize * h->second.second;
    } else if (tag == "p" || tag == "ul" || tag == "ol" || tag == "pre" || tag == "blockquote" || tag == "dl" ||
               tag == "figure") {
      s.margin[0] = s.margin[2] = em;
      if (tag == "blockquote" || tag == "figure") s.margin[1] = s.margin[3] = 40;
    } else if (tag == "body") {
      for (double& m : s.margin) m = 8;
    } else if (tag == "b" || tag == "strong" || tag == "th") {
      s.bold = true;
    } else if (tag == "i" || tag == "em" || tag == "cite" || tag == "var" || tag == "dfn" || tag == "address") {
      s.italic = true;
    } else if (tag == "u" || tag == "ins") {
      s.underline = true;
    } else if (tag == "small") {
      s.fontSize = em * 0.83;
    } else if (tag == "big") {
      s.fontSize = em * 1.2;
    } else if (tag == "center") {
      s.align = TextAlignment::Center;
    } else if (tag == "dd") {
      s.margin[3] = 40;
    }
    if (tag == "pre" || tag == "code" || tag == "tt" || tag == "kbd" || tag == "samp") {
      s.family = "Menlo";
      // Fixed-width text is set at 13/16 of the size around it, 13 inside 16. A "code" inside a
      // "pre" keeps its 13 and does not shrink a second time to 10.56.
      s.fontSize = tag == "pre" || parent.family != "Menlo" ? em * 13 / 16 : em;
      if (tag == "pre") s.pre = true;
    }
    // An "a" without "href" is a mere target for "#name" links and keeps the look of its
    // surroundings.
    if (tag == "a" && attribute(node, "href")) {
      s.color = kLinkColor;
      s.underline = true;
    }
    if (tag == "th") s.align = TextAlignment::Center;
    if (auto align = attribute(node, "align")) {
      std::string a = asciiLowercase(*align);
      if (a == "center") s.align = TextAlignment::Center;
      if (a == "right") s.align = TextAlignment::Right;
      if (a == "left") s.align = TextAlignment::Left;
    }
    if (tag == "font")
      if (auto c = attribute(node, "color"))
        if (auto color = parseColor(*c)) s.color = *color;
    if (auto bg = attribute(node, "bgcolor"))
      if (auto color = parseColor(*bg)) s.background = color;

    // The page's rules by specificity and order, then the style attribute.
    Declarations d;
    if (!page_.rules.empty()) {
      std::vector<const Rule*> matched;
      for (const Rule& r : page_.rules)
        if (matches(r, chain_)) matched.push_back(&r);
      // Weakest first, because Declarations::apply lets the last one win. The pointers stay valid
      // since the rule list does not change during a walk.
      std::stable_sort(matched.begin(), matched.end(), [](const Rule* a, const Rule* b) {
        return a->specificity != b->specificity ? a->specificity < b->specificity : a->order < b->order;
      });
      for (const Rule* r : matched) d.apply(r->declarations);
    }
    if (auto inline_ = attribute(node, "style")) d.apply(parseDeclarations(*inline_));

    // For the font size, em and percent both refer to the parent: 1.2em and 120% inside size 20
    // each give 24.
    if (d.fontSize) s.fontSize = d.fontSize->resolve(em, em);
    if (d.fontSizeFactor) s.fontSize = em * *d.fontSizeFactor;
    // The lower bound also keeps nested shrinking from reaching a size of zero.
    s.fontSize = std::clamp(s.fontSize, 1.0, 200.0);
    if (d.color) s.color = *d.color;
    if (d.background) s.background = *d.background;
    // Blocks and table parts fill their box; inline elements paint behind their text.
    if (s.background && !isBlock(tag) && tag != "table" && tag != "tr" && tag != "td" && tag != "th") {
      s.inlineBackground = s.background;
      s.background.reset();
    }
    if (d.fontFamily) s.family = *d.fontFamily;
    if (d.bold) s.bold = *d.bold;
    if (d.italic) s.italic = *d.italic;
    if (d.underline) s.underline = *d.underline;
    if (d.align) s.align = *d.align;
    // Margins come after the font size because an em here means the element's own, final size.
    for (int i = 0; i < 4; ++i)
      if (d.margin[i]) s.margin[i] = d.margin[i]->resolve(s.fontSize, width_);
    // Has to stay last, as it freezes the fields above into the text attributes.
    s.settle();
    return s;
  }

  // Elements left out together with their contents. "head" is among them, so the title and style
  // sheets are not shown as text; survey has read them by then.
  static bool skipped(const std::string& tag) {
    static const std::set<std::string> tags = {
        "head",  "script", "style",  "title",  "meta", "link",    "iframe",   "frame",    "frameset", "object",
        "embed", "video",  "audio",  "canvas", "svg",  "input",   "select",   "textarea", "button",   "template",
        "map",   "param",  "source", "track",  "base", "noembed", "noframes", "option",   "datalist"};
    return tags.count(tag) != 0;
  }

  // Tags that get a paragraph and column of their own. A tag in neither this list nor the special
  // cases of element() is treated as inline.
  static bool isBlock(const std::string& tag) {
    static const std::set<std::string> tags = {
        "html",     "body",   "div",      "p",          "h1",         "h2",      "h3",      "h4",      "h5",     "h6",
        "ul",       "ol",     "li",       "pre",        "blockquote", "section", "article", "header",  "footer", "nav",
        "main",     "aside",  "figure",   "figcaption", "dl",         "dt",      "dd",      "address", "center", "form",
        "fieldset", "legend", "noscript", "details",    "summary",    "caption", "hgroup",  "menu",    "dir"};
    return tags.count(tag) != 0;
  }

  void children(const xmlNode* node, const Style& style, double left, double width, int depth) {
    for (const xmlNode* child = node->children; child; child = child->next) {
      // Comments and other node types are passed over. Text goes into the shared buffer, so an
      // inline child continues the paragraph its parent began.
      if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
        if (child->content) appendText(reinterpret_cast<const char*>(child->content), style);
      } else if (child->type == XML_ELEMENT_NODE) {
        element(child, style, left, width, depth + 1);
      }
    }
  }

  void element(const xmlNode* node, const Style& parent, double left, double width, int depth) {
    if (depth > kMaxDepth) {
      page_.tooDeep = true;
      return;
    }
    std::string tag = asciiLowercase(name(node));
    if (skipped(tag)) return;
    // Pushed before the style is computed, since rule matching looks at the end of the chain, and
    // popped at the bottom. The returns above come before the push and leave the chain balanced.
    chain_.push_back(info(node, tag));
    Style style = computeStyle(node, tag, parent);
    // A block's or table's top is below its margin.
    if (!isBlock(tag) && tag != "table") anchor(node, tag);

    if (tag == "br") {
      lineBreak(style);
    } else if (tag == "img") {
      picture(node, style);
    } else if (tag == "hr") {
      flush();
      addMargin(8);
      useMargin();
      size_t fill = openFill(left, width, rgb8(190, 190, 190));
      // Moving down by 1 between opening and closing is what gives the line its height.
      emit(Step::Advance, 0, 1);
      closeFill(fill);
      addMargin(8);
    } else if (tag == "table") {
      table(node, style, left, width, depth);
    } else if (isBlock(tag)) {
      block(node, tag, style, left, width, depth);
    } else if (tag == "a" && attribute(node, "href")) {
      linkElement(node, style, left, width, depth);
    } else {
      children(node, style, left, width, depth);
    }
    chain_.pop_back();
  }

  void block(const xmlNode* node, const std::string& tag, const Style& style, double left, double width, int depth) {
    // Text the parent has collected so far belongs to the old column and is placed before the new
    // one is set.
    flush();
    // "html" is met first and its color serves until a "body" color replaces it. drawPage paints
    // this over the area shown, so neither element gets a fill box.
    if (tag == "body" && style.background) page_.background = style.background;
    if (tag == "html" && style.background && !page_.background) page_.background = style.background;
    // The margin is left pending and merges with its neighbours: 16 below a paragraph and 21.44
    // above a heading make a gap of 21.44, not 37.44.
    addMargin(style.margin[0]);
    anchor(node, tag);
    double innerLeft = left + style.margin[3];
    // Margins wider than the column would leave a negative width; the text then gets a column 1
    // wide.
    double innerWidth = std::max(1.0, width - style.margin[1] - style.margin[3]);
    if (tag == "ul" || tag == "ol") {
      innerLeft += kListIndent;
      innerWidth = std::max(1.0, innerWidth - kListIndent);
      lists_.push_back({tag == "ol", 0});
    }
    const bool filled = style.background && tag != "body" && tag != "html";
    std::optional<size_t> fill;
    if (filled) {
      // The margin has to go down before the fill opens, or the color would cover it.
      useMargin();
      fill = openFill(innerLeft, innerWidth, *style.background);
    }
    column(innerLeft, innerWidth, style.align);
    if (tag == "li") {
      std::string marker = "\u2022 ";
      // Counts in the innermost open list, so a nested "ol" starts at 1 and the outer numbering
      // goes on after it. Without a list around it the item gets a bullet.
      if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(++lists_.back().count) + ". ";
      appendText(marker, style);
      // Makes white space in the source between the "li" tag and its text vanish instead of
      // widening the gap after the marker.
      atLineStart_ = true;
      lastSpace_ = true;
    }
    children(node, style, innerLeft, innerWidth, depth);
    flush();
    if (tag == "ul" || tag == "ol") lists_.pop_back();
    // Closed after the last text but before the bottom margin. A margin still pending from the
    // last child also falls below the fill.
    if (fill) closeFill(*fill);
    addMargin(style.margin[2]);
    column(left, width, style.align);
  }

  void linkElement(const xmlNode* node, const Style& style, double left, double width, int depth) {
    std::string href = attribute(node, "href").value_or("");
    auto url = page_.resolve(href);
    size_t index = page_.links.size();
    // The index is fixed before the children are walked, and the text is filled in later through
    // the index because a nested link may make the vector move. An address that cannot be resolved
    // is kept as written, without outer spaces.
    page_.links.push_back({href, url ? url->absoluteString() : std::string(trim(href)), ""});
    // The state of an enclosing link is set aside and restored at the end, with the inner text
    // added to the outer link's.
    auto outer = link_;
    std::string outerText = std::move(linkText_);
    linkText_.clear();
    link_ = index;
    size_t start = buffer_.size();
    children(node, style, left, width, depth);
    // A block inside the link may have flushed the paragraph: the span starts anew.
    if (start > buffer_.size()) start = 0;
    if (buffer_.size() > start) spans_.push_back({start, buffer_.size(), index});
    page_.links[index].text = collapse(linkText_);
    link_ = outer;
    linkText_ = outerText + linkText_;
  }

  // The box is as large as the attributes say, even before the image is there. With neither both
  // attributes nor an image the size is unknown and no box is made; the walk after the picture
  // arrives then adds it.
  void picture(const xmlNode* node, const Style& style) {
    auto it = page_.pictureOf.find(node);
    if (it == page_.pictureOf.end()) return;
    Picture& p = page_.pictures[it->second];
    double w = p.width, h = p.height;
    // Its size: from the attributes, else the picture's own.
    if (w < 0 || h < 0) p.load();
    if (p.image) {
      Size natural = p.image->size();
      if (w < 0 && h < 0) {
        w = natural.width;
        h = natural.height;
      } else if (w < 0) {
        // The missing side follows from the picture's proportions: a 400 by 200 image with width
        // 100 gets height 100 * 200 / 400 = 50 by the same rule below. A natural side of 0 gives
        // 0, which avoids dividing by it.
        w = natural.height > 0 ? h * natural.width / natural.height : 0;
      } else if (h < 0) {
        h = natural.width > 0 ? w * natural.height / natural.width : 0;
      }
    } else {
      if (w < 0 || h < 0) w = h = 0;
    }
    if (w <= 0 || h <= 0) return;
    if (w > width_) {
      // The height is scaled before w is overwritten: 800 by 600 in a column of 400 becomes 400 by
      // 300.
      h = h * width_ / w;
      w = width_;
    }
    // Ends the paragraph so far, so a picture stands on its own line between the text before and
    // after it.
    flush();
    useMargin();
    double x = left_;
    if (style.align == TextAlignment::Center) x += (width_ - w) / 2;
    if (style.align == TextAlignment::Right) x += width_ - w;
    page_.pictureBoxes.push_back({Rect(x, 0, w, h), it->second, link_});
    emit(Step::Picture, page_.pictureBoxes.size() - 1);
  }

  // Lays a table out with equal cells side by side in a row. Rows and cells do not pass through
  // element(), so their chain entries and styles are made here.
  void table(const xmlNode* node, const Style& style, double left, double width, int depth) {
    flush();
    addMargin(style.margin[0]);
    anchor(node, "table");
    // Takes rows directly under the table or in one of its sections. Rows of a table nested in a
    // cell are not collected; that table is reached through children().
    std::vector<const xmlNode*> rows;
    for (const xmlNode* child = node->children; child; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) continue;
      std::string tag = asciiLowercase(name(child));
      if (tag == "tr") rows.push_back(child);
      if (tag == "thead" || tag == "tbody" || tag == "tfoot")
        for (const xmlNode* row = child->children; row; row = row->next)
          if (row->type == XML_ELEMENT_NODE && asciiLowercase(name(row)) == "tr") rows.push_back(row);
    }
    for (const xmlNode* row : rows) {
      std::vector<const xmlNode*> cells;
      for (const xmlNode* cell = row->children; cell; cell = cell->next) {
        if (cell->type != XML_ELEMENT_NODE) continue;
        std::string tag = asciiLowercase(name(cell));
        if (tag == "td" || tag == "th") cells.push_back(cell);
      }
      if (cells.empty()) continue;
      chain_.push_back(info(row, "tr"));
      Style rowStyle = computeStyle(row, "tr", style);
      useMargin();
      emit(Step::RowStart);
      // In a table 300 wide with three cells each gets 100: their text starts at 2, 102 and 202
      // and is 96 wide, leaving 2 free on either side.
      const double cellWidth = width / static_cast<double>(cells.size());
      std::optional<size_t> rowFill;
      // Opened after RowStart and closed after RowEnd, so it runs down past the tallest cell and
      // the gap under the row. A cell's own fill ends with that cell's content.
      if (rowStyle.background) rowFill = openFill(left, width, *rowStyle.background);
      for (size_t i = 0; i < cells.size(); ++i) {
        std::string tag = asciiLowercase(name(cells[i]));
        chain_.push_back(info(cells[i], tag));
        Style cellStyle = computeStyle(cells[i], tag, rowStyle);
        emit(Step::CellStart);
        const double cellLeft = left + cellWidth * static_cast<double>(i) + 2;
        const double innerWidth = std::max(1.0, cellWidth - 4);
        column(cellLeft, innerWidth, cellStyle.align);
        std::optional<size_t> cellFill;
        if (cellStyle.background) cellFill = openFill(cellLeft - 2, cellWidth, *cellStyle.background);
        // Counts the row and the cell, which are two levels of nesting, toward kMaxDepth.
        children(cells[i], cellStyle, cellLeft, innerWidth, depth + 2);
        flush();
        if (cellFill) closeFill(*cellFill);
        emit(Step::CellEnd);
        chain_.pop_back();
      }
      chain_.pop_back();
      emit(Step::RowEnd);
      if (rowFill) closeFill(*rowFill);
    }
    column(left, width, style.align);
    addMargin(style.margin[2]);
  }

  struct ListState {
    bool ordered = false;
    int count = 0;
  };

  Page& page_;
  // The column that the next flush uses; computeStyle also takes width_ as the base for percent
  // margins.
  double left_ = 0;
  double width_ = 1;
  TextAlignment align_ = TextAlignment::Left;
  std::string buffer_;
  std::vector<Piece> pieces_;
  std::vector<LinkSpan> spans_;
  bool lastSpace_ = true;
  bool atLineStart_ = true;
  // The innermost link being walked. Pictures remember it directly, while text gets a LinkSpan
  // when the link ends.
  std::optional<size_t> link_;
  std::string linkText_;
  std::vector<ElementInfo> chain_;
  std::vector<ListState> lists_;
};

// Reads what the page needs before it is laid out: title, base address,
// style sheets and pictures.
void survey(Page& page, const xmlNode* node, int depth) {
  // Siblings are handled by the loop and children by recursion, so the stack grows with nesting
  // and not with the length of the page.
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (depth > kMaxDepth) {
      page.tooDeep = true;
      return;
    }
    std::string tag = asciiLowercase(name(node));
    // The first title with any text wins, since an empty one leaves the test true.
    if (tag == "title" && page.title.empty()) {
      page.title = collapse(textContent(node));
    } else if (tag == "base") {
      if (auto href = attribute(node, "href"))
        if (auto u = URL::parse(std::string(trim(*href)), page.url)) page.base = *u;
    } else if (tag == "style") {
      // Sheets are appended in document order, on which Rule::order depends.
      parseStyleSheet(textContent(node), page.rules);
    } else if (tag == "img") {
      Picture p;
      p.src = attribute(node, "src").value_or("");
      // Answers -1, meaning "not given", for a missing or unreadable value, for zero and below,
      // and from 100000 up. The layout then turns to the picture's own size.
      auto number = [&](const char* attr) {
        auto v = attribute(node, attr);
        if (!v) return -1.0;
        char* end = nullptr;
        double d = std::strtod(v->c_str(), &end);
        return end != v->c_str() && std::isfinite(d) && d > 0 && d < 100000 ? d : -1.0;
      };
      p.width = number("width");
      p.height = number("height");
      // The size before the push is the index the picture is about to get.
      page.pictureOf[node] = page.pictures.size();
      page.pictures.push_back(std::move(p));
    }
    if (tag != "script") survey(page, node->children, depth + 1);
  }
}

std::once_flag libxmlOnce;

// A paragraph's height guessed without laying it out: its characters half
// the font size wide, its lines 1.2 times the font size high.
double guessedHeight(TextBox& box) {
  // The guess can be kept because a box does not change its width; a new walk makes new boxes.
  if (box.guess >= 0) return box.guess;
  const double size =
      box.text.runs().empty() ? kDefaultFontSize : std::max(1.0, box.text.runs().front().attributes.font.pointSize());
  // In a box 320 wide at size 16 a line holds 320 / 8 = 40 characters, so 100 characters make 3
  // lines and 3 * 16 * 1.2 = 57.6. UTF-8 continuation bytes are not counted, and an empty line
  // counts as one.
  const double perLine = std::max(1.0, std::floor(box.frame.width() / (size / 2)));
  double lines = 0, characters = 0;
  for (char c : box.text.string()) {
    if (c == '\n') {
      lines += std::max(1.0, std::ceil(characters / perLine));
      characters = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++characters;
    }
  }
  lines += std::max(1.0, std::ceil(characters / perLine));
  box.guess = lines * size * 1.2;
  return box.guess;
}

}  // namespace

// Runs the steps from `at` until everything above `bottom` is placed (never
// stopping inside a table row). `place` lays the texts out and places the
// boxes; otherwise the texts' heights are guessed (scaled by how the guesses
// of the texts placed so far came out) and nothing is placed.
void WebView::Page::advance(Placement& at, double bottom, bool place, size_t endStep) {
  // If the texts placed so far measured 300 where 240 was guessed, later guesses are multiplied by
  // 1.25. With nothing placed yet the guesses stand as they are.
  const double scale = estimated > 0 ? measured / estimated : 1;
  // An open row overrides both limits: inside it y jumps back to the top for each cell, so a stop
  // there would leave y without meaning for the callers.
  while (at.next < steps.size() && ((at.y < bottom && at.next < endStep) || !at.rows.empty())) {
    const StepAt& s = steps[at.next++];
    switch (s.step) {
      // Pending margins merge by taking the largest. As the value starts from 0, a negative margin
      // has no effect.
      case Step::AddMargin: at.pendingMargin = std::max(at.pendingMargin, s.value); break;
      case Step::UseMargin:
        at.y += at.pendingMargin;
        at.pendingMargin = 0;
        break;
      case Step::Text: {
        TextBox& box = texts[s.index];
        if (!place) {
          at.y += guessedHeight(box) * scale;
          break;
        }
        // Laying out is the costly part and happens when a box is first placed; drawing and hit
        // testing reuse the result.
        if (!box.layout)
          box.layout = std::make_shared<TextLayout>(box.text, box.frame.width(), box.align, LineBreakMode::WordWrap);
        const double height = std::ceil(box.layout->size().height);
        box.frame.origin.y = at.y;
        box.frame.size.height = height;
        measured += height;
        estimated += guessedHeight(box);
        // Boxes and their steps are made in the same order, so the index plus one is the number
        // placed.
        textsPlaced = s.index + 1;
        at.y += height;
        break;
      }
      case Step::Picture:
        if (place) {
          pictureBoxes[s.index].frame.origin.y = at.y;
          picturesPlaced = s.index + 1;
        }
        // The height is known from the walk, so placing and guessing move down equally far here.
        at.y += pictureBoxes[s.index].frame.height();
        break;
      case Step::Advance: at.y += s.value; break;
      case Step::FillOpen:
        if (place) {
          fills[s.index].frame.origin.y = at.y;
          fillsOpened = s.index + 1;
        }
        break;
      case Step::FillClose:
        if (place) {
          FillBox& fill = fills[s.index];
          fill.frame.size.height = std::max(0.0, at.y - fill.frame.minY());
          fill.closed = true;
        }
        break;
      case Step::RowStart: at.rows.push_back({at.y, at.y}); break;
      case Step::CellStart:
        // Each cell starts from the row's top again, and a margin left over from the cell before
        // must not push it down.
        if (!at.rows.empty()) at.y = at.rows.back().top;
        at.pendingMargin = 0;
        break;
      case Step::CellEnd:
        if (!at.rows.empty()) at.rows.back().bottom = std::max(at.rows.back().bottom, at.y);
        break;
      case Step::RowEnd:
        if (!at.rows.empty()) {
          // With the top at 100 and cells ending at 130 and 160, the next row starts at 160 + 4 =
          // 164.
          at.y = at.rows.back().bottom + 4;
          at.rows.pop_back();
        }
        at.pendingMargin = 0;
        break;
      case Step::Anchor:
        // A block's margin is still pending when its anchor runs, so it is added to get the place
        // where the content will start.
        if (place) anchorTops[s.index] = at.y + at.pendingMargin;
        break;
    }
  }
}

std::optional<double> WebView::Page::anchorTop(const std::string& name) {
  auto it = anchors.find(name);
  if (it == anchors.end()) return std::nullopt;
  // Once `next` is past the anchor's step the top has been recorded. Until then anchorTops holds
  // the 0 from the walk, which must not be taken for a position.
  if (placed.next <= anchorSteps[it->second]) {
    // The limit is one past the Anchor step so that the step itself runs. An anchor in a table row
    // has the whole row placed.
    advance(placed, std::numeric_limits<double>::infinity(), true, anchorSteps[it->second] + 1);
    placedMore();
  }
  return anchorTops[it->second];
}

void WebView::Page::placeTo(double bottom) {
  if (allPlaced() || placed.y >= bottom) return;
  advance(placed, bottom, true);
  placedMore();
}

void WebView::Page::placedMore() {
  // Guessing walks the rest of the page: done again only every few screens
  // while scrolling down, or when the page has outgrown the guess.
  constexpr double kGuessAgainAfter = 2048;
  // With a guess made at 1000, the next one waits until more than 3048 is placed, unless the
  // placed part has already passed the guessed height. Once everything is placed the guess is no
  // longer needed.
  if (allPlaced() || !estimate || placed.y - estimatedFrom > kGuessAgainAfter ||
      placed.y + placed.pendingMargin > *estimate)
    estimate.reset();
}

double WebView::Page::height() {
  if (allPlaced()) return std::ceil(placed.y + placed.pendingMargin);
  if (!estimate) {
    // A copy runs to the end by guesses, so the real position stays where it is and no text is
    // laid out.
    Placement rest = placed;
    advance(rest, std::numeric_limits<double>::infinity(), false);
    estimate = std::ceil(rest.y + rest.pendingMargin);
    estimatedFrom = placed.y;
  }
  return *estimate;
}

// --- Loads -------------------------------------------------------------------

// One load: the page's request under way, then its pictures. Holds the view
// by a plain pointer that the view clears when the load ends or the view goes.
struct WebView::Loader : URLConnectionDelegate, std::enable_shared_from_this<WebView::Loader> {
  WebView* view = nullptr;
  URLRequest request;
  URLConnectionPtr connection;
  std::shared_ptr<URLResponse> response;
  std::string body;
  size_t maximum = kDefaultMaximumPageLength;
  std::shared_ptr<Page> page;
  size_t picturesPending = 0;
  bool documentDone = false;
  // Set while a turn of the main loop that holds this load shows its page:
  // a page that needs nothing more is then finished in that same turn.
  bool finishInThisTurn = false;

  void cancel() {
    // Cleared before the connection is cancelled, so a callback arriving during or after that
    // finds no view to report to.
    view = nullptr;
    if (connection) connection->cancel();
    connection.reset();
  }

  // Works out the header for this address alone, so a redirect to another host gets the cookies
  // that belong to that host. Other schemes are left without.
  static void sendCookies(URLRequest& r) {
    if (!isHTTP(schemeOf(r.url()))) return;
    std::string cookies = HTTPCookieStorage::sharedHTTPCookieStorage().cookieHeaderForURL(r.url());
    (void)r.setValue(cookies.empty() ? std::nullopt : std::optional<std::string_view>(cookies), "Cookie");
  }

  static void keepCookies(const std::shared_ptr<URLResponse>& r) {
    auto http = std::dynamic_pointer_cast<HTTPURLResponse>(r);
    // The cast also yields null for a null pointer, so callers may pass on a missing response.
    if (!http) return;
    auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(http->headerFields(), http->url());
    if (!cookies.empty()) HTTPCookieStorage::sharedHTTPCookieStorage().setCookies(cookies, http->url());
  }

  std::optional<URLRequest> connectionWillSendRequest(URLConnection&, URLRequest next,
                                                      const std::shared_ptr<URLResponse>& redirectResponse) override {
    // Cookies from the redirecting answer are stored before the header of the next request is
    // built, so that request can already carry them.
    keepCookies(redirectResponse);
    sendCookies(next);
    // Remembers the latest address, which later serves for caching, errors and the view's current
    // request.
    request = next;
    return next;
  }

  void connectionDidReceiveResponse(URLConnection&, const std::shared_ptr<URLResponse>& r) override {
    keepCookies(r);
    response = r;
    // A new response starts the body over; bytes received under an earlier one must not end up in
    // the page.
    body.clear();
    // Stops early when the announced length is too large. The length is tested for being positive
    // before the cast, as a negative value would turn into a huge one. connectionDidReceiveData
    // counts as well, for answers that announce nothing or too little.
    if (r->expectedContentLength() > 0 && static_cast<uint64_t>(r->expectedContentLength()) > maximum) tooLong();
  }

  void connectionDidReceiveData(URLConnection&, const Data& data) override {
    body.append(data.view());
    if (body.size() > maximum) tooLong();
  }

  void connectionDidFinishLoading(URLConnection&) override {
    connection.reset();
    if (response && isHTTP(schemeOf(request.url())))
      URLCache::sharedURLCache()->storeCachedResponse(response, Data::fromString(body), request);
    if (view) view->showPage(makePage());
  }

  void connectionDidFailWithError(URLConnection&, const ErrorPtr& error) override {
    connection.reset();
    if (view) view->fail(error);
  }

  void tooLong() {
    if (connection) connection->cancel();
    connection.reset();
    body.clear();
    if (view) view->fail(makeURLError(kURLErrorDataLengthExceedsMaximum, request.url()));
  }

  std::shared_ptr<Page> makePage() {
    std::string mime = response ? response->mimeType() : "text/html";
    std::string encoding = response ? response->textEncodingName() : "";
    // The response's address is preferred because relative links must resolve against where the
    // page really came from after redirects.
    URL url = response && !response->url().empty() ? response->url() : request.url();
    return parse(body, mime, encoding, url);
  }

  static std::shared_ptr<Page> parse(const std::string& text, const std::string& mime, std::string encoding,
                                     const URL& url) {
    std::call_once(libxmlOnce, [] { xmlInitParser(); });
    auto page = std::make_shared<Page>();
    page->url = url;
    page->base = url;
    std::string html;
    const std::string* source = &text;
    if (mime == "text/plain") {
      // Plain text shows as it is.
      html = "<pre>";
      // "<" and "&" are escaped so that text like "a<b" shows as written and does not start a tag.
      for (char c : text) {
        if (c == '<')
          html += "&lt;";
        else if (c == '&')
          html += "&amp;";
        else
          html += c;
      }
      html += "</pre>";
      source = &html;
      if (encoding.empty()) encoding = "UTF-8";
    } else if (mime.starts_with("image/")) {
      // An image opened by itself becomes a page with one "img". Its picture is filled from the
      // bytes further down and marked settled, so loadPictures does not look at the empty "src".
      html = "<img src=\"\">";
      source = &html;
    }
    if (encoding.empty()) {
      // No charset in the answer: the page's own, else UTF-8.
      std::string head = asciiLowercase(std::string_view(*source).substr(0, 2048));
      // If the word does occur, the encoding stays empty and libxml is given null, which leaves it
      // to the declaration in the page.
      if (head.find("charset") == std::string::npos) encoding = "UTF-8";
    }
    // htmlReadMemory takes its size as an int. An empty or larger source leaves the document null,
    // which gives a page without boxes.
    if (!source->empty() && source->size() < static_cast<size_t>(INT_MAX)) {
      int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET;
      page->doc.reset(htmlReadMemory(source->data(), static_cast<int>(source->size()), nullptr,
                                     encoding.empty() ? nullptr : encoding.c_str(), options));
      // A charset name that libxml does not know makes the first attempt fail; the second leaves
      // the encoding to libxml.
      if (!page->doc && !encoding.empty())
        page->doc.reset(htmlReadMemory(source->data(), static_cast<int>(source->size()), nullptr, nullptr, options));
    }
    if (page->doc) survey(*page, xmlDocGetRootElement(page->doc.get()), 0);
    if (mime.starts_with("image/") && !page->pictures.empty()) {
      page->pictures[0].image = Image::imageWithData(Data::fromString(text));
      page->pictures[0].settled = true;
    }
    if (page->tooDeep) log("WebView: %s nests elements too deeply; the deepest are left out", url.absoluteString());
    return page;
  }

  // Starts the pictures of the page; answers how many are still to come.
  void loadPictures(const std::shared_ptr<Page>& p) {
    page = p;
    std::weak_ptr<Loader> weak = weak_from_this();
    for (size_t i = 0; i < p->pictures.size(); ++i) {
      Picture& picture = p->pictures[i];
      if (picture.settled) continue;
      // Set up front because the early exits below have nothing to wait for: an empty or
      // unreadable address, another scheme, a local file, a cached answer. The network path sets
      // it back to false.
      picture.settled = true;
      std::string_view src = trim(picture.src);
      if (src.empty()) continue;
      if (src.size() >= 5 && asciiLowercase(src.substr(0, 5)) == "data:") {
        // Decoding waits until layout needs the size or drawing needs the pixels, so such a
        // picture far down the page may cost nothing.
        picture.deferred = true;
        continue;
      }
      picture.url = p->resolve(src);
      if (!picture.url) continue;
      std::string scheme = schemeOf(*picture.url);
      if (scheme == "file") {
        if (auto path = temporaryFilePath(*picture.url)) {
          auto size = FileManager::fileSize(*path);
          if (size && *size <= maximum) picture.image = Image::imageWithContentsOfFile(*path);
        }
        continue;
      }
      if (!isHTTP(scheme)) continue;
      URLRequest r(*picture.url, request.cachePolicy(), request.timeoutInterval());
      // A cached picture is ready before the first walk, since showPage calls this ahead of
      // relayout.
      if (auto cached = URLCache::sharedURLCache()->responseForRequest(r)) {
        picture.image = Image::imageWithData(cached->data);
        continue;
      }
      if (r.cachePolicy() == URLRequestCachePolicy::ReturnCacheDataDontLoad) continue;
      sendCookies(r);
      picture.settled = false;
      ++picturesPending;
      const size_t limit = maximum;
      URLConnection::sendAsynchronousRequest(
          r, DispatchQueue::main(),
          [weak, i, r, limit](const std::shared_ptr<URLResponse>& resp, const Data& data, const ErrorPtr&) {
            // The request does not keep the load alive. If the load was stopped or replaced and is
            // gone, the answer ends here and touches neither cookies nor cache.
            auto self = weak.lock();
            if (!self || !self->page || i >= self->page->pictures.size()) return;
            keepCookies(resp);
            Picture& pic = self->page->pictures[i];
            pic.settled = true;
            auto http = std::dynamic_pointer_cast<HTTPURLResponse>(resp);
            if (http && http->statusCode() == 200 && data.size() <= limit) {
              URLCache::sharedURLCache()->storeCachedResponse(resp, data, r);
              pic.image = Image::imageWithData(data);
            }
            // Counted down on failure as well; a picture that cannot be fetched would otherwise
            // keep the load from finishing.
            if (self->picturesPending > 0) --self->picturesPending;
            if (self->view) self->view->pictureArrived();
          });
    }
  }
};

ClassInfo& WebView::staticClassInfo() {
  static ClassInfo info("WebView", &View::staticClassInfo());
  return info;
}

namespace {

// The page as drawn in the scroll view: a view of the scroll view's size that
// follows its offset and draws the part of the page under it.
class PageView final : public View {
 public:
  explicit PageView(const WebView* web) : View(Rect()), web_(web) {
    setOpaque(false);
    setContentMode(ContentMode::Redraw);
  }
  void drawRect(const Rect&) override {
    // The frame equals the visible part of the page in page coordinates, which is exactly the
    // rectangle drawPage needs.
    if (web_) web_->drawPage(frame());
  }
  // Someone else may still hold this view when the WebView is destroyed; afterwards it draws
  // nothing.
  void detach() { web_ = nullptr; }

 private:
  const WebView* web_;
};

}  // namespace

// What posted calls and the tap recogniser reach the view through; cleared when the view goes.
struct WebView::Handle {
  // Shared by the tap target and posted calls. The view itself is not shared through it, so
  // neither keeps the WebView alive.
  WebView* view = nullptr;
  void tapped(TapGestureRecognizer& tap) {
    if (view) view->handleTap(tap);
  }
};

WebView::WebView(const Rect& frame) : View(frame), handle_(std::make_shared<Handle>()) {
  handle_->view = this;
  setBackgroundColor(Color::white());
  scrollView_ = std::make_shared<ScrollView>(bounds());
  scrollView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  scrollView_->setBackgroundColor(Color::clear());
  scrollView_->setClipsToBounds(true);
  pageView_ = std::make_shared<PageView>(this);
  scrollView_->addSubview(pageView_);
  tap_ = std::make_shared<TapGestureRecognizer>();
  tap_->addTarget(handle_, &Handle::tapped);
  pageView_->addGestureRecognizer(tap_);
  // The callback holds a bare `this`, so the token must not outlive the view; the destructor
  // replaces it before anything else.
  offsetObservation_ =
      scrollView_->observers().observe("contentOffset", [this](const PropertyChange&) { contentOffsetChanged(); });
}

WebView::~WebView() {
  offsetObservation_ = ObserverToken();
  handle_->view = nullptr;
  if (auto page = std::dynamic_pointer_cast<PageView>(pageView_)) page->detach();
  if (loader_) loader_->cancel();
  loader_.reset();
  WebViewObservers::closed(this);
}

// --- Loading

void WebView::post(std::function<void(WebView&)> call) {
  // A weak reference lets a queued call fall through quietly when the view has gone before its
  // turn came.
  std::weak_ptr<Handle> weak = handle_;
  RunLoop::main().perform([weak, call = std::move(call)] {
    auto handle = weak.lock();
    if (handle && handle->view) call(*handle->view);
  });
}

void WebView::loadRequest(const URLRequest& request) { start(request, WebViewNavigationType::Other, {}); }

void WebView::loadHTMLString(std::string_view html, const std::optional<URL>& baseURL) {
  // Without a base address the page counts as "about:blank", and relative links in it have nothing
  // useful to resolve against.
  URL url = baseURL && !baseURL->empty() ? *baseURL : URL::parse("about:blank").value_or(URL());
  start(URLRequest(url), WebViewNavigationType::Other, std::string(html));
}

bool WebView::isLoading() const { return loader_ != nullptr; }

void WebView::stopLoading() { cancelCurrent(); }

void WebView::cancelCurrent() {
  if (!loader_) return;
  // loader_ is emptied before the old load is cancelled, so isLoading already answers false. The
  // delegate hears of it in a later turn and cannot interfere with a start that is still under
  // way.
  auto old = std::move(loader_);
  loader_.reset();
  URL url = old->request.url();
  old->cancel();
  // The end of a superseded or stopped load: cancelled, never finished.
  post([url](WebView& view) { view.tellFailure(makeURLError(kURLErrorCancelled, url)); });
}

void WebView::start(const URLRequest& request, WebViewNavigationType type, std::optional<std::string> html) {
  // Read before the delegate is asked, since the delegate may itself start or stop a load.
  const bool wasLoading = isLoading();
  bool allowed = true;
  if (auto d = delegate()) allowed = d->webViewShouldStartLoadWithRequest(*this, request, type);
  WebViewObservers::loadDecided(this, request, allowed, wasLoading);
  if (!allowed) return;

  const std::string scheme = schemeOf(request.url());
  const bool supported = html || isHTTP(scheme) || scheme == "data" || scheme == "file" || scheme == "about";
  // Links to other schemes ("javascript:", "mailto:", ...) are the delegate's: the view loads none of them.
  if (!supported && type == WebViewNavigationType::LinkClicked) return;
  if (scheme == "javascript") return;

  // Reached after the delegate has agreed and the scheme has been checked, so a refused link
  // leaves the current load running. The old load's failure is posted here, ahead of the new
  // load's start.
  cancelCurrent();
  auto loader = std::make_shared<Loader>();
  loader->view = this;
  loader->request = request;
  loader->maximum = maximumPageLength_;
  loader_ = loader;
  request_ = request;
  post([](WebView& view) {
    if (auto d = view.delegate()) d->webViewDidStartLoad(view);
  });

  // The posted call compares loaders and does nothing if another load has taken over. Holding the
  // shared_ptr also keeps the old address from being reused, which would make that comparison
  // succeed by accident.
  auto failSoon = [&](long code) {
    const URL& url = request.url();
    post([loader, code, url](WebView& view) {
      if (view.loader_ == loader) view.fail(makeURLError(code, url));
    });
  };
  auto pageSoon = [&](const std::shared_ptr<Page>& page) {
    post([loader, page](WebView& view) {
      if (view.loader_ != loader) return;
      // Set in the same turn that shows the page, so that finishIfSettled may report the end at
      // once if no pictures are outstanding.
      loader->finishInThisTurn = true;
      view.showPage(page);
    });
  };

  if (html) {
    pageSoon(Loader::parse(*html, "text/html", "UTF-8", request.url()));
  } else if (!supported) {
    failSoon(kURLErrorUnsupportedURL);
  } else if (scheme == "about") {
    pageSoon(Loader::parse("", "text/html", "UTF-8", request.url()));
  } else if (scheme == "data") {
    auto data = decodeDataURL(request.url().absoluteString());
    if (!data) {
      failSoon(kURLErrorBadURL);
    } else if (data->bytes.size() > maximumPageLength_) {
      failSoon(kURLErrorDataLengthExceedsMaximum);
    } else {
      std::string body(data->bytes.view());
      pageSoon(Loader::parse(body, data->mimeType, data->charset, request.url()));
    }
  } else if (scheme == "file") {
    auto path = temporaryFilePath(request.url());
    auto size = path ? FileManager::fileSize(*path) : std::nullopt;
    // The size is checked first, so a file over the limit is not read into memory.
    auto bytes = size && *size <= maximumPageLength_ ? FileManager::contentsOfFile(*path) : std::nullopt;
    if (!path) {
      failSoon(kURLErrorNoPermissionsToReadFile);
    } else if (size && *size > maximumPageLength_) {
      failSoon(kURLErrorDataLengthExceedsMaximum);
    } else if (!bytes) {
      failSoon(kURLErrorResourceUnavailable);
    } else {
      std::string body(bytes->view());
      std::string lower = asciiLowercase(*path);
      // There is no response to name a type, so the ending decides; unknown endings are read as
      // HTML.
      std::string mime = lower.ends_with(".txt")                               ? "text/plain"
                         : lower.ends_with(".png")                             ? "image/png"
                         : lower.ends_with(".jpg") || lower.ends_with(".jpeg") ? "image/jpeg"
                                                                               : "text/html";
      pageSoon(Loader::parse(body, mime, "", request.url()));
    }
  } else if (auto cached = URLCache::sharedURLCache()->responseForRequest(request)) {
    loader->response = cached->response;
    loader->body.assign(cached->data.view());
    pageSoon(loader->makePage());
  } else if (request.cachePolicy() == URLRequestCachePolicy::ReturnCacheDataDontLoad) {
    failSoon(kURLErrorResourceUnavailable);
  } else {
    URLRequest r = request;
    Loader::sendCookies(r);
    loader->request = r;
    loader->connection = URLConnection::create(r, loader);
  }
}

void WebView::showPage(std::shared_ptr<Page> page) {
  if (!loader_) return;
  ensureTree();
  page_ = std::move(page);
  // The loader's request has followed any redirects. The address is then replaced by the page's
  // own, which handleTap compares links with.
  request_ = loader_->request;
  if (page_->url.isAbsolute()) request_->setURL(page_->url);
  loader_->documentDone = true;
  // Comes before the layout so that pictures from files or the cache already have a size in the
  // first walk.
  loader_->loadPictures(page_);
  // Forces a new walk: the width is often the same as for the page before, and relayout would
  // return early.
  laidOutWidth_ = -1;
  relayout();
  // Back to the top left corner. A fragment may then move it, which needs the boxes that relayout
  // has just prepared.
  scrollView_->setContentOffset({-scrollView_->contentInset().left, -scrollView_->contentInset().top});
  // An address with "#name" shows the page from that element down.
  auto fragment = page_->url.fragment();
  // The address in a response may lack the fragment that the request had.
  if (!fragment) fragment = loader_->request.url().fragment();
  if (fragment && !fragment->empty()) scrollToFragment(*fragment);
  // A page that needs nothing more is finished in the turn that shows it
  // (where that turn holds the load): the frame after it shows the page, not
  // the loading state in between.
  finishIfSettled();
}

void WebView::pictureArrived() {
  // Pictures arriving together lay the page out once.
  if (!relayoutPosted_) {
    relayoutPosted_ = true;
    post([](WebView& view) {
      view.relayoutPosted_ = false;
      view.laidOutWidth_ = -1;
      view.relayout();
    });
  }
  finishIfSettled();
}

void WebView::finishIfSettled() {
  if (!loader_) return;
  // Taking the flag and clearing it together limits it to this turn. If pictures are still due,
  // the end is posted when the last one arrives.
  const bool now = std::exchange(loader_->finishInThisTurn, false);
  if (!loader_->documentDone || loader_->picturesPending > 0) return;
  // Checks again when it runs, because another load may have started since it was posted. The
  // loader is released before the delegate is told, so isLoading is false and the delegate can
  // start the next load from there.
  auto finish = [loader = loader_](WebView& view) {
    if (view.loader_ != loader) return;
    view.loader_->view = nullptr;
    view.loader_.reset();
    if (auto d = view.delegate()) d->webViewDidFinishLoad(view);
    WebViewObservers::loadFinished(&view, view.isLoading());
  };
  if (now) {
    finish(*this);
  } else {
    post(std::move(finish));
  }
}

void WebView::fail(const ErrorPtr& error) {
  if (!loader_) return;
  // The loader goes before the delegate is told, so a load started in reply is not taken for the
  // failed one.
  loader_->cancel();
  loader_.reset();
  tellFailure(error);
}

void WebView::tellFailure(const ErrorPtr& error) {
  if (auto d = delegate()) d->webViewDidFailLoadWithError(*this, error);
  WebViewObservers::loadFailed(this, error, isLoading());
}

std::string WebView::stringByEvaluatingJavaScriptFromString(std::string_view script) {
  // Two expressions are answered from the view's own state, with trailing semicolons ignored;
  // others answer an empty string.
  std::string s(trim(script));
  while (!s.empty() && (s.back() == ';' || isSpace(s.back()))) s.pop_back();
  if (s == "window.location.href") return request_ ? request_->url().absoluteString() : std::string("about:blank");
  if (s == "document.title") return title();
  static std::mutex mutex;
  static auto* logged = new std::set<std::string>();
  std::lock_guard lock(mutex);
  // insert tells whether the script is new, so a script that is asked for repeatedly is logged
  // once. The lock guards the set, which all views share.
  if (logged->insert(std::string(script)).second)
    log("WebView runs no scripts; \"%s\" answers \"\"", std::string(script));
  return "";
}

// --- The page

const std::string& WebView::title() const {
  static const std::string none;
  return page_ ? page_->title : none;
}

std::vector<WebViewLink> WebView::links() const { return page_ ? page_->links : std::vector<WebViewLink>{}; }

std::string WebView::text() const {
  std::string out;
  if (!page_) return out;
  // Uses the text collected by the walk, so it covers the whole page without laying anything out.
  // List markers are part of it.
  for (const TextBox& box : page_->texts) {
    if (!out.empty()) out += '\n';
    out += box.text.string();
  }
  return out;
}

double WebView::contentHeight() const {
  if (!page_) return 0;
  // An exact height needs every paragraph laid out, which makes this costly on a long page.
  // updateContentSize settles for the estimate.
  page_->placeAll();
  updateContentSize();
  return page_->height();
}

void WebView::updateContentSize() const {
  if (!page_) return;
  Size size{laidOutWidth_ >= 0 ? laidOutWidth_ : page_->width, page_->height()};
  if (scrollView_->contentSize() != size) scrollView_->setContentSize(size);
}

std::optional<URL> WebView::linkAtPoint(Point point) const {
  if (!page_) return std::nullopt;
  // In the scroll view's coordinates the point already includes the scroll offset, so it can be
  // compared with box frames.
  Point p = convertPointToView(point, scrollView_.get());
  // One further than the point, so that the box starting exactly there is placed too.
  page_->placeTo(p.y + 1);
  std::optional<size_t> link;
  for (size_t i = 0; i < page_->picturesPlaced; ++i) {
    const PictureBox& box = page_->pictureBoxes[i];
    if (box.link && box.frame.contains(p)) link = box.link;
  }
  for (size_t i = 0; i < page_->textsPlaced; ++i) {
    const TextBox& box = page_->texts[i];
    // A link found on a picture stands; text is then no longer asked.
    if (link || !box.frame.contains(p)) continue;
    auto index = box.layout->indexAtPoint({p.x - box.frame.minX(), p.y - box.frame.minY()});
    if (!index) continue;
    for (const LinkSpan& span : box.links)
      if (*index >= span.start && *index < span.end) link = span.link;
  }
  if (!link || *link >= page_->links.size()) return std::nullopt;
  const WebViewLink& l = page_->links[*link];
  if (auto u = URL::parse(l.url)) return u;
  return std::nullopt;
}

bool WebView::scrollToFragment(const std::string& fragment) {
  if (!page_) return false;
  std::optional<double> top = page_->anchorTop(fragment);
  // The name is tried as written first and decoded second, so an id that itself contains a percent
  // sign can still be found.
  if (!top) top = page_->anchorTop(percentDecoded(fragment));
  // "#" and "#top" without such an element go to the top of the page.
  if (!top && (fragment.empty() || asciiLowercase(fragment) == "top")) top = 0;
  if (!top) return false;
  const EdgeInsets inset = scrollView_->contentInset();
  const double shown = scrollView_->bounds().height();
  // Placing two screens past the target makes the content size good enough for the limit computed
  // below.
  page_->placeTo(*top + 2 * shown);
  updateContentSize();
  // Keeps the last screen filled: with 1000 of content, 400 shown and no insets, a target at 900
  // stops at 600. The outer max matters for a page shorter than the screen, where std::clamp would
  // otherwise get a lower bound above its upper one.
  const double lowest = std::max(-inset.top, scrollView_->contentSize().height + inset.bottom - shown);
  scrollView_->setContentOffset({-inset.left, std::clamp(*top - inset.top, -inset.top, lowest)});
  return true;
}

void WebView::handleTap(TapGestureRecognizer& tap) {
  if (tap.state() != GestureRecognizerState::Ended) return;
  Point p = tap.locationInView(this);
  auto url = linkAtPoint(p);
  // A link into the page shown scrolls to its element: no load (the delegate still decides).
  if (url && url->fragment() && page_ && request_ &&
      url->withoutFragment().absoluteString() == request_->url().withoutFragment().absoluteString()) {
    if (auto d = delegate();
        d && !d->webViewShouldStartLoadWithRequest(*this, URLRequest(*url), WebViewNavigationType::LinkClicked))
      return;
    scrollToFragment(*url->fragment());
    // The current address takes on the fragment, although nothing was loaded.
    request_->setURL(*url);
    return;
  }
  if (url) {
    // A followed link keeps the timeout of the page it was on, but not its cache policy.
    double timeout = request_ ? request_->timeoutInterval() : URLRequest::kDefaultTimeoutInterval;
    start(URLRequest(*url, URLRequestCachePolicy::UseProtocolCachePolicy, timeout), WebViewNavigationType::LinkClicked,
          {});
  }
}

void WebView::drawPage(const Rect& rect) const {
  auto context = GraphicsContext::current();
  if (!context || !page_) return;
  // Boxes have to be placed before the counts below are read. The content size follows, since
  // placing may have changed the estimate.
  page_->placeTo(rect.maxY());
  updateContentSize();
  context->saveGState();
  // From here on drawing uses page coordinates; the visible part's corner lands at the view's
  // origin.
  context->translateCTM(-rect.minX(), -rect.minY());
  if (page_->background) {
    context->setFillColor(*page_->background);
    context->fillRect(rect);
  }
  // Fills come first, then pictures, then text, so a background does not cover what stands on it.
  for (size_t i = 0; i < page_->fillsOpened; ++i) {
    Rect frame = page_->fills[i].frame;
    // A fill still open reaches at least as far down as the boxes placed.
    if (!page_->fills[i].closed) frame.size.height = std::max(0.0, page_->placed.y - frame.minY());
    if (!frame.intersects(rect)) continue;
    context->setFillColor(page_->fills[i].color);
    context->fillRect(frame);
  }
  for (size_t i = 0; i < page_->picturesPlaced; ++i) {
    const PictureBox& box = page_->pictureBoxes[i];
    // Tested before load(), so an embedded picture outside the area is not decoded.
    if (!box.frame.intersects(rect)) continue;
    Picture& picture = page_->pictures[box.picture];
    if (picture.load()) {
      context->drawImage(*picture.image, box.frame);
    } else {
      // A picture that did not come: its place, framed.
      context->setStrokeColor(rgb8(200, 200, 200));
      context->setLineWidth(1);
      context->strokeRect(box.frame.insetBy(0.5, 0.5));
    }
  }
  for (size_t i = 0; i < page_->textsPlaced; ++i) {
    const TextBox& box = page_->texts[i];
    if (box.layout && box.frame.intersects(rect)) context->drawText(*box.layout, box.frame.origin);
  }
  context->restoreGState();
}

void WebView::relayout() {
  const double width = bounds().width();
  // Layout passes that do not change the width stop here. To walk the page again at the same
  // width, set laidOutWidth_ to -1 first.
  if (!page_ || width == laidOutWidth_) return;
  laidOutWidth_ = width;
  Layouter(*page_, std::max(1.0, width)).run();
  // The walk itself placed nothing; this places what is visible and sets the content size.
  contentOffsetChanged();
  pageView_->setNeedsDisplay();
}

void WebView::ensureTree() {
  // Subviews join once the view is held by a shared_ptr (not in the constructor).
  if (!scrollView_->superview()) {
    scrollView_->setFrame(bounds());
    addSubview(scrollView_);
  }
}

void WebView::didMoveToSuperview() {
  View::didMoveToSuperview();
  ensureTree();
}

void WebView::layoutSubviews() {
  // Needed here too, in case a layout pass comes before the view has joined a superview.
  ensureTree();
  View::layoutSubviews();
  relayout();
  contentOffsetChanged();
}

void WebView::contentOffsetChanged() {
  // The scroll view's bounds start at its offset, so this is the visible part of the page.
  Rect visible = scrollView_->bounds();
  if (page_) {
    // What is shown and a screen below it are placed; the rest waits for scrolling.
    page_->placeTo(visible.maxY() + std::max(visible.height(), 1.0));
    updateContentSize();
  }
  // PageView is moved along with the offset and stays as large as the screen, so its size does not
  // depend on the page's length.
  if (pageView_->frame() != visible) pageView_->setFrame(visible);
  pageView_->setNeedsDisplay();
}

}  // namespace platform
