/*
 * Carries one upload from request to reaction. sendRequest queues the connection on the main run
 * loop, and the connection then calls back into this object: a response resets the collected
 * state, data is added up to a cap, and the finish or failure call ends in the virtual
 * handleResponse or handleError. Subclasses override those two to tell the crash archive or the
 * engine what happened. Both are held by weak pointer and locked at the moment of use, so an
 * answer that arrives after its receiver is gone is dropped. Each connection callback catches what
 * it or a subclass throws and passes it to cr_logCaught.
 */
#include "crashclient/CRConnectionHandler.h"

#include <atomic>
#include <utility>

#include "crashclient/CRHelpers.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"
#include "platform/runtime/RunLoop.h"
#include "platform/text/StringEncoding.h"

std::shared_ptr<CRConnectionHandler> CRConnectionHandler::handlerWithDelegate(std::weak_ptr<CRVigilDelegate> delegate) {
  return std::make_shared<CRConnectionHandler>(std::move(delegate));
}

namespace {
// Atomic because a handler can be made on one thread and released on another, for example when a
// send queue operation holds one of its references.
std::atomic<size_t> gLiveHandlers{0};
}  // namespace

CRConnectionHandler::CRConnectionHandler(std::weak_ptr<CRVigilDelegate> delegate) : delegate_(std::move(delegate)) {
  ++gLiveHandlers;
}

CRConnectionHandler::~CRConnectionHandler() { --gLiveHandlers; }

size_t CRConnectionHandler::liveCount() { return gLiveHandlers.load(); }

// Needs a handler already owned by a shared_ptr, since shared_from_this throws otherwise. The task
// holds that reference and its own copy of the request, so the caller may drop both before the run
// loop gets to it.
void CRConnectionHandler::sendRequest(const platform::URLRequest& request) {
  platform::RunLoop::main().perform([self = shared_from_this(), request] {
    try {
      // The connection keeps itself and its delegate alive until it is done.
      platform::URLConnection::create(request, self, true, self->clock_);
    } catch (...) {
      cr_logCaught(self->delegate_, std::current_exception());
    }
  });
}

// The cast yields null both before any response has come and for a response that is not HTTP, and
// both become -1.
int64_t CRConnectionHandler::statusCode() const {
  auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response_);
  return http ? http->statusCode() : -1;
}

// The -1 of a missing HTTP response is not above 399, so it gives false here.
bool CRConnectionHandler::receivedErrorResponse() const { return statusCode() > 399; }

// A body cut at the cap can end in the middle of a multi-byte character; it then fails the UTF-8
// check and gives nothing, although dataReceived still returns the bytes.
std::optional<std::string> CRConnectionHandler::dataReceivedAsString() const {
  if (data_.empty() || !platform::isValidUTF8(data_)) return std::nullopt;
  return data_;
}

