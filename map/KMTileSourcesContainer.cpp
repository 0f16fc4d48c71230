/*
 * Keeps a list of tile sources and, beside it, the values that a newcomer is measured against. The
 * first source accepted into an empty container fixes the projection, the tile grid and the tile
 * side; later ones must match the projection and the side, and they narrow the box and widen the
 * zoom range. Emptying the container goes through reset(), which frees those values again, so the
 * next source may bring different ones. The list and the shared values change under one recursive
 * lock, which lets the public methods call each other.
 */
#include "map/KMTileSourcesContainer.h"

#include <algorithm>
#include <deque>

#include "map/KMCompositeSource.h"
#include "platform/core/Log.h"

namespace {

constexpr KMLatLonBox kWholeWorld{{-90, -180}, {90, 180}};

// The boxes meet when the source's west edge lies in the container's span or
// the source spans across its west edge, and likewise south.
bool boxesMeet(const KMLatLonBox& container, const KMLatLonBox& source) {
  const double S = container.southWest.latitude, W = container.southWest.longitude;
  const double N = container.northEast.latitude, E = container.northEast.longitude;
  const double s = source.southWest.latitude, w = source.southWest.longitude;
  const double n = source.northEast.latitude, e = source.northEast.longitude;
  // Touching edges are enough: a container from 0 to 10 meets a source from 10 to 20 by the first
  // half and one from -5 to 0 by the second.
  const bool longitudes = (W <= w && w <= E) || (w <= W && e >= W);
  const bool latitudes = (S <= s && s <= N) || (s <= S && n >= S);
  return longitudes && latitudes;
}

// Takes the larger south-west values and the smaller north-east ones: latitudes 0 to 50 and 30 to
// 70 give 30 to 50. Boxes that lie apart would give a reversed box, with south above north, so
// addTileSource tests boxesMeet before it calls this.
KMLatLonBox intersection(const KMLatLonBox& a, const KMLatLonBox& b) {
  return KMLatLonBox{
      {std::max(a.southWest.latitude, b.southWest.latitude), std::max(a.southWest.longitude, b.southWest.longitude)},
      {std::min(a.northEast.latitude, b.northEast.latitude), std::min(a.northEast.longitude, b.northEast.longitude)}};
}

}  // namespace

KMTileSourcesContainer::KMTileSourcesContainer() { reset(); }

// Takes no lock itself; apart from the constructor, its caller must hold lock_. The zooms start
// reversed so that the first source replaces both: a source of 3 to 17 gives min(255, 3) = 3 and
// max(0, 17) = 17. A null projection and a side of 0 mean "not fixed yet" to addTileSource.
void KMTileSourcesContainer::reset() {
  tileSources_.clear();
  projection_.reset();
  mercatorToTileProjection_.reset();
  latitudeLongitudeBoundingBox_ = kWholeWorld;
  minZoom_ = 255;
  maxZoom_ = 0;
  tileSideLength_ = 0;
}

std::vector<KMTileSourcePtr> KMTileSourcesContainer::tileSources() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return tileSources_;
}

KMTileSourcePtr KMTileSourcesContainer::tileSourceForUniqueTilecacheKey(const std::string& key) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Breadth first: a composite source's own sources join the end of the
  // list, and the composite itself is not compared.
  std::deque<KMTileSourcePtr> work(tileSources_.begin(), tileSources_.end());
  while (!work.empty()) {
    KMTileSourcePtr source = std::move(work.front());
    work.pop_front();
    // A null can come only from a composite's list, since addTileSource refuses null.
    if (!source) continue;
    if (auto composite = std::dynamic_pointer_cast<KMCompositeSource>(source)) {
      // A composite inside a composite is opened when its turn comes. With A, a composite of B and
      // C, and then D in the container, the keys are compared in the order A, D, B, C.
      for (auto& member : composite->tileSources()) work.push_back(std::move(member));
    } else if (source->uniqueTilecacheKey() == key) {
      return source;
    }
  }
  return nullptr;
}

// The old stack goes first and does not come back: a null source answers false and leaves the
// container empty. Holding the lock over both steps keeps other threads from seeing the gap
// between them.
bool KMTileSourcesContainer::setTileSource(const KMTileSourcePtr& source) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  removeAllTileSources();
  return addTileSource(source);
}

bool KMTileSourcesContainer::setTileSources(const std::vector<KMTileSourcePtr>& sources) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  removeAllTileSources();
  bool all = true;
  // The call stands left of && so that it still runs after an earlier refusal. The order matters,
  // because the first accepted source decides what the others must match.
  for (const auto& source : sources) all = addTileSource(source) && all;
  return all;
}

