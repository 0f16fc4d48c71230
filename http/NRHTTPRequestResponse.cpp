// Reading the response: the header, the text encoding, the length for
// progress, the body in chunks, gzip inflated on the fly or afterwards, the
// body kept in memory, written to a temporary file that then replaces the
// destination, or handed to the delegate; resuming; abandoning a load.

#include <cerrno>
#include <cstdio>

#include "http/NRDataDecompressor.h"
#include "http/NRHTTPRequest.h"
#include "http/internal/NRErrors.h"
#include "http/internal/NRHTTPRequestState.h"
#include "http/internal/NRThrottle.h"
#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/net/URLError.h"
#include "platform/text/Path.h"
#include "platform/text/UUID.h"
#include "platform/text/Unicode.h"

using platform::Data;
using platform::ErrorPtr;
using platform::FileManager;

namespace nr_internal {
void onMain(std::function<void()> fn);
std::string temporaryPath();
}  // namespace nr_internal

using nr_internal::shared;

namespace {

// Header values lose spaces, tabs and line breaks at either end.
std::string_view trim(std::string_view s) { return platform::trim(s, " \t\r\n"); }

// Both sides are lowercased first, so "GZIP" and "x-gzip" each count as containing "gzip".
bool containsIgnoringCase(std::string_view text, std::string_view part) {
  return platform::asciiLowercase(text).find(platform::asciiLowercase(part)) != std::string::npos;
}

ErrorPtr moveError(const std::string& from, const std::string& to, int err) {
  // The caller passes the errno value it saved, since other calls made before the error is built
  // could have changed errno.
  return nr_internal::makeError(kNRFileManagementError,
                                platform::format("Failed to move file from '%@' to '%@'", from, to),
                                nr_internal::posixError(err));
}

// A name beside the destination, so that the last step is one rename.
std::string siblingPath(const std::string& destination) {
  // The random part keeps two requests with the same destination from writing to the same
  // intermediate file.
  return destination + ".part-" + platform::UUID::random().lowercaseString();
}

// Puts `from` at `to` in one step: the old file at `to` stays until the new
// one is whole. Across file systems the copy goes to a name beside `to` first.
bool replaceFile(const std::string& from, const std::string& to, ErrorPtr* error) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // errno is saved at once, because the copy and remove calls below may overwrite it.
  int err = errno;
  // Only a move across file systems is worth a copy; for any other error the copy is skipped and
  // the failure is reported with the errno of the first rename.
  if (err == EXDEV) {
    std::string sibling = siblingPath(to);
    ErrorPtr copyError;
    if (FileManager::copyItem(from, sibling, &copyError)) {
      if (::rename(sibling.c_str(), to.c_str()) == 0) {
        // The source goes only after the new file stands at `to`, so a failure before this point
        // still leaves the downloaded bytes at `from`.
        FileManager::removeItem(from);
        return true;
      }
      // From here the error reported is that of the second rename, no longer EXDEV.
      err = errno;
      FileManager::removeItem(sibling);
    }
  }
  if (error) *error = moveError(from, to, err);
  return false;
}

// "bytes S-E/T" or "bytes */T": the start (none for "*") and the total (none for "*").
struct ContentRange {
  std::optional<uint64_t> start;
  std::optional<uint64_t> total;
};

