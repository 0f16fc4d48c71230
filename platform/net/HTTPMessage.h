#pragma once
// HTTP/1.x messages: a request (method, URL, version, header fields, body) to
// hand to an HTTPReadStream, or a response header (status line, status code,
// header fields, complete flag) as a stream receives it.
//
//   auto message = HTTPMessage::createRequest("GET", *URL::parse("https://example.org/a"));
//   message->setHeaderField("User-Agent", "Ysportal");
//
// Header names compare without regard to case; fields keep the order in which
// they were first set. Names must be tokens and values must not hold CR, LF or
// NUL: anything else is refused, so a message never carries injected lines.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Value.h"
#include "platform/text/URL.h"

namespace platform {

class HTTPAuthentication;

/// Header fields in order, with case-insensitive names.
class HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  /// The value of the first field of that name; null when there is none.
  const std::string* value(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name) != nullptr; }
  /// Gives the field this one value: the first field of that name keeps its
  /// place and spelling, later ones go; a new name goes to the end. Answers
  /// false, changing nothing, for a name that is not a token or a value that
  /// holds CR, LF or NUL.
  bool set(std::string_view name, std::string_view value);
  /// Adds one more field of that name after the others (as a repeated
  /// Set-Cookie arrives). Refused like set().
  bool add(std::string_view name, std::string_view value);
  /// Removes every field of that name; answers whether there was one.
  bool remove(std::string_view name);
  void clear() { fields_.clear(); }

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  /// One entry per name (its first spelling) in order; the values of a
  /// repeated name joined with ", ".
  Dictionary dictionary() const;

  /// An RFC 9110 token: visible ASCII without separators, not empty.
  static bool isValidName(std::string_view name);
  /// No CR, LF or NUL.
  static bool isValidValue(std::string_view value);
  static bool namesEqual(std::string_view a, std::string_view b);

 private:
  friend class HTTPMessage;  // joins folded lines onto the last field
  std::vector<Field> fields_;
};

enum class HTTPVersion { HTTP1_0, HTTP1_1 };

inline constexpr std::string_view kHTTPVersion1_0 = "HTTP/1.0";
inline constexpr std::string_view kHTTPVersion1_1 = "HTTP/1.1";

class HTTPMessage {
 public:
  /// A request. Null when the method is not a token, or the URL is not an
  /// absolute URL with a host.
  [[nodiscard]] static std::shared_ptr<HTTPMessage> createRequest(std::string_view method, const URL& url,
                                                                  HTTPVersion version = HTTPVersion::HTTP1_1);
  /// A complete response header with the status line "<version> <code> <reason>".
  /// Null when the code is not three digits.
  [[nodiscard]] static std::shared_ptr<HTTPMessage> createResponse(int statusCode, std::string_view reasonPhrase,
                                                                   HTTPVersion version = HTTPVersion::HTTP1_1);
  /// An empty response that appendBytes() fills as bytes arrive.
  [[nodiscard]] static std::shared_ptr<HTTPMessage> createEmptyResponse();

  bool isRequest() const { return isRequest_; }

  // --- Requests ----------------------------------------------------------
  const std::string& requestMethod() const { return method_; }
  const URL& requestURL() const { return url_; }

  // --- Responses ---------------------------------------------------------
  /// The status code; 0 until a status line has been read.
  int responseStatusCode() const { return statusCode_; }
  /// The whole status line as sent, without the line break.
  const std::string& responseStatusLine() const { return statusLine_; }
  /// The status line and every header field have arrived (a request is always complete).
  bool isHeaderComplete() const { return headerComplete_; }
  /// Reads the status line and header lines from the bytes (any split, CRLF
  /// or LF line ends, folded continuation lines joined); bytes after the
  /// blank line go to the body. Answers false, and takes no more bytes, once
  /// the header cannot be read (no status line, a malformed field).
  bool appendBytes(std::span<const uint8_t> bytes);
  bool appendBytes(std::string_view text) { return appendBytes(bytesOf(text)); }

  // --- Both --------------------------------------------------------------
  /// "HTTP/1.1", "HTTP/1.0", or as a response's status line names it.
  const std::string& version() const { return version_; }

  const HTTPHeaderFields& headerFields() const { return fields_; }
  /// Value of the first field of that name, if any.
  std::optional<std::string> headerField(std::string_view name) const;
  /// See HTTPHeaderFields::set(); false when refused.
  bool setHeaderField(std::string_view name, std::string_view value) { return fields_.set(name, value); }
  bool addHeaderField(std::string_view name, std::string_view value) { return fields_.add(name, value); }
  bool removeHeaderField(std::string_view name) { return fields_.remove(name); }
  /// See HTTPHeaderFields::dictionary().
  Dictionary allHeaderFields() const { return fields_.dictionary(); }

  const Data& body() const { return body_; }
  void setBody(Data body) { body_ = std::move(body); }

  /// The authentication applied to this request for the server (or the
  /// proxy); HTTPAuthentication::applyCredentials sets it, and the stream
  /// that sends the request tells it the answer.
  const std::shared_ptr<HTTPAuthentication>& appliedAuthentication(bool proxy) const {
    return proxy ? proxyAuthentication_ : serverAuthentication_;
  }
  void setAppliedAuthentication(bool proxy, std::shared_ptr<HTTPAuthentication> authentication) {
    (proxy ? proxyAuthentication_ : serverAuthentication_) = std::move(authentication);
  }

 private:
  HTTPMessage() = default;
  bool takeHeaderLine(std::string_view line);

  bool isRequest_ = false;
  std::string method_;
  URL url_;
  std::string version_;
  int statusCode_ = 0;
  std::string statusLine_;
  bool headerComplete_ = false;
  bool broken_ = false;
  std::string pendingLine_;
  HTTPHeaderFields fields_;
  Data body_;
  std::shared_ptr<HTTPAuthentication> serverAuthentication_;
  std::shared_ptr<HTTPAuthentication> proxyAuthentication_;
};

}  // namespace platform
