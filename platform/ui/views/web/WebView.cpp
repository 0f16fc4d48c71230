/*
 * Loads a page and shows it in a scroll view. start asks the delegate, replaces the load under way
 * with a new Loader and picks a path by scheme; the page comes back through showPage, which lays
 * it out, and finishIfSettled ends the load once no pictures are pending. A non-null loader_ is
 * what loading means throughout. Boxes are placed only as far down as scrolling, hit testing or
 * drawing needs, so code that reads placed boxes calls placeTo first. Calls put off to the main
 * run loop go through post, which drops them if the view has gone.
 */
#include "platform/ui/views/WebView.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/net/URLError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/text/Unicode.h"
#include "platform/ui/WebViewObservers.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/web/internal/Document.h"
#include "platform/ui/views/web/internal/Layout.h"
#include "platform/ui/views/web/internal/Loader.h"
#include "platform/ui/views/web/internal/Markup.h"
#include "platform/ui/views/web/internal/Page.h"

namespace platform {

using web::isHTTP;
using web::LinkSpan;
using web::PictureBox;
using web::schemeOf;
using web::TextBox;

ClassInfo& WebView::staticClassInfo() {
  static ClassInfo info("WebView", &View::staticClassInfo());
  return info;
}

namespace {

// The page as drawn in the scroll view: a view of the scroll view's size that
// follows its offset and draws the part of the page under it.
class PageView final : public View {
 public:
  explicit PageView(const WebView* web) : View(Rect()), web_(web) {
    setOpaque(false);
    setContentMode(ContentMode::Redraw);
  }
  void drawRect(const Rect&) override {
    // The frame's origin is the scroll offset, set by contentOffsetChanged, so the frame is also
    // the part of the page to draw.
    if (web_) web_->drawPage(frame());
  }
  // The page view is shared and may outlive the web view; after this drawRect does nothing.
  void detach() { web_ = nullptr; }

