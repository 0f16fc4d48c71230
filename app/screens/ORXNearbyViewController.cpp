/*
 * Runs the nearby list's screen: it sets up the dialogs, bar buttons and pull-up footer, and
 * leaves searching, filtering and rows to the data controller. A search begins when the screen
 * appears or the footer is pulled, and the controller's callbacks then drive the spinner, the
 * network indicator, the reloading flag and the table. The starting callback raises the flag; an
 * answer, an error or a cancel lowers it through a one-second timer. viewDidLoad must run first,
 * because it connects the delegates and the data source. Disabled scrolling also serves as the
 * sign that a row is slid open, and taps are ignored meanwhile.
 */
#include "app/screens/ORXNearbyViewController.h"

#include <string>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXSectionCell.h"
#include "app/screens/ORXSegueTargets.h"
#include "app/screens/ScreenText.h"
#include "app/storyboard/ORXStoryboard.h"
#include "guide/Constants.h"
#include "guide/OrxError.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/ActivityViewController.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/Storyboard.h"

using namespace platform;

// The function-local static is built on the first call, so the parent's class info is there in
// time whatever the order of static initialisation.
ClassInfo& ORXNearbyViewController::staticClassInfo() {
  static ClassInfo info("ORXNearbyViewController", &ORXTableViewController::staticClassInfo());
  return info;
}

// The clock comes from mediaClock(), as it does for the done-loading timers, so the service
// client's time-outs and the footer's delay run on the same time base.
ORXNearbyViewController::ORXNearbyViewController()
    : nearbyDataController_(ORXNearbyDataController::create(ORXAppDelegate::globalDatabaseRepository(), mediaClock())) {
}

// Pending timers are owned by the run loop as well, so they are cancelled here rather than left to
// fire for a screen that is gone.
ORXNearbyViewController::~ORXNearbyViewController() {
  for (const auto& timer : doneTimers_) timer->invalidate();
}

// Works only while a shared_ptr owns the screen; in the constructor or destructor
// shared_from_this() would throw.
std::shared_ptr<ORXNearbyViewController> ORXNearbyViewController::me() {
  return std::static_pointer_cast<ORXNearbyViewController>(shared_from_this());
}

// Only hands the place on; no search starts until the screen appears. The title is read once, in
// viewDidLoad, so a place set later changes the section header but not the title.
void ORXNearbyViewController::setLocation(std::shared_ptr<ORXLocation> location) {
  nearbyDataController_->setLocation(std::move(location));
}

namespace {

// The storyboard's scene when one is registered, else the dialog as it comes.
template <class T>
std::shared_ptr<T> instantiate(std::string_view identifier) {
  if (!ORXStoryboard::hasScene(identifier)) return std::make_shared<T>();
  try {
    if (auto screen =
            std::dynamic_pointer_cast<T>(ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(identifier)))
      return screen;
  } catch (const std::exception& e) {
    log("%s", e.what());
  }
  // Reached when the storyboard threw or its scene holds another class, so callers get a dialog
  // and never null.
  return std::make_shared<T>();
}

void showAlert(std::string title, std::string message) {
  // The empty weak pointer means that no delegate hears the alert being closed.
  auto alert = std::make_shared<AlertView>(std::move(title), std::move(message), std::weak_ptr<AlertViewDelegate>(),
                                           std::string("OK"));
  alert->show();
}

}  // namespace

