/*
 * Gives table screens their left button, side menu, bar fade and screen-view hit, mostly through
 * ORXBaseScreen. viewDidLoad() creates the menu with this screen as host and delegate;
 * toggleMenu() passes requests to it, and willShowMenu() and willHideMenu() lock and release the
 * table's scrolling. The screen must be held by a shared_ptr before its view loads.
 */
#include "app/shell/ORXTableViewController.h"

#include "app/shell/ORXBaseScreen.h"
#include "app/storyboard/ORXStoryboard.h"
#include "platform/ui/views/NavigationController.h"

using namespace platform;

ClassInfo& ORXTableViewController::staticClassInfo() {
  static ClassInfo info("ORXTableViewController", &TableViewController::staticClassInfo());
  return info;
}

// The menu is null if the view was never loaded; releaseMenu() accepts that.
ORXTableViewController::~ORXTableViewController() { ORXBaseScreen::releaseMenu(menu_); }

void ORXTableViewController::viewDidLoad() {
  TableViewController::viewDidLoad();
  setAutomaticallyAdjustsScrollViewInsets(true);
  navigationItem().setBackBarButtonItem(std::make_shared<BarButtonItem>("", BarButtonItemStyle::Plain));
  auto me = std::static_pointer_cast<ORXTableViewController>(shared_from_this());
  // The flag is read once, here, so changing it later does not change the button.
  ORXBaseScreen::setLeftBarButton(*this, isMenuButtonEnabled_);
  // The cast gives null when the storyboard returns another type; the screen then works without a
  // menu.
  menu_ = std::dynamic_pointer_cast<ORXMenuViewController>(
      ORXStoryboard::iPhone()->instantiateViewControllerWithIdentifier(ORXMenuViewController::kStoryboardIdentifier));
  if (menu_) {
    menu_->view()->setTransform(AffineTransform::identity());
    menu_->setHostController(me);
    menu_->setDragMarginSize(kMenuDragMargin);
    menu_->setDelegate(std::static_pointer_cast<ORXMenuViewControllerDelegate>(me));
  }
}

void ORXTableViewController::viewWillAppear(bool animated) {
  TableViewController::viewWillAppear(animated);
  ORXBaseScreen::whitenNavigationBar(*this);
  tableView()->setUserInteractionEnabled(true);
  // Lifts a scroll lock that willShowMenu() may have left when the screen was last shown.
  tableView()->setScrollEnabled(true);
  ORXBaseScreen::sendScreenView(trackingName_);
}

void ORXTableViewController::viewDidAppear(bool animated) {
  TableViewController::viewDidAppear(animated);
  // The bar belongs to the navigation controller, so it may still carry the fade of another
  // screen.
  ORXBaseScreen::setNavigationBarAlpha(*this, 1.0);
}

void ORXTableViewController::viewWillDisappear(bool animated) {
  if (menu_) menu_->ensureHidden();
  TableViewController::viewWillDisappear(animated);
}

void ORXTableViewController::toggleMenu(const Value& sender) {
  if (menu_) menu_->toggleVisible(sender);
}

void ORXTableViewController::backPressed(const Value& sender) {
  (void)sender;
  ORXBaseScreen::popBack(*this);
}

void ORXTableViewController::scrollViewDidScroll(ScrollView& scrollView) {
  ORXBaseScreen::setNavigationBarAlpha(*this, ORXBaseScreen::navigationBarAlpha(scrollView.contentOffset().y, 1.0));
}

void ORXTableViewController::willShowMenu(ORXMenuViewController& menu) {
  (void)menu;
  auto table = tableView();
  table->setScrollEnabled(false);
  // Clears the highlight so that no row stays selected while the menu is open.
  if (auto selected = table->indexPathForSelectedRow()) table->deselectRowAtIndexPath(*selected, true);
}

void ORXTableViewController::willHideMenu(ORXMenuViewController& menu) {
  (void)menu;
  tableView()->setScrollEnabled(true);
}
