/*
 * Collects an S3 account's buckets and their owner from the XML answer of the store's host. A
 * Bucket element's start opens a pending bucket, the ends of its inner elements fill it, and its
 * own end moves it to the list. Owner fields are kept apart and passed to buckets begun
 * afterwards.
 */
#include "http/S3/NRS3ServiceRequest.h"

#include "platform/core/Format.h"

NRS3ServiceRequest::NRS3ServiceRequest(std::optional<platform::URL> url) : NRS3Request(std::move(url)) {}

NRS3ServiceRequestPtr NRS3ServiceRequest::serviceRequest() {
  // No URL yet: buildURL() makes it from scheme and host alone.
  return std::make_shared<NRS3ServiceRequest>(std::nullopt);
}

NRHTTPRequestPtr NRS3ServiceRequest::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRS3ServiceRequest>(std::move(url));
}

void NRS3ServiceRequest::buildURL() {
  setURL(platform::URL::parse(platform::format("%@://%@", requestScheme(), S3Host())));
}

std::vector<NRS3Bucket> NRS3ServiceRequest::buckets() const {
  // The copy is made under the lock, so later parsing can't change the caller's list.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return buckets_;
}
std::string NRS3ServiceRequest::ownerID() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return ownerID_;
}
std::string NRS3ServiceRequest::ownerName() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return ownerName_;
}

void NRS3ServiceRequest::parserDidStartElement(const std::string& elementName) {
  NRS3Request::parserDidStartElement(elementName);
  // A bucket takes the owner the answer has named so far.
  if (elementName == "Bucket") currentBucket_ = NRS3Bucket::bucketWithOwnerID(ownerID_, ownerName_);
}

bool NRS3ServiceRequest::parserDidEndKindElement(const std::string& elementName) {
  const std::string& text = currentXMLElementContent();
  if (elementName == "Bucket") {
    if (currentBucket_) buckets_.push_back(std::move(*currentBucket_));
    // A moved-from optional still holds a value; without the reset a later Name would write into
    // it.
    currentBucket_.reset();
  } else if (elementName == "Name") {
    // Outside a bucket the text is dropped, yet the element counts as handled.
    if (currentBucket_) currentBucket_->name = text;
  } else if (elementName == "CreationDate") {
    if (currentBucket_) currentBucket_->creationDate = S3ResponseDateFormatter().date(text);
  } else if (elementName == "ID") {
    ownerID_ = text;
  } else if (elementName == "DisplayName") {
    ownerName_ = text;
  } else {
    return false;
  }
  return true;
}
