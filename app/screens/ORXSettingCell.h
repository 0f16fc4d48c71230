#pragma once
// A switch row without a glyph: the element's name and its switch, the name
// in "Menlo-bold" while on and "Menlo" when off, at 12 points.

#include <memory>
#include <optional>
#include <string>

#include "app/screens/ORXFilterElement.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Switch.h"
#include "platform/ui/views/TableView.h"

class ORXSettingCell : public platform::TableViewCell {
  PLATFORM_OBJECT(ORXSettingCell)

 public:
  explicit ORXSettingCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                          std::optional<std::string> reuseIdentifier = std::nullopt);
  ~ORXSettingCell() override;
  ORXSettingCell(const ORXSettingCell&) = delete;
  ORXSettingCell& operator=(const ORXSettingCell&) = delete;

  const std::shared_ptr<ORXFilterElement>& filterElement() const { return filterElement_; }
  void setFilterElement(std::shared_ptr<ORXFilterElement> element);
  const std::shared_ptr<platform::Switch>& settingSwitch() const { return settingSwitch_; }
  const std::shared_ptr<platform::Label>& settingLabel() const { return settingLabel_; }
  /// The switch's value changed: the element takes its state.
  void switchChanged();

 private:
  std::shared_ptr<ORXFilterElement> filterElement_;
  std::shared_ptr<platform::Switch> settingSwitch_;
  std::shared_ptr<platform::Label> settingLabel_;
  size_t switchAction_ = 0;
};
