/*
 * Moves the panel and its host together and keeps the target state in isMenuHidden_. The panel is
 * created empty with the view, filled with rows on first need, and given its drags when a host is
 * set. Showing, hiding and dragging all go through place(), which shifts the panel and the host
 * side by side. A row's button ends in performSegueWithIdentifier, which puts everything back,
 * pops the stack to its root and lets the screen then visible perform the segue. The host is held
 * weakly, so its absence is handled throughout.
 */
#include "app/screens/ORXMenuViewController.h"

#include <cmath>

#include "guide/Constants.h"
#include "platform/core/Log.h"
#include "platform/graphics/Font.h"
#include "platform/layers/Transaction.h"
#include "platform/system/Bundle.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/Screen.h"

using namespace platform;

ClassInfo& ORXMenuViewController::staticClassInfo() {
  static ClassInfo info("ORXMenuViewController", &ViewController::staticClassInfo());
  return info;
}

namespace {

// Rows are stacked from y 64 in steps of 52: the third starts at 64 + 2 * 52 = 168, and the fifth
// ends at 324.
constexpr double kRowTop = 64;
constexpr double kRowHeight = 52;
constexpr double kIconInset = 16;
constexpr double kTitleInset = 56;
constexpr double kGlyphSize = 20;

// Null is accepted because the host, or its navigation bar, may be absent.
void setX(const ViewPtr& view, double x) {
  if (!view) return;
  Rect frame = view->frame();
  frame.origin.x = x;
  view->setFrame(frame);
}

Font entryFont() { return Font::fontWithName("DINCondensed-Bold", 22).value_or(Font::boldSystemFont(20)); }

}  // namespace

// The order is shared with the actions table in buildRows and with the indices passed to
// performEntry, so moving an entry means changing all three places.
const std::array<ORXMenuViewController::Entry, 5>& ORXMenuViewController::entries() {
  static const std::array<Entry, 5> table = {{
      {0xE618, "Søk", "showSearch"},
      {0xE61C, "I nærheten", "showNearby"},
      {0xE619, "Kart", "showMap"},
      {0xE616, "Mine turer", "showFavourites"},
      {0xE61B, "Om Ysportal", "showMore"},
  }};
  return table;
}

ORXMenuViewController::ORXMenuViewController() = default;

// The host's view and the superview holding the panel can outlive the menu, so the recognizers and
// the panel are taken out of them here.
ORXMenuViewController::~ORXMenuViewController() {
  if (auto view = hostGestureView_.lock(); view && hostDragRecognizer_)
    view->removeGestureRecognizer(hostDragRecognizer_);
  if (menuView_ && menuDragRecognizer_) menuView_->removeGestureRecognizer(menuDragRecognizer_);
  if (hostDragRecognizer_) hostDragRecognizer_->setDelegate({});
  if (menuDragRecognizer_) menuDragRecognizer_->setDelegate({});
  // Nobody can bring the panel back once its menu is gone.
  if (menuView_) menuView_->removeFromSuperview();
}

// Works only while a shared_ptr owns the object, so neither the constructor nor the destructor may
// call it.
std::shared_ptr<ORXMenuViewController> ORXMenuViewController::self() {
  return std::static_pointer_cast<ORXMenuViewController>(shared_from_this());
}

// The storyboard's layout: a panel of five rows below the bar's height, the
// version at the bottom. The panel comes with the view; its rows when they
// are first needed (rows()).
void ORXMenuViewController::loadView() {
  const Rect screen = Screen::mainScreen().bounds();
  setView(std::make_shared<View>(screen));
  menuView_ = std::make_shared<View>(Rect(0, 0, kPanelWidth, screen.size.height));
  menuView_->setAutoresizingMask(kAutoresizingFlexibleHeight);
  menuView_->setClipsToBounds(true);
  view()->addSubview(menuView_);
}

void ORXMenuViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  // These three fields are 0 and false until the view has loaded, which is why the showing and
  // hiding methods ask for the view first; before that, place() would not move the host.
  duration_ = kDuration;
  threshold_ = kThreshold;
  swipeHost_ = true;
  if (ImagePtr tile = imageNamed("ys2_bgtile")) menuView_->setBackgroundColor(Color::withPatternImage(tile));
}

const ORXMenuViewController::Rows& ORXMenuViewController::rows() const {
  // The version label doubles as the mark that the rows are built, since buildRows stores the
  // whole set at once.
  if (rows_.versionLabel) return rows_;
  // The rows belong to the loaded view; asking for them is no change to the menu.
  auto& menu = const_cast<ORXMenuViewController&>(*this);
  (void)menu.view();
  if (!rows_.versionLabel) menu.buildRows();
  return rows_;
}

void ORXMenuViewController::buildRows() {
  const double height = menuView_->bounds().height();
  const Bundle& bundle = *Bundle::mainBundle();
  const Font font = entryFont();
  TextAttributes glyph;
  glyph.font = IconFont::font(kGlyphSize);
  glyph.color = Color::white();
  const ImagePtr highlight = imageWithColor(Constants::COLOR_ANORAKK());
  // The menu owns the panel, the panel its buttons, and each button its action; a strong reference
  // in the action would close that ring and keep the menu alive.
  std::weak_ptr<ORXMenuViewController> weak = self();
  using Action = void (ORXMenuViewController::*)(const Value&);
  static constexpr std::array<Action, 5> actions = {&ORXMenuViewController::search, &ORXMenuViewController::nearby,
                                                    &ORXMenuViewController::map, &ORXMenuViewController::favourites,
                                                    &ORXMenuViewController::more};
  Rows rows;
  for (size_t i = 0; i < entries().size(); ++i) {
    const double y = kRowTop + kRowHeight * static_cast<double>(i);
    auto button = std::make_shared<Button>(ButtonType::Custom, Rect(0, y, kPanelWidth, kRowHeight));
    button->setBackgroundImage(highlight, kControlStateHighlighted);
    const Action action = actions.at(i);
    button->addAction(
        [weak, action](Control& sender) {
          if (auto menu = weak.lock()) ((*menu).*action)(Value(sender.shared_from_this()));
        },
        kControlEventTouchUpInside);
    menuView_->addSubview(button);
    rows.buttons.at(i) = button;
    // Icon and title are added after the button, so its highlight image is drawn beneath them.
    auto icon = std::make_shared<Label>(Rect(kIconInset, y, kTitleInset - kIconInset, kRowHeight));
    icon->setAttributedText(AttributedString(IconFont::character(entries()[i].glyph), glyph));
    menuView_->addSubview(icon);
    rows.iconLabels.at(i) = icon;
    auto title = std::make_shared<Label>(Rect(kTitleInset, y, kPanelWidth - kTitleInset - kIconInset, kRowHeight));
    title->setFont(font);
    title->setTextColor(Color::white());
    title->setText(bundle.localizedString(entries()[i].title, ""));
    menuView_->addSubview(title);
  }
  // As far from the panel's bottom as the storyboard puts it, whatever the panel's height now.
  auto version = std::make_shared<Label>(Rect(kIconInset, height - 40, kPanelWidth - 2 * kIconInset, 24));
  // The label ends 16 points above the panel's bottom (40 - 24), and the flexible margin keeps
  // that gap when ensureVisible fits the panel to the host's height.
  version->setAutoresizingMask(kAutoresizingFlexibleTopMargin);
  version->setFont(Font::systemFont(12));
  version->setTextColor(Color::white().withAlphaComponent(0.8f));
  version->setText(format("Version %@", bundle.objectForInfoDictionaryKey("CFBundleShortVersionString")));
  menuView_->addSubview(version);
  rows.versionLabel = version;
  rows_ = std::move(rows);
}

