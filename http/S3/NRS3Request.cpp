/*
 * Signs object-store requests and reads the store's XML answers. main() and buildRequestHeaders()
 * have the kind build a URL if there is none; the latter then settles keys and date, adds the
 * "x-amz-" headers and signs the text that the kind's virtual methods supply. On an XML answer
 * requestFinished() runs a parser whose events reach the request through XMLDelegate, and an
 * ending element goes first to the kind's hook, then to the shared error handling.
 * retriedOnNewConnection_ links the parse with requestFinished() and markAsFinished(), which hold
 * back while another try runs.
 */
#include "http/S3/NRS3Request.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "http/internal/NRErrors.h"
#include "http/internal/NRResponseHeaders.h"
#include "http/internal/NRStoreEndpoints.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Digest.h"
#include "platform/formats/XMLParser.h"
#include "platform/text/URL.h"
#include "platform/text/Unicode.h"

namespace {

// Process-wide settings with a mutex of their own, apart from the requests' cancelledLock_.
// Requests take this lock while holding their own, so code holding it must not call into a
// request.
struct SharedKeys {
  std::mutex lock;
  std::optional<std::string> accessKey;
  std::optional<std::string> secretAccessKey;
  std::optional<std::string> hostOverride;
};

SharedKeys& shared() {
  // Created on the first call; C++ makes the initialisation of a local static safe against several
  // threads arriving at once.
  static platform::NeverDestroyed<SharedKeys> keys;
  return *keys;
}

// Characters legal in a URL path that a key escapes all the same ("/" stays).
constexpr std::string_view kKeyReserved = ":?#[]@!$ &'()*+,;=\"<>%{}|\\^~`";

}  // namespace

namespace nr_internal {
// None brings back the default host. A request that already has its URL keeps the old host, since
// the URL is built only when there is none.
void setS3HostOverride(std::optional<std::string> host) {
  std::lock_guard<std::mutex> g(shared().lock);
  shared().hostOverride = std::move(host);
}
}  // namespace nr_internal

// Hands the XML reader's events to the request (the reader holds its
// delegate weakly; this one lives for one parse).
class NRS3Request::XMLDelegate final : public platform::XMLParserDelegate {
 public:
  // Keeps a plain reference, so the request must outlive the delegate; parseResponseXML() ensures
  // this by holding the delegate in a local variable.
  explicit XMLDelegate(NRS3Request& request) : request_(request) {}
  void parserDidStartElement(platform::XMLParser&, const std::string& name, const std::string&, const std::string&,
                             const platform::Dictionary&) override {
    request_.parserDidStartElement(name);
  }
  void parserDidEndElement(platform::XMLParser&, const std::string& name, const std::string&,
                           const std::string&) override {
    request_.parserDidEndElement(name);
  }
  void parserFoundCharacters(platform::XMLParser&, std::string_view characters) override {
    // Appends rather than assigns, so text that arrives in several pieces adds up to the whole.
    request_.currentXMLElementContent_.append(characters);
  }

 private:
  NRS3Request& request_;
};

NRS3Request::NRS3Request(std::optional<platform::URL> url) : NRHTTPRequest(std::move(url)) {
  setPersistentConnectionTimeoutSeconds(20);
}

NRHTTPRequestPtr NRS3Request::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRS3Request>(std::move(url));
}

// The date is left out, so a copy is dated when its own headers are built. The locks are released
// on return, before a kind's copy() takes them again for its own fields.
void NRS3Request::copyS3PropertiesTo(NRS3Request& c) const {
  std::scoped_lock lock(cancelledLock_, c.cancelledLock_);
  c.accessKey_ = accessKey_;
  c.secretAccessKey_ = secretAccessKey_;
  c.requestScheme_ = requestScheme_;
  c.accessPolicy_ = accessPolicy_;
}

NRHTTPRequestPtr NRS3Request::copy() const {
  auto c = NRHTTPRequest::copy();
  // The inherited copy comes back as the base pointer type; one that is not an NRS3Request is
  // returned without the keys.
  if (auto* s3 = dynamic_cast<NRS3Request*>(c.get())) copyS3PropertiesTo(*s3);
  return c;
}

NRHTTPRequestPtr NRS3Request::HEADRequest() const {
  auto h = NRHTTPRequest::HEADRequest();
  if (auto* s3 = dynamic_cast<NRS3Request*>(h.get())) {
    std::scoped_lock lock(cancelledLock_, s3->cancelledLock_);
    s3->accessKey_ = accessKey_;
    s3->secretAccessKey_ = secretAccessKey_;
  }
  return h;
}

// ---------------------------------------------------------------------------
// Class operations

std::string NRS3Request::S3Host() {
  std::lock_guard<std::mutex> g(shared().lock);
  return shared().hostOverride.value_or("objectstore.example.com");
}

