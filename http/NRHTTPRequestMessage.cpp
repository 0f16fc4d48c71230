// Building the message: the body, the headers, the cookies and the user
// agent; the read stream with its body, TLS settings and proxy; the pool of
// persistent connections and the scheduling of the stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "http/NRDataCompressor.h"
#include "http/NRHTTPRequest.h"
#include "http/NRInputStream.h"
#include "http/internal/NRDeferredReports.h"
#include "http/internal/NRErrors.h"
#include "http/internal/NRHTTPRequestState.h"
#include "platform/core/ErrorCodes.h"
#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/files/FileManager.h"
#include "platform/files/MIMEType.h"
#include "platform/files/Sandbox.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/ProxySettings.h"
#include "platform/system/Bundle.h"
#include "platform/text/Path.h"
#include "platform/text/UUID.h"
#include "platform/text/Unicode.h"

using platform::Clock;
using platform::Data;
using platform::ErrorPtr;
using platform::FileManager;
using platform::HTTPReadStream;
using platform::HTTPReadStreamPtr;
using platform::URL;
using platform::Value;

namespace nr_internal {

void onMain(std::function<void()> fn);
ErrorPtr requestError(long code);

// Truncates the file unless append is set. Clearing failed_ here keeps a failure on an earlier
// file from blocking writes to this one.
bool FileOutput::open(const std::string& path, bool append) {
  failed_ = false;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  fd_.reset(::open(path.c_str(), flags, 0644));
  return static_cast<bool>(fd_);
}

// Loops because ::write may take fewer bytes than asked: of 10 bytes it may take 4, and the next
// pass offers the other 6. A failure is remembered in failed_, so later writes return false until
// open() or close() clears it, and nothing is written after a gap.
bool FileOutput::write(const uint8_t* p, size_t n) {
  if (!fd_ || failed_) return false;
  while (n > 0) {
    ssize_t w = ::write(fd_.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies from the input's current position to its end, first inside the kernel and then, if that
// is refused, through a buffer.
bool FileOutput::writeFrom(int in) {
  if (!fd_ || failed_) return false;
  for (;;) {
    // The null offsets make the call use and advance both descriptors' own positions. That is what
    // lets the buffered loop below carry on without repeating or skipping bytes.
    ssize_t n = ::copy_file_range(in, nullptr, fd_.get(), nullptr, size_t(1) << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    break;  // not between these files: copied through a buffer from where it stopped
  }
  std::vector<uint8_t> buffer(262144);
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    // write() has already set failed_ and dealt with partial writes, so its result is only passed
    // on.
    if (!write(buffer.data(), static_cast<size_t>(n))) return false;
  }
}

// Reports the whole life of the file: false if any write failed or if closing itself failed. With
// nothing open and nothing failed it returns true.
bool FileOutput::close() {
  bool ok = !failed_;
  if (fd_ && fd_.close() != 0) ok = false;
  failed_ = false;
  return ok;
}

namespace {

// A body read from its parts in order: bytes, or the first `length` bytes of
// a file opened when its part is reached. A file that has become shorter
// since the body was built is an error: the length sent ahead would be wrong.
class PartsInputStream final : public platform::InputStreamBase {
 public:
  explicit PartsInputStream(std::vector<PostBodyPart> parts) : parts_(std::move(parts)) {}

 private:
  void closeSource() override { fd_.reset(); }
  // Fills the buffer across part boundaries. With parts of 3 and 10 bytes and a buffer of 8, the
  // calls return 8 (3 + 5), then 5, then 0. For a non-empty buffer, 0 therefore means that all
  // parts are used up.
  long readSource(uint8_t* buffer, size_t maxLength) override {
    size_t filled = 0;
    while (filled < maxLength && index_ < parts_.size()) {
      const PostBodyPart& part = parts_[index_];
      // For a file the length is the one recorded when the part was added. A file that has grown
      // since is read only that far, so the body still has the announced length.
      uint64_t length = part.path.empty() ? part.bytes.size() : part.length;
      // Also passes over parts of length 0 without opening anything. The descriptor must be
      // dropped here, because the next file part opens its own file only when fd_ is empty.
      if (offset_ == length) {
        fd_.reset();
        ++index_;
        offset_ = 0;
        continue;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(maxLength - filled, length - offset_));
      if (part.path.empty()) {
        std::memcpy(buffer + filled, part.bytes.bytes() + offset_, n);
      } else {
        if (!fd_) fd_.reset(::open(part.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) return fail(errno, "The file of a part of the body cannot be opened.");
        // Reads at offset_ rather than at the descriptor's position, so offset_ alone says where
        // the part continues. A short read is fine: the loop comes back for the rest.
        ssize_t r = ::pread(fd_.get(), buffer + filled, n, static_cast<off_t>(offset_));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(errno, "The file of a part of the body cannot be read.");
        if (r == 0) return fail(EIO, "The file of a part of the body is shorter than when the body was built.");
        n = static_cast<size_t>(r);
      }
      filled += n;
      offset_ += n;
    }
    return static_cast<long>(filled);
  }

  long fail(int code, const char* what) {
    return InputStreamBase::fail(platform::Error::make(std::string(platform::kPOSIXErrorDomain), code, what));
  }

  // The stream's own list, copied by createReadStream(), so the request keeps its parts and can
  // build another stream that starts from the first one.
  std::vector<PostBodyPart> parts_;
  size_t index_ = 0;
  uint64_t offset_ = 0;  // into the current part
  platform::UniqueFd fd_;
};

}  // namespace

// Only makes up a name in the temporary directory. The file comes into being when the caller opens
// or writes it.
std::string temporaryPath() {
  return platform::appendingPathComponent(platform::Sandbox::temporaryDirectory(), platform::UUID::random().string());
}

}  // namespace nr_internal

using nr_internal::shared;

namespace {

bool headerNamesEqual(std::string_view a, std::string_view b) { return platform::HTTPHeaderFields::namesEqual(a, b); }

}  // namespace

// ---------------------------------------------------------------------------
// Headers

void NRHTTPRequest::addRequestHeader(const std::string& name, const std::string& value) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // A header of the same name is replaced where it stands, so a name added twice is sent once,
  // with the later value. The cache's validators and Content-Length come in this way too.
  for (auto& [n, v] : s_->requestHeaders) {
    if (headerNamesEqual(n, name)) {
      v = value;
      return;
    }
  }
  s_->requestHeaders.emplace_back(name, value);
}

platform::Dictionary NRHTTPRequest::requestHeaders() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  platform::DictionaryBuilder b;
  for (const auto& [n, v] : s_->requestHeaders) b.set(n, Value(v));
  return b.build();
}

// Replaces the whole list. Entries whose value is not a string are dropped, so a number has to be
// given as text.
void NRHTTPRequest::setRequestHeaders(const platform::Dictionary& headers) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  s_->requestHeaders.clear();
  for (const auto& [name, value] : headers)
    if (const std::string* text = value.asString()) s_->requestHeaders.emplace_back(name, *text);
}

std::string NRHTTPRequest::requestMethod() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->requestMethod;
}

