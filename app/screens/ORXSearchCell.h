#pragma once
// One place-name suggestion: its name underlined in the palette's orange over
// a line of detail (municipality, county).

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/views/Label.h"
#include "platform/ui/views/TableView.h"

class ORXSearchCell : public platform::TableViewCell {
  PLATFORM_OBJECT(ORXSearchCell)

 public:
  explicit ORXSearchCell(platform::TableViewCellStyle style = platform::TableViewCellStyle::Default,
                         std::optional<std::string> reuseIdentifier = std::nullopt);

  const std::string& title() const { return title_; }
  /// "Menlo" 14, underlined, in the palette's orange; null shows "".
  void setTitle(std::optional<std::string> title);
  const std::string& subtitle() const { return subtitle_; }
  /// "Menlo" 11 in the text colour; null shows "".
  void setSubtitle(std::optional<std::string> subtitle);
  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<platform::Label>& subtitleLabel() const { return subtitleLabel_; }

  /// Both texts become "".
  void prepareForReuse() override;

 private:
  std::string title_, subtitle_;
  std::shared_ptr<platform::Label> titleLabel_, subtitleLabel_;
};
