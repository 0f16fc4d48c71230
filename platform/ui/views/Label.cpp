#include "platform/ui/views/Label.h"

#include <cmath>

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/IconFont.h"

namespace platform {

ClassInfo& Label::staticClassInfo() {
  static ClassInfo info("Label", &View::staticClassInfo());
  return info;
}

Label::Label(const Rect& frame) : View(frame) {
  setUserInteractionEnabled(false);
  setOpaque(false);
  setContentMode(ContentMode::Redraw);
  setNeedsDisplay();
}

std::optional<std::string> Label::text() const {
  if (attributedText_) return attributedText_->string();
  return text_;
}

void Label::setText(std::optional<std::string> text) {
  if (text == text_ && !attributedText_) return;
  text_ = std::move(text);
  attributedText_.reset();
  setNeedsDisplay();
}

void Label::setAttributedText(std::optional<AttributedString> text) {
  attributedText_ = std::move(text);
  text_.reset();
  setNeedsDisplay();
}

void Label::setFont(const Font& font) {
  font_ = font;
  setNeedsDisplay();
}

void Label::setTextColor(const Color& color) {
  if (color == textColor_) return;
  textColor_ = color;
  setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay();
}

void Label::setNumberOfLines(int lines) {
  numberOfLines_ = lines < 0 ? 0 : lines;
  setNeedsDisplay();
}

void Label::setLineBreakMode(LineBreakMode mode) {
  lineBreakMode_ = mode;
  setNeedsDisplay();
}

void Label::setShadowColor(std::optional<Color> color) {
  shadowColor_ = std::move(color);
  setNeedsDisplay();
}

void Label::setShadowOffset(Size offset) {
  if (!offset.isFinite()) return;
  shadowOffset_ = offset;
  setNeedsDisplay();
}

AttributedString Label::content() const {
  if (attributedText_) return *attributedText_;
  TextAttributes attributes;
  attributes.font = font_;
  attributes.color = textColor_;
  return AttributedString(text_.value_or(""), attributes);
}

Size Label::sizeThatFits(Size size) const {
  AttributedString text = content();
  if (text.empty()) return {0, 0};
  const double width = numberOfLines_ == 1 ? 0 : size.width;
  TextLayout layout(text, width > 0 ? width : 0, alignment_,
                    numberOfLines_ == 1 ? LineBreakMode::Clip : LineBreakMode::WordWrap, numberOfLines_);
  Size s = layout.size();
  return {std::ceil(s.width), std::ceil(s.height)};
}

void Label::drawRect(const Rect& rect) { drawTextInRect(rect); }

void Label::drawTextInRect(const Rect& rect) {
  auto context = GraphicsContext::current();
  AttributedString text = content();
  if (!context || text.empty() || rect.width() <= 0) return;
  IconFont::noteMissingGlyphs(text);
  // One line is cut as the mode says (wrapping modes truncate its tail);
  // several lines wrap at words (at characters in that mode).
  LineBreakMode mode = lineBreakMode_;
  if (numberOfLines_ == 1) {
    if (mode == LineBreakMode::WordWrap || mode == LineBreakMode::CharWrap) mode = LineBreakMode::TruncateTail;
  } else if (mode != LineBreakMode::CharWrap) {
    mode = LineBreakMode::WordWrap;
  }
  TextLayout layout(text, rect.width(), alignment_, mode, numberOfLines_);
  const Size s = layout.size();
  // The layout aligns the lines within the width itself.
  const double x = rect.minX();
  const double y = rect.minY() + (rect.height() - s.height) / 2;
  context->saveGState();
  if (shadowColor_) context->setShadowWithColor(shadowOffset_, 0, *shadowColor_);
  context->drawText(layout, {x, y});
  context->restoreGState();
}

}  // namespace platform
