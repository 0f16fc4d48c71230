/*
 * Wraps the local services' HTTP server and keeps a record of what it heard. Three hooks handed to
 * the core write into one shared Log under its mutex, and each update wakes the threads sleeping
 * in the wait functions. The getters for logged values take the same mutex, while port, base URL,
 * routes and the live client count come straight from the core. RefusingPort is separate: it binds
 * a loopback port without listening and holds the descriptor.
 */
#include "testsupport/HTTPTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace testsupport {

// What the server heard, written on its connection threads.
struct HTTPTestServer::Log {
  bool record = true;
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::vector<HTTPTestRequest> requests;
  size_t requestCount = 0;
  size_t connections = 0;
  size_t closedConnections = 0;
  size_t mostAtOnce = 0;
  // Atomic because the opened hook may read it on a server thread while the constructor is still
  // storing it.
  std::atomic<const localservices::HTTPServer*> server{nullptr};  // set once made

  // Runs f under the lock and notifies after releasing it, so a woken waiter does not run straight
  // into a mutex still held here.
  template <class F>
  void update(F&& f) {
    {
      std::lock_guard<std::mutex> g(m);
      f();
    }
    changed.notify_all();
  }
};

HTTPTestServer::HTTPTestServer() : HTTPTestServer(Options{}) {}

HTTPTestServer::HTTPTestServer(Options options) : log_(std::make_shared<Log>()) {
  log_->record = options.recordRequests;
  localservices::HTTPServer::Hooks hooks;
  // The hooks hold the log by shared_ptr, so it lives at least as long as they do.
  hooks.request = [log = log_](const HTTPTestRequest& req) {
    log->update([&] {
      // Counted even when recording is off, so waitForRequests() still works then.
      ++log->requestCount;
      if (log->record) log->requests.push_back(req);
    });
  };
  hooks.opened = [log = log_, onConnection = std::move(options.onConnection)] {
    const auto* server = log->server.load();
    // Asked before the log's mutex is taken, so the two are never nested here. A connection that
    // arrives before the pointer is stored counts as 0 at once.
    const size_t atOnce = server ? server->clientsConnected() : 0;
    log->update([&] {
      ++log->connections;
      log->mostAtOnce = std::max(log->mostAtOnce, atOnce);
    });
    // Called with the mutex released, so the callback may use connectionCount(), which already
    // includes this connection.
    if (onConnection) onConnection();
  };
  hooks.closed = [log = log_] { log->update([&] { ++log->closedConnections; }); };
  server_ = std::make_unique<localservices::HTTPServer>(
      localservices::HTTPServer::Options{.tls = options.tls, .certificate = options.certificate}, std::move(hooks));
  log_->server = server_.get();
}

HTTPTestServer::~HTTPTestServer() = default;

uint16_t HTTPTestServer::port() const { return server_->port(); }

std::string HTTPTestServer::baseURL() const { return server_->baseURL(); }

platform::URL HTTPTestServer::url(std::string_view pathAndQuery) const {
  auto url = platform::URL::parse(baseURL() + std::string(pathAndQuery));
  if (!url) throw std::invalid_argument("test server: not a path: " + std::string(pathAndQuery));
  return *url;
}

const std::string& HTTPTestServer::caFile() { return localservices::HTTPServer::caFile(); }

void HTTPTestServer::route(std::string path, Handler handler) { server_->route(std::move(path), std::move(handler)); }

void HTTPTestServer::route(std::string path, HTTPTestResponse response) {
  route(std::move(path), [response = std::move(response)](const HTTPTestRequest&) { return response; });
}

std::vector<HTTPTestRequest> HTTPTestServer::requests() const {
  std::lock_guard<std::mutex> g(log_->m);
  return log_->requests;
}

size_t HTTPTestServer::requestCount() const {
  std::lock_guard<std::mutex> g(log_->m);
  return log_->requestCount;
}

// Here n is a total since the start, not a number of new arrivals: after two requests, waiting for
// one more means n = 3. Returns at once if the total is already reached, false on time-out.
bool HTTPTestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(log_->m);
  return log_->changed.wait_for(lock, timeout, [&] { return log_->requestCount >= n; });
}

size_t HTTPTestServer::connectionCount() const {
  std::lock_guard<std::mutex> g(log_->m);
  return log_->connections;
}

size_t HTTPTestServer::clientsConnected() const { return server_->clientsConnected(); }

size_t HTTPTestServer::mostConnectionsAtOnce() const {
  std::lock_guard<std::mutex> g(log_->m);
  return log_->mostAtOnce;
}

bool HTTPTestServer::waitForClosedConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(log_->m);
  return log_->changed.wait_for(lock, timeout, [&] { return log_->closedConnections >= n; });
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The port stays 0, so bind lets the system choose one and getsockname then writes that choice
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot bind a port on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

}  // namespace testsupport
