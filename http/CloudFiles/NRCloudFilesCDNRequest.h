#pragma once
// The content-delivery side of the containers: listing the containers it
// serves, inspecting one, enabling it ("PUT") and changing its settings ("POST").

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/CloudFiles/NRCloudFilesRequest.h"

class NRCloudFilesCDNRequest;
using NRCloudFilesCDNRequestPtr = std::shared_ptr<NRCloudFilesCDNRequest>;

class NRCloudFilesCDNRequest : public NRCloudFilesRequest {
 public:
  explicit NRCloudFilesCDNRequest(std::optional<platform::URL> url);
  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;

  /// "<CDN management URL><query>".
  [[nodiscard]] static NRCloudFilesCDNRequestPtr cdnRequestWithMethod(const std::string& method,
                                                                      const std::string& query);
  /// "<CDN management URL>/<container>".
  [[nodiscard]] static NRCloudFilesCDNRequestPtr cdnRequestWithMethodContainerName(const std::string& method,
                                                                                   const std::string& containerName);
  /// "HEAD": cdnEnabled(), cdnURI(), cdnSSLURI(), cdnTTL().
  [[nodiscard]] static NRCloudFilesCDNRequestPtr containerInfoRequest(const std::string& containerName);
  /// "GET" of "?format=xml": containers().
  [[nodiscard]] static NRCloudFilesCDNRequestPtr listRequest();
  /// The listing with "&limit=" (above 0) and "&marker=" (when given); `enabledOnly` is taken and not sent.
  [[nodiscard]] static NRCloudFilesCDNRequestPtr listRequestWithLimit(int limit,
                                                                      const std::optional<std::string>& marker,
                                                                      bool enabledOnly);
  [[nodiscard]] static NRCloudFilesCDNRequestPtr putRequestWithContainer(const std::string& containerName);
  /// With "X-Ttl".
  [[nodiscard]] static NRCloudFilesCDNRequestPtr putRequestWithContainer(const std::string& containerName, int ttl);
  [[nodiscard]] static NRCloudFilesCDNRequestPtr postRequestWithContainer(const std::string& containerName);
  /// "X-Ttl" when above 0, and "X-CDN-Enabled" "True" or "False".
  [[nodiscard]] static NRCloudFilesCDNRequestPtr postRequestWithContainer(const std::string& containerName,
                                                                          bool cdnEnabled, int ttl);

  std::string accountName() const;
  void setAccountName(std::string name);
  std::string containerName() const;
  void setContainerName(std::string name);

  // The answer of an info request.
  bool cdnEnabled() const;
  std::string cdnURI() const;
  std::string cdnSSLURI() const;
  int64_t cdnTTL() const;
  /// The listing's containers (the body is read once).
  std::vector<NRCloudFilesContainer> containers();

 private:
  std::string accountName_;
  std::string containerName_;
  std::optional<std::vector<NRCloudFilesContainer>> containers_;
};
