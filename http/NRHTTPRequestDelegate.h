#pragma once
// The two listener protocols of a request, and the selectors that name which
// delegate method a request calls.
//
// Every method is optional. A request calls a delegate method only when the
// delegate answers it (implements()): by default a delegate answers the
// callbacks whose absence would change nothing, and not those whose presence
// changes what the request does (taking the body as data, confirming a
// redirect, supplying credentials). A delegate that wants those overrides
// implements() as well as the method.
//
// Every callback runs on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/Value.h"
#include "platform/text/URL.h"

class NRHTTPRequest;

class NRHTTPRequestDelegate {
 public:
  enum class Callback {
    Started,                    ///< requestStarted
    ReceivedResponseHeaders,    ///< requestDidReceiveResponseHeaders
    WillRedirect,               ///< requestWillRedirectToURL: the delegate confirms each redirect
    Redirected,                 ///< requestRedirected
    Finished,                   ///< requestFinished
    Failed,                     ///< requestFailed
    ReceivedData,               ///< requestDidReceiveData: the delegate takes the body, the request keeps none
    AuthenticationNeeded,       ///< authenticationNeededForRequest
    ProxyAuthenticationNeeded,  ///< proxyAuthenticationNeededForRequest
  };

  virtual ~NRHTTPRequestDelegate() = default;

  /// Whether the delegate answers the callback. The default answers Started,
  /// ReceivedResponseHeaders, Redirected, Finished and Failed.
  virtual bool implements(Callback callback) const;

  virtual void requestStarted(NRHTTPRequest&) {}
  virtual void requestDidReceiveResponseHeaders(NRHTTPRequest&, const platform::Dictionary& /*headers*/) {}
  virtual void requestWillRedirectToURL(NRHTTPRequest&, const platform::URL& /*url*/) {}
  virtual void requestRedirected(NRHTTPRequest&) {}
  virtual void requestFinished(NRHTTPRequest&) {}
  virtual void requestFailed(NRHTTPRequest&) {}
  virtual void requestDidReceiveData(NRHTTPRequest&, const platform::Data& /*data*/) {}
  virtual void authenticationNeededForRequest(NRHTTPRequest&) {}
  virtual void proxyAuthenticationNeededForRequest(NRHTTPRequest&) {}
};

/// Progress listeners: a bar that takes a fraction, or an object that counts bytes.
class NRProgressDelegate {
 public:
  enum class ProgressCallback { SetProgress, ReceivedBytes, SentBytes, IncrementDownloadSize, IncrementUploadSize };

  virtual ~NRProgressDelegate() = default;
  /// Whether the listener answers the callback; by default all of them.
  virtual bool implementsProgress(ProgressCallback) const { return true; }

  /// A fraction from 0 to 1.
  virtual void setProgress(float) {}
  virtual void requestDidReceiveBytes(NRHTTPRequest&, int64_t /*bytes*/) {}
  virtual void requestDidSendBytes(NRHTTPRequest&, int64_t /*bytes*/) {}
  virtual void requestIncrementDownloadSizeBy(NRHTTPRequest&, int64_t /*amount*/) {}
  virtual void requestIncrementUploadSizeBy(NRHTTPRequest&, int64_t /*amount*/) {}
};

/// What a request's `queue` object is: a second listener of both kinds.
class NRHTTPRequestQueueListener : public NRHTTPRequestDelegate, public NRProgressDelegate {};

/// Names the delegate method a request calls for one of its callbacks (the
/// request's selector properties). The protocol's own methods, or a method of
/// the caller's delegate class, which the delegate answers when it is of that
/// class:
///
///   request->setDidFinishSelector(NRRequestSelector::of(&SaveController::pageSaved));
template <class... Args>
class NRSelector {
 public:
  using Callback = NRHTTPRequestDelegate::Callback;

  /// An empty selector: no delegate answers it.
  NRSelector() = default;

  /// The protocol's method for the callback, answered as implements() says.
  static NRSelector protocol(Callback callback, void (NRHTTPRequestDelegate::*method)(NRHTTPRequest&, Args...)) {
    NRSelector s;
    s.answers_ = [callback](const NRHTTPRequestDelegate& d) { return d.implements(callback); };
    s.send_ = [method](NRHTTPRequestDelegate& d, NRHTTPRequest& r, Args... a) { (d.*method)(r, a...); };
    return s;
  }

  /// A method of a delegate class of the caller's.
  template <class D>
  static NRSelector of(void (D::*method)(NRHTTPRequest&, Args...)) {
    NRSelector s;
    s.answers_ = [](const NRHTTPRequestDelegate& d) { return dynamic_cast<const D*>(&d) != nullptr; };
    s.send_ = [method](NRHTTPRequestDelegate& d, NRHTTPRequest& r, Args... a) {
      (dynamic_cast<D&>(d).*method)(r, a...);
    };
    return s;
  }

  explicit operator bool() const { return static_cast<bool>(send_); }
  bool answers(const NRHTTPRequestDelegate& delegate) const { return answers_ && answers_(delegate); }
  void send(NRHTTPRequestDelegate& delegate, NRHTTPRequest& request, Args... args) const {
    if (send_) send_(delegate, request, args...);
  }

 private:
  std::function<bool(const NRHTTPRequestDelegate&)> answers_;
  std::function<void(NRHTTPRequestDelegate&, NRHTTPRequest&, Args...)> send_;
};

using NRRequestSelector = NRSelector<>;
using NRHeadersSelector = NRSelector<const platform::Dictionary&>;
using NRRedirectSelector = NRSelector<const platform::URL&>;
using NRDataSelector = NRSelector<const platform::Data&>;
