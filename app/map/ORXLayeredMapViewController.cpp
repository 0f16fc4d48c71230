#include "app/map/ORXLayeredMapViewController.h"

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/storyboard/ORXStoryboard.h"
#include "guide/Constants.h"
#include "guide/OrxError.h"
#include "map/KMConfiguration.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Storyboard.h"

using namespace platform;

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

  compassFrame_ = std::make_shared<ImageView>(Rect(width - 60, kBarHeight + 10, 50, 50), nullptr);
  compassNeedle_ = std::make_shared<ImageView>(compassFrame_->frame(), nullptr);
  sector_ = std::make_shared<ImageView>(Rect(width / 2 - 50, height / 2 - 100, 100, 100), nullptr);
  for (const auto& image : {compassFrame_, compassNeedle_, sector_}) view()->addSubview(image);

  fullScreenButton_ =
      std::make_shared<Button>(ButtonType::Custom, Rect(width - kButtonSide - 6, 26, kButtonSide, kButtonSide));
  fullScreenButton_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
  view()->addSubview(fullScreenButton_);
}

void ORXLayeredMapViewController::viewDidLoad() {
  // 1.
  ORXViewController::viewDidLoad();
  ORXAppDelegate::resetNetworkActivityIndicator();
  setTrackingName(std::string(kTrackingName));
  setNavigationBarAlpha(kNavigationBarAlpha);
  setAreGesturesDisabled(true);

  // 2. The scene's own item, then the filter, then full screen in front.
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

  // 3.
  filterDialog_ = std::dynamic_pointer_cast<ORXFilterDialog>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXStoryboard::kFilterDialogScene));
  if (filterDialog_) {
    filterDialog_->setDelegate(std::static_pointer_cast<ORXDialogDelegate>(self));
    filterDialog_->setShowMapSettings(true);
  }

  // 5.
  fullScreenButton_->setAttributedTitle(
      AttributedString(IconFont::character(kLeaveFullScreenGlyph),
                       {.font = IconFont::font(20), .color = Constants::COLOR_ANORAKK()}),
      kControlStateNormal);
  fullScreenButton_->setAlpha(0);
  fullScreenButton_->addTarget(self, &ORXLayeredMapViewController::toggleFullScreen, kControlEventTouchUpInside);

  // 7.
  mapDataHandler_ = std::make_shared<ORXMapDatahandler>();
  mapDataHandler_->setDelegate(std::static_pointer_cast<ORXMapDatahandlerDelegate>(self));

  // 8. Every tile request carries the guide's user agent.
  if (auto agent = UserDefaults::standardUserDefaults()->stringForKey("UserAgent"))
    KMConfiguration::sharedInstance()->setUserAgent(*agent);

  // 9, 10.
  onlineEmptySource_ = std::make_shared<MapSourceEmpty>();
  onlineSummerSource_ = std::make_shared<MapSourceSummer>();
  onlineWinterSource_ = std::make_shared<MapSourceWinter>();
  onlineSummerAndWinterSource_ = std::make_shared<MapSourceSummerAndWinter>();
  currentLocation_ = Location(kDefaultPosition);

  // 11.
  mapView_ = KMMapView::create(view()->bounds(), onlineSummerAndWinterSource_, cordsForCurrentLocation(), kInitialZoom,
                               kMaxZoom, kMinZoom, nullptr);
  mapView_->setDelegate(std::static_pointer_cast<KMMapViewDelegate>(self));
  mapView_->setHideAttribution(true);
  mapView_->setShowLogoBug(false);
  mapViewContainer_->addSubview(mapView_);
  mapViewContainer_->sendSubviewToBack(mapView_);

  // 12. The network indicator shows while tiles load.
  tileRequested_ = NotificationCenter::defaultCenter().addObserver("KMTileRequested", Value(), [](const Notification&) {
    ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  });
  tileRetrieved_ = NotificationCenter::defaultCenter().addObserver("KMTileRetrieved", Value(), [](const Notification&) {
    ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  });

  // 13, 14.
  setupMapTileSource();
  fullScreenButton_->setHidden(false);
  sector_->setHidden(true);
  showCompassAsTheFilterSays();
}

