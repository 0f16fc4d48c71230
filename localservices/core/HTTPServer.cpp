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
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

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

}  // namespace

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

  mutable std::mutex m;
  std::vector<std::pair<std::string, Handler>> routes;
  std::vector<std::pair<std::string, Handler>> prefixRoutes;
  uint64_t nextConnectionId = 1;
  std::vector<int> openSockets;
  std::list<std::unique_ptr<Worker>> workers;  // the serving threads
  std::thread acceptThread;
  bool stopping = true;
  platform::UniqueFd wakeFd;  // readable when the accept thread is to poll the parked connections again
  struct Connection;
  std::vector<std::unique_ptr<Connection>> parked;  // between requests, watched by the accept thread
  std::deque<std::unique_ptr<Connection>> ready;    // readable, waiting for a serving thread
  std::condition_variable readyCv;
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

  struct Connection {
    State& server;
    int fd;
    SSL* ssl = nullptr;
    std::string in;
    bool bodyTooLarge = false;  // the last request's body was not read
    uint64_t id = 0;
    bool greeted = false;  // the TLS handshake is done (or there is none)

    // Bytes of the next request are here already.
    bool buffered() const { return !in.empty() || (ssl && SSL_pending(ssl) > 0); }

    bool tooLarge(size_t bodyBytes) {
      bodyTooLarge = server.options.maxBodyBytes > 0 && bodyBytes > server.options.maxBodyBytes;
      return bodyTooLarge;
    }

    ~Connection() {
      if (ssl) SSL_free(ssl);
    }

    // Waits until the socket is readable; false when the server stops first.
    bool waitReadable() {
      if (ssl && SSL_pending(ssl) > 0) return true;
      pollfd fds[2] = {{fd, POLLIN, 0}, {server.stopFd.get(), POLLIN, 0}};
      for (;;) {
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) return false;
        return true;
      }
    }

    bool readMore() {
      if (!waitReadable()) return false;
      char buf[16384];
      long n;
      if (ssl) {
        n = SSL_read(ssl, buf, sizeof buf);
      } else {
        do {
          n = ::recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
      }
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    }

    bool write(std::string_view data) {
      while (!data.empty()) {
        long n;
        if (ssl) {
          n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        } else {
          do {
            n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          } while (n < 0 && errno == EINTR);
        }
        if (n <= 0) return false;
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
        if (!readMore()) return;
      }
    }

    void reset() {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }

    bool readLine(std::string& line) {
      size_t nl;
      while ((nl = in.find('\n')) == std::string::npos) {
        if (in.size() > (1 << 20) || !readMore()) return false;
      }
      line = in.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      in.erase(0, nl + 1);
      return true;
    }

    bool readBytes(size_t n, std::string& out) {
      while (in.size() < n)
        if (!readMore()) return false;
      out.append(in, 0, n);
      in.erase(0, n);
      return true;
    }

    bool readRequest(HTTPRequest& req) {
      std::string line;
      do {
        if (!readLine(line)) return false;
      } while (line.empty());  // stray line breaks between requests
      size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string::npos || b == a) return false;
      req.method = line.substr(0, a);
      req.target = line.substr(a + 1, b - a - 1);
      req.version = line.substr(b + 1);
      std::string_view target = req.target;
      if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
        size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
      size_t q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string_view::npos) req.query = target.substr(q + 1);
      for (;;) {
        if (!readLine(line)) return false;
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        req.headers.emplace_back(
            line.substr(0, colon),
            std::string(platform::trimmingSpacesAndTabs(std::string_view(line).substr(colon + 1))));
      }
      // A body announced too large is refused before the client is asked for it.
      if (auto cl = req.header("Content-Length"); cl && tooLarge(std::stoul(*cl))) return true;
      if (auto expect = req.header("Expect"); expect && equalsIgnoringASCIICase(*expect, "100-continue")) {
        if (!write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
      }
      auto te = req.header("Transfer-Encoding");
      if (te && containsIgnoringCase(*te, "chunked")) {
        req.chunked = true;
        for (;;) {
          if (!readLine(line)) return false;
          size_t size = std::stoul(line, nullptr, 16);
          if (size == 0) break;
          if (tooLarge(req.body.size() + size)) return true;
          if (!readBytes(size, req.body) || !readLine(line)) return false;
        }
        do {
          if (!readLine(line)) return false;
        } while (!line.empty());
      } else if (auto cl = req.header("Content-Length")) {
        const size_t length = std::stoul(*cl);
        if (tooLarge(length)) return true;
        if (!readBytes(length, req.body)) return false;
      }
      return true;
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
  // A connection between requests waits with the accept thread, in its
  // poll, not on a thread of its own: a client may keep hundreds open and
  // never send on most of them. One that becomes readable goes to a serving
  // thread, which answers its requests while their bytes are there and then
  // hands it back. Serving threads are made as needed, at most
  // kMaxServingThreads (connections readable beyond those wait their turn),
  // and end after kServingThreadIdle without work.

  static constexpr size_t kMaxServingThreads = 32;
  static constexpr auto kServingThreadIdle = std::chrono::seconds(2);

  // With `m` held: the accept thread is to look at the parked connections again.
  void wakeAcceptThread() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd.get(), &one, sizeof one);
  }

  // Serves the connection's requests while their bytes are there; false
  // when the connection is to end.
  bool serveReady(Connection& c) {
    if (!c.greeted) {
      c.greeted = true;
      if (tls) {
        c.ssl = SSL_new(tls.get());
        SSL_set_fd(c.ssl, c.fd);
        if (!(c.waitReadable() && SSL_accept(c.ssl) == 1)) {
          SSL_free(c.ssl);
          c.ssl = nullptr;
          return false;
        }
        if (!c.buffered()) return true;  // the request comes later
      }
    }
    try {
      do {
        HTTPRequest req;
        req.connectionId = c.id;
        if (!c.readRequest(req)) return false;
        if (hooks.request) hooks.request(req);
        if (c.bodyTooLarge) {
          HTTPResponse tooLarge = HTTPResponse::text("request body too large\n", "text/plain", 413);
          tooLarge.close = true;
          c.answer(req, tooLarge);
          return false;
        }
        if (!c.answer(req, respond(req))) return false;
      } while (c.buffered());
    } catch (...) {
      // A request the server cannot read ends its connection.
      return false;
    }
    return true;
  }

  void end(std::unique_ptr<Connection> c) {
    if (c->ssl) SSL_shutdown(c->ssl);
    {
      std::lock_guard<std::mutex> g(m);
      openSockets.erase(std::remove(openSockets.begin(), openSockets.end(), c->fd), openSockets.end());
      ::close(c->fd);
    }
    c.reset();
    if (hooks.closed) hooks.closed();
  }

  // A serving thread: takes readable connections until none comes for a while.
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
      const bool keep = serveReady(*c);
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
      parked.push_back(std::move(c));
      wakeAcceptThread();
    }
    --servingThreads;
    self->done.store(true);
  }

  // With `m` held: the connection goes to a serving thread.
  void hand(std::unique_ptr<Connection> c) {
    ready.push_back(std::move(c));
    if (ready.size() > idleThreads && servingThreads < kMaxServingThreads) {
      reapWorkers();
      ++servingThreads;
      auto worker = std::make_unique<Worker>();
      Worker* w = worker.get();
      w->thread = std::thread([this, w] { serveLoop(w); });
      workers.push_back(std::move(worker));
    }
    readyCv.notify_one();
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

  void acceptLoop() {
    std::vector<pollfd> fds;
    std::vector<Connection*> watched;
    for (;;) {
      fds.assign({{listenFd.get(), POLLIN, 0}, {stopFd.get(), POLLIN, 0}, {wakeFd.get(), POLLIN, 0}});
      watched.clear();
      {
        std::lock_guard<std::mutex> g(m);
        for (const auto& c : parked) {
          fds.push_back({c->fd, POLLIN, 0});
          watched.push_back(c.get());
        }
      }
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[2].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd.get(), &count, sizeof count);
      }
      std::lock_guard<std::mutex> g(m);
      if (stopping) return;
      // Readable (or closed by the client): to a serving thread.
      for (size_t i = 0; i < watched.size(); ++i) {
        if (!fds[3 + i].revents) continue;
        auto it = std::find_if(parked.begin(), parked.end(), [&](const auto& c) { return c.get() == watched[i]; });
        if (it == parked.end()) continue;
        std::unique_ptr<Connection> c = std::move(*it);
        parked.erase(it);
        hand(std::move(c));
      }
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      openSockets.push_back(fd);
      if (hooks.opened) hooks.opened();
      auto c = std::make_unique<Connection>(Connection{*this, fd, nullptr, {}});
      c->id = nextConnectionId++;
      // Its first request may never come: it waits parked like the others.
      parked.push_back(std::move(c));
    }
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
  // The connection threads inherit the accept thread's niceness.
  const int steps = s.options.nicenessSteps;
  const int niceness = steps > 0 ? platform::Thread::nicenessBelowCurrent(steps) : 0;
  s.acceptThread = std::thread([st = state_, steps, niceness] {
    if (steps > 0) (void)platform::Thread::setCurrentNiceness(niceness);
    st->acceptLoop();
  });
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
  s.acceptThread.join();
  std::vector<std::unique_ptr<State::Connection>> waiting;
  {
    std::lock_guard<std::mutex> g(s.m);
    workers.swap(s.workers);
    s.listenFd.reset();  // connections to the port are refused from here on
    for (auto& c : s.parked) waiting.push_back(std::move(c));
    for (auto& c : s.ready) waiting.push_back(std::move(c));
    s.parked.clear();
    s.ready.clear();
  }
  s.readyCv.notify_all();
  for (auto& c : waiting) s.end(std::move(c));
  for (auto& w : workers) w->thread.join();
  uint64_t count = 0;
  [[maybe_unused]] ssize_t r = ::read(s.stopFd.get(), &count, sizeof count);  // ready for the next start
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
