#pragma once
// The loopback HTTP/1.1 server under the local services and the tests' server:
// 127.0.0.1, a port the system picks, optionally TLS with a certificate made
// for this process (its CA file is handed to the client). Routes map a path
// (exact, or a prefix) to a handler; a response can script a fault: a delay,
// a connection dropped mid-body, no answer at all, HTTP/1.0, a chunked body,
// or raw bytes exactly as given.
//
//   localservices::HTTPServer server;
//   server.route("/a", localservices::HTTPResponse::text("hello"));
//   server.baseURL();   // http://127.0.0.1:<port>
//   server.stop();      // the port now refuses connections ...
//   server.start();     // ... and listens again, on the same port
//
// One event thread accepts the connections and reads their requests as the
// bytes come, TLS handshakes included, waiting on no client; a request that
// has come whole is answered by one of at most 32 serving threads (made as
// needed, ended when idle; a scripted delay or silence holds its thread). So
// a client that sends half a request, or sends it slowly, delays no other,
// and a connection waiting for its next request holds no thread. A request
// (or TLS handshake) that does not arrive in time, and an answer the client
// does not read, end their connection after Options::ioTimeout. Stopping
// ends every connection and every scripted wait. What arrives is reported to
// the hooks (on the server's threads, never under its lock), which is where
// a caller keeps its own log.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace localservices {

struct HTTPRequest {
  uint64_t connectionId = 0;  ///< 1 for the server's first connection, then 2, ...
  std::string method;
  std::string target;  ///< as sent: "/a?x=1", or "http://host/a?x=1" through a proxy
  std::string path;    ///< the target's path, still escaped
  std::string query;   ///< after the "?", still escaped; empty when none
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  ///< in the order received
  std::string body;                                          ///< de-chunked when it came chunked
  bool chunked = false;
  /// True once the client has closed or reset its side of the connection
  /// (it will not read the answer): for a handler doing long work, to stop
  /// early. Cheap and without waiting, callable from any thread, also after
  /// the handler has returned (then true once the connection has ended).
  /// Null outside the server.
  std::function<bool()> clientGone;

  /// The first field of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  /// The names of the fields, in order.
  std::vector<std::string> headerNames() const;
};

struct HTTPResponse {
  enum class Framing {
    ContentLength,  ///< "Content-Length" (added unless a field gives one)
    Chunked,        ///< "Transfer-Encoding: chunked", in pieces of chunkSize bytes
    UntilClose,     ///< no length: the body ends when the server closes
  };

  int status = 200;
  std::string reason;  ///< empty: the usual phrase for the status
  std::string version = "HTTP/1.1";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  size_t chunkSize = 0;  ///< 0: the whole body in one chunk

  // Faults.
  std::chrono::milliseconds delay{0};  ///< wait this long before answering
  bool neverAnswer = false;            ///< read the request, then say nothing until the client goes
  std::optional<size_t> dropAfter;     ///< send the header and this many body bytes, then reset the connection
  std::optional<std::string> raw;      ///< send exactly these bytes instead, then close
  bool close = false;                  ///< close after answering (with "Connection: close")

  HTTPResponse& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  static HTTPResponse text(std::string body, std::string contentType = "text/plain", int status = 200);
  static HTTPResponse withStatus(int status);
  static HTTPResponse redirect(int status, std::string location);
  static HTTPResponse rawBytes(std::string bytes);
  /// HTTP/1.0 without a length: the body ends when the connection closes.
  static HTTPResponse http10(std::string body);
  static HTTPResponse silent();
};

class HTTPServer {
 public:
  enum class Certificate {
    Trusted,     ///< signed by the process's CA (see caFile())
    Expired,     ///< signed by the process's CA, expired yesterday
    SelfSigned,  ///< signs itself; no CA file verifies it
  };
  struct Options {
    bool tls = false;
    Certificate certificate = Certificate::Trusted;
    /// A request body above this many bytes is answered 413 without being
    /// read, and the connection closed (0: no limit).
    size_t maxBodyBytes = 0;
    /// The threads that accept and serve connections run this many levels of
    /// niceness (0 to 19) below the thread that starts the server: a server
    /// that stands in for one elsewhere yields to the program it serves.
    int nicenessSteps = 0;
    /// How long a client may keep the server waiting: a request whose line
    /// and header fields take longer to arrive after its first byte, a
    /// body that stops arriving for this long, a TLS handshake that takes
    /// longer, or an answer the client takes nothing of for this long, ends
    /// the connection. A scripted delay or silence is not bounded by it.
    std::chrono::milliseconds ioTimeout{10000};
  };
  /// Called on the connection threads.
  struct Hooks {
    std::function<void(const HTTPRequest&)> request;  ///< a request was read, before it is answered
    std::function<void()> opened;                     ///< a connection was accepted (clientsConnected() counts it)
    std::function<void()> closed;                     ///< a connection ended
  };
  using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

  /// Listens at once; throws std::runtime_error when it cannot.
  HTTPServer();
  explicit HTTPServer(Options options);
  HTTPServer(Options options, Hooks hooks);
  /// Stops; returns once every connection thread has ended.
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  uint16_t port() const;
  bool tls() const;
  /// "http://127.0.0.1:<port>" (https with TLS).
  std::string baseURL() const;
  /// PEM file of the CA that signed this process's certificates; removed when the process ends.
  static const std::string& caFile();

  /// Answers requests for exactly this path (query aside) with the handler; a
  /// later route for the same path replaces it. Unrouted paths get 404; a
  /// handler that throws gives 500.
  void route(std::string path, Handler handler);
  /// Answers paths that begin with the prefix and have no exact route; the
  /// longest matching prefix wins.
  void routePrefix(std::string prefix, Handler handler);

  /// Ends every connection and every scripted wait, and leaves the port bound
  /// but not listening, so that connections to it are refused. No-op when stopped.
  void stop();
  /// Listens again on the same port. No-op when running.
  void start();
  bool running() const;
  /// The connections open now whose clients have not closed their side (a
  /// client's close is seen here at once, before the server's threads get
  /// to it): what a test counts as open at once. Any thread, hooks included.
  size_t clientsConnected() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace localservices
