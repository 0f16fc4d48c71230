// The quad tree: splitting, straddlers, moves, pre-splitting, and clustering
// checked against brute force and on small hand-made trees.

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "map/KMAnnotation.h"
#include "map/KMProjection.h"
#include "map/KMQuadTree.h"
#include "map/tests/AnnotationTestSupport.h"

namespace {

using Annotations = KMQuadTree::Annotations;

// Adds to the Bergen map fixture what the tree tests share: a tally of query results, and the
// planet's square as the widest query and the largest cluster size. The tests work in projected
// metres and mostly judge a tree by what its queries return, so accounted() is the yardstick for
// clustered ones: an annotation lost shows as 0, one shown twice as 2.
class QuadTreeTest : public maptest::BergenMapTest {
 protected:
  /// How often each annotation is accounted for by a clustered query's result,
  /// checking each cluster on the way.
  static std::map<KMAnnotation*, int> accounted(const Annotations& result) {
    // Keyed by raw pointer, so an annotation reached both by itself and through a cluster adds up
    // under one key. One that was never returned has no entry at all, which is why callers ask
    // count() before at().
    std::map<KMAnnotation*, int> count;
    for (const auto& r : result) {
      if (!r->isClusterAnnotation()) {
        ++count[r.get()];
        continue;
      }
      const auto members = r->clusteredAnnotations();
      // ASSERT_TRUE would not compile here, as gtest's fatal checks need a function returning
      // void. The failure is recorded and the next line skips the cluster instead of reading an
      // empty optional.
      EXPECT_TRUE(members.has_value());
      if (!members) continue;
      EXPECT_EQ(r->title(), std::to_string(members->size()));
      EXPECT_TRUE(std::isfinite(r->coordinate().latitude) && std::isfinite(r->coordinate().longitude));
      // The cluster itself is not counted, only its members: a cluster of three adds three entries
      // of 1 and none of its own.
      for (const auto& m : *members) {
        EXPECT_TRUE(m->clusteringEnabled()) << "a clustering-disabled annotation inside a cluster";
        ++count[m.get()];
      }
    }
    return count;
  }