 private:
  const WebView* web_;
};

}  // namespace

// What posted calls and the tap recogniser reach the view through; cleared when the view goes.
struct WebView::Handle {
  WebView* view = nullptr;
  void tapped(TapGestureRecognizer& tap) {
    if (view) view->handleTap(tap);
  }
};

WebView::WebView(const Rect& frame) : View(frame), handle_(std::make_shared<Handle>()) {
  handle_->view = this;
  setBackgroundColor(Color::white());
  scrollView_ = std::make_shared<ScrollView>(bounds());
  scrollView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  scrollView_->setBackgroundColor(Color::clear());
  scrollView_->setClipsToBounds(true);
  pageView_ = std::make_shared<PageView>(this);
  scrollView_->addSubview(pageView_);
  tap_ = std::make_shared<TapGestureRecognizer>();
  tap_->addTarget(handle_, &Handle::tapped);
  pageView_->addGestureRecognizer(tap_);
  // The callback holds a plain this, so the observation must not outlast the view; the destructor
  // drops it first.
  offsetObservation_ =
      scrollView_->observers().observe("contentOffset", [this](const PropertyChange&) { contentOffsetChanged(); });
}

WebView::~WebView() {
  offsetObservation_ = ObserverToken();
  // From here on posted calls and taps find no view and do nothing, even if someone still holds
  // the handle.
  handle_->view = nullptr;
  if (auto page = std::dynamic_pointer_cast<PageView>(pageView_)) page->detach();
  if (loader_) loader_->cancel();
  loader_.reset();
  WebViewObservers::closed(this);
}

// --- Loading

void WebView::post(std::function<void(WebView&)> call) {
  // Only a weak reference travels with the call, so a waiting call does not keep the handle alive.
  std::weak_ptr<Handle> weak = handle_;
  RunLoop::main().perform([weak, call = std::move(call)] {
    auto handle = weak.lock();
    if (handle && handle->view) call(*handle->view);
  });
}

void WebView::loadRequest(const URLRequest& request) { start(request, WebViewNavigationType::Other, {}); }

void WebView::loadHTMLString(std::string_view html, const std::optional<URL>& baseURL) {
  URL url = baseURL && !baseURL->empty() ? *baseURL : URL::parse("about:blank").value_or(URL());
  // The string is passed even when empty: start tests whether HTML was given, not whether it has
  // any content.
  start(URLRequest(url), WebViewNavigationType::Other, std::string(html));
}

bool WebView::isLoading() const { return loader_ != nullptr; }

void WebView::stopLoading() { cancelCurrent(); }

void WebView::cancelCurrent() {
  if (!loader_) return;
  // The view has no load by the time cancel() runs, so whatever that sets off finds isLoading()
  // false.
  auto old = std::move(loader_);
  loader_.reset();
  URL url = old->request.url();
  old->cancel();
  // The end of a superseded or stopped load: cancelled, never finished.
  post([url](WebView& view) { view.tellFailure(makeURLError(kURLErrorCancelled, url)); });
}

// The delegate is asked before the current load is touched, so a refusal leaves that load running.
// wasLoading is read even earlier, since the delegate may itself start or stop a load.
void WebView::start(const URLRequest& request, WebViewNavigationType type, std::optional<std::string> html) {
  const bool wasLoading = isLoading();
  bool allowed = true;
  if (auto d = delegate()) allowed = d->webViewShouldStartLoadWithRequest(*this, request, type);
  WebViewObservers::loadDecided(this, request, allowed, wasLoading);
  if (!allowed) return;

  const std::string scheme = schemeOf(request.url());
  // Given HTML is accepted whatever the scheme of its base address, apart from "javascript", which
  // is turned away below.
  const bool supported = html || isHTTP(scheme) || scheme == "data" || scheme == "file" || scheme == "about";
  // Links to other schemes ("javascript:", "mailto:", ...) are the delegate's: the view loads none of them.
  if (!supported && type == WebViewNavigationType::LinkClicked) return;
  if (scheme == "javascript") return;

  cancelCurrent();
  auto loader = std::make_shared<Loader>();
  loader->view = this;
  loader->request = request;
  loader->maximum = maximumPageLength_;
  // The loader becomes the view's before any path begins, because showPage, fail and
  // finishIfSettled do nothing without loader_.
  loader_ = loader;
  request_ = request;
  post([](WebView& view) {
    if (auto d = view.delegate()) d->webViewDidStartLoad(view);
  });

  if (html) {
    loader->showSoon(web::readPage(*html, "text/html", "UTF-8", request.url()));
  } else if (!supported) {
    // Reached when a request that is not a tapped link has a scheme the view can't load: the load
    // starts and then fails, so the delegate hears of both.
    loader->failSoon(kURLErrorUnsupportedURL);
  } else if (scheme == "about") {
    loader->showSoon(web::readPage("", "text/html", "UTF-8", request.url()));
  } else if (scheme == "data") {
    loader->decodeDataPage();
  } else if (scheme == "file") {
    loader->readTemporaryFile();
  } else {
    loader->loadFromCacheOrNetwork();
  }
}

void WebView::showPage(std::shared_ptr<Page> page) {
  if (!loader_) return;
  ensureTree();
  page_ = std::move(page);
  request_ = loader_->request;
  // The page's own address replaces the one asked for, and handleTap later compares links with it.
  if (page_->url.isAbsolute()) request_->setURL(page_->url);
  loader_->documentDone = true;
  loader_->loadPictures(page_);
  // relayout() returns early when the width is unchanged; -1 equals no real width, so the new page
  // is laid out for certain.
  laidOutWidth_ = -1;
  relayout();
  // The resting position lies above zero by the inset: with a top inset of 20 the offset is -20.
  scrollView_->setContentOffset({-scrollView_->contentInset().left, -scrollView_->contentInset().top});
  // An address with "#name" shows the page from that element down.
  auto fragment = page_->url.fragment();
  if (!fragment) fragment = loader_->request.url().fragment();
  if (fragment && !fragment->empty()) scrollToFragment(*fragment);
  // A page that needs nothing more is finished in the turn that shows it
  // (where that turn holds the load): the frame after it shows the page, not
  // the loading state in between.
  finishIfSettled();
}

void WebView::pictureArrived() {
  // Pictures arriving together lay the page out once.
  if (!relayoutPosted_) {
    // Five pictures arriving before the posted call runs set the flag once and cost one relayout;
    // the call clears it so that later ones post again.
    relayoutPosted_ = true;
    post([](WebView& view) {
      view.relayoutPosted_ = false;
      view.laidOutWidth_ = -1;
      view.relayout();
    });
  }
  finishIfSettled();
}

void WebView::finishIfSettled() {
  if (!loader_) return;
  // The flag is cleared even if the load can't finish yet, so a finish reached later, after a
  // picture, is posted instead.
  const bool now = std::exchange(loader_->finishInThisTurn, false);
  if (!loader_->documentDone || loader_->picturesPending > 0) return;
  auto finish = [loader = loader_](WebView& view) {
    // The load may have been stopped or replaced while the call waited. The same test makes a
    // second posted finish harmless, since the first has emptied loader_.
    if (view.loader_ != loader) return;
    view.loader_->view = nullptr;
    // The load is ended before the delegate is told, so the delegate sees isLoading() false and
    // may start another load; the observers then get the state as it is after that.
    view.loader_.reset();
    if (auto d = view.delegate()) d->webViewDidFinishLoad(view);
    WebViewObservers::loadFinished(&view, view.isLoading());
  };
  if (now) {
    finish(*this);
  } else {
    post(std::move(finish));
  }
}

void WebView::fail(const ErrorPtr& error) {
  if (!loader_) return;
  // The load is cancelled and dropped before the failure is told, so a delegate that starts a new
  // load from the callback does not have it thrown away here.
  loader_->cancel();
  loader_.reset();
  tellFailure(error);
}

void WebView::tellFailure(const ErrorPtr& error) {
  if (auto d = delegate()) d->webViewDidFailLoadWithError(*this, error);
  WebViewObservers::loadFailed(this, error, isLoading());
}

// Runs no script: two expressions are recognised by their text once outer spaces and trailing
// semicolons are gone, so "document.title ;" gives the title. Everything else answers an empty
// string.
std::string WebView::stringByEvaluatingJavaScriptFromString(std::string_view script) {
  std::string s(trim(script, web::kHTMLSpace));
  while (!s.empty() && (s.back() == ';' || web::isSpace(s.back()))) s.pop_back();
  if (s == "window.location.href") return request_ ? request_->url().absoluteString() : std::string("about:blank");
  if (s == "document.title") return title();
  static std::mutex mutex;
  static auto* logged = new std::set<std::string>();
  std::lock_guard lock(mutex);
  // insert() reports true only for a text not seen before, so a script asked for repeatedly is
  // logged once.
  if (logged->insert(std::string(script)).second)
    log("WebView runs no scripts; \"%s\" answers \"\"", std::string(script));
  return "";
}

// --- The page

const std::string& WebView::title() const {
  static const std::string none;
  return page_ ? page_->title : none;
}

std::vector<WebViewLink> WebView::links() const { return page_ ? page_->links : std::vector<WebViewLink>{}; }

std::string WebView::text() const {
  std::string out;
  if (!page_) return out;
  // Goes through all the texts, not just those placed, so the result does not depend on how far
  // the page was scrolled.
  for (const TextBox& box : page_->texts) {
    if (!out.empty()) out += '\n';
    out += box.text.string();
  }
  return out;
}

double WebView::contentHeight() const {
  if (!page_) return 0;
  // Places every remaining box before the height is read, which can be much work on a long page.
  page_->placeAll();
  updateContentSize();
  return page_->height();
}

void WebView::updateContentSize() const {
  if (!page_) return;
  // A negative laidOutWidth_ means that no layout is current; the page's own width is used then.
  Size size{laidOutWidth_ >= 0 ? laidOutWidth_ : page_->width, page_->height()};
  if (scrollView_->contentSize() != size) scrollView_->setContentSize(size);
}

std::optional<URL> WebView::linkAtPoint(Point point) const {
  if (!page_) return std::nullopt;
  Point p = convertPointToView(point, scrollView_.get());
  // The box under the point may not be placed yet, and the loops below look only at placed ones.
  page_->placeTo(p.y + 1);
  std::optional<size_t> link;
  for (size_t i = 0; i < page_->picturesPlaced; ++i) {
    const PictureBox& box = page_->pictureBoxes[i];
    if (box.link && box.frame.contains(p)) link = box.link;
  }
  for (size_t i = 0; i < page_->textsPlaced; ++i) {
    const TextBox& box = page_->texts[i];
    // A linked picture wins over text at the same point, and among texts the first link found is
    // kept.
    if (link || !box.frame.contains(p)) continue;
    auto index = box.layout->indexAtPoint({p.x - box.frame.minX(), p.y - box.frame.minY()});
    if (!index) continue;
    // Spans are half open: one from 4 to 9 covers the indices 4 to 8.
    for (const LinkSpan& span : box.links)
      if (*index >= span.start && *index < span.end) link = span.link;
  }
  if (!link || *link >= page_->links.size()) return std::nullopt;
  const WebViewLink& l = page_->links[*link];
  if (auto u = URL::parse(l.url)) return u;
  return std::nullopt;
}

bool WebView::scrollToFragment(const std::string& fragment) {
  if (!page_) return false;
  // The fragment is tried as written first and percent-decoded second, so an element whose name
  // really contains an escape is still found.
  std::optional<double> top = page_->anchorTop(fragment);
  if (!top) top = page_->anchorTop(web::percentDecoded(fragment));
  // "#" and "#top" without such an element go to the top of the page.
  if (!top && (fragment.empty() || asciiLowercase(fragment) == "top")) top = 0;
  if (!top) return false;
  const EdgeInsets inset = scrollView_->contentInset();
  const double shown = scrollView_->bounds().height();
  // Placing two screens past the target lets the content size grow before the lowest offset is
  // worked out from it.
  page_->placeTo(*top + 2 * shown);
  updateContentSize();
  // With content 2000 high, 600 shown and no insets the lowest offset is 1400, so an element at
  // 1800 scrolls to 1400. On a short page max() keeps the upper bound from falling below the lower
  // one, which std::clamp requires.
  const double lowest = std::max(-inset.top, scrollView_->contentSize().height + inset.bottom - shown);
  scrollView_->setContentOffset({-inset.left, std::clamp(*top - inset.top, -inset.top, lowest)});
  return true;
}

void WebView::handleTap(TapGestureRecognizer& tap) {
  if (tap.state() != GestureRecognizerState::Ended) return;
  Point p = tap.locationInView(this);
  auto url = linkAtPoint(p);
  // A link into the page shown scrolls to its element: no load (the delegate still decides).
  if (url && url->fragment() && page_ && request_ &&
      url->withoutFragment().absoluteString() == request_->url().withoutFragment().absoluteString()) {
    if (auto d = delegate();
        d && !d->webViewShouldStartLoadWithRequest(*this, URLRequest(*url), WebViewNavigationType::LinkClicked))
      return;
    scrollToFragment(*url->fragment());
    // The address now includes the fragment, so window.location.href answers with it although
    // nothing was loaded.
    request_->setURL(*url);
    return;
  }
  if (url) {
    // A followed link inherits the timeout of the request that brought the current page.
    double timeout = request_ ? request_->timeoutInterval() : URLRequest::kDefaultTimeoutInterval;
    start(URLRequest(*url, URLRequestCachePolicy::UseProtocolCachePolicy, timeout), WebViewNavigationType::LinkClicked,
          {});
  }
}

void WebView::drawPage(const Rect& rect) const {
  auto context = GraphicsContext::current();
  if (!context || !page_) return;
  page_->placeTo(rect.maxY());
  updateContentSize();
  context->saveGState();
  // Boxes are in page coordinates: with the page scrolled to 300, a box at 350 is drawn at 50.
  context->translateCTM(-rect.minX(), -rect.minY());
  if (page_->background) {
    context->setFillColor(*page_->background);
    context->fillRect(rect);
  }
  // Fills are drawn first, then pictures, then text, so that backgrounds never cover content.
  for (size_t i = 0; i < page_->fillsOpened; ++i) {
    Rect frame = page_->fills[i].frame;
    // A fill still open reaches at least as far down as the boxes placed.
    if (!page_->fills[i].closed) frame.size.height = std::max(0.0, page_->placed.y - frame.minY());
    if (!frame.intersects(rect)) continue;
    context->setFillColor(page_->fills[i].color);
    context->fillRect(frame);
  }
  for (size_t i = 0; i < page_->picturesPlaced; ++i) {
    const PictureBox& box = page_->pictureBoxes[i];
    if (!box.frame.intersects(rect)) continue;
    web::Picture& picture = page_->pictures[box.picture];
    if (picture.load()) {
      context->drawImage(*picture.image, box.frame);
    } else {
      // A picture that did not come: its place, framed.
      context->setStrokeColor(web::rgb8(200, 200, 200));
      context->setLineWidth(1);
      // A stroke of width 1 is centred on its path, so the half-unit inset keeps the frame inside
      // the picture's box.
      context->strokeRect(box.frame.insetBy(0.5, 0.5));
    }
  }
  for (size_t i = 0; i < page_->textsPlaced; ++i) {
    const TextBox& box = page_->texts[i];
    if (box.layout && box.frame.intersects(rect)) context->drawText(*box.layout, box.frame.origin);
  }
  context->restoreGState();
}

void WebView::relayout() {
  const double width = bounds().width();
  if (!page_ || width == laidOutWidth_) return;
  // The true width is remembered, not the one raised to 1, so that a view of width 0 is not laid
  // out again on every call.
  laidOutWidth_ = width;
  web::layOut(*page_, std::max(1.0, width));
  // layOut leaves nothing placed; this places the visible part again and updates the content size.
  contentOffsetChanged();
  pageView_->setNeedsDisplay();
}

void WebView::ensureTree() {
  // Subviews join once the view is held by a shared_ptr (not in the constructor).
  if (!scrollView_->superview()) {
    // The bounds may have changed since the constructor, and the autoresizing mask has no effect
    // until there is a superview.
    scrollView_->setFrame(bounds());
    addSubview(scrollView_);
  }
}

void WebView::didMoveToSuperview() {
  View::didMoveToSuperview();
  ensureTree();
}

void WebView::layoutSubviews() {
  ensureTree();
  View::layoutSubviews();
  relayout();
  // relayout() does nothing if only the height changed, but a taller view shows more of the page,
  // which has to be placed.
  contentOffsetChanged();
}

void WebView::contentOffsetChanged() {
  // The origin of a scroll view's bounds is its offset. At offset 300 and height 600 the page is
  // placed down to 900 + 600 = 1500.
  Rect visible = scrollView_->bounds();
  if (page_) {
    // What is shown and a screen below it are placed; the rest waits for scrolling.
    page_->placeTo(visible.maxY() + std::max(visible.height(), 1.0));
    updateContentSize();
  }
  // Moving the page view along with the offset keeps it over the visible area, so it never has to
  // be as tall as the page.
  if (pageView_->frame() != visible) pageView_->setFrame(visible);
  pageView_->setNeedsDisplay();
}

}  // namespace platform
