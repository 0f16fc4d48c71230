/*
 * Each class supplies its zoom limits, tile addresses, cache key and credit texts, and leaves the
 * rest to KMAbstractWebMapSource.
 */
#pragma once
// Two ready-made web sources of a public tile service: street map tiles
// (zoom 1 to 18, cache key "MapQuestOSM") and aerial imagery (zoom 1 to 11,
// "MapQuestOpenAerial"), addressed as /tiles/1.0.0/<layer>/<zoom>/<x>/<y>.png
// on the hosts of KMConfiguration::tileHosts().

#include "map/KMAbstractWebMapSource.h"

class KMMapQuestOSMSource : public KMAbstractWebMapSource {
 public:
  KMMapQuestOSMSource();
  /// http://<mapQuestStreet>/tiles/1.0.0/osm/<zoom>/<x>/<y>.png
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
  // Cache lookups pair this key with the tile address. Both sources use the same addresses, so a
  // shared key would let street tiles turn up as aerial ones; after a change of key, tiles stored
  // under the old one are no longer found.
  std::string uniqueTilecacheKey() const override { return "MapQuestOSM"; }
  std::string shortName() const override { return "MapQuest"; }
  std::string longDescription() const override { return "Map tiles courtesy of MapQuest."; }
  std::string shortAttribution() const override { return "Tiles courtesy of MapQuest."; }
  std::string longAttribution() const override { return "Tiles courtesy of MapQuest and OpenStreetMap contributors."; }
};

class KMMapQuestOpenAerialSource : public KMAbstractWebMapSource {
 public:
  // Above zoom 11 the tiled layer view asks for no tile of its own: with a missing-tiles depth of
  // 1, a zoom 12 tile is filled from a quarter of its zoom 11 parent.
  KMMapQuestOpenAerialSource();
  /// http://<mapQuestAerial>/tiles/1.0.0/sat/<zoom>/<x>/<y>.png
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;
  std::string uniqueTilecacheKey() const override { return "MapQuestOpenAerial"; }
  std::string shortName() const override { return "MapQuest Open Aerial"; }
  std::string longDescription() const override {
    return "Map tiles courtesy of MapQuest. Portions Courtesy NASA/JPL-Caltech and U.S. Depart. of Agriculture, "
           "Farm Service Agency.";
  }
  std::string shortAttribution() const override { return "Tiles courtesy of MapQuest."; }
  std::string longAttribution() const override {
    return "Tiles courtesy of MapQuest and OpenStreetMap contributors. Portions Courtesy NASA/JPL-Caltech and U.S. "
           "Depart. of Agriculture, Farm Service Agency.";
  }
};
