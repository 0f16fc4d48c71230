#include "app/map/ORXLayeredMapViewController.h"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <unordered_map>

#include "app/ORXAppDelegate.h"
#include "app/map/MapPictures.h"
#include "app/screens/CommonLocationManager.h"
#include "app/screens/ORXCoreSiteViewController.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/screens/ORXSearchViewController.h"
#include "app/screens/ScreenText.h"
#include "app/storyboard/ORXStoryboard.h"
#include "guide/Constants.h"
#include "guide/OrxError.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMarker.h"
#include "map/KMShape.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/layers/Transaction.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Storyboard.h"

using namespace platform;

ClassInfo& ORXMapAnnotationInfo::staticClassInfo() {
  static ClassInfo info("ORXMapAnnotationInfo", &Object::staticClassInfo());
  return info;
}

const Value& ORXMapAnnotationInfo::marker() {
  static const Value info(std::make_shared<ORXMapAnnotationInfo>(Kind::Marker, std::vector<Location>{}));
  return info;
}

Value ORXMapAnnotationInfo::path(std::vector<Location> locations) {
  return Value(std::make_shared<ORXMapAnnotationInfo>(Kind::Path, std::move(locations)));
}

ClassInfo& ORXLayeredMapViewController::staticClassInfo() {
  static ClassInfo info("ORXLayeredMapViewController", &ORXViewController::staticClassInfo());
  return info;
}

namespace {

constexpr double kBarHeight = 64, kBottomHeight = 44, kButtonSide = 44;

TextAttributes glyphAttributes() { return {.font = IconFont::font(20)}; }

BarButtonItemPtr glyphItem(char32_t glyph) {
  auto item = std::make_shared<BarButtonItem>(IconFont::character(glyph), BarButtonItemStyle::Plain);
  item->setTitleTextAttributes(glyphAttributes(), kControlStateNormal);
  return item;
}

}  // namespace

ORXLayeredMapViewController::MarkerKey ORXLayeredMapViewController::MarkerKey::of(const std::string& id,
                                                                                  const std::string& picture,
                                                                                  Coordinate at) {
  return {id, picture, std::bit_cast<uint64_t>(at.latitude), std::bit_cast<uint64_t>(at.longitude), true};
}

size_t ORXLayeredMapViewController::MarkerKey::Hash::operator()(const MarkerKey& k) const {
  // The id and place tell markers apart; the picture is compared on a match.
  size_t h = std::hash<std::string>()(k.id);
  for (const uint64_t bits : {k.latitudeBits, k.longitudeBits}) h = (h ^ bits) * 0x100000001b3ULL;
  return h;
}

ORXLayeredMapViewController::ReusableMarkers::ReusableMarkers(const std::vector<MarkerKey>& keys, bool usable)
    : keys_(keys) {
  if (!usable || keys.empty()) return;
  size_t capacity = 8;
  while (capacity < 2 * keys.size()) capacity *= 2;
  slots_.assign(capacity, Slot{});
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].reusable) continue;
    // The first of equal keys is the one kept, the others are not reusable.
    const size_t hash = MarkerKey::Hash()(keys[i]);
    Slot& slot = find(keys[i], hash);
    if (slot.index == 0) slot = {hash, static_cast<uint32_t>(i + 1)};
  }
}

ORXLayeredMapViewController::ReusableMarkers::Slot& ORXLayeredMapViewController::ReusableMarkers::find(
    const MarkerKey& key, size_t hash) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    // A taken slot keeps its place (it never matches again), so probing runs on past it.
    Slot& slot = slots_[i];
    if (slot.index == 0) return slot;
    if (slot.index != kTaken && slot.hash == hash && keys_[slot.index - 1] == key) return slot;
  }
}

size_t ORXLayeredMapViewController::ReusableMarkers::take(const MarkerKey& key) {
  if (slots_.empty()) return kNone;
  Slot& slot = find(key, MarkerKey::Hash()(key));
  if (slot.index == 0) return kNone;
  const size_t index = slot.index - 1;
  slot.index = kTaken;
  return index;
}

std::string ORXLayeredMapViewController::scaleText(double meters) {
  if (meters < 1000) return format("%.0f m", meters);
  return format("%.1f km", meters / 1000);
}

std::shared_ptr<ORXLayeredMapViewController> ORXLayeredMapViewController::selfPointer() {
  return std::static_pointer_cast<ORXLayeredMapViewController>(shared_from_this());
}

// The scene's layout: the map fills the screen; a bar under the navigation
// bar and one at the bottom (with the scale) slide away in full screen.
void ORXLayeredMapViewController::loadView() {
  const Rect screen = Screen::mainScreen().bounds();
  const double width = screen.size.width, height = screen.size.height;
  setView(std::make_shared<View>(screen));
  view()->setBackgroundColor(Color::white());

  mapViewContainer_ = std::make_shared<View>(screen);
  mapViewContainer_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  view()->addSubview(mapViewContainer_);

  topContainerView_ = std::make_shared<View>(Rect(0, 0, width, kBarHeight));
  topContainerView_->setAutoresizingMask(kAutoresizingFlexibleWidth);
  view()->addSubview(topContainerView_);

  bottomContainerView_ = std::make_shared<View>(Rect(0, height - kBottomHeight, width, kBottomHeight));
  bottomContainerView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
  view()->addSubview(bottomContainerView_);
  scaleLabel_ = std::make_shared<Label>(Rect(10, 12, 100, 20));
  bottomContainerView_->addSubview(scaleLabel_);
  locateMeButton_ =
      std::make_shared<Button>(ButtonType::Custom, Rect(width - kButtonSide, 0, kButtonSide, kButtonSide));
  locateMeButton_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
  bottomContainerView_->addSubview(locateMeButton_);

  compassFrame_ =
      std::make_shared<ImageView>(Rect(width - 60, kBarHeight + 10, 50, 50), imageNamed(mappictures::kCompass));
  compassNeedle_ = std::make_shared<ImageView>(compassFrame_->frame(), imageNamed(mappictures::kNeedle));
  // The sector's point is the middle of the screen, where heading mode keeps the user.
  sector_ =
      std::make_shared<ImageView>(Rect(width / 2 - 50, height / 2 - 50, 100, 100), imageNamed(mappictures::kSector));
  for (const auto& image : {compassFrame_, compassNeedle_, sector_}) view()->addSubview(image);

  annotationView_ = ORXMapAnnotationView::create(
      Rect(0, height - kBottomHeight - ORXMapAnnotationView::kHeight, width, ORXMapAnnotationView::kHeight));
  view()->addSubview(annotationView_);

  fullScreenButton_ =
      std::make_shared<Button>(ButtonType::Custom, Rect(width - kButtonSide - 6, 26, kButtonSide, kButtonSide));
  fullScreenButton_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
  view()->addSubview(fullScreenButton_);
}

