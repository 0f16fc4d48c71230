#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <utility>

#include "LayerTestSupport.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/layers/Layer.h"
#include "platform/layers/ShapeLayer.h"
#include "platform/layers/Transaction.h"
#include "platform/layers/internal/LayerInternals.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;

namespace {

using layertest::golden;
using layertest::VirtualTime;

Color rgb(float r, float g, float b, float a = 1) { return Color{r, g, b, a}; }

LayerPtr box(Rect frame, const Color& background, const LayerPtr& parent) {
  auto l = std::make_shared<Layer>();
  l->setFrame(frame);
  l->setBackgroundColor(background);
  if (parent) parent->addSublayer(l);
  return l;
}

std::shared_ptr<Layer> canvas(Size size) {
  auto root = std::make_shared<Layer>();
  root->setBounds({0, 0, size.width, size.height});
  root->setBackgroundColor(rgb(1, 1, 1));
  return root;
}

// A 16 x 12 picture with a dark frame, a diagonal and a red corner, so that
// gravity, scale and orientation show.
ImagePtr picture(double scale) {
  return GraphicsContext::imageWithDrawing({16, 12}, false, scale, [](GraphicsContext& c) {
    c.setFillColor(rgb(0.9f, 0.85f, 0.5f));
    c.fillRect({0, 0, 16, 12});
    c.setStrokeColor(rgb(0.1f, 0.2f, 0.4f));
    c.setLineWidth(1);
    c.strokeRect({0.5, 0.5, 15, 11});
    c.moveToPoint({0, 12});
    c.addLineToPoint({16, 0});
    c.strokePath();
    c.setFillColor(rgb(0.8f, 0.1f, 0.1f));
    c.fillRect({0, 0, 4, 4});
  });
}

ImagePtr render(Layer& root, Size size, double scale) {
  auto context = GraphicsContext::createBitmap(size, scale);
  root.renderInContext(*context);
  return context->makeImage();
}

// One frame that keeps unchanged layers, after the ticker (a layer that
// changes in every frame, so that the whole tree is not kept) has changed:
// it shows what a snapshot shows.
void expectFrameAsSnapshot(Layer& root, Layer& ticker, Size size, double scale, const char* when) {
  SCOPED_TRACE(when);
  ticker.setHidden(!ticker.isHidden());
  Transaction::flush();
  RenderOptions frames{RenderOptions::Tiles::DrawInBackground};
  frames.keepsUnchangedLayers = true;
  auto context = GraphicsContext::createBitmap(size, scale);
  root.renderInContext(*context, frames);
  const auto difference = testsupport::compareImages(*context->makeImage(), *render(root, size, scale), 2);
  EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
}

struct Scene {
  const char* name;
  Size size;
  double scale;
  std::function<LayerPtr()> build;
};

const Scene kScenes[] = {
    {"z-order-and-transforms",
     {96, 64},
     1,
     [] {
       auto root = canvas({96, 64});
       auto red = box({8, 8, 30, 30}, rgb(0.85f, 0.2f, 0.2f), root);
       auto green = box({22, 18, 30, 30}, rgb(0.2f, 0.7f, 0.3f), root);
       auto blue = box({14, 26, 30, 30}, rgb(0.2f, 0.3f, 0.85f), root);
       red->setZPosition(2);  // above both, though added first
       blue->setZPosition(-1);
       // A turned parent carries its child; the child is scaled about its centre.
       auto turned = box({58, 10, 28, 28}, rgb(0.3f, 0.3f, 0.3f), root);
       turned->setAffineTransform(AffineTransform::rotation(std::numbers::pi / 6));
       auto inner = box({4, 4, 10, 10}, rgb(1, 0.8f, 0), turned);
       inner->setAffineTransform(AffineTransform::scale(1.5, 0.5));
       // Half opacity over two overlapping sublayers: one picture, no darker overlap.
       auto faded = std::make_shared<Layer>();
       faded->setFrame({56, 42, 36, 18});
       faded->setOpacity(0.5);
       root->addSublayer(faded);
       box({0, 0, 24, 18}, rgb(0.1f, 0.1f, 0.6f), faded);
       box({12, 0, 24, 18}, rgb(0.1f, 0.1f, 0.6f), faded);
       return root;
     }},
    {"masks-and-clips",
     {140, 48},
     2,
     [] {
       auto root = canvas({140, 48});
       // Contents masked by a round shape layer.
       auto photo = std::make_shared<Layer>();
       photo->setFrame({4, 4, 40, 40});
       photo->setContents(picture(1));
       auto disc = std::make_shared<ShapeLayer>();
       disc->setFrame({0, 0, 40, 40});
       disc->setPath(Path::ellipse({4, 4, 32, 32}));
       photo->setMask(disc);
       root->addSublayer(photo);
       // Rounded clipping of a sublayer that reaches out, with a border on top.
       auto rounded = box({50, 4, 40, 40}, rgb(0.85f, 0.9f, 1), root);
       rounded->setCornerRadius(10);
       rounded->setMasksToBounds(true);
       rounded->setBorderWidth(3);
       rounded->setBorderColor(rgb(0.2f, 0.3f, 0.6f));
       box({20, 20, 40, 40}, rgb(0.9f, 0.5f, 0.1f), rounded);
       // A half-transparent mask lets half through.
       auto veil = std::make_shared<Layer>();
       veil->setFrame({0, 0, 40, 20});
       veil->setBackgroundColor(rgb(0, 0, 0, 0.5f));
       auto masked = box({96, 14, 40, 20}, rgb(0.1f, 0.5f, 0.2f), root);
       masked->setMask(veil);
       return root;
     }},
    {"shadows",
     {96, 56},
     1,
     [] {
       auto root = canvas({96, 56});
       auto card = box({8, 8, 34, 26}, rgb(0.95f, 0.95f, 0.9f), root);
       card->setCornerRadius(6);
       card->setShadowOpacity(0.8f);
       card->setShadowOffset({3, 4});
       card->setShadowRadius(3);
       // The shadow of a layer with sublayers falls from all of them at once.
       auto group = std::make_shared<Layer>();
       group->setFrame({52, 6, 36, 36});
       group->setShadowOpacity(1);
       group->setShadowColor(rgb(0.6f, 0, 0));
       group->setShadowOffset({0, 5});
       group->setShadowRadius(2);
       root->addSublayer(group);
       box({0, 0, 20, 20}, rgb(0.2f, 0.6f, 0.9f), group);
       box({14, 14, 20, 20}, rgb(0.2f, 0.6f, 0.9f), group);
       // Masking to the bounds clips the shadow too.
       auto clipped = box({14, 40, 20, 12}, rgb(0.3f, 0.3f, 0.3f), root);
       clipped->setMasksToBounds(true);
       clipped->setShadowOpacity(1);
       clipped->setShadowOffset({4, 4});
       return root;
     }},
    {"shape-layers",
     {120, 64},
     1,
     [] {
       auto root = canvas({120, 64});
       // Dashed, round-capped stroke without fill.
       auto trail = std::make_shared<ShapeLayer>();
       Path p;
       p.moveTo({6, 56});
       p.lineTo({20, 10});
       p.curveTo({56, 50}, {30, 40}, {40, 0});
       trail->setPath(p);
       trail->setFillColor(std::nullopt);
       trail->setStrokeColor(rgb(0.7f, 0.1f, 0.1f));
       trail->setLineWidth(3);
       trail->setLineCap(LineCap::Round);
       trail->setLineDashPattern({6, 5});
       trail->setLineDashPhase(2);
       root->addSublayer(trail);
       // A polygon with a hole (even-odd) and an edge.
       auto ring = std::make_shared<ShapeLayer>();
       ring->setFrame({60, 4, 28, 28});
       Path r = Path::rect({0, 0, 28, 28});
       r.addEllipse({7, 7, 14, 14});
       ring->setPath(r);
       ring->setFillRule(FillRule::EvenOdd);
       ring->setFillColor(rgb(0, 0, 1, 0.3f));
       ring->setStrokeColor(rgb(0, 0, 0.6f));
       root->addSublayer(ring);
       // A pattern fill, and a stroke drawn to 60 % of its length.
       auto patterned = std::make_shared<ShapeLayer>();
       patterned->setFrame({92, 4, 24, 28});
       patterned->setPath(Path::roundedRect({0, 0, 24, 28}, 6));
       patterned->setFillColor(Color::withPatternImage(picture(2)));
       root->addSublayer(patterned);
       auto partial = std::make_shared<ShapeLayer>();
       partial->setPath(Path::ellipse({62, 38, 20, 20}));
       partial->setFillColor(std::nullopt);
       partial->setStrokeColor(rgb(0.1f, 0.5f, 0.1f));
       partial->setLineWidth(4);
       partial->setStrokeEnd(0.6);
       root->addSublayer(partial);
       // A circle 10^5 points wide whose edge crosses the picture.
       auto huge = std::make_shared<ShapeLayer>();
       huge->setPath(Path::ellipse({92 - 1e5, 36, 2e5, 2e5}));
       huge->setFillColor(rgb(0.4f, 0.2f, 0.6f, 0.5f));
       huge->setStrokeColor(rgb(0.2f, 0.1f, 0.3f));
       huge->setLineWidth(2);
       root->addSublayer(huge);
       return root;
     }},
    {"contents-gravity",
     {100, 40},
     2,
     [] {
       auto root = canvas({100, 40});
       const ContentsGravity gravities[] = {ContentsGravity::Resize, ContentsGravity::ResizeAspect,
                                            ContentsGravity::Center, ContentsGravity::BottomRight};
       double x = 2;
       for (auto g : gravities) {
         auto l = box({x, 4, 22, 32}, rgb(0.85f, 0.85f, 0.85f), root);
         l->setContents(picture(2));
         l->setContentsScale(2);  // the picture is 16 x 12 points
         l->setContentsGravity(g);
         l->setBorderWidth(1);
         l->setBorderColor(rgb(0.3f, 0.3f, 0.3f));
         x += 25;
       }
       return root;
     }},
};

class LayerRendering : public VirtualTime, public ::testing::WithParamInterface<Scene> {};

TEST_P(LayerRendering, TreesRenderAsTheirGoldens) {
  const Scene& scene = GetParam();
  auto root = scene.build();
  Transaction::flush();
  EXPECT_TRUE(testsupport::matchesGolden(*render(*root, scene.size, scene.scale), golden(scene.name)));
}

INSTANTIATE_TEST_SUITE_P(Scenes, LayerRendering, ::testing::ValuesIn(kScenes), [](const auto& info) {
  std::string n = info.param.name;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

class Rendering : public VirtualTime {};

TEST_F(Rendering, ASnapshotShowsAnimationsWhereTheyAreNow) {
  // Mid-way through its animations, a tree renders as the same tree with the
  // values shown then.
  auto moving = canvas({64, 32});
  auto dot = box({0, 8, 16, 16}, rgb(0.2f, 0.4f, 0.8f), moving);
  dot->setCornerRadius(0);
  auto slide = BasicAnimation::animationWithKeyPath("position.x");
  slide->setFromValue(8.0);
  slide->setToValue(48.0);
  slide->setDuration(2);
  auto round = BasicAnimation::animationWithKeyPath("cornerRadius");
  round->setToValue(8.0);
  round->setDuration(2);
  dot->addAnimation(slide, "slide");
  dot->addAnimation(round, "round");
  Transaction::flush();
  advance(1);

  auto still = canvas({64, 32});
  auto there = box({20, 8, 16, 16}, rgb(0.2f, 0.4f, 0.8f), still);
  there->setCornerRadius(4);
  auto difference = testsupport::compareImages(*render(*moving, {64, 32}, 1), *render(*still, {64, 32}, 1), 0);
  EXPECT_TRUE(difference.sameSize);
  EXPECT_EQ(difference.differingPixels, 0u);
}

TEST_F(Rendering, RasterizedLayersLookTheSameAndDrawAgainWhenTheirInsideChanges) {
  auto build = [](bool rasterize, LayerPtr& inner) {
    auto root = canvas({48, 48});
    auto group = box({4, 4, 40, 40}, rgb(0.9f, 0.9f, 0.7f), root);
    group->setShouldRasterize(rasterize);
    group->setRasterizationScale(2);
    group->setOpacity(0.8);
    inner = box({8, 8, 16, 16}, rgb(0.7f, 0.2f, 0.2f), group);
    return root;
  };
  LayerPtr rasterInner, plainInner;
  auto rasterized = build(true, rasterInner);
  auto plain = build(false, plainInner);
  auto same = [&] {
    auto d = testsupport::compareImages(*render(*rasterized, {48, 48}, 2), *render(*plain, {48, 48}, 2), 0);
    return d.sameSize && d.differingPixels == 0;
  };
  EXPECT_TRUE(same());
  rasterInner->setBackgroundColor(rgb(0.2f, 0.2f, 0.7f));
  plainInner->setBackgroundColor(rgb(0.2f, 0.2f, 0.7f));
  Transaction::flush();
  EXPECT_TRUE(same());
}

TEST_F(Rendering, DrawnContentsAreDisplayedBeforeTheyAreRendered) {
  struct Painter : LayerDelegate {
    int draws = 0;
    void drawLayer(Layer& layer, GraphicsContext& c) override {
      ++draws;
      c.setFillColor(rgb(0.1f, 0.6f, 0.3f));
      c.fillEllipseInRect(layer.bounds());
    }
  };
  auto painter = std::make_shared<Painter>();
  auto root = canvas({20, 20});
  auto drawn = box({2, 2, 16, 16}, Color::clear(), root);
  drawn->setDelegate(painter);
  drawn->setNeedsDisplay();
  // Not committed yet: the snapshot displays it first, once.
  auto first = render(*root, {20, 20}, 1);
  EXPECT_EQ(painter->draws, 1);
  auto centre = first->pixelAt(10, 10);
  EXPECT_NEAR(centre.red, 26, 1);
  EXPECT_NEAR(centre.green, 153, 1);
  EXPECT_NEAR(centre.blue, 77, 1);
  EXPECT_EQ(first->pixelAt(2, 2), (Image::Pixel{255, 255, 255, 255}));
  render(*root, {20, 20}, 1);
  Transaction::flush();
  EXPECT_EQ(painter->draws, 1);
  // Zero-size and hidden layers draw nothing of their own.
  auto nothing = box({0, 0, 0, 0}, rgb(0, 0, 0), root);
  nothing->setBorderWidth(5);
  auto hidden = box({0, 0, 20, 20}, rgb(0, 0, 0), root);
  hidden->setHidden(true);
  auto again = render(*root, {20, 20}, 1);
  EXPECT_EQ(testsupport::compareImages(*again, *first, 0).differingPixels, 0u);
}

// Layers out of sight (hidden, or below a hidden layer) are not drawn by a
// commit nor a snapshot; shown again, the next commit draws them, once.
TEST_F(Rendering, HiddenLayersAreDrawnOnlyOnceShown) {
  struct Counter : LayerDelegate {
    int draws = 0;
    void drawLayer(Layer& layer, GraphicsContext& c) override {
      ++draws;
      c.setFillColor(rgb(0.1f, 0.6f, 0.3f));
      c.fillRect(layer.bounds());
    }
  };
  auto root = canvas({20, 20});
  auto parent = box({0, 0, 20, 20}, Color::clear(), root);
  struct Case {
    const char* name;
    LayerPtr hide;  // the layer hidden and then shown
    LayerPtr drawn;
  };
  auto own = box({2, 2, 8, 8}, Color::clear(), root);
  auto below = box({10, 10, 8, 8}, Color::clear(), parent);
  for (const auto& c : {Case{"hidden itself", own, own}, Case{"below a hidden layer", parent, below}}) {
    SCOPED_TRACE(c.name);
    auto counter = std::make_shared<Counter>();
    c.drawn->setDelegate(counter);
    c.hide->setHidden(true);
    c.drawn->setNeedsDisplay();
    Transaction::flush();
    (void)render(*root, {20, 20}, 1);
    EXPECT_EQ(counter->draws, 0);
    EXPECT_EQ(c.drawn->contents(), nullptr);
    c.hide->setHidden(false);
    Transaction::flush();
    EXPECT_EQ(counter->draws, 1);
    EXPECT_NE(c.drawn->contents(), nullptr);
    (void)render(*root, {20, 20}, 1);
    EXPECT_EQ(counter->draws, 1);
  }
}

// Frames keep a bitmap of a picture that would be resampled where it lies
// (between whole pixels, scaled), and copy it while the picture stays the
// same; each frame shows exactly what a snapshot shows.
TEST_F(Rendering, FramesKeepResampledPicturesAndShowThemAsSnapshotsDo) {
  const struct {
    const char* name;
    double scale;         // of the device
    double pictureScale;  // of the picture's pixels
    Rect frame;
    ContentsGravity gravity;
    bool kept;
  } cases[] = {
      {"between pixels", 1, 1, {10.3, 5.7, 16, 12}, ContentsGravity::Resize, true},
      {"between pixels at scale 2", 2, 2, {10.25, 5.5, 16, 12}, ContentsGravity::Resize, true},
      {"on whole pixels at its own size", 1, 1, {10, 6, 16, 12}, ContentsGravity::Resize, false},
      {"on whole pixels at scale 2", 2, 2, {10.5, 6, 16, 12}, ContentsGravity::Resize, false},
      {"scaled into its bounds", 1, 1, {10, 6, 24, 18}, ContentsGravity::Resize, true},
      {"a picture of scale 1 at scale 2", 2, 1, {10, 6, 16, 12}, ContentsGravity::Resize, true},
      {"centred beyond small bounds", 1, 1, {20.5, 10, 8, 8}, ContentsGravity::Center, true},
  };
  const Size size{48, 32};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = canvas(size);
    auto shown = std::make_shared<Layer>();
    shown->setFrame(c.frame);
    shown->setContents(picture(c.pictureScale));
    shown->setContentsScale(c.pictureScale);
    shown->setContentsGravity(c.gravity);
    root->addSublayer(shown);
    // Something else changes in every frame, so the whole tree is not kept.
    auto ticker = box({0, 0, 4, 4}, rgb(0.5f, 0.5f, 0.5f), root);
    Transaction::flush();
    auto frameMatches = [&](const char* when) { expectFrameAsSnapshot(*root, *ticker, size, c.scale, when); };
    for (const char* when : {"first frame", "second frame", "third frame"}) frameMatches(when);
    EXPECT_EQ(layers_internal::LayerAccess::hasKeptBitmap(*shown), c.kept);
    // Whole device pixels on, the picture keeps its place between them.
    Transaction::begin();
    Transaction::setDisableActions(true);
    shown->setPosition({shown->position().x + 3, shown->position().y + 2});
    Transaction::commit();
    frameMatches("moved by whole pixels");
    EXPECT_EQ(layers_internal::LayerAccess::hasKeptBitmap(*shown), c.kept);
    // Another picture, faded and shadowed: the bitmap is made again.
    Transaction::begin();
    Transaction::setDisableActions(true);
    shown->setContents(GraphicsContext::imageWithDrawing({16, 12}, false, c.pictureScale, [](GraphicsContext& g) {
      g.setFillColor(rgb(0.1f, 0.5f, 0.2f));
      g.fillEllipseInRect({0, 0, 16, 12});
    }));
    shown->setOpacity(0.6);
    shown->setShadowOpacity(0.5);
    shown->setShadowRadius(1);
    Transaction::commit();
    for (const char* when : {"another picture", "and again", "once more"}) frameMatches(when);
    EXPECT_EQ(layers_internal::LayerAccess::hasKeptBitmap(*shown), c.kept);
  }
}

// A clear layer holding clear layers draws nothing, so frames keep no bitmap
// of it to copy every time; once one of them shows something, frames show it.
TEST_F(Rendering, FramesKeepNothingOfAClearBodyAndShowWhatAppearsInIt) {
  const Size size{48, 32};
  auto root = canvas(size);
  auto clear = box({4.5, 3, 40, 26}, Color::clear(), root);
  auto inner = box({2, 2, 20, 12}, Color::clear(), clear);
  auto ticker = box({0, 0, 4, 4}, rgb(0.5f, 0.5f, 0.5f), root);
  Transaction::flush();
  auto frameMatches = [&](const char* when) { expectFrameAsSnapshot(*root, *ticker, size, 1, when); };
  for (const char* when : {"first frame", "second frame", "third frame"}) frameMatches(when);
  EXPECT_FALSE(layers_internal::LayerAccess::hasKeptBitmap(*clear));

  Transaction::begin();
  Transaction::setDisableActions(true);
  inner->setBackgroundColor(rgb(0.2f, 0.4f, 0.8f));
  Transaction::commit();
  for (const char* when : {"shown", "shown again", "shown once more"}) frameMatches(when);
  EXPECT_TRUE(layers_internal::LayerAccess::hasKeptBitmap(*clear));
}

// A kept layer out of sight is not copied, but what it shows in sight (its
// shadow) still is, and it shows again once it is moved back into sight.
TEST_F(Rendering, FramesShowKeptLayersAtTheEdgeOfSightAsSnapshotsDo) {
  const struct {
    const char* name;
    Rect frame;   // of the kept layer, in the holder
    Rect holder;  // in the canvas
    bool holderClips;
    double shadowOffset;
  } cases[] = {
      {"far below the canvas", {4, 3000, 20, 10}, {0, 0, 48, 32}, false, 0},
      {"beside the canvas, its shadow reaching in", {-20, 8, 18, 10}, {0, 0, 48, 32}, false, 6},
      {"above the canvas, its shadow reaching in", {10, -12, 20, 10}, {0, 0, 48, 32}, false, 5},
      {"outside a clipping holder, inside the canvas", {2, 14, 20, 10}, {10, 4, 30, 12}, true, 0},
  };
  const Size size{48, 32};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = canvas(size);
    auto holder = box(c.holder, Color::clear(), root);
    holder->setMasksToBounds(c.holderClips);
    // Patterned: worth keeping.
    auto kept = box(c.frame, Color::withPatternImage(picture(1)), holder);
    if (c.shadowOffset != 0) {
      kept->setShadowOpacity(1);
      kept->setShadowRadius(1);
      kept->setShadowOffset({c.shadowOffset, c.shadowOffset});
    } else {
      // With something inside, it is not left out before its bitmap is
      // looked at.
      box({3, 2, 6, 5}, rgb(0.9f, 0.6f, 0.1f), kept);
    }
    // Something else in the holder changes in every frame, so that only the
    // layer itself is kept.
    auto ticker = box({0, 0, 4, 4}, rgb(0.5f, 0.5f, 0.5f), holder);
    Transaction::flush();
    auto frameMatches = [&](const char* when) { expectFrameAsSnapshot(*root, *ticker, size, 1, when); };
    for (const char* when : {"first frame", "second frame", "third frame"}) frameMatches(when);
    EXPECT_TRUE(layers_internal::LayerAccess::hasKeptBitmap(*kept));
    // Back in sight by whole pixels: copied where it shows.
    Transaction::begin();
    Transaction::setDisableActions(true);
    kept->setPosition({c.holder.width() / 2, c.holder.height() / 2});
    Transaction::commit();
    for (const char* when : {"moved into sight", "in sight again", "and kept"}) frameMatches(when);
    EXPECT_TRUE(layers_internal::LayerAccess::hasKeptBitmap(*kept));
  }
}

// A shadowed layer whose body lies partly or wholly out of sight casts the
// part of its shadow that falls into sight, drawn directly as when kept.
TEST_F(Rendering, FramesShowShadowsCastIntoSightByBodiesOutOfSightAsSnapshotsDo) {
  const struct {
    const char* name;
    Rect frame;  // of the shadowed layer, in the canvas
    Size offset;
  } cases[] = {
      {"left of the canvas, cast right", {-20, 8, 18, 10}, {6, 2}},
      {"right of the canvas, cast left", {50, 10, 18, 10}, {-6, -2}},
      {"above the canvas, cast down", {12, -12, 20, 10}, {2, 6}},
      {"below the canvas, cast up", {10, 34, 20, 10}, {-3, -6}},
      {"beyond a corner, cast in", {-20, -12, 18, 10}, {5, 5}},
      {"partly in sight", {-10, 6, 18, 10}, {5, 4}},
  };
  const Size size{48, 32};
  for (const auto& c : cases) {
    for (const bool withSublayer : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(withSublayer ? "with a sublayer" : "alone");
      auto root = canvas(size);
      auto holder = box({0, 0, size.width, size.height}, Color::clear(), root);
      // Patterned: worth keeping.
      auto shadowed = box(c.frame, Color::withPatternImage(picture(1)), holder);
      shadowed->setShadowOpacity(1);
      shadowed->setShadowRadius(1.5);
      shadowed->setShadowOffset(c.offset);
      if (withSublayer) box({3, 2, 6, 5}, rgb(0.9f, 0.6f, 0.1f), shadowed);
      // Something else changes in every frame, so that only the layer itself
      // is kept.
      auto ticker = box({22, 12, 4, 4}, rgb(0.5f, 0.5f, 0.5f), holder);
      Transaction::flush();
      for (const char* when : {"first frame", "second frame", "third frame"})
        expectFrameAsSnapshot(*root, *ticker, size, 1, when);
      EXPECT_TRUE(layers_internal::LayerAccess::hasKeptBitmap(*shadowed));
      // It shows what a larger canvas with all of the layer in sight shows
      // there, and its shadow does reach into sight.
      const ImagePtr shown = render(*root, size, 1);
      const double margin = 24;
      auto larger = GraphicsContext::createBitmap({size.width + 2 * margin, size.height + 2 * margin}, 1);
      larger->translateCTM(margin, margin);
      root->renderInContext(*larger);
      const ImagePtr inSight = larger->makeImage()->imageByCropping({margin, margin, size.width, size.height});
      const auto difference = testsupport::compareImages(*shown, *inSight, 2);
      EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
      EXPECT_GT(testsupport::compareImages(*shown, *render(*canvas(size), size, 1), 2).differingPixels, 0u);
    }
  }
}

}  // namespace

