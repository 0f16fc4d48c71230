#pragma once
// A row of segments with titles, one of which may be selected: a tap on a
// segment selects it and sends ValueChanged (a momentary control lets go of
// the selection again). The border, dividers and the selected segment are
// drawn in the tint colour.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/views/Control.h"

namespace platform {

enum class SegmentedControlStyle { Plain = 0, Bordered = 1, Bar = 2 };

class SegmentedControl : public Control {
  PLATFORM_OBJECT(SegmentedControl)

 public:
  /// No segment selected.
  static constexpr long kNoSegment = -1;

  explicit SegmentedControl(std::vector<std::string> titles = {});

  size_t numberOfSegments() const { return segments_.size(); }
  /// At the index (beyond the end: at the end).
  void insertSegmentWithTitle(std::string title, size_t index, bool animated);
  void removeAllSegments();
  void setTitle(std::string title, size_t index);
  std::optional<std::string> titleForSegmentAtIndex(size_t index) const;
  /// 0 (the default): an equal share of what the fixed widths leave.
  void setWidth(double width, size_t index);
  double widthForSegmentAtIndex(size_t index) const;

  long selectedSegmentIndex() const { return selected_; }
  /// kNoSegment or an index; others are refused. Sends no action.
  void setSelectedSegmentIndex(long index);
  bool isMomentary() const { return momentary_; }
  void setMomentary(bool momentary) { momentary_ = momentary; }
  SegmentedControlStyle segmentedControlStyle() const { return style_; }
  void setSegmentedControlStyle(SegmentedControlStyle style) { style_ = style; }

  /// The segment's rectangle in the bounds.
  Rect rectForSegmentAtIndex(size_t index) const;
  Size sizeThatFits(Size size) const override;
  void drawRect(const Rect& rect) override;
  void endTrackingWithTouch(const Touch& touch, const Event& event) override;
  void tintColorDidChange() override { setNeedsDisplay(); }

 protected:
  void stateDidChange() override { setNeedsDisplay(); }

 private:
  struct Segment {
    std::string title;
    double width = 0;
  };
  std::vector<Segment> segments_;
  long selected_ = kNoSegment;
  bool momentary_ = false;
  SegmentedControlStyle style_ = SegmentedControlStyle::Plain;
};

}  // namespace platform
