/*
 * Draws a vertically scrolling list of rows grouped in sections, keeping cells only for rows that
 * meet the visible bounds. Counts, titles and heights are asked once and turned into stored tops
 * and heights, which layout, hit testing and scrolling read until geometryValid_ goes false. Each
 * layout pass compares the rows in view with visible_, sends cells that left to the pools in
 * reuse_, and asks the data source for the missing ones. Batched changes are checked against fresh
 * counts, then the shown cells are renumbered, or the whole table reloads if the numbers do not
 * add up. Touches highlight and select rows, and a leftward swipe opens a Delete button.
 */
#include "platform/ui/views/TableView.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/core/Log.h"
#include "platform/ui/views/GestureRecognizer.h"

namespace platform {

namespace {

// Left margin of cell content, gap after a cell's picture, and indent of separators and section
// titles.
constexpr double kInset = 15;
// Least width of the strip kept for an accessory; a wider accessory takes its own width plus
// kInset instead.
constexpr double kAccessoryWidth = 33;
constexpr double kDeleteWidth = 82;
// How far left a finger must travel, in points, before the Delete button opens.
constexpr double kSwipeDistance = 30;
// This and the next height serve a section that has a title when the delegate gives no height;
// they apply to footers as well as headers.
constexpr double kPlainHeaderHeight = 22;
constexpr double kGroupedHeaderHeight = 38;
// Cells kept for reuse per identifier, at least: a data source that makes its
// cells anew instead of taking them back would otherwise leave every cell it
// ever made in the pool.
constexpr size_t kKeptCellsFloor = 32;

const Color kSelectedGrey = Color::withWhite(0.85f, 1);
const Color kDetailGrey = Color::withWhite(0.56f, 1);

}  // namespace

// --- Cells

ClassInfo& TableViewCell::staticClassInfo() {
  static ClassInfo info("TableViewCell", &View::staticClassInfo());
  return info;
}

// The parts are built here but not attached; ensureViews does that later, so a data source can
// fill the cell first. The 320 by 44 size lasts only until the table sets the row's frame.
TableViewCell::TableViewCell(TableViewCellStyle style, std::optional<std::string> reuseIdentifier)
    : View(Rect(0, 0, 320, 44)), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
  // No fill of its own: the table's white shows through (the selection draws grey).
  contentView_ = std::make_shared<View>(bounds());
  contentView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  // The grey behind a selected row is made when the row is first shown selected.
  separator_ = std::make_shared<View>();
  // The line lies on top of the content, so it must not take touches meant for what is beneath.
  separator_->setUserInteractionEnabled(false);
  setNeedsLayout();
}

// The content view's superview serves as the flag for the whole set, so repeated calls cost
// nothing. The order of adding is the stacking order: grey background, content, separator on top.
void TableViewCell::ensureViews() {
  if (contentView_->superview()) return;
  if (selectedBackground_) addSubview(selectedBackground_);
  addSubview(contentView_);
  addSubview(separator_);
}

// Made on first use, so even reading it creates the label. A cell that never asks has none, which
// is why layout checks for null.
const std::shared_ptr<Label>& TableViewCell::textLabel() {
  if (!textLabel_) {
    textLabel_ = std::make_shared<Label>();
    textLabel_->setFont(Font::systemFont(style_ == TableViewCellStyle::Value2 ? 12 : 17));
    if (style_ == TableViewCellStyle::Value2) textLabel_->setTextAlignment(TextAlignment::Right);
    contentView_->addSubview(textLabel_);
    setNeedsLayout();
  }
  return textLabel_;
}

// Stays null for the Default style, which has no second label, so callers of such a cell must
// check the result.
const std::shared_ptr<Label>& TableViewCell::detailTextLabel() {
  if (!detailTextLabel_ && style_ != TableViewCellStyle::Default) {
    detailTextLabel_ = std::make_shared<Label>();
    switch (style_) {
      case TableViewCellStyle::Subtitle: detailTextLabel_->setFont(Font::systemFont(12)); break;
      case TableViewCellStyle::Value1:
        detailTextLabel_->setFont(Font::systemFont(17));
        detailTextLabel_->setTextColor(kDetailGrey);
        detailTextLabel_->setTextAlignment(TextAlignment::Right);
        break;
      // Only Value2 reaches this branch, since Default was excluded above.
      default: detailTextLabel_->setFont(Font::systemFont(15)); break;
    }
    contentView_->addSubview(detailTextLabel_);
    setNeedsLayout();
  }
  return detailTextLabel_;
}

const std::shared_ptr<ImageView>& TableViewCell::imageView() {
  if (!imageView_) {
    imageView_ = std::make_shared<ImageView>();
    contentView_->addSubview(imageView_);
    setNeedsLayout();
  }
  return imageView_;
}

// Records the choice only; layoutSubviews makes or changes the mark and gives up the space for it.
void TableViewCell::setAccessoryType(TableViewCellAccessoryType type) {
  accessoryType_ = type;
  setNeedsLayout();
}

// The old view is detached at once, while the new one is added by the next layout. A view set here
// wins over the accessory type.
void TableViewCell::setAccessoryView(std::shared_ptr<View> view) {
  if (accessoryView_) accessoryView_->removeFromSuperview();
  accessoryView_ = std::move(view);
  setNeedsLayout();
}

void TableViewCell::setSelected(bool selected, bool animated) {
  selected_ = selected;
  showSelection(animated);
}

void TableViewCell::setHighlighted(bool highlighted, bool animated) {
  highlighted_ = highlighted;
  showSelection(animated);
}

// Selection and highlight are separate flags, and the grey shows while either is set. Letting go
// of a highlighted row therefore leaves the grey in place if the row is also selected.
void TableViewCell::showSelection(bool animated) {
  const bool show = (selected_ || highlighted_) && selectionStyle_ != TableViewCellSelectionStyle::None;
  if (!selectedBackground_) {
    // With no background made yet there is nothing to hide.
    if (!show) return;
    // Keeps the setup out of any animation block the caller may be running.
    View::performWithoutAnimation([&] {
      selectedBackground_ = std::make_shared<View>(bounds());
      selectedBackground_->setBackgroundColor(kSelectedGrey);
      selectedBackground_->setUserInteractionEnabled(false);
      // Beneath everything else in the cell (its views may not be in yet).
      if (contentView_->superview()) insertSubview(selectedBackground_, 0);
    });
  }
  // The completion block holds this copy rather than the cell, so the background outlives the fade
  // even if the cell does not.
  auto background = selectedBackground_;
  if (show) {
    // An earlier fade may have left the alpha at zero or part of the way there.
    View::performWithoutAnimation([&] { background->setAlpha(1); });
    background->setHidden(false);
  } else if (animated && !background->isHidden()) {
    View::animateWithDuration(
        0.25, 0, 0, [&] { background->setAlpha(0); },
        [background](bool finished) {
          // If the row was shown again during the fade, the alpha is back at 1 and the background
          // must stay visible.
          if (finished && background->alpha() == 0) background->setHidden(true);
        });
  } else {
    background->setHidden(true);
  }
}

