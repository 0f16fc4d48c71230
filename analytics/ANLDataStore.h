#pragma once
// The hit store: the hits waiting to be sent and the persistent analytics
// properties (the client id and the advertising-identifier bookkeeping), in
// two object stores in the application's Library folder:
//
//   "usageanalytics-v3.sql"  the current store: every new hit
//   "usageanalytics-v2.sql"  the legacy store of the earlier release: its
//                            hits, drained first (converted on the fly), and
//                            the persistent properties
//
//   auto store = ANLDataStore::dataStore();            // opens on "ANLThread"
//   store->addHit({{"parameters", hit}});
//   if (!store->save(&error)) ...
//   auto hits = store->fetchHitsWithLimit(20, &error); // oldest first
//   std::vector<platform::ManagedObjectIDPtr> ids;     // from each hit's "objectID"
//   store->deleteHitsWithIds(ids, &error);
//   store->save(&error);
//
// Every operation may be called from any thread: its work runs on the
// analytics thread "ANLThread" (ANL::thread()) while the caller waits, in
// the order of arrival, after the set-up that dataStore() schedules. A step
// that finds no set-up (before it ran, or when it failed) runs nothing and
// reports an error. Errors go to the caller's error out-parameter; without
// one they are logged as "Datastore error: %@".
//
// A store file that is not a database, is damaged or belongs to another model
// is deleted and created anew (a warning says so); one that cannot be opened
// for another reason (no permission, a full disk, locked) is kept, and the
// steps that need it report errors.
//
// The store saves itself when the application resigns active or terminates.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/ANLTrackerModel.h"
#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/runtime/ObserverToken.h"
#include "platform/runtime/Thread.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/ManagedObjectModel.h"

class ANLDataStore final : public ANLTrackerModelStore, public std::enable_shared_from_this<ANLDataStore> {
 public:
  static constexpr std::string_view kDatabaseName = "usageanalytics-v3.sql";
  static constexpr std::string_view kLegacyDatabaseName = "usageanalytics-v2.sql";
  /// The most hits kept after a save, unless set otherwise.
  static constexpr uint64_t kDefaultMaxHitCount = 2000;
  /// Legacy hits older than this are removed at set-up.
  static constexpr double kStaleHitAge = 2592000;  // 30 days

  /// A new store: observes the application's will-resign-active and
  /// will-terminate notifications and schedules its set-up on the analytics
  /// thread without waiting.
  static std::shared_ptr<ANLDataStore> dataStore();
  /// The file in the Library folder; nothing when there is no such folder.
  static std::optional<std::string> databaseFullPath(std::string_view fileName);
  /// The same as a file URL's text.
  static std::optional<std::string> databaseFullURL(std::string_view fileName);
  /// The analytics thread.
  static const platform::ThreadPtr& thread();

  ~ANLDataStore() override;
  ANLDataStore(const ANLDataStore&) = delete;
  ANLDataStore& operator=(const ANLDataStore&) = delete;

  /// Opens both stores, drains stale legacy hits and reads the properties
  /// (a new client id when there is none); on the analytics thread. Does
  /// nothing once it has succeeded.
  bool setUpCoreData();

  /// Inserts one hit ("parameters", and "timestamp", now when missing); not
  /// saved. A hit that cannot be added is logged, and the next save reports it.
  void addHit(const platform::Dictionary& hit);
  /// When there are unsaved changes: drops the oldest hits beyond
  /// maxHitCount(), then saves both stores. Switches reading to the current
  /// store once the legacy store holds no hit. True when nothing failed,
  /// neither the save nor an addHit() since the last save.
  bool save(platform::ErrorPtr* error = nullptr);
  /// Hits waiting (legacy ones included while there are any); −1 on error.
  int64_t hitCount(platform::ErrorPtr* error = nullptr);
  /// Up to `limit` hits (0: all), oldest first, unsaved ones included: each
  /// with "timestamp", "parameters" and "objectID" (a ManagedObjectID). A
  /// legacy hit that cannot be read is dropped (deleted, with a log line).
  /// Nothing and an error when the hits cannot be read.
  std::optional<std::vector<platform::Dictionary>> fetchHitsWithLimit(size_t limit,
                                                                      platform::ErrorPtr* error = nullptr);
  /// Deletes the hits the ids name; not saved. An id that names no hit is
  /// reported (the others are still deleted) and answers false.
  bool deleteHitsWithIds(const std::vector<platform::ManagedObjectIDPtr>& ids, platform::ErrorPtr* error = nullptr);
  /// Deletes every hit of both stores; not saved.
  bool deleteAllHits(platform::ErrorPtr* error = nullptr);
  /// Deletes the oldest hits beyond maxHitCount(); not saved.
  bool deleteExcessHits(platform::ErrorPtr* error = nullptr);

