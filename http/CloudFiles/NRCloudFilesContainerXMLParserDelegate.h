#pragma once
// Turns a container listing ("<container>" elements with "name", "count",
// "bytes", and for the content-delivery side "cdn_enabled", "ttl",
// "cdn_url", "log_retention", "referrer_acl", "useragent_acl") into records.

#include <optional>
#include <string>
#include <vector>

#include "http/CloudFiles/NRCloudFilesRequest.h"
#include "platform/formats/XMLParser.h"

class NRCloudFilesContainerXMLParserDelegate : public platform::XMLParserDelegate {
 public:
  /// The containers read so far, in order.
  const std::vector<NRCloudFilesContainer>& containerObjects() const { return containerObjects_; }

  /// Reads the listing; a body that is not valid XML leaves the records read before the fault.
  static std::vector<NRCloudFilesContainer> containersFromListing(const platform::Data& body);

  void parserDidStartElement(platform::XMLParser&, const std::string& elementName, const std::string&,
                             const std::string&, const platform::Dictionary&) override;
  void parserDidEndElement(platform::XMLParser&, const std::string& elementName, const std::string&,
                           const std::string&) override;
  void parserFoundCharacters(platform::XMLParser&, std::string_view characters) override;

 private:
  std::vector<NRCloudFilesContainer> containerObjects_;
  std::string currentElement_;
  std::string currentContent_;
  std::optional<NRCloudFilesContainer> currentObject_;
};