void NRHTTPRequest::setRequestMethod(std::string method) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (method == s_->requestMethod) return;
  s_->requestMethod = std::move(method);
  // A request with a body, or with a method that normally carries one, does not use the connection
  // pool. Nothing here turns the flag on again, so going back to GET leaves it off. The early
  // return above means that setting the same method again does not reach this check.
  if (s_->requestMethod == "POST" || s_->requestMethod == "PUT" || (s_->postBody && !s_->postBody->empty()) ||
      !postBodyFilePath_.empty() || (s_->postBodyParts && !s_->postBodyParts->empty())) {
    shouldAttemptPersistentConnection_ = false;
  }
}

// Runs once per request; later calls return at the flag. A request with a main request takes over
// that one's headers, and any other gets cookies, user agent, encodings and range from its own
// settings.
void NRHTTPRequest::buildRequestHeaders() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (s_->haveBuiltRequestHeaders) return;
  s_->haveBuiltRequestHeaders = true;
  // Follows the same replace-or-append rule as addRequestHeader().
  auto setHeader = [&](const std::string& name, const std::string& value) {
    for (auto& [n, v] : s_->requestHeaders) {
      if (headerNamesEqual(n, name)) {
        v = value;
        return;
      }
    }
    s_->requestHeaders.emplace_back(name, value);
  };
  auto hasHeader = [&](std::string_view name) {
    for (const auto& [n, v] : s_->requestHeaders)
      if (headerNamesEqual(n, name)) return true;
    return false;
  };

  // The main request's headers win over this request's own where names are equal, and headers
  // found only here stay. They are copied under the main request's lock and applied after it is
  // released.
  if (auto mainRequest = s_->mainRequest.lock()) {
    std::vector<std::pair<std::string, std::string>> headers;
    {
      std::lock_guard<std::recursive_mutex> mg(mainRequest->cancelledLock_);
      headers = mainRequest->s_->requestHeaders;
    }
    for (const auto& [n, v] : headers) setHeader(n, v);
    return;
  }

  // This may replace a Cookie header set by hand, whereas the User-Agent below is filled in only
  // when there is none.
  applyCookieHeader();
  if (!hasHeader("User-Agent")) {
    if (!userAgentString_.empty()) {
      setHeader("User-Agent", userAgentString_);
    } else if (auto agent = defaultUserAgentString()) {
      setHeader("User-Agent", *agent);
    }
  }
  if (allowCompressedResponse_) setHeader("Accept-Encoding", "gzip");
  if (shouldCompressRequestBody_) setHeader("Content-Encoding", "gzip");
  // Asks only for what is not on disk yet. With 500 bytes held, which are bytes 0 to 499, the
  // header is "bytes=500-". rangeSent records that the request asked for a part only.
  if (updatePartialDownloadSize() && s_->partialDownloadSize > 0) {
    setHeader("Range", platform::format("bytes=%llu-", s_->partialDownloadSize));
    s_->rangeSent = true;
  }
}

