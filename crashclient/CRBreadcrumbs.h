#pragma once
// The older store of user breadcrumbs: a property-list dictionary of three
// sessions, "current_session", "crashed_session" (the run before this one)
// and "previous_session", in <Caches>/<file>. A crumb here is [text, time
// "yyyy-MM-dd'T'HH:mm:ss"]; a session starts with the marker
// ["session_start", time] and keeps the latest 100 crumbs after it.
//
//   auto crumbs = CRBreadcrumbs::create(engine, "vigil_breadcrumbs.out", breadcrumbQueue);
//   crumbs->shuffleBreadcrumbs();            // once per run
//   crumbs->setAsyncMode(true);              // writes go to the queue, one pending at most
//   crumbs->leaveBreadcrumb("Opened the map");
//
// Thread-safe; errors while writing go to the engine's internal error path.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crashclient/CRVigilDelegate.h"
#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/OperationQueue.h"

class CRBreadcrumbs : public std::enable_shared_from_this<CRBreadcrumbs> {
 public:
  static constexpr size_t kTextLimit = 140;
  /// The marker and this many crumbs.
  static constexpr size_t kSessionLimit = 101;
  static constexpr size_t kWindowLimit = 100;

  /// Null without a Caches folder (`cachesDirectory` empty; by default the sandbox's).
  static std::shared_ptr<CRBreadcrumbs> create(std::weak_ptr<CRVigilDelegate> delegate, const std::string& fileName,
                                               platform::OperationQueuePtr queue,
                                               std::optional<std::string> cachesDirectory = std::nullopt,
                                               platform::ClockPtr clock = platform::Clock::real());

  /// Starts a new session: crashed → previous, current → crashed, a new
  /// current with the marker; written at once.
  void shuffleBreadcrumbs();
  /// Appends to the current session (nothing before the first shuffle).
  void leaveBreadcrumb(std::string_view text);
  /// [text cut to 140 characters, now].
  platform::Array createBreadcrumb(std::string_view text) const;
  /// Writes pending changes, then switches the mode.
  void setAsyncMode(bool async);
  /// Writes the dictionary when it has changes.
  void flush();

  /// A copy of the whole dictionary (nil before loading or shuffling).
  platform::Value getCrumbs() const;
  /// The marker, then the current session's crumbs of [from, to] oldest
  /// first (the newest 100); [] without a current session.
  platform::Array extractUserBreadcrumbsFrom(double from, double to) const;
  /// {"current_session": [{"message", "timestamp"}, ...]}.
  platform::Dictionary getWindowsStyleCrumbs() const;
  /// {"crashed_session": the current session converted}.
  platform::Dictionary getWindowsStyleShuffledPluginCrumbs() const;
  platform::Array convertToWindowsStyleTrail(std::string_view sessionKey) const;

  const std::string& backingFile() const { return backingFile_; }
  bool isDirty() const;

  struct Passkey;
  CRBreadcrumbs(const Passkey&, std::weak_ptr<CRVigilDelegate> delegate, std::string backingFile,
                platform::OperationQueuePtr queue, platform::ClockPtr clock);

 private:
  void writeLocked();
  platform::Array sessionLocked(std::string_view key) const;
  void setSessionLocked(std::string_view key, platform::Array session);

  const std::weak_ptr<CRVigilDelegate> delegate_;
  const std::string backingFile_;
  const platform::OperationQueuePtr queue_;
  const platform::ClockPtr clock_;
  mutable std::recursive_mutex mutex_;
  std::optional<platform::Dictionary> breadcrumbs_;
  bool isDirty_ = false;
  bool async_ = false;
};
