#pragma once
// The request's working state and the class-wide state every request shares.
// For the request's own sources only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/NRHTTPRequest.h"
#include "platform/core/UniqueFd.h"
#include "platform/runtime/Thread.h"

namespace nr_internal {

/// Appends or overwrites a file through one descriptor.
class FileOutput {
 public:
  bool open(const std::string& path, bool append);
  bool write(const uint8_t* bytes, size_t length);
  /// Appends what is left of the file open at `in`, copied inside the
  /// kernel where the file system allows.
  bool writeFrom(int in);
  /// False when the last writes did not reach the file.
  bool close();
  bool isOpen() const { return static_cast<bool>(fd_); }

 private:
  platform::UniqueFd fd_;
  bool failed_ = false;
};

/// A piece of a body sent from its parts: bytes, or the first `length` bytes
/// of the file at `path`, read when the body is sent.
struct PostBodyPart {
  platform::Data bytes;
  std::string path;
  uint64_t length = 0;
};

/// Class-wide state: the pool and its counters, the locks, the shared queue
/// and thread, the defaults.
struct Shared {
  std::recursive_mutex poolLock;      // pool, counters, running count, indicator flag
  std::recursive_mutex progressLock;  // fraction deliveries, download completion
  std::recursive_mutex cookieLock;    // session cookie list
  std::mutex classLock;               // network thread, default user agent, defaults

  std::vector<std::shared_ptr<NRConnectionInfo>> pool;
  uint64_t nextConnectionNumber = 0;
  uint64_t nextRequestNumber = 0;
  int runningRequestCount = 0;
  bool shouldUpdateNetworkActivityIndicator = true;

  std::vector<platform::HTTPCookiePtr> sessionCookies;
  bool haveSessionCookies = false;

  std::optional<std::string> defaultUserAgent;
  platform::ThreadPtr networkThread;
  std::atomic<platform::Thread*> networkThreadRaw{nullptr};
  platform::OperationQueuePtr queue;

  std::atomic<double> defaultTimeOutSeconds{10.0};
  std::atomic<uint64_t> maxInflatedResponseLength{uint64_t(256) << 20};
  platform::ClockPtr clock;  // under classLock

  platform::ClockPtr currentClock();
};

Shared& shared();

/// A weak reference with a lock of its own, taken only to copy the pointer.
/// A request's delegates are read from other requests' threads (a page's
/// resources ask for the page's delegate while they hold their own request
/// lock); reading it under the request lock instead would take locks in both
/// orders, as the page holds its lock while it cancels its resources.
template <class T>
class GuardedWeak {
 public:
  GuardedWeak() = default;
  GuardedWeak(const GuardedWeak& other) : p_(other.get()) {}
  GuardedWeak& operator=(const GuardedWeak& other) {
    if (this != &other) set(other.get());
    return *this;
  }
  GuardedWeak& operator=(std::weak_ptr<T> p) {
    set(std::move(p));
    return *this;
  }
  std::shared_ptr<T> lock() const {
    std::lock_guard<std::mutex> g(m_);
    return p_.lock();
  }
  void reset() { set({}); }

 private:
  std::weak_ptr<T> get() const {
    std::lock_guard<std::mutex> g(m_);
    return p_;
  }
  void set(std::weak_ptr<T> p) {
    std::lock_guard<std::mutex> g(m_);
    p_ = std::move(p);
  }

  mutable std::mutex m_;
  std::weak_ptr<T> p_;
};

}  // namespace nr_internal

struct NRHTTPRequest::State {
  std::optional<platform::URL> url;
  std::optional<platform::URL> originalURL;
  std::string requestMethod = "GET";
  // The three delegates have locks of their own, not cancelledLock.
  nr_internal::GuardedWeak<NRHTTPRequestDelegate> delegate;
  std::shared_ptr<NRHTTPRequestQueueListener> queue;
  nr_internal::GuardedWeak<NRProgressDelegate> uploadProgressDelegate;
  nr_internal::GuardedWeak<NRProgressDelegate> downloadProgressDelegate;
  std::weak_ptr<NRHTTPRequest> mainRequest;
  bool hasMainRequest = false;

  // Blocks.
  Block startedBlock, completionBlock, failureBlock, authenticationNeededBlock, proxyAuthenticationNeededBlock,
      requestRedirectedBlock;
  HeadersBlock headersReceivedBlock;
  DataBlock dataReceivedBlock;
  ProgressBlock bytesReceivedBlock, bytesSentBlock;
  SizeBlock downloadSizeIncrementedBlock, uploadSizeIncrementedBlock;

  // State flags.
  std::atomic<bool> inProgress{false};
  std::atomic<bool> finished{false};
  bool cancelled = false;
  bool complete = false;
  bool downloadComplete = false;
  bool isSynchronous = false;
  bool didUseCachedResponse = false;
  /// The cache was asked before connecting and held nothing for the URL: no
  /// validators went out, so the answer's headers need no second look.
  bool nothingStoredBeforeConnecting = false;
  bool willRetryRequest = false;
  bool readStreamIsScheduled = false;
  platform::ErrorPtr error;
  int retryCount = 0;
  std::optional<platform::Clock::TimePoint> lastActivityTime;
  std::string runLoopMode = std::string(platform::kDefaultRunLoopMode);
  std::shared_ptr<platform::RunLoop> loop;  // the loop the request runs on
  platform::TimerPtr statusTimer;
  uint64_t backgroundTask = 0;

  // Message and body.
  std::shared_ptr<platform::HTTPMessage> request;
  platform::HTTPReadStreamPtr readStream;
  std::vector<std::pair<std::string, std::string>> requestHeaders;
  bool haveBuiltRequestHeaders = false;
  std::optional<std::vector<uint8_t>> postBody;
  platform::Data compressedPostBody;
  std::string compressedPostBodyFilePath;
  nr_internal::FileOutput postBodyWriteStream;
  // A body sent from its parts where they lie (see streamPostBodyFromParts()).
  std::optional<std::vector<nr_internal::PostBodyPart>> postBodyParts;
  platform::InputStreamPtr postBodyReadStream;
  uint64_t postLength = 0;
  bool haveBuiltPostBody = false;

  // Connections.
  bool connectionCanBeReused = false;
  std::shared_ptr<NRConnectionInfo> connectionInfo;
  std::optional<uint64_t> requestID;
  uint64_t lastConnectionID = 0;

  // Response.
  platform::Dictionary responseHeaders;
  std::shared_ptr<const platform::HTTPMessage> responseHeader;
  bool haveReadResponseHeaders = false;
  int responseStatusCode = 0;
  std::string responseStatusMessage;
  std::vector<platform::HTTPCookiePtr> responseCookies;
  uint64_t contentLength = 0;
  uint64_t totalBytesRead = 0;
  uint64_t partialDownloadSize = 0;
  bool rangeSent = false;
  std::optional<std::vector<uint8_t>> rawResponseData;  // while the body is read into memory
  platform::Data finalResponseData;                     // once the request is complete
  std::shared_ptr<NRDataDecompressor> dataDecompressor;
  nr_internal::FileOutput fileDownloadOutputStream;
  nr_internal::FileOutput inflatedFileDownloadOutputStream;
  bool fileOutputOpened = false;
  bool resumeAppend = false;    // the answer continues the partial file on disk
  bool resumeComplete = false;  // the answer says the partial file is already whole
  std::vector<uint8_t> readBuffer;

  // Progress.
  uint64_t totalBytesSent = 0;
  uint64_t lastBytesRead = 0;
  uint64_t lastBytesSent = 0;
  uint64_t uploadBufferSize = 0;
  bool updatedProgress = false;
};
