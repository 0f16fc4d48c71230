/*
 * Builds requests on one object of a bucket and supplies what their signature needs. The factories
 * set the bucket, key and method and leave the URL to buildURL(), so properties may still change
 * until the request starts or its headers are built. When the base class builds the headers it
 * calls S3Headers(), canonicalizedResource() and stringToSignForHeaders() here. A source key turns
 * a "PUT" into a copy, which changes both the headers and the signed text. URL and signed resource
 * take their path from the same escaping function, so they agree.
 */
#include "http/S3/NRS3ObjectRequest.h"

#include "platform/core/Format.h"

namespace {

// The request gets no URL here, so the base class has buildURL() make one from the bucket and key.
// A null method keeps the one the base class set.
NRS3ObjectRequestPtr make(const std::string& bucket, const std::string& key, const char* method) {
  auto request = std::make_shared<NRS3ObjectRequest>(std::nullopt);
  request->setBucket(bucket);
  request->setKey(key);
  if (method) request->setRequestMethod(method);
  return request;
}

}  // namespace

NRS3ObjectRequest::NRS3ObjectRequest(std::optional<platform::URL> url) : NRS3Request(std::move(url)) {}

NRS3ObjectRequestPtr NRS3ObjectRequest::requestWithBucket(const std::string& bucket, const std::string& key) {
  return make(bucket, key, nullptr);
}

NRS3ObjectRequestPtr NRS3ObjectRequest::requestWithBucket(const std::string& bucket, const std::string& key,
                                                          const std::string& subResource) {
  auto request = make(bucket, key, nullptr);
  request->setSubResource(subResource);
  return request;
}

NRS3ObjectRequestPtr NRS3ObjectRequest::PUTRequestForData(const platform::Data& data, const std::string& bucket,
                                                          const std::string& key) {
  auto request = make(bucket, key, "PUT");
  request->appendPostData(data);
  return request;
}

NRS3ObjectRequestPtr NRS3ObjectRequest::PUTRequestForFile(const std::string& filePath, const std::string& bucket,
                                                          const std::string& key) {
  // The type is looked up once, for this path. If one is found it stays even when the body file is
  // changed later; if none is found, mimeType() looks again at the file and then falls back to its
  // default.
  auto request = make(bucket, key, "PUT");
  request->setShouldStreamPostDataFromDisk(true);
  request->setPostBodyFilePath(filePath);
  request->setMimeType(mimeTypeForFileAtPath(filePath));
  return request;
}

NRS3ObjectRequestPtr NRS3ObjectRequest::DELETERequestWithBucket(const std::string& bucket, const std::string& key) {
  return make(bucket, key, "DELETE");
}

NRS3ObjectRequestPtr NRS3ObjectRequest::COPYRequestFromBucket(const std::string& sourceBucket,
                                                              const std::string& sourceKey, const std::string& bucket,
                                                              const std::string& key) {
  // The source key is the mark of a copy: S3Headers() and stringToSignForHeaders() both test it,
  // while a source bucket alone has no effect.
  auto request = make(bucket, key, "PUT");
  request->setSourceBucket(sourceBucket);
  request->setSourceKey(sourceKey);
  return request;
}

NRS3ObjectRequestPtr NRS3ObjectRequest::HEADRequestWithBucket(const std::string& bucket, const std::string& key) {
  return make(bucket, key, "HEAD");
}

NRHTTPRequestPtr NRS3ObjectRequest::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRS3ObjectRequest>(std::move(url));
}

// A new property has to be added here as well, or copies silently lose it. The inherited copy must
// be an NRS3ObjectRequest, as makeRequest() creates, because the cast does not check. One
// scoped_lock takes both mutexes without risk of a deadlock from opposite orders.
NRHTTPRequestPtr NRS3ObjectRequest::copy() const {
  auto c = std::static_pointer_cast<NRS3ObjectRequest>(NRS3Request::copy());
  std::scoped_lock lock(cancelledLock_, c->cancelledLock_);
  c->bucket_ = bucket_;
  c->key_ = key_;
  c->sourceBucket_ = sourceBucket_;
  c->sourceKey_ = sourceKey_;
  c->mimeType_ = mimeType_;
  c->subResource_ = subResource_;
  c->storageClass_ = storageClass_;
  return c;
}

