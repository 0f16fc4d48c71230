/*
 * Runs the place-name search from keystroke to chosen place. Typed text goes escaped to the data
 * handler, whose delegate callbacks come back here and fill results_, the one list that row
 * counts, cells and taps all read. A tapped row is turned into a location and sent as the sender
 * of a segue, and prepareForSegue passes it to the destination. viewDidLoad has to run before any
 * typing, since it creates the data handler and makes this screen the source and delegate of the
 * results table.
 */
#include "app/screens/ORXSearchViewController.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXNearbyViewController.h"
#include "app/screens/ORXSearchCell.h"
#include "app/screens/ORXSegueTargets.h"
#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "guide/OrxError.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/Bundle.h"
#include "platform/text/NumberFormatter.h"
#include "platform/text/URL.h"
#include "platform/ui/views/Storyboard.h"

using namespace platform;

namespace {

// A missing key and a value of another type both count as no text; an empty string is still
// returned as text.
std::optional<std::string> text(const Dictionary& d, std::string_view key) {
  const Value* v = d.find(key);
  if (!v || !v->isString()) return std::nullopt;
  return std::string(v->stringView());
}

// The text under the key, or "" when there is none.
std::string_view textView(const Dictionary& d, std::string_view key) {
  // The view owns no characters, so it must not be used after the dictionary entry has changed or
  // gone.
  const Value* v = d.find(key);
  return v && v->isString() ? v->stringView() : std::string_view();
}

// A coordinate as the register writes it: a decimal with a point, nothing else.
std::optional<double> coordinate(const Dictionary& d, std::string_view key) {
  auto t = text(d, key);
  if (!t || t->empty()) return std::nullopt;
  double value = 0;
  const char* end = t->data() + t->size();
  // from_chars ignores the locale and stops at the first character that does not fit, so the end
  // check matters: "59.91" passes, while "59,91" stops at the comma and is refused. It also
  // accepts "inf" and "nan", which the finite check turns away.
  auto [at, error] = std::from_chars(t->data(), end, value);
  if (error != std::errc() || at != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "Å" is two
// bytes but counts as 1, so that a single Norwegian letter stays below kMinimumLength just as "A"
// does.
size_t characterCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

ClassInfo& ORXSearchViewController::staticClassInfo() {
  static ClassInfo info("ORXSearchViewController", &ORXTableViewController::staticClassInfo());
  return info;
}

// The delegate is cleared before the cancel, so that a cancellation notice has no half-destroyed
// screen to call. The handler is null when the view was never loaded.
ORXSearchViewController::~ORXSearchViewController() {
  if (suggesterDatahandler_) {
    suggesterDatahandler_->setDelegate({});
    suggesterDatahandler_->cancel();
  }
}

void ORXSearchViewController::setResults(std::vector<Dictionary> results) {
  // Stored before the reload, because the table reads its row count and cells from results_.
  results_ = std::move(results);
  if (auto display = searchDisplayController()) display->searchResultsTableView()->reloadData();
}

std::optional<std::string> ORXSearchViewController::resultsNotice() const {
  const auto display = searchDisplayController();
  // The label can outlive its showing, so it counts as a notice only while it is the results
  // table's footer.
  if (!display || !noticeLabel_ || display->searchResultsTableView()->tableFooterView() != noticeLabel_)
    return std::nullopt;
  return noticeLabel_->text();
}

void ORXSearchViewController::showNoHits(bool show) {
  auto display = searchDisplayController();
  if (!display) return;
  constexpr double kNoticeHeight = 60;
  // Passing no text is how the notice is taken away; the same call serves both cases.
  screens::showTableNotice(*display->searchResultsTableView(), noticeLabel_,
                           show ? std::optional<std::string>(kNoHits) : std::nullopt, kNoticeHeight);
}

std::shared_ptr<ORXLocation> ORXSearchViewController::locationForSuggestion(const Dictionary& suggestion) {
  auto lat = coordinate(suggestion, "nord");
  auto lon = coordinate(suggestion, "aust");
  // Both coordinates are required, and callers must handle the null returned without them. The
  // name and the id are optional and stay empty when they can't be read.
  if (!lat || !lon) return nullptr;
  auto location = std::make_shared<ORXLocation>();
  location->setLat(*lat);
  location->setLon(*lon);
  location->setName(text(suggestion, "stedsnavn"));
  std::optional<long> id;
  if (auto ssrId = text(suggestion, "ssrId"))
    if (auto number = NumberFormatter().numberFromString(*ssrId)) id = static_cast<long>(number->int64Value());
  location->setSSRid(id);
  return location;
}

void ORXSearchViewController::viewDidLoad() {
  ORXTableViewController::viewDidLoad();
  // shared_from_this needs the screen to be owned by a shared_ptr already, so the view must not be
  // loaded from a constructor.
  auto self = std::static_pointer_cast<ORXSearchViewController>(shared_from_this());
  // An existing search bar is kept, so a repeated load adds no second one.
  if (!searchBar_) {
    searchBar_ = std::make_shared<SearchBar>(Rect{0, 0, view()->bounds().size.width, 44});
    tableView()->setTableHeaderView(searchBar_);
  }
  auto display = SearchDisplayController::create(searchBar_, self);
  display->setDelegate(self);
  display->setSearchResultsDataSource(self);
  display->setSearchResultsDelegate(self);
  searchBar_->setAutocorrectionType(TextAutocorrectionType::No);
  auto bundle = Bundle::mainBundle();
  // The title is chosen only here, so setSearchIsParent must be called before the view loads for
  // the title to follow it. Without a bundle the key itself is the title.
  const std::string_view key = searchIsParent_ ? "Søk i kart" : "Søk";
  navigationItem().setTitle(bundle ? bundle->localizedString(key, "", {}) : std::string(key));
  suggesterDatahandler_ = std::make_shared<ORXStedsnavnDatahandler>();
  suggesterDatahandler_->setDelegate(self);
  display->searchResultsTableView()->setSeparatorColor(Constants::COLOR_LIGHT_RED());
}

void ORXSearchViewController::viewWillAppear(bool animated) {
  ORXTableViewController::viewWillAppear(animated);
  auto display = searchDisplayController();
  // The results table is separate from the screen's own table, so the base class's flag is applied
  // to it by hand.
  if (!display || !clearsSelectionOnViewWillAppear()) return;
  auto results = display->searchResultsTableView();
  if (auto selected = results ? results->indexPathForSelectedRow() : std::nullopt)
    results->deselectRowAtIndexPath(*selected, animated);
}

void ORXSearchViewController::viewDidAppear(bool animated) {
  ORXTableViewController::viewDidAppear(animated);
  // Focus is given once the screen has appeared, so the user can type at once.
  if (auto display = searchDisplayController()) display->searchBar()->becomeFirstResponder();
}

void ORXSearchViewController::prepareForSegue(StoryboardSegue& segue, const Value& sender) {
  ORXTableViewController::prepareForSegue(segue, sender);
  // The sender is the location wrapped by the row tap. The nearby list receives the cast's result
  // even when it is null, whereas the map is touched only when there is a location.
  auto location = sender.as<ORXLocation>();
  if (segue.identifier() == "showNearbyLocation") {
    if (auto nearby = std::dynamic_pointer_cast<ORXNearbyViewController>(segue.destinationViewController()))
      nearby->setLocation(location);
  } else if (segue.identifier() == "showMap" && location) {
    if (auto map = std::dynamic_pointer_cast<ORXMapTarget>(segue.destinationViewController())) {
      map->setSelectedLocation(location);
      map->setIsSearchLocation(true);
    }
  }
}

// --- Results

bool ORXSearchViewController::isResultsTable(const TableView& tableView) const {
  // Compares addresses, since this class answers for two tables: the results table lists the
  // suggestions, and any other table is told it has no sections and no rows.
  auto display = searchDisplayController();
  return display && display->searchResultsTableView().get() == &tableView;
}

long ORXSearchViewController::numberOfSectionsInTableView(TableView& tableView) {
  return isResultsTable(tableView) ? 1 : 0;
}

long ORXSearchViewController::tableViewNumberOfRowsInSection(TableView& tableView, long) {
  return isResultsTable(tableView) ? static_cast<long>(results_.size()) : 0;
}

TableViewCellPtr ORXSearchViewController::tableViewCellForRowAtIndexPath(TableView&, const IndexPath& indexPath) {
  auto cell = std::make_shared<ORXSearchCell>(TableViewCellStyle::Subtitle, "ORXSearchCell");
  try {
    // at() throws for a row outside the list, and a negative row becomes a huge index that throws
    // too. The catch below logs it, and the table still gets a cell, though a blank one.
    const Dictionary& suggestion = results_.at(static_cast<size_t>(indexPath.row));
    cell->setTitle(text(suggestion, "stedsnavn"));
    const std::string_view kind = textView(suggestion, "navnetype"), municipality = textView(suggestion, "kommunenavn"),
                           county = textView(suggestion, "fylkesnavn");
    constexpr std::string_view in = " i ";
    std::string subtitle;
    // Reserves the exact byte length, so the appends need one allocation at most: "By", "Bergen"
    // and "Vestland" give 2 + 6 + 8 plus two joiners of 3, which is 22 for "By i Bergen i
    // Vestland".
    subtitle.reserve(kind.size() + municipality.size() + county.size() + 2 * in.size());
    subtitle.append(kind).append(in).append(municipality).append(in).append(county);
    cell->setSubtitle(std::move(subtitle));
  } catch (const std::exception& e) {
    log("%s", e.what());
  }
  return cell;
}

void ORXSearchViewController::tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& indexPath) {
  // Guards the unchecked indexing below against a row that the current list no longer has.
  if (indexPath.row < 0 || static_cast<size_t>(indexPath.row) >= results_.size()) return;
  auto location = locationForSuggestion(results_[static_cast<size_t>(indexPath.row)]);
  if (!location) {
    log("A place without a position cannot be chosen: %s",
        text(results_[static_cast<size_t>(indexPath.row)], "stedsnavn").value_or("").c_str());
    return;
  }
  // The queued block holds the screen weakly, so a screen closed before the next turn is not kept
  // alive and the segue is dropped. The location is held strongly, because nothing else owns it.
  std::weak_ptr<ORXSearchViewController> weak = std::static_pointer_cast<ORXSearchViewController>(shared_from_this());
  DispatchQueue::main()->async([weak, location] {
    auto screen = weak.lock();
    if (!screen) return;
    // Caught here so that a failing segue is logged and does not escape into the main queue.
    try {
      screen->performSegueWithIdentifier(screen->searchIsParent_ ? "showMap" : "showNearbyLocation", Value(location));
    } catch (const std::exception& e) {
      log("%s", e.what());
    }
  });
}

// --- Typing

bool ORXSearchViewController::searchDisplayControllerShouldReloadTableForSearchString(SearchDisplayController&,
                                                                                      const std::string& searchString) {
  // The return value says whether the table should reload now. Short text empties the list and
  // returns true, so clearing results_ directly is enough. Longer text returns false and leaves
  // the old rows in place until an answer calls setResults. With a minimum of 2, "b" clears and
  // "be" asks.
  if (characterCount(searchString) < kMinimumLength) {
    results_.clear();
    showNoHits(false);
    return true;
  }
  // Each of the four stedsnavn callbacks below switches the indicator off again; a new way for a
  // request to end must do so too.
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  // A value in the register's query: every character but the unreserved
  // ones escaped, so that "&", "#", "+", "=" and "?" are searched as typed.
  suggesterDatahandler_->fetchSuggestionsForString(addingPercentEscapesForQueryComponent(searchString));
  return false;
}

void ORXSearchViewController::searchDisplayControllerWillShowSearchResultsTableView(SearchDisplayController&,
                                                                                    TableView& tableView) {
  (void)tableView;
  // The parameter hides the method of the same name, hence "this->": the separators removed are
  // those of the screen's own table, not of the results table.
  this->tableView()->setSeparatorStyle(TableViewCellSeparatorStyle::None);
}

void ORXSearchViewController::searchDisplayControllerWillHideSearchResultsTableView(SearchDisplayController&,
                                                                                    TableView&) {
  auto own = tableView();
  // Undoes the change made when the results table was shown.
  own->setSeparatorStyle(TableViewCellSeparatorStyle::SingleLine);
  own->reloadData();
}

void ORXSearchViewController::searchDisplayControllerWillEndSearch(SearchDisplayController&) {
  // Leaves no rows or notice behind for the next search to start with.
  setResults({});
  showNoHits(false);
}

// --- Answers

void ORXSearchViewController::stedsnavnHandlerReceivedData(ORXStedsnavnDatahandler&,
                                                           const std::vector<Dictionary>& results) {
  setResults(results);
  // The notice depends on this answer alone, so a list with hits also removes an earlier "Ingen
  // treff".
  showNoHits(results.empty());
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
}

void ORXSearchViewController::stedsnavnHandlerConnectionError(ORXStedsnavnDatahandler&, const ErrorPtr& error) {
  // Rows and notice stay as they were; only the error is shown on top.
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  OrxError::showError(error);
}

void ORXSearchViewController::stedsnavnHandlerParserError(ORXStedsnavnDatahandler&, const std::string&) {
  // An unreadable answer empties the list but shows no "Ingen treff", since it doesn't prove that
  // the register has no match.
  setResults({});
  showNoHits(false);
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
}

void ORXSearchViewController::stedsnavnHandlerCanceled(ORXStedsnavnDatahandler&) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
}
