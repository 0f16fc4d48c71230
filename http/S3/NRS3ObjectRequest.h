#pragma once
// One object of a bucket: get it (or a sub-resource of it), put data or a
// file in its place, copy another object to it, delete it, or ask for its
// headers.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/S3/NRS3Request.h"
#include "platform/core/Value.h"

class NRS3ObjectRequest;
using NRS3ObjectRequestPtr = std::shared_ptr<NRS3ObjectRequest>;

class NRS3ObjectRequest : public NRS3Request {
 public:
  explicit NRS3ObjectRequest(std::optional<platform::URL> url);
  [[nodiscard]] static NRS3ObjectRequestPtr requestWithBucket(const std::string& bucket, const std::string& key);
  [[nodiscard]] static NRS3ObjectRequestPtr requestWithBucket(const std::string& bucket, const std::string& key,
                                                              const std::string& subResource);
  /// "PUT" with the data as body.
  [[nodiscard]] static NRS3ObjectRequestPtr PUTRequestForData(const platform::Data& data, const std::string& bucket,
                                                              const std::string& key);
  /// "PUT" with the file streamed from disk; the MIME type of its extension.
  [[nodiscard]] static NRS3ObjectRequestPtr PUTRequestForFile(const std::string& filePath, const std::string& bucket,
                                                              const std::string& key);
  [[nodiscard]] static NRS3ObjectRequestPtr DELETERequestWithBucket(const std::string& bucket, const std::string& key);
  /// "PUT" of the destination with the source as "x-amz-copy-source".
  [[nodiscard]] static NRS3ObjectRequestPtr COPYRequestFromBucket(const std::string& sourceBucket,
                                                                  const std::string& sourceKey,
                                                                  const std::string& bucket, const std::string& key);
  [[nodiscard]] static NRS3ObjectRequestPtr HEADRequestWithBucket(const std::string& bucket, const std::string& key);

  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;
  /// The copy with the bucket, key, copy source, MIME type, sub-resource and storage class.
  NRHTTPRequestPtr copy() const override;
  /// The HEAD request with the keys, the bucket and the key.
  NRHTTPRequestPtr HEADRequest() const override;
  /// "<scheme>://<bucket>.<host><key path>", then "?<sub-resource>"; no URL
  /// when the bucket cannot be a host's first labels.
  void buildURL() override;
  /// "/<bucket><key path>", then "?<sub-resource>".
  std::string canonicalizedResource() const override;
  /// The shared headers, "x-amz-copy-source" and "x-amz-storage-class" when set.
  std::map<std::string, std::string> S3Headers() const override;
  /// A "PUT" that copies nothing signs its content type (and sends it as "Content-Type").
  std::string stringToSignForHeaders(const std::string& canonicalHeaders, const std::string& resource) override;

  // --- Properties ---------------------------------------------------------------

  std::string bucket() const;
  void setBucket(std::string bucket);
  std::string key() const;
  void setKey(std::string key);
  std::optional<std::string> sourceBucket() const;
  void setSourceBucket(std::optional<std::string> bucket);
  std::optional<std::string> sourceKey() const;
  void setSourceKey(std::optional<std::string> key);
  /// The type set, else that of the body file, else "application/octet-stream".
  std::string mimeType() const;
  void setMimeType(std::optional<std::string> type);
  std::optional<std::string> subResource() const;
  void setSubResource(std::optional<std::string> subResource);
  /// The "x-amz-storage-class" header's value.
  std::optional<std::string> storageClass() const;
  void setStorageClass(std::optional<std::string> storageClass);

 private:
  std::string bucket_;
  std::string key_;
  std::optional<std::string> sourceBucket_;
  std::optional<std::string> sourceKey_;
  std::optional<std::string> mimeType_;
  std::optional<std::string> subResource_;
  std::optional<std::string> storageClass_;
};