  uint64_t maxHitCount() const { return maxHitCount_.load(); }
  /// 0: no limit.
  void setMaxHitCount(uint64_t count) { maxHitCount_.store(count); }

  // The persistent properties, cached. A getter first waits for the steps
  // queued before it (the set-up among them); a setter changes the cache at
  // once and writes the legacy store on the analytics thread, waiting.
  std::optional<std::string> clientId() override;
  void setClientId(std::string clientId) override;
  std::optional<std::string> hashedIdfa() override;
  void setHashedIdfa(std::optional<std::string> hashedIdfa) override;
  int64_t idfaChangeCount() override;
  void setIdfaChangeCount(int64_t count) override;
  int64_t lastChangeTimeStamp() override;
  void setLastChangeTimeStamp(int64_t secondsSince1970) override;

  /// "ClientId" as the legacy store holds it.
  std::optional<std::string> fetchClientId();
  /// Finds or creates the property row and sets its number or its text
  /// (nothing clears it), then saves the legacy store.
  bool setProperty(std::string_view name, int64_t numberValue, platform::ErrorPtr* error = nullptr);
  bool setProperty(std::string_view name, std::optional<std::string> stringValue, platform::ErrorPtr* error = nullptr);

  /// The save of the lifecycle notifications.
  void onExit();

  struct Passkey;
  explicit ANLDataStore(const Passkey&);

 private:
  using Step = std::function<void(platform::ErrorPtr*)>;
  // Runs the step on the analytics thread (at once when called there),
  // waiting; reports its error, or the missing set-up, or an exception it
  // threw. True when the step ran to its end.
  bool perform(const Step& step, platform::ErrorPtr* error);
  // Waits for the steps queued so far (no set-up needed).
  void waitForPendingSteps();

  // Everything below runs on the analytics thread.
  platform::PersistentStoreCoordinatorPtr coordinatorWithModel(platform::ManagedObjectModelPtr model,
                                                               const std::string& path);
  platform::ManagedObjectContextPtr contextWithModel(platform::ManagedObjectModelPtr model, const std::string& path);
  int64_t contextHitCount(const platform::ManagedObjectContextPtr& context, platform::ErrorPtr* error);
  bool contextRemoveStaleHits(const platform::ManagedObjectContextPtr& context, platform::ErrorPtr* error);
  // The hits, and into `fetched` (when given) their objects.
  std::optional<std::vector<platform::Dictionary>> fetchHits(
      size_t limit, platform::ErrorPtr* error, std::vector<platform::ManagedObjectPtr>* fetched = nullptr);
  std::optional<platform::Dictionary> oldHitDescription(const platform::ManagedObject& hit, platform::ErrorPtr* error);
  bool saveContexts(platform::ErrorPtr* error);
  int64_t totalHitCount(platform::ErrorPtr* error);
  bool removeExcessHits(platform::ErrorPtr* error);
  platform::ManagedObjectPtr propertyRow(std::string_view name);
  platform::Value propertyValue(std::string_view name, std::string_view column);
  bool writeProperty(std::string_view name, std::string_view column, const platform::Value& value,
                     platform::ErrorPtr* error);
  bool usingLegacyStore() const { return currentContext_ && currentContext_ == oldContext_; }

  static platform::FetchRequest requestEntityName(std::string_view entityName);
  static platform::FetchRequest requestHitsWithLimit(size_t limit);
  static platform::FetchRequest requestPropertyWithName(std::string_view name);

  std::atomic<uint64_t> maxHitCount_{kDefaultMaxHitCount};

  // The cached properties and the last failed addHit(), read and written
  // under the lock from any thread.
  mutable std::mutex cacheMutex_;
  std::optional<std::string> clientId_;
  std::optional<std::string> hashedIdfa_;
  int64_t idfaChangeCount_ = 0;
  int64_t lastChangeTimeStamp_ = 0;
  // The error of an addHit() that failed since the last save.
  platform::ErrorPtr failedAdd_;

  // Analytics thread only.
  bool setUp_ = false;
  platform::ManagedObjectContextPtr context_;
  platform::ManagedObjectContextPtr oldContext_;
  platform::ManagedObjectContextPtr currentContext_;
  std::vector<std::string> hitAttributes_;
  uint64_t addedSinceSave_ = 0;  // hits inserted into context_ and not saved yet, at most
  // The objects of the last fetchHitsWithLimit() (with a limit), held until
  // hits are deleted, so that the context still knows them then.
  std::vector<platform::ManagedObjectPtr> lastFetched_;

  platform::ObserverToken resignActiveToken_;
  platform::ObserverToken terminateToken_;
};
