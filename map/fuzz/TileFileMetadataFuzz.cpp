// libFuzzer target for the metadata of tile files and prebuilt tile
// databases: each input line "name=value" becomes a row of a tile file's
// `metadata` table and of a tile database's `preferences` table ("tile z c r"
// adds a tile row with those numbers), and every getter that reads them is
// asked. Coordinates and zooms come out finite; a database without a usable
// tile side length gives no source.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "map/KMDBMapSource.h"
#include "map/KMMBTilesSource.h"
#include "sqlite/SQDatabase.h"
#include "testsupport/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Turns one fuzz input into two SQLite files and aborts when a map source built from them answers
// with a value outside its rules. The input is split once into name/value rows and tile numbers;
// the same rows then go first into a tile file and next into a tile database. Each file is written
// and closed before its source opens it, and a file that could not be written is passed over
// without a check. Both live in one directory kept across inputs, so each write starts by removing
// the previous file.
struct Tile {
  int64_t zoom = 0, column = 0, row = 0;
};

bool finite(const platform::Coordinate& c) { return std::isfinite(c.latitude) && std::isfinite(c.longitude); }

// Aborts instead of using assert, so the check also holds in builds with NDEBUG and the fuzzer
// sees a crash.
void check(bool condition) {
  if (!condition) std::abort();
}

bool write(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& rows,
           const std::vector<Tile>& tiles, bool database) {
  // A file left by the previous input would make CREATE TABLE fail; removing one that does not
  // exist is no error.
  fs::remove(path);
  auto db = SQDatabase::databaseWithPath(path.string());
  if (!db->open()) return false;
  // One transaction spares a commit per row. Once a statement fails, ok stays false and the later
  // ones are skipped.
  bool ok = db->executeUpdate("BEGIN");
  ok = ok && db->executeUpdate(database ? "CREATE TABLE preferences (name text, value text)"
                                        : "CREATE TABLE metadata (name text, value text)");
  for (const auto& [name, value] : rows)
    ok = ok &&
         db->executeUpdate(database ? "INSERT INTO preferences VALUES (?, ?)" : "INSERT INTO metadata VALUES (?, ?)",
                           name, value);
  if (database) {
    // Here the table stays empty: the tile numbers go only into the tile file.
    ok = ok && db->executeUpdate("CREATE TABLE tiles (tilekey integer PRIMARY KEY, image blob)");
  } else {
    ok = ok && db->executeUpdate(
                   "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob)");
    for (const auto& t : tiles)
      ok = ok && db->executeUpdate("INSERT INTO tiles VALUES (?, ?, ?, ?)", t.zoom, t.column, t.row,
                                   platform::Data::fromString("not an image"));
  }
  ok = ok && db->executeUpdate("COMMIT");
  db->close();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::TempDir dir("ysportal-fuzz");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<Tile> tiles;
  size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline ends at the end of the text; start then lies one past it and
    // the loop stops.
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("tile ")) {
      std::istringstream in{std::string(line.substr(5))};
      Tile t;
      // All three numbers must parse: "tile 3 4" is dropped, and so is a number beyond 64 bits,
      // while negative ones pass.
      if (in >> t.zoom >> t.column >> t.row) tiles.push_back(t);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Split at the first '=': "a=b=c" gives the name "a" and the value "b=c"; either side may be
    // empty.
    rows.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }

  fs::path tileFile = dir.file("fuzz.mbtiles");
  if (write(tileFile, rows, tiles, false)) {
    auto source = KMMBTilesSource::createWithTileSetURL(platform::URL::fileURL(tileFile.string()));
    check(source != nullptr);
    check(std::isfinite(source->minZoom()) && std::isfinite(source->maxZoom()) && std::isfinite(source->centerZoom()));
    KMLatLonBox box = source->latitudeLongitudeBoundingBox();
    check(finite(box.southWest) && finite(box.northEast));
    (void)source->coversFullWorld();
    check(finite(source->centerCoordinate()));
    (void)source->shortName(), (void)source->longDescription(), (void)source->shortAttribution(),
        (void)source->longAttribution(), (void)source->legend();
  }

  fs::path database = dir.file("fuzz.db");
  if (write(database, rows, tiles, true)) {
    auto source = KMDBMapSource::createWithPath(database.string());
    // Unlike the tile file above, a database may be refused, so null ends the run without a
    // failure.
    if (!source) return 0;
    check(source->tileSideLength() > 0);
    check(finite(source->topLeftOfCoverage()) && finite(source->bottomRightOfCoverage()) &&
          finite(source->centerOfCoverage()));
    KMLatLonBox box = source->latitudeLongitudeBoundingBox();
    check(finite(box.southWest) && finite(box.northEast));
    check(std::isfinite(source->minZoom()) && std::isfinite(source->maxZoom()));
    (void)source->shortName(), (void)source->longDescription(), (void)source->shortAttribution(),
        (void)source->longAttribution();
  }
  return 0;
}
