#pragma once
// One HTTP exchange as an operation: create it for a URL, set its
// properties, and start it synchronously on the calling thread or
// asynchronously through the shared queue (at most 4 at once), whose
// requests all run their streams on one network thread. Every callback to
// the delegate, the blocks and the queue object arrives on the main thread,
// in that order.
//
//   auto request = NRHTTPRequest::requestWithURL(url);
//   request->setDelegate(controller);                 // not retained
//   request->setDownloadDestinationPath(pagePath);
//   request->startAsynchronous();
//
// The body comes from memory or a file (a GET with a body goes as POST), and
// may be sent gzipped; the response is kept in memory, written to a
// temporary file that replaces the destination at the end, or handed to the
// delegate as it arrives; gzip responses are inflated on the fly or
// afterwards. The status timer (every 0.25 s on the request clock) times a
// silent exchange out, with retries; a connection lost before any byte of the
// answer is tried once more. Connections to one host are reused while the
// server allows it.
//
// Errors are of "NRHTTPRequestErrorDomain" with the codes of
// NRHTTPRequestErrorCode; only the first failure of a request is reported.
//
// Threads: properties may be read and set from any thread (each under the
// request's lock); the work runs on the network thread, or on the caller's
// thread for a synchronous request.
//
// For subclasses: the request's steps are virtual where a subclass takes
// part (building the body or the headers, finishing, failing, copying).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/NRCacheDelegate.h"
#include "http/NRDataDecompressor.h"
#include "http/NRHTTPRequestDelegate.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPMessage.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/InputStream.h"
#include "platform/net/URLCredentialStorage.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/OperationQueue.h"
#include "platform/runtime/RunLoop.h"
#include "platform/runtime/Thread.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/URL.h"

inline constexpr std::string_view kNRHTTPRequestErrorDomainName = "NRHTTPRequestErrorDomain";
/// The private run-loop mode of synchronous requests.
inline constexpr std::string_view kNRHTTPRequestRunLoopMode = "NRHTTPRequestRunLoopMode";

enum NRHTTPRequestErrorCode : long {
  kNRConnectionFailureErrorType = 1,
  kNRRequestTimedOutErrorType = 2,
  kNRAuthenticationErrorType = 3,
  kNRRequestCancelledErrorType = 4,
  kNRUnableToCreateRequestErrorType = 5,
  kNRInternalErrorWhileBuildingRequestType = 6,
  kNRInternalErrorWhileApplyingCredentialsType = 7,
  kNRFileManagementError = 8,
  kNRTooMuchRedirectionErrorType = 9,
  kNRCompressionError = 11,
};

class NRHTTPRequest;
using NRHTTPRequestPtr = std::shared_ptr<NRHTTPRequest>;

/// One entry of the pool of persistent connections.
struct NRConnectionInfo {
  uint64_t id = 0;  ///< from 1
  std::string host;
  int port = 0;  ///< 0 when the URL names none
  std::string scheme;
  std::optional<uint64_t> request;                    ///< the requestID holding it; none while idle
  platform::HTTPReadStreamPtr stream;                 ///< the stream last used on it
  std::shared_ptr<platform::RunLoop> loop;            ///< where that stream runs (connections belong to one thread)
  std::optional<platform::Clock::TimePoint> expires;  ///< on the request clock
};

/// A login as the platform's authentication objects take it: user name,
/// password and, for a scheme that needs one, account domain, under the keys
/// kHTTPAuthenticationUsername, kHTTPAuthenticationPassword and
/// kHTTPAuthenticationAccountDomain. Held by pointer: the session stores tell
/// logins apart by identity, not by equal contents.
using NRCredentials = std::shared_ptr<const platform::Dictionary>;

/// One entry of a session credential store (NRHTTPRequest::sessionCredentialsStore()).
struct NRSessionCredentials {
  /// The object the login was applied with; none for a remembered Basic login
  /// that was sent before any challenge.
  platform::HTTPAuthenticationPtr authentication;
  NRCredentials credentials;
  std::optional<platform::URL> url;  ///< server entries: the request URL
  std::string host;                  ///< proxy entries: the proxy
  int port = 0;
  std::string authenticationScheme;
  std::optional<std::string> authenticationRealm;  ///< server entries, when known
};

// A property read and written under the request's lock.
#define NR_REQUEST_PROPERTY(Type, name, setter, initial)             \
 public:                                                             \
  Type name() const {                                                \
    std::lock_guard<std::recursive_mutex> lockGuard(cancelledLock_); \
    return name##_;                                                  \
  }                                                                  \
  void setter(Type value) {                                          \
    std::lock_guard<std::recursive_mutex> lockGuard(cancelledLock_); \
    name##_ = std::move(value);                                      \
  }                                                                  \
                                                                     \
 protected:                                                          \
  Type name##_ = initial;

