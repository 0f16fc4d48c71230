#pragma once
// The cookie jar: cookies by domain, handed out for a request URL in the
// order RFC 6265 gives (longer paths first, then older cookies first: of
// cookies created at one instant, the one stored first), with
// expiry on the store's clock. Persistent cookies are kept in a file, written
// atomically whenever one of them changes; session cookies live as long as the
// store.
//
//   auto& jar = HTTPCookieStorage::sharedHTTPCookieStorage();
//   jar.setCookies(HTTPCookie::cookiesWithResponseHeaderFields(fields, url), url, std::nullopt);
//   std::string header = jar.cookieHeaderForURL(url);     // "a=1; b=2"
//
// A cookie goes in only for a URL it may be set from (its domain covers the
// URL's host and is no public suffix; Secure only from https), in the order
// given. A cookie that replaces a stored one of the same name, domain and path
// keeps that one's creation date and place; one that has already expired
// removes it. At most 180 cookies per domain and 3000 in all; the oldest go first.
//
// Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/net/HTTPCookie.h"
#include "platform/runtime/Clock.h"
#include "platform/text/URL.h"

namespace platform {

class HTTPCookieStorage {
 public:
  /// Where the shared store keeps its persistent cookies, under the Library folder.
  static constexpr std::string_view kFileName = "Cookies/Cookies.plist";
  static constexpr size_t kMaxCookiesPerDomain = 180;
  static constexpr size_t kMaxCookies = 3000;

  /// The process's store, in the current home's Library (a new home gives a
  /// store read from that home).
  static HTTPCookieStorage& sharedHTTPCookieStorage();

  /// A store keeping its persistent cookies in `path` (empty: in memory only).
  explicit HTTPCookieStorage(std::string path, ClockPtr clock = Clock::real());
  HTTPCookieStorage(const HTTPCookieStorage&) = delete;
  HTTPCookieStorage& operator=(const HTTPCookieStorage&) = delete;

  /// Every unexpired cookie.
  std::vector<HTTPCookiePtr> cookies() const;
  /// The unexpired cookies that go with a request to the URL, in sending order.
  std::vector<HTTPCookiePtr> cookiesForURL(const URL& url) const;
  /// Their Cookie header value ("a=1; b=2"); empty when none.
  std::string cookieHeaderForURL(const URL& url) const;

  /// Stores the cookie (replacing the one of the same name, domain and path).
  void setCookie(const HTTPCookiePtr& cookie);
  /// Stores the cookies received from `url`, each only if that URL may set it.
  /// `mainDocumentURL` is accepted for the platform's signature; every
  /// cookie is accepted whatever it names.
  void setCookies(const std::vector<HTTPCookiePtr>& cookies, const URL& url,
                  const std::optional<URL>& mainDocumentURL = std::nullopt);
  /// Removes the stored cookie of the same name, domain and path.
  void deleteCookie(const HTTPCookie& cookie);
  void removeAllCookies();

  const std::string& path() const { return path_; }

 private:
  struct SharedTag {};
  // A stored cookie and when it was stored, which orders cookies of equal
  // creation dates.
  struct Entry {
    HTTPCookiePtr cookie;
    uint64_t order = 0;
  };
  static bool olderThan(const Entry& a, const Entry& b);

  HTTPCookieStorage(SharedTag, ClockPtr clock);
  // The const readers load lazily: they go through this.
  HTTPCookieStorage& mutableSelf() const { return const_cast<HTTPCookieStorage&>(*this); }
  void followHomeLocked();
  void loadLocked();
  void saveLocked() const;
  bool storeLocked(const HTTPCookiePtr& cookie, Date now);
  bool removeLocked(const HTTPCookie& cookie, Entry* removed = nullptr);
  void enforceLimitsLocked(const std::string& domain);

  mutable std::mutex mutex_;
  std::string path_;
  ClockPtr clock_;
  bool followsHome_ = false;
  bool loaded_ = false;
  std::unordered_map<std::string, std::vector<Entry>> byDomain_;
  size_t count_ = 0;
  uint64_t nextOrder_ = 0;
};

}  // namespace platform
