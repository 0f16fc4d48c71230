/*
 * Fills a Fixtures object from the two data files or from a seeded generator, then answers lookups
 * by id. Both ways append to objects_ first and call index() last, because the index holds
 * positions in that vector. Loading throws at the first record it cannot use, so no half-read set
 * is returned. The pointers object() gives point into objects_ and live only as long as it does.
 */
#include "localservices/Fixtures.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "json/JsonParser.h"
#include "platform/core/Value.h"

#ifndef YS_LOCALSERVICES_DATA_DIR
#define YS_LOCALSERVICES_DATA_DIR "localservices/data"
#endif

namespace localservices {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("local services: cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<double> optionalNumber(const platform::Value& v) {
  if (const platform::Number* n = v.asNumber()) return n->doubleValue();
  return std::nullopt;
}

double number(const platform::Value& v, const char* what) {
  auto n = optionalNumber(v);
  if (!n) throw std::runtime_error(std::string("local services: fixture without ") + what);
  return *n;
}

// Keeps empty fields, so "a", two separators and "b" give three fields, and an empty line gives
// one. The check on the number of columns relies on that.
std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t next = line.find(separator, at);
    fields.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) return fields;
    at = next + 1;
  }
}

}  // namespace

std::string GuideObject::typeName() const {
  if (kind == "trip") return "Tur";
  if (kind == "cabin") return "Hytte";
  return "Sted";
}

std::string Fixtures::dataDirectory() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("YS_LOCALSERVICES_DATA"); dir && *dir) return dir;
  return YS_LOCALSERVICES_DATA_DIR;
}

Fixtures Fixtures::load(const std::string& folder) {
  Fixtures f;
  platform::Value root = JsonParser().objectWithString(readFile(folder + "/objects.json"));
  const platform::Array* objects = root["objects"].asArray();
  if (!objects) throw std::runtime_error("local services: objects.json holds no \"objects\"");
  for (const platform::Value& v : *objects) {
    GuideObject o;
    o.id = v["id"].stringView();
    o.kind = v["kind"].stringView();
    o.title = v["title"].stringView();
    o.path = v["path"].stringView();
    o.text = v["text"].stringView();
    o.category = static_cast<long>(number(v["category"], "category"));
    o.latitude = number(v["lat"], "lat");
    o.longitude = number(v["lon"], "lon");
    // Left unset when missing, since 0 is a real difficulty.
    if (auto d = optionalNumber(v["difficulty"])) o.difficulty = static_cast<long>(*d);
    if (auto l = optionalNumber(v["length"])) o.length = *l;
    if (const platform::Array* trail = v["trail"].asArray())
      for (const platform::Value& p : *trail)
        o.trail.emplace_back(number(p[size_t{0}], "lon"), number(p[size_t{1}], "lat"));
    if (o.id.empty() || o.path.empty()) throw std::runtime_error("local services: an object without id or path");
    f.objects_.push_back(std::move(o));
  }
  std::istringstream names(readFile(folder + "/placenames.tsv"));
  // Numbers are given to the lines that are kept, in file order; blank lines and those that begin
  // with "#" use none.
  long registerId = 700001;
  for (std::string line; std::getline(names, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto fields = split(line, '\t');
    // The columns are name, kind, municipality, county, latitude and longitude.
    if (fields.size() != 6) throw std::runtime_error("local services: bad line in placenames.tsv: " + line);
    f.placeNames_.push_back(
        {fields[0], fields[1], fields[2], fields[3], registerId++, std::stod(fields[4]), std::stod(fields[5])});
  }
  f.index();
  return f;
}

Fixtures Fixtures::generated(size_t count, uint64_t seed) {
  static constexpr const char* kFirst[] = {"Blå", "Kvit", "Grøn", "Lang", "Stor", "Vesle", "Øvre", "Gamle"};
  static constexpr const char* kSecond[] = {"fjell", "vatn", "dal", "li", "egg", "tind", "seter", "tjern"};
  static constexpr long kCabins[] = {22, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011};
  static constexpr long kPlaces[] = {0, 7, 8, 9, 12, 15, 31, 99, 250, 999};
  // Everything random comes from this one engine, so a draw added anywhere changes all that follow
  // it.
  std::mt19937_64 random(seed);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  Fixtures f;
  f.objects_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    GuideObject o;
    o.id = std::to_string(10001 + i);
    const bool east = random() % 2 != 0;
    o.latitude = (east ? 61.4941 : 61.5) + uniform(-0.3, 0.3);
    o.longitude = (east ? 8.8129 : 8.5) + uniform(-0.6, 0.6);
    std::string name = std::string(kFirst[pick(8)]) + kSecond[pick(8)];
    o.text = "Et generert turmål.";
    switch (i % 3) {
      case 0: {
        o.kind = "trip";
        // i / 3 counts the trips, so the categories run 1 to 6 and start again: i = 15 gives 6, i
        // = 18 gives 1.
        o.category = 1 + static_cast<long>(i / 3 % 6);
        o.difficulty = static_cast<long>(i % 5);
        o.title = "Tur til " + name;
        o.path = "tur/tur-" + o.id;
        double lon = o.longitude, lat = o.latitude, heading = uniform(0, 6.283), length = 0;
        o.trail.emplace_back(lon, lat);
        for (int k = 0; k < 10; ++k) {
          heading += uniform(-0.5, 0.5);
          double step = uniform(0.002, 0.005);
          // A degree of longitude covers less ground than one of latitude this far north, so the
          // step east is stretched. The length counts 110540 metres to the degree: a step of 0.002
          // adds about 221.
          lon += 1.9 * step * std::cos(heading);
          lat += step * std::sin(heading);
          length += step * 110540;
          o.trail.emplace_back(lon, lat);
        }
        o.length = std::round(length);
        break;
      }
      case 1:
        o.kind = "cabin";
        o.category = kCabins[pick(std::size(kCabins))];
        o.title = name + "hytta";
        o.path = "hytte/" + o.id;
        break;
      default:
        o.kind = "place";
        o.category = kPlaces[pick(std::size(kPlaces))];
        o.title = "Rasteplass ved " + name;
        o.path = "hytte/" + o.id;
        break;
    }
    f.objects_.push_back(std::move(o));
  }
  f.index();
  return f;
}

void Fixtures::index() {
  byId_.clear();
  // Positions, unlike pointers, stay right when the whole object is copied or moved. For a
  // repeated id emplace keeps the first object.
  for (size_t i = 0; i < objects_.size(); ++i) byId_.emplace(objects_[i].id, i);
}

const GuideObject* Fixtures::object(std::string_view id) const {
  auto it = byId_.find(std::string(id));
  return it == byId_.end() ? nullptr : &objects_[it->second];
}

}  // namespace localservices