void ORXLayeredMapViewController::viewDidLoad() {
  ORXViewController::viewDidLoad();
  ORXAppDelegate::resetNetworkActivityIndicator();
  setTrackingName(std::string(kTrackingName));
  setNavigationBarAlpha(kNavigationBarAlpha);
  setAreGesturesDisabled(true);
  setUpBarItems();
  setUpFilterDialog();
  setUpButtons();
  setUpDataSources();
  setUpMap();
  showNetworkIndicatorWhileTilesLoad();
  showFirstState();
}

// The scene's own item, then the filter, then full screen in front.
void ORXLayeredMapViewController::setUpBarItems() {
  const auto self = selfPointer();
  std::vector<BarButtonItemPtr> items = navigationItem().rightBarButtonItems();
  if (items.empty()) {
    auto search = std::make_shared<BarButtonItem>(std::string(), BarButtonItemStyle::Plain);
    std::weak_ptr<ORXLayeredMapViewController> weak = self;
    search->setAction([weak](BarButtonItem&) {
      if (auto screen = weak.lock()) screen->performSegueWithIdentifier("showSearch", Value());
    });
    items.push_back(search);
  }
  items.front()->setTitle(IconFont::character(kStoryboardItemGlyph));
  items.front()->setStyle(BarButtonItemStyle::Plain);
  items.front()->setTitleTextAttributes(glyphAttributes(), kControlStateNormal);
  auto filter = glyphItem(kFilterGlyph);
  filter->setTarget(self, &ORXLayeredMapViewController::showFilterDialog);
  items.push_back(filter);
  auto fullScreen = glyphItem(kFullScreenGlyph);
  fullScreen->setTarget(self, &ORXLayeredMapViewController::toggleFullScreen);
  items.insert(items.begin(), fullScreen);
  navigationItem().setRightBarButtonItems(std::move(items));
}

// The filter dialog with the map's own switches; it tells the screen when it closes.
void ORXLayeredMapViewController::setUpFilterDialog() {
  filterDialog_ = std::dynamic_pointer_cast<ORXFilterDialog>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFilterDialogScene));
  if (filterDialog_) {
    filterDialog_->setDelegate(std::static_pointer_cast<ORXDialogDelegate>(selfPointer()));
    filterDialog_->setShowMapSettings(true);
  }
}

// Locate-me, whose glyph says whether location services are on, and the
// button that leaves full screen, seen only in full screen.
void ORXLayeredMapViewController::setUpButtons() {
  const auto self = selfPointer();
  setLocateMe(CommonLocationManager::isEnabled() ? LocateMe::Normal : LocateMe::ServicesOff);
  locateMeButton_->addTarget(self, &ORXLayeredMapViewController::locateMe, kControlEventTouchUpInside);
  fullScreenButton_->setAttributedTitle(
      AttributedString(IconFont::character(kLeaveFullScreenGlyph),
                       {.font = IconFont::font(20), .color = Constants::COLOR_ANORAKK()}),
      kControlStateNormal);
  fullScreenButton_->setAlpha(0);
  fullScreenButton_->addTarget(self, &ORXLayeredMapViewController::toggleFullScreen, kControlEventTouchUpInside);
}

// Where the positions, the objects and the trails come from.
void ORXLayeredMapViewController::setUpDataSources() {
  const auto self = selfPointer();
  locationManager_ = CommonLocationManager::create();
  trailDataHandler_ = std::make_shared<ORXTrailDatahandler>();
  trailDataHandler_->setDelegate(std::static_pointer_cast<ORXTrailDatahandlerDelegate>(self));
  mapDataHandler_ = std::make_shared<ORXMapDatahandler>();
  mapDataHandler_->setDelegate(std::static_pointer_cast<ORXMapDatahandlerDelegate>(self));
}

// The tile sources and the map at the default position, behind the bars.
// Every tile request carries the guide's user agent, given to the map engine
// by the delegate at start.
void ORXLayeredMapViewController::setUpMap() {
  onlineEmptySource_ = std::make_shared<MapSourceEmpty>();
  onlineSummerSource_ = std::make_shared<MapSourceSummer>();
  onlineWinterSource_ = std::make_shared<MapSourceWinter>();
  onlineSummerAndWinterSource_ = std::make_shared<MapSourceSummerAndWinter>();
  currentLocation_ = Location(kDefaultPosition);
  mapView_ = KMMapView::create(view()->bounds(), onlineSummerAndWinterSource_, cordsForCurrentLocation(), kInitialZoom,
                               kMaxZoom, kMinZoom, nullptr);
  mapView_->setDelegate(std::static_pointer_cast<KMMapViewDelegate>(selfPointer()));
  mapView_->setHideAttribution(true);
  mapView_->setShowLogoBug(false);
  mapViewContainer_->addSubview(mapView_);
  mapViewContainer_->sendSubviewToBack(mapView_);
}

