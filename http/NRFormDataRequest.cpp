/*
 * Builds the body of a posted form from two lists, text fields and file parts, that callers fill
 * in before the request starts. At the start buildPostBody() picks the URL-encoded or the
 * multipart writer; both turn the text into the chosen encoding, append it to the request's post
 * data and set the matching Content-Type. The lists, format and encoding are guarded by the
 * request's recursive lock, so methods can call one another while holding it. A text or file that
 * cannot be written fails the request and ends the build.
 */
#include "http/NRFormDataRequest.h"

#include "http/internal/NRErrors.h"
#include "platform/core/Format.h"
#include "platform/files/FileManager.h"
#include "platform/text/Path.h"
#include "platform/text/URL.h"
#include "platform/text/UUID.h"

namespace {

constexpr std::string_view kDefaultContentType = "application/octet-stream";

// Characters legal in a URL that a URL-encoded form escapes all the same.
constexpr std::string_view kFormReserved = ":/?#[]@!$ &'()*+,;=\"<>%{}|\\^~`";

// A name as it goes between double quotes in a part's header: a quote or a
// line break would end the name, the header or the part.
std::string quotedName(std::string_view name) {
  // Only three characters change, so a"b comes out as a%22b. A percent sign is left alone: a name
  // that already holds %22 is sent the same as one with a quote.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

std::string textOf(const platform::Value& value) {
  if (const std::string* text = value.asString()) return *text;
  return value.description();
}

}  // namespace

NRFormDataRequest::NRFormDataRequest(std::optional<platform::URL> url) : NRHTTPRequest(std::move(url)) {
  setRequestMethod("POST");
}

NRFormDataRequestPtr NRFormDataRequest::requestWithURL(std::optional<platform::URL> url) {
  return std::make_shared<NRFormDataRequest>(std::move(url));
}

NRHTTPRequestPtr NRFormDataRequest::makeRequest(std::optional<platform::URL> url) const {
  // The base class's copy() and HEADRequest() create through this, so what they make is a form as
  // well; copy() below relies on it for its cast.
  return std::make_shared<NRFormDataRequest>(std::move(url));
}

NRHTTPRequestPtr NRFormDataRequest::copy() const {
  auto c = std::static_pointer_cast<NRFormDataRequest>(NRHTTPRequest::copy());
  // Both locks are taken together, with deadlock avoidance, so two threads copying between the
  // same requests in opposite directions cannot block each other.
  std::scoped_lock lock(cancelledLock_, c->cancelledLock_);
  c->postData_ = postData_;
  c->fileData_ = fileData_;
  c->postFormat_ = postFormat_;
  c->stringEncoding_ = stringEncoding_;
  return c;
}

// ---------------------------------------------------------------------------
// Fields and parts

void NRFormDataRequest::addPostValue(const platform::Value& value, std::string_view key) {
  if (key.empty()) return;
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  postData_.push_back(NRFormField{std::string(key), textOf(value)});
}

void NRFormDataRequest::setPostValue(const platform::Value& value, std::string_view key) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // The new field goes to the end of the list, not to the old one's place: with a=1, b=2, setting
  // a to 3 gives b=2, a=3. An empty key only removes, since addPostValue() ignores it.
  std::erase_if(postData_, [&](const NRFormField& f) { return f.key == key; });
  addPostValue(value, key);
}

void NRFormDataRequest::addFile(const std::string& path, std::string_view key) {
  addFile(path, std::nullopt, std::nullopt, key);
}

void NRFormDataRequest::addFile(const std::string& path, const std::optional<std::string>& fileName,
                                const std::optional<std::string>& contentType, std::string_view key) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  bool isDirectory = false;
  // A folder counts as missing. The error is recorded at once, so main() later ends the request
  // without connecting.
  if (!platform::FileManager::fileExists(path, &isDirectory) || isDirectory) {
    failWithError(nr_internal::makeError(kNRInternalErrorWhileBuildingRequestType,
                                         platform::format("No file exists at %@", path)));
  }
  std::optional<std::string> type = contentType;
  if (!type) type = mimeTypeForFileAtPath(path);
  fileData_.push_back(NRFormFile{std::string(key), fileName.value_or(platform::lastPathComponent(path)),
                                 type.value_or(std::string(kDefaultContentType)), path});
}

