#pragma once
// The shared frame of the cloud-files requests: one class-wide
// authentication gives a token and two service URLs (storage, and the
// content-delivery management side); every request made afterwards carries
// the token ("X-Auth-Token") and is addressed under one of those URLs.
//
//   NRCloudFilesRequest::setUsername("tindeklubben");
//   NRCloudFilesRequest::setApiKey("...");
//   if (auto error = NRCloudFilesRequest::authenticate()) ...;     // blocks
//   auto listing = NRCloudFilesObjectRequest::listRequestWithContainer("kart");
//   listing->startSynchronous();
//   for (const auto& object : listing->objects()) ...
//
// Container names, object paths (their "/" kept) and listing markers are
// percent-escaped where they go into a URL. The family reads no answer as an
// error of its own: callers read the status and the request's error. Header
// names are read without regard to case.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/NRHTTPRequest.h"
#include "platform/core/Value.h"

/// A container of the account's listing.
struct NRCloudFilesContainer {
  std::string name;
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool cdnEnabled = false;
  uint64_t ttl = 0;
  std::string cdnURL;
  bool logRetention = false;
  std::string referrerACL;
  std::string useragentACL;

  static NRCloudFilesContainer container() { return {}; }
};

/// An object of a container's listing, or of a single-object answer.
struct NRCloudFilesObject {
  std::string name;
  std::string hash;  ///< the "ETag" of a single-object answer
  uint64_t bytes = 0;
  std::string contentType;
  std::optional<platform::Date> lastModified;
  platform::Data data;
  std::map<std::string, std::string> metadata;

  static NRCloudFilesObject object() { return {}; }
};

class NRCloudFilesRequest : public NRHTTPRequest {
 public:
  explicit NRCloudFilesRequest(std::optional<platform::URL> url);
  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;

  // --- Authentication (class-wide, under one recursive lock) ----------------

  /// A GET of the authentication endpoint ("https://.../v1.0") with
  /// "X-Auth-User" and "X-Auth-Key".
  [[nodiscard]] static NRHTTPRequestPtr authenticationRequest();
  /// Runs the authentication request on the calling thread; on success keeps
  /// the answer's "X-Auth-Token", "X-Storage-Url" and "X-CDN-Management-Url".
  /// Answers the request's error (nothing on success; a failure changes nothing).
  static platform::ErrorPtr authenticate();
  static std::string authToken();
  static std::string storageURL();
  static std::string cdnManagementURL();
  static std::string username();
  static void setUsername(std::string username);
  static std::string apiKey();
  static void setApiKey(std::string apiKey);

  /// A listing's date ("yyyy-MM-dd'T'H:mm:ss.SSSSSS", en_US_POSIX, the system's time zone).
  std::optional<platform::Date> dateFromString(std::string_view text) const;

 protected:
  /// The URL (nothing when it is not an absolute URL), the method and the token.
  void prepare(const std::string& method, const std::string& url);
  /// The answer's header of that name (any case).
  std::optional<std::string> responseHeader(std::string_view name) const;
};
