#pragma once
// A stack of tile sources presented as one. For each tile the sources are
// asked from the top down, and the walk stops below the first opaque source
// that delivered an image; the images are drawn over one another, bottom
// first. The stacked tile is cached under the composite's own key, when it
// has one.
//
//   auto stack = std::make_shared<KMCompositeSource>(
//       std::vector<KMTileSourcePtr>{topo, trails}, "TopoWithTrails");   // bottom first
//
// The zoom range is the union of the sources' ranges (an empty stack keeps
// the start values: the largest finite float as minimum, the smallest normal
// positive float as maximum); the stack is opaque when every source is. The
// member sources fetch on the calling thread, one after the other, with
// their own caching and notifications.

#include <optional>
#include <string>
#include <vector>

#include "map/KMAbstractMercatorTileSource.h"

class KMCompositeSource : public KMAbstractMercatorTileSource {
 public:
  /// Without a key the composite is not cacheable.
  KMCompositeSource(std::vector<KMTileSourcePtr> tileSources, std::optional<std::string> tileCacheKey);

  /// The sources, bottom first.
  std::vector<KMTileSourcePtr> tileSources() const { return tileSources_; }

  /// The stacked image of the normalised tile, or nothing when no source
  /// delivered one; posts both tile notifications unless the cache had it.
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override;
  /// The key given (empty without one).
  std::string uniqueTilecacheKey() const override { return tileCacheKey_.value_or(""); }
  /// "Generic Map Source".
  std::string shortName() const override;
  std::string longDescription() const override;
  /// "n/a".
  std::string shortAttribution() const override;
  std::string longAttribution() const override;

 private:
  const std::vector<KMTileSourcePtr> tileSources_;
  const std::optional<std::string> tileCacheKey_;
};
