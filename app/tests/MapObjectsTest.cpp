// The map screen's objects and trail: which objects show at which zoom, the
// markers and the selection's frame drawn from an answer, the layers made for
// each kind of annotation, and the trail of the selected trip only.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/map/MapPictures.h"
#include "app/map/ORXLayeredMapViewController.h"
#include "app/screens/ORXFilterDialog.h"
#include "app/tests/MapScreenSupport.h"
#include "app/tests/ShellSupport.h"
#include "map/KMAnnotation.h"
#include "map/KMCircle.h"
#include "map/KMMarker.h"
#include "map/KMShape.h"
#include "platform/core/Log.h"
#include "platform/system/UserDefaults.h"
#include "platform/ui/views/ImageNamed.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;
using maptest::object;
using shelltest::LaunchedApp;

namespace {

// An annotation without a title is listed as "-", so the result has one entry for each annotation
// and its positions can be compared with the list it came from.
std::vector<std::string> titles(const std::vector<std::shared_ptr<KMAnnotation>>& annotations) {
  std::vector<std::string> out;
  out.reserve(annotations.size());
  for (const auto& a : annotations) out.push_back(a->title().value_or("-"));
  return out;
}

// Builds a trail due east along latitude 61.5, each position written with longitude first. The
// steps of 1e-5 degrees keep the points apart: 100000 of them run from 8.5 to 9.49999. Zero points
// give a trail with an empty coordinate list, not a null trail.
std::shared_ptr<TrailData> trail(const std::string& id, size_t points) {
  ArrayBuilder positions;
  for (size_t i = 0; i < points; ++i)
    positions.add(Value(Array{Value(8.5 + 1e-5 * static_cast<double>(i)), Value(61.5)}));
  auto data = std::make_shared<TrailData>();
  data->setObjectId(id);
  data->setCoordinates(positions.build());
  return data;
}

class MapObjectsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves SetUp and keeps the test body from running, so the tests can use
  // both pointers without checking them.
  void SetUp() override {
    map = maptest::openMap(app);
    ASSERT_NE(map, nullptr);
    mapView = map->mapView();
  }
  // Off is written as -1, not as 0 or by removing the key, so both states are stored values.
  static void setSwitch(const char* key, bool on) {
    UserDefaults::standardUserDefaults()->setInteger(on ? 1 : -1, key);
  }
  /// The screen's own annotations now on the map, titles in the order added.
  std::vector<std::string> onMap() const { return titles(mapView->annotations()); }

  // Switches and saved objects stay in this test.
  testsupport::ScopedSandbox home;
  // Members are built from the top down and destroyed in reverse: the sandbox is in place before
  // the application starts, and the port is still there when the application goes.
  testsupport::RefusingPort nowhere;
  LaunchedApp app{shelltest::offlineOptions(nowhere)};
  // Declared after the application, so these references are dropped before it is destroyed.
  std::shared_ptr<ORXLayeredMapViewController> map;
  std::shared_ptr<KMMapView> mapView;
};

// Each row asks about one category. With cabins switched on, 22 is hidden at zoom 7.0 and shown at
// 7.5, while category 1 already shows at 7.0 with its own switch on. A category set as always
// shown passes with its switch off, at a low zoom, or when no switch exists for it, as with 50 and
// -5.
TEST_F(MapObjectsTest, VisibilityFollowsTheSwitchesTheZoomAndTheCategoryAlwaysShown) {
  // Every zoom in the table, 7.0 to 14, lies above this minimum.
  mapView->setMinZoom(5);
  // Off for the whole table, so the row for category 2 shows that the hiking switch does not let
  // ski trips through.
  setSwitch("skiTripVisible", false);
  const struct {
    long category;
    std::optional<long> always;
    float zoom;
    bool cabins, hiking, shown;
  } cases[] = {
      {22, {}, 7.5f, true, false, true},     {22, {}, 7.0f, true, false, false}, {1000, {}, 7.5f, true, false, true},
      {1011, {}, 14, false, false, false},   {1, {}, 7.0f, false, true, true},   {1, {}, 14, false, false, false},
      {2, {}, 14, false, true, false},       {0, {}, 14, true, true, false},  // no switch for places
      {50, {}, 9.5f, true, true, false},     {50, 50, 7.0f, false, false, true}, {1, 1, 14, false, false, true},
      {-5, {}, 14, true, true, false},       {-5, -5, 14, false, false, true},   {1000000, {}, 14, true, true, true},
      {1000000, {}, 14, false, true, false},
  };
  // All four settings outlast a row, so each row writes all of them; an empty `always` clears the
  // category left by the row before.
  for (const auto& c : cases) {
    setSwitch("cabinVisible", c.cabins);
    setSwitch("footTripVisible", c.hiking);
    map->setAlwaysShowCategory(c.always);
    mapView->setZoom(c.zoom);
    // The flags are fetched after this row's switches are written, so they cannot be those of the
    // row before.
    EXPECT_EQ(map->shouldDrawPrimitive(c.category, map->filterDialog()->filterFlags()), c.shown)
        << c.category << " at " << c.zoom;
  }
}

