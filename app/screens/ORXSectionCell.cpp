/*
 * Lays out a light grey, unselectable heading row whose single bold label is filled by the caller
 * through titleLabel().
 */
#include "app/screens/ORXSectionCell.h"

#include "app/screens/ScreenText.h"
#include "guide/Constants.h"

using namespace platform;

ORXSectionCell::ORXSectionCell(TableViewCellStyle style, std::optional<std::string> reuseIdentifier)
    : TableViewCell(style, std::move(reuseIdentifier)), titleLabel_(std::make_shared<Label>(Rect(15, 0, 290, 44))) {
  setBackgroundColor(Color::withWhite(0.94F, 1));
  setSelectionStyle(TableViewCellSelectionStyle::None);
  titleLabel_->setFont(screens::namedFont("Menlo-Bold", 13));
  titleLabel_->setTextColor(Constants::COLOR_TEXT());
  // Flexible both ways, so the 290 by 44 label follows a wider or taller content view.
  titleLabel_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  contentView()->addSubview(titleLabel_);
}

void ORXSectionCell::prepareForReuse() {
  TableViewCell::prepareForReuse();
  // Only the text is cleared; the styling from the constructor carries over to the next use.
  titleLabel_->setText("");
}

ClassInfo& ORXSectionCell::staticClassInfo() {
  static ClassInfo info("ORXSectionCell", &TableViewCell::staticClassInfo());
  return info;
}
