#pragma once
// Table views: rows in sections from a data source, with section headers and
// footers, a header and a footer view for the whole table, reusable cells in
// four styles, selection, separators, swipe to delete and updates inside
// begin/end.
//
//   table->setDataSource(screen);                    // held weakly
//   table->setDelegate(screen);                      // also the scroll view's delegate
//   ...
//   std::shared_ptr<TableViewCell> cellForRow(TableView& t, const IndexPath& p) {
//     auto cell = t.dequeueReusableCellWithIdentifier("Row");
//     if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "Row");
//     cell->textLabel()->setText(names[p.row]);
//     return cell;
//   }
//
// Only the rows on screen have cells: a row that scrolls away gives its cell
// back to the reuse queue of its identifier, and a row that comes in asks the
// data source for one. Counts the data source answers below zero count as
// zero, a cell it does not give is an empty one, and updates whose counts do
// not add up reload the whole table (each logged). Taps select a row (the
// delegate hears of it); a drag that is mostly horizontal is left to the
// cells (the table scrolls only vertically, and bounces vertically however
// few its rows), and a leftward one on a row of a data source that commits
// editing shows the row's Delete button. Main thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/views/Button.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/ScrollView.h"

namespace platform {

class TableView;

struct IndexPath {
  long section = 0;
  long row = 0;
  static IndexPath indexPathForRow(long row, long section) { return {section, row}; }
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

enum class TableViewStyle { Plain = 0, Grouped = 1 };
enum class TableViewCellStyle { Default = 0, Value1 = 1, Value2 = 2, Subtitle = 3 };
enum class TableViewCellAccessoryType { None = 0, DisclosureIndicator = 1, DetailDisclosureButton = 2, Checkmark = 3 };
enum class TableViewCellSelectionStyle { None = 0, Blue = 1, Gray = 2, Default = 3 };
enum class TableViewCellEditingStyle { None = 0, Delete = 1, Insert = 2 };
enum class TableViewCellSeparatorStyle { None = 0, SingleLine = 1 };
enum class TableViewRowAnimation { Fade = 0, Right, Left, Top, Bottom, None, Middle, Automatic = 100 };
enum class TableViewScrollPosition { None = 0, Top, Middle, Bottom };

class TableViewCell : public View {
  PLATFORM_OBJECT(TableViewCell)

 public:
  explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default,
                         std::optional<std::string> reuseIdentifier = std::nullopt);

  TableViewCellStyle style() const { return style_; }
  const std::optional<std::string>& reuseIdentifier() const { return reuseIdentifier_; }
  /// Where the cell's own views go; it leaves room for the accessory.
  const std::shared_ptr<View>& contentView() const { return contentView_; }
  const std::shared_ptr<Label>& textLabel();
  /// Null for the default style.
  const std::shared_ptr<Label>& detailTextLabel();
  const std::shared_ptr<ImageView>& imageView();

  TableViewCellAccessoryType accessoryType() const { return accessoryType_; }
  void setAccessoryType(TableViewCellAccessoryType type);
  /// Shown on the right in place of the accessory type's mark.
  const std::shared_ptr<View>& accessoryView() const { return accessoryView_; }
  void setAccessoryView(std::shared_ptr<View> view);
  TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(TableViewCellSelectionStyle style) { selectionStyle_ = style; }

  bool isSelected() const { return selected_; }
  void setSelected(bool selected) { setSelected(selected, false); }
  /// A selected cell shows a grey background (unless its style is None);
  /// animated deselection fades it out.
  virtual void setSelected(bool selected, bool animated);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted, bool animated);
  /// Called before the table hands the cell out again.
  virtual void prepareForReuse();
  bool showingDeleteConfirmation() const { return deleteButton_ != nullptr; }

  void layoutSubviews() override;

 private:
  friend class TableView;
  void ensureViews();
  void showSelection(bool animated);
  void setSeparator(TableViewCellSeparatorStyle style, const Color& color, double inset);
  void showDeleteButton(const std::string& title, std::function<void()> action);
  void hideDeleteButton();

  TableViewCellStyle style_;
  std::optional<std::string> reuseIdentifier_;
  std::shared_ptr<View> contentView_;
  std::shared_ptr<Label> textLabel_;
  std::shared_ptr<Label> detailTextLabel_;
  std::shared_ptr<ImageView> imageView_;
  TableViewCellAccessoryType accessoryType_ = TableViewCellAccessoryType::None;
  std::shared_ptr<View> accessoryView_;
  std::shared_ptr<Label> accessoryMark_;
  TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Default;
  std::shared_ptr<View> selectedBackground_;
  std::shared_ptr<View> separator_;
  std::shared_ptr<Button> deleteButton_;
  double separatorInset_ = 15;
  bool handedOut_ = false;  // a table has shown it
  bool selected_ = false;
  bool highlighted_ = false;
};

