/*
 * Builds requests on a whole bucket and collects the answer when it is an XML listing. The
 * factories go through make(), which leaves the request without a URL; buildURL() later turns the
 * bucket, sub-resource and listing parameters into one, so these must be set before the request
 * starts. While the base class reads an XML answer, the two parser hooks fill currentObject_ and
 * move it to objects_, next to commonPrefixes_ and isTruncated_. The getters return copies taken
 * under cancelledLock_, so the results are read after the request has finished.
 */
#include "http/S3/NRS3BucketRequest.h"

#include <charconv>

#include "platform/core/Format.h"
#include "platform/text/URL.h"

namespace {

// Passing no URL is what makes the base class call buildURL() later, once the caller has set a
// prefix or marker. A null method leaves the request method as the base class set it.
NRS3BucketRequestPtr make(const std::string& bucket, std::optional<std::string> subResource, const char* method) {
  auto request = std::make_shared<NRS3BucketRequest>(std::nullopt);
  request->setBucket(bucket);
  request->setSubResource(std::move(subResource));
  if (method) request->setRequestMethod(method);
  return request;
}

// A 64-bit count read as far as it is digits (nothing read: 0).
uint64_t unsignedNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  // from_chars leaves the value untouched when there are no digits or the number does not fit in
  // 64 bits, so both give 0. It skips no white space itself, hence the loop above. " 42 B" gives
  // 42, and "-5" gives 0 because an unsigned read takes no sign.
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

NRS3BucketRequest::NRS3BucketRequest(std::optional<platform::URL> url) : NRS3Request(std::move(url)) {}

NRS3BucketRequestPtr NRS3BucketRequest::requestWithBucket(const std::string& bucket) {
  return make(bucket, std::nullopt, nullptr);
}
NRS3BucketRequestPtr NRS3BucketRequest::requestWithBucket(const std::string& bucket, const std::string& subResource) {
  return make(bucket, subResource, nullptr);
}
NRS3BucketRequestPtr NRS3BucketRequest::PUTRequestWithBucket(const std::string& bucket) {
  return make(bucket, std::nullopt, "PUT");
}
NRS3BucketRequestPtr NRS3BucketRequest::DELETERequestWithBucket(const std::string& bucket) {
  return make(bucket, std::nullopt, "DELETE");
}

NRHTTPRequestPtr NRS3BucketRequest::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRS3BucketRequest>(std::move(url));
}

// The cast is unchecked: the inherited copy must really be an NRS3BucketRequest, the type
// makeRequest() creates. Both locks are taken in one scoped_lock, which avoids a deadlock when two
// threads lock the same pair the other way round. Results already parsed are not carried over, so
// a new parameter field has to be added here but a new result field does not.
NRHTTPRequestPtr NRS3BucketRequest::copy() const {
  auto c = std::static_pointer_cast<NRS3BucketRequest>(NRS3Request::copy());
  std::scoped_lock lock(cancelledLock_, c->cancelledLock_);
  c->bucket_ = bucket_;
  c->subResource_ = subResource_;
  c->prefix_ = prefix_;
  c->marker_ = marker_;
  c->maxResultCount_ = maxResultCount_;
  c->delimiter_ = delimiter_;
  return c;
}

void NRS3BucketRequest::buildURL() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // The bucket becomes the host's first labels: anything else would change
  // the host (or the whole URL). Such a request has no URL and fails with code 5.
  if (!isValidBucketName(bucket_)) return;
  std::string text = subResource_
                         ? platform::format("%@://%@.%@/?%@", requestScheme(), bucket_, S3Host(), *subResource_)
                         : platform::format("%@://%@.%@", requestScheme(), bucket_, S3Host());
  // Each value is one query component: "&", "=" and "+" in it are escaped.
  std::vector<std::string> parameters;
  if (prefix_) parameters.push_back("prefix=" + platform::addingPercentEscapesForQueryComponent(*prefix_));
  if (marker_) parameters.push_back("marker=" + platform::addingPercentEscapesForQueryComponent(*marker_));
  if (delimiter_) parameters.push_back("delimiter=" + platform::addingPercentEscapesForQueryComponent(*delimiter_));
  if (maxResultCount_ > 0) parameters.push_back(platform::format("max-keys=%i", maxResultCount_));
  if (!parameters.empty()) {
    std::string query;
    for (const auto& p : parameters) query += (query.empty() ? "" : "&") + p;
    text += (subResource_ ? "&" : "?") + query;
  }
  setURL(platform::URL::parse(text));
}

