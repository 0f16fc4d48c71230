#pragma once
// The bubble that pops up over a map annotation: a title and subtitle (or
// any content view), optional left and right accessory views, a background
// whose arrow points at the target, placed above or below the target inside
// a constraining area, presented and dismissed with animations and delegate
// events.
//
//   auto callout = std::make_shared<CVCalloutView>();
//   callout->setTitle("Preikestolen");
//   callout->setDelegate(controller);
//   callout->presentCalloutFromRect(markerFrame, mapView.get(), mapView.get(), true);

#include <memory>
#include <optional>
#include <string>

#include "map/callout/CVCalloutBackgroundView.h"
#include "platform/layers/Animation.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"

class CVCalloutView;

/// Every method is optional.
class CVCalloutViewDelegate {
 public:
  virtual ~CVCalloutViewDelegate() = default;
  /// Whether the delegate takes taps on the bubble (calloutViewClicked);
  /// only then does the bubble highlight on touch.
  virtual bool handlesCalloutClicks() const { return false; }
  virtual void calloutViewClicked(CVCalloutView& callout) { (void)callout; }
  /// Asked when the callout and its target do not fit the constraining
  /// area, with the shift that would make them fit; answers the seconds to
  /// wait before presenting (none: not implemented, no wait).
  virtual std::optional<double> calloutViewDelayForRepositionWithSize(CVCalloutView& callout, platform::Size offset) {
    (void)callout;
    (void)offset;
    return std::nullopt;
  }
  virtual void calloutViewWillAppear(CVCalloutView& callout) { (void)callout; }
  virtual void calloutViewDidAppear(CVCalloutView& callout) { (void)callout; }
  virtual void calloutViewWillDisappear(CVCalloutView& callout) { (void)callout; }
  virtual void calloutViewDidDisappear(CVCalloutView& callout) { (void)callout; }
};

/// Where the arrow may (or does) point: up puts the callout below the target.
enum CVCalloutArrowDirection : unsigned {
  kCVCalloutArrowDirectionUp = 1,
  kCVCalloutArrowDirectionDown = 2,
  kCVCalloutArrowDirectionAny = 3,
};

enum CVCalloutAnimation : long {
  kCVCalloutAnimationBounce = 0,
  kCVCalloutAnimationFade = 1,
  kCVCalloutAnimationStretch = 2,
};

struct CVEdgeInsets {
  double top = 0, left = 0, bottom = 0, right = 0;
};

class CVCalloutView : public platform::View, public platform::AnimationDelegate {
 public:
  static constexpr double kInnerMargin = 13;
  static constexpr double kArrowHeight = 13;
  static constexpr double kContainerHeight = 44;
  static constexpr double kTitleHeight = 21;
  static constexpr double kSubtitleHeight = 15;
  static constexpr double kTitleFontSize = 17;
  static constexpr double kSubtitleFontSize = 12;
  static constexpr double kMinimumWidth = 61;
  static constexpr double kAccessoryGap = 7;
  static constexpr double kArrowEndDistance = 27;
  static constexpr double kAreaInset = 10;

  explicit CVCalloutView(const platform::Rect& frame = {});
  ~CVCalloutView() override;

  /// The callout of the system's look: the classic one on systems whose
  /// Foundation version is at most 993, the flat one otherwise.
  static std::shared_ptr<CVCalloutView> platformCalloutView();

