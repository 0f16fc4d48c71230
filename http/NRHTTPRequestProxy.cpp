// Choosing the proxy before a request starts: the caller's, else the first
// the system settings give for the URL, else the answer of a proxy
// auto-configuration script, fetched from a file or over HTTP and evaluated
// by the platform (with its time and memory limits).
//
// While an asynchronous request's script downloads, the shared queue runs one
// request more, so that the script's request never waits behind its parent;
// the limit goes back down however the fetch ends (finished, failed, or the
// parent cancelled or gone).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "http/NRHTTPRequest.h"
#include "http/internal/NRDeferredReports.h"
#include "http/internal/NRErrors.h"
#include "http/internal/NRHTTPRequestAuthState.h"
#include "http/internal/NRHTTPRequestState.h"
#include "platform/net/ProxyAutoConfiguration.h"
#include "platform/net/ProxySettings.h"
#include "platform/text/StringEncoding.h"
#include "platform/text/Unicode.h"

using platform::Clock;
using platform::URL;

using nr_internal::shared;

namespace {

constexpr size_t kPACReadLength = 16384;
// A proxy script is a page of text: anything far larger is not one.
constexpr size_t kMaxPACFileLength = size_t(4) << 20;

/// Hears the end of a script request on its own thread and hands it to the parent.
class PACFileListener : public NRHTTPRequestDelegate {
 public:
  explicit PACFileListener(std::function<void(NRHTTPRequest&)> onEnd) : onEnd_(std::move(onEnd)) {}
  void requestFinished(NRHTTPRequest& request) override { onEnd_(request); }
  void requestFailed(NRHTTPRequest& request) override { onEnd_(request); }

 private:
  std::function<void(NRHTTPRequest&)> onEnd_;
};

// Only a successful answer holds the script: an error page configures nothing.
bool isScriptAnswer(const NRHTTPRequest& scriptRequest) {
  int status = scriptRequest.responseStatusCode();
  return !scriptRequest.error() && status >= 200 && status < 300;
}

}  // namespace

bool NRHTTPRequest::configureProxies() {
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (isPACFileRequest_ || !proxyHost_.empty() || proxyPort_ != 0) return true;
  if (PACurl_) {
    fetchPACFile();
    return false;
  }
  auto proxies = platform::proxiesForURL(*s_->url, platform::systemProxySettings());
  if (!proxies) {
    destroyReadStream();
    failWithError(nr_internal::makeError(kNRInternalErrorWhileBuildingRequestType,
                                         "Unable to obtain information on proxy servers needed for request"));
    return false;
  }
  if (proxies->empty()) return true;
  const platform::ProxyEntry& first = proxies->front();
  if (first.type == platform::ProxyEntry::Type::AutoConfigurationURL) {
    PACurl_ = URL::parse(first.autoConfigurationURL);
    if (PACurl_) {
      fetchPACFile();
      return false;
    }
    return true;  // a script address that is no URL: direct
  }
  proxyHost_ = first.host;
  proxyPort_ = first.port;
  proxyType_ = std::string(first.typeName());
  return true;
}

bool NRHTTPRequest::startAfterPACFetch() {
  if (s_->error || s_->cancelled) return false;
  startRequest();
  return true;
}

void NRHTTPRequest::fetchPACFile() {
  const URL pac = *PACurl_;
  std::string scheme = platform::asciiLowercase(pac.scheme());
  if (pac.isFileURL()) {
    int fd = ::open(pac.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      startAfterPACFetch();  // no script to read: direct
      return;
    }
    a_->PACFile.reset(fd);
    a_->PACFileData.reset();
    std::weak_ptr<NRHTTPRequest> weak = self();
    a_->PACReadTimer = s_->loop->performAfter(
        Clock::seconds(timeOutSeconds_),
        [weak] {
          if (auto me = weak.lock()) me->timeOutPACRead();
        },
        clock(), s_->runLoopMode);
    struct stat st {};
    bool waitsForData = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    if (waitsForData) {
      // A pipe delivers when it delivers: read as bytes arrive.
      a_->PACFileSource = s_->loop->watch(
          fd, platform::FdSource::kReadable,
          [weak](int, unsigned) {
            if (auto me = weak.lock()) me->readPACFile();
          },
          s_->runLoopMode);
    } else {
      // A file is read a piece per turn of the loop.
      s_->loop->perform(
          [weak] {
            if (auto me = weak.lock()) me->readPACFile();
          },
          s_->runLoopMode);
    }
    return;
  }
  if (scheme != "http" && scheme != "https") {
    startAfterPACFetch();
    return;
  }

  auto scriptRequest = NRHTTPRequest::requestWithURL(pac);
  scriptRequest->setIsPACFileRequest(true);
  scriptRequest->setTimeOutSeconds(timeOutSeconds_);
  if (s_->isSynchronous) {
    scriptRequest->startSynchronous();
    if (isScriptAnswer(*scriptRequest)) runPACScript(scriptRequest->responseString());
    startAfterPACFetch();
    return;
  }
  a_->PACFileRequest = scriptRequest;
  scriptRequest->setQueuePriority(platform::Operation::kPriorityHigh);
  std::weak_ptr<NRHTTPRequest> weak = self();
  // The script request reports on the network thread, under its own lock; the
  // parent takes it up on its own turn, outside the script request's lock.
  // The parent's loop is taken now (the parent's lock is held here), so that
  // the report does not take the parent's lock inside the script request's:
  // the parent locks the script request, never the other way round.
  a_->PACFileListener =
      std::make_shared<PACFileListener>([weak, loop = s_->loop, mode = s_->runLoopMode](NRHTTPRequest& r) {
        auto me = weak.lock();
        if (!me) return;
        auto script = std::static_pointer_cast<NRHTTPRequest>(r.shared_from_this());
        std::function<void()> finish = [me, script] { me->finishedDownloadingPACFile(*script); };
        if (loop && loop->perform(finish, mode)) return;
        me->performOnRequestThread(std::move(finish));
      });
  scriptRequest->setDelegate(a_->PACFileListener);
  {
    std::lock_guard<std::recursive_mutex> pg(shared().poolLock);
    const auto& queue = sharedQueue();
    queue->setMaxConcurrentOperationCount(queue->maxConcurrentOperationCount() + 1);
    a_->raisedQueueLimit = true;
  }
  scriptRequest->startAsynchronous();
}

