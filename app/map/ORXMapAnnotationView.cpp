/*
 * Lays out a strip of labels with two modes, an object or a position, and switches between them by
 * rewriting the same labels. Panels come from create, since the constructor alone leaves the label
 * pointers null. setPoi and setLocation each set the title frame, texts and visibility that the
 * other changed, so they can follow one another in either order. The disclosure label's hidden
 * flag doubles as the mode: viewClicked reads it to decide whether the delegate hears of a tap.
 */
#include "app/map/ORXMapAnnotationView.h"

#include <cmath>

#include "app/screens/ORXTableCell.h"
#include "app/screens/ScreenText.h"
#include "guide/Constants.h"
#include "guide/ORXCategory.h"
#include "platform/core/Format.h"
#include "platform/text/Unicode.h"
#include "platform/ui/views/GestureRecognizer.h"

using namespace platform;

ClassInfo& ORXMapAnnotationView::staticClassInfo() {
  static ClassInfo info("ORXMapAnnotationView", &View::staticClassInfo());
  return info;
}

namespace {

struct Sexagesimal {
  double degrees, minutes, seconds;
};

// Whole seconds of an angle's size; 60 seconds make a minute and 60 minutes a degree.
Sexagesimal sexagesimal(double value) {
  const double size = std::fabs(value);
  // The size is split, not the signed value, because floor goes downwards: -33.5 would give -34
  // degrees instead of 33.
  Sexagesimal out{std::floor(size), 0, 0};
  out.minutes = std::floor((size - out.degrees) * 60);
  out.seconds = std::round(((size - out.degrees) - out.minutes / 60) * 3600);
  // Rounding can give 60 seconds, and the carry has to go upwards in this order. For 59.99999 the
  // split gives 59 degrees, 59 minutes and 60 seconds, which becomes 59, 60, 0 and then 60, 0, 0.
  if (out.seconds >= 60) {
    out.seconds -= 60;
    out.minutes += 1;
  }
  if (out.minutes >= 60) {
    out.minutes -= 60;
    out.degrees += 1;
  }
  return out;
}

}  // namespace

std::string ORXMapAnnotationView::positionText(Coordinate coordinate, double accuracy) {
  const Sexagesimal lat = sexagesimal(coordinate.latitude), lon = sexagesimal(coordinate.longitude);
  // Zero counts as north and east. The letter comes from the unrounded value, so a latitude of
  // -0.00001 reads as 0 degrees S.
  return format("%.0f° %.0f' %.0f\" %@, %.0f° %.0f' %.0f\" %@ (+/- %.0f meter)", lat.degrees, lat.minutes, lat.seconds,
                std::string(coordinate.latitude < 0 ? "S" : "N"), lon.degrees, lon.minutes, lon.seconds,
                std::string(coordinate.longitude < 0 ? "W" : "E"), accuracy);
}

std::string ORXMapAnnotationView::altitudeText(double altitude, double verticalAccuracy) {
  return format("%.0f meter over havet (+/- %.0f meter)", altitude, std::max(verticalAccuracy, 0.0));
}

namespace {

constexpr double kObjectTitleSize = 14, kPositionTitleSize = 12;
// Leaves 45 points free at each side, for the type glyph and the disclosure: a width of 320 gives
// a title of 230.
Rect objectTitleFrame(double width) { return {45, 8, width - 90, 22}; }

}  // namespace

ORXMapAnnotationView::ORXMapAnnotationView(const Rect& frame) : View(frame) {}

void ORXMapAnnotationView::setUp() {
  const double width = frame().size.width;
  setBackgroundColor(Color{1, 1, 1, 0.92f});
  setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin);
  typeIcon_ = std::make_shared<Label>(Rect(10, 10, 30, 24));
  titleLabel_ = std::make_shared<Label>(objectTitleFrame(width));
  titleLabel_->setFont(Font::boldSystemFont(kObjectTitleSize));
  infoLabel_ = std::make_shared<Label>(Rect(45, 34, 60, 24));
  subtitleLabel_ = std::make_shared<Label>(Rect(kSubtitleX, 34, width - 160, 24));
  subtitleLabelEx_ = std::make_shared<Label>(Rect(45, 34, width - 90, 24));
  locationLabel_ = std::make_shared<Label>(Rect(10, 34, width - 20, 24));
  disclosureIcon_ = std::make_shared<Label>(Rect(width - 36, 18, 30, 30));
  // The four labels at y 34 share one row and overlap, so setPoi and setLocation empty or hide
  // those not in use.
  for (const auto& label : {typeIcon_, titleLabel_, infoLabel_, subtitleLabel_, subtitleLabelEx_, locationLabel_})
    addSubview(label);
  for (const auto& label : {infoLabel_, subtitleLabel_, subtitleLabelEx_, locationLabel_})
    label->setFont(Font::systemFont(13));
  disclosureIcon_->setAutoresizingMask(kAutoresizingFlexibleLeftMargin);
  addSubview(disclosureIcon_);
}

