#pragma once
// Every upload of the client is one POST to the crash-reporting service,
// built here: a form, JSON or multipart body for base URL + endpoint, with
// a time-out of 5 seconds.
//
//   CRRequest request(apiURL, "/ios_v3/crash/", kCRRequestMultipart);
//   request.addPart(std::make_shared<CRJSONPart>("crash_info", "crash_info.json", metadata));
//   request.addPart(std::make_shared<CRDataPart>("binary_crash_log", "binary_crash_log.crash_data", bytes));
//   platform::URLRequest urlRequest = request.getURLRequest();
//
// Form bodies escape keys and values as application/x-www-form-urlencoded
// does (everything but A-Z a-z 0-9 - . _ ~ is a "%XX" escape of its UTF-8
// bytes), so JSON in a value arrives intact. Multipart bodies are framed by
// "----1010101010" and a fresh upper-case UUID.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/net/URLRequest.h"

/// The body kinds.
enum CRRequestType : int {
  kCRRequestForm = 0,
  kCRRequestJSON = 1,
  kCRRequestMultipart = 2,
};

/// One part of a multipart body. The base class writes no bytes: its
/// serializeTo raises "BadMethodCall".
class CRPart {
 public:
  CRPart(std::string name, std::string filename, std::string contentType);
  virtual ~CRPart() = default;

  const std::string& name() const { return name_; }
  const std::string& filename() const { return filename_; }
  const std::string& contentType() const { return contentType_; }

  /// Appends the part's bytes.
  virtual void serializeTo(std::string& body) const;

 private:
  std::string name_;
  std::string filename_;
  std::string contentType_;
};

/// A dictionary as JSON ("application/json"); no bytes when it cannot be written.
class CRJSONPart final : public CRPart {
 public:
  CRJSONPart(std::string name, std::string filename, platform::Dictionary dataDict);
  const platform::Dictionary& dataDict() const { return dataDict_; }
  void serializeTo(std::string& body) const override;

 private:
  platform::Dictionary dataDict_;
};

/// Bytes as they are ("application/octet-stream").
class CRDataPart final : public CRPart {
 public:
  CRDataPart(std::string name, std::string filename, platform::Data partData);
  const platform::Data& partData() const { return partData_; }
  void serializeTo(std::string& body) const override;

 private:
  platform::Data partData_;
};

class CRRequest {
 public:
  static constexpr double kTimeoutSeconds = 5;
  static constexpr std::string_view kBoundaryPrefix = "----1010101010";

  /// The base URL without a trailing "/", the endpoint beginning with "/".
  CRRequest(std::string baseURL, std::string endpoint, int requestType);

  int requestType() const { return requestType_; }
  const std::string& baseURL() const { return baseURL_; }
  const std::string& endpoint() const { return endpoint_; }

  /// A dictionary for a form, any JSON value for JSON.
  void setPayload(platform::Value payload) { payload_ = std::move(payload); }
  const platform::Value& payload() const { return payload_; }

  /// Adds a part; only a multipart request takes parts ("InvalidReqType" otherwise).
  void addPart(std::shared_ptr<CRPart> part);
  const std::vector<std::shared_ptr<CRPart>>& parts() const { return parts_; }

  /// The POST request with its body, "Content-Type" and "Content-Length".
  /// Raises kCRInternalInconsistencyException for a form payload that is not
  /// a dictionary and kCRInvalidArgumentException for a JSON payload that
  /// JSON cannot hold. A kind outside the three gets no body.
  platform::URLRequest getURLRequest() const;

  /// The form body of a dictionary (escaped as above, in its order).
  static std::string formBody(const platform::Dictionary& fields);

 private:
  std::string baseURL_;
  std::string endpoint_;
  int requestType_;
  platform::Value payload_;
  std::vector<std::shared_ptr<CRPart>> parts_;
};
