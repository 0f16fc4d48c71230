#pragma once
// The layer tree: rectangles placed in their superlayer, each showing a
// background, an image (its contents) or what it draws, a border and its
// sublayers, with transforms, opacity, masks and shadows, whose property
// changes animate. Windows and PNG snapshots alike show a tree by rendering
// it into a GraphicsContext (renderInContext), the one drawing path.
//
// Geometry: a layer's own coordinates are those of its bounds (origin at the
// top left, y down). Its anchor point (unit coordinates of the bounds, (0.5,
// 0.5) is the centre) sits at `position` in the superlayer's coordinates;
// the transform turns and scales the layer about that point. zPosition
// orders siblings (larger draws above; equal ones keep their order). Only
// the plane part of the transform is drawn (Transform3D.h).
//
//   auto dot = std::make_shared<Layer>();
//   dot->setBounds({0, 0, 12, 12});
//   dot->setPosition({40, 30});
//   dot->setBackgroundColor(Color{0.2f, 0.4f, 0.9f, 1});
//   dot->setCornerRadius(6);
//   root->addSublayer(dot);
//   root->renderInContext(*context);
//
// Model and presentation: the setters change the model; what is shown at a
// moment is the presentation, the model with its running animations applied
// (presentationLayer() makes a copy of it). A change of an animatable
// property of a layer that has been committed before runs the action that
// actionForKey finds (by default an animation from the shown value, with the
// transaction's duration and timing), unless the transaction disables
// actions. Changes are gathered in the thread's transaction (Transaction.h),
// committed when its run loop is about to wait: then layers that need it are
// laid out and displayed, and the new animations start.
//
// Threads: a tree is used by one thread at a time (the main thread, for
// trees in windows); tiled layers draw their tiles on background queues
// without touching the tree.
//
// Layers live in std::shared_ptr (std::make_shared<Layer>()). A subclass
// that adds state puts PLATFORM_LAYER(Class) in its body so that its
// presentation copies are of its class; its copy constructor makes them
// (copying every field, as the implicit one does, unless it says otherwise).
//
// Bad input is refused and logged, leaving the layer as it was: values that
// are not finite, bounds of negative size, a sublayer or mask that would
// make a cycle. Zero-size bounds draw no contents of their own.

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Color.h"
#include "platform/core/Object.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Image.h"
#include "platform/layers/Animation.h"
#include "platform/layers/AnimationValue.h"
#include "platform/layers/Transform3D.h"

namespace platform {

class Layer;
using LayerPtr = std::shared_ptr<Layer>;

namespace layers_internal {
class LayerRenderer;
class DamageWalk;
struct LayerAccess;
}  // namespace layers_internal

/// Where the contents image goes in the bounds.
enum class ContentsGravity {
  Resize,            ///< stretched to fill the bounds
  ResizeAspect,      ///< as large as fits, keeping its shape, centred
  ResizeAspectFill,  ///< filling the bounds, keeping its shape, centred (overflowing)
  Center,            ///< at its own size (pixels ÷ contentsScale), centred
  Top,
  Bottom,
  Left,
  Right,
  TopLeft,
  TopRight,
  BottomLeft,
  BottomRight,
};

/// A layer's helper: draws its contents, lays out its sublayers, picks its
/// actions. Every method is optional.
class LayerDelegate {
 public:
  virtual ~LayerDelegate() = default;
  /// Sets the layer's contents itself; answers false (the default: not
  /// implemented) to have the layer draw through drawLayer.
  virtual bool displayLayer(Layer& layer);
  /// Draws into a context of the layer's bounds (its own coordinates) at
  /// the layer's contentsScale; a tiled layer's context is one tile, clipped
  /// to it, and may come on a background thread.
  virtual void drawLayer(Layer& layer, GraphicsContext& context);
  virtual void layoutSublayersOfLayer(Layer& layer);
  /// The action for the key: none (the default) to let the layer look
  /// further; a null action to have no action.
  virtual std::optional<ActionPtr> actionForLayer(Layer& layer, const std::string& key);
};

/// How renderInContext treats tiles a tiled layer does not have yet.
struct RenderOptions {
  enum class Tiles {
    DrawNow,           ///< drawn in the call, so the picture is complete (snapshots)
    DrawInBackground,  ///< drawn on background queues; what is missing shows coarser tiles or nothing (windows)
  };
  Tiles tiles = Tiles::DrawNow;
  /// Frames one after another: a layer whose drawing was the same in the
  /// previous frame is kept as a bitmap and composited from it while it
  /// stays the same (moved by whole pixels, faded or shadowed as before).
  bool keepsUnchangedLayers = false;
};

#define PLATFORM_LAYER(Class)                                                                           \
 public:                                                                                                \
  ::platform::LayerPtr makePresentationCopy() const override { return std::make_shared<Class>(*this); } \
                                                                                                        \
 private:

class Layer : public Object {
  PLATFORM_OBJECT(Layer)
 public:
  Layer();
  ~Layer() override;
  Layer& operator=(const Layer&) = delete;

