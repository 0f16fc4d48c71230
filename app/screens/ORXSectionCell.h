#pragma once
// A plain row with a title label: the section rows of the nearby list and the
// section headers of the filter dialog.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/views/Label.h"
#include "platform/ui/views/TableView.h"

class ORXSectionCell : public platform::TableViewCell {
  PLATFORM_OBJECT(ORXSectionCell)

 public:
  static constexpr const char* kReuseIdentifier = "ORXSectionCell";

  explicit ORXSectionCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                          std::optional<std::string> reuseIdentifier = std::string(kReuseIdentifier));

  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  /// The title becomes "".
  void prepareForReuse() override;

 private:
  std::shared_ptr<platform::Label> titleLabel_;
};
