/*
 * Builds requests on the storage account and its containers, and reads the totals or the listing
 * from the answers. The factories all end in the three-argument storageRequestWithMethod, which
 * puts the address together and calls prepare(). Totals come from response headers, while
 * containers() parses the body on first use and keeps the result.
 */
#include "http/CloudFiles/NRCloudFilesContainerRequest.h"

#include "http/CloudFiles/NRCloudFilesContainerXMLParserDelegate.h"
#include "http/CloudFiles/internal/NRCloudFilesText.h"

NRCloudFilesContainerRequest::NRCloudFilesContainerRequest(std::optional<platform::URL> url)
    : NRCloudFilesRequest(std::move(url)) {}

NRHTTPRequestPtr NRCloudFilesContainerRequest::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRCloudFilesContainerRequest>(std::move(url));
}

NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::storageRequestWithMethod(
    const std::string& method, const std::optional<std::string>& containerName, const std::string& queryString) {
  auto request = std::make_shared<NRCloudFilesContainerRequest>(std::nullopt);
  // The choice depends on whether a name was given, not on its content: an empty string still adds
  // the slash. The name is escaped and the query is not, so the query must come ready with its
  // "?".
  std::string url = containerName ? storageURL() + "/" + nr_cloudfiles::escapedComponent(*containerName) + queryString
                                  : storageURL() + queryString;
  request->prepare(method, url);
  return request;
}

NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::storageRequestWithMethod(const std::string& method,
                                                                                       const std::string& queryString) {
  return storageRequestWithMethod(method, std::nullopt, queryString);
}

NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::storageRequestWithMethod(const std::string& method) {
  return storageRequestWithMethod(method, std::nullopt, "");
}

// HEAD suffices because both totals travel in headers.
NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::accountInfoRequest() {
  return storageRequestWithMethod("HEAD");
}

NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::listRequest() {
  return storageRequestWithMethod("GET", "?format=xml");
}

NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::listRequestWithLimit(
    int limit, const std::optional<std::string>& marker) {
  return storageRequestWithMethod("GET", nr_cloudfiles::listQuery(limit, marker));
}

NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::createContainerRequest(const std::string& containerName) {
  // The empty third argument matters: with two arguments the overload taking a query would be
  // chosen, and the name would be joined to the storage URL with neither slash nor escaping.
  return storageRequestWithMethod("PUT", containerName, "");
}

NRCloudFilesContainerRequestPtr NRCloudFilesContainerRequest::deleteContainerRequest(const std::string& containerName) {
  return storageRequestWithMethod("DELETE", containerName, "");
}

int64_t NRCloudFilesContainerRequest::containerCount() const {
  // Without the header, empty text is passed on to be read as a number.
  return nr_cloudfiles::leadingInteger(responseHeader("X-Account-Container-Count").value_or(""));
}

int64_t NRCloudFilesContainerRequest::bytesUsed() const {
  return nr_cloudfiles::leadingInteger(responseHeader("X-Account-Bytes-Used").value_or(""));
}

std::vector<NRCloudFilesContainer> NRCloudFilesContainerRequest::containers() {
  // Held through parsing, so two threads cannot both fill the cache. Call this after the body has
  // arrived, since the first result is kept.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!containers_) containers_ = NRCloudFilesContainerXMLParserDelegate::containersFromListing(responseData());
  return *containers_;
}
