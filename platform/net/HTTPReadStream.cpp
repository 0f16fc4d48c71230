#include "platform/net/HTTPReadStream.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"
#include "platform/net/HTTPAuthentication.h"
#include "platform/net/URLError.h"
#include "platform/net/internal/CurlDriver.h"
#include "platform/text/Unicode.h"

namespace platform {

struct HTTPReadStream::Passkey {
  explicit Passkey() = default;
};

namespace {

// Unread body bytes above which the stream stops taking bytes from the
// connection, and below which it takes them again.
constexpr size_t kHighWater = size_t{256} * 1024;
constexpr size_t kLowWater = size_t{64} * 1024;

// Never destroyed: streams on other threads may still start while the process exits.
std::mutex& defaultCAMutex() {
  static NeverDestroyed<std::mutex> m;
  return *m;
}
std::string& defaultCAFileStorage() {
  static NeverDestroyed<std::string> path;
  return *path;
}

// The URL as curl is to send it: no user info (the stream does no
// authentication) and no fragment.
std::string transferURL(const URL& url) {
  std::string out = asciiLowercase(url.scheme());
  out += "://";
  std::string_view host = url.host();
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  if (auto port = url.port()) {
    out += ':';
    out += std::to_string(*port);
  }
  std::string_view path = url.percentEncodedPath();
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  if (auto q = url.query()) {
    out += '?';
    out += *q;
  }
  return out;
}

// A Content-Length value: decimal digits, white space around them allowed.
std::optional<uint64_t> parseLength(std::string_view text) {
  text = trimmingSpacesAndTabs(text);
  uint64_t v = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > uint64_t(INT64_MAX)) return std::nullopt;
  return v;
}

// A TLS connection keeps its record buffers while it is open: the transfer
// library asks OpenSSL to free them after every read and write, which costs
// two large allocations (and fresh pages) for each request on a kept
// connection.
CURLcode keepTLSBuffers(CURL*, void* sslContext, void*) {
  SSL_CTX_clear_mode(static_cast<SSL_CTX*>(sslContext), SSL_MODE_RELEASE_BUFFERS);
  return CURLE_OK;
}

// Fields curl would add by itself unless the list names them.
constexpr std::string_view kSuppressed[] = {"Accept", "Expect", "Content-Type"};

// One header field as curl takes it.
std::string headerLine(std::string_view name, std::string_view value) {
  std::string line(name);
  if (value.empty()) {
    line += ';';  // curl's way of sending a field with no value
  } else {
    line += ": ";
    line += value;
  }
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------

struct HTTPReadStream::Impl final : detail::CurlTransfer, std::enable_shared_from_this<HTTPReadStream::Impl> {
  HTTPMessage request;
  InputStreamPtr body;

  bool persistent = false;
  bool decodesContent = false;
  bool closeWhenDone = false;
  TLSSettings tls;
  std::optional<Proxy> proxy;
  std::vector<std::pair<std::string, Value>> properties;

  std::weak_ptr<HTTPReadStream> owner;
  std::shared_ptr<RunLoop> loop;
  std::vector<std::string> modes;
  unsigned clientEvents = 0;
  std::shared_ptr<Client> client;

  Status status = Status::NotOpen;
  ErrorPtr error;
  bool openPending = false;

  // The transfer, while curl has it.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  curl_slist* proxyHeaderList = nullptr;
  std::string urlText;
  std::optional<HTTPAuthentication::ConnectionLogin> serverLogin, proxyLogin;  // handed to curl (NTLM)
  std::string caFile;
  detail::CurlDriver::SocketOpener socketOpener;
  bool finished = false;    // curl has finished the response
  bool paused = false;      // receiving held back
  bool sendPaused = false;  // sending the body held back
  bool badHeader = false;
  bool tunnel = false;       // https through an HTTP proxy
  bool requestSent = false;  // curl has sent (or is sending) the request; before, answers are the proxy's CONNECT
  bool headerSignalled = false;
  std::shared_ptr<HTTPMessage> connectHeader;   // the proxy's answer to CONNECT
  detail::CurlDriver::ConnectionId connection;  // the one the response came on
  size_t memoryBodyOffset = 0;
  ErrorPtr bodyError;
  char errorText[CURL_ERROR_SIZE] = {};

  std::vector<uint8_t> buffer;
  size_t readOffset = 0;
  std::shared_ptr<HTTPMessage> header;
  uint64_t bytesWritten = 0;
  uint64_t bodyBytesRead = 0;  // from the body stream, without chunk framing
  curl_off_t declaredLength = -1;

  unsigned pending = 0;
  bool deliveryQueued = false;
  bool endSignalled = false;

  Impl(HTTPMessage req, InputStreamPtr b) : request(std::move(req)), body(std::move(b)) {}
  ~Impl() {
    if (headerList) curl_slist_free_all(headerList);
    if (proxyHeaderList) curl_slist_free_all(proxyHeaderList);
  }

  // The first complete header may not be the final one: curl negotiates a
  // login, or opens a tunnel (again, when it retries on a fresh connection).
  // Such a header is final only once body bytes or the end arrive.
  bool headerMayBeReplaced() const { return serverLogin || proxyLogin || tunnel; }

  size_t buffered() const { return buffer.size() - readOffset; }

  uint64_t sentBytes() const {
    if (!easy) return bytesWritten;
    if (body) return bodyBytesRead;
    curl_off_t up = 0;
    if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up) != CURLE_OK || up < 0) return bytesWritten;
    return static_cast<uint64_t>(up);
  }

