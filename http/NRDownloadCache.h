#pragma once
// HTTP responses kept on disk: for each URL one file with the body and one
// property list with the response headers. The layout under the root folder
// (for the shared cache, Caches/"NRHTTPRequestCache"):
//
//   SessionStore/KEY.ext              bodies kept for this run (storage policy 0)
//   SessionStore/KEY.cachedheaders    their headers
//   PermanentStore/...                the same, kept until cleared
//
// KEY is the MD5 of the URL's absolute text (one trailing "/" dropped) as 32
// upper-case hex digits; ext is the extension of the URL's path as written,
// "html" when there is none or it names a server page ("php", "aspx", ...).
// The header file holds the headers as received (without "Content-Encoding":
// bodies are kept decoded), the status code under
// "X-NRHTTPRequest-Response-Status-Code" and, when known, the expiry in
// seconds since 1970 under "X-NRHTTPRequest-Expires". Lookups try the session
// store first. Files are written under temporary names and renamed into
// place, the body before its headers, so headers never name a torn body.
//
//   auto cache = NRDownloadCache::sharedCache();
//   request->setDownloadCache(cache);
//   auto path = cache->pathToCachedResponseDataForURL(url);
//
// Setting the folder or clearing a store throws platform::NamedException
// ("FileExistsAtCachePath", "FailedToCreateCacheDirectory",
// "FailedToTraverseCacheDirectory", "FailedToRemoveCacheFile") when the disk
// does not allow it; failures with single entries leave the entry missing.
// Every operation holds the cache's recursive lock, so any thread may call;
// only the look-up before connecting asks whether an entry exists at all
// without it, so that a request that finds none never waits for another
// thread's files.
// The cache's lock comes after a request's (the lock order in
// NRHTTPRequest.h): the cache reads what it needs of a request before it
// takes its own lock, and calls nothing that locks while it holds it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/NRCacheDelegate.h"

class NRDownloadCache : public NRCacheDelegate {
 public:
  /// No folder yet, default policy 4, cache-control headers respected.
  NRDownloadCache();
  /// The process's one cache, in Caches/"NRHTTPRequestCache" (its session
  /// store emptied at creation). Never destroyed.
  static const std::shared_ptr<NRDownloadCache>& sharedCache();

  std::string storagePath() const;
  /// Empties the old folder's session store, makes the folder with its two
  /// stores (throws as above), then empties the new session store.
  void setStoragePath(const std::string& path);
  int defaultCachePolicy() const override;
  /// 0 stores 4.
  void setDefaultCachePolicy(int policy);
  bool shouldRespectCacheControlHeaders() const;
  void setShouldRespectCacheControlHeaders(bool respect);

  /// The key of the URL; nothing for an empty URL.
  static std::optional<std::string> keyForURL(const platform::URL& url);
  /// "asp", "aspx", "jsp", "php", "rb", "py", "pl", "cgi".
  static const std::vector<std::string>& fileExtensionsToHandleAsHTML();
  /// The body file's extension for the URL.
  static std::string fileExtensionForURL(const platform::URL& url);
  /// No when "Cache-Control" is exactly "no-cache" or "no-store", or
  /// "Pragma" is exactly "no-cache" (any case).
  static bool serverAllowsResponseCachingForRequest(const NRHTTPRequest& request);
  /// The file's path in the session store, else in the permanent store, when it exists there.
  std::optional<std::string> pathToFile(const std::string& fileName) const;

  // NRCacheDelegate
  std::optional<platform::Date> expiryDateForRequest(const NRHTTPRequest& request, double maxAge) override;
  void updateExpiryForRequest(const NRHTTPRequest& request, double maxAge) override;
  bool canUseCachedDataForRequest(const NRHTTPRequest& request) override;
  /// One key, one reading of the stored headers, under one hold of the lock
  /// (a subclass that answers either question its own way is asked both).
  NRCacheLookUp lookUpBeforeConnecting(const NRHTTPRequest& request, const platform::URL& url,
                                       bool wantHeaders) override;
  void removeCachedDataForRequest(const NRHTTPRequest& request) override;
  bool isCachedDataCurrentForRequest(const NRHTTPRequest& request) override;
  void storeResponseForRequest(const NRHTTPRequest& request, double maxAge) override;
  void removeCachedDataForURL(const platform::URL& url) override;
  std::optional<platform::Dictionary> cachedResponseHeadersForURL(const platform::URL& url) override;
  std::optional<platform::Data> cachedResponseDataForURL(const platform::URL& url) override;
  std::optional<std::string> pathToCachedResponseDataForURL(const platform::URL& url) override;
  std::optional<std::string> pathToCachedResponseHeadersForURL(const platform::URL& url) override;
  std::optional<std::string> pathToStoreCachedResponseHeadersForRequest(const NRHTTPRequest& request) override;
  std::optional<std::string> pathToStoreCachedResponseDataForRequest(const NRHTTPRequest& request) override;
  /// Deletes every entry of the store (0 session, otherwise permanent).
  void clearCachedResponsesForStoragePolicy(int storagePolicy) override;

 private:
  std::optional<std::string> storeFolder(int storagePolicy) const;
  /// Where the request's entry goes: its headers' file and its body's.
  struct StorePaths {
    std::string headers, body;
  };
  std::optional<StorePaths> pathsToStore(const NRHTTPRequest& request) const;
  std::optional<std::string> pathToStore(const NRHTTPRequest& request, bool headers) const;
  /// Whether the stored entry for the URL is current, given what the request knows.
  bool isCachedDataCurrent(const platform::URL& url, int status, const platform::Dictionary& live, bool complete);
  /// The same for stored headers already read, whose body exists.
  bool isStoredEntryCurrent(const platform::Dictionary& stored, int status, const platform::Dictionary& live,
                            bool complete);
  /// The stored headers in the file at `path`, when they make an entry.
  static std::optional<platform::Dictionary> readStoredHeaders(const std::string& path);
  /// canUseCachedDataForRequest()'s rules, past the policy bits that need no entry.
  bool storedEntryAnswers(int policy, const platform::Dictionary& stored, int status, const platform::Dictionary& live,
                          bool complete);

  // After a request's lock: taken with what the cache needs of a request
  // already in hand, never held while calling out.
  mutable std::recursive_mutex accessLock_;
  int defaultCachePolicy_ = kNRCacheUseStoredDataWhenCurrent;
  std::string storagePath_;
  bool shouldRespectCacheControlHeaders_ = true;
  // The folder again, for look-ups that ask whether there is an entry at all
  // without the cache's lock; never held while calling out.
  mutable std::mutex rootLock_;
  std::string root_;
};
