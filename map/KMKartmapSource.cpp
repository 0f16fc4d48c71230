/*
 * Builds a tile source from a TileJSON document and answers every later question from the parsed
 * dictionary it keeps. The factories form a chain: a map ID becomes an address, the address is
 * downloaded as text, and the text is parsed and handed to the constructor; a failure at any step
 * gives null. When the document names marker data and a map view was given, the markers are
 * downloaded on the source's data queue and added to the view on the main queue. Tile addresses
 * are only composed here, whereas a question about a point downloads its grid within the call.
 */
#include "map/KMKartmapSource.h"

#include <cmath>

#include "json/JsonParser.h"
#include "json/JsonWriting.h"
#include "map/KMAnnotation.h"
#include "map/KMConfiguration.h"
#include "map/KMMapView.h"
#include "map/KMShapeAnnotations.h"
#include "map/KMUserAgent.h"
#include "map/internal/TextValues.h"
#include "platform/core/Format.h"
#include "platform/ui/views/Screen.h"

namespace {

// Stands in for bounds that are absent or do not have exactly four parts.
constexpr KMLatLonBox kWholeWorld{{-90, -180}, {90, 180}};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Replacing ".png" with "@2x.png" would otherwise
  // find its own output again and never finish.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

/// A number, or the number at the front of text; 0 for anything else.
double numberValue(const platform::Value& value) {
  if (const platform::Number* number = value.asNumber()) return number->doubleValue();
  if (const std::string* text = value.asString()) return map_detail::doubleValue(*text);
  return 0;
}

/// The value's numbers when it is an array of at least `count` numbers.
std::optional<std::vector<double>> numbers(const platform::Value& value, size_t count) {
  const platform::Array* array = value.asArray();
  if (!array || array->size() < count) return std::nullopt;
  std::vector<double> result;
  // Every item is checked, including those beyond `count`, so one item that is not a number
  // rejects the whole array.
  for (const platform::Value& item : *array) {
    if (!item.isNumber()) return std::nullopt;
    result.push_back(item.asNumber()->doubleValue());
  }
  return result;
}

bool screenIsRetina() { return platform::Screen::mainScreen().scale() > 1; }

/// The text between a "grid(" and its closing ");", or the text itself.
std::optional<std::string_view> withoutGridWrapper(std::string_view text) {
  if (!text.starts_with("grid(")) return text;
  // Seven is the length of the bare wrapper "grid();", and anything shorter would make the
  // subtraction below wrap round. For the nine characters of "grid({});" the result is the two
  // characters "{}".
  if (text.size() < 7) return std::nullopt;
  return text.substr(5, text.size() - 7);
}

// Shared by all sources and read on their data queues while another thread may set it, hence
// atomic. Relaxed order is enough because no other data is published along with it.
std::atomic<size_t> maximumMarkerLength{KMKartmapSource::kDefaultMaximumMarkerDocumentLength};

}  // namespace

std::shared_ptr<KMKartmapSource> KMKartmapSource::create() { return createWithMapID(kDefaultMapID); }

std::shared_ptr<KMKartmapSource> KMKartmapSource::createWithMapID(std::string_view mapID,
                                                                  const std::shared_ptr<KMMapView>& mapView) {
  const auto url = canonicalURLForMapID(mapID);
  // There is no address without an access token, so this gives null before anything is downloaded.
  if (!url) return nullptr;
  return createWithReferenceURL(*url, mapView);
}

std::shared_ptr<KMKartmapSource> KMKartmapSource::createWithReferenceURL(const platform::URL& reference,
                                                                         const std::shared_ptr<KMMapView>& mapView) {
  platform::URL url = reference;
  // A jsonp address is turned into its json form, because the parser further down the chain
  // expects plain JSON. Any other extension is refused below without a request.
  if (url.pathExtension() == "jsonp") {
    std::string text = url.absoluteString();
    replaceAll(text, ".jsonp", ".json");
    auto replaced = platform::URL::parse(text);
    if (!replaced) return nullptr;
    url = std::move(*replaced);
  }
  if (url.pathExtension() != "json") return nullptr;
  auto text = brandedStringWithContentsOfURL(url, platform::kUTF8StringEncoding);
  if (!text) return nullptr;
  return createWithTileJSON(std::move(*text), mapView);
}