  // --- Events ------------------------------------------------------------

  void signal(unsigned events) {
    pending |= events;
    postDelivery();
  }

  // A turn of the loop for the events the client takes; the others wait in
  // `pending` (the next delivery drops them, or a client that comes to take
  // them hears of them then) and cost no turn.
  void postDelivery() {
    if (deliveryQueued || !client || (pending & clientEvents) == 0 || modes.empty() || !loop) return;
    deliveryQueued = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    for (const auto& m : modes)
      loop->perform(
          [weak] {
            if (auto self = weak.lock()) self->deliver();
          },
          m);
  }

  void deliver() {
    deliveryQueued = false;
    if (modes.empty()) return;  // posted again when scheduled
    auto stream = owner.lock();
    if (!stream) return;
    static constexpr unsigned kOrder[] = {kOpenCompleted, kResponseHeaderComplete, kHasBytesAvailable, kEndEncountered,
                                          kErrorOccurred};
    for (unsigned ev : kOrder) {
      if (!(pending & ev)) continue;
      pending &= ~ev;
      if (status == Status::Closed) {
        pending = 0;
        return;
      }
      if (ev == kHasBytesAvailable && buffered() == 0) continue;
      if (!(clientEvents & ev) || !client) continue;
      auto c = client;
      try {
        (*c)(*stream, ev);
      } catch (const std::exception& e) {
        log("*** HTTP stream client threw: %@", e.what());
      } catch (...) {
        log("*** HTTP stream client threw");
      }
    }
  }

  // --- The transfer --------------------------------------------------------

  void fail(ErrorPtr e) {
    if (status == Status::Closed || status == Status::Error) return;
    error = std::move(e);
    status = Status::Error;
    endTransfer();  // bytes that came before the failure can still be read
    signal(kErrorOccurred);
  }

  void failWith(long code) { fail(makeNetworkError(kCFNetworkErrorDomain, code, request.requestURL())); }

  std::string scheme() const { return asciiLowercase(request.requestURL().scheme()); }