// A background under an opaque sublayer is left out of frames only where the
// sublayer fills every pixel of it that can show; anything showing, even
// part of a pixel at an edge, is still drawn.
TEST_F(Rendering, FramesLeaveOutOnlyBackgroundsThatCannotShow) {
  const struct {
    const char* name;
    Rect holder;  // in the canvas; clips when `clips`
    bool clips;
    Rect parent;  // in the holder
    Rect child;   // in the parent, opaque
    double radius;
    double scale;
  } cases[] = {
      {"covered exactly", {0, 0, 48, 32}, false, {4, 4, 30, 20}, {0, 0, 30, 20}, 0, 1},
      {"covered by a larger child", {0, 0, 48, 32}, false, {4, 4, 30, 20}, {-2, -2, 34, 24}, 0, 1},
      {"half a pixel left uncovered", {0, 0, 48, 32}, false, {4, 4, 30.5, 20}, {0, 0, 30, 20}, 0, 1},
      {"on half pixels, covered", {0, 0, 48, 32}, false, {4.5, 4.5, 30, 20}, {-0.5, -0.5, 31, 21}, 0, 1},
      {"on half pixels, half a pixel showing", {0, 0, 48, 32}, false, {4.5, 4.5, 30, 20}, {-0.5, -0.5, 30, 21}, 0, 1},
      {"one row left uncovered", {0, 0, 48, 32}, false, {4, 4, 30, 20}, {0, 0, 30, 19}, 0, 1},
      {"clipped to what the child covers", {0, 0, 20, 12}, true, {4, 4, 30, 20}, {0, 0, 16, 8}, 0, 1},
      {"clipped, a column showing", {0, 0, 21, 12}, true, {4, 4, 30, 20}, {0, 0, 16, 8}, 0, 1},
      {"rounded parent", {0, 0, 48, 32}, false, {4, 4, 30, 20}, {0, 0, 30, 20}, 6, 1},
      {"scale 2, half a point left", {0, 0, 48, 32}, false, {4, 4, 30.5, 20}, {0, 0, 30, 20}, 0, 2},
      {"scale 2, on half points", {0, 0, 48, 32}, false, {4.5, 4.5, 30, 20}, {0, 0, 30, 20}, 0, 2},
  };
  const Size size{48, 32};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = canvas(size);
    auto holder = box(c.holder, Color::clear(), root);
    holder->setMasksToBounds(c.clips);
    auto parent = box(c.parent, rgb(0.85f, 0.2f, 0.2f), holder);
    parent->setCornerRadius(c.radius);
    box(c.child, rgb(0.2f, 0.6f, 0.3f), parent);
    auto ticker = box({40, 26, 4, 4}, rgb(0.5f, 0.5f, 0.5f), root);
    Transaction::flush();
    for (const char* when : {"first frame", "second frame"}) expectFrameAsSnapshot(*root, *ticker, size, c.scale, when);
  }
}

