#pragma once
// Logins kept for the servers and proxies that ask for them: a credential
// (user, password, persistence) per user name, and one default credential,
// for each protection space (host, port, protocol or proxy type, realm,
// authentication method).
//
//   URLProtectionSpace space("example.no", 443, kURLProtectionSpaceHTTPS, "Hut", kURLAuthenticationMethodDefault);
//   auto& store = URLCredentialStorage::sharedCredentialStorage();
//   store.setDefaultCredential(URLCredential("walker", "secret", URLCredentialPersistence::Permanent), space);
//   auto login = store.defaultCredential(space);
//
// Persistence: None is never stored; ForSession lives as long as the process;
// Permanent is also written to a file readable by the user alone (mode 0600),
// atomically, under Library. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace platform {

enum class URLCredentialPersistence { None = 0, ForSession = 1, Permanent = 2 };

class URLCredential {
 public:
  URLCredential() = default;
  URLCredential(std::string user, std::string password, URLCredentialPersistence persistence)
      : user_(std::move(user)), password_(std::move(password)), persistence_(persistence) {}

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  URLCredentialPersistence persistence() const { return persistence_; }

  friend bool operator==(const URLCredential&, const URLCredential&) = default;

 private:
  std::string user_;
  std::string password_;
  URLCredentialPersistence persistence_ = URLCredentialPersistence::None;
};

/// Protocols and proxy types of a protection space.
inline constexpr std::string_view kURLProtectionSpaceHTTP = "http";
inline constexpr std::string_view kURLProtectionSpaceHTTPS = "https";
inline constexpr std::string_view kURLProtectionSpaceHTTPProxy = "http";
inline constexpr std::string_view kURLProtectionSpaceHTTPSProxy = "https";
inline constexpr std::string_view kURLProtectionSpaceSOCKSProxy = "SOCKS";

/// Authentication methods.
inline constexpr std::string_view kURLAuthenticationMethodDefault = "NSURLAuthenticationMethodDefault";
inline constexpr std::string_view kURLAuthenticationMethodHTTPBasic = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr std::string_view kURLAuthenticationMethodHTTPDigest = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr std::string_view kURLAuthenticationMethodNTLM = "NSURLAuthenticationMethodNTLM";

class URLProtectionSpace {
 public:
  /// A server's space: `protocol` is the URL scheme ("http", "https").
  URLProtectionSpace(std::string host, int port, std::string_view protocol, std::string realm,
                     std::string_view authenticationMethod = kURLAuthenticationMethodDefault);
  /// A proxy's space: `proxyType` is kURLProtectionSpaceHTTPProxy and the like.
  static URLProtectionSpace proxy(std::string host, int port, std::string_view proxyType, std::string realm,
                                  std::string_view authenticationMethod = kURLAuthenticationMethodDefault);

  /// Lower case.
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  /// The protocol; empty for a proxy.
  const std::string& protocol() const { return isProxy_ ? empty_ : protocol_; }
  /// The proxy type; empty for a server.
  const std::string& proxyType() const { return isProxy_ ? protocol_ : empty_; }
  const std::string& realm() const { return realm_; }
  const std::string& authenticationMethod() const { return method_; }
  bool isProxy() const { return isProxy_; }
  /// Whether the password goes over the wire unencrypted (Basic or the default
  /// method, outside https).
  bool receivesCredentialSecurely() const;

  friend bool operator==(const URLProtectionSpace& a, const URLProtectionSpace& b) { return a.key() == b.key(); }
  friend bool operator<(const URLProtectionSpace& a, const URLProtectionSpace& b) { return a.key() < b.key(); }

 private:
  URLProtectionSpace() = default;
  std::tuple<bool, std::string, int, std::string, std::string, std::string> key() const {
    return {isProxy_, host_, port_, protocol_, realm_, method_};
  }
  std::string host_;
  int port_ = 0;
  std::string protocol_;
  std::string realm_;
  std::string method_;
  bool isProxy_ = false;
  std::string empty_;
};

class URLCredentialStorage {
 public:
  /// Where the shared storage keeps permanent credentials, under Library.
  static constexpr std::string_view kFileName = "Credentials.plist";

  /// The process's storage, its file in the current home's Library (a new
  /// home gives a storage read from that home).
  static URLCredentialStorage& sharedCredentialStorage();
  /// A storage keeping permanent credentials in `path` (empty: in memory only).
  explicit URLCredentialStorage(std::string path);
  URLCredentialStorage(const URLCredentialStorage&) = delete;
  URLCredentialStorage& operator=(const URLCredentialStorage&) = delete;

  /// The credentials of the space, by user name.
  std::map<std::string, URLCredential> credentials(const URLProtectionSpace& space) const;
  /// Every space that has credentials.
  std::vector<URLProtectionSpace> allSpaces() const;

  /// Stores the credential for its user (one with persistence None is not stored).
  void setCredential(const URLCredential& credential, const URLProtectionSpace& space);
  /// Removes the credential of that user; the default goes with it when it is that user's.
  void removeCredential(const URLCredential& credential, const URLProtectionSpace& space);

  std::optional<URLCredential> defaultCredential(const URLProtectionSpace& space) const;
  /// Stores the credential and makes it the space's default.
  void setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space);

  const std::string& path() const { return path_; }

 private:
  struct SharedTag {};
  explicit URLCredentialStorage(SharedTag);
  struct Entry {
    std::map<std::string, URLCredential> byUser;
    std::optional<std::string> defaultUser;
  };
  void followHomeLocked();
  void loadLocked();
  void saveLocked() const;
  URLCredentialStorage& mutableSelf() const { return const_cast<URLCredentialStorage&>(*this); }

  mutable std::mutex mutex_;
  std::string path_;
  bool followsHome_ = false;
  bool loaded_ = false;
  std::map<URLProtectionSpace, Entry> spaces_;
};

}  // namespace platform
