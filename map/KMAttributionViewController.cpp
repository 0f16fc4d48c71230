/*
 * Builds and shows the page that credits the map's tile sources. When the page is about to appear,
 * viewWillAppear gathers the sources' texts, cuts their markup down to a few plain tags, adds a
 * style sheet and, on the newer look, a tinted logo and a credit line, and loads the result into a
 * web view. A clicked link is handed to the application and the page then closes through the map
 * view. KMAttributionPresentation slides the page in and out and reports a dismissed popover to
 * the map view's controls. The map view may be gone by then, so it is checked before use.
 */
#include "map/KMAttributionViewController.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "map/KMMapView.h"
#include "map/internal/TintedImage.h"
#include "platform/core/ClassRegistry.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/MediaTiming.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/system/Bundle.h"
#include "platform/text/DateFormatter.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/GestureRecognizer.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"

using platform::Color;
using platform::Point;
using platform::Rect;

namespace {

bool isLandscape(platform::InterfaceOrientation o) {
  return o == platform::InterfaceOrientation::LandscapeLeft || o == platform::InterfaceOrientation::LandscapeRight;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Plain ASCII comparisons: the locale has no say, and bytes of multi-byte characters, which may be
// negative as char, match none of these tests.
bool isNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// An attribute value as it goes between single quotes.
std::string quotedAttribute(std::string_view value) {
  // An ampersand passes through unchanged, so an entity already written in the value, such as
  // &amp;, is not escaped a second time.
  std::string out;
  for (char c : value) {
    if (c == '\'') {
      out += "&#39;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The tag starting at `text[at]` == '<' when it is one the page keeps:
// its replacement and the index after it.
std::optional<std::pair<std::string, size_t>> keptTag(const std::string& text, size_t at) {
  // Reads the name in lower case, then the attributes, and writes the tag anew instead of copying
  // it. So <A HREF="x" onclick="y"> becomes <a href='x'>: of the attributes only href is
  // remembered.
  size_t i = at + 1;
  const bool closing = i < text.size() && text[i] == '/';
  if (closing) ++i;
  std::string name;
  while (i < text.size() && isNameChar(text[i])) name += lower(text[i++]);
  static constexpr std::string_view kKept[] = {"a", "b", "i", "em", "strong", "small", "span", "br"};
  if (std::find(std::begin(kKept), std::end(kKept), name) == std::end(kKept)) return std::nullopt;
  // The name scan stops at the first character that is not a letter or digit, so <b-x> would pass
  // as b without this test.
  if (i < text.size() && !isSpace(text[i]) && text[i] != '>' && text[i] != '/') return std::nullopt;
  // Attributes up to the closing '>', quotes respected.
  std::optional<std::string> href;
  while (i < text.size() && text[i] != '>') {
    // A slash between attributes is skipped like a space, which turns <br/> into <br>.
    if (isSpace(text[i]) || text[i] == '/') {
      ++i;
      continue;
    }
    std::string attribute;
    while (i < text.size() && !isSpace(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/')
      attribute += lower(text[i++]);
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i++];
        const size_t end = text.find(quote, i);
        // Without its closing quote the value would swallow the rest of the text, so the whole tag
        // is refused.
        if (end == std::string::npos) return std::nullopt;
        value = text.substr(i, end - i);
        i = end + 1;
      } else {
        while (i < text.size() && !isSpace(text[i]) && text[i] != '>') value += text[i++];
      }
    }
    // Only a stray '=' where a name should start leads here, because spaces, slashes and the
    // closing bracket were dealt with above.
    if (attribute.empty()) return std::nullopt;
    // When href is repeated the last one counts; an href without a value is kept as an empty one.
    if (attribute == "href") href = value;
  }
  // The text ended before the closing bracket, so this is not a complete tag.
  if (i >= text.size()) return std::nullopt;
  std::string tag;
  // A closing tag loses its attributes, and href survives on an opening a tag only.
  if (closing) {
    tag = "</" + name + ">";
  } else if (name == "a" && href) {
    tag = "<a href='" + quotedAttribute(*href) + "'>";
  } else {
    tag = "<" + name + ">";
  }
  return std::make_pair(std::move(tag), i + 1);
}

}  // namespace

platform::ClassInfo& KMAttributionViewController::staticClassInfo() {
  static platform::ClassInfo info("KMAttributionViewController", &platform::ViewController::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(KMAttributionViewController);

KMAttributionViewController::KMAttributionViewController(const std::shared_ptr<KMMapView>& mapView)
    : mapView_(mapView) {}

// --- The pieces of the page

std::string KMAttributionViewController::defaultAttribution() {
  // This text passes through sanitizedMarkup like a source's own, so it may use only the tags kept
  // there.
  return "Map data &copy; the map's contributors, <a href='https://kartmap.example/maps/about'>about these "
         "maps</a>";
}

std::string KMAttributionViewController::attributionText(const std::vector<KMTileSourcePtr>& sources) {
  std::string text;
  for (const auto& source : sources) {
    if (!source) continue;
    // The space is added before the call that may throw, so a source failing after others leaves
    // an extra blank; HTML shows a run of blanks as one.
    if (!text.empty()) text += ' ';
    try {
      text += source->shortAttribution();
    } catch (const std::exception& e) {
      // A source that cannot say (an abstract one) adds nothing.
      platform::log(platform::format("KMAttributionViewController: no attribution from %@ (%@)",
                                     source->uniqueTilecacheKey(), e.what()));
    }
  }
  // Reached with an empty text when there are no sources, or when those present are null, fail or
  // say nothing.
  return text.empty() ? defaultAttribution() : text;
}

std::string KMAttributionViewController::cssColor(const Color& color) {
  auto channel = [](float value) {
    // NaN is caught first because clamp would let it through, and converting it to an integer is
    // undefined. The product is cut, not rounded: 0.5 gives 127 and 1 gives 255.
    const double v = std::isnan(value) ? 0.0 : std::clamp(static_cast<double>(value), 0.0, 1.0);
    return static_cast<unsigned long>(v * 255);
  };
  return platform::format("rgb(%lu,%lu,%lu)", channel(color.red), channel(color.green), channel(color.blue));
}

std::string KMAttributionViewController::styleSheet(bool newer, const Color& tint, double fontSize) {
  // These are the older look's values, light text for the dark grey backdrop set in
  // viewWillAppear. The size and margin parts stay empty there and vanish from the rule below.
  std::string linkColor = "white", textColor = "lightgray", fontFamily = "System", fontSizePart, marginPart;
  if (newer) {
    linkColor = cssColor(tint);
    textColor = "black";
    fontFamily = "sans-serif";
    // The limits keep the conversion to an integer defined for a NaN, infinite, negative or huge
    // size; 17.6 is written as 17.
    const double size = std::isfinite(fontSize) ? std::clamp(fontSize, 0.0, 1000.0) : 0.0;
    fontSizePart = platform::format("font-size: %lu; ", static_cast<unsigned long>(size));
    marginPart = "margin: 20px; ";
  }
  std::string css = "<style type='text/css'>";
  css += platform::format("a { color: %@; text-decoration: none; }", linkColor);
  css += platform::format("body { color: %@; font-family: %@; %@text-align: center; %@}", textColor, fontFamily,
                          fontSizePart, marginPart);
  css += "</style>";
  return css;
}

std::string KMAttributionViewController::creditLine(const std::string& applicationName, const std::string& year) {
  // Only the name is filtered, as it comes from the application's bundle; the link around it is
  // fixed text. The caller must not add anything unfiltered to either argument.
  return platform::format(
      "%@ draws its maps with the <a href='https://kartmap.example/engine'>Kartmap</a> engine, &copy; "
      "%@.<br/><br/>",
      applicationName.empty() ? std::string("This application") : sanitizedMarkup(applicationName), year);
}

std::string KMAttributionViewController::sanitizedMarkup(const std::string& markup) {
  std::string out;
  out.reserve(markup.size());
  for (size_t i = 0; i < markup.size();) {
    if (markup[i] == '<') {
      // A kept tag is replaced and skipped as a whole. Otherwise only its '<' is escaped and
      // scanning goes on with the next character, so a tag further inside is still examined:
      // <b>Hi</b> <img src=x> becomes <b>Hi</b> &lt;img src=x>.
      if (auto tag = keptTag(markup, i)) {
        out += tag->first;
        i = tag->second;
      } else {
        out += "&lt;";
        ++i;
      }
    } else {
      out += markup[i++];
    }
  }
  return out;
}

std::string KMAttributionViewController::writeTintedLogo(const Color& tint) const {
  auto logo = KMMapView::resourceImageNamed("kartmap-logo.png");
  // An empty path, here and below, means there is no logo to show; the caller then leaves the
  // image out and the page is otherwise the same.
  if (!logo) return {};
  const platform::Size size = logo->size();
  auto tinted = map_detail::tintedMask(logo, size, {0, 0, size.width, size.height}, tint);
  if (!tinted) return {};
  const double seconds = platform::mediaClock()->date().secondsSinceReferenceDate();
  // The clock's reading serves as the file name, so pages opened at different times write
  // different files.
  std::string path = platform::Sandbox::temporaryDirectory() + "/" + platform::format("%f", seconds);
  const auto png = tinted->PNGRepresentation();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.bytes()), static_cast<std::streamsize>(png.size()));
  // Catches a file that could not be opened as well as a failed write, since a stream that did not
  // open refuses the write.
  if (!out) return {};
  return path;
}

// --- The page

void KMAttributionViewController::viewWillAppear(bool animated) {
  platform::ViewController::viewWillAppear(animated);
  auto map = mapView();
  const auto& root = view();
  const bool newer = platform::hasNewerLook();
  setTitle("Map Attribution");
  // The backdrop; on the older look a tap on it closes the page.
  if (newer) {
    root->setBackgroundColor(Color::withWhite(1, 0.9f));
  } else {
    root->setBackgroundColor(Color::withWhite(1.0f / 3, 1));
    auto tap = std::make_shared<platform::TapGestureRecognizer>();
    tap->addTarget(std::static_pointer_cast<KMAttributionViewController>(shared_from_this()),
                   &KMAttributionViewController::dismiss);
    root->addGestureRecognizer(tap);
  }
  // The web view: the whole page, or a strip near the bottom on the older look.
  const Rect b = root->bounds();
  if (newer) {
    webView_ = std::make_shared<platform::WebView>(b);
    webView_->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                  platform::kAutoresizingFlexibleRightMargin | platform::kAutoresizingFlexibleHeight);
  } else {
    // With a height of 480 the strip runs from 410 to 470, leaving 10 points below it. The
    // flexible top margin keeps it at that distance from the bottom when the height changes.
    webView_ = std::make_shared<platform::WebView>(Rect(0, b.height() - 70, b.width(), 60));
    webView_->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                  platform::kAutoresizingFlexibleRightMargin |
                                  platform::kAutoresizingFlexibleTopMargin);
  }
  // Set before the page is loaded, so that the delegate methods below are there for that first
  // load too.
  webView_->setDelegate(std::static_pointer_cast<KMAttributionViewController>(shared_from_this()));
  webView_->scrollView()->setShowsVerticalScrollIndicator(false);
  // Clear and not opaque, so the backdrop and the spinner placed behind the web view show through.
  webView_->setBackgroundColor(Color::clear());
  webView_->setOpaque(false);
  if (!newer) webView_->scrollView()->setBounces(false);
  // The sources' attributions, their markup made safe.
  std::string text = sanitizedMarkup(attributionText(map ? map->tileSources() : std::vector<KMTileSourcePtr>{}));
  // The style in the tint.
  const Color tint = root->tintColor();
  const std::string css =
      styleSheet(newer, tint, platform::Font::preferredFontForTextStyle(platform::Font::TextStyle::Body).pointSize());
  // The newer look adds the tinted logo and the credit line.
  if (newer) {
    // Each piece is put in front of the text so far, so the page reads logo, credit line,
    // attributions. They are added after the filtering on purpose: img is not among the kept tags,
    // and the logo would come out as text.
    const auto name = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleDisplayName");
    const std::string* applicationName = name.asString();
    const std::string year = platform::DateFormatter("yyyy").string(platform::mediaClock()->date());
    text = creditLine(applicationName ? *applicationName : std::string(), year) + text;
    const std::string logo = writeTintedLogo(tint);
    if (!logo.empty())
      text = platform::format("<img src='file://%@' width='100' height='100'/><br/><br/>", logo) + text;
  }
  // The page is loaded, with a spinner until it is shown.
  html_ = css + text;
  webView_->loadHTMLString(html_, std::nullopt);
  root->addSubview(webView_);
  auto spinner = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorViewStyle::Gray);
  spinner->startAnimating();
  spinner->setCenter(webView_->center());
  spinner->setTag(kActivityIndicatorTag);
  // Index 0 puts the spinner behind the web view, so the page covers it as it is drawn.
  // webViewDidFinishLoad finds it again by its tag.
  root->insertSubview(spinner, 0);
}

