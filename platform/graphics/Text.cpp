#include "platform/graphics/Text.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/internal/Cairo.h"
#include "platform/graphics/internal/TextDrawing.h"

namespace platform {

using namespace graphics_internal;

AttributedString::AttributedString(std::string_view text, const TextAttributes& attributes) {
  append(text, attributes);
}

void AttributedString::append(std::string_view text, const TextAttributes& attributes) {
  if (text.empty()) return;
  runs_.push_back(Run{text_.size(), text.size(), attributes});
  text_.append(text);
}

Size AttributedString::size() const { return TextLayout(*this).size(); }

void AttributedString::drawAtPoint(Point point) const {
  if (auto context = GraphicsContext::current()) context->drawText(TextLayout(*this), point);
}

namespace graphics_internal {

// One glyph of a kept run: its index, and its place from the run's pen
// position in pango units (the advance so far plus the glyph's own offset).
struct KeptGlyph {
  unsigned long index = 0;
  int x = 0;
  int y = 0;
};

// A run of glyphs in one font and colour, shown with one cairo call.
struct KeptRun {
  cairo_scaled_font_t* font = nullptr;  // the layout's font owns it
  double red = 0, green = 0, blue = 0, alpha = 1;
  int x = 0, y = 0;             // pen position on the baseline from the layout's origin, pango units
  size_t first = 0, count = 0;  // into the glyphs
};

// The glyph runs of a layout as pango's renderer shows them, taken once so
// that drawing the text again needs no walk through pango's lines.
struct GlyphRuns {
  bool drawable = false;  // false: some run needs the renderer
  std::vector<KeptRun> runs;
  std::vector<KeptGlyph> glyphs;
};

// A text's lines, broken and shaped: shared by the layouts of equal texts
// and settings, and never changed once made.
struct Lines {
  PangoContext* context = nullptr;
  PangoLayout* layout = nullptr;
  bool stroked = false;
  double maxStroke = 0;  // widest outline, in points
  // Taken at the first drawing; guarded by textMutex().
  mutable std::optional<GlyphRuns> glyphRuns;

  ~Lines() {
    std::lock_guard lock(textMutex());
    if (layout) g_object_unref(layout);
    if (context) g_object_unref(context);
  }
};

}  // namespace graphics_internal

struct TextLayout::Impl {
  std::shared_ptr<const Lines> lines;
};

namespace {

guint16 channel(float v) {
  return static_cast<guint16>(std::lround(std::clamp(std::isfinite(v) ? v : 0.f, 0.f, 1.f) * 65535));
}

// Text paints plain colours; a pattern colour's text is black.
Color plain(const Color& c) { return c.space == Color::Space::Pattern ? Color::black() : c; }

void insert(PangoAttrList* list, PangoAttribute* attr, const AttributedString::Run& run) {
  attr->start_index = static_cast<guint>(run.start);
  attr->end_index = static_cast<guint>(run.start + run.length);
  pango_attr_list_insert(list, attr);
}

PangoEllipsizeMode ellipsizeMode(LineBreakMode mode) {
  switch (mode) {
    case LineBreakMode::TruncateHead: return PANGO_ELLIPSIZE_START;
    case LineBreakMode::TruncateMiddle: return PANGO_ELLIPSIZE_MIDDLE;
    case LineBreakMode::TruncateTail: return PANGO_ELLIPSIZE_END;
    default: return PANGO_ELLIPSIZE_NONE;
  }
}

}  // namespace

namespace {

// What pango is told besides the text and its runs. Settings that a layout
// ignores (the width, wrapping and cutting of unwrapped text) take their
// defaults, so equal settings mean equal layouts.
struct Shape {
  int width = -1;  // pango units; -1: not wrapped
  PangoWrapMode wrap = PANGO_WRAP_WORD;
  PangoEllipsizeMode ellipsize = PANGO_ELLIPSIZE_NONE;
  int height = -1;
  PangoAlignment alignment = PANGO_ALIGN_LEFT;

