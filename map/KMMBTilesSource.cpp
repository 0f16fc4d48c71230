/*
 * Answers a map's questions for tiles, metadata and interactive features with SQL queries on one
 * open database file. The creation functions narrow a resource name down to a path, open the file
 * and hand its queue to the constructor. After that each read runs as a block on the queue, copies
 * what it needs into local variables and closes its result set before the block ends. Metadata
 * getters go through metadata() and zoom limits through zoomQuery(), so a call that combines
 * several of them, such as description(), makes several separate trips to the queue.
 */
#include "map/KMMBTilesSource.h"

#include "json/JsonParser.h"
#include "map/KMProjection.h"
#include "map/KMTileImage.h"
#include "map/internal/GridZoom.h"
#include "map/internal/TextValues.h"
#include "map/internal/TileDatabase.h"
#include "map/internal/TileNotifications.h"
#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/system/Bundle.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace {

constexpr const char* kTileQuery =
    "select tile_data from tiles where zoom_level = ? and tile_column = ? and tile_row = ?";
constexpr const char* kMinZoomQuery = "select min(zoom_level) from tiles";
constexpr const char* kMaxZoomQuery = "select max(zoom_level) from tiles";
constexpr const char* kBoundsQuery = "select value from metadata where name = 'bounds'";
constexpr const char* kCenterQuery = "select value from metadata where name = 'center'";
constexpr const char* kLegendQuery = "select value from metadata where name = 'legend'";
constexpr const char* kNameQuery = "select value from metadata where name = 'name'";
constexpr const char* kDescriptionQuery = "select value from metadata where name = 'description'";
constexpr const char* kAttributionQuery = "select value from metadata where name = 'attribution'";

constexpr const char* kGridQuery = "select grid from grids where zoom_level = ? and tile_column = ? and tile_row = ?";
constexpr const char* kGridDataQuery =
    "select key_json from grid_data where zoom_level = ? and tile_column = ? and tile_row = ? and key_name = ?";
constexpr const char* kTemplateQuery = "select value from metadata where name = 'template'";

constexpr KMLatLonBox kWholeWorld{{-90, -180}, {90, 180}};

}  // namespace

std::shared_ptr<KMMBTilesSource> KMMBTilesSource::createWithTileSetResource(std::string_view name) {
  // The empty type keeps the name whole: "fjell.MBTiles" is looked up as it stands. "fjell.v2" has
  // another extension, so it is looked up with the type "mbtiles".
  if (platform::lowercase(platform::pathExtension(name)) == "mbtiles") return createWithTileSetResource(name, "");
  return createWithTileSetResource(name, "mbtiles");
}

std::shared_ptr<KMMBTilesSource> KMMBTilesSource::createWithTileSetResource(std::string_view name,
                                                                            std::string_view type) {
  auto path = platform::Bundle::mainBundle()->pathForResource(name, type);
  if (!path) return nullptr;
  return createWithTileSetURL(platform::URL::fileURL(*path));
}

std::shared_ptr<KMMBTilesSource> KMMBTilesSource::createWithTileSetURL(const platform::URL& url) {
  const std::string path = url.path();
  auto queue = map_detail::openTileDatabase(path);
  if (!queue) return nullptr;
  return std::make_shared<KMMBTilesSource>(Passkey{}, std::move(queue),
                                           platform::format("MBTiles%@", platform::lastPathComponent(path)));
}

KMMBTilesSource::KMMBTilesSource(Passkey, std::shared_ptr<SQDatabaseQueue> queue, std::string cacheKey)
    : queue_(std::move(queue)),
      tileProjection_(std::make_shared<KMFractalTileProjection>(*KMProjection::webMercatorProjection(), 256, 22, 0)),
      cacheKey_(std::move(cacheKey)) {}

KMMBTilesSource::~KMMBTilesSource() = default;

KMTileResult KMMBTilesSource::imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>&) {
  map_detail::postTileNotification(kKMTileRequestedNotification, tile);

  // Rows count from the south. A row before the grid (y at or beyond
  // 2^zoom) wraps to a number no file holds; zooms whose grid does not fit
  // 64 bits have no rows at all.
  std::optional<platform::Data> data;
  if (tile.zoom >= 0 && tile.zoom <= 62) {
    // Zoom 3 has 8 rows, so y = 2 from the north becomes row 8 - 2 - 1 = 5.
    const uint64_t row = (uint64_t{1} << tile.zoom) - tile.y - 1;
    // The block writes to data by reference and data is read straight afterwards, which relies on
    // inDatabase having run the block by the time it returns. The other reads here depend on the
    // same thing.
    queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
      if (!db) return;
      auto rs = db->executeQuery(kTileQuery, static_cast<uint64_t>(tile.zoom), static_cast<uint64_t>(tile.x), row);
      if (!rs) return;
      if (rs->next()) data = rs->dataForColumnIndex(0);
      rs->close();
    });
  }
  // Decoded outside the queue, so that tiles decode side by side.
  platform::ImagePtr image = data ? platform::Image::imageWithData(*data) : KMTileImage::errorTile();

  map_detail::postTileNotification(kKMTileRetrievedNotification, tile);
  return image;
}

