/*
 * Keeps queued analytics hits and a few persistent properties in two object stores, a current and
 * a legacy one. Work on the contexts runs on the analytics thread, mostly through perform, which
 * waits for a step and collects its error; setUpCoreData has to open the stores there first. New
 * hits go to the current store, while currentContext_ is the store hits are read from: the legacy
 * one until it is empty, then the current one. Hits added or deleted are written by save. Property
 * values are also cached in fields guarded by cacheMutex_, for callers on other threads.
 */
#include "analytics/ANLDataStore.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "analytics/ANL.h"
#include "analytics/ANLCoreDataUtil.h"
#include "analytics/ANLHitUtil.h"
#include "analytics/ANLLogger.h"
#include "analytics/ANLUtil.h"
#include "platform/core/ErrorCodes.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/KeyedArchive.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/PersistentStoreCoordinator.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreError.h"
#include "platform/text/URL.h"
#include "platform/ui/Application.h"

using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

namespace {

constexpr std::string_view kHitEntity = "ANLHit";
constexpr std::string_view kPropertyEntity = "ANLProperty";
// These strings are the "name" values of rows in the legacy store; if one changed, the value saved
// by an earlier run would no longer be found.
constexpr std::string_view kClientIdProperty = "ClientId";
constexpr std::string_view kIdfaProperty = "idfa";
constexpr std::string_view kChangeCountProperty = "numChanges";
constexpr std::string_view kChangeTimeProperty = "changeTS";

// A file that can never be opened as this store: delete it and start anew.
// Anything else (no permission, a full disk, a lock) may pass, so the file
// and the hits in it are kept.
bool isUnusableStore(const ErrorPtr& error) {
  return error && error->domain() == platform::kCocoaErrorDomain &&
         (error->code() == platform::kStoreFileCorruptError ||
          error->code() == platform::kStoreIncompatibleVersionHashError);
}

// Removes the store file and what SQLite keeps beside it: a journal left
// over from the old file must not be played into the new one.
void removeStoreFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) platform::FileManager::removeItem(path + suffix);
}

ErrorPtr notSetUpError() {
  return platform::Error::make(std::string(platform::kCocoaErrorDomain), platform::kStoreOperationError,
                               "The hit store is not set up");
}

ErrorPtr threadEndedError() {
  return platform::Error::make(std::string(platform::kCocoaErrorDomain), platform::kStoreOperationError,
                               "The analytics thread has ended");
}

}  // namespace

// Defined in this source file, so code elsewhere cannot create one: std::make_shared can reach the
// constructor, but other callers have to go through dataStore.
struct ANLDataStore::Passkey {};

ANLDataStore::ANLDataStore(const Passkey&) {}

ANLDataStore::~ANLDataStore() = default;

std::shared_ptr<ANLDataStore> ANLDataStore::dataStore() {
  auto store = std::make_shared<ANLDataStore>(Passkey{});
  // The observers hold a weak pointer, so their registration does not keep the store alive. The
  // queued set-up holds a strong one, so the store lasts at least until that has run.
  std::weak_ptr<ANLDataStore> weak = store;
  auto onExit = [weak](const platform::Notification&) {
    if (auto self = weak.lock()) self->onExit();
  };
  auto& center = platform::NotificationCenter::defaultCenter();
  store->resignActiveToken_ =
      center.addObserver(std::string(platform::kApplicationWillResignActiveNotification), {}, onExit);
  store->terminateToken_ = center.addObserver(std::string(platform::kApplicationWillTerminateNotification), {}, onExit);
  thread()->perform([store] { store->setUpCoreData(); });
  return store;
}

std::optional<std::string> ANLDataStore::databaseFullPath(std::string_view fileName) {
  std::string library = platform::Sandbox::libraryDirectory();
  if (library.empty()) return std::nullopt;
  if (!library.ends_with('/')) library += '/';
  return library + std::string(fileName);
}

