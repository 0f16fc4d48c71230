/*
 * Recognises preview URLs by pattern and keeps the resulting mode, request path and container id
 * as one state. An enter URL replaces all three; a leave URL takes effect only if its id equals
 * the stored one. The state is read and changed under the mutex, and the getters return copies, so
 * two getter calls in a row may see different states; isPreviewingContainer reads mode and id
 * under one lock. An enter text ends in a digit and a leave text in "=", so no URL fits both.
 */
#include "tagmanager/TGPreviewManager.h"

#include <string>
#include <utility>

#include "platform/core/NeverDestroyed.h"
#include "platform/text/RegularExpression.h"
#include "tagmanager/TGLog.h"

namespace {

// Both patterns take the whole absolute URL text.
const std::shared_ptr<platform::RegularExpression>& enterPattern() {
  static const platform::NeverDestroyed<std::shared_ptr<platform::RegularExpression>> pattern(
      platform::RegularExpression::create(R"(^tagmanager.c.\S+:\/\/preview\/p\?id=\S+&rtm_auth=\S+&rtm_preview=\d+$)"));
  return *pattern;
}

const std::shared_ptr<platform::RegularExpression>& leavePattern() {
  static const platform::NeverDestroyed<std::shared_ptr<platform::RegularExpression>> pattern(
      platform::RegularExpression::create(R"(^tagmanager.c.\S+:\/\/preview\/p\?id=\S+&rtm_preview=$)"));
  return *pattern;
}

bool matches(const std::shared_ptr<platform::RegularExpression>& pattern, std::string_view text) {
  // A pattern that did not compile is null and matches nothing.
  return pattern && pattern->firstMatch(text).has_value();
}

}  // namespace

const std::shared_ptr<TGPreviewManager>& TGPreviewManager::instance() {
  static const platform::NeverDestroyed<std::shared_ptr<TGPreviewManager>> shared(std::make_shared<TGPreviewManager>());
  return *shared;
}

bool TGPreviewManager::generatePreviewDataForUrl(const platform::URL* url) {
  if (!url) return false;
  const std::string urlLine = "Preview Url = " + url->absoluteString();
  TGLog::info(urlLine);
  const std::string query = url->query().value_or("");
  if (matches(enterPattern(), url->absoluteString())) {
    std::lock_guard lock(mutex_);
    previewMode_ = TGPreviewMode::Previewing;
    ctfeUrlPath_ = "/r?" + query;
    containerId_ = containerIdForQuery(query);
    return true;
  }
  if (matches(leavePattern(), url->absoluteString())) {
    std::lock_guard lock(mutex_);
    // An id that differs leaves the state as it is and falls through to the log line and false.
    if (containerId_ && *containerId_ == containerIdForQuery(query)) {
      previewMode_ = TGPreviewMode::Off;
      // containerId_ stays set, which is why isPreviewingContainer tests the mode as well.
      ctfeUrlPath_.reset();
      return true;
    }
  }
  TGLog::info("Not a tag manager " + urlLine);
  return false;
}

std::string TGPreviewManager::containerIdForQuery(std::string_view query) {
  // "id=A1&rtm_auth=x" is cut to "id=A1" and gives "A1"; "id=A=B" gives "A"; without a "&" find
  // returns npos and the whole query is taken.
  const std::string_view first = query.substr(0, query.find('&'));
  const size_t equals = first.find('=');
  if (equals == std::string_view::npos) return {};
  std::string_view rest = first.substr(equals + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

bool TGPreviewManager::isPreviewingContainer(std::string_view containerId) const {
  std::lock_guard lock(mutex_);
  return previewMode_ == TGPreviewMode::Previewing && containerId_ && *containerId_ == containerId;
}

void TGPreviewManager::clear() {
  std::lock_guard lock(mutex_);
  previewMode_ = TGPreviewMode::Off;
  ctfeUrlPath_.reset();
  containerId_.reset();
}

TGPreviewMode TGPreviewManager::previewMode() const {
  std::lock_guard lock(mutex_);
  return previewMode_;
}

std::optional<std::string> TGPreviewManager::ctfeUrlPath() const {
  std::lock_guard lock(mutex_);
  return ctfeUrlPath_;
}

std::optional<std::string> TGPreviewManager::containerId() const {
  std::lock_guard lock(mutex_);
  return containerId_;
}
