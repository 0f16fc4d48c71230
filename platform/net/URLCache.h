#pragma once
// The URL cache: answers to GET requests that came back 200, kept by URL
// with their header fields, in memory and on disk, each part within its
// capacity (the entries used longest ago go first). The web view asks it for
// its pages and pictures by the request's cache policy; URL connections do
// not use it.
//
//   auto cache = URLCache::sharedURLCache();            // disk: Library/Caches/URLCache
//   cache->setMemoryCapacity(4 * 1024 * 1024);
//   cache->setDiskCapacity(512 * 1024);
//   if (auto hit = cache->cachedResponseForRequest(request)) { ... hit->data ... }
//
// An entry larger than a twentieth of a part's capacity is not kept in that
// part. Answers marked "Cache-Control: no-store" are not kept. What a policy
// finds (responseForRequest):
//   - ReturnCacheDataElseLoad, ReturnCacheDataDontLoad: any stored answer;
//   - UseProtocolCachePolicy: a stored answer that is still fresh on the
//     cache's clock: younger than its "max-age", or before its "Expires"
//     (an answer with neither, or with "no-cache", is never fresh);
//   - the reload policies: nothing.
//
// On disk each entry is one file, written under a temporary name and renamed
// into place, so a process killed while writing leaves the earlier entries
// readable; temporary files left behind are removed when the cache opens,
// and a file that does not read as an entry counts as missing and is
// removed. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/Clock.h"

namespace platform {

/// A stored answer: the response, its body and when it was stored.
struct CachedURLResponse {
  std::shared_ptr<HTTPURLResponse> response;
  Data data;
  Date storedAt;
};

class URLCache {
 public:
  /// The shared cache's folder under Library/Caches.
  static constexpr std::string_view kDirectoryName = "URLCache";
  static constexpr size_t kDefaultMemoryCapacity = 512 * 1024;
  static constexpr size_t kDefaultDiskCapacity = 10 * 1024 * 1024;

  /// The process's cache, in the current home's Library/Caches (a new home
  /// gives a cache read from that home, with the same capacities).
  static std::shared_ptr<URLCache> sharedURLCache();
  /// Replaces the shared cache (nil: back to the default one).
  static void setSharedURLCache(std::shared_ptr<URLCache> cache);

  /// A cache keeping its disk part in `directory` (created when missing;
  /// empty: memory only), on `clock`.
  URLCache(size_t memoryCapacity, size_t diskCapacity, std::string directory, ClockPtr clock = Clock::real());
  ~URLCache();
  URLCache(const URLCache&) = delete;
  URLCache& operator=(const URLCache&) = delete;

  size_t memoryCapacity() const;
  /// Evicts from memory down to the new capacity.
  void setMemoryCapacity(size_t bytes);
  size_t diskCapacity() const;
  /// Evicts from disk down to the new capacity.
  void setDiskCapacity(size_t bytes);
  size_t currentMemoryUsage() const;
  size_t currentDiskUsage() const;
  const std::string& directory() const { return directory_; }
  const ClockPtr& clock() const { return clock_; }

  /// The stored answer for the request's URL (fresh or not), or nothing.
  std::optional<CachedURLResponse> cachedResponseForRequest(const URLRequest& request);
  /// What the request's cache policy takes from the cache (see above).
  std::optional<CachedURLResponse> responseForRequest(const URLRequest& request);
  /// Keeps a GET request's 200 answer (anything else is ignored).
  void storeCachedResponse(const std::shared_ptr<URLResponse>& response, const Data& data, const URLRequest& request);
  void removeCachedResponseForRequest(const URLRequest& request);
  void removeAllCachedResponses();

  /// The answer may still be used without asking the server, at `now`.
  static bool isFresh(const CachedURLResponse& entry, Date now);

 private:
  struct State;
  std::string directory_;
  ClockPtr clock_;
  std::unique_ptr<State> state_;
};

}  // namespace platform
