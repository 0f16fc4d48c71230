#pragma once
// The map screen: the topographic base map with the guide's summer and
// winter trail overlays as the filter's season switches say, a scale label
// under the map, the filter dialog with the map switches, and the network
// indicator following the tile downloads.

#include <memory>
#include <string>
#include <string_view>

#include "app/map/MapSources.h"
#include "app/screens/ORXDialog.h"
#include "app/shell/ORXViewController.h"
#include "guide/ORXMapDatahandler.h"
#include "map/KMMapView.h"
#include "platform/location/Location.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

class ORXFilterDialog;

class ORXLayeredMapViewController : public ORXViewController,
                                    public ORXDialogDelegate,
                                    public KMMapViewDelegate,
                                    public ORXMapDatahandlerDelegate {
  PLATFORM_OBJECT(ORXLayeredMapViewController)

 public:
  static constexpr std::string_view kTrackingName = "Map Screen";
  static constexpr double kNavigationBarAlpha = 0.8;
  static constexpr platform::Coordinate kDefaultPosition{61.5, 8.5};
  static constexpr float kInitialZoom = 12.1f, kMaxZoom = 17, kMinZoom = 9.1f;
  /// The scale label measures a bar of this many points.
  static constexpr double kScaleBarPoints = 50;
  // Title glyphs of the bar items and the full-screen button.
  static constexpr char32_t kStoryboardItemGlyph = 0xE618, kFilterGlyph = 0xE620, kFullScreenGlyph = 0xE613,
                            kLeaveFullScreenGlyph = 0xE634;
  // Filter bits the screen reads.
  static constexpr long kSummerTrailsBit = 4, kWinterTrailsBit = 8, kCompassBit = 2048;

  /// "%.0f m" below a kilometre, else "%.1f km", for a distance in metres.
  static std::string scaleText(double meters);

  void loadView() override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  ~ORXLayeredMapViewController() override;
  /// The running requests cancelled, the cached tiles and the annotations dropped.
  void didReceiveMemoryWarning() override;

  /// The source the season switches ask for; the map changes (and redraws)
  /// only when it is another one.
  void setupMapTileSource();
  /// The scale text of a 50-point bar at the map's current zoom.
  std::string mapScaleString() const;
  platform::Coordinate cordsForCurrentLocation() const { return currentLocation_.coordinate(); }

  void showFilterDialog();

  // --- Objects of the visible area
  /// Asks for the objects in the map's present box, and keeps that box.
  void fetchPoisForMapBBox();
  const KMLatLonBox& previousBbox() const { return previousBbox_; }
  const ORXMapDatahandler::Objects& POIs() const { return POIs_; }
  const std::shared_ptr<ORXMapDatahandler>& mapDataHandler() const { return mapDataHandler_; }
  void mapHandlerReceivedData(ORXMapDatahandler& handler, const ORXMapDatahandler::Objects& objects) override;
  void mapHandlerConnectionError(ORXMapDatahandler& handler, const platform::ErrorPtr& error) override;
  void mapHandlerParserError(ORXMapDatahandler& handler, const std::string& error) override;
  void mapHandlerCanceled(ORXMapDatahandler& handler) override;

  // --- The map's events
  bool implements(Callback callback) const override;
  void beforeMapMove(KMMapView& map, bool byUser) override;
  void afterMapZoom(KMMapView& map, bool byUser) override;
  /// Into full screen (the bars slide away, the leave button fades in) or
  /// back out, to the frames the containers had before.
  void toggleFullScreen();
  /// Out of full screen at once; nothing when not in it.
  void resetFullscreen();
  void prepareForSegue(platform::StoryboardSegue& segue, const platform::Value& sender) override;
  void dialogClosedWithAccept(ORXDialog& dialog, bool accept) override;

  const std::shared_ptr<KMMapView>& mapView() const { return mapView_; }
  const std::shared_ptr<ORXFilterDialog>& filterDialog() const { return filterDialog_; }
  const std::shared_ptr<MapSourceEmpty>& onlineEmptySource() const { return onlineEmptySource_; }
  const std::shared_ptr<MapSourceSummer>& onlineSummerSource() const { return onlineSummerSource_; }
  const std::shared_ptr<MapSourceWinter>& onlineWinterSource() const { return onlineWinterSource_; }
  const std::shared_ptr<MapSourceSummerAndWinter>& onlineSummerAndWinterSource() const {
    return onlineSummerAndWinterSource_;
  }
  const platform::Location& currentLocation() const { return currentLocation_; }
  const std::shared_ptr<platform::Label>& scaleLabel() const { return scaleLabel_; }
  const std::shared_ptr<platform::Button>& fullScreenButton() const { return fullScreenButton_; }
  const std::shared_ptr<platform::ImageView>& compassFrame() const { return compassFrame_; }
  const std::shared_ptr<platform::ImageView>& compassNeedle() const { return compassNeedle_; }
  const std::shared_ptr<platform::ImageView>& sector() const { return sector_; }
  const std::shared_ptr<platform::View>& topContainerView() const { return topContainerView_; }
  const std::shared_ptr<platform::View>& bottomContainerView() const { return bottomContainerView_; }

 private:
  std::shared_ptr<ORXLayeredMapViewController> selfPointer();
  void showCompassAsTheFilterSays();
  /// The bars and the status bar shown again.
  void showBars();

  static constexpr double kFullScreenDuration = 0.15;
  /// There is no tab bar: it takes no height.
  static constexpr double kTabBarHeight = 0;

  std::shared_ptr<platform::View> mapViewContainer_, topContainerView_, bottomContainerView_;
  std::shared_ptr<platform::Label> scaleLabel_;
  std::shared_ptr<platform::Button> fullScreenButton_;
  std::shared_ptr<platform::ImageView> compassFrame_, compassNeedle_, sector_;

  std::shared_ptr<KMMapView> mapView_;
  std::shared_ptr<ORXFilterDialog> filterDialog_;
  std::shared_ptr<MapSourceEmpty> onlineEmptySource_;
  std::shared_ptr<MapSourceSummer> onlineSummerSource_;
  std::shared_ptr<MapSourceWinter> onlineWinterSource_;
  std::shared_ptr<MapSourceSummerAndWinter> onlineSummerAndWinterSource_;
  platform::Location currentLocation_;
  std::shared_ptr<ORXMapDatahandler> mapDataHandler_;
  ORXMapDatahandler::Objects POIs_;
  KMLatLonBox previousBbox_;
  platform::ObserverToken tileRequested_, tileRetrieved_;
  /// The containers' frames before full screen, which leaving it restores.
  platform::Rect topFrame_, bottomFrame_;
};
