/*
 * Shows an alert as a dimming view with a centred panel of title, message, text fields and
 * buttons. The first layout creates the panel's views from the alert; later layouts only measure
 * and place them again. Typed text goes to the alert's field of the same index, and a button tap
 * goes through the shared presenter. Changes made to the alert after the build are not copied into
 * the views here.
 */
#include "platform/ui/views/AlertOverlay.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/views/Button.h"
#include "platform/ui/views/Label.h"

namespace platform {

namespace {
constexpr double kPanelWidth = 270;
constexpr double kPadding = 16;
constexpr double kButtonHeight = 44;
constexpr double kFieldHeight = 28;
const Color kLine = Color::withWhite(0.8f, 1);
}  // namespace

ClassInfo& AlertOverlay::staticClassInfo() {
  static ClassInfo info("AlertOverlay", &View::staticClassInfo());
  return info;
}

AlertOverlay::AlertOverlay(const Rect& frame, std::shared_ptr<AlertView> alert)
    : View(frame), alert_(std::move(alert)) {
  setBackgroundColor(Color::withWhite(0, 0.4f));
  setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  setNeedsLayout();
}

// Runs from the first layout, not the constructor, because subviews need a parent already held by
// a shared_ptr. The flag is set first, so a layout set off by the adding below cannot build twice.
void AlertOverlay::build() {
  built_ = true;
  panel_ = std::make_shared<View>();
  panel_->setBackgroundColor(Color::withWhite(0.97f, 1));
  panel_->layer()->setCornerRadius(7);
  panel_->setClipsToBounds(true);
  addSubview(panel_);
  auto label = [&](const std::string& text, const Font& font) {
    auto l = std::make_shared<Label>();
    l->setText(text);
    l->setFont(font);
    l->setTextAlignment(TextAlignment::Center);
    l->setNumberOfLines(0);
    panel_->addSubview(l);
    return l;
  };
  if (!alert_->title().empty()) label(alert_->title(), Font::boldSystemFont(17))->setTag(1);
  if (!alert_->message().empty()) label(alert_->message(), Font::systemFont(13))->setTag(2);
  // The callbacks hold the alert weakly, so they do not prolong its life; the overlay itself owns
  // it through alert_.
  std::weak_ptr<AlertView> weakAlert = alert_;
  for (long i = 0; i < alert_->numberOfTextFields(); ++i) {
    auto field = std::make_shared<TextField>();
    field->setBorderStyle(TextBorderStyle::Line);
    field->setFont(Font::systemFont(13));
    field->setPlaceholder(alert_->textFieldPlaceholder(i));
    field->setSecureTextEntry(alert_->isTextFieldSecure(i));
    field->setText(alert_->textFieldText(i).value_or(""));
    field->setBackgroundColor(Color::white());
    field->addAction(
        [weakAlert, i](Control& c) {
          if (auto a = weakAlert.lock()) a->setTextFieldText(i, static_cast<TextField&>(c).text());
        },
        kControlEventEditingChanged);
    panel_->addSubview(field);
    fields_.push_back(field);
  }
  for (long i = 0; i < alert_->numberOfButtons(); ++i) {
    auto button = Button::buttonWithType(ButtonType::Custom);
    const Color blue{0, 0.48f, 1, 1};
    // A Custom button draws a plain title white by default, hardly visible on this panel, so font
    // and colour travel with the attributed title.
    TextAttributes a{i == alert_->cancelButtonIndex() ? Font::boldSystemFont(17) : Font::systemFont(17), blue};
    button->setAttributedTitle(AttributedString(alert_->buttonTitleAtIndex(i).value_or(""), a), kControlStateNormal);
    button->setBackgroundColor(Color::withWhite(0.97f, 1));
    button->addAction(
        [weakAlert, i](Control&) {
          auto a = weakAlert.lock();
          // pressButton takes only an index and no alert, so without this comparison a tap on an
          // outdated overlay would press button i of whichever alert is visible now.
          if (a && AlertPresenter::shared().visibleAlert() == a) AlertPresenter::shared().pressButton(i);
        },
        kControlEventTouchUpInside);
    panel_->addSubview(button);
    buttons_.push_back(button);
  }
}

void AlertOverlay::layoutSubviews() {
  View::layoutSubviews();
  if (!built_) build();
  const Rect b = bounds();
  const double width = std::min(kPanelWidth, b.width() - 2 * kPadding);
  const double inner = std::max(0.0, width - 2 * kPadding);
  // y runs down the panel. With a title 20 high, a message 16 high and one field: 20, 44, 64,
  // field at 70 to 98, buttons from 114.
  double y = kPadding + 4;
  for (auto& v : panel_->subviews()) {
    auto l = std::dynamic_pointer_cast<Label>(v);
    if (!l) continue;
    const double h = std::ceil(l->sizeThatFits({inner, 0}).height);
    l->setFrame({kPadding, y, inner, h});
    y += h + 4;
  }
  for (auto& f : fields_) {
    y += 6;
    f->setFrame({kPadding, y, inner, kFieldHeight});
    y += kFieldHeight;
  }
  y += kPadding;
  // Buttons: two side by side, any other count one above the other, with
  // hairlines between them.
  const bool sideBySide = buttons_.size() == 2;
  for (size_t i = 0; i < buttons_.size(); ++i) {
    // At width 270 two buttons take 0 to 134.5 and 135.5 to 270, leaving a 1 point line; stacked
    // ones are 44 apart and 43.5 high, leaving half a point.
    Rect f = sideBySide ? Rect(i == 0 ? 0 : width / 2 + 0.5, y + 0.5, width / 2 - 0.5, kButtonHeight - 0.5)
                        : Rect(0, y + 0.5 + static_cast<double>(i) * kButtonHeight, width, kButtonHeight - 0.5);
    buttons_[i]->setFrame(f);
  }
  const double height = y + (buttons_.empty() ? 0
                             : sideBySide     ? kButtonHeight
                                              : kButtonHeight * static_cast<double>(buttons_.size()));
  panel_->setBackgroundColor(buttons_.empty() ? Color::withWhite(0.97f, 1) : kLine);
  // The panel shows its lines through the gaps between buttons; the upper part is filled.
  if (!panel_->subviews().empty() && panel_->subviews().front()->tag() != 99) {
    // Inserted at index 0 to lie beneath the labels and fields, and only once: the tag 99 marks it
    // on later layouts, which just resize it to the part above the buttons.
    auto top = std::make_shared<View>();
    top->setTag(99);
    top->setBackgroundColor(Color::withWhite(0.97f, 1));
    panel_->insertSubview(top, 0);
  }
  if (!panel_->subviews().empty() && panel_->subviews().front()->tag() == 99)
    panel_->subviews().front()->setFrame({0, 0, width, y});
  panel_->setFrame({std::round((b.width() - width) / 2), std::round((b.height() - height) / 2), width, height});
}

// Empty before the first layout too, as there are no buttons yet.
Rect AlertOverlay::buttonRect(long index) const {
  if (index < 0 || index >= static_cast<long>(buttons_.size())) return {};
  return buttons_[static_cast<size_t>(index)]->convertRectToView(buttons_[static_cast<size_t>(index)]->bounds(), this);
}

}  // namespace platform
