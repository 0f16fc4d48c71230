#pragma once
// What a request asks of its response cache. A request holds its cache
// without owning it and reaches it only through this interface;
// NRDownloadCache is the on-disk cache that implements it.
//
// Cache policies are bit sets, held by each request (cachePolicy, where 0
// means the cache's own default) and by the cache (defaultCachePolicy):
//
//   request->setDownloadCache(NRDownloadCache::sharedCache());
//   request->setCachePolicy(kNRCacheUseStoredDataWhenCurrent | kNRCacheFallBackOnFailure);
//   request->setCacheStoragePolicy(kNRCacheStoragePermanent);
//
// Every operation may be called from several threads at once (the requests'
// network thread, the main thread).

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"
#include "platform/text/URL.h"

class NRHTTPRequest;

/// Cache policy bits.
enum NRCachePolicyBits : int {
  /// 0: the cache's default policy applies.
  kNRCacheUseDefaultPolicy = 0,
  /// Never use stored data for this request.
  kNRCacheNeverReadStoredData = 1,
  /// Never store this request's response.
  kNRCacheNeverStoreResponse = 2,
  /// Use stored data while it is current; the request also sends conditional headers.
  kNRCacheUseStoredDataWhenCurrent = 4,
  /// Once the response headers have arrived, use stored data when it is
  /// current (a 304 answer counts as current); conditional headers are sent.
  kNRCacheRevalidateWithServer = 8,
  /// Use stored data whenever it exists.
  kNRCacheUseStoredDataWhenPresent = 0x10,
  /// Answer from the cache without loading, whether or not anything is stored.
  kNRCacheNeverLoad = 0x20,
  /// After a failure, use stored data if it exists.
  kNRCacheFallBackOnFailure = 0x40,
};

/// Where a response is kept: for this run only (emptied when the cache's
/// folder is next set), or until the permanent store is cleared.
enum NRCacheStoragePolicy : int {
  kNRCacheStorageSession = 0,
  kNRCacheStoragePermanent = 1,  ///< any value other than 0
};

/// The header key under which a stored response keeps its status code.
inline constexpr std::string_view kNRCachedStatusCodeHeader = "X-NRHTTPRequest-Response-Status-Code";
/// The header key under which a stored response keeps its expiry (seconds since 1970).
inline constexpr std::string_view kNRCachedExpiresHeader = "X-NRHTTPRequest-Expires";

/// What a request learns from its cache before it connects.
struct NRCacheLookUp {
  /// Stored data answers the request now (canUseCachedDataForRequest).
  bool useStoredData = false;
  /// When stored data does not answer it and the caller asked for them: the
  /// stored headers (cachedResponseHeadersForURL), for the request's validators.
  std::optional<platform::Dictionary> storedHeaders;
};

class NRCacheDelegate {
 public:
  virtual ~NRCacheDelegate() = default;
  /// Before connecting: canUseCachedDataForRequest(), then, when that says
  /// no and `wantHeaders`, cachedResponseHeadersForURL() for its URL. A cache
  /// may answer both from one look-up.
  virtual NRCacheLookUp lookUpBeforeConnecting(const NRHTTPRequest& request, const platform::URL& url,
                                               bool wantHeaders) {
    NRCacheLookUp found;
    found.useStoredData = canUseCachedDataForRequest(request);
    if (!found.useStoredData && wantHeaders) found.storedHeaders = cachedResponseHeadersForURL(url);
    return found;
  }

  /// The policy of requests whose own policy is 0; never 0.
  virtual int defaultCachePolicy() const = 0;
  /// The date until which the request's response is fresh (see NRHTTPRequest::expiryDateForRequest).
  virtual std::optional<platform::Date> expiryDateForRequest(const NRHTTPRequest& request, double maxAge) = 0;
  /// Refreshes the stored expiry of the request's URL (after a revalidation).
  virtual void updateExpiryForRequest(const NRHTTPRequest& request, double maxAge) = 0;
  /// Whether the request may be answered from stored data now.
  virtual bool canUseCachedDataForRequest(const NRHTTPRequest& request) = 0;
  virtual void removeCachedDataForRequest(const NRHTTPRequest& request) = 0;
  virtual bool isCachedDataCurrentForRequest(const NRHTTPRequest& request) = 0;
  /// Stores the request's response when the cache's rules allow it.
  virtual void storeResponseForRequest(const NRHTTPRequest& request, double maxAge) = 0;
  virtual void removeCachedDataForURL(const platform::URL& url) = 0;
  /// The stored response headers of the URL, with the cache's own keys.
  virtual std::optional<platform::Dictionary> cachedResponseHeadersForURL(const platform::URL& url) = 0;
  virtual std::optional<platform::Data> cachedResponseDataForURL(const platform::URL& url) = 0;
  /// The file of the stored body; nothing when none is stored.
  virtual std::optional<std::string> pathToCachedResponseDataForURL(const platform::URL& url) = 0;
  virtual std::optional<std::string> pathToCachedResponseHeadersForURL(const platform::URL& url) = 0;
  /// Where the request's response headers and body would be stored.
  virtual std::optional<std::string> pathToStoreCachedResponseHeadersForRequest(const NRHTTPRequest& request) = 0;
  virtual std::optional<std::string> pathToStoreCachedResponseDataForRequest(const NRHTTPRequest& request) = 0;
  /// Empties the store of the policy (0 session, otherwise permanent).
  virtual void clearCachedResponsesForStoragePolicy(int storagePolicy) = 0;
};
