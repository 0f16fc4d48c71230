/*
 * Joins a text field on a grey bar to a controller that lays a results table over a screen during
 * a search. Field events arrive through control actions and a small text field delegate, and go to
 * the bar's delegate; the start of editing and each text change also reach the display controller,
 * which begins the search and shows or hides the table as the text fills or empties. The
 * controller owns the bar while the bar points back weakly, so the two form no ownership cycle.
 * Subviews are added and placed in the layout pass, not in the constructor.
 */
#include "platform/ui/views/SearchBar.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/system/Bundle.h"
#include "platform/ui/views/Window.h"
#include "platform/ui/views/internal/FieldBorder.h"

namespace platform {

namespace {
constexpr double kMargin = 8;
constexpr double kFieldHeight = 28;
}  // namespace

// The field asks the bar's delegate whether editing may begin.
class SearchBar::FieldDelegate : public TextFieldDelegate {
 public:
  explicit FieldDelegate(SearchBar* bar, std::weak_ptr<bool> alive) : bar_(bar), alive_(std::move(alive)) {}
  bool textFieldShouldBeginEditing(TextField&) override {
    // textField() hands out shared ownership, so the field can outlive the bar. The token expires
    // with the bar, and bar_ may be followed only while it lives.
    if (alive_.expired()) return false;
    auto d = bar_->delegate();
    return !d || d->searchBarShouldBeginEditing(*bar_);
  }
  bool textFieldShouldReturn(TextField&) override {
    if (alive_.expired()) return false;
    if (auto d = bar_->delegate()) d->searchBarSearchButtonClicked(*bar_);
    return false;
  }

