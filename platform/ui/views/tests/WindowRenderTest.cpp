/*
 * Renders small view trees and checks their pixels, either against a stored golden picture or
 * against a fresh snapshot of the same window. The tests build a tree, change it step by step, and
 * call renderFrame after each change; snapshot supplies the picture that the frame has to equal.
 * Some tests also check the bookkeeping around frames: needsFrame, frameDamage and
 * secondsUntilChange. Time moves only when a test advances the fixture's virtual clock, so spinner
 * frames can be counted exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include "ViewTestSupport.h"
#include "platform/files/FileManager.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/ui/views/ActivityIndicatorView.h"
#include "platform/ui/views/Button.h"
#include "platform/ui/views/ImageView.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/SegmentedControl.h"
#include "testsupport/TempDir.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using viewtest::golden;
using viewtest::WindowTest;

// Draws a frame and corner ticks around its text, then the text.
class MarkedLabel : public Label {
 public:
  using Label::Label;
  void drawRect(const Rect& rect) override {
    auto c = GraphicsContext::current();
    c->setStrokeColor(Color::black());
    c->setLineWidth(1);
    const double w = rect.width(), h = rect.height();
    // Points are taken in pairs, so these sixteen make eight strokes of length 3, two at each
    // corner. The corners come from the width and height alone, measured from 0,0.
    const Point ticks[] = {{0, 0},     {3, 0}, {0, 0}, {0, 3}, {w - 3, 0}, {w, 0}, {w, 0},     {w, 3},
                           {0, h - 3}, {0, h}, {0, h}, {3, h}, {w - 3, h}, {w, h}, {w, h - 3}, {w, h}};
    c->strokeLineSegments(ticks);
    Label::drawRect(rect);
  }
};

// Both discs share the centre 8,8 (1 + 14 / 2 and 5 + 6 / 2), which leaves a white dot in a red
// ring. At scale 2 the bitmap is 32 pixels wide for 16 points.
ImagePtr pin() {
  return GraphicsContext::imageWithDrawing({16, 16}, false, 2, [](GraphicsContext& c) {
    c.setFillColor(Color{0.85f, 0.2f, 0.15f, 1});
    c.fillEllipseInRect({1, 1, 14, 14});
    c.setFillColor(Color::white());
    c.fillEllipseInRect({5, 5, 6, 6});
  });
}

class WindowRenderTest : public WindowTest {};

TEST_F(WindowRenderTest, AViewTreeDrawsAsTheGoldenPicture) {
  // Set before the window is made. At this scale 200 points become the 400 pixels expected below.
  Screen::mainScreen().setScale(2);
  auto small = std::make_shared<Window>(Rect(0, 0, 200, 160));
  small->setBackgroundColor(Color::white());
  small->makeKeyAndVisible();

  auto bar = std::make_shared<View>(Rect(0, 0, 200, 30));
  bar->setBackgroundColor(Color{0.2f, 0.3f, 0.45f, 1});
  small->addSubview(bar);
  auto title = std::make_shared<Label>(Rect(8, 0, 184, 30));
  title->setText("Besseggen");
  title->setFont(Font::boldSystemFont(15));
  title->setTextColor(Color::white());
  title->setShadowColor(Color{0, 0, 0, 0.6f});
  title->setShadowOffset({1, 1});
  bar->addSubview(title);
  auto info = Button::buttonWithType(ButtonType::InfoLight);
  info->setCenter({184, 15});
  info->setTintColor(Color::white());
  bar->addSubview(info);

  auto text = std::make_shared<MarkedLabel>(Rect(8, 36, 110, 48));
  text->setText("A ridge walk above two lakes of different colours");
  text->setFont(Font::systemFont(10));
  text->setNumberOfLines(0);
  text->setTextAlignment(TextAlignment::Center);
  small->addSubview(text);

  auto marker = std::make_shared<ImageView>(pin());
  marker->setCenter({150, 50});
  small->addSubview(marker);
  auto turned = std::make_shared<View>(Rect(140, 70, 40, 10));
  turned->setBackgroundColor(Color{0.1f, 0.6f, 0.3f, 1});
  // A turn of 45 degrees puts the bar's edges across the pixel grid, so the golden picture also
  // covers slanted edges.
  turned->setTransform(AffineTransform::rotation(std::numbers::pi / 4));
  small->addSubview(turned);

  auto clip = std::make_shared<View>(Rect(8, 92, 40, 30));
  clip->setBackgroundColor(Color::withWhite(0.85f, 1));
  clip->setClipsToBounds(true);
  // Runs from 20,15 to 60,55 inside a clip of 40 by 30, so only a part of 20 by 15 points may
  // show.
  auto overflow = std::make_shared<View>(Rect(20, 15, 40, 40));
  overflow->setBackgroundColor(Color{0.9f, 0.6f, 0.1f, 1});
  clip->addSubview(overflow);
  small->addSubview(clip);
  // Covers the whole window in black above everything added so far. If hiding failed, the picture
  // would lose all of that.
  auto hidden = std::make_shared<View>(Rect(0, 0, 200, 160));
  hidden->setBackgroundColor(Color::black());
  hidden->setHidden(true);
  small->addSubview(hidden);
  auto faded = std::make_shared<View>(Rect(56, 92, 30, 30));
  faded->setBackgroundColor(Color{0, 0, 1, 1});
  faded->setAlpha(0.4);
  small->addSubview(faded);

  auto button = Button::buttonWithType(ButtonType::System);
  button->setTitle("Lagre", kControlStateNormal);
  button->setFrame({96, 92, 50, 30});
  small->addSubview(button);
  auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
  // The spinner is not started before the golden comparison, so it must stay visible while stopped
  // to be in the picture.
  spinner->setHidesWhenStopped(false);
  spinner->setCenter({172, 107});
  small->addSubview(spinner);

  auto seasons = std::make_shared<SegmentedControl>(std::vector<std::string>{"Sommer", "Vinter"});
  seasons->setFrame({8, 128, 184, 26});
  seasons->setSelectedSegmentIndex(1);
  small->addSubview(seasons);

  // Views of no size draw nothing (and do not fail).
  auto empty = std::make_shared<MarkedLabel>(Rect(100, 40, 0, 0));
  // If this were drawn, the ticks would run 3 points either way from 100,40, on top of the marked
  // text, and spoil the golden picture.
  empty->setText("nothing");
  small->addSubview(empty);

  ImagePtr picture = small->snapshot();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->pixelWidth(), 400);
  EXPECT_TRUE(testsupport::matchesGolden(*picture, golden("view-tree"), {2, 30}));

  // The frame buffer for a front end holds the same picture, and says when it is stale.
  auto frame = small->renderFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixelWidth(), 400);
  // A row holds at least 400 pixels of four bytes, 1600 in all. The check allows more, so a reader
  // must step by bytesPerRow and not by the width.
  EXPECT_GE(frame->bytesPerRow(), 400u * 4);
  // Rendering clears the stale mark, a visible change such as a new selected segment sets it, and
  // the next render clears it again.
  EXPECT_FALSE(small->needsFrame());
  EXPECT_TRUE(testsupport::matchesGolden(*frame->makeImage(), golden("view-tree"), {2, 30}));
  seasons->setSelectedSegmentIndex(0);
  EXPECT_TRUE(small->needsFrame());
  small->renderFrame();
  EXPECT_FALSE(small->needsFrame());
  spinner->startAnimating();
  small->renderFrame();
  EXPECT_FALSE(small->needsFrame());  // it turns a spoke at a time
  // One spoke lasts a twelfth of a second. Moving the clock by that much makes the frame stale
  // with no view being touched.
  clock->advance(Clock::seconds(1.0 / 12));
  EXPECT_TRUE(small->needsFrame());

  testsupport::TempDir dir;
  ErrorPtr error;
  ASSERT_TRUE(small->writePNG(dir.file("window.png").string(), &error));
  EXPECT_TRUE(Image::imageWithContentsOfFile(dir.file("window.png").string()));
  // The folder "missing" is never created, so the write has to fail, return false and fill in the
  // error.
  EXPECT_FALSE(small->writePNG(dir.file("missing/window.png").string(), &error));
  EXPECT_TRUE(error);
}

// Frames keep bitmaps of the layers that did not change; every frame must
// still show what a fresh drawing shows, whatever moved or changed.
TEST_F(WindowRenderTest, FramesShowEveryChangeWhileUnchangedLayersAreKept) {
  Screen::mainScreen().setScale(2);
  // Hides the fixture's member of the same name. TearDown cancels touches on the member, not on
  // this window.
  auto window = std::make_shared<Window>(Rect(0, 0, 200, 160));
  window->setBackgroundColor(Color::white());
  window->makeKeyAndVisible();
  auto panel = std::make_shared<View>(Rect(10, 10, 120, 80));
  panel->setBackgroundColor(Color{0.2f, 0.3f, 0.45f, 1});
  // The shadow spreads past the panel's frame, so when the panel moves, the pixels around its old
  // place must be redrawn too.
  panel->layer()->setShadowOpacity(0.5);
  panel->layer()->setShadowRadius(2);
  auto title = std::make_shared<Label>(Rect(8, 4, 104, 24));
  title->setText("Besseggen");
  title->setTextColor(Color::white());
  panel->addSubview(title);
  auto clip = std::make_shared<View>(Rect(8, 40, 40, 30));
  clip->setBackgroundColor(Color::withWhite(0.85f, 1));
  clip->setClipsToBounds(true);
  auto overflow = std::make_shared<View>(Rect(20, 15, 40, 40));
  overflow->setBackgroundColor(Color{0.9f, 0.6f, 0.1f, 1});
  clip->addSubview(overflow);
  panel->addSubview(clip);
  // A picture reaching beyond its view's bounds (and the shadowed panel's group holds it).
  auto overflowing = std::make_shared<ImageView>(pin());
  // The pin is 16 points wide and centred on an 8 point box, so it sticks out 4 points on each
  // side, covering 96 to 112 across and 58 to 74 down in the panel.
  overflowing->setFrame({100, 62, 8, 8});
  overflowing->setContentMode(ContentMode::Center);
  panel->addSubview(overflowing);
  window->addSubview(panel);
  auto marker = std::make_shared<ImageView>(pin());
  marker->setCenter({160, 120});
  window->addSubview(marker);
  // Opaque cards (kept bitmaps that hide what lies under them): one over the
  // panel and the marker, one reaching out of a clipping frame.
  auto card = std::make_shared<View>(Rect(100, 70, 70, 40));
  card->setBackgroundColor(Color{0.95f, 0.9f, 0.8f, 1});
  auto cardTitle = std::make_shared<Label>(Rect(4, 4, 62, 16));
  cardTitle->setText("Gjendebu");
  card->addSubview(cardTitle);
  window->addSubview(card);
  auto frameView = std::make_shared<View>(Rect(140, 10, 50, 50));
  frameView->setBackgroundColor(Color{0.3f, 0.6f, 0.3f, 1});
  frameView->setClipsToBounds(true);
  // The half point offset is 41 whole pixels at scale 2. The right side reaches 80.5 in a frame 50
  // wide, so it is cut off.
  auto inner = std::make_shared<View>(Rect(20.5, 10, 60, 30));
  inner->setBackgroundColor(Color{0.1f, 0.1f, 0.2f, 1});
  auto innerTitle = std::make_shared<Label>(Rect(2, 2, 50, 20));
  innerTitle->setText("Torfinn");
  innerTitle->setTextColor(Color::white());
  inner->addSubview(innerTitle);
  frameView->addSubview(inner);
  window->addSubview(frameView);

  // One change to the tree, with the text that names it in a failure message.
  struct Step {
    const char* change;
    std::function<void()> apply;
  };
  // Steps build on each other: each starts from the tree as the one before left it, so reordering
  // or removing one changes what the later ones test. The empty steps ask for another frame with
  // nothing changed, which is when kept bitmaps can be used, and that frame has to match as well.
  const Step steps[] = {
      {"nothing yet", [] {}},
      {"the same again (drawn from kept bitmaps)", [] {}},
      {"the panel moves by whole points",
       [&] {
         // At scale 2 this is 40 pixels across and 14 down, so the panel's contents keep their
         // place on the pixel grid.
         panel->setCenter({panel->center().x + 20, panel->center().y + 7});
       }},
      {"and stays", [] {}},
      {"the panel moves by a fraction",
       [&] {
         // 0.3 points is 0.6 of a pixel, so the contents now fall between pixels. Shifting an old
         // bitmap by whole pixels would not match the snapshot.
         panel->setCenter({panel->center().x + 0.3, panel->center().y});
       }},
      {"and stays there", [] {}},
      {"the title inside changes", [&] { title->setText("Gjende"); }},
      {"a view inside moves",
       [&] {
         // The visible part inside the clip grows from 20 by 15 points to 35 by 25.
         overflow->setFrame({5, 5, 40, 40});
       }},
      {"the panel fades", [&] { panel->setAlpha(0.5); }},
      {"and stays faded", [] {}},
      {"a view inside is hidden", [&] { clip->setHidden(true); }},
      {"the panel turns", [&] { panel->setTransform(AffineTransform::rotation(0.2)); }},
      {"and stays turned", [] {}},
      {"the card moves over the marker",
       [&] {
         // The centre goes from 135,90 to 145,94. The card then ends at 114 and covers the top two
         // points of the marker.
         card->setCenter({card->center().x + 10, card->center().y + 4});
       }},
      {"and stays over it", [] {}},
      {"the panel changes under the card", [&] { title->setText("Besseggen"); }},
      {"and stays changed", [] {}},
      {"the card moves by a fraction",
       [&] {
         // Half a point is exactly one pixel at this scale, unlike the panel's earlier move of
         // 0.3.
         card->setCenter({card->center().x - 0.5, card->center().y});
       }},
      {"and stays", [] {}},
      {"the clipped card moves in its frame",
       [&] {
         // Now spans -10 to 50 across and 25 to 55 down, so the frame cuts it at the left and the
         // bottom instead of the right.
         inner->setFrame({-10, 25, 60, 30});
       }},
      {"and stays there", [] {}},
      {"the frame scrolls its card",
       [&] {
         // Changing only the origin of the bounds leaves the frame where it is and shifts what it
         // shows. The card at -10,25 appears at -16,34 here, and at -22,39.5 after the next step.
         frameView->setBounds({{6, -9}, frameView->bounds().size});
       }},
      {"and scrolls on",
       [&] {
         frameView->setBounds({{12, -14.5}, frameView->bounds().size});
       }},
      {"and stays scrolled", [] {}},
      {"the card fades", [&] { card->setAlpha(0.5); }},
      {"and stays faded", [] {}},
      {"the card is hidden", [&] { card->setHidden(true); }},
      {"and stays hidden", [] {}},
      {"the card is shown again", [&] { card->setHidden(false); }},
      {"the panel comes to the front", [&] { window->bringSubviewToFront(panel); }},
      {"a view inside the card leaves", [&] { cardTitle->removeFromSuperview(); }},
      {"a view comes into the panel",
       [&] {
         // By now the panel is at half alpha and turned by 0.2 radians, so the new view has to
         // appear faded and turned along with it.
         auto badge = std::make_shared<View>(Rect(60, 50, 12, 12));
         badge->setBackgroundColor(Color{0.8f, 0.2f, 0.6f, 1});
         panel->addSubview(badge);
       }},
      {"the clipping frame leaves with its card", [&] { frameView->removeFromSuperview(); }},
      {"and the window stays so", [] {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    // The frame comes from the window's lasting buffer, while the snapshot is the reference. A
    // pixel left over from an earlier step shows up as a difference.
    auto frame = window->renderFrame();
    ASSERT_TRUE(frame);
    ImagePtr expected = window->snapshot();
    ASSERT_TRUE(expected);
    const auto difference = testsupport::compareImages(*frame->makeImage(), *expected, 2);
    EXPECT_TRUE(difference.sameSize);
    EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
  }
}

}  // namespace

// A spinner alone turning (the status bar's, while a request is held):
// twelve steps a second, so twelve frames a second and none between, each
// drawing only the spinner's own pixels; the frame buffer always shows what
// a fresh picture shows.
TEST_F(WindowRenderTest, ASpinnerTurningAloneCostsAFrameAStepAndOnlyItsOwnPixels) {
  Screen::mainScreen().setScale(2);
  auto window = std::make_shared<Window>(Rect(0, 0, 320, 200));
  window->setBackgroundColor(Color::white());
  window->makeKeyAndVisible();
  auto page = std::make_shared<View>(Rect(0, 40, 320, 160));
  page->setBackgroundColor(Color{0.93f, 0.9f, 0.85f, 1});
  auto text = std::make_shared<Label>(Rect(10, 10, 300, 30));
  text->setText("Kartet lastes");
  page->addSubview(text);
  window->addSubview(page);
  auto spinner = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
  // Even when turned, the spinner reaches only about 14.2 points from its centre at 20, so it ends
  // above the page, which starts at 40. Its steps give no reason to redraw the page.
  spinner->setCenter({16, 20});
  window->addSubview(spinner);
  spinner->startAnimating();
  // Takes the full first drawing out of the way, so that the frames counted below come from the
  // spinner alone.
  window->renderFrame();
  ASSERT_EQ(window->frameDamage().size(), 1u);  // the first frame: all of it
  EXPECT_EQ(window->frameDamage()[0].width, 640);

  // Where the spinner may draw, turned any way: its 20-point square's
  // diagonal about its centre, in pixels (and one pixel around).
  const int reach = static_cast<int>(std::ceil(20 * std::numbers::sqrt2 / 2 * 2)) + 2;
  const int cx = 16 * 2, cy = 20 * 2;
  int frames = 0;
  for (int tick = 1; tick <= 60; ++tick) {  // a second at 60 frames a second
    clock->advance(Clock::seconds(1.0 / 60));
    if (!window->needsFrame()) {
      // When no frame is due, the window must say how long until one is, and that is at most one
      // spoke. The tiny extra allows for rounding.
      ASSERT_TRUE(window->secondsUntilChange());
      EXPECT_GT(*window->secondsUntilChange(), 0);
      EXPECT_LE(*window->secondsUntilChange(), 1.0 / 12 + 1e-9);
      continue;
    }
    ++frames;
    auto frame = window->renderFrame();
    ASSERT_TRUE(frame);
    SCOPED_TRACE("frame at tick " + std::to_string(tick));
    // Without this check, a frame with no damage would pass the loop below without testing
    // anything.
    ASSERT_FALSE(window->frameDamage().empty());
    for (const auto& r : window->frameDamage()) {
      EXPECT_GE(r.x, cx - reach);
      EXPECT_GE(r.y, cy - reach);
      EXPECT_LE(r.x + r.width, cx + reach);
      EXPECT_LE(r.y + r.height, cy + reach);
    }
    // Compares the whole buffer, so pixels that this frame did not redraw must still be right from
    // earlier ones.
    const auto difference = testsupport::compareImages(*frame->makeImage(), *window->snapshot(), 2);
    EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
  }
  // Sixty ticks at five ticks a spoke make twelve frames.
  EXPECT_EQ(frames, 12);

  // Nothing shown changed: a frame asked for anyway draws nothing.
  window->renderFrame();
  // No time passes between the two calls, so even the running spinner has nothing new to show in
  // the second.
  window->renderFrame();
  EXPECT_TRUE(window->frameDamage().empty());
  // A change elsewhere draws there, not the whole window.
  text->setText("Kartet er lastet");
  window->renderFrame();
  ASSERT_FALSE(window->frameDamage().empty());
  // The limit is 64000 pixels. Redrawing the whole label, 600 by 60 pixels, takes 36000 and stays
  // under it.
  for (const auto& r : window->frameDamage()) EXPECT_LT(r.width * r.height, 640 * 400 / 4);
  // The spinner was the only thing changing with time. Once the frame without its motion is drawn,
  // no later change is due and secondsUntilChange is empty.
  spinner->stopAnimating();
  window->renderFrame();
  EXPECT_FALSE(window->needsFrame());
  EXPECT_FALSE(window->secondsUntilChange());
}

// A window without a background of its own: a view over all of it stands in
// for the clearing of the frame, until it no longer covers the window.
TEST_F(WindowRenderTest, FramesUnderAViewOverTheWholeWindowShowWhatIsLeft) {
  // At scale 1 points and pixels are the same, so the frame is 60 by 40 pixels.
  Screen::mainScreen().setScale(1);
  auto window = std::make_shared<Window>(Rect(0, 0, 60, 40));
  window->makeKeyAndVisible();
  auto page = std::make_shared<View>(Rect(0, 0, 60, 40));
  page->setBackgroundColor(Color{0.2f, 0.5f, 0.3f, 1});
  window->addSubview(page);
  auto spot = std::make_shared<View>(Rect(10, 10, 10, 10));
  spot->setBackgroundColor(Color{0.9f, 0.1f, 0.1f, 1});
  page->addSubview(spot);
  struct Step {
    const char* change;
    std::function<void()> apply;
  };
  const Step steps[] = {
      {"covered", [] {}},
      {"the page moves aside",
       [&] {
         // Uncovers the left 20 columns. The page's old pixels there must be cleared, since no
         // view paints over them any more.
         page->setFrame({20, 0, 60, 40});
       }},
      {"the page fades", [&] { page->setAlpha(0.5); }},
      {"the page covers again",
       [&] {
         // Undoes both earlier steps, so the page is opaque and over the whole window again.
         page->setAlpha(1);
         page->setFrame({0, 0, 60, 40});
       }},
      {"the page is translucent",
       [&] {
         // The page still covers the full area but no longer hides what is under it. Without
         // clearing, it would blend with the previous frame's pixels.
         page->setBackgroundColor(Color{0.2f, 0.5f, 0.3f, 0.5f});
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply();
    auto frame = window->renderFrame();
    ASSERT_TRUE(frame);
    const auto difference = testsupport::compareImages(*frame->makeImage(), *window->snapshot(), 2);
    EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
  }
}
