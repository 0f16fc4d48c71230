#pragma once
// A tile source over a prebuilt tile database shipped with or downloaded by
// the application: a `tiles` table of encoded images keyed by the tile's
// KMTileAddressKey (as a signed 64-bit number, column `tilekey`, image in
// `image`), and a `preferences` table of named settings (`name`, `value`):
//
//   map.tileSideLength                    pixels; required (see below)
//   map.minZoom, map.maxZoom              the zoom range
//   map.coverage.topLeft.latitude / .longitude, map.coverage.bottomRight...,
//   map.coverage.center...                the coverage, in degrees
//   map.shortName, map.longDescription, map.shortAttribution, map.longAttribution
//
//   auto source = KMDBMapSource::createWithPath(documents + "/fjell.db");   // cache key "fjell"
//
// The database is opened read-only and never created or changed: a missing
// file, one SQLite cannot read, or one without a positive
// "map.tileSideLength" gives no source. A tile without a row answers the
// missing-tile placeholder (KMTileImage), which is not cached, so that the
// tile shows once the database has it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "map/KMAbstractMercatorTileSource.h"
#include "platform/location/Location.h"

class SQDatabaseQueue;

class KMDBMapSource final : public KMAbstractMercatorTileSource {
  struct Passkey {};

 public:
  /// What getPreferenceAsFloat and getPreferenceAsInt answer for a missing preference.
  static constexpr float kMissingFloatPreference = -2147483648.0f;
  static constexpr int kMissingIntPreference = -2147483647 - 1;

  static std::shared_ptr<KMDBMapSource> createWithPath(const std::string& path);
  KMDBMapSource(Passkey, std::shared_ptr<SQDatabaseQueue> queue, std::string cacheKey);
  ~KMDBMapSource() override;

  /// The `value` of the first preference of that name; nothing when there is none (or it is NULL).
  std::optional<std::string> getPreferenceAsString(std::string_view name) const;
  /// Its number (0 for a text that is none); kMissingFloatPreference when missing.
  float getPreferenceAsFloat(std::string_view name) const;
  /// Its integer (0 for a text that is none); kMissingIntPreference when missing.
  int getPreferenceAsInt(std::string_view name) const;

  platform::Coordinate topLeftOfCoverage() const { return topLeft_; }
  platform::Coordinate bottomRightOfCoverage() const { return bottomRight_; }
  platform::Coordinate centerOfCoverage() const { return center_; }
  /// South-west (bottom-right latitude, top-left longitude) to north-east
  /// (top-left latitude, bottom-right longitude).
  KMLatLonBox latitudeLongitudeBoundingBox() const override;
  unsigned tileSideLength() const override { return tileSideLength_; }
  /// The file's name without folder and extension.
  std::string uniqueTilecacheKey() const override { return cacheKey_; }

  /// The preferences of the same names, read each time (empty when missing).
  std::string shortName() const override;
  std::string longDescription() const override;
  std::string shortAttribution() const override;
  std::string longAttribution() const override;

  /// The normalised tile from the cache (when cacheable), else from the
  /// database; the missing-tile placeholder when it has no row.
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override;

 private:
  const std::shared_ptr<SQDatabaseQueue> queue_;
  const std::string cacheKey_;
  unsigned tileSideLength_ = 0;
  platform::Coordinate topLeft_;
  platform::Coordinate bottomRight_;
  platform::Coordinate center_;
};
