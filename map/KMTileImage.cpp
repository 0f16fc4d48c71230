/*
 * Holds two independent placeholder pictures, each with its own lock, behind static functions that
 * only forward to them. A holder is built by the first call that touches it.
 */
#include "map/KMTileImage.h"

#include <mutex>

#include "platform/system/Bundle.h"

namespace {

struct Placeholder {
  explicit Placeholder(const char* name) : resource(name) {}

  const char* const resource;
  std::mutex mutex;
  platform::ImagePtr image;
  bool known = false;  // set, or looked up in the bundle

  platform::ImagePtr get() {
    std::lock_guard<std::mutex> g(mutex);
    if (!known) {
      // Noted before the lookup, so a failed one is not repeated.
      known = true;
      if (auto path = platform::Bundle::mainBundle()->pathForResource(resource, "png"))
        image = platform::Image::imageWithContentsOfFile(*path);
    }
    return image;
  }

  void set(platform::ImagePtr newImage) {
    std::lock_guard<std::mutex> g(mutex);
    image = std::move(newImage);
    // Counts for null as well: after set(nullptr), get() answers null and does not turn to the
    // bundle.
    known = true;
  }
};

Placeholder& errorPlaceholder() {
  static Placeholder p("error");
  return p;
}

Placeholder& missingPlaceholder() {
  static Placeholder p("missing");
  return p;
}

}  // namespace

platform::ImagePtr KMTileImage::errorTile() { return errorPlaceholder().get(); }
void KMTileImage::setErrorTile(platform::ImagePtr image) { errorPlaceholder().set(std::move(image)); }
platform::ImagePtr KMTileImage::missingTile() { return missingPlaceholder().get(); }
void KMTileImage::setMissingTile(platform::ImagePtr image) { missingPlaceholder().set(std::move(image)); }