  void start() {
    openPending = false;
    std::string scheme = this->scheme();
    if (scheme != "http" && scheme != "https") return failWith(kURLErrorUnsupportedURL);
    if (auto& a = request.appliedAuthentication(false)) serverLogin = a->connectionLogin();
    if (auto& a = request.appliedAuthentication(true)) proxyLogin = a->connectionLogin();
    if (request.requestURL().host().empty()) return failWith(kURLErrorBadURL);
    // A length that is not the body's would desynchronise the connection.
    if (const std::string* cl = request.headerFields().value("Content-Length")) {
      auto length = parseLength(*cl);
      if (!length || (!body && *length != request.body().size())) {
        return fail(makeNetworkError(kCFNetworkErrorDomain, kURLErrorUnknown, request.requestURL(), nullptr,
                                     "The Content-Length field does not give the length of the body."));
      }
      declaredLength = static_cast<curl_off_t>(*length);
    }

    auto& driver = detail::CurlDriver::current();
    for (const auto& m : modes) driver.addMode(m);
    if (body && !body->open()) {
      return fail(makeNetworkError(kCFNetworkErrorDomain, kURLErrorRequestBodyStreamExhausted, request.requestURL(),
                                   body->error()));
    }
    easy = driver.takeEasy();
    if (!easy || !configure()) {
      driver.returnEasy(easy);
      easy = nullptr;
      return failWith(kURLErrorBadURL);
    }
    if (!driver.attach(easy, this, shared_from_this(), socketOpener)) {
      driver.returnEasy(easy);
      easy = nullptr;
      return failWith(kURLErrorUnknown);
    }
  }

  bool configure() {
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
    urlText = transferURL(request.requestURL());
    set(CURLOPT_URL, urlText.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PATH_AS_IS, 1L);
    if (decodesContent) {
      set(CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
      set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
    } else {
      set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    detail::CurlDriver::current().trackSockets(easy, socketOpener);
    set(CURLOPT_HTTP_VERSION,
        request.version() == kHTTPVersion1_0 ? long(CURL_HTTP_VERSION_1_0) : long(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_WRITEFUNCTION, &Impl::onWrite);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, &Impl::onConnected);
    set(CURLOPT_PREREQDATA, static_cast<void*>(this));
    if (!persistent) set(CURLOPT_FRESH_CONNECT, 1L);
    if (!persistent || closeWhenDone) set(CURLOPT_FORBID_REUSE, 1L);

    // TLS.
    set(CURLOPT_SSL_VERIFYPEER, tls.validatesCertificateChain ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, tls.validatesPeerName ? 2L : 0L);
    caFile = tls.caFile.empty() ? HTTPReadStream::defaultCAFile() : tls.caFile;
    if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
    set(CURLOPT_SSL_CTX_FUNCTION, &keepTLSBuffers);

    // Proxy: the one given, never one from the environment. An https URL
    // goes through a tunnel: the proxy's login goes on its CONNECT only, and
    // the proxy's answer to the CONNECT is read (a 407 reaches the client).
    bool viaProxy = proxy && !proxy->host.empty() && proxy->port > 0;
    route(viaProxy);
    tunnel = viaProxy && proxy->type != ProxyType::SOCKS && scheme() == "https";
    if (proxyHeaderList) curl_slist_free_all(proxyHeaderList);
    proxyHeaderList = nullptr;
    if (viaProxy) {
      set(CURLOPT_PROXY, proxy->host.c_str());
      set(CURLOPT_PROXYPORT, long(proxy->port));
      set(CURLOPT_PROXYTYPE, proxy->type == ProxyType::SOCKS ? long(CURLPROXY_SOCKS5_HOSTNAME) : long(CURLPROXY_HTTP));
      set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
      // Keeps curl from adding "Proxy-Connection" to requests sent to a proxy.
      proxyHeaderList = curl_slist_append(proxyHeaderList, "Proxy-Connection:");
      if (const std::string* pa = request.headerFields().value("Proxy-Authorization"); pa && tunnel)
        proxyHeaderList = curl_slist_append(proxyHeaderList, headerLine("Proxy-Authorization", *pa).c_str());
      set(CURLOPT_PROXYHEADER, proxyHeaderList);
      if (proxyLogin && proxy->type != ProxyType::SOCKS) {
        set(CURLOPT_PROXYAUTH, long(CURLAUTH_NTLM));
        set(CURLOPT_PROXYUSERNAME, proxyLogin->user.c_str());
        set(CURLOPT_PROXYPASSWORD, proxyLogin->password.c_str());
      }
    } else {
      set(CURLOPT_PROXY, "");
    }
    if (serverLogin) {
      set(CURLOPT_HTTPAUTH, long(CURLAUTH_NTLM));
      set(CURLOPT_USERNAME, serverLogin->user.c_str());
      set(CURLOPT_PASSWORD, serverLogin->password.c_str());
    }

    // Method and body.
    const std::string& method = request.requestMethod();
    bool hasBody = body || !request.body().empty();
    if (hasBody) {
      set(CURLOPT_POST, 1L);
      // Both kinds of body go through the read callback, so that a stream
      // scheduled nowhere stops sending as well as receiving.
      set(CURLOPT_READFUNCTION, &Impl::onRead);
      set(CURLOPT_READDATA, static_cast<void*>(this));
      if (body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, declaredLength);  // -1: chunked
      } else {
        memoryBodyOffset = 0;
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body().size()));
        set(CURLOPT_SEEKFUNCTION, &Impl::onSeek);
        set(CURLOPT_SEEKDATA, static_cast<void*>(this));
      }
      if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
      set(CURLOPT_POSTFIELDS, "");
    } else {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // Without a body only the head is sent: curl's smallest send buffer, taken
    // for each transfer over TLS, holds it; the default 64 KiB one, taken and
    // given back for every request, made the thread's heap shrink and grow
    // again (page faults) from one transfer to the next.
    if (!hasBody) set(CURLOPT_UPLOAD_BUFFERSIZE, 16384L);

    // Header fields exactly as given.
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    std::string line;
    for (const auto& [name, value] : request.headerFields().fields()) {
      // The proxy's login goes to the proxy (see above), never through the tunnel.
      if (tunnel && HTTPHeaderFields::namesEqual(name, "Proxy-Authorization")) continue;
      headerList = curl_slist_append(headerList, headerLine(name, value).c_str());
    }
    for (std::string_view name : kSuppressed) {
      if (request.headerFields().contains(name)) continue;
      line.assign(name);
      line += ':';
      headerList = curl_slist_append(headerList, line.c_str());
    }
    set(CURLOPT_HTTPHEADER, headerList);
    return ok;
  }

