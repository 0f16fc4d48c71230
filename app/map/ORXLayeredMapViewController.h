#pragma once
// The map screen: the topographic base map with the guide's summer and
// winter trail overlays as the filter's season switches say, a scale label
// under the map, the filter dialog with the map switches, and the network
// indicator following the tile downloads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/map/MapSources.h"
#include "app/map/ORXMapAnnotationView.h"
#include "app/screens/ORXDialog.h"
#include "app/screens/ORXSegueTargets.h"
#include "app/shell/ORXViewController.h"
#include "guide/ORXCategory.h"
#include "guide/ORXMapDatahandler.h"
#include "guide/ORXTrailDatahandler.h"
#include "map/KMMapView.h"
#include "platform/location/Location.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"

class CommonLocationManager;
class ORXFilterDialog;
class ZeRadedediRodovodoro;

/// The user info of the annotations the screen puts on the map: what kind of
/// annotation it is, which chooses its layer, and a trail's positions.
class ORXMapAnnotationInfo final : public platform::Object {
  PLATFORM_OBJECT(ORXMapAnnotationInfo)

 public:
  enum class Kind { Marker, Path };
  /// The info every marker shares (an object's, the dot, the circle).
  static const platform::Value& marker();
  static platform::Value path(std::vector<platform::Location> locations);
  ORXMapAnnotationInfo(Kind kind, std::vector<platform::Location> locations)
      : kind_(kind), locations_(std::move(locations)) {}
  Kind kind() const { return kind_; }
  /// A trail's positions; none for a marker.
  const std::vector<platform::Location>& locations() const { return locations_; }

 private:
  Kind kind_;
  std::vector<platform::Location> locations_;
};

