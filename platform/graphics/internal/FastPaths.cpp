/*
 * Shortcuts around cairo's general drawing, each answering false, null or nothing when the caller
 * has to draw the long way. Direct copies need a clip made of whole-pixel rectangles, which the
 * two clip helpers remember under a stamp so that cairo is asked again only after a change. Placed
 * pictures live in one process-wide cache behind a mutex, while blurred shapes are kept per thread
 * and need no lock.
 */
#include "platform/graphics/internal/FastPaths.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/graphics/Image.h"

namespace platform::graphics_internal {

namespace {

std::atomic<bool>& fastPathSwitch() {
  // Only the exact value "1" turns the paths off; "0" or an empty value leaves them on.
  static std::atomic<bool> on{[] {
    const char* plain = std::getenv("YS_DRAW_PLAIN");
    return !(plain && std::string_view(plain) == "1");
  }()};
  return on;
}

}  // namespace

// Relaxed order is enough: the flag publishes no other data.
bool fastPaths() { return fastPathSwitch().load(std::memory_order_relaxed); }

void setFastPaths(bool on) { fastPathSwitch().store(on, std::memory_order_relaxed); }

// --- Pictures copied straight onto whole device pixels

bool PixelTarget::copy(cairo_surface_t* surface, std::span<const cairo_rectangle_t> clip, const Image& image, int x,
                       int y) {
  // Both formats take 32 bits a pixel and have a matching pixman format below.
  const cairo_format_t format = cairo_image_surface_get_format(surface);
  if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return false;
  const int w = image.pixelWidth(), h = image.pixelHeight();
  if (w <= 0 || h <= 0 || !image.pixels()) return false;
  // The part of the picture within one of the clip's rectangles (whole
  // pixels, or the general path draws it); empty when they do not meet.
  struct Part {
    int x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
  };
  // 64-bit sums, since x + w could overflow an int for a picture placed far out.
  const long long right = static_cast<long long>(x) + w, bottom = static_cast<long long>(y) + h;
  const auto partIn = [&](const cairo_rectangle_t& r) {
    const long long x0 = std::max<long long>(x, static_cast<long long>(r.x));
    const long long y0 = std::max<long long>(y, static_cast<long long>(r.y));
    const long long x1 = std::min<long long>(right, static_cast<long long>(r.x + r.width));
    const long long y1 = std::min<long long>(bottom, static_cast<long long>(r.y + r.height));
    if (x1 <= x0 || y1 <= y0) return Part{0, 0, 0, 0};
    return Part{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)};
  };
  bool meets = false;
  // Every rectangle is checked before the first is drawn, so a false answer never leaves a
  // half-drawn picture behind.
  for (const cairo_rectangle_t& r : clip) {
    if (r.x != std::floor(r.x) || r.y != std::floor(r.y) || r.width != std::floor(r.width) ||
        r.height != std::floor(r.height) || !(std::fabs(r.x) < 1e9 && std::fabs(r.y) < 1e9))
      return false;
    meets = meets || !partIn(r).empty();
  }
  // Nothing of the picture shows, so the drawing is already complete and the general path isn't
  // needed.
  if (!meets) return true;
  const pixman_format_code_t sourceFormat = drawsOpaque(image) ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8;
  // Wraps the image's own memory without a copy; the const_cast only satisfies pixman's signature,
  // as a source is just read.
  std::unique_ptr<pixman_image_t, decltype(&pixman_image_unref)> source(
      pixman_image_create_bits(sourceFormat, w, h, reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(image.pixels())),
                               static_cast<int>(image.bytesPerRow())),
      &pixman_image_unref);
  // Cairo must finish its pending drawing before pixman writes to the same memory.
  cairo_surface_flush(surface);
  // Made from the first surface passed and not compared with later ones, so one PixelTarget must
  // stay with one surface.
  if (!pixels_)
    pixels_.reset(pixman_image_create_bits(
        format == CAIRO_FORMAT_ARGB32 ? PIXMAN_a8r8g8b8 : PIXMAN_x8r8g8b8, cairo_image_surface_get_width(surface),
        cairo_image_surface_get_height(surface), reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface)),
        cairo_image_surface_get_stride(surface)));
  if (!source || !pixels_) return false;
  Part drawn{};
  bool first = true;
  for (const cairo_rectangle_t& r : clip) {
    const Part p = partIn(r);
    if (p.empty()) continue;
    // A picture 10 wide at x = 5 under a clip from 8 to 28 gives x0 = 8 and x1 = 15: 7 columns,
    // read from source column 3.
    pixman_image_composite32(PIXMAN_OP_OVER, source.get(), nullptr, pixels_.get(), p.x0 - x, p.y0 - y, 0, 0, p.x0, p.y0,
                             p.x1 - p.x0, p.y1 - p.y0);
    // Grows the bounding box of what was drawn; the first part replaces the zero box, which would
    // otherwise pull in the origin.
    drawn = first ? p
                  : Part{std::min(drawn.x0, p.x0), std::min(drawn.y0, p.y0), std::max(drawn.x1, p.x1),
                         std::max(drawn.y1, p.y1)};
    first = false;
  }
  // cairo's later drawing blends with what was copied.
  cairo_surface_mark_dirty_rectangle(surface, drawn.x0, drawn.y0, drawn.x1 - drawn.x0, drawn.y1 - drawn.y0);
  return true;
}