class NRHTTPRequest : public platform::Operation {
 public:
  using Block = std::function<void()>;
  using HeadersBlock = std::function<void(const platform::Dictionary&)>;
  using DataBlock = std::function<void(const platform::Data&)>;
  using ProgressBlock = std::function<void(uint64_t increment, uint64_t total)>;
  using SizeBlock = std::function<void(int64_t amount)>;

  // --- Creation ----------------------------------------------------------

  /// A request for the URL with every default (a missing URL fails at start with code 5).
  explicit NRHTTPRequest(std::optional<platform::URL> url);
  ~NRHTTPRequest() override;
  [[nodiscard]] static NRHTTPRequestPtr requestWithURL(std::optional<platform::URL> url);
  /// A request that uses the cache (not retained) with the policy (0: the cache's default).
  [[nodiscard]] static NRHTTPRequestPtr requestWithURL(std::optional<platform::URL> url,
                                                       const std::shared_ptr<NRCacheDelegate>& cache,
                                                       int cachePolicy = 0);

  /// A new request of the same class for the URL, with every default. The
  /// copies are made with it; a subclass answers its own class.
  virtual NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const;
  /// A request of the same class for the same URL, with the caller's settings
  /// (not its blocks, queue, body compression or state).
  virtual NRHTTPRequestPtr copy() const;
  /// A HEAD request serving this one: it sends this request's headers,
  /// reports sizes and failures to it and sends no callbacks of its own.
  virtual NRHTTPRequestPtr HEADRequest() const;

  // --- Starting and stopping ----------------------------------------------

  void startAsynchronous();
  /// Runs the request on the calling thread (in kNRHTTPRequestRunLoopMode)
  /// and returns once it is complete.
  void startSynchronous();
  /// The queue's entry: runs the request on the network thread.
  void start() override;
  bool isConcurrent() const override { return true; }
  bool isExecuting() const override;
  bool isFinished() const override;
  bool isCancelled() const override;
  /// Cancels on the request's thread without waiting: the request fails once
  /// with code 4 (nothing when it is already complete).
  void cancel() override;
  /// Clears the delegate, the queue, the progress delegates and the blocks, then cancels.
  void clearDelegatesAndCancel();

  // --- Message and body ---------------------------------------------------

  /// Sets one header (a later value for the name replaces the earlier).
  void addRequestHeader(const std::string& name, const std::string& value);
  platform::Dictionary requestHeaders() const;
  void setRequestHeaders(const platform::Dictionary& headers);
  std::string requestMethod() const;
  /// A POST or PUT, or a method set while a body exists, never reuses a pooled connection.
  void setRequestMethod(std::string method);
  std::optional<platform::URL> url() const;
  /// Drops the message built for the old URL.
  void setURL(std::optional<platform::URL> url);

  void setupPostBody();
  void appendPostData(const platform::Data& data);
  void appendPostData(std::string_view text) { appendPostData(platform::Data::fromString(text)); }
  /// Copies the file into the body in pieces of 256 KiB; false when it cannot be read.
  bool appendPostDataFromFile(const std::string& path);
  platform::Data postBody() const;
  void setPostBody(const platform::Data& body);

  // --- Response -----------------------------------------------------------

  /// The body: inflated afresh at each call when the response is gzip and
  /// inflation waits (empty when it does not inflate, or inflates beyond
  /// maxInflatedResponseLength()).
  platform::Data responseData() const;
  /// The body as received (compressed while inflation waits).
  platform::Data rawResponseData() const;
  /// responseData() decoded with responseEncoding(); nothing when empty or undecodable.
  std::optional<std::string> responseString() const;
  /// "Content-Encoding" names gzip (any case).
  bool isResponseCompressed() const;
  platform::Dictionary responseHeaders() const;
  int responseStatusCode() const;
  std::string responseStatusMessage() const;
  std::vector<platform::HTTPCookiePtr> responseCookies() const;
  platform::ErrorPtr error() const;
  bool complete() const;
  bool isSynchronous() const;
  uint64_t contentLength() const;
  uint64_t partialDownloadSize() const;
  uint64_t totalBytesRead() const;
  uint64_t totalBytesSent() const;
  uint64_t postLength() const;
  /// The "id" of the pooled connection the request last used (0: none).
  uint64_t connectionID() const;
  std::optional<uint64_t> requestID() const;
  bool connectionCanBeReused() const;
  int retryCount() const;
  std::optional<platform::URL> originalURL() const;

  // --- Redirects, credentials and proxies -----------------------------------
  // (NRHTTPRequestRedirect.cpp, NRHTTPRequestAuthentication.cpp, NRHTTPRequestProxy.cpp)

