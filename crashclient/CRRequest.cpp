/*
 * Builds a complete POST request in getURLRequest from what the object was given earlier: kind and
 * address at construction, then a payload or parts. The switch on requestType_ picks one of three
 * body writers, each setting its own Content-Type; length and bytes are attached once, after the
 * switch. Multipart content comes from the virtual serializeTo of each part, which appends to one
 * shared string, so parts keep the order in which addPart received them.
 */
#include "crashclient/CRRequest.h"

#include <utility>

#include "crashclient/CRHelpers.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Format.h"
#include "platform/text/URL.h"
#include "platform/text/UUID.h"

CRPart::CRPart(std::string name, std::string filename, std::string contentType)
    : name_(std::move(name)), filename_(std::move(filename)), contentType_(std::move(contentType)) {}

void CRPart::serializeTo(std::string&) const {
  throw platform::NamedException("BadMethodCall", "Method should never be called");
}

CRJSONPart::CRJSONPart(std::string name, std::string filename, platform::Dictionary dataDict)
    : CRPart(std::move(name), std::move(filename), "application/json"), dataDict_(std::move(dataDict)) {}

void CRJSONPart::serializeTo(std::string& body) const {
  // Appends nothing when the dictionary has no JSON form. getURLRequest has written the part's
  // headers by then, so the part stays in the body with empty content.
  if (std::optional<std::string> json = json_string_from_object(platform::Value(dataDict_))) body += *json;
}

CRDataPart::CRDataPart(std::string name, std::string filename, platform::Data partData)
    : CRPart(std::move(name), std::move(filename), "application/octet-stream"), partData_(std::move(partData)) {}

void CRDataPart::serializeTo(std::string& body) const { body += partData_.view(); }

CRRequest::CRRequest(std::string baseURL, std::string endpoint, int requestType)
    : baseURL_(std::move(baseURL)), endpoint_(std::move(endpoint)), requestType_(requestType) {}

void CRRequest::addPart(std::shared_ptr<CRPart> part) {
  // The kind is checked before the part, so even a null part raises on a form or JSON request.
  if (requestType_ != kCRRequestMultipart)
    throw platform::NamedException("InvalidReqType", "Can only add part data to Multi-Part requests");
  // Null is dropped here because getURLRequest dereferences each entry of parts_ without a check.
  if (part) parts_.push_back(std::move(part));
}

std::string CRRequest::formBody(const platform::Dictionary& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    // Each pair writes at least "=", so an empty body marks the first pair, which takes no "&": a
    // = 1 and b = "x y" give "a=1&b=x%20y".
    if (!body.empty()) body += '&';
    body += platform::addingPercentEscapesForQueryComponent(key);
    body += '=';
    body += platform::addingPercentEscapesForQueryComponent(value.description());
  }
  return body;
}

platform::URLRequest CRRequest::getURLRequest() const {
  // A URL that does not parse stays empty: the connection then fails with a URL error.
  std::optional<platform::URL> url = platform::URL::parse(baseURL_ + endpoint_);
  platform::URLRequest request(url.value_or(platform::URL()), platform::URLRequestCachePolicy::UseProtocolCachePolicy,
                               kTimeoutSeconds);
  request.setHTTPMethod("POST");

  std::string body;
  switch (requestType_) {
    case kCRRequestForm: {
      const platform::Dictionary* fields = payload_.asDictionary();
      if (fields == nullptr)
        throw platform::NamedException(std::string(kCRInternalInconsistencyException),
                                       "payload should be            an instance of NSDictionary*.");
      request.setValue("application/x-www-form-urlencoded", "Content-Type");
      body = formBody(*fields);
      break;
    }
    case kCRRequestJSON: {
      std::optional<std::string> json = json_string_from_object(payload_);
      if (!json)
        throw platform::NamedException(std::string(kCRInvalidArgumentException),
                                       "The payload cannot be written as JSON.");
      request.setValue("application/json", "Content-Type");
      body = std::move(*json);
      break;
    }
    case kCRRequestMultipart: {
      std::string boundary = std::string(kBoundaryPrefix) + platform::UUID::random().string();
      request.setValue(platform::format("multipart/form-data; boundary=%s", boundary), "Content-Type");
      body = "--" + boundary + "\r\n";
      for (size_t i = 0; i < parts_.size(); ++i) {
        const CRPart& part = *parts_[i];
        body +=
            "Content-Disposition: form-data; name=\"" + part.name() + "\"; filename=\"" + part.filename() + "\"\r\n";
        body += "Content-Type: " + part.contentType() + "\r\n\r\n";
        part.serializeTo(body);
        // The last delimiter also ends in "--". With boundary B and two parts the body runs --B,
        // part 1, --B, part 2, --B--. The CRLF in front belongs to the delimiter, not to the
        // part's bytes.
        body += i + 1 == parts_.size() ? "\r\n--" + boundary + "--\r\n" : "\r\n--" + boundary + "\r\n";
      }
      break;
    }
    // Returns the POST before any length or body is set.
    default: return request;
  }
  // Counts bytes, not characters, so it has to follow the last append.
  request.setValue(platform::format("%lu", static_cast<unsigned long>(body.size())), "Content-Length");
  request.setHTTPBody(platform::Data::fromString(body));
  return request;
}