// Only what names the object is carried over here; the sub-resource, copy source, MIME type and
// storage class are not.
NRHTTPRequestPtr NRS3ObjectRequest::HEADRequest() const {
  auto h = std::static_pointer_cast<NRS3ObjectRequest>(NRS3Request::HEADRequest());
  std::scoped_lock lock(cancelledLock_, h->cancelledLock_);
  h->bucket_ = bucket_;
  h->key_ = key_;
  return h;
}

void NRS3ObjectRequest::buildURL() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!isValidBucketName(bucket_)) return;  // fails with code 5: no URL
  std::string text =
      platform::format("%@://%@.%@%@", requestScheme(), bucket_, S3Host(), stringByURLEncodingForS3Path(key_));
  if (subResource_) text += "?" + *subResource_;
  setURL(platform::URL::parse(text));
}

std::string NRS3ObjectRequest::canonicalizedResource() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // Must stay in step with buildURL(), since this is the signed form of the same path. Bucket
  // "hytter", key "a b.txt" and sub-resource "acl" give "/hytter/a%20b.txt?acl".
  std::string resource = "/" + bucket_ + stringByURLEncodingForS3Path(key_);
  if (subResource_) resource += "?" + *subResource_;
  return resource;
}

std::map<std::string, std::string> NRS3ObjectRequest::S3Headers() const {
  auto headers = NRS3Request::S3Headers();
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // No "/" is written between the two parts because the escaped path brings its own: "hytter" and
  // "a b.txt" give "hytter/a%20b.txt".
  if (sourceKey_) headers["x-amz-copy-source"] = sourceBucket_.value_or("") + stringByURLEncodingForS3Path(sourceKey_);
  if (storageClass_) headers["x-amz-storage-class"] = *storageClass_;
  return headers;
}

// Signing also sets a header: "Content-Type" is added with the very text that is signed, because a
// differing type would make the signature wrong. The result for "image/png" is "PUT", an empty
// line, "image/png", the date, then the headers and the resource. Other methods and copies use the
// base form, where the type's line is empty. The lock is recursive, so mimeType() and dateString()
// can take it again.
std::string NRS3ObjectRequest::stringToSignForHeaders(const std::string& canonicalHeaders,
                                                      const std::string& resource) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (requestMethod() != "PUT" || sourceKey_) return NRS3Request::stringToSignForHeaders(canonicalHeaders, resource);
  std::string type = mimeType();
  addRequestHeader("Content-Type", type);
  return "PUT\n\n" + type + "\n" + dateString().value_or("") + "\n" + canonicalHeaders + resource;
}

// ---------------------------------------------------------------------------
// Properties

#define NR_S3_PROPERTY(Type, getter, setter, field)          \
  Type NRS3ObjectRequest::getter() const {                   \
    std::lock_guard<std::recursive_mutex> g(cancelledLock_); \
    return field;                                            \
  }                                                          \
  void NRS3ObjectRequest::setter(Type value) {               \
    std::lock_guard<std::recursive_mutex> g(cancelledLock_); \
    field = std::move(value);                                \
  }
NR_S3_PROPERTY(std::string, bucket, setBucket, bucket_)
NR_S3_PROPERTY(std::string, key, setKey, key_)
NR_S3_PROPERTY(std::optional<std::string>, sourceBucket, setSourceBucket, sourceBucket_)
NR_S3_PROPERTY(std::optional<std::string>, sourceKey, setSourceKey, sourceKey_)
NR_S3_PROPERTY(std::optional<std::string>, subResource, setSubResource, subResource_)
NR_S3_PROPERTY(std::optional<std::string>, storageClass, setStorageClass, storageClass_)
#undef NR_S3_PROPERTY

std::string NRS3ObjectRequest::mimeType() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (mimeType_) return *mimeType_;
  // The file counts only when the body is streamed from disk. Data appended in memory gets the
  // default unless a type was set.
  if (shouldStreamPostDataFromDisk() && !postBodyFilePath().empty()) {
    if (auto type = mimeTypeForFileAtPath(postBodyFilePath())) return *type;
  }
  return "application/octet-stream";
}

// Setting none brings back the lookup in mimeType().
void NRS3ObjectRequest::setMimeType(std::optional<std::string> type) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  mimeType_ = std::move(type);
}