// The notifications do not say whose map asked: a screen takes back only
// what it added, and gives back what is still out when it goes (a map that
// went, or another screen's, may still be loading).
void ORXLayeredMapViewController::showNetworkIndicatorWhileTilesLoad() {
  std::weak_ptr<ORXLayeredMapViewController> weak = selfPointer();
  tileRequested_ =
      NotificationCenter::defaultCenter().addObserver("KMTileRequested", Value(), [weak](const Notification&) {
        auto screen = weak.lock();
        if (!screen) return;
        ++screen->tilesLoading_;
        ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
      });
  tileRetrieved_ =
      NotificationCenter::defaultCenter().addObserver("KMTileRetrieved", Value(), [weak](const Notification&) {
        auto screen = weak.lock();
        if (!screen || screen->tilesLoading_ == 0) return;
        --screen->tilesLoading_;
        ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
      });
}

// The tiles and the compass as the filter says; no panel until something is selected.
void ORXLayeredMapViewController::showFirstState() {
  setupMapTileSource();
  fullScreenButton_->setHidden(false);
  annotationView_->setHidden(true);
  annotationView_->setDelegate(std::static_pointer_cast<ORXMapAnnotationViewDelegate>(selfPointer()));
  showCompassAsTheFilterSays();
  followedFlags_ = filterDialog_ ? filterDialog_->filterFlags() : 0;
}

void ORXLayeredMapViewController::viewDidAppear(bool animated) {
  ORXViewController::viewDidAppear(animated);
  observeLocation();
  if (locateMe_ == LocateMe::Offered) apply(LocateMeEvent::OfferEnds);
  moveMapInSectorMode_ = false;
  mapView_->setMaxZoom(kMaxZoom);
  mapView_->setMinZoom(kMinZoom);
  mapView_->setZoom(kInitialZoom);
  currentAccuracy_ = currentVerticalAccuracy_ = 0;
  if (annotationView_->isHidden()) {
    showSelection();
  } else {
    mapView_->moveBy(Size{0, 0});
  }
  locationManager_->startUpdatingLocation();
  locationManager_->startUpdatingHeading();
  if (!CommonLocationManager::isEnabled() || !CommonLocationManager::isAuthorized()) {
    currentLocation_ = Location(kDefaultPosition);
    if (!selectedLocation_ && !selectedPoi_) mapView_->setCenterCoordinate(kDefaultPosition, true);
  }
  scaleLabel_->setText(mapScaleString());
}

void ORXLayeredMapViewController::showSelection() {
  if (selectedLocation_) {
    if (selectedLocation_->lat() && selectedLocation_->lon()) {
      mapView_->setCenterCoordinate({*selectedLocation_->lat(), *selectedLocation_->lon()}, true);
      mapIsUpdated_ = true;
    }
    return;
  }
  if (!selectedPoi_) return;
  mapView_->setCenterCoordinate(selectedPoi_->coordinates(), true);
  mapIsUpdated_ = true;
  if (ORXCategory::of(selectedPoi_->category()).isTrip() && selectedPoi_->objectId()) {
    // A saved trip's trail shows at once; the service's answer replaces it.
    auto store = ORXAppDelegate::globalDatabaseRepository();
    selectedTrail_ = store ? store->trailForObjectId(*selectedPoi_->objectId()) : nullptr;
    drawPathOnMap();
    fetchTrailDataForId(*selectedPoi_->objectId());
  } else {
    selectedTrail_ = nullptr;
    drawPathOnMap();
  }
}

void ORXLayeredMapViewController::viewWillDisappear(bool animated) {
  locationManager_->stopUpdatingHeading();
  locationManager_->stopUpdatingLocation();
  stopObservingLocation();
  ORXViewController::viewWillDisappear(animated);
}

void ORXLayeredMapViewController::observeLocation() {
  std::weak_ptr<ORXLayeredMapViewController> weak = selfPointer();
  auto& center = NotificationCenter::defaultCenter();
  gotLocation_ = center.addObserver(std::string(CommonLocationManager::kGotLocationNotification), Value(),
                                    [weak](const Notification& n) {
                                      auto screen = weak.lock();
                                      auto fix = n.object.as<LocationObject>();
                                      if (screen && fix) screen->positionChanged(fix->location());
                                    });
  gotHeading_ = center.addObserver(std::string(CommonLocationManager::kGotHeadingNotification), Value(),
                                   [weak](const Notification& n) {
                                     auto screen = weak.lock();
                                     auto reading = n.object.as<HeadingObject>();
                                     if (screen && reading) screen->headingChanged(reading->heading());
                                   });
  locationNotAllowed_ = center.addObserver(std::string(CommonLocationManager::kLocationNotAllowedNotification), Value(),
                                           [weak](const Notification&) {
                                             if (auto screen = weak.lock()) screen->locationNotAllowed();
                                           });
}

void ORXLayeredMapViewController::stopObservingLocation() {
  gotLocation_ = {};
  gotHeading_ = {};
  locationNotAllowed_ = {};
}

// --- Position and heading

ORXLayeredMapViewController::LocateMe ORXLayeredMapViewController::nextLocateMe(LocateMe state, LocateMeEvent event) {
  switch (event) {
    case LocateMeEvent::Centred: return state == LocateMe::Heading ? state : LocateMe::Offered;
    case LocateMeEvent::HeadingStarted: return LocateMe::Heading;
    case LocateMeEvent::HeadingStopped: return LocateMe::Normal;
    case LocateMeEvent::OfferEnds: return state == LocateMe::Offered ? LocateMe::Normal : state;
  }
  return state;
}

void ORXLayeredMapViewController::apply(LocateMeEvent event) { setLocateMe(nextLocateMe(locateMe_, event)); }

void ORXLayeredMapViewController::setLocateMe(LocateMe state) {
  locateMe_ = state;
  locateMeButton_->setAttributedTitle(
      screens::glyph(kLocateMeGlyphs[static_cast<size_t>(state)], 20, Constants::COLOR_ANORAKK()), kControlStateNormal);
  sector_->setHidden(state != LocateMe::Heading);
}

