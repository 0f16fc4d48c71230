#pragma once
// The saved objects ("Nedlastinger"): every object the user saved with its
// page, nearest first once a position is known. A row opens the object's
// saved page; a swipe deletes the object from the store, and its page
// file; the filter narrows the list by category; "Oppdater alle" fetches
// every listed page again, and says so when some could not be fetched. The screen has its own location manager, which
// asks for the position itself and stops after a fix with a good vertical
// accuracy. An empty list says why below its (absent) rows: nothing is
// saved, the filter hides everything saved, or the saved pages could not be
// read.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/ORXDialog.h"
#include "app/shell/ORXTableViewController.h"
#include "guide/ORXCategory.h"
#include "guide/ORXCoreObject.h"
#include "platform/location/LocationManager.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/views/Label.h"

class ORXFilterDialog;
class ZeRadedediRodovodoro;

class ORXFavouritesViewController : public ORXTableViewController,
                                    public platform::LocationManagerDelegate,
                                    public platform::AlertViewDelegate,
                                    public ORXDialogDelegate {
  PLATFORM_OBJECT(ORXFavouritesViewController)

 public:
  static constexpr std::string_view kStoryboardIdentifier = "ORXFavouritesViewController";
  static constexpr char32_t kFilterGlyph = 0xE620;
  static constexpr char32_t kRefreshGlyph = 0xE617;
  static constexpr double kRowHeight = 51;
  /// A fix further than this from the one before it sorts the list again.
  static constexpr double kResortDistance = 50;
  /// A fix with a vertical accuracy below this (negative included) stops the updates.
  static constexpr double kStopAccuracy = 50;
  /// What an empty list says: nothing saved, or nothing the filter lets through.
  static constexpr std::string_view kNothingSaved =
      "Ingen nedlastinger ennå.\nSider du laster ned, finner du her, også uten nett.";
  static constexpr std::string_view kNothingFiltered = "Filteret skjuler alle nedlastingene dine.";
  /// ... or the saved pages could not be read at start (the start said so),
  /// and new ones are saved, or cannot be saved either.
  static constexpr std::string_view kNothingReadable =
      "Nedlastingene dine kunne ikke leses.\nSider du laster ned nå, finner du her.";
  static constexpr std::string_view kNothingSavable =
      "Nedlastingene dine kunne ikke leses, og nye sider kan ikke lagres.\nVarselet ved oppstart sier hvorfor.";
  /// "Oppdater alle" that could not fetch every page: the title, and the
  /// message when none or some (of how many) came.
  static constexpr std::string_view kRefreshFailedTitle = "Kunne ikke oppdatere";
  static constexpr std::string_view kRefreshFailedMessage =
      "Nedlastingene dine kunne ikke oppdateres nå. Sidene du har lagret, er beholdt.";
  static constexpr std::string_view kRefreshPartlyFailedMessage =
      "%ld av %ld nedlastinger kunne ikke oppdateres nå. Sidene du har lagret, er beholdt.";
  /// The filter's groups: its bit and the store's predicate, in the order they are listed.
  struct FilterGroup {
    ORXFilterBit::Bit bit;
    std::string_view predicate;
  };
  static constexpr FilterGroup kFilterGroups[] = {
      {ORXFilterBit::kHikingTrips, "category == 1"},
      {ORXFilterBit::kSkiingTrips, "category == 2"},
      {ORXFilterBit::kCyclingTrips, "category == 3"},
      {ORXFilterBit::kPaddlingTrips, "category == 4"},
      {ORXFilterBit::kCategoryFiveTrips, "category == 5"},
      {ORXFilterBit::kClimbingTrips, "category == 6"},
      {ORXFilterBit::kOtherPlaces, "category > 6 and category < 1000 "},
      {ORXFilterBit::kCabins, "category > 999"},
  };

  ORXFavouritesViewController() = default;
  ~ORXFavouritesViewController() override;

  const std::vector<std::shared_ptr<ORXCoreObject>>& favoritter() const { return favoritter_; }
  const std::optional<platform::Location>& location() const { return location_; }
  const std::shared_ptr<platform::LocationManager>& locationManager() const { return locationManager_; }
  const std::shared_ptr<ORXFilterDialog>& filterDialog() const { return filterDialog_; }
  /// What the empty list says, or nothing while it has rows.
  std::optional<std::string> emptyNotice() const;

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const platform::Value& sender) override;

  void showFilterDialog();
  void refeshFavorites();
  void showConfirmAlert();
  void showNoNetworkAlert();
  void updateDistanceAndSortFavorites();
  void filterPoiResult();

  // --- Table
  long numberOfSectionsInTableView(platform::TableView& tableView) override;
  long tableViewNumberOfRowsInSection(platform::TableView& tableView, long section) override;
  platform::TableViewCellPtr tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                            const platform::IndexPath& indexPath) override;
  std::optional<double> tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                                         const platform::IndexPath& indexPath) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  bool implementsCommitEditingStyle() const override { return true; }
  void tableViewCommitEditingStyle(platform::TableView& tableView, platform::TableViewCellEditingStyle style,
                                   const platform::IndexPath& indexPath) override;
  // --- Position, alerts, filter
  void locationManagerDidUpdateToLocation(platform::LocationManager& manager, const platform::Location& newLocation,
                                          const std::optional<platform::Location>& oldLocation) override;
  void alertViewClickedButtonAtIndex(const std::shared_ptr<platform::AlertView>& alertView, long buttonIndex) override;
  void dialogClosedWithAccept(ORXDialog& dialog, bool accept) override;

 private:
  void loadFavorites();
  // Reloads the rows, with the notice under them when there are none.
  void reloadTable();

  std::shared_ptr<ZeRadedediRodovodoro> databaseRepository_;
  std::vector<std::shared_ptr<ORXCoreObject>> favoritter_;
  bool loaded_ = false;
  std::shared_ptr<platform::LocationManager> locationManager_;
  std::optional<platform::Location> location_;
  std::shared_ptr<ORXFilterDialog> filterDialog_;
  std::shared_ptr<platform::AlertView> confirmAlert_;
  std::shared_ptr<platform::Label> emptyLabel_;
};
