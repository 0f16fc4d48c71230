// The annotation pass on its own, over a camera on a plain view and a host
// that writes down what it is asked: annotations of no map all stand where
// the projected origin is, so moving the camera moves them in and out of view.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "map/KMAnnotation.h"
#include "map/KMMapCamera.h"
#include "map/KMMapLayer.h"
#include "map/KMMapOverlayView.h"
#include "map/KMTileSourcesContainer.h"
#include "map/internal/KMAnnotationPass.h"
#include "map/internal/KMMapViewDrawingState.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/layers/ScrollLayer.h"

namespace {

using AnnotationPtr = KMAnnotationPass::AnnotationPtr;
using Lines = std::vector<std::string>;

class RecordingHost : public KMAnnotationPass::Host {
 public:
  std::optional<std::shared_ptr<KMMapLayer>> layerForAnnotation(const AnnotationPtr& a) override {
    events.push_back("layer " + *a->title());
    return std::make_shared<KMMapLayer>();
  }
  KMAnnotationPass::Less sortingComparator() override { return {}; }
  void willHideLayerForAnnotation(const AnnotationPtr& a) override { events.push_back("will hide " + *a->title()); }
  void didHideLayerForAnnotation(const AnnotationPtr& a) override {
    events.push_back("did hide " + *a->title());
    if (onDidHide) onDidHide(a);
  }
  std::vector<std::string> take() { return std::exchange(events, {}); }

  std::vector<std::string> events;
  std::function<void(const AnnotationPtr&)> onDidHide;
};

/// What the scroll view zooms: one tile side of content.
struct ZoomedContent : platform::ScrollViewDelegate {
  std::shared_ptr<platform::View> viewForZoomingInScrollView(platform::ScrollView&) override { return content; }
  const std::shared_ptr<platform::View> content = std::make_shared<platform::View>(platform::Rect{0, 0, 256, 256});
};

class AnnotationPassOnItsOwnTest : public maptest::MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    window->addSubview(view);
    container->setTileSource(std::make_shared<maptest::PaintedSource>("base"));
    camera.setTileSources(container);
    camera.setMinZoom(0);
    camera.setMaxZoom(18);
    const auto& scrollView = camera.makeScrollView(container->tileSideLength(), zoomed);
    scrollView->addSubview(zoomed->content);
    view->addSubview(scrollView);
    camera.setZoom(10);
    camera.takeScrollView({});
    camera.syncWithScrollView();
    camera.setCenterProjectedPoint({0, 0}, false);
    pass.reset(nullptr);  // the plain pass over every annotation
    pass.setOwner(owner);
    view->addSubview(pass.makeOverlay(view->bounds()));
  }
  void TearDown() override {
    pass.dropOverlay();
    camera.dropScrollView();
    MapViewTest::TearDown();
  }
  AnnotationPtr annotation(const std::string& title) {
    return KMAnnotation::annotationWithMapView(nullptr, {0, 0}, title);
  }
  /// The camera looks a long way east of the annotations, or back at them.
  void lookAway(bool away) { camera.setCenterProjectedPoint({away ? 1e6 : 0.0, 0}, false); }

  const std::shared_ptr<platform::View> view = std::make_shared<platform::View>(platform::Rect{0, 0, 320, 480});
  std::shared_ptr<KMTileSourcesContainer> container = std::make_shared<KMTileSourcesContainer>();
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  const std::shared_ptr<ZoomedContent> zoomed = std::make_shared<ZoomedContent>();
  KMMapCamera camera{*view, std::make_shared<KMMapViewDrawingState>(),
                     [](bool) { return KMMapCamera::BurstListener{}; }};
  RecordingHost host;
  KMAnnotationPass pass{*view, camera, host};
};

TEST_F(AnnotationPassOnItsOwnTest, LayersAreAskedInViewAndHiddenOutsideAndAPassAskedMeanwhileRunsAfter) {
  const auto a = annotation("a"), b = annotation("b");
  pass.replace({}, {a, b});
  EXPECT_EQ(host.take(), (Lines{"layer a", "layer b"}));
  EXPECT_EQ(pass.sets().visible(), (std::vector<AnnotationPtr>{a, b}));
  EXPECT_EQ(a->currentLayer()->superlayer(), pass.overlay()->layer());
  pass.correctPositionOfAllAnnotations();  // layers are asked for once
  EXPECT_TRUE(host.take().empty());

  // Out of view: each is told before and after; the pass asked for from the
  // first call runs only once this one has hidden the second.
  bool bStillShownThen = false;
  host.onDidHide = [&](const AnnotationPtr& hidden) {
    if (hidden != a) return;
    EXPECT_FALSE(pass.sets().isVisible(a));  // marked hidden before it is told here
    pass.correctPositionOfAllAnnotations();
    bStillShownThen = pass.sets().isVisible(b);
  };
  lookAway(true);
  pass.correctPositionOfAllAnnotations();
  EXPECT_TRUE(bStillShownThen);
  EXPECT_EQ(host.take(), (Lines{"will hide a", "did hide a", "will hide b", "did hide b"}));
  EXPECT_TRUE(pass.sets().visible().empty());
  EXPECT_EQ(a->currentLayer(), nullptr);

  // Back in view: new layers are asked for.
  host.onDidHide = nullptr;
  lookAway(false);
  pass.correctPositionOfAllAnnotations();
  EXPECT_EQ(host.take(), (Lines{"layer a", "layer b"}));
}

TEST_F(AnnotationPassOnItsOwnTest, ASmallScrollShiftsTheOverlayAndThePassFollowsWhileTheOwnerLives) {
  pass.add(annotation("a"));
  auto& scroll = pass.overlay()->scrollLayer();
  pass.followScroll(false, {20, -10});
  EXPECT_EQ(scroll.bounds().origin, (platform::Point{-20, 10}));
  clock->advance(0.1);
  settleMain();
  EXPECT_EQ(scroll.bounds().origin, (platform::Point{0, 0}));  // the pass settled the shift

  // A scroll of 150 points or more runs the pass at once.
  pass.followScroll(false, {150, 0});
  EXPECT_EQ(scroll.bounds().origin, (platform::Point{0, 0}));

  // Without the owner the delayed pass does not run.
  pass.followScroll(false, {20, 0});
  owner.reset();
  clock->advance(0.1);
  settleMain();
  EXPECT_EQ(scroll.bounds().origin, (platform::Point{-20, 0}));
}

}  // namespace