// A picture copied pixel for pixel with nothing but opaque pixels fills what
// lies under it, which frames may leave out; anything else under a picture
// (around it, through it, at its edges) is still drawn.
TEST_F(Rendering, FramesLeaveOutOnlyWhatOpaquePicturesFill) {
  const auto translucent = GraphicsContext::imageWithDrawing({16, 12}, false, 1, [](GraphicsContext& c) {
    c.setFillColor(rgb(0.2f, 0.3f, 0.8f, 0.6f));
    c.fillRect({0, 0, 16, 12});
    c.setFillColor(rgb(0.8f, 0.1f, 0.1f));
    c.fillRect({0, 0, 4, 4});
  });
  const struct {
    const char* name;
    Rect frame;  // of the pictured layer, in the canvas
    ContentsGravity gravity;
    ImagePtr image;
    double scale;
  } cases[] = {
      {"pixel for pixel", {4, 4, 16, 12}, ContentsGravity::Resize, picture(1), 1},
      {"centred in larger bounds", {4, 4, 26, 20}, ContentsGravity::Center, picture(1), 1},
      {"in a corner of larger bounds", {3, 2, 30, 22}, ContentsGravity::BottomRight, picture(1), 1},
      {"on half pixels", {4.5, 4.5, 16, 12}, ContentsGravity::Resize, picture(1), 1},
      {"stretched", {4, 4, 21, 15}, ContentsGravity::Resize, picture(1), 1},
      {"translucent", {4, 4, 16, 12}, ContentsGravity::Resize, translucent, 1},
      {"scale 2, pixel for pixel", {4, 4, 16, 12}, ContentsGravity::Resize, picture(2), 2},
      {"scale 2, on half points", {4.5, 4.5, 16, 12}, ContentsGravity::Resize, picture(2), 2},
      {"scale 2, a picture of scale 1", {4, 4, 16, 12}, ContentsGravity::Resize, picture(1), 2},
  };
  const Size size{48, 32};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = canvas(size);
    auto parent = box({0, 0, size.width, size.height}, rgb(0.85f, 0.2f, 0.2f), root);
    box({2, 2, 36, 26}, rgb(0.2f, 0.6f, 0.3f), parent);
    auto pictured = box(c.frame, Color::clear(), parent);
    pictured->setContents(c.image);
    pictured->setContentsScale(c.image->scale());
    pictured->setContentsGravity(c.gravity);
    auto ticker = box({40, 26, 4, 4}, rgb(0.5f, 0.5f, 0.5f), root);
    Transaction::flush();
    for (const char* when : {"first frame", "second frame"}) expectFrameAsSnapshot(*root, *ticker, size, c.scale, when);
  }
}

