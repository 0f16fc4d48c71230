#pragma once
// A loopback container server on HTTPTestServer (127.0.0.1, a port the system
// picks). It answers "/r?id=<id>&v=<version>[&pv=<fingerprint>]" with the
// bytes registered for the ID (an encoded supplemented resource), an empty
// body (a message without resource: "no change") when "pv" names the
// registered fingerprint, and 404 for IDs it does not know. A query that
// carries "rtm_auth" and "rtm_preview" gets the ID's preview bytes. Scripted
// answers (500s, garbage, bodies that never come) go first, in order; every
// request is logged with its decoded parameters.
//
//   testsupport::ContainerServer server;
//   server.setResource("KTR-A1", bytes, "fp1");
//   manager->setCtfeServerAddress(server.baseURL());
//
// Thread-safe; requests are served on the HTTP server's threads.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/HTTPTestServer.h"

namespace testsupport {

struct ContainerRequest {
  std::string path;
  std::string query;                              ///< still escaped
  std::map<std::string, std::string> parameters;  ///< decoded; the last of each name
  int status = 0;
  bool noChange = false;  ///< answered "no change" for the fingerprint
  bool preview = false;   ///< answered with the preview bytes

  std::optional<std::string> value(const std::string& name) const;
};

class ContainerServer {
 public:
  ContainerServer();
  ~ContainerServer();
  ContainerServer(const ContainerServer&) = delete;
  ContainerServer& operator=(const ContainerServer&) = delete;

  /// "http://127.0.0.1:<port>", without a path.
  std::string baseURL() const;

  /// The ID's current resource and its fingerprint (empty: never "no change").
  void setResource(const std::string& containerId, std::string bytes, std::string fingerprint = {});
  void removeResource(const std::string& containerId);
  /// What preview queries for the ID get.
  void setPreviewResource(const std::string& containerId, std::string bytes);
  /// The next request is answered with this instead, once; calls queue in order.
  void answerNext(HTTPTestResponse response);

  std::vector<ContainerRequest> requests() const;
  size_t requestCount() const;
  /// Waits (real time) until `n` requests have been answered.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  HTTPTestServer& http() { return *server_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<HTTPTestServer> server_;
};

}  // namespace testsupport