// This text is signed, so the sub-resource must be written just as buildURL() writes it. The
// listing's parameters stay out: bucket "hytter" with a prefix still gives "/hytter/".
std::string NRS3BucketRequest::canonicalizedResource() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (subResource_) return platform::format("/%@/?%@", bucket_, *subResource_);
  return platform::format("/%@/", bucket_);
}

// ---------------------------------------------------------------------------
// Properties

#define NR_S3_PROPERTY(Type, getter, setter, field)          \
  Type NRS3BucketRequest::getter() const {                   \
    std::lock_guard<std::recursive_mutex> g(cancelledLock_); \
    return field;                                            \
  }                                                          \
  void NRS3BucketRequest::setter(Type value) {               \
    std::lock_guard<std::recursive_mutex> g(cancelledLock_); \
    field = std::move(value);                                \
  }
// Getters return by value, so no reference to a field outlives the lock. Setting a field does not
// touch a URL that was built before.
NR_S3_PROPERTY(std::string, bucket, setBucket, bucket_)
NR_S3_PROPERTY(std::optional<std::string>, subResource, setSubResource, subResource_)
NR_S3_PROPERTY(std::optional<std::string>, prefix, setPrefix, prefix_)
NR_S3_PROPERTY(std::optional<std::string>, marker, setMarker, marker_)
NR_S3_PROPERTY(int, maxResultCount, setMaxResultCount, maxResultCount_)
NR_S3_PROPERTY(std::optional<std::string>, delimiter, setDelimiter, delimiter_)
#undef NR_S3_PROPERTY

std::vector<NRS3BucketObject> NRS3BucketRequest::objects() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return objects_;
}
std::vector<std::string> NRS3BucketRequest::commonPrefixes() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return commonPrefixes_;
}
bool NRS3BucketRequest::isTruncated() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return isTruncated_;
}

// ---------------------------------------------------------------------------
// The listing

void NRS3BucketRequest::parserDidStartElement(const std::string& elementName) {
  NRS3Request::parserDidStartElement(elementName);
  // A fresh object for each entry, so a field missing from one entry cannot keep the value of the
  // entry before. No lock is taken here, because requestFinished() holds cancelledLock_ during the
  // whole parse.
  if (elementName == "Contents") currentObject_ = NRS3BucketObject::objectWithBucket(bucket_);
}

bool NRS3BucketRequest::parserDidEndKindElement(const std::string& elementName) {
  const std::string& text = currentXMLElementContent();
  const auto& stack = currentXMLElementStack();  // the ending element is still on top
  if (elementName == "Contents") {
    // The object is moved from, so it is reset at once; the elements after it then find no open
    // entry.
    if (currentObject_) objects_.push_back(std::move(*currentObject_));
    currentObject_.reset();
  } else if (elementName == "Key" || elementName == "ETag" || elementName == "ID" || elementName == "DisplayName" ||
             elementName == "LastModified" || elementName == "Size") {
    // Outside a "Contents" entry these names belong to something else in the answer. They still
    // count as handled, so the shared handling does not see them.
    if (!currentObject_) return true;
    auto& o = *currentObject_;
    if (elementName == "Key") {
      o.key = text;
    } else if (elementName == "ETag") {
      o.ETag = text;
    } else if (elementName == "ID") {
      o.ownerID = text;
    } else if (elementName == "DisplayName") {
      o.ownerName = text;
    } else if (elementName == "LastModified") {
      o.lastModified = S3ResponseDateFormatter().date(text);
    } else {
      o.size = unsignedNumber(text);
    }
  } else if (elementName == "Prefix" && stack.size() >= 2 && stack[stack.size() - 2] == "CommonPrefixes") {
    // The parent is the name just below the top of the stack: with "CommonPrefixes", "Prefix" on
    // top it matches. A "Prefix" under another parent is not a folded prefix and ends in the last
    // branch.
    commonPrefixes_.push_back(text);
  } else if (elementName == "IsTruncated") {
    isTruncated_ = text == "true";
  } else {
    // Lets parserDidEndElement() look at the name, which is how "Message" and "Code" in an error
    // answer are noticed.
    return false;
  }
  return true;
}