// Clears only the state the table puts on a cell. Texts, pictures and accessories stay from the
// last row, so the data source has to set them again each time.
void TableViewCell::prepareForReuse() {
  hideDeleteButton();
  selected_ = highlighted_ = false;
  showSelection(false);
}

void TableViewCell::setSeparator(TableViewCellSeparatorStyle style, const Color& color, double inset) {
  separator_->setHidden(style == TableViewCellSeparatorStyle::None);
  separator_->setBackgroundColor(color);
  separatorInset_ = inset;
  setNeedsLayout();
}

// A second call while the button is open does nothing, so the first title and action stay in
// force.
void TableViewCell::showDeleteButton(const std::string& title, std::function<void()> action) {
  if (deleteButton_) return;
  // The content view must be in the cell before the button can be placed below it.
  ensureViews();
  deleteButton_ = Button::buttonWithType(ButtonType::Custom);
  deleteButton_->setBackgroundColor(Color{1, 0.23f, 0.19f, 1});
  deleteButton_->setTitle(title, kControlStateNormal);
  deleteButton_->setTitleColor(Color::white(), kControlStateNormal);
  deleteButton_->addAction([action = std::move(action)](Control&) { action(); }, kControlEventTouchUpInside);
  // Beneath the content, so the button is uncovered as layout moves the content left by
  // kDeleteWidth.
  insertSubviewBelow(deleteButton_, contentView_);
  setNeedsLayout();
}

void TableViewCell::hideDeleteButton() {
  if (!deleteButton_) return;
  deleteButton_->removeFromSuperview();
  deleteButton_.reset();
  setNeedsLayout();
}

// Settles the right end first (Delete button, accessory), then gives the rest to the content view
// and its labels. In a 320 wide cell with no accessory or picture the labels get 320 - 15 - 15 =
// 290 points; a narrow accessory takes 33, which leaves 257.
void TableViewCell::layoutSubviews() {
  View::layoutSubviews();
  ensureViews();
  const Rect b = bounds();
  if (selectedBackground_) selectedBackground_->setFrame(b);
  // A half-point line along the bottom edge; the width is held at zero when the cell is narrower
  // than the inset.
  separator_->setFrame({separatorInset_, b.height() - 0.5, std::max(0.0, b.width() - separatorInset_), 0.5});
  // The accessory takes the right end; the Delete button pushes everything left.
  double right = b.width();
  const double shift = deleteButton_ ? kDeleteWidth : 0;
  if (deleteButton_) deleteButton_->setFrame({b.width() - kDeleteWidth, 0, kDeleteWidth, b.height()});
  // The caller's own view comes first; the built-in mark is only used when there is none.
  std::shared_ptr<View> accessory = accessoryView_;
  if (!accessory && accessoryType_ != TableViewCellAccessoryType::None) {
    if (!accessoryMark_) {
      accessoryMark_ = std::make_shared<Label>();
      accessoryMark_->setTextAlignment(TextAlignment::Center);
    }
    const bool check = accessoryType_ == TableViewCellAccessoryType::Checkmark;
    accessoryMark_->setText(check                                                                  ? "\u2713"
                            : accessoryType_ == TableViewCellAccessoryType::DetailDisclosureButton ? "\u24D8"
                                                                                                   : "\u203A");
    accessoryMark_->setFont(Font::systemFont(check ? 17 : 22));
    accessoryMark_->setTextColor(check ? tintColor() : Color::withWhite(0.78f, 1));
    // The frame read below needs the mark's size for its present text and font.
    accessoryMark_->sizeToFit();
    accessory = accessoryMark_;
  }
  // Covers both a change to a custom view and a change to no accessory, where accessory is null.
  if (accessoryMark_ && accessory != accessoryMark_) accessoryMark_->removeFromSuperview();
  if (accessory) {
    if (accessory->superview().get() != this) addSubview(accessory);
    const Rect f = accessory->frame();
    const double width = std::max(f.width(), 1.0);
    // A narrow accessory is centred in the 33 point strip, a wide one keeps kInset to its right.
    // In a 320 wide cell, width 10 gives 320 - 33 + 11.5 = 298.5, and width 50 gives 320 - 65 =
    // 255.
    accessory->setFrame({b.width() - shift - std::max(width + kInset, kAccessoryWidth) +
                             (kAccessoryWidth > width + kInset ? (kAccessoryWidth - width) / 2 : 0),
                         std::round((b.height() - f.height()) / 2), f.width(), f.height()});
    // The shift is left out on purpose: the content keeps its width and slides as a whole, so the
    // labels do not reflow when the Delete button opens.
    right = b.width() - std::max(width + kInset, kAccessoryWidth);
  }
  contentView_->setFrame({-shift, 0, right, b.height()});
  // The standard labels.
  double x = kInset;
  const double h = b.height();
  // The picture is drawn at its own size, not scaled to the row, and pushes the labels right by
  // its width plus kInset.
  if (imageView_ && imageView_->image()) {
    const Size s = imageView_->image()->size();
    imageView_->setFrame({kInset, std::round((h - s.height) / 2), s.width, s.height});
    x = kInset + s.width + kInset;
  }
  const double width = std::max(0.0, right - x - kInset);
  // A missing label counts as zero height, so the sums below need no special case.
  auto fit = [](const std::shared_ptr<Label>& l) { return l ? std::ceil(l->sizeThatFits({}).height) : 0.0; };
  // A left-aligned label is as wide as its text (within the room): its
  // picture is no larger than it needs to be.
  auto across = [width](const std::shared_ptr<Label>& l) {
    // Centred and right-aligned labels need the full room, or there would be nothing to align
    // within.
    if (!l || l->textAlignment() != TextAlignment::Left) return width;
    return std::min(width, std::ceil(l->sizeThatFits({}).width));
  };
  switch (style_) {
    case TableViewCellStyle::Default:
      if (textLabel_) textLabel_->setFrame({x, 0, across(textLabel_), h});
      break;
    case TableViewCellStyle::Subtitle: {
      // A detail label without text counts as zero, which centres the title alone. With h 44, a
      // title of 21 and a detail of 15, top is 4 and the detail starts at 25.
      const double t = fit(textLabel_), d = detailTextLabel_ && detailTextLabel_->text() ? fit(detailTextLabel_) : 0;
      const double top = std::round((h - t - d) / 2);
      if (textLabel_) textLabel_->setFrame({x, top, across(textLabel_), t});
      if (detailTextLabel_) detailTextLabel_->setFrame({x, top + t, across(detailTextLabel_), d});
      break;
    }
    case TableViewCellStyle::Value1: {
      // The detail text gets its width first and the title takes what is left, less a gap of 8.
      // With 290 points of room and a detail of 60, the title gets 222 and the detail starts 230
      // after x.
      const double dw = detailTextLabel_ ? std::min(width, std::ceil(detailTextLabel_->sizeThatFits({}).width)) : 0;
      if (textLabel_) textLabel_->setFrame({x, 0, std::max(0.0, width - dw - 8), h});
      if (detailTextLabel_) detailTextLabel_->setFrame({x + width - dw, 0, dw, h});
      break;
    }
    case TableViewCellStyle::Value2: {
      // The title has a fixed column of 67 and the detail follows after a gap of 6. With 290
      // points of room, the detail starts at x + 73 and is 217 wide.
      const double lw = std::min(width, 67.0);
      if (textLabel_) textLabel_->setFrame({x, 0, lw, h});
      if (detailTextLabel_) detailTextLabel_->setFrame({x + lw + 6, 0, std::max(0.0, width - lw - 6), h});
      break;
    }
  }
}

