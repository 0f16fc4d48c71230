/*
 * Shows a stack of view controllers one at a time, with a bar carrying the top one's title and
 * buttons. Pushes and pops change the stack first, then transition slides the views and stores the
 * closing steps in pendingFinish_; finishTransition runs those once, when the animation ends or
 * before the next change of the stack. refreshBar hands the top two navigation items to the bar,
 * which rebuilds its contents when an item or its size changes and reuses buttons that look the
 * same. Before the view is loaded, changes only edit the stack, and viewDidLoad brings the
 * controllers in.
 */
#include "platform/ui/views/NavigationController.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/ScrollView.h"

namespace platform {

namespace {

// How far from the left edge a drag may begin and still count as the gesture to go back.
constexpr double kEdgeWidth = 20;
// Space on both sides of a button's content.
constexpr double kItemPadding = 8;
// Space between neighbouring items and at both ends of the bar.
constexpr double kItemGap = 6;

// Asked for at every use and not stored, since the status bar can be hidden or shown while the
// screen is up.
double statusBarHeight() { return Application::sharedApplication()->statusBarHeight(); }

// The navigation controller's view: lays the bar and the top view out.
class NavigationView : public View {
 public:
  // The owner is held weakly because the controller holds this view; a strong pointer would keep
  // both alive for good.
  NavigationView(const Rect& frame, std::weak_ptr<NavigationController> owner)
      : View(frame), owner_(std::move(owner)) {}
  void layoutSubviews() override {
    View::layoutSubviews();
    if (auto owner = owner_.lock()) owner->layoutContent();
  }

