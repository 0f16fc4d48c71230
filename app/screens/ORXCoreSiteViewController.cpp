/*
 * Shows one object's page, from the service or from its saved copy, and runs the actions around
 * it. viewDidLoad wires the views and picks the source, so setPoi and setLocalFilePath must come
 * before it. The object's "downloaded" value links saving to the button: toggleFavorite asks the
 * repository for a change, an observer active while the page is on screen hears it, and
 * updateDownloadButton turns it into a glyph and a spin. A tapped link goes through linkedObjectId
 * to mapDatahandler_, whose answer returns as a segue to another page of this class.
 */
#include "app/screens/ORXCoreSiteViewController.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "app/ORXAppDelegate.h"
#include "app/screens/ORXCoreSiteActionViewController.h"
#include "app/screens/ORXMenuViewController.h"
#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "guide/OrxError.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "http/Reachability/Reachability.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/net/URLCache.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/text/StringEncoding.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ActivityViewController.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Storyboard.h"

using namespace platform;

ClassInfo& ORXCoreSiteViewController::staticClassInfo() {
  static ClassInfo info("ORXCoreSiteViewController", &ORXViewController::staticClassInfo());
  return info;
}

namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, which the bytes of non-ASCII letters become where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isReachable() {
  auto internet = Reachability::reachabilityForInternetConnection();
  // A missing Reachability object counts as no network.
  return internet && internet->isReachable();
}

// The saved page as text; nothing when it is missing, unreadable, empty (or
// blank) or not UTF-8.
std::optional<std::string> savedPage(const std::string& path) {
  auto data = FileManager::contentsOfFile(path);
  if (!data) return std::nullopt;
  // The size is given explicitly, so a zero byte in the file does not cut the text short.
  std::string text(reinterpret_cast<const char*>(data->bytes()), data->size());
  if (!isValidUTF8(text)) return std::nullopt;
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return text;
}

std::shared_ptr<Button> glyphButton(const Rect& frame) {
  auto button = std::make_shared<Button>(ButtonType::Custom, frame);
  return button;
}

}  // namespace

std::optional<std::string> ORXCoreSiteViewController::linkedObjectId(std::string_view url) {
  // Lowering works byte by byte and keeps the length, so positions found in the copy also fit the
  // original, from which the id is cut with its case unchanged.
  const std::string lower = lowercase(url);
  const size_t app = lower.find("/app");
  const size_t tur = lower.find("/tur/");
  const size_t hytte = lower.find("/hytte/");
  if (app == std::string::npos || (tur == std::string::npos && hytte == std::string::npos)) return std::nullopt;
  // 5 and 7 are the lengths of "/tur/" and "/hytte/". In "/tur/fin-tur-123/app" the id starts at 5
  // and "/app" is at 16, which gives "fin-tur-123"; the last dash then leaves "123".
  const size_t start = tur != std::string::npos ? tur + 5 : hytte + 7;
  // In "/app/tur/12" app is 0 and start is 9. Without this test the unsigned difference below
  // would wrap to a huge length and the id would run to the end of the address.
  if (app < start) return std::nullopt;
  std::string id(url.substr(start, app - start));
  if (const size_t dash = id.rfind('-'); dash != std::string::npos) id = id.substr(dash + 1);
  // "/tur/12/kart/app" would give "12/kart", and "/tur/navn-/app" an empty id; both are refused,
  // and the link is then opened outside.
  if (id.empty() || id.find_first_of("/%") != std::string::npos) return std::nullopt;
  return id;
}

ORXCoreSiteViewController::ORXCoreSiteViewController() = default;

ORXCoreSiteViewController::~ORXCoreSiteViewController() {
  stopObserving();
  // A fetch may still be under way when the page goes away; with the delegate cleared, its answer
  // is no longer sent here. The handler is null when the view was never loaded.
  if (mapDatahandler_) mapDatahandler_->setDelegate({});
  screens::releaseWebView(webView_);
}