std::optional<std::string> ANLDataStore::databaseFullURL(std::string_view fileName) {
  auto path = databaseFullPath(fileName);
  if (!path) return std::nullopt;
  return platform::URL::fileURL(*path).absoluteString();
}

const platform::ThreadPtr& ANLDataStore::thread() { return ANL::thread(); }

// --- Running on the analytics thread -------------------------------------------

bool ANLDataStore::perform(const Step& step, ErrorPtr* error) {
  // The body may capture locals by reference because the call waits for it. The result is true
  // only if the step returned without an exception and left no error. A caller's error pointer is
  // overwritten, with null on success; without one, the error is logged. Set-up and save also come
  // here from the analytics thread itself, so a waiting perform has to run in place there.
  bool ran = false;
  ErrorPtr stepError;
  auto body = [&] {
    if (!currentContext_) {
      stepError = notSetUpError();
      return;
    }
    try {
      step(&stepError);
      ran = true;
    } catch (...) {
      platform::DictionaryBuilder info;
      info.set("exception", Value(ANLUtil::descriptionFromException(std::current_exception()).value_or("")));
      stepError = platform::Error::make(std::string(platform::kSQLiteErrorDomain), -1, info.build());
    }
  };
  if (!thread()->perform(body, /*wait=*/true)) stepError = threadEndedError();
  if (error)
    *error = stepError;
  else if (stepError)
    ANLLogError("Datastore error: %@", stepError);
  return ran && !stepError;
}

// An empty step that waits its turn: once it has run, the steps queued before it, set-up above
// all, are done. Callers must not hold cacheMutex_ here, since set-up takes it on the analytics
// thread and the two would block each other.
void ANLDataStore::waitForPendingSteps() {
  thread()->perform([] {}, /*wait=*/true);
}

// --- Set-up ------------------------------------------------------------------

platform::PersistentStoreCoordinatorPtr ANLDataStore::coordinatorWithModel(platform::ManagedObjectModelPtr model,
                                                                           const std::string& path) {
  // At most one retry, and only after an error that condemns the file. The coordinator is returned
  // even when no store could be added, so a non-null result does not prove that the file is open.
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(std::move(model));
  const std::string url = platform::URL::fileURL(path).absoluteString();
  // Every hit queued and every hit sent is a save: they go to the store's
  // log without a flush each. A saved hit outlives the process, killed or
  // not; only a crash of the device may lose the last ones (or send them again).
  const Dictionary options{{std::string(platform::PersistentStoreCoordinator::kWriteAheadLogOption), Value(true)}};
  ErrorPtr error;
  if (coordinator->addPersistentStore(path, options, &error)) return coordinator;
  if (isUnusableStore(error)) {
    removeStoreFiles(path);
    ANLLogWarning("Corrupted database with URL %@: %@", url, error);
    error = nullptr;
    if (coordinator->addPersistentStore(path, options, &error)) return coordinator;
  }
  ANLLogError("Error creating database with URL %@: %@", url, error);
  return coordinator;
}

platform::ManagedObjectContextPtr ANLDataStore::contextWithModel(platform::ManagedObjectModelPtr model,
                                                                 const std::string& path) {
  if (!model) return nullptr;
  auto coordinator = coordinatorWithModel(std::move(model), path);
  if (!coordinator) return nullptr;
  // Saves write the context's state over the file's (in-memory changes win).
  return platform::ManagedObjectContext::create(std::move(coordinator));
}

