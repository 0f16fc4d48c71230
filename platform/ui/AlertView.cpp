/*
 * Holds an alert's buttons and text fields, and a process-wide list of the alerts shown. show()
 * appends an alert to that list, whose front entry counts as on screen. A press goes from the
 * presenter to the delegate, then to the alert's own dismissal, which takes it off the list and
 * tells the delegate again. The mutex is held just while the list is read or changed, so delegate
 * callbacks run without it and may show or dismiss alerts themselves.
 */
#include "platform/ui/AlertView.h"

#include <algorithm>

namespace platform {

ClassInfo& AlertView::staticClassInfo() {
  static ClassInfo info("AlertView", &Object::staticClassInfo(), [](ClassInfo& c) {
    c.addKey("title", &AlertView::title);
    c.addKey("message", &AlertView::message);
    c.addKey("numberOfButtons", &AlertView::numberOfButtons);
    c.addKey("cancelButtonIndex", &AlertView::cancelButtonIndex);
  });
  return info;
}

AlertView::AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
                     std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)), message_(std::move(message)), delegate_(std::move(delegate)) {
  // Without a cancel title, cancelButtonIndex_ keeps its -1 and the first of the other titles gets
  // index 0, so index 0 alone does not mean cancel.
  if (cancelButtonTitle) cancelButtonIndex_ = addButtonWithTitle(std::move(*cancelButtonTitle));
  for (auto& t : otherButtonTitles) addButtonWithTitle(std::move(t));
}

long AlertView::addButtonWithTitle(std::string title) {
  buttons_.push_back(std::move(title));
  return static_cast<long>(buttons_.size()) - 1;
}

std::optional<std::string> AlertView::buttonTitleAtIndex(long index) const {
  if (index < 0 || index >= numberOfButtons()) return std::nullopt;
  return buttons_[static_cast<size_t>(index)];
}

long AlertView::addTextField(std::string placeholder, bool secure) {
  fields_.push_back({std::move(placeholder), secure, {}});
  return static_cast<long>(fields_.size()) - 1;
}

std::optional<std::string> AlertView::textFieldText(long index) const {
  if (index < 0 || index >= numberOfTextFields()) return std::nullopt;
  return fields_[static_cast<size_t>(index)].text;
}

void AlertView::setTextFieldText(long index, std::string text) {
  if (index < 0 || index >= numberOfTextFields()) return;
  fields_[static_cast<size_t>(index)].text = std::move(text);
}

std::optional<std::string> AlertView::textFieldPlaceholder(long index) const {
  if (index < 0 || index >= numberOfTextFields()) return std::nullopt;
  return fields_[static_cast<size_t>(index)].placeholder;
}

bool AlertView::isTextFieldSecure(long index) const {
  return index >= 0 && index < numberOfTextFields() && fields_[static_cast<size_t>(index)].secure;
}

void AlertView::show() {
  // shared_from_this() needs an alert that a shared_ptr already owns, so show() cannot be called
  // from the constructor or on a stack object.
  auto self = std::static_pointer_cast<AlertView>(shared_from_this());
  AlertPresenter::shared().add(std::move(self));
}

bool AlertView::isVisible() const { return AlertPresenter::shared().contains(this); }

void AlertView::dismissWithClickedButtonIndex(long buttonIndex, bool animated) {
  (void)animated;
  // Keeps the alert alive through the callback even when the presenter held
  // the last reference.
  auto self = std::static_pointer_cast<AlertView>(shared_from_this());
  // Being on the list is what allows the callback: a repeated dismissal, or one of an alert that
  // was never shown, stops here, so the delegate hears of each showing's end once.
  if (!AlertPresenter::shared().remove(this)) return;
  if (auto d = delegate()) d->alertViewDidDismissWithButtonIndex(self, buttonIndex);
}

AlertPresenter& AlertPresenter::shared() {
  static AlertPresenter presenter;
  return presenter;
}

std::vector<std::shared_ptr<AlertView>> AlertPresenter::alerts() const {
  std::lock_guard lock(mutex_);
  return alerts_;
}

std::shared_ptr<AlertView> AlertPresenter::visibleAlert() const {
  std::lock_guard lock(mutex_);
  return alerts_.empty() ? nullptr : alerts_.front();
}

bool AlertPresenter::pressButton(long buttonIndex) {
  auto alert = visibleAlert();
  if (!alert || buttonIndex < 0 || buttonIndex >= alert->numberOfButtons()) return false;
  if (auto d = alert->delegate()) d->alertViewClickedButtonAtIndex(alert, buttonIndex);
  // If the delegate already dismissed the alert during the click callback, this finds it off the
  // list and does nothing; the press still answers true.
  alert->dismissWithClickedButtonIndex(buttonIndex, true);
  return true;
}

void AlertPresenter::add(std::shared_ptr<AlertView> alert) {
  std::lock_guard lock(mutex_);
  // An alert shown twice keeps its first place, and remove() can rely on there being one entry to
  // erase.
  if (std::find(alerts_.begin(), alerts_.end(), alert) == alerts_.end()) alerts_.push_back(std::move(alert));
}

bool AlertPresenter::contains(const AlertView* alert) const {
  std::lock_guard lock(mutex_);
  return std::any_of(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.get() == alert; });
}

bool AlertPresenter::remove(const AlertView* alert) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(alerts_.begin(), alerts_.end(), [&](const auto& a) { return a.get() == alert; });
  if (it == alerts_.end()) return false;
  // Erasing the front entry is all it takes to bring up the next waiting alert.
  alerts_.erase(it);
  return true;
}

}  // namespace platform