// --- The table

// Leaves drags that are mostly horizontal to the cells: the table scrolls
// only vertically.
class TableView::PanFilter : public GestureRecognizerDelegate {
 public:
  explicit PanFilter(TableView* table) : table_(table) {}
  bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) override {
    // Other recognizers are let through unjudged.
    auto* pan = dynamic_cast<PanGestureRecognizer*>(&recognizer);
    if (!pan) return true;
    const Point t = pan->translationInView(table_);
    // A tie counts as vertical. A drag of (10, 12) scrolls, while (-20, 5) is refused here and
    // stays with the table's touch methods, which turn it into a swipe.
    return std::fabs(t.y) >= std::fabs(t.x);
  }

 private:
  // Not owned: the table holds this filter in panFilter_, so an owning pointer back would form a
  // cycle.
  TableView* table_;
};

ClassInfo& TableView::staticClassInfo() {
  static ClassInfo info("TableView", &ScrollView::staticClassInfo());
  return info;
}

TableView::TableView(const Rect& frame, TableViewStyle style)
    : ScrollView(frame), style_(style), panFilter_(std::make_shared<PanFilter>(this)) {
  setBackgroundColor(style == TableViewStyle::Grouped ? Color::withWhite(0.94f, 1) : Color::white());
  setAlwaysBounceVertical(true);
  panGestureRecognizer()->setDelegate(panFilter_);
}

TableView::~TableView() = default;

// Only the geometry is marked stale. Cells already shown stay until they scroll out or reloadData
// replaces them.
void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
  dataSource_ = std::move(dataSource);
  geometryValid_ = false;
  setNeedsLayout();
}

// The same object also serves as the scroll view's delegate. A pointer that has already expired
// clears that one.
void TableView::setDelegate(const std::weak_ptr<TableViewDelegate>& delegate) {
  delegate_ = delegate;
  std::weak_ptr<ScrollViewDelegate> scroll = delegate.lock();
  ScrollView::setDelegate(scroll);
  geometryValid_ = false;
  setNeedsLayout();
}

// A refused value leaves the old height in force. Zero is accepted, but rows of height zero never
// get a cell. The value is used for rows to which the delegate gives no height.
void TableView::setRowHeight(double height) {
  if (!std::isfinite(height) || height < 0) {
    log("*** TableView: refused a row height that is negative or not finite");
    return;
  }
  rowHeight_ = height;
  geometryValid_ = false;
  setNeedsLayout();
}

// Shown cells are changed at once; later ones get the style when layoutVisible takes them in.
void TableView::setSeparatorStyle(TableViewCellSeparatorStyle style) {
  separatorStyle_ = style;
  for (auto& [ip, cell] : visible_) cell->setSeparator(separatorStyle_, separatorColor_, kInset);
}

void TableView::setSeparatorColor(const Color& color) {
  separatorColor_ = color;
  for (auto& [ip, cell] : visible_) cell->setSeparator(separatorStyle_, separatorColor_, kInset);
}

// The header's height is part of the geometry, because the first section starts below it. The view
// itself is added to the table by layoutVisible.
void TableView::setTableHeaderView(std::shared_ptr<View> view) {
  if (tableHeaderView_) tableHeaderView_->removeFromSuperview();
  tableHeaderView_ = std::move(view);
  geometryValid_ = false;
  setNeedsLayout();
}

void TableView::setTableFooterView(std::shared_ptr<View> view) {
  if (tableFooterView_) tableFooterView_->removeFromSuperview();
  tableFooterView_ = std::move(view);
  geometryValid_ = false;
  setNeedsLayout();
}

void TableView::setFrame(const Rect& frame) {
  const bool resized = frame.size != this->frame().size;
  ScrollView::setFrame(frame);
  // A mere move leaves the same rows in view, so it needs no new pass.
  if (resized) setNeedsLayout();
}

// --- Asking the data source

long TableView::askSections() {
  auto source = dataSource();
  if (!source) return 0;
  long n = source->numberOfSectionsInTableView(*this);
  // computeGeometry casts this count to size_t, where a negative number would become an enormous
  // one.
  if (n < 0) {
    log("*** TableView: the data source answered %@ sections; taken as none", n);
    n = 0;
  }
  return n;
}

// Asks afresh on every call, unlike numberOfRowsInSection, which reads the stored geometry.
// applyUpdate depends on this to see the counts after a change.
long TableView::askRows(long section) {
  auto source = dataSource();
  if (!source) return 0;
  long n = source->tableViewNumberOfRowsInSection(*this, section);
  if (n < 0) {
    log("*** TableView: the data source answered %@ rows in section %@; taken as none", n, section);
    n = 0;
  }
  return n;
}