// A layer displayed while a frame draws it may change what lies in it (a
// delegate that places its sublayers as it draws). What its sublayers cover
// is then found again for its own drawing, not taken from the walk that the
// layers above it made before the change: the frame shows what a snapshot of
// the changed tree shows, with nothing left out where a sublayer was.
TEST_F(Rendering, FramesFindCoversAgainForALayerThatChangesItsSublayersAsItDisplays) {
  struct Changer : LayerDelegate {
    ImagePtr picture;
    std::function<void()> change;
    bool displayLayer(Layer& layer) override {
      layer.setContents(picture);
      if (change) {
        Transaction::begin();
        Transaction::setDisableActions(true);
        std::exchange(change, nullptr)();
        Transaction::commit();
      }
      return true;
    }
  };
  const struct {
    const char* name;
    std::function<void(Layer& leaf)> change;
  } cases[] = {
      {"moved",
       [](Layer& l) {
         l.setPosition({14, 10});
       }},
      {"hidden", [](Layer& l) { l.setHidden(true); }},
      {"made translucent", [](Layer& l) { l.setOpacity(0.5); }},
      {"its background cleared", [](Layer& l) { l.setBackgroundColor(Color::clear()); }},
      {"taken out", [](Layer& l) { l.removeFromSuperlayer(); }},
  };
  const Size size{48, 32};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = canvas(size);
    // Levels above the drawn layer, whose walks go through it first.
    auto holder = box({0, 0, size.width, size.height}, Color::clear(), root);
    box({40, 26, 4, 4}, rgb(0.5f, 0.5f, 0.5f), holder);
    auto drawn = box({4, 4, 36, 24}, Color::clear(), holder);
    auto changer = std::make_shared<Changer>();
    changer->picture = picture(1);
    drawn->setDelegate(changer);
    drawn->setNeedsDisplay();
    // The change is made a level further down, below a layer that stays.
    auto inside = box({2, 3, 24, 16}, Color::clear(), drawn);
    auto leaf = box({0, 0, 12, 8}, rgb(0.2f, 0.6f, 0.3f), inside);
    box({18, 10, 4, 4}, rgb(0.9f, 0.6f, 0.1f), inside);
    Transaction::flush();
    ASSERT_TRUE(drawn->contents());

    // Displayed again in the frame itself, changing the leaf there.
    changer->change = [&] { c.change(*leaf); };
    drawn->setNeedsDisplay();
    RenderOptions frames{RenderOptions::Tiles::DrawInBackground};
    frames.keepsUnchangedLayers = true;
    auto context = GraphicsContext::createBitmap(size, 1);
    root->renderInContext(*context, frames);
    ASSERT_FALSE(changer->change) << "not displayed in the frame";
    const auto difference = testsupport::compareImages(*context->makeImage(), *render(*root, size, 1), 2);
    EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
  }
}

