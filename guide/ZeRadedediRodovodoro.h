#pragma once
// The offline store: the guide objects the user saves for use without a
// network. Each saved object is a row "CoreObject" of the SQLite store
// "YS_1_2.sqlite" in Documents (model "YsDataModel", migrated automatically),
// its trip trail is JSON text in the same row, and its page is one
// self-contained file, Documents/<object id>, with every resource it uses
// embedded as a data URI.
//
//   auto store = ZeRadedediRodovodoro::create();   // once, at start-up
//   store->downloadObject(object);                  // object->downloaded(): -1, then 1 or 0
//   for (auto& saved : store->allObjects()) ...     // titles Z to A, downloaded 1
//   store->trailForObjectId(id);                    // once its trail has arrived
//
// An object id names a file under Documents, so ids that are empty, hold
// "/" or NUL, are "." or "..", or name the store's own files are refused:
// such an object is not saved and no file is written for it. Saving an
// object that is stored already updates its row.
//
// A page is downloaded to a staging file under tmp and moved over the saved
// page only when its final answer is 2xx; a failed or refused download keeps
// the page saved before (the object's `downloaded` goes back to 1 when there
// is one, else to 0). Downloads are told apart by their request, so
// redirects and objects sharing a page URL each get their own answer.
// Trails are fetched one at a time in the order asked, every one of a burst.
//
// A store file that is damaged (not a database, cut short, partly
// overwritten, or empty) is never changed or deleted: it is moved aside, with
// its journal files, as "YS_1_2.sqlite-damaged-<UTC time>" (plus "-journal",
// "-wal", "-shm"), and a new, empty store is started in its place, so saving
// works again. A file that cannot be opened for another reason (locked,
// read-only) stays where it is and the store has no file: the lists give
// nothing and saves fail. Either way storeProblem() says what happened, for
// the user to be told.
//
// Main thread only: the context, the page requests' answers and the trail
// client all live there.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "guide/ORXCoreObject.h"
#include "guide/ORXTrailDatahandler.h"
#include "guide/TrailData.h"
#include "http/NRCacheDelegate.h"
#include "http/NRHTTPRequest.h"
#include "http/NRHTTPRequestDelegate.h"
#include "platform/runtime/Clock.h"
#include "platform/store/ManagedObject.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/ManagedObjectModel.h"
#include "platform/store/PersistentStoreCoordinator.h"