bool KMAttributionViewController::shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation o) {
  auto map = mapView();
  // The page rotates just as the controller presenting it does; the base class answers when there
  // is no map view or no presenter.
  auto presenter = map ? map->viewControllerPresentingAttribution() : nullptr;
  return presenter ? presenter->shouldAutorotateToInterfaceOrientation(o)
                   : platform::ViewController::shouldAutorotateToInterfaceOrientation(o);
}

unsigned KMAttributionViewController::supportedInterfaceOrientations() {
  auto map = mapView();
  auto presenter = map ? map->viewControllerPresentingAttribution() : nullptr;
  return presenter ? presenter->supportedInterfaceOrientations()
                   : platform::ViewController::supportedInterfaceOrientations();
}

void KMAttributionViewController::didRotateFromInterfaceOrientation(platform::InterfaceOrientation fromOrientation) {
  // The test is on the orientation being left, so a turn from portrait to landscape changes no
  // frame here.
  if (isLandscape(fromOrientation)) {
    const auto& root = view();
    if (!root->subviews().empty()) {
      const Rect b = root->bounds();
      root->subviews().front()->setFrame({0, 0, b.width(), b.height()});
    }
  }
  platform::ViewController::didRotateFromInterfaceOrientation(fromOrientation);
}

void KMAttributionViewController::dismiss() {
  // The map view does the closing; the page does not remove itself, so without a map view nothing
  // happens.
  if (auto map = mapView()) map->dismissAttribution();
}