void NRFormDataRequest::addData(const platform::Data& data, std::string_view key) {
  addData(data, std::nullopt, std::nullopt, key);
}

void NRFormDataRequest::addData(const platform::Data& data, const std::optional<std::string>& fileName,
                                const std::optional<std::string>& contentType, std::string_view key) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  fileData_.push_back(NRFormFile{std::string(key), fileName.value_or("file"),
                                 contentType.value_or(std::string(kDefaultContentType)), data});
}

// Takes no lock itself: its callers hold it until the new part is in, so no other thread can see
// the form between removal and addition.
void NRFormDataRequest::removeFilesForKey(std::string_view key) {
  std::erase_if(fileData_, [&](const NRFormFile& f) { return f.key == key; });
}

void NRFormDataRequest::setFile(const std::string& path, std::string_view key) {
  setFile(path, std::nullopt, std::nullopt, key);
}

void NRFormDataRequest::setFile(const std::string& path, const std::optional<std::string>& fileName,
                                const std::optional<std::string>& contentType, std::string_view key) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  removeFilesForKey(key);
  addFile(path, fileName, contentType, key);
}

void NRFormDataRequest::setData(const platform::Data& data, std::string_view key) {
  setData(data, std::nullopt, std::nullopt, key);
}

void NRFormDataRequest::setData(const platform::Data& data, const std::optional<std::string>& fileName,
                                const std::optional<std::string>& contentType, std::string_view key) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  removeFilesForKey(key);
  addData(data, fileName, contentType, key);
}

// ---------------------------------------------------------------------------
// Properties

std::vector<NRFormField> NRFormDataRequest::postData() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return postData_;
}
void NRFormDataRequest::setPostData(std::vector<NRFormField> fields) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  postData_ = std::move(fields);
}
std::vector<NRFormFile> NRFormDataRequest::fileData() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return fileData_;
}
void NRFormDataRequest::setFileData(std::vector<NRFormFile> files) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  fileData_ = std::move(files);
}
NRPostFormat NRFormDataRequest::postFormat() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return postFormat_;
}
void NRFormDataRequest::setPostFormat(NRPostFormat format) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  postFormat_ = format;
}
platform::StringEncoding NRFormDataRequest::stringEncoding() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return stringEncoding_;
}
void NRFormDataRequest::setStringEncoding(platform::StringEncoding encoding) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  stringEncoding_ = encoding;
}

// ---------------------------------------------------------------------------
// The body

std::optional<std::string> NRFormDataRequest::encodeURL(std::string_view text) const {
  // A space is in the escaped set, so it becomes %20 and not a plus sign. The bytes depend on the
  // encoding: "ø" is %C3%B8 in UTF-8 and %F8 in ISO Latin 1.
  return platform::addingPercentEscapes(text, stringEncoding(), kFormReserved);
}

// On failure nothing is appended and the request has not failed yet; the caller sees to that with
// failWithUnwritableText(), which can name the field.
bool NRFormDataRequest::appendPostString(std::string_view text) {
  auto bytes = platform::convertFromUTF8(text, stringEncoding());
  if (!bytes) return false;
  appendPostData(platform::Data(std::move(*bytes)));
  return true;
}

bool NRFormDataRequest::failWithUnwritableText(std::string_view field) {
  failWithError(nr_internal::makeError(kNRInternalErrorWhileBuildingRequestType,
                                       platform::format("The form field '%@' cannot be written in the encoding %@",
                                                        field, platform::ianaCharsetName(stringEncoding_))));
  return false;
}

void NRFormDataRequest::buildPostBody() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // A copy takes over a body that is already built, together with this flag; building again would
  // append the parts a second time.
  if (haveBuiltPostBody()) return;
  if (!postData_.empty() || !fileData_.empty()) {
    if (!fileData_.empty()) {
      setShouldStreamPostDataFromDisk(true);
      streamPostBodyFromParts();  // the files are sent from where they lie
    }
    if (postFormat_ == NRURLEncodedPostFormat) {
      buildURLEncodedPostBody();
    } else {
      buildMultipartFormDataPostBody();
    }
    // A failed build stops here with its error already set, and the base class does not go on with
    // half a body. A form with no fields or files skips the writers and goes straight to the base
    // class.
    if (error()) return;
  }
  NRHTTPRequest::buildPostBody();
}

