#pragma once
// A web view: shows an HTML page in one column of its width inside its
// scroll view, loaded from a URL request or given as text.
//
//   auto web = std::make_shared<WebView>(Rect(0, 0, 320, 480));
//   web->setDelegate(page);                              // held weakly
//   web->loadRequest(URLRequest(url, URLRequestCachePolicy::ReturnCacheDataElseLoad, 60));
//   web->loadHTMLString("<h1>Om</h1><p>...</p>", std::nullopt);
//
// Loading: every load, asked for by code (navigation type Other) or by a tap
// on a link (LinkClicked), first goes to the delegate's should-start
// question; a refused one changes nothing. An allowed one supersedes the
// load under way (which fails with kURLErrorCancelled, -999), then tells
// did-start, and at its end did-finish, or did-fail with the error. HTTP(S)
// requests go through URLConnection with the request's time-out, following
// redirects, with the cookies of HTTPCookieStorage::sharedHTTPCookieStorage()
// sent and the answers' cookies stored; the request's cache policy is
// answered from URLCache::sharedURLCache() (URLCache.h), where 200 answers
// are kept. Any HTTP status shows its page and finishes (a 404 page too). A
// page over maximumPageLength() fails with kURLErrorDataLengthExceedsMaximum.
// "data:" URLs load too, and "file:" URLs only inside the application's
// temporary directory (others fail with kURLErrorNoPermissionsToReadFile).
// Any other scheme ("javascript:", "mailto:", ...) is left to the delegate:
// the view itself never loads it (asked by code it fails with
// kURLErrorUnsupportedURL; a tapped link does nothing more). stopLoading
// ends the load with kURLErrorCancelled; a load superseded or stopped never
// finishes afterwards, and a view that goes away tells its delegate nothing.
// The load finishes once the page's pictures have come (or failed). An
// address with a fragment ("#name") shows the page scrolled to the element
// with that id (or the link with that name); a tapped link to such a
// fragment of the page shown goes to the delegate's should-start question
// (LinkClicked) and then only scrolls there: no load, no did-start.
//
// The page: libxml2's HTML parser reads it (recovering from malformed
// markup); it is laid out in one column of the view's width with headings,
// paragraphs, lists, line breaks, bold, italic, pre, links (underlined, the
// link colour), simple tables as rows of equal columns, and pictures ("img")
// from http(s), data: and, inside the temporary directory, file: addresses
// (PNG or JPEG), scaled to their width and height attributes or to the
// column. Styles: "<style>" elements and style attributes with type, class
// and id selectors and the descendant combinator; the properties color,
// background-color, font-size, font-family (the families platform/graphics
// maps), font-weight, font-style, text-align, margin and text-decoration
// (none or underline); anything else is ignored. Opening a page lays out
// only the part shown and a screen below it, the rest as the page scrolls
// (till then the scroll view's content height is a guess for the rest);
// data: pictures whose width and height are given decode when first drawn.
//
// What it does not do: it runs no scripts (stringByEvaluatingJavaScript-
// FromString answers only "window.location.href" and "document.title"),
// reads no external style sheets, has no forms, frames, media or page fonts,
// and does not zoom the page with a pinch. Main thread.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/net/URLRequest.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/ui/views/ScrollView.h"
#include "platform/ui/views/View.h"

namespace platform {

class WebView;
class TapGestureRecognizer;

/// Why a load is asked for.
enum class WebViewNavigationType {
  LinkClicked = 0,
  FormSubmitted = 1,
  BackForward = 2,
  Reload = 3,
  FormResubmitted = 4,
  Other = 5,
};

/// Every method is optional.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  /// Whether the view may load the request; true by default.
  virtual bool webViewShouldStartLoadWithRequest(WebView& webView, const URLRequest& request,
                                                 WebViewNavigationType navigationType) {
    (void)webView, (void)request, (void)navigationType;
    return true;
  }
  virtual void webViewDidStartLoad(WebView& webView) { (void)webView; }
  virtual void webViewDidFinishLoad(WebView& webView) { (void)webView; }
  virtual void webViewDidFailLoadWithError(WebView& webView, const ErrorPtr& error) { (void)webView, (void)error; }
};

