#pragma once
// An object row of the nearby list whose front slides left under the finger
// to uncover a button behind it. The cell follows its own touches: after a
// dead zone of `margin` points the front moves with the finger (never right
// of its closed place), and on lifting it snaps open (at or beyond the
// button's width) or closed in a short ease-out animation. A lift within the
// dead zone on a closed cell is a tap. Main thread.

#include <memory>
#include <optional>
#include <string>

#include "app/screens/ORXTableCell.h"
#include "platform/ui/views/Button.h"

class ORXNearbyCell;

/// What the cell tells the list; every call is given the cell.
class ORXNearbyCellDelegate {
 public:
  virtual ~ORXNearbyCellDelegate() = default;
  virtual void didSelectCell(ORXNearbyCell& cell) = 0;
  /// On every move beyond the dead zone.
  virtual void didStartSlidingCell(ORXNearbyCell& cell) = 0;
  /// When an open or close animation has ended.
  virtual void didEndSlidingCell(ORXNearbyCell& cell) = 0;
  virtual void buttonClickedInCell(ORXNearbyCell& cell) = 0;
};

class ORXNearbyCell : public ORXTableCell {
  PLATFORM_OBJECT(ORXNearbyCell)

 public:
  static constexpr const char* kReuseIdentifier = "ORXNearbyCell";
  static constexpr double kSlideDuration = 0.1;
  static constexpr double kButtonWidth = 80;

  explicit ORXNearbyCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                         std::optional<std::string> reuseIdentifier = std::string(kReuseIdentifier));

  const std::shared_ptr<platform::View>& foregroundView() const { return foregroundView_; }
  const std::shared_ptr<platform::Button>& moreButton() const { return moreButton_; }
  std::shared_ptr<ORXNearbyCellDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXNearbyCellDelegate> delegate) { delegate_ = std::move(delegate); }
  bool isOpen() const { return isOpen_; }
  double margin() const { return margin_; }

  /// An open cell is never shown selected.
  void setSelected(bool selected, bool animated) override;
  void layoutSubviews() override;

  /// The slide; the touches go no further.
  void touchesBegan(const platform::TouchSet& touches, const platform::Event& event) override;
  void touchesMoved(const platform::TouchSet& touches, const platform::Event& event) override;
  void touchesEnded(const platform::TouchSet& touches, const platform::Event& event) override;
  void touchesCancelled(const platform::TouchSet& touches, const platform::Event& event) override;

  /// Animate the front to its open or closed place.
  void open();
  void close();
  /// Closes, then tells the delegate.
  void moreButtonClicked();

 private:
  void slide(bool toOpen);

  std::shared_ptr<platform::View> foregroundView_;
  std::shared_ptr<platform::Button> moreButton_;
  std::weak_ptr<ORXNearbyCellDelegate> delegate_;
  bool isOpen_ = false;
  double firstTouchX_ = 0;
  double firstCellX_ = 0;
  double margin_ = 30.0;
  bool buttonWired_ = false;
};
