#pragma once
// The two process-wide placeholder images of tiles: the error tile, which a
// tile file answers for a tile it does not hold, and the missing tile, which
// a tile database answers for a tile it has no row for.
//
// Each is the image set for it, or else the application bundle's "error.png"
// ("missing.png"), loaded on first use. The bundle is asked once: a missing
// or unreadable picture leaves the placeholder null until one is set.

#include "platform/graphics/Image.h"

class KMTileImage {
 public:
  KMTileImage() = delete;

  static platform::ImagePtr errorTile();
  static void setErrorTile(platform::ImagePtr image);
  static platform::ImagePtr missingTile();
  static void setMissingTile(platform::ImagePtr image);
};
