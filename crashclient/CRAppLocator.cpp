/*
 * Maps an application ID to a service domain and builds the base URLs from it. create answers null
 * for a bad ID; the constructor checks nothing and only puts fixed prefixes before the domain it
 * is given.
 */
#include "crashclient/CRAppLocator.h"

#include <algorithm>

std::shared_ptr<CRAppLocator> CRAppLocator::create(std::string_view appId) {
  std::optional<std::string> domain = getDomainFromAppId(appId);
  return domain ? std::make_shared<CRAppLocator>(*domain) : nullptr;
}

std::optional<std::string> CRAppLocator::getDomainFromAppId(std::string_view appId) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (appId.empty() || !std::all_of(appId.begin(), appId.end(), isHex)) return std::nullopt;
  if (appId.size() == 24) return std::string(kMainDomain);
  if (appId.size() != 40) return std::nullopt;
  // The length is exactly 40 here, so this is the last eight digits; a suffix not listed below
  // makes the ID invalid.
  std::string_view suffix = appId.substr(32);
  if (suffix == "00555300") return std::string(kMainDomain);
  if (suffix == "00444503") return std::string(kEUDomain);
  if (suffix == "00555304") return std::string(kIntegrationDomain);
  if (suffix == "00555305") return std::string(kStagingDomain);
  return std::nullopt;
}

CRAppLocator::CRAppLocator(const std::string& domain)
    : apiURL_("https://api." + domain),
      apmURL_("https://apm." + domain),
      appLoadURL_("https://appload.ingest." + domain),
      txnURL_("https://txn.ingest." + domain) {}