using TableViewCellPtr = std::shared_ptr<TableViewCell>;

/// Rows and cells. Sections default to one; the others are optional.
class TableViewDataSource {
 public:
  virtual ~TableViewDataSource() = default;
  virtual long numberOfSectionsInTableView(TableView& tableView) {
    (void)tableView;
    return 1;
  }
  virtual long tableViewNumberOfRowsInSection(TableView& tableView, long section) = 0;
  virtual TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) = 0;
  virtual std::optional<std::string> tableViewTitleForHeaderInSection(TableView& tableView, long section) {
    (void)tableView, (void)section;
    return std::nullopt;
  }
  virtual std::optional<std::string> tableViewTitleForFooterInSection(TableView& tableView, long section) {
    (void)tableView, (void)section;
    return std::nullopt;
  }
  /// Whether the data source takes edits (swipe to delete); with it, the rows
  /// it allows show a Delete button when swiped.
  virtual bool implementsCommitEditingStyle() const { return false; }
  virtual bool tableViewCanEditRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
    return true;
  }
  virtual void tableViewCommitEditingStyle(TableView& tableView, TableViewCellEditingStyle style,
                                           const IndexPath& indexPath) {
    (void)tableView, (void)style, (void)indexPath;
  }
};

/// Sizes, header views and selection. Every method is optional; nullopt and
/// null answers leave the table's defaults.
class TableViewDelegate : public ScrollViewDelegate {
 public:
  virtual std::optional<double> tableViewHeightForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
    return std::nullopt;
  }
  virtual std::optional<double> tableViewHeightForHeaderInSection(TableView& tableView, long section) {
    (void)tableView, (void)section;
    return std::nullopt;
  }
  virtual std::optional<double> tableViewHeightForFooterInSection(TableView& tableView, long section) {
    (void)tableView, (void)section;
    return std::nullopt;
  }
  virtual std::shared_ptr<View> tableViewViewForHeaderInSection(TableView& tableView, long section) {
    (void)tableView, (void)section;
    return nullptr;
  }
  virtual std::shared_ptr<View> tableViewViewForFooterInSection(TableView& tableView, long section) {
    (void)tableView, (void)section;
    return nullptr;
  }
  virtual void tableViewDidSelectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
  }
  virtual void tableViewDidDeselectRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
  }
  virtual void tableViewWillBeginEditingRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
  }
  virtual void tableViewDidEndEditingRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
    (void)tableView, (void)indexPath;
  }
};

class TableView : public ScrollView {
  PLATFORM_OBJECT(TableView)

 public:
  explicit TableView(const Rect& frame = {}, TableViewStyle style = TableViewStyle::Plain);
  ~TableView() override;

  TableViewStyle style() const { return style_; }
  std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
  std::shared_ptr<TableViewDelegate> delegate() const { return delegate_.lock(); }
  /// Also the scroll view's delegate.
  void setDelegate(const std::weak_ptr<TableViewDelegate>& delegate);

