// The request's side of the response cache: asking it before connecting and
// once the response headers are in (conditional requests, 304), storing a
// successful response, falling back on it after a failure, answering from
// stored data, and the freshness and HTTP date rules the cache uses.

#include <algorithm>
#include <charconv>
#include <map>

#include "http/NRHTTPRequest.h"
#include "http/internal/NRCacheFiles.h"
#include "http/internal/NRHTTPRequestState.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/net/HTTPCookie.h"
#include "platform/text/DateFormatter.h"
#include "platform/text/Scanner.h"
#include "platform/text/Unicode.h"

using nr_internal::headerValue;
using nr_internal::shared;
using platform::Date;
using platform::Dictionary;

namespace {

struct DefaultCache {
  std::mutex lock;
  std::shared_ptr<NRCacheDelegate> cache;
};

DefaultCache& defaultCacheSlot() {
  static platform::NeverDestroyed<DefaultCache> slot;
  return *slot;
}

// The leading decimal digits of the text (after blanks and a sign), as a 64-bit integer; 0 when none.
int64_t leadingInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Properties and class operations

NRHTTPRequestPtr NRHTTPRequest::requestWithURL(std::optional<platform::URL> url,
                                               const std::shared_ptr<NRCacheDelegate>& cache, int cachePolicy) {
  auto request = requestWithURL(std::move(url));
  request->setDownloadCache(cache);
  request->setCachePolicy(cachePolicy);
  return request;
}

std::shared_ptr<NRCacheDelegate> NRHTTPRequest::downloadCache() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return downloadCache_.lock();
}

void NRHTTPRequest::setDownloadCache(const std::shared_ptr<NRCacheDelegate>& cache) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  downloadCache_ = cache;
}

bool NRHTTPRequest::didUseCachedResponse() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->didUseCachedResponse;
}

std::shared_ptr<NRCacheDelegate> NRHTTPRequest::defaultCache() {
  auto& slot = defaultCacheSlot();
  std::lock_guard<std::mutex> g(slot.lock);
  return slot.cache;
}

void NRHTTPRequest::setDefaultCache(std::shared_ptr<NRCacheDelegate> cache) {
  auto& slot = defaultCacheSlot();
  std::lock_guard<std::mutex> g(slot.lock);
  slot.cache = std::move(cache);
}

std::optional<Date> NRHTTPRequest::dateFromRFC1123String(std::string_view string) {
  bool weekday = string.find(',') != std::string_view::npos;
  size_t colons = static_cast<size_t>(std::count(string.begin(), string.end(), ':'));
  bool seconds = colons == 2;
  // One formatter per form and thread: a formatter is not shared between threads.
  thread_local std::map<int, platform::DateFormatter> formatters;
  int form = (weekday ? 1 : 0) | (seconds ? 2 : 0);
  auto it = formatters.find(form);
  if (it == formatters.end()) {
    std::string pattern = std::string(weekday ? "EEE, " : "") + "dd MMM yyyy HH:mm" + (seconds ? ":ss" : "") + " z";
    it = formatters.emplace(form, platform::DateFormatter(pattern, "en_US_POSIX", "GMT")).first;
  }
  return it->second.date(string);
}

std::optional<Date> NRHTTPRequest::expiryDateForRequest(const NRHTTPRequest& request, double maxAge) {
  Dictionary headers = request.responseHeaders();
  double age = maxAge;
  if (age == 0) {
    if (auto cacheControl = headerValue(headers, "Cache-Control")) {
      platform::Scanner scanner(platform::asciiLowercase(*cacheControl));
      scanner.scanUpToString("max-age");
      double number = 0;
      if (scanner.scanString("max-age") && scanner.scanString("=") && scanner.scanDouble(&number)) age = number;
    }
  }
  if (age == 0) {
    auto expires = headerValue(headers, "Expires");
    return expires ? dateFromRFC1123String(*expires) : std::nullopt;
  }
  return clock()->date().addingSeconds(age);
}

// ---------------------------------------------------------------------------
// For subclasses

void NRHTTPRequest::setComplete(bool complete) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  s_->complete = complete;
}

void NRHTTPRequest::setResponseHeaders(const Dictionary& headers) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  s_->responseHeaders = headers;
}

void NRHTTPRequest::setResponseData(const platform::Data& data) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  s_->rawResponseData.reset();
  s_->finalResponseData = data;
  s_->responseHeader.reset();
}

// ---------------------------------------------------------------------------
// The steps (on the request's thread, under its lock)

bool NRHTTPRequest::answerFromCacheBeforeConnecting() {
  s_->nothingStoredBeforeConnecting = false;
  // Only a GET reads, stores or refreshes cache entries.
  if (s_->requestMethod != "GET") downloadCache_.reset();
  auto cache = downloadCache_.lock();
  if (!cache || !s_->url) return false;
  if (cachePolicy_ == 0) cachePolicy_ = cache->defaultCachePolicy();
  const bool sendValidators = cachePolicy_ & (kNRCacheUseStoredDataWhenCurrent | kNRCacheRevalidateWithServer);
  NRCacheLookUp found = cache->lookUpBeforeConnecting(*this, *s_->url, sendValidators);
  if (found.useStoredData) {
    useDataFromCache();
    return true;
  }
  if (sendValidators) {
    if (const auto& stored = found.storedHeaders) {
      if (auto etag = headerValue(*stored, "Etag")) addRequestHeader("If-None-Match", *etag);
      if (auto modified = headerValue(*stored, "Last-Modified")) addRequestHeader("If-Modified-Since", *modified);
    } else {
      s_->nothingStoredBeforeConnecting = true;
    }
  }
  return false;
}