void ORXLayeredMapViewController::removePositionFromMap() {
  std::vector<std::shared_ptr<KMAnnotation>> shown;
  for (const auto& annotation : mapView_->annotations())
    if (annotation->title() == kDotTitle || annotation->title() == kCircleTitle) shown.push_back(annotation);
  mapView_->removeAnnotations(shown);
}

void ORXLayeredMapViewController::showPositionOnMap(bool anyAccuracy) {
  removePositionFromMap();
  const Coordinate at = currentLocation_.coordinate();
  if (anyAccuracy || currentAccuracy_ > kCircleAccuracy) {
    auto circle = KMAnnotation::annotationWithMapView(mapView_, at, std::string(kCircleTitle));
    circle->setUserInfo(ORXMapAnnotationInfo::marker());
    circle->setClusteringEnabled(false);
    circle->setAnchorPoint({0.5, 0.5});
    circle->setLayer(std::dynamic_pointer_cast<KMMapLayer>(mapViewLayerForAnnotation(*mapView_, circle)));
    mapView_->addAnnotation(circle);
  }
  auto dot = KMAnnotation::annotationWithMapView(mapView_, at, std::string(kDotTitle));
  dot->setUserInfo(ORXMapAnnotationInfo::marker());
  dot->setAnnotationIcon(imageNamed(mappictures::kDot));
  dot->setAnchorPoint({0.5, 0.5});
  mapView_->addAnnotation(dot);
}

void ORXLayeredMapViewController::positionChanged(const Location& location) {
  currentAccuracy_ = location.horizontalAccuracy();
  currentVerticalAccuracy_ = location.verticalAccuracy();
  currentLocation_ = location;
  hasFix_ = true;
  if (!isInHeadingMode()) {
    showPositionOnMap(false);
  } else {
    moveMapInSectorMode_ = true;
    mapView_->setCenterCoordinate(location.coordinate(), false);
  }
  if (!mapIsUpdated_) {
    mapView_->setCenterCoordinate(location.coordinate(), false);
    mapIsUpdated_ = true;
  }
}

void ORXLayeredMapViewController::headingChanged(const Heading& heading) {
  const double radians = -heading.trueHeading * std::numbers::pi / 180;
  const AffineTransform turn = AffineTransform::rotation(radians);
  if (isInHeadingMode()) {
    mapView_->setTransform(turn);
    keepMarkersUpright(radians);
  }
  if (!compassNeedle_->isHidden()) compassNeedle_->setTransform(turn);
}

bool ORXLayeredMapViewController::fitMapForTurning(bool turning) {
  const Rect area = mapViewContainer_->bounds();
  Rect frame = area;
  if (turning) {
    const double side = std::ceil(std::hypot(area.width(), area.height()));
    frame = Rect(area.midX() - side / 2, area.midY() - side / 2, side, side);
  }
  // The frame of an unturned view; the turn is the caller's.
  const AffineTransform turn = mapView_->transform();
  mapView_->setTransform(AffineTransform());
  const bool resized = mapView_->frame().size != frame.size;
  if (resized) {
    // The map keeps its middle by a move (the size changes on both sides):
    // not one that ends heading mode.
    if (turning) moveMapInSectorMode_ = true;
    mapView_->setFrame(frame);
    // A new size brings its own lower zoom limit; the screen's stays.
    mapView_->setMinZoom(kMinZoom);
  }
  mapView_->setTransform(turn);
  return resized;
}

void ORXLayeredMapViewController::keepMarkersUpright(double radians) {
  mapView_->setAnnotationTransform(Transform3D::rotation(-radians, 0, 0, 1));
  Transaction::begin();
  Transaction::setDisableActions(true);
  for (const auto& annotation : mapView_->annotations())
    if (auto marker = std::dynamic_pointer_cast<KMMarker>(annotation->currentLayer()))
      marker->setTransform(mapView_->annotationTransform());
  Transaction::commit();
}

void ORXLayeredMapViewController::locationNotAllowed() {
  if (!selectedLocation_ && !selectedPoi_) mapView_->setCenterCoordinate(kRefusedPosition, false);
}

void ORXLayeredMapViewController::locateMe() {
  hidePanel();
  locationManager_->startUpdatingLocation();
  if (locateMe_ == LocateMe::Offered) {
    startUpdateHeading();
  } else if (!isInHeadingMode()) {
    mapView_->setCenterCoordinate(currentLocation_.coordinate(), true);
    // Offered once the map has heard of this move: the move itself must not
    // take the offer back.
    std::weak_ptr<ORXLayeredMapViewController> weak = selfPointer();
    DispatchQueue::main()->async([weak] {
      auto screen = weak.lock();
      if (screen) screen->apply(LocateMeEvent::Centred);
    });
  } else {
    stopUpdateHeading();
    mapView_->setCenterCoordinate(currentLocation_.coordinate(), true);
  }
}

void ORXLayeredMapViewController::startUpdateHeading() {
  apply(LocateMeEvent::HeadingStarted);
  removePositionFromMap();
  // Grown once the map's events already on their way have been heard: the
  // move that keeps its middle is then the next one, and heading mode stays.
  std::weak_ptr<ORXLayeredMapViewController> weak = selfPointer();
  DispatchQueue::main()->async([weak] {
    auto screen = weak.lock();
    if (screen && screen->isInHeadingMode()) screen->fitMapForTurning(true);
  });
}

void ORXLayeredMapViewController::stopUpdateHeading() {
  mapView_->setTransform(AffineTransform());
  keepMarkersUpright(0);
  // A finger still moving the map would see it jump: it gets its size back
  // when the move is over.
  if (!movingByUser_) fitMapForTurning(false);
  apply(LocateMeEvent::HeadingStopped);
  // Before any fix the position is the default one, where the user is not.
  if (hasFix_) showPositionOnMap(true);
}