void NRFormDataRequest::buildURLEncodedPostBody() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // This format has no place for files, so a form with any switches to multipart. The change
  // sticks: postFormat() answers multipart from then on.
  if (!fileData_.empty()) {
    postFormat_ = NRMultipartFormDataPostFormat;
    buildMultipartFormDataPostBody();
    return;
  }
  addRequestHeader("Content-Type", platform::format("application/x-www-form-urlencoded; charset=%@",
                                                    platform::ianaCharsetName(stringEncoding_)));
  // The whole body first: a field that cannot be written fails the request
  // before anything goes into it.
  std::string body;
  // Fields a = "1&2" and b = "x y" give a=1%262&b=x%20y. Separators inside a value are escaped, so
  // a plain & or = can only be one written here. No & follows the last field.
  for (size_t i = 0; i < postData_.size(); ++i) {
    auto name = encodeURL(postData_[i].key);
    auto value = encodeURL(postData_[i].value);
    if (!name || !value) {
      failWithUnwritableText(postData_[i].key);
      return;
    }
    body += *name;
    body += '=';
    body += *value;
    if (i + 1 < postData_.size()) body += '&';
  }
  appendPostString(body);  // escapes are ASCII: every encoding writes them
}

void NRFormDataRequest::buildMultipartFormDataPostBody() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // Refused before anything is written.
  for (const auto& file : fileData_) {
    // Names are escaped by quotedName(), but the content type is written as it stands, so a line
    // break in it would start a new header or end the headers.
    if (file.contentType.find_first_of("\r\n") != std::string::npos) {
      failWithError(nr_internal::makeError(
          kNRInternalErrorWhileBuildingRequestType,
          platform::format("The content type of the form file '%@' holds a line break", quotedName(file.key))));
      return;
    }
  }
  // The random part makes it practically impossible for the boundary to occur in a field or file;
  // the contents are not searched for it.
  std::string boundary = "0xKhTmLbOuNdArY-" + platform::UUID::random().string();
  addRequestHeader("Content-Type", platform::format("multipart/form-data; charset=%@; boundary=%@",
                                                    platform::ianaCharsetName(stringEncoding_), boundary));
  // The leading line break ends the part before and is not part of its content. The first boundary
  // has no part before it and so is written without one.
  const std::string separator = "\r\n--" + boundary + "\r\n";
  if (!appendPostString("--" + boundary + "\r\n")) return void(failWithUnwritableText(""));

  for (size_t i = 0; i < postData_.size(); ++i) {
    const auto& field = postData_[i];
    std::string part = "Content-Disposition: form-data; name=\"" + quotedName(field.key) + "\"\r\n\r\n" + field.value;
    // A separator goes only between parts. With two fields and one file there is one after each
    // field and none after the file, where the closing boundary follows.
    if (i + 1 < postData_.size() || !fileData_.empty()) part += separator;
    if (!appendPostString(part)) return void(failWithUnwritableText(field.key));
  }
  for (size_t i = 0; i < fileData_.size(); ++i) {
    const auto& file = fileData_[i];
    std::string header = "Content-Disposition: form-data; name=\"" + quotedName(file.key) + "\"; filename=\"" +
                         quotedName(file.fileName) + "\"\r\nContent-Type: " + file.contentType + "\r\n\r\n";
    if (!appendPostString(header)) return void(failWithUnwritableText(file.key));
    if (const auto* path = std::get_if<std::string>(&file.data)) {
      // A file that went (or cannot be read) since it was added fails the
      // request rather than leaving its part empty.
      if (!appendPostDataFromFile(*path)) {
        // Looks again only to choose the message: a path that is still a file could not be read,
        // otherwise it is gone or a folder.
        bool isDirectory = false;
        bool exists = platform::FileManager::fileExists(*path, &isDirectory) && !isDirectory;
        failWithError(nr_internal::makeError(kNRInternalErrorWhileBuildingRequestType,
                                             exists ? platform::format("Failed to read the file at %@", *path)
                                                    : platform::format("No file exists at %@", *path)));
        return;
      }
    } else {
      appendPostData(std::get<platform::Data>(file.data));
    }
    if (i + 1 < fileData_.size() && !appendPostString(separator)) return void(failWithUnwritableText(file.key));
  }
  // The dashes after the boundary tell the receiver that no further part follows.
  appendPostString("\r\n--" + boundary + "--\r\n");
}