void KMMBTilesSource::didReceiveMemoryWarning() {
  platform::log("*** didReceiveMemoryWarning in %@", "KMMBTilesSource");
}

KMMBTilesSource::Metadata KMMBTilesSource::metadata(const char* sql) const {
  Metadata m;
  // Failure is assumed until a query gives a result set, so an absent database and a refused query
  // both leave it true. A query that runs but finds no row clears it and leaves value empty, which
  // lets the attribution getters tell a failed query from a missing entry.
  m.failed = true;
  queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    auto rs = db->executeQuery(sql);
    if (!rs) return;
    m.failed = false;
    if (rs->next()) m.value = rs->stringForColumnIndex(0);
    rs->close();
  });
  return m;
}

float KMMBTilesSource::zoomQuery(const char* sql, float fallback) const {
  float zoom = fallback;
  queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    auto rs = db->executeQuery(sql);
    if (!rs) return;
    // SQLite's min() and max() give one row, holding NULL, even for an empty table. The fallback
    // is therefore for a query that fails, not for a file without tiles.
    if (rs->next()) zoom = static_cast<float>(rs->doubleForColumnIndex(0));
    rs->close();
  });
  return zoom;
}

float KMMBTilesSource::minZoom() const { return zoomQuery(kMinZoomQuery, 0); }
float KMMBTilesSource::maxZoom() const { return zoomQuery(kMaxZoomQuery, 22); }
void KMMBTilesSource::setMinZoom(float zoom) { tileProjection_->setMinZoom(map_detail::gridZoom(zoom)); }
void KMMBTilesSource::setMaxZoom(float zoom) { tileProjection_->setMaxZoom(map_detail::gridZoom(zoom)); }

std::shared_ptr<KMProjection> KMMBTilesSource::projection() const { return KMProjection::webMercatorProjection(); }

KMLatLonBox KMMBTilesSource::latitudeLongitudeBoundingBox() const {
  const Metadata bounds = metadata(kBoundsQuery);
  if (!bounds.value) return kWholeWorld;
  const auto parts = map_detail::components(*bounds.value, ',');
  if (parts.size() != 4) return kWholeWorld;
  // The text puts longitude first and the box puts latitude first: "5,58,11,62" gives a south-west
  // corner of latitude 58, longitude 5 and a north-east corner of latitude 62, longitude 11.
  const double west = map_detail::doubleValue(parts[0]), south = map_detail::doubleValue(parts[1]);
  const double east = map_detail::doubleValue(parts[2]), north = map_detail::doubleValue(parts[3]);
  return KMLatLonBox{{south, west}, {north, east}};
}

bool KMMBTilesSource::coversFullWorld() const {
  const KMLatLonBox box = latitudeLongitudeBoundingBox();
  // Ten degrees of slack are allowed on either side, so a box from -175 to 172 counts as the full
  // world. Latitudes are not looked at.
  return box.southWest.longitude <= -170 && box.northEast.longitude >= 170;
}

platform::Coordinate KMMBTilesSource::centerCoordinate() const {
  const Metadata center = metadata(kCenterQuery);
  if (!center.value) return {0, 0};
  const auto parts = map_detail::components(*center.value, ',');
  if (parts.size() < 2) return {0, 0};
  // Longitude comes first in the text, so "10.7,59.9,9" gives latitude 59.9 and longitude 10.7.
  return {map_detail::doubleValue(parts[1]), map_detail::doubleValue(parts[0])};
}

float KMMBTilesSource::centerZoom() const {
  const Metadata center = metadata(kCenterQuery);
  if (center.value) {
    const auto parts = map_detail::components(*center.value, ',');
    if (parts.size() >= 3) return map_detail::floatValue(parts[2]);
  }
  // Reached when there is no centre or when it has just two parts; the smallest zoom is then asked
  // from the tiles table.
  return minZoom();
}