// Opens both stores, chooses the one to read hits from and fills the property cache. On another
// thread it sends itself to the analytics thread and waits; after a success, further calls return
// at once. If a context is missing, currentContext_ is cleared and perform answers with the
// not-set-up error.
bool ANLDataStore::setUpCoreData() {
  if (!thread()->isCurrent()) {
    bool result = false;
    if (!thread()->perform([&] { result = setUpCoreData(); }, /*wait=*/true)) return false;
    return result;
  }
  if (setUp_) return true;
  auto oldPath = databaseFullPath(kLegacyDatabaseName);
  auto path = databaseFullPath(kDatabaseName);
  if (oldPath && path) {
    auto model = ANLCoreDataUtil::model();
    if (model) {
      for (const auto& a : model->entity(kHitEntity)->attributes) hitAttributes_.push_back(a.name);
    }
    oldContext_ = contextWithModel(ANLCoreDataUtil::oldModel(), *oldPath);
    context_ = contextWithModel(std::move(model), *path);
    // Needed before the rest of set-up: fetchClientId, setClientId and the save after removing
    // stale hits go through perform, which refuses to run a step without a current context.
    currentContext_ = context_;
  }
  if (!context_ || !oldContext_) {
    currentContext_ = nullptr;
    ANLLogError("Can not setup Core Data stack");
    return false;
  }

  ErrorPtr error;
  // If the count fails, reading stays with the current store; only a legacy store that holds hits
  // is read first. Removing its stale hits may empty it, and the save inside that call then turns
  // reading back to the current store.
  int64_t legacyHits = contextHitCount(oldContext_, &error);
  if (legacyHits < 0) {
    ANLLogError("Datastore error: %@", error);
  } else if (legacyHits > 0) {
    currentContext_ = oldContext_;
    contextRemoveStaleHits(oldContext_, nullptr);
  }

  std::optional<std::string> clientId = fetchClientId();
  Value idfa = propertyValue(kIdfaProperty, "string");
  Value changes = propertyValue(kChangeCountProperty, "number");
  Value changeTime = propertyValue(kChangeTimeProperty, "number");
  {
    std::lock_guard lock(cacheMutex_);
    clientId_ = clientId;
    hashedIdfa_ = idfa.isString() ? std::optional<std::string>(idfa.stringView()) : std::nullopt;
    idfaChangeCount_ = changes.isNumber() ? changes.asNumber()->int64Value() : 0;
    lastChangeTimeStamp_ = changeTime.isNumber() ? changeTime.asNumber()->int64Value() : 0;
  }
  if (!clientId) setClientId(ANLHitUtil::generateClientId());
  setUp_ = true;
  return true;
}

// --- Fetch requests ----------------------------------------------------------

platform::FetchRequest ANLDataStore::requestEntityName(std::string_view entityName) {
  return platform::FetchRequest{.entityName = std::string(entityName)};
}

// Oldest first, which is also what makes removeExcessHits give up the oldest hits. Pending changes
// are included so that hits not yet saved can be fetched.
platform::FetchRequest ANLDataStore::requestHitsWithLimit(size_t limit) {
  platform::FetchRequest request = requestEntityName(kHitEntity);
  request.sortDescriptors = {{"timestamp", true}};
  request.fetchLimit = limit;
  request.includesPendingChanges = true;
  return request;
}

platform::FetchRequest ANLDataStore::requestPropertyWithName(std::string_view name) {
  platform::FetchRequest request = requestEntityName(kPropertyEntity);
  request.predicate = platform::Predicate::predicateWithFormat("%K == %@", {Value("name"), Value(std::string(name))});
  request.fetchLimit = 1;
  return request;
}

// --- Hits --------------------------------------------------------------------

int64_t ANLDataStore::contextHitCount(const platform::ManagedObjectContextPtr& context, ErrorPtr* error) {
  auto count = context->countForFetchRequest(requestEntityName(kHitEntity), error);
  return count ? static_cast<int64_t>(*count) : -1;
}

// Works on the context directly, so it belongs on the analytics thread. The save at the end covers
// both contexts with everything pending in them, not just the stale hits of this one.
bool ANLDataStore::contextRemoveStaleHits(const platform::ManagedObjectContextPtr& context, ErrorPtr* error) {
  platform::FetchRequest request = requestEntityName(kHitEntity);
  const platform::Date cutoff = platform::Date::now().addingSeconds(-kStaleHitAge);
  request.predicate = platform::Predicate::predicateWithFormat("%K <= %@", {Value("timestamp"), Value(cutoff)});
  request.includesPropertyValues = false;
  ErrorPtr fetchError;
  auto stale = context->executeFetchRequest(request, &fetchError);
  if (!stale) {
    if (error)
      *error = fetchError;
    else
      ANLLogError("Datastore error: %@", fetchError);
    return false;
  }
  for (const auto& hit : *stale) context->deleteObject(hit);
  return save(error);
}

