/*
 * Collects the facts of one HTTP exchange as they become known and turns them into a positional
 * array for JSON or property lists. The sending time has to be in place before the first response
 * arrives, since the latency is computed from it at that moment. Callbacks and accessors may run
 * on different threads, so after construction the fields are read and written under mutex_. That
 * mutex is not recursive: a method holding it must not call another one that locks.
 */
#include "crashclient/CRRequestState.h"

#include <cmath>
#include <string>
#include <utility>

#include "crashclient/CRHelpers.h"

namespace {

double now() { return platform::Date::now().secondsSinceReferenceDate(); }

// Whole milliseconds, halves away from zero; 0 for a latency that has none.
int64_t milliseconds(double seconds) {
  // 0.0625 s gives 62.5 and so 63; -0.0625 s gives -63.
  double ms = seconds * 1000;
  // int64_t ends near 9.22e18, and llround has no defined result beyond it or for NaN and
  // infinity, so such values are turned away first.
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return 0;
  return static_cast<int64_t>(std::llround(ms));
}

platform::Value textOr(const std::optional<std::string>& text, const platform::Value& missing) {
  return text ? platform::Value(*text) : missing;
}

}  // namespace

CRRequestState::CRRequestState() : timestamp_(now()) {}

CRRequestState::CRRequestState(const platform::URLRequest& request)
    : timestamp_(now()),
      url_(request.url().absoluteString()),
      method_(request.httpMethod()),
      activeNetwork_(active_network_type()) {
  setLocation(current_location());
}

void CRRequestState::sentRequestAt(double time) { setTimestamp(time); }

void CRRequestState::initialResponseReceivedAt(double time) {
  std::lock_guard lock(mutex_);
  // Both times are used under one lock. Sent at 100.0 and answered at 100.25 gives 0.25 s, filed
  // as 250 ms. A later change of timestamp_ does not recompute this.
  latency_ = time - timestamp_;
}

void CRRequestState::setResponseCodeForResponse(const std::shared_ptr<platform::URLResponse>& response) {
  // A null response or one that is not HTTP fails the cast and leaves the earlier status in place.
  if (auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response)) setResponseCode(http->statusCode());
}

void CRRequestState::onReceivedData(uint64_t count) {
  std::lock_guard lock(mutex_);
  // Adds to the total, so it can be called for each chunk; setBytesRead replaces the total
  // instead.
  bytesRead_ += count;
}

int64_t CRRequestState::connectionErrorType(const platform::Error& error) {
  const std::string& domain = error.domain();
  if (domain == "NSURLErrorDomain") return kErrorTypeURL;
  if (domain == "NRHTTPRequestErrorDomain") return kErrorTypeHTTPRequest;
  if (domain == "XMLHttpRequest") return kErrorTypeXMLHttpRequest;
  return kErrorTypeOther;
}

void CRRequestState::connectionFailedWithError(const platform::ErrorPtr& error) {
  // A known domain is reported by its code, others by their description: code -1001 in
  // NSURLErrorDomain becomes type 1 with the text "-1001".
  int64_t type = error ? connectionErrorType(*error) : kErrorTypeOther;
  std::string text;
  if (!error) {
    text = "";
  } else if (type == kErrorTypeOther) {
    text = error->localizedDescription();
  } else {
    text = std::to_string(error->code());
  }
  // The text is ready before the lock is taken, and the three fields change together, so an array
  // built meanwhile never mixes an old status with a new error.
  std::lock_guard lock(mutex_);
  responseCode_ = 0;
  errorType_ = type;
  errorString_ = std::move(text);
}

void CRRequestState::setLocation(const std::optional<platform::Location>& location) {
  std::lock_guard lock(mutex_);
  // 360 lies outside the range of real latitudes and longitudes, so it cannot be confused with a
  // measured position.
  latitude_ = location ? location->coordinate().latitude : kUnknownPosition;
  longitude_ = location ? location->coordinate().longitude : kUnknownPosition;
}