// ---------------------------------------------------------------------------
// Cookies

void NRHTTPRequest::applyCookieHeader() {
  // Cookies from the shared storage are appended after those already in requestCookies_, and they
  // stay in that list.
  if (useCookiePersistence_ && s_->url) {
    for (const auto& c : platform::HTTPCookieStorage::sharedHTTPCookieStorage().cookiesForURL(*s_->url))
      requestCookies_.push_back(c);
  }
  std::vector<platform::HTTPCookiePtr> cookies;
  if (auto mainRequest = s_->mainRequest.lock()) {
    cookies = mainRequest->requestCookies();
  } else {
    cookies = requestCookies_;
  }
  // Without cookies the headers are left alone, so a Cookie header set by hand survives.
  if (cookies.empty()) return;
  // Joins the pairs as they are, without escaping: cookies a=1 and b=2 give "a=1; b=2".
  std::string header;
  for (const auto& c : cookies) {
    if (!header.empty()) header += "; ";
    header += c->name();
    header += '=';
    header += c->value();
  }
  for (auto& [n, v] : s_->requestHeaders) {
    if (headerNamesEqual(n, "Cookie")) {
      v = header;
      return;
    }
  }
  s_->requestHeaders.emplace_back("Cookie", header);
}

void NRHTTPRequest::readResponseCookies(const platform::HTTPMessage& header) {
  if (!s_->url) return;
  // The response's cookies are kept on the request even when persistence is off. Only the shared
  // storage and the session list depend on useCookiePersistence_.
  s_->responseCookies =
      platform::HTTPCookie::cookiesWithResponseHeaderFields(header.headerFields(), *s_->url, clock()->date());
  if (!useCookiePersistence_ || s_->responseCookies.empty()) return;
  platform::HTTPCookieStorage::sharedHTTPCookieStorage().setCookies(s_->responseCookies, *s_->url, std::nullopt);
  // Listed as session cookies as well, so that setSessionCookies() can later find them and delete
  // them from the storage.
  for (const auto& c : s_->responseCookies) addSessionCookie(c);
}

std::vector<platform::HTTPCookiePtr> NRHTTPRequest::responseCookies() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->responseCookies;
}

std::vector<platform::HTTPCookiePtr> NRHTTPRequest::sessionCookies() {
  std::lock_guard<std::recursive_mutex> g(shared().cookieLock);
  shared().haveSessionCookies = true;
  return shared().sessionCookies;
}

// Removes the cookies of the old list from the shared storage, then remembers the new list without
// putting it into the storage. An empty list therefore clears what the session had stored.
void NRHTTPRequest::setSessionCookies(std::vector<platform::HTTPCookiePtr> cookies) {
  std::lock_guard<std::recursive_mutex> g(shared().cookieLock);
  auto& storage = platform::HTTPCookieStorage::sharedHTTPCookieStorage();
  for (const auto& c : shared().sessionCookies) storage.deleteCookie(*c);
  shared().sessionCookies = std::move(cookies);
  shared().haveSessionCookies = true;
}

// Domain, path and name together identify a cookie. One with the same three is taken out first, so
// the newer value replaces it and moves to the end of the list.
void NRHTTPRequest::addSessionCookie(const platform::HTTPCookiePtr& cookie) {
  if (!cookie) return;
  std::lock_guard<std::recursive_mutex> g(shared().cookieLock);
  auto& list = shared().sessionCookies;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->domain() == cookie->domain() && (*it)->path() == cookie->path() && (*it)->name() == cookie->name()) {
      list.erase(it);
      // Leaving the loop is required here, since erase() has invalidated the iterator.
      break;
    }
  }
  list.push_back(cookie);
}

// ---------------------------------------------------------------------------
// User agent and MIME types

