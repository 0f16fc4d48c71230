/*
 * Answers requests on "/r" from tables of bytes kept per ID and logs what it answered. The route
 * handler and the owner share one state, whose mutex covers both tables, the scripted queue and
 * the log. A request is parsed before the lock is taken, then answered and logged under it, and
 * the new log entry wakes the waiters.
 */
#include "testsupport/ContainerServer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <utility>

#include "platform/text/URL.h"

namespace testsupport {

struct ContainerServer::State {
  struct Entry {
    std::string bytes;
    std::string fingerprint;
  };
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Entry> resources;
  std::map<std::string, std::string> previews;
  std::deque<HTTPTestResponse> scripted;
  std::vector<ContainerRequest> log;

  HTTPTestResponse answer(const HTTPTestRequest& request) {
    ContainerRequest entry;
    entry.path = request.path;
    entry.query = request.query;
    std::string_view rest = request.query;
    // Takes one "&" part per turn: "id=A&pv=f" gives id "A", then pv "f". A part without "="
    // becomes a name with an empty value.
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view part = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      const size_t equals = part.find('=');
      const std::string name(part.substr(0, equals));
      const std::string value(equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1));
      // Only the value is unescaped; if that fails, the raw text is kept. A repeated name
      // overwrites the earlier value.
      entry.parameters[name] = platform::removingPercentEscapes(value).value_or(value);
    }
    HTTPTestResponse response;
    std::lock_guard lock(mutex);
    // A scripted answer goes out whatever the query asks, so the preview and no-change flags stay
    // false for it.
    if (!scripted.empty()) {
      response = std::move(scripted.front());
      scripted.pop_front();
    } else {
      const std::string id = entry.value("id").value_or("");
      const bool previewQuery = entry.parameters.contains("rtm_auth") && entry.parameters.contains("rtm_preview");
      auto resource = resources.find(id);
      auto preview = previews.find(id);
      // A preview query for an ID without preview bytes falls through to the ordinary resource
      // rules below.
      if (previewQuery && preview != previews.end()) {
        entry.preview = true;
        response = HTTPTestResponse::text(preview->second, "application/octet-stream");
      } else if (resource == resources.end()) {
        response = HTTPTestResponse::withStatus(404);
      } else if (!resource->second.fingerprint.empty() && entry.value("pv") == resource->second.fingerprint) {
        // The fingerprint must be non-empty to get here, so an empty "pv=" cannot match a resource
        // registered without one.
        entry.noChange = true;
        response = HTTPTestResponse::text("", "application/octet-stream");
      } else {
        response = HTTPTestResponse::text(resource->second.bytes, "application/octet-stream");
      }
    }
    // The status is copied before the entry is moved into the log, so a woken waiter sees a
    // finished entry.
    entry.status = response.status;
    log.push_back(std::move(entry));
    changed.notify_all();
    return response;
  }
};

std::optional<std::string> ContainerRequest::value(const std::string& name) const {
  auto found = parameters.find(name);
  if (found == parameters.end()) return std::nullopt;
  return found->second;
}

ContainerServer::ContainerServer() : state_(std::make_shared<State>()), server_(std::make_unique<HTTPTestServer>()) {
  // The handler holds the state weakly, so it does not prolong its life, and answers 503 once it
  // is gone.
  std::weak_ptr<State> weak = state_;
  server_->route("/r", [weak](const HTTPTestRequest& request) {
    auto state = weak.lock();
    return state ? state->answer(request) : HTTPTestResponse::withStatus(503);
  });
}

// The server goes first, while the state its handler locks still exists.
ContainerServer::~ContainerServer() { server_.reset(); }

std::string ContainerServer::baseURL() const { return server_->baseURL(); }

void ContainerServer::setResource(const std::string& containerId, std::string bytes, std::string fingerprint) {
  std::lock_guard lock(state_->mutex);
  state_->resources[containerId] = State::Entry{std::move(bytes), std::move(fingerprint)};
}

void ContainerServer::removeResource(const std::string& containerId) {
  std::lock_guard lock(state_->mutex);
  state_->resources.erase(containerId);
}

void ContainerServer::setPreviewResource(const std::string& containerId, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->previews[containerId] = std::move(bytes);
}

void ContainerServer::answerNext(HTTPTestResponse response) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back(std::move(response));
}

std::vector<ContainerRequest> ContainerServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

size_t ContainerServer::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->log.size();
}

bool ContainerServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts the whole log, not just requests after this call; false means the timeout passed with
  // fewer than n.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

}  // namespace testsupport
