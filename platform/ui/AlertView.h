#pragma once
// A simple modal alert: a title, a message and a row of buttons, reporting the
// pressed button to a delegate. Alerts are shown through the AlertPresenter,
// which keeps them in the order they were shown; the first one is on screen,
// the others wait behind it. The presenter draws nothing itself: whoever
// renders the screen (or a test) reads its alerts and presses their buttons.
// Used on the main thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Object.h"

namespace platform {

class AlertView;

/// Told about the buttons of the alerts it is the delegate of. Every
/// callback is optional.
class AlertViewDelegate {
 public:
  virtual ~AlertViewDelegate() = default;
  /// The user pressed the button; the alert is dismissed right after.
  virtual void alertViewClickedButtonAtIndex(const std::shared_ptr<AlertView>& alertView, long buttonIndex) {
    (void)alertView;
    (void)buttonIndex;
  }
  /// The alert has left the screen, by a button or by the program.
  virtual void alertViewDidDismissWithButtonIndex(const std::shared_ptr<AlertView>& alertView, long buttonIndex) {
    (void)alertView;
    (void)buttonIndex;
  }
};

class AlertView : public Object {
  PLATFORM_OBJECT(AlertView)

 public:
  /// The cancel button, when given, comes first (index 0), then the others
  /// in order. The delegate is not retained.
  AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
            std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles = {});

  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& message() const { return message_; }
  void setMessage(std::string message) { message_ = std::move(message); }
  std::shared_ptr<AlertViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<AlertViewDelegate> delegate) { delegate_ = std::move(delegate); }

  /// Adds a button and answers its index.
  long addButtonWithTitle(std::string title);
  long numberOfButtons() const { return static_cast<long>(buttons_.size()); }
  /// The button's title, or nothing for an index out of range.
  std::optional<std::string> buttonTitleAtIndex(long index) const;
  /// The cancel button's index, or -1 when there is none.
  long cancelButtonIndex() const { return cancelButtonIndex_; }

  /// Text fields shown above the buttons (a login sheet's user name and
  /// password); answers the new field's index.
  long addTextField(std::string placeholder, bool secure);
  long numberOfTextFields() const { return static_cast<long>(fields_.size()); }
  /// The field's text, or nothing for an index out of range.
  std::optional<std::string> textFieldText(long index) const;
  void setTextFieldText(long index, std::string text);
  std::optional<std::string> textFieldPlaceholder(long index) const;
  bool isTextFieldSecure(long index) const;

  /// Puts the alert on the presenter's list; nothing when it is there already.
  void show();
  /// The alert is with the presenter (on screen or waiting).
  bool isVisible() const;
  /// Takes the alert away as though the button had been pressed, without the
  /// press itself: the delegate hears only of the dismissal.
  void dismissWithClickedButtonIndex(long buttonIndex, bool animated);

 private:
  std::string title_;
  std::string message_;
  std::weak_ptr<AlertViewDelegate> delegate_;
  std::vector<std::string> buttons_;
  long cancelButtonIndex_ = -1;
  struct Field {
    std::string placeholder;
    bool secure = false;
    std::string text;
  };
  std::vector<Field> fields_;
};

/// The alerts that are shown, in order. One per process.
class AlertPresenter {
 public:
  static AlertPresenter& shared();

  /// Every alert shown and not dismissed, the one on screen first.
  std::vector<std::shared_ptr<AlertView>> alerts() const;
  /// The alert on screen, or null.
  std::shared_ptr<AlertView> visibleAlert() const;
  /// Presses a button of the alert on screen: the delegate hears of the press,
  /// then of the dismissal. False when no alert is shown or it has no such
  /// button.
  bool pressButton(long buttonIndex);

 private:
  friend class AlertView;
  AlertPresenter() = default;
  void add(std::shared_ptr<AlertView> alert);
  bool contains(const AlertView* alert) const;
  /// Takes the alert off the list; false when it was not on it.
  bool remove(const AlertView* alert);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AlertView>> alerts_;
};

}  // namespace platform