 private:
  SearchBar* bar_;
  std::weak_ptr<bool> alive_;
};

ClassInfo& SearchBar::staticClassInfo() {
  static ClassInfo info("SearchBar", &View::staticClassInfo(),
                        [](ClassInfo& c) { c.addKey("text", &SearchBar::text); });
  return info;
}

std::map<unsigned, TextAttributes>& SearchBar::barButtonTitleTextAttributes() {
  // Allocated once and not destroyed, so the reference stays valid even during program exit. A
  // Cancel button reads the map when it is built; later changes do not reach a button that already
  // exists.
  static auto* a = new std::map<unsigned, TextAttributes>;
  return *a;
}

SearchBar::SearchBar(const Rect& frame) : View(frame) {
  setBackgroundColor(Color::withWhite(0.79f, 1));
  // The bar draws the field's rounded background itself, once for each size
  // of the field, so that typing redraws only the field's text.
  field_ = std::make_shared<TextField>();
  field_->setBorderStyle(TextBorderStyle::None);
  field_->setPlaceholder(applicationLanguageIsNorwegian() ? "Søk" : "Search");
  field_->setFont(Font::systemFont(14));
  fieldDelegate_ = std::make_shared<FieldDelegate>(this, alive_);
  field_->setDelegate(fieldDelegate_);
  SearchBar* self = this;
  std::weak_ptr<bool> alive = alive_;
  // The strong reference is taken when an action fires, because shared_from_this() does not work
  // inside a constructor. It also keeps the bar alive until the action ends, even if a delegate
  // drops its last other owner.
  auto keepSelf = [self, alive]() -> std::shared_ptr<SearchBar> {
    if (alive.expired()) return nullptr;
    return std::static_pointer_cast<SearchBar>(self->shared_from_this());
  };
  field_->addAction(
      [keepSelf](Control&) {
        auto bar = keepSelf();
        if (!bar) return;
        // The search begins before the bar's delegate hears of the editing, so the delegate
        // already finds the display active.
        if (auto display = bar->display_.lock(); display && !display->isActive()) display->setActive(true, true);
        if (auto d = bar->delegate()) d->searchBarTextDidBeginEditing(*bar);
      },
      kControlEventEditingDidBegin);
  field_->addAction(
      [keepSelf](Control&) {
        auto bar = keepSelf();
        if (!bar) return;
        // A copy, so the delegate and the display controller get the same string even if the
        // delegate changes the field's text in between.
        const std::string text = bar->text();
        if (auto d = bar->delegate()) d->searchBarTextDidChange(*bar, text);
        if (auto display = bar->display_.lock()) display->textChanged(text);
      },
      kControlEventEditingChanged);
  field_->addAction(
      [keepSelf](Control&) {
        auto bar = keepSelf();
        if (!bar) return;
        if (auto d = bar->delegate()) d->searchBarTextDidEndEditing(*bar);
      },
      kControlEventEditingDidEnd);
  setNeedsLayout();
}

void SearchBar::setShowsCancelButton(bool shows, bool animated) {
  (void)animated;
  if (shows == showsCancel_) return;
  showsCancel_ = shows;
  // The button is discarded on every change, so the next layout that needs one builds it with the
  // tint and appearance of that moment.
  if (cancelButton_) {
    cancelButton_->removeFromSuperview();
    cancelButton_.reset();
  }
  setNeedsLayout();
}

void SearchBar::cancel() {
  auto keep = std::static_pointer_cast<SearchBar>(shared_from_this());
  // The delegate is told first, while the bar still holds the typed text; ending the search then
  // clears it.
  if (auto d = delegate()) d->searchBarCancelButtonClicked(*this);
  if (auto display = display_.lock()) display->setActive(false, true);
}

bool SearchBar::becomeFirstResponder() {
  // The field joins the bar only in layoutSubviews, so a bar not yet laid out must be laid out
  // before its field can take the keyboard.
  layoutIfNeeded();
  return field_->becomeFirstResponder();
}

bool SearchBar::resignFirstResponder() { return field_->resignFirstResponder(); }

void SearchBar::layoutSubviews() {
  View::layoutSubviews();
  if (field_->superview().get() != this) addSubview(field_);
  const Rect b = bounds();
  // The right edge still free, used up from right to left. In a 320 by 44 bar it starts at 312; a
  // button 58 wide takes 254 to 312 and leaves 246, so the field spans 8 to 246. Without a button
  // the field ends at 304.
  double right = b.width() - kMargin;
  if (showsCancel_) {
    if (!cancelButton_) {
      cancelButton_ = Button::buttonWithType(ButtonType::Custom);
      const auto& appearance = barButtonTitleTextAttributes();
      const std::string title = applicationLanguageIsNorwegian() ? "Avbryt" : "Cancel";
      for (unsigned state : {kControlStateNormal, kControlStateHighlighted}) {
        TextAttributes a{Font::systemFont(17), tintColor()};
        if (auto it = appearance.find(state); it != appearance.end()) {
          a.font = it->second.font;
          // Black counts as no colour given, so the tint stays.
          if (it->second.color != Color::black()) a.color = it->second.color;
        } else if (auto normal = appearance.find(kControlStateNormal); normal != appearance.end()) {
          a.font = normal->second.font;
        }
        // A highlighted state without an entry of its own takes the font of the normal entry, if
        // there is one, and the tint at 0.3 alpha.
        if (state == kControlStateHighlighted && !appearance.count(state)) a.color = a.color.withAlphaComponent(0.3f);
        cancelButton_->setAttributedTitle(AttributedString(title, a), state);
      }
      std::weak_ptr<bool> alive = alive_;
      SearchBar* self = this;
      cancelButton_->addAction(
          [self, alive](Control&) {
            if (!alive.expired()) self->cancel();
          },
          kControlEventTouchUpInside);
      addSubview(cancelButton_);
    }
    const double width = std::ceil(cancelButton_->sizeThatFits({}).width) + 4;
    right -= width;
    cancelButton_->setFrame({right, 0, width, b.height()});
    right -= kMargin;
  }
  const Rect fieldFrame{kMargin, std::round((b.height() - kFieldHeight) / 2), std::max(0.0, right - kMargin),
                        kFieldHeight};
  // Only a moved or resized field asks for a redraw of the background; other layout passes leave
  // the drawing as it is.
  if (fieldFrame != drawnFieldFrame_) {
    drawnFieldFrame_ = fieldFrame;
    setNeedsDisplay();
  }
  field_->setFrame(fieldFrame);
}

void SearchBar::drawRect(const Rect&) {
  auto c = GraphicsContext::current();
  if (!c || drawnFieldFrame_.isEmpty()) return;
  views_internal::drawRoundedFieldBorder(*c, drawnFieldFrame_);
}

// --- The display controller

ClassInfo& SearchDisplayController::staticClassInfo() {
  static ClassInfo info("SearchDisplayController", &Object::staticClassInfo());
  return info;
}

SearchDisplayController::SearchDisplayController(const std::shared_ptr<SearchBar>& searchBar,
                                                 const ViewControllerPtr& contentsController)
    : bar_(searchBar), contents_(contentsController), table_(std::make_shared<TableView>()) {}

std::shared_ptr<SearchDisplayController> SearchDisplayController::create(const std::shared_ptr<SearchBar>& searchBar,
                                                                         const ViewControllerPtr& contentsController) {
  if (!searchBar) return nullptr;
  auto display = std::make_shared<SearchDisplayController>(searchBar, contentsController);
  searchBar->display_ = display;
  if (contentsController) contentsController->searchDisplay_ = display;
  return display;
}

void SearchDisplayController::setActive(bool active, bool animated) {
  if (active == active_) return;
  // Delegates called below may release the controller; this reference holds it until the method
  // returns.
  auto keep = std::static_pointer_cast<SearchDisplayController>(shared_from_this());
  auto d = delegate();
  if (active) {
    if (d) d->searchDisplayControllerWillBeginSearch(*this);
    // Set before textChanged, which ignores text while no search is active.
    active_ = true;
    bar_->setShowsCancelButton(true, animated);
    if (!bar_->text().empty()) textChanged(bar_->text());
    return;
  }
  if (d) d->searchDisplayControllerWillEndSearch(*this);
  // Cleared before the field gives up the keyboard, so a nested call to end the search returns at
  // once.
  active_ = false;
  bar_->setText("");
  bar_->resignFirstResponder();
  bar_->setShowsCancelButton(false, animated);
  showTable(false);
  if (d) d->searchDisplayControllerDidEndSearch(*this);
}

void SearchDisplayController::textChanged(const std::string& text) {
  if (!active_) return;
  auto keep = std::static_pointer_cast<SearchDisplayController>(shared_from_this());
  auto d = delegate();
  // The delegate is asked before the table appears, so it can prepare its results first. Emptying
  // the text hides the table but still reloads it unless the delegate declines.
  const bool reload = !d || d->searchDisplayControllerShouldReloadTableForSearchString(*this, text);
  showTable(!text.empty());
  if (reload) table_->reloadData();
}

void SearchDisplayController::showTable(bool show) {
  if (show == tableShown_) return;
  auto contents = contents_.lock();
  auto d = delegate();
  if (show) {
    // With the screen gone, tableShown_ stays false. Hiding does not need the screen.
    if (!contents) return;
    // In the screen's view, so that it goes where the screen goes (a push
    // over it, a side menu moving it) and lies under what covers the screen.
    const auto& host = contents->view();
    if (d) d->searchDisplayControllerWillShowSearchResultsTableView(*this, *table_);
    // Over the visible part of the screen, from the bar's bottom down.
    const Rect screen = host->bounds();
    const Rect bar = bar_->convertRectToView(bar_->bounds(), host.get());
    // A bar at 0 to 44 in a 480 high screen puts the table at 44 with height 436. A bar moved
    // above the screen's top edge gives the table the whole height.
    const double top = std::max(screen.minY(), bar.maxY());
    table_->setFrame({screen.minX(), top, screen.width(), std::max(0.0, screen.maxY() - top)});
    table_->setContentOffset({0, 0});
    host->addSubview(table_);
    tableShown_ = true;
  } else {
    if (d) d->searchDisplayControllerWillHideSearchResultsTableView(*this, *table_);
    table_->removeFromSuperview();
    tableShown_ = false;
  }
}

}  // namespace platform
