#pragma once
// The search bar (a text field on a grey bar, with a Cancel button on
// request) and the search display controller that shows a results table
// over a screen while the bar's text is not empty.
//
//   auto bar = std::make_shared<SearchBar>();
//   auto search = SearchDisplayController::create(bar, screen);   // screen->searchDisplayController()
//   search->setDelegate(screen);
//   search->setSearchResultsDataSource(screen);
//   search->setSearchResultsDelegate(screen);
//
// Typing reaches the bar's delegate with the whole text after every key
// (searchBarTextDidChange), then the display controller, which asks its
// delegate whether to reload the results table now. The results table lies
// in the screen's view, below the bar: it goes and comes back with the
// screen (pushed over, moved aside) while the search goes on. Main thread.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/views/Button.h"
#include "platform/ui/views/TableView.h"
#include "platform/ui/views/TextField.h"
#include "platform/ui/views/ViewController.h"

namespace platform {

class SearchBar;
class SearchDisplayController;

/// Every method is optional.
class SearchBarDelegate {
 public:
  virtual ~SearchBarDelegate() = default;
  virtual bool searchBarShouldBeginEditing(SearchBar& searchBar) {
    (void)searchBar;
    return true;
  }
  virtual void searchBarTextDidBeginEditing(SearchBar& searchBar) { (void)searchBar; }
  virtual void searchBarTextDidEndEditing(SearchBar& searchBar) { (void)searchBar; }
  virtual void searchBarTextDidChange(SearchBar& searchBar, const std::string& searchText) {
    (void)searchBar, (void)searchText;
  }
  /// The return key.
  virtual void searchBarSearchButtonClicked(SearchBar& searchBar) { (void)searchBar; }
  virtual void searchBarCancelButtonClicked(SearchBar& searchBar) { (void)searchBar; }
};

class SearchBar : public View {
  PLATFORM_OBJECT(SearchBar)

 public:
  explicit SearchBar(const Rect& frame = Rect(0, 0, 320, 44));

  /// Title attributes of the bar button items inside search bars (the
  /// Cancel button), per control state: the appearance every bar reads.
  static std::map<unsigned, TextAttributes>& barButtonTitleTextAttributes();

  std::string text() const { return field_->text(); }
  /// Tells nobody.
  void setText(std::string text) { field_->setText(std::move(text)); }
  std::optional<std::string> placeholder() const { return field_->placeholder(); }
  void setPlaceholder(std::optional<std::string> placeholder) { field_->setPlaceholder(std::move(placeholder)); }
  TextAutocorrectionType autocorrectionType() const { return field_->autocorrectionType(); }
  void setAutocorrectionType(TextAutocorrectionType type) { field_->setAutocorrectionType(type); }
  std::shared_ptr<SearchBarDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SearchBarDelegate> delegate) { delegate_ = std::move(delegate); }
  bool showsCancelButton() const { return showsCancel_; }
  void setShowsCancelButton(bool shows, bool animated = false);
  /// The field the text is typed into.
  const std::shared_ptr<TextField>& textField() const { return field_; }

  /// The bar takes the keyboard through its field.
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  bool isEditing() const { return field_->isEditing(); }

  void layoutSubviews() override;
  /// The field's rounded background.
  void drawRect(const Rect& rect) override;

 private:
  friend class SearchDisplayController;
  class FieldDelegate;
  void cancel();

  std::shared_ptr<TextField> field_;
  std::shared_ptr<FieldDelegate> fieldDelegate_;
  std::shared_ptr<Button> cancelButton_;
  std::weak_ptr<SearchBarDelegate> delegate_;
  std::weak_ptr<SearchDisplayController> display_;
  bool showsCancel_ = false;
  // Where the field's background was last drawn.
  Rect drawnFieldFrame_;
  // Lives as long as the bar: the field's actions check it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

/// Every method is optional.
class SearchDisplayDelegate {
 public:
  virtual ~SearchDisplayDelegate() = default;
  virtual void searchDisplayControllerWillBeginSearch(SearchDisplayController& controller) { (void)controller; }
  virtual void searchDisplayControllerWillEndSearch(SearchDisplayController& controller) { (void)controller; }
  virtual void searchDisplayControllerDidEndSearch(SearchDisplayController& controller) { (void)controller; }
  /// Whether the results table reloads now for the new text (true unless answered).
  virtual bool searchDisplayControllerShouldReloadTableForSearchString(SearchDisplayController& controller,
                                                                       const std::string& searchString) {
    (void)controller, (void)searchString;
    return true;
  }
  virtual void searchDisplayControllerWillShowSearchResultsTableView(SearchDisplayController& controller,
                                                                     TableView& tableView) {
    (void)controller, (void)tableView;
  }
  virtual void searchDisplayControllerWillHideSearchResultsTableView(SearchDisplayController& controller,
                                                                     TableView& tableView) {
    (void)controller, (void)tableView;
  }
};

class SearchDisplayController : public Object {
  PLATFORM_OBJECT(SearchDisplayController)

 public:
  /// Made for the bar over the screen, and known to the screen as its
  /// searchDisplayController().
  static std::shared_ptr<SearchDisplayController> create(const std::shared_ptr<SearchBar>& searchBar,
                                                         const ViewControllerPtr& contentsController);

  const std::shared_ptr<SearchBar>& searchBar() const { return bar_; }
  ViewControllerPtr searchContentsController() const { return contents_.lock(); }
  /// Shown in the screen's view, below the bar, while searching with text.
  const std::shared_ptr<TableView>& searchResultsTableView() const { return table_; }
  void setSearchResultsDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
    table_->setDataSource(std::move(dataSource));
  }
  void setSearchResultsDelegate(const std::weak_ptr<TableViewDelegate>& delegate) { table_->setDelegate(delegate); }
  std::shared_ptr<SearchDisplayDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<SearchDisplayDelegate> delegate) { delegate_ = std::move(delegate); }

  bool isActive() const { return active_; }
  /// Begins a search (the Cancel button shows) or ends one (the text is
  /// cleared, the keyboard goes, the results table leaves).
  void setActive(bool active, bool animated = false);

  SearchDisplayController(const std::shared_ptr<SearchBar>& searchBar, const ViewControllerPtr& contentsController);

 private:
  friend class SearchBar;
  void textChanged(const std::string& text);
  void showTable(bool show);

  std::shared_ptr<SearchBar> bar_;
  std::weak_ptr<ViewController> contents_;
  std::shared_ptr<TableView> table_;
  std::weak_ptr<SearchDisplayDelegate> delegate_;
  bool active_ = false;
  bool tableShown_ = false;
};

}  // namespace platform