// Inserts into context_ even while hits are read from the legacy store, so that store gains no new
// ones. A missing timestamp becomes the present time, since sorting and the stale check go by it.
// The method returns nothing, so a failure is kept in failedAdd_ for save to report.
void ANLDataStore::addHit(const Dictionary& hit) {
  ErrorPtr error;
  bool added = perform(
      [&](ErrorPtr* e) {
        platform::DictionaryBuilder values(hit);
        if (!values.find("timestamp")) values.set("timestamp", Value(platform::Date::now()));
        auto object = context_->insertNewObject(kHitEntity, e);
        if (!object) return;
        for (const auto& [key, value] : values.build()) {
          if (!object->setValue(value, key, e)) {
            // A hit that cannot be kept as given is not kept at all.
            context_->deleteObject(object);
            return;
          }
        }
        ++addedSinceSave_;
      },
      &error);
  if (added) return;
  ANLLogError("Datastore error: %@", error);
  // The next save answers with this error: a hit that was not kept is never reported saved.
  std::lock_guard lock(cacheMutex_);
  failedAdd_ = error;
}
// Legacy hits count only while that store is being read: 40 current and 15 legacy hits give 55. If
// either count fails the result is -1, not a partial sum, so callers check the sign before they
// compare.
int64_t ANLDataStore::totalHitCount(ErrorPtr* error) {
  int64_t count = contextHitCount(context_, error);
  if (count < 0 || !usingLegacyStore()) return count;
  int64_t legacy = contextHitCount(oldContext_, error);
  return legacy < 0 ? -1 : count + legacy;
}

int64_t ANLDataStore::hitCount(ErrorPtr* error) {
  int64_t count = -1;
  perform([&](ErrorPtr* e) { count = totalHitCount(e); }, error);
  return count;
}

// Brings a legacy hit into the shape of a current one. Archived parameter names get an ampersand
// in front, so t becomes &t, while useSecure and anlVersion are set without it. useSecure is added
// only for a URL starting with http:, which https: does not match.
std::optional<Dictionary> ANLDataStore::oldHitDescription(const platform::ManagedObject& hit, ErrorPtr* error) {
  const Value archived = hit.valueForKey("parametersData");
  const platform::Data* bytes = archived.asData();
  if (!bytes) {
    if (error)
      *error = platform::Error::make(std::string(platform::kCocoaErrorDomain),
                                     platform::KeyedArchive::kReadCorruptError, "The hit has no parameters");
    return std::nullopt;
  }
  Value unarchived = platform::KeyedArchive::unarchive(*bytes, error);
  const Dictionary* parameters = unarchived.asDictionary();
  if (!parameters) {
    if (error && !*error)
      *error =
          platform::Error::make(std::string(platform::kCocoaErrorDomain), platform::KeyedArchive::kReadCorruptError,
                                "The hit's parameters are not a dictionary");
    return std::nullopt;
  }
  const Value dispatchUrl = hit.valueForKey("dispatchUrl");
  platform::DictionaryBuilder converted;
  converted.reserve(parameters->size() + 2);
  for (const auto& [key, value] : *parameters) converted.set("&" + key, value);
  if (dispatchUrl.isString() && dispatchUrl.stringView().starts_with("http:")) converted.set("useSecure", Value("0"));
  converted.set("anlVersion", hit.valueForKey("anlVersion"));

  platform::DictionaryBuilder description;
  description.set("timestamp", hit.valueForKey("timestamp"));
  description.set("dispatchUrl", dispatchUrl);
  description.set("objectID", Value(hit.objectID()));
  description.set("parametersData", archived);
  description.set("parameters", Value(converted.build()));
  return description.build();
}

