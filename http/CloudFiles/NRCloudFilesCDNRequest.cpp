/*
 * Builds the requests for the content-delivery side of containers and reads their answers. The
 * static factories create a request without a URL, then hand the method and an address under
 * cdnManagementURL() to prepare(), and some add headers afterwards. Once a response is in, the
 * getters interpret its headers, and containers() parses its body. The names and the parsed
 * listing are guarded by cancelledLock_.
 */
#include "http/CloudFiles/NRCloudFilesCDNRequest.h"

#include "http/CloudFiles/NRCloudFilesContainerXMLParserDelegate.h"
#include "http/CloudFiles/internal/NRCloudFilesText.h"
#include "platform/core/Format.h"

NRCloudFilesCDNRequest::NRCloudFilesCDNRequest(std::optional<platform::URL> url)
    : NRCloudFilesRequest(std::move(url)) {}

// Overridden so that a request made from this one has the same class, and with it the same
// getters.
NRHTTPRequestPtr NRCloudFilesCDNRequest::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRCloudFilesCDNRequest>(std::move(url));
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::cdnRequestWithMethod(const std::string& method,
                                                                       const std::string& query) {
  auto request = std::make_shared<NRCloudFilesCDNRequest>(std::nullopt);
  // The query is appended as it stands, so the caller supplies the "?" and any escaping.
  request->prepare(method, cdnManagementURL() + query);
  return request;
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::cdnRequestWithMethodContainerName(const std::string& method,
                                                                                    const std::string& containerName) {
  auto request = std::make_shared<NRCloudFilesCDNRequest>(std::nullopt);
  // The name is escaped for the address, while containerName() gives it back as it was passed in.
  request->prepare(method, cdnManagementURL() + "/" + nr_cloudfiles::escapedComponent(containerName));
  request->setContainerName(containerName);
  return request;
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::containerInfoRequest(const std::string& containerName) {
  return cdnRequestWithMethodContainerName("HEAD", containerName);
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::listRequest() { return cdnRequestWithMethod("GET", "?format=xml"); }

// The unnamed flag has no effect on the query, so both values give the same request.
NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::listRequestWithLimit(int limit,
                                                                       const std::optional<std::string>& marker, bool) {
  return cdnRequestWithMethod("GET", nr_cloudfiles::listQuery(limit, marker));
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::putRequestWithContainer(const std::string& containerName) {
  return cdnRequestWithMethodContainerName("PUT", containerName);
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::putRequestWithContainer(const std::string& containerName, int ttl) {
  auto request = putRequestWithContainer(containerName);
  // Sent whatever the value, 0 and negatives included, unlike the POST variant below.
  request->addRequestHeader("X-Ttl", platform::format("%i", ttl));
  return request;
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::postRequestWithContainer(const std::string& containerName) {
  return cdnRequestWithMethodContainerName("POST", containerName);
}

NRCloudFilesCDNRequestPtr NRCloudFilesCDNRequest::postRequestWithContainer(const std::string& containerName,
                                                                           bool cdnEnabled, int ttl) {
  auto request = postRequestWithContainer(containerName);
  // With a ttl of 0 or less the header is left out, so the request carries no lifetime at all;
  // X-CDN-Enabled is sent in either case.
  if (ttl > 0) request->addRequestHeader("X-Ttl", platform::format("%i", ttl));
  request->addRequestHeader("X-CDN-Enabled", cdnEnabled ? "True" : "False");
  return request;
}

std::string NRCloudFilesCDNRequest::accountName() const {
  // Returned by value, so the copy is finished before the lock is released and a setter on another
  // thread cannot change it midway.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return accountName_;
}
void NRCloudFilesCDNRequest::setAccountName(std::string name) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  accountName_ = std::move(name);
}
std::string NRCloudFilesCDNRequest::containerName() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return containerName_;
}
void NRCloudFilesCDNRequest::setContainerName(std::string name) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  containerName_ = std::move(name);
}

// Header names are read in any case, so the second spelling the store may use needs no look-up of its own.
bool NRCloudFilesCDNRequest::cdnEnabled() const {
  // A missing header is read as empty text; the same holds for the three getters below.
  return nr_cloudfiles::flagValue(responseHeader("X-CDN-Enabled").value_or(""));
}
std::string NRCloudFilesCDNRequest::cdnURI() const { return responseHeader("X-CDN-URI").value_or(""); }
std::string NRCloudFilesCDNRequest::cdnSSLURI() const { return responseHeader("X-CDN-SSL-URI").value_or(""); }
int64_t NRCloudFilesCDNRequest::cdnTTL() const {
  return nr_cloudfiles::leadingInteger(responseHeader("X-TTL").value_or(""));
}

std::vector<NRCloudFilesContainer> NRCloudFilesCDNRequest::containers() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // The optional tells "not parsed yet" from "parsed and empty", so an empty listing is not parsed
  // again. The first call fixes the result, so make it after the body has arrived.
  if (!containers_) containers_ = NRCloudFilesContainerXMLParserDelegate::containersFromListing(responseData());
  return *containers_;
}
