/*
 * Answers what lies under a point of the map, from view coordinates to rendered text. The point
 * becomes a tile and a pixel inside it, the pixel selects a key in that tile's character grid, and
 * the key's data fills a Mustache template. The map's questions go to one source, the topmost that
 * has a template, chosen afresh on each call. Concrete sources fetch the grid and use the tile and
 * key helpers here, while the choice and the rendering are shared. gzipInflate stands apart, as a
 * bounded decompressor that keeps no state between calls.
 */
#include "map/KMInteractivity.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "json/JsonParser.h"
#include "map/KMMapView.h"
#include "mustache/MustacheTemplate.h"

namespace {

/// The UTF-16 code unit at `index` of UTF-8 text, or nothing past its end.
std::optional<uint16_t> utf16UnitAt(std::string_view text, size_t index) {
  // Counts UTF-16 units while walking the UTF-8 bytes, because a grid column is a unit index and
  // not a byte index. A character from 0x10000 up takes two units: 0x1F600 answers 0xD83D at its
  // first index and 0xDE00 at the next.
  size_t unit = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = lead;
    size_t length = 1;
    if (lead >= 0xF0) {
      code = lead & 0x07u, length = 4;
    } else if (lead >= 0xE0) {
      code = lead & 0x0Fu, length = 3;
    } else if (lead >= 0xC0) {
      code = lead & 0x1Fu, length = 2;
    }
    // The bound on i + k keeps a sequence cut off at the end of the text from reading past it.
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    i += length;
    if (code >= 0x10000) {
      if (unit == index) return static_cast<uint16_t>(0xD800 + ((code - 0x10000) >> 10));
      if (unit + 1 == index) return static_cast<uint16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      unit += 2;
    } else {
      if (unit == index) return static_cast<uint16_t>(code);
      unit += 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<KMInteractivityTilePoint> KMInteractivityTilePointForPoint(const KMMapView& mapView,
                                                                         platform::Point point) {
  // Without an interactive source the rows count from the north.
  const auto source = mapView.interactiveTileSource();
  return KMInteractivityTilePointForPoint(mapView, point, source && source->interactivityRowsFromSouth());
}

std::optional<KMInteractivityTilePoint> KMInteractivityTilePointForPoint(const KMMapView& mapView,
                                                                         platform::Point point, bool rowsFromSouth) {
  const auto& scrollView = mapView.mapScrollView();
  if (!scrollView) return std::nullopt;
  const long zoom = std::lround(mapView.zoom());
  if (zoom < 0 || zoom > 30) return std::nullopt;
  // Tiles along one side of the world at this zoom, so 4 at zoom 2.
  const double n = std::ldexp(1.0, static_cast<int>(zoom));

  // Points per tile pixel at that zoom; a point beyond the content (the map
  // bouncing at its edge) lies in no tile.
  const platform::Size content = scrollView->contentSize();
  const platform::Point offset = scrollView->contentOffset();
  const double contentX = point.x + offset.x, contentY = point.y + offset.y;
  // Written as a negated conjunction so that a NaN coordinate is refused as well.
  if (!(contentX >= 0 && contentY >= 0 && contentX < content.width && contentY < content.height)) return std::nullopt;
  // At zoom 2 the world is 4 * 256 = 1024 pixels wide, so content 2048 points wide gives 2 points
  // per pixel. A content x of 700 is then world pixel 350, which is pixel 94 of its tile.
  const auto pointsPerPixel = static_cast<float>(content.width / (n * 256));
  if (!(pointsPerPixel > 0)) return std::nullopt;
  const auto pixelColumn = static_cast<int64_t>(contentX / pointsPerPixel) % 256;
  const auto pixelRow = static_cast<int64_t>(contentY / pointsPerPixel) % 256;

  // The tile comes from the coordinate by the Web Mercator formula, not from the content offset
  // used for the pixel. Latitudes outside the projection's square give a row outside 0 to n - 1,
  // or NaN, and the check below refuses both.
  const platform::Coordinate where = mapView.pixelToCoordinate(point);
  const double phi = where.latitude * std::numbers::pi / 180;
  const double column = std::floor(n * (where.longitude + 180) / 360);
  const double row = std::floor(n * (1 - std::log(std::tan(phi) + 1 / std::cos(phi)) / std::numbers::pi) / 2);
  if (!(column >= 0 && column < n && row >= 0 && row < n)) return std::nullopt;

  // Rows run from 0 to n - 1, so with n = 4 row 2 from the north is row 1 from the south.
  const auto y = static_cast<uint32_t>(rowsFromSouth ? n - row - 1 : row);
  return KMInteractivityTilePoint{{static_cast<uint32_t>(column), y, static_cast<int16_t>(zoom)},
                                  {static_cast<double>(pixelColumn), static_cast<double>(pixelRow)}};
}

std::optional<std::string> KMInteractiveSource::formattedOutputOfType(uint64_t type, platform::Point point,
                                                                      const KMMapView& mapView) const {
  // This source only decides whether there is an answer at all. The answer itself comes from the
  // map's topmost source with a template, which may be another one.
  if (!supportsInteractivity()) return std::nullopt;
  return formattedOutput(type, point, mapView);
}

std::optional<std::string> KMInteractiveSource::keyNameForPoint(platform::Point point, const platform::Value& grid) {
  const platform::Array* rows = grid["grid"].asArray();
  const platform::Array* keys = grid["keys"].asArray();
  if (!rows || !keys || rows->empty()) return std::nullopt;
  // Pixels per cell: more than 256 rows leave no whole pixel to a cell.
  const size_t cell = 256 / rows->size();
  if (cell == 0 || !(point.x >= 0) || !(point.y >= 0)) return std::nullopt;
  // With 64 rows a cell is 4 pixels wide and high, so pixel 94 falls in row or column 23.
  const auto row = static_cast<size_t>(point.y / static_cast<double>(cell));
  if (row >= rows->size()) return std::nullopt;
  const std::string* text = (*rows)[row].asString();
  if (!text) return std::nullopt;
  const auto column = static_cast<size_t>(point.x / static_cast<double>(cell));
  const std::optional<uint16_t> unit = utf16UnitAt(*text, column);
  if (!unit) return std::nullopt;

  // The code skips the double quote and the backslash, which JSON text escapes.
  int code = *unit;
  // The higher threshold has to be tested first, on the code as read. A space (32) gives index 0,
  // '#' (35) gives 2 and ']' (93) loses one at both steps and gives 59.
  if (code >= 93) --code;
  if (code >= 35) --code;
  // A code below 32 wraps round to a value near 65535, which the size check refuses for any
  // shorter key list.
  const auto index = static_cast<uint16_t>(code - 32);
  if (index >= keys->size()) return std::nullopt;
  const std::string* key = (*keys)[index].asString();
  if (!key) return std::nullopt;
  return *key;
}

namespace {

/// The map's topmost source that supports interactivity, with its template
/// (read once: a tile file answers it from the file).
struct InteractiveChoice {
  std::shared_ptr<const KMInteractiveSource> source;
  std::string formatter;
};

std::optional<InteractiveChoice> chooseInteractiveSource(const KMMapView& mapView) {
  const auto sources = mapView.tileSources();
  // Walks from the last source to the first, passing over those that are not interactive or have
  // no template.
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    auto interactive = std::dynamic_pointer_cast<const KMInteractiveSource>(*it);
    if (!interactive) continue;
    if (auto formatter = interactive->interactivityFormatterTemplate())
      return InteractiveChoice{std::move(interactive), std::move(*formatter)};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> KMInteractiveSource::formattedOutput(uint64_t type, platform::Point point,
                                                                const KMMapView& mapView) {
  const auto chosen = chooseInteractiveSource(mapView);
  if (!chosen) return std::nullopt;
  const auto dictionary = chosen->source->interactivityDictionaryForPoint(point, mapView);
  if (!dictionary) return std::nullopt;
  // The feature's data travels as JSON text, so it is parsed again here; anything but an object at
  // its top level ends without output.
  const std::string* json = (*dictionary)["keyJSON"].asString();
  if (!json) return std::nullopt;
  const platform::Value data = JsonParser().objectWithString(*json);
  const platform::Dictionary* fields = data.asDictionary();
  if (!fields) return std::nullopt;
  // The flag is added to a builder started from the feature's fields, and it lets one template
  // hold both a teaser and a full section.
  platform::DictionaryBuilder object(*fields);
  object.set(type == KMInteractivityOutputTeaser ? "__teaser__" : "__full__", true);
  return MustacheTemplate::renderObject(object.build(), chosen->formatter, nullptr);
}

std::shared_ptr<const KMInteractiveSource> KMMapView::interactiveTileSource() const {
  auto chosen = chooseInteractiveSource(*this);
  return chosen ? std::move(chosen->source) : nullptr;
}

std::optional<platform::Dictionary> KMMapView::interactivityDictionaryForPoint(platform::Point point) const {
  const auto source = interactiveTileSource();
  if (!source) return std::nullopt;
  return source->interactivityDictionaryForPoint(point, *this);
}

std::optional<std::string> KMMapView::interactivityFormatterTemplate() const {
  const auto source = interactiveTileSource();
  if (!source) return std::nullopt;
  return source->interactivityFormatterTemplate();
}

std::optional<std::string> KMMapView::formattedOutputOfType(uint64_t type, platform::Point point) const {
  // The map's interactive source answers from the map's interactive source:
  // the same question without choosing it three times.
  return KMInteractiveSource::formattedOutput(type, point, *this);
}

std::optional<platform::Data> gzipInflate(const platform::Data& data, size_t maxLength) {
  if (data.empty()) return data;
  if (data.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  // The growth step is at least 1, because half of a one-byte input is 0 and the buffer would then
  // never grow. An input of 1000 bytes starts with 1500 bytes of room and goes on to 2000 and
  // 2500.
  const size_t half = std::max<size_t>(data.size() / 2, 1);
  std::vector<uint8_t> buffer(data.size() + data.size() / 2);
  if (buffer.size() > maxLength) buffer.resize(maxLength);

  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(data.bytes());  // zlib's input is not const; it is only read
  stream.avail_in = static_cast<uInt>(data.size());
  // Window bits 15 + 32: a zlib or a gzip header, told apart by the stream.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return std::nullopt;

  int status = Z_OK;
  while (status == Z_OK) {
    if (stream.total_out >= buffer.size()) {
      // Stopping here leaves status at Z_OK, so output that needs more than maxLength is refused
      // and not cut short.
      if (buffer.size() >= maxLength) break;
      buffer.resize(std::min(buffer.size() + half, maxLength));
    }
    // Worked out afresh on every pass, since resize may have moved the buffer.
    stream.next_out = buffer.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
    status = inflate(&stream, Z_SYNC_FLUSH);
  }
  // Only Z_STREAM_END marks a whole stream. Input that stops early makes inflate run out of
  // progress and return an error, which ends the loop.
  const bool ended = status == Z_STREAM_END;
  // inflateEnd comes first in the condition so that zlib's state is released on the failing path
  // too.
  if (inflateEnd(&stream) != Z_OK || !ended) return std::nullopt;
  buffer.resize(stream.total_out);
  return platform::Data(std::move(buffer));
}
