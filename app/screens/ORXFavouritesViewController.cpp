/*
 * Keeps the saved objects in favoritter_, and the table callbacks read that list by row.
 * loadFavorites fills it with everything in the repository, while filterPoiResult fills it with
 * the groups enabled in the filter dialog. updateDistanceAndSortFavorites then measures and sorts
 * it against location_ and ends in reloadTable, which also sets the notice of an empty list.
 * Position fixes, the dialog's closing and a deletion lead back into that path. viewDidLoad must
 * run before viewDidAppear, since it creates the location manager that viewDidAppear uses
 * unchecked.
 */
#include "app/screens/ORXFavouritesViewController.h"

#include <algorithm>
#include <utility>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXTableCell.h"
#include "app/screens/ScreenText.h"
#include "app/storyboard/ORXStoryboard.h"
#include "guide/Constants.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "http/Reachability/Reachability.h"
#include "platform/core/Format.h"
#include "platform/system/Bundle.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/IconFont.h"

using namespace platform;

ClassInfo& ORXFavouritesViewController::staticClassInfo() {
  static ClassInfo info("ORXFavouritesViewController", &ORXTableViewController::staticClassInfo());
  return info;
}

namespace {

constexpr std::string_view kCellIdentifier = "ORXTableCell";
// The notice of an empty list: a few lines with room around them.
constexpr double kEmptyNoticeHeight = 120;

// The title is a single private-use character, which only the icon font draws as a symbol, so the
// font attribute has to go with it.
BarButtonItemPtr glyphItem(char32_t glyph) {
  auto item = std::make_shared<BarButtonItem>(IconFont::character(glyph), BarButtonItemStyle::Plain);
  item->setTitleTextAttributes({.font = IconFont::font(20)}, kControlStateNormal);
  return item;
}

}  // namespace

// The manager is missing when the view never loaded. Otherwise locationManager() may have given it
// to another owner, so it is stopped and detached here instead of relying on its own destruction.
ORXFavouritesViewController::~ORXFavouritesViewController() {
  if (!locationManager_) return;
  locationManager_->stopUpdatingLocation();
  locationManager_->setDelegate({});
}

void ORXFavouritesViewController::viewDidLoad() {
  ORXTableViewController::viewDidLoad();
  // shared_from_this needs the controller to be owned by a shared_ptr already, so this cannot move
  // into the constructor.
  auto self = std::static_pointer_cast<ORXFavouritesViewController>(shared_from_this());
  // 1. The filter item, 2. the refresh item before it.
  auto filter = glyphItem(kFilterGlyph);
  filter->setTarget(self, &ORXFavouritesViewController::showFilterDialog);
  auto refresh = glyphItem(kRefreshGlyph);
  refresh->setTarget(self, &ORXFavouritesViewController::refeshFavorites);
  navigationItem().setRightBarButtonItems({refresh, filter});
  // 3.
  filterDialog_ = std::dynamic_pointer_cast<ORXFilterDialog>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFilterDialogScene));
  // The cast gives null when the scene is not a filter dialog, and showFilterDialog then does
  // nothing. The controller owns the dialog and the dialog holds its delegate weakly, so the two
  // do not keep each other alive.
  if (filterDialog_) filterDialog_->setDelegate(std::static_pointer_cast<ORXDialogDelegate>(self));
  // 4.
  databaseRepository_ = ORXAppDelegate::globalDatabaseRepository();
  locationManager_ = std::make_shared<LocationManager>();
  locationManager_->setDelegate(std::static_pointer_cast<LocationManagerDelegate>(self));
  // 5.
  navigationItem().setTitle(Bundle::mainBundle()->localizedString("Nedlastinger", ""));
}

void ORXFavouritesViewController::viewDidAppear(bool animated) {
  ORXTableViewController::viewDidAppear(animated);
  // Read anew on each appearance, so that pages saved while another screen was in front are listed
  // too.
  if (databaseRepository_) loadFavorites();
  // Its own position, as the nearby list's location manager asks for it: the
  // list may be the first screen that needs one.
  locationManager_->requestWhenInUseAuthorization();
  // Updates that an earlier good fix stopped start again here. The sort below does not wait for
  // them: it uses the position kept in location_, if there is one.
  locationManager_->startUpdatingLocation();
  updateDistanceAndSortFavorites();
}

// Callers check databaseRepository_ first. loaded_ records that the store has been read, which an
// empty favoritter_ could not tell.
void ORXFavouritesViewController::loadFavorites() {
  favoritter_ = databaseRepository_->allObjects();
  loaded_ = true;
}