  /// 44 unless set; the delegate's answer comes first.
  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double height);
  TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
  void setSeparatorStyle(TableViewCellSeparatorStyle style);
  const Color& separatorColor() const { return separatorColor_; }
  void setSeparatorColor(const Color& color);
  const std::shared_ptr<View>& tableHeaderView() const { return tableHeaderView_; }
  void setTableHeaderView(std::shared_ptr<View> view);
  /// Below the last section, at its own height.
  const std::shared_ptr<View>& tableFooterView() const { return tableFooterView_; }
  void setTableFooterView(std::shared_ptr<View> view);
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool allows) { allowsSelection_ = allows; }

  // --- Data
  /// Asks the data source for everything again; every cell goes back to reuse.
  void reloadData();
  void reloadRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths, TableViewRowAnimation animation);
  void reloadSections(const std::vector<long>& sections, TableViewRowAnimation animation);
  /// Inserts and deletes between these two take effect at the end, checked
  /// against the data source's new counts. They nest.
  void beginUpdates();
  void endUpdates();
  /// Index paths of the rows after the update (inserts) or before it (deletes).
  void insertRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths, TableViewRowAnimation animation);
  void deleteRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths, TableViewRowAnimation animation);
  void insertSections(const std::vector<long>& sections, TableViewRowAnimation animation);
  void deleteSections(const std::vector<long>& sections, TableViewRowAnimation animation);

  long numberOfSections();
  long numberOfRowsInSection(long section);

  // --- Cells
  /// A cell that left the screen with that identifier, ready for another
  /// row, or null.
  TableViewCellPtr dequeueReusableCellWithIdentifier(const std::string& identifier);
  /// As above, else a new cell from the factory registered for the
  /// identifier; an identifier never registered gives a default cell
  /// (logged once per identifier).
  TableViewCellPtr dequeueReusableCellWithIdentifier(const std::string& identifier, const IndexPath& indexPath);
  void registerCellFactory(std::function<TableViewCellPtr()> factory, const std::string& identifier);
  /// The row's cell while it is on screen, else null.
  TableViewCellPtr cellForRowAtIndexPath(const IndexPath& indexPath);
  std::vector<TableViewCellPtr> visibleCells();
  std::vector<IndexPath> indexPathsForVisibleRows();
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
  std::optional<IndexPath> indexPathForRowAtPoint(Point point);
  Rect rectForRowAtIndexPath(const IndexPath& indexPath);
  Rect rectForHeaderInSection(long section);
  /// Cells made by the data source since the table was made (cells reused
  /// are not counted): a measure of reuse for tests and benchmarks.
  size_t cellsCreated() const { return cellsCreated_; }

  // --- Selection and scrolling
  std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
  /// Selects the row (nothing for an index path the table lacks); the
  /// delegate is not told.
  void selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated, TableViewScrollPosition position);
  void deselectRowAtIndexPath(const IndexPath& indexPath, bool animated);
  void scrollToRowAtIndexPath(const IndexPath& indexPath, TableViewScrollPosition position, bool animated);

  void layoutSubviews() override;
  void setFrame(const Rect& frame) override;
  void touchesBegan(const TouchSet& touches, const Event& event) override;
  void touchesMoved(const TouchSet& touches, const Event& event) override;
  void touchesEnded(const TouchSet& touches, const Event& event) override;
  void touchesCancelled(const TouchSet& touches, const Event& event) override;

 private:
  struct SectionGeometry {
    double headerTop = 0, headerHeight = 0;
    std::vector<double> rowTops;
    std::vector<double> rowHeights;
    double footerTop = 0, footerHeight = 0;
    std::optional<std::string> headerTitle, footerTitle;
  };
  struct Update {
    std::vector<IndexPath> insertedRows, deletedRows, reloadedRows;
    std::vector<long> insertedSections, deletedSections;
  };
  class PanFilter;

  // Adds the items to one list of the pending update, inside beginUpdates and endUpdates.
  template <class T>
  void queueUpdate(std::vector<T> Update::*list, const std::vector<T>& items);
  // The headers and footers shown go: cells back to the reuse queue, other views out of the table.
  void dropSectionViews();
  void ensureGeometry();
  void computeGeometry();
  long askSections();
  long askRows(long section);
  TableViewCellPtr askCell(const IndexPath& indexPath);
  void enqueue(const TableViewCellPtr& cell);
  void layoutVisible();
  void applyUpdate(Update update);
  bool validIndexPath(const IndexPath& indexPath) const;
  void showDeleteConfirmation(const IndexPath& indexPath);
  void hideDeleteConfirmation();
  std::shared_ptr<View> makeTitleView(const std::string& title, bool header);

  TableViewStyle style_;
  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> delegate_;
  std::shared_ptr<PanFilter> panFilter_;
  double rowHeight_ = 44;
  TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
  Color separatorColor_ = Color::withWhite(0.8f, 1);
  std::shared_ptr<View> tableHeaderView_;
  std::shared_ptr<View> tableFooterView_;
  bool allowsSelection_ = true;

  bool geometryValid_ = false;
  std::vector<SectionGeometry> sections_;
  double contentHeight_ = 0;
  std::map<IndexPath, TableViewCellPtr> visible_;
  std::map<long, std::shared_ptr<View>> headers_, footers_;
  std::map<std::string, std::vector<TableViewCellPtr>, std::less<>> reuse_;
  std::map<std::string, std::function<TableViewCellPtr()>, std::less<>> factories_;
  std::map<std::string, bool, std::less<>> unregisteredLogged_;
  std::optional<IndexPath> selected_;
  int updateDepth_ = 0;
  Update pending_;
  size_t cellsCreated_ = 0;
  bool inLayout_ = false;

  // The touch that may select a row or swipe it.
  std::optional<IndexPath> touchRow_;
  Point touchStart_;
  bool touchMoved_ = false;
  std::optional<IndexPath> deleteRow_;
};

}  // namespace platform
