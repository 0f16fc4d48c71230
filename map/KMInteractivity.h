#pragma once
// Interactivity: what lies under a point of the map. Some tile sets carry,
// for every tile, a UTFGrid (a coarse grid of characters naming the feature
// under each cell), the data of each feature and a Mustache template that
// turns a feature's data into text, in a short ("teaser") or full form.
//
//   if (mapView->supportsInteractivity())
//     auto text = mapView->formattedOutputOfType(KMInteractivityOutputTeaser, tapPoint);
//
// Every failure (no interactive source, no template, no grid, an unreadable
// grid, a point outside it, a cell without data, a template that does not
// render) is nil; nothing is logged. Every question blocks the caller (a
// database read or a synchronous request).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "map/KMTileAddress.h"
#include "platform/core/Value.h"
#include "platform/graphics/Geometry.h"

class KMMapView;

/// Output types: 0 the teaser, any other value the full form.
inline constexpr uint64_t KMInteractivityOutputTeaser = 0;
inline constexpr uint64_t KMInteractivityOutputFull = 1;

/// The grid position of a view point: the tile, and the pixel column and row (0 to 255) inside it.
struct KMInteractivityTilePoint {
  KMTileAddress tile;
  platform::Point point;
};

/// The tile under the point (view coordinates) at the map's zoom rounded to
/// the nearest whole number, its row counted from the south when the map's
/// interactive source counts so. Nothing for a point beyond the map's content
/// (as while it bounces) or a map that is not set up.
std::optional<KMInteractivityTilePoint> KMInteractivityTilePointForPoint(const KMMapView& mapView,
                                                                         platform::Point point);
/// The same with the rows counted as given (a source asking for its own tiles).
std::optional<KMInteractivityTilePoint> KMInteractivityTilePointForPoint(const KMMapView& mapView,
                                                                         platform::Point point, bool rowsFromSouth);

/// A source that can say what lies under a point.
class KMInteractiveSource {
 public:
  virtual ~KMInteractiveSource() = default;

  /// Whether there is a template.
  bool supportsInteractivity() const { return interactivityFormatterTemplate().has_value(); }
  /// {"keyName": the feature's key, "keyJSON": its data as JSON text}, or nil.
  virtual std::optional<platform::Dictionary> interactivityDictionaryForPoint(platform::Point point,
                                                                              const KMMapView& mapView) const = 0;
  /// The Mustache template (never empty), or nil.
  virtual std::optional<std::string> interactivityFormatterTemplate() const = 0;
  /// Whether grid rows count from the south (tile y flipped).
  virtual bool interactivityRowsFromSouth() const = 0;
  /// Nil unless this source supports interactivity; else formattedOutput().
  std::optional<std::string> formattedOutputOfType(uint64_t type, platform::Point point,
                                                   const KMMapView& mapView) const;

  /// The key of the grid cell under a pixel of the tile (grid: a UTFGrid document), or nil.
  static std::optional<std::string> keyNameForPoint(platform::Point point, const platform::Value& grid);
  /// The map's interactive source's feature under the point rendered through
  /// its template, with "__teaser__" (type 0) or "__full__" (other types) set.
  static std::optional<std::string> formattedOutput(uint64_t type, platform::Point point, const KMMapView& mapView);
};

/// Never more than this many bytes come out of gzipInflate (real grids are a few KB).
inline constexpr size_t kKMMaxInflatedLength = size_t{16} << 20;

/// The data inflated (zlib or gzip header), or nil when it is not a whole
/// compressed stream or would inflate past maxLength. Empty data is returned as it is.
std::optional<platform::Data> gzipInflate(const platform::Data& data, size_t maxLength = kKMMaxInflatedLength);
