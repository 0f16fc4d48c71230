// Progress: bytes and sizes counted on the request's thread and delivered on
// the main thread to the queue object, the progress delegates and the blocks.
// A delivery reads its listener again on the main thread, so a listener
// cleared meanwhile hears nothing.

#include "http/NRHTTPRequest.h"
#include "http/internal/NRHTTPRequestState.h"

namespace nr_internal {
void onMain(std::function<void()> fn);
}  // namespace nr_internal

using nr_internal::shared;

namespace {

// Names a listener by its role rather than by pointer, so a queued delivery can look it up again
// and reach whichever object holds that role by then.
enum class Listener { Queue, Upload, Download };

// Clamps to the range 0 to 1 and divides as double, so large byte counts keep their precision
// until the final narrowing: 50 of 200 gives 0.25, and 250 of 200 gives 1.
float fraction(uint64_t progress, uint64_t total) {
  if (total == 0) return 1.0f;  // nothing of nothing is done
  if (progress >= total) return 1.0f;
  return static_cast<float>(static_cast<double>(progress) / static_cast<double>(total));
}

}  // namespace

// Both senders test for a receiver on the calling thread, to spare the main thread empty work,
// then post a weak reference to the request and test again on arrival.
struct NRRequestAccess {
  static std::shared_ptr<NRProgressDelegate> listener(NRHTTPRequest& r, Listener which) {
    switch (which) {
      case Listener::Queue: return r.queue();
      case Listener::Upload: return r.uploadProgressDelegate();
      case Listener::Download: return r.downloadProgressDelegate();
    }
    // The cases above cover each enumerator; this return is for a value outside them.
    return nullptr;
  }

  // Sends to the listener as it is when the main thread gets to it.
  static void deliver(NRHTTPRequest& r, Listener which, NRProgressDelegate::ProgressCallback callback,
                      std::function<void(NRProgressDelegate&, NRHTTPRequest&)> fn) {
    // No one to tell now: nothing goes to the main thread.
    auto now = listener(r, which);
    if (!now || !now->implementsProgress(callback)) return;
    now.reset();
    // Held weakly, so progress still waiting for the main thread does not prolong the request's
    // life.
    auto weak = std::weak_ptr<NRHTTPRequest>(r.self());
    nr_internal::onMain([weak, which, callback, fn = std::move(fn)] {
      auto me = weak.lock();
      if (!me) return;
      // This may be a different object from the one tested before posting, so its support for the
      // callback is asked again. The local pointer keeps it alive during the call.
      auto l = listener(*me, which);
      if (l && l->implementsProgress(callback)) fn(*l, *me);
    });
  }

  // Calls the request's block in `member` with the arguments on the main
  // thread, the block as it is then; nothing when the request has no such
  // block now, or has gone by then.
  template <class BlockT, class... Args>
  static void callBlock(NRHTTPRequest& r, BlockT NRHTTPRequest::State::*member, Args... args) {
    if (!((*r.s_).*member)) return;
    std::weak_ptr<NRHTTPRequest> weak = r.self();
    nr_internal::onMain([weak, member, args...] {
      auto me = weak.lock();
      if (!me) return;
      BlockT block;
      {
        // The lock covers just the copy. The block runs after it is released, so a slow block does
        // not hold up a thread that needs the request's lock.
        std::lock_guard<std::recursive_mutex> g(me->cancelledLock_);
        block = (*me->s_).*member;
      }
      if (block) block(args...);
    });
  }
};

// Serves an indicator given by the caller, not one looked up on a request: the object itself is
// remembered, weakly, and a destroyed indicator is skipped.
void NRHTTPRequest::updateProgressIndicator(const std::shared_ptr<NRProgressDelegate>& indicator, uint64_t progress,
                                            uint64_t total) {
  if (!indicator || !indicator->implementsProgress(NRProgressDelegate::ProgressCallback::SetProgress)) return;
  std::weak_ptr<NRProgressDelegate> weak = indicator;
  float f = fraction(progress, total);
  // Held across the hand-over, so fractions coming from several threads are posted one at a time.
  std::lock_guard<std::recursive_mutex> g(shared().progressLock);
  nr_internal::onMain([weak, f] {
    if (auto l = weak.lock()) l->setProgress(f);
  });
}

