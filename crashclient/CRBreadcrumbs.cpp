/*
 * Keeps three breadcrumb sessions in one dictionary and mirrors it to a property-list file. create
 * loads what an earlier run saved, shuffleBreadcrumbs shifts the sessions, and leaveBreadcrumb
 * appends to the current one. A change replaces the dictionary under mutex_ and sets isDirty_;
 * writeLocked then saves it, either at once or later from the queue through flush. The methods
 * ending in Locked expect the caller to hold the mutex.
 */
#include "crashclient/CRBreadcrumbs.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "crashclient/CRHelpers.h"
#include "platform/core/Log.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"

// Defined only here, so code elsewhere cannot make the key that the public constructor asks for
// and has to use create, while make_shared can still reach the constructor.
struct CRBreadcrumbs::Passkey {};

namespace {
constexpr std::string_view kCurrent = "current_session";
constexpr std::string_view kCrashed = "crashed_session";
constexpr std::string_view kPrevious = "previous_session";
constexpr std::string_view kMarker = "session_start";
}  // namespace

std::shared_ptr<CRBreadcrumbs> CRBreadcrumbs::create(std::weak_ptr<CRVigilDelegate> delegate,
                                                     const std::string& fileName, platform::OperationQueuePtr queue,
                                                     std::optional<std::string> cachesDirectory,
                                                     platform::ClockPtr clock) {
  std::string caches = cachesDirectory ? *cachesDirectory : platform::Sandbox::cachesDirectory();
  if (caches.empty()) return nullptr;
  auto store = std::make_shared<CRBreadcrumbs>(Passkey{}, std::move(delegate), caches + "/" + fileName,
                                               std::move(queue), std::move(clock));
  platform::Value saved = platform::PropertyList::readFile(store->backingFile_);
  // If the file gives no dictionary, breadcrumbs_ stays unset and leaveBreadcrumb drops its texts
  // until a shuffle creates one.
  if (const platform::Dictionary* dictionary = saved.asDictionary()) store->breadcrumbs_.emplace(*dictionary);
  return store;
}

CRBreadcrumbs::CRBreadcrumbs(const Passkey&, std::weak_ptr<CRVigilDelegate> delegate, std::string backingFile,
                             platform::OperationQueuePtr queue, platform::ClockPtr clock)
    : delegate_(std::move(delegate)),
      backingFile_(std::move(backingFile)),
      queue_(std::move(queue)),
      clock_(std::move(clock)) {}

platform::Array CRBreadcrumbs::sessionLocked(std::string_view key) const {
  if (!breadcrumbs_) return {};
  const platform::Value* found = breadcrumbs_->find(key);
  if (found == nullptr) return {};
  const platform::Array* array = found->asArray();
  return array ? *array : platform::Array{};
}

// breadcrumbs_ must be set, as it is dereferenced unchecked: shuffleBreadcrumbs creates it first
// and leaveBreadcrumb returns early without it.
void CRBreadcrumbs::setSessionLocked(std::string_view key, platform::Array session) {
  platform::DictionaryBuilder builder(*breadcrumbs_);
  builder.set(std::string(key), platform::Value(std::move(session)));
  breadcrumbs_ = builder.build();
}