void ORXNearbyViewController::viewDidLoad() {
  ORXTableViewController::viewDidLoad();
  auto self = me();
  nearbyDataController_->setDelegate(self);
  nearbyDataController_->setCellDelegate(self);
  tableView()->setDataSource(nearbyDataController_);

  ORXAppDelegate::resetNetworkActivityIndicator();

  filterDialog_ = instantiate<ORXFilterDialog>(ORXStoryboard::kFilterDialogScene);
  filterDialog_->setDelegate(self);
  // The list starts with the dialog's current filter word, so the first answer is already filtered
  // by it.
  nearbyDataController_->setFilterFlags(filterDialog_->filterFlags());

  actionDialog_ = instantiate<ORXActionDialog>(ORXStoryboard::kActionDialogScene);
  actionDialog_->setDelegate(self);
  actionDialog_->setActionDelegate(self);

  if (const auto& place = nearbyDataController_->location()) navigationItem().setTitle(place->name().value_or(""));

  // The layout's map button, then the filter button.
  std::vector<BarButtonItemPtr> items = navigationItem().rightBarButtonItems();
  // A layout without a map button gets one here, which also guarantees that items.front() below
  // has an element.
  if (items.empty()) {
    auto map = std::make_shared<BarButtonItem>("", BarButtonItemStyle::Plain);
    // The screen owns the navigation item and, through it, the button; a strong capture in the
    // action would close a cycle and keep the screen alive.
    std::weak_ptr<ORXNearbyViewController> weak = self;
    map->setAction([weak](BarButtonItem&) {
      if (auto screen = weak.lock()) screen->performSegueLater("showMap", nullptr);
    });
    items.push_back(map);
  }
  const TextAttributes glyphAttributes{.font = IconFont::font(20)};
  items.front()->setTitle(IconFont::character(kMapGlyph));
  items.front()->setTitleTextAttributes(glyphAttributes, kControlStateNormal);
  auto filter = std::make_shared<BarButtonItem>(IconFont::character(kFilterGlyph), BarButtonItemStyle::Plain);
  filter->setTitleTextAttributes(glyphAttributes, kControlStateNormal);
  std::weak_ptr<ORXNearbyViewController> weak = self;
  filter->setAction([weak](BarButtonItem&) {
    if (auto screen = weak.lock()) screen->showFilterDialog();
  });
  items.push_back(filter);
  navigationItem().setRightBarButtonItems(items);

  if (!activityIndicator_) {
    activityIndicator_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
    // Centred on the width at load time, 100 points down: a view 320 wide gives (160, 100).
    activityIndicator_->setCenter({view()->bounds().size.width / 2, 100});
    activityIndicator_->setHidesWhenStopped(true);
    view()->addSubview(activityIndicator_);
  }

  if (!refreshHeaderView_) {
    refreshHeaderView_ = PRRefreshTableHeaderView::create(Rect{0, 0, view()->frame().size.width, kFooterHeight});
    refreshHeaderView_->setDelegate(self);
    tableView()->setTableFooterView(refreshHeaderView_);
  }
  // The radius index starts at 0, so on a fresh screen the footer shows 10 km.
  refreshHeaderView_->refreshLastFetchDistance(nearbyDataController_->fetchDistance());
}

// Runs on each appearance, so coming back from an object page searches the place again or restarts
// the tracking that viewWillDisappear stopped. The alert about filters likewise returns until an
// object switch is on.
void ORXNearbyViewController::viewDidAppear(bool animated) {
  nearbyDataController_->fetchOrStartGPS();
  refreshHeaderView_->setState(PRRefreshTableHeaderView::kNormal);
  ORXTableViewController::viewDidAppear(animated);
  checkFilters();
}

void ORXNearbyViewController::viewWillDisappear(bool animated) {
  nearbyDataController_->stopGPS();
  ORXTableViewController::viewWillDisappear(animated);
}

// The data controller empties its lists and reports the change, which reloads the table through
// nearbyDataControllerChangedData; no new search is started here.
void ORXNearbyViewController::didReceiveMemoryWarning() {
  nearbyDataController_->didReceiveMemoryWarning();
  ORXTableViewController::didReceiveMemoryWarning();
}

void ORXNearbyViewController::checkFilters() {
  // Only the object bits count: a word with other bits set but none of these still raises the
  // alert.
  if (filterDialog_ && (filterDialog_->filterFlags() & ORXFilterDialog::kObjectBits) == 0)
    showAlert("Alle filtre er av", "For å se hytter og turer må du slå på minst ett filter.");
}