// --- Host

void ORXMenuViewController::setHostController(const std::shared_ptr<ViewController>& controller) {
  (void)view();
  // Must run while the old host is still set, so that its view and bar are moved back to x 0
  // before the reference is replaced.
  ensureHidden();
  auto current = hostController_.lock();
  // Setting the same host again keeps its recognizers. Null always goes through: a host that has
  // died also locks to null, and the recognizers made for it still have to be dropped.
  if (controller != current || !controller) {
    setHostGestureView(controller ? controller->view() : nullptr);
    hostController_ = controller;
  }
}

std::shared_ptr<PanGestureRecognizer> ORXMenuViewController::makeDragRecognizer() {
  auto recognizer = std::make_shared<PanGestureRecognizer>();
  recognizer->addTarget(self(), &ORXMenuViewController::handleDrag);
  recognizer->setCancelsTouchesInView(true);
  recognizer->setDelegate(std::static_pointer_cast<GestureRecognizerDelegate>(self()));
  return recognizer;
}

void ORXMenuViewController::setHostGestureView(const std::shared_ptr<View>& view) {
  (void)this->view();
  if (auto old = hostGestureView_.lock(); old && hostDragRecognizer_) old->removeGestureRecognizer(hostDragRecognizer_);
  if (menuDragRecognizer_) menuView_->removeGestureRecognizer(menuDragRecognizer_);
  // Both old recognizers are dropped before new ones are made, so a change of host never leaves
  // the panel with two drags. Without a view it ends here, and the panel has no drag either.
  hostDragRecognizer_.reset();
  menuDragRecognizer_.reset();
  hostGestureView_ = view;
  if (!view) return;
  // Disabling the host gestures affects the host's view only; the panel still gets its drag.
  if (!areHostGesturesDisabled_) {
    hostDragRecognizer_ = makeDragRecognizer();
    view->addGestureRecognizer(hostDragRecognizer_);
  }
  menuDragRecognizer_ = makeDragRecognizer();
  menuView_->addGestureRecognizer(menuDragRecognizer_);
}

std::shared_ptr<View> ORXMenuViewController::hostView() const {
  auto host = hostController_.lock();
  return host ? host->view() : nullptr;
}

std::shared_ptr<View> ORXMenuViewController::hostBar() const {
  auto host = hostController_.lock();
  auto navigation = host ? host->navigationController() : nullptr;
  return navigation ? navigation->navigationBar() : nullptr;
}

// Callers pass a hostX that is panelX plus the panel's width, so the two edges meet: -260 and 0
// when closed, 0 and 260 when open.
void ORXMenuViewController::place(double panelX, double hostX) {
  setX(menuView_, panelX);
  if (!swipeHost_) return;
  setX(hostView(), hostX);
  setX(hostBar(), hostX);
}

// --- Showing and hiding

void ORXMenuViewController::ensureVisible() {
  (void)rows();
  // A drag calls this method at every movement; the test keeps the delegate from being told again
  // while the panel is showing.
  if (menuView_->isHidden()) {
    if (auto d = delegate()) d->willShowMenu(*this);
  }
  auto host = hostView();
  auto superview = host ? host->superview() : nullptr;
  // The panel is already in place beside this host. Its x is left alone, since a drag may be
  // moving it.
  if (superview && menuView_->superview() == superview) {
    menuView_->setHidden(false);
    return;
  }
  // On first use with a host the panel takes over the host's top and height and goes above it. It
  // is then set one panel width to the left, from where it can slide in.
  if (superview) {
    Rect frame = menuView_->frame();
    frame.origin.y = host->frame().origin.y;
    frame.size.height = host->frame().size.height;
    menuView_->setFrame(frame);
    superview->insertSubviewAbove(menuView_, host);
  }
  menuView_->setHidden(false);
  setX(menuView_, -menuView_->frame().size.width);
}