// Accepts digits only, with blanks at either end: a sign, a hexadecimal prefix or an empty text
// gives no value. Leading zeros are plain decimal, so "010" is 10.
std::optional<uint64_t> decimal(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests for overflow before multiplying. With v = 1844674407370955161 a further 5 gives
    // exactly UINT64_MAX and passes, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trim(value);
  if (platform::asciiLowercase(value.substr(0, 6)) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  size_t slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange r;
  std::string_view range = trim(value.substr(0, slash)), total = trim(value.substr(slash + 1));
  if (range != "*") {
    size_t dash = range.find('-');
    // The assignment is tested for holding a value, not for being nonzero, so a range from byte 0
    // is accepted. "-500" has nothing before its dash and is refused.
    if (dash == std::string_view::npos || !(r.start = decimal(range.substr(0, dash)))) return std::nullopt;
  }
  if (total != "*" && !(r.total = decimal(total))) return std::nullopt;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class operations

void NRHTTPRequest::parseMimeType(std::string* mimeType, platform::StringEncoding* encoding,
                                  const std::optional<std::string>& contentType) {
  // Outputs without a matching part in the header keep what the caller put there, so defaults must
  // be set before the call. Either pointer may be null.
  if (!contentType) return;
  std::string_view value = *contentType;
  size_t semicolon = value.find(';');
  if (semicolon == 0 || semicolon == std::string_view::npos) {
    if (mimeType) *mimeType = std::string(trim(value));
    return;
  }
  if (mimeType) *mimeType = std::string(trim(value.substr(0, semicolon)));
  std::string_view rest = value.substr(semicolon + 1);
  size_t at = rest.find("charset=");
  if (at == std::string_view::npos) return;
  std::string_view charset = rest.substr(at + 8);
  // For "text/html; charset=utf-8; x=1" the text after "charset=" is "utf-8; x=1" and is cut to
  // "utf-8". Without a second semicolon find() gives npos and the whole rest is kept.
  charset = charset.substr(0, charset.find(';'));
  // A charset name that is not known leaves *encoding at the caller's default.
  if (auto known = platform::stringEncodingFromIANACharsetName(trim(charset)); known && encoding) *encoding = *known;
}

// Reads the number with C-style prefixes: "0x1F" is 31, "010" is 8 and a lone "0" is 0.
// readResponseHeaders() uses decimal() instead, which reads "010" as 10, so the two must not be
// exchanged.
std::optional<uint64_t> NRHTTPRequest::parseContentLength(std::string_view value) {
  value = trim(value);
  unsigned base = 10;
  if (value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
    base = 16;
    value.remove_prefix(2);
  } else if (value.size() > 1 && value[0] == '0') {
    base = 8;
    value.remove_prefix(1);
  }
  if (value.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : value) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = unsigned(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = unsigned(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses both a digit outside the base, such as the 8 in "08", and a value that would pass
    // UINT64_MAX; the second test comes before the multiplication so that it cannot wrap itself.
    if (digit >= base || v > (UINT64_MAX - digit) / base) return std::nullopt;
    v = v * base + digit;
  }
  return v;
}

bool NRHTTPRequest::removeFileAtPath(const std::string& path, ErrorPtr* error) {
  // An empty path and a file that is already gone count as success. The cleanup methods rely on
  // this: they clear a path after removal and may then run again without harm.
  if (path.empty() || ::remove(path.c_str()) == 0 || errno == ENOENT) return true;
  if (error)
    *error =
        nr_internal::makeError(kNRFileManagementError, platform::format("Failed to delete file at path '%@'", path),
                               nr_internal::posixError(errno));
  return false;
}

// ---------------------------------------------------------------------------
// Response accessors

bool NRHTTPRequest::isResponseCompressed() const {
  // The lock is recursive because the accessors nest: responseString() calls responseData(), which
  // calls rawResponseData() and this method, each taking the lock again on the same thread.
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (!s_->responseHeader) return false;
  auto encoding = s_->responseHeader->headerField("Content-Encoding");
  return encoding && containsIgnoringCase(*encoding, "gzip");
}

Data NRHTTPRequest::rawResponseData() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // While the body is still arriving this gives what has been gathered so far;
  // handleStreamComplete() then moves the buffer into finalResponseData and later calls take the
  // last line.
  if (s_->rawResponseData) return Data(s_->rawResponseData->data(), s_->rawResponseData->size());
  return s_->finalResponseData;
}

Data NRHTTPRequest::responseData() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  Data raw = rawResponseData();
  // Inflates only if that was put off until now. Otherwise handleBytesAvailable() has already
  // stored inflated bytes, and inflating them again would fail. The result is not kept, so each
  // call does the work anew.
  if (isResponseCompressed() && shouldWaitToInflateCompressedResponses_) {
    ErrorPtr e;
    return NRDataDecompressor::uncompressData(raw, &e, maxInflatedResponseLength());
  }
  return raw;
}

std::optional<std::string> NRHTTPRequest::responseString() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  Data data = responseData();
  // An empty body gives no value rather than an empty string.
  if (data.empty()) return std::nullopt;
  return platform::convertToUTF8(data.span(), responseEncoding_);
}

