#pragma once
// A real server program (nginx, lighttpd, squid) run by a test: in the
// foreground, on 127.0.0.1 and a free port, under a fresh temporary prefix
// that holds its configuration, its files and its logs; stopped by its pid
// when the object goes.
//
//   using testsupport::RealServer;
//   if (auto why = RealServer::unavailable(RealServer::Kind::Nginx)) GTEST_SKIP() << *why;
//   RealServer nginx(RealServer::Kind::Nginx, {
//       .config = R"(location / { auth_basic "Hut"; auth_basic_user_file ${PREFIX}/users; })",
//       .files = {{"users", "walker:{PLAIN}secret\n"}, {"html/index.html", "hello"}}});
//   auto url = nginx.url("/index.html");               // http://127.0.0.1:<port>/index.html
//   nginx.waitForLog(nginx.accessLog(), "GET /index.html");
//
// The configuration. `config` is the part the kind's base configuration wraps,
// unless `wholeConfig` is set, when it is the whole file. In both, "${PORT}"
// and "${PREFIX}" are replaced by the port and the prefix. The bases:
//   nginx     the body of the one `server { }` block, which already listens on
//             127.0.0.1:${PORT} with its root at ${PREFIX}/html; the http
//             block logs every request to access.log ("$request" "$status"
//             "$http_authorization" $connection $connection_requests).
//   lighttpd  lines after a base that binds 127.0.0.1:${PORT}, serves
//             ${PREFIX}/html and loads mod_auth, mod_authn_file and
//             mod_accesslog (access log: access.log).
//   squid     lines inserted before the base's final "http_access deny all";
//             the base listens on 127.0.0.1:${PORT}, caches nothing, logs
//             to access.log and cache.log, and allows requests from
//             127.0.0.1 to 127.0.0.1 only when the lines allow them (write
//             "http_access allow ..." rules; "acl to_loopback dst 127.0.0.1"
//             and "acl from_loopback src 127.0.0.1" are defined). Squid's
//             helper programs are in RealServer::squidHelperDirectory()
//             (basic_fake_auth, ntlm_fake_auth, ...).
//
// Files named in `files` (relative to the prefix, folders made as needed) are
// written before the start; "${PORT}" and "${PREFIX}" are replaced in them too.
// The server's standard output and error go to stdout.log and stderr.log.
//
// The constructor returns once the port accepts connections, and throws
// std::runtime_error with the server's logs when it does not come up within
// `startTimeout` (an address already in use is retried on another port).
// Servers that drop privileges when started as root (squid, nginx's workers)
// get a prefix they can read and write.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/URL.h"

namespace testsupport {

class RealServer {
 public:
  enum class Kind { Nginx, Lighttpd, Squid };

  struct Options {
    std::string config = {};
    bool wholeConfig = false;
    std::vector<std::pair<std::string, std::string>> files = {};
    std::chrono::milliseconds startTimeout{10000};
  };

  /// The program that runs the kind, or nothing when it is not installed.
  static std::optional<std::string> program(Kind kind);
  /// Why the kind cannot run here ("nginx is not installed (scripts/setup installs it)"), or nothing.
  static std::optional<std::string> unavailable(Kind kind);
  /// Where squid's helper programs are.
  static std::string squidHelperDirectory();
  static std::string_view name(Kind kind);

  RealServer(Kind kind, Options options);
  ~RealServer();
  RealServer(const RealServer&) = delete;
  RealServer& operator=(const RealServer&) = delete;

  Kind kind() const { return kind_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& prefix() const { return prefix_; }
  /// "http://127.0.0.1:<port>".
  std::string baseURL() const;
  /// The base URL followed by the path (and query).
  platform::URL url(std::string_view pathAndQuery) const;

  /// A path inside the prefix.
  std::string path(std::string_view name) const;
  /// The file's contents (empty when it does not exist).
  std::string readFile(std::string_view name) const;
  /// The access log, the error log (cache.log for squid) and the server's own output.
  std::string accessLog() const { return readFile("access.log"); }
  std::string errorLog() const;
  /// Waits until the file holds the text (servers write their logs a moment
  /// after answering); false after the time-out.
  bool waitForLog(std::string_view name, std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  /// Lines of the access log that hold the text.
  size_t countInAccessLog(std::string_view text) const;

  bool isRunning() const;
  /// Stops the server: SIGTERM, then SIGKILL if it has not gone within a few
  /// seconds. Called by the destructor.
  void stop();

 private:
  bool start(const Options& options, std::string* failure);
  std::string configText(const Options& options) const;
  std::string substitute(std::string_view text) const;

  Kind kind_;
  std::string prefix_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