void ORXFavouritesViewController::prepareForSegue(StoryboardSegue& segue, const Value& sender) {
  ORXTableViewController::prepareForSegue(segue, sender);
  // For this segue the sender is the object that tableViewDidSelectRowAtIndexPath wrapped in a
  // Value. With another kind of sender or destination the page is left as it is.
  if (segue.identifier() != "showPOI") return;
  auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(segue.destinationViewController());
  auto object = sender.as<ORXCoreObject>();
  if (!page || !object) return;
  if (databaseRepository_) page->setLocalFilePath(databaseRepository_->localUrlForId(object->objectId().value_or("")));
  page->setPoi(object);
  page->setDownloadsIsParent(true);
}

// --- Distances and order

void ORXFavouritesViewController::updateDistanceAndSortFavorites() {
  // Before the first fix there is nothing to measure from: the store's order stays.
  if (location_) {
    // The comparison below only reads stored distances, so each object has to be measured against
    // the same position before the sort starts.
    for (const auto& object : favoritter_) object->updateDistanceAndDirectionFromLocation(*location_);
    // Distances of 300, none and 120 end up as none, 120, 300. Two objects without a distance
    // compare as equal, and the stable sort keeps them in their previous order.
    std::ranges::stable_sort(favoritter_, [](const auto& a, const auto& b) {
      // No distance sorts first.
      if (!a->distance() || !b->distance()) return !a->distance() && b->distance();
      return *a->distance() < *b->distance();
    });
  }
  // Runs without a position too, because callers rely on this method to show a list they have just
  // changed.
  reloadTable();
}

// The first fix is taken whatever its quality, so that the list gets an order soon. After that,
// with a kResortDistance of 50, a fix 60 away from the one before it replaces location_ and sorts
// again, while one 30 away leaves both the position and the order alone, so rows do not jump about
// for small movements.
void ORXFavouritesViewController::locationManagerDidUpdateToLocation(LocationManager& manager,
                                                                     const Location& newLocation,
                                                                     const std::optional<Location>& oldLocation) {
  if (!location_ || (oldLocation && newLocation.distanceFromLocation(*oldLocation) > kResortDistance)) {
    location_ = newLocation;
    updateDistanceAndSortFavorites();
  }
  // Tested for each fix, including one that did not sort. location_ outlives the updates, so later
  // sorts still have a position.
  if (newLocation.verticalAccuracy() < kStopAccuracy) manager.stopUpdatingLocation();
}

// --- Filter

void ORXFavouritesViewController::showFilterDialog() {
  if (filterDialog_) filterDialog_->open(nullptr);
}

// The answer is ignored because the switches store their state as they are flipped: a tap outside
// the panel leaves changed choices behind just as the close button does.
void ORXFavouritesViewController::dialogClosedWithAccept(ORXDialog&, bool) { filterPoiResult(); }

// Builds the list from the store again instead of thinning the present one, so groups switched
// back on return. The category ranges do not overlap, so no object enters twice: 6 matches only
// the climbing group, 7 and 999 only the group between 6 and 1000, and 1000 only the cabins.
void ORXFavouritesViewController::filterPoiResult() {
  favoritter_.clear();
  if (databaseRepository_ && filterDialog_) {
    for (const FilterGroup& group : kFilterGroups) {
      if (!filterDialog_->isTypeEnabled(group.bit)) continue;
      auto objects = databaseRepository_->objectsWithPredicate(group.predicate);
      favoritter_.insert(favoritter_.end(), objects.begin(), objects.end());
    }
  }
  // Objects fresh from the store carry no distance: with a known position
  // they are measured and sorted at once rather than at some later fix
  // (which may never come, the updates having stopped).
  if (location_) {
    // This reloads the table itself, hence the return before the reload below.
    updateDistanceAndSortFavorites();
    return;
  }
  reloadTable();
}

// --- The empty list

std::optional<std::string> ORXFavouritesViewController::emptyNotice() const {
  if (!favoritter_.empty()) return std::nullopt;
  // Asks the store and not favoritter_, since the filter may have emptied the list while objects
  // are still saved.
  const bool anySaved = databaseRepository_ && !databaseRepository_->allObjects().empty();
  if (anySaved) return std::string(kNothingFiltered);
  // Only a reported store problem turns "nothing saved" into "could not be read". The last line
  // then chooses by whether new pages can still be saved.
  if (!databaseRepository_ || !databaseRepository_->storeProblem()) return std::string(kNothingSaved);
  return std::string(databaseRepository_->canSave() ? kNothingReadable : kNothingSavable);
}

// The notice is worked out from favoritter_ at this moment, so the list must be complete before
// the call.
void ORXFavouritesViewController::reloadTable() {
  auto table = tableView();
  table->reloadData();
  screens::showTableNotice(*table, emptyLabel_, emptyNotice(), kEmptyNoticeHeight);
}

// --- Refresh

void ORXFavouritesViewController::refeshFavorites() { showConfirmAlert(); }

