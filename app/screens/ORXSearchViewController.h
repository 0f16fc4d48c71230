#pragma once
// The place-name search: every keystroke from the second character on asks
// the national place-name register for suggestions (the last request
// cancelled), shown in the search display controller's results table. A
// chosen suggestion becomes an ORXLocation and goes, on the next turn, to the
// map ("showMap", when the map opened the search) or to the nearby list for
// that place ("showNearbyLocation"). An answer without suggestions says so
// in the results table ("Ingen treff") until the text or the answer changes.
// Main thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/ORXTableViewController.h"
#include "guide/ORXLocation.h"
#include "guide/ORXStedsnavnDatahandler.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/SearchBar.h"

class ORXSearchViewController : public ORXTableViewController,
                                public platform::SearchBarDelegate,
                                public platform::SearchDisplayDelegate,
                                public ORXStedsnavnDatahandlerDelegate {
  PLATFORM_OBJECT(ORXSearchViewController)

 public:
  static constexpr size_t kMinimumLength = 2;
  /// What the results table says when the register knows no place by the text.
  static constexpr std::string_view kNoHits = "Ingen treff";

  ORXSearchViewController() = default;
  ~ORXSearchViewController() override;

  const std::vector<platform::Dictionary>& results() const { return results_; }
  /// What the results table says in place of suggestions; nothing while it lists them or waits.
  std::optional<std::string> resultsNotice() const;
  /// Reloads the results table.
  void setResults(std::vector<platform::Dictionary> results);
  bool searchIsParent() const { return searchIsParent_; }
  void setSearchIsParent(bool parent) { searchIsParent_ = parent; }
  const std::shared_ptr<ORXStedsnavnDatahandler>& suggesterDatahandler() const { return suggesterDatahandler_; }
  const std::shared_ptr<platform::SearchBar>& searchBar() const { return searchBar_; }

  /// The place a suggestion names; nothing when its "nord" or "aust" is not a number.
  static std::shared_ptr<ORXLocation> locationForSuggestion(const platform::Dictionary& suggestion);

  void viewDidLoad() override;
  /// The suggestion picked last is no longer selected when the screen comes
  /// back, as the screen's own table clears its selection.
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const platform::Value& sender) override;

  long numberOfSectionsInTableView(platform::TableView& tableView) override;
  long tableViewNumberOfRowsInSection(platform::TableView& tableView, long section) override;
  platform::TableViewCellPtr tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                            const platform::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;

  bool searchDisplayControllerShouldReloadTableForSearchString(platform::SearchDisplayController& controller,
                                                               const std::string& searchString) override;
  void searchDisplayControllerWillShowSearchResultsTableView(platform::SearchDisplayController& controller,
                                                             platform::TableView& tableView) override;
  void searchDisplayControllerWillHideSearchResultsTableView(platform::SearchDisplayController& controller,
                                                             platform::TableView& tableView) override;
  void searchDisplayControllerWillEndSearch(platform::SearchDisplayController& controller) override;

  void stedsnavnHandlerReceivedData(ORXStedsnavnDatahandler& handler,
                                    const std::vector<platform::Dictionary>& results) override;
  void stedsnavnHandlerConnectionError(ORXStedsnavnDatahandler& handler, const platform::ErrorPtr& error) override;
  void stedsnavnHandlerParserError(ORXStedsnavnDatahandler& handler, const std::string& error) override;
  void stedsnavnHandlerCanceled(ORXStedsnavnDatahandler& handler) override;

 private:
  bool isResultsTable(const platform::TableView& tableView) const;
  void showNoHits(bool show);

  std::vector<platform::Dictionary> results_;
  bool searchIsParent_ = false;
  std::shared_ptr<ORXStedsnavnDatahandler> suggesterDatahandler_;
  std::shared_ptr<platform::SearchBar> searchBar_;
  std::shared_ptr<platform::Label> noticeLabel_;
};