void ORXLayeredMapViewController::resetUpdateHeadingAvailable() {
  // Back to normal. Its glyph stays the one saying location services were
  // off while locate-me has not been used since the screen loaded (the
  // screen's own zoom as it appears would take it away at once).
  apply(LocateMeEvent::OfferEnds);
}

void ORXLayeredMapViewController::showCompassAsTheFilterSays() {
  const bool compass = filterDialog_ && filterDialog_->isTypeEnabled(ORXFilterBit::kCompass);
  compassFrame_->setHidden(!compass);
  compassNeedle_->setHidden(!compass);
}

void ORXLayeredMapViewController::setupMapTileSource() {
  const bool summer = filterDialog_ && filterDialog_->isTypeEnabled(ORXFilterBit::kSummerTrails);
  const bool winter = filterDialog_ && filterDialog_->isTypeEnabled(ORXFilterBit::kWinterTrails);
  KMTileSourcePtr source;
  if (summer && winter) {
    source = onlineSummerAndWinterSource_;
  } else if (summer) {
    source = onlineSummerSource_;
  } else if (winter) {
    source = onlineWinterSource_;
  } else {
    source = onlineEmptySource_;
  }
  if (mapView_->tileSource() == source) return;
  mapView_->setTileSource(source);
  // A new source brings its own zoom limits; the screen's stay.
  mapView_->setMaxZoom(kMaxZoom);
  mapView_->setMinZoom(kMinZoom);
  mapView_->moveBy(Size{0, 0});
}

std::string ORXLayeredMapViewController::mapScaleString() const {
  // The map measures in projected metres, which the projection stretches by
  // 1 / cos(latitude): on the ground a bar in the middle of the map is shorter.
  // The bar is measured in points, so it reads the map's metres per point
  // (not per device pixel): the same text on every screen scale.
  const double ground = std::cos(mapView_->centerCoordinate().latitude * std::numbers::pi / 180);
  return scaleText(mapView_->metersPerPixel() * ground * kScaleBarPoints);
}

void ORXLayeredMapViewController::showFilterDialog() {
  if (filterDialog_) filterDialog_->open(nullptr);
}

void ORXLayeredMapViewController::dialogClosedWithAccept(ORXDialog&, bool) {
  followFilter();
  fullScreenButton_->setHidden(false);
}

void ORXLayeredMapViewController::followFilter() {
  const unsigned long flags = filterDialog_ ? filterDialog_->filterFlags() : 0;
  followedFlags_ = flags;
  setupMapTileSource();
  if (selectedPoi_ && isFilteredOut(*selectedPoi_, flags)) deselect();
  drawPathOnMap();
  drawMarkersOnMap();
  showCompassAsTheFilterSays();
}

void ORXLayeredMapViewController::deselect() {
  // The panel shows the selection while it shows an object (its "open" glyph).
  if (annotationView_->poi() == selectedPoi_ && !annotationView_->disclosureIcon()->isHidden()) hidePanel();
  selectedPoi_ = nullptr;
  // A trail on its way is not the selection's any more and is left out when it comes.
  selectedTrail_ = nullptr;
}

void ORXLayeredMapViewController::viewWillAppear(bool animated) {
  ORXViewController::viewWillAppear(animated);
  // Another map's filter dialog may have changed the switches meanwhile.
  if (filterDialog_ && filterDialog_->filterFlags() != followedFlags_) followFilter();
}

void ORXLayeredMapViewController::toggleFullScreen() {
  stopUpdateHeading();
  auto navigation = navigationController();
  if (!navigation) return;
  const bool entering = !navigation->isNavigationBarHidden();
  Rect top = topContainerView_->frame(), bottom = bottomContainerView_->frame();
  if (entering) {
    topFrame_ = top;
    bottomFrame_ = bottom;
    const double barHeight = navigation->navigationBar()->frame().size.height;
    Application::sharedApplication()->setStatusBarHidden(true);
    navigation->setNavigationBarHidden(true, false);
    bottom.origin.y += kTabBarHeight;
    top.origin.y -= barHeight;
  } else {
    top = topFrame_;
    bottom = bottomFrame_;
  }
  std::weak_ptr<ORXLayeredMapViewController> weak = selfPointer();
  View::animateWithDuration(
      kFullScreenDuration, 0, kViewAnimationOptionCurveEaseIn,
      [weak, top, bottom, entering] {
        auto screen = weak.lock();
        if (!screen) return;
        screen->bottomContainerView_->setFrame(bottom);
        screen->topContainerView_->setFrame(top);
        screen->fullScreenButton_->setAlpha(entering ? 1.0 : 0.0);
      },
      [weak, entering](bool) {
        auto screen = weak.lock();
        if (screen && !entering) screen->showBars();
      });
}

void ORXLayeredMapViewController::resetFullscreen() {
  auto navigation = navigationController();
  if (!navigation || !navigation->isNavigationBarHidden()) return;
  topContainerView_->setFrame(topFrame_);
  bottomContainerView_->setFrame(bottomFrame_);
  fullScreenButton_->setAlpha(0);
  showBars();
}

void ORXLayeredMapViewController::showBars() {
  Application::sharedApplication()->setStatusBarHidden(false);
  auto navigation = navigationController();
  if (!navigation) return;
  navigation->setNavigationBarHidden(false, false);
  navigation->navigationBar()->setAlpha(navigationBarAlpha());
}

void ORXLayeredMapViewController::prepareForSegue(StoryboardSegue& segue, const Value& sender) {
  resetFullscreen();
  ORXViewController::prepareForSegue(segue, sender);
  const auto destination = segue.destinationViewController();
  if (segue.identifier() == "showPOI") {
    if (auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(destination)) {
      page->setPoi(sender.as<ORXCoreObject>());
      page->setMapIsParent(true);
    }
  } else if (segue.identifier() == "showSearch") {
    if (auto search = std::dynamic_pointer_cast<ORXSearchViewController>(destination)) search->setSearchIsParent(true);
  }
}

