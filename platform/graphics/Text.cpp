#include "platform/graphics/Text.h"

#include <algorithm>
#include <cmath>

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

struct TextLayout::Impl {
  PangoContext* context = nullptr;
  PangoLayout* layout = nullptr;
  bool stroked = false;
  double maxStroke = 0;  // widest outline, in points

  ~Impl() {
    std::lock_guard lock(textMutex());
    if (layout) g_object_unref(layout);
    if (context) g_object_unref(context);
  }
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

TextLayout::TextLayout(const AttributedString& text, double maxWidth, TextAlignment alignment, LineBreakMode lineBreak,
                       int maxLines)
    : text_(text), impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(textMutex());
  impl_->context = newTextContext();
  impl_->layout = pango_layout_new(impl_->context);
  PangoLayout* layout = impl_->layout;
  const std::string& s = text_.string();
  pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));

  PangoAttrList* attrs = pango_attr_list_new();
  for (const AttributedString::Run& run : text_.runs()) {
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
      impl_->stroked = true;
      impl_->maxStroke = std::max(impl_->maxStroke, std::fabs(a.strokeWidth) / 100 * a.font.pointSize());
    }
  }
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);

  if (!text_.runs().empty()) {
    PangoFontDescription* desc = fontDescription(text_.runs().front().attributes.font);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
  }
  bool wraps = std::isfinite(maxWidth) && maxWidth > 0 && lineBreak != LineBreakMode::Clip;
  if (wraps) {
    pango_layout_set_width(layout, static_cast<int>(std::min(maxWidth, 1e6) * PANGO_SCALE));
    pango_layout_set_wrap(layout, lineBreak == LineBreakMode::CharWrap ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    PangoEllipsizeMode ellipsize = ellipsizeMode(lineBreak);
    if (ellipsize == PANGO_ELLIPSIZE_NONE && maxLines > 0) ellipsize = PANGO_ELLIPSIZE_END;
    pango_layout_set_ellipsize(layout, ellipsize);
    // Truncating modes keep each paragraph to one line unless lines are allowed.
    if (ellipsize != PANGO_ELLIPSIZE_NONE) pango_layout_set_height(layout, maxLines > 0 ? -maxLines : -1);
  }
  switch (alignment) {
    case TextAlignment::Left: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
    case TextAlignment::Center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextAlignment::Right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
  }
}

TextLayout::~TextLayout() = default;

Size TextLayout::size() const {
  if (text_.empty()) return {0, 0};
  std::lock_guard lock(textMutex());
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

int TextLayout::lineCount() const {
  if (text_.empty()) return 0;
  std::lock_guard lock(textMutex());
  return pango_layout_get_line_count(impl_->layout);
}

double TextLayout::baseline() const {
  std::lock_guard lock(textMutex());
  return static_cast<double>(pango_layout_get_baseline(impl_->layout)) / PANGO_SCALE;
}

std::optional<size_t> TextLayout::indexAtPoint(Point point) const {
  if (text_.empty() || !std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
  std::lock_guard lock(textMutex());
  PangoRectangle logical;
  pango_layout_get_extents(impl_->layout, nullptr, &logical);
  const double x = point.x * PANGO_SCALE, y = point.y * PANGO_SCALE;
  if (x < logical.x || y < logical.y || x >= logical.x + logical.width || y >= logical.y + logical.height)
    return std::nullopt;
  int index = 0, trailing = 0;
  if (!pango_layout_xy_to_index(impl_->layout, static_cast<int>(x), static_cast<int>(y), &index, &trailing))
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

Rect textInkBounds(const TextLayout& layout) {
  if (layout.text().empty()) return Rect::null();
  std::lock_guard lock(textMutex());
  PangoRectangle ink;
  pango_layout_get_extents(layout.impl().layout, &ink, nullptr);
  if (ink.width <= 0 || ink.height <= 0) return Rect::null();
  double grow = layout.impl().maxStroke;
  return Rect(static_cast<double>(ink.x) / PANGO_SCALE, static_cast<double>(ink.y) / PANGO_SCALE,
              static_cast<double>(ink.width) / PANGO_SCALE, static_cast<double>(ink.height) / PANGO_SCALE)
      .insetBy(-grow - 1, -grow - 1);
}

void paintText(cairo_t* cr, const TextLayout& layout, Point origin, const AffineTransform& ctm, double alpha) {
  std::lock_guard lock(textMutex());
  const TextLayout::Impl& impl = layout.impl();
  cairo_save(cr);
  cairo_matrix_t m = toCairo(ctm);
  cairo_set_matrix(cr, &m);
  bool fade = alpha < 1;
  if (fade) cairo_push_group(cr);
  cairo_move_to(cr, origin.x, origin.y);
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