std::shared_ptr<KMKartmapSource> KMKartmapSource::createWithTileJSON(std::string tileJSON,
                                                                     const std::shared_ptr<KMMapView>& mapView) {
  platform::Value document = JsonParser().objectWithString(tileJSON);
  // Points into `document`, which therefore has to outlive the constructor call that copies the
  // dictionary.
  const platform::Dictionary* info = document.asDictionary();
  if (!info) return nullptr;
  auto source = std::make_shared<KMKartmapSource>(Passkey{}, *info, std::move(tileJSON));
  if (const platform::Value* data = source->infoDictionary_.find("data"); data && mapView) {
    // The queued work holds the view weakly, so a slow download does not keep a closed map alive.
    // It also takes its own copy of the data value and does not use the source.
    std::weak_ptr<KMMapView> view = mapView;
    source->dataQueue_->async([data = *data, view] { loadMarkers(data, view); });
  }
  return source;
}

size_t KMKartmapSource::maximumMarkerDocumentLength() { return maximumMarkerLength.load(std::memory_order_relaxed); }

void KMKartmapSource::setMaximumMarkerDocumentLength(size_t length) {
  maximumMarkerLength.store(length, std::memory_order_relaxed);
}

void KMKartmapSource::loadMarkers(const platform::Value& data, const std::weak_ptr<KMMapView>& mapView) {
  const platform::Array* addresses = data.asArray();
  // Only the first address of the list is loaded; a value that is not a list, or whose first item
  // is not text, gives no markers.
  const std::string* first = addresses && !addresses->empty() ? (*addresses)[0].asString() : nullptr;
  const auto url = first ? platform::URL::parse(*first) : std::nullopt;
  if (!url) return;
  // The limit is read when the download starts, so a change made while the work is still queued
  // applies to it.
  const auto text = brandedStringWithContentsOfURL(*url, platform::kUTF8StringEncoding, nullptr, nullptr,
                                                   maximumMarkerDocumentLength());
  if (!text) return;
  // Marker documents may come plain or wrapped in a grid() call, and both forms are accepted.
  const auto body = withoutGridWrapper(*text);
  if (!body) return;
  const platform::Value document = JsonParser().objectWithString(*body);
  if (!document.isDictionary()) return;
  const platform::Array* features = document["features"].asArray();
  if (!features) return;

  for (const platform::Value& feature : *features) {
    const platform::Value& geometry = feature["geometry"];
    // Features other than points are passed over, and the remaining ones are still read.
    if (geometry["type"].asString() == nullptr || *geometry["type"].asString() != "Point") continue;
    // GeoJSON puts longitude before latitude, so item 1 is the latitude and item 0 the longitude.
    const platform::Array* coordinates = geometry["coordinates"].asArray();
    if (!coordinates || coordinates->size() < 2) continue;
    // Single precision, as the markers have always been placed.
    const platform::Coordinate where{static_cast<float>(numberValue((*coordinates)[1])),
                                     static_cast<float>(numberValue((*coordinates)[0]))};
    const platform::Value& properties = feature["properties"];
    std::optional<std::string> title;
    if (const std::string* given = properties["title"].asString()) title = *given;
    // The view is main-thread only: the annotation is made and added there.
    platform::DispatchQueue::main()->async([mapView, where, title, properties] {
      // The view may have gone between the download and this turn of the main queue.
      auto view = mapView.lock();
      if (!view) return;
      KMAnnotation::Ptr annotation;
      // A delegate that supplies layers gets a plain annotation to provide one for; without such a
      // delegate a point annotation is used.
      if (view->delegateHas(KMMapViewDelegate::Callback::LayerForAnnotation)) {
        annotation = KMAnnotation::annotationWithMapView(view, where, title);
      } else {
        annotation = std::make_shared<KMPointAnnotation>(view, where, title);
      }
      // Set before the annotation is added, so the properties are already there when the view
      // first receives it.
      annotation->setUserInfo(properties);
      view->addAnnotation(annotation);
    });
  }
}