std::optional<std::string> NRS3Request::sharedAccessKey() {
  std::lock_guard<std::mutex> g(shared().lock);
  return shared().accessKey;
}
void NRS3Request::setSharedAccessKey(std::optional<std::string> key) {
  std::lock_guard<std::mutex> g(shared().lock);
  shared().accessKey = std::move(key);
}
std::optional<std::string> NRS3Request::sharedSecretAccessKey() {
  std::lock_guard<std::mutex> g(shared().lock);
  return shared().secretAccessKey;
}
void NRS3Request::setSharedSecretAccessKey(std::optional<std::string> key) {
  std::lock_guard<std::mutex> g(shared().lock);
  shared().secretAccessKey = std::move(key);
}

// One formatter for each thread, so no lock is needed, but the reference must not be handed to
// another thread or kept after this one ends.
const platform::DateFormatter& NRS3Request::S3RequestDateFormatter() {
  thread_local const platform::DateFormatter formatter("EEE, d MMM yyyy HH:mm:ss Z", "en_US_POSIX", "UTC");
  return formatter;
}

const platform::DateFormatter& NRS3Request::S3ResponseDateFormatter() {
  // ".000Z" is quoted in the pattern and so stands for literal text, not for a fraction to be
  // read.
  thread_local const platform::DateFormatter formatter("yyyy-MM-dd'T'HH:mm:ss'.000Z'", "en_US_POSIX", "UTC");
  return formatter;
}

platform::Data NRS3Request::HMACSHA1withKey(std::string_view key, std::string_view string) {
  return platform::hmacSHA1(key, string);
}

// Shared by the URL, the signed resource and the copy source, so a change here alters all three
// together. "a b.txt" gives "/a%20b.txt", "/x" stays "/x", and an empty key gives "/". The
// reserved list is passed along because characters such as "?" and "#" would otherwise end the
// path.
std::string NRS3Request::stringByURLEncodingForS3Path(const std::optional<std::string>& key) {
  if (!key) return "/";
  std::string path = platform::addingPercentEscapes(*key, kKeyReserved);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// Counts the length of the current label and starts again at each dot. "my.bucket" counts 2, then
// 6, and passes. "a..b" and ".a" fail because a dot meets a count of 0, and "a." fails at the
// final test. The 255 limit includes the dots. Characters such as "/", "@" and ":" are refused
// because they would change the host when buildURL() puts the name in front of it.
bool NRS3Request::isValidBucketName(std::string_view bucket) {
  if (bucket.empty() || bucket.size() > 255) return false;
  size_t labelLength = 0;
  for (char c : bucket) {
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
      continue;
    }
    bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // The count grows only for an allowed character, so the 64th one in a label is the first to
    // fail.
    if (!ldh || ++labelLength > 63) return false;
  }
  return labelLength > 0;
}

// ---------------------------------------------------------------------------
// Properties

std::optional<std::string> NRS3Request::accessKey() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return accessKey_;
}
void NRS3Request::setAccessKey(std::optional<std::string> key) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  accessKey_ = std::move(key);
}
std::optional<std::string> NRS3Request::secretAccessKey() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return secretAccessKey_;
}
void NRS3Request::setSecretAccessKey(std::optional<std::string> key) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  secretAccessKey_ = std::move(key);
}
std::string NRS3Request::requestScheme() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return requestScheme_;
}
void NRS3Request::setRequestScheme(std::string scheme) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  requestScheme_ = std::move(scheme);
}
std::optional<std::string> NRS3Request::dateString() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return dateString_;
}
void NRS3Request::setDateString(std::optional<std::string> date) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  dateString_ = std::move(date);
}
void NRS3Request::setDate(platform::Date date) { setDateString(S3RequestDateFormatter().string(date)); }
std::optional<std::string> NRS3Request::accessPolicy() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return accessPolicy_;
}
void NRS3Request::setAccessPolicy(std::optional<std::string> policy) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  accessPolicy_ = std::move(policy);
}

// ---------------------------------------------------------------------------
// Signing

std::map<std::string, std::string> NRS3Request::S3Headers() const {
  // Kinds start from this map and add their own entries. Its keys are ordered by case, which is
  // why buildRequestHeaders() sorts again by lower-cased name.
  std::map<std::string, std::string> headers;
  if (auto policy = accessPolicy()) headers["x-amz-acl"] = *policy;
  return headers;
}

std::string NRS3Request::canonicalizedResource() const { return "/"; }

// canonicalHeaders is empty or ends with a line break, so the resource starts on its own line
// without a separator here.
std::string NRS3Request::stringToSignForHeaders(const std::string& canonicalHeaders, const std::string& resource) {
  return requestMethod() + "\n\n\n" + dateString().value_or("") + "\n" + canonicalHeaders + resource;
}

void NRS3Request::buildURL() {}

// An explicit URL is kept; only a missing one is built. If the kind cannot build one, the base
// class still runs and deals with the missing URL.
void NRS3Request::main() {
  if (!url()) buildURL();
  NRHTTPRequest::main();
}

