#pragma once
// A row of the filter dialog: the element's glyph, its name and its switch.
// Flipping the switch stores the element's state at once and restyles the
// name: "Menlo-bold" while on, "Menlo" when off, at 12 points. The summer
// and the winter trail overlays share a glyph and are told apart by its
// colour.

#include <memory>
#include <optional>
#include <string>

#include "app/screens/ORXFilterElement.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/Switch.h"
#include "platform/ui/views/TableView.h"

class ORXFilterCell : public platform::TableViewCell {
  PLATFORM_OBJECT(ORXFilterCell)

 public:
  static constexpr const char* kReuseIdentifier = "ORXMapFilterCell";

  explicit ORXFilterCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                         std::optional<std::string> reuseIdentifier = std::string(kReuseIdentifier));
  ~ORXFilterCell() override;
  ORXFilterCell(const ORXFilterCell&) = delete;
  ORXFilterCell& operator=(const ORXFilterCell&) = delete;

  const std::shared_ptr<ORXFilterElement>& filterElement() const { return filterElement_; }
  /// Shows the element: glyph, name, switch and the name's face.
  void setFilterElement(std::shared_ptr<ORXFilterElement> element);
  const std::shared_ptr<platform::Switch>& filterSwitch() const { return filterSwitch_; }
  const std::shared_ptr<platform::Label>& typeLabel() const { return typeLabel_; }
  const std::shared_ptr<platform::Label>& typeIconLabel() const { return typeIconLabel_; }

  /// The switch's value changed: the element takes its state.
  void switchChanged();
  /// Drops the element, clears both texts and gives the glyph the layout's
  /// colour back.
  void prepareForReuse() override;

 private:
  std::shared_ptr<ORXFilterElement> filterElement_;
  std::shared_ptr<platform::Switch> filterSwitch_;
  std::shared_ptr<platform::Label> typeLabel_;
  std::shared_ptr<platform::Label> typeIconLabel_;
  platform::Color layoutIconColor_;
  size_t switchAction_ = 0;
};