class ORXLayeredMapViewController : public ORXViewController,
                                    public ORXDialogDelegate,
                                    public KMMapViewDelegate,
                                    public ORXMapDatahandlerDelegate,
                                    public ORXTrailDatahandlerDelegate,
                                    public ORXMapTarget,
                                    public ORXMapAnnotationViewDelegate {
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
  // Titles of the annotations the screen puts on the map besides the objects' markers.
  static constexpr std::string_view kFrameTitle = "BLACK-FRAME", kPathTitle = "PATH", kCircleTitle = "DOT_CIRCLE",
                                    kDotTitle = "MAP_DOT";
  /// Where the map goes when the position is refused and nothing is selected.
  static constexpr platform::Coordinate kRefusedPosition{61.4941, 8.8129};
  /// Positions less accurate than this get the accuracy circle.
  static constexpr double kCircleAccuracy = 5;
  /// Where locate-me and heading mode stand. Heading mode turns the map by
  /// the compass and keeps the user in the middle, under the sector.
  enum class LocateMe {
    Normal,
    /// As normal; location services were off when the screen loaded and
    /// locate-me has not been used since.
    ServicesOff,
    /// Centred on the user: the next tap starts heading mode.
    Offered,
    Heading,
  };
  /// What moves locate-me from one state to another.
  enum class LocateMeEvent {
    /// The map has centred on the user for a tap.
    Centred,
    HeadingStarted,
    HeadingStopped,
    /// A tap, a zoom or a move of the map's: the offer of heading mode ends.
    OfferEnds,
  };
  static LocateMe nextLocateMe(LocateMe state, LocateMeEvent event);
  /// The locate-me button's glyph in each state, in the order of `LocateMe`.
  static constexpr char32_t kLocateMeGlyphs[] = {0xE61C, 0xE635, 0xE636, 0xE637};
  /// The accuracy circle's line; its fill is the same at alpha 0.15.
  static platform::Color circleLineColor() { return {0.378f, 0.552f, 0.827f, 0.7f}; }
  static constexpr float kCircleFillAlpha = 0.15f;

  /// "%.0f m" below a kilometre, else "%.1f km", for a distance in metres.
  static std::string scaleText(double meters);

  void loadView() override;
  void viewDidLoad() override;
  /// Follows the filter's switches when another screen's dialog changed them.
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  /// Position and heading updates stop.
  void viewWillDisappear(bool animated) override;
  ~ORXLayeredMapViewController() override;
  /// The running requests cancelled, the cached tiles and the annotations dropped.
  void didReceiveMemoryWarning() override;

  /// The source the season switches ask for; the map changes (and redraws)
  /// only when it is another one.
  void setupMapTileSource();
  /// The scale text of a 50-point bar at the map's current zoom, in metres
  /// on the ground at the map's middle; the same on every screen scale.
  std::string mapScaleString() const;
  platform::Coordinate cordsForCurrentLocation() const { return currentLocation_.coordinate(); }

  void showFilterDialog();

  // --- Objects of the visible area
  /// Asks for the objects in the map's present box, and keeps that box.
  void fetchPoisForMapBBox();
  const KMLatLonBox& previousBbox() const { return previousBbox_; }
  /// Whether the map shows the box asked for last: every edge within a
  /// thousandth of a point of it (boxes from the same place may differ in
  /// their last digits).
  bool mapShowsPreviousBbox() const;
  const ORXMapDatahandler::Objects& POIs() const { return POIs_; }
  const std::shared_ptr<ORXMapDatahandler>& mapDataHandler() const { return mapDataHandler_; }
  void mapHandlerReceivedData(ORXMapDatahandler& handler, const ORXMapDatahandler::Objects& objects) override;
  void mapHandlerConnectionError(ORXMapDatahandler& handler, const platform::ErrorPtr& error) override;
  void mapHandlerParserError(ORXMapDatahandler& handler, const std::string& error) override;
  void mapHandlerCanceled(ORXMapDatahandler& handler) override;

  /// Whether an object of the category shows at the map's zoom with the filter's flags.
  bool shouldDrawPrimitive(long category, unsigned long filter) const;
  /// Whether the filter's flags keep the object off the map at every zoom.
  bool isFilteredOut(const ORXCoreObject& poi, unsigned long filter) const;
  /// The stored switches followed: the trail layers, the markers and the
  /// compass; a selection they leave out is deselected, its panel and trail gone.
  void followFilter();
  /// Replaces the objects' markers with those of `POIs`, with a frame under
  /// each of the selection's title.
  void drawMarkersOnMap();
  const std::vector<std::shared_ptr<KMAnnotation>>& poiAnnotationsOnMap() const { return poiAnnotationsOnMap_; }
  /// Always drawn, whatever the filter and the zoom.
  void setAlwaysShowCategory(std::optional<long> category) override { alwaysShowCategory_ = category; }
  // What another screen hands over before the map comes on screen ("showMap").
  void setSelectedPoi(std::shared_ptr<ORXCoreObject> poi) override { selectedPoi_ = std::move(poi); }
  void setSelectedLocation(std::shared_ptr<ORXLocation> location) override { selectedLocation_ = std::move(location); }
  /// Kept for the search screen; the map does not read it.
  void setIsSearchLocation(bool isSearchLocation) override { isSearchLocation_ = isSearchLocation; }
  const std::shared_ptr<ORXCoreObject>& selectedPoi() const { return selectedPoi_; }
  const std::shared_ptr<ORXLocation>& selectedLocation() const { return selectedLocation_; }
  bool isSearchLocation() const { return isSearchLocation_; }

  // --- The selected trip's trail
  void fetchTrailDataForId(std::string_view objectId);
  /// Replaces the drawn trail with `selectedTrail` (none: the old one goes).
  void drawPathOnMap();
  void setSelectedTrail(std::shared_ptr<TrailData> trail) { selectedTrail_ = std::move(trail); }
  const std::shared_ptr<TrailData>& selectedTrail() const { return selectedTrail_; }
  const std::shared_ptr<ORXTrailDatahandler>& trailDataHandler() const { return trailDataHandler_; }
  void trailHandlerReceivedTrail(ORXTrailDatahandler& handler, const std::shared_ptr<TrailData>& trail) override;
  void trailHandlerConnectionError(ORXTrailDatahandler& handler, const platform::ErrorPtr& error) override;
  void trailHandlerParserError(ORXTrailDatahandler& handler, const std::string& error) override;
  void trailHandlerCanceled(ORXTrailDatahandler& handler) override;

  // --- Position and heading
  const std::shared_ptr<CommonLocationManager>& locationManager() const { return locationManager_; }
  /// A new fix: the dot (and the circle above 5 m) outside heading mode, the
  /// map kept on it in heading mode, and centred on the first one.
  void positionChanged(const platform::Location& location);
  /// Heading mode turns the map, a shown compass its needle, by -trueHeading.
  void headingChanged(const platform::Heading& heading);
  /// With nothing selected, the map goes to the fixed position.
  void locationNotAllowed();
  /// The locate-me button: centre on the user, then heading mode, then back.
  void locateMe();
  LocateMe locateMeState() const { return locateMe_; }
  void startUpdateHeading();
  /// Out of heading mode; the dot and circle come back once a fix has arrived.
  void stopUpdateHeading();
  void resetUpdateHeadingAvailable();
  bool updateHeadingAvailable() const { return locateMe_ == LocateMe::Offered; }
  bool isInHeadingMode() const { return locateMe_ == LocateMe::Heading; }
  bool moveMapInSectorMode() const { return moveMapInSectorMode_; }
  bool mapIsUpdated() const { return mapIsUpdated_; }
  double currentAccuracy() const { return currentAccuracy_; }

  // --- Taps and the panel
  /// Just under 12 and 13 the zoom goes to 12.1 and 13.1.
  void snapZoom();
  void tapOnAnnotation(const AnnotationPtr& annotation, KMMapView& map) override;
  /// The panel opens the selected object's page.
  void mapAnnotationViewClicked() override;
  /// "showPOI" with the selected object.
  void openCoreSite();

  // --- The map's events
  bool implements(Callback callback) const override;
  /// The layer of each annotation the screen puts on the map, by the kind its user info gives.
  std::shared_ptr<KMMapLayer> mapViewLayerForAnnotation(KMMapView& map, const AnnotationPtr& annotation) override;
  void singleTapOnMap(KMMapView& map, platform::Point point) override;
  void singleTapTwoFingersOnMap(KMMapView& map, platform::Point point) override;
  void doubleTapOnMap(KMMapView& map, platform::Point point) override;
  void beforeMapZoom(KMMapView& map, bool byUser) override;
  void afterMapZoom(KMMapView& map, bool byUser) override;
  void beforeMapMove(KMMapView& map, bool byUser) override;
  void afterMapMove(KMMapView& map, bool byUser) override;
  /// Into full screen (the bars slide away, the leave button fades in) or
  /// back out, to the frames the containers had before.
  void toggleFullScreen();
  /// Out of full screen at once; nothing when not in it.
  void resetFullscreen();
  void prepareForSegue(platform::StoryboardSegue& segue, const platform::Value& sender) override;
  void dialogClosedWithAccept(ORXDialog& dialog, bool accept) override;

  const std::shared_ptr<KMMapView>& mapView() const { return mapView_; }
  const std::shared_ptr<ORXFilterDialog>& filterDialog() const { return filterDialog_; }
  const platform::Location& currentLocation() const { return currentLocation_; }

 private:
  // The screen's own views, its tile sources and the drawn trail, which the
  // tests look at.
  friend class MapScreenProbe;

  std::shared_ptr<ORXLayeredMapViewController> selfPointer();
  // The phases of loading, in order.
  void setUpBarItems();
  void setUpFilterDialog();
  void setUpButtons();
  void setUpDataSources();
  void setUpMap();
  void showNetworkIndicatorWhileTilesLoad();
  void showFirstState();
  void showCompassAsTheFilterSays();
  bool isShownAtZoom(ORXCategory category, unsigned long filter, float zoom) const;
  /// No object selected, and no trail.
  void deselect();
  /// The own position's dot and accuracy circle at the last fix, replacing
  /// those shown; the circle only above 5 m unless `anyAccuracy`.
  void showPositionOnMap(bool anyAccuracy);
  void removePositionFromMap();
  /// Heading mode turns the map about the screen's middle: there it is a
  /// square as wide as the screen's diagonal, centred, so that turned any
  /// way it still covers the screen; otherwise it fills its container.
  /// Whether its size changed.
  bool fitMapForTurning(bool turning);
  /// The marker pictures turned back by the map's turn, so they stand upright.
  void keepMarkersUpright(double radians);
  void observeLocation();
  void hidePanel();
  /// A place or an object handed over is centred; a trip's trail drawn.
  void showSelection();
  /// A tap or zoom: out of the offered state, or kept in heading mode by the move that follows.
  void keepHeadingModeOrEndOffer();
  void stopObservingLocation();
  /// The bars and the status bar shown again.
  void showBars();

  static constexpr double kFullScreenDuration = 0.15;
  /// There is no tab bar: it takes no height.
  static constexpr double kTabBarHeight = 0;

  std::shared_ptr<platform::View> mapViewContainer_, topContainerView_, bottomContainerView_;
  std::shared_ptr<platform::Label> scaleLabel_;
  std::shared_ptr<platform::Button> fullScreenButton_, locateMeButton_;
  std::shared_ptr<platform::ImageView> compassFrame_, compassNeedle_, sector_;
  std::shared_ptr<ORXMapAnnotationView> annotationView_;

  std::shared_ptr<KMMapView> mapView_;
  std::shared_ptr<ORXFilterDialog> filterDialog_;
  std::shared_ptr<MapSourceEmpty> onlineEmptySource_;
  std::shared_ptr<MapSourceSummer> onlineSummerSource_;
  std::shared_ptr<MapSourceWinter> onlineWinterSource_;
  std::shared_ptr<MapSourceSummerAndWinter> onlineSummerAndWinterSource_;
  platform::Location currentLocation_;
  double currentAccuracy_ = 0, currentVerticalAccuracy_ = 0;
  /// A fix has arrived since the screen was made.
  bool hasFix_ = false;
  bool mapIsUpdated_ = false;
  /// The map's next move is the screen's own in heading mode (keeping the
  /// user in the middle, or the map's middle as it grows): it does not end
  /// heading mode.
  bool moveMapInSectorMode_ = false;
  /// A move the user makes has begun and not yet ended.
  bool movingByUser_ = false;
  LocateMe locateMe_ = LocateMe::Normal;
  /// Into the state the event leads to: the button's glyph and the sector follow.
  void apply(LocateMeEvent event);
  void setLocateMe(LocateMe state);
  std::shared_ptr<CommonLocationManager> locationManager_;
  platform::ObserverToken gotLocation_, gotHeading_, locationNotAllowed_;
  std::shared_ptr<ORXMapDatahandler> mapDataHandler_;
  std::shared_ptr<ORXTrailDatahandler> trailDataHandler_;
  ORXMapDatahandler::Objects POIs_;
  std::vector<std::shared_ptr<KMAnnotation>> poiAnnotationsOnMap_;
  /// What each of them shows (object, picture, place), by which the next
  /// answer keeps it; not `reusable` for one made afresh every time.
  struct MarkerKey {
    std::string id, picture;
    uint64_t latitudeBits = 0, longitudeBits = 0;  // the exact place
    bool reusable = false;
    bool operator==(const MarkerKey&) const = default;
    static MarkerKey of(const std::string& id, const std::string& picture, platform::Coordinate at);
    struct Hash {
      size_t operator()(const MarkerKey& key) const;
    };
  };
  std::vector<MarkerKey> poiMarkerKeys_;
  /// The reusable keys of the last answer in one flat table (open addressing,
  /// linear probing, at most half full), each taken at most once.
  class ReusableMarkers {
   public:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    /// Nothing is reusable unless `usable`.
    ReusableMarkers(const std::vector<MarkerKey>& keys, bool usable);
    /// The index of the reusable key equal to `key` not yet taken, else kNone.
    size_t take(const MarkerKey& key);

   private:
    static constexpr uint32_t kTaken = static_cast<uint32_t>(-1);
    struct Slot {
      size_t hash = 0;
      uint32_t index = 0;  // in the keys, + 1; 0 empty
    };
    /// The slot holding the key, or the empty slot where it would go.
    Slot& find(const MarkerKey& key, size_t hash);
    const std::vector<MarkerKey>& keys_;
    std::vector<Slot> slots_;
  };
  std::shared_ptr<ORXCoreObject> selectedPoi_;
  std::shared_ptr<ORXLocation> selectedLocation_;
  bool isSearchLocation_ = false;
  std::optional<long> alwaysShowCategory_;
  /// The filter's flags when the screen last followed them.
  unsigned long followedFlags_ = 0;
  std::shared_ptr<TrailData> selectedTrail_;
  std::shared_ptr<KMAnnotation> selectedTrailAnnotation_;
  KMLatLonBox previousBbox_;
  platform::ObserverToken tileRequested_, tileRetrieved_;
  /// Tile downloads this screen has shown in the network indicator and not yet taken back.
  int64_t tilesLoading_ = 0;
  /// The same for the screen's object and trail requests.
  int64_t requestsLoading_ = 0;
  void requestStarted();
  void requestEnded();
  /// The containers' frames before full screen, which leaving it restores.
  platform::Rect topFrame_, bottomFrame_;
};
