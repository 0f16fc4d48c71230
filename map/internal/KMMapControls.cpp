/*
 * Creates, places and removes three controls along the edges of a map view and puts up the
 * attribution page. The controls are subviews of the map, framed by hand first and then held by
 * the constraints that pinTo adds to a controller's view. The weakly held presenting controller
 * drives the attribution part: setViewControllerPresentingAttribution makes or removes the button
 * to match it, followLayout renews it at layout, and showAttribution needs it before it shows
 * anything. Button taps go to the map view, so map() must be able to hand out a shared pointer to
 * it. Popover and modal page share one presentation object.
 */
#include "map/internal/KMMapControls.h"

#include "map/KMAttributionViewController.h"
#include "map/KMMapView.h"
#include "platform/device/Device.h"
#include "platform/ui/views/LayoutConstraint.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/PopoverController.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ViewController.h"

using platform::Rect;
using platform::Size;

namespace {

// Does a constraint of the view's (first or second item) name this item?
bool constraintsName(const platform::View& view, const platform::Object* item) {
  for (const auto& c : view.constraints()) {
    // Items are compared by identity, and one constraint naming the item is enough. Pass no null
    // item: a constraint without a second item would match it, which is why the callers test their
    // pointers first.
    if (c->firstItem().get() == item || c->secondItem().get() == item) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<KMMapView> KMMapControls::map() const {
  // The cast is unchecked but holds, as map_ is a KMMapView by type. A shared pointer must already
  // own the map, so whatever calls this, addCompass among them, can't run from the map's
  // constructor.
  return std::static_pointer_cast<KMMapView>(map_.shared_from_this());
}

// --- The logo

void KMMapControls::setShowLogoBug(bool show) {
  if (show && !logoBug_) {
    auto image = KMMapView::resourceImageNamed("kartmap.png");
    const Size size = image ? image->size() : Size{};
    // With a picture 20 points high in a map 480 high, the logo starts at y = 480 - 20 - 4 = 456.
    // A missing picture gives a frame of no size.
    logoBug_ = std::make_shared<platform::ImageView>(
        Rect(8, map_.bounds().height() - size.height - 4, size.width, size.height), image);
    logoBug_->setAutoresizingMask(platform::kAutoresizingFlexibleTopMargin |
                                  platform::kAutoresizingFlexibleRightMargin);
    logoBug_->setTranslatesAutoresizingMaskIntoConstraints(false);
    map_.addSubview(logoBug_);
    map_.updateConstraints();
  } else if (!show && logoBug_) {
    logoBug_->removeFromSuperview();
    logoBug_.reset();
  }
  showLogoBug_ = show;
}

// --- The compass

void KMMapControls::addCompass() {
  if (!platform::hasNewerLook()) return;
  auto image = KMMapView::resourceImageNamed("Compass.png");
  const Size size = image ? image->size() : Size{};
  compassButton_ = platform::Button::buttonWithType(platform::ButtonType::Custom);
  compassButton_->setImage(image, platform::kControlStateNormal);
  compassButton_->setFrame({0, 0, size.width, size.height});
  compassButton_->setAlpha(0);
  compassButton_->addTarget(map(), &KMMapView::tappedHeadingCompass, platform::kControlEventTouchUpInside);
  // The constraints hold the container while the turn goes to the button inside it, so the
  // rotation does not mix with the layout.
  compassContainer_ =
      std::make_shared<platform::View>(Rect(map_.bounds().width() - size.width - 5, 5, size.width, size.height));
  compassContainer_->setTranslatesAutoresizingMaskIntoConstraints(false);
  compassContainer_->addSubview(compassButton_);
  map_.addSubview(compassContainer_);
}

void KMMapControls::turnCompass(const platform::AffineTransform& turn, double alpha) {
  if (!compassButton_) return;
  compassButton_->setTransform(turn);
  compassButton_->setAlpha(alpha);
}

// --- Attribution

bool KMMapControls::setHideAttribution(bool hide) {
  if (hide == hideAttribution_) return false;
  // Only the setting changes here. The button comes or goes at the next followLayout, so a caller
  // that gets true has a layout to ask for.
  hideAttribution_ = hide;
  return true;
}

void KMMapControls::setViewControllerPresentingAttribution(
    const std::shared_ptr<platform::ViewController>& controller) {
  viewControllerPresentingAttribution_ = controller;
  // A button already there stays when one controller replaces another: showAttribution reads the
  // presenter at each tap.
  if (controller && !attributionButton_) {
    attributionButton_ = platform::Button::buttonWithType(platform::ButtonType::InfoLight);
    attributionButton_->setAutoresizingMask(platform::kAutoresizingFlexibleLeftMargin |
                                            platform::kAutoresizingFlexibleTopMargin);
    attributionButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    attributionButton_->addTarget(map(), &KMMapView::showAttribution, platform::kControlEventTouchUpInside);
    const Size size = attributionButton_->bounds().size;
    const Rect b = map_.bounds();
    attributionButton_->setFrame({b.width() - size.width - 8, b.height() - size.height - 8, size.width, size.height});
    map_.addSubview(attributionButton_);
    map_.updateConstraints();
  }
  // The weak pointer was set above, so it is empty here when null was passed, and the button then
  // goes.
  if (!viewControllerPresentingAttribution_.lock() && attributionButton_) {
    attributionButton_->removeFromSuperview();
    attributionButton_.reset();
  }
}

void KMMapControls::followLayout() {
  // The map's controller is looked up only while no presenter is set, so one set by hand stays.
  // After forgetPresenter the next layout looks it up again; should there be none, the null passed
  // on removes the button.
  if (!hideAttribution_ && !viewControllerPresentingAttribution()) {
    setViewControllerPresentingAttribution(map_.viewController());
  } else if (hideAttribution_ && viewControllerPresentingAttribution()) {
    setViewControllerPresentingAttribution(nullptr);
  }
}

void KMMapControls::showAttribution() {
  auto presenter = viewControllerPresentingAttribution();
  if (!presenter) return;
  auto self = map();
  auto page = std::make_shared<KMAttributionViewController>(self);
  if (!platform::hasNewerLook()) {
    page->setModalTransitionStyle(platform::ModalTransitionStyle::PartialCurl);
    presenter->presentViewController(page, true);
    return;
  }
  page->view()->setTintColor(map_.tintColor());
  page->setEdgesForExtendedLayout(platform::kRectEdgeNone);
  if (!attributionPresentation_) attributionPresentation_ = std::make_shared<KMAttributionPresentation>(self);
  if (platform::Device::current().userInterfaceIdiom == platform::UserInterfaceIdiom::Pad) {
    // Kept in a member, as dismissAttribution tells by it whether a popover or a presented page is
    // to be closed.
    attributionPopover_ = std::make_shared<platform::PopoverController>(page);
    attributionPopover_->setBackgroundColor(platform::Color::white());
    attributionPopover_->setPopoverContentSize({320, 320});
    attributionPopover_->setDelegate(attributionPresentation_);
    const Rect anchor = attributionButton_ ? attributionButton_->frame() : Rect();
    attributionPopover_->presentPopoverFromRect(anchor, self, platform::kPopoverArrowDirectionDown, false);
    return;
  }
  auto done = std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Done);
  done->setTarget(self, &KMMapView::dismissAttribution);
  page->navigationItem().setRightBarButtonItem(done);
  auto navigation = std::make_shared<platform::NavigationController>(page);
  navigation->navigationBar()->setTintColor(map_.tintColor());
  navigation->setModalPresentationStyle(platform::ModalPresentationStyle::Custom);
  navigation->setTransitioningDelegate(attributionPresentation_);
  presenter->presentViewController(navigation, true);
}

void KMMapControls::dismissAttribution() {
  // The popover is not presented by the controller: it is taken away here, so
  // that a tapped link closes the page on a tablet too.
  if (attributionPopover_) {
    attributionPopover_->dismissPopoverAnimated(true);
    attributionPopover_.reset();
    return;
  }
  if (auto presenter = viewControllerPresentingAttribution()) presenter->dismissViewControllerAnimated(true);
}

// --- Pinning

void KMMapControls::pinTo(platform::ViewController& controller) const {
  const auto& view = controller.view();
  using platform::LayoutConstraint;
  auto add = [&](std::string_view format, const LayoutConstraint::Metrics& metrics,
                 const LayoutConstraint::Views& views) {
    view->addConstraints(LayoutConstraint::constraintsWithVisualFormat(format, 0, metrics, views));
  };
  // Called again with the same view, this adds nothing for a control that some constraint there
  // already names. The control is checked whole: a single constraint on it keeps both the vertical
  // and the horizontal one from being added.
  if (compassContainer_ && platform::hasNewerLook() && !constraintsName(*view, compassContainer_.get())) {
    const LayoutConstraint::Views views{{"topLayoutGuide", controller.topLayoutGuide()},
                                        {"container", compassContainer_}};
    add("V:[topLayoutGuide]-topSpacing-[container]", {{"topSpacing", 5}}, views);
    add("H:[container]-rightSpacing-|", {{"rightSpacing", 5}}, views);
  }
  if (logoBug_ && !constraintsName(*view, logoBug_.get())) {
    const LayoutConstraint::Views views{{"logoBug", logoBug_}, {"bottomLayoutGuide", controller.bottomLayoutGuide()}};
    add(platform::hasNewerLook() ? "V:[logoBug]-bottomSpacing-[bottomLayoutGuide]" : "V:[logoBug]-bottomSpacing-|",
        {{"bottomSpacing", 4}}, views);
    add("H:|-leftSpacing-[logoBug]", {{"leftSpacing", 8}}, views);
  }
  if (attributionButton_ && !constraintsName(*view, attributionButton_.get())) {
    const LayoutConstraint::Views views{{"attributionButton", attributionButton_},
                                        {"bottomLayoutGuide", controller.bottomLayoutGuide()}};
    add(platform::hasNewerLook() ? "V:[attributionButton]-bottomSpacing-[bottomLayoutGuide]"
                                 : "V:[attributionButton]-bottomSpacing-|",
        {{"bottomSpacing", 8}}, views);
    add("H:[attributionButton]-rightSpacing-|", {{"rightSpacing", 8}}, views);
  }
}