// Three objects share the selected title "Gjende", but p1 has a category that is not shown and so
// gets neither marker nor frame. Each frame stands directly before its marker in the list.
TEST_F(MapObjectsTest, AnAnswerDrawsMarkersAndFramesEveryObjectWithTheSelectionsTitle) {
  setSwitch("cabinVisible", true);
  setSwitch("footTripVisible", true);
  const auto trip = object("t1", "Gjende", 1, 61.50, 8.50, 2);
  const auto cabin = object("c1", "Gjende", 1000, 61.51, 8.51);
  const auto hidden = object("p1", "Gjende", 50, 61.52, 8.52);
  const auto other = object("c2", "Memurubu", 1000, 61.53, 8.53);
  // Not one of the screen's object markers: it must survive each redraw and stay out of
  // poiAnnotationsOnMap().
  mapView->addAnnotation(KMAnnotation::annotationWithMapView(mapView, {61.5, 8.5}, "other"));

  map->setSelectedPoi(trip);
  map->mapHandlerReceivedData(*map->mapDataHandler(), {trip, cabin, hidden, other});
  EXPECT_EQ(titles(map->poiAnnotationsOnMap()),
            (std::vector<std::string>{"BLACK-FRAME", "t1", "BLACK-FRAME", "c1", "c2"}));
  EXPECT_EQ(onMap(), (std::vector<std::string>{"other", "BLACK-FRAME", "t1", "BLACK-FRAME", "c1", "c2"}));
  // Index 2 is the cabin's frame. It stands at the cabin's position, not at that of the selected
  // trip.
  EXPECT_EQ(map->poiAnnotationsOnMap()[2]->coordinate(), cabin->coordinates());

  const auto& frame = map->poiAnnotationsOnMap()[0];
  // With 0.94 the frame reaches 6 percent of its height below the coordinate, while the marker,
  // anchored at 1.0, ends exactly on it.
  EXPECT_EQ(frame->anchorPoint(), (Point{0.5, 0.94}));
  EXPECT_EQ(frame->annotationIcon(), imageNamed(mappictures::kFrame));
  const auto& marker = map->poiAnnotationsOnMap()[1];
  EXPECT_EQ(marker->anchorPoint(), (Point{0.5, 1.0}));
  // The picture's name is made of the category and then the difficulty, here 1 and 2. An object
  // without a difficulty has the category alone, as in "kart-ikon-22".
  EXPECT_EQ(marker->annotationIcon(), imageNamed("kart-ikon-1-2"));
  EXPECT_EQ(marker->coordinate(), trip->coordinates());
  // The cast gives null both when no layer is made and when it is of another kind, so the next
  // check covers both.
  auto layer = std::dynamic_pointer_cast<KMMarker>(map->mapViewLayerForAnnotation(*mapView, marker));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->anchorPoint(), (Point{0.5, 1.0}));

  // The selection is known by its title alone: one without an id is framed,
  // one without a title frames nothing.
  map->setSelectedPoi(object("", "Memurubu", 1000, 0, 0));
  // The helper can only set an id, so it is taken away afterwards on the selected object itself.
  // That object lies at 0, 0, far from c2, so its position plays no part in the match.
  map->selectedPoi()->setObjectId(std::nullopt);
  map->drawMarkersOnMap();
  EXPECT_EQ(titles(map->poiAnnotationsOnMap()), (std::vector<std::string>{"t1", "c1", "BLACK-FRAME", "c2"}));
  map->selectedPoi()->setTitle(std::nullopt);
  map->drawMarkersOnMap();
  EXPECT_EQ(titles(map->poiAnnotationsOnMap()), (std::vector<std::string>{"t1", "c1", "c2"}));

  // A place from the search is matched by its name; the markers are replaced, not added.
  auto place = std::make_shared<ORXLocation>();
  place->setName("Gjende");
  // With the object selection cleared, only the place's name can bring the frames back.
  map->setSelectedPoi(nullptr);
  map->setSelectedLocation(place);
  map->drawMarkersOnMap();
  // The map lists annotations as they were added. c2 was unframed before and still is, so it keeps
  // its marker and its place; t1 and c1 gain frames, are made anew and come after it. The screen's
  // own list below keeps the answer's order.
  EXPECT_EQ(onMap(), (std::vector<std::string>{"other", "c2", "BLACK-FRAME", "t1", "BLACK-FRAME", "c1"}));
  EXPECT_EQ(titles(map->poiAnnotationsOnMap()),
            (std::vector<std::string>{"BLACK-FRAME", "t1", "BLACK-FRAME", "c1", "c2"}));
}