void ORXNearbyViewController::showFilterDialog() {
  if (filterDialog_) filterDialog_->open(nullptr);
}

// --- Dialogs

void ORXNearbyViewController::dialogClosedWithAccept(ORXDialog& dialog, bool) {
  // Both dialogs report to this screen, so the action dialog's closing must be told apart. For the
  // filter dialog the word is taken over whatever the accept flag says; an unchanged word causes
  // no refiltering.
  if (&dialog != filterDialog_.get()) return;
  nearbyDataController_->setFilterFlags(filterDialog_->filterFlags());
  checkFilters();
}

// The block holds its own copies of the identifier and the object, so both outlive the caller,
// while the weak reference lets a screen that has gone by then skip the segue.
void ORXNearbyViewController::performSegueLater(const std::string& identifier,
                                                const std::shared_ptr<ORXCoreObject>& poi) {
  std::weak_ptr<ORXNearbyViewController> weak = me();
  DispatchQueue::main()->async([weak, identifier, poi] {
    auto screen = weak.lock();
    if (!screen) return;
    try {
      // An empty value stands for "no object"; for "showMap", prepareForSegue then passes the
      // place instead.
      screen->performSegueWithIdentifier(identifier, poi ? Value(poi) : Value());
    } catch (...) {  // NOLINT(bugprone-empty-catch): a segue that cannot be made leaves the list as it is
    }
  });
}

void ORXNearbyViewController::dialogOpenAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) {
  performSegueLater("showPOI", poi);
}

void ORXNearbyViewController::dialogMapAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) {
  performSegueLater("showMap", poi);
}

void ORXNearbyViewController::dialogDownloadAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) {
  nearbyDataController_->toggleFavorite(poi);
}

void ORXNearbyViewController::dialogShareAction(ORXActionDialog&, const std::shared_ptr<ORXCoreObject>& poi) {
  if (!poi) return;
  std::vector<ActivityItem> items{poi->title().value_or("")};
  // The title always goes in, as an empty string if missing; the link is added only when one can
  // be built from the object's address.
  if (auto link = Constants::coreShareUrl(poi->url().value_or(""))) items.emplace_back(*link);
  presentViewController(std::make_shared<ActivityViewController>(std::move(items)), true);
}

void ORXNearbyViewController::prepareForSegue(StoryboardSegue& segue, const Value& sender) {
  ORXTableViewController::prepareForSegue(segue, sender);
  const ViewControllerPtr& destination = segue.destinationViewController();
  if (segue.identifier() == "showPOI") {
    // The destination is matched by interface, so the target screen can be replaced by any class
    // that implements it.
    if (auto page = std::dynamic_pointer_cast<ORXPoiTarget>(destination)) page->setPoi(sender.as<ORXCoreObject>());
  } else if (segue.identifier() == "showMap") {
    auto map = std::dynamic_pointer_cast<ORXMapTarget>(destination);
    if (!map) return;
    if (auto poi = sender.as<ORXCoreObject>()) {
      map->setSelectedPoi(poi);
    } else {
      // Reached from the bar button, which sends no object. In position mode location() is null,
      // and the map is given that null.
      map->setSelectedLocation(nearbyDataController_->location());
    }
  }
}

// --- Table

std::optional<double> ORXNearbyViewController::tableViewHeightForRowAtIndexPath(TableView& tableView,
                                                                                const IndexPath& indexPath) {
  // With nothing to show, the placeholder row fills the table down to the footer: a table 500 high
  // with the 65-point footer gives a row of 435.
  if (nearbyDataController_->isEmpty() && indexPath.section == 0)
    return tableView.frame().size.height - (refreshHeaderView_ ? refreshHeaderView_->frame().size.height : 0);
  return kRowHeight;
}