std::optional<std::string> NRHTTPRequest::userAgentFromInfo(const platform::Dictionary& info) {
  // An empty string counts as missing, so an empty display name falls through to CFBundleName.
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    if (const std::string* s = info[key].asString(); s && !s->empty()) return *s;
    return std::nullopt;
  };
  // The name's UTF-8 bytes go out as they are (the header's bytes are Latin-1 characters).
  auto name = text("CFBundleDisplayName");
  if (!name) name = text("CFBundleName");
  if (!name) return std::nullopt;
  auto shortVersion = text("CFBundleShortVersionString");
  auto bundleVersion = text("CFBundleVersion");
  // Short version "2.1" with bundle version "45" gives "2.1 rv:45", and two equal values are
  // written once. With neither, the version stays empty and an agent string is still built.
  std::string version;
  if (shortVersion && bundleVersion) {
    version =
        *shortVersion == *bundleVersion ? *shortVersion : platform::format("%@ rv:%@", *shortVersion, *bundleVersion);
  } else if (shortVersion) {
    version = *shortVersion;
  } else if (bundleVersion) {
    version = *bundleVersion;
  }
  platform::DeviceInfo device = platform::Device::current();
  // Gives, for example, "Name 2.1 rv:45 (model; system 5.0; en_US)".
  return platform::format("%@ %@ (%@; %@ %@; %@)", *name, version, device.model, device.systemName,
                          device.systemVersion, device.localeIdentifier);
}

// Built from the main bundle on first use and then kept, under classLock, for all requests. A
// string given to setDefaultUserAgentString() takes its place, and setting nullopt there makes the
// next call build it afresh.
std::optional<std::string> NRHTTPRequest::defaultUserAgentString() {
  std::lock_guard<std::mutex> g(shared().classLock);
  if (!shared().defaultUserAgent) {
    auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    auto agent = userAgentFromInfo(bundle->infoDictionary());
    if (!agent) return std::nullopt;  // nothing remembered: the next call looks again
    shared().defaultUserAgent = std::move(agent);
  }
  return shared().defaultUserAgent;
}

void NRHTTPRequest::setDefaultUserAgentString(std::optional<std::string> agent) {
  std::lock_guard<std::mutex> g(shared().classLock);
  shared().defaultUserAgent = std::move(agent);
}

// Returns nullopt only when nothing exists at the path. A file whose type is not known is reported
// as plain bytes.
std::optional<std::string> NRHTTPRequest::mimeTypeForFileAtPath(const std::string& path) {
  bool isDirectory = false;
  if (!FileManager::fileExists(path, &isDirectory)) return std::nullopt;
  if (auto type = platform::mimeTypeForPath(path)) return type;
  return std::string("application/octet-stream");
}

// ---------------------------------------------------------------------------
// Body

void NRHTTPRequest::streamPostBodyFromParts() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // An empty but present list is the signal that makes setupPostBody() and the append methods
  // collect parts. The switch is refused once a body file is named, by the caller or by an earlier
  // append, because bytes may already have been written there. It is refused with compression too,
  // which works on one file or one block of memory.
  if (shouldStreamPostDataFromDisk_ && postBodyFilePath_.empty() && !shouldCompressRequestBody_ &&
      !s_->haveBuiltPostBody && !s_->postBodyParts)
    s_->postBodyParts.emplace();
}

// Picks where the body is collected: the list of parts, a file, or memory. The append methods call
// it every time, so it must leave a holder that already exists untouched.
void NRHTTPRequest::setupPostBody() {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (s_->postBodyParts) return;
  if (shouldStreamPostDataFromDisk_) {
    if (postBodyFilePath_.empty()) {
      postBodyFilePath_ = nr_internal::temporaryPath();
      // Tells a file the request made for itself from one whose path the caller supplied.
      didCreateTemporaryPostDataFile_ = true;
    }
    // Opening truncates, so the body starts from an empty file. Later appends find the stream open
    // and continue it. Appends belong before buildPostBody(), which closes the stream.
    if (!s_->postBodyWriteStream.isOpen()) s_->postBodyWriteStream.open(postBodyFilePath_, false);
  } else if (!s_->postBody) {
    s_->postBody.emplace();
  }
}

void NRHTTPRequest::appendPostData(const Data& data) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  // Comes before the test for empty data, so even an empty append leaves a body holder in place
  // for the lines below and for later calls.
  setupPostBody();
  if (data.empty()) return;
  if (s_->postBodyParts) {
    s_->postBodyParts->push_back(nr_internal::PostBodyPart{data, {}, 0});
  } else if (shouldStreamPostDataFromDisk_) {
    s_->postBodyWriteStream.write(data.bytes(), data.size());
  } else {
    s_->postBody->insert(s_->postBody->end(), data.bytes(), data.bytes() + data.size());
  }
}

