/*
 * Wraps a body source so that its reads keep to the bandwidth windows held by NRHTTPRequest. The
 * factories build the platform stream and put the wrapper around it; read() then asks for an
 * allowance, gives the owning request a chance to pause its HTTP stream, reads from the source and
 * reports the bytes taken to the shared count. The remaining calls go straight to the source.
 */
#include "http/NRInputStream.h"

#include <cerrno>
#include <mutex>

#include "http/NRHTTPRequest.h"
#include "platform/core/ErrorCodes.h"

namespace {

// Serialises the throttling step of every read of every wrapper.
std::mutex& throttleStepLock() {
  static std::mutex lock;
  return lock;
}

// Set while this thread is in a throttling step: a read that the step itself
// sets off (a stream scheduled again asks for its body at once) reads plainly.
thread_local bool tInThrottleStep = false;

}  // namespace

std::shared_ptr<NRInputStream> NRInputStream::inputStreamWithFileAtPath(std::string path,
                                                                        const std::shared_ptr<NRHTTPRequest>& request) {
  return std::make_shared<NRInputStream>(platform::InputStream::withFile(std::move(path)), request);
}

std::shared_ptr<NRInputStream> NRInputStream::inputStreamWithData(platform::Data data,
                                                                  const std::shared_ptr<NRHTTPRequest>& request) {
  return std::make_shared<NRInputStream>(platform::InputStream::withData(std::move(data)), request);
}

NRInputStream::NRInputStream(platform::InputStreamPtr stream, std::weak_ptr<NRHTTPRequest> request)
    : stream_(std::move(stream)), request_(std::move(request)) {}

long NRInputStream::read(uint8_t* buffer, size_t maxLength) {
  if (!stream_) return -1;
  size_t length = maxLength;
  // Tested before the lock is taken: the lock is not recursive, so a nested read on this thread
  // would wait for itself.
  if (!tInThrottleStep) {
    std::lock_guard<std::mutex> g(throttleStepLock());
    tInThrottleStep = true;
    if (NRHTTPRequest::isBandwidthThrottled()) {
      // With a limit of 100000 and 90000 used, a quarter (25000) would overshoot, so 10000 is
      // allowed. This call may also set the wake-up time that performThrottling() acts on, so it
      // comes first.
      unsigned long allowed = NRHTTPRequest::maxUploadReadLength();
      // A read of length 0 would return 0, which a stream's reader takes for the end of the data.
      if (allowed < length) length = allowed == 0 ? 1 : allowed;
      if (auto owner = request_.lock()) owner->performThrottling();
    }
    tInThrottleStep = false;
  }
  long n = stream_->read(buffer, length);
  // Counted with or without a limit. A result of -1 must not get here: the cast would make it a
  // huge count.
  if (n > 0) NRHTTPRequest::incrementBandwidthUsedInLastSecond(static_cast<unsigned long>(n));
  return n;
}

bool NRInputStream::open() { return stream_ && stream_->open(); }
void NRInputStream::close() {
  if (stream_) stream_->close();
}
bool NRInputStream::hasBytesAvailable() const { return stream_ && stream_->hasBytesAvailable(); }
platform::InputStream::Status NRInputStream::status() const { return stream_ ? stream_->status() : Status::Error; }
platform::ErrorPtr NRInputStream::error() const {
  if (stream_) return stream_->error();
  return platform::Error::make(std::string(platform::kPOSIXErrorDomain), EINVAL, "The body stream has no source.");
}
