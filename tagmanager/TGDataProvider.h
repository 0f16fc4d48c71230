#pragma once
// The hit store: the tag manager's pending hits (URLs to request) in the
// object store "RTM.sql" in Library, so that they outlive the process until
// they are sent or given up. Every operation runs on the tag-manager thread,
// in the order asked; the context and the hits it hands out are used there
// only.
//
// Saves that change something prune the store: hits added maxHitAge seconds
// ago or earlier, and the oldest beyond maxHitCount. The store saves itself
// when the application resigns active or terminates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/Observable.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"

class TGDataProvider : public std::enable_shared_from_this<TGDataProvider> {
 public:
  using Hits = std::vector<platform::ManagedObjectPtr>;
  /// The hits fetched; nothing when the fetch failed or there is no store.
  using FetchCompletion = std::function<void(const std::optional<Hits>& hits)>;

  static constexpr std::string_view kFileName = "RTM.sql";
  static constexpr uint64_t kDefaultMaxHitCount = 2000;
  static constexpr double kDefaultMaxHitAge = 2592000.0;  // 30 days
  /// A failed hit is fetched again this long after its last attempt.
  static constexpr double kRetryInterval = 120.0;

  /// A store of the file in Library, opened on the tag-manager thread; times
  /// (added, attempted, pruned) are read from `clock`.
  static std::shared_ptr<TGDataProvider> create(platform::ClockPtr clock = platform::Clock::real(),
                                                std::string fileName = std::string(kFileName));
  ~TGDataProvider();
  TGDataProvider(const TGDataProvider&) = delete;
  TGDataProvider& operator=(const TGDataProvider&) = delete;

  /// Whether the store holds hits, as far as the last save or fetch knows;
  /// YES at first. Observable under "hasHits".
  bool hasHits() const { return hasHits_.get(); }
  platform::KeyValueObservers& observers() { return observers_; }

  /// 0 switches count pruning off.
  uint64_t maxHitCount() const { return maxHitCount_.load(); }
  void setMaxHitCount(uint64_t count) { maxHitCount_.store(count); }
  /// Seconds; 0 switches age pruning off.
  double maxHitAge() const { return maxHitAge_.load(); }
  void setMaxHitAge(double seconds) { maxHitAge_.store(seconds); }
  const platform::ClockPtr& clock() const { return clock_; }

  // Operations: each returns at once (at once on the tag-manager thread) and
  // runs there as one block.

  /// Stores a hit for the URL, added now. Hits added one after another
  /// while the thread is busy are stored and saved together.
  void addHitWithURLString(std::string url);
  /// The oldest hits, at most `limit` (0: all).
  void fetchHitsWithLimit(uint64_t limit, FetchCompletion completion);
  /// The oldest hits never attempted or last attempted kRetryInterval or more ago.
  void fetchNotRecentlyAttemptedHitsWithLimit(uint64_t limit, FetchCompletion completion);
  /// Records a failed attempt now: the first failure's time once, the last one's always.
  void updateFailedHits(Hits hits);
  void deleteHits(Hits hits);
  /// Saves, returning once the save has run.
  void onExit();

  // Steps, on the tag-manager thread.

  /// The context of the store, once opened; nothing when it could not be opened.
  const platform::ManagedObjectContextPtr& context() const { return context_; }
  /// When something changed: prunes, saves and recomputes hasHits.
  void save();
  bool deleteExcessHits(platform::ErrorPtr* error);
  static std::optional<uint64_t> hitCount(platform::ManagedObjectContext& context, platform::ErrorPtr* error);
  /// Deletes what the request selects (fetched without values).
  static bool deleteRequest(platform::ManagedObjectContext& context, const platform::FetchRequest& request,
                            platform::ErrorPtr* error);

  struct Passkey;
  TGDataProvider(const Passkey&, platform::ClockPtr clock);

 private:
  /// Runs the step on the tag-manager thread; whatever it throws ends it quietly.
  void perform(std::function<void(TGDataProvider&)> step, bool wait = false);
  void fetch(const platform::FetchRequest& request, const FetchCompletion& completion);
  /// The hit belongs to the open context and is still there.
  bool isLive(const platform::ManagedObjectPtr& hit) const;
  /// Inserts a hit for the URL, added now, unsaved; false when there is no store or it cannot be set.
  bool insertHit(const std::string& url);

  const platform::ClockPtr clock_;
  std::atomic<uint64_t> maxHitCount_{kDefaultMaxHitCount};
  std::atomic<double> maxHitAge_{kDefaultMaxHitAge};
  platform::KeyValueObservers observers_;
  platform::ObservableProperty<bool> hasHits_{observers_, "hasHits", true};
  platform::ManagedObjectContextPtr context_;
  uint64_t insertedSinceSave_ = 0;  // hits inserted by the unsaved changes, on the tag-manager thread
  struct PendingHits;
  std::mutex pendingMutex_;
  std::shared_ptr<PendingHits> pending_;  // the last block of added hits, while it waits
  platform::ObserverToken resignActiveToken_;
  platform::ObserverToken terminateToken_;
};
