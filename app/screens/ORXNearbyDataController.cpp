/*
 * Searches for objects around a set place or the current position and serves them to a table. A
 * search starts from location_ or from a GPS fix in positionChanged, and both ways lead to
 * fetchDataNearCoordinates. The answer arrives in the searchHandler methods and fills two
 * unfiltered lists, from which filterData derives the two that the table methods read. An empty
 * answer repeats the search with a wider distance. Methods that call the delegate first take a
 * shared_ptr to the controller, since the delegate may let go of it during the call.
 */
#include "app/screens/ORXNearbyDataController.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "app/screens/ScreenText.h"
#include "guide/ORXCategory.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/views/Label.h"

using namespace platform;

namespace {

// Missing distances read as 0; those that are no number go last, so that
// the order stays strict.
double sortDistance(const ORXCoreObject& poi) {
  const double d = poi.distance().value_or(0.0);
  return std::isnan(d) ? INFINITY : d;
}

// An index below 0 or past the end gives null, which the table code answers with the placeholder
// row.
template <class T>
std::shared_ptr<T> itemAt(const std::vector<std::shared_ptr<T>>& list, long index) {
  return index >= 0 && static_cast<size_t>(index) < list.size() ? list[static_cast<size_t>(index)] : nullptr;
}

}  // namespace

std::shared_ptr<ORXNearbyDataController> ORXNearbyDataController::create(std::shared_ptr<ZeRadedediRodovodoro> store,
                                                                         ClockPtr clock) {
  auto controller = std::make_shared<ORXNearbyDataController>(Passkey{}, std::move(store), std::move(clock));
  // Needs the shared_ptr that the constructor does not have yet. Without this line no search
  // answer would arrive here, so controllers have to come from create().
  controller->searchDatahandler_->setDelegate(controller);
  return controller;
}

ORXNearbyDataController::ORXNearbyDataController(Passkey, std::shared_ptr<ZeRadedediRodovodoro> store, ClockPtr clock)
    : locationManager_(CommonLocationManager::create()),
      databaseRepository_(std::move(store)),
      searchDatahandler_(std::make_shared<ORXSearchDatahandler>(std::move(clock))) {}

ORXNearbyDataController::~ORXNearbyDataController() {
  stopGPS();
  // Cleared before cancel(), so that the cancellation does not call back into a controller being
  // destroyed, where shared_from_this() would throw.
  searchDatahandler_->setDelegate({});
  searchDatahandler_->cancel();
}

unsigned long ORXNearbyDataController::distanceForIndex(unsigned long index) {
  switch (index) {
    case 0: return 10;
    case 1: return 30;
    case 2: return 50;
    default: return 110;
  }
}

// --- Searching

void ORXNearbyDataController::fetchOrStartGPS() {
  // Makes the next GPS fix start a search even if it lies within kMinimumMove of the previous
  // search.
  initialFetch_ = true;
  if (location_) {
    fetchDataNearLocation();
  } else {
    startGPS();
  }
}

void ORXNearbyDataController::fetchDataNearLocation() {
  if (!location_) return;
  fetchDataNearCoordinates(location_->lat().value_or(0.0), location_->lon().value_or(0.0));
}

void ORXNearbyDataController::fetchDataNearPreviousPosition() {
  const Coordinate c = previousFetchPosition_.coordinate();
  fetchDataNearCoordinates(c.latitude, c.longitude);
}

void ORXNearbyDataController::fetchDataNearCoordinates(double latitude, double longitude) {
  auto self = shared_from_this();
  // The flags change before the delegate is told, so it already sees a running search, and an
  // earlier connection failure is forgotten.
  initialFetch_ = false;
  isFetching_ = true;
  connectionFailed_ = false;
  if (auto d = delegate()) d->nearbyDataControllerFetchingDataNearCoordinates(*this, latitude, longitude);
  searchDatahandler_->fetchCoreObjectsOfTypes(kKinds, latitude, longitude, static_cast<long>(fetchDistance()));
}

void ORXNearbyDataController::fetchMore() {
  // Ends the widening: from index 0, empty answers lead to 1, 2 and 3, and one more at 3 stops
  // here. The delegate is told so that the placeholder text can change.
  if (distanceIndex_ > 2) {
    isFetching_ = false;
    tellChangedData();
    return;
  }
  ++distanceIndex_;
  if (location_) {
    fetchDataNearLocation();
  } else {
    fetchDataNearPreviousPosition();
  }
}

// --- Position

void ORXNearbyDataController::startGPS() {
  // A second call must not add a second observer, which would handle each fix twice. The observer
  // holds the controller weakly and so does not keep it alive.
  if (!isObservingPosition_) {
    std::weak_ptr<ORXNearbyDataController> weak = shared_from_this();
    positionToken_ = NotificationCenter::defaultCenter().addObserver(
        std::string(CommonLocationManager::kGotLocationNotification), {}, [weak](const Notification& n) {
          if (auto controller = weak.lock()) controller->positionChanged(n);
        });
    isObservingPosition_ = true;
  }
  locationManager_->startUpdatingLocation();
}