  /// The answer of a delegate (or queue) asked to confirm a redirect
  /// (requestWillRedirectToURL): follows it to `url` on the request's thread.
  /// Only the first answer to each question counts.
  void redirectToURL(const platform::URL& url);
  /// The answer of a delegate or the login dialog once it has set the
  /// credentials asked for: the request tries them on its thread.
  void retryUsingSuppliedCredentials();
  /// The other answer: the request fails with code 3 "Authentication needed".
  void cancelAuthentication();
  /// Sets "Authorization" to Basic with the login (UTF-8, then Base64), and
  /// the scheme to "Basic".
  void addBasicAuthenticationHeaderWithUsername(const std::string& username, const std::string& password);
  /// The login last applied to the server, or to the proxy.
  NRCredentials requestCredentials() const;
  NRCredentials proxyCredentials() const;
  /// The request that downloads the proxy script while this one waits (none otherwise).
  NRHTTPRequestPtr PACFileRequest() const;

  // Session stores: logins that worked in this run, for every request (server
  // entries by URL, proxy entries by host and port).
  static std::vector<NRSessionCredentials> sessionCredentialsStore();
  static std::vector<NRSessionCredentials> sessionProxyCredentialsStore();
  /// Appends the entry, first removing one that holds the same login object.
  static void storeAuthenticationCredentialsInSessionStore(const NRSessionCredentials& entry);
  static void storeProxyAuthenticationCredentialsInSessionStore(const NRSessionCredentials& entry);
  /// Removes the first entry that holds this very login object.
  static void removeAuthenticationCredentialsFromSessionStore(const NRCredentials& credentials);
  static void removeProxyAuthenticationCredentialsFromSessionStore(const NRCredentials& credentials);
  /// Forgets the server logins (not the proxy logins), the session cookies and
  /// the default cache's session entries.
  static void clearSession();
  /// Standard Base64 with "=" padding.
  static std::string base64forData(const platform::Data& data);

  // The platform's credential storage: the default credential of a protection
  // space with the default authentication method.
  static void saveCredentials(const platform::URLCredential& credentials, const std::string& host, int port,
                              const std::string& protocol, const std::optional<std::string>& realm);
  static void saveCredentials(const platform::URLCredential& credentials, const std::string& proxyHost, int port,
                              const std::optional<std::string>& realm);
  static std::optional<platform::URLCredential> savedCredentialsForHost(const std::string& host, int port,
                                                                        const std::string& protocol,
                                                                        const std::optional<std::string>& realm);
  /// (`protocol` is not used: a proxy's space has none.)
  static std::optional<platform::URLCredential> savedCredentialsForProxy(const std::string& proxyHost, int port,
                                                                         const std::string& protocol,
                                                                         const std::optional<std::string>& realm);
  static void removeCredentialsForHost(const std::string& host, int port, const std::string& protocol,
                                       const std::optional<std::string>& realm);
  static void removeCredentialsForProxy(const std::string& proxyHost, int port,
                                        const std::optional<std::string>& realm);

  // --- Listeners ----------------------------------------------------------

