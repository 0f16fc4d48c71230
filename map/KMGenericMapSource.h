#pragma once
// A web tile source for any server that serves PNG tiles at
// http://<host>/<zoom>/<x>/<y>.png, where the host may carry a path prefix
// ("tiles.example.net/topo").
//
//   auto source = std::make_shared<KMGenericMapSource>("tiles.example.net/topo", "Topo", 1, 16);

#include <string>

#include "map/KMAbstractWebMapSource.h"

class KMGenericMapSource : public KMAbstractWebMapSource {
 public:
  /// 3 tries in 15 seconds, cacheable, opaque.
  KMGenericMapSource(std::string host, std::string tileCacheKey, float minZoom, float maxZoom);

  const std::string& host() const { return host_; }
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
  std::string uniqueTilecacheKey() const override { return tileCacheKey_; }
  /// "Generic Map Source".
  std::string shortName() const override;
  std::string longDescription() const override;
  /// "n/a".
  std::string shortAttribution() const override;
  std::string longAttribution() const override;

 private:
  const std::string host_;
  const std::string tileCacheKey_;
};
