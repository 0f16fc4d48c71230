/*
 * Holds the current advertising client in one locked slot that is never destroyed.
 */
#include "analytics/ANLAdClient.h"

#include "platform/core/NeverDestroyed.h"
#include "platform/runtime/Lock.h"

namespace {

platform::LockedSharedPtr<ANLAdClient>& client() {
  static platform::NeverDestroyed<platform::LockedSharedPtr<ANLAdClient>> instance;
  return *instance;
}

}  // namespace

std::shared_ptr<ANLAdClient> ANLAdClient::sharedClient() { return client().load(); }

// The parameter hides the function client(), hence the leading "::".
void ANLAdClient::setSharedClient(std::shared_ptr<ANLAdClient> client) { ::client().store(std::move(client)); }
