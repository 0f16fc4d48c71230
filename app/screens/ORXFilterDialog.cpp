/*
 * Holds the filter's elements in four lists and shows them as the sections of a table inside the
 * dialog's panel. The constructor builds the lists, so isTypeEnabled and filterFlags can answer
 * before the view has ever loaded. loadView creates the panel, the table and the close button, and
 * viewDidLoad then connects them to the dialog. The table callbacks reach the lists through
 * listForSection, and the cells write each flip straight into the shared elements, so closing the
 * dialog has nothing left to store.
 */
#include "app/screens/ORXFilterDialog.h"

#include <array>

#include "app/screens/ORXFilterCell.h"
#include "app/screens/ORXSectionCell.h"
#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "platform/core/Log.h"
#include "platform/ui/views/IconFont.h"

using namespace platform;

namespace {

constexpr char32_t kCloseGlyph = 0xE61F;

using ElementList = std::vector<std::shared_ptr<ORXFilterElement>>;

struct ElementSpec {
  int type;
  const char* name;
  const char* key;
  char32_t glyph;
};

}  // namespace

ClassInfo& ORXFilterDialog::staticClassInfo() {
  static ClassInfo info("ORXFilterDialog", &ORXDialog::staticClassInfo());
  return info;
}

ORXFilterDialog::ORXFilterDialog() { setupFilter(); }

// The order here is relied on elsewhere: filterElementForType finds elements by their position in
// a list, and listForSection pairs the lists with the titles in sections_.
void ORXFilterDialog::setupFilter() {
  auto delegate = filterDelegate_;
  auto build = [&delegate](std::initializer_list<ElementSpec> specs) {
    ElementList list;
    for (const ElementSpec& s : specs)
      list.push_back(
          ORXFilterElement::create(s.type, s.name, std::string(s.key), IconFont::character(s.glyph), delegate));
    return list;
  };
  points_ = build({{kCabins, "Hytter", "cabinVisible", 0xE602}});
  // Positions 0 to 4 as filterElementForType expects them. Moving a line here means changing the
  // index there.
  suggestions_ = build({{kHikingTrips, "Fottur", "footTripVisible", 0xE606},
                        {kCyclingTrips, "Sykkeltur", "bikeTripVisible", 0xE608},
                        {kClimbingTrips, "Klatretur", "climbingTripVisible", 0xE60A},
                        {kPaddlingTrips, "Padletur", "paddleTripVisible", 0xE609},
                        {kSkiingTrips, "Skitur", "skiTripVisible", 0xE607}});
  treks_ = build({{kSummerTrails, "Sommerstier", "summerTripsVisible", 0xE60C},
                  {kWinterTrails, "Vinterløyper", "winterTripsVisible", 0xE60C}});
  settings_ = build({{kCompass, "Kompass", "compassVisible", 0xE62C}});
  sections_ = {"Steder:", "Turforslag:", "Stier:", "Verktøy:"};
}

// Turns a type into a list and a position. kPaddlingTrips, for instance, gives suggestions_ and
// index 3, the element named "Padletur". A type without a case gives null.
std::shared_ptr<ORXFilterElement> ORXFilterDialog::filterElementForType(long type) const {
  const ElementList* list = nullptr;
  size_t index = 0;
  switch (type) {
    case kCabins: list = &points_; break;
    case kSummerTrails: list = &treks_; break;
    case kWinterTrails: list = &treks_, index = 1; break;
    case kHikingTrips: list = &suggestions_; break;
    case kCyclingTrips: list = &suggestions_, index = 1; break;
    case kClimbingTrips: list = &suggestions_, index = 2; break;
    case kPaddlingTrips: list = &suggestions_, index = 3; break;
    case kSkiingTrips: list = &suggestions_, index = 4; break;
    case kCompass: list = &settings_; break;
    default: return nullptr;
  }
  // Guards against a list shorter than the switch above assumes: the mismatch is logged and the
  // caller gets null, not an access past the end.
  if (index >= list->size()) {
    log("ORXFilterDialog: no filter element %zu of %zu for the type %ld", index, list->size(), type);
    return nullptr;
  }
  return (*list)[index];
}

// A type without an element counts as switched off.
bool ORXFilterDialog::isTypeEnabled(long type) const {
  auto element = filterElementForType(type);
  return element && element->isEnabled();
}

// Each type is used as a bit mask, so enabled elements of types 4 and 8 together give 12. All four
// lists count, including those whose sections are hidden at the moment.
unsigned long ORXFilterDialog::filterFlags() const {
  unsigned long flags = 0;
  for (const ElementList* list : {&points_, &suggestions_, &treks_, &settings_})
    for (const auto& element : *list)
      if (element->isEnabled()) flags |= static_cast<unsigned long>(element->type());
  return flags;
}

// --- The dialog

void ORXFilterDialog::setShowMapSettings(bool show) {
  showMapSettings_ = show;
  // The setting may come before the view has loaded. There is no table to reload then, and the
  // section count reads the flag once the table asks.
  if (tableView_) tableView_->reloadData();
}