  // Both members are initialised from mercator before SetUp() runs, so the base class has to have
  // it ready once its constructor ends.
  const double planet = mercator->planetBounds().size.width;
  const KMMercatorRect everywhere = mercator->planetBounds();
};

// Compares the tree with a plain scan of 20,000 annotations. Each one inside the rectangle must be
// accounted for exactly once, whatever the cluster size, with gravity or without, and whether
// clusters are built or reused.
TEST_F(QuadTreeTest, ClusteringAgreesWithBruteForce) {
  std::mt19937_64 rng(53);
  std::uniform_real_distribution<double> spread(-100000, 100000);
  Annotations all;
  for (int i = 0; i < 20000; ++i) {
    all.push_back(at(offset(spread(rng), spread(rng))));
    // One in twenty opts out of clustering, 1,000 in all, so each query has to mix clusters with
    // single annotations.
    if (i % 20 == 0) all.back()->setClusteringEnabled(false);
  }
  KMQuadTree tree(map);
  tree.addAnnotations(all);

  const KMMercatorRect r{offset(-40000, -30000), {80000, 60000}};
  std::vector<KMAnnotation*> inside;
  for (const auto& a : all) {
    if (KMMercatorRectContainsPoint(r, a->projectedLocation())) inside.push_back(a.get());
  }
  // Guards against a hollow pass. The rectangle covers 80 x 60 km of a 200 x 200 km square, 12
  // percent, so about 2,400 of the 20,000 are expected inside.
  ASSERT_GT(inside.size(), 2000u);

  const Annotations plain = tree.annotationsInProjectedRect(r);
  const std::set<KMAnnotation*> plainSet = [&] {
    std::set<KMAnnotation*> s;
    // A set would hide a repeated result, so the insert itself is checked: second is false when
    // the annotation has already come up.
    for (const auto& a : plain) EXPECT_TRUE(s.insert(a.get()).second) << "twice in the plain query";
    return s;
  }();
  // Only one direction is required: the query may return more than the scan finds, since the scan
  // goes by the annotation's point and the tree also considers its bounding box.
  for (auto* a : inside) EXPECT_TRUE(plainSet.count(a)) << a->description();

  const double m = map->metersPerPixel();
  // Sizes are in projected metres, so those meant as pixels are multiplied by m. They run from 150
  // pixels up to 60 km, nearly the width of the query, so that clusters form at different depths
  // of the tree.
  for (const double size : {150 * m, 2000.0, 20000.0, 60000.0}) {
    for (const bool gravity : {true, false}) {
      for (int round = 0; round < 2; ++round) {  // the second from the caches
        SCOPED_TRACE(platform::format("cluster size %.0f m, gravity %d, round %d", size, gravity, round));
        const auto count = accounted(tree.annotationsInProjectedRect(r, true, {size, size}, {40 * m, 40 * m}, gravity));
        // The first loop demands each inside annotation once. The second also covers members from
        // outside the rectangle, which a cluster reaching over its edge may bring in: they may
        // appear, but not twice.
        for (auto* a : inside) ASSERT_EQ(count.count(a) ? count.at(a) : 0, 1) << a->description();
        for (const auto& [a, n] : count) ASSERT_EQ(n, 1) << a->description();
      }
    }
  }
}

TEST_F(QuadTreeTest, EdgeCases) {
  const double m = map->metersPerPixel();
  // tiny, a metre a side, is far below any node here, so the query goes down to the leaves; whole
  // equals the root's width, so the root can answer with a single cluster. none as the marker size
  // leaves a gravity centre where the mean puts it.
  const KMMercatorSize tiny{1, 1}, none{0, 0}, whole{planet, planet};
  // Each case is a name and a check run on a tree of its own. The checks are lambdas, so a failed
  // ASSERT leaves only that check and the remaining cases still run.
  struct Case {
    const char* name;
    std::function<void(KMQuadTree&)> check;
  };
  const std::vector<Case> cases = {
      {"a leaf splits at the fifth annotation, each moving into its quarter",
       [&](KMQuadTree& tree) {
         // One annotation in each quarter about (0, 0), the root's centre. Four still fit in a
         // leaf; the fifth, at (2e6, 2e6), splits it and joins four[1] in the north-east, which
         // then holds 2.
         Annotations four = {at({-1e6, 1e6}), at({1e6, 1e6}), at({-1e6, -1e6}), at({1e6, -1e6})};
         tree.addAnnotations(four);
         auto root = tree.rootNode();
         EXPECT_EQ(root->nodeType(), KMQuadTreeNode::NodeType::Leaf);
         EXPECT_EQ(root->annotations().size(), 4u);
         tree.addAnnotation(at({2e6, 2e6}));
         EXPECT_EQ(root->nodeType(), KMQuadTreeNode::NodeType::Node);
         EXPECT_TRUE(root->annotations().empty());
         EXPECT_EQ(four[0]->quadTreeNode(), root->northWest());
         EXPECT_EQ(four[1]->quadTreeNode(), root->northEast());
         EXPECT_EQ(four[2]->quadTreeNode(), root->southWest());
         EXPECT_EQ(four[3]->quadTreeNode(), root->southEast());
         EXPECT_EQ(root->northEast()->annotations().size(), 2u);
         EXPECT_EQ(root->northEast()->parentNode(), root);
       }},
      {"adding the same annotation to a root that holds it changes nothing",
       [&](KMQuadTree& tree) {
         auto a = at(centre);
         tree.addAnnotation(a);
         tree.addAnnotation(a);
         EXPECT_EQ(tree.rootNode()->annotations().size(), 1u);
       }},
      {"a node narrower than 400 m never splits; one 400 m wide does",
       [&](KMQuadTree&) {
         for (const double width : {399.0, 400.0}) {
           auto node = std::make_shared<KMQuadTreeNode>(map, nullptr, KMMercatorRect{centre, {width, width}});
           // The node's origin is centre, so the ten points lie 10 to 19 m in from its corner. At
           // 400 m they all fall in one quarter 200 m wide, which is itself too narrow to split,
           // and the node's own list ends up empty.
           for (int i = 0; i < 10; ++i) node->addAnnotation(at(offset(10 + i, 10 + i)));
           EXPECT_EQ(node->nodeType() == KMQuadTreeNode::NodeType::Leaf, width < 400) << width;
           EXPECT_EQ(node->annotations().size(), width < 400 ? 10u : 0u) << width;
         }
       }},
      {"a straddler stays on its node and a rectangle missing its box leaves it out",
       [&](KMQuadTree& tree) {
         auto straddler = at({0, 0});
         straddler->setHasBoundingBox(true);
         // The box runs from -10 to 10 on both axes and so crosses both middle lines of the root:
         // no quarter can hold it. The five annotations added before it have already split the
         // root, so staying there is not just a leaf keeping its own.
         straddler->setProjectedBoundingBox(KMMercatorRectMake(-10, -10, 20, 20));
         for (int i = 0; i < 5; ++i) tree.addAnnotation(at(offset(i * 1000, 0)));
         tree.addAnnotation(straddler);
         EXPECT_EQ(straddler->quadTreeNode(), tree.rootNode());
         EXPECT_EQ(tree.annotationsInProjectedRect(KMMercatorRect{offset(-10, -10), {5000, 20}}).size(), 5u);
         // The rectangle from 5 to 6 misses the straddler's point at (0, 0) but lies in its box,
         // so the match has to come from the box.
         const auto found = tree.annotationsInProjectedRect(KMMercatorRectMake(5, 5, 1, 1));
         EXPECT_EQ(found, Annotations{straddler});
       }},
      {"two annotations 500 pixels apart stay apart",
       [&](KMQuadTree& tree) {
         tree.addAnnotations({at(centre), at(offset(500 * m, 0))});
         const auto found = tree.annotationsInProjectedRect(everywhere, true, tiny, none, true);
         ASSERT_EQ(found.size(), 2u);
         EXPECT_FALSE(found[0]->isClusterAnnotation() || found[1]->isClusterAnnotation());
       }},
      {"three within 100 pixels make one cluster titled 3, a new one each query of a leaf",
       [&](KMQuadTree& tree) {
         tree.addAnnotations({at(centre), at(offset(50 * m, 0)), at(offset(0, 50 * m))});
         const auto found = tree.annotationsInProjectedRect(everywhere, true, tiny, none, true);
         ASSERT_EQ(found.size(), 1u);
         EXPECT_TRUE(found[0]->isClusterAnnotation());
         EXPECT_EQ(found[0]->title(), "3");
         EXPECT_EQ(found[0]->clusteredAnnotations()->size(), 3u);
         // found still holds the first cluster, so its address cannot be reused and unequal
         // pointers do mean a new object.
         EXPECT_NE(tree.annotationsInProjectedRect(everywhere, true, tiny, none, true)[0], found[0]);
       }},
      {"a clustering-disabled annotation comes beside the cluster, never inside",
       [&](KMQuadTree& tree) {
         auto loner = at(offset(10 * m, 10 * m));
         loner->setClusteringEnabled(false);
         tree.addAnnotations({at(centre), loner, at(offset(50 * m, 0)), at(offset(0, 50 * m))});
         // Both routes are tried: with tiny the leaf groups its annotations by distance, with
         // whole the root stands for everything as one cluster. The cluster comes first in either
         // result and the loner after it.
         for (const auto size : {tiny, whole}) {
           const auto found = tree.annotationsInProjectedRect(everywhere, true, size, none, true);
           ASSERT_EQ(found.size(), 2u);
           EXPECT_EQ(found[0]->title(), "3");
           EXPECT_EQ(found[1], loner);
         }
       }},
      {"a clustering flag changed in the tree moves the annotation between the counts, lists and clusters",
       [&](KMQuadTree& tree) {
         const Annotations crowd = {at(centre), at(offset(10 * m, 10 * m)), at(offset(50 * m, 0)),
                                    at(offset(0, 50 * m))};
         tree.addAnnotations(crowd);
         const auto root = tree.rootNode();
         const auto shown = [&](KMMercatorSize size) {
           return tree.annotationsInProjectedRect(everywhere, true, size, none, true);
         };
         // Builds the four-strong clusters beforehand, so the checks after the flag change would
         // catch a stale one being returned.
         for (const auto size : {tiny, whole}) ASSERT_EQ(shown(size)[0]->title(), "4");  // clusters cached
         // The second call sets the value the flag already has. It must not be tallied again: the
         // counts go from 4 and 0 to 3 and 1, not to 2 and 2.
         for (int twice = 0; twice < 2; ++twice) crowd[1]->setClusteringEnabled(false);
         EXPECT_EQ(root->clusteringCount(), 3u);
         EXPECT_EQ(root->unclusteredCount(), 1u);
         EXPECT_EQ(root->unclusteredAnnotations(), Annotations{crowd[1]});
         for (const auto size : {tiny, whole}) {
           const auto found = shown(size);
           ASSERT_EQ(found.size(), 2u);
           EXPECT_EQ(found[0]->title(), "3");
           EXPECT_EQ(found[0]->clusteredAnnotations()->size(), 3u);
           EXPECT_EQ(found[1], crowd[1]);
         }
         crowd[1]->setClusteringEnabled(true);
         EXPECT_EQ(root->clusteringCount(), 4u);
         EXPECT_TRUE(root->unclusteredAnnotations().empty());
         for (const auto size : {tiny, whole}) {
           const auto found = shown(size);
           ASSERT_EQ(found.size(), 1u);
           EXPECT_EQ(found[0]->title(), "4");
         }
         // The flag is switched just before the removal, so the annotation must come off the
         // unclustered count. Taking it off the other would leave 2 and 1 where 3 and 0 are right.
         crowd[2]->setClusteringEnabled(false);
         tree.removeAnnotation(crowd[2]);  // it leaves with the count it is in now
         EXPECT_EQ(root->clusteringCount(), 3u);
         EXPECT_EQ(root->unclusteredCount(), 0u);
       }},
      {"without gravity a cluster sits at its node's centre; with it, at the mean pulled inside",
       [&](KMQuadTree& tree) {
         const double west = everywhere.origin.x;
         tree.addAnnotations({at({west + 10, 1000}), at({west + 30, 3000})});
         auto centred = tree.annotationsInProjectedRect(everywhere, true, whole, none, false);
         ASSERT_EQ(centred.size(), 1u);
         // The root is centred on (0, 0), so its cluster sits at latitude and longitude 0 although
         // both members lie at the far western edge.
         EXPECT_NEAR(centred[0]->coordinate().latitude, 0, 1e-9);
         EXPECT_NEAR(centred[0]->coordinate().longitude, 0, 1e-9);
         // The third point keeps the mean at (west + 20, 2000), and adding it makes the root build
         // a new cluster instead of returning the centred one.
         tree.addAnnotation(at({west + 20, 2000}));
         auto pulled = tree.annotationsInProjectedRect(everywhere, true, whole, {1e6, 1e6}, true);
         ASSERT_EQ(pulled.size(), 1u);
         // The cluster has to stay half its marker size, 5e5 of 1e6, away from the node's edge, so
         // x is pulled from west + 20 to west + 5e5. At y = 2000 no edge is near and the mean
         // stands.
         EXPECT_NEAR(pulled[0]->projectedLocation().x, west + 5e5, 1e-3);
         EXPECT_NEAR(pulled[0]->projectedLocation().y, 2000, 1e-3);
       }},
      {"a node one to two cluster sizes wide keeps its cluster until something is added below it",
       [&](KMQuadTree& tree) {
         tree.addAnnotations({at(centre), at(offset(1e6, 0)), at(offset(0, 1e6))});
         auto first = tree.annotationsInProjectedRect(everywhere, true, whole, none, true);
         auto second = tree.annotationsInProjectedRect(everywhere, true, whole, none, true);
         ASSERT_EQ(first.size(), 1u);
         // Comparing the vectors compares the pointers in them, so this asks for the very same
         // cluster object and not merely an equal one. The root is exactly one cluster size wide,
         // the lower end of the range in which it is kept.
         EXPECT_EQ(first, second);
         EXPECT_EQ(tree.rootNode()->clusterAnnotation(), first[0]);
         // The fourth annotation still fits in the leaf, so the cluster is dropped because of the
         // addition alone, without a split.
         tree.addAnnotation(at(offset(2e6, 0)));
         auto third = tree.annotationsInProjectedRect(everywhere, true, whole, none, true);
         ASSERT_EQ(third.size(), 1u);
         EXPECT_NE(third[0], first[0]);
         EXPECT_EQ(third[0]->title(), "4");
       }},
      {"a cluster's count and gravity centre follow moves and removals below it",
       [&](KMQuadTree& tree) {
         Annotations some;
         for (int i = 0; i < 8; ++i) some.push_back(at(offset(i * 300, i * 100)));
         tree.addAnnotations(some);
         // The two moves differ in reach: the first shifts the annotation by a few hundred metres,
         // the second takes it across the equator into another quarter of the root. The tally must
         // come out at 7 and the mean must use the new positions in both cases.
         some[1]->setCoordinate(mercator->projectedPointToCoordinate(offset(150, 700)));  // a short move
         some[7]->setCoordinate({-33.9, 18.4});                                           // far away
         tree.removeAnnotation(some[4]);
         const auto found = tree.annotationsInProjectedRect(everywhere, true, whole, none, true);
         ASSERT_EQ(found.size(), 1u);
         ASSERT_TRUE(found[0]->isClusterAnnotation());
         EXPECT_EQ(found[0]->title(), "7");
         const auto members = found[0]->clusteredAnnotations();
         ASSERT_EQ(members->size(), 7u);
         double x = 0, y = 0;
         for (const auto& a : *members) {
           EXPECT_NE(a, some[4]);
           // Dividing each term by 7 gives the mean without a separate step. As the order of
           // summing differs from the tree's, the results are compared within a millimetre.
           x += a->projectedLocation().x / 7;
           y += a->projectedLocation().y / 7;
         }
         EXPECT_NEAR(found[0]->projectedLocation().x, x, 1e-3);
         EXPECT_NEAR(found[0]->projectedLocation().y, y, 1e-3);
       }},
      {"removeAllObjects leaves a tree whose queries are empty",
       [&](KMQuadTree& tree) {
         Annotations some;
         for (int i = 0; i < 30; ++i) some.push_back(at(offset(i * 300, i * 200)));
         tree.addAnnotations(some);
         // The case takes no pointer to the root before clearing, so it does not keep the old
         // nodes alive. BatchRemovalReachesATreeGivenUp does, and there the old nodes go on
         // holding their annotations.
         tree.removeAllObjects();
         EXPECT_TRUE(tree.annotationsInProjectedRect(everywhere).empty());
         EXPECT_TRUE(tree.annotationsInProjectedRect(everywhere, true, tiny, none, true).empty());
         EXPECT_EQ(some[0]->quadTreeNode(), nullptr);
       }},
      {"removing takes the annotation out and invalidates the clusters above it",
       [&](KMQuadTree& tree) {
         Annotations some;
         for (int i = 0; i < 8; ++i) some.push_back(at(offset(i * 300, 0)));
         tree.addAnnotations(some);
         // This query matters even though its result is not checked: it makes the root build its
         // cluster of 8, so that the removal has something to invalidate.
         auto before = tree.annotationsInProjectedRect(everywhere, true, whole, none, true);
         tree.removeAnnotation(some[3]);
         EXPECT_EQ(some[3]->quadTreeNode(), nullptr);
         auto after = tree.annotationsInProjectedRect(everywhere, true, whole, none, true);
         ASSERT_EQ(after.size(), 1u);
         EXPECT_EQ(after[0]->title(), "7");
         EXPECT_EQ(tree.annotationsInProjectedRect(everywhere).size(), 7u);
       }},
      {"a moved annotation follows into its new node",
       [&](KMQuadTree& tree) {
         Annotations some;
         for (int i = 0; i < 8; ++i) some.push_back(at(offset(i * 300, 0)));
         tree.addAnnotations(some);
         some[0]->setCoordinate({-33.9, 18.4});
         const KMMercatorPoint cape = mercator->coordinateToProjectedPoint({-33.9, 18.4});
         // A 10 m square about the new place must return the moved annotation and nothing else.
         // The check after it looks at the other side of the link: the node it now names has to
         // enclose its box.
         const auto found = tree.annotationsInProjectedRect(KMMercatorRect{{cape.x - 5, cape.y - 5}, {10, 10}});
         EXPECT_EQ(found, Annotations{some[0]});
         EXPECT_TRUE(
             KMMercatorRectContainsRect(some[0]->quadTreeNode()->boundingBox(), some[0]->projectedBoundingBox()));
       }},
      {"one moved beyond every node goes on the root's own list and comes back",
       [&](KMQuadTree& tree) {
         Annotations some;
         for (int i = 0; i < 8; ++i) some.push_back(at(offset(i * 300, 0)));
         tree.addAnnotations(some);
         // Eight annotations have already split the root, so being on its own list means that no
         // quarter took this one.
         some[2]->setCoordinate({89, 5});  // above the Mercator square
         EXPECT_EQ(some[2]->quadTreeNode(), tree.rootNode());
         some[2]->setCoordinate({60.39, 5.32});
         const auto found = tree.annotationsInProjectedRect(KMMercatorRect{offset(-1, -1), {2, 2}});
         // some[0] lies at the centre as well, so the result is searched for some[2] and not
         // compared as a whole.
         EXPECT_NE(std::find(found.begin(), found.end(), some[2]), found.end());
         tree.removeAnnotation(some[2]);
         EXPECT_EQ(tree.annotationsInProjectedRect(everywhere).size(), 7u);
       }},
      {"pre-splitting makes the nodes over the bounds and moves a leaf's annotations down",
       [&](KMQuadTree& tree) {
         auto a = at(centre), b = at({-1e7, -1e7});
         tree.addAnnotations({a, b});
         auto root = tree.rootNode();
         // The bounds are 20 m about the centre, so nodes are made only along the way down to it.
         // The south-west quarter lies outside them and exists only because b had to move there
         // when the root stopped being a leaf.
         root->precreateQuadTreeInBounds(KMMercatorRect{offset(-10, -10), {20, 20}}, 3);
         EXPECT_EQ(root->nodeType(), KMQuadTreeNode::NodeType::Node);
         EXPECT_NE(root->northEast(), nullptr);
         // The north-east quarter runs from 0 to about 2e7 on both axes with its middle near 1e7,
         // and both coordinates are below that.
         EXPECT_NE(root->northEast()->southWest(), nullptr);  // Bergen: x about 0.6e6, y 8.5e6
         EXPECT_EQ(root->northEast()->northEast(), nullptr);
         EXPECT_EQ(root->northWest(), nullptr);
         EXPECT_TRUE(root->annotations().empty());
         EXPECT_EQ(b->quadTreeNode(), root->southWest());
         EXPECT_EQ(tree.annotationsInProjectedRect(everywhere).size(), 2u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KMQuadTree tree(map);
    c.check(tree);
  }
}

// Poles, the antimeridian, values that are not numbers and an annotation without locations are put
// in beside a hundred ordinary ones. They must still get a node and be removable, and must not
// disturb the results for the others.
TEST_F(QuadTreeTest, BadInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  KMQuadTree tree(map);
  Annotations bad;
  for (const platform::Coordinate c :
       {platform::Coordinate{90, 0}, {-90, 0}, {0, 180}, {0, -180}, {nan, 0}, {0, nan}, {nan, nan}, {60.39, 180}}) {
    bad.push_back(KMAnnotation::annotationWithMapView(map, c, "bad"));
  }
  auto empty = KMAnnotation::annotationWithMapView(map, {60.39, 5.32}, "no box");
  empty->setBoundingBoxFromLocations({});
  bad.push_back(empty);
  Annotations good;
  for (int row = 0; row < 10; ++row) {
    // The grid spans 0 to 1,800 m each way, so the rectangle r below, from -10 to 2,990 m, holds
    // all hundred.
    for (int column = 0; column < 10; ++column) good.push_back(at(offset(column * 200.0, row * 200.0)));
  }
  tree.addAnnotations(bad);
  tree.addAnnotations(good);
  for (const auto& a : bad) EXPECT_NE(a->quadTreeNode(), nullptr) << a->description();

  const double m = map->metersPerPixel();
  const KMMercatorRect r{offset(-10, -10), {3000, 3000}};
  for (const KMMercatorRect& rect : {r, everywhere}) {
    for (const double size : {1.0, 150 * m, planet}) {
      // accounted() also checks that each cluster's coordinate is finite, so a bad position that
      // leaked into a cluster's mean would fail here.
      const auto count = accounted(tree.annotationsInProjectedRect(rect, true, {size, size}, {40 * m, 40 * m}, true));
      for (const auto& a : good) EXPECT_EQ(count.count(a.get()) ? count.at(a.get()) : 0, 1);
      // Says nothing about whether a bad annotation should turn up in the result, only that it
      // must not do so twice.
      for (const auto& [a, n] : count) EXPECT_EQ(n, 1);
    }
  }
  for (const auto& a : bad) {
    tree.removeAnnotation(a);
    EXPECT_EQ(a->quadTreeNode(), nullptr);
  }
  EXPECT_EQ(tree.annotationsInProjectedRect(everywhere).size(), 100u);
}

TEST_F(QuadTreeTest, ABoxGoesIntoTheFirstQuarterHoldingIt) {
  // Boxes on and about every edge of the quarters of a node whose edges are
  // not round numbers, empty ones included (one on the middle line lies in
  // two quarters and takes the first), and some that fit nowhere: each goes
  // into the first quarter (NW, NE, SW, SE) whose rectangle holds it, else
  // stays on the node.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const KMMercatorRect bounds{offset(-1234.567, 890.123), {1000.3, 1000.3}};
  // The edges are read from the node's own quarter boxes and not worked out again, so the boxes
  // below touch the very doubles the tree compares with. The south-west box gives the left and
  // bottom edges, the north-east one the middle, right and top.
  const KMMercatorRect west = KMQuadTreeNode(map, nullptr, bounds).southWestBoundingBox();
  const KMMercatorRect east = KMQuadTreeNode(map, nullptr, bounds).northEastBoundingBox();
  const double left = west.origin.x, middleX = east.origin.x, right = east.origin.x + east.size.width;
  const double bottom = west.origin.y, middleY = east.origin.y, top = east.origin.y + east.size.height;
  std::vector<double> xs, ys;
  // Three places for each edge: a metre before it, exactly on it, and the next double above it,
  // where the smallest possible step decides.
  for (const double e : {left, middleX, right}) xs.insert(xs.end(), {e - 1, e, std::nextafter(e, e + 1)});
  for (const double e : {bottom, middleY, top}) ys.insert(ys.end(), {e - 1, e, std::nextafter(e, e + 1)});
  xs.push_back(nan);
  int cases = 0;
  for (const double x : xs)
    for (const double y : ys)
      for (const double w : {0.0, 1.0, 0.5 * bounds.size.width})
        for (const double h : {0.0, 1.0}) {
          auto node = std::make_shared<KMQuadTreeNode>(map, nullptr, bounds);
          // All four quarters have to exist beforehand. The node would otherwise be a leaf and
          // keep a single annotation on its own list, whatever its box.
          node->precreateQuadTreeInBounds(bounds, 1);
          const std::shared_ptr<KMQuadTreeNode> quarters[] = {node->northWest(), node->northEast(), node->southWest(),
                                                              node->southEast()};
          auto a = at({x, y});
          a->setHasBoundingBox(true);
          a->setProjectedBoundingBox(KMMercatorRect{{x, y}, {w, h}});
          // The expected node is found by a plain search in the order NW, NE, SW, SE, starting
          // from the node itself for boxes that no quarter holds.
          std::shared_ptr<KMQuadTreeNode> expected = node;
          for (const auto& q : quarters) {
            ASSERT_NE(q, nullptr);
            if (!KMMercatorRectContainsRect(q->boundingBox(), a->projectedBoundingBox())) continue;
            expected = q;
            break;
          }
          node->addAnnotation(a);
          EXPECT_EQ(a->quadTreeNode(), expected) << x << ", " << y << " size " << w << " x " << h;
          ++cases;
        }
  // Ten x values (three edges by three, and the NaN), nine y values, three widths and two heights
  // make 540, which shows that no combination was skipped.
  EXPECT_EQ(cases, 10 * 9 * 3 * 2);
}

TEST_F(QuadTreeTest, BatchesLeaveTheTreeOneByOneWould) {
  // Two trees of the same annotations, one fed in batches, the other one by
  // one: the same nodes, lists and tallies after adding, after taking a
  // part away, and after adding into a tree that already holds some.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> spread(-30000, 30000);
  std::vector<KMMercatorPoint> where;
  where.reserve(1202);
  // Every third point falls on one of seven spots a metre apart. These 400 share a stretch too
  // small to split, so some leaves hold far more than four, while the other 800 spread out and
  // make the tree deep.
  for (int i = 0; i < 1200; ++i) where.push_back(i % 3 == 0 ? offset(i % 7, 0) : offset(spread(rng), spread(rng)));
  where.push_back({nan, 0});
  where.push_back({-1e9, 0});  // outside the planet's square: on the root
  const auto make = [&] {
    Annotations made;
    for (size_t i = 0; i < where.size(); ++i) {
      made.push_back(at(where[i]));
      if (i % 11 == 0) made.back()->setClusteringEnabled(false);
    }
    return made;
  };
  const Annotations batched = make(), single = make();
  std::map<const KMAnnotation*, size_t> index;
  // Twins made from the same position get the same number, so lists holding different objects can
  // be compared by number.
  for (size_t i = 0; i < where.size(); ++i) index[batched[i].get()] = index[single[i].get()] = i;
  const auto sameTrees = [&](const std::shared_ptr<KMQuadTreeNode>& a, const std::shared_ptr<KMQuadTreeNode>& b) {
    // A lambda cannot name itself, so the recursion goes through a std::function. A failed ASSERT
    // ends only the current call, and the calls above it go on with their other quarters.
    std::function<void(const std::shared_ptr<KMQuadTreeNode>&, const std::shared_ptr<KMQuadTreeNode>&)> compare;
    size_t nodes = 0;
    compare = [&](const std::shared_ptr<KMQuadTreeNode>& x, const std::shared_ptr<KMQuadTreeNode>& y) {
      ASSERT_EQ(x == nullptr, y == nullptr);
      if (!x) return;
      ++nodes;
      ASSERT_EQ(x->nodeType(), y->nodeType());
      ASSERT_EQ(x->clusteringCount(), y->clusteringCount());
      ASSERT_EQ(x->unclusteredCount(), y->unclusteredCount());
      // The lists are compared place by place, so batches must also leave the annotations in the
      // order that single adds give.
      const auto own = x->annotations(), other = y->annotations();
      ASSERT_EQ(own.size(), other.size());
      for (size_t i = 0; i < own.size(); ++i) {
        ASSERT_EQ(index.at(own[i].get()), index.at(other[i].get()));
        ASSERT_EQ(own[i]->quadTreeNode(), x);
      }
      // The tallies are the subtree's.
      size_t clustering = 0, unclustered = 0;
      // Counting the subtree afresh catches a tally that is wrong in the same way in both trees,
      // which comparing them with each other would miss.
      for (const auto& m : x->enclosedAnnotations()) ++(m->clusteringEnabled() ? clustering : unclustered);
      ASSERT_EQ(x->clusteringCount(), clustering);
      ASSERT_EQ(x->unclusteredCount(), unclustered);
      compare(x->northWest(), y->northWest());
      compare(x->northEast(), y->northEast());
      compare(x->southWest(), y->southWest());
      compare(x->southEast(), y->southEast());
    };
    compare(a, b);
    // Makes sure the comparison walked a real tree and did not end early on two nearly empty ones.
    EXPECT_GT(nodes, 100u);
  };
  const double m = map->metersPerPixel();
  const auto sameClusters = [&](KMQuadTree& a, KMQuadTree& b) {
    for (const double size : {150 * m, 5000.0}) {
      const auto x = a.annotationsInProjectedRect(everywhere, true, {size, size}, {40 * m, 40 * m}, true);
      const auto y = b.annotationsInProjectedRect(everywhere, true, {size, size}, {40 * m, 40 * m}, true);
      ASSERT_EQ(x.size(), y.size());
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(x[i]->isClusterAnnotation(), y[i]->isClusterAnnotation());
        ASSERT_EQ(x[i]->title(), y[i]->title());
        if (!x[i]->isClusterAnnotation()) {
          ASSERT_EQ(index.at(x[i].get()), index.at(y[i].get()));
          continue;
        }
        // Summed in another order: the same centre but for rounding (a millimetre).
        const KMMercatorPoint p = x[i]->projectedLocation(), q = y[i]->projectedLocation();
        ASSERT_NEAR(p.x, q.x, 1e-3);
        ASSERT_NEAR(p.y, q.y, 1e-3);
      }
    }
  };

  KMQuadTree batchTree(map), singleTree(map);
  const auto half = [](const Annotations& all, size_t from) {
    return Annotations(all.begin() + static_cast<std::ptrdiff_t>(from),
                       all.begin() + static_cast<std::ptrdiff_t>(from + all.size() / 2));
  };
  batchTree.addAnnotations(half(batched, 0));
  for (const auto& a : half(single, 0)) singleTree.addAnnotation(a);
  // The second batch of 601 meets a tree that the first 601 have already split, so it has to go
  // into existing nodes as well as new ones.
  batchTree.addAnnotations(
      Annotations(batched.begin() + static_cast<std::ptrdiff_t>(batched.size() / 2), batched.end()));
  for (size_t i = single.size() / 2; i < single.size(); ++i) singleTree.addAnnotation(single[i]);
  sameTrees(batchTree.rootNode(), singleTree.rootNode());
  sameClusters(batchTree, singleTree);

  // Clustering flags changed in place, on every level of the trees.
  for (size_t i = 0; i < where.size(); i += 5) {
    // The flag is inverted, not set, so the change runs both ways: index 0 was made with
    // clustering off and is switched on, index 5 goes off.
    batched[i]->setClusteringEnabled(!batched[i]->clusteringEnabled());
    single[i]->setClusteringEnabled(!single[i]->clusteringEnabled());
  }
  sameTrees(batchTree.rootNode(), singleTree.rootNode());
  sameClusters(batchTree, singleTree);

  // A part taken away, the same annotation twice in the batch and one no
  // longer in the tree among them.
  Annotations goneBatch, goneSingle;
  // Indices divisible by three include all those crowded on the seven spots and the one at NaN, so
  // the fullest leaves are emptied again.
  for (size_t i = 0; i < where.size(); i += 3) {
    goneBatch.push_back(batched[i]);
    goneSingle.push_back(single[i]);
  }
  goneBatch.push_back(batched[0]);
  goneSingle.push_back(single[0]);
  batchTree.removeAnnotations(goneBatch);
  for (const auto& a : goneSingle) singleTree.removeAnnotation(a);
  for (const auto& a : goneBatch) EXPECT_EQ(a->quadTreeNode(), nullptr);
  sameTrees(batchTree.rootNode(), singleTree.rootNode());
  sameClusters(batchTree, singleTree);

  // Taken back in, then everything away.
  batchTree.addAnnotations(goneBatch);
  // Both lists still name index 0 twice, so it is added again while already in the tree, in the
  // batch as well as one by one.
  for (const auto& a : goneSingle) singleTree.addAnnotation(a);
  sameTrees(batchTree.rootNode(), singleTree.rootNode());
  sameClusters(batchTree, singleTree);
  batchTree.removeAnnotations(batched);
  EXPECT_EQ(batchTree.rootNode()->clusteringCount(), 0u);
  EXPECT_EQ(batchTree.rootNode()->unclusteredCount(), 0u);
  EXPECT_TRUE(batchTree.annotationsInProjectedRect(everywhere).empty());
}

TEST_F(QuadTreeTest, BatchRemovalReachesATreeGivenUp) {
  // The old tree's nodes are still held (here by the test) when the tree
  // starts afresh: one batch takes annotations out of both trees.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> spread(-20000, 20000);
  const auto some = [&](int n) {
    Annotations made;
    for (int i = 0; i < n; ++i) made.push_back(at(offset(spread(rng), spread(rng))));
    return made;
  };
  KMQuadTree tree(map);
  const Annotations before = some(300), after = some(300);
  tree.addAnnotations(before);
  // This pointer keeps the old nodes alive past removeAllObjects(), so the annotations in before
  // still belong to a tree that the new one knows nothing about.
  const auto oldRoot = tree.rootNode();
  tree.removeAllObjects();
  tree.addAnnotations(after);
  Annotations both;
  for (size_t i = 0; i < before.size(); ++i) {
    // The two sets alternate, so neighbours in the batch belong to different trees and the removal
    // cannot take one root to hold for the whole batch.
    both.push_back(after[i]);
    both.push_back(before[i]);
  }
  tree.removeAnnotations(both);
  for (const auto& root : {oldRoot, tree.rootNode()}) {
    EXPECT_EQ(root->clusteringCount(), 0u);
    EXPECT_TRUE(root->enclosedAnnotations().empty());
  }
  for (const auto& a : both) EXPECT_EQ(a->quadTreeNode(), nullptr);
  // The new tree takes them again as a fresh one would.
  tree.addAnnotations(before);
  // Annotations that once belonged to the old tree must be counted in the new one alone, 300 of
  // them with nothing left over from after.
  EXPECT_EQ(tree.rootNode()->clusteringCount(), before.size());
  EXPECT_EQ(tree.annotationsInProjectedRect(everywhere).size(), before.size());
}

TEST_F(QuadTreeTest, TenThousandAtOneSpot) {
  KMQuadTree tree(map);
  Annotations same;
  for (int i = 0; i < 10000; ++i) same.push_back(at(centre));
  tree.addAnnotations(same);
  auto leaf = same[0]->quadTreeNode();
  ASSERT_NE(leaf, nullptr);
  // No split can part annotations at one spot, so only the 400 m limit ends the descent. Halving
  // the planet's 40,075 km sixteen times gives about 611 m, which still splits; the seventeenth
  // gives about 306 m, where the leaf stays and takes all 10,000.
  EXPECT_LT(leaf->boundingBox().size.width, 400);
  EXPECT_EQ(leaf->annotations().size(), 10000u);
  const double m = map->metersPerPixel();
  for (const double size : {1.0, 150 * m}) {
    const auto found = tree.annotationsInProjectedRect(everywhere, true, {size, size}, {40 * m, 40 * m}, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->title(), "10000");
  }
}

TEST_F(QuadTreeTest, AddsTogglesAndQueriesFromSeveralThreads) {
  // Threads adding around Bergen, one querying, and one switching the
  // clustering of annotations already in the tree there on and off, while the
  // leaves holding them split under the others' adds and place them anew.
  constexpr int kThreads = 4, kEach = 1500;
  std::vector<Annotations> sets(kThreads);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> spread(-50000, 50000);
  for (auto& set : sets) {
    for (int i = 0; i < kEach; ++i) set.push_back(at(offset(spread(rng), spread(rng))));
  }
  Annotations switched;
  for (int i = 0; i < 200; ++i) switched.push_back(at(offset(spread(rng), spread(rng))));
  KMQuadTree tree(map);
  tree.addAnnotations(switched);
  const double m = map->metersPerPixel();
  // Counts the adders still at work. The querying and switching threads use it to run for as long
  // as the tree is changing.
  std::atomic<int> adding{kThreads};
  std::vector<std::thread> threads;
  threads.reserve(kThreads + 2);
  for (const auto& set : sets) {
    // set refers to an element of sets, which is not resized while the threads run and outlives
    // them, as they are joined below.
    threads.emplace_back([&tree, &set, &adding] {
      for (const auto& a : set) tree.addAnnotation(a);
      --adding;
    });
  }
  threads.emplace_back([&] {
    while (adding > 0) {
      for (const double size : {150 * m, 5000.0}) {
        (void)tree.annotationsInProjectedRect(everywhere, true, {size, size}, {40 * m, 40 * m}, true);
      }
    }
  });
  threads.emplace_back([&] {
    // At least two full rounds run even if the adders finish first, so the flags are certain to
    // have been changed both ways.
    for (int round = 0; adding > 0 || round < 2; ++round) {
      // A third of the annotations are off in each round, and which third shifts: index 0 is off
      // in round 0, index 2 in round 1, index 1 in round 2.
      for (size_t i = 0; i < switched.size(); ++i) switched[i]->setClusteringEnabled((i + size_t(round)) % 3 != 0);
    }
  });
  // The checks start only after all threads have ended, so they see a tree at rest.
  for (auto& t : threads) t.join();
  // How many rounds ran depends on timing, so the expected number is read from the flags
  // themselves. With 6,000 added and 200 switched, the clustering count must be 6,200 less those
  // that ended up off.
  size_t off = 0;
  for (const auto& a : switched) off += a->clusteringEnabled() ? 0 : 1;
  EXPECT_EQ(tree.rootNode()->unclusteredCount(), off);
  EXPECT_EQ(tree.rootNode()->clusteringCount(), size_t{kThreads} * kEach + switched.size() - off);
  const auto count = accounted(tree.annotationsInProjectedRect(everywhere, true, {150 * m, 150 * m}, {0, 0}, true));
  for (const auto& set : sets) {
    for (const auto& a : set) EXPECT_EQ(count.count(a.get()) ? count.at(a.get()) : 0, 1);
  }
  for (const auto& a : switched) EXPECT_EQ(count.count(a.get()) ? count.at(a.get()) : 0, 1);
}

}  // namespace