  // Where the connection goes, for the process's limits: the host is the
  // socket's far end (curl keeps connections, and finds one to take again,
  // by it); the pool adds what a kept connection must also match (the
  // target through a proxy, the scheme, the TLS checks and roots, an NTLM
  // login) for this transfer to take it again.
  void route(bool viaProxy) {
    auto& o = socketOpener;
    const URL& url = request.requestURL();
    const std::string scheme = this->scheme();
    const std::string target =
        asciiLowercase(url.host()) + ":" + std::to_string(url.port().value_or(scheme == "https" ? 443 : 80));
    o.host = viaProxy ? "proxy " + asciiLowercase(proxy->host) + ":" + std::to_string(proxy->port) : target;
    o.pool = o.host + " " + scheme + "://" + target + " " + (tls.validatesCertificateChain ? "v" : "-") +
             (tls.validatesPeerName ? "n" : "-") + " " + caFile;
    if (serverLogin) o.pool += " ntlm " + serverLogin->user;
    if (proxyLogin) o.pool += " proxy-ntlm " + proxyLogin->user;
    o.fresh = !persistent;
    o.reserved = false;
    o.opened.clear();
  }

  // Leaves curl: the connection goes back to the thread's cache when the
  // response was read whole, and is closed otherwise.
  void endTransfer() {
    if (easy) {
      bytesWritten = sentBytes();
      auto& driver = detail::CurlDriver::current();
      connection = driver.connectionOf(easy);
      driver.detach(easy);
      driver.returnEasy(easy);
      easy = nullptr;
    }
    if (headerList) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
    if (proxyHeaderList) {
      curl_slist_free_all(proxyHeaderList);
      proxyHeaderList = nullptr;
    }
    if (body) body->close();
    paused = false;
    sendPaused = false;
  }

