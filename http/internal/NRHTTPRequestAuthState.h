#pragma once
// The request's state for redirects, credentials and proxy scripts, and the
// class-wide session stores with their locks. For the request's own sources only.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/NRHTTPRequest.h"
#include "platform/core/UniqueFd.h"
#include "platform/runtime/RunLoop.h"

namespace nr_internal {

/// Scheme (lower case), host (lower case) and port (the scheme's default when
/// the URL names none): what a login and a cookie header belong to.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  friend bool operator==(const Origin&, const Origin&) = default;
};
Origin originOf(const platform::URL& url);

/// The session credential stores and the locks of credentials.
struct AuthShared {
  std::recursive_mutex credentialLock;  // the two session stores
  std::recursive_mutex promptLock;      // one request at a time looks up or asks for a login
  std::vector<NRSessionCredentials> sessionCredentials;
  std::vector<NRSessionCredentials> sessionProxyCredentials;
};
AuthShared& authShared();

}  // namespace nr_internal

struct NRHTTPRequest::AuthState {
  platform::HTTPAuthenticationPtr requestAuthentication;
  platform::HTTPAuthenticationPtr proxyAuthentication;
  NRCredentials requestCredentials;
  NRCredentials proxyCredentials;

  /// Where the request's own server login belongs: set when the request
  /// first leaves its origin, and by a login supplied for a challenge.
  std::optional<nr_internal::Origin> ownCredentialsOrigin;
  /// Logins re-applied in a row without a new one (a server that keeps
  /// calling its nonce stale).
  int reapplications = 0;
  /// The request waits for redirectToURL (confirmation) or for a login.
  bool awaitingRedirectConfirmation = false;
  bool awaitingCredentials = false;
  /// The method was kept by a redirect: the cookie header is made again for the new URL.
  bool rebuildCookieHeader = false;

  // The proxy script.
  NRHTTPRequestPtr PACFileRequest;
  std::shared_ptr<NRHTTPRequestDelegate> PACFileListener;  // forwards the script request's end
  platform::UniqueFd PACFile;
  platform::FdSourcePtr PACFileSource;
  platform::TimerPtr PACReadTimer;
  std::optional<std::vector<uint8_t>> PACFileData;
  bool raisedQueueLimit = false;
};