  // --- Geometry
  Rect bounds() const { return bounds_; }
  void setBounds(const Rect& bounds);
  Point position() const { return position_; }
  void setPosition(Point position);
  double zPosition() const { return zPosition_; }
  void setZPosition(double z);
  Point anchorPoint() const { return anchorPoint_; }
  void setAnchorPoint(Point anchor);
  const Transform3D& transform() const { return transform_; }
  void setTransform(const Transform3D& transform);
  AffineTransform affineTransform() const { return transform_.affine(); }
  void setAffineTransform(const AffineTransform& t) { setTransform(Transform3D::fromAffine(t)); }
  /// The bounding box of the transformed bounds in the superlayer.
  Rect frame() const;
  /// Sets the bounds' size and the position so that the untransformed
  /// layer covers the rectangle.
  void setFrame(const Rect& frame);

  // --- Appearance
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  /// 0-1 (values beyond are kept, and drawn as the nearer end).
  double opacity() const { return opacity_; }
  void setOpacity(double opacity);
  /// Clips contents and sublayers (and the shadow) to the bounds, rounded by
  /// the corner radius.
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool masks);
  /// A layer whose alpha, in this layer's coordinates, masks this layer.
  /// It has no superlayer; one that has, or that would make a cycle, is
  /// refused. A mask of another layer moves here.
  const LayerPtr& mask() const { return mask_; }
  void setMask(LayerPtr mask);
  const Color& backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const Color& color);
  const Color& borderColor() const { return borderColor_; }
  void setBorderColor(const Color& color);
  /// Drawn inside the bounds, above the sublayers.
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double width);
  /// Rounds the background and border (and the clip of masksToBounds).
  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double radius);
  const Color& shadowColor() const { return shadowColor_; }
  void setShadowColor(const Color& color);
  /// 0 (the default) draws no shadow.
  double shadowOpacity() const { return shadowOpacity_; }
  void setShadowOpacity(double opacity);
  /// Points, in the drawing's unturned space; (0, -3) by default (upwards).
  Size shadowOffset() const { return shadowOffset_; }
  void setShadowOffset(Size offset);
  double shadowRadius() const { return shadowRadius_; }
  void setShadowRadius(double radius);
  /// Drawn once into a bitmap of rasterizationScale pixels a point and shown
  /// from it while nothing inside changes.
  bool shouldRasterize() const { return shouldRasterize_; }
  void setShouldRasterize(bool rasterize);
  double rasterizationScale() const { return rasterizationScale_; }
  void setRasterizationScale(double scale);

  // --- Contents
  const ImagePtr& contents() const { return contents_; }
  virtual void setContents(ImagePtr image);
  ContentsGravity contentsGravity() const { return contentsGravity_; }
  void setContentsGravity(ContentsGravity gravity);
  /// Pixels per point of the contents (for the gravities that use the
  /// image's own size, and of the bitmap display() draws).
  double contentsScale() const { return contentsScale_; }
  void setContentsScale(double scale);
  /// A change of the bounds' size asks for display.
  bool needsDisplayOnBoundsChange() const { return needsDisplayOnBoundsChange_; }
  void setNeedsDisplayOnBoundsChange(bool needs) { needsDisplayOnBoundsChange_ = needs; }
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }

  std::weak_ptr<LayerDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<LayerDelegate> delegate) { delegate_ = std::move(delegate); }

  // --- The tree
  LayerPtr superlayer() const { return superlayer_.lock(); }
  const std::vector<LayerPtr>& sublayers() const { return sublayers_; }
  /// Replaces every sublayer (each new one leaves its old superlayer).
  void setSublayers(const std::vector<LayerPtr>& layers);
  void addSublayer(const LayerPtr& layer);
  /// Adds the layers at the end, in their order, as addSublayer one after
  /// the other would (a layer already a sublayer moves to the end, a
  /// refused one or a null is left out), telling the tree of the change once.
  void addSublayers(const std::vector<LayerPtr>& layers);
  /// At the index among the sublayers (beyond the end: at the end). A layer
  /// that is already a sublayer moves.
  void insertSublayer(const LayerPtr& layer, size_t index);
  /// Just below (above) the sibling; at the bottom (top) when the sibling is
  /// not a sublayer.
  void insertSublayerBelow(const LayerPtr& layer, const LayerPtr& sibling);
  void insertSublayerAbove(const LayerPtr& layer, const LayerPtr& sibling);
  void replaceSublayer(const LayerPtr& oldLayer, const LayerPtr& newLayer);
  void removeFromSuperlayer();
  /// Takes those of the layers that are sublayers of this layer out of it, in
  /// one pass over the sublayers; the others (and nulls) are left alone.
  void removeSublayers(const std::vector<LayerPtr>& layers);
  /// The layer itself or one of its superlayers (or their masks' owners) is `ancestor`.
  bool isDescendantOf(const Layer& ancestor) const;

  // --- Display and layout
  void setNeedsDisplay();
  /// Asks for display; a tiled layer redraws only the tiles in the rectangle.
  virtual void setNeedsDisplayInRect(const Rect& rect);
  bool needsDisplay() const { return needsDisplay_; }
  void displayIfNeeded();
  /// Sets the contents: the delegate's displayLayer, or else a bitmap of the
  /// bounds at contentsScale drawn by drawInContext, when the layer draws
  /// (drawsInContext()). Called at commit for layers that need display.
  virtual void display();
  /// Draws the layer's contents; the default asks the delegate's drawLayer.
  virtual void drawInContext(GraphicsContext& context);
  void setNeedsLayout();
  bool needsLayout() const { return needsLayout_; }
  /// Lays out this layer and every sublayer that needs it, top down.
  void layoutIfNeeded();
  /// The default asks the delegate's layoutSublayersOfLayer.
  virtual void layoutSublayers();

  // --- Actions and animations
  /// The action for a changed property: the delegate's answer, else the
  /// actions() entry, else defaultActionForKey. Null: none.
  virtual ActionPtr actionForKey(const std::string& key);
  /// An animation from the shown value for the animatable properties, null
  /// for others.
  virtual ActionPtr defaultActionForKey(const std::string& key) const;
  const std::map<std::string, ActionPtr, std::less<>>& actions() const { return actions_; }
  /// A null entry means "no action" for that key.
  void setActions(std::map<std::string, ActionPtr, std::less<>> actions) { actions_ = std::move(actions); }

  /// Adds a copy of the animation under the key, replacing the one there (an
  /// empty key never replaces). Null animations are ignored.
  void addAnimation(const AnimationPtr& animation, const std::string& key = {});
  /// The animation under the key as added (its copy), or null.
  AnimationPtr animationForKey(std::string_view key) const;
  std::vector<std::string> animationKeys() const;
  void removeAnimationForKey(std::string_view key);
  void removeAllAnimations();

  /// The layer as shown now: a copy of the model, of the same class, with
  /// the running animations applied (no superlayer or sublayers). On a copy,
  /// the copy itself.
  LayerPtr presentationLayer() const;
  /// The same at the given media time.
  LayerPtr presentationLayerAt(double mediaTime) const;
  /// For a presentation copy, its model layer; else this layer.
  LayerPtr modelLayer() const;
  bool isPresentationCopy() const { return isPresentation_; }

  /// The value of an animatable property or part of one ("position",
  /// "transform.scale", ...), none for an unknown key path. Subclasses add
  /// their own and pass the rest on.
  virtual AnimationValue animatableValue(std::string_view keyPath) const;
  /// Sets it, through the property's setter; false for an unknown key path
  /// or a value of another kind.
  virtual bool setAnimatableValue(std::string_view keyPath, const AnimationValue& value);

  // --- Hit testing and coordinates
  /// The furthest descendant (or this layer) that contains the point, given
  /// in the superlayer's coordinates: siblings are tried from the top (z
  /// position, then order), hidden layers and their sublayers never answer,
  /// and a layer that masks to its bounds answers nothing outside them.
  LayerPtr hitTest(Point pointInSuperlayer);
  /// What one hit test takes otherwise than the tree says, leaving the tree
  /// as it is: a layer that `skip` answers true for counts as hidden (asked
  /// only of layers that would answer or hold the answer), and `reveal`
  /// counts as shown though hidden.
  struct HitTestExceptions {
    std::function<bool(const Layer&)> skip;
    const Layer* reveal = nullptr;
  };
  LayerPtr hitTest(Point pointInSuperlayer, const HitTestExceptions& exceptions);
  /// Whether the point (own coordinates) counts as inside; the bounds by
  /// default. A subclass that answers otherwise also answers false from
  /// containsPointIsBounds.
  virtual bool containsPoint(Point point) const;
  /// Whether containsPoint is the bounds' own test: hit tests then test a
  /// sublayer without sublayers of its own by its rectangle, without asking it.
  virtual bool containsPointIsBounds() const { return true; }
  /// Between this layer's coordinates and another's; a null layer stands for
  /// the space the tree's root is placed in. Layers of different trees
  /// convert through their roots' spaces.
  Point convertPointFromLayer(Point point, const Layer* layer) const;
  Point convertPointToLayer(Point point, const Layer* layer) const;
  Rect convertRectFromLayer(const Rect& rect, const Layer* layer) const;
  Rect convertRectToLayer(const Rect& rect, const Layer* layer) const;
  /// Own coordinates to the superlayer's (anchor, position and transform).
  AffineTransform transformToSuperlayer() const;

  // --- Rendering
  /// Draws the layer and its sublayers as shown now into the context, whose
  /// current transform maps the layer's own coordinates (those of its
  /// bounds) to pixels: the layer's own position, anchor and transform are
  /// not applied, its opacity, mask and shadow are. Layers that need display
  /// are displayed first.
  void renderInContext(GraphicsContext& context, const RenderOptions& options = {});

  /// A count that moves whenever something a rendering shows may have
  /// changed: a property, the tree, contents, a tile drawn in the
  /// background, animations added or removed. A window redraws when it has
  /// moved since its last frame, and at its frame rate while its tree
  /// hasAnimations(). It counts for the calling thread: changes made there
  /// (to the trees it uses) move it at once, other threads' only now and then.
  static uint64_t changeCount();
  /// This layer, its mask or a layer below them has animations.
  bool hasAnimations() const;
  /// A count that moves whenever what this layer and its sublayers draw in
  /// its own coordinates may have changed (not when the layer itself is only
  /// moved, faded or shadowed).
  uint64_t subtreeChangeStamp() const { return subtreeStamp_; }

  /// A copy for the presentation (see PLATFORM_LAYER).
  virtual LayerPtr makePresentationCopy() const;

 protected:
  /// The copy constructor makes presentation copies: every property, but no
  /// tree, animations or pending work.
  Layer(const Layer& other);

  /// Whether display() draws a bitmap through drawInContext when there is no
  /// delegate to draw; a subclass that draws in drawInContext answers true.
  virtual bool drawsInContext() const { return false; }
  /// Draws, at composition, what the class shows beyond its background and
  /// contents, in its own coordinates (a shape layer's path, a tiled
  /// layer's tiles); `model` is the layer whose values these are.
  virtual void drawComposited(GraphicsContext& context, Layer& model, const RenderOptions& options) const;
  /// Whether drawComposited draws anything (it is then drawn as a group
  /// when the layer's opacity is below 1).
  virtual bool drawsComposited() const { return false; }
  /// The area (own coordinates) that the layer's own drawing may cover,
  /// before its sublayers: the bounds by default.
  virtual Rect drawingExtent() const;
  /// What a setter does around a change of a property that is shown:
  /// willChange opens the transaction and finds the property's action (with
  /// the value shown before), didChange runs it. changeProperty does both
  /// around an assignment, and nothing when the value is the same.
  struct PendingAction {
    ActionPtr action;
    AnimationValue previous;
  };
  PendingAction willChange(std::string_view key);
  void didChange(std::string_view key, PendingAction& pending);
  template <class T>
  void changeProperty(std::string_view key, T& member, T value) {
    if (member == value) return;
    PendingAction pending = willChange(key);
    member = std::move(value);
    didChange(key, pending);
  }
  /// changeProperty for a number that must be finite and not below the
  /// minimum; others are refused, the log naming `what`.
  void changeNumber(std::string_view key, double& member, double value, const char* what,
                    double minimum = -std::numeric_limits<double>::infinity());
  /// Records that something shown changed, without an action (so that
  /// rasterized layers around it draw again).
  void didChange();
  /// Logs the refusal of bad input; answers false.
  bool refuse(const char* what) const;

 private:
  friend class layers_internal::LayerRenderer;
  friend class layers_internal::DamageWalk;
  friend struct layers_internal::LayerAccess;
  struct AnimationEntry {
    std::string key;
    AnimationPtr animation;
  };
  struct RasterCache;

  void insertAt(LayerPtr layer, size_t index);  // a copy: it may be one of the sublayers, which move
  // Puts a layer canAdopt accepted into the list at the index without
  // telling the tree (insertAt and addSublayers do, once).
  void adopt(LayerPtr layer, size_t index, const LayerPtr& self);
  void detachFromSuperlayer();
  bool canAdopt(const Layer& layer) const;
  void dropAnimationAt(size_t index, bool report);
  const Layer* geometryParent() const;
  // Records that the layer moved (or its opacity or shadow changed): the
  // layers above it show something else, the layer's own drawing is the same.
  void didMove();
  // Records that sublayers came, went or moved in the list: the subtree
  // shows something else, the layer's own drawing is the same.
  void didChangeSublayers();
  AffineTransform transformToRootSpace() const;
  void applyAnimations(Layer& presentation, double time) const;
  struct HitTestCache;
  std::shared_ptr<const HitTestCache> hitTestCache();
  LayerPtr hitTestIn(Point pointInSuperlayer, const HitTestExceptions* exceptions);

  Rect bounds_{};
  Point position_{};
  double zPosition_ = 0;
  Point anchorPoint_{0.5, 0.5};
  Transform3D transform_{};
  bool hidden_ = false;
  double opacity_ = 1;
  bool masksToBounds_ = false;
  LayerPtr mask_;
  Color backgroundColor_ = Color::clear();
  Color borderColor_ = Color::black();
  double borderWidth_ = 0;
  double cornerRadius_ = 0;
  Color shadowColor_ = Color::black();
  double shadowOpacity_ = 0;
  Size shadowOffset_{0, -3};
  double shadowRadius_ = 3;
  bool shouldRasterize_ = false;
  double rasterizationScale_ = 1;
  ImagePtr contents_;
  ContentsGravity contentsGravity_ = ContentsGravity::Resize;
  double contentsScale_ = 1;
  bool needsDisplayOnBoundsChange_ = false;
  std::string name_;
  std::weak_ptr<LayerDelegate> delegate_;
  std::map<std::string, ActionPtr, std::less<>> actions_;

  std::weak_ptr<Layer> superlayer_;
  std::weak_ptr<Layer> maskOwner_;
  // The same two as plain pointers, for the walks up to the root that every
  // change makes (set and cleared with the weak ones; a layer's destructor
  // clears those of its sublayers and mask).
  Layer* superlayerPtr_ = nullptr;
  Layer* maskOwnerPtr_ = nullptr;
  std::vector<LayerPtr> sublayers_;
  // The sublayers from the top (z position, then order) for hit testing,
  // with the rectangles of those tested by their bounds alone; kept while
  // nothing in the subtree changes (subtreeStamp_).
  std::shared_ptr<const HitTestCache> hitTestCache_;
  bool needsDisplay_ = false;
  bool needsLayout_ = false;
  // A sublayer somewhere below waits for layout, so a layout pass goes down
  // here. It may stay set when nothing waits any more (one walk more).
  bool sublayerNeedsLayout_ = false;
  std::vector<AnimationEntry> animations_;
  bool isPresentation_ = false;
  std::weak_ptr<const Layer> model_;
  // The commit count when the layer was made or last added to a tree:
  // implicit animations start once a commit has shown it.
  uint64_t liveSince_ = 0;
  // Changes within the subtree, for rasterization and for the bitmaps that
  // frames keep of unchanged layers. A change of where the layer is put
  // (position, transform, opacity, shadow) stamps its superlayers only:
  // what the layer itself draws is the same.
  uint64_t subtreeStamp_ = 0;
  // Changes of what the layer itself shows or where (its properties, its
  // animations, its place in its superlayer's list), not of its sublayers:
  // frames find from it what to draw again (FrameDamage.h).
  uint64_t ownStamp_ = 0;
  // Tells this layer from one made later at the same address.
  uint64_t serial_ = 0;
  std::shared_ptr<RasterCache> raster_;
  struct CompositeCache;
  std::shared_ptr<CompositeCache> composited_;
};

}  // namespace platform