// The storyboard's layout: the page over the whole view, the three buttons in a row at the bottom.
void ORXCoreSiteViewController::loadView() {
  const Rect screen = Screen::mainScreen().bounds();
  setView(std::make_shared<View>(screen));
  view()->setBackgroundColor(Color::white());
  webView_ = screens::addWebView(*view(), screen);
  const double bottom = screen.size.height - 44;
  const double third = screen.size.width / 3;
  commentsButton_ = glyphButton(Rect(0, bottom, third, 44));
  // Centred in the middle third: on a width of 320 it runs from 138 to 182, while the buttons
  // beside it fill their whole thirds.
  downloadButton_ = glyphButton(Rect(third + third / 2 - 22, bottom, 44, 44));
  shareButton_ = glyphButton(Rect(2 * third, bottom, third, 44));
  segueButton_ = glyphButton(Rect(0, 0, 1, 1));
  for (const auto& button : {commentsButton_, downloadButton_, shareButton_, segueButton_}) {
    // A flexible top margin keeps the row at the bottom edge when the height of the view changes.
    button->setAutoresizingMask(kAutoresizingFlexibleTopMargin);
    view()->addSubview(button);
  }
  activityIndicator_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
  activityIndicator_->setCenter(Point{screen.size.width / 2, screen.size.height / 2});
  activityIndicator_->setHidesWhenStopped(true);
  view()->addSubview(activityIndicator_);
  // Left blank here; viewDidLoad gives the first right-hand item its glyph and its target.
  auto mapItem = std::make_shared<BarButtonItem>("", BarButtonItemStyle::Plain);
  navigationItem().setRightBarButtonItems({mapItem});
}

void ORXCoreSiteViewController::viewDidLoad() {
  // 1.
  ORXViewController::viewDidLoad();
  ORXAppDelegate::resetNetworkActivityIndicator();
  auto self = std::static_pointer_cast<ORXCoreSiteViewController>(shared_from_this());
  // 2.
  auto scroll = webView_->scrollView();
  EdgeInsets inset = scroll->contentInset();
  // The web view covers the whole screen, so the insets let the start and end of the page scroll
  // clear of the bars. The 50 at the bottom is the 44 of the button row plus 6.
  inset.top = 64;
  inset.bottom = 50;
  scroll->setContentInset(inset);
  scroll->setDelegate(std::static_pointer_cast<ScrollViewDelegate>(self));
  scroll->panGestureRecognizer()->setDelegate(std::static_pointer_cast<GestureRecognizerDelegate>(self));
  webView_->setDelegate(std::static_pointer_cast<WebViewDelegate>(self));
  // Hidden until webViewDidFinishLoad or webViewDidFailLoadWithError shows it again, so a
  // half-loaded page is not seen.
  webView_->setHidden(true);
  webView_->setScalesPageToFit(false);
  webView_->setMultipleTouchEnabled(false);
  segueButton_->setHidden(true);
  commentsButton_->addTarget(self, &ORXCoreSiteViewController::showComments, kControlEventTouchUpInside);
  downloadButton_->addTarget(self, &ORXCoreSiteViewController::toggleFavorite, kControlEventTouchUpInside);
  shareButton_->addTarget(self, &ORXCoreSiteViewController::share, kControlEventTouchUpInside);
  // 3.
  setTrackingName(std::string(kTrackingName));
  navigationItem().setTitle(poi_ ? poi_->title().value_or("") : "");
  // 4.
  mapDatahandler_ = std::make_shared<ORXMapDatahandler>();
  mapDatahandler_->setDelegate(std::static_pointer_cast<ORXMapDatahandlerDelegate>(self));
  databaseRepository_ = ORXAppDelegate::globalDatabaseRepository();
  // 5.
  if (const auto& items = navigationItem().rightBarButtonItems(); !items.empty()) {
    items.front()->setTitle(IconFont::character(kMapGlyph));
    items.front()->setTitleTextAttributes({.font = IconFont::font(kGlyphSize)}, kControlStateNormal);
    items.front()->setTarget(self, &ORXCoreSiteViewController::showMap);
  }
  const Color color = Constants::COLOR_ANORAKK();
  commentsButton_->setAttributedTitle(screens::glyph(kCommentsGlyph, kGlyphSize, color), kControlStateNormal);
  // downloadGlyph_ starts at 0, so this first call gets past the equality test in setDownloadGlyph
  // and really sets the title.
  setDownloadGlyph(kNotSavedGlyph);
  shareButton_->setAttributedTitle(screens::glyph(kShareGlyph, kGlyphSize, color), kControlStateNormal);
  // 6.
  if (!poi_) return;
  if (localFilePath_) {
    const std::string id = poi_->objectId().value_or("");
    const std::string path = Sandbox::documentsDirectory() + "/" + id;
    // The id becomes part of a file path, so it is checked before any file is read. An id that is
    // turned down takes the same way as a copy that cannot be read.
    const std::optional<std::string> text = ZeRadedediRodovodoro::isValidObjectId(id) ? savedPage(path) : std::nullopt;
    if (text) {
      webView_->loadHTMLString(*text, std::nullopt);
      return;
    }
    // The saved copy cannot be read: the page from the service, saved
    // again, when it can be had; else the user is told.
    log("The saved page of %@ cannot be read", id);
    // Set before the request below, so that if this load fails as well,
    // webViewDidFailLoadWithError reports the unreadable copy and not the missing contact.
    savedPageUnreadable_ = true;
    if (!poi_->url() || !isReachable()) {
      webView_->loadHTMLString(std::string_view(), std::nullopt);
      screens::showAlert(screens::kSavedPageUnreadable);
      return;
    }
    // Asks for the copy to be saved again; the code then goes on to load the page from the service
    // without waiting for the result.
    if (databaseRepository_) databaseRepository_->refreshObjects({poi_});
  }
  auto cache = URLCache::sharedURLCache();
  // The cache is shared by the whole process, so these limits (4 MiB in memory, 512 KiB on disk)
  // hold beyond this page.
  cache->setMemoryCapacity(kCacheMemoryCapacity);
  cache->setDiskCapacity(kCacheDiskCapacity);
  if (auto url = Constants::coreSiteUrl(poi_->url().value_or("")))
    webView_->loadRequest(URLRequest(*url, URLRequestCachePolicy::ReturnCacheDataElseLoad, kTimeout));
}