// A height of 0 hides the header in position mode and while the placeholder is showing.
std::optional<double> ORXNearbyViewController::tableViewHeightForHeaderInSection(TableView&, long) {
  if (nearbyDataController_->isEmpty()) return 0.0;
  return nearbyDataController_->location() ? kHeaderHeight : 0.0;
}

std::shared_ptr<View> ORXNearbyViewController::tableViewViewForHeaderInSection(TableView& tableView, long) {
  const auto& place = nearbyDataController_->location();
  if (!place) return nullptr;
  auto cell = std::dynamic_pointer_cast<ORXSectionCell>(tableView.dequeueReusableCellWithIdentifier("ORXSectionCell"));
  // Covers both an empty reuse queue and a dequeued cell of another class, since the cast gives
  // null for either.
  if (!cell) cell = std::make_shared<ORXSectionCell>(TableViewCellStyle::Default, "ORXSectionCell");
  cell->titleLabel()->setText("I nærheten av " + place->name().value_or(""));
  return cell;
}

void ORXNearbyViewController::tableViewDidSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
  // Scrolling is off while a row is slid open, so a tap then opens nothing; the placeholder row
  // has no object to open either.
  if (nearbyDataController_->isEmpty() || !tableView.isScrollEnabled()) return;
  auto poi = nearbyDataController_->objectAtIndexPath(indexPath);
  if (!poi) return;
  try {
    performSegueWithIdentifier("showPOI", Value(poi));
  } catch (const std::exception& e) {
    log("%s", e.what());
  }
}

void ORXNearbyViewController::scrollViewDidScroll(ScrollView& scrollView) {
  ORXTableViewController::scrollViewDidScroll(scrollView);
  if (refreshHeaderView_) refreshHeaderView_->pullRefreshScrollViewDidScroll(scrollView);
}

void ORXNearbyViewController::scrollViewDidEndDragging(ScrollView& scrollView, bool) {
  if (refreshHeaderView_) refreshHeaderView_->pullRefreshScrollViewDidEndDragging(scrollView);
}

// --- Footer

void ORXNearbyViewController::pullRefreshTableHeaderDidTriggerRefresh(PRRefreshTableHeaderView& view) {
  // At index 3, the 110 km step, the footer only shows its end state. Below that fetchMore widens
  // the radius, from 10 to 30 km for instance, and the search it starts raises reloading_ through
  // the delegate callback.
  if (nearbyDataController_->isMaxFetchDistance()) {
    view.setState(PRRefreshTableHeaderView::kMaxReached);
  } else {
    nearbyDataController_->fetchMore();
  }
}

bool ORXNearbyViewController::pullRefreshTableHeaderDataSourceIsLoading(PRRefreshTableHeaderView&) {
  return reloading_;
}

// The footer's "last updated" and "next update" values are radii in kilometres here, not times: 10
// and 30 at the first step.
std::optional<unsigned long> ORXNearbyViewController::pullRefreshTableHeaderDataSourceLastUpdated(
    PRRefreshTableHeaderView&) {
  return nearbyDataController_->fetchDistance();
}

std::optional<unsigned long> ORXNearbyViewController::pullRefreshTableHeaderDataSourceNextUpdate(
    PRRefreshTableHeaderView&) {
  return nearbyDataController_->nextFetchDistance();
}

// Only raises the flag; the rows themselves are reloaded in nearbyDataControllerChangedData.
void ORXNearbyViewController::reloadTableViewDataSource() { reloading_ = true; }

void ORXNearbyViewController::doneLoadingTableViewData() {
  // Lowered before the footer is told, so it already reads false if the footer asks whether
  // loading is going on.
  reloading_ = false;
  if (refreshHeaderView_) refreshHeaderView_->pullRefreshScrollViewDataSourceDidFinishedLoading(*tableView());
}