void ORXLayeredMapViewController::viewDidAppear(bool animated) {
  ORXViewController::viewDidAppear(animated);
  mapView_->setMaxZoom(kMaxZoom);
  mapView_->setMinZoom(kMinZoom);
  mapView_->setZoom(kInitialZoom);
  scaleLabel_->setText(mapScaleString());
}

void ORXLayeredMapViewController::showCompassAsTheFilterSays() {
  const bool compass = filterDialog_ && filterDialog_->isTypeEnabled(kCompassBit);
  compassFrame_->setHidden(!compass);
  compassNeedle_->setHidden(!compass);
}

void ORXLayeredMapViewController::setupMapTileSource() {
  const bool summer = filterDialog_ && filterDialog_->isTypeEnabled(kSummerTrailsBit);
  const bool winter = filterDialog_ && filterDialog_->isTypeEnabled(kWinterTrailsBit);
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
  mapView_->moveBy(Size{0, 0});
}

std::string ORXLayeredMapViewController::mapScaleString() const {
  return scaleText(mapView_->scaledMetersPerPixel() * kScaleBarPoints);
}

void ORXLayeredMapViewController::showFilterDialog() {
  if (filterDialog_) filterDialog_->open(nullptr);
}

void ORXLayeredMapViewController::dialogClosedWithAccept(ORXDialog&, bool) {
  setupMapTileSource();
  showCompassAsTheFilterSays();
  fullScreenButton_->setHidden(false);
}

void ORXLayeredMapViewController::toggleFullScreen() {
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
}

ORXLayeredMapViewController::~ORXLayeredMapViewController() {
  if (mapDataHandler_) {
    mapDataHandler_->setDelegate({});
    mapDataHandler_->cancel();
  }
}

void ORXLayeredMapViewController::fetchPoisForMapBBox() {
  if (!mapView_ || !mapDataHandler_) return;
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  previousBbox_ = mapView_->latitudeLongitudeBoundingBox();
  mapDataHandler_->fetchObjectsForBoundingBoxNorth(previousBbox_.northEast.latitude, previousBbox_.northEast.longitude,
                                                   previousBbox_.southWest.latitude, previousBbox_.southWest.longitude);
}

void ORXLayeredMapViewController::mapHandlerReceivedData(ORXMapDatahandler&,
                                                         const ORXMapDatahandler::Objects& objects) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  POIs_ = objects;
  // The map moved while the request ran: ask again for the area it shows
  // now, whichever side of the box changed.
  if (mapView_ && mapView_->latitudeLongitudeBoundingBox() != previousBbox_) fetchPoisForMapBBox();
}

void ORXLayeredMapViewController::mapHandlerConnectionError(ORXMapDatahandler&, const ErrorPtr& error) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  OrxError::showError(error);
}

void ORXLayeredMapViewController::mapHandlerParserError(ORXMapDatahandler&, const std::string& error) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  log("Map data parser error: %@", error);
}

void ORXLayeredMapViewController::mapHandlerCanceled(ORXMapDatahandler&) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
}

bool ORXLayeredMapViewController::implements(Callback callback) const {
  return callback == Callback::BeforeMapMove || callback == Callback::AfterMapZoom;
}

void ORXLayeredMapViewController::beforeMapMove(KMMapView&, bool) { fetchPoisForMapBBox(); }

void ORXLayeredMapViewController::afterMapZoom(KMMapView&, bool) {
  fetchPoisForMapBBox();
  scaleLabel_->setText(mapScaleString());
}

void ORXLayeredMapViewController::didReceiveMemoryWarning() {
  if (mapDataHandler_) mapDataHandler_->cancel();
  if (mapView_) {
    mapView_->removeAllCachedImages();
    mapView_->removeAllAnnotations();
  }
  ORXViewController::didReceiveMemoryWarning();
}
