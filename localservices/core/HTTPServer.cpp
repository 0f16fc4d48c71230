#include "localservices/core/HTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "localservices/core/internal/ServerFaults.h"
#include "platform/core/Log.h"
#include "platform/core/UniqueFd.h"
#include "platform/runtime/Thread.h"
#include "platform/text/Unicode.h"

namespace localservices {

namespace {

using platform::equalsIgnoringASCIICase;

bool containsIgnoringCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (equalsIgnoringASCIICase(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string reasonFor(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// --- Certificates for the run ----------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

KeyPtr makeKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) throw std::runtime_error("local server: cannot make a key");
  return key;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) throw std::runtime_error("local server: bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by the issuer (itself when none), valid
// from `fromSeconds` to `toSeconds` relative to now.
CertPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                        long fromSeconds, long toSeconds, long serial) {
  CertPtr cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(x), toSeconds);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ysportal local services"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  addExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (isCA) {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(x, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (issuer) addExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (!X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256())) throw std::runtime_error("local server: cannot sign");
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Made once per process: a CA, and three server certificates.
struct RunCertificates {
  KeyPtr caKey, serverKey;
  CertPtr ca, trusted, expired, selfSigned;
  std::filesystem::path dir;
  std::string caFile;

  RunCertificates() {
    constexpr long kDay = 24L * 3600;
    caKey = makeKey();
    serverKey = makeKey();
    ca = makeCertificate(caKey.get(), "Ysportal local CA", nullptr, nullptr, true, -kDay, 30 * kDay, 1);
    trusted = makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, -kDay, 7 * kDay, 2);
    expired = makeCertificate(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false, -2 * kDay, -kDay, 3);
    selfSigned = makeCertificate(serverKey.get(), "127.0.0.1", nullptr, nullptr, false, -kDay, 7 * kDay, 4);
    std::string pattern = (std::filesystem::temp_directory_path() / "ysportal-tls-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("local server: cannot make a folder for the CA file");
    dir = pattern;
    caFile = (dir / "ca.pem").string();
    std::ofstream(caFile) << pem(ca.get());
  }
  ~RunCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  RunCertificates(const RunCertificates&) = delete;
  RunCertificates& operator=(const RunCertificates&) = delete;
};

RunCertificates& runCertificates() {
  static RunCertificates certs;
  return certs;
}

void ignoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::atomic<bool> gFailThreadStarts{false};

using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace

namespace detail {
void setServingThreadStartFailure(bool fail) { gFailThreadStarts.store(fail); }
}  // namespace detail

// ---------------------------------------------------------------------------

std::optional<std::string> HTTPRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoringASCIICase(n, name)) return v;
  return std::nullopt;
}

std::vector<std::string> HTTPRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

HTTPResponse HTTPResponse::text(std::string body, std::string contentType, int status) {
  HTTPResponse r;
  r.status = status;
  r.body = std::move(body);
  r.header("Content-Type", std::move(contentType));
  return r;
}

HTTPResponse HTTPResponse::withStatus(int status) {
  HTTPResponse r;
  r.status = status;
  return r;
}

HTTPResponse HTTPResponse::redirect(int status, std::string location) {
  HTTPResponse r;
  r.status = status;
  r.header("Location", std::move(location));
  r.body = "moved";
  return r;
}

HTTPResponse HTTPResponse::rawBytes(std::string bytes) {
  HTTPResponse r;
  r.raw = std::move(bytes);
  return r;
}

HTTPResponse HTTPResponse::http10(std::string body) {
  HTTPResponse r;
  r.version = "HTTP/1.0";
  r.framing = Framing::UntilClose;
  r.body = std::move(body);
  return r;
}

HTTPResponse HTTPResponse::silent() {
  HTTPResponse r;
  r.neverAnswer = true;
  return r;
}

// ---------------------------------------------------------------------------

struct HTTPServer::State {
  struct FreeTLS {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  Options options;
  Hooks hooks;
  platform::UniqueFd listenFd;  // while running
  platform::UniqueFd holdFd;    // bound to the port, never listening: keeps it ours while stopped
  platform::UniqueFd stopFd;    // readable once the server stops
  uint16_t port = 0;
  std::unique_ptr<SSL_CTX, FreeTLS> tls;