platform::Dictionary NRHTTPRequest::responseHeaders() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->responseHeaders;
}
int NRHTTPRequest::responseStatusCode() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->responseStatusCode;
}
std::string NRHTTPRequest::responseStatusMessage() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->responseStatusMessage;
}
// Holds the announced length, or, once the stream has ended with none set, the number of bytes
// read.
uint64_t NRHTTPRequest::contentLength() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->contentLength;
}
// The bytes already on disk from an earlier try; readResponseHeaders() sets it back to 0 when the
// answer starts the file from its beginning.
uint64_t NRHTTPRequest::partialDownloadSize() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->partialDownloadSize;
}
// Counts bytes as they came from the stream, before inflating, so it can be smaller than the body
// the caller sees.
uint64_t NRHTTPRequest::totalBytesRead() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->totalBytesRead;
}
uint64_t NRHTTPRequest::totalBytesSent() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->totalBytesSent;
}

// ---------------------------------------------------------------------------
// The header

void NRHTTPRequest::readResponseHeaders() {
  // Cleared for each answer, so that a challenge met earlier does not mark the next answer as one.
  // 1 stands for a 401 and 2 for a 407.
  authenticationNeeded_ = 0;
  auto header = s_->readStream ? s_->readStream->responseHeader() : nullptr;
  // haveReadResponseHeaders stays false here, so the next call of handleBytesAvailable() tries
  // again.
  if (!header || !header->isHeaderComplete()) return;
  s_->haveReadResponseHeaders = true;
  s_->responseHeader = header;
  s_->responseHeaders = header->allHeaderFields();
  s_->responseStatusCode = header->responseStatusCode();
  s_->responseStatusMessage = header->responseStatusLine();
  // Once the cache has answered, nothing more of this header is used: no challenge, length or
  // redirect is handled.
  if (answerFromCacheAfterHeaders()) return;

  if (s_->responseStatusCode == 401) {
    authenticationNeeded_ = 1;
  } else if (s_->responseStatusCode == 407) {
    authenticationNeeded_ = 2;
  }
  if (authenticationNeeded_ == 0) rememberBasicCredentialsSentBeforeChallenge();

  // Starts from the default each time, so an answer that names no known charset does not inherit
  // the encoding of the answer before it.
  platform::StringEncoding encoding = defaultResponseEncoding_;
  parseMimeType(nullptr, &encoding, header->headerField("Content-Type"));
  responseEncoding_ = encoding;

  readResponseCookies(*header);

  // The connection frames the body by a decimal length: one it cannot read
  // (hexadecimal, too large) would lose or invent bytes, so the answer is refused.
  if (auto lengthText = header->headerField("Content-Length"); lengthText && !decimal(*lengthText)) {
    auto underlying = platform::makeNetworkError(
        platform::kCFNetworkErrorDomain, platform::kURLErrorBadServerResponse, *s_->url, nullptr,
        platform::format("The Content-Length '%@' is not a decimal length", *lengthText));
    cancelLoad();
    failWithError(nr_internal::makeError(kNRConnectionFailureErrorType, "A connection failure occurred", underlying));
    return;
  }

  // A resumed download goes on only from the byte it asked for; a 416 that
  // names the size on disk as the whole says it is already complete; any
  // other answer starts the file again from its first byte. A part of the
  // file from anywhere else is not the whole file: the answer is refused and
  // the bytes on disk are kept for the next try.
  s_->resumeAppend = false;
  // Both flags are set afresh for each answer, since a request can get several, for example after
  // a redirect or a login.
  s_->resumeComplete = false;
  if (s_->rangeSent && s_->partialDownloadSize > 0) {
    auto range = header->headerField("Content-Range");
    auto parsed = range ? parseContentRange(*range) : std::nullopt;
    if (s_->responseStatusCode == 206 && parsed && parsed->start == s_->partialDownloadSize) {
      s_->resumeAppend = true;
    } else if (s_->responseStatusCode == 416 && parsed && !parsed->start && parsed->total == s_->partialDownloadSize) {
      s_->resumeComplete = true;
    } else if (s_->responseStatusCode == 206) {
      auto underlying = platform::makeNetworkError(
          platform::kCFNetworkErrorDomain, platform::kURLErrorBadServerResponse, *s_->url, nullptr,
          platform::format("The server answered with the range '%@', not the one from byte %llu",
                           range.value_or(std::string()), static_cast<unsigned long long>(s_->partialDownloadSize)));
      cancelLoad();
      failWithError(nr_internal::makeError(kNRConnectionFailureErrorType, "A connection failure occurred", underlying));
      return;
    } else {
      // With the size at 0 and resumeAppend false, writeToFile() opens the file without appending,
      // and the progress total below no longer counts the old bytes.
      s_->partialDownloadSize = 0;
    }
  }

  bool redirecting = willRedirect();
  // willRedirect() also returns false after it has failed the request over a location it does not
  // follow, so false alone does not mean that this is the final answer.
  if (s_->error) return;
  if (!redirecting) {
    auto mainRequest = s_->mainRequest.lock();
    // A request that works for a main request records the length and the download size there,
    // because that is where progress is shown.
    NRHTTPRequest& target = mainRequest ? *mainRequest : *this;
    bool announce = showAccurateProgress_ && shouldResetDownloadProgress_;
    auto lengthText = header->headerField("Content-Length");
    // Read as the connection frames the body: a leading zero is not octal here.
    auto length = lengthText ? decimal(*lengthText) : std::nullopt;
    // The Content-Length of this 416 measures its error page, not the file. Zero makes the total
    // below just the bytes on disk.
    if (s_->resumeComplete) length = 0;
    if (length) {
      if (mainRequest && *length == 20 && allowCompressedResponse_ && announce) {
        // The length of an empty gzip stream: the real size is unknown.
        mainRequest->setShowAccurateProgress(false);
        mainRequest->incrementDownloadSizeBy(1);
      } else {
        {
          // The target may be another request with a lock of its own; when it is this one, the
          // recursive lock allows a second hold.
          std::lock_guard<std::recursive_mutex> tg(target.cancelledLock_);
          target.s_->contentLength = *length;
        }
        // A 206 announces only the remaining bytes: 1000 still to come and 1000 on disk make a
        // total of 2000.
        if (announce) target.incrementDownloadSizeBy(static_cast<int64_t>(*length + s_->partialDownloadSize));
      }
    } else if (announce) {
      // Without a length there is no total to measure against, so accurate progress is switched
      // off and the download counts as a single unit.
      target.setShowAccurateProgress(false);
      target.incrementDownloadSizeBy(1);
    }
  }

  readKeepAliveHeaders(*header);

  if (s_->error || s_->hasMainRequest) return;
  if (!s_->delegate.lock() && !s_->headersReceivedBlock && !s_->queue) return;
  // The posted call holds the request weakly, so it does not keep it alive; if the request is gone
  // by then, nothing is reported.
  std::weak_ptr<NRHTTPRequest> weak = self();
  platform::Dictionary headers = s_->responseHeaders;
  nr_internal::onMain([weak, headers] {
    auto me = weak.lock();
    if (!me) return;
    {
      // Checked again on the main thread, because the request may have failed between posting and
      // running.
      std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
      if (me->s_->error || me->s_->hasMainRequest) return;
    }
    auto d = me->delegate();
    auto sel = me->didReceiveResponseHeadersSelector();
    HeadersBlock block;
    std::shared_ptr<NRHTTPRequestQueueListener> q;
    {
      // The lock is held only to copy the receivers. They are called after it is released, so this
      // block holds no lock while the delegate's code runs.
      std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
      block = me->s_->headersReceivedBlock;
      q = me->s_->queue;
    }
    if (d && sel.answers(*d)) sel.send(*d, *me, headers);
    if (block) block(headers);
    if (q && q->implements(NRHTTPRequestDelegate::Callback::ReceivedResponseHeaders))
      q->requestDidReceiveResponseHeaders(*me, headers);
  });
}