void ORXCoreSiteViewController::viewWillAppear(bool animated) {
  ORXViewController::viewWillAppear(animated);
  if (menu()) menu()->setDragMarginSize(kMenuDragMargin);
}

void ORXCoreSiteViewController::viewDidAppear(bool animated) {
  ORXViewController::viewDidAppear(animated);
  // Observing starts before the state is read, which leaves no gap: an earlier change is picked up
  // by the update below, a later one by the observer.
  startObserving();
  updateDownloadButton();
}

void ORXCoreSiteViewController::viewDidDisappear(bool animated) {
  ORXViewController::viewDidDisappear(animated);
  // While the page is off screen, a finished download raises no alert from it and does not touch
  // the button; viewDidAppear brings both up to date again.
  stopObserving();
  stopSpinning();
}

void ORXCoreSiteViewController::prepareForSegue(StoryboardSegue& segue, const Value& sender) {
  ORXViewController::prepareForSegue(segue, sender);
  const std::string& identifier = segue.identifier();
  if (identifier == "showActions") {
    // The comments screen sits inside a navigation controller, so the segue's destination is the
    // container and the screen itself has to be taken out of it. It needs the object before its
    // view loads.
    auto navigation = std::dynamic_pointer_cast<NavigationController>(segue.destinationViewController());
    if (!navigation) return;
    if (auto comments = std::dynamic_pointer_cast<ORXCoreSiteActionViewController>(navigation->visibleViewController()))
      comments->setPoi(poi_);
  } else if (identifier == "showPOI") {
    auto page = std::dynamic_pointer_cast<ORXCoreSiteViewController>(segue.destinationViewController());
    // The sender is the fetched object that mapHandlerReceivedData wrapped in a Value.
    if (page) page->setPoi(sender.as<ORXCoreObject>());
  } else if (identifier == "showMap") {
    // The page's object, drawn on the map whatever the filter says.
    auto map = std::dynamic_pointer_cast<ORXMapTarget>(segue.destinationViewController());
    if (!map) return;
    map->setSelectedPoi(poi_);
    map->setAlwaysShowCategory(poi_ ? poi_->category() : std::nullopt);
  }
}

// --- Buttons

void ORXCoreSiteViewController::showComments() { performSegueWithIdentifier("showActions", Value()); }

void ORXCoreSiteViewController::showMap() { performSegueWithIdentifier("showMap", Value()); }

void ORXCoreSiteViewController::share() {
  if (!poi_) return;
  std::vector<ActivityItem> items{poi_->title().value_or("")};
  // The link is built even when the object has no URL, then from an empty string; the second test
  // keeps such a link out, and only the title is shared.
  if (auto url = Constants::coreShareUrl(poi_->url().value_or("")); url && poi_->url()) items.emplace_back(*url);
  presentViewController(std::make_shared<ActivityViewController>(std::move(items)), true);
}

