/*
 * Keeps a bounded list of network calls in memory and mirrors it to a property-list file. A logged
 * call is appended under mutex_ and, unless a write is already waiting, starts a thread that runs
 * flush. The flush copies the list under mutex_ but writes the file under writeMutex_ alone, so
 * disk work does not block logging. Call enable before the first call is logged, because that
 * call's write replaces the previous run's file.
 */
#include "crashclient/CRNetCrumbs.h"

#include <exception>
#include <thread>

#include "crashclient/CRNewBreadcrumbs.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/Thread.h"

struct CRNetCrumbs::Passkey {};

std::shared_ptr<CRNetCrumbs> CRNetCrumbs::create(std::weak_ptr<CRVigilDelegate> delegate, const std::string& fileName,
                                                 uint64_t maxEndpoints, std::optional<std::string> cachesDirectory) {
  std::string caches = cachesDirectory ? *cachesDirectory : platform::Sandbox::cachesDirectory();
  if (caches.empty()) return nullptr;
  return std::make_shared<CRNetCrumbs>(Passkey{}, std::move(delegate), caches + "/" + fileName, maxEndpoints);
}

CRNetCrumbs::CRNetCrumbs(const Passkey&, std::weak_ptr<CRVigilDelegate> delegate, std::string backingFile,
                         uint64_t maxEndpoints)
    : delegate_(std::move(delegate)), backingFile_(std::move(backingFile)), maxEndpoints_(maxEndpoints) {}

platform::Array CRNetCrumbs::loadEndpoints() const {
  platform::Value saved = platform::PropertyList::readFile(backingFile_);
  const platform::Array* array = saved.asArray();
  return array ? *array : platform::Array{};
}

platform::Array CRNetCrumbs::enable() {
  std::lock_guard lock(mutex_);
  platform::Array previous = loadEndpoints();
  endpoints_.clear();
  return previous;
}

void CRNetCrumbs::logNetworkRequest(const CRRequestStatePtr& record) {
  if (!record) return;
  std::lock_guard lock(mutex_);
  try {
    CRNewBreadcrumbs::leaveNetworkBreadcrumb(record);
    endpoints_.emplace_back(record->plistSafeArray());
    // With a maximum of 10, the 11th call pushes out the oldest; with 0 the list is empty again
    // after each call.
    if (endpoints_.size() > maxEndpoints_) endpoints_.erase(endpoints_.begin());
    // The waiting writer has not copied the list yet, so its copy will include this call.
    if (isDirty_) return;
    isDirty_ = true;
    std::weak_ptr<CRNetCrumbs> weak = weak_from_this();
    platform::Thread::start("com.vigil.netcrumbs", [weak] {
      if (auto self = weak.lock()) self->flush();
    });
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

void CRNetCrumbs::flush() {
  // Writers take turns, so a later list is never overwritten by an earlier one.
  std::lock_guard writing(writeMutex_);
  platform::Array copy;
  {
    std::lock_guard lock(mutex_);
    copy = platform::Array(endpoints_);
    // Cleared under the same lock as the copy: a call logged after it sees false and starts
    // another writer.
    isDirty_ = false;
  }
  try {
    (void)platform::PropertyList::writeFile(platform::Value(copy), backingFile_, platform::PropertyListFormat::XML,
                                            true);
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

platform::Array CRNetCrumbs::endpoints() const {
  std::lock_guard lock(mutex_);
  return platform::Array(endpoints_);
}

bool CRNetCrumbs::isDirty() const {
  std::lock_guard lock(mutex_);
  return isDirty_;
}