bool KMAttributionViewController::webViewShouldStartLoadWithRequest(platform::WebView&,
                                                                    const platform::URLRequest& request,
                                                                    platform::WebViewNavigationType type) {
  const std::string& url = request.url().absoluteString();
  if (type == platform::WebViewNavigationType::LinkClicked) {
    platform::Application::sharedApplication()->openURL(url);
    // The closing is queued so that this call can first return its answer to the web view. The
    // weak pointer lets the page go in the meantime, and then there is nothing left to close.
    std::weak_ptr<KMAttributionViewController> weak =
        std::static_pointer_cast<KMAttributionViewController>(shared_from_this());
    platform::DispatchQueue::main()->async([weak] {
      if (auto page = weak.lock()) page->dismiss();
    });
  }
  // Anything but an about address is refused, so a clicked web link opens through the application
  // and does not also replace the page in this view.
  return request.url().scheme() == "about";
}

void KMAttributionViewController::webViewDidFinishLoad(platform::WebView& webView) {
  // Links have no long-press menu here (the view's script call runs nothing).
  webView.stringByEvaluatingJavaScriptFromString("document.body.style.webkitTouchCallout='none';");
  // A later load finds no view with the tag and changes nothing.
  if (auto spinner = view()->viewWithTag(kActivityIndicatorTag)) spinner->removeFromSuperview();
}