/// A link of the page shown: its address as written, resolved, and its text.
struct WebViewLink {
  std::string href;
  std::string url;  ///< resolved against the page's address (as written when it cannot be)
  std::string text;
};

class WebView : public View {
  PLATFORM_OBJECT(WebView)

 public:
  /// Pages above this length (bytes) fail to load.
  static constexpr size_t kDefaultMaximumPageLength = 20 * 1024 * 1024;

  explicit WebView(const Rect& frame = {});
  ~WebView() override;

  std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<WebViewDelegate> delegate) { delegate_ = std::move(delegate); }
  /// The scroll view showing the page (its insets and delegate are the caller's).
  const std::shared_ptr<ScrollView>& scrollView() const { return scrollView_; }
  /// Screens that take the scroll view's delegate pass its scrolls on here;
  /// the page follows the offset by itself, so nothing more is needed.
  void scrollViewDidScroll(ScrollView& scrollView) { (void)scrollView; }

  void loadRequest(const URLRequest& request);
  /// The page given as text, with links and pictures resolved against
  /// `baseURL` (none: the page's address is "about:blank").
  void loadHTMLString(std::string_view html, const std::optional<URL>& baseURL);
  bool isLoading() const;
  void stopLoading();

  /// The request of the page shown or loading (after redirects); none before the first load.
  const std::optional<URLRequest>& request() const { return request_; }
  /// "window.location.href" answers the page's address after redirects,
  /// "document.title" its title; any other text "" (logged once per text).
  std::string stringByEvaluatingJavaScriptFromString(std::string_view script);

  /// Kept; the page is always laid out at the view's width.
  bool scalesPageToFit() const { return scalesPageToFit_; }
  void setScalesPageToFit(bool scales) { scalesPageToFit_ = scales; }

  size_t maximumPageLength() const { return maximumPageLength_; }
  void setMaximumPageLength(size_t bytes) { maximumPageLength_ = bytes; }

  // --- The page shown (for tests and the screens' own checks)
  /// The title ("" when none).
  const std::string& title() const;
  /// The links with an href, in document order.
  std::vector<WebViewLink> links() const;
  /// The page's text as laid out, blocks separated by "\n".
  std::string text() const;
  /// Height of the page in points (laying out the whole page; while
  /// scrolling, only the part shown and what is near it is laid out).
  double contentHeight() const;
  /// The link at a point of the view (own coordinates), or nothing.
  std::optional<URL> linkAtPoint(Point point) const;
  /// Draws the part of the page in `rect` (page coordinates) into the
  /// current context, translated so that the rectangle's top left lands at
  /// the context's origin.
  void drawPage(const Rect& rect) const;

  void layoutSubviews() override;
  void didMoveToSuperview() override;

  struct Loader;
  struct Page;

 private:
  friend struct Loader;
  struct Handle;
  void post(std::function<void(WebView&)> call);
  void start(const URLRequest& request, WebViewNavigationType type, std::optional<std::string> html);
  void cancelCurrent();
  void showPage(std::shared_ptr<Page> page);
  void pictureArrived();
  void finishIfSettled();
  void fail(const ErrorPtr& error);
  void tellFailure(const ErrorPtr& error);
  void relayout();
  void handleTap(TapGestureRecognizer& tap);
  void contentOffsetChanged();
  void updateContentSize() const;
  bool scrollToFragment(const std::string& fragment);
  void ensureTree();

  std::weak_ptr<WebViewDelegate> delegate_;
  std::shared_ptr<Handle> handle_;
  std::shared_ptr<ScrollView> scrollView_;
  std::shared_ptr<View> pageView_;
  std::shared_ptr<TapGestureRecognizer> tap_;
  std::shared_ptr<Loader> loader_;  // the load under way
  std::shared_ptr<Page> page_;      // the page shown
  std::optional<URLRequest> request_;
  bool scalesPageToFit_ = false;
  size_t maximumPageLength_ = kDefaultMaximumPageLength;
  double laidOutWidth_ = -1;
  bool relayoutPosted_ = false;
  ObserverToken offsetObservation_;
};

}  // namespace platform
