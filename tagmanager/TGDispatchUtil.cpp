/*
 * Runs blocks on one long-lived thread and counts those that other threads queue there, so that
 * the holder of a block's number can tell whether anything was queued behind it. A background call
 * made on the thread itself runs its block directly and leaves the count alone. The remaining
 * helpers build the database path from the Library folder and the user agent from device facts,
 * and share no state with the queue.
 */
#include "tagmanager/TGDispatchUtil.h"

#include <memory>
#include <mutex>
#include <utility>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/text/Unicode.h"

const platform::ThreadPtr& TGDispatchUtil::thread() {
  static const platform::ThreadPtr thread = platform::Thread::start("TGThread");
  return thread;
}

namespace {

// Blocks queued from other threads, counted in the order they enter the
// thread's queue (a waiting caller's block before it is queued: the caller
// is back only once it has run).
std::mutex queueMutex;
uint64_t queuedBlocks = 0;

}  // namespace

void TGDispatchUtil::background(std::function<void()> block, bool wait) {
  const platform::ThreadPtr& worker = thread();
  if (worker->isCurrent()) {
    // Queuing and waiting here would make the thread wait for itself. A nested call therefore
    // finishes before its caller's next line, and whatever the block throws reaches that caller.
    block();
    return;
  }
  if (!wait) {
    (void)enqueue(std::move(block));
    return;
  }
  {
    // The lock ends before the wait. Held through it, it could deadlock: a thread adding a hit
    // owns the store's pendingMutex_ while it asks queued(), and an earlier block on the worker
    // may need pendingMutex_ to finish.
    std::lock_guard lock(queueMutex);
    ++queuedBlocks;
  }
  // Refused only once the thread has ended, which it never does.
  if (!worker->perform(std::move(block), /*wait=*/true))
    platform::log("*** TGDispatchUtil: the tag-manager thread has ended; a block is not run");
}

uint64_t TGDispatchUtil::enqueue(std::function<void()> block) {
  const platform::ThreadPtr& worker = thread();
  // Queuing and counting share one lock, so the numbers follow the queue's order: the first block
  // gets 1, and queued() answers 1 until a second block makes it 2.
  std::lock_guard lock(queueMutex);
  worker->perform(std::move(block), /*wait=*/false);
  return ++queuedBlocks;
}

uint64_t TGDispatchUtil::queued() {
  std::lock_guard lock(queueMutex);
  return queuedBlocks;
}

std::optional<std::string> TGDispatchUtil::databaseFullPath(std::string_view fileName) {
  std::string library = platform::Sandbox::libraryDirectory();
  if (library.empty()) return std::nullopt;
  // With or without the final slash, a folder "/x/Library" gives "/x/Library/RTM.sql" for
  // "RTM.sql".
  if (!library.ends_with('/')) library += '/';
  return library + std::string(fileName);
}

std::optional<platform::URL> TGDispatchUtil::databaseFullURL(std::string_view fileName) {
  std::optional<std::string> path = databaseFullPath(fileName);
  if (!path) return std::nullopt;
  return platform::URL::fileURL(*path);
}

std::string TGDispatchUtil::userAgentString() {
  const platform::DeviceInfo device = platform::Device::current();
  return userAgentStringWithProduct(kProduct, kVersion, device.model, device.systemName, device.systemVersion,
                                    systemLanguageFromLanguages(device.preferredLanguages),
                                    systemCountryFromLocale(device.localeIdentifier));
}

std::string TGDispatchUtil::userAgentStringWithProduct(std::string_view product, std::string_view version,
                                                       std::string_view deviceModel, std::string_view systemName,
                                                       std::string_view systemVersion, std::string_view systemLanguage,
                                                       std::string_view systemCountry) {
  return platform::format("%@/%@ (%@; U; CPU %@ %@ like Mac OS X; %@-%@)", product, version, deviceModel, systemName,
                          systemVersion, systemLanguage, systemCountry);
}

std::string TGDispatchUtil::systemLanguageFromLanguages(const std::vector<std::string>& languages) {
  if (languages.empty()) return "en";
  return platform::lowercase(languages.front());
}

std::string TGDispatchUtil::systemCountryFromLocale(std::string_view localeIdentifier) {
  return platform::lowercase(platform::localeCountryCode(localeIdentifier));
}
