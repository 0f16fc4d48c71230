/*
 * Works out the style of an element from four sources, the later ones overriding the earlier: what
 * it inherits, the defaults of its tag, its presentational attributes, and finally the page's
 * rules together with its style attribute. The result is settled into text attributes, which the
 * layout compares and copies piece by piece. Two tag lists steer the layout as well, telling which
 * elements are left out with all their content and which start a block of their own.
 */
#include "platform/ui/views/web/internal/Style.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/graphics/Font.h"
#include "platform/text/Unicode.h"
#include "platform/ui/views/web/internal/Markup.h"

namespace platform::web {

namespace {

const Color kLinkColor = rgb8(0, 0, 238);

}  // namespace

void Style::settle() {
  // A family that isn't found falls back to the system font at the same size. The attributes are a
  // copy of the fields, so this has to run again after any of them changes.
  Font font = Font::fontWithName(family, fontSize).value_or(Font::systemFont(fontSize));
  attributes.font = font.withBold(bold).withItalic(italic);
  attributes.color = color;
  attributes.underline = underline;
  attributes.backgroundColor = inlineBackground;
}

bool isSkipped(const std::string& tag) {
  // Built once, on the first call, and shared by all later ones.
  static const std::set<std::string> tags = {
      "head",  "script", "style",  "title",  "meta", "link",    "iframe",   "frame",    "frameset", "object",
      "embed", "video",  "audio",  "canvas", "svg",  "input",   "select",   "textarea", "button",   "template",
      "map",   "param",  "source", "track",  "base", "noembed", "noframes", "option",   "datalist"};
  return tags.count(tag) != 0;
}

bool isBlock(const std::string& tag) {
  static const std::set<std::string> tags = {
      "html",     "body",   "div",      "p",          "h1",         "h2",      "h3",      "h4",      "h5",     "h6",
      "ul",       "ol",     "li",       "pre",        "blockquote", "section", "article", "header",  "footer", "nav",
      "main",     "aside",  "figure",   "figcaption", "dl",         "dt",      "dd",      "address", "center", "form",
      "fieldset", "legend", "noscript", "details",    "summary",    "caption", "hgroup",  "menu",    "dir"};
  return tags.count(tag) != 0;
}

Style computeStyle(const xmlNode* node, const std::string& tag, const Style& parent, const std::vector<Rule>& rules,
                   const std::vector<ElementInfo>& chain, double width) {
  Style s = parent.inherited();
  // Relative sizes start from the parent's font size, as the element's own isn't known yet.
  const double em = parent.fontSize;
  // The defaults of the elements.
  static const std::unordered_map<std::string, std::pair<double, double>> headings = {
      {"h1", {2, 0.67}}, {"h2", {1.5, 0.83}},  {"h3", {1.17, 1}},
      {"h4", {1, 1.33}}, {"h5", {0.83, 1.67}}, {"h6", {0.67, 2.33}}};
  if (auto h = headings.find(tag); h != headings.end()) {
    s.fontSize = em * h->second.first;
    s.bold = true;
    // The margin follows the heading's own size: with a parent at 16, h1 gets a size of 32 and
    // margins of 21.44 above and below.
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
    // Fixed-width text is set smaller, 13 for a parent at 16. A code element inside pre already
    // has that family and keeps its 13 instead of shrinking again.
    s.fontSize = tag == "pre" || parent.family != "Menlo" ? em * 13 / 16 : em;
    if (tag == "pre") s.pre = true;
  }
  // An anchor without an address is only a target and looks like the text around it.
  if (tag == "a" && attribute(node, "href")) {
    s.color = kLinkColor;
    s.underline = true;
  }
  if (tag == "th") s.align = TextAlignment::Center;
  // Comes after the tag's defaults, so it also overrides the centring of th and center.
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
  if (!rules.empty()) {
    std::vector<const Rule*> matched;
    for (const Rule& r : rules)
      if (matches(r, chain)) matched.push_back(&r);
    // Sorted from weakest to strongest, with document order deciding between equals, so the
    // strongest rule is applied last.
    std::stable_sort(matched.begin(), matched.end(), [](const Rule* a, const Rule* b) {
      return a->specificity != b->specificity ? a->specificity < b->specificity : a->order < b->order;
    });
    for (const Rule* r : matched) d.apply(r->declarations);
  }
  if (auto inline_ = attribute(node, "style")) d.apply(parseDeclarations(*inline_));

  // Both are taken from the parent's size, and a factor, if there is one, replaces the resolved
  // size. The clamp then holds whatever came out between 1 and 200.
  if (d.fontSize) s.fontSize = d.fontSize->resolve(em, em);
  if (d.fontSizeFactor) s.fontSize = em * *d.fontSizeFactor;
  s.fontSize = std::clamp(s.fontSize, 1.0, 200.0);
  if (d.color) s.color = *d.color;
  if (d.background) s.background = *d.background;
  // Blocks and table parts fill their box; inline elements paint behind their text.
  if (s.background && !isBlock(tag) && tag != "table" && tag != "tr" && tag != "td" && tag != "th") {
    // Moved rather than copied, so the same colour isn't painted both as a box and behind the
    // text.
    s.inlineBackground = s.background;
    s.background.reset();
  }
  if (d.fontFamily) s.family = *d.fontFamily;
  if (d.bold) s.bold = *d.bold;
  if (d.italic) s.italic = *d.italic;
  if (d.underline) s.underline = *d.underline;
  if (d.align) s.align = *d.align;
  // Needs the final font size, so it stands after the clamp. Sides that aren't declared keep their
  // defaults, even if a rule has changed the font size since.
  for (int i = 0; i < 4; ++i)
    if (d.margin[i]) s.margin[i] = d.margin[i]->resolve(s.fontSize, width);
  // Has to be last, so that the attributes include everything set above.
  s.settle();
  return s;
}

}  // namespace platform::web