void NRHTTPRequest::readPACFile() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!a_->PACFile) return;
  auto keep = self();
  uint8_t buffer[kPACReadLength];
  ssize_t n = ::read(a_->PACFile.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;  // the source calls again
  if (n < 0) {
    endPACFileRead(false);
    return;
  }
  if (n == 0) {
    endPACFileRead(true);
    return;
  }
  if (!a_->PACFileData) a_->PACFileData.emplace();
  a_->PACFileData->insert(a_->PACFileData->end(), buffer, buffer + n);
  if (a_->PACFileData->size() > kMaxPACFileLength) {
    endPACFileRead(false);
    return;
  }
  if (!a_->PACFileSource) {
    std::weak_ptr<NRHTTPRequest> weak = keep;
    s_->loop->perform(
        [weak] {
          if (auto me = weak.lock()) me->readPACFile();
        },
        s_->runLoopMode);
  }
}

void NRHTTPRequest::timeOutPACRead() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!a_->PACFile) return;
  auto keep = self();
  endPACFileRead(false);  // a slow file ends like a failed one
}

void NRHTTPRequest::endPACFileRead(bool atEnd) {
  if (a_->PACReadTimer) a_->PACReadTimer->invalidate();
  a_->PACReadTimer.reset();
  if (a_->PACFileSource) a_->PACFileSource->invalidate();
  a_->PACFileSource.reset();
  a_->PACFile.reset();
  if (atEnd) {
    std::string_view bytes;
    if (a_->PACFileData)
      bytes = std::string_view(reinterpret_cast<const char*>(a_->PACFileData->data()), a_->PACFileData->size());
    std::optional<std::string> script;
    if (platform::isValidUTF8(bytes)) {
      script = std::string(bytes);
    } else {
      script = platform::convertToUTF8(bytes, platform::kISOLatin1StringEncoding);
    }
    runPACScript(script);
  }
  a_->PACFileData.reset();
  startAfterPACFetch();
}

void NRHTTPRequest::finishedDownloadingPACFile(NRHTTPRequest& scriptRequest) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (a_->PACFileRequest.get() != &scriptRequest) return;  // a fetch that was stopped
  auto keep = self();
  if (isScriptAnswer(scriptRequest)) runPACScript(scriptRequest.responseString());
  lowerQueueLimitIfRaised();
  a_->PACFileRequest.reset();
  a_->PACFileListener.reset();
  startAfterPACFetch();
}

void NRHTTPRequest::runPACScript(const std::optional<std::string>& script) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!script || !s_->url) return;
  platform::ErrorPtr error;
  auto proxies = platform::proxiesForAutoConfigurationScript(*script, *s_->url, &error);
  if (error || !proxies || proxies->empty()) return;  // a script that fails is ignored
  const platform::ProxyEntry& first = proxies->front();
  proxyHost_ = first.host;
  proxyPort_ = first.port;
  proxyType_ = std::string(first.typeName());
}

void NRHTTPRequest::stopPACFetch() {
  if (a_->PACFile) {
    if (a_->PACReadTimer) a_->PACReadTimer->invalidate();
    a_->PACReadTimer.reset();
    if (a_->PACFileSource) a_->PACFileSource->invalidate();
    a_->PACFileSource.reset();
    a_->PACFile.reset();
    a_->PACFileData.reset();
  } else if (a_->PACFileRequest) {
    auto scriptRequest = std::move(a_->PACFileRequest);
    scriptRequest->setDelegate(nullptr);
    scriptRequest->cancel();
    a_->PACFileListener.reset();
  }
  lowerQueueLimitIfRaised();
}

void NRHTTPRequest::lowerQueueLimitIfRaised() {
  if (!a_->raisedQueueLimit) return;
  std::lock_guard<std::recursive_mutex> pg(shared().poolLock);
  const auto& queue = sharedQueue();
  queue->setMaxConcurrentOperationCount(queue->maxConcurrentOperationCount() - 1);
  a_->raisedQueueLimit = false;
}

NRHTTPRequestPtr NRHTTPRequest::PACFileRequest() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return a_->PACFileRequest;
}
