#pragma once
// Views: rectangles on the screen, each backed by a layer (Layer.h), arranged
// in a tree of superviews and subviews inside a window (Window.h).
//
//   auto panel = std::make_shared<View>(Rect(0, 400, 320, 168));
//   panel->setBackgroundColor(Color::white());
//   panel->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
//   window->addSubview(panel);
//
// A view's geometry and look are its layer's: frame, bounds, centre (the
// layer's position), transform, alpha (opacity), hidden, background colour,
// clipping. A subclass chooses its layer's class by handing a layer to the
// constructor (a tiled layer, a scroll layer, ...). The view is its layer's
// delegate: it lays the layer out (layoutSubviews, after its constraints are
// brought up to date), draws it (drawRect, see below) and keeps layer changes
// from animating on their own: views animate only inside animateWithDuration
// blocks, which turn changes of frame, bounds, centre, transform, alpha and
// background colour into layer animations on the media clock.
//
// Drawing: a view that draws itself overrides drawRect and asks for display
// (setNeedsDisplay) when it is made and whenever what it draws changes (with
// ContentMode::Redraw, every change of its size asks again). drawRect draws
// into the thread's current graphics context (GraphicsContext::current()),
// in the view's own coordinates, at the view's contentScaleFactor.
//
// A view's layer may also be put into another view's layer tree directly
// (addSublayer), without a superview: such a hosted view still belongs to the
// view that owns the nearest layer above it (parentView()), for its window,
// its responder chain and its gesture recognisers, and converts points and
// hit-tests through the layers.
//
// Views live in std::shared_ptr (std::make_shared<View>(frame)) and are used
// on the main thread. Bad input (frames that are not finite, negative sizes,
// a subview that would make a cycle) is refused and logged.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/layers/Layer.h"
#include "platform/ui/views/Touch.h"

namespace platform {

class View;
class Window;
class ViewController;
class GestureRecognizer;
class LayoutConstraint;
using ViewPtr = std::shared_ptr<View>;
using LayoutConstraintPtr = std::shared_ptr<LayoutConstraint>;

namespace views_internal {
class ViewLayerDelegate;
struct ViewAccess;
}  // namespace views_internal

/// How a view shows its contents when its size changes.
enum class ContentMode {
  ScaleToFill = 0,
  ScaleAspectFit = 1,
  ScaleAspectFill = 2,
  Redraw = 3,  ///< drawn again (drawRect) at every change of size
  Center = 4,
  Top = 5,
  Bottom = 6,
  Left = 7,
  Right = 8,
  TopLeft = 9,
  TopRight = 10,
  BottomLeft = 11,
  BottomRight = 12,
};

/// Which parts of a subview's frame follow a change of its superview's size.
enum AutoresizingMask : unsigned {
  kAutoresizingNone = 0,
  kAutoresizingFlexibleLeftMargin = 1 << 0,
  kAutoresizingFlexibleWidth = 1 << 1,
  kAutoresizingFlexibleRightMargin = 1 << 2,
  kAutoresizingFlexibleTopMargin = 1 << 3,
  kAutoresizingFlexibleHeight = 1 << 4,
  kAutoresizingFlexibleBottomMargin = 1 << 5,
};

/// Automatic takes the superview's mode; Dimmed greys the tint colour out.
enum class TintAdjustmentMode { Automatic = 0, Normal = 1, Dimmed = 2 };

/// Options of animateWithDuration.
enum ViewAnimationOptions : unsigned {
  kViewAnimationOptionAllowUserInteraction = 1 << 1,
  /// Animations start from what is shown now (a running animation's current
  /// value), not from the value the view had been given.
  kViewAnimationOptionBeginFromCurrentState = 1 << 2,
  kViewAnimationOptionCurveEaseInOut = 0 << 16,
  kViewAnimationOptionCurveEaseIn = 1 << 16,
  kViewAnimationOptionCurveEaseOut = 2 << 16,
  kViewAnimationOptionCurveLinear = 3 << 16,
};

class View : public Responder {
  PLATFORM_OBJECT(View)