// --- The clip remembered until it changes

void KnownClip::setBox(const cairo_rectangle_int_t& rect) { box = rect; }

std::optional<cairo_rectangle_int_t> KnownClip::boxWithin(const Point (&corners)[4]) const {
  if (!box) return std::nullopt;
  // Corners 0 and 2 are opposite; min and max let a mirrored rectangle through, while one turned
  // by 90 degrees fails the test below.
  const double x0 = std::min(corners[0].x, corners[2].x), x1 = std::max(corners[0].x, corners[2].x);
  const double y0 = std::min(corners[0].y, corners[2].y), y1 = std::max(corners[0].y, corners[2].y);
  // Upright, on whole pixels and where cairo's coordinates hold them exactly.
  if (corners[1].x != corners[2].x || corners[1].y != corners[0].y || corners[3].x != corners[0].x ||
      corners[3].y != corners[2].y || x0 != std::floor(x0) || x1 != std::floor(x1) || y0 != std::floor(y0) ||
      y1 != std::floor(y1) || !(-kDeviceRange <= x0 && x1 <= kDeviceRange && -kDeviceRange <= y0 && y1 <= kDeviceRange))
    return std::nullopt;
  // The range check above keeps these casts within int. A box of 100 by 50 at the origin, cut to x
  // 90 to 120 and y 10 to 20, leaves {90, 10, 10, 10}.
  const int left = std::max(box->x, static_cast<int>(x0)), top = std::max(box->y, static_cast<int>(y0));
  const int right = std::min(box->x + box->width, static_cast<int>(x1));
  const int bottom = std::min(box->y + box->height, static_cast<int>(y1));
  // An empty box means the clip is known to leave nothing, unlike nullopt, which means unknown.
  if (right <= left || bottom <= top) return cairo_rectangle_int_t{0, 0, 0, 0};
  return cairo_rectangle_int_t{left, top, right - left, bottom - top};
}

// The list stays owned here, and the pointer holds only until a call with another stamp replaces
// it.
const cairo_rectangle_list_t* ClipRectangles::of(cairo_t* cr, uint64_t stamp) {
  if (!list_ || stamp_ != stamp) {
    list_.reset(cairo_copy_clip_rectangle_list(cr));
    stamp_ = stamp;
  }
  return list_.get();
}

// --- Pictures kept for their place between device pixels

PlacementCache& PlacementCache::shared() {
  static auto* cache = new PlacementCache;  // never destroyed: threads may draw while the program ends
  return *cache;
}