 private:
  std::weak_ptr<NavigationController> owner_;
};

// A drag from the left edge of the view.
class EdgePanGestureRecognizer : public PanGestureRecognizer {
 protected:
  void touchesBegan(const TouchSet& touches, const Event& event) override {
    auto v = view();
    // Checked only while no touch is tracked yet: the first touches must all start within the edge
    // strip, and one that starts farther in fails the gesture. Fingers that join later may land
    // anywhere.
    if (v && numberOfTouches() == 0)
      for (const auto& t : touches)
        if (t->locationInView(v.get()).x > kEdgeWidth) {
          setState(GestureRecognizerState::Failed);
          return;
        }
    PanGestureRecognizer::touchesBegan(touches, event);
  }
};

}  // namespace

// --- The bar

ClassInfo& NavigationBar::staticClassInfo() {
  static ClassInfo info("NavigationBar", &View::staticClassInfo());
  return info;
}

NavigationBar::Appearance& NavigationBar::appearance() {
  // Allocated once and not destroyed, so it can still be read while static objects are torn down
  // at exit. A bar copies the values when it is constructed; later changes reach new bars only.
  static auto* a = new Appearance;
  return *a;
}

NavigationBar::NavigationBar(const Rect& frame) : View(frame) {
  const Appearance& a = appearance();
  titleAttributes_ = a.titleTextAttributes;
  backgroundImage_ = a.backgroundImage;
  barTintColor_ = a.barTintColor;
  if (a.tintColor) setTintColor(a.tintColor);
  // The subviews are made here but join the bar in its first layoutSubviews, as no shared_ptr owns
  // the bar while its constructor runs.
  background_ = std::make_shared<ImageView>();
  background_->setUserInteractionEnabled(false);
  titleLabel_ = std::make_shared<Label>();
  titleLabel_->setTextAlignment(TextAlignment::Center);
  promptLabel_ = std::make_shared<Label>();
  promptLabel_->setTextAlignment(TextAlignment::Center);
  promptLabel_->setFont(Font::systemFont(13));
  promptLabel_->setHidden(true);
  setNeedsLayout();
}

Size NavigationBar::sizeThatFits(Size size) const {
  return {size.width, kHeight + (top_ && top_->prompt() ? kPromptHeight : 0)};
}

void NavigationBar::setTitleTextAttributes(std::optional<TextAttributes> attributes) {
  titleAttributes_ = std::move(attributes);
  // Without this flag layoutSubviews would skip the items while the size stays the same, and the
  // title would keep its old attributes. The background setters need no flag, because the
  // background is redone at every layout.
  itemsChanged_ = true;
  setNeedsLayout();
}

void NavigationBar::setBackgroundImage(ImagePtr image) {
  backgroundImage_ = std::move(image);
  setNeedsLayout();
}

void NavigationBar::setBarTintColor(std::optional<Color> color) {
  barTintColor_ = std::move(color);
  setNeedsLayout();
}

void NavigationBar::setTranslucent(bool translucent) {
  translucent_ = translucent;
  setNeedsLayout();
}

// Items that leave the bar lose their change handler, those that stay get a new one. Going from
// top B and back A to top C and back B clears A and keeps B, now as the back item.
void NavigationBar::showItems(NavigationItem* top, NavigationItem* back, std::function<void()> backAction) {
  if (top_ && top_ != top && top_ != back) top_->setChangeHandler({});
  if (back_ && back_ != top && back_ != back) back_->setChangeHandler({});
  top_ = top;
  back_ = back;
  backAction_ = std::move(backAction);
  itemsChanged_ = true;
  // The handler lives in the items and may outlast the bar, so it holds the bar weakly and does
  // nothing once it is gone.
  std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
  auto relayout = [weak] {
    if (auto bar = std::static_pointer_cast<NavigationBar>(weak.lock())) {
      bar->itemsChanged_ = true;
      bar->setNeedsLayout();
    }
  };
  if (top_) top_->setChangeHandler(relayout);
  if (back_) back_->setChangeHandler(relayout);
  setNeedsLayout();
}

// The title view is not part of this list; layoutItems adds it separately.
std::vector<std::shared_ptr<View>> NavigationBar::itemViews() const {
  std::vector<std::shared_ptr<View>> all = left_;
  all.insert(all.end(), right_.begin(), right_.end());
  return all;
}

NavigationBar::ItemView NavigationBar::viewForItem(const BarButtonItemPtr& item, bool done) {
  // A custom view is shown as it is, at its own size, and takes no part in the reuse of buttons.
  if (const auto& custom = item->customView()) return {custom, custom->frame().size};
  // Everything that decides how the button appears is gathered first, so that comparing two looks
  // is enough to tell whether an old button can serve.
  ItemLook look;
  look.title = item->title().value_or("");
  if (look.title.empty() && item->systemItem() == BarButtonSystemItem::Done) look.title = "Done";
  look.attributes = {item->titleTextAttributes(kControlStateNormal),
                     item->titleTextAttributes(kControlStateHighlighted),
                     item->titleTextAttributes(kControlStateDisabled)};
  look.bold = done || item->style() == BarButtonItemStyle::Done;
  look.image = item->image();
  look.tint = item->tintColor().value_or(tintColor());
  look.enabled = item->isEnabled();
  look.width = item->width();
  // A button that looks the same serves, unless it is in the middle of a
  // touch or was changed from outside: its action calls the new item, and
  // placeItems moves it (its size stays).
  for (auto it = spareButtons_.rbegin(); it != spareButtons_.rend(); ++it) {
    const Button& b = *it->button;
    if (!(it->look == look) || b.isTracking() || b.isHighlighted() || b.isHidden() || b.alpha() != 1) continue;
    ItemButton kept = std::move(*it);
    // The base of a reverse iterator points one past its element, so the next one's base is the
    // element itself. Erasing ends the use of the iterator, and the function returns from this
    // branch. Writing the new item into the shared cell redirects the button's existing action.
    spareButtons_.erase(std::next(it).base());
    *kept.item = item;
    ItemView view{kept.button, {kept.button->frame().width(), kHeight}};
    shownButtons_.push_back(std::move(kept));
    return view;
  }
  auto button = Button::buttonWithType(ButtonType::Custom);
  // Attributes set on the item give the font; their colour counts only when
  // it is not the default black (items take the bar's tint colour otherwise).
  const TextAttributes defaults{Font::systemFont(17), Color::black()};
  const std::optional<TextAttributes>& normal = look.attributes[0];
  const std::array<unsigned, 3> states{kControlStateNormal, kControlStateHighlighted, kControlStateDisabled};
  for (size_t i = 0; i < states.size(); ++i) {
    const unsigned state = states.at(i);
    const std::optional<TextAttributes>& own = look.attributes.at(i);
    // Each state takes its own attributes, else the normal ones, else the defaults. With nothing
    // set on the item and an opaque tint, the title is drawn in the tint at alpha 1, at 0.3 when
    // highlighted and 0.35 when disabled. Attributes set for a state itself are not dimmed.
    TextAttributes a = own.value_or(normal.value_or(defaults));
    if (!normal && !own) a.font = look.bold ? Font::boldSystemFont(17) : Font::systemFont(17);
    if (a.color == Color::black()) a.color = look.tint;
    if (!own && state == kControlStateHighlighted) a.color = a.color.withAlphaComponent(a.color.alpha * 0.3f);
    if (!own && state == kControlStateDisabled) a.color = a.color.withAlphaComponent(a.color.alpha * 0.35f);
    button->setAttributedTitle(AttributedString(look.title, a), state);
  }
  if (look.image) button->setImage(look.image->imageTintedWithColor(look.tint), kControlStateNormal);
  button->setEnabled(look.enabled);
  // The action and the bar's record of the button share this cell, so the button can be given
  // another item later without replacing its action. The weak pointer inside keeps the button from
  // holding the item alive.
  auto target = std::make_shared<std::weak_ptr<BarButtonItem>>(item);
  button->addAction(
      [target](Control&) {
        if (auto i = target->lock()) i->sendAction();
      },
      kControlEventTouchUpInside);
  Size size = button->sizeThatFits({});
  // A width set on the item wins. Otherwise the content is rounded up and padded: 30.2 points
  // become 31 + 16 = 47.
  const double width = look.width > 0 ? look.width : std::ceil(size.width) + 2 * kItemPadding;
  button->setFrame({0, 0, width, kHeight});
  shownButtons_.push_back({std::move(look), button, std::move(target)});
  return {button, {width, kHeight}};
}

// The title comes from the previous item's own back button if it has one, even when that is empty,
// else from its title if not empty, else it is "Back".
NavigationBar::ItemView NavigationBar::backButton() {
  std::string title = "Back";
  if (back_) {
    if (auto item = back_->backBarButtonItem())
      title = item->title().value_or("");
    else if (back_->title() && !back_->title()->empty())
      title = *back_->title();
  }
  auto item = std::make_shared<BarButtonItem>("\u2039 " + title, BarButtonItemStyle::Plain);
  if (back_ && back_->backBarButtonItem()) {
    for (unsigned state : {kControlStateNormal, kControlStateHighlighted})
      if (auto a = back_->backBarButtonItem()->titleTextAttributes(state)) item->setTitleTextAttributes(*a, state);
  }
  // Copied, so the item's action does not depend on the bar still being there.
  auto action = backAction_;
  item->setAction([action](BarButtonItem&) {
    if (action) action();
  });
  auto view = viewForItem(item, false);
  // This item is made here and the button refers to it weakly; without this member it would be
  // gone on return and a tap would do nothing.
  backItem_ = item;
  return view;
}

void NavigationBar::layoutSubviews() {
  View::layoutSubviews();
  // True on the first layout only in the usual case: the background goes in at index 0, beneath
  // the labels and any item views.
  if (!background_->superview()) {
    insertSubview(background_, 0);
    addSubview(titleLabel_);
    addSubview(promptLabel_);
  }
  const Rect b = bounds();
  // Limited by the space that is really above the bar: at y 20 under a status bar of 20 the
  // background starts at -20, while at y 0 it does not reach up at all.
  const double above = std::min(statusBarHeight(), std::max(0.0, frame().minY()));
  // The background reaches up over the status bar.
  auto background = std::static_pointer_cast<ImageView>(background_);
  background->setFrame({0, -above, b.width(), b.height() + above});
  // An image takes the place of the tint; without one the old image must be cleared, or it would
  // go on covering the colour.
  if (backgroundImage_) {
    background->setImage(backgroundImage_);
    background->setBackgroundColor(Color::clear());
  } else {
    background->setImage(nullptr);
    Color fill = barTintColor_.value_or(Color::withWhite(0.97f, 1));
    if (translucent_) fill = fill.withAlphaComponent(fill.alpha * 0.92f);
    background->setBackgroundColor(fill);
  }
  // Moving the bar without resizing it does not rebuild the items.
  if (itemsChanged_ || bounds().size != laidOutSize_) {
    // Cleared before the items are laid out, so a change reported during that work sets it again
    // and is not lost.
    itemsChanged_ = false;
    laidOutSize_ = bounds().size;
    layoutItems();
  }
}

void NavigationBar::layoutItems() {
  // The views shown so far leave the bar unless they are shown again; their
  // buttons may serve the new items.
  std::vector<std::shared_ptr<View>> before = itemViews();
  if (titleView_) before.push_back(titleView_);
  left_.clear();
  right_.clear();
  titleView_.reset();
  // The buttons shown until now become spares before placeItems runs, so an unchanged item finds
  // its button again and the button stays in the view tree.
  spareButtons_.insert(spareButtons_.end(), std::make_move_iterator(shownButtons_.begin()),
                       std::make_move_iterator(shownButtons_.end()));
  shownButtons_.clear();
  placeItems();
  std::vector<std::shared_ptr<View>> shown = itemViews();
  if (titleView_) shown.push_back(titleView_);
  // Views that are shown again stay in place. The check of the superview spares a custom view that
  // has meanwhile moved to another parent.
  for (const auto& v : before)
    if (v->superview().get() == this && std::find(shown.begin(), shown.end(), v) == shown.end())
      v->removeFromSuperview();
  // Newer spares are appended at the end, so trimming from the front drops the oldest.
  if (spareButtons_.size() > kSpareButtons)
    spareButtons_.erase(spareButtons_.begin(),
                        spareButtons_.begin() + static_cast<std::ptrdiff_t>(spareButtons_.size() - kSpareButtons));
}

void NavigationBar::showItemView(const std::shared_ptr<View>& view) {
  if (view->superview().get() != this) addSubview(view);
}

void NavigationBar::placeItems() {
  const Rect whole = bounds();
  promptLabel_->setHidden(!top_ || !top_->prompt());
  // layoutItems has emptied the lists of items by now, so clearing the title leaves a bar without
  // contents.
  if (!top_) {
    titleLabel_->setAttributedText(std::nullopt);
    return;
  }
  // A prompt takes the top of the bar; the items and the title share the rest.
  double top = 0;
  if (top_->prompt()) {
    // A bar lower than the prompt gives it all its height, which leaves 0 and not a negative
    // height for the items.
    top = std::min(kPromptHeight, whole.height());
    promptLabel_->setText(top_->prompt());
    promptLabel_->setTextColor(titleAttributes_ ? titleAttributes_->color : Color::black());
    promptLabel_->setFrame({kItemGap, 0, std::max(0.0, whole.width() - 2 * kItemGap), top});
  }
  const Rect b{0, top, whole.width(), whole.height() - top};
  // Left: the item's own, else the back button.
  std::vector<ItemView> left;
  for (const auto& item : top_->leftBarButtonItems()) left.push_back(viewForItem(item, false));
  // Left items of its own replace the back button; they are not shown beside it.
  if (left.empty() && back_ && !top_->hidesBackButton()) left.push_back(backButton());
  // x is the left end of the free space and grows with each item: after one button 50 wide it is 6
  // + 50 + 6 = 62.
  double x = kItemGap;
  for (const auto& [v, size] : left) {
    v->setFrame({x, b.minY() + (b.height() - size.height) / 2, size.width, size.height});
    showItemView(v);
    left_.push_back(v);
    x += size.width + kItemGap;
  }
  // The mirror image of x. The first right item is the outermost: in a bar 320 wide a button of 50
  // starts at 314 - 50 = 264, and the next must end at 258.
  double right = b.width() - kItemGap;
  for (const auto& item : top_->rightBarButtonItems()) {
    const auto [v, size] = viewForItem(item, item->systemItem() == BarButtonSystemItem::Done);
    right -= size.width;
    v->setFrame({right, b.minY() + (b.height() - size.height) / 2, size.width, size.height});
    showItemView(v);
    right_.push_back(v);
    right -= kItemGap;
  }
  // The title, centred on the bar where it fits between the items.
  const double room = std::max(0.0, std::min(b.width() / 2 - x, right - b.width() / 2)) * 2;
  if (top_->titleView()) {
    // A title view keeps its size and is centred even if it then overlaps the items; the label is
    // emptied so that both do not show.
    titleView_ = top_->titleView();
    Rect f = titleView_->frame();
    titleView_->setFrame(
        {(b.width() - f.width()) / 2, b.minY() + (b.height() - f.height()) / 2, f.width(), f.height()});
    showItemView(titleView_);
    titleLabel_->setAttributedText(std::nullopt);
    return;
  }
  TextAttributes a = titleAttributes_.value_or(TextAttributes{Font::boldSystemFont(17), Color::black()});
  titleLabel_->setAttributedText(AttributedString(top_->title().value_or(""), a));
  // Centred on the bar when it fits there, else in the room between the items.
  const double natural = titleWidth();
  if (natural <= room) {
    titleLabel_->setFrame({(b.width() - natural) / 2, b.minY(), natural, b.height()});
  } else {
    // With x at 62 and right at 314 there are 252 points between the items. A title of 220 exceeds
    // the room of 196, so it starts at 62 + 16 = 78; one wider than 252 starts at 62 and is cut to
    // fit.
    const double width = std::max(0.0, right - x);
    titleLabel_->setFrame({x + std::max(0.0, (width - natural) / 2), b.minY(), std::min(width, natural), b.height()});
  }
}

// The title label's natural width; a push and the pop after it show the
// same two titles in turn, so the last two measured are remembered.
double NavigationBar::titleWidth() {
  const Label& label = *titleLabel_;
  // The same title can measure differently once another font is registered, so the count is part
  // of what a remembered width must match.
  const unsigned long fonts = Font::registrationCount();
  auto same = [&](const std::optional<TitleWidth>& w) {
    return w && w->lines == label.numberOfLines() && w->alignment == label.textAlignment() && w->fonts == fonts &&
           label.attributedText() && w->title == *label.attributedText();
  };
  if (same(titleWidths_[0])) return titleWidths_[0]->width;
  if (same(titleWidths_[1])) {
    // The entry just used moves to the front, so the next new title pushes out the other one.
    std::swap(titleWidths_[0], titleWidths_[1]);
    return titleWidths_[0]->width;
  }
  const double width = std::ceil(label.sizeThatFits({}).width);
  if (!label.attributedText()) return width;
  titleWidths_[1] = std::move(titleWidths_[0]);
  titleWidths_[0] = TitleWidth{*label.attributedText(), label.numberOfLines(), label.textAlignment(), fonts, width};
  return width;
}

// --- The controller

ClassInfo& NavigationController::staticClassInfo() {
  static ClassInfo info("NavigationController", &ViewController::staticClassInfo());
  return info;
}

NavigationController::NavigationController() = default;

// The root is merely stored: shared_from_this does not work in a constructor, and making it a
// child has to wait for viewDidLoad.
NavigationController::NavigationController(const ViewControllerPtr& root) {
  if (root) stack_.push_back(root);
}

NavigationController::~NavigationController() {
  // The screens may outlive this controller, so their items must not keep handlers meant for its
  // bar.
  for (auto& c : stack_) c->navigationItem().setChangeHandler({});
}

void NavigationController::loadView() {
  auto me = std::static_pointer_cast<NavigationController>(shared_from_this());
  auto view = std::make_shared<NavigationView>(Screen::mainScreen().bounds(), me);
  view->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  view->setBackgroundColor(Color::white());
  // The screens' views go into this container, which is added before the bar and so lies beneath
  // it.
  content_ = std::make_shared<View>(view->bounds());
  content_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  view->addSubview(content_);
  view->addSubview(navigationBar());
  setView(view);
}

void NavigationController::viewDidLoad() {
  ViewController::viewDidLoad();
  // The children added before the view existed (the root) come in now.
  auto stack = stack_;
  // Emptied first so that setViewControllers sees no old top. Otherwise the root would be both old
  // and new top, and its view would not be added.
  stack_.clear();
  setViewControllers(std::move(stack));
  view()->addGestureRecognizer(interactivePopGestureRecognizer());
  std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(shared_from_this());
  // Hiding or showing the status bar shifts the bar and the content, so it asks for a new layout.
  statusBar_ = Application::sharedApplication()->observers().observe("statusBarHidden", [weak](const PropertyChange&) {
    if (auto me = weak.lock(); me && me->isViewLoaded()) me->view()->setNeedsLayout();
  });
}

// Made on first use, so the bar can be set up before the view is loaded.
const std::shared_ptr<NavigationBar>& NavigationController::navigationBar() {
  if (!bar_)
    bar_ = std::make_shared<NavigationBar>(
        Rect(0, statusBarHeight(), Screen::mainScreen().bounds().width(), NavigationBar::kHeight));
  return bar_;
}

const std::shared_ptr<GestureRecognizer>& NavigationController::interactivePopGestureRecognizer() {
  if (!popGesture_) {
    auto pan = std::make_shared<EdgePanGestureRecognizer>();
    std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(shared_from_this());
    pan->addAction([weak](GestureRecognizer& r) {
      if (auto me = weak.lock()) me->edgePan(r);
    });
    popGesture_ = pan;
  }
  return popGesture_;
}

void NavigationController::edgePan(GestureRecognizer& recognizer) {
  // The drag is judged once, when it ends; the views do not follow the finger. The root has
  // nothing to go back to.
  if (recognizer.state() != GestureRecognizerState::Ended || stack_.size() < 2) return;
  auto& pan = static_cast<PanGestureRecognizer&>(recognizer);
  const double dx = pan.translationInView(view().get()).x;
  // In a view 320 wide, a drag of more than about 107 points to the right goes back, as does a
  // shorter one that ends faster than 500 points a second.
  if (dx > view()->bounds().width() / 3 || pan.velocityInView(view().get()).x > 500) popViewControllerAnimated(true);
}

ViewControllerPtr NavigationController::visibleViewController() const {
  auto top = topViewController();
  if (!top) return nullptr;
  // Follows the chain of presented controllers to its last one, so a dialog over the top screen
  // counts as the visible one.
  for (auto p = top->presentedViewController(); p; p = p->presentedViewController()) top = p;
  return top;
}

bool NavigationController::onScreen() const { return isViewLoaded() && isVisible(); }

double NavigationController::barBottom() const {
  // With the bar hidden, the status bar is what still covers the top of a screen.
  if (barHidden_ || !bar_) return statusBarHeight();
  return bar_->frame().maxY();
}

Rect NavigationController::frameForChild(ViewController& child) const {
  Rect b = const_cast<NavigationController*>(this)->view()->bounds();
  // The screen gets the full height if it may extend under a translucent bar, or if the bar is
  // hidden. Otherwise it starts below the bar: with a view 480 high and the bar's bottom at 64, it
  // is at y 64 and 416 high.
  const bool under = bar_ && bar_->isTranslucent() && (child.edgesForExtendedLayout() & kRectEdgeTop);
  if (!under && !barHidden_) b = Rect(b.minX(), barBottom(), b.width(), std::max(0.0, b.height() - barBottom()));
  return b;
}

void NavigationController::layoutContent() {
  if (!isViewLoaded()) return;
  const Rect b = view()->bounds();
  // Only heights and widths are the controller's: a side panel may move the
  // bar and the top view sideways.
  if (bar_) {
    bar_->setFrame({bar_->frame().minX(), statusBarHeight(), b.width(), NavigationBar::kHeight});
    bar_->setHidden(barHidden_);
    // The bar lies over the screens' views, and under what is laid over the
    // whole navigation screen later (a dialog). Moving a subview marks this
    // view for layout again, so the bar is only moved when the screens' views
    // cover it; otherwise every pass would ask for the next.
    const auto& subs = view()->subviews();
    const auto bar = std::find(subs.begin(), subs.end(), bar_);
    if (bar == subs.end() || std::find(bar, subs.end(), content_) != subs.end())
      view()->insertSubviewAbove(bar_, content_);
  }
  auto top = topViewController();
  // During a transition the animation owns the top view's position, so it is left alone; the
  // closing steps of the transition call this method again.
  if (!top || !top->isViewLoaded() || pendingFinish_) return;
  const Rect f = frameForChild(*top);
  top->view()->setFrame({top->view()->frame().minX(), f.minY(), f.width(), f.height()});
  // The part of the screen that the bars cover: 64 for a screen at y 0 under a bar that ends at
  // 64, and 0 for one that starts below the bar.
  const double topLength = std::max(0.0, barBottom() - f.minY());
  top->setLayoutGuideLengths(topLength, 0);
  if (top->automaticallyAdjustsScrollViewInsets())
    if (auto scroll = std::dynamic_pointer_cast<ScrollView>(top->view())) {
      EdgeInsets inset = scroll->contentInset();
      // Acting only on a change keeps repeated layouts from disturbing the scroll position. When
      // the inset grows from 0 to 64, the offset drops by 64 as well, so the content moves down
      // clear of the bar.
      if (inset.top != topLength) {
        const double shift = topLength - inset.top;
        inset.top = topLength;
        scroll->setContentInset(inset);
        Point offset = scroll->contentOffset();
        scroll->setContentOffset({offset.x, offset.y - shift});
      }
    }
}

void NavigationController::setNavigationBarHidden(bool hidden, bool animated) {
  (void)animated;
  if (hidden == barHidden_) return;
  // The change takes effect at once, whatever animated says.
  barHidden_ = hidden;
  if (isViewLoaded()) {
    view()->setNeedsLayout();
    layoutContent();
  }
}

void NavigationController::refreshBar() {
  // Called for its effect of creating the bar, since bar_ is used directly below.
  navigationBar();
  if (stack_.empty()) {
    bar_->showItems(nullptr, nullptr, {});
    return;
  }
  // The item beneath the top supplies the back button; a lone root has none.
  NavigationItem* back = stack_.size() > 1 ? &stack_[stack_.size() - 2]->navigationItem() : nullptr;
  std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(shared_from_this());
  bar_->showItems(&stack_.back()->navigationItem(), back, [weak] {
    if (auto me = weak.lock()) me->popViewControllerAnimated(true);
  });
}

void NavigationController::setViewControllers(std::vector<ViewControllerPtr> controllers) {
  // The closing steps of a running transition belong to the old stack and must run before it is
  // replaced.
  finishTransition();
  auto me = std::static_pointer_cast<NavigationController>(shared_from_this());
  controllers.erase(std::remove(controllers.begin(), controllers.end(), nullptr), controllers.end());
  // Without a view there is nothing to show or notify; viewDidLoad passes this stack through here
  // again.
  if (!isViewLoaded()) {
    stack_ = std::move(controllers);
    return;
  }
  auto oldTop = topViewController();
  auto newTop = controllers.empty() ? nullptr : controllers.back();
  for (auto& c : stack_)
    if (std::find(controllers.begin(), controllers.end(), c) == controllers.end()) {
      c->navigationItem().setChangeHandler({});
      c->willMoveToParentViewController(nullptr);
      // Only the old top was on screen, so it alone is told that it disappears, with its view
      // taken out between the two calls.
      if (c == oldTop && c != newTop && onScreen()) c->beginAppearanceTransition(false, false);
      if (c->isViewLoaded() && c->view()->superview() == content_) c->view()->removeFromSuperview();
      if (c == oldTop && c != newTop && onScreen()) c->endAppearanceTransition();
      c->removeFromParentViewController();
    }
  stack_.clear();
  for (auto& c : controllers) {
    // Controllers that were in the stack before are children already and are not added twice.
    if (c->parentViewController().get() != this) addChildViewController(c);
    stack_.push_back(c);
  }
  refreshBar();
  if (newTop && newTop != oldTop) {
    // For an old top that stays in the stack but is now covered. One that left the stack had its
    // view removed in the loop above, so it does not pass this check and is not told twice.
    if (oldTop && oldTop->isViewLoaded() && oldTop->view()->superview() == content_) {
      if (onScreen()) oldTop->beginAppearanceTransition(false, false);
      oldTop->view()->removeFromSuperview();
      if (onScreen()) oldTop->endAppearanceTransition();
    }
    // The frame is set after refreshBar, which makes sure that the bar exists for frameForChild to
    // measure.
    newTop->view()->setFrame(frameForChild(*newTop));
    if (onScreen()) newTop->beginAppearanceTransition(true, false);
    content_->addSubview(newTop->view());
    layoutContent();
    if (onScreen()) newTop->endAppearanceTransition();
    newTop->didMoveToParentViewController(me);
  }
}

void NavigationController::pushViewController(const ViewControllerPtr& controller, bool animated) {
  if (!controller) return;
  // A controller has one place in one parent, so pushing it a second time, or from another
  // container, is refused and the stack stays as it is.
  if (std::find(stack_.begin(), stack_.end(), controller) != stack_.end() || controller->parentViewController()) {
    log("*** NavigationController: refused to push %@, which has a parent already",
        controller->viewControllerClassName());
    return;
  }
  finishTransition();
  if (!isViewLoaded()) {
    stack_.push_back(controller);
    return;
  }
  // Taken before the stack grows; afterwards the new controller would be the top. With no previous
  // screen there is nothing to slide over, so the first push is not animated.
  auto from = topViewController();
  addChildViewController(controller);
  stack_.push_back(controller);
  transition(from, controller, true, animated && from != nullptr, {});
}

ViewControllerPtr NavigationController::popViewControllerAnimated(bool animated) {
  finishTransition();
  // The root cannot be popped; null tells the caller that nothing happened.
  if (stack_.size() < 2) return nullptr;
  auto from = stack_.back();
  if (!isViewLoaded()) {
    stack_.pop_back();
    return from;
  }
  stack_.pop_back();
  from->willMoveToParentViewController(nullptr);
  transition(from, stack_.back(), false, animated, {from});
  return from;
}

std::vector<ViewControllerPtr> NavigationController::popToRootViewControllerAnimated(bool animated) {
  if (stack_.empty()) return {};
  // The reference is to the stack's first element, which the erase in popToViewController leaves
  // in place.
  return popToViewController(stack_.front(), animated);
}

std::vector<ViewControllerPtr> NavigationController::popToViewController(const ViewControllerPtr& controller,
                                                                         bool animated) {
  finishTransition();
  auto at = std::find(stack_.begin(), stack_.end(), controller);
  // An unknown controller, or one that is already on top, leaves the stack unchanged. Going from
  // A, B, C, D to B removes C and D; D slides out, and C, which was covered, leaves unseen.
  if (at == stack_.end() || at + 1 == stack_.end()) return {};
  std::vector<ViewControllerPtr> removed(at + 1, stack_.end());
  auto from = stack_.back();
  stack_.erase(at + 1, stack_.end());
  if (!isViewLoaded()) return removed;
  for (auto& c : removed) c->willMoveToParentViewController(nullptr);
  transition(from, controller, false, animated, removed);
  return removed;
}

// The caller has already changed the stack, so refreshBar shows the new top while the views are
// still moving.
void NavigationController::transition(const ViewControllerPtr& from, const ViewControllerPtr& to, bool push,
                                      bool animated, const std::vector<ViewControllerPtr>& removed) {
  auto me = std::static_pointer_cast<NavigationController>(shared_from_this());
  // Remembered for the closing steps, so every begin of an appearance is matched by an end even if
  // the visibility changes meanwhile.
  const bool showing = onScreen();
  const Rect toFrame = frameForChild(*to);
  const double width = view()->bounds().width();
  // The new view starts off its place: on a push a full width to the right, on a pop a third to
  // the left. With a width of 320 that is x 320 or about -107. On a pop it also goes beneath the
  // leaving view, which uncovers it.
  to->view()->setFrame(toFrame.offsetBy(push ? width : -width / 3, 0));
  if (showing) {
    if (from) from->beginAppearanceTransition(false, animated);
    to->beginAppearanceTransition(true, animated);
  }
  if (push || !from || !from->isViewLoaded())
    content_->addSubview(to->view());
  else
    content_->insertSubviewBelow(to->view(), from->view());
  refreshBar();
  for (auto& c : removed) c->navigationItem().setChangeHandler({});
  const uint64_t id = ++transitionId_;
  std::weak_ptr<NavigationController> weak = me;
  // Holds the controllers strongly, so a popped one lives until its last callbacks, but this
  // object weakly, since the function is stored in it and would otherwise form a cycle.
  pendingFinish_ = [weak, from, to, push, showing, removed] {
    auto self = weak.lock();
    if (!self) return;
    if (from && from->isViewLoaded() && from->view()->superview() == self->content_)
      from->view()->removeFromSuperview();
    if (showing) {
      if (from) from->endAppearanceTransition();
      to->endAppearanceTransition();
    }
    for (auto& c : removed) c->removeFromParentViewController();
    if (push) to->didMoveToParentViewController(self);
    self->layoutContent();
  };
  if (!animated) {
    // Guards against an animation block around the caller, which would otherwise animate this
    // frame too.
    View::performWithoutAnimation([&] { to->view()->setFrame(toFrame); });
    finishTransition();
    return;
  }
  const Rect fromFrame = from && from->isViewLoaded() ? from->view()->frame() : Rect{};
  // The first block refers to local variables and is valid only during this call. The completion
  // runs later, so it copies a weak pointer and the id.
  View::animateWithDuration(
      kTransitionDuration, 0, kViewAnimationOptionCurveEaseInOut,
      [&] {
        to->view()->setFrame(toFrame);
        if (from && from->isViewLoaded()) from->view()->setFrame(fromFrame.offsetBy(push ? -width / 3 : width, 0));
      },
      [weak, id](bool) {
        auto self = weak.lock();
        // A transition that was cut short may report its end late. finishTransition has raised the
        // number by then, so the id no longer matches and the next transition is not ended early.
        if (self && self->transitionId_ == id) self->finishTransition();
      });
}

void NavigationController::finishTransition() {
  if (!pendingFinish_) return;
  // Taken out of the member before it runs: layoutContent would skip the top view while a finish
  // is pending, and a callback that starts another change would run the same steps again.
  auto finish = std::move(pendingFinish_);
  pendingFinish_ = nullptr;
  ++transitionId_;
  finish();
}

}  // namespace platform
