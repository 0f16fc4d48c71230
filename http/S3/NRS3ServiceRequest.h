#pragma once
// The list of the account's buckets, with their owner.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/S3/NRS3Bucket.h"
#include "http/S3/NRS3Request.h"

class NRS3ServiceRequest;
using NRS3ServiceRequestPtr = std::shared_ptr<NRS3ServiceRequest>;

class NRS3ServiceRequest : public NRS3Request {
 public:
  explicit NRS3ServiceRequest(std::optional<platform::URL> url);
  /// A GET of the store's host.
  [[nodiscard]] static NRS3ServiceRequestPtr serviceRequest();

  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;
  void buildURL() override;

  /// The buckets of the answer, in its order.
  std::vector<NRS3Bucket> buckets() const;
  std::string ownerID() const;
  std::string ownerName() const;

 protected:
  void parserDidStartElement(const std::string& elementName) override;
  bool parserDidEndKindElement(const std::string& elementName) override;

 private:
  std::vector<NRS3Bucket> buckets_;
  std::optional<NRS3Bucket> currentBucket_;
  std::string ownerID_;
  std::string ownerName_;
};