void ORXLayeredMapViewController::openCoreSite() { performSegueWithIdentifier("showPOI", Value(selectedPoi_)); }

void ORXLayeredMapViewController::mapAnnotationViewClicked() { openCoreSite(); }

void ORXLayeredMapViewController::hidePanel() { annotationView_->hideAnimated(true); }

void ORXLayeredMapViewController::tapOnAnnotation(const AnnotationPtr& annotation, KMMapView&) {
  if (!annotation) return;
  mapView_->setCenterProjectedPoint(annotation->projectedLocation(), true);
  std::shared_ptr<ORXCoreObject> match;
  for (const auto& poi : POIs_)
    if (poi && poi->objectId() && poi->objectId() == annotation->title()) {
      match = poi;
      break;
    }
  if (match) {
    selectedPoi_ = match;
    drawMarkersOnMap();
    annotationView_->setPoi(selectedPoi_);
    annotationView_->showAnimated(true);
    if (ORXCategory::of(match->category()).isTrip()) fetchTrailDataForId(*match->objectId());
    selectedTrail_ = nullptr;
    drawPathOnMap();
  } else if (annotation->title() == kDotTitle) {
    annotationView_->setLocation(currentLocation_, currentAccuracy_, currentVerticalAccuracy_);
    annotationView_->showAnimated(true);
  } else {
    hidePanel();
  }
}

void ORXLayeredMapViewController::snapZoom() {
  const double zoom = mapView_->zoom();
  float snapped = 0;
  if (zoom > 11.98 && zoom < 12) {
    snapped = 12.1f;
  } else if (zoom > 12.98 && zoom < 13) {
    snapped = 13.1f;
  } else {
    return;
  }
  if (isInHeadingMode()) moveMapInSectorMode_ = true;
  mapView_->setZoom(snapped);
}

ORXLayeredMapViewController::~ORXLayeredMapViewController() {
  tileRequested_ = {};
  tileRetrieved_ = {};
  for (; tilesLoading_ > 0; --tilesLoading_) ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  // The handlers are cancelled without their delegate: what they still have
  // out is given back here.
  for (; requestsLoading_ > 0; --requestsLoading_) ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  if (trailDataHandler_) {
    trailDataHandler_->setDelegate({});
    trailDataHandler_->cancel();
  }
  if (mapDataHandler_) {
    mapDataHandler_->setDelegate({});
    mapDataHandler_->cancel();
  }
}

void ORXLayeredMapViewController::requestStarted() {
  ++requestsLoading_;
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
}

void ORXLayeredMapViewController::requestEnded() {
  if (requestsLoading_ > 0) --requestsLoading_;
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
}

void ORXLayeredMapViewController::fetchPoisForMapBBox() {
  if (!mapView_ || !mapDataHandler_) return;
  requestStarted();
  previousBbox_ = mapView_->latitudeLongitudeBoundingBox();
  mapDataHandler_->fetchObjectsForBoundingBoxNorth(previousBbox_.northEast.latitude, previousBbox_.northEast.longitude,
                                                   previousBbox_.southWest.latitude, previousBbox_.southWest.longitude);
}

bool ORXLayeredMapViewController::mapShowsPreviousBbox() const {
  if (!mapView_) return false;
  // Degrees of longitude in a point: the planet's width is 360 of them.
  const auto& projection = mapView_->projection() ? mapView_->projection() : KMProjection::webMercatorProjection();
  const double planetWidth = projection->planetBounds().size.width;
  const double tolerance = 1e-3 * 360 * mapView_->metersPerPixel() / planetWidth;
  if (!(tolerance > 0) || !std::isfinite(tolerance)) return mapView_->latitudeLongitudeBoundingBox() == previousBbox_;
  const KMLatLonBox box = mapView_->latitudeLongitudeBoundingBox();
  const auto near = [tolerance](double a, double b) { return std::fabs(a - b) <= tolerance; };
  return near(box.southWest.latitude, previousBbox_.southWest.latitude) &&
         near(box.southWest.longitude, previousBbox_.southWest.longitude) &&
         near(box.northEast.latitude, previousBbox_.northEast.latitude) &&
         near(box.northEast.longitude, previousBbox_.northEast.longitude);
}

void ORXLayeredMapViewController::mapHandlerReceivedData(ORXMapDatahandler&,
                                                         const ORXMapDatahandler::Objects& objects) {
  requestEnded();
  POIs_ = objects;
  // The map moved while the request ran: ask again for the area it shows
  // now, whichever side of the box changed.
  if (mapView_ && !mapShowsPreviousBbox()) fetchPoisForMapBBox();
  drawMarkersOnMap();
}

bool ORXLayeredMapViewController::shouldDrawPrimitive(long category, unsigned long filter) const {
  return isShownAtZoom(ORXCategory(category), filter, mapView_ ? mapView_->zoom() : kInitialZoom);
}

bool ORXLayeredMapViewController::isFilteredOut(const ORXCoreObject& poi, unsigned long filter) const {
  // The zoom does not filter: a cabin the map is too wide for stays selected.
  return !isShownAtZoom(ORXCategory::of(poi.category()), filter, std::numeric_limits<float>::infinity());
}

bool ORXLayeredMapViewController::isShownAtZoom(ORXCategory category, unsigned long filter, float zoom) const {
  if (alwaysShowCategory_ && category.number() == *alwaysShowCategory_) return true;
  // Cabins and places follow the switches, and show only closer in; trips
  // follow the word at every zoom.
  const auto switchedOn = [this](ORXFilterBit::Bit bit) { return filterDialog_ && filterDialog_->isTypeEnabled(bit); };
  switch (category.kind()) {
    case ORXCategory::Kind::Trip: return category.passes(filter);
    case ORXCategory::Kind::Cabin: return switchedOn(ORXFilterBit::kCabins) && zoom > 7;
    case ORXCategory::Kind::Place:
      // The place numbered 0 also passes by its bit in the word.
      if (category.number() == 0 && category.passes(filter)) return true;
      return switchedOn(ORXFilterBit::kOtherPlaces) && zoom > 9;
    case ORXCategory::Kind::None: return false;
  }
  return false;
}

