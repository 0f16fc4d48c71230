/*
 * Shows one search hit as two stacked labels. Each setter turns a missing string into "", stores
 * it, and builds the label's attributed text from the stored copy, so font and colour travel with
 * the text and are applied anew on every call.
 */
#include "app/screens/ORXSearchCell.h"

#include "app/screens/ScreenText.h"
#include "guide/Constants.h"

using namespace platform;

ClassInfo& ORXSearchCell::staticClassInfo() {
  static ClassInfo info("ORXSearchCell", &TableViewCell::staticClassInfo());
  return info;
}

// The title covers y 10 to 27 and the subtitle starts at 27, so the two lines meet without
// overlapping.
ORXSearchCell::ORXSearchCell(TableViewCellStyle style, std::optional<std::string> reuseIdentifier)
    : TableViewCell(style, std::move(reuseIdentifier)),
      titleLabel_(std::make_shared<Label>(Rect(15, 10, 290, 17))),
      subtitleLabel_(std::make_shared<Label>(Rect(15, 27, 290, 13))) {
  contentView()->addSubview(titleLabel_);
  contentView()->addSubview(subtitleLabel_);
}

void ORXSearchCell::setTitle(std::optional<std::string> title) {
  title_ = std::move(title).value_or("");
  titleLabel_->setAttributedText(AttributedString(
      title_, {.font = screens::namedFont("Menlo", 14), .color = Constants::COLOR_ANORAKK(), .underline = true}));
}

void ORXSearchCell::setSubtitle(std::optional<std::string> subtitle) {
  subtitle_ = std::move(subtitle).value_or("");
  subtitleLabel_->setAttributedText(
      AttributedString(subtitle_, {.font = screens::namedFont("Menlo", 11), .color = Constants::COLOR_TEXT()}));
}

void ORXSearchCell::prepareForReuse() {
  TableViewCell::prepareForReuse();
  titleLabel_->setText("");
  subtitleLabel_->setText("");
}