  // Taken briefly by the event thread, the serving threads and the public
  // methods: nothing under it waits for a client or calls a hook or handler.
  mutable std::mutex m;
  std::vector<std::pair<std::string, Handler>> routes;
  std::vector<std::pair<std::string, Handler>> prefixRoutes;
  uint64_t nextConnectionId = 1;
  std::vector<int> openSockets;
  std::list<std::unique_ptr<Worker>> workers;  // the serving threads
  std::thread eventThread;
  bool stopping = true;
  platform::UniqueFd wakeFd;  // readable when the event thread is to take back the parked connections
  struct Connection;
  std::vector<std::unique_ptr<Connection>> parked;    // answered, for the event thread to read the next request of
  std::deque<std::unique_ptr<Connection>> ready;      // a whole request each, waiting for a serving thread
  std::condition_variable readyCv;                    // idle serving threads wait on it for `ready`
  std::vector<std::unique_ptr<Connection>> unserved;  // no thread could take them: to be ended
  size_t servingThreads = 0;
  size_t idleThreads = 0;

  // A socket on 127.0.0.1 that shares the port with the server's other sockets.
  static platform::UniqueFd bindTo(uint16_t port) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (!fd || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("local server: cannot bind a port on 127.0.0.1");
    return fd;
  }

  // --- One connection ------------------------------------------------------

  // What a request's clientGone() looks at: the connection's socket while it
  // is open (-1 after), read under the lock so that a probe kept past the
  // connection never looks at a number reused since.
  struct ClientProbe {
    std::mutex m;
    int fd;
    bool gone() {
      std::lock_guard<std::mutex> g(m);
      if (fd < 0) return true;
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }
  };

  struct Connection {
    Connection(State& server, int fd) : server(server), fd(fd), probe(std::make_shared<ClientProbe>()) {
      probe->fd = fd;
    }
    State& server;
    const int fd;  // non-blocking: every wait is a poll, with a deadline
    SSL* ssl = nullptr;
    std::string in;  // read, not yet taken as a request
    uint64_t id = 0;
    bool greeted = false;  // the TLS handshake is done (or there is none)
    const std::shared_ptr<ClientProbe> probe;

    // The next request, as far as it has come (read by the event thread).
    struct Reading {
      HTTPRequest req;
      bool line = false;      // its request line is read
      bool head = false;      // and its header fields
      size_t scanned = 0;     // bytes of `in` read as lines of the head
      size_t bodyLength = 0;  // a body of this many bytes (not chunked)
      bool chunked = false;
      size_t cursor = 0;  // a chunked body: where its next chunk begins in `in`
      bool trailer = false;
      bool tooLarge = false;  // its body is not read
    };
    Reading reading;
    /// Until when the request may take to arrive: its line and header
    /// fields within ioTimeout of its first byte, then its body with no
    /// wait longer than ioTimeout; a TLS handshake within ioTimeout.
    std::optional<SteadyTime> deadline;
    short wants = POLLIN;                // what the event thread waits for (TLS may need to write to read)
    bool recheck = false;                // back from a serving thread: bytes of the next request may be here already
    std::optional<HTTPRequest> request;  // complete, for a serving thread
    bool bodyTooLarge = false;           // that request's body was not read

    bool tooLarge(size_t bodyBytes) const {
      return server.options.maxBodyBytes > 0 && bodyBytes > server.options.maxBodyBytes;
    }

    ~Connection() {
      if (ssl) SSL_free(ssl);
    }

    // The deadline of a wait starting now (none when bounded is false or
    // the server has no time-out).
    std::optional<SteadyTime> deadlineFromNow(bool bounded) const {
      if (!bounded || server.options.ioTimeout.count() <= 0) return std::nullopt;
      return std::chrono::steady_clock::now() + server.options.ioTimeout;
    }

    // Waits until the socket is ready for `events` (or has an error, which
    // the next call reports); false when the deadline passes or the server
    // stops first.
    bool waitFor(short events, std::optional<SteadyTime> deadline) {
      pollfd fds[2] = {{fd, events, 0}, {server.stopFd.get(), POLLIN, 0}};
      for (;;) {
        int timeoutMs = -1;
        if (deadline) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) return false;
          timeoutMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        int r = ::poll(fds, 2, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) return false;
        if (r > 0) return true;
      }
    }