// Never returns null: a plain cell stands in for a missing one, so layout can go on.
TableViewCellPtr TableView::askCell(const IndexPath& indexPath) {
  auto source = dataSource();
  TableViewCellPtr cell = source ? source->tableViewCellForRowAtIndexPath(*this, indexPath) : nullptr;
  if (!cell) {
    log("*** TableView: the data source gave no cell for row %@ of section %@", indexPath.row, indexPath.section);
    cell = std::make_shared<TableViewCell>();
  }
  // The mark stays on the cell, so one that comes back from the pool is not counted again in
  // cellsCreated_.
  if (!cell->handedOut_) {
    cell->handedOut_ = true;
    ++cellsCreated_;
  }
  cell->setNeedsLayout();  // its labels' texts may have changed
  return cell;
}

// Walks the table from top to bottom with a running y. In the plain style, a titled section of
// three 44 point rows at the top gets its header at 0, rows at 22, 66 and 110, and its footer at
// 154. The delegate is asked for the height of every row, not just those in view, so this costs
// time in a long table.
void TableView::computeGeometry() {
  auto d = delegate();
  const long count = askSections();
  sections_.assign(static_cast<size_t>(count), {});
  double y = tableHeaderView_ ? tableHeaderView_->frame().height() : 0;
  auto source = dataSource();
  for (long s = 0; s < count; ++s) {
    SectionGeometry& g = sections_[static_cast<size_t>(s)];
    if (source) {
      g.headerTitle = source->tableViewTitleForHeaderInSection(*this, s);
      g.footerTitle = source->tableViewTitleForFooterInSection(*this, s);
    }
    const double titled = style_ == TableViewStyle::Grouped ? kGroupedHeaderHeight : kPlainHeaderHeight;
    std::optional<double> header = d ? d->tableViewHeightForHeaderInSection(*this, s) : std::nullopt;
    g.headerTop = y;
    // The delegate's height wins, even when it is zero; without one, only a section with a title
    // gets a header.
    g.headerHeight = std::max(0.0, header.value_or(g.headerTitle ? titled : 0));
    if (!std::isfinite(g.headerHeight)) g.headerHeight = 0;
    y += g.headerHeight;
    const long rows = askRows(s);
    g.rowTops.reserve(static_cast<size_t>(rows));
    g.rowHeights.reserve(static_cast<size_t>(rows));
    for (long r = 0; r < rows; ++r) {
      std::optional<double> h = d ? d->tableViewHeightForRowAtIndexPath(*this, {s, r}) : std::nullopt;
      double height = h.value_or(rowHeight_);
      // One bad height would carry into each top below it, so it counts as zero.
      if (!std::isfinite(height) || height < 0) height = 0;
      g.rowTops.push_back(y);
      g.rowHeights.push_back(height);
      y += height;
    }
    std::optional<double> footer = d ? d->tableViewHeightForFooterInSection(*this, s) : std::nullopt;
    // Also marks the end of the section's rows; hit testing and layout use it that way.
    g.footerTop = y;
    g.footerHeight = std::max(0.0, footer.value_or(g.footerTitle ? titled : 0));
    if (!std::isfinite(g.footerHeight)) g.footerHeight = 0;
    y += g.footerHeight;
  }
  if (tableFooterView_) y += tableFooterView_->frame().height();
  contentHeight_ = y;
  // Set before the content size changes, so a query made in response finds the geometry ready
  // instead of starting over.
  geometryValid_ = true;
  setContentSize({bounds().width(), contentHeight_});
}

void TableView::ensureGeometry() {
  if (!geometryValid_) computeGeometry();
}

long TableView::numberOfSections() {
  ensureGeometry();
  return static_cast<long>(sections_.size());
}

// A section out of range has zero rows, so loops over it simply end.
long TableView::numberOfRowsInSection(long section) {
  ensureGeometry();
  if (section < 0 || section >= static_cast<long>(sections_.size())) return 0;
  return static_cast<long>(sections_[static_cast<size_t>(section)].rowTops.size());
}

// Does not bring the geometry up to date itself; callers must do that first.
bool TableView::validIndexPath(const IndexPath& p) const {
  return p.section >= 0 && p.section < static_cast<long>(sections_.size()) && p.row >= 0 &&
         p.row < static_cast<long>(sections_[static_cast<size_t>(p.section)].rowTops.size());
}

// An index path that does not exist gives an empty rectangle.
Rect TableView::rectForRowAtIndexPath(const IndexPath& p) {
  ensureGeometry();
  if (!validIndexPath(p)) return {};
  const auto& g = sections_[static_cast<size_t>(p.section)];
  return {0, g.rowTops[static_cast<size_t>(p.row)], bounds().width(), g.rowHeights[static_cast<size_t>(p.row)]};
}

Rect TableView::rectForHeaderInSection(long section) {
  ensureGeometry();
  if (section < 0 || section >= static_cast<long>(sections_.size())) return {};
  const auto& g = sections_[static_cast<size_t>(section)];
  return {0, g.headerTop, bounds().width(), g.headerHeight};
}

// Only y counts. Points on headers, footers or outside the rows give no row.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point point) {
  ensureGeometry();
  for (size_t s = 0; s < sections_.size(); ++s) {
    const auto& g = sections_[s];
    if (g.rowTops.empty() || point.y < g.rowTops.front() || point.y >= g.footerTop) continue;
    // Finds the first row that starts below the point; the one before it holds the point. With
    // tops 22, 66 and 110, y = 70 finds index 2, so the row is 1. Of rows sharing a top because
    // some have no height, the last is taken.
    auto it = std::upper_bound(g.rowTops.begin(), g.rowTops.end(), point.y);
    const long row = static_cast<long>(it - g.rowTops.begin()) - 1;
    if (row >= 0) return IndexPath{static_cast<long>(s), row};
  }
  return std::nullopt;
}

// --- Reuse

void TableView::registerCellFactory(std::function<TableViewCellPtr()> factory, const std::string& identifier) {
  factories_[identifier] = std::move(factory);
}

// The cell leaves the pool, so it cannot be handed out twice. A null result tells the data source
// to make one itself.
TableViewCellPtr TableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
  auto it = reuse_.find(identifier);
  if (it == reuse_.end() || it->second.empty()) return nullptr;
  TableViewCellPtr cell = it->second.back();
  it->second.pop_back();
  cell->prepareForReuse();
  return cell;
}

// Tries the pool, then the registered factory, then a default cell, so the result is never null.
// The index path plays no part.
TableViewCellPtr TableView::dequeueReusableCellWithIdentifier(const std::string& identifier, const IndexPath&) {
  if (auto cell = dequeueReusableCellWithIdentifier(identifier)) return cell;
  if (auto it = factories_.find(identifier); it != factories_.end() && it->second)
    if (auto cell = it->second()) return cell;
  // Logged once per identifier, or scrolling would repeat the message for each new row.
  if (!unregisteredLogged_[identifier]) {
    unregisteredLogged_[identifier] = true;
    log("*** TableView: no cell is registered for the identifier \"%@\"; a default cell stands in", identifier);
  }
  return std::make_shared<TableViewCell>(TableViewCellStyle::Default, identifier);
}

