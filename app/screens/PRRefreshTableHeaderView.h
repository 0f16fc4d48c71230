#pragma once
// The nearby list's footer: dragging the list up past its end by more than
// 60 points turns the arrow (pulling), letting go at 60 or more asks the
// delegate for more (loading), and the end of loading brings the footer back
// (normal). A second line names the next radius, or says that the largest is
// reached (state 3, left only by an explicit setState). The second line's
// text in the normal state is kept under "PRRefreshTableView_LastRefresh" in
// the user defaults. The end of a list shorter than its view is where the
// list rests at its top: a short list is pulled up as far as a long one.
// Main thread.

#include <memory>
#include <optional>

#include "platform/layers/Layer.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ScrollView.h"

class PRRefreshTableHeaderView;

class PRRefreshTableHeaderDelegate {
 public:
  virtual ~PRRefreshTableHeaderDelegate() = default;
  virtual void pullRefreshTableHeaderDidTriggerRefresh(PRRefreshTableHeaderView& view) = 0;
  virtual bool pullRefreshTableHeaderDataSourceIsLoading(PRRefreshTableHeaderView& view) = 0;
  /// Optional: nothing means the delegate does not answer.
  virtual std::optional<unsigned long> pullRefreshTableHeaderDataSourceLastUpdated(PRRefreshTableHeaderView& view) {
    (void)view;
    return std::nullopt;
  }
  virtual std::optional<unsigned long> pullRefreshTableHeaderDataSourceNextUpdate(PRRefreshTableHeaderView& view) {
    (void)view;
    return std::nullopt;
  }
};

class PRRefreshTableHeaderView : public platform::View {
  PLATFORM_OBJECT(PRRefreshTableHeaderView)

 public:
  enum State : int { kPulling = 0, kNormal = 1, kLoading = 2, kMaxReached = 3 };
  /// How far past the end of the content the release point lies.
  static constexpr double kReleaseDistance = 60;
  static constexpr double kFlipDuration = 0.18;
  static constexpr const char* kLastRefreshKey = "PRRefreshTableView_LastRefresh";

  /// What the footer reads of a scroll view.
  struct ScrollMetrics {
    double height = 0;         ///< the frame's height
    double offsetY = 0;        ///< the content offset's vertical part
    double contentHeight = 0;  ///< the content's height
    bool dragging = false;
    double topInset = 0;     ///< the content inset's top (a bar over the list)
    double bottomInset = 0;  ///< and bottom
    /// The offset at which the end of the content rests.
    double endOffsetY() const;
    static ScrollMetrics of(const platform::ScrollView& scrollView);
  };

  /// A footer in state 1 with its labels, arrow and spinner.
  static std::shared_ptr<PRRefreshTableHeaderView> create(const platform::Rect& frame);
  explicit PRRefreshTableHeaderView(const platform::Rect& frame);

  std::shared_ptr<PRRefreshTableHeaderDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PRRefreshTableHeaderDelegate> delegate) { delegate_ = std::move(delegate); }
  int state() const { return state_; }
  void setState(int state);
  /// The second line from the delegate's next radius; the number is not read.
  void refreshLastFetchDistance(unsigned long distance);

  void pullRefreshScrollViewDidScroll(platform::ScrollView& scrollView);
  void pullRefreshScrollViewDidEndDragging(platform::ScrollView& scrollView);
  void pullRefreshScrollViewDataSourceDidFinishedLoading(platform::ScrollView& scrollView);
  void scrolled(const ScrollMetrics& metrics);
  void endedDragging(const ScrollMetrics& metrics);

  const std::shared_ptr<platform::Label>& statusLabel() const { return statusLabel_; }
  const std::shared_ptr<platform::Label>& lastUpdatedLabel() const { return lastUpdatedLabel_; }
  const platform::LayerPtr& arrowImage() const { return arrowImage_; }
  const std::shared_ptr<platform::ActivityIndicatorView>& activityView() const { return activityView_; }

 private:
  bool isLoading();

  std::weak_ptr<PRRefreshTableHeaderDelegate> delegate_;
  int state_ = kNormal;
  std::shared_ptr<platform::Label> statusLabel_, lastUpdatedLabel_;
  platform::LayerPtr arrowImage_;
  std::shared_ptr<platform::ActivityIndicatorView> activityView_;
};