    // Before each TLS call: SSL_get_error() reads this thread's error queue
    // first, and an error left there by another connection this thread
    // served (a failed handshake) would make a read that must wait look
    // like a failure of this one.
    static void clearTLSErrors() { ERR_clear_error(); }

    // After a TLS call answered `result`: waits for what it needs; false
    // when it failed or the wait ended.
    bool waitForTLS(int result, std::optional<SteadyTime> deadline) {
      switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ: return waitFor(POLLIN, deadline);
        case SSL_ERROR_WANT_WRITE: return waitFor(POLLOUT, deadline);
        default: return false;
      }
    }

    // Reads what arrives next, on a serving thread; false when the
    // connection ends, or nothing arrives within ioTimeout (`bounded` false:
    // waits until the client goes or the server stops).
    bool readMore(bool bounded = true) {
      const auto deadline = deadlineFromNow(bounded);
      char buf[16384];
      for (;;) {
        long n;
        if (ssl) {
          clearTLSErrors();
          n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) {
            if (!waitForTLS(static_cast<int>(n), deadline)) return false;
            continue;
          }
        } else {
          n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLIN, deadline)) return false;
            continue;
          }
          if (n <= 0) return false;
        }
        in.append(buf, static_cast<size_t>(n));
        return true;
      }
    }

    // Writes it all; false when the connection fails, or the client takes
    // nothing for ioTimeout.
    bool write(std::string_view data) {
      while (!data.empty()) {
        long n;
        if (ssl) {
          clearTLSErrors();
          n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), INT_MAX)));
          if (n <= 0) {
            if (!waitForTLS(static_cast<int>(n), deadlineFromNow(true))) return false;
            continue;
          }
        } else {
          n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT, deadlineFromNow(true))) return false;
            continue;
          }
          if (n <= 0) return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }

    // Waits `d`; false when the server stops first.
    bool pause(std::chrono::milliseconds d) {
      pollfd fds[1] = {{server.stopFd.get(), POLLIN, 0}};
      auto until = std::chrono::steady_clock::now() + d;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        int r = ::poll(fds, 1, static_cast<int>(left.count()));
        if (r > 0) return false;
      }
    }

    // Says nothing until the client closes or the server stops.
    void waitForHangUp() {
      for (;;) {
        in.clear();
        if (!readMore(false)) return;
      }
    }

    void reset() {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }

    // --- Reading requests, on the event thread: never waits.

    enum class Step { Wait, Ready, End };

    // Takes what the socket has (or the TLS handshake's next step), then
    // reads as much of the next request as has come: Ready once it is
    // whole (in `request`), End when the connection is over (the client
    // went, a request the server cannot read, a failed handshake).
    Step pump() {
      if (ssl && !greeted) {
        if (!deadline) deadline = deadlineFromNow(true);
        clearTLSErrors();
        const int r = SSL_accept(ssl);
        if (r != 1) return tlsWants(r) ? Step::Wait : Step::End;
        greeted = true;
        deadline.reset();
      }
      const size_t before = in.size();
      const bool headBefore = reading.head;
      const bool open = take();
      const bool progressed = in.size() > before;
      switch (parse()) {
        case Parse::Bad: return Step::End;
        case Parse::Whole: return Step::Ready;
        case Parse::More: break;
      }
      if (!open) return Step::End;
      if (reading.head) {
        if (progressed || !headBefore) deadline = deadlineFromNow(true);  // the body: each wait within ioTimeout
      } else if (in.empty() && !reading.line) {
        deadline.reset();  // between requests: no hurry
      } else if (!deadline) {
        deadline = deadlineFromNow(true);  // the head: all of it within ioTimeout
      }
      return Step::Wait;
    }

    // After a TLS call answered `result`: whether it waits for the socket
    // (and for what), not failed.
    bool tlsWants(int result) {
      switch (SSL_get_error(ssl, result)) {
        case SSL_ERROR_WANT_READ: wants = POLLIN; return true;
        case SSL_ERROR_WANT_WRITE: wants = POLLOUT; return true;
        default: return false;
      }
    }

    // Reads what the socket has now, up to a share that leaves the event
    // thread to the other connections; false once the client has closed
    // its side (or the connection failed).
    bool take() {
      constexpr size_t kShare = size_t{1} << 20;
      char buf[16384];
      wants = POLLIN;
      for (size_t taken = 0; taken < kShare;) {
        long n;
        if (ssl) {
          clearTLSErrors();
          n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) return tlsWants(static_cast<int>(n));
        } else {
          n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
          if (n == 0) return false;
        }
        in.append(buf, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
      }
      return true;
    }

    enum class Parse { More, Whole, Bad };

    // The next line of `in` from `at`, without its line break; none when
    // it has not all come.
    std::optional<std::string_view> lineAt(size_t& at) const {
      const size_t nl = in.find('\n', at);
      if (nl == std::string::npos) return std::nullopt;
      std::string_view line(in.data() + at, nl - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = nl + 1;
      return line;
    }

    Parse parse() {
      Reading& r = reading;
      constexpr size_t kMaxHead = size_t{1} << 20;
      while (!r.head) {
        const auto line = lineAt(r.scanned);
        if (!line) return in.size() > kMaxHead ? Parse::Bad : Parse::More;
        if (!r.line) {
          if (line->empty()) {  // stray line breaks between requests
            in.erase(0, r.scanned);
            r.scanned = 0;
            continue;
          }
          if (!requestLine(*line)) return Parse::Bad;
          r.line = true;
        } else if (line->empty()) {
          r.head = true;
          in.erase(0, r.scanned);
          r.scanned = 0;
          if (!bodyFraming()) return Parse::Bad;
          if (r.tooLarge) return whole();
          if (auto expect = r.req.header("Expect"); expect && equalsIgnoringASCIICase(*expect, "100-continue")) {
            if (!sendNow("HTTP/1.1 100 Continue\r\n\r\n")) return Parse::Bad;
          }
        } else {
          const size_t colon = line->find(':');
          if (colon == std::string_view::npos) return Parse::Bad;
          r.req.headers.emplace_back(std::string(line->substr(0, colon)),
                                     std::string(platform::trimmingSpacesAndTabs(line->substr(colon + 1))));
        }
        if (r.scanned > kMaxHead) return Parse::Bad;
      }
      if (!r.chunked) {
        if (in.size() < r.bodyLength) return Parse::More;
        r.req.body.assign(in, 0, r.bodyLength);
        in.erase(0, r.bodyLength);
        return whole();
      }
      for (;;) {
        size_t at = r.cursor;
        const auto line = lineAt(at);
        if (!line) return Parse::More;
        if (r.trailer) {
          r.cursor = at;
          if (!line->empty()) continue;
          in.erase(0, r.cursor);
          return whole();
        }
        size_t size = 0;
        const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), size, 16);
        if (ec != std::errc() || end == line->data()) return Parse::Bad;
        if (size == 0) {
          r.trailer = true;
          r.cursor = at;
          continue;
        }
        if (tooLarge(r.req.body.size() + size)) {
          r.tooLarge = true;
          return whole();
        }
        if (in.size() < at + size) return Parse::More;
        size_t after = at + size;
        const auto crlf = lineAt(after);
        if (!crlf) return Parse::More;
        r.req.body.append(in, at, size);
        r.cursor = after;
      }
    }

    bool requestLine(std::string_view line) {
      HTTPRequest& req = reading.req;
      const size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string_view::npos || b == a) return false;
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
      req.version = line.substr(b + 1);
      std::string_view target = req.target;
      if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
      const size_t q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string_view::npos) req.query = target.substr(q + 1);
      return true;
    }

    // What the header fields say of the body; false when it cannot be read.
    bool bodyFraming() {
      Reading& r = reading;
      if (auto te = r.req.header("Transfer-Encoding"); te && containsIgnoringCase(*te, "chunked")) {
        r.chunked = r.req.chunked = true;
        return true;
      }
      if (auto cl = r.req.header("Content-Length")) {
        const std::string_view text = platform::trimmingSpacesAndTabs(*cl);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), r.bodyLength);
        if (ec != std::errc() || end != text.data() + text.size()) return false;
        // A body announced too large is refused before the client is asked for it.
        r.tooLarge = tooLarge(r.bodyLength);
      }
      return true;
    }

    Parse whole() {
      bodyTooLarge = reading.tooLarge;
      request = std::move(reading.req);
      request->connectionId = id;
      reading = Reading{};
      deadline.reset();
      return Parse::Whole;
    }

    // A few bytes that the socket takes at once (its buffer is empty
    // between requests); false when it does not.
    bool sendNow(std::string_view bytes) {
      if (ssl) {
        clearTLSErrors();
        return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
      }
      return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    // Answers one request; false when the connection is to end.
    bool answer(const HTTPRequest& req, const HTTPResponse& res) {
      if (res.raw) {
        write(*res.raw);
        return false;
      }
      if (res.neverAnswer) {
        waitForHangUp();
        return false;
      }
      if (res.delay.count() > 0 && !pause(res.delay)) return false;

      bool clientCloses;
      auto conn = req.header("Connection");
      if (req.version == "HTTP/1.0") {
        clientCloses = !(conn && containsIgnoringCase(*conn, "keep-alive"));
      } else {
        clientCloses = conn && containsIgnoringCase(*conn, "close");
      }
      bool closeAfter = res.close || clientCloses || res.framing == HTTPResponse::Framing::UntilClose;
      bool noBody = req.method == "HEAD" || res.status == 204 || res.status == 304 || res.status < 200;

      auto has = [&](std::string_view name) {
        return std::any_of(res.headers.begin(), res.headers.end(),
                           [&](const auto& h) { return equalsIgnoringASCIICase(h.first, name); });
      };
      std::string out;
      out.reserve(256 + (res.dropAfter ? 0 : res.body.size()));
      out += res.version;
      out += ' ';
      out += std::to_string(res.status);
      out += ' ';
      out += res.reason.empty() ? reasonFor(res.status) : res.reason;
      out += "\r\n";
      for (const auto& [n, v] : res.headers) {
        out += n;
        out += ": ";
        out += v;
        out += "\r\n";
      }
      if (res.framing == HTTPResponse::Framing::ContentLength && !has("Content-Length") &&
          !(res.status < 200 || res.status == 204))
        out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
      if (res.framing == HTTPResponse::Framing::Chunked && !noBody) out += "Transfer-Encoding: chunked\r\n";
      if (closeAfter && !has("Connection") && res.version != "HTTP/1.0") out += "Connection: close\r\n";
      out += "\r\n";

      if (res.dropAfter) {
        out.append(res.body, 0, std::min(*res.dropAfter, res.body.size()));
        write(out);
        reset();
        return false;
      }
      if (!noBody) {
        if (res.framing == HTTPResponse::Framing::Chunked) {
          size_t step = res.chunkSize ? res.chunkSize : std::max<size_t>(res.body.size(), 1);
          for (size_t at = 0; at < res.body.size(); at += step) {
            size_t n = std::min(step, res.body.size() - at);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            out += size;
            out.append(res.body, at, n);
            out += "\r\n";
          }
          out += "0\r\n\r\n";
        } else {
          out += res.body;
        }
      }
      if (!write(out)) return false;
      return !closeAfter;
    }
  };

  HTTPResponse respond(const HTTPRequest& req) {
    Handler handler;
    {
      std::lock_guard<std::mutex> g(m);
      for (const auto& [path, h] : routes)
        if (path == req.path) handler = h;
      if (!handler) {
        size_t best = 0;
        for (const auto& [prefix, h] : prefixRoutes)
          if (req.path.starts_with(prefix) && prefix.size() >= best) {
            best = prefix.size();
            handler = h;
          }
      }
    }
    if (!handler) return HTTPResponse::text("no route", "text/plain", 404);
    try {
      return handler(req);
    } catch (...) {
      return HTTPResponse::text("handler failed", "text/plain", 500);
    }
  }

  // --- Connections and the threads that serve them
  //
  // One event thread reads every request: it accepts connections, makes
  // their TLS handshakes, and reads each request's line, header fields and
  // body as they come, all without waiting on any one client, and gives up
  // on a request that does not arrive in time (Options::ioTimeout). Only a
  // request that has come whole goes to a serving thread, which calls its
  // handler, writes the answer and hands the connection back; so a client
  // that sends half a request, or sends it slowly, holds no serving thread
  // and delays no other. Connections between requests wait with the event
  // thread too: a client may keep hundreds open and never send on most of
  // them. Serving threads are made as needed, at most kMaxServingThreads
  // (requests beyond those wait their turn), and end after
  // kServingThreadIdle without work.

  static constexpr size_t kMaxServingThreads = 32;
  static constexpr auto kServingThreadIdle = std::chrono::seconds(2);

  // With `m` held: the event thread is to take back the parked connections.
  void wakeEventThread() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd.get(), &one, sizeof one);
  }

  // Answers the connection's request (come whole); false when the
  // connection is to end.
  bool serveRequest(Connection& c) {
    HTTPRequest req = std::move(*c.request);
    c.request.reset();
    req.clientGone = [probe = c.probe] { return probe->gone(); };
    try {
      if (hooks.request) hooks.request(req);
      if (c.bodyTooLarge) {
        HTTPResponse tooLarge = HTTPResponse::text("request body too large\n", "text/plain", 413);
        tooLarge.close = true;
        c.answer(req, tooLarge);
        return false;
      }
      return c.answer(req, respond(req));
    } catch (...) {
      return false;
    }
  }

  void end(std::unique_ptr<Connection> c) {
    if (c->ssl) {
      Connection::clearTLSErrors();
      SSL_shutdown(c->ssl);  // one try: the socket does not block
    }
    {
      std::lock_guard<std::mutex> g(m);
      openSockets.erase(std::remove(openSockets.begin(), openSockets.end(), c->fd), openSockets.end());
      std::lock_guard<std::mutex> pg(c->probe->m);
      c->probe->fd = -1;
      ::close(c->fd);
    }
    c.reset();
    if (hooks.closed) hooks.closed();
  }

  // A serving thread: takes whole requests until none comes for a while.
  void serveLoop(Worker* self) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      ++idleThreads;
      const bool woken = readyCv.wait_for(lock, kServingThreadIdle, [&] { return stopping || !ready.empty(); });
      --idleThreads;
      if (!woken || stopping) break;
      std::unique_ptr<Connection> c = std::move(ready.front());
      ready.pop_front();
      lock.unlock();
      const bool keep = serveRequest(*c);
      if (!keep) {
        end(std::move(c));
        lock.lock();
        continue;
      }
      lock.lock();
      if (stopping) {
        lock.unlock();
        end(std::move(c));
        lock.lock();
        break;
      }
      c->recheck = true;
      parked.push_back(std::move(c));
      wakeEventThread();
    }
    --servingThreads;
    self->done.store(true);
  }

  // With `m` held: the connection's request goes to a serving thread. When
  // none can be made and none is left, the connections waiting for one go
  // to `unserved`, which the caller ends once it has let go of the lock.
  void hand(std::unique_ptr<Connection> c) {
    ready.push_back(std::move(c));
    if (ready.size() > idleThreads && servingThreads < kMaxServingThreads) {
      reapWorkers();
      try {
        workers.push_back(std::make_unique<Worker>());
        Worker* w = workers.back().get();
        if (gFailThreadStarts.load()) throw std::system_error(EAGAIN, std::generic_category(), "failure asked for");
        w->thread = std::thread([this, w] { serveLoop(w); });
        ++servingThreads;
      } catch (const std::exception& e) {
        if (!workers.empty() && !workers.back()->thread.joinable()) workers.pop_back();
        platform::log("*** local server: cannot start a serving thread (%@)%@", e.what(),
                      servingThreads == 0 ? "; the connections waiting for one are closed" : "");
        if (servingThreads == 0) {
          for (auto& waiting : ready) unserved.push_back(std::move(waiting));
          ready.clear();
        }
      }
    }
    readyCv.notify_one();
  }

  // Ends the connections no thread could take (see hand()); without `m`.
  void endUnserved() {
    std::vector<std::unique_ptr<Connection>> ending;
    {
      std::lock_guard<std::mutex> g(m);
      ending.swap(unserved);
    }
    for (auto& c : ending) end(std::move(c));
  }

  // Joins the serving threads that have ended. Called with `m` held.
  void reapWorkers() {
    for (auto it = workers.begin(); it != workers.end();) {
      if ((*it)->done.load()) {
        (*it)->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The event thread (see above). The connections it reads are its own
  // (`reading`); a serving thread gives one back through `parked`.
  void eventLoop() {
    std::vector<std::unique_ptr<Connection>> reading;
    std::vector<std::unique_ptr<Connection>> whole, over;
    std::vector<pollfd> fds;
    // Reads what the connection has; its request, or its end, is for later in the turn.
    const auto pump = [&](std::unique_ptr<Connection>& c) {
      switch (c->pump()) {
        case Connection::Step::Ready: whole.push_back(std::move(c)); break;
        case Connection::Step::End: over.push_back(std::move(c)); break;
        case Connection::Step::Wait: break;
      }
    };
    // Serving threads take the whole requests; the connections that are over end.
    const auto dispatch = [&] {
      std::erase(reading, nullptr);
      if (!whole.empty()) {
        std::lock_guard<std::mutex> g(m);
        for (auto& c : whole) hand(std::move(c));
      }
      whole.clear();
      for (auto& c : over) end(std::move(c));
      over.clear();
      endUnserved();
    };
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (stopping) break;
        for (auto& c : parked) reading.push_back(std::move(c));
        parked.clear();
      }
      // Back from a serving thread: the next request may be here already.
      for (auto& c : reading)
        if (std::exchange(c->recheck, false)) pump(c);
      // Requests that did not come in time.
      const auto now = std::chrono::steady_clock::now();
      std::optional<SteadyTime> next;
      for (auto& c : reading) {
        if (!c || !c->deadline) continue;
        if (*c->deadline <= now) {
          over.push_back(std::move(c));
        } else if (!next || *c->deadline < *next) {
          next = c->deadline;
        }
      }
      dispatch();
      fds.assign({{listenFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}});
      for (const auto& c : reading) fds.push_back({c->fd, c->wants, 0});
      int timeoutMs = -1;
      if (next) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
        timeoutMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
      }
      const int r = ::poll(fds.data(), fds.size(), timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) break;
      if (fds[2].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd.get(), &count, sizeof count);
      }
      // Readable (or closed by the client) first: a client that closed one
      // connection and opened another is seen to in that order.
      const size_t watched = fds.size() - 3;
      for (size_t i = 0; i < watched; ++i)
        if (fds[3 + i].revents) pump(reading[i]);
      dispatch();
      if (fds[0].revents & POLLIN) accept(reading);
    }
    for (auto& c : reading) end(std::move(c));
  }

  // Takes the next connection from the listening socket, if one is there.
  void accept(std::vector<std::unique_ptr<Connection>>& reading) {
    int fd = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>(*this, fd);
    {
      std::lock_guard<std::mutex> g(m);
      openSockets.push_back(fd);
      c->id = nextConnectionId++;
    }
    if (hooks.opened) hooks.opened();
    if (tls) {
      c->ssl = SSL_new(tls.get());
      if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1) return end(std::move(c));
    } else {
      c->greeted = true;
    }
    // Its first request may never come: it waits like the others.
    reading.push_back(std::move(c));
  }

  void startLocked() {
    listenFd = bindTo(port);
    if (::listen(listenFd.get(), 128) != 0) throw std::runtime_error("local server: cannot listen on 127.0.0.1");
    stopping = false;
  }
};