// Runs on the analytics thread. A legacy hit that cannot be decoded is deleted from its context;
// if it stayed, it would come back in later fetches and keep the legacy store from ever counting
// as empty.
std::optional<std::vector<Dictionary>> ANLDataStore::fetchHits(size_t limit, ErrorPtr* error,
                                                               std::vector<platform::ManagedObjectPtr>* fetched) {
  auto objects = currentContext_->executeFetchRequest(requestHitsWithLimit(limit), error);
  if (!objects) return std::nullopt;
  if (fetched) *fetched = *objects;
  std::vector<Dictionary> hits;
  hits.reserve(objects->size());
  if (!usingLegacyStore()) {
    for (const auto& object : *objects) {
      platform::DictionaryBuilder hit;
      for (const auto& name : hitAttributes_) hit.set(name, object->valueForKey(name));
      hit.set("objectID", Value(object->objectID()));
      hits.push_back(hit.build());
    }
    return hits;
  }
  bool dropped = false;
  for (const auto& object : *objects) {
    ErrorPtr decodeError;
    if (auto hit = oldHitDescription(*object, &decodeError)) {
      hits.push_back(std::move(*hit));
    } else {
      ANLLogError("Dropped a stored hit that cannot be read: %@", decodeError);
      oldContext_->deleteObject(object);
      dropped = true;
    }
  }
  // When only unreadable hits were left, reading goes on with the current store.
  if (hits.empty() && dropped && contextHitCount(oldContext_, nullptr) == 0) {
    currentContext_ = context_;
    return fetchHits(limit, error, fetched);
  }
  return hits;
}

std::optional<std::vector<Dictionary>> ANLDataStore::fetchHitsWithLimit(size_t limit, ErrorPtr* error) {
  std::optional<std::vector<Dictionary>> hits;
  perform(
      [&](ErrorPtr* e) {
        // The hits just handed out are usually deleted next: kept in the
        // context, they are deleted without reading them again.
        lastFetched_.clear();
        hits = fetchHits(limit, e, limit > 0 ? &lastFetched_ : nullptr);
      },
      error);
  return hits;
}

// False means that at least one id failed, not that nothing was deleted. The hits are deleted in
// the context being read, and save writes the change to the file.
bool ANLDataStore::deleteHitsWithIds(const std::vector<platform::ManagedObjectIDPtr>& ids, ErrorPtr* error) {
  // Every id is tried; the last failed lookup is the one reported.
  return perform(
      [&](ErrorPtr* e) {
        for (const auto& id : ids) {
          ErrorPtr lookupError;
          auto object = id ? currentContext_->existingObjectWithID(*id, &lookupError) : nullptr;
          if (object) {
            currentContext_->deleteObject(object);
          } else {
            *e = lookupError ? lookupError
                             : platform::Error::make(std::string(platform::kCocoaErrorDomain),
                                                     platform::kObjectReferentialIntegrityError, "No hit id given");
          }
        }
        lastFetched_.clear();
      },
      error);
}

// Empties both stores, whichever is being read. If the legacy store fails, the current one is not
// touched and the legacy error is reported.
bool ANLDataStore::deleteAllHits(ErrorPtr* error) {
  return perform(
      [&](ErrorPtr* e) {
        lastFetched_.clear();
        if (oldContext_->deleteAllObjects(kHitEntity, e)) (void)context_->deleteAllObjects(kHitEntity, e);
      },
      error);
}

