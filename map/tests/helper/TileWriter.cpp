// Writes tiles into a small tile cache (so that it purges and vacuums all the
// time) and prints the number of each once it is queued, until killed. Used
// by the test that kills a writer in the middle of its work.
//
//   map_tile_writer <database path>

#include <cstdint>
#include <cstdio>

#include "map/KMDatabaseCache.h"
#include "map/tests/MapTestSupport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database path>\n", argv[0]);
    return 2;
  }
  auto cache = KMDatabaseCache::createWithDatabase(argv[1]);
  if (!cache) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 1;
  }
  cache->setCapacity(40);
  cache->setMinimalPurge(5);
  const platform::Data png = platform::Data::fromString(maptest::tilePNG({0, 0.5, 0, 1}));
  for (uint32_t i = 0;; ++i) {
    cache->addDiskCachedImageData(png, KMTileAddressMake(i, 7, 12), i % 2 ? "Topo" : "Aerial");
    if (cache->writeQueue()->operationCount() > 8) cache->writeQueue()->waitUntilAllOperationsAreFinished();
    std::printf("%u\n", i);
    std::fflush(stdout);
  }
}
