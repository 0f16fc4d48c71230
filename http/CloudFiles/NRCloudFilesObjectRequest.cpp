/*
 * Builds requests for a container or its objects under the storage URL and turns their answers
 * back into records. The storageRequest functions compose an escaped URL and end in make(), which
 * has prepare() set URL, method and token and then stores the container name. Storage URL and
 * token are read while a request is built, so NRCloudFilesRequest::authenticate() has to succeed
 * beforehand. Once a request has run, objects() feeds a listing through ListingDelegate and caches
 * the result, while object() assembles a single record from the URL, the headers and the body. The
 * container name and the cached listing are guarded by cancelledLock_.
 */
#include "http/CloudFiles/NRCloudFilesObjectRequest.h"

#include "http/CloudFiles/internal/NRCloudFilesText.h"
#include "platform/core/Format.h"
#include "platform/formats/XMLParser.h"
#include "platform/net/HTTPMessage.h"
#include "platform/text/DateFormatter.h"
#include "platform/text/URL.h"

namespace {

// Used in both directions: the PUT and POST builders write it before each metadata name, and
// object() strips it from the answer's headers. It is 14 characters long, so "X-Object-Meta-Color"
// is cut to the key "Color".
constexpr std::string_view kMetadataPrefix = "X-Object-Meta-";

}  // namespace

// Turns an object listing ("<object>" elements with "name", "hash", "bytes",
// "content_type" and "last_modified") into records.
class NRCloudFilesObjectRequest::ListingDelegate final : public platform::XMLParserDelegate {
 public:
  // The request is held by reference for its dateFromString(), so it has to outlive the delegate;
  // objects() ensures this by keeping the delegate local to the call.
  explicit ListingDelegate(const NRCloudFilesObjectRequest& request) : request_(request) {}

  std::vector<NRCloudFilesObject> objects;

  void parserDidStartElement(platform::XMLParser&, const std::string& elementName, const std::string&,
                             const std::string&, const platform::Dictionary&) override {
    // Text is gathered afresh from each opening tag, which drops the blanks and line breaks
    // between elements.
    currentContent_.clear();
    if (elementName == "object") currentObject_ = NRCloudFilesObject::object();
  }
  void parserFoundCharacters(platform::XMLParser&, std::string_view characters) override {
    // One element's text may arrive in several pieces, so it is appended: "12" followed by "34"
    // has to read as "1234".
    currentContent_.append(characters);
  }
  void parserDidEndElement(platform::XMLParser&, const std::string& elementName, const std::string&,
                           const std::string&) override {
    if (elementName == "object") {
      // A record enters the list only at its closing tag, so one that broken XML cuts off halfway
      // is left out.
      if (currentObject_) objects.push_back(std::move(*currentObject_));
      currentObject_.reset();
      return;
    }
    // Outside an "object" element there is no record to fill, so a "name" belonging to an
    // enclosing element is ignored.
    if (!currentObject_) return;
    auto& o = *currentObject_;
    if (elementName == "name") {
      o.name = currentContent_;
    } else if (elementName == "hash") {
      o.hash = currentContent_;
    } else if (elementName == "content_type") {
      o.contentType = currentContent_;
    } else if (elementName == "bytes") {
      // Text without a leading number, or with a negative one, gives 0.
      o.bytes = nr_cloudfiles::leadingCount(currentContent_);
    } else if (elementName == "last_modified") {
      // This is the listing's own date format; object() reads an HTTP date instead, so the two
      // parsers cannot be exchanged.
      o.lastModified = request_.dateFromString(currentContent_);
    }
  }

 private:
  const NRCloudFilesObjectRequest& request_;
  std::string currentContent_;
  std::optional<NRCloudFilesObject> currentObject_;
};

NRCloudFilesObjectRequest::NRCloudFilesObjectRequest(std::optional<platform::URL> url)
    : NRCloudFilesRequest(std::move(url)) {}

// Overridden so that a request created through the base class is of this kind too. Only the URL is
// passed on; the container name and a cached listing are not.
NRHTTPRequestPtr NRCloudFilesObjectRequest::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRCloudFilesObjectRequest>(std::move(url));
}

// Starts without a URL because prepare() decides whether the given text is usable as one. The
// container name is stored unescaped, since object() later compares it with the decoded URL path.
NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::make(const std::string& method,
                                                             const std::string& containerName, const std::string& url) {
  auto request = std::make_shared<NRCloudFilesObjectRequest>(std::nullopt);
  request->prepare(method, url);
  request->setContainerName(containerName);
  return request;
}

// With a storage URL ending in "/v1/acct", the container "my maps" is addressed as
// "/v1/acct/my%20maps". Before authentication the text would be just "/my%20maps", which prepare()
// turns into no URL at all.
NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::storageRequestWithMethod(const std::string& method,
                                                                                 const std::string& containerName) {
  return make(method, containerName, storageURL() + "/" + nr_cloudfiles::escapedComponent(containerName));
}

