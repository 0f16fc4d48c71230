// Stores numbered answers of 256 KiB in a URL cache on disk, one after the
// other, and prints each number once it is stored, for the test that kills
// it with SIGKILL in the middle of an entry.
//   platform_url_cache_writer <folder> <count>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/net/URLCache.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::URLCache cache(0, 1024 * 1024 * 1024, argv[1]);
  const int count = std::atoi(argv[2]);
  for (int i = 1; i <= count; ++i) {
    auto url = *platform::URL::parse("http://127.0.0.1/side/" + std::to_string(i));
    auto response = platform::HTTPURLResponse::create(url, 200, "HTTP/1.1", {});
    std::string body(256 * 1024, static_cast<char>('a' + i % 26));
    cache.storeCachedResponse(response, platform::Data::fromString(body), platform::URLRequest(url));
    std::printf("%d\n", i);
    std::fflush(stdout);
  }
  return 0;
}
