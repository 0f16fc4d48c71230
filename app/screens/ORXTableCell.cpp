/*
 * Presents a guide object as a list row and keeps its download glyph current. setPoi fills the
 * labels once and then subscribes to the object; after that only "downloaded" changes reach the
 * row, through updateLoadingIcon, which also starts and stops the spinning. Two flags carry the
 * state: isObserving_ allows one subscription at a time, and isAnimating_ is polled by the running
 * animation. Observing and spinning both take weak pointers to the cell, so it must be owned by a
 * shared_ptr before setPoi is called.
 */
#include "app/screens/ORXTableCell.h"

#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "guide/ORXCategory.h"
#include "platform/text/Unicode.h"
#include "platform/ui/views/IconFont.h"

using namespace platform;

namespace {

constexpr char32_t kDisclosureGlyph = 0xE626;
constexpr char32_t kDownloadingGlyph = 0xE617;
constexpr char32_t kSavedGlyph = 0xE633;
constexpr double kLoadingIconSize = 12;

std::shared_ptr<Label> makeLabel(View& parent, const Rect& frame, const Font& font, const Color& color) {
  auto label = std::make_shared<Label>(frame);
  label->setFont(font);
  label->setTextColor(color);
  parent.addSubview(label);
  return label;
}

}  // namespace

ClassInfo& ORXTableCell::staticClassInfo() {
  static ClassInfo info("ORXTableCell", &TableViewCell::staticClassInfo());
  return info;
}

ORXTableCell::ORXTableCell(TableViewCellStyle style, std::optional<std::string> reuseIdentifier)
    : TableViewCell(style, std::move(reuseIdentifier)) {
  // The cell and its content view get their size before the labels are added, because autoresizing
  // works from the width at which the labels were placed, here 320.
  setFrame({0, 0, 320, 51});
  View& content = *contentView();
  content.setFrame(bounds());
  const Color text = Constants::COLOR_TEXT();
  // The lists' rows are 51 points high: three lines of text, each label one
  // line of its font high (about 1.16 of its size), with the glyphs centred on
  // the row.
  typeIcon_ = makeLabel(content, {6, 5, 34, 40}, IconFont::font(17), text);
  typeIcon_->setTextAlignment(TextAlignment::Center);
  // The text lines stack without gaps: 3 + 16 = 19, 19 + 14 = 33, and 33 + 14 = 47 of the 51
  // points.
  titleLabel_ = makeLabel(content, {46, 3, 196, 16}, screens::namedFont("Menlo-Bold", 13), text);
  subtitleLabel_ = makeLabel(content, {46, 19, 196, 14}, screens::namedFont("Menlo", 11), text);
  distanceLabel_ = makeLabel(content, {46, 33, 120, 14}, screens::namedFont("Menlo", 11), Constants::COLOR_ANORAKK());
  directionLabel_ = makeLabel(content, {170, 33, 72, 14}, screens::namedFont("Menlo", 11), text);
  loadingIcon_ = makeLabel(content, {250, 15, 20, 20}, IconFont::font(kLoadingIconSize), Constants::COLOR_ANORAKK());
  loadingIcon_->setTextAlignment(TextAlignment::Center);
  disclosureIcon_ = makeLabel(content, {280, 5, 34, 40}, IconFont::font(20), Constants::COLOR_ANORAKK());
  disclosureIcon_->setTextAlignment(TextAlignment::Center);
  // These widen with the row, from a right edge at 242, while the two icons below keep their
  // distance to the right side.
  for (const auto& label : {titleLabel_, subtitleLabel_, directionLabel_})
    label->setAutoresizingMask(kAutoresizingFlexibleWidth);
  for (const auto& label : {loadingIcon_, disclosureIcon_}) label->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
}

// Ends the subscription, which would otherwise stay registered with an object that may outlive the
// cell.
ORXTableCell::~ORXTableCell() { stopObserving(); }

// --- Category glyph, colour and size

std::string ORXTableCell::iconString(const ORXCoreObject& poi) {
  const char32_t glyph = ORXCategory::of(poi.category()).glyph();
  // A zero code point means the category has no glyph.
  return glyph ? IconFont::character(glyph) : "";
}

Color ORXTableCell::iconColor(const ORXCoreObject& poi) {
  return ORXCategory::of(poi.category()).glyphColor(poi.difficulty());
}