// ---------------------------------------------------------------------------
// The body

void NRHTTPRequest::handleBytesAvailable() {
  // The first bytes are also the first chance to read the header, and it must come first: length,
  // compression, challenge and redirect decide below where the body goes.
  if (!s_->haveReadResponseHeaders) {
    readResponseHeaders();
    // Reading the header may already have ended the request.
    if (s_->complete) return;
  }
  if (!s_->readStream || !s_->readStream->hasBytesAvailable()) return;
  // Larger bodies are read in larger pieces: a length of 100000 gives 65536 and one of 300000
  // gives 262144. An unknown length is 0 here and takes the smallest, 16384.
  size_t chunk = s_->contentLength <= 65536 ? 16384 : s_->contentLength <= 262144 ? 65536 : 262144;
  chunk = nr_internal::throttledReadLength(chunk);
  // The buffer only grows and is reused for later reads; `bytes` below points into it and holds
  // good only until the next read.
  if (s_->readBuffer.size() < chunk) s_->readBuffer.resize(chunk);
  long n = s_->readStream->read(s_->readBuffer.data(), chunk);
  if (n < 0) {
    handleStreamError();
    return;
  }
  // Nothing was read, so there is nothing to store. The end of the body is dealt with in
  // handleStreamComplete().
  if (n == 0) return;
  const uint8_t* bytes = s_->readBuffer.data();
  size_t length = static_cast<size_t>(n);

  bool inflating = !shouldWaitToInflateCompressedResponses_ && isResponseCompressed();
  Data inflated;
  if (inflating) {
    if (!s_->dataDecompressor) {
      s_->dataDecompressor = NRDataDecompressor::decompressor();
      // A body inflated into memory is held there whole: it may not grow without end.
      if (downloadDestinationPath_.empty()) s_->dataDecompressor->setMaxOutputLength(maxInflatedResponseLength());
    }
    ErrorPtr e;
    // The same decompressor serves all chunks of one answer, because a gzip stream runs across
    // chunk borders and a new one could not pick up in the middle.
    inflated = s_->dataDecompressor->uncompressBytes(bytes, length, &e);
    if (e) {
      failWithError(e);
      cancelLoad();
      if (!allowResumeForFileDownloads_) removeTemporaryDownloadFiles();
      return;
    }
  }
  // Counts the bytes read, not the inflated ones, so that the number can be compared with the
  // Content-Length.
  s_->totalBytesRead += length;
  incrementBandwidthUsedInLastSecond(length);
  s_->lastActivityTime = clock()->now();

  // A redirect's page does not go into a file that is to be resumed.
  if (needsRedirect_ && shouldRedirect_ && allowResumeForFileDownloads_) return;

  auto d = s_->delegate.lock();
  // A receiver for the data takes the place of the other two targets: the chunk then goes neither
  // to the destination file nor into memory, and responseData() will not contain it.
  if ((d && didReceiveDataSelector_.answers(*d)) || s_->dataReceivedBlock) {
    Data chunkData = inflating ? inflated : Data(bytes, length);
    std::weak_ptr<NRHTTPRequest> weak = self();
    nr_internal::onMain([weak, chunkData] {
      auto me = weak.lock();
      if (!me) return;
      auto delegate = me->delegate();
      auto sel = me->didReceiveDataSelector();
      DataBlock block;
      {
        std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
        block = me->s_->dataReceivedBlock;
      }
      if (delegate && sel.answers(*delegate)) sel.send(*delegate, *me, chunkData);
      if (block) block(chunkData);
    });
  } else if (!downloadDestinationPath_.empty()) {
    // Both forms are passed on: the file of raw bytes is written in either case, the inflated one
    // beside it when inflating on the fly.
    if (!writeToFile(bytes, length, inflating ? inflated.bytes() : nullptr, inflating ? inflated.size() : 0)) return;
  } else if (s_->rawResponseData) {
    if (inflating) {
      // Memory holds the inflated form only, which is why responseData() does not inflate again in
      // this mode.
      s_->rawResponseData->insert(s_->rawResponseData->end(), inflated.bytes(), inflated.bytes() + inflated.size());
    } else {
      s_->rawResponseData->insert(s_->rawResponseData->end(), bytes, bytes + length);
    }
  }
}