// The query string is appended as it stands, so it must bring its own "?" and have its values
// escaped already, as queryStringWithContainer() does.
NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::storageRequestWithMethodQueryString(
    const std::string& method, const std::string& containerName, const std::string& queryString) {
  return make(method, containerName, storageURL() + "/" + nr_cloudfiles::escapedComponent(containerName) + queryString);
}

// The container is escaped as one segment, the object path segment by segment: "2024/oslo
// vest.png" becomes "2024/oslo%20vest.png", with its "/" still separating levels.
NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::storageRequestWithMethodObjectPath(
    const std::string& method, const std::string& containerName, const std::string& objectPath) {
  return make(method, containerName,
              storageURL() + "/" + nr_cloudfiles::escapedComponent(containerName) + "/" +
                  nr_cloudfiles::escapedPath(objectPath));
}

// The totals come from answer headers, so HEAD is enough and no listing is transferred.
NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::containerInfoRequest(const std::string& containerName) {
  return storageRequestWithMethod("HEAD", containerName);
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::objectInfoRequest(const std::string& containerName,
                                                                          const std::string& objectPath) {
  return storageRequestWithMethodObjectPath("HEAD", containerName, objectPath);
}

// A limit of 50, the marker "a b" and the path "2024/jan" give
// "?format=xml&limit=50&marker=a%20b&path=2024%2Fjan". As a query value the path has its "/"
// escaped too, unlike an object path in the URL. A path that is present but empty still adds
// "&path=".
std::string NRCloudFilesObjectRequest::queryStringWithContainer(const std::string&, int limit,
                                                                const std::optional<std::string>& marker,
                                                                const std::optional<std::string>&,
                                                                const std::optional<std::string>& path) {
  std::string query = nr_cloudfiles::listQuery(limit, marker);
  if (path) query += "&path=" + nr_cloudfiles::escapedComponent(*path);
  return query;
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::listRequestWithContainer(
    const std::string& containerName, int limit, const std::optional<std::string>& marker,
    const std::optional<std::string>& prefix, const std::optional<std::string>& path) {
  return storageRequestWithMethodQueryString("GET", containerName,
                                             queryStringWithContainer(containerName, limit, marker, prefix, path));
}

// A limit of 0 and absent options leave only "?format=xml", so the number of records returned is
// up to the server.
NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::listRequestWithContainer(const std::string& containerName) {
  return listRequestWithContainer(containerName, 0, std::nullopt, std::nullopt, std::nullopt);
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::getObjectRequestWithContainer(const std::string& containerName,
                                                                                      const std::string& objectPath) {
  return storageRequestWithMethodObjectPath("GET", containerName, objectPath);
}

// Shared by the PUT variants: it sets address, content type and metadata headers but no body,
// which the caller has to add. Metadata names go into the headers unescaped.
NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::put(const std::string& containerName,
                                                            const std::string& objectPath,
                                                            const std::string& contentType, const Metadata& metadata) {
  auto request = storageRequestWithMethodObjectPath("PUT", containerName, objectPath);
  request->addRequestHeader("Content-Type", contentType);
  for (const auto& [name, value] : metadata) request->addRequestHeader(std::string(kMetadataPrefix) + name, value);
  return request;
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::putObjectRequestWithContainer(
    const std::string& containerName, const std::string& objectPath, const std::string& contentType,
    const platform::Data& objectData, const Metadata& metadata, const std::optional<std::string>&) {
  auto request = put(containerName, objectPath, contentType, metadata);
  request->appendPostData(objectData);
  return request;
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::putObjectRequestWithContainer(
    const std::string& containerName, const std::string& objectPath, const std::string& contentType,
    const std::string& filePath, const Metadata& metadata, const std::optional<std::string>&) {
  auto request = put(containerName, objectPath, contentType, metadata);
  // The body is given as a path instead of bytes, which avoids holding a large file in memory. The
  // file has to remain in place until the request has sent it.
  request->setShouldStreamPostDataFromDisk(true);
  request->setPostBodyFilePath(filePath);
  return request;
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::putObjectRequestWithContainer(
    const std::string& containerName, const NRCloudFilesObject& object) {
  // The type of object.data selects the in-memory overload rather than the one taking a file path.
  // The record's hash, bytes and lastModified are not sent.
  return putObjectRequestWithContainer(containerName, object.name, object.contentType, object.data, object.metadata,
                                       std::nullopt);
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::postObjectRequestWithContainer(const std::string& containerName,
                                                                                       const std::string& objectPath,
                                                                                       const Metadata& metadata) {
  auto request = storageRequestWithMethodObjectPath("POST", containerName, objectPath);
  // These headers are all the request adds for the object; no body or content type is set here.
  for (const auto& [name, value] : metadata) request->addRequestHeader(std::string(kMetadataPrefix) + name, value);
  return request;
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::postObjectRequestWithContainer(
    const std::string& containerName, const NRCloudFilesObject& object) {
  return postObjectRequestWithContainer(containerName, object.name, object.metadata);
}

NRCloudFilesObjectRequestPtr NRCloudFilesObjectRequest::deleteObjectRequestWithContainer(
    const std::string& containerName, const std::string& objectPath) {
  return storageRequestWithMethodObjectPath("DELETE", containerName, objectPath);
}

// ---------------------------------------------------------------------------
// Properties and answers

std::string NRCloudFilesObjectRequest::accountName() const {
  // The value is copied out under the lock, so a setter on another thread cannot change the string
  // while it is being read.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return accountName_;
}
void NRCloudFilesObjectRequest::setAccountName(std::string name) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  accountName_ = std::move(name);
}
std::string NRCloudFilesObjectRequest::containerName() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return containerName_;
}
void NRCloudFilesObjectRequest::setContainerName(std::string name) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  containerName_ = std::move(name);
}

int64_t NRCloudFilesObjectRequest::containerObjectCount() const {
  // A missing header reads as 0, so 0 alone does not tell an empty container from an answer
  // without totals.
  return nr_cloudfiles::leadingInteger(responseHeader("X-Container-Object-Count").value_or(""));
}

int64_t NRCloudFilesObjectRequest::containerBytesUsed() const {
  return nr_cloudfiles::leadingInteger(responseHeader("X-Container-Bytes-Used").value_or(""));
}

std::vector<NRCloudFilesObject> NRCloudFilesObjectRequest::objects() {
  // Held through the parse, so two threads asking at once cannot both fill the cache.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // The first call fixes the result, even an empty one, so call this only once the answer has
  // fully arrived.
  if (!objects_) {
    auto delegate = std::make_shared<ListingDelegate>(*this);
    platform::XMLParser parser(responseData());
    parser.setDelegate(delegate);
    parser.parse();
    objects_ = std::move(delegate->objects);
  }
  return *objects_;
}

// Suited to the answer of a GET or HEAD of one object. Absent headers leave their fields empty or
// 0, and each call builds a new record.
NRCloudFilesObject NRCloudFilesObjectRequest::object() const {
  NRCloudFilesObject o;
  // The name is the path after the container's segment (and its "/").
  if (auto u = url()) {
    // Both paths are decoded because the container name is kept unescaped. If the request's path
    // cannot be decoded, it is used as it is.
    std::string path =
        platform::removingPercentEscapes(u->percentEncodedPath()).value_or(std::string(u->percentEncodedPath()));
    std::string container = containerName();
    std::string storagePath;
    if (auto storage = platform::URL::parse(storageURL())) {
      storagePath = platform::removingPercentEscapes(storage->percentEncodedPath()).value_or("");
    }
    // With the storage path "/v1/acct" and the container "kart" the segment is "/v1/acct/kart/",
    // so the path "/v1/acct/kart/2024/a.png" yields the name "2024/a.png".
    std::string segment = storagePath + "/" + container + "/";
    if (path.compare(0, segment.size(), segment) == 0) {
      o.name = path.substr(segment.size());
    } else if (size_t at = path.find("/" + container + "/"); at != std::string::npos) {
      // Reached when the current storage URL does not match the request's path. The first "/kart/"
      // then marks the cut, and the 2 counts its two slashes. A path with no such segment leaves
      // the name empty.
      o.name = path.substr(at + container.size() + 2);
    }
  }
  auto headers = responseHeaders();
  o.hash = responseHeader("ETag").value_or("");
  // Taken from the header and not from the body's size, so a HEAD answer still reports how large
  // the object is.
  o.bytes = nr_cloudfiles::leadingCount(responseHeader("Content-Length").value_or(""));
  o.contentType = responseHeader("Content-Type").value_or("");
  if (auto modified = responseHeader("Last-Modified")) o.lastModified = platform::parseHTTPDate(*modified);
  for (const auto& [name, value] : headers) {
    // The size test also skips a header that is nothing but the prefix, which would give an empty
    // key. The prefix is compared without regard to case, but the rest of the name keeps the case
    // it arrived in.
    if (name.size() <= kMetadataPrefix.size() ||
        !platform::HTTPHeaderFields::namesEqual(std::string_view(name).substr(0, kMetadataPrefix.size()),
                                                kMetadataPrefix))
      continue;
    if (const std::string* text = value.asString()) o.metadata[name.substr(kMetadataPrefix.size())] = *text;
  }
  o.data = responseData();
  return o;
}
