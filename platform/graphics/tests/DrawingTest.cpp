/*
 * Renders small scenes through GraphicsContext and checks the pixels, boxes and context state that
 * come back. The golden tests run a table of drawing lambdas through imageWithDrawing and compare
 * the results with stored images. The larger tests need no stored image: they draw one scene by
 * two routes, or with and without a disturbance in between, and compare the results with
 * compareImages. The pictures from disc and frame differ in opacity, and the copying test depends
 * on that. Runs that are compared start from a new context, so state set in one does not reach the
 * next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <thread>

#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

// The name is that of an entry in kDrawings, dashes included, so renaming a drawing means renaming
// its stored image as well.
std::string golden(const std::string& name) {
  return std::string(YS_PLATFORM_SOURCE_DIR) + "/graphics/tests/golden/" + name + ".png";
}

// Alpha defaults to 1, so a call with three numbers gives an opaque colour.
Color rgb(float r, float g, float b, float a = 1) { return Color{r, g, b, a}; }

// A 16 x 16 point disc with soft alpha, the kind of mask icon the map tints.
ImagePtr disc(double scale) {
  // The second argument leaves the context transparent, so the corners outside the ellipse stay
  // clear. The scale multiplies the pixels, not the size in points: at scale 2 the 16 points
  // become 32 pixels.
  return GraphicsContext::imageWithDrawing({16, 16}, false, scale, [](GraphicsContext& c) {
    c.setFillColor(rgb(0.2f, 0.4f, 0.9f, 0.8f));
    c.fillEllipseInRect({2, 2, 12, 12});
    c.setFillColor(rgb(1, 1, 1));
    c.fillRect({7, 4, 2, 8});
  });
}

// A 12 x 12 frame with 4-point caps: dark corners, a lighter middle.
ImagePtr frame() {
  // The context is not declared opaque, but the first fill covers it whole with an opaque colour.
  // The picture therefore has a possible alpha channel and yet opaque pixels throughout, which the
  // copying test asserts before using it.
  return GraphicsContext::imageWithDrawing({12, 12}, false, 1, [](GraphicsContext& c) {
    c.setFillColor(rgb(0.9f, 0.9f, 0.6f));
    c.fillRect({0, 0, 12, 12});
    c.setFillColor(rgb(0.1f, 0.3f, 0.1f));
    // Four 4-point corners leave 12 - 4 - 4 = 4 points between them both ways, the part that
    // stretches when the caps are 4.
    for (Point p : {Point{0, 0}, Point{8, 0}, Point{0, 8}, Point{8, 8}}) c.fillRect({p, {4, 4}});
  });
}

// Both rectangles are added to one path, so a point in the inner one is enclosed twice. Its
// winding number is 2: not zero, hence filled by the non-zero rule, but even, hence left out by
// the even-odd rule.
Path ring(Rect outer, Rect inner) {
  Path p = Path::rect(outer);
  p.addRect(inner);
  return p;
}

// One golden scene. The bitmap measures size times scale, so changing either one calls for a new
// stored image.
struct Drawing {
  // Serves as the stored image's name and, with underscores for dashes, as the test's name. Two
  // names differing only in that character would collide, and googletest rejects duplicate
  // parameter names.
  const char* name;
  Size size;
  // Device pixels per point; the lambda draws in points whatever the scale.
  double scale;
  std::function<void(GraphicsContext&)> draw;
};

// The lambdas run when their test does, so the pictures some of them need are made then and not
// while this table is initialised.
const Drawing kDrawings[] = {
    {"fill-rules",
     {96, 48},
     1,
     [](GraphicsContext& c) {
       // The same ring, both squares wound the same way: non-zero fills the
       // hole, even-odd leaves it.
       c.setFillColor(rgb(0.8f, 0.2f, 0.2f));
       // The outer square spans 4 to 44 and the inner 14 to 34, leaving a band 10 points wide on
       // each side.
       c.addPath(ring({4, 4, 40, 40}, {14, 14, 20, 20}));
       c.fillPath(FillRule::NonZero);
       // The same ring moved 48 points to the right, so that the fill rule is the one thing that
       // differs between the halves.
       c.addPath(ring({52, 4, 40, 40}, {62, 14, 20, 20}));
       c.fillPath(FillRule::EvenOdd);
     }},
    {"dashed-strokes",
     {64, 64},
     2,
     [](GraphicsContext& c) {
       c.setStrokeColor(rgb(0.1f, 0.1f, 0.5f));
       c.setLineWidth(3);
       // Round caps add half the line width, 1.5 points, to both ends of a dash. The gap of 3 is
       // thus used up on straight stretches, 3 - 2 x 1.5 = 0, and neighbouring dashes just touch.
       const double dash[] = {6, 3};
       c.setLineDash(0, dash);
       c.setLineCap(LineCap::Round);
       c.setLineJoin(LineJoin::Round);
       c.moveToPoint({6, 56});
       c.addLineToPoint({20, 10});
       c.addLineToPoint({36, 50});
       c.addQuadCurveToPoint({58, 8}, {60, 50});
       c.strokePath();
       const double dots[] = {1, 4};
       // The phase of 2 starts the outline inside the first gap: the pattern is 5 long, the dash
       // takes the first 1, and 3 points of gap remain before the next dot. The round cap set
       // earlier is still in force and lengthens the dots.
       c.setLineDash(2, dots);
       c.setLineWidth(2);
       c.setStrokeColor(rgb(0.8f, 0.4f, 0));
       c.strokeEllipseInRect({10, 10, 44, 44});
     }},
    {"gradients",
     {96, 48},
     1,
     [](GraphicsContext& c) {
       // The first stop is translucent, so the blending of alpha between stops is part of the
       // picture, and the middle stop at 0.3 makes the two halves of the ramp unequal.
       Gradient g{{rgb(1, 1, 1, 0.2f), rgb(1, 0.5f, 0, 1), rgb(0, 0, 0.6f, 1)}, {0, 0.3, 1}};
       // The save and restore confine the square clip to the linear gradient; without them the
       // radial one, from x = 52 on, would be clipped away.
       c.saveGState();
       c.clipToRect({4, 4, 40, 40});
       c.drawLinearGradient(g, {4, 4}, {44, 44});
       c.restoreGState();
       c.saveGState();
       c.addEllipseInRect({52, 4, 40, 40});
       c.clip();
       // The end circle, centre (72, 24) and radius 20, is the very circle clipped to above. The
       // start circle is off centre by 6 points both ways, about 8.5 in distance, so with its
       // radius of 2 it still lies inside the end circle.
       c.drawRadialGradient(g, {66, 18}, 2, {72, 24}, 20, true);
       c.restoreGState();
     }},
    {"clipped-text",
     {96, 40},
     2,
     [](GraphicsContext& c) {
       c.setFillColor(rgb(0.95f, 0.95f, 0.9f));
       // Filled before the clip is set, so the background reaches the corners while the text is
       // cut by the ellipse.
       c.fillRect({0, 0, 96, 40});
       c.addEllipseInRect({8, 2, 80, 36});
       c.clip();
       TextAttributes bold{Font::boldSystemFont(20), rgb(0.1f, 0.2f, 0.5f)};
       // The result is dereferenced at once, so this name has to resolve to a font wherever the
       // test runs.
       TextAttributes mono{*Font::fontWithName("Menlo", 12), rgb(0.6f, 0, 0)};
       AttributedString text("Fjell ", bold);
       // Two fonts of different size share one line, so the picture also depends on how their
       // baselines are aligned.
       text.append("42 km", mono);
       c.drawText(TextLayout(text), {4, 8});
     }},
    {"shadowed-shape",
     {64, 64},
     2,
     [](GraphicsContext& c) {
       // The shadow stays in the state until replaced, so the filled shape below gets it without
       // further calls.
       c.setShadowWithColor({3, 4}, 4, rgb(0, 0, 0, 0.5f));
       c.setFillColor(rgb(0.3f, 0.7f, 0.3f));
       c.addPath(Path::roundedRect({10, 10, 36, 30}, 8));
       c.fillPath();
       // Replaces the first shadow. With no offset, the blur of 5 spreads evenly round the stroked
       // rectangle instead of falling to one side.
       c.setShadow({0, 0}, 5);
       c.setStrokeColor(rgb(1, 1, 1));
       c.setLineWidth(2);
       c.strokeRect({14, 46, 36, 12});
     }},
    {"tinted-image",
     {64, 32},
     2,
     [](GraphicsContext& c) {
       // Made at the drawing's own scale of 2, so 16 points are 32 pixels in both picture and
       // target, and no resampling enters the result.
       ImagePtr icon = disc(2);
       // Three ways the map tints a mask: the image call, source-in over the
       // drawn image, and the image as a clip mask filled with the colour.
       icon->imageTintedWithColor(rgb(0.9f, 0.1f, 0.1f))->drawInRect({0, 8, 16, 16});
       c.saveGState();
       // Source-in keeps the colour where the destination already has alpha. The layer makes that
       // destination the icon alone; drawn straight on the context, anything already there would
       // count as part of the mask.
       c.beginTransparencyLayer();
       c.drawImage(*icon, {24, 8, 16, 16});
       c.setBlendMode(BlendMode::SourceIn);
       c.setFillColor(rgb(0.1f, 0.6f, 0.1f));
       c.fillRect({24, 8, 16, 16});
       c.endTransparencyLayer();
       // Restores the blend mode too; the mask fill that follows relies on normal blending.
       c.restoreGState();
       c.saveGState();
       c.clipToMask({48, 8, 16, 16}, icon);
       c.setFillColor(rgb(0.1f, 0.1f, 0.8f));
       // The fill starts 8 points left of the mask and runs the full height, so colour escaping
       // the mask would show.
       c.fillRect({40, 0, 24, 32});
       c.restoreGState();
     }},
    {"stretched-image",
     {80, 40},
     1,
     [](GraphicsContext& c) {
       // Caps of 4 keep the corners at 4 x 4 points. Drawn 60 x 20, the middle grows from 4 x 4 to
       // 52 x 12.
       ImagePtr caps = frame()->stretchableImage(EdgeInsets{4, 4, 4, 4});
       c.drawImage(*caps, {2, 2, 60, 20});
       // Here the width stays at the picture's own 12 points and the height alone grows, to 36.
       c.drawImage(*frame()->stretchableImage(4, 4), {66, 2, 12, 36});
       c.drawImage(*frame(), {2, 26, 36, 12});  // plain: stretched as a whole
     }},
    {"pattern-alpha-layers",
     {64, 64},
     1,
     [](GraphicsContext& c) {
       // Tiles of 12 points do not divide the band of 64 x 20 evenly, so cut tiles belong to the
       // picture: 5 x 12 = 60 leaves 4 points across.
       c.setFillColor(Color::withPatternImage(frame()));
       c.fillRect({0, 0, 64, 20});
       // Overlapping discs at half alpha: each on its own, then as one layer.
       c.setFillColor(rgb(0, 0, 1));
       // Discs drawn singly blend twice where they overlap, giving 1 - 0.5 x 0.5 = 0.75 alpha. In
       // the layer they merge first and the half alpha applies once, so their overlap is no darker
       // than the rest.
       c.setAlpha(0.5);
       c.fillEllipseInRect({2, 24, 20, 20});
       c.fillEllipseInRect({12, 24, 20, 20});
       c.beginTransparencyLayer();
       c.fillEllipseInRect({34, 24, 20, 20});
       c.fillEllipseInRect({44, 24, 20, 20});
       c.endTransparencyLayer();
       // No state was saved above, so the alpha has to be set back by hand or the band would come
       // out half transparent.
       c.setAlpha(1);
       // A label box cleared out of a filled band, as the grid source does.
       c.setFillColor(rgb(0.2f, 0.2f, 0.2f));
       c.fillRect({0, 48, 64, 16});
       c.setFillColor(Color::clear());
       // Takes no context: it draws into the current one, so this line works because
       // imageWithDrawing makes its context current while the lambda runs. The next line clears
       // through the context itself.
       rectFill({8, 52, 20, 8});
       c.clearRect({40, 52, 16, 8});
     }},
};

class GoldenDrawing : public ::testing::TestWithParam<Drawing> {};

}  // namespace

// Runs once for every entry in kDrawings. The picture is transparent where the lambda drew
// nothing, as the context is not made opaque.
TEST_P(GoldenDrawing, MatchesGolden) {
  const Drawing& d = GetParam();
  ImagePtr image = GraphicsContext::imageWithDrawing(d.size, false, d.scale, d.draw);
  // Must come first and must be an ASSERT: it ends the test before a null picture is dereferenced
  // below.
  ASSERT_TRUE(image);
  // Sizes and scales in the table are whole numbers, so the product needs no rounding: 96 points
  // at scale 2 must give 192 pixels.
  EXPECT_EQ(image->pixelWidth(), d.size.width * d.scale);
  EXPECT_TRUE(testsupport::matchesGolden(*image, golden(d.name), {2, 4}));
}

INSTANTIATE_TEST_SUITE_P(Graphics, GoldenDrawing, ::testing::ValuesIn(kDrawings), [](const auto& info) {
  // Googletest accepts letters, digits and underscores in parameter names, so "fill-rules" becomes
  // "fill_rules". The change is made on a copy, leaving the dashed name for finding the image.
  std::string n = info.param.name;
  for (char& ch : n)
    if (ch == '-') ch = '_';
  return n;
});

// Sizes and scales that are zero, negative or not finite must give a null context. So must sizes
// that are too large: 40000 x 1 has few pixels in total and has to be refused for its length
// alone.
TEST(GraphicsContext, RefusesBitmapsThatCannotBeDrawn) {
  struct Case {
    Size size;
    double scale;
  } cases[] = {{{0, 10}, 1},    {{10, -1}, 1},         {{NAN, 10}, 1},  {{10, 10}, 0},
               {{10, 10}, NAN}, {{100000, 100000}, 1}, {{40000, 1}, 1}, {{10, 10}, INFINITY}};
  for (const Case& c : cases)
    EXPECT_FALSE(GraphicsContext::createBitmap(c.size, c.scale)) << c.size.width << "x" << c.size.height;
  // Part pixels round up so that nothing of the requested area is lost: 10.2 x 2 = 20.4 gives 21,
  // while 3 x 2 = 6 is exact.
  auto ok = GraphicsContext::createBitmap({10.2, 3}, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pixelWidth(), 21);
  EXPECT_EQ(ok->pixelHeight(), 6);
}

// Feeds one context a run of unusable values, then draws normally on it. Keeping the same context
// matters: a library error or leftover state from an early call would show in the pixel checks
// further down.
TEST(GraphicsContext, BadInputDrawsNothingAndSpoilsNothing) {
  auto c = GraphicsContext::createBitmap({20, 20}, 1);
  ASSERT_TRUE(c);
  c->restoreGState();         // without a save
  c->endTransparencyLayer();  // without a begin
  // Stays the fill colour to the end, which is why the surviving square is expected to be red.
  c->setFillColor(rgb(1, 0, 0));
  c->fillRect({NAN, 0, 5, 5});
  c->fillRect(Rect::null());
  c->moveToPoint({INFINITY, 1});
  c->addLineToPoint({NAN, NAN});
  // Fills the path of non-finite points and so ends it; nothing of it may join the drawing done
  // later.
  c->fillPath();
  const double badDash[] = {-1, 2};
  // Set outside a save, so this dash is still in the state for the blue stroke at the end. The
  // width is replaced there, the dash is not.
  c->setLineDash(0, badDash);
  c->setLineWidth(NAN);
  c->drawRadialGradient({{rgb(0, 0, 0)}, {}}, {5, 5}, -3, {5, 5}, 2);
  c->drawLinearGradient({}, {0, 0}, {1, 1});
  // Also stays in force: the red square further down is drawn with this shadow set and has to come
  // out plain.
  c->setShadowWithColor({NAN, 1}, 3, rgb(0, 0, 0));
  c->drawText(TextLayout(AttributedString("x", {Font::systemFont(NAN), rgb(0, 0, 0)})), {2, 2});
  c->saveGState();
  c->scaleCTM(0, 0);  // singular: nothing draws until restored
  c->fillRect({0, 0, 20, 20});
  // A matrix scaled by zero has no inverse, so the clip cannot be expressed in user space and the
  // answer is the null rectangle.
  EXPECT_TRUE(c->clipBoundingBox().isNull());
  c->restoreGState();
  c->saveGState();
  // Unlike the zero scale above, values that are not finite leave the matrix as it was, so the 4 x
  // 4 square lands at the origin and covers pixel (2, 2).
  c->scaleCTM(NAN, 1);  // ignored
  c->rotateCTM(INFINITY);
  c->fillRect({0, 0, 4, 4});
  c->restoreGState();
  EXPECT_EQ(c->makeImage()->pixelAt(2, 2), (Image::Pixel{255, 0, 0, 255})) << "the ignored transforms drew normally";
  // This pixel lies inside the 20 x 20 fill tried under the singular matrix, so it would be red
  // had that fill drawn.
  EXPECT_EQ(c->makeImage()->pixelAt(10, 10), (Image::Pixel{0, 0, 0, 0}));
  // Later drawing still works, with the dashed stroke drawn solid.
  c->setStrokeColor(rgb(0, 0, 1));
  // Width 2 about y = 15 covers 14 to 16, so row 15 is covered in full and its colour can be
  // compared exactly.
  c->setLineWidth(2);
  c->strokeLineSegments(std::vector<Point>{{0, 15}, {20, 15}});
  EXPECT_EQ(c->makeImage()->pixelAt(10, 15), (Image::Pixel{0, 0, 255, 255}));
}

TEST(GraphicsContext, ClipBoundingBoxInUserSpace) {
  auto c = GraphicsContext::createBitmap({100, 50}, 2);
  ASSERT_TRUE(c);
  // In points: the bitmap is 200 x 100 pixels, but the scale given at creation does not show in
  // user space.
  EXPECT_EQ(c->clipBoundingBox(), Rect(0, 0, 100, 50));
  c->translateCTM(10, 5);
  c->clipToRect({0, 0, 30, 20});
  // The clip was set after the translation, so it reads back at the origin it was given in, not at
  // (10, 5).
  EXPECT_EQ(c->clipBoundingBox(), Rect(0, 0, 30, 20));
  c->scaleCTM(2, 2);
  // The clip stays where it is on the bitmap; doubling the unit halves the numbers, 30 / 2 = 15
  // and 20 / 2 = 10.
  EXPECT_EQ(c->clipBoundingBox(), Rect(0, 0, 15, 10));
}

TEST(GraphicsContext, ClipAskedAfterEachChangeIsTheNewOne) {
  // The clip's box and rectangles are remembered until the clip changes:
  // whichever way it changes, asking again (for its box, or by copying a
  // picture through it) must give the new clip, as a context never asked
  // before gives it.
  const ImagePtr solid = GraphicsContext::imageWithDrawing({40, 30}, true, 1, [](GraphicsContext& c) {
    // Opaque and as large as the contexts below, so drawing it at the origin paints exactly what
    // the clip lets through.
    c.setFillColor(rgb(0.3f, 0.5f, 0.7f));
    c.fillRect({0, 0, 40, 30});
  });
  // Nothing is drawn, yet an opaque context starts with full alpha, so as a mask this lets
  // everything through and its clip equals the rectangle.
  const ImagePtr opaqueMask = GraphicsContext::imageWithDrawing({4, 4}, true, 1, [](GraphicsContext&) {});
  using Step = std::function<void(GraphicsContext&)>;
  const Step nothing = [](GraphicsContext&) {};
  const struct {
    const char* name;
    Step setUp;   // after the first clip, before the first ask
    Step change;  // between the two asks
    Rect box;     // the clip's box after it
  } cases[] = {
      {"clip to a rectangle",
       nothing,
       [](GraphicsContext& c) {
         // The first clip spans x 2 to 38. This one would reach 50, is cut at 38, and so leaves 28
         // of its 40 points.
         c.clipToRect({10, 5, 40, 10});
       },
       {10, 5, 28, 10}},
      {"clip to a path",
       nothing,
       [](GraphicsContext& c) {
         c.addRect({4, 6, 8, 8});
         c.clip();
       },
       {4, 6, 8, 8}},
      {"clip to a mask",
       nothing,
       [&](GraphicsContext& c) {
         c.clipToMask({6, 4, 12, 10}, opaqueMask);
       },
       {6, 4, 12, 10}},
      {"clip out an edge",
       nothing,
       [](GraphicsContext& c) {
         // Removes the rows above 10 from a clip spanning y 2 to 28, leaving 18 rows. Device
         // pixels and points agree here because the scale is 1.
         const GraphicsContext::DeviceRect top[] = {{0, 0, 40, 10}};
         c.clipOutDeviceRects(top);
       },
       {2, 10, 36, 18}},
      {"restore",
       [](GraphicsContext& c) {
         c.saveGState();
         // Smaller than the clip outside the save, so a box remembered from here would be too
         // small after the restore.
         c.clipToRect({5, 5, 5, 5});
       },
       [](GraphicsContext& c) { c.restoreGState(); },
       {2, 2, 36, 26}},
      {"restore past a level restored before",
       [](GraphicsContext& c) {
         // The inner level is gone before the outer one is clipped again. The restore under test
         // must come back to the clip before both saves, not to something remembered for the inner
         // level.
         c.saveGState();
         c.saveGState();
         c.clipToRect({5, 5, 5, 5});
         c.restoreGState();
         c.clipToRect({4, 4, 6, 6});
       },
       [](GraphicsContext& c) { c.restoreGState(); },
       {2, 2, 36, 26}},
      {"restore a level saved after a clip",
       [](GraphicsContext& c) {
         c.saveGState();
         // This clip is made between the two saves, so one restore has to return here and not to
         // the first clip.
         c.clipToRect({5, 5, 20, 20});
         c.saveGState();
         c.clipToRect({6, 6, 3, 3});
       },
       [](GraphicsContext& c) { c.restoreGState(); },
       {5, 5, 20, 20}},
      {"begin a layer with an extent",
       nothing,
       [](GraphicsContext& c) {
         // Rounded outwards to whole pixels: x 10.5 to 15.5 becomes 10 to 16, and y 10 to 14.5
         // becomes 10 to 15.
         c.beginTransparencyLayer({10.5, 10, 5, 4.5});
       },
       {10, 10, 6, 5}},
      {"begin a shadowed layer",
       nothing,
       [](GraphicsContext& c) {
         // Shapes outside the clip can cast a shadow into it, so the layer's box grows against the
         // offset, with one pixel more on all sides. Left is 2 - 6 - 1 = -5 and right 38 + 1 = 39,
         // hence 44 wide; top is 2 - 3 - 1 = -2 and bottom 28 + 1 = 29, hence 31 high.
         c.setShadowWithColor({6, 3}, 0, rgb(0, 0, 0));
         c.beginTransparencyLayer();
       },
       {-5, -2, 44, 31}},
      {"end a layer",
       [](GraphicsContext& c) {
         c.beginTransparencyLayer();
         // Set inside the layer, so it ends with the layer although no state was saved by hand.
         c.clipToRect({5, 5, 5, 5});
       },
       [](GraphicsContext& c) { c.endTransparencyLayer(); },
       {2, 2, 36, 26}},
      {"end a layer with saves left open",
       [](GraphicsContext& c) {
         c.beginTransparencyLayer();
         // Neither save is restored: ending the layer has to drop both along with the clip made on
         // top of them.
         c.saveGState();
         c.saveGState();
         c.clipToRect({5, 5, 5, 5});
       },
       [](GraphicsContext& c) { c.endTransparencyLayer(); },
       {2, 2, 36, 26}},
      {"end a shadowed layer",
       [](GraphicsContext& c) {
         c.setShadowWithColor({6, 3}, 0, rgb(0, 0, 0));
         c.beginTransparencyLayer();
         c.clipToRect({5, 5, 5, 5});
       },
       [](GraphicsContext& c) { c.endTransparencyLayer(); },
       {2, 2, 36, 26}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the case on a new context. With askedBefore set, the box and the clip's rectangles
    // are both asked for between setUp and change; the other run skips that and serves as the
    // reference. The pointer is written in the first kind of run alone, so null will do for the
    // second.
    auto run = [&](bool askedBefore, Rect* before) {
      auto context = GraphicsContext::createBitmap({40, 30}, 1);
      context->saveGState();
      // Smaller than the bitmap on all sides, so a restore that went one level too far would
      // report 40 x 30 and be noticed.
      context->clipToRect({2, 2, 36, 26});
      c.setUp(*context);
      if (askedBefore) {
        *before = context->clipBoundingBox();
        context->drawImage(*solid, {-60, -60, 40, 30});  // copied through the clip: nothing in sight
      }
      c.change(*context);
      const Rect after = context->clipBoundingBox();
      context->drawImage(*solid, {0, 0, 40, 30});
      context->endTransparencyLayer();  // none left open, or the one begun
      return std::pair{after, context->makeImage()};
    };
    Rect before;
    const auto [asked, askedPixels] = run(true, &before);
    const auto [fresh, freshPixels] = run(false, nullptr);
    // Were the two boxes equal, an outdated answer would pass the next check by luck.
    EXPECT_NE(before, fresh) << "the change must change the clip";
    EXPECT_EQ(asked, fresh);
    EXPECT_EQ(fresh, c.box);
    // Compares what was drawn as well as the box, since the rectangles used for copying could be
    // out of date while the box is right.
    const auto difference = testsupport::compareImages(*askedPixels, *freshPixels, 0);
    EXPECT_EQ(difference.differingPixels, 0u);
  }
}

TEST(GraphicsContext, ClipsAndClearsKeepTheAntialiasingOfTheirLevel) {
  // A level drawn without antialiasing and restored leaves the level below
  // clipping and clearing as before it: smooth edges, as on a context where
  // nothing was drawn in between.
  const struct {
    const char* name;
    std::function<void(GraphicsContext&)> after;
  } cases[] = {
      {"clip to a path",
       [](GraphicsContext& c) {
         // The edges cross pixels in part, so drawing them with antialiasing left off would change
         // pixels along the outline.
         c.addEllipseInRect({3.3, 2.6, 30, 21});
         c.clip();
         c.fillRect({0, 0, 40, 30});
       }},
      {"clip to a rectangle off whole pixels",
       [](GraphicsContext& c) {
         // At scale 2 the left edge falls at 6.6 and the top at 5.2 pixels, so edge pixels are
         // partly covered and a hard-edged clip would differ.
         c.clipToRect({3.3, 2.6, 30.4, 21.2});
         c.fillRect({0, 0, 40, 30});
       }},
      {"clear a rectangle off whole pixels",
       [](GraphicsContext& c) {
         c.clearRect({3.3, 2.6, 30.4, 21.2});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs do the same visible work; the flag adds a nested level that turns antialiasing off
    // and is restored before the tested step.
    auto run = [&](bool jaggedLevelBefore) {
      auto context = GraphicsContext::createBitmap({40, 30}, 2);
      context->setFillColor(rgb(0.2f, 0.3f, 0.9f));
      // Gives the clipped fill and the clear a background to blend with, so that partly covered
      // edges are visible.
      context->fillRect({0, 0, 40, 30});
      context->setFillColor(rgb(0.8f, 0.2f, 0.1f));
      context->saveGState();
      if (jaggedLevelBefore) {
        context->saveGState();
        context->setShouldAntialias(false);
        // The level has to draw something with antialiasing off, not just set it. The rectangle
        // ends at -10.5 both ways, so no pixel of the bitmap is touched.
        context->fillRect({-20.5, -20.5, 10, 10});  // out of sight
        context->restoreGState();
      }
      c.after(*context);
      context->restoreGState();
      return context->makeImage();
    };
    const auto difference = testsupport::compareImages(*run(true), *run(false), 0);
    EXPECT_EQ(difference.differingPixels, 0u);
  }
}

TEST(GraphicsContext, OpaqueContextsHaveNoAlpha) {
  auto c = GraphicsContext::createBitmap({4, 4}, 1, true);
  ASSERT_TRUE(c);
  c->setFillColor(rgb(1, 1, 1, 0.5f));
  c->fillRect({0, 0, 2, 4});
  ImagePtr image = c->makeImage();
  EXPECT_TRUE(image->isOpaque());
  // Pixel (3, 0) lies outside the fill: an opaque context starts as opaque black, not as clear.
  EXPECT_EQ(image->pixelAt(3, 0), (Image::Pixel{0, 0, 0, 255}));
  Image::Pixel half = image->pixelAt(0, 0);
  EXPECT_EQ(half.alpha, 255);
  // Half white over black is 0.5 x 255 = 127.5; the margin of 1 allows rounding either way.
  EXPECT_NEAR(half.red, 128, 1);
}

TEST(GraphicsContext, CurrentContextStackPerThread) {
  EXPECT_FALSE(GraphicsContext::current());
  // Makes a context and puts it on this thread's stack; the matching end is near the bottom of the
  // test, after the nested cases.
  auto outer = GraphicsContext::beginImageContext({8, 8}, false, 1);
  ASSERT_TRUE(outer);
  // A begin that cannot make a context still pairs with its end.
  EXPECT_FALSE(GraphicsContext::beginImageContext({0, 8}, false, 1));
  // The failed begin has put an empty entry on top, hiding the outer context. That keeps a
  // caller's end from removing the context of someone further out.
  EXPECT_FALSE(GraphicsContext::current());
  EXPECT_FALSE(GraphicsContext::imageFromCurrentImageContext());
  GraphicsContext::endImageContext();
  EXPECT_EQ(GraphicsContext::current(), outer);
  // A pushed context is not an image context: ending leaves it.
  auto other = GraphicsContext::createBitmap({2, 2}, 1);
  GraphicsContext::push(other);
  // The top entry came from push, so this has no effect; pop is what removes it.
  GraphicsContext::endImageContext();
  EXPECT_EQ(GraphicsContext::current(), other);
  GraphicsContext::pop();
  // The outer image context is still open here, yet a new thread finds no current context, because
  // the stacks are kept per thread.
  std::thread([] { EXPECT_FALSE(GraphicsContext::current()); }).join();
  EXPECT_TRUE(GraphicsContext::imageFromCurrentImageContext());
  GraphicsContext::endImageContext();
  EXPECT_FALSE(GraphicsContext::current());
  GraphicsContext::pop();  // empty: nothing happens
  // Drawing into an image context ends it even when the drawing throws.
  EXPECT_THROW(
      GraphicsContext::imageWithDrawing({4, 4}, false, 1, [](GraphicsContext&) { throw std::runtime_error("stop"); }),
      std::runtime_error);
  // The exception passed through imageWithDrawing; an entry left behind would appear here as a
  // current context.
  EXPECT_FALSE(GraphicsContext::current());
}

// Points and path are both given in user space, so the translation and the scale of 2 must cancel
// out: (10, 10) is the middle of the square and (25, 10) lies 5 points beyond its right side.
TEST(GraphicsContext, PathHitTestsUseTheCurrentTransform) {
  auto c = GraphicsContext::createBitmap({50, 50}, 2);
  ASSERT_TRUE(c);
  c->translateCTM(10, 10);
  c->addRect({0, 0, 20, 20});
  EXPECT_TRUE(c->pathContainsPoint({10, 10}, PathDrawingMode::Fill));
  EXPECT_FALSE(c->pathContainsPoint({25, 10}, PathDrawingMode::Fill));
  EXPECT_FALSE(c->pathContainsPoint({10, 10}, PathDrawingMode::Stroke));
  // The point is 0.3 from the left edge, within half the line width, while the centre tested above
  // is 10 points from every edge.
  EXPECT_TRUE(c->pathContainsPoint({0.3, 10}, PathDrawingMode::Stroke));
  // Reported in user space, not at the translated and doubled place the path has on the bitmap.
  EXPECT_EQ(c->pathBoundingBox(), Rect(0, 0, 20, 20));
}

TEST(GraphicsContext, ShadowsDrawnAgainMatchTheirFirstDrawing) {
  // Blurred shapes are kept for shapes drawn again: another shape between
  // two drawings of the same one must not show through, whether the shape
  // is a path or a transparency layer.
  auto draw = [](Rect r, bool asLayer) {
    return GraphicsContext::imageWithDrawing({64, 48}, false, 2, [&](GraphicsContext& c) {
      c.setShadowWithColor({2, 3}, 6, rgb(0, 0, 0.4f, 0.6f));
      c.setFillColor(rgb(0.9f, 0.8f, 0.2f));
      // The shadow is already set, so the layer casts it as a whole when it ends, while the other
      // route shadows the ellipse directly.
      if (asLayer) c.beginTransparencyLayer();
      c.fillEllipseInRect(r);
      if (asLayer) c.endTransparencyLayer();
    });
  };
  for (bool asLayer : {false, true}) {
    ImagePtr first = draw({10, 8, 30, 20}, asLayer);
    // Shares the width, colour and shadow of the first and differs in position and height, so a
    // kept blur picked by too little of the shape would be reused wrongly.
    ImagePtr other = draw({12, 8, 30, 24}, asLayer);
    ImagePtr again = draw({10, 8, 30, 20}, asLayer);
    ASSERT_TRUE(first && other && again);
    // Shows that the shapes can be told apart; otherwise the next check would prove nothing.
    EXPECT_GT(testsupport::compareImages(*first, *other, 0).differingPixels, 0u);
    EXPECT_EQ(testsupport::compareImages(*first, *again, 0).differingPixels, 0u) << asLayer;
  }
  ImagePtr direct = draw({10, 8, 30, 20}, false), layer = draw({10, 8, 30, 20}, true);
  // With a single opaque shape in the layer, the shadow of the group and that of the shape are the
  // same, so both routes must agree exactly.
  EXPECT_EQ(testsupport::compareImages(*direct, *layer, 0).differingPixels, 0u);
}

TEST(GraphicsContext, ThreadsDrawTheSameImagesAndTextAtOnce) {
  // Tiles are drawn on several threads at once, sharing cached images and
  // the font machinery; each thread must get the same picture.
  ImagePtr shared = frame();
  // Contexts are made per call; what the threads share is the picture, its stretchable form being
  // requested by each of them, and whatever the library keeps for shadows and text.
  auto draw = [&] {
    return GraphicsContext::imageWithDrawing({48, 24}, false, 2, [&](GraphicsContext& c) {
      c.setShadow({1, 1}, 2);
      c.drawImage(*shared->stretchableImage(EdgeInsets{4, 4, 4, 4}), {0, 0, 48, 12});
      // Draws into the current context, so it also depends on the context stack being separate for
      // each thread.
      drawTextAtPoint("Tind 2469", {2, 12}, Font::boldSystemFont(9), rgb(0, 0, 0));
    });
  };
  ImagePtr expected = draw();
  // Sized before the threads start and not resized afterwards, so the references they hold stay
  // valid. A thread writes its own element alone, which needs no lock.
  std::vector<ImagePtr> results(6);
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto& result : results)
    threads.emplace_back([&] {
      // Repeats to make the threads overlap; a later picture replaces the earlier one, so the
      // fifth is the one compared.
      for (int i = 0; i < 5; ++i) result = draw();
    });
  // The joins must come before the comparison, as they make the finished writes visible to this
  // thread.
  for (auto& t : threads) t.join();
  for (const ImagePtr& result : results) {
    ASSERT_TRUE(result);
    EXPECT_EQ(testsupport::compareImages(*result, *expected, 0).differingPixels, 0u);
  }
}

TEST(GraphicsContext, PicturesOnWholePixelsDrawAsStretchedOnesDo) {
  // A picture placed pixel for pixel on whole device pixels is copied
  // straight; the same picture as a stretchable image (caps of nothing)
  // always takes the general path. Both must give the same pixels, whatever
  // the clip, state, target and scale, and what is drawn after must blend
  // with it.
  ImagePtr soft1 = disc(1), soft2 = disc(2), solid = frame();
  // The cases rely on one picture without any translucent pixel and one with some, so this is
  // checked before they run.
  ASSERT_TRUE(solid->hasOnlyOpaquePixels());
  ASSERT_FALSE(soft1->hasOnlyOpaquePixels());
  using SetUp = std::function<void(GraphicsContext&)>;
  // An empty function, tested before the call, for cases that need no set-up.
  const SetUp none;
  const SetUp wholeClip = [](GraphicsContext& c) { c.clipToRect({6, 0, 8, 16}); };
  const SetUp holes = [](GraphicsContext& c) {
    // A square hole and a column over the full height split the clip into several rectangles, so a
    // copy has to be done in pieces.
    const GraphicsContext::DeviceRect rects[] = {{4, 4, 3, 3}, {8, 0, 2, 40}};
    c.clipOutDeviceRects(rects);
  };
  const SetUp edgeCut = [](GraphicsContext& c) {
    c.clipToRect({1, 2, 30, 25});
    // Takes the rows above 9 and the columns from 20 on. Of the clip, x 1 to 20 and y 9 to 27
    // remain: still a single rectangle after two cuts.
    const GraphicsContext::DeviceRect rects[] = {{0, 0, 40, 9}, {20, 0, 20, 30}};
    c.clipOutDeviceRects(rects);
  };
  const SetUp flippedClip = [](GraphicsContext& c) {
    c.clipToRect({2, 0, 9, 30});
    // Maps y to 30 - y, so the clip from 4 to 23 lands on 7 to 26. Applying the same matrix again
    // undoes it, and the picture is drawn upright under a clip that was set upside down.
    const AffineTransform flip{1, 0, 0, -1, 0, 30};
    c.concatCTM(flip);
    c.clipToRect({6, 4, 8, 19});
    c.concatCTM(flip);
  };
  const SetUp roundCut = [](GraphicsContext& c) {
    c.addEllipseInRect({2, 4, 12, 12});
    c.clip();
    // Cuts a round clip further, which must not turn it into one made of whole rectangles.
    const GraphicsContext::DeviceRect rects[] = {{0, 0, 40, 6}};
    c.clipOutDeviceRects(rects);
  };
  // Used at scale 2, where 3.5 and 6.5 points are pixels 7 and 13: fractions in points, but whole
  // in pixels.
  const SetUp halfPointClip = [](GraphicsContext& c) { c.clipToRect({3.5, 6.5, 6, 5}); };
  // Used at scale 1, where these edges fall inside pixels and cover them in part.
  const SetUp partClip = [](GraphicsContext& c) { c.clipToRect({5.5, 6.25, 9, 7}); };
  const SetUp roundClip = [](GraphicsContext& c) {
    c.addEllipseInRect({2, 4, 12, 12});
    c.clip();
  };
  // A rectangle without area, so nothing at all may be drawn through it.
  const SetUp noClip = [](GraphicsContext& c) { c.clipToRect({20, 20, 0, 0}); };
  const SetUp halfAlpha = [](GraphicsContext& c) { c.setAlpha(0.5); };
  const SetUp multiply = [](GraphicsContext& c) { c.setBlendMode(BlendMode::Multiply); };
  const SetUp shadow = [](GraphicsContext& c) { c.setShadow({2, 2}, 2); };
  const SetUp aliased = [](GraphicsContext& c) { c.setShouldAntialias(false); };
  const struct {
    const char* name;
    const ImagePtr* picture;
    Point at;  // in points
    double scale;
    // Refers to one of the set-ups named above, which live as long as the table.
    const SetUp& setUp;
    bool opaqueTarget = false;
    bool onClear = false;  // drawn on a context nothing was drawn on yet
    bool inLayer = false;  // drawn in a transparency layer
    bool twice = false;    // drawn again elsewhere on the same context, over a fill
  } cases[] = {
      {"translucent, no clip", &soft1, {3, 5}, 1, none},
      {"translucent, on a clear context", &soft1, {3, 5}, 1, none, false, true},
      {"opaque, on a clear context", &solid, {3, 5}, 1, none, false, true},
      {"opaque picture", &solid, {7, 2}, 1, none},
      {"opaque target", &soft1, {3, 5}, 1, none, true},
      {"opaque picture, opaque target", &solid, {30, 20}, 1, none, true},
      {"over the top left edge", &soft1, {-6, -4}, 1, none},
      {"over the bottom right edge", &solid, {34, 24}, 1, none},
      {"whole-pixel clip", &soft1, {3, 5}, 1, wholeClip},
      {"clip with holes", &solid, {2, 2}, 1, holes},
      {"clip with an edge cut away", &soft1, {3, 5}, 1, edgeCut},
      {"whole-pixel clip, flipped", &solid, {3, 5}, 1, flippedClip},
      {"scale 2, clip on half points", &soft2, {3, 5}, 2, halfPointClip},
      {"clip off whole pixels", &soft1, {3, 5}, 1, partClip},
      {"round clip", &solid, {3, 5}, 1, roundClip},
      {"round clip with an edge cut away", &solid, {3, 5}, 1, roundCut},
      {"clipped away", &soft1, {3, 5}, 1, noClip},
      {"half alpha", &solid, {3, 5}, 1, halfAlpha},
      {"multiply", &soft1, {3, 5}, 1, multiply},
      {"shadow", &soft1, {3, 5}, 1, shadow},
      {"in a transparency layer", &soft1, {3, 5}, 1, none, false, false, true},
      {"scale 2, picture of scale 2", &soft2, {3, 5}, 2, none},
      {"scale 2, on half points", &soft2, {3.5, 5.5}, 2, none},
      {"scale 2, picture of scale 1", &soft1, {3, 5}, 2, none},
      {"off whole pixels", &soft1, {3.25, 5}, 1, none},
      {"off whole pixels both ways", &soft1, {3.3333333333333335, 5.5}, 1, none},
      {"off whole pixels, opaque picture, opaque target", &solid, {7.75, 2.5}, 1, none, true},
      {"off whole pixels, over the top left edge", &soft1, {-6.5, -4.25}, 1, none},
      {"off whole pixels, over the bottom right edge", &solid, {34.5, 24.5}, 1, none},
      {"off whole pixels, whole-pixel clip", &soft1, {3.5, 5.25}, 1, wholeClip},
      {"off whole pixels, clip with holes", &solid, {2.5, 2.5}, 1, holes},
      {"off whole pixels, translucent, clip with holes", &soft1, {2.5, 2.5}, 1, holes},
      {"off whole pixels, opaque picture, whole-pixel clip", &solid, {3.5, 5.25}, 1, wholeClip},
      {"off whole pixels, clip with an edge cut away", &soft1, {3.5, 5.25}, 1, edgeCut},
      {"off whole pixels, clip off whole pixels", &soft1, {3.5, 5.25}, 1, partClip},
      {"off whole pixels, without antialiasing", &soft1, {3.5, 5.25}, 1, aliased},
      {"off whole pixels, half alpha", &soft1, {3.5, 5.25}, 1, halfAlpha},
      {"off whole pixels, in a transparency layer", &soft1, {3.5, 5.25}, 1, none, false, false, true},
      {"off whole pixels, on a clear context", &soft1, {3.5, 5.25}, 1, none, false, true},
      {"scale 2, off whole pixels", &soft2, {3.25, 5.75}, 2, none},
      {"twice, translucent", &soft1, {3, 5}, 1, none, false, false, false, true},
      {"twice, opaque, clip with holes", &solid, {2, 2}, 1, holes, false, false, false, true},
      {"twice, scale 2", &soft2, {3, 5}, 2, none, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image& picture = **c.picture;
    // Draws the case by one of three routes: the stretchable picture as the reference, placement
    // by device pixel, or a plain drawImage. The first flag wins if both are set. Everything round
    // the picture is the same, so a difference in the result comes from the route.
    auto draw = [&](bool stretched, bool atDevicePixel) {
      auto context = GraphicsContext::createBitmap({40, 30}, c.scale, c.opaqueTarget);
      if (!c.onClear) {
        // A background of several colours and alphas.
        context->setFillColor(rgb(0.2f, 0.6f, 0.3f, 0.5f));
        context->fillRect({0, 0, 40, 30});
        context->setFillColor(rgb(0.9f, 0.1f, 0.4f));
        context->fillRect({0, 0, 12, 30});
      }
      context->saveGState();
      if (c.setUp) c.setUp(*context);
      if (c.inLayer) context->beginTransparencyLayer();
      // The device-pixel route multiplies by the scale, (3, 5) at scale 2 being pixel (6, 10), and
      // cuts off fractions. That is exact because the caller asks for this route for whole pixels
      // only, and the second placement adds whole points.
      auto drawAt = [&](Point at) {
        const Rect place{at, picture.size()};
        if (stretched)
          context->drawImage(*picture.stretchableImage(EdgeInsets{0, 0, 0, 0}), place);
        else if (atDevicePixel)
          context->drawImageAtDevicePixel(picture, static_cast<int>(at.x * c.scale), static_cast<int>(at.y * c.scale));
        else
          context->drawImage(picture, place);
      };
      drawAt(c.at);
      if (c.twice) {
        // Over what was copied and drawn over it since.
        context->setFillColor(rgb(0.8f, 0.7f, 0.1f, 0.6f));
        // Lies partly under the second placement, which starts 5 points right and 3 down, so a
        // copy reusing outdated pixels would differ.
        context->fillRect({c.at.x + 2, c.at.y + 1, 7, 5});
        drawAt({c.at.x + 5, c.at.y + 3});
      }
      if (c.inLayer) context->endTransparencyLayer();
      context->restoreGState();
      // What comes after blends with what the picture left.
      context->setFillColor(rgb(0.1f, 0.2f, 0.9f, 0.4f));
      // Blends over the picture after the restore; it would differ if a copy had left the right
      // pixels in view but the context in a wrong state.
      context->fillRect({4, 8, 30, 6});
      return context->makeImage();
    };
    const ImagePtr expected = draw(true, false);
    // Drawn a second time at the same place: one placed between device
    // pixels is then composited from what the first drawing drew.
    for (const char* drawing : {"first drawing", "second drawing"}) {
      const auto plain = testsupport::compareImages(*draw(false, false), *expected, 0);
      EXPECT_EQ(plain.differingPixels, 0u) << drawing << "; largest difference " << plain.largestChannelDifference;
    }
    // The device-pixel call takes integers and no size, so it is compared just where it can
    // express the same placement. At scale 2, 3.5 points is pixel 7 and qualifies, 3.25 is 6.5 and
    // does not; a picture of another scale would need resizing.
    if (c.at.x * c.scale == std::floor(c.at.x * c.scale) && c.at.y * c.scale == std::floor(c.at.y * c.scale) &&
        picture.scale() == c.scale) {
      const auto copied = testsupport::compareImages(*draw(false, true), *expected, 0);
      EXPECT_EQ(copied.differingPixels, 0u)
          << "at a device pixel; largest difference " << copied.largestChannelDifference;
    }
  }
  // Tiles copy the same pictures on several threads at once.
  auto tile = [&] {
    return GraphicsContext::imageWithDrawing({40, 30}, false, 1, [&](GraphicsContext& c) {
      c.drawImage(*soft1, {3, 5, 16, 16});
      c.drawImage(*solid, {20, 10, 12, 12});
    });
  };
  // Made on this thread before the others start, as the reference for theirs.
  const ImagePtr expected = tile();
  std::vector<ImagePtr> results(4);
  std::vector<std::thread> threads;
  threads.reserve(results.size());
  for (auto& result : results) threads.emplace_back([&] { result = tile(); });
  for (auto& t : threads) t.join();
  for (const ImagePtr& result : results)
    EXPECT_EQ(testsupport::compareImages(*result, *expected, 0).differingPixels, 0u);
}

TEST(GraphicsContext, RectanglesFillAndClipAsTheirPathsDo) {
  // fillRect and clipToRect must leave the pixels, the clip and the path
  // being built exactly as the rectangle's path filled or clipped to does,
  // whatever the transform, state, colour and rectangle.
  ImagePtr tile = frame();
  using SetUp = std::function<void(GraphicsContext&)>;
  const struct {
    const char* name;
    double scale;
    Rect clip, fill;
    SetUp setUp;
  } cases[] = {
      {"whole points", 1, {4, 3, 30, 20}, {6, 5, 10, 12}, nullptr},
      {"caret at scale 2", 2, {7, 0, 26, 30}, {21.37, 5.5, 2, 19}, nullptr},
      {"off whole pixels", 1, {3.3, 2.7, 25.1, 17.45}, {5.2, 4.9, 20.3, 0.6}, nullptr},
      {"negative sizes", 2, {34, 24, -28, -18}, {30, 20, -12.25, -9.5}, nullptr},
      {"empty rectangle", 1, {4, 3, 30, 20}, {8, 8, 0, 5}, nullptr},
      {"null rectangles", 1, Rect::null(), Rect::null(), nullptr},
      {"not finite", 1, {0, 0, INFINITY, 10}, {0, NAN, 4, 4}, nullptr},
      {"corners beyond doubles", 2, {0, 0, 1e308, 1e308}, {1, 1, 1e308, 4}, nullptr},
      {"rotated",
       1,
       {4, 3, 20, 14},
       {6, 5, 12, 9},
       [](GraphicsContext& c) {
         // Turned by 0.4 radians, the sides are no longer parallel to the pixel grid, so neither
         // call can treat the rectangle as whole rows and columns.
         c.translateCTM(20, 2);
         c.rotateCTM(0.4);
       }},
      {"scaled and flipped",
       1,
       {2, 1, 12, 10},
       {3, 2, 6.5, 5},
       [](GraphicsContext& c) {
         // Turns y upside down: a point at y lands at 30 - 2y, so the fill from 2 to 7 covers 26
         // down to 16, and its top and bottom change places.
         c.translateCTM(0, 30);
         c.scaleCTM(2.5, -2);
       }},
      {"half alpha", 2, {4, 3, 30, 20}, {6.5, 5, 10, 12}, [](GraphicsContext& c) { c.setAlpha(0.5); }},
      {"no alpha", 1, {4, 3, 30, 20}, {6, 5, 10, 12}, [](GraphicsContext& c) { c.setAlpha(0); }},
      {"not antialiased",
       2,
       {4.3, 3, 30, 20},
       {6.3, 5.7, 10, 12},
       [](GraphicsContext& c) { c.setShouldAntialias(false); }},
      {"multiply", 1, {4, 3, 30, 20}, {6, 5, 10, 12}, [](GraphicsContext& c) { c.setBlendMode(BlendMode::Multiply); }},
      {"source in",
       1,
       {4, 3, 30, 20},
       {6, 5.5, 10, 12},
       [](GraphicsContext& c) { c.setBlendMode(BlendMode::SourceIn); }},
      {"copy at half alpha",
       2,
       {4, 3, 30, 20},
       {6, 5, 10.5, 12},
       [](GraphicsContext& c) {
         // Copy replaces the background instead of blending, so the half alpha has to end up in
         // the pixels themselves.
         c.setBlendMode(BlendMode::Copy);
         c.setAlpha(0.5);
       }},
      {"shadow",
       2,
       {4, 3, 30, 20},
       {6, 5, 10.5, 12},
       [](GraphicsContext& c) {
         c.setShadow({2, 3}, 3);
       }},
      {"pattern colour at half alpha",
       2,
       {4, 3, 30, 20},
       {6.25, 5, 17, 12},
       [&](GraphicsContext& c) {
         c.setFillColor(Color::withPatternImage(tile));
         c.setAlpha(0.5);
       }},
      {"in a transparency layer",
       2,
       {4, 3, 30, 20},
       {6, 5.5, 10, 12},
       [](GraphicsContext& c) {
         c.setAlpha(0.7);
         // Left open on purpose: the shared drawing code ends it. In the other cases that end has
         // no layer to close and does nothing.
         c.beginTransparencyLayer();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Draws once by the rectangle calls and once by spelling out their paths, with the same state
    // before and after.
    auto draw = [&](bool asPaths) {
      auto context = GraphicsContext::createBitmap({40, 30}, c.scale, false);
      context->setFillColor(rgb(0.2f, 0.6f, 0.3f, 0.5f));
      context->fillRect({0, 0, 40, 30});
      context->saveGState();
      context->setFillColor(rgb(0.9f, 0.1f, 0.4f, 0.8f));
      if (c.setUp) c.setUp(*context);
      // A path being built survives both calls.
      context->moveToPoint({1, 28});
      context->addLineToPoint({38, 2});
      if (asPaths) {
        // The long route needs the path for itself, since beginPath clears it and clip and
        // fillPath use it up. The line under construction is therefore set aside and added back,
        // while the short route must leave it alone unaided.
        Path saved = context->path();
        context->beginPath();
        context->addRect(c.clip);
        context->clip();
        context->addRect(c.fill);
        context->fillPath();
        context->addPath(saved);
      } else {
        context->clipToRect(c.clip);
        context->fillRect(c.fill);
      }
      // Continues from (38, 2). Had a rectangle call disturbed the path, this segment would start
      // elsewhere or the first one would be missing from the stroke.
      context->addLineToPoint({38, 28});
      context->setStrokeColor(rgb(0.1f, 0.2f, 0.9f, 0.6f));
      context->setLineWidth(1.5);
      context->strokePath();
      context->endTransparencyLayer();
      context->restoreGState();
      return context->makeImage();
    };
    const ImagePtr expected = draw(true), drawn = draw(false);
    ASSERT_TRUE(expected && drawn);
    EXPECT_EQ(testsupport::compareImages(*drawn, *expected, 0).differingPixels, 0u);
  }
}

// A rectangle reaching millions of pixels beyond the bitmap (beyond the range
// the rasteriser's coordinates hold) clips, fills, strokes, clears and takes
// an image as the same rectangle cut a little beyond the bitmap does, with the
// fast paths and without.
TEST(GraphicsContext, RectanglesReachingMillionsOfPixelsAwayDrawAsTheirPartInView) {
  const Size size{40, 30};
  // A single colour, so stretching it over the huge rectangle or over the cut one gives the same
  // pixels in view.
  const ImagePtr solid = GraphicsContext::imageWithDrawing({2, 2}, true, 1, [](GraphicsContext& c) {
    c.setFillColor(rgb(0.9f, 0.5f, 0.1f));
    c.fillRect({0, 0, 2, 2});
  });
  // Fills the whole bitmap, whatever the transform.
  auto fillEverything = [](GraphicsContext& c) {
    c.saveGState();
    // Multiplying by the inverse leaves the identity, so the fill is in device pixels, and 1000
    // exceeds the largest bitmap here, 80 x 60.
    c.concatCTM(c.ctm().inverted());
    c.fillRect({0, 0, 1000, 1000});
    c.restoreGState();
  };
  using Operation = std::function<void(GraphicsContext&, const Rect&)>;
  const struct {
    const char* name;
    Operation draw;
  } operations[] = {
      {"clip to it",
       [&](GraphicsContext& c, const Rect& r) {
         c.clipToRect(r);
         // The clip has no pixels of its own; flooding the bitmap makes its shape visible.
         fillEverything(c);
       }},
      {"clip to it with round corners",
       [&](GraphicsContext& c, const Rect& r) {
         c.addPath(Path::roundedRect(r, 6));
         c.clip();
         fillEverything(c);
       }},
      {"fill", [](GraphicsContext& c, const Rect& r) { c.fillRect(r); }},
      {"fill at half alpha with a shadow",
       [](GraphicsContext& c, const Rect& r) {
         c.setAlpha(0.5);
         c.setShadow({2, 3}, 3);
         c.fillRect(r);
       }},
      {"stroke",
       [](GraphicsContext& c, const Rect& r) {
         c.setLineWidth(3);
         c.strokeRect(r);
       }},
      {"clear",
       [&](GraphicsContext& c, const Rect& r) {
         // Clearing an empty bitmap would show nothing, so it is covered first.
         fillEverything(c);
         c.clearRect(r);
       }},
      {"draw an image into it", [&](GraphicsContext& c, const Rect& r) { c.drawImage(*solid, r); }},
  };
  using Transform = std::function<void(GraphicsContext&)>;
  // The placements put an edge, a corner or just the inside in view. In the magnified one the
  // right edge is at -200 + 200.0003 = 0.0003 points, and times 65536 and the scale of 2 that is
  // about pixel 39.3, inside the 80 across.
  const struct {
    const char* name;
    double scale;
    Transform transform;
    Rect rect;
    // A slanting edge is found from other ends, within the rasteriser's
    // 1/256 of a pixel: its antialiasing may differ by a step or two.
    int tolerance = 0;
  } placements[] = {
      {"all around the bitmap", 1, nullptr, {-9e6, -9e6, 2.9e7, 2.9e7}},
      {"one edge in view", 2, nullptr, {-1.5e7, -1.5e7, 1.5e7 + 20.5, 3e7}},
      {"one corner in view", 1, nullptr, {5, 4, 1e12, 1e12}},
      {"magnified 65536 times, an edge between pixels",
       2,
       [](GraphicsContext& c) { c.scaleCTM(65536, 65536); },
       {-200, -200, 200.0003, 400}},
      {"turned, an edge across the view",
       2,
       [](GraphicsContext& c) {
         // Moves the origin to the middle of the 40 x 30 view, so the turned edge at x = 3 passes
         // close to the centre.
         c.translateCTM(20, 15);
         c.rotateCTM(0.5);
       },
       {-1e7, -1e7, 1e7 + 3, 2e7},
       4},
  };
  // The switch is static and outlasts this test, so the value found is kept for the last line to
  // put back.
  const bool fastPaths = GraphicsContext::usesFastPaths();
  for (const bool fast : {true, false}) {
    GraphicsContext::setUsesFastPaths(fast);
    for (const auto& p : placements) {
      for (const auto& o : operations) {
        SCOPED_TRACE(std::string(fast ? "fast, " : "plain, ") + p.name + ", " + o.name);
        auto draw = [&](bool cut) {
          auto context = GraphicsContext::createBitmap(size, p.scale, false);
          context->setFillColor(rgb(0.95f, 0.95f, 0.9f));
          context->fillRect({0, 0, 40, 30});
          context->setFillColor(rgb(0.2f, 0.4f, 0.8f));
          if (p.transform) p.transform(*context);
          Rect rect = p.rect;
          // Cut 64 pixels beyond the bitmap, where nothing of the cut shows.
          if (cut) {
            // In device pixels, brought back to user space by the inverse matrix. With the corner
            // placement at scale 1, the rectangle from (5, 4) is cut at 40 + 64 = 104 and 30 + 64
            // = 94: the real corner stays, and the new edges lie far enough out for strokes and
            // shadows at ordinary scales.
            const Rect near(-64, -64, context->pixelWidth() + 128, context->pixelHeight() + 128);
            rect = rect.intersection(context->ctm().inverted().apply(near));
          }
          o.draw(*context, rect);
          return context->makeImage();
        };
        const ImagePtr expected = draw(true);
        const ImagePtr drawn = draw(false);
        ASSERT_TRUE(expected && drawn);
        // Zero for upright placements, where the edges in view are the same in both drawings.
        const auto difference = testsupport::compareImages(*drawn, *expected, p.tolerance);
        EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
      }
    }
    // An image placed by device pixel millions of pixels away shows nowhere.
    auto context = GraphicsContext::createBitmap(size, 1, false);
    // Coordinates with 8 fraction bits in 32 bits repeat after 2 to the 24th pixels. Either
    // position, if it wrapped round, would come out as x = 5, in the middle of the view, so a
    // blank bitmap shows that it did not.
    for (const int x : {(1 << 24) + 5, -(1 << 24) + 5}) context->drawImageAtDevicePixel(*solid, x, 4);
    EXPECT_EQ(testsupport::compareImages(*context->makeImage(), *GraphicsContext::createBitmap(size, 1)->makeImage(), 0)
                  .differingPixels,
              0u);
  }
  GraphicsContext::setUsesFastPaths(fastPaths);
}
