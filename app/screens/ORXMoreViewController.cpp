/*
 * Puts a configured web page above a version line and decides what taps on it lead to. loadView
 * builds the web view and the label, and viewDidLoad then wires them, so they must run in that
 * order. From then on the web view asks before a load: the page itself may load, while a tapped
 * link goes to the system or nowhere. Three taps raise an alert whose answer sets the server
 * environment in Constants.
 */
#include "app/screens/ORXMoreViewController.h"

#include "app/ORXAppDelegate.h"
#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "platform/core/Format.h"
#include "platform/system/Bundle.h"
#include "platform/text/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/BarButtonItem.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/Screen.h"

using namespace platform;

ClassInfo& ORXMoreViewController::staticClassInfo() {
  static ClassInfo info("ORXMoreViewController", &ORXViewController::staticClassInfo());
  return info;
}

namespace {

class AlongsideOtherTaps final : public GestureRecognizerDelegate {
 public:
  bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer&,
                                                                           GestureRecognizer&) override {
    return true;
  }
};

}  // namespace

const std::string& ORXMoreViewController::aboutPageURL() { return ORXAppDelegate::configuration().aboutPageURL; }
const std::string& ORXMoreViewController::feedbackAddress() { return ORXAppDelegate::configuration().feedbackAddress; }

std::string ORXMoreViewController::feedbackMailURL() {
  // The subject holds spaces and "å", which a URL cannot carry raw, so the escaping comes last,
  // over the assembled string.
  const std::string mail = "mailto:" + feedbackAddress() + "?subject=" + std::string(kFeedbackSubject);
  return addingPercentEscapes(mail);
}

bool ORXMoreViewController::opensOutside(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "tel" || scheme == "mailto";
}

ORXMoreViewController::~ORXMoreViewController() { screens::releaseWebView(webView_); }

// The storyboard's layout: the page over the view, the version in a line at the bottom.
void ORXMoreViewController::loadView() {
  const Rect screen = Screen::mainScreen().bounds();
  setView(std::make_shared<View>(screen));
  view()->setBackgroundColor(Color::white());
  // The page leaves 24 points free at the bottom: on a screen 480 high it takes 0 to 456 and the
  // label 456 to 476, with 4 points below.
  webView_ = screens::addWebView(*view(), Rect(0, 0, screen.size.width, screen.size.height - 24));
  versionLabel_ = std::make_shared<Label>(Rect(0, screen.size.height - 24, screen.size.width, 20));
  versionLabel_->setTextAlignment(TextAlignment::Center);
  versionLabel_->setAutoresizingMask(kAutoresizingFlexibleTopMargin | kAutoresizingFlexibleWidth);
  view()->addSubview(versionLabel_);
}

// Needs the controller to be held by a shared_ptr, since shared_from_this() supplies the delegates
// and targets. An address that does not parse skips only the page load; the taps and the version
// line are still set up.
void ORXMoreViewController::viewDidLoad() {
  ORXViewController::viewDidLoad();
  auto self = std::static_pointer_cast<ORXMoreViewController>(shared_from_this());
  // 1.
  setTrackingName(std::string(kTrackingName));
  // 2.
  webView_->setDelegate(std::static_pointer_cast<WebViewDelegate>(self));
  // Takes over the scroll events of the web view's own scroll view, so scrollViewDidScroll below
  // has to pass them on.
  webView_->scrollView()->setDelegate(std::static_pointer_cast<ScrollViewDelegate>(self));
  webView_->setScalesPageToFit(false);
  webView_->setMultipleTouchEnabled(false);
  // 3.
  auto mail = std::make_shared<BarButtonItem>(IconFont::character(kFeedbackGlyph), BarButtonItemStyle::Plain);
  mail->setTitleTextAttributes({.font = IconFont::font(20)}, kControlStateNormal);
  mail->setTarget(self, &ORXMoreViewController::contactYSno);
  navigationItem().setRightBarButtonItem(mail);
  // 4.
  if (auto url = URL::parse(aboutPageURL()))
    webView_->loadRequest(URLRequest(*url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, kTimeout));
  // 5.
  auto taps = std::make_shared<TapGestureRecognizer>();
  taps->setNumberOfTapsRequired(3);
  taps->addTarget(self, &ORXMoreViewController::handleTripleTap);
  tripleTapDelegate_ = std::make_shared<AlongsideOtherTaps>();
  taps->setDelegate(tripleTapDelegate_);
  webView_->addGestureRecognizer(taps);
  // 6.
  const Value version = Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString");
  versionLabel_->setText(format("Version %@", version));
}

void ORXMoreViewController::contactYSno() { Application::sharedApplication()->openURL(feedbackMailURL()); }

void ORXMoreViewController::handleTripleTap() {
  // A visible alert is kept. Once it is gone a new one is built, so that its message names the
  // host in use at that moment.
  if (serverAlert_ && serverAlert_->isVisible()) return;
  serverAlert_ = std::make_shared<AlertView>(
      "Hvilken server vil du bruke ?", format("Du bruker nå %@", Constants::apiHost(Constants::kCoreSite)),
      std::static_pointer_cast<AlertViewDelegate>(std::static_pointer_cast<ORXMoreViewController>(shared_from_this())),
      "Test", std::vector<std::string>{"Produksjon"});
  serverAlert_->show();
}

void ORXMoreViewController::alertViewClickedButtonAtIndex(const std::shared_ptr<AlertView>& alertView,
                                                          long buttonIndex) {
  if (alertView != serverAlert_) return;
  // "Test" has index 0 and turns the test environment on; "Produksjon", index 1, turns it off.
  Constants::setTestEnvironmentEnabled(buttonIndex == 0);
}

bool ORXMoreViewController::webViewShouldStartLoadWithRequest(WebView&, const URLRequest& request,
                                                              WebViewNavigationType navigationType) {
  // Loads not caused by a tapped link, such as the page's own first load, go ahead. A tapped link
  // gets false in every case, so the page stays in place: "https" opens outside, while a scheme
  // such as "file" is dropped.
  if (navigationType != WebViewNavigationType::LinkClicked) return true;
  if (opensOutside(request.url().scheme())) Application::sharedApplication()->openURL(request.url().absoluteString());
  return false;
}

void ORXMoreViewController::scrollViewDidScroll(ScrollView& scrollView) {
  if (webView_) webView_->scrollViewDidScroll(scrollView);
  ORXViewController::scrollViewDidScroll(scrollView);
}