  friend bool operator==(const Shape&, const Shape&) = default;
};

Shape shapeOf(double maxWidth, TextAlignment alignment, LineBreakMode lineBreak, int maxLines) {
  Shape shape;
  if (std::isfinite(maxWidth) && maxWidth > 0 && lineBreak != LineBreakMode::Clip) {
    shape.width = static_cast<int>(std::min(maxWidth, 1e6) * PANGO_SCALE);
    shape.wrap = lineBreak == LineBreakMode::CharWrap ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR;
    shape.ellipsize = ellipsizeMode(lineBreak);
    if (shape.ellipsize == PANGO_ELLIPSIZE_NONE && maxLines > 0) shape.ellipsize = PANGO_ELLIPSIZE_END;
    // Truncating modes keep each paragraph to one line unless lines are allowed.
    if (shape.ellipsize != PANGO_ELLIPSIZE_NONE) shape.height = maxLines > 0 ? -maxLines : -1;
  }
  switch (alignment) {
    case TextAlignment::Left: shape.alignment = PANGO_ALIGN_LEFT; break;
    case TextAlignment::Center: shape.alignment = PANGO_ALIGN_CENTER; break;
    case TextAlignment::Right: shape.alignment = PANGO_ALIGN_RIGHT; break;
  }
  return shape;
}

// A font that cannot be made (its file could not be opened, as when the
// process had no descriptor left) leaves its text empty or boxed: said, once
// a process, as the error it is.
void tellUnusableFonts(PangoLayout* layout) {
  static std::atomic<bool> told{false};
  if (told.load(std::memory_order_relaxed)) return;
  PangoFont* font = nullptr;
  for (GSList* line = pango_layout_get_lines_readonly(layout); line && !font; line = line->next) {
    for (GSList* r = static_cast<PangoLayoutLine*>(line->data)->runs; r && !font; r = r->next) {
      PangoFont* used = static_cast<PangoLayoutRun*>(r->data)->item->analysis.font;
      if (!used || !PANGO_IS_CAIRO_FONT(used)) continue;
      cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(used));
      if (!scaled || cairo_scaled_font_status(scaled) != CAIRO_STATUS_SUCCESS) font = used;
    }
  }
  if (!font || told.exchange(true)) return;
  PangoFontDescription* d = pango_font_describe(font);
  char* name = pango_font_description_to_string(d);
  log("*** Text: the font \"%s\" cannot be made, so its text cannot be shown (%s)", name,
      Font::unusableFonts().value_or("its file cannot be opened now"));
  g_free(name);
  pango_font_description_free(d);
}

std::shared_ptr<const Lines> layOut(const AttributedString& text, const Shape& shape) {
  auto impl = std::make_shared<Lines>();
  impl->context = newTextContext();
  impl->layout = pango_layout_new(impl->context);
  PangoLayout* layout = impl->layout;
  const std::string& s = text.string();
  pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));

  PangoAttrList* attrs = pango_attr_list_new();
  for (const AttributedString::Run& run : text.runs()) {
    const TextAttributes& a = run.attributes;
    PangoFontDescription* desc = fontDescription(a.font);
    insert(attrs, pango_attr_font_desc_new(desc), run);
    pango_font_description_free(desc);
    Color color = plain(a.color);
    insert(attrs, pango_attr_foreground_new(channel(color.red), channel(color.green), channel(color.blue)), run);
    // Pango reads an alpha of 0 as "opaque"; 1 in 65535 draws nothing.
    bool outlineOnly = std::isfinite(a.strokeWidth) && a.strokeWidth > 0;
    guint16 alpha = outlineOnly ? 1 : std::max<guint16>(1, channel(color.alpha));
    insert(attrs, pango_attr_foreground_alpha_new(alpha), run);
    if (a.underline) insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), run);
    if (a.backgroundColor && a.backgroundColor->alpha > 0) {
      Color back = plain(*a.backgroundColor);
      insert(attrs, pango_attr_background_new(channel(back.red), channel(back.green), channel(back.blue)), run);
      insert(attrs, pango_attr_background_alpha_new(std::max<guint16>(1, channel(back.alpha))), run);
    }
    if (std::isfinite(a.strokeWidth) && a.strokeWidth != 0) {
      impl->stroked = true;
      impl->maxStroke = std::max(impl->maxStroke, std::fabs(a.strokeWidth) / 100 * a.font.pointSize());
    }
  }
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);

  if (!text.runs().empty()) {
    PangoFontDescription* desc = fontDescription(text.runs().front().attributes.font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
  }
  if (shape.width >= 0) {
    pango_layout_set_width(layout, shape.width);
    pango_layout_set_wrap(layout, shape.wrap);
    pango_layout_set_ellipsize(layout, shape.ellipsize);
    if (shape.ellipsize != PANGO_ELLIPSIZE_NONE) pango_layout_set_height(layout, shape.height);
  }
  pango_layout_set_alignment(layout, shape.alignment);
  // Lines are broken and shaped now, once, rather than by whichever use
  // comes first.
  pango_layout_get_extents(layout, nullptr, nullptr);
  tellUnusableFonts(layout);
  return impl;
}