// Returns true also when the bytes are skipped on purpose; false means that the request has been
// failed and its load cancelled.
bool NRHTTPRequest::writeToFile(const uint8_t* bytes, size_t length, const uint8_t* inflated, size_t inflatedLength) {
  // Only the final answer goes to the file: not the body of a challenge or of
  // a redirect, nor that of a 416 saying the file on disk is whole.
  if (authenticationNeeded_ != 0 || (needsRedirect_ && shouldRedirect_) || s_->resumeComplete) return true;
  bool inflating = !shouldWaitToInflateCompressedResponses_ && isResponseCompressed();
  // A file that cannot be opened or written ends the request.
  auto fail = [this](const std::string& failedPath) {
    // Taken before anything else, since building the error and cancelling can change errno.
    int err = errno;
    failWithError(nr_internal::makeError(kNRFileManagementError,
                                         platform::format("Failed to write to file at path '%@'", failedPath),
                                         nr_internal::posixError(err)));
    cancelLoad();
    return false;
  };
  if (!s_->fileOutputOpened) {
    // Tells handleStreamComplete() that the body has reached the file code, so that it does not
    // treat the body as empty.
    s_->fileOutputOpened = true;
    bool append = false;
    // A fresh temporary file has nothing to append to. Only a path kept from an earlier try can be
    // resumed, and then only if a range was sent and readResponseHeaders() accepted the answer.
    if (temporaryFileDownloadPath_.empty()) {
      temporaryFileDownloadPath_ = nr_internal::temporaryPath();
    } else {
      append = allowResumeForFileDownloads_ && s_->rangeSent && s_->resumeAppend;
    }
    bool ok = s_->fileDownloadOutputStream.open(temporaryFileDownloadPath_, append);
    std::string failedPath = temporaryFileDownloadPath_;
    if (ok && inflating) {
      if (temporaryUncompressedDataDownloadPath_.empty())
        temporaryUncompressedDataDownloadPath_ = nr_internal::temporaryPath();
      ok = s_->inflatedFileDownloadOutputStream.open(temporaryUncompressedDataDownloadPath_, append);
      failedPath = temporaryUncompressedDataDownloadPath_;
    }
    if (!ok) return fail(failedPath);
  }
  // For an empty body the call comes with a null pointer and length 0; opening the file above is
  // then what counts, since it leaves an empty file to move into place.
  bool ok = s_->fileDownloadOutputStream.write(bytes, length);
  std::string failedPath = temporaryFileDownloadPath_;
  // A chunk can inflate to nothing yet, for example when it holds only part of the gzip header.
  if (ok && inflating && inflatedLength > 0) {
    ok = s_->inflatedFileDownloadOutputStream.write(inflated, inflatedLength);
    failedPath = temporaryUncompressedDataDownloadPath_;
  }
  if (!ok) return fail(failedPath);
  return true;
}