void NRHTTPRequest::setUploadFraction(uint64_t progress, uint64_t total) {
  float f = fraction(progress, total);
  std::lock_guard<std::recursive_mutex> g(shared().progressLock);
  NRRequestAccess::deliver(*this, Listener::Upload, NRProgressDelegate::ProgressCallback::SetProgress,
                           [f](NRProgressDelegate& l, NRHTTPRequest&) { l.setProgress(f); });
}

void NRHTTPRequest::setDownloadFraction(uint64_t progress, uint64_t total) {
  float f = fraction(progress, total);
  std::lock_guard<std::recursive_mutex> g(shared().progressLock);
  NRRequestAccess::deliver(*this, Listener::Download, NRProgressDelegate::ProgressCallback::SetProgress,
                           [f](NRProgressDelegate& l, NRHTTPRequest&) { l.setProgress(f); });
}

void NRHTTPRequest::resetProgressAtStart() {
  if (shouldResetUploadProgress_) {
    // Without accurate progress a whole request weighs one unit, matching the single unit
    // updateUploadProgress later reports as sent.
    incrementUploadSizeBy(showAccurateProgress_ ? static_cast<int64_t>(s_->postLength) : 1);
    // The total is 1 because 0 of 0 would count as done and show a full bar.
    setUploadFraction(0, 1);
  }
  // A resumed download keeps its bar, since the bytes already on disk count towards its fraction.
  if (shouldResetDownloadProgress_ && s_->partialDownloadSize == 0) setDownloadFraction(0, 1);
}

void NRHTTPRequest::updateProgressIndicators() {
  if (s_->hasMainRequest) return;
  // In the coarse mode there is one report, made once the request is complete. The flag is tested
  // before both updates, so the upload setting it does not keep the download from reporting in the
  // same pass.
  if (!showAccurateProgress_ && !(s_->complete && !s_->updatedProgress)) return;
  updateUploadProgress();
  updateDownloadProgress();
}

void NRHTTPRequest::updateDownloadProgress() {
  if (!s_->haveReadResponseHeaders || needsRedirect_) return;
  // With no length to measure against, nothing is reported until the end.
  if (s_->contentLength == 0 && !s_->complete) return;
  uint64_t soFar = s_->totalBytesRead + s_->partialDownloadSize;
  int64_t increment;
  if (showAccurateProgress_ && s_->contentLength > 0) {
    // lastBytesRead includes the resumed part, as soFar does. With 100 bytes resumed, 400 expected
    // and 200 read, soFar is 300; if the last report stood at 250, the increment is 50 and the bar
    // shows 300 of 500, or 0.6.
    increment = static_cast<int64_t>(soFar) - static_cast<int64_t>(s_->lastBytesRead);
    if (increment == 0) return;
  } else {
    increment = 1;
    s_->updatedProgress = true;
  }
  auto received = [increment](NRProgressDelegate& l, NRHTTPRequest& r) { l.requestDidReceiveBytes(r, increment); };
  NRRequestAccess::deliver(*this, Listener::Queue, NRProgressDelegate::ProgressCallback::ReceivedBytes, received);
  NRRequestAccess::deliver(*this, Listener::Download, NRProgressDelegate::ProgressCallback::ReceivedBytes, received);
  // When contentLength is 0, soFar is at least this total, so the bar goes to full.
  uint64_t total = s_->contentLength + s_->partialDownloadSize;
  setDownloadFraction(soFar, total);
  NRRequestAccess::callBlock(*this, &State::bytesReceivedBlock, static_cast<uint64_t>(increment), total);
  s_->lastBytesRead = soFar;
}

