#pragma once
// Imagery tiles of a hosted imagery service (zoom 1 to 21). The tile address
// template is first asked of the service's imagery metadata
// (http://<imageryMetadata>/REST/v1/Imagery/Metadata/<set>?key=<maps key>,
// set "Road", "Aerial" or "AerialWithLabels") and kept for the life of the
// source; tiles are then addressed by their quadkey. Until a metadata answer
// gives a template, every tile has no address (and the next tile asks again).

#include <mutex>
#include <optional>
#include <string>

#include "map/KMAbstractWebMapSource.h"

class KMBingSource : public KMAbstractWebMapSource {
 public:
  enum ImagerySet : unsigned { kImagerySetRoad = 0, kImagerySetAerial = 1, kImagerySetAerialWithLabels = 2 };

  /// Set 0 (road); any other number than 1 and 2 asks for the road set too,
  /// under its own cache key "Bing<set>".
  explicit KMBingSource(std::string mapsKey, unsigned imagerySet = kImagerySetRoad);

  /// The quadkey of the tile: one digit per level from its zoom down to 1,
  /// (x's bit set: 1) + (y's bit set: 2), most significant level first;
  /// empty at zoom 0.
  static std::string quadKeyForTile(KMTileAddress tile);

  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
  std::string uniqueTilecacheKey() const override { return uniqueTilecacheKey_; }
  std::string shortName() const override { return "Bing"; }
  std::string longDescription() const override { return "Microsoft Bing Maps"; }
  std::string shortAttribution() const override;
  std::string longAttribution() const override;

  const std::string& mapsKey() const { return mapsKey_; }
  unsigned imagerySet() const { return imagerySet_; }
  /// The tile address template, once a metadata answer gave one.
  std::optional<std::string> imageURLString() const;

 private:
  std::optional<std::string> fetchTemplate() const;

  const std::string mapsKey_;
  mutable std::mutex mutex_;
  std::optional<std::string> imageURLString_;
  const std::string uniqueTilecacheKey_;
  const unsigned imagerySet_;
};