// The order matters: the date and keys must be settled before signing, and the kind's signing step
// may add a header itself. The lock is held throughout, so no setter on another thread can change
// a value between signing and sending it in a header.
void NRS3Request::buildRequestHeaders() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!url()) buildURL();
  NRHTTPRequest::buildRequestHeaders();

  // A shared key is stored in the request, so later changes to the shared ones do not affect it.
  // Likewise a date set by the caller or by an earlier build is kept.
  if (!accessKey_) accessKey_ = sharedAccessKey();
  if (!secretAccessKey_) secretAccessKey_ = sharedSecretAccessKey();
  if (!dateString_) setDate(clock()->date());
  addRequestHeader("Date", *dateString_);

  // The "x-amz-" headers in the order of their lower-cased names.
  std::vector<std::pair<std::string, std::pair<std::string, std::string>>> amz;
  for (auto& [name, value] : S3Headers()) amz.push_back({platform::asciiLowercase(name), {name, value}});
  // Gives for example "x-amz-acl" before "x-amz-copy-source" before "x-amz-storage-class". The
  // signed text uses the lower-cased name, while the header is sent with the name as the kind
  // wrote it.
  std::stable_sort(amz.begin(), amz.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonicalHeaders;
  for (const auto& [lower, header] : amz) {
    canonicalHeaders += lower + ":" + header.second + "\n";
    addRequestHeader(header.first, header.second);
  }

  std::string toSign = stringToSignForHeaders(canonicalHeaders, canonicalizedResource());
  // The HMAC's 20 bytes become 28 Base64 characters.
  std::string signature = platform::base64Encode(HMACSHA1withKey(secretAccessKey_.value_or(""), toSign));
  addRequestHeader("Authorization", "AWS " + accessKey_.value_or("") + ":" + signature);
}

// ---------------------------------------------------------------------------
// Answers

void NRS3Request::requestFinished() {
  // Held during the parse as well, which is why the parser hooks write their fields without
  // locking. It is recursive, so methods called from there may lock again.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  auto type = nr_internal::headerValue(responseHeaders(), "Content-Type");
  // The comparison is exact: a type with a parameter, such as "application/xml; charset=utf-8", is
  // not parsed. A failure found while parsing ends this method before the base class can report
  // success.
  if (type == "application/xml") parseResponseXML();
  if (error()) return;
  // The store asked for another try, which runs now: this answer says nothing.
  if (retriedOnNewConnection_) return;
  NRHTTPRequest::requestFinished();
}

// The exchange clears the flag whatever the outcome, so it holds back just one call and the
// retry's own end goes through. If the request is already complete by then, it is finished here
// after all.
void NRS3Request::markAsFinished() {
  // A try started from the answer runs on: the request is not finished.
  bool retrying = std::exchange(retriedOnNewConnection_, false) && !complete();
  if (!retrying) NRHTTPRequest::markAsFinished();
}

void NRS3Request::parseResponseXML() {
  platform::Data body = responseData();
  if (body.empty()) return;
  // The stack and text are cleared because an aborted parse can leave open elements behind.
  currentXMLElementStack_.clear();
  currentXMLElementContent_.clear();
  platform::XMLParser parser(body);
  auto delegate = std::make_shared<XMLDelegate>(*this);
  parser.setDelegate(delegate);
  // Points at a local variable so that parserDidEndElement() can abort the parse; it must be null
  // again before this method returns.
  parser_ = &parser;
  bool parsed = parser.parse();
  parser_ = nullptr;
  // A parse cut short for a retry is not an error of the document, so it is not reported as one.
  if (!parsed && !retriedOnNewConnection_) {
    failWithError(nr_internal::makeError(1, "Parsing the resposnse failed", parser.parserError()));
  }
}

void NRS3Request::parserDidStartElement(const std::string& elementName) {
  // The text therefore runs from the latest start tag. It is right for an element without
  // children; at the end of a parent it still holds the last child's text.
  currentXMLElementContent_.clear();
  currentXMLElementStack_.push_back(elementName);
}

bool NRS3Request::parserDidEndKindElement(const std::string&) { return false; }

void NRS3Request::parserDidEndElement(const std::string& elementName) {
  // The kind goes first and the name is popped afterwards, because its hook finds the parent one
  // place below the top of the stack.
  bool handled = parserDidEndKindElement(elementName);
  if (!currentXMLElementStack_.empty()) currentXMLElementStack_.pop_back();
  if (handled) return;
  if (elementName == "Message") {
    failWithError(nr_internal::makeError(2, currentXMLElementContent_));
  } else if (elementName == "Code" && currentXMLElementContent_ == "RequestTimeout") {
    // Only a retry that really starts sets the flag and stops the parse, so a "Message" that
    // follows is not read and cannot fail the request. Without a retry the parse goes on, and that
    // "Message" fails the request as usual.
    if (retryUsingNewConnectionOnce()) {
      retriedOnNewConnection_ = true;
      if (parser_) parser_->abortParsing();
    }
  }
}