void ORXLayeredMapViewController::drawMarkersOnMap() {
  if (!mapView_) return;
  // The markers of the last answer that this one repeats (the same object
  // with the same picture at the same place) stay as they are; the others
  // go and the new ones come, so an answer after a short move changes only
  // what changed. The selection's marker and frame are made afresh, so the
  // frame stays beneath its marker.
  const size_t before = poiAnnotationsOnMap_.size();
  // Keys that do not match the markers (never so far) reuse nothing.
  ReusableMarkers reusable(poiMarkerKeys_, poiMarkerKeys_.size() == before);
  // Which markers of the last answer stay, by their place in it.
  std::vector<char> kept(before, 0);
  std::vector<std::shared_ptr<KMAnnotation>> shown, added;
  std::vector<MarkerKey> keys;
  shown.reserve(POIs_.size());
  added.reserve(POIs_.size());
  keys.reserve(POIs_.size());
  std::unordered_map<std::string, ImagePtr> pictures;
  const unsigned long flags = filterDialog_ ? filterDialog_->filterFlags() : 0;
  // The selected name: the selected object's title, else the chosen place's
  // name. Every object of that title gets a frame (a trip in two segments, a
  // place listed twice).
  std::optional<std::string> selectedName;
  if (selectedPoi_) {
    selectedName = selectedPoi_->title();
  } else if (selectedLocation_) {
    selectedName = selectedLocation_->name();
  }
  const auto isSelected = [&selectedName](const ORXCoreObject& poi) {
    return selectedName && poi.title() == selectedName;
  };
  const auto add = [&](const std::shared_ptr<KMAnnotation>& annotation, MarkerKey key) {
    shown.push_back(annotation);
    added.push_back(annotation);
    keys.push_back(std::move(key));
  };
  for (const auto& poi : POIs_) {
    if (!poi || !shouldDrawPrimitive(poi->category().value_or(0), flags)) continue;
    const Coordinate at = poi->coordinates();
    const bool selected = isSelected(*poi);
    if (selected) {
      if (auto frame = imageNamed(mappictures::kFrame)) {
        auto annotation = KMAnnotation::annotationWithMapView(mapView_, at, std::string(kFrameTitle));
        annotation->setUserInfo(ORXMapAnnotationInfo::marker());
        annotation->setAnnotationIcon(frame);
        annotation->setAnchorPoint({0.5, 0.94});
        add(annotation, {});
      }
    }
    const std::string picture = poi->icon();
    MarkerKey key;
    if (!selected && poi->objectId()) {
      key = MarkerKey::of(*poi->objectId(), picture, at);
      if (const size_t same = reusable.take(key); same != ReusableMarkers::kNone) {
        kept[same] = 1;
        shown.push_back(poiAnnotationsOnMap_[same]);
        keys.push_back(std::move(key));
        continue;
      }
    }
    // A picture the bundle lacks: no marker (the lookup logs it). Each
    // picture is looked up once per answer.
    auto [picked, isNew] = pictures.try_emplace(picture);
    if (isNew) picked->second = imageNamed(picture);
    const ImagePtr& icon = picked->second;
    if (!icon) continue;
    auto annotation = KMAnnotation::annotationWithMapView(mapView_, at, poi->objectId());
    annotation->setUserInfo(ORXMapAnnotationInfo::marker());
    annotation->setAnnotationIcon(icon);
    annotation->setAnchorPoint({0.5, 1.0});
    add(annotation, std::move(key));
  }
  std::vector<std::shared_ptr<KMAnnotation>> gone;
  gone.reserve(before);
  for (size_t i = 0; i < before; ++i)
    if (!kept[i]) gone.push_back(poiAnnotationsOnMap_[i]);
  poiAnnotationsOnMap_ = std::move(shown);
  poiMarkerKeys_ = std::move(keys);
  // Out and in with one pass of the map's annotations.
  if (!gone.empty() || !added.empty()) mapView_->replaceAnnotations(gone, added);
}

void ORXLayeredMapViewController::fetchTrailDataForId(std::string_view objectId) {
  if (!trailDataHandler_) return;
  requestStarted();
  trailDataHandler_->fetchTrailDataForId(objectId);
}

void ORXLayeredMapViewController::trailHandlerReceivedTrail(ORXTrailDatahandler&,
                                                            const std::shared_ptr<TrailData>& trail) {
  requestEnded();
  // Only the trail of the object selected now: another may have been tapped
  // while this one was on its way.
  if (!trail || !selectedPoi_ || !selectedPoi_->objectId() || trail->objectId() != selectedPoi_->objectId()) return;
  selectedTrail_ = trail;
  drawPathOnMap();
}

void ORXLayeredMapViewController::trailHandlerConnectionError(ORXTrailDatahandler&, const ErrorPtr& error) {
  requestEnded();
  OrxError::showError(error);
}

void ORXLayeredMapViewController::trailHandlerParserError(ORXTrailDatahandler&, const std::string& error) {
  requestEnded();
  log("Trail data parser error: %@", error);
}

void ORXLayeredMapViewController::trailHandlerCanceled(ORXTrailDatahandler&) { requestEnded(); }

void ORXLayeredMapViewController::drawPathOnMap() {
  if (!mapView_) return;
  if (selectedTrailAnnotation_) mapView_->removeAnnotation(selectedTrailAnnotation_);
  if (!selectedTrail_) return;
  std::vector<Location> locations = selectedTrail_->locations();
  if (locations.empty()) return;
  std::vector<Coordinate> coordinates;
  coordinates.reserve(locations.size());
  for (const auto& location : locations) coordinates.push_back(location.coordinate());
  auto annotation = KMAnnotation::annotationWithMapView(mapView_, coordinates.front(), std::string(kPathTitle));
  annotation->setBoundingBoxFromLocations(coordinates);
  annotation->setUserInfo(ORXMapAnnotationInfo::path(std::move(locations)));
  selectedTrailAnnotation_ = annotation;
  mapView_->addAnnotation(annotation);
}

