/*
 * Lays out, draws and tracks a row of titled segments. No segment rectangle is stored:
 * rectForSegmentAtIndex works it out from the bounds and the widths, and both drawing and hit
 * testing go through it, so the tapped area matches the drawn one. The setters change state and
 * ask for a redraw; they do not resize the control, which fits itself to its titles in the
 * constructor. A touch lifted over a segment changes the selection and sends the action.
 */
#include "platform/ui/views/SegmentedControl.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"

namespace platform {

namespace {
constexpr double kHeight = 29;
constexpr double kPadding = 12;
// Measuring and drawing share this one font, so the widths from sizeThatFits match the titles
// drawn.
const Font& titleFont() {
  static const Font font = Font::systemFont(13);
  return font;
}
}  // namespace

ClassInfo& SegmentedControl::staticClassInfo() {
  static ClassInfo info("SegmentedControl", &Control::staticClassInfo());
  return info;
}

SegmentedControl::SegmentedControl(std::vector<std::string> titles) {
  setOpaque(false);
  setContentMode(ContentMode::Redraw);
  for (auto& t : titles) segments_.push_back({std::move(t), 0});
  sizeToFit();
  setNeedsDisplay();
}

void SegmentedControl::insertSegmentWithTitle(std::string title, size_t index, bool) {
  index = std::min(index, segments_.size());
  segments_.insert(segments_.begin() + static_cast<std::ptrdiff_t>(index), {std::move(title), 0});
  // Keeps the same segment selected when the new one lands at or before it: with 2 selected, an
  // insert at 1 makes it 3. kNoSegment is below any index and stays as it is.
  if (selected_ >= static_cast<long>(index)) ++selected_;
  setNeedsDisplay();
}

void SegmentedControl::removeAllSegments() {
  segments_.clear();
  selected_ = kNoSegment;
  setNeedsDisplay();
}

void SegmentedControl::setTitle(std::string title, size_t index) {
  if (index >= segments_.size()) {
    log("*** SegmentedControl: no segment %zu", index);
    return;
  }
  segments_[index].title = std::move(title);
  setNeedsDisplay();
}

std::optional<std::string> SegmentedControl::titleForSegmentAtIndex(size_t index) const {
  if (index >= segments_.size()) return std::nullopt;
  return segments_[index].title;
}

void SegmentedControl::setWidth(double width, size_t index) {
  // Widths are summed into the positions of the segments after this one, so a NaN, infinite or
  // negative value would spoil more than its own segment.
  if (index >= segments_.size() || !std::isfinite(width) || width < 0) {
    log("*** SegmentedControl: refused a width for segment %zu", index);
    return;
  }
  segments_[index].width = width;
  setNeedsDisplay();
}

double SegmentedControl::widthForSegmentAtIndex(size_t index) const {
  return index < segments_.size() ? segments_[index].width : 0;
}

void SegmentedControl::setSelectedSegmentIndex(long index) {
  // The size is cast to signed because index may be -1; compared as unsigned, that would be a huge
  // number and be refused.
  if (index < kNoSegment || index >= static_cast<long>(segments_.size())) {
    log("*** SegmentedControl: no segment %ld to select", index);
    return;
  }
  selected_ = index;
  setNeedsDisplay();
}

Rect SegmentedControl::rectForSegmentAtIndex(size_t index) const {
  const Rect b = bounds();
  if (index >= segments_.size()) return Rect::null();
  double fixed = 0;
  size_t flexible = 0;
  for (const auto& s : segments_) {
    fixed += s.width;
    if (s.width == 0) ++flexible;
  }
  // With bounds 300 wide and widths 100, 0 and 0, fixed is 100, flexible is 2 and share is 100, so
  // segment 2 starts at 200. Fixed widths that use up the bounds leave the flexible segments a
  // width of 0.
  const double share = flexible ? std::max(0.0, b.width() - fixed) / flexible : 0;
  double x = b.minX();
  for (size_t i = 0; i < index; ++i) x += segments_[i].width > 0 ? segments_[i].width : share;
  const double w = segments_[index].width > 0 ? segments_[index].width : share;
  return {x, b.minY(), w, b.height()};
}

Size SegmentedControl::sizeThatFits(Size) const {
  double width = 0;
  double widest = 0;
  // Flexible segments come out equal in layout, so each is counted at the widest title plus
  // padding on both sides. Titles measuring 30 and 50 give 74 each, 148 in all.
  for (const auto& s : segments_) widest = std::max(widest, sizeWithFont(s.title, titleFont()).width + 2 * kPadding);
  for (const auto& s : segments_) width += s.width > 0 ? s.width : widest;
  return {std::ceil(width), kHeight};
}

void SegmentedControl::drawRect(const Rect&) {
  auto c = GraphicsContext::current();
  if (!c) return;
  // Half a point in, so that the border, 1 wide and centred on its path, stays within the bounds.
  const Rect b = bounds().insetBy(0.5, 0.5);
  if (b.isNull()) return;
  Color tint = tintColor();
  if (!isEnabled()) tint = tint.withAlphaComponent(0.4f);
  Path outline = Path::roundedRect(b, 4);
  c->saveGState();
  c->addPath(outline);
  c->clip();
  for (size_t i = 0; i < segments_.size(); ++i) {
    Rect r = rectForSegmentAtIndex(i);
    const bool on = static_cast<long>(i) == selected_;
    if (on) {
      c->setFillColor(tint);
      c->fillRect(r);
    }
    if (i > 0) {
      c->setFillColor(tint);
      c->fillRect({r.minX() - 0.5, r.minY(), 1, r.height()});
    }
    Size t = sizeWithFont(segments_[i].title, titleFont());
    drawTextAtPoint(segments_[i].title, {r.midX() - t.width / 2, r.midY() - t.height / 2}, titleFont(),
                    on ? Color::white() : tint);
  }
  // The clip keeps the selected fill inside the rounded corners, but it must go before the border
  // is stroked, or the outer half of the line would be cut off.
  c->restoreGState();
  c->setStrokeColor(tint);
  c->setLineWidth(1);
  c->addPath(outline);
  c->strokePath();
}

void SegmentedControl::endTrackingWithTouch(const Touch& touch, const Event&) {
  Point p = touch.locationInView(this);
  if (!bounds().contains(p)) return;
  for (size_t i = 0; i < segments_.size(); ++i)
    if (rectForSegmentAtIndex(i).contains(p)) {
      // The selection is set before the action is sent, so that handlers can read it. A momentary
      // control clears it only afterwards, which also discards a selection made by a handler.
      selected_ = static_cast<long>(i);
      setNeedsDisplay();
      sendActionsForControlEvents(kControlEventValueChanged);
      if (momentary_) {
        selected_ = kNoSegment;
        setNeedsDisplay();
      }
      return;
    }
}

}  // namespace platform
