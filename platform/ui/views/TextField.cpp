/*
 * Holds one line of text, edits it at its end and draws it with border, placeholder and caret.
 * Typing changes the text only while editing_ is set, which becomeFirstResponder and
 * resignFirstResponder switch around their events and delegate calls. Setters store a value and
 * ask for a redraw. Measuring and drawing both take the text from shownText, so secure entry shows
 * bullets in both.
 */
#include "platform/ui/views/TextField.h"

#include <algorithm>
#include <cmath>

#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/internal/FieldBorder.h"

namespace platform {

namespace {
// Side margin of the text; sizeThatFits adds it twice and drawRect takes it off both sides, so the
// two must agree.
constexpr double kInset = 7;
constexpr double kCaretWidth = 2;
}  // namespace

ClassInfo& TextField::staticClassInfo() {
  static ClassInfo info("TextField", &Control::staticClassInfo(),
                        [](ClassInfo& c) { c.addKey("text", &TextField::text); });
  return info;
}

TextField::TextField(const Rect& frame) : Control(frame) {
  setOpaque(false);
  setContentMode(ContentMode::Redraw);
  setNeedsDisplay();
}

void TextField::setText(std::string text) {
  if (text == text_) return;
  text_ = std::move(text);
  setNeedsDisplay();
}

void TextField::setPlaceholder(std::optional<std::string> placeholder) {
  placeholder_ = std::move(placeholder);
  setNeedsDisplay();
}

void TextField::setFont(const Font& font) {
  font_ = font;
  setNeedsDisplay();
}

void TextField::setTextColor(const Color& color) {
  textColor_ = color;
  setNeedsDisplay();
}

void TextField::setTextAlignment(TextAlignment alignment) {
  alignment_ = alignment;
  setNeedsDisplay();
}

void TextField::setBorderStyle(TextBorderStyle style) {
  borderStyle_ = style;
  setNeedsDisplay();
}

void TextField::setSecureTextEntry(bool secure) {
  secure_ = secure;
  setNeedsDisplay();
}

// --- Typing

void TextField::insertText(std::string_view text) {
  if (!editing_) return;
  // Actions and the delegate may drop the last outside reference to the field; this one keeps it
  // alive until the method returns.
  auto keep = std::static_pointer_cast<TextField>(shared_from_this());
  // Only a lone line break counts as the return key; "a\nb" is inserted as "a b". Return adds no
  // text and does not itself end editing, and without a delegate the event is sent.
  if (text == "\n" || text == "\r") {
    auto d = delegate();
    if (!d || d->textFieldShouldReturn(*this)) sendActionsForControlEvents(kControlEventEditingDidEndOnExit);
    return;
  }
  // One line: line breaks in typed or pasted text become spaces.
  std::string add(text);
  std::replace(add.begin(), add.end(), '\n', ' ');
  std::replace(add.begin(), add.end(), '\r', ' ');
  text_ += add;
  setNeedsDisplay();
  sendActionsForControlEvents(kControlEventEditingChanged);
}

void TextField::deleteBackward() {
  if (!editing_ || text_.empty()) return;
  auto keep = std::static_pointer_cast<TextField>(shared_from_this());
  // Erases from the last character's first byte to the end, so a character of several bytes goes
  // whole.
  text_.erase(lastCharacterStart(text_));
  setNeedsDisplay();
  sendActionsForControlEvents(kControlEventEditingChanged);
}

// --- Responder

bool TextField::becomeFirstResponder() {
  if (editing_) return true;
  auto keep = std::static_pointer_cast<TextField>(shared_from_this());
  if (auto d = delegate(); d && !d->textFieldShouldBeginEditing(*this)) return false;
  if (!Control::becomeFirstResponder()) return false;
  // Set before the event and the delegate call, so handlers already see an editing field and can
  // insert text. A refusal above leaves the state untouched.
  editing_ = true;
  setNeedsDisplay();
  sendActionsForControlEvents(kControlEventEditingDidBegin);
  if (auto d = delegate()) d->textFieldDidBeginEditing(*this);
  return true;
}

bool TextField::resignFirstResponder() {
  auto keep = std::static_pointer_cast<TextField>(shared_from_this());
  if (!Control::resignFirstResponder()) return false;
  // Not editing means no begin was announced, so no end is sent either.
  if (!editing_) return true;
  editing_ = false;
  setNeedsDisplay();
  sendActionsForControlEvents(kControlEventEditingDidEnd);
  if (auto d = delegate()) d->textFieldDidEndEditing(*this);
  return true;
}

void TextField::endTrackingWithTouch(const Touch& touch, const Event& event) {
  Control::endTrackingWithTouch(touch, event);
  if (trackingContains(touch.locationInView(this))) becomeFirstResponder();
}

// --- Drawing

std::string TextField::shownText() const {
  if (!secure_) return text_;
  std::string bullets;
  // Counts characters, not bytes, so the bullets match what was typed.
  for (size_t i = 0, n = splitCharacters(text_).size(); i < n; ++i) bullets += "\u2022";
  return bullets;
}

Size TextField::sizeThatFits(Size size) const {
  (void)size;
  Size s = sizeWithFont(text_.empty() ? placeholder_.value_or("") : shownText(), font_);
  // The height allows at least 1.2 times the point size, so an empty field keeps a line's height:
  // at 17 points, 20.4 rounds up to 21, plus 8 gives 29.
  return {std::ceil(s.width) + 2 * kInset, std::ceil(std::max(s.height, font_.pointSize() * 1.2)) + 8};
}

void TextField::drawRect(const Rect&) {
  auto c = GraphicsContext::current();
  if (!c) return;
  const Rect b = bounds();
  switch (borderStyle_) {
    case TextBorderStyle::None: break;
    case TextBorderStyle::Line:
      c->setStrokeColor(Color::black());
      c->setLineWidth(1);
      // The stroke is centred on its path, so half a point of inset keeps the whole line inside
      // the bounds.
      c->strokeRect(b.insetBy(0.5, 0.5));
      break;
    case TextBorderStyle::Bezel:
      c->setFillColor(Color::white());
      c->fillRect(b);
      c->setStrokeColor(Color::withWhite(0.5f, 1));
      c->setLineWidth(1);
      c->strokeRect(b.insetBy(0.5, 0.5));
      break;
    case TextBorderStyle::RoundedRect: views_internal::drawRoundedFieldBorder(*c, b); break;
  }
  const Rect area = b.insetBy(kInset, 0);
  if (area.width() <= 0) return;
  const bool empty = text_.empty();
  TextAttributes attributes;
  attributes.font = font_;
  attributes.color = empty ? Color::withWhite(0.7f, 1) : textColor_;
  if (!isEnabled()) attributes.color = attributes.color.withAlphaComponent(attributes.color.alpha * 0.5f);
  const std::string shown = empty ? placeholder_.value_or("") : shownText();
  c->saveGState();
  c->clipToRect(area);
  double caretX = area.minX();
  const double lineHeight = std::ceil(font_.pointSize() * 1.2);
  if (!shown.empty()) {
    // While editing, the end of a long text shows; otherwise its tail is cut.
    TextLayout whole(AttributedString(shown, attributes));
    const Size s = whole.size();
    // Room for the caret is held back: a field 288 wide has a text area of 274, so text up to 272
    // wide fits.
    const bool fits = s.width <= area.width() - kCaretWidth;
    double x = area.minX();
    if (alignment_ == TextAlignment::Center && fits) x += (area.width() - s.width) / 2;
    if (alignment_ == TextAlignment::Right && fits) x += area.width() - s.width;
    const double y = b.minY() + (b.height() - s.height) / 2;
    if (fits || (editing_ && !empty)) {
      // Puts the end of the text at the caret and lets the clip hide its start. With the area from
      // 7 to 281 and text 300 wide, x is -21 and the text ends at 279.
      if (!fits) x = area.maxX() - kCaretWidth - s.width;
      c->drawText(whole, {x, y});
    } else {
      TextLayout cut(AttributedString(shown, attributes), area.width(), alignment_, LineBreakMode::TruncateTail, 1);
      c->drawText(cut, {area.minX(), y});
    }
    // The cap keeps the caret inside the clip when right-aligned text ends at the area's edge. A
    // placeholder does not move the caret; an empty field places it by alignment below.
    if (!empty) caretX = std::min(x + s.width, area.maxX() - kCaretWidth);
  }
  if (editing_) {
    if (empty && alignment_ == TextAlignment::Center) caretX = area.midX();
    if (empty && alignment_ == TextAlignment::Right) caretX = area.maxX() - kCaretWidth;
    c->setFillColor(tintColor());
    c->fillRect({caretX, b.minY() + (b.height() - lineHeight) / 2, kCaretWidth, lineHeight});
  }
  c->restoreGState();
}

}  // namespace platform