class ZeRadedediRodovodoro final : public NRHTTPRequestDelegate,
                                   public ORXTrailDatahandlerDelegate,
                                   public std::enable_shared_from_this<ZeRadedediRodovodoro> {
 public:
  static constexpr std::string_view kModelName = "YsDataModel";
  static constexpr std::string_view kStoreFileName = "YS_1_2.sqlite";
  static constexpr std::string_view kEntityName = "CoreObject";
  /// The row attribute holding the trail's positions as JSON text.
  static constexpr std::string_view kTrailKey = "trail";

  struct Options {
    /// The pages' download cache (retained); nil: NRDownloadCache::sharedCache().
    std::shared_ptr<NRCacheDelegate> downloadCache = nullptr;
    /// The trail client's clock, and the time a damaged store file is named
    /// with (nil: the real clock).
    platform::ClockPtr clock = nullptr;
  };

  /// The store file could not be opened as it was.
  struct StoreProblem {
    /// What is wrong with the file, for the user to be told.
    enum class Cause {
      /// Damaged: kept aside (keptAsPath), or left where it is when it could not be moved.
      Damaged,
      /// Something that is not a file (a folder) stands where the store file goes.
      NotAFile,
      /// The file, or the folder it is in, may not be read or written.
      NotWritable,
      /// Another program holds the file locked.
      InUse,
      /// Written by a version of the guide whose objects this one cannot read.
      OtherVersion,
      /// Anything else (the error says what).
      Other,
    };
    /// Why it could not be opened.
    platform::ErrorPtr error;
    /// Where the damaged file was moved; empty when it stays where it was
    /// (it is not damaged, or it could not be moved).
    std::string keptAsPath;
    Cause cause = Cause::Other;
  };
  static constexpr std::string_view kDamagedSuffix = "-damaged-";

  /// Loads the model, opens the store (a damaged file is moved aside and a
  /// new store started; a store that cannot be opened is logged, the lists
  /// then give nothing and saves fail), makes the context and the trail
  /// client.
  [[nodiscard]] static std::shared_ptr<ZeRadedediRodovodoro> create(Options options);
  [[nodiscard]] static std::shared_ptr<ZeRadedediRodovodoro> create() { return create(Options{}); }
  /// Running page requests and trail requests report nothing after this.
  ~ZeRadedediRodovodoro() override;
  ZeRadedediRodovodoro(const ZeRadedediRodovodoro&) = delete;
  ZeRadedediRodovodoro& operator=(const ZeRadedediRodovodoro&) = delete;

  /// The model "YsDataModel": the entity "CoreObject" with the object's ten
  /// values, its page path `url` and its `trail`.
  static platform::ManagedObjectModelPtr dataModel();
  /// Whether the id can name a page file under Documents (see above).
  static bool isValidObjectId(std::string_view objectId);

  const platform::ManagedObjectModelPtr& managedObjectModel() const { return managedObjectModel_; }
  const platform::ManagedObjectContextPtr& managedObjectContext() const { return managedObjectContext_; }
  const platform::PersistentStoreCoordinatorPtr& persistentStoreCoordinator() const {
    return persistentStoreCoordinator_;
  }
  const std::shared_ptr<ORXTrailDatahandler>& trailDataHandler() const { return trailDataHandler_; }
  /// What was wrong with the store file at start; nothing when it opened as it was.
  const std::optional<StoreProblem>& storeProblem() const { return storeProblem_; }
  /// Whether a store is open, so that objects can be saved.
  bool canSave() const { return persistentStoreCoordinator_->hasPersistentStore(); }

  /// How a refresh of saved pages ended: the pages asked for, and how many
  /// of them could not be fetched (their saved pages stay as they were).
  struct RefreshResult {
    size_t pages = 0;
    size_t failed = 0;
  };
  using RefreshHandler = std::function<void(const RefreshResult&)>;
  struct RefreshBatch;

  /// A page request that runs, and the object whose page it fetches.
  struct ActiveDownload {
    std::shared_ptr<NRHTTPRequest> request;
    std::shared_ptr<ORXCoreObject> object;
    std::string objectId;
    std::string stagingPath;
    /// The refresh it is part of, if any.
    std::shared_ptr<RefreshBatch> batch = nullptr;
  };
  /// The running page requests, by request.
  const std::unordered_map<const NRHTTPRequest*, ActiveDownload>& activeDownloads() const { return activeDownloads_; }
  /// Trail requests waiting for the running one to end, oldest first.
  const std::deque<std::string>& pendingTrails() const { return pendingTrails_; }

  /// Saves the context; on failure logs "%@" with the error and answers false.
  bool save();
  /// Every stored object, titles in descending order, each with `downloaded` 1.
  std::vector<std::shared_ptr<ORXCoreObject>> allObjects();
  /// The stored objects that match the predicate format ("category == 1"),
  /// ordered and made as allObjects; nothing for a format that does not parse.
  std::vector<std::shared_ptr<ORXCoreObject>> objectsWithPredicate(std::string_view format);
  /// The stored row with exactly this id (the first, should an old store hold
  /// several); nothing when there is none.
  platform::ManagedObjectPtr objectWithId(std::string_view objectId);
  bool containsObjectWithId(std::string_view objectId);

  /// Stores the object (a new row, or its stored row updated) and saves,
  /// then fetches its page and asks for its trail. False, with nothing
  /// stored or fetched, for an object without a valid id or when the row
  /// cannot be written.
  bool downloadObject(const std::shared_ptr<ORXCoreObject>& object);
  /// Fetches the page and the trail of each object again, in order (objects
  /// without a valid id are skipped). `done`, when given, is called on the
  /// main thread once every page of them has come or failed (at once when
  /// there is none); a page whose entry was deleted meanwhile does not count
  /// as failed. Trails are not waited for.
  void refreshObjects(const std::vector<std::shared_ptr<ORXCoreObject>>& objects, RefreshHandler done = nullptr);
  /// The path of the object's page file: the home, "Documents", the id;
  /// nothing for an id that is not valid.
  std::optional<std::string> localUrlForId(std::string_view objectId) const;
  /// Deletes the object's rows and its page file, then sets its
  /// `downloaded` to 0. False when the deletion could not be saved: then
  /// nothing is deleted and the object is as it was.
  [[nodiscard]] bool deleteObject(const std::shared_ptr<ORXCoreObject>& object);
  /// Deletes every row with the id (none for an empty id), then saves; once
  /// the rows are deleted and saved, their page file is removed too. A page
  /// that was on the way for them is not kept. False, with the rows and the
  /// page left as they were, when the save fails (a full disk, a store that
  /// could not be opened).
  [[nodiscard]] bool deleteObjectWithId(std::string_view objectId);
  /// The stored trail of the object, labelled with its id; nothing until
  /// one has been stored.
  std::shared_ptr<TrailData> trailForObjectId(std::string_view objectId);
  /// A new unsaved row with `url` "/1234/app/" and nothing else set.
  platform::ManagedObjectPtr mockCoreObject();

  // Page requests (main thread).
  void didFinishDownload(NRHTTPRequest& request);
  void didFailDownload(NRHTTPRequest& request);

  // ORXTrailDatahandlerDelegate
  void trailHandlerReceivedTrail(ORXTrailDatahandler& handler, const std::shared_ptr<TrailData>& trail) override;
  void trailHandlerConnectionError(ORXTrailDatahandler& handler, const platform::ErrorPtr& error) override;
  void trailHandlerParserError(ORXTrailDatahandler& handler, const std::string& error) override;
  void trailHandlerCanceled(ORXTrailDatahandler& handler) override;

 private:
  struct Private {};

 public:
  ZeRadedediRodovodoro(Private, Options options);

 private:
  void openStore(const platform::ClockPtr& clock);
  std::vector<platform::ManagedObjectPtr> rowsWithId(std::string_view objectId);
  std::vector<std::shared_ptr<ORXCoreObject>> fetchObjects(const platform::PredicatePtr& predicate);
  void fetchWebsiteForObject(const std::shared_ptr<ORXCoreObject>& object,
                             std::shared_ptr<RefreshBatch> batch = nullptr);
  void endDownload(NRHTTPRequest& request, bool finished);
  void fetchTrail(const std::string& objectId);
  void fetchNextTrail();

  std::shared_ptr<NRCacheDelegate> downloadCache_;
  platform::ManagedObjectModelPtr managedObjectModel_;
  platform::PersistentStoreCoordinatorPtr persistentStoreCoordinator_;
  platform::ManagedObjectContextPtr managedObjectContext_;
  std::shared_ptr<ORXTrailDatahandler> trailDataHandler_;
  std::unordered_map<const NRHTTPRequest*, ActiveDownload> activeDownloads_;
  std::deque<std::string> pendingTrails_;
  std::optional<StoreProblem> storeProblem_;
};