bool NRHTTPRequest::answerFromCacheAfterHeaders() {
  // Nothing was stored a moment ago and nothing was asked of the server about
  // it: the live answer is the one (an entry another request stored since
  // would only spare this one the download).
  if (s_->nothingStoredBeforeConnecting && s_->responseStatusCode != 304) return false;
  auto cache = downloadCache_.lock();
  if (!cache || !cache->canUseCachedDataForRequest(*this)) return false;
  cache->updateExpiryForRequest(*this, secondsToCache_);
  // The live answer is read no further, and its connection goes with it.
  if (s_->statusTimer) {
    s_->statusTimer->invalidate();
    s_->statusTimer.reset();
  }
  s_->connectionCanBeReused = false;
  giveBackConnection();
  destroyReadStream();
  useDataFromCache();
  return true;
}

void NRHTTPRequest::storeResponseInCache() {
  auto cache = downloadCache_.lock();
  if (!cache || s_->didUseCachedResponse) return;
  std::lock_guard<std::recursive_mutex> pg(shared().progressLock);
  cache->storeResponseForRequest(*this, secondsToCache_);
}

bool NRHTTPRequest::answerFromCacheAfterFailure(const platform::ErrorPtr& error) {
  if (s_->cancelled || s_->error || !error || error->code() == kNRRequestCancelledErrorType) return false;
  if (!(cachePolicy_ & kNRCacheFallBackOnFailure)) return false;
  auto cache = downloadCache_.lock();
  if (!cache || !cache->canUseCachedDataForRequest(*this)) return false;
  useDataFromCache();
  return true;
}

void NRHTTPRequest::useDataFromCache() {
  auto keep = self();
  auto cache = downloadCache_.lock();
  auto mainRequest = s_->mainRequest.lock();
  NRHTTPRequest& target = mainRequest ? *mainRequest : *this;
  std::lock_guard<std::recursive_mutex> tg(target.cancelledLock_);

  std::optional<Dictionary> headers;
  std::optional<std::string> dataPath;
  if (cache && s_->url) {
    headers = cache->cachedResponseHeadersForURL(*s_->url);
    dataPath = cache->pathToCachedResponseDataForURL(*s_->url);
  }
  if (headers && dataPath) {
    const platform::Value* status = headers->find(kNRCachedStatusCodeHeader);
    if (status && status->asNumber()) {
      s_->responseStatusCode = status->asNumber()->intValue();
    } else {
      s_->responseStatusCode = static_cast<int>(leadingInteger(status ? status->stringView() : std::string_view()));
    }
    s_->didUseCachedResponse = true;
    target.s_->responseHeaders = *headers;
    target.s_->responseHeader.reset();  // the stored body is never compressed
    target.s_->haveReadResponseHeaders = true;
    target.s_->responseCookies =
        platform::HTTPCookie::cookiesWithResponseHeaderFields(*headers, *s_->url, clock()->date());

    // A stored redirect is followed as a live one would be, before the
    // stored body goes anywhere: the destination is for the final answer.
    if (&target == this) {
      if (willRedirect()) {
        if (redirectCount_ == 0) s_->originalURL = s_->url;
        if (willAskDelegateToConfirmRedirect()) {
          askDelegateToConfirmRedirect();
        } else {
          performRedirect();
        }
        return;
      }
      if (s_->error) return;
    }

    if (!target.downloadDestinationPath_.empty()) {
      // The body is also put at the destination the caller gave (the file it
      // will look for), while the request names the cache's file.
      if (target.downloadDestinationPath_ != *dataPath)
        nr_internal::replaceFileWithCopy(*dataPath, target.downloadDestinationPath_, true);
      target.downloadDestinationPath_ = *dataPath;
    } else {
      target.s_->rawResponseData.reset();
      target.s_->finalResponseData = cache->cachedResponseDataForURL(*s_->url).value_or(platform::Data());
    }
    auto length = headerValue(*headers, "Content-Length");
    target.s_->contentLength = static_cast<uint64_t>(std::max<int64_t>(0, length ? leadingInteger(*length) : 0));
    target.s_->totalBytesRead = target.s_->contentLength;
    platform::StringEncoding encoding = target.defaultResponseEncoding_;
    parseMimeType(nullptr, &encoding, headerValue(*headers, "Content-Type"));
    target.responseEncoding_ = encoding;
  }

  target.s_->complete = true;
  target.s_->downloadComplete = true;
  if (target.redirectCount_ == 0) target.s_->originalURL = target.s_->url;
  updateProgressIndicators();
  target.requestFinished();
  target.markAsFinished();
  if (mainRequest) markAsFinished();
}
