#pragma once
// The records of the object store's listings: a bucket of the account, and
// an object of a bucket.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Value.h"

class NRS3ObjectRequest;

/// A bucket of the account's listing.
struct NRS3Bucket {
  std::string name;
  std::optional<platform::Date> creationDate;
  std::string ownerID;
  std::string ownerName;

  /// A record with the owner set.
  static NRS3Bucket bucketWithOwnerID(std::string ownerID, std::string ownerName);
  /// "Name: <name> creationDate: <date> ownerID: <id> ownerName: <name>".
  std::string description() const;
};

/// An object of a bucket's listing.
struct NRS3BucketObject {
  std::string bucket;
  std::string key;
  std::optional<platform::Date> lastModified;
  std::string ETag;
  uint64_t size = 0;
  std::string ownerID;
  std::string ownerName;

  /// A record of the bucket.
  static NRS3BucketObject objectWithBucket(std::string bucket);
  /// Requests for this object: get it, put the file in its place, delete it.
  std::shared_ptr<NRS3ObjectRequest> GETRequest() const;
  std::shared_ptr<NRS3ObjectRequest> PUTRequestWithFile(const std::string& filePath) const;
  std::shared_ptr<NRS3ObjectRequest> DELETERequest() const;
  /// "Key: <key> lastModified: <date> ETag: <tag> size: <n> ownerID: <id> ownerName: <name>".
  std::string description() const;
};