// Adds a file's content to whichever holder setupPostBody() chose. Returns false when the file
// cannot be opened or read.
bool NRHTTPRequest::appendPostDataFromFile(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  setupPostBody();
  if (s_->postBodyParts) {
    // A file is read where it lies when the body is sent; anything else (a
    // pipe) is read now.
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    // Only the path and the present size are kept, so the file must stay in place, and must not
    // shrink, until the body has been sent. An empty file succeeds without adding a part.
    if (S_ISREG(st.st_mode)) {
      if (st.st_size > 0)
        s_->postBodyParts->push_back(nr_internal::PostBodyPart{{}, path, static_cast<uint64_t>(st.st_size)});
      return true;
    }
    // Collected completely before it becomes a part, so a read that fails halfway leaves the body
    // as it was.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(262144);
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.insert(bytes.end(), buffer.data(), buffer.data() + n);
    }
    if (!bytes.empty()) s_->postBodyParts->push_back(nr_internal::PostBodyPart{Data(std::move(bytes)), {}, 0});
    return true;
  }
  if (shouldStreamPostDataFromDisk_) {
    platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return in && s_->postBodyWriteStream.writeFrom(in.get());
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  std::vector<uint8_t> buffer(262144);
  bool ok = true;
  for (;;) {
    size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0) {
      s_->postBody->insert(s_->postBody->end(), buffer.data(), buffer.data() + n);
    }
    // A short count from fread means the end or an error, and ferror tells which. A file of
    // exactly 262144 bytes fills the buffer once and ends on a second read of 0.
    if (n < buffer.size()) {
      ok = ok && !std::ferror(in);
      break;
    }
  }
  std::fclose(in);
  return ok;
}

// Returns only a body held in memory. One collected in a file or as parts gives empty data here.
Data NRHTTPRequest::postBody() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->postBody ? Data(s_->postBody->data(), s_->postBody->size()) : Data();
}

// Replaces the memory body only. buildPostBody() looks at parts first and at a body file next, so
// this data is used when there is neither.
void NRHTTPRequest::setPostBody(const Data& body) {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  s_->postBody.emplace(body.bytes(), body.bytes() + body.size());
}

uint64_t NRHTTPRequest::postLength() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->postLength;
}

bool NRHTTPRequest::haveBuiltPostBody() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->haveBuiltPostBody;
}

// Fixes the body's length and the header announcing it. The flag is set only at the end, so a call
// that failed can be made again, while one that succeeded is not repeated.
void NRHTTPRequest::buildPostBody() {
  // Declared before the lock guard because locals are destroyed in reverse order: the mutex is
  // released first, and the reports run after that.
  nr_internal::NRDeferredReports reports;  // reported after unlocking
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  if (s_->haveBuiltPostBody) return;
  // The order of these branches, parts, then file, then memory, is also the order in which
  // createReadStream() looks for the body. Both must agree, or the length sent would belong to
  // another body.
  if (s_->postBodyParts) {
    s_->postLength = 0;
    for (const auto& part : *s_->postBodyParts) s_->postLength += part.path.empty() ? part.bytes.size() : part.length;
  } else if (!postBodyFilePath_.empty()) {
    // Writing has to be finished before the file is compressed or measured.
    if (s_->postBodyWriteStream.isOpen()) s_->postBodyWriteStream.close();
    std::string path = postBodyFilePath_;
    if (shouldCompressRequestBody_) {
      if (s_->compressedPostBodyFilePath.empty()) {
        s_->compressedPostBodyFilePath = nr_internal::temporaryPath();
        ErrorPtr e;
        if (!NRDataCompressor::compressDataFromFile(postBodyFilePath_, s_->compressedPostBodyFilePath, &e)) {
          failWithError(e);
          return;
        }
      }
      // From here on the compressed file is the one measured, since Content-Length must count the
      // bytes that are really sent.
      path = s_->compressedPostBodyFilePath;
    }
    ErrorPtr e;
    auto size = FileManager::fileSize(path, &e);
    if (!size) {
      failWithError(nr_internal::makeError(
          kNRFileManagementError, platform::format("Failed to get attributes for file at path '%@'", path), e));
      return;
    }
    s_->postLength = *size;
  } else if (shouldCompressRequestBody_) {
    ErrorPtr e;
    Data body = s_->postBody ? Data(s_->postBody->data(), s_->postBody->size()) : Data();
    s_->compressedPostBody = NRDataCompressor::compressData(body, &e);
    if (e) {
      failWithError(e);
      return;
    }
    s_->postLength = s_->compressedPostBody.size();
  } else {
    s_->postLength = s_->postBody ? s_->postBody->size() : 0;
  }
  // A body on GET, DELETE or HEAD turns the request into a POST, while PUT and other methods stay.
  // Going through setRequestMethod() also turns the persistent connection off; it takes the same
  // lock again, which the recursive mutex allows. An empty body changes neither the method nor the
  // headers.
  if (s_->postLength > 0) {
    if (s_->requestMethod == "GET" || s_->requestMethod == "DELETE" || s_->requestMethod == "HEAD")
      setRequestMethod("POST");
    addRequestHeader("Content-Length", platform::format("%llu", s_->postLength));
  }
  s_->haveBuiltPostBody = true;
}