  std::shared_ptr<NRHTTPRequestDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<NRHTTPRequestDelegate>& delegate);  ///< not retained
  std::shared_ptr<NRHTTPRequestQueueListener> queue() const;
  void setQueue(std::shared_ptr<NRHTTPRequestQueueListener> queue);  ///< retained
  std::shared_ptr<NRProgressDelegate> uploadProgressDelegate() const;
  void setUploadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate);  ///< not retained
  std::shared_ptr<NRProgressDelegate> downloadProgressDelegate() const;
  void setDownloadProgressDelegate(const std::shared_ptr<NRProgressDelegate>& delegate);  ///< not retained

  void setStartedBlock(Block block);
  void setHeadersReceivedBlock(HeadersBlock block);
  void setCompletionBlock(Block block);
  void setFailureBlock(Block block);
  void setBytesReceivedBlock(ProgressBlock block);
  void setBytesSentBlock(ProgressBlock block);
  void setDownloadSizeIncrementedBlock(SizeBlock block);
  void setUploadSizeIncrementedBlock(SizeBlock block);
  void setDataReceivedBlock(DataBlock block);
  void setAuthenticationNeededBlock(Block block);
  void setProxyAuthenticationNeededBlock(Block block);
  void setRequestRedirectedBlock(Block block);

  /// The request that a HEAD request serves (not retained).
  NRHTTPRequestPtr mainRequest() const;
  void setMainRequest(const NRHTTPRequestPtr& request);

  // --- Download cache (NRHTTPRequestCache.cpp) ------------------------------

  /// The response cache (not retained); a new request takes the default cache.
  std::shared_ptr<NRCacheDelegate> downloadCache() const;
  void setDownloadCache(const std::shared_ptr<NRCacheDelegate>& cache);
  /// The response came from the cache.
  bool didUseCachedResponse() const;
  /// The cache every new request takes (none unless set; retained).
  static std::shared_ptr<NRCacheDelegate> defaultCache();
  static void setDefaultCache(std::shared_ptr<NRCacheDelegate> cache);
  /// The date until which the request's response is fresh: now plus maxAge,
  /// else plus the "Cache-Control" max-age, else the "Expires" date; nothing
  /// when none is known. "Now" is the request clock's date.
  static std::optional<platform::Date> expiryDateForRequest(const NRHTTPRequest& request, double maxAge);
  /// An HTTP date with or without the weekday and the seconds
  /// ("Sun, 06 Nov 1994 08:49:37 GMT", "06 Nov 1994 08:49 GMT").
  static std::optional<platform::Date> dateFromRFC1123String(std::string_view string);

  // --- Properties ---------------------------------------------------------

  NR_REQUEST_PROPERTY(NRRequestSelector, didStartSelector, setDidStartSelector,
                      NRRequestSelector::protocol(NRHTTPRequestDelegate::Callback::Started,
                                                  &NRHTTPRequestDelegate::requestStarted))
  NR_REQUEST_PROPERTY(NRHeadersSelector, didReceiveResponseHeadersSelector, setDidReceiveResponseHeadersSelector,
                      NRHeadersSelector::protocol(NRHTTPRequestDelegate::Callback::ReceivedResponseHeaders,
                                                  &NRHTTPRequestDelegate::requestDidReceiveResponseHeaders))
  NR_REQUEST_PROPERTY(NRRedirectSelector, willRedirectSelector, setWillRedirectSelector,
                      NRRedirectSelector::protocol(NRHTTPRequestDelegate::Callback::WillRedirect,
                                                   &NRHTTPRequestDelegate::requestWillRedirectToURL))
  NR_REQUEST_PROPERTY(NRRequestSelector, didFinishSelector, setDidFinishSelector,
                      NRRequestSelector::protocol(NRHTTPRequestDelegate::Callback::Finished,
                                                  &NRHTTPRequestDelegate::requestFinished))
  NR_REQUEST_PROPERTY(NRRequestSelector, didFailSelector, setDidFailSelector,
                      NRRequestSelector::protocol(NRHTTPRequestDelegate::Callback::Failed,
                                                  &NRHTTPRequestDelegate::requestFailed))
  NR_REQUEST_PROPERTY(NRDataSelector, didReceiveDataSelector, setDidReceiveDataSelector,
                      NRDataSelector::protocol(NRHTTPRequestDelegate::Callback::ReceivedData,
                                               &NRHTTPRequestDelegate::requestDidReceiveData))

  NR_REQUEST_PROPERTY(bool, shouldStreamPostDataFromDisk, setShouldStreamPostDataFromDisk, false)
  NR_REQUEST_PROPERTY(std::string, postBodyFilePath, setPostBodyFilePath, {})
  NR_REQUEST_PROPERTY(bool, shouldCompressRequestBody, setShouldCompressRequestBody, false)
  NR_REQUEST_PROPERTY(bool, didCreateTemporaryPostDataFile, setDidCreateTemporaryPostDataFile, false)
  NR_REQUEST_PROPERTY(std::string, userAgentString, setUserAgentString, {})
  NR_REQUEST_PROPERTY(bool, useHTTPVersionOne, setUseHTTPVersionOne, false)
  NR_REQUEST_PROPERTY(std::vector<platform::HTTPCookiePtr>, requestCookies, setRequestCookies, {})
  NR_REQUEST_PROPERTY(bool, useCookiePersistence, setUseCookiePersistence, true)
  NR_REQUEST_PROPERTY(bool, useKeychainPersistence, setUseKeychainPersistence, false)
  NR_REQUEST_PROPERTY(bool, useSessionPersistence, setUseSessionPersistence, true)
  NR_REQUEST_PROPERTY(bool, allowCompressedResponse, setAllowCompressedResponse, true)
  NR_REQUEST_PROPERTY(bool, shouldWaitToInflateCompressedResponses, setShouldWaitToInflateCompressedResponses, true)
  NR_REQUEST_PROPERTY(std::string, downloadDestinationPath, setDownloadDestinationPath, {})
  NR_REQUEST_PROPERTY(std::string, temporaryFileDownloadPath, setTemporaryFileDownloadPath, {})
  NR_REQUEST_PROPERTY(std::string, temporaryUncompressedDataDownloadPath, setTemporaryUncompressedDataDownloadPath, {})
  NR_REQUEST_PROPERTY(bool, allowResumeForFileDownloads, setAllowResumeForFileDownloads, false)
  NR_REQUEST_PROPERTY(platform::StringEncoding, defaultResponseEncoding, setDefaultResponseEncoding,
                      platform::kISOLatin1StringEncoding)
  NR_REQUEST_PROPERTY(platform::StringEncoding, responseEncoding, setResponseEncoding, 0)
  NR_REQUEST_PROPERTY(double, timeOutSeconds, setTimeOutSeconds, 10.0)
  NR_REQUEST_PROPERTY(int, numberOfTimesToRetryOnTimeout, setNumberOfTimesToRetryOnTimeout, 0)
  NR_REQUEST_PROPERTY(bool, shouldAttemptPersistentConnection, setShouldAttemptPersistentConnection, true)
  NR_REQUEST_PROPERTY(double, persistentConnectionTimeoutSeconds, setPersistentConnectionTimeoutSeconds, 60.0)
  NR_REQUEST_PROPERTY(bool, validatesSecureCertificate, setValidatesSecureCertificate, true)
  NR_REQUEST_PROPERTY(bool, showAccurateProgress, setShowAccurateProgress, true)
  NR_REQUEST_PROPERTY(bool, shouldResetUploadProgress, setShouldResetUploadProgress, true)
  NR_REQUEST_PROPERTY(bool, shouldResetDownloadProgress, setShouldResetDownloadProgress, true)
  NR_REQUEST_PROPERTY(bool, shouldContinueWhenAppEntersBackground, setShouldContinueWhenAppEntersBackground, false)
  NR_REQUEST_PROPERTY(platform::Dictionary, userInfo, setUserInfo, {})
  NR_REQUEST_PROPERTY(int64_t, tag, setTag, 0)
  // Redirects, credentials and proxies: kept and copied here, used by the
  // redirect, authentication and proxy steps.
  NR_REQUEST_PROPERTY(bool, shouldRedirect, setShouldRedirect, true)
  NR_REQUEST_PROPERTY(bool, shouldUseRFC2616RedirectBehaviour, setShouldUseRFC2616RedirectBehaviour, false)
  // Logins given by the caller (an empty password is one; none is none). The
  // request's own server login goes only to the origin it was given for.
  NR_REQUEST_PROPERTY(std::optional<std::string>, username, setUsername, std::nullopt)
  NR_REQUEST_PROPERTY(std::optional<std::string>, password, setPassword, std::nullopt)
  NR_REQUEST_PROPERTY(std::string, domain, setDomain, {})
  NR_REQUEST_PROPERTY(std::optional<std::string>, proxyUsername, setProxyUsername, std::nullopt)
  NR_REQUEST_PROPERTY(std::optional<std::string>, proxyPassword, setProxyPassword, std::nullopt)
  NR_REQUEST_PROPERTY(std::string, proxyDomain, setProxyDomain, {})
  NR_REQUEST_PROPERTY(std::string, proxyHost, setProxyHost, {})
  NR_REQUEST_PROPERTY(int, proxyPort, setProxyPort, 0)
  /// The platform's proxy type name (platform::kProxyTypeHTTP and the like;
  /// also "HTTP", "HTTPS" or "SOCKS"); empty is HTTP.
  NR_REQUEST_PROPERTY(std::string, proxyType, setProxyType, {})
  NR_REQUEST_PROPERTY(std::optional<platform::URL>, PACurl, setPACurl, std::nullopt)
  NR_REQUEST_PROPERTY(bool, shouldPresentAuthenticationDialog, setShouldPresentAuthenticationDialog, false)
  NR_REQUEST_PROPERTY(bool, shouldPresentProxyAuthenticationDialog, setShouldPresentProxyAuthenticationDialog, true)
  NR_REQUEST_PROPERTY(bool, shouldPresentCredentialsBeforeChallenge, setShouldPresentCredentialsBeforeChallenge, true)
  /// The scheme of the server's challenge ("Basic" after a Basic header sent before one).
  NR_REQUEST_PROPERTY(std::string, authenticationScheme, setAuthenticationScheme, {})
  /// The realm of the server's challenge; none for a scheme that needs an account domain.
  NR_REQUEST_PROPERTY(std::optional<std::string>, authenticationRealm, setAuthenticationRealm, std::nullopt)
  NR_REQUEST_PROPERTY(std::string, proxyAuthenticationScheme, setProxyAuthenticationScheme, {})
  NR_REQUEST_PROPERTY(std::optional<std::string>, proxyAuthenticationRealm, setProxyAuthenticationRealm, std::nullopt)
  /// Applications of server (proxy) logins so far.
  NR_REQUEST_PROPERTY(int, authenticationRetryCount, setAuthenticationRetryCount, 0)
  NR_REQUEST_PROPERTY(int, proxyAuthenticationRetryCount, setProxyAuthenticationRetryCount, 0)
  /// This request downloads a proxy script for another: it reports on its own thread.
  NR_REQUEST_PROPERTY(bool, isPACFileRequest, setIsPACFileRequest, false)
  /// 0 none, 1 server (401), 2 proxy (407).
  NR_REQUEST_PROPERTY(int, authenticationNeeded, setAuthenticationNeeded, 0)
  NR_REQUEST_PROPERTY(bool, needsRedirect, setNeedsRedirect, false)
  NR_REQUEST_PROPERTY(int, redirectCount, setRedirectCount, 0)
  NR_REQUEST_PROPERTY(std::optional<platform::URL>, redirectURL, setRedirectURL, std::nullopt)
  /// Cache policy bits (NRCachePolicyBits); 0 takes the cache's default at start.
  NR_REQUEST_PROPERTY(int, cachePolicy, setCachePolicy, 0)
  /// 0 keeps a stored response for this run only, any other value permanently.
  NR_REQUEST_PROPERTY(int, cacheStoragePolicy, setCacheStoragePolicy, 0)
  /// The maximum age handed to the cache; 0 lets the response headers decide.
  NR_REQUEST_PROPERTY(double, secondsToCache, setSecondsToCache, 0.0)

 public:
  // --- Class operations ----------------------------------------------------

  /// The shared queue of asynchronous requests (4 at once).
  static const platform::OperationQueuePtr& sharedQueue();
  /// The one network thread of asynchronous requests.
  static const platform::ThreadPtr& threadForRequest(const NRHTTPRequest& request);
  static double defaultTimeOutSeconds();
  static void setDefaultTimeOutSeconds(double seconds);
  /// The clock of status timers, time-outs, connection expiry and the
  /// indicator's delay (Clock::real() unless set; tests set a virtual one).
  static platform::ClockPtr clock();
  static void setClock(platform::ClockPtr clock);

  static bool isNetworkInUse();
  static void setShouldUpdateNetworkActivityIndicator(bool update);
  static void showNetworkActivityIndicator();
  static void hideNetworkActivityIndicator();
  static void hideNetworkActivityIndicatorAfterDelay();
  static void hideNetworkActivityIndicatorIfNeeeded();
  static bool isMultitaskingSupported();

  static void expirePersistentConnections();
  /// The pool as it stands (copies of its entries).
  static std::vector<NRConnectionInfo> persistentConnections();
  static std::vector<platform::HTTPCookiePtr> sessionCookies();
  static void setSessionCookies(std::vector<platform::HTTPCookiePtr> cookies);
  static void addSessionCookie(const platform::HTTPCookiePtr& cookie);
  /// "<name> <version> (<model>; <system> <version>; <locale>)" from the
  /// main bundle, made once; nothing when the bundle names no application.
  static std::optional<std::string> defaultUserAgentString();
  static void setDefaultUserAgentString(std::optional<std::string> agent);
  /// The agent made from these bundle facts (what defaultUserAgentString() makes once).
  static std::optional<std::string> userAgentFromInfo(const platform::Dictionary& info);
  /// The MIME type of the file's extension; nothing when no file is there,
  /// "application/octet-stream" for an unknown extension.
  static std::optional<std::string> mimeTypeForFileAtPath(const std::string& path);

  /// Fills the MIME type and, when the charset is named and known, the encoding.
  static void parseMimeType(std::string* mimeType, platform::StringEncoding* encoding,
                            const std::optional<std::string>& contentType);
  /// A "Content-Length" value: decimal, "0x" hexadecimal or leading-0 octal;
  /// nothing when it is not a number or overflows 64 bits.
  static std::optional<uint64_t> parseContentLength(std::string_view value);
  /// True when nothing is at the path or it was deleted; else code 8.
  static bool removeFileAtPath(const std::string& path, platform::ErrorPtr* error);
  /// Sets a fraction (progress of total; nothing of nothing is whole) on a listener, on the main thread.
  static void updateProgressIndicator(const std::shared_ptr<NRProgressDelegate>& indicator, uint64_t progress,
                                      uint64_t total);

  /// The largest body inflated in memory (responseData(), inflation on the
  /// fly into memory); 256 MiB unless set.
  static uint64_t maxInflatedResponseLength();
  static void setMaxInflatedResponseLength(uint64_t length);

  // --- Bandwidth throttling (NRHTTPRequestThrottling.cpp) -------------------
  // The combined bandwidth of every request, measured in one-second windows
  // on the request clock: limited always, or only while the device is on
  // mobile data. Downloads read smaller chunks and pause their streams until
  // the wake-up time; uploads take what NRInputStream is allowed.

  /// The limit of the mobile-data rule, in bytes per second.
  static constexpr unsigned long kMobileDataBandwidthLimit = 14800;

  /// A limit above 0 is in force: always, or on mobile data under the mobile-data rule.
  static bool isBandwidthThrottled();
  /// Bytes per second; 0: no limit.
  static unsigned long maxBandwidthPerSecond();
  static void setMaxBandwidthPerSecond(unsigned long bytes);
  /// Counts bytes read or sent toward the current window.
  static void incrementBandwidthUsedInLastSecond(unsigned long bytes);
  /// The mean of the last windows (up to five).
  static unsigned long averageBandwidthUsedPerSecond();
  /// Rolls the window over when it has ended, and sets the wake-up time when
  /// the window used more than the limit.
  static void measureBandwidthUsage();
  static void recordBandwidthUsage();
  /// How many body bytes an upload may send now (a quarter of the limit, or
  /// what remains of it).
  static unsigned long maxUploadReadLength();
  /// YES: throttleBandwidthForWWANUsingLimit(kMobileDataBandwidthLimit); NO:
  /// no limit and no mobile-data rule.
  static void setShouldThrottleBandwidthForWWAN(bool throttle);
  /// Limits to `limit` while the device is on mobile data, watching the internet's reachability.
  static void throttleBandwidthForWWANUsingLimit(unsigned long limit);
  static void registerForNetworkReachabilityNotifications();
  static void unsubscribeFromNetworkReachabilityNotifications();
  static bool isNetworkReachableViaWWAN();
  /// Reads again whether the device is on mobile data (the notification is not used).
  static void reachabilityChanged(const platform::Notification* notification);

  /// Takes the read stream off its run loop until the wake-up time, or puts
  /// it back (on the request's thread).
  void performThrottling();

 protected:
  // --- Steps (on the request's thread, under the lock) --------------------

  void main() override;
  virtual void buildPostBody();
  /// For a body streamed from disk that the request builds itself (no body
  /// file chosen, no compression, nothing appended yet): the appends that
  /// follow make a list of parts, a file's part read where it lies when the
  /// body is sent, instead of copying everything into a body file first.
  void streamPostBodyFromParts();
  virtual void buildRequestHeaders();
  void applyCookieHeader();
  virtual void startRequest();
  /// Chooses the proxy: the caller's, else the system settings' first for the
  /// URL, else a script's. Says whether the request goes on now (no: it
  /// starts once the script is in, or it has failed).
  virtual bool configureProxies();
  /// After a 401 (407: the proxy twin) answers the challenge with a login
  /// from the request, the session store or the credential storage, or asks
  /// the delegate or the dialog and waits, or fails.
  virtual void attemptToApplyCredentialsAndResume();
  virtual void attemptToApplyProxyCredentialsAndResume();

  // Redirects (NRHTTPRequestRedirect.cpp).
  /// In the header step (and for a cached answer): whether the response is a
  /// redirect to follow; prepares method, body, headers and redirectURL.
  bool willRedirect();
  /// Follows the pending redirect: main() again for the new URL, or code 9
  /// on the sixth.
  void performRedirect();

  // Credentials (NRHTTPRequestAuthentication.cpp).
  /// Before any challenge: the request's Basic login or a session login.
  void applyAuthorizationHeader();
  bool applyCredentials(const NRCredentials& credentials);
  bool applyProxyCredentials(const NRCredentials& credentials);
  std::optional<NRSessionCredentials> findSessionAuthenticationCredentials();
  std::optional<NRSessionCredentials> findSessionProxyAuthenticationCredentials();
  NRCredentials findCredentials();
  NRCredentials findProxyCredentials();
  void saveCredentialsToKeychain(const NRCredentials& credentials);
  void saveProxyCredentialsToKeychain(const NRCredentials& credentials);
  /// The objects made from the last challenges (none until one came).
  platform::HTTPAuthenticationPtr requestAuthentication() const;
  platform::HTTPAuthenticationPtr proxyAuthentication() const;
  void setRequestAuthentication(platform::HTTPAuthenticationPtr authentication);
  void setProxyAuthentication(platform::HTTPAuthenticationPtr authentication);

  // Proxy scripts (NRHTTPRequestProxy.cpp).
  /// Evaluates the script for the URL and takes its first proxy; a script
  /// that fails changes nothing.
  void runPACScript(const std::optional<std::string>& script);
  virtual void requestFinished();
  virtual void failWithError(const platform::ErrorPtr& error);
  virtual void markAsFinished();
  void cancelLoad();
  void copyPropertiesTo(NRHTTPRequest& copy) const;
  /// The body has been built (buildPostBody() runs once).
  bool haveBuiltPostBody() const;
  /// Starts the request again on a new connection when it has not been
  /// retried before; false otherwise.
  bool retryUsingNewConnectionOnce();

  bool isMainRequestHEAD() const;
  // For subclasses that rework the response once it is downloaded (the page archiver).
  void setComplete(bool complete);
  void setResponseHeaders(const platform::Dictionary& headers);
  /// Replaces the body with decoded bytes (the response no longer counts as compressed).
  void setResponseData(const platform::Data& data);
  /// Stores the response in the download cache once it is in (right before
  /// requestFinished()); a subclass that reworks the response stores it later.
  virtual void storeResponseInCache();
  NRHTTPRequestPtr self() { return std::static_pointer_cast<NRHTTPRequest>(shared_from_this()); }

  // The request library's lock order, first to last. A lock is taken only
  // while no lock later in the order is held; to reach something earlier, a
  // path copies what it needs before locking or calls out after unlocking.
  //   1. a request's lock (below), the lock of a web page before the locks
  //      of its resources, and a request's before that of the proxy-script
  //      request it started: a resource never locks its page, a script
  //      request never its parent (its report is posted to the parent's loop);
  //   2. the download cache's lock (NRDownloadCache): the cache reads what it
  //      needs of a request before taking its own;
  //   3. leaves, held only to read or write their own fields and never while
  //      calling anything that locks: a request queue's (NRNetworkQueue), a
  //      web page's page lock (NRWebPageRequest), the guarded delegates.
  // Delegates, blocks and queue listeners are called on the main thread,
  // never under a request's lock: what a request reports while one of its
  // entry points holds the lock on the main thread waits until it unlocks
  // (internal/NRDeferredReports.h). A proxy-script request reports on its
  // own thread, likewise after unlocking.
  mutable std::recursive_mutex cancelledLock_;

 private:
  struct State;
  friend struct NRRequestAccess;
  friend class NRNetworkQueue;  // builds a request's body and HEAD request as it adds it

  // Lifecycle (NRHTTPRequest.cpp).
  void performOnRequestThread(std::function<void()> fn);
  void handleNetworkEvent(unsigned event);
  void updateStatus();
  void checkRequestStatus();
  bool shouldTimeOut();
  void handleStreamError();
  void retryUsingNewConnection();
  void cancelOnRequestThread();
  void reportFinished();
  void reportFailure();
  // The delegate (when it answers the selector), the block, then the queue (when it answers the callback).
  void tellListeners(const NRRequestSelector& selector, Block State::*blockMember,
                     NRHTTPRequestDelegate::Callback callback,
                     void (NRHTTPRequestQueueListener::*queueCall)(NRHTTPRequest&));
  void callDelegates(const std::function<void(NRHTTPRequest&)>& fn);
  void releaseBlocksOnMainThread();
  // The cache's steps (NRHTTPRequestCache.cpp).
  bool answerFromCacheBeforeConnecting();
  bool answerFromCacheAfterHeaders();
  bool answerFromCacheAfterFailure(const platform::ErrorPtr& error);
  void useDataFromCache();
  // Message and connections (NRHTTPRequestMessage.cpp).
  bool createReadStream();
  void attachToPersistentConnection();
  void readKeepAliveHeaders(const platform::HTTPMessage& header);
  void giveBackConnection();
  void freeConnectionOnFailure(long code);
  void scheduleReadStream();
  void unscheduleReadStream();
  void destroyReadStream();
  void readResponseCookies(const platform::HTTPMessage& header);
  // Response (NRHTTPRequestResponse.cpp).
  void readResponseHeaders();
  void handleBytesAvailable();
  void handleStreamComplete();
  bool updatePartialDownloadSize();
  bool writeToFile(const uint8_t* bytes, size_t length, const uint8_t* inflated, size_t inflatedLength);
  platform::ErrorPtr putDownloadInPlace();
  void removeTemporaryDownloadFiles();
  void removeTemporaryUploadFiles();
  // Progress (NRHTTPRequestProgress.cpp).
  void resetProgressAtStart();
  void updateProgressIndicators();
  void updateUploadProgress();
  void updateDownloadProgress();
  void incrementDownloadSizeBy(int64_t amount);
  void incrementUploadSizeBy(int64_t amount);
  void removeUploadProgressSoFar();
  void setUploadFraction(uint64_t progress, uint64_t total);
  void setDownloadFraction(uint64_t progress, uint64_t total);

  // Redirects, credentials and proxies (NRHTTPRequestRedirect.cpp,
  // NRHTTPRequestAuthentication.cpp, NRHTTPRequestProxy.cpp).
  struct AuthState;
  void dropAuthentication();
  bool willAskDelegateToConfirmRedirect();
  void askDelegateToConfirmRedirect();
  void sendRedirectedCallback();
  void answerChallenge(bool proxy);
  void failAuthentication(const platform::ErrorPtr& error);
  void waitForCredentials();
  bool applyLogin(bool proxy, const NRCredentials& credentials);
  bool willAskDelegateForCredentials(bool proxy);
  bool showAuthenticationDialog(bool proxy);
  void rememberBasicCredentialsSentBeforeChallenge();
  bool mayUseOwnCredentials() const;
  void fetchPACFile();
  void readPACFile();
  void timeOutPACRead();
  void endPACFileRead(bool atEnd);
  void finishedDownloadingPACFile(NRHTTPRequest& scriptRequest);
  void stopPACFetch();
  void lowerQueueLimitIfRaised();
  bool startAfterPACFetch();

  std::unique_ptr<State> s_;
  std::unique_ptr<AuthState> a_;
  std::weak_ptr<NRCacheDelegate> downloadCache_ = defaultCache();
};

#undef NR_REQUEST_PROPERTY
