#pragma once
// The account and its containers: the account's totals, the container
// listing, and creating and deleting containers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/CloudFiles/NRCloudFilesRequest.h"

class NRCloudFilesContainerRequest;
using NRCloudFilesContainerRequestPtr = std::shared_ptr<NRCloudFilesContainerRequest>;

class NRCloudFilesContainerRequest : public NRCloudFilesRequest {
 public:
  explicit NRCloudFilesContainerRequest(std::optional<platform::URL> url);
  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;

  /// "<storage URL>/<container><query>", or "<storage URL><query>" without a container.
  [[nodiscard]] static NRCloudFilesContainerRequestPtr storageRequestWithMethod(
      const std::string& method, const std::optional<std::string>& containerName, const std::string& queryString);
  [[nodiscard]] static NRCloudFilesContainerRequestPtr storageRequestWithMethod(const std::string& method,
                                                                                const std::string& queryString);
  [[nodiscard]] static NRCloudFilesContainerRequestPtr storageRequestWithMethod(const std::string& method);
  /// "HEAD" of the account: containerCount() and bytesUsed().
  [[nodiscard]] static NRCloudFilesContainerRequestPtr accountInfoRequest();
  /// "GET" of "?format=xml": containers().
  [[nodiscard]] static NRCloudFilesContainerRequestPtr listRequest();
  /// The listing with "&limit=" (above 0) and "&marker=" (when given).
  [[nodiscard]] static NRCloudFilesContainerRequestPtr listRequestWithLimit(int limit,
                                                                            const std::optional<std::string>& marker);
  [[nodiscard]] static NRCloudFilesContainerRequestPtr createContainerRequest(const std::string& containerName);
  [[nodiscard]] static NRCloudFilesContainerRequestPtr deleteContainerRequest(const std::string& containerName);

  /// "X-Account-Container-Count" and "X-Account-Bytes-Used".
  int64_t containerCount() const;
  int64_t bytesUsed() const;
  /// The listing's containers (the body is read once).
  std::vector<NRCloudFilesContainer> containers();

 private:
  std::optional<std::vector<NRCloudFilesContainer>> containers_;
};
