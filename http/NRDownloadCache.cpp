// The on-disk response cache: keys and file names, the two stores, storing
// and looking up entries, freshness, and clearing.

#include "http/NRDownloadCache.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <typeinfo>

#include "http/NRHTTPRequest.h"
#include "http/internal/NRCacheFiles.h"
#include "platform/core/Error.h"
#include "platform/core/Format.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/crypto/Digest.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/net/HTTPMessage.h"
#include "platform/text/Path.h"
#include "platform/text/UUID.h"
#include "platform/text/Unicode.h"

using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::FileManager;
using platform::URL;
using platform::Value;

namespace nr_internal {

Dictionary withoutHeader(const Dictionary& headers, std::string_view name) {
  platform::DictionaryBuilder b;
  for (const auto& [key, value] : headers)
    if (!platform::HTTPHeaderFields::namesEqual(key, name)) b.set(key, value);
  return b.build();
}

std::string temporarySibling(const std::string& path) {
  // Unique among processes by a random name drawn once and the process's
  // number (a forked child keeps the name and the count), and within the
  // process by a count. Never destroyed: a download may end on another thread
  // while the process exits.
  static const platform::NeverDestroyed<std::string> process(platform::UUID::random().lowercaseString());
  static std::atomic<uint64_t> count{0};
  return path + ".tmp-" + *process + "-" + std::to_string(getpid()) + "-" +
         std::to_string(count.fetch_add(1, std::memory_order_relaxed));
}

namespace {

// The first half of replacing a file: the new bytes under a temporary name
// beside it (see putInPlace()). The name is given even when writing failed:
// whatever was made under it is the caller's to remove.
bool writeTemporary(const std::string& temporary, std::string_view bytes) {
  return FileManager::writeFile(temporary, bytes, false);
}

bool copyToTemporary(const std::string& from, const std::string& temporary, bool link) {
  return (link && ::link(from.c_str(), temporary.c_str()) == 0) || FileManager::copyItem(from, temporary);
}

// The second half: the temporary file takes the place of `path` at once, or
// is removed.
bool putInPlace(const std::string& temporary, const std::string& path) {
  if (::rename(temporary.c_str(), path.c_str()) == 0) return true;
  FileManager::removeItem(temporary);
  return false;
}

}  // namespace

bool replaceFileWithBytes(const std::string& path, std::string_view bytes) {
  std::string temporary = temporarySibling(path);
  if (writeTemporary(temporary, bytes)) return putInPlace(temporary, path);
  FileManager::removeItem(temporary);
  return false;
}

bool replaceFileWithCopy(const std::string& from, const std::string& to, bool link) {
  std::string temporary = temporarySibling(to);
  if (copyToTemporary(from, temporary, link)) return putInPlace(temporary, to);
  FileManager::removeItem(temporary);
  return false;
}

}  // namespace nr_internal

using nr_internal::headerValue;