// The cell leaves the screen in any case, but without an identifier nobody could ask for it again,
// so it is not kept.
void TableView::enqueue(const TableViewCellPtr& cell) {
  cell->removeFromSuperview();
  if (!cell->reuseIdentifier()) return;
  // A pool never needs more cells than the table shows at once.
  auto& pool = reuse_[*cell->reuseIdentifier()];
  // With 30 views shown the limit is 60; with 10 it would be 20, so the floor of 32 applies. Cells
  // beyond the limit are let go.
  if (pool.size() < std::max(kKeptCellsFloor, 2 * (visible_.size() + headers_.size() + footers_.size())))
    pool.push_back(cell);
}

// Pending layout runs first, so visible_ matches the present offset. A row out of view gives null,
// even if it exists.
TableViewCellPtr TableView::cellForRowAtIndexPath(const IndexPath& indexPath) {
  layoutIfNeeded();
  auto it = visible_.find(indexPath);
  return it == visible_.end() ? nullptr : it->second;
}

std::vector<TableViewCellPtr> TableView::visibleCells() {
  layoutIfNeeded();
  std::vector<TableViewCellPtr> out;
  for (auto& [ip, cell] : visible_) out.push_back(cell);
  return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() {
  layoutIfNeeded();
  std::vector<IndexPath> out;
  for (auto& [ip, cell] : visible_) out.push_back(ip);
  return out;
}

// Compares by identity, so it gives the row the cell stands for now, even after an update has
// renumbered it.
std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
  for (auto& [ip, c] : visible_)
    if (c.get() == &cell) return ip;
  return std::nullopt;
}

// --- Layout

std::shared_ptr<View> TableView::makeTitleView(const std::string& title, bool header) {
  auto view = std::make_shared<View>();
  view->setBackgroundColor(style_ == TableViewStyle::Grouped ? Color::clear() : Color::withWhite(0.97f, 1));
  auto label = std::make_shared<Label>(Rect(kInset, 0, 0, 0));
  label->setText(title);
  label->setFont(header && style_ == TableViewStyle::Plain ? Font::boldSystemFont(14) : Font::systemFont(13));
  label->setTextColor(style_ == TableViewStyle::Plain ? Color::withWhite(0.2f, 1) : Color::withWhite(0.43f, 1));
  // The label starts with no size inside a view with no size, and grows when layout gives the view
  // its frame.
  label->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  view->addSubview(label);
  return view;
}

void TableView::layoutSubviews() {
  ScrollView::layoutSubviews();
  // Data source and delegate calls made during a pass may ask for layout again. A nested pass
  // would change visible_ and the section views while the loops below still use them.
  if (inLayout_) return;
  inLayout_ = true;
  ensureGeometry();
  layoutVisible();
  inLayout_ = false;
}

// Gathers what meets the bounds, returns what left, then fills and places the rest. It needs valid
// geometry and is called only from layoutSubviews.
void TableView::layoutVisible() {
  const Rect b = bounds();
  const double top = b.minY(), bottom = b.maxY(), width = b.width();
  // After a resize the geometry still holds, since tops and heights are stored without a width;
  // only the content width must follow.
  if (contentSize().width != width) setContentSize({width, contentHeight_});
  if (tableHeaderView_) {
    const Rect f = tableHeaderView_->frame();
    tableHeaderView_->setFrame({0, 0, width, f.height()});
    if (tableHeaderView_->superview().get() != this) addSubview(tableHeaderView_);
  }
  // Gathered in order (sections, then rows, ascending), so each list is sorted.
  std::vector<IndexPath> wanted;
  std::vector<long> wantedHeaders, wantedFooters;
  auto has = [](const auto& sorted, const auto& key) { return std::binary_search(sorted.begin(), sorted.end(), key); };
  for (size_t s = 0; s < sections_.size(); ++s) {
    const auto& g = sections_[s];
    // The comparisons are strict, so a header that merely touches an edge is not shown, nor is one
    // without height.
    if (g.headerHeight > 0 && g.headerTop < bottom && g.headerTop + g.headerHeight > top)
      wantedHeaders.push_back(static_cast<long>(s));
    if (g.footerHeight > 0 && g.footerTop < bottom && g.footerTop + g.footerHeight > top)
      wantedFooters.push_back(static_cast<long>(s));
    if (g.rowTops.empty() || g.footerTop <= top || g.rowTops.front() >= bottom) continue;
    // Starts at the last row that begins at or above the top edge, without going through those
    // before it. With tops 0, 44 and 88 and the edge at 50, the search finds index 2, so r starts
    // at 1.
    auto first = std::upper_bound(g.rowTops.begin(), g.rowTops.end(), top);
    size_t r = first == g.rowTops.begin() ? 0 : static_cast<size_t>(first - g.rowTops.begin()) - 1;
    for (; r < g.rowTops.size() && g.rowTops[r] < bottom; ++r)
      if (g.rowHeights[r] > 0 && g.rowTops[r] + g.rowHeights[r] > top)
        wanted.push_back({static_cast<long>(s), static_cast<long>(r)});
  }
  // Rows that left give their cells back first, so the new ones can take them.
  for (auto it = visible_.begin(); it != visible_.end();) {
    if (!has(wanted, it->first)) {
      // The open button leaves with its cell; prepareForReuse takes it off before the cell serves
      // another row.
      if (deleteRow_ == it->first) deleteRow_.reset();
      // This copy keeps the cell alive after its entry in the map is erased.
      auto cell = it->second;
      it = visible_.erase(it);
      enqueue(cell);
    } else {
      ++it;
    }
  }
  for (const IndexPath& p : wanted) {
    // Looking up a new row creates an empty entry, and the null pointer in it marks the row as
    // fresh.
    TableViewCellPtr& cell = visible_[p];
    const bool fresh = !cell;
    if (fresh) {
      cell = askCell(p);
      // Reuse cleared the cell's selection, so it is set again from selected_. This is how a
      // selected row gets its grey back after scrolling out and in.
      cell->setSelected(selected_ == p, false);
      cell->setSeparator(separatorStyle_, separatorColor_, kInset);
    }
    const auto& g = sections_[static_cast<size_t>(p.section)];
    // Done for kept cells too, since an update or a resize may have changed their place or width.
    cell->setFrame({0, g.rowTops[static_cast<size_t>(p.row)], width, g.rowHeights[static_cast<size_t>(p.row)]});
    cell->ensureViews();
    // A new cell is put together before it joins the table, so its parts
    // join the window once, with it, instead of one by one.
    if (fresh) insertSubview(cell, 0);
  }
  // Section headers and footers (cells of an identifier go back to reuse).
  auto place = [&](std::map<long, std::shared_ptr<View>>& shown, const std::vector<long>& want, bool header) {
    for (auto it = shown.begin(); it != shown.end();) {
      if (!has(want, it->first)) {
        auto view = it->second;
        it = shown.erase(it);
        // A delegate may use cells as section views; those with an identifier return to the same
        // pools as the rows.
        if (auto cell = std::dynamic_pointer_cast<TableViewCell>(view))
          enqueue(cell);
        else
          view->removeFromSuperview();
      } else {
        ++it;
      }
    }
    auto d = delegate();
    for (long s : want) {
      auto& view = shown[s];
      const auto& g = sections_[static_cast<size_t>(s)];
      if (!view) {
        view =
            d ? (header ? d->tableViewViewForHeaderInSection(*this, s) : d->tableViewViewForFooterInSection(*this, s))
              : nullptr;
        const auto& title = header ? g.headerTitle : g.footerTitle;
        // A section may have a height but no title, in which case it gets an empty view.
        if (!view) view = makeTitleView(title.value_or(""), header);
        addSubview(view);
      }
      // The place comes from the geometry alone, so headers scroll along with their rows in both
      // styles.
      view->setFrame({0, header ? g.headerTop : g.footerTop, width, header ? g.headerHeight : g.footerHeight});
      if (auto cell = std::dynamic_pointer_cast<TableViewCell>(view)) cell->ensureViews();
    }
  };
  place(headers_, wantedHeaders, true);
  place(footers_, wantedFooters, false);
  if (tableFooterView_) {
    const Rect f = tableFooterView_->frame();
    // contentHeight_ already includes the footer, so its top is the end of the content less its
    // own height.
    tableFooterView_->setFrame({0, contentHeight_ - f.height(), width, f.height()});
    if (tableFooterView_->superview().get() != this) addSubview(tableFooterView_);
  }
}