void ORXMenuViewController::ensureHidden() {
  (void)view();
  if (!menuView_->isHidden()) {
    if (auto d = delegate()) d->willHideMenu(*this);
  }
  // The host returns to x 0 together with the panel, so hiding also repairs a half-finished drag.
  place(-menuView_->frame().size.width, 0);
  isMenuHidden_ = true;
  menuView_->setHidden(true);
}

void ORXMenuViewController::show(const Value& sender) {
  (void)sender;
  // Comes before the animation because it may move the panel into a new superview and set its
  // starting place off the left edge.
  ensureVisible();
  const double menuWidth = menuView_->frame().size.width;
  isMenuHidden_ = false;
  std::weak_ptr<ORXMenuViewController> weak = self();
  View::animateWithDuration(duration_, [weak, menuWidth] {
    if (auto menu = weak.lock()) menu->place(0, menuWidth);
  });
}

void ORXMenuViewController::hide(const Value& sender) {
  (void)sender;
  // The flag changes before the slide begins, so it tells where the panel is heading. The panel is
  // really hidden, and the delegate told, by ensureHidden when the animation completes.
  isMenuHidden_ = true;
  view()->endEditing(true);
  std::weak_ptr<ORXMenuViewController> weak = self();
  View::animateWithDuration(
      duration_,
      [weak] {
        if (auto menu = weak.lock()) menu->place(-menu->menuView_->frame().size.width, 0);
      },
      [weak](bool) {
        if (auto menu = weak.lock()) menu->ensureHidden();
      });
}

void ORXMenuViewController::toggleVisible(const Value& sender) {
  (void)sender;
  if (isMenuHidden_) {
    show();
  } else {
    hide();
  }
}

void ORXMenuViewController::handleDrag(PanGestureRecognizer& recognizer) {
  const GestureRecognizerState state = recognizer.state();
  // The translation counts from the start of the drag, so the panel's x at that moment is kept as
  // its base: -260 when closed, 0 when open.
  if (state == GestureRecognizerState::Began) {
    dragStartMenuX_ = menuView_->frame().origin.x;
    dragStartGestureX_ = recognizer.locationInView(hostGestureView().get()).x;
  }
  // The start is measured in the host's view, also for a drag on the panel. With the host pushed
  // to 260, a finger at 100 on the open panel lies at -160 there and passes any margin.
  if (dragMarginSize_ > 0 && dragStartGestureX_ > dragMarginSize_) return;
  ensureVisible();
  const ViewPtr dragged = recognizer.view();
  const Point translation = recognizer.translationInView(dragged.get());
  // The zone depends on the view being dragged: a host 320 wide gives 0.2 * 320 = 64 points, the
  // panel 0.2 * 260 = 52.
  const double deadZone = threshold_ * (dragged ? dragged->frame().size.width : 0);
  double tx = translation.x;
  // Short or mainly vertical movement leaves the panel where it is, so scrolling a list does not
  // pull the menu along.
  if (std::fabs(tx) < deadZone || std::fabs(tx) < std::fabs(translation.y)) return;
  // Taking off the dead zone lets the panel start without a jump: a pull of 100 points on a 320
  // wide host counts as 36, which puts a closed panel at -224 and the host at 36.
  tx += tx > 0 ? -deadZone : deadZone;
  const double menuWidth = menuView_->frame().size.width;
  const double x = dragStartMenuX_ + tx;
  Transaction::begin();
  // Implicit layer animations would make the panel lag behind the finger.
  Transaction::setDisableActions(true);
  // Places beyond fully closed or fully open are not applied; the panel keeps its last valid one.
  if (-menuWidth <= x && x <= 0) place(x, menuWidth + x);
  Transaction::commit();
  if (state != GestureRecognizerState::Ended) return;
  auto host = hostView();
  const double hostWidth = host ? host->frame().size.width : 0;
  // For a host 320 wide this is 320 - 260 = 60. The dead zone is already off tx, so a pull on that
  // host opens the menu once it exceeds 60 + 64 = 124 points.
  const double reach = hostWidth - menuWidth;
  // Far enough to the right opens, far enough to the left closes; in
  // between the panel's place decides.
  if (tx > reach || (tx >= -reach && x > hostWidth / 2)) {
    show();
  } else {
    hide();
  }
}

