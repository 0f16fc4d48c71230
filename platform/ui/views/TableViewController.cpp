/*
 * Makes a table the controller's view and the controller its data source and delegate. The first
 * appearance loads the rows, and later ones only clear the selection if that is enabled.
 */
#include "platform/ui/views/TableViewController.h"

#include "platform/ui/views/Screen.h"

namespace platform {

ClassInfo& TableViewController::staticClassInfo() {
  static ClassInfo info("TableViewController", &ViewController::staticClassInfo());
  return info;
}

std::shared_ptr<TableView> TableViewController::tableView() { return std::dynamic_pointer_cast<TableView>(view()); }

void TableViewController::loadView() {
  auto table = std::make_shared<TableView>(Screen::mainScreen().bounds(), style_);
  table->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  // A shared pointer must already own the controller here. The table holds it weakly, so
  // controller and table do not keep each other alive.
  auto me = std::static_pointer_cast<TableViewController>(shared_from_this());
  table->setDataSource(std::static_pointer_cast<TableViewDataSource>(me));
  table->setDelegate(std::static_pointer_cast<TableViewDelegate>(me));
  setView(table);
}

void TableViewController::viewWillAppear(bool animated) {
  ViewController::viewWillAppear(animated);
  auto table = tableView();
  if (!table) return;
  if (!loaded_) {
    loaded_ = true;
    table->reloadData();
  } else if (clearsSelection_) {
    if (auto selected = table->indexPathForSelectedRow()) table->deselectRowAtIndexPath(*selected, animated);
  }
}

}  // namespace platform