void ORXNearbyViewController::scheduleDoneLoading() {
  std::weak_ptr<ORXNearbyViewController> weak = me();
  // Fired timers are dropped first, so the list holds only those the destructor may still have to
  // cancel.
  std::erase_if(doneTimers_, [](const TimerPtr& t) { return !t->isValid(); });
  doneTimers_.push_back(RunLoop::main().performAfter(
      Clock::seconds(kDoneLoadingDelay),
      [weak] {
        if (auto screen = weak.lock()) screen->doneLoadingTableViewData();
      },
      mediaClock()));
}

void ORXNearbyViewController::stopIndicators() {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  if (activityIndicator_) activityIndicator_->stopAnimating();
}

// --- Cells

void ORXNearbyViewController::didSelectCell(ORXNearbyCell& cell) {
  if (!tableView()->isScrollEnabled() || !cell.poi()) return;
  try {
    performSegueWithIdentifier("showPOI", Value(cell.poi()));
  } catch (const std::exception& e) {
    log("%s", e.what());
  }
}

// Must be paired with didEndSlidingCell: until that call both scrolling and opening a row stay
// off.
void ORXNearbyViewController::didStartSlidingCell(ORXNearbyCell&) { tableView()->setScrollEnabled(false); }

void ORXNearbyViewController::didEndSlidingCell(ORXNearbyCell&) { tableView()->setScrollEnabled(true); }

void ORXNearbyViewController::buttonClickedInCell(ORXNearbyCell& cell) {
  // The object is set before opening, since one dialog serves all rows and would otherwise still
  // hold the previous one.
  actionDialog_->setPoi(cell.poi());
  actionDialog_->open(nullptr);
}

// --- Data controller

void ORXNearbyViewController::nearbyDataControllerFetchingDataNearCoordinates(ORXNearbyDataController&, double,
                                                                              double) {
  if (activityIndicator_) activityIndicator_->startAnimating();
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  reloadTableViewDataSource();
}

// The objects are ignored, because the table reads its rows from the data controller. An empty
// answer ends the loading state in the same way.
void ORXNearbyViewController::nearbyDataControllerRecievedData(ORXNearbyDataController& controller,
                                                               const std::vector<std::shared_ptr<ORXCoreObject>>&) {
  scheduleDoneLoading();
  if (controller.isMaxFetchDistance() && refreshHeaderView_)
    refreshHeaderView_->setState(PRRefreshTableHeaderView::kMaxReached);
  stopIndicators();
}

void ORXNearbyViewController::nearbyDataControllerConnectionError(ORXNearbyDataController&, const ErrorPtr& error) {
  scheduleDoneLoading();
  stopIndicators();
  OrxError::showError(error);
}

void ORXNearbyViewController::nearbyDataControllerParseError(ORXNearbyDataController&, const std::string&) {
  // The clean-up comes before the early return, so a repeated parse error still stops the
  // indicators. Its alert is shown once in the screen's lifetime, as errorPresented_ is never
  // lowered, whereas each connection error is shown.
  scheduleDoneLoading();
  stopIndicators();
  if (errorPresented_) return;
  showAlert("Kunne ikke forstå data",
            "Ysportal applikasjonen kunne ikke forstå data den mottok fra tjenesten. Vennligst prøv igjen.");
  errorPresented_ = true;
}

void ORXNearbyViewController::nearbyDataControllerCanceled(ORXNearbyDataController&) {
  scheduleDoneLoading();
  stopIndicators();
}

void ORXNearbyViewController::nearbyDataControllerChangedData(ORXNearbyDataController&, unsigned long) {
  if (isViewLoaded()) tableView()->reloadData();
}

void ORXNearbyViewController::nearbyDataControllerChangedObjectAtIndexPath(ORXNearbyDataController&,
                                                                           const IndexPath& indexPath) {
  if (!isViewLoaded()) return;
  auto table = tableView();
  table->beginUpdates();
  // Redraws a single row, which suits a change that leaves the number and order of rows alone;
  // anything wider goes through a full reload.
  table->reloadRowsAtIndexPaths({indexPath}, TableViewRowAnimation::None);
  table->endUpdates();
}