void ORXMenuViewController::performSegueWithIdentifier(const std::string& identifier, const Value& sender) {
  // Popping the stack may release the host and this menu with it; the local references keep them
  // alive until the method returns.
  auto keep = self();
  auto host = hostController_.lock();
  auto hostViewNow = hostView();
  Transaction::begin();
  Transaction::setDisableActions(true);
  // The navigation bar is shared by the whole stack, so it has to be back at 0 before the root
  // screen appears under it.
  setX(hostBar(), 0);
  setX(hostViewNow, 0);
  setX(menuView_, -(hostViewNow ? hostViewNow->frame().size.width : 0));
  Transaction::commit();
  if (auto navigation = host ? host->navigationController() : nullptr) {
    auto popped = navigation->popToRootViewControllerAnimated(false);
    // The pop is not animated, so the visible controller is asked for only now, when the old
    // screens are off the stack.
    if (auto root = navigation->visibleViewController()) root->performSegueWithIdentifier(identifier, sender);
  }
  if (!isMenuHidden_) {
    if (auto d = delegate()) d->willHideMenu(*this);
  }
  isMenuHidden_ = true;
}

namespace {

// A segue the storyboard lacks raises; an entry's button must not let it
// out of the touch's handling.
void performEntry(ORXMenuViewController& menu, size_t entry, const std::shared_ptr<ORXMenuViewController>& self) {
  // Only NamedException is caught and logged; other exceptions pass through.
  try {
    menu.performSegueWithIdentifier(ORXMenuViewController::entries().at(entry).segue, Value(self));
  } catch (const NamedException& e) {
    log("*** ORXMenuViewController: %@: %@", e.name(), e.reason());
  }
}

}  // namespace

// The five actions differ only in their index into entries(). The sender is dropped, and the segue
// receives the menu itself instead.
void ORXMenuViewController::search(const Value& sender) {
  (void)sender;
  performEntry(*this, 0, self());
}
void ORXMenuViewController::nearby(const Value& sender) {
  (void)sender;
  performEntry(*this, 1, self());
}
void ORXMenuViewController::map(const Value& sender) {
  (void)sender;
  performEntry(*this, 2, self());
}
void ORXMenuViewController::favourites(const Value& sender) {
  (void)sender;
  performEntry(*this, 3, self());
}
void ORXMenuViewController::more(const Value& sender) {
  (void)sender;
  performEntry(*this, 4, self());
}

// One point is enough, because a button stretches its background image over its bounds.
ImagePtr ORXMenuViewController::imageWithColor(const Color& color) { return platform::imageWithColor(color, {1, 1}); }

bool ORXMenuViewController::gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
  // The margin restrains the host's drag alone, and only when positive; the panel's drag may
  // always begin.
  if (&recognizer != hostDragRecognizer_.get() || dragMarginSize_ <= 0) return true;
  auto host = hostGestureView();
  auto* pan = dynamic_cast<PanGestureRecognizer*>(&recognizer);
  if (!host || !pan) return true;
  // The finger has already moved when this is asked, so the translation is taken off to find where
  // it touched down: at x 50 after 12 points the start is 38, which a margin of 40 admits.
  const double startX = pan->locationInView(host.get()).x - pan->translationInView(host.get()).x;
  return startX <= dragMarginSize_;
}

bool ORXMenuViewController::gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer&,
                                                                                                GestureRecognizer&) {
  // Lets a list's own scrolling run beside the menu's drags; handleDrag sorts out the vertical
  // movement itself.
  return true;
}