 public:
  /// A view with the frame; its layer is `layer` (a plain Layer when null).
  explicit View(const Rect& frame = {}, LayerPtr layer = nullptr);
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  /// The view whose layer this is, or null.
  static ViewPtr viewForLayer(const Layer* layer);
  const LayerPtr& layer() const { return layer_; }

  // --- Geometry (in the superview's coordinates, or the view's own)
  /// The bounding box of the transformed bounds in the superview.
  Rect frame() const { return layer_->frame(); }
  /// Sets the bounds' size and the centre so that the untransformed view
  /// covers the rectangle.
  virtual void setFrame(const Rect& frame);
  Rect bounds() const { return layer_->bounds(); }
  virtual void setBounds(const Rect& bounds);
  /// The centre in the superview's coordinates (the layer's position).
  Point center() const { return layer_->position(); }
  void setCenter(Point center);
  AffineTransform transform() const { return layer_->affineTransform(); }
  void setTransform(const AffineTransform& transform);
  /// Pixels per point of what drawRect draws: the main screen's scale at first.
  double contentScaleFactor() const { return layer_->contentsScale(); }
  virtual void setContentScaleFactor(double scale);

  // --- Appearance
  double alpha() const { return layer_->opacity(); }
  void setAlpha(double alpha);
  bool isHidden() const { return layer_->isHidden(); }
  void setHidden(bool hidden);
  /// A promise that the view fills its bounds with opaque colour (stored).
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool opaque) { opaque_ = opaque; }
  /// Clear by default.
  Color backgroundColor() const { return layer_->backgroundColor(); }
  virtual void setBackgroundColor(const Color& color);
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips) { layer_->setMasksToBounds(clips); }
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode);

  /// The tint colour: the view's own, else its parent view's, else the
  /// system's blue; greyed out while the adjustment mode is Dimmed.
  Color tintColor() const;
  /// None: inherit.
  void setTintColor(std::optional<Color> color);
  /// The mode in force (Normal or Dimmed): the view's own unless Automatic,
  /// else its parent view's, else Normal.
  TintAdjustmentMode tintAdjustmentMode() const;
  void setTintAdjustmentMode(TintAdjustmentMode mode);
  /// Called when the tint colour or mode in force changed (by the view's own
  /// setting, an ancestor's, or a move in the tree).
  virtual void tintColorDidChange() {}

  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  /// This view or the first descendant (depth first) with the tag, or null.
  ViewPtr viewWithTag(long tag);

  // --- Interaction
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
  /// Off by default: a touch that comes down while the view has one already
  /// does not reach it (gesture recognisers still see it).
  bool isMultipleTouchEnabled() const { return multipleTouchEnabled_; }
  void setMultipleTouchEnabled(bool enabled) { multipleTouchEnabled_ = enabled; }

  // --- The tree
  ViewPtr superview() const { return superview_.lock(); }
  const std::vector<ViewPtr>& subviews() const { return subviews_; }
  /// The superview; for a view without one whose layer lies in another
  /// view's layer tree, the view owning the nearest layer above it.
  ViewPtr parentView() const;
  /// The window at the top of the parent views, or null.
  std::shared_ptr<Window> window() const;
  /// Adds on top of the other subviews (a subview already here moves to the top).
  void addSubview(const ViewPtr& view);
  /// At the index among the subviews (beyond the end: on top).
  void insertSubview(const ViewPtr& view, size_t index);
  /// Just above (below) the sibling; on top (at the bottom) when it is not a subview.
  void insertSubviewAbove(const ViewPtr& view, const ViewPtr& sibling);
  void insertSubviewBelow(const ViewPtr& view, const ViewPtr& sibling);
  void bringSubviewToFront(const ViewPtr& view);
  void sendSubviewToBack(const ViewPtr& view);
  virtual void removeFromSuperview();
  /// The view is `view` or lies below it (through parent views).
  bool isDescendantOfView(const View* view) const;

  virtual void willMoveToSuperview(const ViewPtr& newSuperview) { (void)newSuperview; }
  virtual void didMoveToSuperview() {}
  virtual void willMoveToWindow(const std::shared_ptr<Window>& newWindow) { (void)newWindow; }
  virtual void didMoveToWindow() {}
  virtual void didAddSubview(const ViewPtr& subview) { (void)subview; }
  virtual void willRemoveSubview(const ViewPtr& subview) { (void)subview; }

  // --- Layout
  /// Asks for layoutSubviews at the next commit of the layer tree.
  void setNeedsLayout() { layer_->setNeedsLayout(); }
  /// Lays out now this view and every view below it that needs it.
  void layoutIfNeeded() { layer_->layoutIfNeeded(); }
  /// Places the subviews; the default applies the view's constraints.
  virtual void layoutSubviews();
  /// The size the view would like within the given size: its own by default.
  virtual Size sizeThatFits(Size size) const;
  /// Resizes the view to sizeThatFits its current size, keeping its origin.
  void sizeToFit();
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
  /// Subviews follow changes of this view's size by their masks (on by default).
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool resizes) { autoresizesSubviews_ = resizes; }

  // --- Constraints (LayoutConstraint.h)
  const std::vector<LayoutConstraintPtr>& constraints() const { return constraints_; }
  /// A constraint between this view or views below it (and layout guides);
  /// it takes effect at this view's next layout.
  void addConstraint(const LayoutConstraintPtr& constraint);
  void addConstraints(const std::vector<LayoutConstraintPtr>& constraints);
  void removeConstraint(const LayoutConstraintPtr& constraint);
  void removeConstraints(const std::vector<LayoutConstraintPtr>& constraints);
  /// On by default: the view keeps the frame it is given. Off: constraints
  /// that name the view may place and size it.
  bool translatesAutoresizingMaskIntoConstraints() const { return translatesAutoresizingMask_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool translates) { translatesAutoresizingMask_ = translates; }
  /// Asks for updateConstraints before the view's next layout.
  void setNeedsUpdateConstraints();
  bool needsUpdateConstraints() const { return needsUpdateConstraints_; }
  void updateConstraintsIfNeeded();
  /// Subclasses add or change their constraints here and call the base.
  virtual void updateConstraints();

  // --- Drawing
  void setNeedsDisplay() { layer_->setNeedsDisplay(); }
  void setNeedsDisplayInRect(const Rect& rect) { layer_->setNeedsDisplayInRect(rect); }
  /// Draws the view's contents into the current context; nothing by default.
  virtual void drawRect(const Rect& rect) { (void)rect; }
  /// Draws the layer's contents into the context (the layer's own
  /// coordinates; for a tiled layer one tile, perhaps on a background
  /// thread): by default makes the context current and calls drawRect with
  /// the part of the bounds it covers.
  virtual void drawLayer(Layer& layer, GraphicsContext& context);

  // --- Hit testing and coordinates
  /// The deepest view containing the point (in this view's coordinates) that
  /// takes touches: hidden views, views that take no touches and views of
  /// alpha below 0.01 answer nothing, nor do their subviews; subviews are
  /// tried from the top, and only inside this view's bounds.
  virtual ViewPtr hitTest(Point point, const Event* event);
  /// Whether the point (own coordinates) counts as inside: the bounds.
  virtual bool pointInside(Point point, const Event* event) const;
  /// Between this view's coordinates and another view's; a null view stands
  /// for the window's coordinates.
  Point convertPointToView(Point point, const View* view) const;
  Point convertPointFromView(Point point, const View* view) const;
  Rect convertRectToView(const Rect& rect, const View* view) const;
  Rect convertRectFromView(const Rect& rect, const View* view) const;

  // --- Gesture recognisers (GestureRecognizer.h)
  /// A recogniser belongs to one view; adding it here takes it from another.
  /// (A constructor may add recognisers: they learn their view once the view
  /// is held by a shared_ptr and put in a tree.)
  void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }

  /// Asked, for a recogniser of another view above this one, when a touch in
  /// this view makes it begin; false makes it fail. True by default
  /// (controls refuse single taps, so that their own tracking wins).
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) {
    (void)recognizer;
    return true;
  }

  // --- Responder
  /// The view controller whose view this is, else the parent view.
  std::shared_ptr<Responder> nextResponder() const override;
  /// Only a view in a window becomes first responder; one that leaves its
  /// window resigns.
  bool becomeFirstResponder() override;
  /// Makes the first responder resign when it is this view or lies below it
  /// (`force` is for views that may refuse; none here does). Answers whether
  /// none of them is first responder now.
  bool endEditing(bool force);

  // --- Animations
  /// Changes made by `animations` to frames, bounds, centres, transforms,
  /// alphas and background colours of views animate from their old values
  /// (or what is shown, with kViewAnimationOptionBeginFromCurrentState) over
  /// `duration` seconds after `delay`, along the options' curve (ease in and
  /// out by default). `completion` is told, at a later turn of the run loop,
  /// whether every animation ran its course (false when one was replaced or
  /// removed first); with nothing to animate it is told true. A duration of
  /// 0 (or less) makes the changes at once.
  static void animateWithDuration(double duration, double delay, unsigned options,
                                  const std::function<void()>& animations,
                                  std::function<void(bool finished)> completion = {});
  static void animateWithDuration(double duration, const std::function<void()>& animations,
                                  std::function<void(bool finished)> completion = {});
  /// Runs the changes without animation, even inside an animation block.
  static void performWithoutAnimation(const std::function<void()>& changes);

 protected:
  /// Recognisers added before the view was held by a shared_ptr (by a
  /// constructor) learn their view here (done when the view joins a tree or
  /// takes a touch).
  void linkRecognizers();
  /// Whether display goes through drawRect; views that set their layer's
  /// contents themselves (image views) answer false.
  virtual bool displaysWithDrawRect() const { return true; }

 private:
  friend class views_internal::ViewLayerDelegate;
  friend struct views_internal::ViewAccess;
  friend class ViewController;
  friend class Window;

  ViewPtr self() const;
  // The superview, or for a hosted view the view owning the nearest layer
  // above, without a count: for walks up that call nothing on the way.
  const View* parentViewInTree() const;
  bool isSubviewOf(const View& view) const { return !superview_.expired() && superviewPtr_ == &view; }
  void insertAt(const ViewPtr& view, size_t index);
  void notifyWillMoveToWindow(const std::shared_ptr<Window>& window);
  void notifyDidMoveToWindow();
  void resizeSubviews(Size oldSize);
  void layoutPass();
  void updateTint();
  void applyConstraints();

  LayerPtr layer_;
  std::shared_ptr<views_internal::ViewLayerDelegate> layerDelegate_;
  std::weak_ptr<View> superview_;
  // Set and cleared with superview_; read only while superview_ has not
  // expired (the superview may have gone without telling its subviews).
  View* superviewPtr_ = nullptr;
  std::vector<ViewPtr> subviews_;
  std::weak_ptr<ViewController> controller_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  std::vector<LayoutConstraintPtr> constraints_;
  std::optional<Color> tintColor_;
  TintAdjustmentMode tintAdjustmentMode_ = TintAdjustmentMode::Automatic;
  Color shownTint_;
  TintAdjustmentMode shownTintMode_ = TintAdjustmentMode::Normal;
  ContentMode contentMode_ = ContentMode::ScaleToFill;
  unsigned autoresizingMask_ = kAutoresizingNone;
  long tag_ = 0;
  bool opaque_ = true;
  bool userInteractionEnabled_ = true;
  bool multipleTouchEnabled_ = false;
  bool autoresizesSubviews_ = true;
  bool translatesAutoresizingMask_ = true;
  bool needsUpdateConstraints_ = false;
  bool inUpdateConstraints_ = false;
  // Set by Window's constructor: window look-ups test it instead of casting.
  bool isWindow_ = false;
};

}  // namespace platform
