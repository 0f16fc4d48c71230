/*
 * Binds one ORXFilterElement to a table row with a glyph, a name and a switch. setFilterElement
 * copies the element's state into the views, switchChanged carries a flip back into the element,
 * and prepareForReuse clears the row before it serves another element. The constructor registers
 * the switch action and the destructor removes it.
 */
#include "app/screens/ORXFilterCell.h"

#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "platform/ui/views/IconFont.h"

using namespace platform;

namespace {
constexpr int kSummerTrails = 4;
constexpr int kWinterTrails = 8;
}  // namespace

// The name spans 44 to 249, which leaves 10 before the switch at 259. In a wider cell the name
// stretches and the switch keeps its distance from the right edge.
ORXFilterCell::ORXFilterCell(TableViewCellStyle style, std::optional<std::string> reuseIdentifier)
    : TableViewCell(style, std::move(reuseIdentifier)),
      filterSwitch_(std::make_shared<Switch>(Rect(259, 6.5, 51, 31))),
      typeLabel_(std::make_shared<Label>(Rect(44, 0, 205, 44))),
      typeIconLabel_(std::make_shared<Label>(Rect(10, 0, 26, 44))),
      layoutIconColor_(Constants::COLOR_ANORAKK()) {
  setSelectionStyle(TableViewCellSelectionStyle::None);
  typeIconLabel_->setTextAlignment(TextAlignment::Center);
  typeIconLabel_->setTextColor(layoutIconColor_);
  typeLabel_->setFont(screens::switchLabelFont(true));
  typeLabel_->setTextColor(Constants::COLOR_TEXT());
  typeLabel_->setAutoresizingMask(kAutoresizingFlexibleWidth);
  filterSwitch_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
  filterSwitch_->setOnTintColor(Constants::COLOR_ANORAKK());
  // The switch lives in the cell's tree and the action goes with the cell (destructor).
  switchAction_ = filterSwitch_->addAction([this](Control&) { switchChanged(); }, kControlEventValueChanged);
  contentView()->addSubview(typeIconLabel_);
  contentView()->addSubview(typeLabel_);
  contentView()->addSubview(filterSwitch_);
}

// The action captures this, and filterSwitch() may have given the switch to an owner that outlives
// the cell, so a later flip would call into a destroyed object.
ORXFilterCell::~ORXFilterCell() { filterSwitch_->removeAction(switchAction_); }

void ORXFilterCell::setFilterElement(std::shared_ptr<ORXFilterElement> element) {
  filterElement_ = std::move(element);
  // A null element leaves the views as they were; clearing them is the work of prepareForReuse.
  if (!filterElement_) return;
  const bool on = filterElement_->isEnabled();
  typeIconLabel_->setFont(IconFont::font(16));
  typeIconLabel_->setText(filterElement_->icon());
  typeLabel_->setText(filterElement_->name());
  filterSwitch_->setOn(on);
  typeLabel_->setFont(screens::switchLabelFont(on));
  // Other types set no colour and take whatever the label has, so they count on prepareForReuse
  // having restored the layout's colour.
  if (filterElement_->type() == kSummerTrails) typeIconLabel_->setTextColor(Constants::COLOR_SUMMER());
  if (filterElement_->type() == kWinterTrails) typeIconLabel_->setTextColor(Constants::COLOR_WINTER());
}

void ORXFilterCell::switchChanged() {
  if (!filterElement_) return;
  filterElement_->setEnabled(filterSwitch_->isOn());
  // The face follows the state read back from the element, not the switch.
  typeLabel_->setFont(screens::switchLabelFont(filterElement_->isEnabled()));
}

void ORXFilterCell::prepareForReuse() {
  TableViewCell::prepareForReuse();
  filterElement_.reset();
  typeLabel_->setText("");
  typeIconLabel_->setText("");
  typeIconLabel_->setTextColor(layoutIconColor_);
}

ClassInfo& ORXFilterCell::staticClassInfo() {
  static ClassInfo info("ORXFilterCell", &TableViewCell::staticClassInfo());
  return info;
}
