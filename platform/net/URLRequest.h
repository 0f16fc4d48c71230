#pragma once
// What a URL connection sends: URL, method, header fields, body, cache policy
// and time-out. A plain value: copy it, change the copy.
//
//   URLRequest request(url, URLRequestCachePolicy::UseProtocolCachePolicy, 60);
//   request.setValue("Ysportal", "User-Agent");

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/net/HTTPMessage.h"
#include "platform/text/URL.h"

namespace platform {

/// URL connections do not use the URL cache (URLCache.h): with them every
/// policy loads from the network, except ReturnCacheDataDontLoad, which finds
/// nothing cached and fails with kURLErrorResourceUnavailable. The web view
/// (ui/views/WebView.h) answers its loads from the URL cache by the policy.
enum class URLRequestCachePolicy {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
  ReloadIgnoringLocalAndRemoteCacheData = 4,
  ReloadRevalidatingCacheData = 5,
};

class URLRequest {
 public:
  static constexpr double kDefaultTimeoutInterval = 60.0;

  URLRequest() = default;
  explicit URLRequest(URL url, URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = kDefaultTimeoutInterval)
      : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

  const URL& url() const { return url_; }
  void setURL(URL url) { url_ = std::move(url); }

  /// "GET" unless set.
  const std::string& httpMethod() const { return method_; }
  void setHTTPMethod(std::string method) { method_ = std::move(method); }

  const HTTPHeaderFields& allHTTPHeaderFields() const { return fields_; }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
  /// Sets the field to the value (nothing removes it). Answers false, changing
  /// nothing, for a name that is not a token or a value with CR, LF or NUL.
  bool setValue(std::optional<std::string_view> value, std::string_view field);
  /// Appends the value to the field's, after a comma.
  bool addValue(std::string_view value, std::string_view field);

  const Data& httpBody() const { return body_; }
  void setHTTPBody(Data body) { body_ = std::move(body); }

  URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(URLRequestCachePolicy policy) { cachePolicy_ = policy; }

  /// Seconds without progress after which the connection fails with
  /// kURLErrorTimedOut; 0 or less means the default of 60.
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

 private:
  URL url_;
  std::string method_ = "GET";
  HTTPHeaderFields fields_;
  Data body_;
  URLRequestCachePolicy cachePolicy_ = URLRequestCachePolicy::UseProtocolCachePolicy;
  double timeoutInterval_ = kDefaultTimeoutInterval;
};

}  // namespace platform