std::string KMMBTilesSource::shortName() const { return metadata(kNameQuery).value.value_or(""); }

std::string KMMBTilesSource::longDescription() const {
  return platform::format("%@ - %@", platform::Value::fromOptional(metadata(kNameQuery).value),
                          platform::Value::fromOptional(metadata(kDescriptionQuery).value));
}

std::string KMMBTilesSource::shortAttribution() const {
  const Metadata attribution = metadata(kAttributionQuery);
  if (attribution.failed) return "Unknown MBTiles attribution";
  return attribution.value.value_or("");
}

std::string KMMBTilesSource::longAttribution() const {
  const Metadata attribution = metadata(kAttributionQuery);
  // Built from the metadata rather than from shortAttribution(), which turns a missing value into
  // empty text where the format here is to receive a null value.
  const platform::Value shortAttribution = attribution.failed ? platform::Value("Unknown MBTiles attribution")
                                                              : platform::Value::fromOptional(attribution.value);
  return platform::format("%@ - %@", platform::Value::fromOptional(metadata(kNameQuery).value), shortAttribution);
}

std::optional<std::string> KMMBTilesSource::legend() const { return metadata(kLegendQuery).value; }

std::string KMMBTilesSource::description() const {
  return platform::format("%@: %@, zooms %i-%i, %@", "KMMBTilesSource", shortName(), static_cast<int>(minZoom()),
                          static_cast<int>(maxZoom()),
                          supportsInteractivity() ? "supports interactivity" : "no interactivity");
}

std::optional<platform::Dictionary> KMMBTilesSource::interactivityDictionaryForPoint(platform::Point point,
                                                                                     const KMMapView& mapView) const {
  // Rows from the south, as the file has them, whichever source the map asks first.
  const auto where = KMInteractivityTilePointForPoint(mapView, point, true);
  // The tile's row already counts from the south because of the true passed above, so the queries
  // below use tile.y without the flip that imageForTile makes.
  if (!where) return std::nullopt;
  const KMTileAddress tile = where->tile;

  // Interactivity questions fail silently: a file without the tables is
  // common. Both reads share one read transaction (one lock of the file, and
  // the grid and its data from the same state of it).
  std::optional<std::string> key;
  std::optional<std::string> json;
  queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    // The connection is shared with the tile and metadata reads, so its logging setting is saved
    // here and put back at the end of the block. An early return between the two would leave
    // errors silenced for them too.
    const bool logs = db->logsErrors();
    db->setLogsErrors(false);
    // A transaction that is already open is joined rather than nested, and the flag records
    // whether this block began one. The commit below then ends its own transaction and leaves
    // another's alone.
    const bool transaction = !db->inTransaction() && db->beginDeferredTransaction();
    std::optional<platform::Data> blob;
    if (auto rs = db->executeQuery(kGridQuery, tile.zoom, tile.x, tile.y)) {
      if (rs->next()) blob = rs->dataForColumnIndex(0);
      rs->close();
    }
    // Each step depends on the one before it: no stored grid, bytes that do not inflate, text that
    // is not a JSON object or a point without a key all leave key empty, and the second query is
    // skipped.
    const auto inflated = blob ? gzipInflate(*blob) : std::nullopt;
    const platform::Value grid = inflated ? JsonParser().objectWithString(inflated->view()) : platform::Value();
    if (grid.isDictionary()) key = keyNameForPoint(where->point, grid);
    if (key) {
      if (auto rs = db->executeQuery(kGridDataQuery, tile.zoom, tile.x, tile.y, *key)) {
        if (rs->next()) json = rs->stringForColumn("key_json");
        rs->close();
      }
    }
    if (transaction) db->commit();
    db->setLogsErrors(logs);
  });
  // json is filled solely inside the branch that has a key, so once json is present the key can be
  // dereferenced without another check.
  if (!json) return std::nullopt;
  return platform::Dictionary{{"keyName", std::move(*key)}, {"keyJSON", std::move(*json)}};
}

std::optional<std::string> KMMBTilesSource::interactivityFormatterTemplate() const {
  std::optional<std::string> text;
  queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    const bool logs = db->logsErrors();
    db->setLogsErrors(false);
    if (auto rs = db->executeQuery(kTemplateQuery)) {
      if (rs->next()) text = rs->stringForColumn("value");
      rs->close();
    }
    db->setLogsErrors(logs);
  });
  // An empty template is reported as none, so callers need to handle one kind of absence.
  if (text && text->empty()) return std::nullopt;
  return text;
}
