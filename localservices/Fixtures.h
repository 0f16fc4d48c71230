#pragma once
// The objects, trails and place names the local services answer with: the
// fixture files in localservices/data/ (objects.json, placenames.tsv), or a
// seeded set of generated objects of any size for benchmarks.
//
// Objects lie around 61.5, 8.5 and 61.4941, 8.8129. Trips (kind "trip",
// categories 1-6, difficulty 0-4) carry a trail; cabins (22, 1000-1011) and
// places (0, 7-999) do not. Ids are digits; page paths are "tur/<slug>-<id>"
// for trips and "hytte/<id>" otherwise. Requests only ever look ids up here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace localservices {

struct GuideObject {
  std::string id;
  std::string kind;  ///< "trip", "cabin" or "place"
  std::string title;
  std::string path;  ///< the page path, relative to the guide host
  std::string text;  ///< the page's paragraph
  long category = 0;
  std::optional<long> difficulty;
  double latitude = 0;
  double longitude = 0;
  std::optional<double> length;                  ///< metres, trips only
  std::vector<std::pair<double, double>> trail;  ///< longitude, latitude; trips only

  /// The service's name of the kind: "Tur", "Hytte" or "Sted".
  std::string typeName() const;
  /// A ski trip, drawn on the winter overlay (the summer one has the other trips).
  bool isSkiTrip() const { return kind == "trip" && category == 2; }
};

struct PlaceName {
  std::string name;
  std::string kind;  ///< "navnetype": Fjell, Innsjø, By, ...
  std::string municipality;
  std::string county;
  long registerId = 0;
  double latitude = 0;
  double longitude = 0;
};

class Fixtures {
 public:
  /// The fixture files of the folder (dataDirectory() by default); throws
  /// std::runtime_error when they cannot be read.
  static Fixtures load(const std::string& folder = dataDirectory());
  /// `count` generated objects (a third each trips, cabins and places, ids
  /// from 10001), the same for the same seed; no place names.
  static Fixtures generated(size_t count, uint64_t seed = 1);
  /// localservices/data/ of the source tree, or $YS_LOCALSERVICES_DATA.
  static std::string dataDirectory();

  const std::vector<GuideObject>& objects() const { return objects_; }
  const std::vector<PlaceName>& placeNames() const { return placeNames_; }
  /// The object with exactly that id, or none.
  const GuideObject* object(std::string_view id) const;

 private:
  void index();

  std::vector<GuideObject> objects_;
  std::vector<PlaceName> placeNames_;
  std::unordered_map<std::string, size_t> byId_;
};

}  // namespace localservices
