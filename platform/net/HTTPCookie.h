#pragma once
// One HTTP cookie after RFC 6265: name, value, the domain and path it is sent
// to, expiry, and its flags. Immutable once made; shared as HTTPCookiePtr.
//
//   auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(response.headerFields(), url);
//   HTTPCookieStorage::sharedHTTPCookieStorage().setCookies(cookies, url, std::nullopt);
//   auto header = HTTPCookie::requestHeaderFieldsWithCookies(storage.cookiesForURL(url));
//
// Reading Set-Cookie follows the RFC's parsing and storage model: a line that
// the RFC ignores (no "=", an empty name, control characters, a Domain that
// does not cover the host (one ending in "." never does) or is a public suffix, Secure from a plain-HTTP
// origin, a broken "__Secure-"/"__Host-" prefix, over 4096 bytes) gives no
// cookie; an attribute it ignores (an unreadable Expires or Max-Age, an
// over-long value) is left out. Max-Age wins over Expires; Expires is read in
// the RFC's date algorithm, which takes the RFC 1123, RFC 850 and asctime
// forms.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/net/HTTPMessage.h"
#include "platform/runtime/Clock.h"
#include "platform/text/URL.h"

namespace platform {

class HTTPCookie;
using HTTPCookiePtr = std::shared_ptr<const HTTPCookie>;

/// Keys of a cookie's properties (create(), properties()).
inline constexpr std::string_view kHTTPCookieName = "Name";
inline constexpr std::string_view kHTTPCookieValue = "Value";
inline constexpr std::string_view kHTTPCookieDomain = "Domain";  ///< ".example.no" for a domain cookie
inline constexpr std::string_view kHTTPCookiePath = "Path";
inline constexpr std::string_view kHTTPCookieExpires = "Expires";     ///< a Date
inline constexpr std::string_view kHTTPCookieMaximumAge = "Max-Age";  ///< seconds, as text or number
inline constexpr std::string_view kHTTPCookieDiscard = "Discard";     ///< "TRUE": a session cookie
inline constexpr std::string_view kHTTPCookieSecure = "Secure";
inline constexpr std::string_view kHTTPCookieHTTPOnly = "HttpOnly";
inline constexpr std::string_view kHTTPCookieSameSite = "SameSite";
inline constexpr std::string_view kHTTPCookieOriginURL = "OriginURL";
inline constexpr std::string_view kHTTPCookieCreated = "Created";  ///< a Date

class HTTPCookie {
 public:
  /// A cookie from its properties. Name, Value and Path are required, and a
  /// Domain or an OriginURL (whose host becomes a host-only domain). Null when
  /// one is missing, or the name, value, domain or path hold characters a
  /// Cookie header cannot carry. Without Expires or Max-Age (or with
  /// Discard "TRUE") it is a session cookie.
  static HTTPCookiePtr create(const Dictionary& properties, Date now = Date::now());

  /// Reads one Set-Cookie value received from `url` at `now`: the cookie, or
  /// null when the RFC has it ignored.
  static HTTPCookiePtr parseSetCookie(std::string_view setCookie, const URL& url, Date now);

  /// The cookies of every Set-Cookie field, one field at a time (as a live
  /// response has them); lines that give no cookie are skipped.
  static std::vector<HTTPCookiePtr> cookiesWithResponseHeaderFields(const HTTPHeaderFields& fields, const URL& url,
                                                                    Date now = Date::now());
  /// The same from header fields whose repeated Set-Cookie values were joined
  /// with commas (stored headers): a comma splits only where a new
  /// "name=value" starts, so the one in an Expires date does not.
  static std::vector<HTTPCookiePtr> cookiesWithResponseHeaderFields(const Dictionary& headerFields, const URL& url,
                                                                    Date now = Date::now());
  /// Splits joined Set-Cookie values as above.
  static std::vector<std::string_view> splitJoinedSetCookie(std::string_view joined);

  /// {"Cookie": "a=1; b=2"} in the given order; empty for no cookies.
  static Dictionary requestHeaderFieldsWithCookies(const std::vector<HTTPCookiePtr>& cookies);
  /// Just the value: "a=1; b=2" (empty for none).
  static std::string cookieHeaderValue(const std::vector<HTTPCookiePtr>& cookies);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  /// The host for a host-only cookie, else the domain with a leading ".".
  std::string domain() const { return hostOnly_ ? domain_ : "." + domain_; }
  /// Lower-case, without a leading ".".
  const std::string& canonicalDomain() const { return domain_; }
  bool isHostOnly() const { return hostOnly_; }
  const std::string& path() const { return path_; }
  /// Nothing for a session cookie.
  const std::optional<Date>& expiresDate() const { return expires_; }
  bool isSessionOnly() const { return !expires_.has_value(); }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return httpOnly_; }
  /// As sent ("Strict", "Lax", "None"); empty when not given.
  const std::string& sameSitePolicy() const { return sameSite_; }
  Date creationDate() const { return created_; }

  bool isExpired(Date now) const { return expires_ && *expires_ <= now; }
  /// Would go with a request to the URL (domain, path and Secure; expiry is not looked at).
  bool matchesURL(const URL& url) const;
  /// Same name, domain and path: the one replaces the other in a store.
  bool isSameCookie(const HTTPCookie& other) const {
    return name_ == other.name_ && domain_ == other.domain_ && path_ == other.path_;
  }

  /// The properties (see the keys above); create() reads them back.
  Dictionary properties() const;

  // --- Rules, for the store and for tests ---------------------------------

  /// RFC 6265 domain-match of a host against a canonical cookie domain.
  static bool domainMatches(std::string_view host, std::string_view domain);
  /// RFC 6265 path-match of a request path against a cookie path.
  static bool pathMatches(std::string_view requestPath, std::string_view cookiePath);
  /// The default path of a request path: up to its last "/", or "/".
  static std::string defaultPath(std::string_view requestPath);
  /// The RFC's cookie date algorithm; nothing for a text it does not read.
  static std::optional<Date> parseCookieDate(std::string_view text);
  /// The host a cookie is judged against: lower case; empty when the URL has none.
  static std::string canonicalHost(const URL& url);
  /// A public suffix ("no", "co.uk", "github.io"), from the system's list.
  static bool isPublicSuffix(std::string_view domain);

  struct Passkey;
  HTTPCookie(const Passkey&) {}

 private:
  friend class HTTPCookieStorage;  // a replacing cookie takes over the creation date of the one it replaces
  std::string name_, value_, domain_, path_, sameSite_;
  std::optional<Date> expires_;
  Date created_;
  bool hostOnly_ = true;
  bool secure_ = false;
  bool httpOnly_ = false;
};

}  // namespace platform