void NRHTTPRequest::updateUploadProgress() {
  if (s_->cancelled || s_->totalBytesSent == 0) return;
  // The first measurement is what the system took into its send buffer at
  // once: bytes only buffered do not count as sent.
  if (s_->uploadBufferSize == 0 && s_->totalBytesSent != s_->postLength) {
    s_->uploadBufferSize = s_->totalBytesSent;
    // Takes the buffered bytes off the size announced earlier. For a body of 1000 with 200
    // buffered at first, listeners hear -200; at 600 sent the bar shows 400 of 800, or 0.5.
    incrementUploadSizeBy(-static_cast<int64_t>(s_->uploadBufferSize));
  }
  int64_t increment;
  if (showAccurateProgress_) {
    // While no earlier count exists, a partly sent body reports nothing; one sent whole goes
    // through.
    if (s_->totalBytesSent != s_->postLength && s_->lastBytesSent == 0) return;
    increment = static_cast<int64_t>(s_->totalBytesSent) - static_cast<int64_t>(s_->lastBytesSent);
    if (increment == 0) return;
  } else {
    increment = 1;
    s_->updatedProgress = true;
  }
  auto sent = [increment](NRProgressDelegate& l, NRHTTPRequest& r) { l.requestDidSendBytes(r, increment); };
  NRRequestAccess::deliver(*this, Listener::Queue, NRProgressDelegate::ProgressCallback::SentBytes, sent);
  NRRequestAccess::deliver(*this, Listener::Upload, NRProgressDelegate::ProgressCallback::SentBytes, sent);
  uint64_t buffered = s_->uploadBufferSize;
  // Both values are unsigned, so each subtraction is guarded against wrapping below zero.
  setUploadFraction(s_->totalBytesSent > buffered ? s_->totalBytesSent - buffered : 0,
                    s_->postLength > buffered ? s_->postLength - buffered : 0);
  NRRequestAccess::callBlock(*this, &State::bytesSentBlock, static_cast<uint64_t>(increment), s_->postLength);
}

void NRHTTPRequest::incrementDownloadSizeBy(int64_t amount) {
  auto size = [amount](NRProgressDelegate& l, NRHTTPRequest& r) { l.requestIncrementDownloadSizeBy(r, amount); };
  NRRequestAccess::deliver(*this, Listener::Queue, NRProgressDelegate::ProgressCallback::IncrementDownloadSize, size);
  NRRequestAccess::deliver(*this, Listener::Download, NRProgressDelegate::ProgressCallback::IncrementDownloadSize,
                           size);
  NRRequestAccess::callBlock(*this, &State::downloadSizeIncrementedBlock, amount);
}

// The amount is signed: updateUploadProgress passes a negative one to shrink the expected size.
void NRHTTPRequest::incrementUploadSizeBy(int64_t amount) {
  auto size = [amount](NRProgressDelegate& l, NRHTTPRequest& r) { l.requestIncrementUploadSizeBy(r, amount); };
  NRRequestAccess::deliver(*this, Listener::Queue, NRProgressDelegate::ProgressCallback::IncrementUploadSize, size);
  NRRequestAccess::deliver(*this, Listener::Upload, NRProgressDelegate::ProgressCallback::IncrementUploadSize, size);
  NRRequestAccess::callBlock(*this, &State::uploadSizeIncrementedBlock, amount);
}

// Takes back what was reported by sending a negative count: after 300 bytes sent, the listeners
// hear -300 and their running sums return to where they were. The request's own counters are left
// unchanged here.
void NRHTTPRequest::removeUploadProgressSoFar() {
  int64_t withdrawn = -static_cast<int64_t>(s_->totalBytesSent);
  auto sent = [withdrawn](NRProgressDelegate& l, NRHTTPRequest& r) { l.requestDidSendBytes(r, withdrawn); };
  NRRequestAccess::deliver(*this, Listener::Queue, NRProgressDelegate::ProgressCallback::SentBytes, sent);
  NRRequestAccess::deliver(*this, Listener::Upload, NRProgressDelegate::ProgressCallback::SentBytes, sent);
  setUploadFraction(0, s_->postLength);
  NRRequestAccess::callBlock(*this, &State::bytesSentBlock, static_cast<uint64_t>(withdrawn), s_->postLength);
}
