/*
 * Filters finished network-call records and passes the remaining ones to the observers. A serial
 * queue does the work, so callers do not wait and records are handled one at a time in the order
 * queued. Data URLs, the ignored address and blacklisted URLs are dropped; for the rest the
 * matching filter's type decides how the URL is rewritten before observers see the record.
 */
#include "crashclient/CRNetStatDispatch.h"

#include <utility>

#include "crashclient/CRVigilDelegate.h"

struct CRNetStatDispatch::Passkey {};

namespace {

// The URL's scheme when it begins with one ("data:..."), else empty.
std::string_view schemeOf(std::string_view url) {
  // For "data:text/plain" this gives "data"; "/a:b" gives nothing, because a scheme has to begin
  // with a letter, and "a/b:c" stops at the slash.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

bool isDataScheme(std::string_view url) {
  std::string_view scheme = schemeOf(url);
  // The length check keeps the indexing below in range. Setting bit 0x20 lowers an ASCII letter
  // ('D' 0x44 becomes 'd' 0x64), so "DATA:" matches too.
  if (scheme.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i)
    if ((scheme[i] | 0x20) != "data"[i]) return false;
  return true;
}

}  // namespace

std::shared_ptr<CRNetStatDispatch> CRNetStatDispatch::create(const std::vector<std::shared_ptr<CRFilter>>& filters,
                                                             const std::string& baseURL, const std::string& endpoint) {
  // The two parts are joined with no slash added, and the result is later compared whole, so a URL
  // with a query after it is not ignored.
  auto dispatch = std::make_shared<CRNetStatDispatch>(Passkey{}, baseURL + endpoint);
  for (const auto& filter : filters) dispatch->addFilter(filter);
  return dispatch;
}

CRNetStatDispatch::CRNetStatDispatch(const Passkey&, std::string ignoreEndpoint)
    : queue_(platform::DispatchQueue::serial(kQueueLabel)), ignoreEndpoint_(std::move(ignoreEndpoint)) {}

void CRNetStatDispatch::addFilter(const std::shared_ptr<CRFilter>& filter) {
  // Query-only is already the kind used when no filter matches, so such a filter is not stored.
  if (!filter || filter->filterType() == CRFilter::kQueryOnly) return;
  std::lock_guard lock(mutex_);
  if (filter->filterType() == CRFilter::kBlacklist) {
    blacklistFilters_.push_back(filter);
  } else {
    otherFilters_.push_back(filter);
  }
}

void CRNetStatDispatch::registerObserver(std::shared_ptr<CRNetStatObserver> observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void CRNetStatDispatch::logNetworkRequest(CRRequestStatePtr record) {
  if (!record) return;
  queue_->async(
      [self = shared_from_this(), record = std::move(record)] { self->synchronousLogNetworkRequest(record); });
}

void CRNetStatDispatch::synchronousLogNetworkRequest(const CRRequestStatePtr& record) {
  try {
    std::optional<std::string> url = record->url();
    if (!url)
      throw platform::NamedException(std::string(kCRInvalidArgumentException), "A network-call record has no URL.");
    if (isDataScheme(*url) || *url == ignoreEndpoint_) return;

    std::lock_guard lock(mutex_);
    for (const auto& filter : blacklistFilters_)
      if (filter->doesMatch(*url)) return;
    // The loop does not stop at a match, so when two filters match, the type of the one added
    // later is used.
    uint64_t kind = CRFilter::kQueryOnly;
    for (const auto& filter : otherFilters_)
      if (filter->doesMatch(*url)) kind = filter->filterType();
    record->setUrl(CRFilter::applyFilter(kind, *url));
    // Observers run in the order registered, with mutex_ held, and share this one record.
    for (const auto& observer : observers_) observer->logNetworkRequest(record);
  } catch (...) {
    cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
  }
}
