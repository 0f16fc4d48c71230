// The map view's attribution page: showing and dismissing it.
#include <cmath>

#include "map/KMAttributionViewController.h"
#include "map/KMMapView.h"
#include "platform/device/Device.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/PopoverController.h"
#include "platform/ui/views/Screen.h"

// Shows the attribution page in one of three ways and takes it away again. Without the newer look
// the page is presented directly with a partial curl; with it, a Pad gets a popover and other
// devices get a navigation controller with a Done button. All three need a presenting controller,
// and without one nothing is shown. attributionPopover_ links the two methods: it is set only on
// the popover path, and dismissal checks it first to choose what to close.
void KMMapView::showAttribution() {
  auto presenter = viewControllerPresentingAttribution();
  if (!presenter) return;
  auto page = std::make_shared<KMAttributionViewController>(self());
  if (!platform::hasNewerLook()) {
    page->setModalTransitionStyle(platform::ModalTransitionStyle::PartialCurl);
    presenter->presentViewController(page, true);
    return;
  }
  page->view()->setTintColor(tintColor());
  page->setEdgesForExtendedLayout(platform::kRectEdgeNone);
  // Made on first use and kept for later showings, since one object serves as the popover's
  // delegate or as the navigation controller's transitioning delegate.
  if (!attributionPresentation_) attributionPresentation_ = std::make_shared<KMAttributionPresentation>(self());
  if (platform::Device::current().userInterfaceIdiom == platform::UserInterfaceIdiom::Pad) {
    attributionPopover_ = std::make_shared<platform::PopoverController>(page);
    attributionPopover_->setBackgroundColor(platform::Color::white());
    attributionPopover_->setPopoverContentSize({320, 320});
    attributionPopover_->setDelegate(attributionPresentation_);
    // With no attribution button, the popover is anchored to a default Rect.
    const platform::Rect anchor = attributionButton_ ? attributionButton_->frame() : platform::Rect();
    attributionPopover_->presentPopoverFromRect(anchor, self(), platform::kPopoverArrowDirectionDown, false);
    return;
  }
  auto done = std::make_shared<platform::BarButtonItem>(platform::BarButtonSystemItem::Done);
  // Done runs the same dismissal as other callers; with no popover held, it goes through the
  // presenter.
  done->setTarget(self(), &KMMapView::dismissAttribution);
  page->navigationItem().setRightBarButtonItem(done);
  auto navigation = std::make_shared<platform::NavigationController>(page);
  navigation->navigationBar()->setTintColor(tintColor());
  navigation->setModalPresentationStyle(platform::ModalPresentationStyle::Custom);
  // Style and transitioning delegate must both be in place before the controller is presented.
  navigation->setTransitioningDelegate(attributionPresentation_);
  presenter->presentViewController(navigation, true);
}

void KMMapView::dismissAttribution() {
  // The popover is not presented by the controller: it is taken away here, so
  // that a tapped link closes the page on a tablet too.
  if (attributionPopover_) {
    attributionPopover_->dismissPopoverAnimated(true);
    // Letting go of the popover sends a later dismissal to the presenter instead of to a popover
    // already closed.
    attributionPopover_.reset();
    return;
  }
  if (auto presenter = viewControllerPresentingAttribution()) presenter->dismissViewControllerAnimated(true);
}
