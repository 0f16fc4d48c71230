#pragma once
// The attribution page of a map view: a web view listing the short
// attributions of the map's tile sources, styled by the map view's tint
// colour, with the engine's logo and credit line on the newer look. The map
// view's information button shows it (KMMapView::showAttribution): in a
// popover on a tablet, as a page sliding in from below on a phone, with a
// page curl on the older look.
//
//   auto page = std::make_shared<KMAttributionViewController>(map);
//   presenter->presentViewController(page, true);
//
// The page loads only its own HTML (scheme "about") and the logo written to
// the temporary directory. A tapped link opens in another application and
// closes the page. Attributions are given to the page as markup (they may
// hold links); anything but plain text formatting and links is shown as text,
// so an attribution cannot make the page fetch anything.

#include <memory>
#include <string>
#include <vector>

#include "map/KMTileSource.h"
#include "platform/core/Color.h"
#include "platform/ui/views/PopoverController.h"
#include "platform/ui/views/ViewController.h"
#include "platform/ui/views/WebView.h"

class KMMapView;

class KMAttributionViewController : public platform::ViewController, public platform::WebViewDelegate {
  PLATFORM_OBJECT(KMAttributionViewController)

 public:
  /// The tag of the activity indicator shown until the page has loaded.
  static constexpr long kActivityIndicatorTag = 1;

  explicit KMAttributionViewController(const std::shared_ptr<KMMapView>& mapView);

  std::shared_ptr<KMMapView> mapView() const { return mapView_.lock(); }

  /// Builds the page (title, background, web view, HTML).
  void viewWillAppear(bool animated) override;
  /// The map view's presenting controller's answers (portrait without one).
  bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) override;
  unsigned supportedInterfaceOrientations() override;
  void didRotateFromInterfaceOrientation(platform::InterfaceOrientation fromOrientation) override;
  /// Closes the page (the map view's dismissAttribution).
  void dismiss();

  bool webViewShouldStartLoadWithRequest(platform::WebView& webView, const platform::URLRequest& request,
                                         platform::WebViewNavigationType navigationType) override;
  void webViewDidFinishLoad(platform::WebView& webView) override;

  /// The web view (null until the page appeared).
  const std::shared_ptr<platform::WebView>& webView() const { return webView_; }
  /// The HTML the web view was given.
  const std::string& html() const { return html_; }

  // --- The pieces of the page
  /// The sources' short attributions joined by single spaces; the default
  /// text when that stays empty.
  static std::string attributionText(const std::vector<KMTileSourcePtr>& sources);
  /// The default data attribution.
  static std::string defaultAttribution();
  /// The "<style>" element of the page: on the newer look links in the tint
  /// colour, black sans-serif text of `fontSize` points and a margin; on the
  /// older look white links on light grey text.
  static std::string styleSheet(bool newerLook, const platform::Color& tint, double fontSize);
  /// "rgb(r,g,b)" of the colour, each channel taken into [0, 1] first.
  static std::string cssColor(const platform::Color& color);
  /// The credit line of the engine for the application's name ("This application"
  /// without one) and the year.
  static std::string creditLine(const std::string& applicationName, const std::string& year);
  /// The attribution as it goes into the page: text, character references,
  /// links (their href only) and the plain formatting elements b, i, em,
  /// strong, small, span and br (without attributes) are kept; every other
  /// "<" is written as "&lt;".
  static std::string sanitizedMarkup(const std::string& markup);

 private:
  /// Writes the tinted logo into the temporary directory; its path, or "" when it cannot.
  std::string writeTintedLogo(const platform::Color& tint) const;

  std::weak_ptr<KMMapView> mapView_;
  std::shared_ptr<platform::WebView> webView_;
  std::string html_;
};

/// How a map view presents its attribution page: the popover's delegate on a
/// tablet, and the transitioning delegate and animator of the phone's slide.
class KMAttributionPresentation : public platform::PopoverControllerDelegate,
                                  public platform::ViewControllerTransitioningDelegate,
                                  public platform::ViewControllerAnimatedTransitioning,
                                  public std::enable_shared_from_this<KMAttributionPresentation> {
 public:
  /// The slide's length in seconds.
  static constexpr double kTransitionDuration = 0.3333333333333333;

  explicit KMAttributionPresentation(const std::shared_ptr<KMMapView>& mapView) : mapView_(mapView) {}

  // Popover delegate: the popover keeps pointing at the button; its dismissal drops it.
  void popoverControllerWillRepositionPopoverToRect(platform::PopoverController& popover, platform::Rect* rect,
                                                    std::shared_ptr<platform::View>* view) override;
  void popoverControllerDidDismissPopover(platform::PopoverController& popover) override;

  // Transitioning delegate: this object animates both ways.
  std::shared_ptr<platform::ViewControllerAnimatedTransitioning> animationControllerForPresentedController(
      const platform::ViewControllerPtr& presented, const platform::ViewControllerPtr& presenting,
      const platform::ViewControllerPtr& source) override;
  std::shared_ptr<platform::ViewControllerAnimatedTransitioning> animationControllerForDismissedController(
      const platform::ViewControllerPtr& dismissed) override;

  double transitionDuration(platform::ViewControllerContextTransitioning& context) override;
  void animateTransition(platform::ViewControllerContextTransitioning& context) override;

 private:
  std::weak_ptr<KMMapView> mapView_;
};
