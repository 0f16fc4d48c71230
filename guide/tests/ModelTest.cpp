/*
 * Checks the guide's model objects: the texts, icons and page paths derived from their fields, the
 * geometry of bearings and distances, and copying to and from stored rows. Most tests set fields
 * on an object and compare what it derives from them, often through a table of boundary values.
 * The same fields are also read by key, which is how the copying tests compare two objects. The
 * localisation test depends on a fixture bundle and changes the process-wide bundle path while it
 * runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "guide/Direction.h"
#include "guide/ORXCoreObject.h"
#include "guide/ORXLocation.h"
#include "guide/TrailData.h"
#include "platform/system/Bundle.h"

using platform::Location;

namespace {

// Resolved against the working directory when the program starts, so the tests must be run from
// the directory that holds tests/fixtures/bundle.
const std::string kBundle = std::filesystem::absolute("tests/fixtures/bundle").string();

// Fills exactly the eleven fields that a stored row carries. Distance, direction and the
// downloaded state are left unset, so a test that needs them sets them itself.
std::shared_ptr<ORXCoreObject> makeObject() {
  auto o = std::make_shared<ORXCoreObject>();
  o->setObjectId("42");
  o->setTitle("Besseggen");
  o->setSubtitle("Jotunheimen");
  o->setMetaData("meta");
  o->setType("Tur");
  o->setLatitude(61.5);
  o->setLongitude(8.75);
  o->setCategory(3);
  o->setDifficulty(2);
  o->setLength(12345);
  o->setUrl("tur/42");
  return o;
}

}  // namespace

// The type decides when there is one, and its lower-casing must handle letters outside ASCII such
// as Ø. Without a type the category decides: up to 6 gives "tur", 7 gives "hytte", and no category
// gives "tur".
TEST(ORXCoreObject, PagePath) {
  ORXCoreObject o;
  o.setObjectId("42");
  o.setType("Hytte");
  EXPECT_EQ(ORXCoreObject::generateUrlFor(o), "hytte/42");  // from the type, lower-cased
  o.setType("SKIHYTTE-ØST");
  EXPECT_EQ(ORXCoreObject::generateUrlFor(o), "skihytte-øst/42");
  o.setType(std::nullopt);
  o.setCategory(3);
  EXPECT_EQ(ORXCoreObject::generateUrlFor(o), "tur/42");
  o.setCategory(6);
  EXPECT_EQ(ORXCoreObject::generateUrlFor(o), "tur/42");
  o.setCategory(7);
  EXPECT_EQ(ORXCoreObject::generateUrlFor(o), "hytte/42");
  o.setCategory(std::nullopt);
  EXPECT_EQ(ORXCoreObject::generateUrlFor(o), "tur/42");
}

// Each sector is centred on its compass point and includes its lower bound: NØ is centred on 45
// and runs from 22.5 up to, but not including, 67.5. North wraps around, covering 337.5 to 360 and
// 0 to 22.5. A bearing that is not a number gives an empty text.
TEST(ORXCoreObject, CompassSectorsAreEach45Degrees) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double bearing;
    const char* name;
  } cases[] = {
      {0, "N"},       {22.49, "N"},  {22.5, "NØ"},  {67.49, "NØ"},  {67.5, "Ø"},    {112.49, "Ø"}, {112.5, "SØ"},
      {157.49, "SØ"}, {157.5, "S"},  {202.49, "S"}, {202.5, "SV"},  {247.49, "SV"}, {247.5, "V"},  {257.4, "V"},
      {257.5, "V"},   {292.49, "V"}, {292.5, "NV"}, {337.49, "NV"}, {337.5, "N"},   {359.99, "N"}, {nan, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ORXCoreObject::directionAsString(c.bearing), c.name) << c.bearing;
}

// Bearings run clockwise from north within 0 to 360, so west is 270 and not -90. East and west are
// tested with a tiny step and a tolerance, because the initial bearing along a great circle to a
// point on the same latitude is not exactly 90 or 270.
TEST(ORXCoreObject, BearingBetweenPositions) {
  const Location here(60, 10);
  EXPECT_DOUBLE_EQ(directionToLocation(here, Location(61, 10)), 0);
  EXPECT_NEAR(directionToLocation(here, Location(60, 10.001)), 90, 0.01);
  EXPECT_DOUBLE_EQ(directionToLocation(here, Location(59, 10)), 180);
  EXPECT_NEAR(directionToLocation(here, Location(60, 9.999)), 270, 0.01);
  EXPECT_DOUBLE_EQ(directionToLocation(here, here), 0);
  // Oslo to Bergen: west-north-west.
  const double toBergen = directionToLocation(Location(59.9139, 10.7522), Location(60.3913, 5.3221));
  EXPECT_GT(toBergen, 280);
  EXPECT_LT(toBergen, 290);
  EXPECT_TRUE(std::isnan(directionToLocation(here, Location(std::nan(""), 10))));
}

TEST(ORXCoreObject, DistanceAndDirectionFromPosition) {
  ORXCoreObject o;
  o.setLatitude(61);
  o.setLongitude(10);
  o.updateDistanceAndDirectionFromLocation(Location(60, 10));
  ASSERT_TRUE(o.distance());
  // On a sphere with a radius of 6371 km, one degree is 6371000 * pi / 180, about 111195 metres,
  // which is shown as 111.2 km.
  EXPECT_NEAR(*o.distance(), 111195, 1);  // one degree of latitude
  EXPECT_EQ(o.direction(), "N");
  EXPECT_EQ(o.distanceToPoiAsString(), "111.2 km");

  // Seen from half a degree further east, the object lies to the west, so the direction is
  // replaced by "V".
  o.updateDirectionFromLocation(Location(61, 10.5));
  EXPECT_EQ(o.direction(), "V");
  EXPECT_EQ(o.coordinates(), (platform::Coordinate{61, 10}));
}

// Distance and length share the same rounding to one decimal but differ when there is no usable
// value: the distance becomes empty and the length "? km". The whole metres decide which applies,
// so 0.7 counts as nothing while 1 is shown as 0.0 km. Negative and NaN values count as missing
// too.
TEST(ORXCoreObject, DisplayTexts) {
  ORXCoreObject o;
  EXPECT_EQ(o.distanceToPoiAsString(), "");
  EXPECT_EQ(o.lengthAsString(), "? km");
  const struct {
    double metres;
    const char* distance;
    const char* length;
  } cases[] = {
      {0, "", "? km"},         {0.7, "", "? km"},  // the integer value is 0
      {1, "0.0 km", "0.0 km"}, {999, "1.0 km", "1.0 km"},  {12345, "12.3 km", "12.3 km"},
      {-5, "", "? km"},        {std::nan(""), "", "? km"},
  };
  for (const auto& c : cases) {
    o.setDistance(c.metres);
    o.setLength(c.metres);
    EXPECT_EQ(o.distanceToPoiAsString(), c.distance) << c.metres;
    EXPECT_EQ(o.lengthAsString(), c.length) << c.metres;
  }

  // A missing category is written as 0, and the difficulty is appended only when it is set and not
  // zero.
  o.setCategory(std::nullopt);
  EXPECT_EQ(o.icon(), "kart-ikon-0");
  o.setCategory(3);
  o.setDifficulty(0);
  EXPECT_EQ(o.icon(), "kart-ikon-3");
  o.setDifficulty(2);
  EXPECT_EQ(o.icon(), "kart-ikon-3-2");
}

TEST(ORXCoreObject, CategoryTextsFromTheLocalisationTable) {
  // The path applies to the whole process, so it is set again at the end of the test. The checks
  // in between use EXPECT, which lets the test run on to that point after a mismatch.
  platform::Bundle::setMainBundlePath(kBundle);
  ORXCoreObject o;
  o.setLength(12345);
  const struct {
    std::optional<long> category;
    const char* name;
    const char* description;
  } cases[] = {
      {3, "Fottur", "Fottur på 12.3 km"},
      {7, "Betjent hytte", "Betjent hytte"},  // above 6: the name alone
      {22, "", ""},                           // an empty entry is kept
      {5, "Ukjent type", "Ukjent type på 12.3 km"},
      {std::nullopt, "Ukjent type", "Ukjent type på 12.3 km"},
      {1000, "Ukjent type", "Ukjent type"},
  };
  for (const auto& c : cases) {
    o.setCategory(c.category);
    EXPECT_EQ(o.categoryAsString(), c.name) << c.category.value_or(-1);
    EXPECT_EQ(o.descriptionText(), c.description) << c.category.value_or(-1);
  }
  platform::Bundle::setMainBundlePath("");
}

TEST(ORXCoreObject, CopiesToAndFromAStoredRow) {
  auto o = makeObject();
  o->setDistance(10);
  o->setDirection("N");
  o->setDownloaded(ORXCoreObject::kDownloadRunning);

  platform::DictionaryBuilder row;
  o->copyToObject(row);
  platform::Dictionary stored = row.build();
  // The vectors are compared in order, so this fixes the order of the keys as well as the set. The
  // distance, direction and downloaded state set above must not appear in the row.
  EXPECT_EQ(stored.keys(), (std::vector<std::string>{"objectId", "title", "subtitle", "metaData", "type", "latitude",
                                                     "longitude", "category", "difficulty", "length", "url"}));

  auto back = ORXCoreObject::createFromObject(stored);
  // The row carries no downloaded state, so an object created from it reports itself as
  // downloaded, even though the source was still running.
  EXPECT_EQ(back->downloaded(), ORXCoreObject::kDownloaded);
  EXPECT_EQ(back->distance(), std::nullopt);
  EXPECT_EQ(back->direction(), std::nullopt);
  for (const char* key : {"objectId", "title", "subtitle", "metaData", "type", "latitude", "longitude", "category",
                          "difficulty", "length", "url"})
    EXPECT_EQ(back->valueForKey(key), o->valueForKey(key)) << key;

  // From another object through its keys; the url comes along when the source has one.
  auto copy = ORXCoreObject::createFromObject(*o);
  EXPECT_EQ(copy->url(), "tur/42");
  EXPECT_EQ(copy->title(), "Besseggen");
  EXPECT_EQ(copy->downloaded(), 1);

  // A row without the url key leaves the url as it was; absent values stay absent.
  ORXCoreObject partial;
  partial.setUrl("hytte/7");
  // Values are converted to the field's type on the way in: 22.0 becomes the integer 22, and the
  // text "61.25" becomes a number.
  partial.copyFromObject(platform::Dictionary{{"objectId", "7"}, {"category", 22.0}, {"latitude", "61.25"}});
  EXPECT_EQ(partial.url(), "hytte/7");
  EXPECT_EQ(partial.objectId(), "7");
  EXPECT_EQ(partial.category(), 22);
  EXPECT_EQ(partial.latitude(), 61.25);
  EXPECT_EQ(partial.title(), std::nullopt);
  EXPECT_EQ(partial.length(), std::nullopt);

  ORXCoreObject fromPlace;  // an object without a url key
  fromPlace.setUrl("tur/1");
  fromPlace.copyFromObject(ORXLocation());
  EXPECT_EQ(fromPlace.url(), "tur/1");
  EXPECT_EQ(fromPlace.objectId(), std::nullopt);

  // An absent value must leave its key out of the row altogether.
  platform::DictionaryBuilder sparse;
  partial.copyToObject(sparse);
  EXPECT_FALSE(sparse.build().contains("title"));
}

TEST(ORXCoreObject, DownloadedStateIsObservable) {
  auto o = makeObject();
  std::vector<std::pair<platform::Value, platform::Value>> changes;
  auto token = o->observers().observe("downloaded", [&](const platform::PropertyChange& c) {
    EXPECT_EQ(c.key, "downloaded");
    changes.emplace_back(c.oldValue, c.newValue);
  });
  // What the offline store does: a page download starts, then ends.
  o->setDownloaded(ORXCoreObject::kDownloadRunning);
  o->setDownloaded(ORXCoreObject::kDownloaded);
  // Reading an object back from the store reports 1 again.
  o->copyFromObject(platform::Dictionary{{"objectId", "42"}});
  // A fresh object starts at 0, running is -1 and downloaded is 1. The last pair, 1 to 1, shows
  // that observers are told of each assignment, even when the value stays the same.
  EXPECT_EQ(changes, (std::vector<std::pair<platform::Value, platform::Value>>{{0, -1}, {-1, 1}, {1, 1}}));
  EXPECT_EQ(o->valueForKey("downloaded"), platform::Value(1));

  // Once the token is removed, the state still changes but the count of recorded changes stays at
  // three.
  token.remove();
  o->setDownloaded(ORXCoreObject::kNotDownloaded);
  EXPECT_EQ(changes.size(), 3u);
  EXPECT_EQ(o->downloaded(), 0);
}

// Derived values such as the icon can be read by key as well. An unset field and an unknown key
// both give nil, so the result alone can't tell them apart.
TEST(ORXCoreObject, KeyValueAccess) {
  auto o = makeObject();
  EXPECT_EQ(o->valueForKey("title"), platform::Value("Besseggen"));
  EXPECT_EQ(o->valueForKey("category"), platform::Value(3));
  EXPECT_EQ(o->valueForKey("icon"), platform::Value("kart-ikon-3-2"));
  EXPECT_TRUE(o->valueForKey("distance").isNil());
  EXPECT_TRUE(o->valueForKey("nosuchkey").isNil());
}

TEST(TrailData, LocationsFromGeoJSONPositions) {
  TrailData trail;
  trail.setObjectId("42");
  EXPECT_TRUE(trail.locations().empty());
  // Three of the six entries survive. A third number, the 1200, is ignored, while a single number,
  // a bare text and a longitude given as text are dropped without disturbing the order of the
  // rest.
  trail.setCoordinates(platform::Array{platform::Array{8.75, 61.5}, platform::Array{8.8, 61.55, 1200},
                                       platform::Array{8.9}, "junk", platform::Array{"8.9", 61.6},
                                       platform::Array{9, 62}});
  // Longitude first; positions that are not two numbers are skipped.
  EXPECT_EQ(trail.locations(), (std::vector<Location>{Location(61.5, 8.75), Location(61.55, 8.8), Location(62, 9)}));
  EXPECT_EQ(trail.valueForKey("objectId"), platform::Value("42"));
}

TEST(ORXLocation, Accessors) {
  ORXLocation place;
  place.setName("Galdhøpiggen");
  place.setLat(61.6363);
  place.setLon(8.3125);
  place.setSSRid(123456);
  EXPECT_EQ(place.name(), "Galdhøpiggen");
  EXPECT_EQ(place.valueForKey("SSRid"), platform::Value(123456L));
  EXPECT_EQ(place.valueForKey("lat"), platform::Value(61.6363));
}
