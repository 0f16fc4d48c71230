#pragma once
// A bucket: its listing (with prefix, marker, delimiter and a maximum, and
// the common prefixes the delimiter folds), a sub-resource of it, its
// creation and its deletion.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/S3/NRS3Bucket.h"
#include "http/S3/NRS3Request.h"

class NRS3BucketRequest;
using NRS3BucketRequestPtr = std::shared_ptr<NRS3BucketRequest>;

class NRS3BucketRequest : public NRS3Request {
 public:
  explicit NRS3BucketRequest(std::optional<platform::URL> url);
  /// The bucket's listing (GET).
  [[nodiscard]] static NRS3BucketRequestPtr requestWithBucket(const std::string& bucket);
  /// A sub-resource of the bucket ("acl", "location", ...; GET).
  [[nodiscard]] static NRS3BucketRequestPtr requestWithBucket(const std::string& bucket,
                                                              const std::string& subResource);
  /// Creates the bucket ("PUT").
  [[nodiscard]] static NRS3BucketRequestPtr PUTRequestWithBucket(const std::string& bucket);
  [[nodiscard]] static NRS3BucketRequestPtr DELETERequestWithBucket(const std::string& bucket);

  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;
  /// The copy with the bucket, the sub-resource and the listing's parameters.
  NRHTTPRequestPtr copy() const override;
  /// "<scheme>://<bucket>.<host>", then "/?<sub-resource>", then the listing's
  /// parameters; no URL when the bucket cannot be a host's first labels.
  void buildURL() override;
  /// "/<bucket>/", or "/<bucket>/?<sub-resource>".
  std::string canonicalizedResource() const override;

  // --- Properties ---------------------------------------------------------------

  std::string bucket() const;
  void setBucket(std::string bucket);
  std::optional<std::string> subResource() const;
  void setSubResource(std::optional<std::string> subResource);
  std::optional<std::string> prefix() const;
  void setPrefix(std::optional<std::string> prefix);
  std::optional<std::string> marker() const;
  void setMarker(std::optional<std::string> marker);
  /// Sent as "max-keys" when above 0.
  int maxResultCount() const;
  void setMaxResultCount(int count);
  std::optional<std::string> delimiter() const;
  void setDelimiter(std::optional<std::string> delimiter);

  // --- The listing ---------------------------------------------------------------

  std::vector<NRS3BucketObject> objects() const;
  std::vector<std::string> commonPrefixes() const;
  bool isTruncated() const;

 protected:
  void parserDidStartElement(const std::string& elementName) override;
  bool parserDidEndKindElement(const std::string& elementName) override;

 private:
  std::string bucket_;
  std::optional<std::string> subResource_;
  std::optional<std::string> prefix_;
  std::optional<std::string> marker_;
  int maxResultCount_ = 0;
  std::optional<std::string> delimiter_;
  std::optional<NRS3BucketObject> currentObject_;
  std::vector<NRS3BucketObject> objects_;
  std::vector<std::string> commonPrefixes_;
  bool isTruncated_ = false;
};
