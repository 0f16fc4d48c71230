#pragma once
// The shared frame of the object-store requests: the keys (the request's own,
// else the process-wide shared ones), the "Date" header, the signature
// ("Authorization: AWS <access key>:<Base64 of HMAC-SHA1 over the canonical
// string>"), the URL in virtual-host form (the bucket is the first label of
// the store's host) and the store's XML error answers.
//
//   NRS3Request::setSharedAccessKey("AKEXAMPLE");
//   NRS3Request::setSharedSecretAccessKey("...");
//   auto listing = NRS3BucketRequest::requestWithBucket("hytter");
//   listing->setPrefix("2025/");
//   listing->startSynchronous();
//   for (const auto& object : listing->objects()) ...
//
// A kind builds its URL the first time it is needed (at start, or when the
// headers are built); a bucket name that cannot be the first label of a host
// name leaves the request without a URL, which fails it with code 5. An
// answer of exactly "application/xml" is read: "Message" fails the request
// with code 2 and the message, "Code" "RequestTimeout" tries once more on a
// new connection, and XML that cannot be read fails it with code 1.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/NRHTTPRequest.h"
#include "platform/core/Value.h"
#include "platform/text/DateFormatter.h"

namespace platform {
class XMLParser;
}

class NRS3Request : public NRHTTPRequest {
 public:
  /// A request for the URL (none: the kind builds it), with a persistent-connection
  /// time-out of 20 seconds and the scheme "http".
  explicit NRS3Request(std::optional<platform::URL> url);

  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;
  /// The request's copy with the keys, the scheme and the access policy.
  NRHTTPRequestPtr copy() const override;
  /// The request's HEAD request, with the keys.
  NRHTTPRequestPtr HEADRequest() const override;

  // --- Class operations -----------------------------------------------------

  /// The host name of the store's default endpoint.
  static std::string S3Host();
  /// Keys for every request whose own key is not set when its headers are built.
  static std::optional<std::string> sharedAccessKey();
  static void setSharedAccessKey(std::optional<std::string> key);
  static std::optional<std::string> sharedSecretAccessKey();
  static void setSharedSecretAccessKey(std::optional<std::string> key);
  /// This thread's formatters: "EEE, d MMM yyyy HH:mm:ss Z" and
  /// "yyyy-MM-dd'T'HH:mm:ss'.000Z'", en_US_POSIX, UTC.
  static const platform::DateFormatter& S3RequestDateFormatter();
  static const platform::DateFormatter& S3ResponseDateFormatter();
  /// HMAC-SHA1 over the UTF-8 bytes of the text with those of the key (20 bytes).
  static platform::Data HMACSHA1withKey(std::string_view key, std::string_view string);
  /// The key as a URL path: "/" for none; escaped as UTF-8 with "/" kept, and
  /// a "/" in front when it has none.
  static std::string stringByURLEncodingForS3Path(const std::optional<std::string>& key);
  /// A bucket name that can be the first labels of a host name: letters,
  /// digits and hyphens, in labels of 1 to 63 separated by single dots.
  static bool isValidBucketName(std::string_view bucket);

  // --- Properties -------------------------------------------------------------

  std::optional<std::string> accessKey() const;
  void setAccessKey(std::optional<std::string> key);
  std::optional<std::string> secretAccessKey() const;
  void setSecretAccessKey(std::optional<std::string> key);
  std::string requestScheme() const;
  void setRequestScheme(std::string scheme);
  /// The "Date" header's text (set when the headers are built, unless set before).
  std::optional<std::string> dateString() const;
  void setDateString(std::optional<std::string> date);
  /// Sets dateString() from the date.
  void setDate(platform::Date date);
  /// The "x-amz-acl" header's value.
  std::optional<std::string> accessPolicy() const;
  void setAccessPolicy(std::optional<std::string> policy);

  // --- Signing ------------------------------------------------------------------

  /// The "x-amz-" headers: here "x-amz-acl" with the access policy when set.
  virtual std::map<std::string, std::string> S3Headers() const;
  /// "/" here; each kind names its bucket and key.
  virtual std::string canonicalizedResource() const;
  /// "<method>\n\n\n<date>\n<headers><resource>" (no content hash, no content type).
  virtual std::string stringToSignForHeaders(const std::string& canonicalHeaders, const std::string& resource);
  /// Builds the URL; nothing here.
  virtual void buildURL();

 protected:
  void main() override;
  void buildRequestHeaders() override;
  void requestFinished() override;
  void markAsFinished() override;
  void copyS3PropertiesTo(NRS3Request& copy) const;

  /// Reads the body with the XML reader (an empty body is skipped).
  void parseResponseXML();
  /// An element starts: the text so far is dropped and its name pushed.
  virtual void parserDidStartElement(const std::string& elementName);
  /// An element ends (its name is still on the stack): the kind handles its
  /// own elements and answers true; others go to the shared handling.
  virtual bool parserDidEndKindElement(const std::string& elementName);
  /// The text of the element that just ended.
  const std::string& currentXMLElementContent() const { return currentXMLElementContent_; }
  /// The names of the open elements, outermost first.
  const std::vector<std::string>& currentXMLElementStack() const { return currentXMLElementStack_; }

 private:
  class XMLDelegate;
  void parserDidEndElement(const std::string& elementName);

  std::optional<std::string> accessKey_;
  std::optional<std::string> secretAccessKey_;
  std::string requestScheme_ = "http";
  std::optional<std::string> dateString_;
  std::optional<std::string> accessPolicy_;
  std::string currentXMLElementContent_;
  std::vector<std::string> currentXMLElementStack_;
  platform::XMLParser* parser_ = nullptr;  // while one reads the answer
  bool retriedOnNewConnection_ = false;    // the answer asked for another try, which runs now
};