// Shown cells go back to the pools before the data source is asked again, so the new layout can
// reuse them. The selection stays on its index path as long as that row still exists.
void TableView::reloadData() {
  // Must come while visible_ still holds the cell, or its button could not be found.
  hideDeleteConfirmation();
  for (auto& [ip, cell] : visible_) enqueue(cell);
  visible_.clear();
  dropSectionViews();
  computeGeometry();
  if (selected_ && !validIndexPath(*selected_)) selected_.reset();
  // Keep the offset inside the new content.
  const double maxY = std::max(-contentInset().top, contentHeight_ + contentInset().bottom - bounds().height());
  // With no insets, content of 1000 in a view of 480 allows at most 520, so an offset of 700 moves
  // back to 520. Content shorter than the view gives a limit of 0.
  if (contentOffset().y > maxY) setContentOffset({contentOffset().x, maxY});
  setNeedsLayout();
  // The new rows are in place when the call returns, not just at the next layout pass.
  layoutIfNeeded();
}

// Layout makes the section views afresh afterwards, which picks up changed titles and section
// numbers.
void TableView::dropSectionViews() {
  for (auto* shown : {&headers_, &footers_}) {
    for (auto& [s, view] : *shown) {
      if (auto cell = std::dynamic_pointer_cast<TableViewCell>(view))
        enqueue(cell);
      else
        view->removeFromSuperview();
    }
    shown->clear();
  }
}

// Adds to one list of the pending update, chosen by the member pointer. The begin and end calls
// nest, so a single change outside a batch is applied at once, and one inside waits for the
// outermost endUpdates.
template <class T>
void TableView::queueUpdate(std::vector<T> Update::*list, const std::vector<T>& items) {
  beginUpdates();
  std::vector<T>& queued = pending_.*list;
  queued.insert(queued.end(), items.begin(), items.end());
  endUpdates();
}

// The animation is ignored here and in the other insert, delete and reload calls; changes show at
// once.
void TableView::reloadRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths, TableViewRowAnimation) {
  queueUpdate(&Update::reloadedRows, indexPaths);
}

void TableView::reloadSections(const std::vector<long>& sections, TableViewRowAnimation) {
  beginUpdates();
  // Turned into row reloads, numbered by the geometry from before the change. Titles need no entry
  // of their own, since applyUpdate renews the section views anyway.
  for (long s : sections)
    for (long r = 0; r < numberOfRowsInSection(s); ++r) pending_.reloadedRows.push_back({s, r});
  endUpdates();
}

// The outermost call fixes the state the update is measured against. If the geometry is stale it
// is computed here from what the data source answers now, so the data should change after this
// call.
void TableView::beginUpdates() {
  if (updateDepth_++ == 0) {
    ensureGeometry();
    pending_ = {};
  }
}

void TableView::endUpdates() {
  // An end without a begin is ignored, so the depth cannot fall below zero.
  if (updateDepth_ == 0) return;
  if (--updateDepth_ > 0) return;
  // The pending lists are emptied first, so changes requested while this one is applied start a
  // new batch.
  applyUpdate(std::exchange(pending_, {}));
}

void TableView::insertRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths, TableViewRowAnimation) {
  queueUpdate(&Update::insertedRows, indexPaths);
}

void TableView::deleteRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths, TableViewRowAnimation) {
  queueUpdate(&Update::deletedRows, indexPaths);
}

void TableView::insertSections(const std::vector<long>& sections, TableViewRowAnimation) {
  queueUpdate(&Update::insertedSections, sections);
}

void TableView::deleteSections(const std::vector<long>& sections, TableViewRowAnimation) {
  queueUpdate(&Update::deletedSections, sections);
}