// A marker is carried over when the new answer has an object with the same values, even though the
// object itself is a new instance. A changed position, category or framing costs it its marker.
TEST_F(MapObjectsTest, ANewAnswerKeepsTheMarkersItRepeatsAndReplacesTheRest) {
  setSwitch("cabinVisible", true);
  // Hands over an answer and returns the resulting annotations by title. The map holds shared
  // pointers, so replaced markers stay alive and a new one cannot turn up at an old address, which
  // the comparisons of pointers below rely on. Of several with one title the last is kept.
  const auto answer = [this](const ORXMapDatahandler::Objects& objects) {
    map->mapHandlerReceivedData(*map->mapDataHandler(), objects);
    std::map<std::string, std::shared_ptr<KMAnnotation>> byTitle;
    for (const auto& a : map->poiAnnotationsOnMap()) byTitle[a->title().value_or("-")] = a;
    return byTitle;
  };
  auto before = answer({object("same", "A", 1000, 61.50, 8.50), object("moved", "B", 1000, 61.51, 8.51),
                        object("recast", "C", 1000, 61.52, 8.52), object("gone", "D", 1000, 61.53, 8.53)});
  ASSERT_EQ(before.size(), 4U);
  const auto sameLayer = before["same"]->currentLayer();
  // Held here because the annotation gives up its layer when it is removed, and the test must
  // still ask whether the layer left its parent.
  const auto goneLayer = before["gone"]->currentLayer();
  ASSERT_NE(sameLayer, nullptr);
  ASSERT_NE(goneLayer, nullptr);

  // New objects with the same values; one moved, one of another kind.
  auto after = answer({object("same", "A", 1000, 61.50, 8.50), object("moved", "B", 1000, 61.515, 8.51),
                       object("recast", "C", 22, 61.52, 8.52), object("new", "E", 1000, 61.54, 8.54)});
  EXPECT_EQ(after["same"], before["same"]);
  EXPECT_EQ(after["same"]->currentLayer(), sameLayer);
  EXPECT_NE(after["moved"], before["moved"]);
  EXPECT_EQ(after["moved"]->coordinate(), (Coordinate{61.515, 8.51}));
  // Only the category differs, 1000 before and 22 now, and with it the picture.
  EXPECT_NE(after["recast"], before["recast"]);
  EXPECT_EQ(after["recast"]->annotationIcon(), imageNamed("kart-ikon-22"));
  // The answer's order, and nothing of the old one left on the map.
  EXPECT_EQ(titles(map->poiAnnotationsOnMap()), (std::vector<std::string>{"same", "moved", "recast", "new"}));
  // Sorted because the map's own order depends on which markers were kept; only the set matters
  // here.
  std::vector<std::string> shown = onMap();
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"moved", "new", "recast", "same"}));
  EXPECT_EQ(goneLayer->superlayer(), nullptr);
  EXPECT_EQ(before["moved"]->currentLayer(), nullptr);

  // Selected, a kept marker is made afresh beneath its frame; unselected
  // again, afresh once more, and after that kept.
  map->setSelectedPoi(object("same", "A", 1000, 61.50, 8.50));
  auto selected = answer({object("same", "A", 1000, 61.50, 8.50)});
  // One frame and one marker.
  ASSERT_EQ(selected.size(), 2U);
  EXPECT_NE(selected["same"], before["same"]);
  ASSERT_NE(selected["BLACK-FRAME"]->currentLayer(), nullptr);
  ASSERT_NE(selected["same"]->currentLayer(), nullptr);
  // The lower z position puts the frame behind the marker, whatever order the layers were added
  // in.
  EXPECT_LT(selected["BLACK-FRAME"]->currentLayer()->zPosition(), selected["same"]->currentLayer()->zPosition());
  map->setSelectedPoi(nullptr);
  auto unselected = answer({object("same", "A", 1000, 61.50, 8.50)});
  EXPECT_EQ(onMap(), std::vector<std::string>{"same"});
  EXPECT_NE(unselected["same"], selected["same"]);
  // Nothing changed between these two answers, neither object nor selection, so the marker is the
  // same one again.
  EXPECT_EQ(answer({object("same", "A", 1000, 61.50, 8.50)})["same"], unselected["same"]);

  // After a memory warning nothing is kept from before it.
  map->didReceiveMemoryWarning();
  // The warning itself clears the map, before another answer comes.
  EXPECT_TRUE(onMap().empty());
  EXPECT_NE(answer({object("same", "A", 1000, 61.50, 8.50)})["same"], unselected["same"]);
  EXPECT_EQ(onMap(), std::vector<std::string>{"same"});
}

