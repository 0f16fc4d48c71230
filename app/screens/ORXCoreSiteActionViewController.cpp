/*
 * Shows an object's comment page in a web view and loads it afresh once a sign-in within that page
 * is complete. loadView builds the views, viewDidLoad connects the delegates and sends the first
 * request, and from then on the web view's callbacks drive the screen. setPoi has to be called
 * before the view loads, because viewDidLoad asks for the page once and only a finished sign-in
 * asks again.
 */
#include "app/screens/ORXCoreSiteActionViewController.h"

#include <string>

#include "app/ORXAppDelegate.h"
#include "app/screens/ScreenText.h"
#include "app/shell/ORXBaseScreen.h"
#include "guide/Constants.h"
#include "platform/ui/views/Screen.h"

using namespace platform;

ClassInfo& ORXCoreSiteActionViewController::staticClassInfo() {
  static ClassInfo info("ORXCoreSiteActionViewController", &ANLTrackedViewController::staticClassInfo());
  return info;
}

bool ORXCoreSiteActionViewController::isSignInCompletion(std::string_view address, std::string_view commentHost) {
  for (std::string_view path : kCompletionPaths) {
    // Host and path are joined before the search, so they must stand side by side in the address;
    // what comes before the host or after the path, such as a query, does not matter.
    if (address.find(std::string(commentHost) + std::string(path)) != std::string_view::npos) return true;
  }
  return false;
}

ORXCoreSiteActionViewController::~ORXCoreSiteActionViewController() { screens::releaseWebView(webView_); }

void ORXCoreSiteActionViewController::loadView() {
  const Rect screen = Screen::mainScreen().bounds();
  setView(std::make_shared<View>(screen));
  view()->setBackgroundColor(Color::white());
  // On a screen of 320 by 568 the web view gets 504 points of height, starting at 64.
  webView_ = screens::addWebView(*view(), Rect(0, kBarBottom, screen.size.width, screen.size.height - kBarBottom));
  cancelButton_ = std::make_shared<BarButtonItem>("Lukk", BarButtonItemStyle::Plain);
  navigationItem().setLeftBarButtonItem(cancelButton_);
}

void ORXCoreSiteActionViewController::viewDidLoad() {
  ANLTrackedViewController::viewDidLoad();
  // shared_from_this needs an object already owned by a shared_ptr, so this wiring could not be
  // done in the constructor.
  auto self = std::static_pointer_cast<ORXCoreSiteActionViewController>(shared_from_this());
  cancelButton_->setTarget(self, &ORXCoreSiteActionViewController::closeView);
  webView_->setDelegate(std::static_pointer_cast<WebViewDelegate>(self));
  webView_->scrollView()->setDelegate(std::static_pointer_cast<ScrollViewDelegate>(self));
  navigationItem().setTitle(std::string(kTitle));
  loadCommentPage(URLRequestCachePolicy::ReturnCacheDataElseLoad);
}

void ORXCoreSiteActionViewController::loadCommentPage(URLRequestCachePolicy policy) {
  if (!poi_) return;
  // An object without a URL is passed on as an empty string, and no request is sent unless a URL
  // comes back.
  if (auto url = Constants::coreCommentsUrl(poi_->url().value_or("")))
    webView_->loadRequest(URLRequest(*url, policy, kTimeout));
}

void ORXCoreSiteActionViewController::viewWillAppear(bool animated) {
  ANLTrackedViewController::viewWillAppear(animated);
  ORXBaseScreen::whitenNavigationBar(*this);
}

void ORXCoreSiteActionViewController::viewDidAppear(bool animated) {
  ANLTrackedViewController::viewDidAppear(animated);
  setScreenName(std::string(kScreenName));
  ORXBaseScreen::setNavigationBarAlpha(*this, 1.0);
}

void ORXCoreSiteActionViewController::closeView() { dismissViewControllerAnimated(true); }

void ORXCoreSiteActionViewController::webViewDidStartLoad(WebView&) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
}

// The reload started here ends in this method too. It does not start another one as long as the
// comment page's own address contains none of the completion paths.
void ORXCoreSiteActionViewController::webViewDidFinishLoad(WebView& webView) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  // Past the cache: the copy kept from before the sign-in would show the user still signed out.
  if (isSignInCompletion(webView.stringByEvaluatingJavaScriptFromString("window.location.href"),
                         ORXAppDelegate::configuration().commentHost))
    loadCommentPage(URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
}

void ORXCoreSiteActionViewController::webViewDidFailLoadWithError(WebView&, const ErrorPtr&) {
  ORXAppDelegate::setNetworkActivityIndicatorVisible(false);
  screens::showNoContactAlert();
}

void ORXCoreSiteActionViewController::scrollViewDidScroll(ScrollView& scrollView) {
  // viewDidLoad made this screen the scroll view's delegate, so the event arrives here and is
  // handed on to the web view.
  if (webView_) webView_->scrollViewDidScroll(scrollView);
  ORXBaseScreen::setNavigationBarAlpha(*this, ORXBaseScreen::navigationBarAlpha(scrollView.contentOffset().y, 1.0));
}