  // The final response header is complete: the authentications applied to
  // the request hear the answer, and the client hears of it.
  void headerComplete() {
    if (headerSignalled || !header) return;
    headerSignalled = true;
    for (bool proxySide : {false, true})
      if (auto& a = request.appliedAuthentication(proxySide)) a->responseReceived(*header);
    if (status == Status::Opening) status = Status::Open;
    signal(kResponseHeaderComplete);
  }

  // The proxy refused the tunnel: its answer (a 407 with its challenge) is
  // the response, without a body.
  bool takeConnectRefusal() {
    if (!connectHeader || !connectHeader->isHeaderComplete() || connectHeader->responseStatusCode() != 407)
      return false;
    header = connectHeader;
    headerComplete();
    return true;
  }

  // curl could not load the trusted roots (it names their file, and only
  // then gives no reason), though they load now: it could not open or read
  // the file then, for want of a descriptor, by the time it tells so often
  // free again (curl has closed the connection's socket).
  bool rootsWereUnreadable(CURLcode result, const std::string& reason) const {
    if (caFile.empty()) return false;
    if (result != CURLE_SSL_CACERT_BADFILE && reason.find(caFile) == std::string::npos) return false;
    return detail::loadsAsTrustedRoots(caFile);
  }

  void transferDone(CURLcode result) override {
    if (result != CURLE_OK && !requestSent && takeConnectRefusal()) result = CURLE_OK;
    if (result == CURLE_OK && !(header && header->isHeaderComplete())) result = CURLE_WEIRD_SERVER_REPLY;
    if (result == CURLE_OK) headerComplete();
    if (result != CURLE_OK) {
      long osErrno = 0, verify = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      // curl gives no errno for a socket it could not open (and may give one
      // left from the handle's last transfer): the opener has it.
      if (socketOpener.failure != 0) osErrno = socketOpener.failure;
      std::string reason = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result));
      bool isTLS = false;
      long code;
      ErrorPtr underlying;
      if (badHeader) {
        code = kURLErrorBadServerResponse;
      } else if (bodyError || (body && result == CURLE_ABORTED_BY_CALLBACK)) {
        code = kURLErrorRequestBodyStreamExhausted;
        underlying = bodyError;
      } else if (rootsWereUnreadable(result, reason)) {
        code = kURLErrorCannotOpenFile;
      } else {
        code = detail::streamErrorCode(result, osErrno, verify, &isTLS);
      }
      auto e = makeNetworkError(isTLS ? kOSStatusErrorDomain : kCFNetworkErrorDomain, code, request.requestURL(),
                                underlying);
      DictionaryBuilder info(e->userInfo());
      info.set(std::string(Error::kLocalizedFailureReasonKey), Value(reason));
      return fail(Error::make(e->domain(), e->code(), info.build()));
    }
    finished = true;
    endTransfer();
    if (buffered() == 0) {
      status = Status::AtEnd;
      endSignalled = true;
      signal(kEndEncountered);
    }
  }

  void driverGone() override {
    easy = nullptr;  // the driver has cleaned it up
    if (status == Status::Closed || status == Status::Error || finished) return;
    error = makeNetworkError(kCFNetworkErrorDomain, kURLErrorNetworkConnectionLost, request.requestURL());
    status = Status::Error;
  }

  // After the client took `n` bytes: tells it again about what it left, or
  // about the end; takes bytes from the connection again.
  void afterRead(size_t n) {
    if (buffered() > 0) {
      signal(kHasBytesAvailable);
    } else if (finished) {
      status = Status::AtEnd;
      if (!endSignalled) {
        endSignalled = true;
        signal(kEndEncountered);
      }
    } else if (n > 0 && status != Status::Error) {
      status = Status::Reading;
    }
    maybeResume();
  }

  void maybeResume() {
    if (!easy || modes.empty()) return;
    bool resumeReceiving = paused && buffered() < kLowWater;
    if (!resumeReceiving && !sendPaused) return;
    paused = paused && !resumeReceiving;
    sendPaused = false;
    // May hand over the bytes held back, or ask for the body, at once.
    curl_easy_pause(easy, paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }

  // Closes the connection the response came on, instead of leaving it for
  // the next request.
  void closeConnection() {
    closeWhenDone = true;
    if (easy) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);  // read when the transfer ends
    } else if (status == Status::AtEnd || finished) {
      detail::CurlDriver::current().closeIdleConnection(connection);
    }
  }

  // --- curl's callbacks (on the driver's thread, inside curl) -------------

  static size_t onWrite(char* data, size_t size, size_t count, void* userp) {
    auto* s = static_cast<Impl*>(userp);
    size_t n = size * count;
    if (n == 0) return 0;
    if (s->modes.empty() || s->buffered() >= kHighWater) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    try {
      if (s->readOffset > 0 && s->readOffset >= s->buffer.size() / 2) {
        s->buffer.erase(s->buffer.begin(), s->buffer.begin() + static_cast<std::ptrdiff_t>(s->readOffset));
        s->readOffset = 0;
      }
      s->buffer.insert(s->buffer.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + n);
    } catch (...) {
      return 0;  // out of memory: curl fails the transfer
    }
    if (s->status == Status::Opening) s->status = Status::Open;
    s->headerComplete();  // after a login negotiated by curl, only now is the header known to be final
    s->signal(kHasBytesAvailable);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* userp) {
    auto* s = static_cast<Impl*>(userp);
    size_t n = size * count;
    std::string_view line(data, n);
    try {
      if (!s->requestSent) {
        // The proxy's answer to CONNECT (a new one after each login round).
        if (line.substr(0, 5) == "HTTP/") s->connectHeader = HTTPMessage::createEmptyResponse();
        if (s->connectHeader && !s->connectHeader->isHeaderComplete()) s->connectHeader->appendBytes(line);
        return n;
      }
      bool startsResponse = line.substr(0, 5) == "HTTP/";
      if (!s->header || (s->header->isHeaderComplete() && s->header->responseStatusCode() < 200) ||
          (startsResponse && s->header->isHeaderComplete() && s->headerMayBeReplaced() && !s->headerSignalled)) {
        // The first response, the one after an informational (1xx) one, or
        // the next one after a header that was not final (see headerMayBeReplaced()).
        if (!startsResponse) return n;
        s->header = HTTPMessage::createEmptyResponse();
      } else if (s->header->isHeaderComplete()) {
        return n;  // trailer fields after a chunked body
      }
      if (!s->header->appendBytes(line)) {
        s->badHeader = true;
        return 0;
      }
      if (s->header->isHeaderComplete() && s->header->responseStatusCode() >= 200) {
        if (s->status == Status::Opening) s->status = Status::Open;
        // After a negotiated login or a tunnel, the header is final
        // only once body bytes or the end arrive.
        if (!s->headerMayBeReplaced()) s->headerComplete();
      }
    } catch (...) {
      return 0;
    }
    return n;
  }

  static size_t onRead(char* buffer, size_t size, size_t count, void* userp) {
    auto* s = static_cast<Impl*>(userp);
    if (s->modes.empty()) {
      // Taken off its run loop: the body waits too.
      s->sendPaused = true;
      return CURL_READFUNC_PAUSE;
    }
    if (!s->body) {
      const Data& data = s->request.body();
      size_t n = std::min(size * count, data.size() - std::min(s->memoryBodyOffset, data.size()));
      if (n > 0) std::memcpy(buffer, data.bytes() + s->memoryBodyOffset, n);
      s->memoryBodyOffset += n;
      return n;
    }
    try {
      long r = s->body->read(reinterpret_cast<uint8_t*>(buffer), size * count);
      if (r < 0) {
        s->bodyError = s->body->error();
        if (!s->bodyError)
          s->bodyError =
              makeNetworkError(kCFNetworkErrorDomain, kURLErrorRequestBodyStreamExhausted, s->request.requestURL());
        return CURL_READFUNC_ABORT;
      }
      s->bodyBytesRead += static_cast<uint64_t>(r);
      return static_cast<size_t>(r);
    } catch (...) {
      s->bodyError =
          makeNetworkError(kCFNetworkErrorDomain, kURLErrorRequestBodyStreamExhausted, s->request.requestURL());
      return CURL_READFUNC_ABORT;
    }
  }

  static int onSeek(void* userp, curl_off_t offset, int origin) {
    auto* s = static_cast<Impl*>(userp);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > s->request.body().size())
      return CURL_SEEKFUNC_CANTSEEK;
    s->memoryBodyOffset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  static int onConnected(void* userp, char*, char*, int, int) {
    auto* s = static_cast<Impl*>(userp);
    s->requestSent = true;
    if (s->status == Status::Opening) s->status = Status::Open;
    s->signal(kOpenCompleted);
    return CURL_PREREQFUNC_OK;
  }
};

