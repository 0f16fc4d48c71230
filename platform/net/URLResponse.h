#pragma once
// What a URL connection received: the URL, the MIME type, the expected length
// and the text encoding; for HTTP also the status code and header fields.
//
//   if (auto http = std::dynamic_pointer_cast<HTTPURLResponse>(response)) http->statusCode();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"
#include "platform/net/HTTPMessage.h"
#include "platform/text/URL.h"

namespace platform {

inline constexpr int64_t kURLResponseUnknownLength = -1;

class URLResponse {
 public:
  URLResponse(URL url, std::string mimeType, int64_t expectedContentLength, std::string textEncodingName)
      : url_(std::move(url)),
        mimeType_(std::move(mimeType)),
        expectedContentLength_(expectedContentLength),
        textEncodingName_(std::move(textEncodingName)) {}
  virtual ~URLResponse() = default;

  /// Empty when the response has no URL.
  const URL& url() const { return url_; }
  /// Lower case, without parameters; empty when unknown.
  const std::string& mimeType() const { return mimeType_; }
  /// kURLResponseUnknownLength when not announced.
  int64_t expectedContentLength() const { return expectedContentLength_; }
  /// The charset named with the MIME type; empty when none.
  const std::string& textEncodingName() const { return textEncodingName_; }

 private:
  URL url_;
  std::string mimeType_;
  int64_t expectedContentLength_;
  std::string textEncodingName_;
};

class HTTPURLResponse final : public URLResponse {
 public:
  /// The MIME type, length and encoding come from the fields.
  [[nodiscard]] static std::shared_ptr<HTTPURLResponse> create(URL url, int statusCode,
                                                               std::string httpVersion = "HTTP/1.1",
                                                               HTTPHeaderFields headerFields = {});
  /// For the response header a stream received for `url`.
  [[nodiscard]] static std::shared_ptr<HTTPURLResponse> create(URL url, const HTTPMessage& responseHeader);

  int statusCode() const { return statusCode_; }
  const std::string& httpVersion() const { return httpVersion_; }
  /// See HTTPHeaderFields::dictionary().
  Dictionary allHeaderFields() const { return fields_.dictionary(); }
  const HTTPHeaderFields& headerFields() const { return fields_; }
  /// The first field of that name (any case).
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;

  struct Passkey;
  HTTPURLResponse(const Passkey&, URL url, std::string mimeType, int64_t length, std::string encoding, int statusCode,
                  std::string httpVersion, HTTPHeaderFields fields);

 private:
  int statusCode_;
  std::string httpVersion_;
  HTTPHeaderFields fields_;
};

}  // namespace platform