void CRConnectionHandler::connectionDidReceiveResponse(platform::URLConnection&,
                                                       const std::shared_ptr<platform::URLResponse>& response) {
  try {
    // A further response on the same connection starts over, so the body and the truncation mark
    // belong to the response that statusCode reads.
    data_.clear();
    truncated_ = false;
    response_ = response;
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

void CRConnectionHandler::connectionDidReceiveData(platform::URLConnection&, const platform::Data& data) {
  try {
    // data_ never grows past the cap, so this unsigned subtraction cannot wrap. With 1,048,000
    // bytes held, room is 576: a 1,000-byte chunk adds 576 bytes and sets the mark, and later
    // chunks add nothing.
    size_t room = kMaxResponseBytes - data_.size();
    if (data.size() > room) truncated_ = true;
    data_.append(data.view().substr(0, room));
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

void CRConnectionHandler::connectionDidFinishLoading(platform::URLConnection&) {
  try {
    // An HTTP error such as 500 is still a completed exchange and comes through here, so
    // subclasses must check the status themselves.
    handleResponse(statusCode(), dataReceived());
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

void CRConnectionHandler::connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr& error) {
  try {
    handleError(error);
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

void CRConnectionHandler::handleResponse(int64_t, const platform::Data&) {}

void CRConnectionHandler::handleError(const platform::ErrorPtr&) {}

// --- Crash upload ------------------------------------------------------------

CRCrashConnectionHandler::CRCrashConnectionHandler(std::weak_ptr<CRVigilDelegate> delegate,
                                                   std::weak_ptr<CRCrashReportStore> crashArchive, std::string path)
    : CRConnectionHandler(std::move(delegate)), crashArchive_(std::move(crashArchive)), path_(std::move(path)) {}

// Both calls also take the path off the archive's list of reports being sent; while it stays
// there, sendCrashReport refuses that path. Only exactly 200 deletes: a 204 keeps the files. If
// the archive is gone, nothing is touched and the report stays on disk.
void CRCrashConnectionHandler::handleResponse(int64_t statusCode, const platform::Data&) {
  auto archive = crashArchive_.lock();
  if (!archive) return;
  if (statusCode == 200) {
    archive->deleteCrashReport(path_);
  } else {
    archive->notifySendReportFailed(path_);
  }
}

void CRCrashConnectionHandler::handleError(const platform::ErrorPtr&) {
  if (auto archive = crashArchive_.lock()) archive->notifySendReportFailed(path_);
}

// --- User metadata -----------------------------------------------------------

void CRUserMetadataConnectionHandler::handleResponse(int64_t statusCode, const platform::Data&) {
  // Only an accepted update is done with; a refused one goes again at the next enable.
  if (statusCode < 200 || statusCode > 299) return;
  if (auto engine = delegate().lock()) engine->clearUserMetadataDirty();
}

void CRUserMetadataConnectionHandler::handleError(const platform::ErrorPtr& error) {
  // Without a network the metadata stays dirty for the next enable.
  switch (error ? error->code() : 0) {
    case platform::kURLErrorNotConnectedToInternet:
    case platform::kURLErrorDNSLookupFailed:
    case platform::kURLErrorNetworkConnectionLost:
    case platform::kURLErrorCannotConnectToHost:
    case platform::kURLErrorCannotFindHost:
    case platform::kURLErrorTimedOut: return;
    default:
      if (auto engine = delegate().lock()) engine->clearUserMetadataDirty();
  }
}

// --- App load ----------------------------------------------------------------

void CRAppLoadedHandler::handleResponse(int64_t statusCode, const platform::Data& data) {
  // A truncated body is turned away even with a 2xx status, because JSON cut off at the cap is
  // incomplete.
  if (statusCode >= 200 && statusCode <= 299 && !responseTruncated()) {
    processResponse(data);
  } else {
    useStoredSettings();
  }
}

void CRAppLoadedHandler::handleError(const platform::ErrorPtr&) { useStoredSettings(); }

void CRAppLoadedHandler::processResponse(const platform::Data& data) {
  platform::Value answer = json_object_from_data(data);
  // Points into answer, so answer has to live until the three calls below are done.
  const platform::Dictionary* settings = answer.asDictionary();
  if (settings == nullptr) {
    useStoredSettings();
    return;
  }
  recievedInternalCrashReporting(*settings);
  receivedSettings(*settings);
  receivedRateMeSettings(*settings);
}

void CRAppLoadedHandler::recievedInternalCrashReporting(const platform::Dictionary& answer) {
  const platform::Value& on = answer["internalExceptionReporting"];
  // A missing key leaves the engine's present setting alone instead of reading as false.
  if (on.isNilOrNull()) return;
  if (auto engine = delegate().lock()) engine->setInternalExceptionReporting(on.boolValue());
}

void CRAppLoadedHandler::receivedSettings(const platform::Dictionary& answer) {
  if (auto engine = delegate().lock()) engine->receivedSettings(answer);
}

void CRAppLoadedHandler::receivedRateMeSettings(const platform::Dictionary& answer) {
  const platform::Value& rate = answer["rateMyApp"];
  if (rate.isNilOrNull()) return;
  if (auto engine = delegate().lock()) engine->handleRateMeAlert(rate);
}

void CRAppLoadedHandler::useStoredSettings() {
  if (auto engine = delegate().lock()) engine->useStoredSettings();
}
