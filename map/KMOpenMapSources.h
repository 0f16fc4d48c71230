#pragma once
// Four ready-made web sources of public map services, plain PNG tiles
// addressed as <zoom>/<x>/<y> on the hosts of KMConfiguration::tileHosts():
//
//   KMOpenStreetMapSource  street map, zoom 1-18, /<z>/<x>/<y>.png
//   KMOpenCycleMapSource   cycling map, zoom 1-15, /cycle/<z>/<x>/<y>.png
//   KMOpenSeaMapLayer      sea marks alone (not opaque, an overlay), zoom 1-18,
//                          /seamark/<z>/<x>/<y>.png
//   KMOpenSeaMapSource     the street map with the sea marks drawn over it, zoom 1-18

#include "map/KMAbstractWebMapSource.h"

class KMOpenStreetMapSource : public KMAbstractWebMapSource {
 public:
  KMOpenStreetMapSource();
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
  std::string uniqueTilecacheKey() const override { return "OpenStreetMap"; }
  std::string shortName() const override { return "Open Street Map"; }
  std::string longDescription() const override;
  std::string shortAttribution() const override;
  std::string longAttribution() const override;
};

class KMOpenCycleMapSource : public KMAbstractWebMapSource {
 public:
  KMOpenCycleMapSource();
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
  std::string uniqueTilecacheKey() const override { return "OpenCycleMap"; }
  std::string shortName() const override { return "Open Cycle Map"; }
  std::string longDescription() const override;
  std::string shortAttribution() const override;
  std::string longAttribution() const override;
};

class KMOpenSeaMapLayer : public KMAbstractWebMapSource {
 public:
  KMOpenSeaMapLayer();
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
  std::string uniqueTilecacheKey() const override { return "OpenSeaMapLayer"; }
  std::string shortName() const override { return "Open Sea Map"; }
  std::string longDescription() const override;
  std::string shortAttribution() const override;
  std::string longAttribution() const override;
};

class KMOpenSeaMapSource : public KMAbstractWebMapSource {
 public:
  KMOpenSeaMapSource();
  /// The street map tile, then the sea-mark tile.
  std::vector<platform::URL> URLsForTile(KMTileAddress tile) override;
  std::string uniqueTilecacheKey() const override { return "OpenSeaMap"; }
  std::string shortName() const override { return "Open Sea Map"; }
  std::string longDescription() const override;
  std::string shortAttribution() const override;
  std::string longAttribution() const override;
};
