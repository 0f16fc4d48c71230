/*
 * Leaves typed crumbs in three process-wide journals and reads them back by time window. A static
 * leave call picks a store, packs its arguments into one value under a type number and passes it
 * to that store's archive. The extract calls read the journal, filter it by each crumb's time
 * stamp and, for network crumbs, strip the wrapping down to the payload. The stores are made on
 * first use behind one mutex, which guards the three pointers and not the journals.
 */
#include "crashclient/CRNewBreadcrumbs.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "crashclient/CRHelpers.h"
#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Error.h"

namespace {

struct SharedStores {
  std::mutex mutex;
  std::shared_ptr<CRNewBreadcrumbs> user, system, network;
};

SharedStores& shared() {
  // Never deleted, so a crumb left while static objects are being destroyed at exit still finds
  // the mutex and the pointers alive.
  static auto* stores = new SharedStores();
  return *stores;
}

// The member pointer names the slot to fill. Test and creation happen under the same lock, so two
// threads racing on first use get the same store. The caller receives its own shared pointer,
// which stays valid if setSharedStores swaps the slot afterwards.
std::shared_ptr<CRNewBreadcrumbs> sharedStore(std::shared_ptr<CRNewBreadcrumbs> SharedStores::*slot, const char* name) {
  SharedStores& s = shared();
  std::lock_guard lock(s.mutex);
  auto& store = s.*slot;
  if (!store) store = std::make_shared<CRNewBreadcrumbs>(name);
  return store;
}

[[noreturn]] void illegalChange(const char* selector) {
  throw platform::NamedException(std::string(kCRInternalInconsistencyException),
                                 std::string("Illegal change arg for '") + selector + "'");
}

}  // namespace

CRNewBreadcrumbs::CRNewBreadcrumbs(const std::string& name, std::shared_ptr<CRDirectoryTree> tree,
                                   platform::ClockPtr clock)
    : archive_(std::make_shared<CRBreadcrumbsArchive>(name, kCapacity, CRBreadcrumbsArchive::kJournalPurpose,
                                                      std::move(tree), std::move(clock))) {}

platform::Array CRNewBreadcrumbs::recentBreadcrumbsFrom(double from, double to) {
  try {
    platform::Array crumbs = archive_->readBreadcrumbs();
    std::vector<platform::Value> selected;
    // Walks backwards so that the limit cuts off the oldest matches, not the newest. The index is
    // tested before it is decremented: with 3 crumbs the body sees 2, 1, 0, and with none it never
    // runs, although size_t cannot go below zero.
    for (size_t i = crumbs.size(); i-- > 0 && selected.size() < kWindowLimit;) {
      const platform::Value& crumb = crumbs[i];
      // Element 0 of a crumb is its time stamp as text; the window is compared in seconds.
      double time = timestamp_from_string(crumb[size_t{0}].stringView());
      if (from <= time && time <= to) selected.push_back(crumb);
    }
    // The matches were gathered newest first; callers expect oldest first.
    std::reverse(selected.begin(), selected.end());
    return platform::Array(std::move(selected));
  } catch (...) {
    cr_reportInternalError(cr_exceptionFrom(std::current_exception()));
    return {};
  }
}

std::shared_ptr<CRNewBreadcrumbs> CRNewBreadcrumbs::userBreadcrumbs() {
  return sharedStore(&SharedStores::user, "userBreadcrumbs");
}
std::shared_ptr<CRNewBreadcrumbs> CRNewBreadcrumbs::systemBreadcrumbs() {
  return sharedStore(&SharedStores::system, "systemBreadcrumbs");
}
std::shared_ptr<CRNewBreadcrumbs> CRNewBreadcrumbs::networkBreadcrumbs() {
  return sharedStore(&SharedStores::network, "networkBreadcrumbs");
}

void CRNewBreadcrumbs::setSharedStores(std::shared_ptr<CRNewBreadcrumbs> user, std::shared_ptr<CRNewBreadcrumbs> system,
                                       std::shared_ptr<CRNewBreadcrumbs> network) {
  // All three slots change under one lock. A thread that fetched a store before the swap goes on
  // using the old one.
  SharedStores& s = shared();
  std::lock_guard lock(s.mutex);
  s.user = std::move(user);
  s.system = std::move(system);
  s.network = std::move(network);
}