KMKartmapSource::KMKartmapSource(Passkey, platform::Dictionary infoDictionary, std::string tileJSON)
    : infoDictionary_(std::move(infoDictionary)), tileJSON_(std::move(tileJSON)) {
  // Reads the member, since the parameter of the same content has been moved from by now.
  const platform::Value* version = infoDictionary_.find("version");
  // The key separates tiles that must not share cache entries: an id of abc with version 2 ends in
  // "abc-2-512" on a high-resolution screen and in "abc-2" on others. Without a version its dash
  // is left out too.
  uniqueTilecacheKey_ =
      platform::format("Kartmap-%@%@%@", infoDictionary_["id"],
                       version ? platform::format("-%@", *version) : std::string(), isUsingLargeTiles() ? "-512" : "");
  // A missing zoom limit becomes 0.
  setMinZoom(static_cast<float>(numberValue(infoDictionary_["minzoom"])));
  setMaxZoom(static_cast<float>(numberValue(infoDictionary_["maxzoom"])));
}

std::optional<platform::URL> KMKartmapSource::canonicalURLForMapID(std::string_view mapID) {
  const auto& configuration = KMConfiguration::sharedInstance();
  const auto token = configuration->accessToken();
  if (!token) return std::nullopt;
  return platform::URL::parse(
      platform::format("https://%@/v4/%@.json?secure&access_token=%@", configuration->hostedMapHost(), mapID, *token));
}

bool KMKartmapSource::isUsingLargeTiles() { return screenIsRetina(); }

std::optional<platform::URL> KMKartmapSource::tileJSONURL() const {
  // The address is rebuilt from the document's id, so a source made from TileJSON text has one as
  // well, provided that it carries an id and an access token is configured.
  const auto id = text("id");
  if (!id) return std::nullopt;
  return canonicalURLForMapID(*id);
}

std::optional<std::string> KMKartmapSource::text(std::string_view key) const {
  // A value of another type counts as absent, so callers see one kind of failure.
  if (const std::string* value = infoDictionary_[key].asString()) return *value;
  return std::nullopt;
}

// An absent scheme compares unequal, which leaves the rows counted from the north.
bool KMKartmapSource::interactivityRowsFromSouth() const { return text("scheme") == "tms"; }

std::optional<platform::URL> KMKartmapSource::URLForTile(KMTileAddress tile) {
  // Incoming tiles count rows from the north. For a scheme counted from the south, row 2 at zoom 3
  // becomes 8 - 2 - 1 = 5.
  uint32_t row = tile.y;
  if (interactivityRowsFromSouth())
    row = static_cast<uint32_t>(static_cast<int64_t>(std::ldexp(1.0, tile.zoom) - tile.y - 1));

  // The first of "tiles"; an empty list counts as none.
  std::optional<std::string> address;
  if (const platform::Array* tiles = infoDictionary_["tiles"].asArray(); tiles && !tiles->empty()) {
    if (const std::string* first = (*tiles)[0].asString()) address = *first;
  } else {
    address = text("tileURL");
  }
  if (!address) return std::nullopt;
  replaceAll(*address, "{z}", std::to_string(tile.zoom));
  replaceAll(*address, "{x}", std::to_string(tile.x));
  replaceAll(*address, "{y}", std::to_string(row));
  if (screenIsRetina()) replaceAll(*address, ".png", "@2x.png");

  static constexpr std::string_view kSuffixes[] = {"",        ".png32", ".png64", ".png128",
                                                   ".png256", ".jpg70", ".jpg80", ".jpg90"};
  const uint64_t quality = imageQuality();
  if (quality != 0 && address->ends_with(".png")) {
    // The quality value is the index into the table. Values past its end keep ".png", and 0 never
    // gets here.
    const std::string_view suffix = quality < std::size(kSuffixes) ? kSuffixes[quality] : ".png";
    address->replace(address->size() - 4, 4, suffix);
  }
  return platform::URL::parse(*address);
}

KMLatLonBox KMKartmapSource::latitudeLongitudeBoundingBox() const {
  const platform::Value& bounds = infoDictionary_["bounds"];
  std::vector<double> parts;
  // Bounds may be a list or comma-separated text, both in the order west, south, east, north. The
  // text "-10,50,5,60" gives a south-west corner at latitude 50, longitude -10 and a north-east
  // corner at latitude 60, longitude 5.
  if (const platform::Array* array = bounds.asArray()) {
    for (const platform::Value& item : *array) parts.push_back(numberValue(item));
  } else if (const std::string* textBounds = bounds.asString()) {
    for (std::string_view part : map_detail::components(*textBounds, ','))
      parts.push_back(map_detail::doubleValue(part));
  }
  if (parts.size() != 4) return kWholeWorld;
  return KMLatLonBox{{parts[1], parts[0]}, {parts[3], parts[2]}};
}

