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
  platform::URLCache cache(0, size_t{1} << 30, argv[1]);
  const long count = std::strtol(argv[2], nullptr, 10);
  for (long i = 1; i <= count; ++i) {
    auto url = *platform::URL::parse("http://127.0.0.1/side/" + std::to_string(i));
    auto response = platform::HTTPURLResponse::create(url, 200, "HTTP/1.1", {});
    std::string body(size_t{256} * 1024, static_cast<char>('a' + i % 26));
    cache.storeCachedResponse(response, platform::Data::fromString(body), platform::URLRequest(url));
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
  return 0;
}
