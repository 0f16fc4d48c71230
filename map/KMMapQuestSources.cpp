/*
 * Sets the zoom ranges of two web tile sources and builds tile addresses, reading the host from
 * the shared configuration on each call, so that no host is stored in the source.
 */
#include "map/KMMapQuestSources.h"

#include "map/KMConfiguration.h"
#include "platform/core/Format.h"

KMMapQuestOSMSource::KMMapQuestOSMSource() {
  setMinZoom(1);
  setMaxZoom(18);
}

std::optional<platform::URL> KMMapQuestOSMSource::URLForTile(KMTileAddress tile) {
  // Zoom comes first, then column, then row: x 4, y 2 at zoom 3 ends in /osm/3/4/2.png.
  return platform::URL::parse(platform::format("http://%@/tiles/1.0.0/osm/%d/%d/%d.png",
                                               KMConfiguration::sharedInstance()->tileHosts().mapQuestStreet, tile.zoom,
                                               tile.x, tile.y));
}

KMMapQuestOpenAerialSource::KMMapQuestOpenAerialSource() {
  setMinZoom(1);
  setMaxZoom(11);
}

std::optional<platform::URL> KMMapQuestOpenAerialSource::URLForTile(KMTileAddress tile) {
  return platform::URL::parse(platform::format("http://%@/tiles/1.0.0/sat/%d/%d/%d.png",
                                               KMConfiguration::sharedInstance()->tileHosts().mapQuestAerial, tile.zoom,
                                               tile.x, tile.y));
}