TEST_F(MapObjectsTest, AnObjectRepeatedWithinAnAnswerKeepsOneMarkerAndGetsAnotherAfresh) {
  // Each marker of the last answer serves at most one object of the next.
  setSwitch("cabinVisible", true);
  // Makes new objects at each call, so a marker can only be matched by the values, not by the
  // object's address.
  const auto twice = [] {
    return ORXMapDatahandler::Objects{object("twin", "A", 1000, 61.50, 8.50), object("twin", "A", 1000, 61.50, 8.50)};
  };
  map->mapHandlerReceivedData(*map->mapDataHandler(), twice());
  // A copy of the list, which the second answer would otherwise change under the test.
  const auto before = map->poiAnnotationsOnMap();
  ASSERT_EQ(before.size(), 2U);
  map->mapHandlerReceivedData(*map->mapDataHandler(), twice());
  const auto after = map->poiAnnotationsOnMap();
  ASSERT_EQ(after.size(), 2U);
  // The first twin takes before[0]. The second matches the same values but gets a new marker, and
  // before[1], claimed by neither, leaves the map.
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[1], after[0]);
  EXPECT_NE(after[1], before[1]);
  EXPECT_EQ(before[1]->currentLayer(), nullptr);
  EXPECT_EQ(onMap(), (std::vector<std::string>{"twin", "twin"}));
}

TEST_F(MapObjectsTest, AMarkerWhosePictureIsMissingIsLeftOutWithOneLogLine) {
  // Lets the object past the filter, so that the missing picture is the only thing that can keep
  // it off the map.
  map->setAlwaysShowCategory(-5);
  LogCapture log(false);
  map->mapHandlerReceivedData(*map->mapDataHandler(), {object("x", "X", -5, 61.5, 8.5)});
  // The same answer again: the marker fails a second time, but the log line must not be repeated.
  map->mapHandlerReceivedData(*map->mapDataHandler(), {object("x", "X", -5, 61.5, 8.5)});
  EXPECT_TRUE(map->poiAnnotationsOnMap().empty());
  EXPECT_EQ(log.count("\"kart-ikon--5\""), 1U);
}