// ---------------------------------------------------------------------------

HTTPReadStream::HTTPReadStream(const Passkey&, HTTPMessage request, InputStreamPtr body)
    : impl_(std::make_shared<Impl>(std::move(request), std::move(body))) {}

HTTPReadStreamPtr HTTPReadStream::create(HTTPMessage request) { return create(std::move(request), nullptr); }

HTTPReadStreamPtr HTTPReadStream::create(HTTPMessage request, InputStreamPtr body) {
  if (!request.isRequest()) return nullptr;
  auto stream = std::make_shared<HTTPReadStream>(Passkey{}, std::move(request), std::move(body));
  stream->impl_->owner = stream;
  return stream;
}

HTTPReadStream::~HTTPReadStream() {
  auto impl = std::move(impl_);
  impl->client.reset();
  if (!impl->loop) return;  // never scheduled: nothing went to curl
  if (impl->loop->isCurrent()) {
    impl->endTransfer();
    return;
  }
  // curl's handle belongs to the loop's thread: let it go there.
  auto loop = impl->loop;
  loop->perform([impl] {
    if (impl->easy) impl->endTransfer();
  });
}

const HTTPMessage& HTTPReadStream::request() const { return impl_->request; }

void HTTPReadStream::setAttemptPersistentConnection(bool attempt) { impl_->persistent = attempt; }
void HTTPReadStream::setDecodesContentEncoding(bool decodes) { impl_->decodesContent = decodes; }
bool HTTPReadStream::decodesContentEncoding() const { return impl_->decodesContent; }
void HTTPReadStream::closeConnectionWhenDone() { impl_->closeConnection(); }
bool HTTPReadStream::attemptPersistentConnection() const { return impl_->persistent; }
void HTTPReadStream::setTLSSettings(TLSSettings settings) { impl_->tls = std::move(settings); }
const HTTPReadStream::TLSSettings& HTTPReadStream::tlsSettings() const { return impl_->tls; }
void HTTPReadStream::setProxy(std::optional<Proxy> proxy) { impl_->proxy = std::move(proxy); }
const std::optional<HTTPReadStream::Proxy>& HTTPReadStream::proxy() const { return impl_->proxy; }