// The alert is kept in confirmAlert_ so that its answer can be recognised later. There is no
// separate cancel title, and the answer is read by position in the list: "Ok" is 0 and "Avbryt" is
// 1.
void ORXFavouritesViewController::showConfirmAlert() {
  confirmAlert_ =
      std::make_shared<AlertView>("Oppdater alle", "Henter siste versjon av alle nedlastingene dine",
                                  std::static_pointer_cast<AlertViewDelegate>(
                                      std::static_pointer_cast<ORXFavouritesViewController>(shared_from_this())),
                                  std::nullopt, std::vector<std::string>{"Ok", "Avbryt"});
  confirmAlert_->show();
}

// Has no delegate, as nothing depends on how the alert is closed.
void ORXFavouritesViewController::showNoNetworkAlert() {
  std::make_shared<AlertView>("Ikke kontakt med Ysportal",
                              "Telefonen trenger internettforbindelse for å oppdatere dine nedlastinger.",
                              std::weak_ptr<AlertViewDelegate>(), "Ok")
      ->show();
}

void ORXFavouritesViewController::alertViewClickedButtonAtIndex(const std::shared_ptr<AlertView>& alertView,
                                                                long buttonIndex) {
  if (alertView != confirmAlert_) return;
  // Cleared before anything else happens, so a second report from the same alert no longer passes
  // the comparison above.
  confirmAlert_ = nullptr;
  if (buttonIndex != 0) return;
  // Checked before the refresh starts, so that being offline gives its own explanation and not a
  // report of failed pages.
  auto internet = Reachability::reachabilityForInternetConnection();
  if (!internet || !internet->isReachable()) {
    showNoNetworkAlert();
    return;
  }
  if (!databaseRepository_) return;
  // Told even when the list has gone meanwhile: the user asked for it.
  databaseRepository_->refreshObjects(favoritter_, [](const ZeRadedediRodovodoro::RefreshResult& result) {
    // Success is silent. With 3 failed of 3 pages the message says that nothing could be updated;
    // with 2 of 5 it begins "2 av 5 nedlastinger". The counts are cast to long to match %ld. The
    // callback captures nothing, so it does not need the controller to be alive.
    if (result.failed == 0) return;
    const std::string message =
        result.failed == result.pages
            ? std::string(kRefreshFailedMessage)
            : format(kRefreshPartlyFailedMessage, static_cast<long>(result.failed), static_cast<long>(result.pages));
    std::make_shared<AlertView>(std::string(kRefreshFailedTitle), message, std::weak_ptr<AlertViewDelegate>(), "OK")
        ->show();
  });
}

// --- Table

long ORXFavouritesViewController::numberOfSectionsInTableView(TableView&) { return 1; }

// The table may ask for its rows before viewDidAppear has read the store, so the first request
// reads it. Testing loaded_ and not emptiness keeps a list that the filter emptied from being
// filled again.
long ORXFavouritesViewController::tableViewNumberOfRowsInSection(TableView&, long) {
  if (!loaded_ && databaseRepository_) loadFavorites();
  return static_cast<long>(favoritter_.size());
}

TableViewCellPtr ORXFavouritesViewController::tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                             const IndexPath& indexPath) {
  auto cell = std::dynamic_pointer_cast<ORXTableCell>(
      tableView.dequeueReusableCellWithIdentifier(std::string(kCellIdentifier)));
  // Also reached when the dequeued cell is of another class. It is made under the identifier used
  // for dequeuing, so that it can be found for reuse.
  if (!cell) cell = std::make_shared<ORXTableCell>(TableViewCellStyle::Subtitle, std::string(kCellIdentifier));
  if (indexPath.row >= 0 && indexPath.row < static_cast<long>(favoritter_.size()))
    cell->setPoi(favoritter_[static_cast<size_t>(indexPath.row)]);
  return cell;
}

std::optional<double> ORXFavouritesViewController::tableViewHeightForRowAtIndexPath(TableView&, const IndexPath&) {
  return kRowHeight;
}

void ORXFavouritesViewController::tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath& indexPath) {
  if (indexPath.row < 0 || indexPath.row >= static_cast<long>(favoritter_.size())) return;
  // The object itself travels in the Value, so prepareForSegue does not depend on the row still
  // being the same.
  performSegueWithIdentifier("showPOI", Value(favoritter_[static_cast<size_t>(indexPath.row)]));
}

void ORXFavouritesViewController::tableViewCommitEditingStyle(TableView&, TableViewCellEditingStyle style,
                                                              const IndexPath& indexPath) {
  if (style != TableViewCellEditingStyle::Delete || !databaseRepository_) return;
  if (indexPath.row < 0 || indexPath.row >= static_cast<long>(favoritter_.size())) return;
  if (!databaseRepository_->deleteObjectWithId(
          favoritter_[static_cast<size_t>(indexPath.row)]->objectId().value_or("")))
    screens::showAlert(screens::kCannotDelete);
  // Read back from the store whether or not the deletion succeeded, so a row that could not be
  // deleted stays in the list. The objects read are then measured and sorted again.
  loadFavorites();
  updateDistanceAndSortFavorites();
}