// Deleted and reloaded rows are numbered as before the change, inserted ones as after it. The
// stored sections give the old counts and the data source must already answer with the new ones.
// If they agree, cells move to their new numbers; otherwise everything reloads.
void TableView::applyUpdate(Update u) {
  hideDeleteConfirmation();
  const long oldSections = static_cast<long>(sections_.size());
  std::vector<long> oldRows;
  for (auto& g : sections_) oldRows.push_back(static_cast<long>(g.rowTops.size()));
  // Sets drop duplicates, so a row or section named twice counts once in the sums below.
  std::set<long> delSections(u.deletedSections.begin(), u.deletedSections.end());
  std::set<long> insSections(u.insertedSections.begin(), u.insertedSections.end());
  std::set<IndexPath> delRows(u.deletedRows.begin(), u.deletedRows.end());
  std::set<IndexPath> insRows(u.insertedRows.begin(), u.insertedRows.end());
  std::set<IndexPath> reloaded(u.reloadedRows.begin(), u.reloadedRows.end());

  // The new counts, and whether they add up.
  const long newSections = askSections();
  std::vector<long> newRows;
  for (long s = 0; s < newSections; ++s) newRows.push_back(askRows(s));
  // Three sections with one deleted and two inserted must now be four.
  bool consistent =
      newSections == oldSections - static_cast<long>(delSections.size()) + static_cast<long>(insSections.size());
  for (long s : delSections) consistent = consistent && s >= 0 && s < oldSections;
  for (long s : insSections) consistent = consistent && s >= 0 && s < newSections;
  auto rowIn = [](const IndexPath& p, const std::vector<long>& rows) {
    return p.section >= 0 && p.section < static_cast<long>(rows.size()) && p.row >= 0 &&
           p.row < rows[static_cast<size_t>(p.section)];
  };
  // Rows may not be named on their own in a section that is itself deleted or inserted; that
  // counts as a mismatch.
  for (const auto& p : delRows) consistent = consistent && rowIn(p, oldRows) && !delSections.count(p.section);
  for (const auto& p : reloaded) consistent = consistent && rowIn(p, oldRows);
  for (const auto& p : insRows) consistent = consistent && rowIn(p, newRows) && !insSections.count(p.section);
  // Old sections that stay map in order onto new sections that were not inserted.
  std::vector<long> sectionMap(static_cast<size_t>(oldSections), -1);
  if (consistent) {
    long next = 0;
    // With old sections 0, 1 and 2, deleting 1 and inserting 0 maps 0 to 1 and 2 to 2. Deleted
    // sections keep -1.
    for (long s = 0; s < oldSections; ++s) {
      if (delSections.count(s)) continue;
      while (insSections.count(next)) ++next;
      sectionMap[static_cast<size_t>(s)] = next++;
    }
    for (long s = 0; s < oldSections && consistent; ++s) {
      const long to = sectionMap[static_cast<size_t>(s)];
      if (to < 0) continue;
      long deleted = 0, inserted = 0;
      for (const auto& p : delRows) deleted += p.section == s;
      for (const auto& p : insRows) inserted += p.section == to;
      // A section of 5 rows with 2 deleted and 1 inserted must now have 4.
      if (newRows[static_cast<size_t>(to)] != oldRows[static_cast<size_t>(s)] - deleted + inserted) {
        log("*** TableView: invalid update: section %@ had %@ rows and has %@ after %@ inserted and %@ deleted; "
            "reloading",
            to, oldRows[static_cast<size_t>(s)], newRows[static_cast<size_t>(to)], inserted, deleted);
        consistent = false;
      }
    }
  } else {
    log("*** TableView: invalid update: %@ sections before, %@ after, with changes that do not fit; reloading",
        oldSections, newSections);
  }
  if (!consistent) {
    reloadData();
    return;
  }
  auto mapRow = [&](const IndexPath& p) -> std::optional<IndexPath> {
    if (delSections.count(p.section) || delRows.count(p)) return std::nullopt;
    const long to = sectionMap[static_cast<size_t>(p.section)];
    // First steps back for each deleted row above, then forward for each inserted row at or before
    // its place. With row 1 deleted and one inserted at 2, old row 3 drops to 2, meets the
    // inserted row there and ends at 3.
    long row = p.row;
    for (const auto& d : delRows)
      if (d.section == p.section && d.row < p.row) --row;
    // Inserted rows take their places in the new section, shifting the rest down.
    for (long r = 0; r <= row; ++r)
      if (insRows.count({to, r})) ++row;
    return IndexPath{to, row};
  };
  std::map<IndexPath, TableViewCellPtr> moved;
  for (auto& [p, cell] : visible_) {
    // A reloaded row gives up its cell like a deleted one, so layout asks the data source for it
    // again.
    auto to = reloaded.count(p) ? std::nullopt : mapRow(p);
    if (to)
      moved[*to] = cell;
    else
      enqueue(cell);
  }
  // From here on the keys are new index paths, so the geometry has to be recomputed before
  // anything reads both.
  visible_ = std::move(moved);
  if (selected_) {
    // The selection follows its row to the new number and ends if the row was deleted. A reloaded
    // row stays selected.
    selected_ = mapRow(*selected_);
  }
  dropSectionViews();
  computeGeometry();
  setNeedsLayout();
  layoutIfNeeded();
}

// --- Selection

void TableView::selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated,
                                     TableViewScrollPosition position) {
  // Selecting from code does not tell the delegate; only a tap in touchesEnded does.
  ensureGeometry();
  if (selected_ && selected_ != indexPath)
    if (auto it = visible_.find(*selected_); it != visible_.end()) it->second->setSelected(false, animated);
  // No index path, or one that does not exist, simply clears the selection.
  if (!indexPath || !validIndexPath(*indexPath)) {
    selected_.reset();
    return;
  }
  selected_ = indexPath;
  // A row out of view has no cell to mark; it takes its grey from selected_ when it scrolls in.
  if (auto it = visible_.find(*indexPath); it != visible_.end()) it->second->setSelected(true, animated);
  if (position != TableViewScrollPosition::None) scrollToRowAtIndexPath(*indexPath, position, animated);
}

void TableView::deselectRowAtIndexPath(const IndexPath& indexPath, bool animated) {
  if (selected_ == indexPath) selected_.reset();
  if (auto it = visible_.find(indexPath); it != visible_.end()) it->second->setSelected(false, animated);
}

void TableView::scrollToRowAtIndexPath(const IndexPath& indexPath, TableViewScrollPosition position, bool animated) {
  ensureGeometry();
  if (!validIndexPath(indexPath)) {
    log("*** TableView: no row %@ in section %@ to scroll to", indexPath.row, indexPath.section);
    return;
  }
  const Rect row = rectForRowAtIndexPath(indexPath);
  const Rect b = bounds();
  const EdgeInsets inset = contentInset();
  // The part of the view not covered by insets. With a height of 480 and a top inset of 64 it is
  // 416, so a row ending at 924 put at the bottom needs the offset 924 - 64 - 416 = 444.
  const double visibleHeight = b.height() - inset.top - inset.bottom;
  double y = contentOffset().y;
  switch (position) {
    case TableViewScrollPosition::Top: y = row.minY() - inset.top; break;
    case TableViewScrollPosition::Middle: y = row.midY() - inset.top - visibleHeight / 2; break;
    case TableViewScrollPosition::Bottom: y = row.maxY() - inset.top - visibleHeight; break;
    case TableViewScrollPosition::None:
      // Moves as little as possible: a row fully in view causes no scrolling, and otherwise the
      // nearer edge is brought in.
      if (row.minY() < y + inset.top)
        y = row.minY() - inset.top;
      else if (row.maxY() > y + inset.top + visibleHeight)
        y = row.maxY() - inset.top - visibleHeight;
      break;
  }
  // Never below the lower limit, even when the content is shorter than the view, because
  // std::clamp needs its bounds in order.
  const double maxY = std::max(-inset.top, contentHeight_ + inset.bottom - b.height());
  y = std::clamp(y, -inset.top, maxY);
  setContentOffset({contentOffset().x, y}, animated);
}

