/*
 * Decides what happens to a recorded URL: doesMatch tests it against one filter's token, and the
 * static applyFilter carries out a kind, so it also works without a filter object.
 */
#include "crashclient/CRFilter.h"

#include <utility>

std::shared_ptr<CRFilter> CRFilter::queryOnlyFilterWithString(std::optional<std::string> token) {
  return std::make_shared<CRFilter>(std::move(token), kQueryOnly);
}

std::shared_ptr<CRFilter> CRFilter::filterWithString(std::optional<std::string> token) {
  return std::make_shared<CRFilter>(std::move(token), kBlacklist);
}

std::shared_ptr<CRFilter> CRFilter::queryPreservingFilterWithString(std::optional<std::string> token) {
  return std::make_shared<CRFilter>(std::move(token), kQueryPreserving);
}

CRFilter::CRFilter(std::optional<std::string> token, uint64_t filterType)
    : token_(std::move(token)), filterType_(filterType) {}

// A missing token never matches, whereas an empty one is found in every URL.
bool CRFilter::doesMatch(std::string_view url) const { return token_ && url.find(*token_) != std::string_view::npos; }

std::optional<std::string> CRFilter::applyFilter(uint64_t kind, std::string_view url) {
  if (kind == kBlacklist) return std::nullopt;
  if (kind == kQueryPreserving) return std::string(url);
  // "/c?x=1" becomes "/c"; without a "?" find gives npos and substr keeps the whole URL.
  return std::string(url.substr(0, url.find('?')));
}
