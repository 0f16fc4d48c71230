#pragma once
// Keyboard text: the responders that take it (text fields, search bars,
// alert fields) and the notifications around the keyboard.
//
// Text comes from the window (Window::insertText, deleteBackward), which a
// desktop front end feeds from the real keyboard and tests from a
// KeyboardInjector (TouchInjector.h); it goes to the first responder
// (Touch.h) when that takes key input. A return key is the text "\n".
//
// When a responder that takes key input becomes first responder and none
// did before, "UIKeyboardWillShowNotification" then
// "UIKeyboardDidShowNotification" are posted; when the last one resigns,
// "UIKeyboardWillHideNotification" and "UIKeyboardDidHideNotification".
// Their user info holds the keyboard's frame before and after (rectangle
// values, GeometryValue.h: where a phone's keyboard of 216 points stands at
// the bottom of the main screen, and below it), the animation's duration
// (0.25 s) and curve (7). Nothing is drawn there: the desktop's keyboard is
// the real one. Main thread.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kKeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr std::string_view kKeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr std::string_view kKeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr std::string_view kKeyboardDidHideNotification = "UIKeyboardDidHideNotification";
inline constexpr std::string_view kKeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr std::string_view kKeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
inline constexpr std::string_view kKeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr std::string_view kKeyboardAnimationCurveUserInfoKey = "UIKeyboardAnimationCurveUserInfoKey";

/// How text fields treat autocorrection (kept; nothing corrects text here).
enum class TextAutocorrectionType { Default = 0, No = 1, Yes = 2 };

/// A responder that takes the keyboard's text.
class KeyInput {
 public:
  virtual ~KeyInput() = default;
  virtual bool hasText() const = 0;
  /// Typed text (one or more characters; "\n" for the return key).
  virtual void insertText(std::string_view text) = 0;
  /// The backspace key: the last character goes.
  virtual void deleteBackward() = 0;
};

/// The byte offset where the last character of the text begins: a code
/// point with the marks, joiners, variation selectors and skin tones that
/// belong to it (so that emoji sequences and accented letters go whole).
size_t lastCharacterStart(std::string_view text);
/// The text cut into such characters, in order.
std::vector<std::string_view> splitCharacters(std::string_view text);

}  // namespace platform
