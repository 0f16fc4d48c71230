#pragma once
// Where the crash-reporting service of an application ID is: the ID selects
// one of four domains, which give the four base URLs (API, network data, app
// load, transactions).
//
//   auto locator = CRAppLocator::create("6e96f88da8a3b9f5b3c14674");
//   locator->apiURL();   // "https://api.<main domain>"
//
// An ID is hexadecimal digits only (either case): 24 of them name the main
// domain; 40 name the domain their last eight digits select ("00555300"
// main, "00444503" EU, "00555304" continuous integration, "00555305"
// staging). Anything else is invalid.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CRAppLocator {
 public:
  static constexpr std::string_view kMainDomain = "vigilreport.example";
  static constexpr std::string_view kEUDomain = "eu.vigilreport.example";
  static constexpr std::string_view kIntegrationDomain = "ci.vigilreport.example";
  static constexpr std::string_view kStagingDomain = "staging.vigilreport.example";

  /// The locator of the ID; null for an invalid ID.
  static std::shared_ptr<CRAppLocator> create(std::string_view appId);
  /// The ID's domain; nothing for an invalid ID.
  static std::optional<std::string> getDomainFromAppId(std::string_view appId);

  const std::string& apiURL() const { return apiURL_; }
  const std::string& apmURL() const { return apmURL_; }
  const std::string& appLoadURL() const { return appLoadURL_; }
  const std::string& txnURL() const { return txnURL_; }

  explicit CRAppLocator(const std::string& domain);

 private:
  std::string apiURL_;
  std::string apmURL_;
  std::string appLoadURL_;
  std::string txnURL_;
};
