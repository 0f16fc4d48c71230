// Saves one page with its resources as data URIs, for the archiver tests
// that kill it in the middle of a save: HOME URL DESTINATION CACHE. Writes
// "saved" on standard output once the page has ended without an error, and
// exits with 0 then (1 after a failure, 2 for bad arguments).
#include <chrono>
#include <cstdio>

#include "http/NRDownloadCache.h"
#include "http/NRWebPageRequest/NRWebPageRequest.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/RunLoop.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOME URL DESTINATION CACHE\n", argv[0]);
    return 2;
  }
  platform::Sandbox::setHome(argv[1]);
  auto url = platform::URL::parse(argv[2]);
  if (!url) return 2;
  auto cache = std::make_shared<NRDownloadCache>();
  cache->setStoragePath(argv[4]);
  auto page = NRWebPageRequest::requestWithURL(url);
  page->setUrlReplacementMode(NRWebPageRequest::kNRReplaceWithDataURIs);
  page->setDownloadDestinationPath(argv[3]);
  page->setDownloadCache(cache);
  page->setCacheStoragePolicy(kNRCacheStoragePermanent);  // the session's store goes when the folder is set again
  page->startAsynchronous();
  platform::RunLoop::main().runUntil([&] { return page->isFinished(); }, std::chrono::minutes(5));
  if (!page->isFinished() || page->error()) {
    std::fprintf(stderr, "not saved: %s\n", page->error() ? page->error()->description().c_str() : "no end");
    return 1;
  }
  std::printf("saved\n");
  std::fflush(stdout);
  return 0;
}
