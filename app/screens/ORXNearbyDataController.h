#pragma once
// Finds the guide's trips and cabins around a point and serves them to the
// nearby list as its table's data source. The point is the device's
// position (position mode) or a chosen place (place mode, once `location` is
// set). The radius grows in steps of 10, 30, 50 and 110 km while answers come
// back empty or the list asks for more. Answers are marked saved or not from
// the offline store, split at `distanceSeparator` (place mode), filtered by
// the category filter's word and sorted by distance.
//
//   auto data = ORXNearbyDataController::create(store);
//   data->setDelegate(screen);
//   data->setCellDelegate(screen);
//   table->setDataSource(data);
//   data->fetchOrStartGPS();
//
// Main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/CommonLocationManager.h"
#include "app/screens/ORXNearbyCell.h"
#include "guide/ORXCoreObject.h"
#include "guide/ORXLocation.h"
#include "guide/ORXSearchDatahandler.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/views/TableView.h"

class ZeRadedediRodovodoro;
class ORXNearbyDataController;

/// What the controller tells the list, in the order of a search.
class ORXNearbyDataControllerDelegate {
 public:
  virtual ~ORXNearbyDataControllerDelegate() = default;
  /// A search is starting.
  virtual void nearbyDataControllerFetchingDataNearCoordinates(ORXNearbyDataController& controller, double latitude,
                                                               double longitude) = 0;
  virtual void nearbyDataControllerConnectionError(ORXNearbyDataController& controller,
                                                   const platform::ErrorPtr& error) = 0;
  virtual void nearbyDataControllerParseError(ORXNearbyDataController& controller, const std::string& error) = 0;
  virtual void nearbyDataControllerCanceled(ORXNearbyDataController& controller) = 0;
  /// The lists changed: reload.
  virtual void nearbyDataControllerChangedData(ORXNearbyDataController& controller, unsigned long filterFlags) = 0;
  /// One object's row changed.
  virtual void nearbyDataControllerChangedObjectAtIndexPath(ORXNearbyDataController& controller,
                                                            const platform::IndexPath& indexPath) = 0;
  /// A search answered (possibly with nothing).
  virtual void nearbyDataControllerRecievedData(ORXNearbyDataController& controller,
                                                const std::vector<std::shared_ptr<ORXCoreObject>>& objects) {
    (void)controller, (void)objects;
  }
};