// The first three infos have no usable type: a null value, a dictionary without "type", and a type
// the factory does not know. The fourth has a known type but no icon to draw.
TEST_F(MapObjectsTest, TheLayerFactoryMakesALayerForEachKindAndNoneWithoutAType) {
  auto annotation = [this](const char* title, Value info) {
    auto a = KMAnnotation::annotationWithMapView(mapView, {61.5, 8.5}, std::string(title));
    a->setUserInfo(std::move(info));
    return a;
  };
  EXPECT_EQ(map->mapViewLayerForAnnotation(*mapView, annotation("x", Value())), nullptr);
  EXPECT_EQ(map->mapViewLayerForAnnotation(*mapView, annotation("x", Value(Dictionary{{"kind", Value("marker")}}))),
            nullptr);
  EXPECT_EQ(map->mapViewLayerForAnnotation(*mapView, annotation("x", Value(Dictionary{{"type", Value("odd")}}))),
            nullptr);
  const Value marker(Dictionary{{"type", Value("marker")}});
  EXPECT_EQ(map->mapViewLayerForAnnotation(*mapView, annotation("no icon", marker)), nullptr);

  // The type is "marker" here too and no icon is set: the title "DOT_CIRCLE" is what selects a
  // circle.
  auto circle =
      std::dynamic_pointer_cast<KMCircle>(map->mapViewLayerForAnnotation(*mapView, annotation("DOT_CIRCLE", marker)));
  ASSERT_NE(circle, nullptr);
  // Line and fill have the same colour and differ only in opacity, 0.7 against 0.15.
  EXPECT_EQ(circle->lineColor(), (Color{0.378f, 0.552f, 0.827f, 0.7f}));
  EXPECT_EQ(circle->fillColor(), (Color{0.378f, 0.552f, 0.827f, 0.15f}));
  EXPECT_EQ(circle->lineWidthInPixels(), 2);
  EXPECT_EQ(circle->anchorPoint(), (Point{0.5, 0.5}));

  // Selection and trail carry the same id, t1, and both are set before the path is drawn.
  map->setSelectedPoi(object("t1", "Tur", 1, 61.5, 8.5));
  map->setSelectedTrail(trail("t1", 3));
  map->drawPathOnMap();
  const auto path = map->selectedTrailAnnotation();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->title(), "PATH");
  auto shape = std::dynamic_pointer_cast<KMShape>(map->mapViewLayerForAnnotation(*mapView, path));
  ASSERT_NE(shape, nullptr);
  EXPECT_EQ(shape->points().size(), 3U);
  EXPECT_EQ(shape->lineWidth(), 2.0f);
  EXPECT_EQ(shape->lineColor(), Color::black());
}

// A trail is taken only if its id is that of the selected object, so an answer that arrives late
// cannot replace the path on the map. A trail that is taken replaces the old path, which keeps the
// count at one.
TEST_F(MapObjectsTest, OnlyTheSelectedTripsTrailIsDrawnAndAnEmptyOneTakesTheOldAway) {
  auto& handler = *map->trailDataHandler();
  const auto paths = [this] {
    const auto all = onMap();
    return std::count(all.begin(), all.end(), "PATH");
  };
  map->setSelectedPoi(object("t1", "Tur", 1, 61.5, 8.5));
  map->trailHandlerReceivedTrail(handler, trail("t1", 1));  // one point is a trail too
  EXPECT_EQ(paths(), 1);
  const auto first = map->selectedTrailAnnotation();

  // A cabin was tapped while the next trip's trail was on its way.
  map->setSelectedPoi(object("c1", "Hytte", 1000, 61.5, 8.5));
  map->trailHandlerReceivedTrail(handler, trail("t2", 5));
  // Changing the selection through the setter does not clear the path by itself, so t1's
  // annotation is still here to show that t2's trail was ignored.
  EXPECT_EQ(map->selectedTrailAnnotation(), first);
  map->trailHandlerReceivedTrail(handler, nullptr);
  EXPECT_EQ(map->selectedTrailAnnotation(), first);

  map->setSelectedPoi(object("t3", "Lang tur", 1, 61.5, 8.5));
  map->trailHandlerReceivedTrail(handler, trail("t3", 100000));
  EXPECT_EQ(paths(), 1);
  EXPECT_EQ(map->selectedTrail()->objectId(), "t3");

  // The id matches the selection, so it is the empty coordinate list that removes the path.
  map->setSelectedTrail(trail("t3", 0));
  map->drawPathOnMap();
  EXPECT_EQ(paths(), 0);
}

TEST_F(MapObjectsTest, FailuresTurnTheIndicatorOffAndParserErrorsAreOnlyLogged) {
  // Lets work left from opening the map finish, so it cannot move the counter during the test.
  app.wait();
  // The counter belongs to the whole process, so the test compares with its starting value instead
  // of zero.
  const int64_t start = ORXAppDelegate::activityIndicatorCount();
  LogCapture log(false);
  // Each switch on is paired with one failure callback that must switch off again. If one of the
  // three did not, the counter would end at start + 1.
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  map->trailHandlerParserError(*map->trailDataHandler(), "bad");
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  map->mapHandlerParserError(*map->mapDataHandler(), "worse");
  ORXAppDelegate::setNetworkActivityIndicatorVisible(true);
  map->trailHandlerCanceled(*map->trailDataHandler());
  EXPECT_EQ(ORXAppDelegate::activityIndicatorCount(), start);
  EXPECT_TRUE(log.contains("Trail data parser error: bad"));
  EXPECT_TRUE(log.contains("Map data parser error: worse"));
}

}  // namespace
