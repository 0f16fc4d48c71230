/*
 * Holds one process-wide session of credentials, token and service URLs, and uses it to address
 * and sign cloud-files requests. The user name and key must be set before authenticate(), which
 * sends them and stores the token and URLs from the answer. From then on prepare() gives each new
 * request the token of that moment; requests prepared earlier keep what they had. Access to the
 * session goes through its one lock.
 */
#include "http/CloudFiles/NRCloudFilesRequest.h"

#include <mutex>

#include "http/internal/NRResponseHeaders.h"
#include "http/internal/NRStoreEndpoints.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/text/DateFormatter.h"

namespace {

// The lock is recursive because authenticate() holds it while calling authenticationRequest(),
// which takes it again.
struct Session {
  std::recursive_mutex lock;  // the credentials and the authentication
  std::string username;
  std::string apiKey;
  std::string authToken;
  std::string storageURL;
  std::string cdnManagementURL;
  std::optional<std::string> authenticationURL;  // tests: a loopback server
};

// Initialization of a local static is thread-safe in C++, so the first callers may come from
// different threads.
Session& session() {
  static platform::NeverDestroyed<Session> instance;
  return *instance;
}

constexpr std::string_view kDefaultAuthenticationURL = "https://auth.cloudfiles.example.com/v1.0";

}  // namespace

namespace nr_internal {
void setCloudFilesAuthenticationURLOverride(std::optional<std::string> url) {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  session().authenticationURL = std::move(url);
}
}  // namespace nr_internal

NRCloudFilesRequest::NRCloudFilesRequest(std::optional<platform::URL> url) : NRHTTPRequest(std::move(url)) {}

// Keeps a request created through the base class in this family; only the URL is handed over.
NRHTTPRequestPtr NRCloudFilesRequest::makeRequest(std::optional<platform::URL> url) const {
  return std::make_shared<NRCloudFilesRequest>(std::move(url));
}

// ---------------------------------------------------------------------------
// Authentication

NRHTTPRequestPtr NRCloudFilesRequest::authenticationRequest() {
  auto& s = session();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // The override, when set, takes the place of the default endpoint.
  auto request = NRHTTPRequest::requestWithURL(
      platform::URL::parse(s.authenticationURL.value_or(std::string(kDefaultAuthenticationURL))));
  request->addRequestHeader("X-Auth-User", s.username);
  request->addRequestHeader("X-Auth-Key", s.apiKey);
  return request;
}

platform::ErrorPtr NRCloudFilesRequest::authenticate() {
  auto& s = session();
  // Held for the whole exchange, so other threads asking for the token or a URL wait until it ends
  // and never see a mix of old and new values.
  std::lock_guard<std::recursive_mutex> g(s.lock);
  auto request = authenticationRequest();
  request->startSynchronous();
  // Returning before any assignment keeps the earlier token and URLs in place after a failure.
  if (auto error = request->error()) return error;
  auto headers = request->responseHeaders();
  // A header missing from the answer is stored as an empty string, replacing the earlier value.
  auto header = [&](std::string_view name) { return nr_internal::headerValue(headers, name).value_or(""); };
  s.authToken = header("X-Auth-Token");
  s.storageURL = header("X-Storage-Url");
  s.cdnManagementURL =
      nr_internal::headerValue(headers, "X-CDN-Management-Url").value_or(header("X-Cdn-Management-Url"));
  return nullptr;
}

std::string NRCloudFilesRequest::authToken() {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  return session().authToken;
}
std::string NRCloudFilesRequest::storageURL() {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  return session().storageURL;
}
std::string NRCloudFilesRequest::cdnManagementURL() {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  return session().cdnManagementURL;
}
std::string NRCloudFilesRequest::username() {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  return session().username;
}
void NRCloudFilesRequest::setUsername(std::string username) {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  session().username = std::move(username);
}
std::string NRCloudFilesRequest::apiKey() {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  return session().apiKey;
}
void NRCloudFilesRequest::setApiKey(std::string apiKey) {
  std::lock_guard<std::recursive_mutex> g(session().lock);
  session().apiKey = std::move(apiKey);
}

// ---------------------------------------------------------------------------
// For the kinds

std::optional<platform::Date> NRCloudFilesRequest::dateFromString(std::string_view text) const {
  // Built once per thread, which saves making a formatter for each record of a listing and shares
  // none between threads.
  thread_local const platform::DateFormatter formatter("yyyy-MM-dd'T'H:mm:ss.SSSSSS", "en_US_POSIX", "");
  return formatter.date(text);
}

void NRCloudFilesRequest::prepare(const std::string& method, const std::string& url) {
  // Before authentication the service URLs are empty: such a request has no
  // URL (and fails with code 5), not a relative one.
  auto parsed = platform::URL::parse(url);
  // Text such as "/kart" can parse as a relative URL, so scheme and host are both required.
  if (parsed && (parsed->scheme().empty() || parsed->host().empty())) parsed.reset();
  setURL(parsed);
  setRequestMethod(method);
  // Before authentication there is no token to send.
  if (auto token = authToken(); !token.empty()) addRequestHeader("X-Auth-Token", token);
}

std::optional<std::string> NRCloudFilesRequest::responseHeader(std::string_view name) const {
  return nr_internal::headerValue(responseHeaders(), name);
}