// --- Presentation

void KMAttributionPresentation::popoverControllerWillRepositionPopoverToRect(platform::PopoverController&, Rect* rect,
                                                                             std::shared_ptr<platform::View>*) {
  auto map = mapView_.lock();
  // Leaves the proposed rectangle as it is when there is no button to point at.
  if (!map || !rect || !map->attributionButton()) return;
  *rect = map->attributionButton()->frame();
}

void KMAttributionPresentation::popoverControllerDidDismissPopover(platform::PopoverController&) {
  if (auto map = mapView_.lock()) map->controls_.popoverDismissed();
}

std::shared_ptr<platform::ViewControllerAnimatedTransitioning>
KMAttributionPresentation::animationControllerForPresentedController(const platform::ViewControllerPtr&,
                                                                     const platform::ViewControllerPtr&,
                                                                     const platform::ViewControllerPtr&) {
  // The same object animates both directions; animateTransition works out which one it is from the
  // controllers.
  return shared_from_this();
}

std::shared_ptr<platform::ViewControllerAnimatedTransitioning>
KMAttributionPresentation::animationControllerForDismissedController(const platform::ViewControllerPtr&) {
  return shared_from_this();
}

double KMAttributionPresentation::transitionDuration(platform::ViewControllerContextTransitioning&) {
  return kTransitionDuration;
}