// Deletes the oldest hits above the limit but does not save; a limit of 0 switches the check off.
// With a limit of 1000, 900 stored and 20 added hits pass the quick check, while an exact count of
// 1005 makes it fetch and delete 5. While the legacy store is read, the hits to delete come from
// there.
bool ANLDataStore::removeExcessHits(ErrorPtr* error) {
  const uint64_t max = maxHitCount();
  if (max == 0) return true;
  // The stored hits and the hits added since the last save bound the count
  // from above: while they stay within the limit, the exact count (which
  // weighs every unsaved change) is not needed.
  platform::FetchRequest stored = requestEntityName(kHitEntity);
  stored.includesPendingChanges = false;
  auto current = context_->countForFetchRequest(stored);
  auto legacy = usingLegacyStore() ? oldContext_->countForFetchRequest(stored) : std::optional<uint64_t>(0);
  if (current && legacy && *current + *legacy + addedSinceSave_ <= max) return true;

  int64_t count = totalHitCount(error);
  // Without a count nothing is deleted: the error says why.
  if (count < 0) return false;
  if (static_cast<uint64_t>(count) <= max) return true;
  ANLLogVerbose("Deleting excess hits.");
  auto hits = fetchHits(static_cast<size_t>(static_cast<uint64_t>(count) - max), error);
  if (!hits) return false;
  bool ok = true;
  for (const auto& hit : *hits) {
    auto id = hit["objectID"].as<platform::ManagedObjectID>();
    auto object = id ? currentContext_->existingObjectWithID(*id, error) : nullptr;
    if (object)
      currentContext_->deleteObject(object);
    else
      ok = false;
  }
  return ok;
}

bool ANLDataStore::deleteExcessHits(ErrorPtr* error) {
  bool ok = false;
  perform([&](ErrorPtr* e) { ok = removeExcessHits(e); }, error);
  return ok;
}

// Needs the analytics thread and a non-null error, which save provides through perform. Excess
// hits are deleted before the contexts are saved, so their removal goes out in the same save. The
// legacy context is saved even if the current one failed, and its error then replaces the earlier
// one.
bool ANLDataStore::saveContexts(ErrorPtr* error) {
  bool ok = true;
  if (context_->hasChanges() || oldContext_->hasChanges()) {
    ok = removeExcessHits(error);
    ErrorPtr saveError;
    if (context_->save(&saveError)) {
      addedSinceSave_ = 0;
    } else {
      ok = false;
      *error = saveError;
    }
    saveError = nullptr;
    if (!oldContext_->save(&saveError)) {
      ok = false;
      *error = saveError;
    }
  }
  if (usingLegacyStore()) {
    ErrorPtr countError;
    // With its last hit gone, the legacy store is no longer read for hits. Its context stays open,
    // because the properties live there.
    if (contextHitCount(oldContext_, &countError) == 0) currentContext_ = context_;
  }
  return ok;
}

// Takes the error left by addHit and clears it, so a failed hit makes one save return false and
// not the following ones. What can be written is still written, and an error of the save itself is
// reported in preference.
bool ANLDataStore::save(ErrorPtr* error) {
  bool ok = false;
  ErrorPtr saveError;
  perform([&](ErrorPtr* e) { ok = saveContexts(e); }, &saveError);
  ErrorPtr failedAdd;
  {
    std::lock_guard lock(cacheMutex_);
    failedAdd.swap(failedAdd_);
  }
  if (failedAdd) {
    ok = false;
    if (!saveError) saveError = failedAdd;
  }
  if (error)
    *error = saveError;
  else if (saveError)
    ANLLogError("Datastore error: %@", saveError);
  return ok && !saveError;
}

// save waits for the analytics thread, so the attempt to write is over before this handler
// returns.
void ANLDataStore::onExit() { save(nullptr); }

// --- Properties ----------------------------------------------------------------

platform::ManagedObjectPtr ANLDataStore::propertyRow(std::string_view name) {
  // Properties are kept in the legacy store even after its hits are gone, hence oldContext_ and
  // not currentContext_.
  auto rows = oldContext_->executeFetchRequest(requestPropertyWithName(name));
  return rows && !rows->empty() ? rows->front() : nullptr;
}

Value ANLDataStore::propertyValue(std::string_view name, std::string_view column) {
  auto row = propertyRow(name);
  return row ? row->valueForKey(column) : Value();
}