void HTTPReadStream::setProperty(std::string_view key, Value value) {
  auto& props = impl_->properties;
  auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == key; });
  if (value.isNil()) {
    if (it != props.end()) props.erase(it);
  } else if (it != props.end()) {
    it->second = std::move(value);
  } else {
    props.emplace_back(std::string(key), std::move(value));
  }
}

Value HTTPReadStream::property(std::string_view key) const {
  for (const auto& [k, v] : impl_->properties)
    if (k == key) return v;
  return Value();
}

void HTTPReadStream::setDefaultCAFile(std::string path) {
  std::lock_guard<std::mutex> g(defaultCAMutex());
  defaultCAFileStorage() = std::move(path);
}

std::string HTTPReadStream::defaultCAFile() {
  std::lock_guard<std::mutex> g(defaultCAMutex());
  return defaultCAFileStorage();
}

void HTTPReadStream::setClient(unsigned events, Client client) {
  if (events == 0 || !client) {
    impl_->clientEvents = 0;
    impl_->client.reset();
    return;
  }
  impl_->clientEvents = events;
  impl_->client = std::make_shared<Client>(std::move(client));
  impl_->postDelivery();  // events that came before the client
}

void HTTPReadStream::scheduleInRunLoop(RunLoop& loop, std::string_view mode) {
  auto& s = *impl_;
  if (!loop.isCurrent()) {
    log("*** HTTP stream: schedule it on the calling thread's run loop; ignored");
    return;
  }
  if (s.loop && s.loop.get() != &loop) {
    log("*** HTTP stream: already scheduled on another run loop; ignored");
    return;
  }
  if (!s.loop) s.loop = loop.shared_from_this();
  if (std::find(s.modes.begin(), s.modes.end(), mode) == s.modes.end()) s.modes.emplace_back(mode);
  if (s.easy) detail::CurlDriver::current().addMode(mode);
  if (s.openPending) s.start();
  s.maybeResume();
  s.postDelivery();
}

