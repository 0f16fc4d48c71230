#include "analytics/ANLAdClient.h"

#include <atomic>

#include "platform/core/NeverDestroyed.h"

namespace {

std::atomic<std::shared_ptr<ANLAdClient>>& client() {
  static platform::NeverDestroyed<std::atomic<std::shared_ptr<ANLAdClient>>> instance;
  return *instance;
}

}  // namespace

std::shared_ptr<ANLAdClient> ANLAdClient::sharedClient() { return client().load(); }

void ANLAdClient::setSharedClient(std::shared_ptr<ANLAdClient> client) { ::client().store(std::move(client)); }