std::shared_ptr<KMMapLayer> ORXLayeredMapViewController::mapViewLayerForAnnotation(KMMapView&,
                                                                                   const AnnotationPtr& annotation) {
  const auto info = annotation ? annotation->userInfo().as<ORXMapAnnotationInfo>() : nullptr;
  if (!info) return nullptr;
  switch (info->kind()) {
    case ORXMapAnnotationInfo::Kind::Marker: {
      if (annotation->title() == kCircleTitle) {
        // The circle's layer goes when it leaves the screen; it comes back as it was.
        auto circle = std::dynamic_pointer_cast<KMCircle>(annotation->currentLayer());
        if (!circle) circle = KMCircle::create(mapView_, 2 * currentAccuracy_);
        circle->setLineColor(circleLineColor());
        circle->setFillColor(circleLineColor().withAlphaComponent(kCircleFillAlpha));
        circle->setLineWidthInPixels(2);
        circle->setRadiusInMeters(2 * currentAccuracy_);
        circle->setAnchorPoint({0.5, 0.5});
        return circle;
      }
      if (!annotation->annotationIcon()) return nullptr;
      return KMMarker::markerWithUIImage(annotation->annotationIcon(), annotation->anchorPoint());
    }
    case ORXMapAnnotationInfo::Kind::Path: {
      auto shape = KMShape::create(mapView_);
      shape->performBatchOperations([&info](KMShape& s) {
        for (const auto& location : info->locations()) s.addLineToCoordinate(location.coordinate());
      });
      shape->setLineWidth(2.0f);
      shape->setLineColor(Color::black());
      return shape;
    }
  }
  return nullptr;
}

void ORXLayeredMapViewController::mapHandlerConnectionError(ORXMapDatahandler&, const ErrorPtr& error) {
  requestEnded();
  OrxError::showError(error);
}

void ORXLayeredMapViewController::mapHandlerParserError(ORXMapDatahandler&, const std::string& error) {
  requestEnded();
  log("Map data parser error: %@", error);
}

void ORXLayeredMapViewController::mapHandlerCanceled(ORXMapDatahandler&) { requestEnded(); }

bool ORXLayeredMapViewController::implements(Callback callback) const {
  switch (callback) {
    case Callback::LayerForAnnotation:
    case Callback::SingleTapOnMap:
    case Callback::SingleTapTwoFingersOnMap:
    case Callback::DoubleTapOnMap:
    case Callback::BeforeMapZoom:
    case Callback::AfterMapZoom:
    case Callback::BeforeMapMove:
    case Callback::AfterMapMove:
    case Callback::TapOnAnnotation: return true;
    default: return false;
  }
}

void ORXLayeredMapViewController::keepHeadingModeOrEndOffer() {
  if (!isInHeadingMode()) {
    resetUpdateHeadingAvailable();
  } else {
    moveMapInSectorMode_ = true;
  }
}

void ORXLayeredMapViewController::singleTapOnMap(KMMapView&, Point) {
  hidePanel();
  if (!isInHeadingMode()) {
    resetUpdateHeadingAvailable();
  } else {
    stopUpdateHeading();
  }
}

void ORXLayeredMapViewController::singleTapTwoFingersOnMap(KMMapView&, Point) {
  hidePanel();
  keepHeadingModeOrEndOffer();
}

void ORXLayeredMapViewController::doubleTapOnMap(KMMapView&, Point) {
  hidePanel();
  keepHeadingModeOrEndOffer();
}

void ORXLayeredMapViewController::beforeMapZoom(KMMapView&, bool byUser) {
  if (byUser) hidePanel();
  keepHeadingModeOrEndOffer();
}

void ORXLayeredMapViewController::afterMapZoom(KMMapView&, bool) {
  snapZoom();
  fetchPoisForMapBBox();
  if (isInHeadingMode()) {
    // The screen's own move: heading mode stays.
    moveMapInSectorMode_ = true;
    mapView_->setCenterCoordinate(currentLocation_.coordinate(), false);
  }
  scaleLabel_->setText(mapScaleString());
}

void ORXLayeredMapViewController::beforeMapMove(KMMapView&, bool byUser) {
  movingByUser_ = byUser;
  if (byUser) hidePanel();
  fetchPoisForMapBBox();
  if (moveMapInSectorMode_) return;
  if (isInHeadingMode()) {
    stopUpdateHeading();
  } else if (locateMe_ == LocateMe::Offered) {
    resetUpdateHeadingAvailable();
  }
}

void ORXLayeredMapViewController::afterMapMove(KMMapView&, bool) {
  moveMapInSectorMode_ = false;
  movingByUser_ = false;
  // Out of heading mode by this move: the map's own size again, a move that asks for its area.
  if (!isInHeadingMode() && fitMapForTurning(false)) return;
  // A glide or an animated move may go on after the last answer came (the
  // answer then matched the box it was asked for): the area it ends on is
  // asked for, unless it is the one asked for last.
  if (mapView_ && !mapShowsPreviousBbox()) fetchPoisForMapBBox();
}

void ORXLayeredMapViewController::didReceiveMemoryWarning() {
  if (trailDataHandler_) trailDataHandler_->cancel();
  if (mapDataHandler_) mapDataHandler_->cancel();
  if (mapView_) {
    mapView_->removeAllCachedImages();
    mapView_->removeAllAnnotations();
    poiAnnotationsOnMap_.clear();
    poiMarkerKeys_.clear();
  }
  ORXViewController::didReceiveMemoryWarning();
}
