/*
 * Ties a switch to a shared filter element in both directions. setFilterElement copies the
 * element's state into the row, and a change of the switch goes back through switchChanged, which
 * writes the element first and then picks the label's font from it.
 */
#include "app/screens/ORXSettingCell.h"

#include "app/screens/ScreenText.h"
#include "guide/Constants.h"

using namespace platform;

// The label ends at 249, ten points before the switch at 259. The switch is centred in a 44-point
// row: 6.5 + 31 + 6.5.
ORXSettingCell::ORXSettingCell(TableViewCellStyle style, std::optional<std::string> reuseIdentifier)
    : TableViewCell(style, std::move(reuseIdentifier)),
      settingSwitch_(std::make_shared<Switch>(Rect(259, 6.5, 51, 31))),
      settingLabel_(std::make_shared<Label>(Rect(15, 0, 234, 44))) {
  setSelectionStyle(TableViewCellSelectionStyle::None);
  settingLabel_->setTextColor(Constants::COLOR_TEXT());
  settingLabel_->setAutoresizingMask(kAutoresizingFlexibleWidth);
  settingSwitch_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
  settingSwitch_->setOnTintColor(Constants::COLOR_ANORAKK());
  // The switch lives in the cell's tree and the action goes with the cell (destructor).
  switchAction_ = settingSwitch_->addAction([this](Control&) { switchChanged(); }, kControlEventValueChanged);
  contentView()->addSubview(settingLabel_);
  contentView()->addSubview(settingSwitch_);
}

// The action captures a bare this, and others may still hold the switch through settingSwitch(),
// so it must be removed here.
ORXSettingCell::~ORXSettingCell() { settingSwitch_->removeAction(switchAction_); }

void ORXSettingCell::setFilterElement(std::shared_ptr<ORXFilterElement> element) {
  filterElement_ = std::move(element);
  // With no element the row keeps its last look, and switchChanged ignores the switch.
  if (!filterElement_) return;
  const bool on = filterElement_->isEnabled();
  settingSwitch_->setOn(on);
  settingLabel_->setText(filterElement_->name());
  settingLabel_->setFont(screens::switchLabelFont(on));
}

void ORXSettingCell::switchChanged() {
  if (!filterElement_) return;
  filterElement_->setEnabled(settingSwitch_->isOn());
  settingLabel_->setFont(screens::switchLabelFont(filterElement_->isEnabled()));
}

ClassInfo& ORXSettingCell::staticClassInfo() {
  static ClassInfo info("ORXSettingCell", &TableViewCell::staticClassInfo());
  return info;
}