namespace {

constexpr std::string_view kSessionStore = "SessionStore";
constexpr std::string_view kPermanentStore = "PermanentStore";
constexpr std::string_view kHeadersExtension = "cachedheaders";

[[noreturn]] void raise(std::string name, std::string reason) {
  throw platform::NamedException(std::move(name), std::move(reason));
}

std::string headerFileName(const std::string& key) { return key + "." + std::string(kHeadersExtension); }

std::string bodyFileName(const std::string& key, const URL& url) {
  return key + "." + NRDownloadCache::fileExtensionForURL(url);
}

bool isStorableStatus(int status) {
  return status == 200 || status == 301 || status == 302 || status == 303 || status == 307;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation and settings

NRDownloadCache::NRDownloadCache() = default;

const std::shared_ptr<NRDownloadCache>& NRDownloadCache::sharedCache() {
  static platform::NeverDestroyed<std::mutex> lock;
  static platform::NeverDestroyed<std::shared_ptr<NRDownloadCache>> cache;
  // The folder it was given by default: it follows the application's home
  // when that moves (a folder a caller chose stays).
  static platform::NeverDestroyed<std::string> defaultPath;
  std::lock_guard<std::mutex> g(*lock);
  const std::string path = platform::appendingPathComponent(platform::Sandbox::cachesDirectory(), "NRHTTPRequestCache");
  if (!*cache) {
    auto made = std::make_shared<NRDownloadCache>();
    made->setStoragePath(path);
    *cache = std::move(made);
    *defaultPath = path;
  } else if (path != *defaultPath && (*cache)->storagePath() == *defaultPath) {
    (*cache)->setStoragePath(path);
    *defaultPath = path;
  }
  return *cache;
}

std::string NRDownloadCache::storagePath() const {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  return storagePath_;
}

void NRDownloadCache::setStoragePath(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  clearCachedResponsesForStoragePolicy(kNRCacheStorageSession);
  storagePath_ = path;
  {
    std::lock_guard<std::mutex> r(rootLock_);
    root_ = path;
  }
  for (const std::string& folder : {path, platform::appendingPathComponent(path, kSessionStore),
                                    platform::appendingPathComponent(path, kPermanentStore)}) {
    bool isDirectory = false;
    if (FileManager::fileExists(folder, &isDirectory)) {
      if (!isDirectory)
        raise(
            "FileExistsAtCachePath",
            platform::format("Cannot create a directory for the cache at '%@', because a file already exists", folder));
      continue;
    }
    FileManager::createDirectory(folder, false);
    if (!FileManager::fileExists(folder))
      raise("FailedToCreateCacheDirectory",
            platform::format("Failed to create a directory for the cache at '%@'", folder));
  }
  clearCachedResponsesForStoragePolicy(kNRCacheStorageSession);
}

int NRDownloadCache::defaultCachePolicy() const {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  return defaultCachePolicy_;
}

void NRDownloadCache::setDefaultCachePolicy(int policy) {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  defaultCachePolicy_ = policy == 0 ? kNRCacheUseStoredDataWhenCurrent : policy;
}

bool NRDownloadCache::shouldRespectCacheControlHeaders() const {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  return shouldRespectCacheControlHeaders_;
}

void NRDownloadCache::setShouldRespectCacheControlHeaders(bool respect) {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  shouldRespectCacheControlHeaders_ = respect;
}

// ---------------------------------------------------------------------------
// Keys and file names

std::optional<std::string> NRDownloadCache::keyForURL(const URL& url) {
  std::string_view text = url.absoluteString();
  if (text.empty()) return std::nullopt;
  if (text.back() == '/') text.remove_suffix(1);
  return platform::hexString(platform::md5(text), true);
}

const std::vector<std::string>& NRDownloadCache::fileExtensionsToHandleAsHTML() {
  static const platform::NeverDestroyed<std::vector<std::string>> extensions(
      std::vector<std::string>{"asp", "aspx", "jsp", "php", "rb", "py", "pl", "cgi"});
  return *extensions;
}

std::string NRDownloadCache::fileExtensionForURL(const URL& url) {
  // The path as written: a decoded one could hold a "/".
  std::string extension = platform::pathExtension(url.percentEncodedPath());
  if (extension.empty()) return "html";
  const auto& html = fileExtensionsToHandleAsHTML();
  if (std::find(html.begin(), html.end(), platform::asciiLowercase(extension)) != html.end()) return "html";
  return extension;
}

bool NRDownloadCache::serverAllowsResponseCachingForRequest(const NRHTTPRequest& request) {
  Dictionary headers = request.responseHeaders();
  if (auto cacheControl = headerValue(headers, "Cache-Control")) {
    std::string value = platform::asciiLowercase(*cacheControl);
    if (value == "no-cache" || value == "no-store") return false;
  }
  if (auto pragma = headerValue(headers, "Pragma"); pragma && platform::asciiLowercase(*pragma) == "no-cache")
    return false;
  return true;
}

// ---------------------------------------------------------------------------
// Paths

std::optional<std::string> NRDownloadCache::storeFolder(int storagePolicy) const {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  if (storagePath_.empty()) return std::nullopt;
  return platform::appendingPathComponent(storagePath_,
                                          storagePolicy == kNRCacheStorageSession ? kSessionStore : kPermanentStore);
}

namespace {

// The file's path in the session store under `root`, else in its permanent
// store, when it exists there.
std::optional<std::string> existingFileIn(const std::string& root, const std::string& fileName) {
  if (root.empty()) return std::nullopt;
  for (std::string_view store : {kSessionStore, kPermanentStore}) {
    std::string path = platform::appendingPathComponent(platform::appendingPathComponent(root, store), fileName);
    if (FileManager::fileExists(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> NRDownloadCache::pathToFile(const std::string& fileName) const {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  return existingFileIn(storagePath_, fileName);
}

std::optional<NRDownloadCache::StorePaths> NRDownloadCache::pathsToStore(const NRHTTPRequest& request) const {
  auto url = request.url();
  auto key = url ? keyForURL(*url) : std::nullopt;
  if (!key) return std::nullopt;
  auto folder = storeFolder(request.cacheStoragePolicy());
  if (!folder) return std::nullopt;
  // A store emptied from outside (the system clearing caches) is made again,
  // or nothing could be stored, nor a saved page's pictures fetched into it.
  if (!FileManager::isDirectory(*folder)) {
    FileManager::createDirectory(storagePath(), false);
    FileManager::createDirectory(*folder, false);
  }
  return StorePaths{platform::appendingPathComponent(*folder, headerFileName(*key)),
                    platform::appendingPathComponent(*folder, bodyFileName(*key, *url))};
}

std::optional<std::string> NRDownloadCache::pathToStore(const NRHTTPRequest& request, bool headers) const {
  auto paths = pathsToStore(request);
  if (!paths) return std::nullopt;
  return headers ? std::move(paths->headers) : std::move(paths->body);
}

std::optional<std::string> NRDownloadCache::pathToStoreCachedResponseDataForRequest(const NRHTTPRequest& request) {
  return pathToStore(request, false);
}

std::optional<std::string> NRDownloadCache::pathToStoreCachedResponseHeadersForRequest(const NRHTTPRequest& request) {
  return pathToStore(request, true);
}

std::optional<std::string> NRDownloadCache::pathToCachedResponseDataForURL(const URL& url) {
  auto key = keyForURL(url);
  if (!key) return std::nullopt;
  return pathToFile(bodyFileName(*key, url));
}

std::optional<std::string> NRDownloadCache::pathToCachedResponseHeadersForURL(const URL& url) {
  auto key = keyForURL(url);
  if (!key) return std::nullopt;
  return pathToFile(headerFileName(*key));
}

// ---------------------------------------------------------------------------
// Reading

std::optional<Dictionary> NRDownloadCache::readStoredHeaders(const std::string& path) {
  // A file that is no property list of a dictionary, or lacks the status the
  // cache always writes (an empty file reads as an empty dictionary), counts
  // as no entry.
  Value headers = platform::PropertyList::readFile(path);
  const Dictionary* dictionary = headers.asDictionary();
  if (!dictionary || !dictionary->contains(kNRCachedStatusCodeHeader)) return std::nullopt;
  return *dictionary;
}

std::optional<Dictionary> NRDownloadCache::cachedResponseHeadersForURL(const URL& url) {
  auto path = pathToCachedResponseHeadersForURL(url);
  if (!path) return std::nullopt;
  return readStoredHeaders(*path);
}

std::optional<Data> NRDownloadCache::cachedResponseDataForURL(const URL& url) {
  auto path = pathToCachedResponseDataForURL(url);
  if (!path) return std::nullopt;
  return FileManager::contentsOfFile(*path);
}

// ---------------------------------------------------------------------------
// Decisions

std::optional<Date> NRDownloadCache::expiryDateForRequest(const NRHTTPRequest& request, double maxAge) {
  return NRHTTPRequest::expiryDateForRequest(request, maxAge);
}

bool NRDownloadCache::canUseCachedDataForRequest(const NRHTTPRequest& request) {
  // What is needed of the request is read before the cache's lock is taken
  // (the lock order: a request's lock, then the cache's).
  int policy = request.cachePolicy();
  if (policy & kNRCacheNeverReadStoredData) return false;
  if (policy & kNRCacheNeverLoad) return true;
  auto url = request.url();
  if (!url) return false;
  const bool complete = request.complete();
  const int status = request.responseStatusCode();
  const Dictionary live = request.responseHeaders();
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  auto stored = cachedResponseHeadersForURL(*url);
  if (!stored || !pathToCachedResponseDataForURL(*url)) return false;
  return storedEntryAnswers(policy, *stored, status, live, complete);
}

bool NRDownloadCache::storedEntryAnswers(int policy, const Dictionary& stored, int status, const Dictionary& live,
                                         bool complete) {
  if (policy & kNRCacheUseStoredDataWhenPresent) return true;
  if (complete && (policy & kNRCacheFallBackOnFailure)) return true;
  if (policy & kNRCacheUseStoredDataWhenCurrent) return isStoredEntryCurrent(stored, status, live, complete);
  if ((policy & kNRCacheRevalidateWithServer) && !live.empty())
    return isStoredEntryCurrent(stored, status, live, complete);
  return false;
}

NRCacheLookUp NRDownloadCache::lookUpBeforeConnecting(const NRHTTPRequest& request, const URL& url, bool wantHeaders) {
  if (typeid(*this) != typeid(NRDownloadCache))
    return NRCacheDelegate::lookUpBeforeConnecting(request, url, wantHeaders);
  // As canUseCachedDataForRequest(): the request first, then the cache's lock.
  NRCacheLookUp found;
  const int policy = request.cachePolicy();
  const bool mayRead = !(policy & kNRCacheNeverReadStoredData);
  if (mayRead && (policy & kNRCacheNeverLoad)) {
    found.useStoredData = true;
    return found;
  }
  if (!mayRead && !wantHeaders) return found;
  auto key = keyForURL(url);
  if (!key) return found;
  // Whether there is an entry at all is asked without the cache's lock: a
  // look-up that finds none (a resource fetched for the first time) never
  // waits on the request thread while another thread puts an entry's files in
  // place or reads them. Headers found are read under the lock, as before.
  std::string root;
  {
    std::lock_guard<std::mutex> r(rootLock_);
    root = root_;
  }
  if (!existingFileIn(root, headerFileName(*key))) return found;
  const bool complete = mayRead && request.complete();
  const int status = mayRead ? request.responseStatusCode() : 0;
  const Dictionary live = mayRead ? request.responseHeaders() : Dictionary();
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  std::optional<Dictionary> stored;
  if (auto path = pathToFile(headerFileName(*key))) stored = readStoredHeaders(*path);
  if (mayRead && stored && pathToFile(bodyFileName(*key, url)))
    found.useStoredData = storedEntryAnswers(policy, *stored, status, live, complete);
  if (!found.useStoredData && wantHeaders) found.storedHeaders = std::move(stored);
  return found;
}

bool NRDownloadCache::isCachedDataCurrentForRequest(const NRHTTPRequest& request) {
  auto url = request.url();
  if (!url) return false;
  return isCachedDataCurrent(*url, request.responseStatusCode(), request.responseHeaders(), request.complete());
}

bool NRDownloadCache::isCachedDataCurrent(const URL& url, int status, const Dictionary& live, bool complete) {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  if (storagePath_.empty()) return false;
  auto stored = cachedResponseHeadersForURL(url);
  if (!stored || !pathToCachedResponseDataForURL(url)) return false;
  return isStoredEntryCurrent(*stored, status, live, complete);
}

bool NRDownloadCache::isStoredEntryCurrent(const Dictionary& stored, int status, const Dictionary& live,
                                           bool complete) {
  if (status == 304) return true;
  if (!live.empty() && complete) {
    for (std::string_view validator : {"Etag", "Last-Modified"}) {
      auto mine = headerValue(live, validator);
      if (!mine || mine != headerValue(stored, validator)) return false;
    }
  }
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  if (!shouldRespectCacheControlHeaders_) return true;
  const Value* expires = stored.find(kNRCachedExpiresHeader);
  const platform::Number* seconds = expires ? expires->asNumber() : nullptr;
  return seconds && seconds->doubleValue() >= NRHTTPRequest::clock()->date().secondsSince1970();
}

// ---------------------------------------------------------------------------
// Writing

void NRDownloadCache::storeResponseForRequest(const NRHTTPRequest& request, double maxAge) {
  // Everything the entry needs is taken from the request first; the cache's
  // lock then covers only the cache's own decisions and files.
  Dictionary responseHeaders = request.responseHeaders();
  const int status = request.responseStatusCode();
  if (request.error() || responseHeaders.empty() || (request.cachePolicy() & kNRCacheNeverStoreResponse) ||
      !isStorableStatus(status))
    return;
  const bool serverAllows = serverAllowsResponseCachingForRequest(request);
  // Both paths from one look at the store's folder, unless a subclass places
  // entries its own way.
  std::optional<std::string> headerPath, bodyPath;
  if (typeid(*this) == typeid(NRDownloadCache)) {
    if (auto paths = pathsToStore(request)) {
      headerPath = std::move(paths->headers);
      bodyPath = std::move(paths->body);
    }
  } else {
    headerPath = pathToStoreCachedResponseHeadersForRequest(request);
    bodyPath = pathToStoreCachedResponseDataForRequest(request);
  }
  if (!headerPath || !bodyPath) return;

  // The stored body is always the decoded one.
  platform::DictionaryBuilder headers(request.isResponseCompressed()
                                          ? nr_internal::withoutHeader(responseHeaders, "Content-Encoding")
                                          : responseHeaders);
  if (auto expiry = expiryDateForRequest(request, maxAge))
    headers.set(std::string(kNRCachedExpiresHeader), Value(expiry->secondsSince1970()));
  headers.set(std::string(kNRCachedStatusCodeHeader), Value(static_cast<int64_t>(status)));
  const std::string destination = request.downloadDestinationPath();
  const Data body = destination.empty() ? request.responseData() : Data();

  if (shouldRespectCacheControlHeaders() && !serverAllows) return;
  auto plist = platform::PropertyList::write(Value(headers.build()), platform::PropertyListFormat::XML);
  if (!plist) return;

  // The files are written under temporary names before the cache's lock is
  // taken, so that a look-up (on the request thread) never waits for a store
  // to write them; under the lock they only take their places: the body first,
  // as headers are only ever put beside a whole body. A temporary file that
  // failed is removed under the lock as well, where clearing the store lists
  // and removes what is in its folder.
  const bool copyBody = !destination.empty() && destination != *bodyPath;
  std::string bodyTemporary, headerTemporary = nr_internal::temporarySibling(*headerPath);
  bool written = nr_internal::writeTemporary(headerTemporary, plist->view());
  if (destination.empty() || copyBody) {
    bodyTemporary = nr_internal::temporarySibling(*bodyPath);
    written = written && (copyBody ? nr_internal::copyToTemporary(destination, bodyTemporary, false)
                                   : nr_internal::writeTemporary(bodyTemporary, body.view()));
  }

  std::lock_guard<std::recursive_mutex> g(accessLock_);
  bool bodyInPlace = false;
  if (written && (!shouldRespectCacheControlHeaders_ || serverAllows))
    bodyInPlace =
        bodyTemporary.empty() ? FileManager::fileExists(*bodyPath) : nr_internal::putInPlace(bodyTemporary, *bodyPath);
  else if (!bodyTemporary.empty())
    FileManager::removeItem(bodyTemporary);
  if (bodyInPlace)
    nr_internal::putInPlace(headerTemporary, *headerPath);
  else
    FileManager::removeItem(headerTemporary);
}

void NRDownloadCache::updateExpiryForRequest(const NRHTTPRequest& request, double maxAge) {
  auto headerPath = pathToStoreCachedResponseHeadersForRequest(request);
  if (!headerPath) return;
  Value stored = platform::PropertyList::readFile(*headerPath);
  const Dictionary* headers = stored.asDictionary();
  if (!headers) return;
  auto expiry = expiryDateForRequest(request, maxAge);
  if (!expiry) return;
  platform::DictionaryBuilder updated(*headers);
  updated.set(std::string(kNRCachedExpiresHeader), Value(expiry->secondsSince1970()));
  if (auto plist = platform::PropertyList::write(Value(updated.build()), platform::PropertyListFormat::XML))
    nr_internal::replaceFileWithBytes(*headerPath, plist->view());
}

// ---------------------------------------------------------------------------
// Removing

void NRDownloadCache::removeCachedDataForURL(const URL& url) {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  if (storagePath_.empty()) return;
  if (auto headers = pathToCachedResponseHeadersForURL(url)) FileManager::removeItem(*headers);
  if (auto body = pathToCachedResponseDataForURL(url)) FileManager::removeItem(*body);
}

void NRDownloadCache::removeCachedDataForRequest(const NRHTTPRequest& request) {
  if (auto url = request.url()) removeCachedDataForURL(*url);
}

void NRDownloadCache::clearCachedResponsesForStoragePolicy(int storagePolicy) {
  std::lock_guard<std::recursive_mutex> g(accessLock_);
  auto folder = storeFolder(storagePolicy);
  if (!folder || !FileManager::isDirectory(*folder)) return;
  auto names = FileManager::contentsOfDirectory(*folder);
  if (!names)
    raise("FailedToTraverseCacheDirectory", platform::format("Listing cache directory failed at path '%@'", *folder));
  for (const std::string& name : *names) {
    if (!FileManager::removeItem(platform::appendingPathComponent(*folder, name)))
      raise("FailedToRemoveCacheFile", platform::format("Failed to remove cached data at path '%@'", *folder));
  }
}