  std::weak_ptr<CVCalloutViewDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<CVCalloutViewDelegate> delegate) { delegate_ = std::move(delegate); }

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  const std::optional<std::string>& subtitle() const { return subtitle_; }
  void setSubtitle(std::optional<std::string> subtitle) { subtitle_ = std::move(subtitle); }
  const platform::ViewPtr& leftAccessoryView() const { return leftAccessoryView_; }
  void setLeftAccessoryView(platform::ViewPtr view) { leftAccessoryView_ = std::move(view); }
  const platform::ViewPtr& rightAccessoryView() const { return rightAccessoryView_; }
  void setRightAccessoryView(platform::ViewPtr view) { rightAccessoryView_ = std::move(view); }
  const platform::ViewPtr& titleView() const { return titleView_; }
  void setTitleView(platform::ViewPtr view) { titleView_ = std::move(view); }
  const platform::ViewPtr& subtitleView() const { return subtitleView_; }
  void setSubtitleView(platform::ViewPtr view) { subtitleView_ = std::move(view); }
  const platform::ViewPtr& contentView() const { return contentView_; }
  void setContentView(platform::ViewPtr view) { contentView_ = std::move(view); }

  unsigned permittedArrowDirection() const { return permittedArrowDirection_; }
  void setPermittedArrowDirection(unsigned direction) { permittedArrowDirection_ = direction; }
  unsigned currentArrowDirection() const { return currentArrowDirection_; }
  long presentAnimation() const { return presentAnimation_; }
  void setPresentAnimation(long type) { presentAnimation_ = type; }
  long dismissAnimation() const { return dismissAnimation_; }
  void setDismissAnimation(long type) { dismissAnimation_ = type; }
  CVEdgeInsets constrainedInsets() const { return constrainedInsets_; }
  void setConstrainedInsets(CVEdgeInsets insets) { constrainedInsets_ = insets; }
  platform::Point calloutOffset() const { return calloutOffset_; }
  void setCalloutOffset(platform::Point offset) { calloutOffset_ = offset; }
  bool popupCancelled() const { return popupCancelled_; }

  /// Made on first read (defaultBackgroundView).
  const std::shared_ptr<CVCalloutBackgroundView>& backgroundView();
  void setBackgroundView(std::shared_ptr<CVCalloutBackgroundView> view) { backgroundView_ = std::move(view); }
  virtual std::shared_ptr<CVCalloutBackgroundView> defaultBackgroundView() const;
  const std::shared_ptr<platform::Button>& containerView() const { return containerView_; }
  const std::shared_ptr<platform::Label>& titleLabel();
  const std::shared_ptr<platform::Label>& subtitleLabel();
  platform::ViewPtr titleViewOrDefault();
  platform::ViewPtr subtitleViewOrDefault();

  void shouldHighlight();
  void shouldNotHighlight();
  void calloutClicked();

  virtual void rebuildSubviews();
  double leftAccessoryMargin() const;
  double rightAccessoryMargin() const;
  virtual double innerContentMarginLeft() const;
  virtual double innerContentMarginRight() const;
  double calloutContainerHeight() const;
  virtual double calloutHeight() const;
  platform::Size sizeThatFits(platform::Size size) const override;
  /// The shift that moves `rect` into `area`.
  static platform::Size offsetToContainRect(const platform::Rect& rect, const platform::Rect& area);

  /// Presents from `rect` (in `view`'s coordinates) as a subview of `view`,
  /// kept inside `constrainedToView`.
  void presentCalloutFromRect(const platform::Rect& rect, platform::View* view, platform::View* constrainedToView,
                              bool animated);
  /// Presents from `rect` (in `layer`'s coordinates) as a sublayer of `layer`.
  void presentCalloutFromRect(const platform::Rect& rect, const platform::LayerPtr& layer,
                              const platform::LayerPtr& constrainedToLayer, bool animated);
  void presentCalloutFromRect(const platform::Rect& rect, const platform::LayerPtr& layer, platform::View* view,
                              const platform::LayerPtr& constrainedToLayer, bool animated);
  void dismissCalloutAnimated(bool animated);
  void removeFromParent();
  virtual platform::AnimationPtr animationWithType(long type, bool presenting) const;

  void animationDidStart(platform::Animation& animation) override;
  void animationDidStop(platform::Animation& animation, bool finished) override;
  void layoutSubviews() override;

 protected:
  /// What sets one look's placement and sizing apart from another's.
  struct Look {
    /// The constraining area shrinks by the constrained insets and this on every side.
    bool insetArea = true;
    /// The bubble starts centred on the area rather than on the anchor and
    /// kept inside the area.
    bool centreOnArea = false;
    /// The arrow keeps at least this far from either end of the bubble.
    double arrowEndDistance = kArrowEndDistance;
    /// How far the bubble reaches below the anchor when the arrow points down.
    double overlapBelowAnchor = 0;
    /// Whole-point frames instead of frames snapped to device pixels.
    bool integralFrame = false;
    /// The content shows only through the bubble.
    bool masksContent = true;
    /// The target grows by this on every side when asking for room.
    double targetOutset = 0;
    double minimumWidth = kMinimumWidth;
    /// The heights the default labels have and the texts are measured in.
    double titleHeight = kTitleHeight;
    double subtitleHeight = kSubtitleHeight;
  };
  virtual Look look() const { return {}; }
  /// The default labels, made on first use.
  virtual std::shared_ptr<platform::Label> makeTitleLabel() const;
  virtual std::shared_ptr<platform::Label> makeSubtitleLabel() const;
  /// The width of a callout that shows only its accessories.
  virtual double accessoriesOnlyWidth() const;
  /// Takes every view the callout shows off it and its container.
  void removeShownViews();
  /// The views the callout shows are where rebuildSubviews() puts them.
  bool shownViewsInPlace();
  /// What the container shows of ours, in order: the content view or the two texts, then the accessories.
  std::vector<platform::ViewPtr> viewsToShow();

  std::shared_ptr<CVCalloutView> selfPtr();

 private:
  std::weak_ptr<CVCalloutViewDelegate> delegate_;
  std::optional<std::string> title_, subtitle_;
  platform::ViewPtr leftAccessoryView_, rightAccessoryView_, titleView_, subtitleView_, contentView_;
  unsigned permittedArrowDirection_ = kCVCalloutArrowDirectionDown;
  unsigned currentArrowDirection_ = kCVCalloutArrowDirectionDown;
  long presentAnimation_ = kCVCalloutAnimationBounce;
  long dismissAnimation_ = kCVCalloutAnimationFade;
  CVEdgeInsets constrainedInsets_;
  platform::Point calloutOffset_;
  std::shared_ptr<CVCalloutBackgroundView> backgroundView_;
  std::shared_ptr<platform::Button> containerView_;
  std::shared_ptr<platform::Label> titleLabel_, subtitleLabel_;
  // What the last rebuild put into the container (the views set since may differ).
  std::vector<platform::ViewPtr> shownInContainer_;
  std::vector<size_t> containerActions_;
  bool popupCancelled_ = false;
  /// The last size a default label was measured at, and what it was asked
  /// with: presented again with the same text, it is not laid out again.
  struct MeasuredLabel {
    bool valid = false;
    std::optional<std::string> text;
    platform::Font font = platform::Font::systemFont(kTitleFontSize);
    int lines = 1;
    platform::TextAlignment alignment = platform::TextAlignment::Left;
    platform::Size asked, size;
  };
  mutable MeasuredLabel measuredTitle_, measuredSubtitle_;
};