// ---------------------------------------------------------------------------
// The read stream

bool NRHTTPRequest::createReadStream() {
  platform::InputStreamPtr body;
  bool hasBodyFile = !postBodyFilePath_.empty() && FileManager::fileExists(postBodyFilePath_);
  // An empty list of parts gives no body stream, and the request is then created without one.
  if (s_->postBodyParts && !s_->postBodyParts->empty()) {
    body = std::make_shared<NRInputStream>(std::make_shared<nr_internal::PartsInputStream>(*s_->postBodyParts), self());
  } else if (shouldStreamPostDataFromDisk_ && hasBodyFile) {
    const std::string& compressed = s_->compressedPostBodyFilePath;
    body = NRInputStream::inputStreamWithFileAtPath(
        !compressed.empty() && FileManager::fileExists(compressed) ? compressed : postBodyFilePath_, self());
  } else if (s_->postBody && !s_->postBody->empty()) {
    body = NRInputStream::inputStreamWithData(shouldCompressRequestBody_ && !s_->compressedPostBody.empty()
                                                  ? s_->compressedPostBody
                                                  : Data(s_->postBody->data(), s_->postBody->size()),
                                              self());
  }
  s_->postBodyReadStream = body;
  // Needs the message to have been built already. On this return and the next, s_->readStream
  // keeps its previous value, because the new stream is stored only at the very end.
  if (!s_->request) return false;
  HTTPReadStreamPtr stream = body ? HTTPReadStream::create(*s_->request, body) : HTTPReadStream::create(*s_->request);
  if (!stream) return false;

  // Applies to https URLs when validatesSecureCertificate_ is false: neither the certificate chain
  // nor the host name is then checked. Otherwise the stream keeps its default TLS settings.
  if (platform::asciiLowercase(s_->url->scheme()) == "https" && !validatesSecureCertificate_) {
    HTTPReadStream::TLSSettings tls;
    tls.validatesCertificateChain = false;
    tls.validatesPeerName = false;
    stream->setTLSSettings(tls);
  }
  // A proxy needs both a host and a port. One that is not SOCKS takes its type from the URL being
  // fetched, so an https URL gives the HTTPS type whatever proxyType_ says.
  if (!proxyHost_.empty() && proxyPort_ != 0) {
    HTTPReadStream::Proxy proxy;
    proxy.host = proxyHost_;
    proxy.port = proxyPort_;
    if (platform::asciiLowercase(proxyType_) == "socks" ||
        platform::ProxyEntry::typeForName(proxyType_) == platform::ProxyEntry::Type::SOCKS) {
      proxy.type = HTTPReadStream::ProxyType::SOCKS;
    } else {
      proxy.type = platform::asciiLowercase(s_->url->scheme()) == "https" ? HTTPReadStream::ProxyType::HTTPS
                                                                          : HTTPReadStream::ProxyType::HTTP;
    }
    stream->setProxy(proxy);
  }
  s_->readStream = std::move(stream);
  return true;
}

// ---------------------------------------------------------------------------
// Persistent connections

void NRHTTPRequest::attachToPersistentConnection() {
  auto& sh = shared();
  HTTPReadStreamPtr setAside;
  {
    std::lock_guard<std::recursive_mutex> g(sh.poolLock);
    const URL& u = *s_->url;
    std::string host(u.host()), scheme(u.scheme());
    int port = u.port().value_or(0);
    if (host.empty() || scheme.empty()) {
      s_->connectionInfo.reset();
      shouldAttemptPersistentConnection_ = false;
    }
    if (!shouldAttemptPersistentConnection_) return;
    auto now = clock()->now();
    // A connection belongs to the thread whose streams used it.
    auto matches = [&](const NRConnectionInfo& c) {
      return c.host == host && c.scheme == scheme && c.port == port && !c.request && c.loop == s_->loop;
    };
    // A connection held from an earlier attach, such as before a redirect, is kept only if it is
    // free, fits the new URL and has not expired. One whose time is exactly now counts as expired
    // and leaves the pool.
    if (auto& ci = s_->connectionInfo) {
      bool keep = matches(*ci);
      if (ci->expires && *ci->expires <= now) {
        std::erase(sh.pool, ci);
        keep = false;
      }
      if (!keep) ci.reset();
    }
    if (!s_->connectionInfo) {
      for (const auto& entry : sh.pool)
        if (matches(*entry)) s_->connectionInfo = entry;  // the last one in pool order
    }
    // Noted under the lock but closed only after it is released, once the entry already names the
    // new stream.
    if (s_->connectionInfo && s_->connectionInfo->stream && s_->connectionInfo->stream != s_->readStream)
      setAside = s_->connectionInfo->stream;
    if (!s_->connectionInfo) {
      auto entry = std::make_shared<NRConnectionInfo>();
      entry->id = ++sh.nextConnectionNumber;
      entry->host = host;
      entry->port = port;
      entry->scheme = scheme;
      sh.pool.push_back(entry);
      s_->connectionInfo = entry;
    }
    // Given once and kept through later attaches, so the request has the same number on every
    // connection it uses.
    if (!s_->requestID) s_->requestID = ++sh.nextRequestNumber;
    auto& ci = *s_->connectionInfo;
    // Setting request marks the entry as taken. This happens under the same lock as the search, so
    // two requests cannot pick one connection. The expiry is cleared because a connection in use
    // must not time out.
    ci.request = s_->requestID;
    ci.stream = s_->readStream;
    ci.loop = s_->loop;
    ci.expires.reset();
    s_->lastConnectionID = ci.id;
    s_->readStream->setAttemptPersistentConnection(true);
    // Streams that use the same entry carry the same number, and streams of different entries
    // carry different ones.
    s_->readStream->setProperty("NRStreamID", Value(static_cast<int64_t>(ci.id)));
  }
  // The stream that used the connection before is done; the connection
  // itself stays for the new one.
  if (setAside) setAside->close();
}

