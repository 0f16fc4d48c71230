#pragma once
// A container and its objects: the container's totals, the object listing,
// and getting, putting, posting metadata to, deleting and inspecting objects.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/CloudFiles/NRCloudFilesRequest.h"

class NRCloudFilesObjectRequest;
using NRCloudFilesObjectRequestPtr = std::shared_ptr<NRCloudFilesObjectRequest>;

class NRCloudFilesObjectRequest : public NRCloudFilesRequest {
 public:
  using Metadata = std::map<std::string, std::string>;

  explicit NRCloudFilesObjectRequest(std::optional<platform::URL> url);
  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;

  /// "<storage URL>/<container>".
  [[nodiscard]] static NRCloudFilesObjectRequestPtr storageRequestWithMethod(const std::string& method,
                                                                             const std::string& containerName);
  /// "<storage URL>/<container><query>".
  [[nodiscard]] static NRCloudFilesObjectRequestPtr storageRequestWithMethodQueryString(
      const std::string& method, const std::string& containerName, const std::string& queryString);
  /// "<storage URL>/<container>/<object path>".
  [[nodiscard]] static NRCloudFilesObjectRequestPtr storageRequestWithMethodObjectPath(const std::string& method,
                                                                                       const std::string& containerName,
                                                                                       const std::string& objectPath);

  /// "HEAD" of the container: containerObjectCount() and containerBytesUsed().
  [[nodiscard]] static NRCloudFilesObjectRequestPtr containerInfoRequest(const std::string& containerName);
  /// "HEAD" of the object: object() without data.
  [[nodiscard]] static NRCloudFilesObjectRequestPtr objectInfoRequest(const std::string& containerName,
                                                                      const std::string& objectPath);
  /// "GET" of the listing (the prefix is taken and not sent): objects().
  [[nodiscard]] static NRCloudFilesObjectRequestPtr listRequestWithContainer(const std::string& containerName,
                                                                             int limit,
                                                                             const std::optional<std::string>& marker,
                                                                             const std::optional<std::string>& prefix,
                                                                             const std::optional<std::string>& path);
  [[nodiscard]] static NRCloudFilesObjectRequestPtr listRequestWithContainer(const std::string& containerName);
  [[nodiscard]] static NRCloudFilesObjectRequestPtr getObjectRequestWithContainer(const std::string& containerName,
                                                                                  const std::string& objectPath);
  /// "PUT" of the data with its "Content-Type" and one "X-Object-Meta-<name>"
  /// per metadata entry (the ETag is taken and not sent).
  [[nodiscard]] static NRCloudFilesObjectRequestPtr putObjectRequestWithContainer(
      const std::string& containerName, const std::string& objectPath, const std::string& contentType,
      const platform::Data& objectData, const Metadata& metadata, const std::optional<std::string>& etag);
  /// The same with the file streamed from disk.
  [[nodiscard]] static NRCloudFilesObjectRequestPtr putObjectRequestWithContainer(
      const std::string& containerName, const std::string& objectPath, const std::string& contentType,
      const std::string& filePath, const Metadata& metadata, const std::optional<std::string>& etag);
  /// The record's name, content type, data and metadata.
  [[nodiscard]] static NRCloudFilesObjectRequestPtr putObjectRequestWithContainer(const std::string& containerName,
                                                                                  const NRCloudFilesObject& object);
  /// "POST" of the object's metadata headers only.
  [[nodiscard]] static NRCloudFilesObjectRequestPtr postObjectRequestWithContainer(const std::string& containerName,
                                                                                   const std::string& objectPath,
                                                                                   const Metadata& metadata);
  [[nodiscard]] static NRCloudFilesObjectRequestPtr postObjectRequestWithContainer(const std::string& containerName,
                                                                                   const NRCloudFilesObject& object);
  [[nodiscard]] static NRCloudFilesObjectRequestPtr deleteObjectRequestWithContainer(const std::string& containerName,
                                                                                     const std::string& objectPath);

  /// "?format=xml", "&limit=<n>" when above 0, then "&marker=" and "&path="
  /// (escaped) when given; the container and the prefix are not used.
  static std::string queryStringWithContainer(const std::string& containerName, int limit,
                                              const std::optional<std::string>& marker,
                                              const std::optional<std::string>& prefix,
                                              const std::optional<std::string>& path);

  std::string accountName() const;
  void setAccountName(std::string name);
  std::string containerName() const;
  void setContainerName(std::string name);

  /// "X-Container-Object-Count" and "X-Container-Bytes-Used".
  int64_t containerObjectCount() const;
  int64_t containerBytesUsed() const;
  /// The listing's objects (the body is read once; XML that breaks off keeps the records before it).
  std::vector<NRCloudFilesObject> objects();
  /// The object of a single-object answer: its name from the URL, "ETag",
  /// "Content-Length", "Content-Type", "Last-Modified" (an HTTP date), every
  /// "X-Object-Meta-" header as metadata, and the body.
  NRCloudFilesObject object() const;

 private:
  class ListingDelegate;
  static NRCloudFilesObjectRequestPtr make(const std::string& method, const std::string& containerName,
                                           const std::string& url);
  static NRCloudFilesObjectRequestPtr put(const std::string& containerName, const std::string& objectPath,
                                          const std::string& contentType, const Metadata& metadata);

  std::string accountName_;
  std::string containerName_;
  std::optional<std::vector<NRCloudFilesObject>> objects_;
};
