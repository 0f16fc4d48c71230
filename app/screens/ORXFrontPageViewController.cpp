/*
 * Builds the front page in two steps: loadView creates the picture and the labels with their
 * frames, fonts and localized texts, and viewDidLoad then styles them, so the second relies on
 * what the first made. The picture is chosen once, when the view loads, from the current week.
 * Segues leaving the page pass through prepareForSegue, which switches on the menu button of the
 * main screens before they appear.
 */
#include "app/screens/ORXFrontPageViewController.h"

#include "app/shell/ORXTableViewController.h"
#include "platform/graphics/Font.h"
#include "platform/layers/MediaTiming.h"
#include "platform/system/Bundle.h"
#include "platform/text/CurrentCalendar.h"
#include "platform/ui/views/GradientLayer.h"
#include "platform/ui/views/IconFont.h"
#include "platform/ui/views/ImageNamed.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/Storyboard.h"

using namespace platform;

ClassInfo& ORXFrontPageViewController::staticClassInfo() {
  static ClassInfo info("ORXFrontPageViewController", &ORXViewController::staticClassInfo());
  return info;
}

namespace {

Font displayFont(double size) {
  // The named font is optional; without it the bold system font of the same size stands in.
  return Font::fontWithName("DINCondensed-Bold", size).value_or(Font::boldSystemFont(size));
}

}  // namespace

// The inclusive bounds are tested in ascending order, so the first match wins: weeks up to 5 give
// vinter, 6 to 19 vaar, 20 to 32 sommer, 33 to 40 hoest, and from 41 on vinter again.
std::string_view ORXFrontPageViewController::seasonImageForWeek(long week) {
  if (week <= 5) return "vinter.png";
  if (week <= 19) return "vaar.png";
  if (week <= 32) return "sommer.png";
  if (week <= 40) return "hoest.png";
  return "vinter.png";
}

ORXFrontPageViewController::ORXFrontPageViewController() { setIsMenuButtonEnabled(true); }

// The storyboard's layout of the page.
void ORXFrontPageViewController::loadView() {
  const Rect screen = Screen::mainScreen().bounds();
  setView(std::make_shared<View>(screen));
  view()->setBackgroundColor(Color::black());
  backgroundImage_ = std::make_shared<ImageView>(screen, nullptr);
  backgroundImage_->setContentMode(ContentMode::ScaleAspectFill);
  // Aspect fill lets the picture overhang the view where the proportions differ; clipping cuts
  // that off.
  backgroundImage_->setClipsToBounds(true);
  backgroundImage_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
  view()->addSubview(backgroundImage_);

  const Bundle& bundle = *Bundle::mainBundle();
  taglineLabel_ = std::make_shared<Label>(Rect(20, screen.size.height - 150, screen.size.width - 40, 72));
  taglineLabel_->setFont(displayFont(30));
  taglineLabel_->setNumberOfLines(2);
  taglineLabel_->setTextAlignment(TextAlignment::Center);
  // The label ends 150 - 72 = 78 points above the bottom, and the flexible top margin keeps that
  // gap when the height changes.
  taglineLabel_->setAutoresizingMask(kAutoresizingFlexibleTopMargin | kAutoresizingFlexibleWidth);
  taglineLabel_->setText(bundle.localizedString("Tagline", ""));
  view()->addSubview(taglineLabel_);

  promptLabel_ = std::make_shared<Label>(Rect(44, 96, 200, 32));
  promptLabel_->setFont(displayFont(24));
  promptLabel_->setTextColor(Color::white());
  promptLabel_->setShadowColor(Color{0, 0, 0, 0.6f});
  promptLabel_->setShadowOffset({1, 1});
  promptLabel_->setText(bundle.localizedString("Prompt", ""));
  view()->addSubview(promptLabel_);

  arrowLabel_ = std::make_shared<Label>(Rect(18, 68, 28, 28));
  arrowLabel_->setTextAlignment(TextAlignment::Center);
  view()->addSubview(arrowLabel_);
}

void ORXFrontPageViewController::viewDidLoad() {
  ORXViewController::viewDidLoad();
  // 1.
  setTrackingName(std::string(kTrackingName));
  // 2. Black letters with a white outline.
  AttributedString tagline = taglineLabel_->attributedText().value_or(AttributedString());
  // Plain text is wrapped with the label's own font, so the outline step below has characters to
  // work on and the 30 point size is kept.
  if (tagline.empty()) tagline = AttributedString(taglineLabel_->text().value_or(""), {.font = taglineLabel_->font()});
  tagline.modifyAttributes([](TextAttributes& a) {
    // A negative width strokes and fills the letters; a positive one would draw the outline alone
    // and lose the black.
    a.strokeWidth = -3;
    a.strokeColor = Color::white();
    a.color = Color::black();
  });
  taglineLabel_->setAttributedText(tagline);
  // 3.
  arrowLabel_->setAttributedText(
      AttributedString(IconFont::character(kArrowGlyph), {.font = IconFont::font(20), .color = Color::white()}));
  arrowLabel_->setTransform(AffineTransform::rotation(kArrowAngle));
  // 4.
  promptLabel_->setTransform(AffineTransform::rotation(kPromptAngle));
  // 5. The picture of the week the page loads in.
  backgroundImage_->setImage(imageNamed(seasonImageForWeek(weekOfYear(mediaClock()->date()))));
  // 6. The bottom of the picture darkens.
  const double height = view()->frame().size.height;
  auto shade = std::make_shared<View>(Rect(0, height - kShadeHeight, 320, kShadeHeight));
  auto gradient = std::make_shared<GradientLayer>();
  // The gradient lives in the shade's own coordinates, so it takes the bounds; the frame's y
  // offset would push it below the shade.
  gradient->setFrame(shade->bounds());
  gradient->setColors({Color::clear(), Color::black()});
  shade->layer()->insertSublayer(gradient, 0);
  // The shade goes into the picture, not the page, so it stays beneath the labels, which were
  // added to the page after the picture.
  backgroundImage_->addSubview(shade);
}

void ORXFrontPageViewController::prepareForSegue(StoryboardSegue& segue, const Value& sender) {
  ORXViewController::prepareForSegue(segue, sender);
  static constexpr std::string_view kMainScreens[] = {"showNearby", "showMap", "showSearch", "showFavourites",
                                                      "showMore"};
  bool main = false;
  for (std::string_view id : kMainScreens) main = main || segue.identifier() == id;
  if (!main) return;
  const ViewControllerPtr& destination = segue.destinationViewController();
  // The two casts are independent, and a destination of neither class is left as it is.
  if (auto screen = std::dynamic_pointer_cast<ORXViewController>(destination)) screen->setIsMenuButtonEnabled(true);
  if (auto list = std::dynamic_pointer_cast<ORXTableViewController>(destination)) list->setIsMenuButtonEnabled(true);
}