platform::Array CRRequestState::makeArrayUsingDefault(const platform::Value& missing) const {
  std::lock_guard lock(mutex_);
  platform::ArrayBuilder array;
  array.reserve(11);
  // Readers find values by position, so the order of these ten calls is part of the format;
  // jsonArray appends the position as the eleventh.
  array.add(textOr(method_, missing));
  array.add(textOr(url_, missing));
  array.add(timestamp_ms_string_from_date(platform::Date::fromReferenceDate(timestamp_)));
  array.add(milliseconds(latency_));
  array.add(activeNetwork_);
  array.add(bytesRead_);
  array.add(bytesSent_);
  array.add(responseCode_);
  array.add(errorType_);
  array.add(textOr(errorString_, missing));
  return array.build();
}

platform::Array CRRequestState::jsonArray() const {
  platform::ArrayBuilder array(makeArrayUsingDefault(platform::Value::null()));
  double latitude, longitude;
  {
    // makeArrayUsingDefault has released the mutex by now. Holding it across that call would
    // deadlock, hence this second, separate lock.
    std::lock_guard lock(mutex_);
    latitude = latitude_;
    longitude = longitude_;
  }
  // One unknown coordinate is enough to write both as null, so half a position is never reported.
  if (latitude == kUnknownPosition || longitude == kUnknownPosition) {
    array.add(platform::Array{platform::Value::null(), platform::Value::null()});
  } else {
    array.add(platform::Array{latitude, longitude});
  }
  return array.build();
}

platform::Array CRRequestState::plistSafeArray() const { return makeArrayUsingDefault(platform::Value("")); }

// Returns a copy made while the lock is held; a reference would let the caller read the field
// after the lock is gone.
template <class T>
T CRRequestState::read(const T& field) const {
  std::lock_guard lock(mutex_);
  return field;
}

template <class T>
void CRRequestState::write(T& field, T value) {
  std::lock_guard lock(mutex_);
  field = std::move(value);
}

// Each accessor locks for itself, so two calls in a row may see different moments. Use the array
// methods for a consistent set of the first ten values.
double CRRequestState::timestamp() const { return read(timestamp_); }
void CRRequestState::setTimestamp(double seconds) { write(timestamp_, seconds); }
std::optional<std::string> CRRequestState::url() const { return read(url_); }
void CRRequestState::setUrl(std::optional<std::string> url) { write(url_, std::move(url)); }
std::optional<std::string> CRRequestState::method() const { return read(method_); }
void CRRequestState::setMethod(std::optional<std::string> method) { write(method_, std::move(method)); }
std::optional<std::string> CRRequestState::errorString() const { return read(errorString_); }
void CRRequestState::setErrorString(std::optional<std::string> text) { write(errorString_, std::move(text)); }
int64_t CRRequestState::activeNetwork() const { return read(activeNetwork_); }
void CRRequestState::setActiveNetwork(int64_t network) { write(activeNetwork_, network); }
double CRRequestState::latency() const { return read(latency_); }
void CRRequestState::setLatency(double seconds) { write(latency_, seconds); }
int64_t CRRequestState::errorType() const { return read(errorType_); }
void CRRequestState::setErrorType(int64_t type) { write(errorType_, type); }
int64_t CRRequestState::responseCode() const { return read(responseCode_); }
void CRRequestState::setResponseCode(int64_t status) { write(responseCode_, status); }
uint64_t CRRequestState::bytesSent() const { return read(bytesSent_); }
void CRRequestState::setBytesSent(uint64_t count) { write(bytesSent_, count); }
uint64_t CRRequestState::bytesRead() const { return read(bytesRead_); }
void CRRequestState::setBytesRead(uint64_t count) { write(bytesRead_, count); }
double CRRequestState::latitude() const { return read(latitude_); }
double CRRequestState::longitude() const { return read(longitude_); }
