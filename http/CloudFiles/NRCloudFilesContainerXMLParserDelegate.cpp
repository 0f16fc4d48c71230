/*
 * Turns a container listing in XML into a vector of containers. The parser calls back in document
 * order: a start tag resets the text buffer, characters fill it, and an end tag stores it in the
 * field of that name. A container is collected in currentObject_ and joins the results at its own
 * end tag.
 */
#include "http/CloudFiles/NRCloudFilesContainerXMLParserDelegate.h"

#include <memory>

#include "http/CloudFiles/internal/NRCloudFilesText.h"

std::vector<NRCloudFilesContainer> NRCloudFilesContainerXMLParserDelegate::containersFromListing(
    const platform::Data& body) {
  auto delegate = std::make_shared<NRCloudFilesContainerXMLParserDelegate>();
  platform::XMLParser parser(body);
  parser.setDelegate(delegate);
  // The result of parse() is not consulted, so containers closed before a parse error are still
  // returned.
  parser.parse();
  return delegate->containerObjects();
}

void NRCloudFilesContainerXMLParserDelegate::parserDidStartElement(platform::XMLParser&, const std::string& elementName,
                                                                   const std::string&, const std::string&,
                                                                   const platform::Dictionary&) {
  currentElement_ = elementName;
  // Drops the whitespace between tags, which would otherwise end up in front of the next value.
  currentContent_.clear();
  if (elementName == "container") currentObject_ = NRCloudFilesContainer::container();
}

void NRCloudFilesContainerXMLParserDelegate::parserFoundCharacters(platform::XMLParser&, std::string_view characters) {
  // Appended, not assigned, because a parser may deliver one text in several pieces.
  currentContent_.append(characters);
}

void NRCloudFilesContainerXMLParserDelegate::parserDidEndElement(platform::XMLParser&, const std::string& elementName,
                                                                 const std::string&, const std::string&) {
  if (elementName == "container") {
    if (currentObject_) containerObjects_.push_back(std::move(*currentObject_));
    // A moved-from optional still counts as filled, so it is emptied explicitly.
    currentObject_.reset();
    return;
  }
  // Elements outside a container are ignored.
  if (!currentObject_) return;
  auto& c = *currentObject_;
  const std::string& text = currentContent_;
  if (elementName == "name") {
    c.name = text;
  } else if (elementName == "count") {
    c.count = nr_cloudfiles::leadingCount(text);
  } else if (elementName == "bytes") {
    c.bytes = nr_cloudfiles::leadingCount(text);
  } else if (elementName == "cdn_enabled") {
    // Exact match: "true" or "True " gives false.
    c.cdnEnabled = text == "True";
  } else if (elementName == "ttl") {
    c.ttl = nr_cloudfiles::leadingCount(text);
  } else if (elementName == "cdn_url") {
    c.cdnURL = text;
  } else if (elementName == "log_retention") {
    c.logRetention = text == "True";
  } else if (elementName == "referrer_acl") {
    c.referrerACL = text;
  } else if (elementName == "useragent_acl") {
    c.useragentACL = text;
  }
}