void ORXCoreSiteViewController::toggleFavorite() {
  if (!poi_ || !databaseRepository_) return;
  // Taps during a running download are ignored, so it is neither started twice nor deleted
  // halfway.
  if (poi_->downloaded() == ORXCoreObject::kDownloadRunning) return;
  // What the repository holds, not the object's "downloaded" value, decides between deleting and
  // saving.
  if (databaseRepository_->containsObjectWithId(poi_->objectId().value_or(""))) {
    // With a network the page can be fetched again, so it is deleted at once; without one it could
    // not be had back, so the user is asked first.
    if (isReachable()) {
      if (!databaseRepository_->deleteObject(poi_)) screens::showAlert(screens::kCannotDelete);
    } else {
      showConfirmAlert();
    }
    return;
  }
  // The return value only decides whether an alert is shown. The button changes through the
  // observed "downloaded" value.
  if (!databaseRepository_->downloadObject(poi_)) screens::showAlert(screens::kCannotSave);
}

void ORXCoreSiteViewController::showConfirmAlert() {
  // The alert is kept so that alertViewClickedButtonAtIndex can tell it from others. It has no
  // separate cancel button, so "Ja" is index 0 and "Nei" index 1.
  confirmAlert_ =
      std::make_shared<AlertView>("Slette nedlasting", "Vil du virkelig slette denne siden fra dine nedlastinger?",
                                  std::static_pointer_cast<AlertViewDelegate>(
                                      std::static_pointer_cast<ORXCoreSiteViewController>(shared_from_this())),
                                  std::nullopt, std::vector<std::string>{"Ja", "Nei"});
  confirmAlert_->show();
}

void ORXCoreSiteViewController::alertViewClickedButtonAtIndex(const std::shared_ptr<AlertView>& alertView,
                                                              long buttonIndex) {
  if (alertView != confirmAlert_) return;
  confirmAlert_ = nullptr;
  // Only "Ja" deletes. The repository and the object are checked again, since this runs some time
  // after the question was asked.
  if (buttonIndex == 0 && databaseRepository_ && poi_ && !databaseRepository_->deleteObject(poi_))
    screens::showAlert(screens::kCannotDelete);
}

// --- Download state

void ORXCoreSiteViewController::setDownloadGlyph(char32_t glyph) {
  // The state is set again on every appearance; the button is only laid out anew when it changes.
  if (glyph == downloadGlyph_) return;
  downloadGlyph_ = glyph;
  downloadButton_->setAttributedTitle(screens::glyph(glyph, kGlyphSize, Constants::COLOR_ANORAKK()),
                                      kControlStateNormal);
}

void ORXCoreSiteViewController::updateDownloadButton() {
  // A page without an object shows the same button as an object that is not saved.
  const int state = poi_ ? poi_->downloaded() : ORXCoreObject::kNotDownloaded;
  switch (state) {
    case ORXCoreObject::kDownloadRunning:
      setDownloadGlyph(kDownloadingGlyph);
      startSpinning();
      break;
    case ORXCoreObject::kNotDownloaded:
      setDownloadGlyph(kNotSavedGlyph);
      stopSpinning();
      break;
    case ORXCoreObject::kDownloaded:
      setDownloadGlyph(kSavedGlyph);
      stopSpinning();
      break;
    // Another value is only logged; the glyph and the spin stay as they were.
    default: log("download result: %@", state);
  }
}

void ORXCoreSiteViewController::startObserving() {
  // viewDidAppear runs on each return to the page, so the flag keeps a second observer, and with
  // it a second alert, from being registered.
  if (isObserving_ || !poi_) return;
  // The page owns the object and the object's observers hold this function, so a strong pointer
  // here would make a cycle that keeps both alive.
  std::weak_ptr<ORXCoreSiteViewController> weak =
      std::static_pointer_cast<ORXCoreSiteViewController>(shared_from_this());
  downloadedToken_ = poi_->observers().observe("downloaded", [weak](const PropertyChange&) {
    auto page = weak.lock();
    if (!page) return;
    page->updateDownloadButton();
    // The observer hears each change of the value, but only the change to downloaded is announced.
    if (page->poi_->downloaded() != ORXCoreObject::kDownloaded) return;
    std::make_shared<AlertView>("Siden er lastet ned", "Denne siden er nå tilgjengelig under \"Nedlastinger\".",
                                std::weak_ptr<AlertViewDelegate>(), "OK")
        ->show();
  });
  isObserving_ = true;
}

void ORXCoreSiteViewController::stopObserving() {
  // Both viewDidDisappear and the destructor come here; the second call finds the flag cleared and
  // does nothing.
  if (!isObserving_) return;
  downloadedToken_.remove();
  isObserving_ = false;
}