// ---------------------------------------------------------------------------
// The end

void NRHTTPRequest::handleStreamComplete() {
  if (s_->statusTimer) {
    s_->statusTimer->invalidate();
    s_->statusTimer.reset();
  }
  // From here on cancelLoad() leaves the temporary files alone. It is set before the header is
  // read below, so a refusal there keeps the bytes on disk.
  s_->downloadComplete = true;
  // An answer without a body may end before handleBytesAvailable() has read its header.
  if (!s_->haveReadResponseHeaders) readResponseHeaders();
  if (s_->error || s_->didUseCachedResponse) return;

  ErrorPtr fileError;
  {
    std::lock_guard<std::recursive_mutex> pg(shared().progressLock);
    s_->lastBytesSent = s_->totalBytesSent;
    if (s_->readStream) s_->totalBytesSent = s_->readStream->requestBytesWritten();
    s_->complete = true;
    // With no announced length, the bytes read become the length, so progress ends at its full
    // value.
    if (s_->contentLength == 0) s_->contentLength = s_->totalBytesRead;
    updateProgressIndicators();

    s_->postBodyReadStream.reset();
    s_->dataDecompressor.reset();
    // After a 401 or 407 the upload files stay, since the same body may have to be sent again with
    // a login.
    if (authenticationNeeded_ == 0) removeTemporaryUploadFiles();

    // Pending means that this answer is not the last one, so its body must not reach the
    // destination.
    bool pending = (needsRedirect_ && shouldRedirect_) || authenticationNeeded_ != 0;
    if (!downloadDestinationPath_.empty()) {
      // An empty final body still replaces the destination.
      if (!pending && !s_->fileOutputOpened && !s_->resumeComplete && !s_->error) writeToFile(nullptr, 0, nullptr, 0);
      // Closed before the file is moved, because closing can bring up a write that failed late. In
      // the next line close() stands before `&& closed`, so the second stream is closed even if
      // the first one failed.
      bool closed = s_->fileDownloadOutputStream.close();
      closed = s_->inflatedFileDownloadOutputStream.close() && closed;
      if (!closed && !s_->error) {
        // Kept in a variable instead of being reported here, since the progress lock is held;
        // failWithError() is called after it is released.
        fileError =
            nr_internal::makeError(kNRFileManagementError,
                                   platform::format("Failed to write to file at path '%@'", temporaryFileDownloadPath_),
                                   nr_internal::posixError(EIO));
      }
      // s_->error is looked at again because the write of an empty body above may have failed the
      // request.
      if (!fileError && !s_->error && !pending && !temporaryFileDownloadPath_.empty() &&
          FileManager::fileExists(temporaryFileDownloadPath_)) {
        fileError = putDownloadInPlace();
      }
    }
    if (s_->rawResponseData) {
      // From now on rawResponseData() finds the body in finalResponseData.
      s_->finalResponseData = Data(std::move(*s_->rawResponseData));
      s_->rawResponseData.reset();
    }
  }

  giveBackConnection();
  // After a challenge the stream is kept, as the request is not over.
  if (authenticationNeeded_ == 0) destroyReadStream();
  if (s_->error) return;  // a file error while writing has been reported
  // A redirect or login continues the request, so it is neither reported nor marked as finished
  // here.
  if ((needsRedirect_ && shouldRedirect_) || authenticationNeeded_ != 0) return;
  if (fileError) {
    failWithError(fileError);
  } else {
    storeResponseInCache();
    requestFinished();
  }
  markAsFinished();
}