HTTPServer::HTTPServer() : HTTPServer(Options{}, Hooks{}) {}

HTTPServer::HTTPServer(Options options) : HTTPServer(options, Hooks{}) {}

HTTPServer::HTTPServer(Options options, Hooks hooks) : state_(std::make_shared<State>()) {
  ignoreSigpipe();
  State& s = *state_;
  s.options = options;
  s.hooks = std::move(hooks);
  if (options.tls) {
    auto& certs = runCertificates();
    s.tls.reset(SSL_CTX_new(TLS_server_method()));
    // Sockets do not block: a write that waits is tried again with what is left.
    if (s.tls) SSL_CTX_set_mode(s.tls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    X509* cert = options.certificate == Certificate::Expired      ? certs.expired.get()
                 : options.certificate == Certificate::SelfSigned ? certs.selfSigned.get()
                                                                  : certs.trusted.get();
    if (!s.tls || SSL_CTX_use_certificate(s.tls.get(), cert) != 1 ||
        SSL_CTX_use_PrivateKey(s.tls.get(), certs.serverKey.get()) != 1)
      throw std::runtime_error("local server: cannot set up TLS");
  }
  // Whatever is made here goes with the state if the constructor throws.
  s.stopFd.reset(::eventfd(0, EFD_CLOEXEC));
  if (!s.stopFd) throw std::runtime_error("local server: cannot make an event");
  s.wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.wakeFd) throw std::runtime_error("local server: cannot make an event");
  s.holdFd = State::bindTo(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s.holdFd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("local server: cannot read the port");
  s.port = ntohs(addr.sin_port);
  start();
}

HTTPServer::~HTTPServer() { stop(); }

void HTTPServer::start() {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.m);
  if (!s.stopping) return;
  s.startLocked();
  // The connection threads inherit the event thread's niceness.
  const int steps = s.options.nicenessSteps;
  const int niceness = steps > 0 ? platform::Thread::nicenessBelowCurrent(steps) : 0;
  try {
    s.eventThread = std::thread([st = state_, steps, niceness] {
      if (steps > 0) (void)platform::Thread::setCurrentNiceness(niceness);
      st->eventLoop();
    });
  } catch (const std::system_error&) {
    s.listenFd.reset();
    s.stopping = true;
    throw std::runtime_error("local server: cannot start its thread");
  }
}

