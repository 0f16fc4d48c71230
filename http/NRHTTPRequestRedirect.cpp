// Redirects: which answers are followed, how method, body and headers change,
// the delegate's confirmation, and the limit of five.
//
// A login or cookie never follows the request to another origin: a redirect
// that keeps its headers drops "Authorization" and "Cookie" when it leaves
// the origin, the cookie header is made again for the new URL, and the
// request's own login stays with the origin it was given for (see
// mayUseOwnCredentials()). Only http and https locations are followed.

#include "http/NRHTTPRequest.h"
#include "http/internal/NRDeferredReports.h"
#include "http/internal/NRErrors.h"
#include "http/internal/NRHTTPRequestAuthState.h"
#include "http/internal/NRHTTPRequestState.h"
#include "http/internal/NRResponseHeaders.h"
#include "platform/core/Format.h"
#include "platform/text/Unicode.h"

using platform::URL;

namespace nr_internal {
void onMain(std::function<void()> fn);
platform::ErrorPtr requestError(long code);
}  // namespace nr_internal

namespace {

constexpr int kRedirectLimit = 5;

}  // namespace

bool NRHTTPRequest::willRedirect() {
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!shouldRedirect_ || !s_->url) return false;
  int status = s_->responseStatusCode;
  if (status != 301 && status != 302 && status != 303 && status != 307) return false;
  auto location = nr_internal::headerValue(s_->responseHeaders, "Location");
  if (!location) return false;

  // Only http and https are followed: a file:, data: or javascript: location
  // (or one that is no URL) ends the request instead.
  auto target = URL::parse(platform::trimmingSpacesAndTabs(*location), *s_->url);
  std::string scheme = target ? platform::asciiLowercase(target->scheme()) : std::string();
  if (!target || (scheme != "http" && scheme != "https") || target->host().empty()) {
    cancelLoad();
    failWithError(nr_internal::makeError(
        kNRUnableToCreateRequestErrorType, "Unable to create request (bad url?)", nullptr,
        platform::format("The redirect to '%@' was not followed: only http and https locations are", *location)));
    return false;
  }

  sendRedirectedCallback();

  bool keepsMethod = status == 307 || (shouldUseRFC2616RedirectBehaviour_ && status != 303);
  if (keepsMethod) {
    // The cookie header is made again once the URL is the new one.
    a_->rebuildCookieHeader = true;
  } else {
    setRequestMethod("GET");
    s_->postBody.reset();
    s_->compressedPostBody = platform::Data();
    s_->postLength = 0;
    s_->postBodyParts.reset();
    // A body streamed from a file goes too: a GET carries none.
    if (!postBodyFilePath_.empty()) {
      removeTemporaryUploadFiles();
      postBodyFilePath_.clear();
      didCreateTemporaryPostDataFile_ = false;
    }
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [name, value] : s_->requestHeaders)
      if (platform::HTTPHeaderFields::namesEqual(name, "User-Agent") ||
          platform::HTTPHeaderFields::namesEqual(name, "Accept"))
        kept.emplace_back(name, value);
    s_->requestHeaders = std::move(kept);
    s_->haveBuiltRequestHeaders = false;
  }
  redirectURL_ = std::move(target);
  needsRedirect_ = true;
  requestCookies_.clear();
  return true;
}

void NRHTTPRequest::sendRedirectedCallback() {
  if (s_->error || s_->hasMainRequest) return;
  if (!s_->delegate.lock() && !s_->requestRedirectedBlock) return;
  nr_internal::onMain([me = self()] {
    std::shared_ptr<NRHTTPRequestDelegate> d;
    Block block;
    {
      std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
      if (me->s_->error || me->s_->hasMainRequest) return;
      d = me->s_->delegate.lock();
      block = me->s_->requestRedirectedBlock;
    }
    if (d && d->implements(NRHTTPRequestDelegate::Callback::Redirected)) d->requestRedirected(*me);
    if (block) block();
  });
}

bool NRHTTPRequest::willAskDelegateToConfirmRedirect() {
  auto d = delegate();
  if (d && willRedirectSelector().answers(*d)) return true;
  auto q = queue();
  return q && q->implements(NRHTTPRequestDelegate::Callback::WillRedirect);
}

void NRHTTPRequest::askDelegateToConfirmRedirect() {
  URL target;
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    if (s_->error || s_->cancelled || !needsRedirect_ || !redirectURL_) return;
    target = *redirectURL_;
    redirectURL_.reset();
    // Waiting for the answer is not an end: a cancel still reaches the request.
    a_->awaitingRedirectConfirmation = true;
    s_->complete = false;
  }
  nr_internal::onMain([me = self(), target] {
    std::shared_ptr<NRHTTPRequestDelegate> d;
    std::shared_ptr<NRHTTPRequestQueueListener> q;
    NRRedirectSelector selector;
    {
      std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
      if (me->s_->error || me->s_->hasMainRequest) return;
      d = me->s_->delegate.lock();
      q = me->s_->queue;
      selector = me->willRedirectSelector_;
    }
    if (d && selector.answers(*d)) selector.send(*d, *me, target);
    if (q && q->implements(NRHTTPRequestDelegate::Callback::WillRedirect)) q->requestWillRedirectToURL(*me, target);
  });
}

void NRHTTPRequest::redirectToURL(const URL& url) {
  {
    std::lock_guard<std::recursive_mutex> g(cancelledLock_);
    if (!a_->awaitingRedirectConfirmation) return;
    a_->awaitingRedirectConfirmation = false;
    redirectURL_ = url;
  }
  performOnRequestThread([me = self()] { me->performRedirect(); });
}

void NRHTTPRequest::performRedirect() {
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (s_->error || s_->cancelled || !needsRedirect_ || !redirectURL_ || !s_->url) return;
  auto keep = self();
  a_->awaitingRedirectConfirmation = false;
  URL target = *redirectURL_;
  bool leavesOrigin = nr_internal::originOf(*s_->url) != nr_internal::originOf(target);
  // The request's own login belongs to the origin the request leaves first.
  if (leavesOrigin && !a_->ownCredentialsOrigin) a_->ownCredentialsOrigin = nr_internal::originOf(*s_->url);
  if (a_->rebuildCookieHeader) {
    std::erase_if(s_->requestHeaders, [&](const auto& field) {
      return platform::HTTPHeaderFields::namesEqual(field.first, "Cookie") ||
             (leavesOrigin && platform::HTTPHeaderFields::namesEqual(field.first, "Authorization"));
    });
  }

  setURL(target);  // drops the message and both authentication objects
  redirectURL_.reset();
  s_->complete = true;
  needsRedirect_ = false;
  redirectCount_++;
  if (a_->rebuildCookieHeader) {
    a_->rebuildCookieHeader = false;
    applyCookieHeader();
  }
  if (redirectCount_ > kRedirectLimit) {
    failWithError(nr_internal::requestError(kNRTooMuchRedirectionErrorType));
    return;
  }
  main();
}