bool KMKartmapSource::coversFullWorld() const {
  const KMLatLonBox box = latitudeLongitudeBoundingBox();
  // Up to 10 degrees may be missing on either side, and latitude plays no part. A source without
  // usable bounds counts as covering the world.
  return box.southWest.longitude <= -170 && box.northEast.longitude >= 170;
}

std::optional<std::string> KMKartmapSource::legend() const { return text("legend"); }

platform::Coordinate KMKartmapSource::centerCoordinate() const {
  // The centre is listed as longitude, latitude and optionally zoom, so the first two are swapped
  // on return.
  const auto center = numbers(infoDictionary_["center"], 2);
  if (!center) return {0, 0};
  return {(*center)[1], (*center)[0]};
}

float KMKartmapSource::centerZoom() const {
  const auto center = numbers(infoDictionary_["center"], 3);
  if (center) return static_cast<float>((*center)[2]);
  // Without a third number the middle of the zoom range is used, halves rounding up: 0 to 19 gives
  // 10.
  return std::round((maxZoom() + minZoom()) / 2);
}

std::string KMKartmapSource::shortName() const { return text("name").value_or(""); }
std::string KMKartmapSource::longDescription() const { return text("description").value_or(""); }
std::string KMKartmapSource::shortAttribution() const { return text("attribution").value_or(""); }

std::string KMKartmapSource::description() const {
  return platform::format("%@: %@, zooms %i-%i, %@", "KMKartmapSource", shortName(), static_cast<int>(minZoom()),
                          static_cast<int>(maxZoom()),
                          supportsInteractivity() ? "supports interactivity" : "no interactivity");
}

std::optional<std::string> KMKartmapSource::interactivityFormatterTemplate() const {
  auto formatter = text("template");
  // An empty template counts as none, so the search for an interactive source moves on to the next
  // one below.
  if (formatter && formatter->empty()) return std::nullopt;
  return formatter;
}

std::optional<platform::Dictionary> KMKartmapSource::interactivityDictionaryForPoint(platform::Point point,
                                                                                     const KMMapView& mapView) const {
  std::optional<std::string> address;
  // When "grids" is a list, "gridURL" is not consulted.
  if (const platform::Array* grids = infoDictionary_["grids"].asArray()) {
    if (const std::string* first = (*grids)[size_t{0}].asString()) address = *first;
  } else {
    address = text("gridURL");
  }
  if (!address || address->empty()) return std::nullopt;

  // The row already follows this source's own scheme here, so it goes into the address without a
  // second flip.
  const auto where = KMInteractivityTilePointForPoint(mapView, point, interactivityRowsFromSouth());
  if (!where) return std::nullopt;
  replaceAll(*address, "{z}", std::to_string(where->tile.zoom));
  replaceAll(*address, "{x}", std::to_string(where->tile.x));
  replaceAll(*address, "{y}", std::to_string(where->tile.y));
  // Asks the server for the grid() wrapper that is removed again below. The parameter is joined
  // with "&" when the address already has a query and with "?" otherwise.
  if (address->find("callback=grid") == std::string::npos) {
    const auto parsed = platform::URL::parse(*address);
    *address += parsed && parsed->query() ? "&callback=grid" : "?callback=grid";
  }
  const auto url = platform::URL::parse(*address);
  if (!url) return std::nullopt;

  const auto data =
      sendBrandedSynchronousRequest(platform::URLRequest(*url), nullptr, nullptr, clock(), kMaximumGridLength);
  if (!data) return std::nullopt;
  const auto body = withoutGridWrapper(data->view());
  if (!body) return std::nullopt;
  const platform::Value grid = JsonParser().objectWithString(*body);
  if (!grid.isDictionary()) return std::nullopt;
  auto key = keyNameForPoint(where->point, grid);
  if (!key) return std::nullopt;
  // The key only names the feature; a key without an entry under "data" gives nil.
  const platform::Value& feature = grid["data"][*key];
  if (feature.isNil()) return std::nullopt;
  auto json = JSONRepresentation(feature);
  if (!json) return std::nullopt;
  return platform::Dictionary{{"keyName", std::move(*key)}, {"keyJSON", std::move(*json)}};
}
