/*
 * Builds HTTP responses from a status and header fields. Both create overloads end in the one that
 * derives MIME type, charset and length, before the fields move into the object. A missing or
 * unusable field leaves an empty string or the unknown length instead of failing.
 */
#include "platform/net/URLResponse.h"

#include <charconv>

#include "platform/text/Unicode.h"

namespace platform {

namespace {

// "text/html; charset=\"UTF-8\"" gives "text/html" and "UTF-8".
void parseContentType(std::string_view value, std::string& mimeType, std::string& charset) {
  size_t semi = value.find(';');
  // Without a semicolon semi is npos: substr takes the whole value and the loop is skipped.
  mimeType = asciiLowercase(trimmingSpacesAndTabs(value.substr(0, semi)));
  while (semi != std::string_view::npos) {
    std::string_view rest = value.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = trimmingSpacesAndTabs(rest.substr(0, next));
    // next counts from rest, which starts at semi + 1. In "a/b;x=1;charset=u" semi 3 and next 3
    // give 7, the second semicolon.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || asciiLowercase(trimmingSpacesAndTabs(param.substr(0, eq))) != "charset")
      continue;
    std::string_view v = trimmingSpacesAndTabs(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    charset = std::string(v);
    return;
  }
}

}  // namespace

// Defined only here, so other files cannot make one and must go through create, while make_shared
// can still call the public constructor.
struct HTTPURLResponse::Passkey {
  explicit Passkey() = default;
};

HTTPURLResponse::HTTPURLResponse(const Passkey&, URL url, std::string mimeType, int64_t length, std::string encoding,
                                 int statusCode, std::string httpVersion, HTTPHeaderFields fields)
    : URLResponse(std::move(url), std::move(mimeType), length, std::move(encoding)),
      statusCode_(statusCode),
      httpVersion_(std::move(httpVersion)),
      fields_(std::move(fields)) {}

std::shared_ptr<HTTPURLResponse> HTTPURLResponse::create(URL url, int statusCode, std::string httpVersion,
                                                         HTTPHeaderFields headerFields) {
  std::string mimeType, charset;
  if (const std::string* ct = headerFields.value("Content-Type")) parseContentType(*ct, mimeType, charset);
  int64_t length = kURLResponseUnknownLength;
  const std::string* te = headerFields.value("Transfer-Encoding");
  // With Transfer-Encoding present, Content-Length does not give the body's size, so the length
  // stays unknown.
  if (const std::string* cl = headerFields.value("Content-Length"); cl && !te) {
    int64_t v = 0;
    std::string_view t = trimmingSpacesAndTabs(*cl);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be one number: "12a" stops early, "-5" is negative and an overflow sets
    // ec, so each keeps -1.
    if (ec == std::errc() && p == t.data() + t.size() && v >= 0) length = v;
  }
  return std::make_shared<HTTPURLResponse>(Passkey{}, std::move(url), std::move(mimeType), length, std::move(charset),
                                           statusCode, std::move(httpVersion), std::move(headerFields));
}

std::shared_ptr<HTTPURLResponse> HTTPURLResponse::create(URL url, const HTTPMessage& header) {
  return create(std::move(url), header.responseStatusCode(), header.version(), header.headerFields());
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
  const std::string* v = fields_.value(field);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace platform
