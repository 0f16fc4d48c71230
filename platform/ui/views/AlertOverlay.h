#pragma once
// The alert on screen: the key window shows the alert presenter's visible
// alert (AlertView.h) over everything else, dimming what lies below: a
// panel with the title, the message, the alert's text fields and its
// buttons (two side by side, more one above the other; the cancel button's
// title bold). A tap on a button presses it through the presenter, as
// headless code does with AlertPresenter::pressButton; a tap on a field
// makes it take the keyboard, whose text goes into the alert's field.
// Windows keep themselves in step before each frame and each touch
// (Window::syncAlert). Main thread.

#include <memory>
#include <vector>

#include "platform/ui/AlertView.h"
#include "platform/ui/views/TextField.h"
#include "platform/ui/views/View.h"

namespace platform {

class AlertOverlay : public View {
  PLATFORM_OBJECT(AlertOverlay)

 public:
  AlertOverlay(const Rect& frame, std::shared_ptr<AlertView> alert);

  const std::shared_ptr<AlertView>& alert() const { return alert_; }
  /// The panel in the middle, and the rectangle of a button in the overlay (empty for none).
  const std::shared_ptr<View>& panel() const { return panel_; }
  Rect buttonRect(long index) const;
  const std::vector<std::shared_ptr<TextField>>& textFields() const { return fields_; }

  void layoutSubviews() override;

 private:
  void build();

  std::shared_ptr<AlertView> alert_;
  std::shared_ptr<View> panel_;
  std::vector<std::shared_ptr<TextField>> fields_;
  std::vector<std::shared_ptr<View>> buttons_;
  bool built_ = false;
};

}  // namespace platform
