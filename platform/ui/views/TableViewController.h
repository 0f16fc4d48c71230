#pragma once
// A view controller whose view is a table, and which is that table's data
// source and delegate. The table loads its rows when it first appears;
// clearsSelectionOnViewWillAppear deselects the selected row (animated) each
// time the screen comes back.
//
//   class SavedList : public TableViewController {
//     long tableViewNumberOfRowsInSection(TableView&, long) override { return saved.size(); }
//     TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& t, const IndexPath& p) override { ... }
//   };

#include <memory>

#include "platform/ui/views/TableView.h"
#include "platform/ui/views/ViewController.h"

namespace platform {

class TableViewController : public ViewController, public TableViewDataSource, public TableViewDelegate {
  PLATFORM_OBJECT(TableViewController)

 public:
  explicit TableViewController(TableViewStyle style = TableViewStyle::Plain) : style_(style) {}

  /// The view, as a table.
  std::shared_ptr<TableView> tableView();
  bool clearsSelectionOnViewWillAppear() const { return clearsSelection_; }
  void setClearsSelectionOnViewWillAppear(bool clears) { clearsSelection_ = clears; }

  void loadView() override;
  void viewWillAppear(bool animated) override;

  long tableViewNumberOfRowsInSection(TableView& tableView, long section) override {
    (void)tableView, (void)section;
    return 0;
  }
  TableViewCellPtr tableViewCellForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) override {
    (void)tableView, (void)indexPath;
    return nullptr;
  }

 private:
  TableViewStyle style_;
  bool clearsSelection_ = true;
  bool loaded_ = false;
};

}  // namespace platform