bool KMTileSourcesContainer::addTileSource(const KMTileSourcePtr& source, size_t index) {
  if (!source) return false;
  std::lock_guard<std::recursive_mutex> g(lock_);

  // Every check comes before any change, so a refused source leaves no trace.
  std::shared_ptr<KMProjection> projection = source->projection();
  // Compares pointers, so two projections created separately count as different even when they
  // describe the same one.
  if (projection_ && projection != projection_) {
    platform::log("The tilesource '%@' has a different projection than the tilesource container", source->shortName());
    return false;
  }
  const unsigned side = source->tileSideLength();
  if (tileSideLength_ != 0 && side != tileSideLength_) {
    platform::log("The tilesource '%@' has a different tile side length than the tilesource container",
                  source->shortName());
    return false;
  }
  const KMLatLonBox box = source->latitudeLongitudeBoundingBox();
  if (!boxesMeet(latitudeLongitudeBoundingBox_, box)) {
    platform::log(
        "The bounding box from tilesource '%@' doesn't intersect with the tilesource containers' bounding box",
        source->shortName());
    return false;
  }

  if (!projection_) projection_ = std::move(projection);
  if (!mercatorToTileProjection_) mercatorToTileProjection_ = source->mercatorToTileProjection();
  // The range can only grow here: 3 to 17 joined by 10 to 20 becomes 3 to 20.
  setMinZoom(std::min(minZoom_, source->minZoom()));
  setMaxZoom(std::max(maxZoom_, source->maxZoom()));
  if (tileSideLength_ == 0) tileSideLength_ = side;
  latitudeLongitudeBoundingBox_ = intersection(latitudeLongitudeBoundingBox_, box);
  tileSources_.insert(tileSources_.begin() + static_cast<ptrdiff_t>(std::min(index, tileSources_.size())), source);
  return true;
}

void KMTileSourcesContainer::removeTileSource(const KMTileSourcePtr& source) {
  if (!source) return;
  std::lock_guard<std::recursive_mutex> g(lock_);
  source->cancelAllDownloads();
  std::erase(tileSources_, source);
  // Emptying resets the projection, grid, side and zooms too, not just the box; otherwise they
  // would still restrict the next source.
  if (tileSources_.empty()) {
    removeAllTileSources();
  } else {
    setBoundingBoxFromTilesources();
  }
}

void KMTileSourcesContainer::removeTileSourceAtIndex(size_t index) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (index >= tileSources_.size()) return;
  removeTileSource(tileSources_[index]);
}

// The second index counts in the list after the source has been taken out: moving 0 to 2 in A, B,
// C, D gives B, C, A, D. The shared values do not depend on the order and stay as they are.
void KMTileSourcesContainer::moveTileSourceAtIndex(size_t fromIndex, size_t toIndex) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (fromIndex == toIndex || fromIndex >= tileSources_.size()) return;
  KMTileSourcePtr source = tileSources_[fromIndex];
  tileSources_.erase(tileSources_.begin() + static_cast<ptrdiff_t>(fromIndex));
  tileSources_.insert(tileSources_.begin() + static_cast<ptrdiff_t>(std::min(toIndex, tileSources_.size())),
                      std::move(source));
}

void KMTileSourcesContainer::removeAllTileSources() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Must come before reset(), which clears the list that the cancelling walks through.
  cancelAllDownloads();
  reset();
}

// Because the lock is held, a source must not wait here for another thread that needs this
// container; a call back on the same thread gets through.
void KMTileSourcesContainer::cancelAllDownloads() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& source : tileSources_) source->cancelAllDownloads();
}

void KMTileSourcesContainer::didReceiveMemoryWarning() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (const auto& source : tileSources_) source->didReceiveMemoryWarning();
}

void KMTileSourcesContainer::setBoundingBoxFromTilesources() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  // Starts again from the whole world because intersecting can only shrink a box: once 0 to 50 has
  // been cut to 30 to 50, only a fresh start brings 0 to 50 back.
  latitudeLongitudeBoundingBox_ = kWholeWorld;
  for (const auto& source : tileSources_)
    latitudeLongitudeBoundingBox_ = intersection(latitudeLongitudeBoundingBox_, source->latitudeLongitudeBoundingBox());
}

std::shared_ptr<KMProjection> KMTileSourcesContainer::projection() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return projection_;
}

std::shared_ptr<KMFractalTileProjection> KMTileSourcesContainer::mercatorToTileProjection() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return mercatorToTileProjection_;
}

KMLatLonBox KMTileSourcesContainer::latitudeLongitudeBoundingBox() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return latitudeLongitudeBoundingBox_;
}

unsigned KMTileSourcesContainer::tileSideLength() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return tileSideLength_;
}

float KMTileSourcesContainer::minZoom() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return minZoom_;
}

// Not checked against maxZoom_: while the first source is being added, the minimum may already be
// 3 with the maximum still at 0.
void KMTileSourcesContainer::setMinZoom(float zoom) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  minZoom_ = zoom < 0 ? 0 : zoom;
}

float KMTileSourcesContainer::maxZoom() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return maxZoom_;
}

void KMTileSourcesContainer::setMaxZoom(float zoom) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  maxZoom_ = zoom > 255 ? 255 : zoom;
}
