/*
 * Looks up bundle images by name and makes single-colour pictures, keeping both kinds in
 * process-wide caches that each have their own mutex. Both paths look in the cache under the lock,
 * load or draw with it released, then lock again to store the result. Threads that miss together
 * may therefore do the same work twice. The main screen's scale takes part in both lookups.
 */
#include "platform/ui/views/ImageNamed.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Log.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/system/Bundle.h"
#include "platform/text/Path.h"
#include "platform/ui/views/Screen.h"

namespace platform {

namespace {

struct Cache {
  std::mutex mutex;
  std::map<std::string, ImagePtr, std::less<>> images;
  // Only silences repeated log lines: a key listed here is still searched for in the bundle at
  // each request.
  std::set<std::string, std::less<>> missing;
};

Cache& cache() {
  static auto* c = new Cache;
  return *c;
}

ImagePtr load(std::string_view name, double scale) {
  auto bundle = Bundle::mainBundle();
  std::string extension = pathExtension(name);
  std::string base = extension.empty() ? std::string(name) : deletingPathExtension(name);
  std::vector<std::string> types =
      extension.empty() ? std::vector<std::string>{"png", "jpg", "jpeg"} : std::vector<std::string>{extension};
  for (const std::string& type : types) {
    if (scale >= 2)
      if (auto path = bundle->pathForResource(base + "@2x", type)) return Image::imageWithContentsOfFile(*path);
    if (auto path = bundle->pathForResource(base, type)) return Image::imageWithContentsOfFile(*path);
  }
  return nullptr;
}

}  // namespace

ImagePtr imageNamed(std::string_view name) {
  if (name.empty()) return nullptr;
  const double scale = Screen::mainScreen().scale();
  // Scales from 2 up share one key, matching the choice of file in load().
  std::string key = std::string(name) + (scale >= 2 ? "@2x" : "");
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.images.find(key); it != c.images.end()) return it->second;
  }
  ImagePtr image = load(name, scale);
  std::lock_guard lock(c.mutex);
  if (!image) {
    if (c.missing.insert(key).second) log("*** imageNamed: the bundle has no image \"%@\"", std::string(name));
    return nullptr;
  }
  c.images[key] = image;
  return image;
}

namespace {

// The latest plain-colour pictures: screens made anew (the side menu at every
// appearance) ask for the same few again and again. Images are never changed
// once made, so one picture serves every caller.
struct ColorImages {
  struct Entry {
    Color color;
    Size size;
    double scale = 0;
    ImagePtr image;
  };
  static constexpr size_t kKept = 8;
  std::mutex mutex;
  std::vector<Entry> entries;  // the most recent last
};

ColorImages& colorImages() {
  static auto* c = new ColorImages;
  return *c;
}

}  // namespace

ImagePtr imageWithColor(const Color& color, Size size) {
  // The finite check is needed besides the comparisons, since NaN would pass both of them.
  if (!size.isFinite() || size.width <= 0 || size.height <= 0) return nullptr;
  const double scale = Screen::mainScreen().scale();
  auto draw = [&] {
    return GraphicsContext::imageWithDrawing(size, false, scale, [&](GraphicsContext& c) {
      c.setFillColor(color);
      c.fillRect({0, 0, size.width, size.height});
    });
  };
  // A pattern's picture is not kept: its tile image may be one of many.
  if (color.patternImage) return draw();
  ColorImages& kept = colorImages();
  {
    std::lock_guard lock(kept.mutex);
    for (auto& e : kept.entries)
      if (e.color == color && e.size == size && e.scale == scale) return e.image;
  }
  ImagePtr image = draw();
  if (!image) return image;
  std::lock_guard lock(kept.mutex);
  // Makes room before adding, so at most eight entries stay. Hits do not reorder the list, so the
  // entry dropped is the one added earliest.
  if (kept.entries.size() == ColorImages::kKept) kept.entries.erase(kept.entries.begin());
  kept.entries.push_back({color, size, scale, image});
  return image;
}

}  // namespace platform
