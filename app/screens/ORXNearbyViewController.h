#pragma once
// The nearby list: the guide's trips and cabins nearest to the device, or to
// a place chosen in the place-name search, sorted by distance. The nearby
// data controller is the table's data source; a pull-up footer widens the
// radius; a bar button opens the category filter; a slid row's button opens
// the object's action dialog (open, map, save or delete, share).
//
//   nearby->setLocation(place);     // before it appears: place mode
//
// Segues: "showPOI" (the object page) and "showMap" (the map screen). Main thread.

#include <memory>

#include "app/screens/ORXActionDialog.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXNearbyCell.h"
#include "app/screens/ORXNearbyDataController.h"
#include "app/screens/PRRefreshTableHeaderView.h"
#include "app/shell/ORXTableViewController.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/ActivityIndicatorView.h"

class ORXNearbyViewController : public ORXTableViewController,
                                public PRRefreshTableHeaderDelegate,
                                public ORXNearbyDataControllerDelegate,
                                public ORXNearbyCellDelegate,
                                public ORXDialogDelegate,
                                public ORXActionDialogDelegate {
  PLATFORM_OBJECT(ORXNearbyViewController)

 public:
  static constexpr char32_t kMapGlyph = 0xE619;
  static constexpr char32_t kFilterGlyph = 0xE620;
  static constexpr double kRowHeight = 51;
  static constexpr double kHeaderHeight = 25;
  static constexpr double kFooterHeight = 65;
  static constexpr double kDoneLoadingDelay = 1.0;

  /// The data controller works on the application's offline store.
  ORXNearbyViewController();
  ~ORXNearbyViewController() override;

  const std::shared_ptr<ORXNearbyDataController>& nearbyDataController() const { return nearbyDataController_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityIndicator() const { return activityIndicator_; }
  const std::shared_ptr<PRRefreshTableHeaderView>& refreshHeaderView() const { return refreshHeaderView_; }
  const std::shared_ptr<ORXFilterDialog>& filterDialog() const { return filterDialog_; }
  const std::shared_ptr<ORXActionDialog>& actionDialog() const { return actionDialog_; }
  bool errorPresented() const { return errorPresented_; }
  bool isReloading() const { return reloading_; }
  /// Place mode.
  void setLocation(std::shared_ptr<ORXLocation> location);

  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void didReceiveMemoryWarning() override;
  void prepareForSegue(platform::StoryboardSegue& segue, const platform::Value& sender) override;

  /// The "Alle filtre er av" alert while no object switch is on.
  void checkFilters();
  void showFilterDialog();

  // --- Dialogs
  void dialogClosedWithAccept(ORXDialog& dialog, bool accept) override;
  void dialogOpenAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) override;
  void dialogMapAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) override;
  void dialogDownloadAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) override;
  void dialogShareAction(ORXActionDialog& dialog, const std::shared_ptr<ORXCoreObject>& poi) override;

  // --- Table (rows come from the data controller)
  std::optional<double> tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                                         const platform::IndexPath& indexPath) override;
  std::optional<double> tableViewHeightForHeaderInSection(platform::TableView& tableView, long section) override;
  std::shared_ptr<platform::View> tableViewViewForHeaderInSection(platform::TableView& tableView,
                                                                  long section) override;
  void tableViewDidSelectRowAtIndexPath(platform::TableView& tableView, const platform::IndexPath& indexPath) override;
  void scrollViewDidScroll(platform::ScrollView& scrollView) override;
  void scrollViewDidEndDragging(platform::ScrollView& scrollView, bool willDecelerate) override;

  // --- Footer
  void pullRefreshTableHeaderDidTriggerRefresh(PRRefreshTableHeaderView& view) override;
  bool pullRefreshTableHeaderDataSourceIsLoading(PRRefreshTableHeaderView& view) override;
  std::optional<unsigned long> pullRefreshTableHeaderDataSourceLastUpdated(PRRefreshTableHeaderView& view) override;
  std::optional<unsigned long> pullRefreshTableHeaderDataSourceNextUpdate(PRRefreshTableHeaderView& view) override;
  void reloadTableViewDataSource();
  void doneLoadingTableViewData();

  // --- Cells
  void didSelectCell(ORXNearbyCell& cell) override;
  void didStartSlidingCell(ORXNearbyCell& cell) override;
  void didEndSlidingCell(ORXNearbyCell& cell) override;
  void buttonClickedInCell(ORXNearbyCell& cell) override;

  // --- Data controller
  void nearbyDataControllerFetchingDataNearCoordinates(ORXNearbyDataController& controller, double latitude,
                                                       double longitude) override;
  void nearbyDataControllerRecievedData(ORXNearbyDataController& controller,
                                        const std::vector<std::shared_ptr<ORXCoreObject>>& objects) override;
  void nearbyDataControllerConnectionError(ORXNearbyDataController& controller,
                                           const platform::ErrorPtr& error) override;
  void nearbyDataControllerParseError(ORXNearbyDataController& controller, const std::string& error) override;
  void nearbyDataControllerCanceled(ORXNearbyDataController& controller) override;
  void nearbyDataControllerChangedData(ORXNearbyDataController& controller, unsigned long filterFlags) override;
  void nearbyDataControllerChangedObjectAtIndexPath(ORXNearbyDataController& controller,
                                                    const platform::IndexPath& indexPath) override;

 private:
  std::shared_ptr<ORXNearbyViewController> me();
  /// The segue on the next turn; an exception it raises goes no further.
  void performSegueLater(const std::string& identifier, const std::shared_ptr<ORXCoreObject>& poi);
  void scheduleDoneLoading();
  void stopIndicators();

  std::shared_ptr<ORXNearbyDataController> nearbyDataController_;
  std::shared_ptr<platform::ActivityIndicatorView> activityIndicator_;
  std::shared_ptr<PRRefreshTableHeaderView> refreshHeaderView_;
  std::shared_ptr<ORXFilterDialog> filterDialog_;
  std::shared_ptr<ORXActionDialog> actionDialog_;
  std::vector<platform::TimerPtr> doneTimers_;
  bool errorPresented_ = false;
  bool reloading_ = false;
};
