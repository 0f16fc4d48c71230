#pragma once
// The web tile source of a map published on the hosted-map service. A map is
// described by a TileJSON document (tile and grid address templates, zoom
// range, bounds, centre, attribution); the source loads it once, when it is
// made, and answers every question from it.
//
//   KMConfiguration::sharedInstance()->setAccessToken("...");
//   auto source = KMKartmapSource::createWithMapID("fjellkart.turer");
//
// The document comes from the service (a map ID: https://<hosted map
// host>/v4/<id>.json?secure&access_token=<token>), from any ".json" address
// (".jsonp" is read as ".json"), or as text. Every creation gives null when
// the document cannot be had or is not a JSON object.
//
// Made for a map view, a source whose document names marker data ("data":
// the address of a GeoJSON document) loads it on its own serial queue,
// dataQueue(), and adds an annotation for every point feature to the view
// from the main queue.
//
// Interactivity (KMInteractivity.h) fetches the grids named by the
// document's "grids" (or "gridURL") over HTTP and formats them with its "template".
//
// Tiles are 256 points a side at every screen scale. On a screen above scale
// 1 the tiled layer draws the next level's tiles over the same area, and the
// addresses ask for the service's pictures for dense screens ("@2x", 512
// pixels a side); they are cached apart from the others (the "-512" key).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "map/KMAbstractWebMapSource.h"
#include "map/KMInteractivity.h"
#include "platform/location/Location.h"
#include "platform/runtime/DispatchQueue.h"
#include "platform/text/URL.h"

class KMMapView;

class KMKartmapSource final : public KMAbstractWebMapSource, public KMInteractiveSource {
  struct Passkey {};

 public:
  /// The public example map.
  static constexpr std::string_view kDefaultMapID = "examples.map-z2effxa8";
  /// Hosted grids above this many bytes are not grids.
  static constexpr size_t kMaximumGridLength = 4u << 20;
  /// Marker documents above this many bytes are not read (by default).
  static constexpr size_t kDefaultMaximumMarkerDocumentLength = 8u << 20;

  /// The default map.
  static std::shared_ptr<KMKartmapSource> create();
  /// The map's document from the service; null without an access token.
  /// With a map view, the markers of the document's "data" go on it.
  static std::shared_ptr<KMKartmapSource> createWithMapID(std::string_view mapID,
                                                          const std::shared_ptr<KMMapView>& mapView = nullptr);
  /// The document at a ".json" or ".jsonp" address; other addresses give null without a request.
  static std::shared_ptr<KMKartmapSource> createWithReferenceURL(const platform::URL& url,
                                                                 const std::shared_ptr<KMMapView>& mapView = nullptr);
  /// The document's text.
  static std::shared_ptr<KMKartmapSource> createWithTileJSON(std::string tileJSON,
                                                             const std::shared_ptr<KMMapView>& mapView = nullptr);

  /// The bound on a marker document's length, for every source.
  static size_t maximumMarkerDocumentLength();
  static void setMaximumMarkerDocumentLength(size_t length);

  KMKartmapSource(Passkey, platform::Dictionary infoDictionary, std::string tileJSON);

  /// The service's document address of the map; nothing without an access token.
  static std::optional<platform::URL> canonicalURLForMapID(std::string_view mapID);
  /// Whether tile pictures are 512 pixels a side (every screen above scale 1).
  static bool isUsingLargeTiles();

  const platform::Dictionary& infoDictionary() const { return infoDictionary_; }
  /// The serial queue the marker data is loaded on; work queued after the
  /// load runs once its annotations have been handed to the main queue.
  const platform::DispatchQueuePtr& dataQueue() const { return dataQueue_; }
  const std::string& tileJSON() const { return tileJSON_; }
  /// canonicalURLForMapID of the document's "id".
  std::optional<platform::URL> tileJSONURL() const;

  /// The format replacing a tile address's trailing ".png": 0 none, 1
  /// ".png32", 2 ".png64", 3 ".png128", 4 ".png256", 5 ".jpg70", 6 ".jpg80",
  /// 7 ".jpg90", others ".png".
  uint64_t imageQuality() const { return imageQuality_.load(std::memory_order_relaxed); }
  void setImageQuality(uint64_t quality) { imageQuality_.store(quality, std::memory_order_relaxed); }

  /// The first of "tiles" (else "tileURL") with "{z}", "{x}" and "{y}"
  /// filled in (rows from the south with "scheme" "tms"); "@2x.png" on
  /// screens above scale 1; then the image quality.
  std::optional<platform::URL> URLForTile(KMTileAddress tile) override;

  /// From "bounds" (west, south, east, north: an array or comma-separated
  /// text); the whole world unless there are exactly four.
  KMLatLonBox latitudeLongitudeBoundingBox() const override;
  bool coversFullWorld() const;
  std::optional<std::string> legend() const;
  /// From "center" (longitude, latitude, zoom); (0, 0) without two numbers.
  platform::Coordinate centerCoordinate() const;
  /// The centre's zoom; without it the middle of the zoom range, rounded.
  float centerZoom() const;
  /// "Kartmap-<id>", then "-<version>" when there is one, then "-512" with large tiles.
  std::string uniqueTilecacheKey() const override { return uniqueTilecacheKey_; }
  /// "name", "description", "attribution" (empty when missing).
  std::string shortName() const override;
  std::string longDescription() const override;
  std::string shortAttribution() const override;
  std::string longAttribution() const override { return shortAttribution(); }
  /// "KMKartmapSource: <name>, zooms <min>-<max>, supports interactivity" (or "no interactivity").
  std::string description() const;

  std::optional<platform::Dictionary> interactivityDictionaryForPoint(platform::Point point,
                                                                      const KMMapView& mapView) const override;
  /// "template", when it is not empty.
  std::optional<std::string> interactivityFormatterTemplate() const override;
  /// With "scheme" "tms".
  bool interactivityRowsFromSouth() const override;

 private:
  std::optional<std::string> text(std::string_view key) const;
  /// On dataQueue(): the point features of the marker document at data[0],
  /// each added to the map view from the main queue.
  static void loadMarkers(const platform::Value& data, const std::weak_ptr<KMMapView>& mapView);

  const platform::DispatchQueuePtr dataQueue_ = platform::DispatchQueue::serial("");
  const platform::Dictionary infoDictionary_;
  const std::string tileJSON_;
  std::atomic<uint64_t> imageQuality_{0};
  std::string uniqueTilecacheKey_;
};