double ORXTableCell::iconSize(const ORXCoreObject& poi) { return ORXCategory::of(poi.category()).glyphSize(); }

// --- The object

void ORXTableCell::setPoi(std::shared_ptr<ORXCoreObject> poi) {
  // Must come before poi_ is replaced: startObserving returns at once while isObserving_ is set,
  // so the cell would go on following the old object.
  stopObserving();
  poi_ = std::move(poi);
  // A null object leaves the labels as they were and the cell unsubscribed.
  if (!poi_) return;
  titleLabel_->setText(uppercase(poi_->title().value_or("")));
  subtitleLabel_->setText(poi_->descriptionText());
  disclosureIcon_->setAttributedText(screens::glyph(kDisclosureGlyph, 20, Constants::COLOR_ANORAKK()));
  // Draws the present state here, so the glyph doesn't depend on a later change.
  updateLoadingIcon();
  typeIcon_->setAttributedText(screens::iconText(iconString(*poi_), iconSize(*poi_), iconColor(*poi_)));
  distanceLabel_->setText(poi_->distanceToPoiAsString());
  directionLabel_->setText(poi_->direction().value_or(""));
  startObserving();
}

void ORXTableCell::updateLoadingIcon() {
  // No object counts as not downloaded, which blanks the glyph and ends the spinning. A state
  // outside the three cases changes nothing.
  const int state = poi_ ? poi_->downloaded() : ORXCoreObject::kNotDownloaded;
  const Color color = Constants::COLOR_ANORAKK();
  switch (state) {
    case ORXCoreObject::kDownloadRunning:
      loadingIcon_->setAttributedText(screens::glyph(kDownloadingGlyph, kLoadingIconSize, color));
      startSpinning();
      break;
    case ORXCoreObject::kNotDownloaded:
      loadingIcon_->setAttributedText(screens::iconText("", kLoadingIconSize, color));
      stopSpinning();
      break;
    case ORXCoreObject::kDownloaded:
      loadingIcon_->setAttributedText(screens::glyph(kSavedGlyph, kLoadingIconSize, color));
      stopSpinning();
      break;
    default: break;
  }
}

void ORXTableCell::startObserving() {
  if (isObserving_ || !poi_) return;
  // A strong pointer in the callback would let the object keep the cell alive for as long as it is
  // observed.
  std::weak_ptr<ORXTableCell> weak = std::static_pointer_cast<ORXTableCell>(shared_from_this());
  downloadedToken_ = poi_->observers().observe("downloaded", [weak](const PropertyChange&) {
    if (auto cell = weak.lock()) cell->updateLoadingIcon();
  });
  isObserving_ = true;
}

void ORXTableCell::stopObserving() {
  if (!isObserving_) return;
  downloadedToken_.remove();
  isObserving_ = false;
}

// --- Spinning

void ORXTableCell::startSpinning() {
  // A repeated "running" state must not start a second animation on the same icon.
  if (isAnimating_) return;
  // Set before the spin starts, because the spin's callback reads it to decide whether to go on.
  isAnimating_ = true;
  spinLoadingIconWithOptions(kViewAnimationOptionCurveEaseIn);
}

// Only lowers the flag; the animation learns of it the next time it asks.
void ORXTableCell::stopSpinning() { isAnimating_ = false; }

void ORXTableCell::spinLoadingIconWithOptions(unsigned options) {
  std::weak_ptr<ORXTableCell> weak = std::static_pointer_cast<ORXTableCell>(shared_from_this());
  screens::spin(
      loadingIcon_,
      [weak]() -> std::optional<bool> {
        auto cell = weak.lock();
        if (!cell) return std::nullopt;
        return cell->isAnimating_;
      },
      options);
}

void ORXTableCell::prepareForReuse() {
  TableViewCell::prepareForReuse();
  // Unsubscribed before the labels are cleared, so a change of the old object can't draw its glyph
  // into the emptied row. The disclosure icon is left out of the clearing, as setPoi gives it the
  // same glyph for every object.
  stopObserving();
  for (const auto& label : {titleLabel_, subtitleLabel_, distanceLabel_, typeIcon_, directionLabel_, loadingIcon_})
    label->setText("");
  isAnimating_ = false;
}
