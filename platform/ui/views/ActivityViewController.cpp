/*
 * Shows a panel at the bottom of the screen that lists the items to share, with a copy button when
 * one of them is a URL and a cancel button below. buttonTitles() fixes which buttons exist and in
 * what order; loadView() builds them from it, and pressButton() looks its index up in the same
 * list. A press travels from the button through its Target to pressButton(), which does the
 * copying and then reports to the completion handler, after dismissal if the controller is
 * presented.
 */
#include "platform/ui/views/ActivityViewController.h"

#include <algorithm>

#include "platform/core/Log.h"
#include "platform/system/Pasteboard.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Screen.h"

namespace platform {

namespace {

constexpr double kMargin = 8;
constexpr double kButtonHeight = 44;
constexpr const char* kCopyTitle = "Kopier lenke";
constexpr const char* kCancelTitle = "Avbryt";

}  // namespace

// The action of one button; the controller outlives its buttons' calls.
struct ActivityViewController::Target {
  // Not owning. The destructor and a repeated loadView() set it to null, after which a press does
  // nothing.
  ActivityViewController* owner = nullptr;
  size_t index = 0;
  void pressed() {
    if (owner) owner->pressButton(index);
  }
};

ClassInfo& ActivityViewController::staticClassInfo() {
  static ClassInfo info("ActivityViewController", &ViewController::staticClassInfo());
  return info;
}

ActivityViewController::ActivityViewController(std::vector<ActivityItem> items) : items_(std::move(items)) {}

ActivityViewController::~ActivityViewController() {
  for (auto& t : targets_) t->owner = nullptr;
}

std::optional<URL> ActivityViewController::link() const {
  // Only the first URL counts: later ones get a line on the sheet but are not copied.
  for (const ActivityItem& item : items_)
    if (const URL* url = std::get_if<URL>(&item)) return *url;
  return std::nullopt;
}

std::vector<std::string> ActivityViewController::buttonTitles() const {
  std::vector<std::string> titles;
  if (link()) titles.emplace_back(kCopyTitle);
  // Cancel is always last, which loadView() relies on to style and place it. Without a link it is
  // also index 0.
  titles.emplace_back(kCancelTitle);
  return titles;
}

// Null until loadView() has made the buttons, and for an index past the last.
std::shared_ptr<Button> ActivityViewController::button(size_t index) const {
  return index < buttons_.size() ? buttons_[index] : nullptr;
}

void ActivityViewController::pressButton(size_t index) {
  const auto titles = buttonTitles();
  if (index >= titles.size() || answered_) return;
  // Set before any other work, so a second press, on either button, cannot report twice.
  answered_ = true;
  bool completed = false;
  if (titles[index] == kCopyTitle) {
    // The copy title is listed only when link() finds a URL, so the optional holds a value here.
    const std::string url = link()->absoluteString();
    auto board = Pasteboard::withName(std::string(kGeneralPasteboardName), true);
    completed = board && board->setItems({Dictionary{{std::string(kPasteboardTypeURL), Value(url)},
                                                     {std::string(kPasteboardTypePlainText), Value(url)}}});
    if (!completed) log("The link could not be put on the pasteboard");
    // Set even if the copy failed: the handler then gets the copy activity with completed false.
    chosen_ = std::string(kActivityTypeCopyToPasteboard);
  }
  // Captures copies rather than this, so the call does not depend on the controller still being
  // alive once the dismissal ends.
  auto tell = [handler = completion_, type = chosen_, completed] {
    if (handler) handler(type, completed);
  };
  if (presentingViewController())
    dismissViewControllerAnimated(false, tell);
  else
    tell();
}

void ActivityViewController::loadView() {
  const Rect screen = Screen::mainScreen().bounds();
  auto root = std::make_shared<View>(screen);
  root->setBackgroundColor(Color{0, 0, 0, 0.4f});
  root->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);

  // The items, one line each, above the buttons.
  const double width = screen.width() - 2 * kMargin;
  std::vector<std::shared_ptr<Label>> lines;
  for (const ActivityItem& item : items_) {
    // The y of 0 is provisional; the frame is set again once the sheet exists.
    auto label = std::make_shared<Label>(Rect(2 * kMargin, 0, width - 2 * kMargin, 22));
    label->setText(std::holds_alternative<URL>(item) ? std::get<URL>(item).absoluteString()
                                                     : std::get<std::string>(item));
    label->setFont(std::holds_alternative<URL>(item) ? Font::systemFont(13) : Font::boldSystemFont(15));
    label->setTextColor(std::holds_alternative<URL>(item) ? Color{0.35f, 0.35f, 0.35f, 1} : Color::black());
    lines.push_back(label);
  }
  const auto titles = buttonTitles();
  const double itemsHeight = static_cast<double>(lines.size()) * 22 + 2 * kMargin;
  // The items and "Kopier lenke" on one sheet, "Avbryt" apart below it.
  const double sheetHeight = itemsHeight + static_cast<double>(titles.size() - 1) * kButtonHeight;
  // With a URL and a text, itemsHeight is 2 * 22 + 16 = 60, the sheet 60 + 44 = 104 and the panel
  // 104 + 8 + 44 = 156, so cancel starts at 112, 8 below the sheet. The title list is never empty,
  // so size() - 1 cannot wrap.
  const double panelHeight = sheetHeight + kMargin + kButtonHeight;
  auto panel = std::make_shared<View>(Rect(kMargin, screen.height() - panelHeight - kMargin, width, panelHeight));
  // The flexible top margin keeps the panel at the bottom edge when the root view changes height.
  panel->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
  root->addSubview(panel);

  auto sheet = std::make_shared<View>(Rect(0, 0, width, sheetHeight));
  sheet->setBackgroundColor(Color{0.97f, 0.97f, 0.97f, 1});
  sheet->layer()->setCornerRadius(10);
  panel->addSubview(sheet);
  double y = kMargin;
  for (auto& label : lines) {
    label->setFrame(Rect(kMargin, y, width - 2 * kMargin, 22));
    sheet->addSubview(label);
    y += 22;
  }

  buttons_.clear();
  // If the view is loaded again, targets of the earlier buttons are cut off before new ones
  // replace them.
  for (auto& t : targets_) t->owner = nullptr;
  targets_.clear();
  for (size_t i = 0; i < titles.size(); ++i) {
    const bool cancel = i + 1 == titles.size();
    auto b = Button::buttonWithType(ButtonType::System);
    b->setTitle(titles[i], kControlStateNormal);
    b->titleLabel()->setFont(cancel ? Font::boldSystemFont(17) : Font::systemFont(17));
    if (cancel) {
      b->setFrame(Rect(0, panelHeight - kButtonHeight, width, kButtonHeight));
      b->setBackgroundColor(Color{0.97f, 0.97f, 0.97f, 1});
      b->layer()->setCornerRadius(10);
      panel->addSubview(b);
    } else {
      b->setFrame(Rect(0, itemsHeight + static_cast<double>(i) * kButtonHeight, width, kButtonHeight));
      sheet->addSubview(b);
    }
    auto target = std::make_shared<Target>();
    target->owner = this;
    target->index = i;
    b->addTarget(target, &Target::pressed, kControlEventTouchUpInside);
    targets_.push_back(target);
    buttons_.push_back(b);
  }
  setView(root);
}

}  // namespace platform