class ORXNearbyDataController final : public platform::TableViewDataSource,
                                      public ORXSearchDatahandlerDelegate,
                                      public std::enable_shared_from_this<ORXNearbyDataController> {
  struct Passkey {};

 public:
  using Objects = std::vector<std::shared_ptr<ORXCoreObject>>;
  /// The kinds asked for: trips and cabins.
  static constexpr unsigned kKinds = 15;
  static constexpr double kMinimumMove = 50.0;
  static constexpr double kPlaceholderHeight = 50;
  /// The placeholder cell's label.
  static constexpr long kPlaceholderLabelTag = 4711;

  /// `store` is the application's offline store; `clock` runs the service
  /// client's time-outs (nil: the real clock).
  static std::shared_ptr<ORXNearbyDataController> create(std::shared_ptr<ZeRadedediRodovodoro> store,
                                                         platform::ClockPtr clock = nullptr);
  ORXNearbyDataController(Passkey, std::shared_ptr<ZeRadedediRodovodoro> store, platform::ClockPtr clock);
  /// Stops position tracking and cancels a running search (the delegate is no longer told).
  ~ORXNearbyDataController() override;
  ORXNearbyDataController(const ORXNearbyDataController&) = delete;
  ORXNearbyDataController& operator=(const ORXNearbyDataController&) = delete;

  std::shared_ptr<ORXNearbyDataControllerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXNearbyDataControllerDelegate> d) { delegate_ = std::move(d); }
  std::shared_ptr<ORXNearbyCellDelegate> cellDelegate() const { return cellDelegate_.lock(); }
  void setCellDelegate(std::weak_ptr<ORXNearbyCellDelegate> d) { cellDelegate_ = std::move(d); }
  /// Set: place mode.
  const std::shared_ptr<ORXLocation>& location() const { return location_; }
  void setLocation(std::shared_ptr<ORXLocation> location) { location_ = std::move(location); }
  const std::shared_ptr<CommonLocationManager>& locationManager() const { return locationManager_; }
  const platform::Location& previousFetchPosition() const { return previousFetchPosition_; }
  const std::shared_ptr<ZeRadedediRodovodoro>& databaseRepository() const { return databaseRepository_; }
  const std::shared_ptr<ORXSearchDatahandler>& searchDatahandler() const { return searchDatahandler_; }

  unsigned long filterFlags() const { return filterFlags_; }
  /// Stores a changed word and refilters; the same word changes nothing.
  void setFilterFlags(unsigned long flags);
  double distanceSeparator() const { return distanceSeparator_; }
  void setDistanceSeparator(double metres) { distanceSeparator_ = metres; }

  const Objects& nearbyAllArray() const { return nearbyAllArray_; }
  const Objects& nearbyAllArrayCheckIn() const { return nearbyAllArrayCheckIn_; }
  const Objects& nearbyFilteredArray() const { return nearbyFilteredArray_; }
  const Objects& nearbyFilteredArrayCheckIn() const { return nearbyFilteredArrayCheckIn_; }

  unsigned long distanceIndex() const { return distanceIndex_; }
  bool initialFetch() const { return initialFetch_; }
  bool isFetching() const { return isFetching_; }
  bool connectionFailed() const { return connectionFailed_; }
  bool isObservingPosition() const { return isObservingPosition_; }
  /// Both shown lists are empty.
  bool isEmpty() const { return nearbyFilteredArray_.empty() && nearbyFilteredArrayCheckIn_.empty(); }

  /// Kilometres: 10, 30, 50, then 110.
  unsigned long fetchDistance() const { return distanceForIndex(distanceIndex_); }
  unsigned long nextFetchDistance() const { return distanceForIndex(distanceIndex_ + 1); }
  bool isMaxFetchDistance() const { return distanceIndex_ > 2; }
  static unsigned long distanceForIndex(unsigned long index);

  /// Place mode: searches at the place; position mode: starts tracking, and
  /// the next fix searches wherever it is.
  void fetchOrStartGPS();
  void fetchDataNearLocation();
  void fetchDataNearPreviousPosition();
  void fetchDataNearCoordinates(double latitude, double longitude);
  /// The next radius at the same point; past 110 km only tells the delegate.
  void fetchMore();

  void startGPS();
  void stopGPS();
  void positionChanged(const platform::Notification& notification);

  void filterData();
  /// Place mode: split at the separator.
  void setPOIs(const Objects& objects);
  /// Position mode: every object in the far list.
  void setPOIsWithPosition(const Objects& objects);
  /// Deletes the saved copy, or starts saving one.
  void toggleFavorite(const std::shared_ptr<ORXCoreObject>& poi);

  std::optional<platform::IndexPath> indexPathForObject(const ORXCoreObject* poi) const;
  /// Null where the row shows no object.
  std::shared_ptr<ORXCoreObject> objectAtIndexPath(const platform::IndexPath& indexPath) const;
  /// Empties every list and tells the delegate.
  void didReceiveMemoryWarning();

  /// The placeholder row's text as things stand.
  std::string placeholderText() const;

  // --- Table
  long numberOfSectionsInTableView(platform::TableView& tableView) override;
  long tableViewNumberOfRowsInSection(platform::TableView& tableView, long section) override;
  platform::TableViewCellPtr tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                            const platform::IndexPath& indexPath) override;

  // --- The search client
  void searchHandlerReceivedData(ORXSearchDatahandler& handler, const Objects& objects) override;
  void searchHandlerConnectionError(ORXSearchDatahandler& handler, const platform::ErrorPtr& error) override;
  void searchHandlerParserError(ORXSearchDatahandler& handler, const std::string& error) override;
  void searchHandlerCanceled(ORXSearchDatahandler& handler) override;

 private:
  long sectionCount() const;
  long rowCount(long section) const;
  void markSaved(const Objects& objects) const;
  void tellChangedData();

  std::weak_ptr<ORXNearbyDataControllerDelegate> delegate_;
  std::weak_ptr<ORXNearbyCellDelegate> cellDelegate_;
  std::shared_ptr<ORXLocation> location_;
  std::shared_ptr<CommonLocationManager> locationManager_;
  platform::Location previousFetchPosition_{0, 0};
  std::shared_ptr<ZeRadedediRodovodoro> databaseRepository_;
  std::shared_ptr<ORXSearchDatahandler> searchDatahandler_;
  unsigned long filterFlags_ = 0;
  double distanceSeparator_ = 0.5;
  Objects nearbyAllArray_, nearbyAllArrayCheckIn_, nearbyFilteredArray_, nearbyFilteredArrayCheckIn_;
  unsigned long distanceIndex_ = 0;
  bool initialFetch_ = false;
  bool isFetching_ = true;
  bool connectionFailed_ = false;
  bool isObservingPosition_ = false;
  platform::ObserverToken positionToken_;
};