// Returns null on success. A plain body is moved as it is, a body inflated on the fly is moved
// from its second file, and one still compressed is inflated first. In the two compressed cases
// the raw file is then deleted.
ErrorPtr NRHTTPRequest::putDownloadInPlace() {
  const std::string destination = downloadDestinationPath_;
  ErrorPtr fileError;
  if (isResponseCompressed()) {
    if (shouldWaitToInflateCompressedResponses_) {
      // Inflated beside the destination, then put in its place at once.
      std::string sibling = siblingPath(destination);
      if (NRDataDecompressor::uncompressDataFromFile(temporaryFileDownloadPath_, sibling, &fileError)) {
        if (::rename(sibling.c_str(), destination.c_str()) != 0) {
          fileError = moveError(sibling, destination, errno);
          // The half-made or unmoved sibling is removed in both failure branches, so no ".part-"
          // file stays beside the destination.
          FileManager::removeItem(sibling);
        }
      } else {
        FileManager::removeItem(sibling);
      }
    } else {
      replaceFile(temporaryUncompressedDataDownloadPath_, destination, &fileError);
      temporaryUncompressedDataDownloadPath_.clear();
    }
    ErrorPtr removeError;
    // An earlier failure is the one that gets reported; the removal error counts only when all
    // else went well.
    if (!removeFileAtPath(temporaryFileDownloadPath_, &removeError) && !fileError) fileError = removeError;
    temporaryFileDownloadPath_.clear();
  } else {
    // On failure the path is kept, so it still names the file with the downloaded bytes.
    if (replaceFile(temporaryFileDownloadPath_, destination, &fileError)) temporaryFileDownloadPath_.clear();
  }
  return fileError;
}