// An entry with only a noted placement counts 0, so it can be subtracted without a check.
size_t PlacementCache::pixels(const Entry& e) const {
  const ImagePtr& p = e.picture.picture;
  return p ? static_cast<size_t>(p->pixelWidth()) * static_cast<size_t>(p->pixelHeight()) : 0;
}

void PlacementCache::trim() {
  while (!order_.empty() && (order_.size() > kMaxImages || keptPixels_ > kMaxPixels)) {
    // The count and the map entry go first, as both read the list node that pop_back destroys.
    keptPixels_ -= pixels(order_.back());
    entries_.erase(order_.back().image);
    order_.pop_back();
  }
}

std::optional<PlacedPicture> PlacementCache::picture(const Image& image, const Placement& placement,
                                                     const std::function<PlacedPicture()>& draw) {
  const uint64_t key = image.serialNumber();
  {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
      order_.push_front(Entry{key, placement, {}});
      entries_.emplace(key, order_.begin());
      trim();
      return std::nullopt;
    }
    Entry& entry = *found->second;
    // Splicing moves the node without invalidating the map's iterator or `entry`.
    order_.splice(order_.begin(), order_, found->second);
    // An image that moves at every drawing always ends here, so no time goes into pictures that
    // would not be reused.
    if (entry.placement != placement) {
      // Drawn elsewhere now: this place noted instead.
      keptPixels_ -= pixels(entry);
      entry.placement = placement;
      entry.picture = {};
      return std::nullopt;
    }
    if (entry.picture.picture) return entry.picture;
  }
  // Without the lock, two threads may both draw the same picture; each uses its own, and only the
  // first to return is stored.
  PlacedPicture made = draw();
  if (!made.picture) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Looked up afresh: while unlocked, the entry may have been evicted, moved to another placement
  // or filled.
  auto found = entries_.find(key);
  if (found != entries_.end() && found->second->placement == placement && !found->second->picture.picture) {
    found->second->picture = made;
    keptPixels_ += pixels(*found->second);
    trim();
  }
  return made;
}

// --- Blurred shadow shapes kept for shapes drawn again

namespace {

struct BlurEntry {
  int w, h;
  double sigma;
  std::vector<uint8_t> alpha;  // w × h, rows w bytes apart
  SurfacePtr blurred;          // A8
};

std::vector<BlurEntry>& blurs() {
  thread_local std::vector<BlurEntry> kept;  // the latest first
  return kept;
}

}  // namespace

cairo_surface_t* KeptBlurs::find(const std::vector<uint8_t>& alpha, int w, int h, double sigma) {
  std::vector<BlurEntry>& kept = blurs();
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    // The cheap comparisons come first; the full alpha is compared last, so a match is exact and
    // not a matter of hashes.
    if (it->w != w || it->h != h || it->sigma != sigma || it->alpha != alpha) continue;
    // Moves the hit to the front and keeps the order of the rest: A, B, C with a hit on C becomes
    // C, A, B.
    std::rotate(kept.begin(), it, it + 1);
    return kept.front().blurred.get();
  }
  return nullptr;
}

// On return `blurred` is empty if the shape was kept and still owns the surface if it was too
// large. A kept surface belongs to this thread's list and lasts until later shapes push it out.
cairo_surface_t* KeptBlurs::keep(const std::vector<uint8_t>& alpha, int w, int h, double sigma, SurfacePtr& blurred) {
  if (alpha.size() > kMaxBytes) return blurred.get();
  std::vector<BlurEntry>& kept = blurs();
  kept.insert(kept.begin(), BlurEntry{w, h, sigma, alpha, std::move(blurred)});
  // The new entry is at the front, so the one dropped is the least recently used.
  if (kept.size() > kEntries) kept.pop_back();
  return kept.front().blurred.get();
}

}  // namespace platform::graphics_internal