void ORXNearbyDataController::stopGPS() {
  locationManager_->stopUpdatingLocation();
  if (isObservingPosition_) {
    positionToken_.remove();
    isObservingPosition_ = false;
  }
}

void ORXNearbyDataController::positionChanged(const Notification& notification) {
  auto fix = std::dynamic_pointer_cast<LocationObject>(notification.object.asObject());
  if (!fix) return;
  const Location& location = fix->location();
  // The distance is measured from the position of the last search, not from the last fix, so small
  // moves add up until they pass kMinimumMove.
  if (location.distanceFromLocation(previousFetchPosition_) > kMinimumMove || initialFetch_) {
    fetchDataNearCoordinates(location.coordinate().latitude, location.coordinate().longitude);
    previousFetchPosition_ = location;
  }
}

// --- Lists

void ORXNearbyDataController::markSaved(const Objects& objects) const {
  for (const auto& poi : objects) {
    if (!poi) continue;
    // Without a store or without an id, an object counts as not saved.
    const bool saved =
        databaseRepository_ && poi->objectId() && databaseRepository_->containsObjectWithId(*poi->objectId());
    poi->setDownloaded(saved ? ORXCoreObject::kDownloaded : ORXCoreObject::kNotDownloaded);
  }
}

// Objects at or below distanceSeparator_ go to the CheckIn list, the others to the second one; a
// missing distance reads as 0. The filtered lists stay as they were until filterData runs.
void ORXNearbyDataController::setPOIs(const Objects& objects) {
  markSaved(objects);
  Objects near, far;
  for (const auto& poi : objects) {
    if (!poi) continue;
    (poi->distance().value_or(0.0) <= distanceSeparator_ ? near : far).push_back(poi);
  }
  nearbyAllArray_ = std::move(far);
  nearbyAllArrayCheckIn_ = std::move(near);
}

void ORXNearbyDataController::setPOIsWithPosition(const Objects& objects) {
  markSaved(objects);
  nearbyAllArray_.clear();
  for (const auto& poi : objects)
    if (poi) nearbyAllArray_.push_back(poi);
  nearbyAllArrayCheckIn_.clear();
}

void ORXNearbyDataController::setFilterFlags(unsigned long flags) {
  if (flags == filterFlags_) return;
  filterFlags_ = flags;
  filterData();
}

// Starts from the unfiltered lists, so a looser filter brings objects back without a new search.
void ORXNearbyDataController::filterData() {
  auto filtered = [this](const Objects& all) {
    Objects out;
    for (const auto& poi : all)
      if (ORXCategory::of(poi->category()).passes(filterFlags_)) out.push_back(poi);
    // Stable, so equal distances keep the order of the answer. Distances of 5, none, NaN and 2
    // come out as none, 2, 5, NaN.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return sortDistance(*a) < sortDistance(*b); });
    return out;
  };
  nearbyFilteredArray_ = filtered(nearbyAllArray_);
  nearbyFilteredArrayCheckIn_ = filtered(nearbyAllArrayCheckIn_);
  tellChangedData();
}

void ORXNearbyDataController::tellChangedData() {
  auto self = shared_from_this();
  if (auto d = delegate()) d->nearbyDataControllerChangedData(*this, filterFlags_);
}

void ORXNearbyDataController::toggleFavorite(const std::shared_ptr<ORXCoreObject>& poi) {
  if (!poi) return;
  auto self = shared_from_this();
  if (databaseRepository_) {
    if (poi->objectId() && databaseRepository_->containsObjectWithId(*poi->objectId())) {
      if (databaseRepository_->deleteObject(poi)) {
        // Changed only after the store reports success, so a failed delete leaves the object's
        // mark as it was.
        poi->setDownloaded(ORXCoreObject::kNotDownloaded);
      } else {
        screens::showAlert(screens::kCannotDelete);
      }
    } else {
      if (!databaseRepository_->downloadObject(poi)) screens::showAlert(screens::kCannotSave);
    }
  }
  // The row is reported after a failure too. An object in neither filtered list has no row, and
  // nothing is sent.
  if (auto path = indexPathForObject(poi.get()))
    if (auto d = delegate()) d->nearbyDataControllerChangedObjectAtIndexPath(*this, *path);
}

std::optional<IndexPath> ORXNearbyDataController::indexPathForObject(const ORXCoreObject* poi) const {
  // Compares addresses, so another object with the same id is not found.
  auto find = [poi](const Objects& list) -> std::optional<long> {
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].get() == poi) return static_cast<long>(i);
    return std::nullopt;
  };
  if (auto row = find(nearbyFilteredArrayCheckIn_)) return IndexPath::indexPathForRow(*row, 0);
  // This list sits in the last section: 0 with location_ set, otherwise 1, because a hit means the
  // list is not empty.
  if (auto row = find(nearbyFilteredArray_)) return IndexPath::indexPathForRow(*row, sectionCount() - 1);
  return std::nullopt;
}

