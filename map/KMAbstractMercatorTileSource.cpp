/*
 * Supplies the default answers of a Mercator tile source and makes its tile grid on demand. The
 * grid is built from virtual getters, so a subclass's overrides shape it. Methods without a
 * default end in one throwing helper, so a forgotten override shows at the first call, not at
 * compile time.
 */
#include "map/KMAbstractMercatorTileSource.h"

#include "map/KMFractalTileProjection.h"
#include "map/KMProjection.h"
#include "map/internal/GridZoom.h"
#include "platform/core/Error.h"

namespace {
constexpr std::string_view kClassName = "KMAbstractMercatorTileSource";
}

KMAbstractMercatorTileSource::KMAbstractMercatorTileSource() = default;
KMAbstractMercatorTileSource::~KMAbstractMercatorTileSource() = default;

// Being noreturn, it lets the callers below that owe a value do without a return statement.
void KMAbstractMercatorTileSource::abstractMethodInvoked(std::string_view selector, std::string_view className) {
  throw platform::NamedException(std::string(kAbstractMethodInvocationException),
                                 std::string(selector) + " invoked on " + std::string(className) +
                                     ". Override this method when instantiating an abstract class.");
}

KMTileResult KMAbstractMercatorTileSource::imageForTile(KMTileAddress, const std::shared_ptr<KMTileCacheProtocol>&) {
  abstractMethodInvoked("imageForTile:inCache:", kClassName);
}

bool KMAbstractMercatorTileSource::tileSourceHasTile(KMTileAddress) { return true; }

std::shared_ptr<KMFractalTileProjection> KMAbstractMercatorTileSource::mercatorToTileProjection() {
  // call_once: concurrent first callers wait for the one that makes it; a
  // throwing constructor leaves the flag unset for the next caller.
  std::call_once(tileProjectionOnce_, [this] {
    // An override of projection() must not ask for the tile grid: that would re-enter the same
    // call_once.
    const auto projection = this->projection();
    tileProjection_ = std::make_shared<KMFractalTileProjection>(
        *projection, tileSideLength(), map_detail::gridZoom(maxZoom()), map_detail::gridZoom(minZoom()));
  });
  // Read without a lock: call_once makes the finished write visible to each caller it returns to.
  return tileProjection_;
}

std::shared_ptr<KMProjection> KMAbstractMercatorTileSource::projection() const {
  return KMProjection::webMercatorProjection();
}

KMLatLonBox KMAbstractMercatorTileSource::latitudeLongitudeBoundingBox() const {
  return KMLatLonBox{{-90, -180}, {90, 180}};
}

std::string KMAbstractMercatorTileSource::uniqueTilecacheKey() const {
  abstractMethodInvoked("uniqueTilecacheKey", kClassName);
}

// longDescription() forwards here by default, so it throws too until shortName() is overridden.
std::string KMAbstractMercatorTileSource::shortName() const { abstractMethodInvoked("shortName", kClassName); }

std::string KMAbstractMercatorTileSource::shortAttribution() const {
  abstractMethodInvoked("shortAttribution", kClassName);
}