void HTTPReadStream::removeFromRunLoop(RunLoop& loop, std::string_view mode) {
  auto& s = *impl_;
  if (s.loop.get() != &loop) return;
  auto it = std::find(s.modes.begin(), s.modes.end(), mode);
  if (it != s.modes.end()) s.modes.erase(it);
}

bool HTTPReadStream::open() {
  auto& s = *impl_;
  if (s.status != Status::NotOpen) return false;
  s.status = Status::Opening;
  if (s.modes.empty()) {
    s.openPending = true;
  } else {
    s.start();
  }
  return true;
}

void HTTPReadStream::close() {
  auto& s = *impl_;
  if (s.status == Status::Closed) return;
  s.openPending = false;
  if (s.status != Status::NotOpen) s.endTransfer();
  s.status = Status::Closed;
  s.pending = 0;
  s.buffer.clear();
  s.buffer.shrink_to_fit();
  s.readOffset = 0;
}

HTTPReadStream::Status HTTPReadStream::status() const { return impl_->status; }
ErrorPtr HTTPReadStream::error() const { return impl_->error; }
bool HTTPReadStream::hasBytesAvailable() const { return impl_->buffered() > 0; }

long HTTPReadStream::read(uint8_t* buffer, size_t maxLength) {
  auto& s = *impl_;
  if (s.status == Status::Closed || s.status == Status::NotOpen) return -1;
  if (s.status == Status::Error && s.buffered() == 0) return -1;
  size_t n = std::min(maxLength, s.buffered());
  if (n > 0) {
    std::memcpy(buffer, s.buffer.data() + s.readOffset, n);
    s.readOffset += n;
    if (s.readOffset == s.buffer.size()) {
      s.buffer.clear();
      s.readOffset = 0;
    }
  }
  s.afterRead(n);
  return static_cast<long>(n);
}

Data HTTPReadStream::readAvailable(size_t maxLength) {
  auto& s = *impl_;
  if (s.buffered() == 0) {
    read(nullptr, 0);
    return Data();
  }
  if (s.status == Status::Closed) return Data();
  if (s.readOffset == 0 && maxLength >= s.buffer.size()) {
    size_t n = s.buffer.size();
    Data d(std::move(s.buffer));
    s.buffer = {};
    s.afterRead(n);
    return d;
  }
  std::vector<uint8_t> out(std::min(maxLength, s.buffered()));
  read(out.data(), out.size());
  return Data(std::move(out));
}

std::shared_ptr<const HTTPMessage> HTTPReadStream::responseHeader() const { return impl_->header; }

uint64_t HTTPReadStream::requestBytesWritten() const { return impl_->sentBytes(); }

}  // namespace platform