// Whether the unwrapped, left-aligned layout is what setting it into the
// width would give: every line fits, and runs left to right (a right-to-left
// paragraph would move to the width's right edge).
bool fitsUnchanged(const Lines& unwrapped, int width) {
  PangoRectangle logical;
  pango_layout_get_extents(unwrapped.layout, nullptr, &logical);
  if (logical.x != 0 || logical.width > width) return false;
  for (GSList* l = pango_layout_get_lines_readonly(unwrapped.layout); l; l = l->next)
    if (static_cast<PangoLayoutLine*>(l->data)->resolved_dir != PANGO_DIRECTION_LTR) return false;
  return true;
}

// The latest layouts, by everything they were made from: a text laid out
// again (measured, then drawn; or drawn again once its picture is gone)
// shares the lines already broken and shaped. Guarded by textMutex().
class LayoutCache {
 public:
  std::shared_ptr<const Lines> find(const AttributedString& text, const Shape& shape, size_t hash) {
    auto [first, last] = index_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      Entry& e = *it->second;
      if (e.shape == shape && e.text == text) {
        entries_.splice(entries_.begin(), entries_, it->second);
        return e.impl;
      }
    }
    return nullptr;
  }

  void insert(const AttributedString& text, const Shape& shape, size_t hash, std::shared_ptr<const Lines> impl) {
    if (text.string().size() > kMaxTextBytes) return;
    entries_.push_front(Entry{text, shape, hash, std::move(impl)});
    index_.emplace(hash, entries_.begin());
    bytes_ += text.string().size();
    while (entries_.size() > kMaxEntries || bytes_ > kBudget) drop(std::prev(entries_.end()));
  }

  void clear() {
    entries_.clear();
    index_.clear();
    bytes_ = 0;
  }

 private:
  struct Entry {
    AttributedString text;
    Shape shape;
    size_t hash = 0;
    std::shared_ptr<const Lines> impl;
  };
  using Entries = std::list<Entry>;

  void drop(Entries::iterator entry) {
    auto [first, last] = index_.equal_range(entry->hash);
    for (auto it = first; it != last; ++it)
      if (it->second == entry) {
        index_.erase(it);
        break;
      }
    bytes_ -= entry->text.string().size();
    entries_.erase(entry);
  }

  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kBudget = size_t{1} << 20;  // bytes of text
  static constexpr size_t kMaxTextBytes = size_t{64} << 10;
  Entries entries_;
  std::unordered_multimap<size_t, Entries::iterator> index_;
  size_t bytes_ = 0;
};

LayoutCache& layoutCache() {
  static auto* cache = new LayoutCache;  // used until the process ends
  return *cache;
}

size_t hashOf(const AttributedString& text, const Shape& shape) {
  size_t h = std::hash<std::string>()(text.string());
  auto mix = [&h](size_t v) { h = (h ^ v) * 1099511628211ULL; };
  mix(static_cast<size_t>(static_cast<unsigned>(shape.width)));
  mix(static_cast<size_t>(shape.wrap));
  mix(static_cast<size_t>(shape.ellipsize));
  mix(static_cast<size_t>(static_cast<unsigned>(shape.height)));
  mix(static_cast<size_t>(shape.alignment));
  mix(text.runs().size());
  for (const AttributedString::Run& run : text.runs()) {
    mix(run.length);
    mix(std::hash<double>()(run.attributes.font.pointSize()));
  }
  return h;
}

// The lines of the text set in the shape, shared with every layout made
// from the same: found in the cache, or laid out and kept there. The caller
// holds textMutex().
std::shared_ptr<const Lines> linesFor(const AttributedString& text, const Shape& shape, size_t hash) {
  LayoutCache& cache = layoutCache();
  auto lines = cache.find(text, shape, hash);
  // Left-aligned text measured in one line (a label sizing itself) and then
  // set into a width it fits is the same layout: no line breaks, nothing cut.
  if (!lines && shape.width >= 0 && shape.alignment == PANGO_ALIGN_LEFT) {
    const Shape unwrapped;
    auto natural = cache.find(text, unwrapped, hashOf(text, unwrapped));
    if (natural && fitsUnchanged(*natural, shape.width)) lines = std::move(natural);
    if (lines) cache.insert(text, shape, hash, lines);
  }
  if (!lines) {
    lines = layOut(text, shape);
    cache.insert(text, shape, hash, lines);
  }
  return lines;
}

