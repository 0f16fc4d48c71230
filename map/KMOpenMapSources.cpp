/*
 * Builds the tile addresses and the descriptive texts of four web map sources. Each constructor
 * sets the zoom range, and for the sea-mark overlay also its transparency. A request for a tile
 * then reads the current host from the shared configuration and passes it, with the service's
 * folder, to one helper that formats and parses the URL. Three sources yield one URL per tile,
 * while the combined sea map yields a list to be drawn in order. The sources here keep no state of
 * their own.
 */
#include "map/KMOpenMapSources.h"

#include "map/KMConfiguration.h"
#include "platform/core/Format.h"

namespace {

std::optional<platform::URL> tileURL(const std::string& host, const char* folder, KMTileAddress tile) {
  return platform::URL::parse(platform::format("http://%@%s/%d/%d/%d.png", host, folder, tile.zoom, tile.x, tile.y));
}

const char* const kStreetMapDescription =
    "Open Street Map, the free wiki world map, provides freely usable map data for all parts of the world, under the "
    "Creative Commons Attribution-Share Alike 2.0 license.";
const char* const kSeaMapDescription =
    "Open Sea Map/Open Street Map, the free wiki world map, provides freely usable map data for all parts of the "
    "world, under the Creative Commons Attribution-Share Alike 2.0 license.";
// Shared by the street map, the sea-mark layer and the combined sea map: an edit here changes the
// credit shown for all three.
const char* const kStreetMapShortAttribution = "© OpenStreetMap CC-BY-SA";
const char* const kStreetMapLongAttribution =
    "Map data © OpenStreetMap contributors, licensed under the Creative Commons Attribution-ShareAlike 2.0 license "
    "(CC-BY-SA).";

}  // namespace

KMOpenStreetMapSource::KMOpenStreetMapSource() {
  setMinZoom(1);
  setMaxZoom(18);
}

std::optional<platform::URL> KMOpenStreetMapSource::URLForTile(KMTileAddress tile) {
  return tileURL(KMConfiguration::sharedInstance()->tileHosts().openStreetMap, "", tile);
}

std::string KMOpenStreetMapSource::longDescription() const { return kStreetMapDescription; }
std::string KMOpenStreetMapSource::shortAttribution() const { return kStreetMapShortAttribution; }
std::string KMOpenStreetMapSource::longAttribution() const { return kStreetMapLongAttribution; }

KMOpenCycleMapSource::KMOpenCycleMapSource() {
  setMinZoom(1);
  setMaxZoom(15);
}

std::optional<platform::URL> KMOpenCycleMapSource::URLForTile(KMTileAddress tile) {
  return tileURL(KMConfiguration::sharedInstance()->tileHosts().openCycleMap, "/cycle", tile);
}

std::string KMOpenCycleMapSource::longDescription() const {
  return "Open Cycle Map, the free wiki world map, provides freely usable map data for all parts of the world, under "
         "the Creative Commons Attribution-Share Alike 2.0 license.";
}
std::string KMOpenCycleMapSource::shortAttribution() const { return "© OpenCycleMap CC-BY-SA"; }
std::string KMOpenCycleMapSource::longAttribution() const {
  return "Map data © OpenCycleMap, licensed under the Creative Commons Attribution-ShareAlike 2.0 license "
         "(CC-BY-SA).";
}

KMOpenSeaMapLayer::KMOpenSeaMapLayer() {
  setMinZoom(1);
  setMaxZoom(18);
  // The tiles hold sea marks alone, so whatever map lies beneath must show through.
  setOpaque(false);
}

std::optional<platform::URL> KMOpenSeaMapLayer::URLForTile(KMTileAddress tile) {
  return tileURL(KMConfiguration::sharedInstance()->tileHosts().openSeaMap, "/seamark", tile);
}

std::string KMOpenSeaMapLayer::longDescription() const { return kSeaMapDescription; }
std::string KMOpenSeaMapLayer::shortAttribution() const { return kStreetMapShortAttribution; }
std::string KMOpenSeaMapLayer::longAttribution() const { return kStreetMapLongAttribution; }

KMOpenSeaMapSource::KMOpenSeaMapSource() {
  setMinZoom(1);
  setMaxZoom(18);
}

std::vector<platform::URL> KMOpenSeaMapSource::URLsForTile(KMTileAddress tile) {
  // One copy of the hosts serves both URLs, so they come from the same settings.
  const KMConfiguration::TileHosts hosts = KMConfiguration::sharedInstance()->tileHosts();
  std::vector<platform::URL> urls;
  // A URL that fails to parse is left out and the other is still returned, so the list has zero to
  // two entries. With a bad street host, the sea marks stand at index 0: position alone does not
  // tell which layer an entry is.
  if (auto street = tileURL(hosts.openStreetMap, "", tile)) urls.push_back(std::move(*street));
  if (auto marks = tileURL(hosts.openSeaMap, "/seamark", tile)) urls.push_back(std::move(*marks));
  return urls;
}

std::string KMOpenSeaMapSource::longDescription() const { return kSeaMapDescription; }
std::string KMOpenSeaMapSource::shortAttribution() const { return kStreetMapShortAttribution; }
std::string KMOpenSeaMapSource::longAttribution() const { return kStreetMapLongAttribution; }