void CRBreadcrumbs::shuffleBreadcrumbs() {
  std::lock_guard lock(mutex_);
  try {
    if (!breadcrumbs_) breadcrumbs_.emplace();
    // Both sessions are read before any key is replaced, so the shift cannot pick up a value it
    // has just written.
    platform::Array crashed = sessionLocked(kCrashed);
    platform::Array current = sessionLocked(kCurrent);
    setSessionLocked(kPrevious, crashed);
    setSessionLocked(kCrashed, current);
    setSessionLocked(
        kCurrent,
        platform::Array{platform::Value(platform::Array{kMarker, timestamp_string_from_date(clock_->date())})});
    isDirty_ = true;
    writeLocked();
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

platform::Array CRBreadcrumbs::createBreadcrumb(std::string_view text) const {
  return platform::Array{cr_prefixCharacters(text, kTextLimit), timestamp_string_from_date(clock_->date())};
}

void CRBreadcrumbs::leaveBreadcrumb(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!breadcrumbs_) return;
  const platform::Value* current = breadcrumbs_->find(kCurrent);
  if (current == nullptr || !current->isArray()) return;
  platform::ArrayBuilder session(*current->asArray());
  session.add(createBreadcrumb(text));
  // Index 0 is the session marker and must stay, so the oldest crumb is at index 1. With the
  // marker and 100 crumbs, one more makes 102 entries, and dropping index 1 brings the session
  // back to 101.
  if (session.size() > kSessionLimit) session.items().erase(session.items().begin() + 1);
  setSessionLocked(kCurrent, session.build());
  if (!async_) {
    isDirty_ = true;
    writeLocked();
  } else if (!isDirty_) {
    isDirty_ = true;
    // The queued operation holds only a weak reference, so it does not keep the store alive and
    // does nothing once the store is gone.
    std::weak_ptr<CRBreadcrumbs> weak = weak_from_this();
    auto write = [weak] {
      if (auto self = weak.lock()) self->flush();
    };
    if (queue_)
      queue_->addOperation(write);
    else
      writeLocked();
  }
}

void CRBreadcrumbs::writeLocked() {
  if (!isDirty_ || !breadcrumbs_) return;
  try {
    // Cleared before the attempt, so a failed write is not repeated by itself; the crumbs stay in
    // memory and go out with the next change, which writes the whole dictionary.
    isDirty_ = false;
    if (!platform::PropertyList::writeFile(platform::Value(*breadcrumbs_), backingFile_,
                                           platform::PropertyListFormat::XML, true))
      platform::logLine("[Vigil] warn: could not write the breadcrumbs file");
  } catch (...) {
    cr_logCaught(delegate_, std::current_exception());
  }
}

void CRBreadcrumbs::flush() {
  std::lock_guard lock(mutex_);
  writeLocked();
}

void CRBreadcrumbs::setAsyncMode(bool async) {
  std::lock_guard lock(mutex_);
  // Saving first leaves nothing pending under the old mode; an operation still in the queue later
  // finds isDirty_ false and returns.
  writeLocked();
  async_ = async;
}

bool CRBreadcrumbs::isDirty() const {
  std::lock_guard lock(mutex_);
  return isDirty_;
}

platform::Value CRBreadcrumbs::getCrumbs() const {
  std::lock_guard lock(mutex_);
  if (!breadcrumbs_) return {};
  return platform::Value(*breadcrumbs_);
}

platform::Array CRBreadcrumbs::extractUserBreadcrumbsFrom(double from, double to) const {
  std::lock_guard lock(mutex_);
  platform::Array session = sessionLocked(kCurrent);
  if (session.empty()) return {};
  std::vector<platform::Value> selected;
  // Walks from the newest crumb back to index 1, leaving out the marker: a session of 4 entries
  // visits 3, 2, 1. Going backwards makes the limit keep the newest matches.
  for (size_t i = session.size(); i-- > 1 && selected.size() < kWindowLimit;) {
    double time = timestamp_from_string(session[i][size_t{1}].stringView());
    if (from <= time && time <= to) selected.push_back(session[i]);
  }
  // Added last so that the reversal puts it first; the marker is included whatever its own time
  // is.
  selected.push_back(session[0]);
  std::reverse(selected.begin(), selected.end());
  return platform::Array(std::move(selected));
}

// The marker is converted like a crumb, with "session_start" as its message; an unknown key gives
// an empty trail.
platform::Array CRBreadcrumbs::convertToWindowsStyleTrail(std::string_view sessionKey) const {
  std::lock_guard lock(mutex_);
  platform::ArrayBuilder trail;
  for (const platform::Value& crumb : sessionLocked(sessionKey))
    trail.add(platform::Dictionary{{"message", crumb[size_t{0}]}, {"timestamp", crumb[size_t{1}]}});
  return trail.build();
}

platform::Dictionary CRBreadcrumbs::getWindowsStyleCrumbs() const {
  return platform::Dictionary{{std::string(kCurrent), convertToWindowsStyleTrail(kCurrent)}};
}

// Files the current session under the crashed key, the place where the next shuffle would move it.
platform::Dictionary CRBreadcrumbs::getWindowsStyleShuffledPluginCrumbs() const {
  return platform::Dictionary{{std::string(kCrashed), convertToWindowsStyleTrail(kCurrent)}};
}