void HTTPServer::stop() {
  State& s = *state_;
  std::list<std::unique_ptr<State::Worker>> workers;
  {
    std::lock_guard<std::mutex> g(s.m);
    if (s.stopping) return;
    s.stopping = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(s.stopFd.get(), &one, sizeof one);
    for (int fd : s.openSockets) ::shutdown(fd, SHUT_RDWR);  // ends reads that are under way
  }
  s.eventThread.join();
  std::vector<std::unique_ptr<State::Connection>> waiting;
  {
    std::lock_guard<std::mutex> g(s.m);
    workers.swap(s.workers);
    s.listenFd.reset();  // connections to the port are refused from here on
    for (auto& c : s.parked) waiting.push_back(std::move(c));
    for (auto& c : s.ready) waiting.push_back(std::move(c));
    for (auto& c : s.unserved) waiting.push_back(std::move(c));
    s.parked.clear();
    s.ready.clear();
    s.unserved.clear();
  }
  s.readyCv.notify_all();
  for (auto& c : waiting) s.end(std::move(c));
  for (auto& w : workers) w->thread.join();
  uint64_t count = 0;
  [[maybe_unused]] ssize_t r = ::read(s.stopFd.get(), &count, sizeof count);  // ready for the next start
}

size_t HTTPServer::clientsConnected() const {
  State& s = *state_;
  std::lock_guard<std::mutex> g(s.m);  // sockets are closed under it
  size_t n = 0;
  for (int fd : s.openSockets) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++n;
  }
  return n;
}

bool HTTPServer::running() const {
  std::lock_guard<std::mutex> g(state_->m);
  return !state_->stopping;
}

uint16_t HTTPServer::port() const { return state_->port; }

bool HTTPServer::tls() const { return state_->tls != nullptr; }

std::string HTTPServer::baseURL() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

const std::string& HTTPServer::caFile() { return runCertificates().caFile; }

void HTTPServer::route(std::string path, Handler handler) {
  std::lock_guard<std::mutex> g(state_->m);
  auto& routes = state_->routes;
  auto it = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.first == path; });
  if (it != routes.end()) {
    it->second = std::move(handler);
  } else {
    routes.emplace_back(std::move(path), std::move(handler));
  }
}

void HTTPServer::routePrefix(std::string prefix, Handler handler) {
  std::lock_guard<std::mutex> g(state_->m);
  auto& routes = state_->prefixRoutes;
  auto it = std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.first == prefix; });
  if (it != routes.end()) {
    it->second = std::move(handler);
  } else {
    routes.emplace_back(std::move(prefix), std::move(handler));
  }
}

}  // namespace localservices
