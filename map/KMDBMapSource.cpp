/*
 * Serves map tiles and settings from a prebuilt SQLite file. createWithPath opens the database,
 * builds the source and fills in its geometry from the preferences before anyone else can see the
 * object, so those fields need no lock afterwards. Every later read of a text preference or a tile
 * goes through the queue's inDatabase, with results carried out in captured locals. Images found
 * there are decoded and, when allowed, kept in the tile cache under the file's name.
 */
#include "map/KMDBMapSource.h"

#include "map/KMFractalTileProjection.h"
#include "map/KMTileCacheProtocol.h"
#include "map/KMTileImage.h"
#include "map/internal/TextValues.h"
#include "map/internal/TileDatabase.h"
#include "platform/core/Log.h"
#include "platform/text/Path.h"

namespace {
constexpr const char* kTileQuery = "SELECT image FROM tiles WHERE tilekey = ?";
constexpr const char* kPreferenceQuery = "select value from preferences where name = ?";
}  // namespace

std::shared_ptr<KMDBMapSource> KMDBMapSource::createWithPath(const std::string& path) {
  auto queue = map_detail::openTileDatabase(path);
  if (!queue) return nullptr;
  auto source = std::make_shared<KMDBMapSource>(Passkey{}, std::move(queue),
                                                platform::deletingPathExtension(platform::lastPathComponent(path)));

  // Tile geometry needs a tile side: a database without a usable one is no map.
  const int side = source->getPreferenceAsInt("map.tileSideLength");
  // One test covers three cases: a missing entry is the lowest int, a text that is no number is 0,
  // and a negative number is refused as well.
  if (side <= 0) {
    platform::log("KMDBMapSource: the tile database '%@' has no usable map.tileSideLength (%d); it is not used", path,
                  side);
    return nullptr;
  }
  source->tileSideLength_ = static_cast<unsigned>(side);
  // Only the tile side is required. A zoom or coverage entry that is missing arrives as
  // kMissingFloatPreference.
  source->setMinZoom(source->getPreferenceAsFloat("map.minZoom"));
  source->setMaxZoom(source->getPreferenceAsFloat("map.maxZoom"));
  // Coverage passes through float, which keeps about seven significant digits of a coordinate.
  source->topLeft_ = {source->getPreferenceAsFloat("map.coverage.topLeft.latitude"),
                      source->getPreferenceAsFloat("map.coverage.topLeft.longitude")};
  source->bottomRight_ = {source->getPreferenceAsFloat("map.coverage.bottomRight.latitude"),
                          source->getPreferenceAsFloat("map.coverage.bottomRight.longitude")};
  source->center_ = {source->getPreferenceAsFloat("map.coverage.center.latitude"),
                     source->getPreferenceAsFloat("map.coverage.center.longitude")};
  return source;
}

KMDBMapSource::KMDBMapSource(Passkey, std::shared_ptr<SQDatabaseQueue> queue, std::string cacheKey)
    : queue_(std::move(queue)), cacheKey_(std::move(cacheKey)) {}

KMDBMapSource::~KMDBMapSource() = default;

std::optional<std::string> KMDBMapSource::getPreferenceAsString(std::string_view name) const {
  std::optional<std::string> value;
  // The block writes to a local by reference, so this relies on inDatabase finishing the block
  // before it returns. Without a database, a result set or a row, the value stays empty.
  queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    auto rs = db->executeQuery(kPreferenceQuery, std::string(name));
    if (!rs) return;
    if (rs->next()) value = rs->stringForColumnIndex(0);
    rs->close();
  });
  return value;
}

float KMDBMapSource::getPreferenceAsFloat(std::string_view name) const {
  const auto value = getPreferenceAsString(name);
  return value ? map_detail::floatValue(*value) : kMissingFloatPreference;
}

int KMDBMapSource::getPreferenceAsInt(std::string_view name) const {
  const auto value = getPreferenceAsString(name);
  return value ? map_detail::intValue(*value) : kMissingIntPreference;
}

KMLatLonBox KMDBMapSource::latitudeLongitudeBoundingBox() const {
  // Corners at latitude 62, longitude 4 and latitude 58, longitude 12 become (58, 4) and (62, 12).
  return KMLatLonBox{{bottomRight_.latitude, topLeft_.longitude}, {topLeft_.latitude, bottomRight_.longitude}};
}

std::string KMDBMapSource::shortName() const { return getPreferenceAsString("map.shortName").value_or(""); }
std::string KMDBMapSource::longDescription() const { return getPreferenceAsString("map.longDescription").value_or(""); }
std::string KMDBMapSource::shortAttribution() const {
  return getPreferenceAsString("map.shortAttribution").value_or("");
}
std::string KMDBMapSource::longAttribution() const { return getPreferenceAsString("map.longAttribution").value_or(""); }

KMTileResult KMDBMapSource::imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) {
  // The row key and the cache entry both come from the normalised address, so the lookup has to
  // wait for it.
  tile = mercatorToTileProjection()->normaliseTile(tile);
  const bool useCache = cache && isCacheable();
  if (useCache) {
    if (auto image = cache->cachedImage(tile, cacheKey_)) return image;
  }

  // Kept apart from data because a row may hold a NULL image: such a tile counts as found and
  // yields no image, not the placeholder.
  bool found = false;
  std::optional<platform::Data> data;
  queue_->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return;
    // SQLite integers are signed, so a key of 2^63 or more is bound as the negative number with
    // the same bits, as the table stores it.
    auto rs = db->executeQuery(kTileQuery, static_cast<int64_t>(KMTileAddressKey(tile)));
    if (db->hadError()) platform::log("DB error %d on line %d: %@", db->lastErrorCode(), 216, db->lastErrorMessage());
    if (!rs) return;
    if (rs->next()) {
      found = true;
      data = rs->dataForColumnIndex(0);
    }
    rs->close();
  });

  // A tile the database lacks shows the placeholder but is not cached under
  // the tile: a later copy of the database may have it.
  if (!found) return KMTileImage::missingTile();
  // Decoding waits until the block is done, so it does not hold up the database. Data that gives
  // no image is not cached.
  platform::ImagePtr image = data ? platform::Image::imageWithData(*data) : nullptr;
  if (image && useCache) cache->addImage(image, tile, cacheKey_);
  return image;
}
