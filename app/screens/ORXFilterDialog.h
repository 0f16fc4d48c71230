#pragma once
// The category filter and its dialog. The dialog owns one instance of each of
// the nine filter elements, grouped in four lists (places, trip suggestions,
// trail overlays, map tools), and folds their switches into one word of
// filter bits. The switches themselves live in user defaults, so every
// dialog sees what another one changed at its next read.
//
//   auto filter = std::make_shared<ORXFilterDialog>();
//   filter->setDelegate(screen);
//   filter->open(screen);                                  // two sections
//   ... dialogClosedWithAccept: screen->flags = filter->filterFlags();
//   if (ORXFilterDialog::isCategoryEnabled(*object->category(), flags)) ...
//
// The dialog shows the switches as a table: "Steder:" and "Turforslag:",
// and with showMapSettings also "Stier:" and "Verktøy:". Its close button
// (U+E61F) accepts; a tap outside the panel rejects. Main thread.

#include <memory>
#include <string>
#include <vector>

#include "app/screens/ORXDialog.h"
#include "app/screens/ORXFilterElement.h"
#include "guide/ORXCategory.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/TableView.h"

class ORXFilterDialog : public ORXDialog, public platform::TableViewDataSource, public platform::TableViewDelegate {
  PLATFORM_OBJECT(ORXFilterDialog)

 public:
  /// The filter word's bits (guide/ORXCategory.h), named here too.
  using FilterBit = ORXFilterBit::Bit;
  using enum ORXFilterBit::Bit;
  static constexpr unsigned long kObjectBits = ORXFilterBit::kObjectBits;
  static constexpr double kRowHeight = 44;
  static constexpr double kHeaderHeight = 35;

  /// Builds the elements (setupFilter).
  ORXFilterDialog();

  /// Builds the four lists and the section titles anew, each element given
  /// filterDelegate.
  void setupFilter();
  const std::vector<std::shared_ptr<ORXFilterElement>>& points() const { return points_; }
  const std::vector<std::shared_ptr<ORXFilterElement>>& suggestions() const { return suggestions_; }
  const std::vector<std::shared_ptr<ORXFilterElement>>& treks() const { return treks_; }
  const std::vector<std::shared_ptr<ORXFilterElement>>& settings() const { return settings_; }
  const std::vector<std::string>& sections() const { return sections_; }
  std::shared_ptr<ORXFilterElementDelegate> filterDelegate() const { return filterDelegate_.lock(); }
  /// Read when the elements are built.
  void setFilterDelegate(std::weak_ptr<ORXFilterElementDelegate> delegate) { filterDelegate_ = std::move(delegate); }

  /// The element with that bit, or null.
  std::shared_ptr<ORXFilterElement> filterElementForType(long type) const;
  /// That element's switch; false without one.
  bool isTypeEnabled(long type) const;
  /// The bits of the switches that are on, read from user defaults now.
  unsigned long filterFlags() const;
  /// Whether an object of the category passes the filter word.
  static bool isCategoryEnabled(long category, unsigned long filter) { return ORXCategory(category).passes(filter); }
  /// The filter bit of a category (0 for a negative one, which never passes).
  static unsigned long filterBitForCategory(long category) { return ORXCategory(category).filterBit(); }

  // --- The dialog
  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  const std::shared_ptr<platform::Button>& closeButton() const { return closeButton_; }
  bool showMapSettings() const { return showMapSettings_; }
  /// All four sections (true) or the first two.
  void setShowMapSettings(bool show);

  void loadView() override;
  void viewDidLoad() override;

  long numberOfSectionsInTableView(platform::TableView& tableView) override;
  long tableViewNumberOfRowsInSection(platform::TableView& tableView, long section) override;
  platform::TableViewCellPtr tableViewCellForRowAtIndexPath(platform::TableView& tableView,
                                                            const platform::IndexPath& indexPath) override;
  std::optional<double> tableViewHeightForRowAtIndexPath(platform::TableView& tableView,
                                                         const platform::IndexPath& indexPath) override;
  std::optional<double> tableViewHeightForHeaderInSection(platform::TableView& tableView, long section) override;
  std::shared_ptr<platform::View> tableViewViewForHeaderInSection(platform::TableView& tableView,
                                                                  long section) override;

 private:
  const std::vector<std::shared_ptr<ORXFilterElement>>* listForSection(long section) const;

  std::vector<std::shared_ptr<ORXFilterElement>> points_, suggestions_, treks_, settings_;
  std::vector<std::string> sections_;
  std::weak_ptr<ORXFilterElementDelegate> filterDelegate_;
  std::shared_ptr<platform::TableView> tableView_;
  std::shared_ptr<platform::Button> closeButton_;
  bool showMapSettings_ = false;
};