std::shared_ptr<ORXCoreObject> ORXNearbyDataController::objectAtIndexPath(const IndexPath& indexPath) const {
  if (location_) return indexPath.section == 0 ? itemAt(nearbyFilteredArray_, indexPath.row) : nullptr;
  if (indexPath.section == 0) return itemAt(nearbyFilteredArrayCheckIn_, indexPath.row);
  if (indexPath.section == 1) return itemAt(nearbyFilteredArray_, indexPath.row);
  return nullptr;
}

void ORXNearbyDataController::didReceiveMemoryWarning() {
  nearbyAllArray_.clear();
  nearbyAllArrayCheckIn_.clear();
  nearbyFilteredArray_.clear();
  nearbyFilteredArrayCheckIn_.clear();
  tellChangedData();
}

// --- Table

long ORXNearbyDataController::sectionCount() const { return !location_ && !nearbyFilteredArray_.empty() ? 2 : 1; }

long ORXNearbyDataController::rowCount(long section) const {
  if (location_) {
    if (section != 0) return 0;
    // The one row for an empty list is the placeholder's, as objectAtIndexPath finds nothing
    // there.
    return nearbyFilteredArray_.empty() ? 1 : static_cast<long>(nearbyFilteredArray_.size());
  }
  if (section == 0) return isEmpty() ? 1 : static_cast<long>(nearbyFilteredArrayCheckIn_.size());
  if (section == 1 && !nearbyFilteredArray_.empty()) return static_cast<long>(nearbyFilteredArray_.size());
  return 0;
}

long ORXNearbyDataController::numberOfSectionsInTableView(TableView&) { return sectionCount(); }

long ORXNearbyDataController::tableViewNumberOfRowsInSection(TableView&, long section) { return rowCount(section); }

// The first match wins, so the order is the priority: a failed connection comes first, and the
// radius is named only with a place set and no search running.
std::string ORXNearbyDataController::placeholderText() const {
  // A search by position that failed found the position: it is the service that cannot be reached.
  if (connectionFailed_ && !isFetching_) return "Ingen kontakt med tjenesten";
  if (!location_) return "Finner posisjon...";
  if (isFetching_) return "Henter data...";
  return "Ingen treff innenfor en radius av " + std::to_string(fetchDistance()) + " km";
}

TableViewCellPtr ORXNearbyDataController::tableViewCellForRowAtIndexPath(TableView& tableView,
                                                                         const IndexPath& indexPath) {
  // Both lists empty, or (place mode) only near objects: the row says why
  // there is nothing to show.
  std::shared_ptr<ORXCoreObject> poi = objectAtIndexPath(indexPath);
  if (!poi) {
    // Built anew each time and without a reuse identifier, so its label does not turn up in a
    // dequeued object row.
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default);
    auto label = std::make_shared<Label>(Rect{0, 0, 320, kPlaceholderHeight});
    label->setTag(kPlaceholderLabelTag);
    label->setTextAlignment(TextAlignment::Center);
    label->setFont(screens::namedFont("Menlo", 12));
    label->setText(indexPath.section == 0 ? placeholderText() : "");
    cell->contentView()->addSubview(label);
    return cell;
  }
  auto cell = std::dynamic_pointer_cast<ORXNearbyCell>(
      tableView.dequeueReusableCellWithIdentifier(ORXNearbyCell::kReuseIdentifier));
  if (!cell) cell = std::make_shared<ORXNearbyCell>(TableViewCellStyle::Default, ORXNearbyCell::kReuseIdentifier);
  cell->setPoi(poi);
  cell->setDelegate(cellDelegate_);
  return cell;
}

// --- The search client

void ORXNearbyDataController::searchHandlerReceivedData(ORXSearchDatahandler&, const Objects& objects) {
  auto self = shared_from_this();
  isFetching_ = false;
  if (auto d = delegate()) d->nearbyDataControllerRecievedData(*this, objects);
  // The lists keep their earlier objects on an empty answer; fetchMore sets isFetching_ again if
  // it searches further.
  if (objects.empty()) {
    fetchMore();
    return;
  }
  if (location_) {
    setPOIs(objects);
  } else {
    setPOIsWithPosition(objects);
  }
  filterData();
}

void ORXNearbyDataController::searchHandlerConnectionError(ORXSearchDatahandler&, const ErrorPtr& error) {
  auto self = shared_from_this();
  isFetching_ = false;
  // Stays set until the next search starts, so the placeholder keeps reporting the lost contact.
  connectionFailed_ = true;
  if (auto d = delegate()) d->nearbyDataControllerConnectionError(*this, error);
  tellChangedData();
}

void ORXNearbyDataController::searchHandlerParserError(ORXSearchDatahandler&, const std::string& error) {
  auto self = shared_from_this();
  // The service did answer here, so connectionFailed_ is left alone and the placeholder does not
  // speak of lost contact.
  isFetching_ = false;
  if (auto d = delegate()) d->nearbyDataControllerParseError(*this, error);
  tellChangedData();
}

void ORXNearbyDataController::searchHandlerCanceled(ORXSearchDatahandler&) {
  auto self = shared_from_this();
  // The destructor's own cancel() does not lead here, as it clears the delegate first.
  isFetching_ = false;
  if (auto d = delegate()) d->nearbyDataControllerCanceled(*this);
  tellChangedData();
}