// Width and height of the laid-out lines. The caller holds textMutex().
Size logicalSize(const Lines& lines) {
  PangoRectangle logical;
  pango_layout_get_extents(lines.layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

}  // namespace

TextLayout::TextLayout(const AttributedString& text, double maxWidth, TextAlignment alignment, LineBreakMode lineBreak,
                       int maxLines)
    : text_(text) {
  const Shape shape = shapeOf(maxWidth, alignment, lineBreak, maxLines);
  const size_t hash = hashOf(text_, shape);
  std::lock_guard lock(textMutex());
  impl_ = std::make_unique<Impl>(Impl{linesFor(text_, shape, hash)});
}

TextLayout::~TextLayout() = default;

Size TextLayout::size() const {
  if (text_.empty()) return {0, 0};
  std::lock_guard lock(textMutex());
  return logicalSize(*impl_->lines);
}

Size measureText(const AttributedString& text, double maxWidth, TextAlignment alignment, LineBreakMode lineBreak,
                 int maxLines) {
  if (text.empty()) return {0, 0};
  const Shape shape = shapeOf(maxWidth, alignment, lineBreak, maxLines);
  const size_t hash = hashOf(text, shape);
  std::lock_guard lock(textMutex());
  return logicalSize(*linesFor(text, shape, hash));
}

int TextLayout::lineCount() const {
  if (text_.empty()) return 0;
  std::lock_guard lock(textMutex());
  return pango_layout_get_line_count(impl_->lines->layout);
}

double TextLayout::baseline() const {
  std::lock_guard lock(textMutex());
  return static_cast<double>(pango_layout_get_baseline(impl_->lines->layout)) / PANGO_SCALE;
}

std::optional<size_t> TextLayout::indexAtPoint(Point point) const {
  if (text_.empty() || !std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
  std::lock_guard lock(textMutex());
  PangoRectangle logical;
  pango_layout_get_extents(impl_->lines->layout, nullptr, &logical);
  const double x = point.x * PANGO_SCALE, y = point.y * PANGO_SCALE;
  if (x < logical.x || y < logical.y || x >= logical.x + logical.width || y >= logical.y + logical.height)
    return std::nullopt;
  int index = 0, trailing = 0;
  if (!pango_layout_xy_to_index(impl_->lines->layout, static_cast<int>(x), static_cast<int>(y), &index, &trailing))
    return std::nullopt;
  return static_cast<size_t>(index);
}

Size sizeWithFont(std::string_view text, const Font& font) {
  TextAttributes attrs;
  attrs.font = font;
  return AttributedString(text, attrs).size();
}

void drawTextAtPoint(std::string_view text, Point point, const Font& font, const Color& color) {
  TextAttributes attrs;
  attrs.font = font;
  attrs.color = color;
  AttributedString(text, attrs).drawAtPoint(point);
}

void drawTextInRect(std::string_view text, const Rect& rect, const Font& font, const Color& color,
                    TextAlignment alignment, LineBreakMode lineBreak) {
  auto context = GraphicsContext::current();
  if (!context || rect.isEmpty() || !rect.isFinite()) return;
  TextAttributes attrs;
  attrs.font = font;
  attrs.color = color;
  Rect r = rect.standardized();
  TextLayout layout(AttributedString(text, attrs), r.width(), alignment, lineBreak);
  context->saveGState();
  context->clipToRect(r);
  context->drawText(layout, r.origin);
  context->restoreGState();
}

namespace graphics_internal {

void forgetTextLayouts() { layoutCache().clear(); }

const void* sharedLines(const TextLayout& layout) { return layout.impl().lines.get(); }

Rect textInkBounds(const TextLayout& layout) {
  if (layout.text().empty()) return Rect::null();
  std::lock_guard lock(textMutex());
  PangoRectangle ink;
  pango_layout_get_extents(layout.impl().lines->layout, &ink, nullptr);
  if (ink.width <= 0 || ink.height <= 0) return Rect::null();
  double grow = layout.impl().lines->maxStroke;
  return Rect(static_cast<double>(ink.x) / PANGO_SCALE, static_cast<double>(ink.y) / PANGO_SCALE,
              static_cast<double>(ink.width) / PANGO_SCALE, static_cast<double>(ink.height) / PANGO_SCALE)
      .insetBy(-grow - 1, -grow - 1);
}

namespace {

// Adds the run's glyphs as the renderer would place them, the run's pen at
// (x, y); false when the run needs something only the renderer does: a
// decoration, a background, a shape, a shifted or spaced run, a box for a
// missing glyph, or a font cairo cannot show. `width` is the run's advance.
bool keepRun(const PangoLayoutRun* run, int x, int y, GlyphRuns& kept, int& width) {
  const PangoItem* item = run->item;
  if (run->y_offset != 0 || run->start_x_offset != 0 || run->end_x_offset != 0) return false;
  if ((item->analysis.flags & PANGO_ANALYSIS_FLAG_CENTERED_BASELINE) != 0) return false;
  // The colour the renderer takes from the run's attributes: the last of each kind.
  const PangoColor* color = nullptr;
  guint16 alpha = 0;
  for (GSList* l = item->analysis.extra_attrs; l; l = l->next) {
    const auto* attr = static_cast<const PangoAttribute*>(l->data);
    switch (attr->klass->type) {
      case PANGO_ATTR_FOREGROUND: color = &reinterpret_cast<const PangoAttrColor*>(attr)->color; break;
      case PANGO_ATTR_FOREGROUND_ALPHA:
        alpha = static_cast<guint16>(reinterpret_cast<const PangoAttrInt*>(attr)->value);
        break;
      case PANGO_ATTR_FALLBACK: break;  // chose the font (an ellipsis has it); nothing to draw
      default: return false;
    }
  }
  if (!color) return false;
  PangoFont* font = item->analysis.font;
  if (!font || !PANGO_IS_CAIRO_FONT(font)) return false;
  cairo_scaled_font_t* scaled = pango_cairo_font_get_scaled_font(PANGO_CAIRO_FONT(font));
  if (!scaled || cairo_scaled_font_status(scaled) != CAIRO_STATUS_SUCCESS) return false;

  KeptRun out;
  out.font = scaled;
  out.red = color->red / 65535.;
  out.green = color->green / 65535.;
  out.blue = color->blue / 65535.;
  out.alpha = alpha != 0 ? alpha / 65535. : 1.;
  out.x = x;
  out.y = y;
  out.first = kept.glyphs.size();
  int advance = 0;
  const PangoGlyphString* glyphs = run->glyphs;
  for (int i = 0; i < glyphs->num_glyphs; ++i) {
    const PangoGlyphInfo& g = glyphs->glyphs[i];
    if (g.glyph != PANGO_GLYPH_EMPTY) {
      int x = 0;
      if ((g.glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0) {
        // Drawn as a box by the renderer; a missing space is left blank.
        if (g.glyph != (0x20 | PANGO_GLYPH_UNKNOWN_FLAG)) return false;
      } else if (__builtin_add_overflow(advance, g.geometry.x_offset, &x)) {
        return false;  // beyond what pango units hold: left to the renderer
      } else {
        kept.glyphs.push_back(KeptGlyph{g.glyph, x, g.geometry.y_offset});
      }
    }
    if (__builtin_add_overflow(advance, g.geometry.width, &advance)) return false;
  }
  out.count = kept.glyphs.size() - out.first;
  if (out.count > 0) kept.runs.push_back(out);
  width = advance;
  return true;
}

// The layout's runs, line by line, at the pen positions the renderer uses.
GlyphRuns keepGlyphRuns(PangoLayout* layout) {
  GlyphRuns kept;
  if (pango_context_get_matrix(pango_layout_get_context(layout))) return kept;
  bool drawable = true;
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    const int baseline = pango_layout_iter_get_baseline(iter);
    int offset = 0;
    for (GSList* l = line->runs; l && drawable; l = l->next) {
      int x = 0, width = 0;
      drawable = !__builtin_add_overflow(logical.x, offset, &x) &&
                 keepRun(static_cast<const PangoLayoutRun*>(l->data), x, baseline, kept, width) &&
                 !__builtin_add_overflow(offset, width, &offset);
    }
  } while (drawable && pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  if (!drawable) return {};
  kept.drawable = true;
  return kept;
}

const GlyphRuns& glyphRunsOf(const Lines& lines) {
  if (!lines.glyphRuns) lines.glyphRuns = keepGlyphRuns(lines.layout);
  return *lines.glyphRuns;
}

// Shows the kept runs from the current point, each with its colour and font,
// one cairo call per run as the renderer makes them; the current point is
// left where it was.
void showGlyphRuns(cairo_t* cr, const GlyphRuns& kept) {
  double x0 = 0, y0 = 0;
  cairo_get_current_point(cr, &x0, &y0);
  constexpr size_t kOnStack = 64;
  cairo_glyph_t onStack[kOnStack];
  std::vector<cairo_glyph_t> onHeap;
  for (const KeptRun& run : kept.runs) {
    cairo_glyph_t* glyphs = onStack;
    if (run.count > kOnStack) {
      onHeap.resize(run.count);
      glyphs = onHeap.data();
    }
    const double baseX = x0 + static_cast<double>(run.x) / PANGO_SCALE;
    const double baseY = y0 + static_cast<double>(run.y) / PANGO_SCALE;
    for (size_t i = 0; i < run.count; ++i) {
      const KeptGlyph& g = kept.glyphs[run.first + i];
      glyphs[i].index = g.index;
      glyphs[i].x = baseX + static_cast<double>(g.x) / PANGO_SCALE;
      glyphs[i].y = g.y == 0 ? baseY : baseY + static_cast<double>(g.y) / PANGO_SCALE;
    }
    cairo_set_source_rgba(cr, run.red, run.green, run.blue, run.alpha);
    cairo_set_scaled_font(cr, run.font);
    cairo_show_glyphs(cr, glyphs, static_cast<int>(run.count));
  }
  cairo_move_to(cr, x0, y0);
}

}  // namespace

bool drawsGlyphsDirectly(const TextLayout& layout) {
  std::lock_guard lock(textMutex());
  return glyphRunsOf(*layout.impl().lines).drawable;
}

void paintText(cairo_t* cr, const TextLayout& layout, Point origin, const AffineTransform& ctm, double alpha,
               bool throughRenderer) {
  std::lock_guard lock(textMutex());
  const Lines& impl = *layout.impl().lines;
  cairo_save(cr);
  cairo_matrix_t m = toCairo(ctm);
  cairo_set_matrix(cr, &m);
  bool fade = alpha < 1;
  if (fade) cairo_push_group(cr);
  cairo_move_to(cr, origin.x, origin.y);
  // Targets that keep the text with its glyphs are given it by the renderer.
  const GlyphRuns* kept = nullptr;
  if (!throughRenderer && !cairo_surface_has_show_text_glyphs(cairo_get_target(cr))) kept = &glyphRunsOf(impl);
  if (kept && kept->drawable)
    showGlyphRuns(cr, *kept);
  else
    pango_cairo_show_layout(cr, impl.layout);
  if (impl.stroked) {
    // Outlines of the runs that ask for them, over the glyphs.
    const std::string& text = layout.text().string();
    auto runs = layout.text().runs();
    PangoLayoutIter* iter = pango_layout_get_iter(impl.layout);
    do {
      PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
      if (!run) continue;
      size_t offset = static_cast<size_t>(run->item->offset);
      auto it = std::find_if(runs.begin(), runs.end(), [&](const AttributedString::Run& r) {
        return offset >= r.start && offset < r.start + r.length;
      });
      if (it == runs.end() || offset >= text.size()) continue;
      const TextAttributes& a = it->attributes;
      if (!std::isfinite(a.strokeWidth) || a.strokeWidth == 0) continue;
      PangoRectangle logical;
      pango_layout_iter_get_run_extents(iter, nullptr, &logical);
      double baseline = static_cast<double>(pango_layout_iter_get_baseline(iter)) / PANGO_SCALE;
      cairo_new_path(cr);
      cairo_move_to(cr, origin.x + static_cast<double>(logical.x) / PANGO_SCALE, origin.y + baseline);
      pango_cairo_glyph_string_path(cr, run->item->analysis.font, run->glyphs);
      Color c = plain(a.strokeColor.value_or(a.color));
      cairo_set_source_rgba(cr, std::clamp(c.red, 0.f, 1.f), std::clamp(c.green, 0.f, 1.f),
                            std::clamp(c.blue, 0.f, 1.f), std::clamp(c.alpha, 0.f, 1.f));
      cairo_set_line_width(cr, std::fabs(a.strokeWidth) / 100 * a.font.pointSize());
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_stroke(cr);
    } while (pango_layout_iter_next_run(iter));
    pango_layout_iter_free(iter);
  }
  if (fade) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_restore(cr);
  cairo_new_path(cr);
}

}  // namespace graphics_internal
}  // namespace platform