// Takes expired entries out of the pool under the lock and closes their streams after releasing
// it. Connections in use have no expiry and are passed over.
void NRHTTPRequest::expirePersistentConnections() {
  auto& sh = shared();
  std::vector<std::shared_ptr<NRConnectionInfo>> expired;
  {
    std::lock_guard<std::recursive_mutex> g(sh.poolLock);
    auto now = clock()->now();
    std::erase_if(sh.pool, [&](const std::shared_ptr<NRConnectionInfo>& c) {
      if (c->request || !c->expires || *c->expires > now) return false;
      expired.push_back(c);
      return true;
    });
  }
  for (const auto& c : expired) {
    // Without a stream there is nothing to close, and without a loop no thread to close it on;
    // dropping the entry is enough.
    if (!c->stream || !c->loop) continue;
    // Closed on the stream's own thread, connection and all.
    auto close = [stream = c->stream] {
      stream->closeConnectionWhenDone();
      stream->close();
    };
    if (c->loop->isCurrent()) {
      close();
    } else {
      // The closure holds its own reference to the stream, which keeps it alive until the other
      // thread gets to it.
      c->loop->perform(close);
    }
  }
}

std::vector<NRConnectionInfo> NRHTTPRequest::persistentConnections() {
  std::lock_guard<std::recursive_mutex> g(shared().poolLock);
  std::vector<NRConnectionInfo> out;
  for (const auto& c : shared().pool) out.push_back(*c);
  return out;
}

uint64_t NRHTTPRequest::connectionID() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->lastConnectionID;
}

std::optional<uint64_t> NRHTTPRequest::requestID() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->requestID;
}

bool NRHTTPRequest::connectionCanBeReused() const {
  std::lock_guard<std::recursive_mutex> g(cancelledLock_);
  return s_->connectionCanBeReused;
}

namespace {

// An integer where the text starts (after blanks); the position moves past it.
std::optional<int> scanInt(std::string_view text, size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  int value = 0;
  // In "12, max" this reads 12 and leaves the position at the comma. If no number starts here, or
  // it does not fit an int, the position stays just after the blanks.
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  pos = static_cast<size_t>(end - text.data());
  return value;
}

}  // namespace

// Decides from the response headers whether the connection may serve another request, and for how
// long it may wait. giveBackConnection() and destroyReadStream() act on the result.
void NRHTTPRequest::readKeepAliveHeaders(const platform::HTTPMessage& header) {
  if (!shouldAttemptPersistentConnection_) return;
  std::string connection = platform::asciiLowercase(header.headerField("Connection").value_or(""));
  // HTTP/1.0 closes unless the server says keep-alive, while later versions keep the connection
  // unless it says close.
  bool reusable =
      (header.version() != platform::kHTTPVersion1_0 || connection == "keep-alive") && connection != "close";
  if (reusable) {
    // "timeout=15, max=100" gives a timeout of 15 and a max of 100, so the connection is kept for
    // 15 seconds. With "max=5" it is not kept, nor when max is absent and counts as 0. Without the
    // header, reusable and the timeout stay as they were.
    if (auto keepAlive = header.headerField("Keep-Alive")) {
      std::string_view text = *keepAlive;
      size_t pos = 0;
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      if (text.substr(pos, 8) == "timeout=") pos += 8;
      int timeout = scanInt(text, pos).value_or(0);
      int max = 0;
      if (size_t at = text.find("max=", pos); at != std::string_view::npos) {
        pos = at + 4;
        max = scanInt(text, pos).value_or(0);
      }
      // Fewer than 6 requests left on the connection are not worth waiting for.
      reusable = max > 5;
      if (reusable) persistentConnectionTimeoutSeconds_ = timeout;
    }
  }
  s_->connectionCanBeReused = reusable;
  if (!reusable && s_->readStream) s_->readStream->closeConnectionWhenDone();
}

