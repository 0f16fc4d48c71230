/*
 * Runs the shared behaviour of plain screens by passing the platform's view callbacks on to the
 * ORXBaseScreen helpers. Loading picks the left button and the resting bar alpha, appearing swaps
 * in a fresh side menu, and scrolling derives the bar's alpha from the content offset. Before the
 * first appearance there is no menu, so toggling and hiding then do nothing.
 */
#include "app/shell/ORXViewController.h"

#include "app/screens/ORXMenuViewController.h"
#include "app/shell/ORXBaseScreen.h"
#include "app/storyboard/ORXStoryboard.h"
#include "platform/ui/views/NavigationController.h"

using namespace platform;

ClassInfo& ORXViewController::staticClassInfo() {
  static ClassInfo info("ORXViewController", &ViewController::staticClassInfo());
  return info;
}

ORXViewController::~ORXViewController() { ORXBaseScreen::releaseMenu(menu_); }

void ORXViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  setAutomaticallyAdjustsScrollViewInsets(true);
  ORXBaseScreen::setLeftBarButton(*this, isMenuButtonEnabled_);
  // Overwrites an alpha set before the view loaded, so a subclass that wants another value has to
  // set it after calling this method.
  navigationBarAlpha_ = 1.0;
}

void ORXViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  auto made =
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXMenuViewController::kStoryboardIdentifier);
  // The old menu has to be let go while menu_ still points at it, because the next line overwrites
  // the pointer.
  ORXBaseScreen::releaseMenu(menu_);
  menu_ = std::dynamic_pointer_cast<ORXMenuViewController>(made);
  if (menu_) {
    menu_->view()->setTransform(AffineTransform::identity());
    menu_->setAreHostGesturesDisabled(areGesturesDisabled_);
    menu_->setHostController(std::static_pointer_cast<ViewController>(shared_from_this()));
  }
  ORXBaseScreen::whitenNavigationBar(*this);
  ORXBaseScreen::sendScreenView(trackingName_);
}

void ORXViewController::viewDidAppear(bool animated) {
  ViewController::viewDidAppear(animated);
  ORXBaseScreen::setNavigationBarAlpha(*this, navigationBarAlpha_);
}

void ORXViewController::viewWillDisappear(bool animated) {
  if (menu_) menu_->ensureHidden();
  ViewController::viewWillDisappear(animated);
}

void ORXViewController::toggleMenu(const Value& sender) {
  if (menu_) menu_->toggleVisible(sender);
}

void ORXViewController::backPressed(const Value& sender) {
  (void)sender;
  ORXBaseScreen::popBack(*this);
}

void ORXViewController::scrollViewDidScroll(ScrollView& scrollView) {
  ORXBaseScreen::setNavigationBarAlpha(
      *this, ORXBaseScreen::navigationBarAlpha(scrollView.contentOffset().y, navigationBarAlpha_));
}