// A layer millions of points large (or shown so) draws what is in view as a
// layer only a little larger than the view does: its background, border,
// clip to bounds (square or rounded) and sublayers, in snapshots and frames.
TEST_F(Rendering, ALayerMillionsOfPointsLargeDrawsWhatIsInViewAsASmallOneDoes) {
  const Size size{80, 60};
  // The layer's right edge at x 50 and top edge at y 10, in view; its other
  // edges lie `far` points away, or 10 beyond the view for the small one.
  struct Built {
    std::shared_ptr<Layer> root, ticker;
  };
  const struct {
    const char* name;
    double scale;
    double cornerRadius;
    bool magnified;  // 160 points a side shown 93750 times as large, as a map at its closest zoom
  } cases[] = {
      {"clipping to its bounds", 1, 0, false}, {"at scale 2", 2, 0, false},
      {"with rounded corners", 2, 6, false},   {"magnified", 1, 0, true},
      {"magnified at scale 2", 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto build = [&](double far) {
      Built built{canvas(size), nullptr};
      auto large = box({50 - far, 10, far, far}, rgb(0.2f, 0.4f, 0.8f), built.root);
      large->setMasksToBounds(true);
      large->setCornerRadius(c.cornerRadius);
      if (c.magnified) {
        const double side = 160, magnification = far / side;
        large->setBounds({0, 0, side, side});
        large->setAffineTransform(AffineTransform::scale(magnification, magnification));
      } else {
        large->setBorderWidth(3);
        large->setBorderColor(rgb(0.9f, 0.2f, 0.1f));
        // One sublayer inside, one across the right edge, placed from the
        // layer's top right corner.
        box({far - 40, 10, 30, 30}, rgb(0.1f, 0.7f, 0.3f), large);
        box({far - 20, 25, 40, 10}, rgb(0.9f, 0.8f, 0.1f), large);
      }
      // Changes in every frame, so that frames draw the tree again.
      built.ticker = box({70, 50, 4, 4}, rgb(0.5f, 0.5f, 0.5f), built.root);
      Transaction::flush();
      return built;
    };
    const Built large = build(1.5e7), small = build(c.magnified ? 160 : 60);
    const ImagePtr expected = render(*small.root, size, c.scale);
    // The small one shows what is asked of the large one: the layer's
    // colour inside, white outside.
    ASSERT_EQ(expected->pixelAt(static_cast<int>(45 * c.scale), static_cast<int>(55 * c.scale)),
              (Image::Pixel{51, 102, 204, 255}));
    ASSERT_EQ(expected->pixelAt(static_cast<int>(55 * c.scale), static_cast<int>(55 * c.scale)),
              (Image::Pixel{255, 255, 255, 255}));
    const auto difference = testsupport::compareImages(*render(*large.root, size, c.scale), *expected, 0);
    EXPECT_EQ(difference.differingPixels, 0u) << "largest difference " << difference.largestChannelDifference;
    expectFrameAsSnapshot(*large.root, *large.ticker, size, c.scale, "a frame");
  }
}
