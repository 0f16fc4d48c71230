#pragma once
// Turns stored hits into the text of the collection protocol and wraps it
// in requests. One hit is one line of "name=value" pairs joined by "&" (the
// field names without their "&", both parts percent-encoded, a field with an
// empty value as its name alone), followed by "ht" (the hit time), "qt" (the
// time it waited, when above 0) and "z" (its cache buster):
//
//   ANLRequestBuilder builder;
//   std::string line = builder.parametersForHit({{"timestamp", date}, {"parameters", hit}});
//   auto request = builder.requestPostUrl(batchURL, lines, kANLRequestGzip);
//
// Only fields whose name starts with "&" are written, and only text and
// number values. The builder knows no URLs: the caller passes the endpoint.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"
#include "platform/runtime/Clock.h"

/// Body codings of a POST request.
enum ANLRequestCompression : uint64_t {
  kANLRequestUncompressed = 0,
  kANLRequestDeflate = 1,  // a zlib stream, "Content-Encoding: deflate"
  kANLRequestGzip = 2,
};

class ANLRequestBuilder {
 public:
  /// With the library's user agent; "qt" is measured on `clock`.
  explicit ANLRequestBuilder(platform::ClockPtr clock = platform::Clock::real());

  /// The line of a stored hit: {"parameters": fields, "timestamp": date}.
  std::string parametersForHit(const platform::Dictionary& hit) const;
  /// One pair per field that is sent, "&z" held back.
  std::vector<std::string> encodeParameters(const platform::Dictionary& parameters) const;
  /// "name=value" with the leading "&" of the name dropped, or the name alone
  /// for an empty value.
  std::string encodeParameter(std::string_view name, std::string_view value) const;
  /// Text as it is, a number's decimal text; nothing for anything else.
  std::optional<std::string> parameterValueToString(const platform::Value& value) const;

  /// A request with "Content-Type", "User-Agent" and no caching.
  platform::URLRequest baseRequest() const;
  /// GET of "<url>?<payload>"; nothing when that is no URL.
  std::optional<platform::URLRequest> requestGetUrl(std::string_view url, std::string_view payload) const;
  /// POST of the payload's bytes to the URL, gzipped (compression 2) or
  /// deflated as a zlib stream (1) with "Content-Encoding", as they are
  /// otherwise; nothing when the URL does not parse or compression fails.
  std::optional<platform::URLRequest> requestPostUrl(std::string_view url, std::string_view payload,
                                                     uint64_t compression) const;

  const std::string& userAgent() const { return userAgent_; }
  void setUserAgent(std::string userAgent) { userAgent_ = std::move(userAgent); }

 private:
  std::string userAgent_;
  platform::ClockPtr clock_;
};