// Ends this request's hold on its connection. A reusable one stays in the pool, free for the next
// request, until its timeout has run out from now. connectionCanBeReused must be settled before
// the call.
void NRHTTPRequest::giveBackConnection() {
  std::lock_guard<std::recursive_mutex> g(shared().poolLock);
  if (!s_->connectionInfo) return;
  if (!s_->connectionCanBeReused) {
    // Takes poolLock again while it is held, which works only because the mutex is recursive.
    unscheduleReadStream();
    if (s_->readStream) s_->readStream->closeConnectionWhenDone();
    // An entry for a closed connection would only mislead the next request.
    std::erase(shared().pool, s_->connectionInfo);
  }
  // After an erase above the entry still exists, since the request holds a reference to it, so
  // these writes are valid in both cases.
  s_->connectionInfo->request.reset();
  s_->connectionInfo->expires = clock()->deadlineAfter(Clock::seconds(persistentConnectionTimeoutSeconds_));
}

// Marks the connection as free and takes it out of the pool, so no later request picks up one that
// has failed. The stream itself is left to destroyReadStream(). The argument is not used.
void NRHTTPRequest::freeConnectionOnFailure(long) {
  std::lock_guard<std::recursive_mutex> g(shared().poolLock);
  if (!s_->connectionInfo) return;
  s_->connectionInfo->request.reset();
  std::erase(shared().pool, s_->connectionInfo);
}

// ---------------------------------------------------------------------------
// Scheduling

void NRHTTPRequest::scheduleReadStream() {
  // The flag keeps runningRequestCount in balance: each increment here is matched by one decrement
  // in unscheduleReadStream(), however often either is called.
  if (!s_->readStream || s_->readStreamIsScheduled) return;
  {
    std::lock_guard<std::recursive_mutex> g(shared().poolLock);
    shared().runningRequestCount++;
    if (shared().shouldUpdateNetworkActivityIndicator) showNetworkActivityIndicator();
  }
  s_->lastActivityTime = clock()->now();
  // The request owns the stream and the stream owns this callback, so a strong reference would
  // keep both alive for good. An event that arrives after the request is gone is ignored.
  std::weak_ptr<NRHTTPRequest> weak = self();
  s_->readStream->setClient(
      HTTPReadStream::kHasBytesAvailable | HTTPReadStream::kErrorOccurred | HTTPReadStream::kEndEncountered,
      [weak](HTTPReadStream&, unsigned event) {
        if (auto me = weak.lock()) me->handleNetworkEvent(event);
      });
  s_->readStream->scheduleInRunLoop(*s_->loop, s_->runLoopMode);
  s_->readStreamIsScheduled = true;
}

void NRHTTPRequest::unscheduleReadStream() {
  if (!s_->readStream || !s_->readStreamIsScheduled) return;
  {
    std::lock_guard<std::recursive_mutex> g(shared().poolLock);
    shared().runningRequestCount--;
    // Only the last running request hides the indicator, and it does so on the main thread,
    // whichever thread this is.
    if (shared().runningRequestCount == 0 && shared().shouldUpdateNetworkActivityIndicator)
      nr_internal::onMain([] { hideNetworkActivityIndicatorAfterDelay(); });
  }
  s_->readStreamIsScheduled = false;
  // The stream is used on its own thread only; elsewhere (a request let go
  // on another thread) it is only dropped.
  if (s_->loop && s_->loop->isCurrent()) {
    s_->readStream->setClient(0, nullptr);
    s_->readStream->removeFromRunLoop(*s_->loop, s_->runLoopMode);
  }
}

// Lets go of the stream and closes it only when its connection is not to be reused. A reusable one
// is just dropped here: its pool entry still holds the stream, and attachToPersistentConnection()
// or expirePersistentConnections() closes it later.
void NRHTTPRequest::destroyReadStream() {
  if (!s_->readStream) return;
  unscheduleReadStream();
  if (!s_->connectionCanBeReused && s_->loop && s_->loop->isCurrent()) {
    // The client is removed first, so that closing cannot call back into the request.
    s_->readStream->setClient(0, nullptr);
    s_->readStream->closeConnectionWhenDone();
    s_->readStream->close();
  }
  s_->readStream.reset();
}