void ORXCoreSiteViewController::startSpinning() {
  // Called whenever the state is found to be running, so the flag keeps a second spin from being
  // started on top of the first.
  if (isAnimating_) return;
  isAnimating_ = true;
  std::weak_ptr<ORXCoreSiteViewController> weak =
      std::static_pointer_cast<ORXCoreSiteViewController>(shared_from_this());
  screens::spin(
      downloadButton_,
      [weak]() -> std::optional<bool> {
        // This function tells the spin how to go on: nothing once the page is gone, otherwise
        // whether isAnimating_ is still set. stopSpinning therefore only has to clear the flag.
        auto page = weak.lock();
        if (!page) return std::nullopt;
        return page->isAnimating_;
      },
      kViewAnimationOptionCurveEaseIn);
}

void ORXCoreSiteViewController::stopSpinning() { isAnimating_ = false; }

// --- Activity

void ORXCoreSiteViewController::startActivityIndicators() {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  activityIndicator_->setHidden(false);
  activityIndicator_->startAnimating();
}

void ORXCoreSiteViewController::stopActivityIndicators() {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  activityIndicator_->stopAnimating();
  activityIndicator_->setHidden(true);
}

// --- Web view

bool ORXCoreSiteViewController::webViewShouldStartLoadWithRequest(WebView&, const URLRequest& request,
                                                                  WebViewNavigationType navigationType) {
  // The page's own loads, such as those started in viewDidLoad, are not link clicks and must pass,
  // or nothing would be shown.
  if (navigationType != WebViewNavigationType::LinkClicked) return true;
  const std::string& address = request.url().absoluteString();
  if (auto id = linkedObjectId(address)) {
    // The indicators run until one of the mapHandler callbacks stops them. Returning false below
    // keeps the present page in the web view, since the linked object opens on a page of its own.
    startActivityIndicators();
    mapDatahandler_->fetchObjectForId(*id);
    return false;
  }
  Application::sharedApplication()->openURL(address);
  return false;
}

void ORXCoreSiteViewController::webViewDidStartLoad(WebView&) { startActivityIndicators(); }

void ORXCoreSiteViewController::webViewDidFinishLoad(WebView&) {
  stopActivityIndicators();
  webView_->setHidden(false);
}

void ORXCoreSiteViewController::webViewDidFailLoadWithError(WebView&, const ErrorPtr&) {
  stopActivityIndicators();
  webView_->setHidden(false);
  // Tested before the network, so the message about the saved copy wins even when contact is
  // missing as well.
  if (savedPageUnreadable_) {
    screens::showAlert(screens::kSavedPageUnreadable);
    return;
  }
  // A failure with the network up gives no message, nor does one on a page marked as opened from
  // the downloads.
  if (isReachable() || downloadsIsParent_) return;
  screens::showNoContactAlert();
}

void ORXCoreSiteViewController::scrollViewDidScroll(ScrollView& scrollView) {
  // This page took over as the scroll view's delegate, so both the web view and the base class get
  // the event from here.
  if (webView_) webView_->scrollViewDidScroll(scrollView);
  ORXViewController::scrollViewDidScroll(scrollView);
}

// --- Gestures

bool ORXCoreSiteViewController::gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(
    GestureRecognizer&, GestureRecognizer&) {
  return true;
}

// --- The linked object

void ORXCoreSiteViewController::mapHandlerReceivedData(ORXMapDatahandler&,
                                                       const std::vector<std::shared_ptr<ORXCoreObject>>& objects) {
  // Stopped before the test for an empty answer, so the indicators end in that case too.
  stopActivityIndicators();
  if (objects.empty()) return;
  std::weak_ptr<ORXCoreSiteViewController> weak =
      std::static_pointer_cast<ORXCoreSiteViewController>(shared_from_this());
  // The segue is queued on the main queue and so runs after this callback has returned. The page
  // may be gone by then, hence the weak pointer; the object is held by the queued function itself.
  DispatchQueue::main()->async([weak, object = objects.front()] {
    if (auto page = weak.lock()) page->performSegueWithIdentifier("showPOI", Value(object));
  });
}

void ORXCoreSiteViewController::mapHandlerConnectionError(ORXMapDatahandler&, const ErrorPtr& error) {
  stopActivityIndicators();
  OrxError::showError(error);
}

void ORXCoreSiteViewController::mapHandlerParserError(ORXMapDatahandler&, const std::string&) {
  stopActivityIndicators();
}

void ORXCoreSiteViewController::mapHandlerCanceled(ORXMapDatahandler&) { stopActivityIndicators(); }
