/*
 * Builds listing records, prints them for logs, and turns an object record into requests by
 * handing its bucket and key to NRS3ObjectRequest.
 */
#include "http/S3/NRS3Bucket.h"

#include "http/S3/NRS3ObjectRequest.h"
#include "platform/core/Format.h"

namespace {
// A missing date becomes an empty Value, so the format still gets an argument for its placeholder.
platform::Value dateValue(const std::optional<platform::Date>& date) {
  return date ? platform::Value(*date) : platform::Value();
}
}  // namespace

// Name and creation date stay unset for the caller to fill in.
NRS3Bucket NRS3Bucket::bucketWithOwnerID(std::string ownerID, std::string ownerName) {
  NRS3Bucket bucket;
  bucket.ownerID = std::move(ownerID);
  bucket.ownerName = std::move(ownerName);
  return bucket;
}

std::string NRS3Bucket::description() const {
  return platform::format("Name: %@ creationDate: %@ ownerID: %@ ownerName: %@", name, dateValue(creationDate), ownerID,
                          ownerName);
}

// The key must be set before a request is made from the record, since it is passed on unchecked.
NRS3BucketObject NRS3BucketObject::objectWithBucket(std::string bucket) {
  NRS3BucketObject object;
  object.bucket = std::move(bucket);
  return object;
}

std::shared_ptr<NRS3ObjectRequest> NRS3BucketObject::GETRequest() const {
  return NRS3ObjectRequest::requestWithBucket(bucket, key);
}

// The file path comes first here, ahead of bucket and key.
std::shared_ptr<NRS3ObjectRequest> NRS3BucketObject::PUTRequestWithFile(const std::string& filePath) const {
  return NRS3ObjectRequest::PUTRequestForFile(filePath, bucket, key);
}

std::shared_ptr<NRS3ObjectRequest> NRS3BucketObject::DELETERequest() const {
  return NRS3ObjectRequest::DELETERequestWithBucket(bucket, key);
}

std::string NRS3BucketObject::description() const {
  // The cast matches %llu on platforms where uint64_t is unsigned long.
  return platform::format("Key: %@ lastModified: %@ ETag: %@ size: %llu ownerID: %@ ownerName: %@", key,
                          dateValue(lastModified), ETag, static_cast<unsigned long long>(size), ownerID, ownerName);
}
