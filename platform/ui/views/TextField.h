#pragma once
// A text field: one line of text the user types (KeyInput.h) while it is
// first responder, with a placeholder, secure entry (bullets), and a
// border. A tap makes it first responder.
//
//   auto name = std::make_shared<TextField>(Rect(16, 80, 288, 30));
//   name->setPlaceholder("Login");
//   name->addAction([](Control& c) { ... }, kControlEventEditingChanged);
//
// Events: EditingDidBegin when it becomes first responder, EditingChanged
// after every change the user types (not after setText), EditingDidEnd when
// it resigns, and EditingDidEndOnExit on the return key when the delegate
// agrees. Text is kept whole whatever its length or script; what does not
// fit is cut (while editing, the end of the text shows).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/Font.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/Control.h"
#include "platform/ui/views/KeyInput.h"

namespace platform {

class TextField;

enum class TextBorderStyle { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };

/// Every method is optional.
class TextFieldDelegate {
 public:
  virtual ~TextFieldDelegate() = default;
  /// False keeps the field from becoming first responder.
  virtual bool textFieldShouldBeginEditing(TextField& textField) {
    (void)textField;
    return true;
  }
  virtual void textFieldDidBeginEditing(TextField& textField) { (void)textField; }
  virtual void textFieldDidEndEditing(TextField& textField) { (void)textField; }
  /// The return key; true sends EditingDidEndOnExit.
  virtual bool textFieldShouldReturn(TextField& textField) {
    (void)textField;
    return true;
  }
};

class TextField : public Control, public KeyInput {
  PLATFORM_OBJECT(TextField)

 public:
  explicit TextField(const Rect& frame = {});

  const std::string& text() const { return text_; }
  /// Sends no events.
  void setText(std::string text);
  const std::optional<std::string>& placeholder() const { return placeholder_; }
  void setPlaceholder(std::optional<std::string> placeholder);
  const Font& font() const { return font_; }
  void setFont(const Font& font);
  const Color& textColor() const { return textColor_; }
  void setTextColor(const Color& color);
  TextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(TextAlignment alignment);
  TextBorderStyle borderStyle() const { return borderStyle_; }
  void setBorderStyle(TextBorderStyle style);
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool secure);
  TextAutocorrectionType autocorrectionType() const { return autocorrection_; }
  void setAutocorrectionType(TextAutocorrectionType type) { autocorrection_ = type; }
  std::shared_ptr<TextFieldDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<TextFieldDelegate> delegate) { delegate_ = std::move(delegate); }
  /// First responder now.
  bool isEditing() const { return editing_; }

  // --- KeyInput
  bool hasText() const override { return !text_.empty(); }
  void insertText(std::string_view text) override;
  void deleteBackward() override;

  // --- Responder
  bool canBecomeFirstResponder() const override { return isEnabled(); }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;

  void endTrackingWithTouch(const Touch& touch, const Event& event) override;
  Size sizeThatFits(Size size) const override;
  void drawRect(const Rect& rect) override;
  void tintColorDidChange() override { setNeedsDisplay(); }

 protected:
  void stateDidChange() override { setNeedsDisplay(); }

 private:
  std::string shownText() const;

  std::string text_;
  std::optional<std::string> placeholder_;
  Font font_ = Font::systemFont(17);
  Color textColor_ = Color::black();
  TextAlignment alignment_ = TextAlignment::Left;
  TextBorderStyle borderStyle_ = TextBorderStyle::None;
  bool secure_ = false;
  TextAutocorrectionType autocorrection_ = TextAutocorrectionType::Default;
  std::weak_ptr<TextFieldDelegate> delegate_;
  bool editing_ = false;
};

}  // namespace platform
