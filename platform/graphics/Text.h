#pragma once
// Text: runs of characters with their font and colour, laid out in one line or
// wrapped into a width, measured and drawn into a graphics context.
//
// Laying out and drawing text may happen on any thread; the font machinery
// underneath is shared and serialised.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Geometry.h"

namespace platform {

struct TextAttributes {
  Font font = Font::systemFont(12);
  Color color = Color::black();
  bool underline = false;
  /// Outline of the glyphs, in percent of the font size: positive draws only
  /// the outline, negative the filled glyphs with the outline over them.
  double strokeWidth = 0;
  /// The outline's colour; the text colour when not set.
  std::optional<Color> strokeColor{};
  /// Painted behind the run's glyphs (its line height); none when not set.
  std::optional<Color> backgroundColor{};

  friend bool operator==(const TextAttributes&, const TextAttributes&) = default;
};

/// UTF-8 text made of runs, each with its attributes.
class AttributedString {
 public:
  struct Run {
    size_t start = 0;   ///< byte offset into string()
    size_t length = 0;  ///< in bytes
    TextAttributes attributes;

    friend bool operator==(const Run&, const Run&) = default;
  };

  AttributedString() = default;
  AttributedString(std::string_view text, const TextAttributes& attributes);

  void append(std::string_view text, const TextAttributes& attributes);
  /// Changes the attributes of every run (the whole length).
  template <typename F>
  void modifyAttributes(F change) {
    for (Run& r : runs_) change(r.attributes);
  }

  const std::string& string() const { return text_; }
  std::span<const Run> runs() const { return runs_; }
  bool empty() const { return text_.empty(); }

  /// The size of the text set in one line (line breaks in the text still
  /// start new lines).
  Size size() const;
  /// Drawn in the current context in one line with its top left at the point.
  void drawAtPoint(Point point) const;

  /// The same characters in the same runs with the same attributes.
  friend bool operator==(const AttributedString&, const AttributedString&) = default;

 private:
  std::string text_;
  std::vector<Run> runs_;
};

enum class TextAlignment { Left, Center, Right };
/// Where lines break when the text is wider than the layout's width, and
/// what happens to the text that does not fit.
enum class LineBreakMode { WordWrap, CharWrap, Clip, TruncateHead, TruncateTail, TruncateMiddle };

/// Attributed text laid out once: its size is known without drawing, and it
/// draws at any point of any context. maxWidth 0 (or less) sets each line of
/// the text in one line; maxLines 0 allows any number of lines.
class TextLayout {
 public:
  explicit TextLayout(const AttributedString& text, double maxWidth = 0, TextAlignment alignment = TextAlignment::Left,
                      LineBreakMode lineBreak = LineBreakMode::WordWrap, int maxLines = 0);
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  /// Width and height of the laid-out lines (with maxWidth, the width is the
  /// widest line's, not maxWidth).
  Size size() const;
  int lineCount() const;
  /// Distance from the top to the first line's baseline.
  double baseline() const;
  /// The byte offset (into text().string()) of the character under the point
  /// (relative to the layout's top left); nothing outside the laid-out lines.
  std::optional<size_t> indexAtPoint(Point point) const;
  const AttributedString& text() const { return text_; }

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  AttributedString text_;
  std::unique_ptr<Impl> impl_;
};

/// What TextLayout(text, maxWidth, alignment, lineBreak, maxLines).size()
/// gives, without a copy of the text kept for a layout.
Size measureText(const AttributedString& text, double maxWidth = 0, TextAlignment alignment = TextAlignment::Left,
                 LineBreakMode lineBreak = LineBreakMode::WordWrap, int maxLines = 0);
/// The single-line size of the text in the font.
Size sizeWithFont(std::string_view text, const Font& font);
/// Draws the text into the current context: in one line at the point, or
/// wrapped into the rectangle's width (and cut at its height).
void drawTextAtPoint(std::string_view text, Point point, const Font& font, const Color& color);
void drawTextInRect(std::string_view text, const Rect& rect, const Font& font, const Color& color,
                    TextAlignment alignment = TextAlignment::Left, LineBreakMode lineBreak = LineBreakMode::WordWrap);

}  // namespace platform