void CRNewBreadcrumbs::leaveUserBreadcrumb(std::string_view text, int32_t priority) {
  // The cast wraps negative priorities: -1 is stored as 4294967295.
  userBreadcrumbs()->addBreadcrumb(1, platform::Dictionary{{"text", cr_prefixCharacters(text, kUserTextLimit)},
                                                           {"level", static_cast<uint32_t>(priority)}});
}

void CRNewBreadcrumbs::leaveNetworkBreadcrumb(const CRRequestStatePtr& record) {
  // A null record leaves no crumb; the next line would dereference it.
  if (!record) return;
  networkBreadcrumbs()->addBreadcrumb(2, platform::Value(record->jsonArray()));
}

void CRNewBreadcrumbs::leaveEventBreadcrumb(std::string_view event) {
  systemBreadcrumbs()->addBreadcrumb(3, platform::Dictionary{{"event", event}});
}

void CRNewBreadcrumbs::leaveReachabilityBreadcrumb(int code) {
  // The code is checked before the store is touched, so a wrong one throws to the caller and
  // records nothing. The three overloads split the codes: 0 and 1 here, 2 and 3 with a type, 4
  // with an old and a new type.
  if (code != 0 && code != 1) illegalChange("leaveReachabilityBreadcrumb:");
  systemBreadcrumbs()->addBreadcrumb(4, platform::Dictionary{{"change", code}});
}

void CRNewBreadcrumbs::leaveReachabilityBreadcrumb(int code, std::string_view type) {
  if (code != 2 && code != 3) illegalChange("leaveReachabilityBreadcrumb:forType:");
  systemBreadcrumbs()->addBreadcrumb(4, platform::Dictionary{{"change", code}, {"type", type}});
}

void CRNewBreadcrumbs::leaveReachabilityBreadcrumb(int code, std::string_view fromType, std::string_view toType) {
  if (code != 4) illegalChange("leaveReachabilityBreadcrumb:fromType:toType:");
  systemBreadcrumbs()->addBreadcrumb(
      4, platform::Dictionary{{"change", code}, {"oldType", fromType}, {"newType", toType}});
}

void CRNewBreadcrumbs::leaveViewBreadcrumb(const platform::Value& event, std::string_view viewName) {
  systemBreadcrumbs()->addBreadcrumb(6, platform::Dictionary{{"event", event}, {"viewName", viewName}});
}

void CRNewBreadcrumbs::leaveErrorBreadcrumb(std::string_view name, std::string_view reason) {
  systemBreadcrumbs()->addBreadcrumb(6, platform::Dictionary{{"name", name}, {"reason", reason}});
}

void CRNewBreadcrumbs::leaveCrashBreadcrumb(std::string_view name, std::string_view reason,
                                            const std::string& timestamp) {
  // Goes straight to the archive because the store's own addBreadcrumb takes no time stamp. Window
  // queries then place the crumb at the time passed in, not at the time of this call.
  systemBreadcrumbs()->archive()->addBreadcrumb(7, platform::Dictionary{{"name", name}, {"reason", reason}}, timestamp);
}

platform::Array CRNewBreadcrumbs::extractSystemBreadcrumbsFrom(double from, double to) {
  return systemBreadcrumbs()->recentBreadcrumbsFrom(from, to);
}

platform::Array CRNewBreadcrumbs::extractSystemBreadcrumbs() { return systemBreadcrumbs()->recentBreadcrumbs(); }

platform::Array CRNewBreadcrumbs::extractEndpointsFrom(double from, double to) {
  platform::Array crumbs = networkBreadcrumbs()->recentBreadcrumbsFrom(from, to);
  platform::ArrayBuilder endpoints;
  for (const platform::Value& crumb : crumbs) {
    const platform::Array* array = crumb.asArray();
    // Element 2 is the call's own array. A crumb that is not an array of exactly three elements is
    // skipped, so the result can be shorter than the window's list.
    if (array && array->size() == 3) endpoints.add((*array)[2]);
  }
  return endpoints.build();
}

platform::Array CRNewBreadcrumbs::extractEndpoints() {
  // Infinite bounds let through crumbs with an unreadable time too, since those count as 0;
  // kWindowLimit still applies.
  return extractEndpointsFrom(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
}