// Returns false only when the file is there but its size cannot be read, and the request has then
// been failed. When there is nothing to resume it returns true and leaves the size as it was.
bool NRHTTPRequest::updatePartialDownloadSize() {
  if (allowResumeForFileDownloads_ && !downloadDestinationPath_.empty() && !temporaryFileDownloadPath_.empty() &&
      FileManager::fileExists(temporaryFileDownloadPath_)) {
    ErrorPtr e;
    auto size = FileManager::fileSize(temporaryFileDownloadPath_, &e);
    if (!size) {
      failWithError(nr_internal::makeError(
          kNRFileManagementError,
          platform::format("Failed to get attributes for file at path '%@'", temporaryFileDownloadPath_), e));
      return false;
    }
    // readResponseHeaders() later compares this number with the start or the total in
    // Content-Range.
    s_->partialDownloadSize = *size;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Abandoning a load and temporary files

void NRHTTPRequest::cancelLoad() {
  // Stops the work and tidies up, but does not mark the request as failed for being abandoned;
  // callers do that themselves with failWithError().
  stopPACFetch();
  destroyReadStream();
  s_->postBodyReadStream.reset();
  // Part of a body in memory is of no use once the load is dropped, while a completed one is kept.
  if (downloadDestinationPath_.empty() && !s_->complete) s_->rawResponseData.reset();
  if (!temporaryFileDownloadPath_.empty() || !temporaryUncompressedDataDownloadPath_.empty()) {
    // The streams are closed before their files are removed.
    s_->fileDownloadOutputStream.close();
    s_->inflatedFileDownloadOutputStream.close();
    // Abandoned before its end (a failure marks the request complete first).
    if (!s_->downloadComplete) {
      // With resuming allowed, the raw file and its path stay, since the next try measures that
      // file in updatePartialDownloadSize(). The inflated file below is removed in either case.
      if (!allowResumeForFileDownloads_) {
        ErrorPtr e;
        if (!removeFileAtPath(temporaryFileDownloadPath_, &e)) failWithError(e);
        temporaryFileDownloadPath_.clear();
      }
      ErrorPtr e;
      if (!removeFileAtPath(temporaryUncompressedDataDownloadPath_, &e)) failWithError(e);
      temporaryUncompressedDataDownloadPath_.clear();
    }
  }
  // The upload files are still needed if the request is to be sent again, after a challenge or for
  // a retry.
  if (authenticationNeeded_ == 0 && !s_->willRetryRequest) {
    removeTemporaryUploadFiles();
    didCreateTemporaryPostDataFile_ = false;
  }
}

// Unlike cancelLoad(), this removes both files whether or not resuming is allowed. Clearing each
// path makes a second call do nothing.
void NRHTTPRequest::removeTemporaryDownloadFiles() {
  ErrorPtr e;
  if (!removeFileAtPath(temporaryFileDownloadPath_, &e)) failWithError(e);
  temporaryFileDownloadPath_.clear();
  if (!removeFileAtPath(temporaryUncompressedDataDownloadPath_, &e)) failWithError(e);
  temporaryUncompressedDataDownloadPath_.clear();
}

// The body file when the request made it, and the compressed body file, which it always makes.
void NRHTTPRequest::removeTemporaryUploadFiles() {
  ErrorPtr e;
  // A body file that the caller supplied is never deleted; only the flag tells it apart from one
  // made here, so the flag and the path must change together.
  if (didCreateTemporaryPostDataFile_) {
    s_->postBodyWriteStream.close();
    if (!removeFileAtPath(postBodyFilePath_, &e)) failWithError(e);
    postBodyFilePath_.clear();
  }
  // Without a compressed body the path is empty, and removeFileAtPath() takes that as success.
  if (!removeFileAtPath(s_->compressedPostBodyFilePath, &e)) failWithError(e);
  s_->compressedPostBodyFilePath.clear();
}
