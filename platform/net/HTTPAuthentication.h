#pragma once
// HTTP authentication: reading the challenges of a 401 or 407 answer, and the
// authentication object made from one, which applies a login to the next
// request (Basic, Digest with MD5, MD5-sess, SHA-256 and SHA-256-sess, and
// NTLM).
//
//   auto auth = HTTPAuthentication::create(*stream->responseHeader());   // from the 401
//   Dictionary login{{kHTTPAuthenticationUsername, "walker"}, {kHTTPAuthenticationPassword, "secret"}};
//   if (auth && auth->isValid() && auth->applyCredentials(message, login, &error)) ... send message again ...
//   // after the next answer:
//   if (!auth->isValid(&error)) ...   // refused: kHTTPStreamErrorDomain, kHTTPAuthenticationBadPassword
//
// The object remembers the messages it was applied to: the HTTP read stream
// that sends such a message tells it the answer. Another 401 (407 for a proxy
// object) means the login was refused, and the object is no longer valid
// (bad password), except for a Digest challenge marked stale=true, which only
// renews the nonce: the object stays valid and the next application uses the
// new nonce. Digest counts its nonce uses (nc) per nonce.
//
// NTLM needs its three messages on one connection. Applying NTLM credentials
// puts the login on the message (no header): the stream hands it to its
// transfer, which runs the whole handshake on one connection, and only the
// final answer reaches the caller.
//
// Through a proxy, https requests authenticate the proxy on the CONNECT that
// opens the tunnel: a proxy Digest answer is then computed for "CONNECT
// host:port", and the stream sends Proxy-Authorization on the CONNECT only.
//
// Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/HTTPMessage.h"

namespace platform {

/// Errors of HTTP authentication as the stream reports them.
inline constexpr std::string_view kHTTPStreamErrorDomain = "kCFStreamErrorDomainHTTP";
enum HTTPStreamErrorCode : long {
  kHTTPAuthenticationTypeUnsupported = -1000,  ///< no challenge of a scheme we know
  kHTTPAuthenticationBadUserName = -1001,      ///< the user name cannot be sent (or is missing)
  kHTTPAuthenticationBadPassword = -1002,      ///< the login was refused (or the password is missing)
};

/// Keys of a credentials dictionary.
inline constexpr std::string_view kHTTPAuthenticationUsername = "kCFHTTPAuthenticationUsername";
inline constexpr std::string_view kHTTPAuthenticationPassword = "kCFHTTPAuthenticationPassword";
inline constexpr std::string_view kHTTPAuthenticationAccountDomain = "kCFHTTPAuthenticationAccountDomain";

/// Scheme names, as method() gives them.
inline constexpr std::string_view kHTTPAuthenticationSchemeBasic = "Basic";
inline constexpr std::string_view kHTTPAuthenticationSchemeDigest = "Digest";
inline constexpr std::string_view kHTTPAuthenticationSchemeNTLM = "NTLM";

/// One challenge of a WWW-Authenticate or Proxy-Authenticate field.
struct AuthenticationChallenge {
  std::string scheme;   ///< as sent
  std::string token68;  ///< the blob after the scheme, when it has one instead of parameters
  std::vector<std::pair<std::string, std::string>> parameters;  ///< names in lower case, values unquoted

  /// The value of the parameter (name in any case), or null.
  const std::string* parameter(std::string_view name) const;
  bool isScheme(std::string_view name) const;

  /// Every challenge in one field value ("Basic realm=\"a\", Digest realm=\"b\", nonce=..."), in
  /// order. A challenge that cannot be read ends the value: those before it are kept.
  static std::vector<AuthenticationChallenge> parse(std::string_view fieldValue);
  /// The challenges of every WWW-Authenticate field (Proxy-Authenticate for a proxy).
  static std::vector<AuthenticationChallenge> fromResponse(const HTTPMessage& response, bool proxy);
};

/// The parts of a Digest answer that are not the challenge's.
struct DigestAnswer {
  std::string method;  ///< "GET", or "CONNECT" for a tunnel
  std::string uri;     ///< the request target as sent
  std::string user;
  std::string password;
  std::string cnonce;
  unsigned nonceCount = 1;
};

/// The Authorization (or Proxy-Authorization) value answering a Digest
/// challenge; nothing, with a kHTTPStreamErrorDomain error, for a challenge
/// that is not a usable Digest one or a user name that cannot be sent.
std::optional<std::string> digestAuthorization(const AuthenticationChallenge& challenge, const DigestAnswer& answer,
                                               ErrorPtr* error = nullptr);

class HTTPAuthentication : public std::enable_shared_from_this<HTTPAuthentication> {
 public:
  /// From a 401 (server) or 407 (proxy) response: the object for its
  /// strongest challenge we know (NTLM, then Digest SHA-256, Digest MD5,
  /// Basic). Null when the response is neither or has no challenge at all; an
  /// object that is not valid (kHTTPAuthenticationTypeUnsupported) when no
  /// challenge is of a scheme we know.
  static std::shared_ptr<HTTPAuthentication> create(const HTTPMessage& response);

  bool isProxy() const { return proxy_; }
  /// "Basic", "Digest" or "NTLM"; the challenge's scheme as sent when unsupported.
  std::string method() const;
  /// The realm; empty for NTLM.
  std::string realm() const;
  bool requiresAccountDomain() const;
  bool requiresUserNameAndPassword() const { return true; }
  /// The scheme authenticates a connection rather than a request (NTLM).
  bool requiresOrderedRequests() const { return requiresAccountDomain(); }

  /// Still usable: false once a login applied with it was refused (or for an
  /// unsupported scheme), with the reason in `error`.
  bool isValid(ErrorPtr* error = nullptr) const;

  /// Puts the login on the request (Authorization or Proxy-Authorization, or
  /// for NTLM the login the stream hands to its transfer). Refuses (false,
  /// with a kHTTPStreamErrorDomain error, the request unchanged) an object
  /// that is not valid, a missing or unsendable user name (bad user name) or
  /// password (bad password).
  bool applyCredentials(HTTPMessage& request, const Dictionary& credentials, ErrorPtr* error = nullptr);

  /// For the stream that sent a request this object was applied to: the
  /// final response header it received.
  void responseReceived(const HTTPMessage& response);

  /// The login for a connection-bound exchange (NTLM), once applied.
  struct ConnectionLogin {
    std::string user;  ///< "DOMAIN\user" when a domain was given
    std::string password;
  };
  std::optional<ConnectionLogin> connectionLogin() const;

  struct Passkey;
  HTTPAuthentication(const Passkey&, bool proxy) : proxy_(proxy) {}

 private:
  enum class Scheme { Unsupported, Basic, Digest, NTLM };
  static ErrorPtr makeError(long code);

  const bool proxy_;
  mutable std::mutex mutex_;
  Scheme scheme_ = Scheme::Unsupported;
  AuthenticationChallenge challenge_;
  ErrorPtr invalid_;
  bool applied_ = false;
  std::string lastNonce_;
  unsigned nonceCount_ = 0;
  std::optional<ConnectionLogin> login_;
};

using HTTPAuthenticationPtr = std::shared_ptr<HTTPAuthentication>;

}  // namespace platform
