#pragma once
// A request that posts an HTML form: named text values, and named files or
// blocks of data, as an "application/x-www-form-urlencoded" body or a
// "multipart/form-data" body (a form with a file part is always sent as
// multipart). It builds the body and its "Content-Type" when it starts;
// sending, streaming files from disk and progress are the request's own.
//
//   auto form = NRFormDataRequest::requestWithURL(url);
//   form->addPostValue("Ytre Hvaler", "area");
//   form->addFile(photoPath, "photo");          // streamed from disk when sent
//   form->startAsynchronous();
//
// Names and file names are written between double quotes in the multipart
// headers, with '"', CR and LF escaped as %22, %0D and %0A; a content type
// holding CR or LF, or a text that the chosen encoding cannot write, fails
// the request with code 6 when it starts. A file part whose file is missing
// (or is a folder) fails the request with code 6, "No file exists at <path>",
// as it is added.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/NRHTTPRequest.h"
#include "platform/core/Value.h"
#include "platform/text/StringEncoding.h"

enum NRPostFormat : int32_t {
  NRMultipartFormDataPostFormat = 0,
  NRURLEncodedPostFormat = 1,
};

/// A text field, in the order added.
struct NRFormField {
  std::string key;
  std::string value;
};

/// A file part: the file's path (streamed from disk when sent) or a block of data.
struct NRFormFile {
  std::string key;
  std::string fileName;
  std::string contentType;  ///< "application/octet-stream" when none was given
  std::variant<std::string, platform::Data> data;
};

class NRFormDataRequest;
using NRFormDataRequestPtr = std::shared_ptr<NRFormDataRequest>;

class NRFormDataRequest : public NRHTTPRequest {
 public:
  /// A "POST" request sending URL-encoded UTF-8 until told otherwise.
  explicit NRFormDataRequest(std::optional<platform::URL> url);
  [[nodiscard]] static NRFormDataRequestPtr requestWithURL(std::optional<platform::URL> url);

  NRHTTPRequestPtr makeRequest(std::optional<platform::URL> url) const override;
  /// The request's copy with both lists, the format, the encoding and the method.
  NRHTTPRequestPtr copy() const override;

  // --- Text fields (a value that is not text is sent as its description) ---

  /// Appends a field; an empty name adds nothing.
  void addPostValue(const platform::Value& value, std::string_view key);
  /// Removes every field of the name, then appends.
  void setPostValue(const platform::Value& value, std::string_view key);

  // --- File parts -----------------------------------------------------------

  /// The file's name defaults to the last path component, its content type
  /// to the type of its extension ("application/octet-stream" when none).
  void addFile(const std::string& path, std::string_view key);
  void addFile(const std::string& path, const std::optional<std::string>& fileName,
               const std::optional<std::string>& contentType, std::string_view key);
  /// A data part named "file".
  void addData(const platform::Data& data, std::string_view key);
  void addData(const platform::Data& data, const std::optional<std::string>& fileName,
               const std::optional<std::string>& contentType, std::string_view key);
  /// The same, after removing every file part of the name.
  void setFile(const std::string& path, std::string_view key);
  void setFile(const std::string& path, const std::optional<std::string>& fileName,
               const std::optional<std::string>& contentType, std::string_view key);
  void setData(const platform::Data& data, std::string_view key);
  void setData(const platform::Data& data, const std::optional<std::string>& fileName,
               const std::optional<std::string>& contentType, std::string_view key);

  // --- Properties -------------------------------------------------------------

  std::vector<NRFormField> postData() const;
  void setPostData(std::vector<NRFormField> fields);
  std::vector<NRFormFile> fileData() const;
  void setFileData(std::vector<NRFormFile> files);
  NRPostFormat postFormat() const;
  void setPostFormat(NRPostFormat format);
  /// The encoding of every text of the body, named in the "charset" parameter.
  platform::StringEncoding stringEncoding() const;
  void setStringEncoding(platform::StringEncoding encoding);

  /// Percent-escapes the text's bytes in stringEncoding() for a URL-encoded
  /// body: everything but letters, digits and "-._"; nothing when the
  /// encoding cannot write the text.
  std::optional<std::string> encodeURL(std::string_view text) const;

 protected:
  void buildPostBody() override;
  void buildURLEncodedPostBody();
  void buildMultipartFormDataPostBody();
  /// Appends the text in stringEncoding(); false (the request failed) when it cannot be written.
  bool appendPostString(std::string_view text);

 private:
  void removeFilesForKey(std::string_view key);
  bool failWithUnwritableText(std::string_view field);

  std::vector<NRFormField> postData_;
  std::vector<NRFormFile> fileData_;
  NRPostFormat postFormat_ = NRURLEncodedPostFormat;
  platform::StringEncoding stringEncoding_ = platform::kUTF8StringEncoding;
};