// In bounds of 320 by 480 the panel is 290 by 420 at (15, 30). The close button then starts at x
// 246, and the table fills the 290 by 376 below the top 44. The margin around the panel is where a
// tap rejects the dialog.
void ORXFilterDialog::loadView() {
  ORXDialog::loadView();
  const Rect bounds = view()->bounds();
  auto panel = std::make_shared<View>(Rect(15, 30, bounds.width() - 30, bounds.height() - 60));
  panel->setBackgroundColor(Color::white());
  panel->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  panel->layer()->setCornerRadius(6);
  // Without clipping, the square corners of the table would stick out over the panel's rounded
  // ones.
  panel->setClipsToBounds(true);
  const Rect inside = panel->bounds();
  closeButton_ = std::make_shared<Button>(ButtonType::Custom, Rect(inside.width() - 44, 0, 44, 44));
  closeButton_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
  tableView_ = std::make_shared<TableView>(Rect(0, 44, inside.width(), inside.height() - 44));
  tableView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  tableView_->setAllowsSelection(false);
  panel->addSubview(tableView_);
  panel->addSubview(closeButton_);
  // The base class needs the panel to tell a tap inside it from one outside.
  setContentView(panel);
}

void ORXFilterDialog::viewDidLoad() {
  ORXDialog::viewDidLoad();
  auto me = std::static_pointer_cast<ORXFilterDialog>(selfPointer());
  closeButton_->setAttributedTitle(screens::glyph(kCloseGlyph, 20, Constants::COLOR_ANORAKK()), kControlStateNormal);
  // The dialog owns the button and the button owns the action, so a strong pointer in the action
  // would keep the dialog alive for good.
  std::weak_ptr<ORXFilterDialog> weak = me;
  closeButton_->addAction(
      [weak](Control&) {
        if (auto dialog = weak.lock()) dialog->accept(nullptr);
      },
      kControlEventTouchUpInside);
  tableView_->setDataSource(std::static_pointer_cast<TableViewDataSource>(me));
  tableView_->setDelegate(std::static_pointer_cast<TableViewDelegate>(me));
}

// The numbers follow the order of the titles in sections_; a new section needs a case here and a
// title at the same position.
const ElementList* ORXFilterDialog::listForSection(long section) const {
  switch (section) {
    case 0: return &points_;
    case 1: return &suggestions_;
    case 2: return &treks_;
    case 3: return &settings_;
    default: return nullptr;
  }
}

long ORXFilterDialog::numberOfSectionsInTableView(TableView& tableView) {
  (void)tableView;
  const auto count = static_cast<long>(sections_.size());
  // Without the map settings the four sections become two, "Steder:" and "Turforslag:". Only the
  // end is cut off, so the sections that can be hidden must stay last.
  return showMapSettings_ ? count : count - 2;
}

long ORXFilterDialog::tableViewNumberOfRowsInSection(TableView& tableView, long section) {
  (void)tableView;
  const ElementList* list = listForSection(section);
  return list ? static_cast<long>(list->size()) : 0;
}

TableViewCellPtr ORXFilterDialog::tableViewCellForRowAtIndexPath(TableView& tableView, const IndexPath& indexPath) {
  auto cell = std::dynamic_pointer_cast<ORXFilterCell>(
      tableView.dequeueReusableCellWithIdentifier(ORXFilterCell::kReuseIdentifier));
  if (!cell) cell = std::make_shared<ORXFilterCell>();
  const ElementList* list = listForSection(indexPath.section);
  // Outside the list the cell is returned without an element, and its switch then changes nothing.
  if (list && indexPath.row >= 0 && static_cast<size_t>(indexPath.row) < list->size())
    cell->setFilterElement((*list)[static_cast<size_t>(indexPath.row)]);
  return cell;
}

std::optional<double> ORXFilterDialog::tableViewHeightForRowAtIndexPath(TableView& tableView,
                                                                        const IndexPath& indexPath) {
  (void)tableView, (void)indexPath;
  return kRowHeight;
}

std::optional<double> ORXFilterDialog::tableViewHeightForHeaderInSection(TableView& tableView, long section) {
  (void)tableView, (void)section;
  return kHeaderHeight;
}

// Section titles are drawn by a table cell used as the header view, taken from the reuse queue
// when one is there. A section without a title leaves the label's text untouched.
std::shared_ptr<View> ORXFilterDialog::tableViewViewForHeaderInSection(TableView& tableView, long section) {
  auto cell = std::dynamic_pointer_cast<ORXSectionCell>(
      tableView.dequeueReusableCellWithIdentifier(ORXSectionCell::kReuseIdentifier));
  if (!cell) cell = std::make_shared<ORXSectionCell>();
  if (section >= 0 && static_cast<size_t>(section) < sections_.size())
    cell->titleLabel()->setText(sections_[static_cast<size_t>(section)]);
  return cell;
}