// --- Touches: selection and swipe to delete

void TableView::showDeleteConfirmation(const IndexPath& indexPath) {
  auto source = dataSource();
  // The button opens only if the data source handles edits at all and allows them for this row.
  if (!source || !source->implementsCommitEditingStyle() || !source->tableViewCanEditRowAtIndexPath(*this, indexPath))
    return;
  auto it = visible_.find(indexPath);
  if (it == visible_.end()) return;
  // Closes any other open row, so at most one is open. It must come before deleteRow_ is set,
  // since it clears that field.
  hideDeleteConfirmation();
  deleteRow_ = indexPath;
  if (auto d = delegate()) d->tableViewWillBeginEditingRowAtIndexPath(*this, indexPath);
  // The cell keeps this action through its button, so owning pointers to the cell would form a
  // cycle. The table must itself be held by a shared_ptr for shared_from_this to work.
  std::weak_ptr<TableView> weak = std::static_pointer_cast<TableView>(shared_from_this());
  std::weak_ptr<TableViewCell> weakCell = it->second;
  it->second->showDeleteButton("Delete", [weak, weakCell] {
    auto table = weak.lock();
    auto cell = weakCell.lock();
    if (!table || !cell) return;
    // The row is looked up at the press, since updates may have renumbered the cell since the
    // swipe.
    auto row = table->indexPathForCell(*cell);
    table->hideDeleteConfirmation();
    if (!row) return;
    // The table removes nothing itself; the data source changes its data and then reports the
    // deletion.
    if (auto source = table->dataSource())
      source->tableViewCommitEditingStyle(*table, TableViewCellEditingStyle::Delete, *row);
  });
}

void TableView::hideDeleteConfirmation() {
  if (!deleteRow_) return;
  const IndexPath row = *deleteRow_;
  // Cleared before the delegate is told, so a call back into this method ends at its first line.
  deleteRow_.reset();
  if (auto it = visible_.find(row); it != visible_.end()) it->second->hideDeleteButton();
  if (auto d = delegate()) d->tableViewDidEndEditingRowAtIndexPath(*this, row);
}

void TableView::touchesBegan(const TouchSet& touches, const Event& event) {
  // Several fingers, or a touch while the table is moving, belong to scrolling and never select a
  // row.
  if (touches.size() != 1 || isDragging() || isDecelerating()) {
    ScrollView::touchesBegan(touches, event);
    return;
  }
  const Point at = (*touches.begin())->locationInView(this);
  touchStart_ = at;
  touchMoved_ = false;
  // Kept even when a button is open, because touchesEnded needs it to decide whether that button
  // closes.
  touchRow_ = indexPathForRowAtPoint(at);
  if (deleteRow_) return;  // the tap only closes the Delete button
  if (touchRow_ && allowsSelection_)
    if (auto it = visible_.find(*touchRow_); it != visible_.end()) it->second->setHighlighted(true, false);
}

void TableView::touchesMoved(const TouchSet& touches, const Event& event) {
  if (!touchRow_ || touches.size() != 1) {
    ScrollView::touchesMoved(touches, event);
    return;
  }
  const Point at = (*touches.begin())->locationInView(this);
  const double dx = at.x - touchStart_.x, dy = at.y - touchStart_.y;
  // Small wobbles still count as a tap: (6, 7) is about 9.2 points, while (8, 7) is about 10.6 and
  // ends it. Once set, the flag stays for this touch even if the finger comes back.
  if (!touchMoved_ && std::hypot(dx, dy) > 10) {
    touchMoved_ = true;
    if (auto it = visible_.find(*touchRow_); it != visible_.end()) it->second->setHighlighted(false, false);
  }
  // The move must be more sideways than vertical: (-35, 10) opens the button, (-35, 40) does not.
  if (!deleteRow_ && dx < -kSwipeDistance && std::fabs(dx) > std::fabs(dy)) showDeleteConfirmation(*touchRow_);
}

void TableView::touchesEnded(const TouchSet& touches, const Event& event) {
  if (!touchRow_) {
    // A touch outside the rows closes an open button too.
    if (deleteRow_) hideDeleteConfirmation();
    ScrollView::touchesEnded(touches, event);
    return;
  }
  const IndexPath row = *touchRow_;
  touchRow_.reset();
  auto it = visible_.find(row);
  if (it != visible_.end()) it->second->setHighlighted(false, false);
  if (deleteRow_) {
    // The swipe that opened the button ends here on the same row with touchMoved_ set, so the
    // button stays. A plain tap, or a touch on another row, closes it. None of these select a row.
    if (deleteRow_ != row || !touchMoved_) hideDeleteConfirmation();
    return;
  }
  if (touchMoved_ || !allowsSelection_ || it == visible_.end()) return;
  // Delegate calls below may drop the last outside reference to the table; this one keeps it alive
  // until the method returns.
  auto keep = std::static_pointer_cast<TableView>(shared_from_this());
  auto d = delegate();
  // The old row is cleared and reported before the new one. Tapping the row already selected skips
  // this, but still reports the selection again.
  if (selected_ && selected_ != row) {
    const IndexPath old = *selected_;
    deselectRowAtIndexPath(old, false);
    if (d) d->tableViewDidDeselectRowAtIndexPath(*this, old);
  }
  selected_ = row;
  it->second->setSelected(true, false);
  if (d) d->tableViewDidSelectRowAtIndexPath(*this, row);
}

// Takes back the highlight only; the selection stays as it was before the touch.
void TableView::touchesCancelled(const TouchSet& touches, const Event& event) {
  if (touchRow_)
    if (auto it = visible_.find(*touchRow_); it != visible_.end()) it->second->setHighlighted(false, false);
  touchRow_.reset();
  ScrollView::touchesCancelled(touches, event);
}

}  // namespace platform