void KMAttributionPresentation::animateTransition(platform::ViewControllerContextTransitioning& context) {
  using Key = platform::ViewControllerContextTransitioning::Key;
  auto fromController = context.viewControllerForKey(Key::From);
  auto toController = context.viewControllerForKey(Key::To);
  auto container = context.containerView();
  // With nothing to animate the transition must still be completed, or it would never be reported
  // as ended.
  if (!fromController || !toController || !container) {
    context.completeTransition(true);
    return;
  }
  auto fromView = fromController->view();
  auto toView = toController->view();
  // The resting centre: that of the covered view when presenting, that of the page itself when
  // dismissing.
  const Point f = fromView->center();
  // Where the page stands off screen: below the screen, or beside it in landscape.
  Point s;
  const auto orientation = platform::Application::sharedApplication()->statusBarOrientation();
  if (isLandscape(orientation)) {
    // For a view with bounds 320 by 568 the page stands at (568, 160) in landscape left and at
    // (-568, 160) in landscape right.
    const double x = fromView->bounds().height();
    s = {orientation == platform::InterfaceOrientation::LandscapeLeft ? x : -x, fromView->bounds().width() / 2};
  } else {
    // One page height below the resting centre: with the centre at (160, 284) and a height of 568
    // this is (160, 852).
    s = {f.x, f.y + toView->bounds().height()};
  }
  // Presenting puts the page there first; dismissing starts from the centre.
  bool presenting = false;
  if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(toController)) {
    // The page is arriving when it is on top of the navigation controller being shown. A page
    // presented without a navigation controller would be taken for a dismissal.
    presenting = std::dynamic_pointer_cast<KMAttributionViewController>(navigation->topViewController()) != nullptr;
  }
  if (presenting) {
    container->addSubview(toView);
    // Takes the size of the view it covers, so that once centred at f the page lies exactly over
    // it.
    toView->setBounds(fromView->bounds());
    toView->setCenter(s);
  } else {
    fromView->setCenter(f);
  }
  // The slide, and the context completed at its end (the presenting
  // controller keeps the context until then).
  auto* contextPtr = &context;
  platform::View::animateWithDuration(
      transitionDuration(context), 0, 0,
      [&] {
        // The view being left takes no touches during the slide. After presenting, the covered
        // view stays that way until the dismissal's completion enables it again.
        fromView->setUserInteractionEnabled(false);
        if (presenting) {
          toView->setCenter(f);
        } else {
          fromView->setCenter(s);
          // Undoes the dimming set when presenting ended, so the tint returns along with the
          // slide.
          toView->setTintAdjustmentMode(platform::TintAdjustmentMode::Automatic);
        }
      },
      [presenting, fromView, toView, contextPtr](bool) {
        // This runs after animateTransition has returned, so it holds the views and the direction
        // by value; references to the locals would be dangling by then.
        if (presenting) {
          fromView->setTintAdjustmentMode(platform::TintAdjustmentMode::Dimmed);
        } else {
          toView->setUserInteractionEnabled(true);
          // Only a dismissed page is removed; after presenting, the covered view stays where it is
          // beneath the page.
          fromView->removeFromSuperview();
        }
        // Completed whether or not the animation ran to its end, and last, so the views are in
        // their final state when the presenter hears of it.
        contextPtr->completeTransition(true);
      });
}
