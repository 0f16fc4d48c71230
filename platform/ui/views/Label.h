#pragma once
// A label: text in one line (cut with an ellipsis at the end when too long)
// or in several (wrapped at words; numberOfLines 0 for as many as it needs),
// in a font and colour, aligned left, centred or right, centred vertically in
// the bounds, optionally with a shadow. It takes no touches by default.

#include <optional>
#include <string>

#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/View.h"

namespace platform {

class Label : public View {
  PLATFORM_OBJECT(Label)

 public:
  explicit Label(const Rect& frame = {});

  /// The plain text (the attributed text's string once that is set).
  std::optional<std::string> text() const;
  void setText(std::optional<std::string> text);
  /// Text with its own fonts and colours; replaces the plain text.
  const std::optional<AttributedString>& attributedText() const { return attributedText_; }
  void setAttributedText(std::optional<AttributedString> text);

  const Font& font() const { return font_; }
  void setFont(const Font& font);
  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& color);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  /// 1 by default; 0: no limit.
  int numberOfLines() const { return numberOfLines_; }
  void setNumberOfLines(int lines);
  LineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setLineBreakMode(LineBreakMode mode);
  /// No shadow unless a colour is set.
  const std::optional<Color>& shadowColor() const { return shadowColor_; }
  void setShadowColor(std::optional<Color> color);
  /// (0, -1) by default: a point above the text.
  Size shadowOffset() const { return shadowOffset_; }
  void setShadowOffset(Size offset);

  /// The size of the text, wrapped into the width when it may take several lines.
  Size sizeThatFits(Size size) const override;
  void drawRect(const Rect& rect) override;
  /// Draws the text into the rectangle (own coordinates); subclasses may
  /// draw around it first and call this.
  virtual void drawTextInRect(const Rect& rect);

 private:
  AttributedString content() const;

  std::optional<std::string> text_;
  std::optional<AttributedString> attributedText_;
  Font font_ = Font::systemFont(17);
  Color textColor_ = Color::black();
  TextAlignment alignment_ = TextAlignment::Left;
  int numberOfLines_ = 1;
  LineBreakMode lineBreakMode_ = LineBreakMode::TruncateTail;
  std::optional<Color> shadowColor_;
  Size shadowOffset_{0, -1};
};

}  // namespace platform