std::shared_ptr<ORXMapAnnotationView> ORXMapAnnotationView::create(const Rect& frame) {
  auto panel = std::make_shared<ORXMapAnnotationView>(frame);
  panel->setUp();
  auto tap = std::make_shared<TapGestureRecognizer>();
  tap->addTarget(panel, &ORXMapAnnotationView::viewClicked);
  panel->addGestureRecognizer(tap);
  return panel;
}

void ORXMapAnnotationView::setPoi(std::shared_ptr<ORXCoreObject> poi) {
  poi_ = std::move(poi);
  // A null object is stored, but the labels keep what they showed before.
  if (!poi_) return;
  // setLocation widens the title and makes its font smaller, so both are set back here.
  titleLabel_->setFrame(objectTitleFrame(frame().size.width));
  titleLabel_->setFont(Font::boldSystemFont(kObjectTitleSize));
  titleLabel_->setText(uppercase(poi_->title().value_or("")));
  disclosureIcon_->setAttributedText(screens::glyph(kDisclosureGlyph, 20, Constants::COLOR_ANORAKK()));
  disclosureIcon_->setHidden(false);
  typeIcon_->setAttributedText(screens::iconText(ORXTableCell::iconString(*poi_), ORXTableCell::iconSize(*poi_),
                                                 ORXTableCell::iconColor(*poi_)));
  typeIcon_->setHidden(false);
  locationLabel_->setHidden(true);
  Rect subtitle = subtitleLabel_->frame();
  // Without a length the kind goes into the wide label from x 45 and the narrow one is emptied; a
  // trip does the reverse, with its length in front.
  if (!ORXCategory::of(poi_->category()).isPresentedAsTrip()) {
    infoLabel_->setText("");
    infoLabel_->setHidden(true);
    subtitleLabel_->setText("");
    subtitleLabelEx_->setText(poi_->categoryAsString());
    subtitle.origin.x = kSubtitleX;
  } else {
    infoLabel_->setText(poi_->lengthAsString());
    infoLabel_->setHidden(false);
    infoLabel_->sizeToFit();
    // The fitted height gives way to the type glyph's, to match the row. With a fitted width of 40
    // at x 45, the padded width is 50 and the kind starts at 45 + 50 + 6 = 101.
    Rect info = infoLabel_->frame();
    info.size.width += 10;
    info.size.height = typeIcon_->frame().size.height;
    infoLabel_->setFrame(info);
    subtitleLabel_->setText(poi_->categoryAsString());
    subtitleLabelEx_->setText("");
    subtitle.origin.x = info.origin.x + info.size.width + 6;
  }
  subtitleLabel_->setFrame(subtitle);
}

void ORXMapAnnotationView::setLocation(const Location& location, double accuracy, double verticalAccuracy) {
  // Without the type glyph and the disclosure the position takes the whole
  // width, a size smaller, so that the accuracy shows too.
  titleLabel_->setFrame(Rect(10, 8, frame().size.width - 20, 22));
  titleLabel_->setFont(Font::boldSystemFont(kPositionTitleSize));
  titleLabel_->setText(positionText(location.coordinate(), accuracy));
  locationLabel_->setText(altitudeText(location.altitude(), verticalAccuracy));
  locationLabel_->setHidden(false);
  infoLabel_->setHidden(true);
  typeIcon_->setText("");
  typeIcon_->setHidden(true);
  subtitleLabel_->setText("");
  subtitleLabelEx_->setText("");
  disclosureIcon_->setHidden(true);
}

void ORXMapAnnotationView::showAnimated(bool) {
  if (isHidden()) setHidden(false);
}

void ORXMapAnnotationView::hideAnimated(bool) {
  if (!isHidden()) setHidden(true);
}

void ORXMapAnnotationView::viewClicked() {
  // poi_ cannot serve as the test, as setLocation leaves the last object in it.
  if (disclosureIcon_->isHidden()) return;
  if (auto d = delegate()) d->mapAnnotationViewClicked();
}