// Updates the row, or creates it on first use with the two attributes the old model requires. The
// save goes straight to oldContext_, so it also writes legacy hit deletions still pending there,
// without the limit check of saveContexts.
bool ANLDataStore::writeProperty(std::string_view name, std::string_view column, const Value& value, ErrorPtr* error) {
  auto row = propertyRow(name);
  if (!row) {
    row = oldContext_->insertNewObject(kPropertyEntity, error);
    if (!row) return false;
    if (!row->setValue(Value(std::string(name)), "name", error) ||
        !row->setValue(Value(std::string(kANLLibraryVersion)), "anlVersion", error))
      return false;
  }
  if (!row->setValue(value, column, error)) return false;
  return oldContext_->save(error);
}

std::optional<std::string> ANLDataStore::fetchClientId() {
  std::optional<std::string> clientId;
  perform(
      [&](ErrorPtr*) {
        Value v = propertyValue(kClientIdProperty, "string");
        if (v.isString()) clientId = std::string(v.stringView());
      },
      nullptr);
  return clientId;
}

bool ANLDataStore::setProperty(std::string_view name, int64_t numberValue, ErrorPtr* error) {
  bool ok = false;
  perform([&](ErrorPtr* e) { ok = writeProperty(name, "number", Value(static_cast<long long>(numberValue)), e); },
          error);
  return ok;
}

// No string is stored as a null value: the row stays, and set-up reads it back as an empty
// optional.
bool ANLDataStore::setProperty(std::string_view name, std::optional<std::string> stringValue, ErrorPtr* error) {
  bool ok = false;
  perform([&](ErrorPtr* e) { ok = writeProperty(name, "string", stringValue ? Value(*stringValue) : Value(), e); },
          error);
  return ok;
}

// A cached id is returned at once. Without one, set-up may still be queued and about to load or
// generate it, so the call waits and looks again; the result stays empty if set-up failed. The
// first lock is released before the wait.
std::optional<std::string> ANLDataStore::clientId() {
  {
    std::lock_guard lock(cacheMutex_);
    if (clientId_) return clientId_;
  }
  waitForPendingSteps();
  std::lock_guard lock(cacheMutex_);
  return clientId_;
}

// The lock is released before the write, which waits for the analytics thread, where set-up may
// need that lock. A failed write is only logged.
void ANLDataStore::setClientId(std::string clientId) {
  {
    std::lock_guard lock(cacheMutex_);
    clientId_ = clientId;
  }
  setProperty(kClientIdProperty, std::optional<std::string>(std::move(clientId)), nullptr);
}

// Waits on each call, unlike clientId: an empty field can mean that set-up has not run yet or that
// no value is stored, and the two look the same.
std::optional<std::string> ANLDataStore::hashedIdfa() {
  waitForPendingSteps();
  std::lock_guard lock(cacheMutex_);
  return hashedIdfa_;
}

void ANLDataStore::setHashedIdfa(std::optional<std::string> hashedIdfa) {
  {
    std::lock_guard lock(cacheMutex_);
    hashedIdfa_ = hashedIdfa;
  }
  setProperty(kIdfaProperty, std::move(hashedIdfa), nullptr);
}

// Waits for the same reason: 0 is also what set-up enters when no number is stored.
int64_t ANLDataStore::idfaChangeCount() {
  waitForPendingSteps();
  std::lock_guard lock(cacheMutex_);
  return idfaChangeCount_;
}

void ANLDataStore::setIdfaChangeCount(int64_t count) {
  {
    std::lock_guard lock(cacheMutex_);
    idfaChangeCount_ = count;
  }
  setProperty(kChangeCountProperty, count, nullptr);
}

int64_t ANLDataStore::lastChangeTimeStamp() {
  waitForPendingSteps();
  std::lock_guard lock(cacheMutex_);
  return lastChangeTimeStamp_;
}

// Stored as whole seconds in the "number" column, from which set-up reads it back as an int64_t.
void ANLDataStore::setLastChangeTimeStamp(int64_t secondsSince1970) {
  {
    std::lock_guard lock(cacheMutex_);
    lastChangeTimeStamp_ = secondsSince1970;
  }
  setProperty(kChangeTimeProperty, secondsSince1970, nullptr);
}
