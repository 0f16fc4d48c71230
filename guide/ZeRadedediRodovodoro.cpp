/*
 * Keeps guide objects for offline use: a row in the store, a page file in Documents named by the
 * object's id, and the trail as JSON text in the row. downloadObject saves the row first, then
 * starts the page download and queues the trail. Page downloads may overlap and are tracked in
 * activeDownloads_, while trails go one at a time from pendingTrails_ through a single handler.
 * Both look the row up again when they end, since it may have been deleted meanwhile. A store that
 * does not open is described in storeProblem_; a file is moved aside only when it is judged
 * damaged.
 */
#include "guide/ZeRadedediRodovodoro.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "guide/Constants.h"
#include "guide/internal/StoreFiles.h"
#include "http/NRDownloadCache.h"
#include "http/NRWebPageRequest/NRWebPageRequest.h"
#include "json/JsonParsing.h"
#include "json/JsonWriting.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/Thread.h"
#include "platform/store/FetchRequest.h"
#include "platform/store/Predicate.h"
#include "platform/store/StoreError.h"
#include "platform/system/UserDefaults.h"

using platform::AttributeType;
using platform::ManagedObjectPtr;
using platform::Value;

namespace {

// The row attributes an object is copied to and from, with their kinds.
constexpr struct {
  // The table feeds both dataModel() and the copying in downloadObject(), so an entry added here
  // changes the store's model as well as what is written.
  std::string_view name;
  AttributeType type;
} kObjectAttributes[] = {
    {"objectId", AttributeType::String},      {"title", AttributeType::String},
    {"subtitle", AttributeType::String},      {"metaData", AttributeType::String},
    {"type", AttributeType::String},          {"latitude", AttributeType::Double},
    {"longitude", AttributeType::Double},     {"category", AttributeType::Integer64},
    {"difficulty", AttributeType::Integer64}, {"length", AttributeType::Double},
    {"url", AttributeType::String},
};

// The result says nothing about the thread: with NDEBUG defined the assert is compiled out and the
// answer is still true.
bool assertMainThread() {
  assert(platform::Thread::isMainThread());
  return true;
}

std::string errorText(const platform::ErrorPtr& error) { return error ? error->description() : "(null)"; }

// An id as a log line can hold it: control bytes as \xNN.
std::string printableId(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : id) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // bytes; as unsigned they stay as they are, so UTF-8 text remains readable. A newline, 0x0A,
    // becomes \x0A: the high half gives 0 and the low half A.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xf];
    } else {
      text += c;
    }
  }
  return text;
}

// A staging file for one page download, in the home's tmp folder (on the
// same disk as Documents, so the finished page is moved into place whole).
std::string stagingPathForDownload() {
  // The process id keeps processes running at the same time apart and the counter keeps downloads
  // within one process apart, so two downloads of the same object do not write to one file. In
  // process 512 the first name ends in "-512-1".
  static std::atomic<uint64_t> counter{0};
  return platform::Sandbox::temporaryDirectory() + "/offline-page-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter);
}

// A store file of no bytes without a rollback journal beside it (the
// journal would bring its pages back). SQLite would drop a write-ahead log
// beside it: that log is kept with the file.
bool isEmptyStoreFile(const std::string& path) {
  // A missing file has no size and counts as 1 here, hence as not empty, so a first start goes on
  // to create the store in the ordinary way.
  return platform::FileManager::fileSize(path).value_or(1) == 0 &&
         !platform::FileManager::fileExists(path + std::string(guide_detail::kStoreSideSuffixes[0]));
}

// Moves the damaged store file and its journals to one free name with the
// time, all of them or none (a store file without its journal would be read
// without the pages it holds back; a journal left beside a new store would
// be applied to it); answers the file's new path, or nothing when it could
// not be moved.
std::optional<std::string> keepFileAside(const std::string& path, const platform::Date& date) {
  const auto seconds = static_cast<time_t>(date.secondsSince1970());
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  // The stamp takes 16 characters for a four-digit year, so it fits with its closing zero.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + std::string(ZeRadedediRodovodoro::kDamagedSuffix) + stamp;
  // A name is also taken when just a side file of that name exists; otherwise the moved store
  // could end up beside a journal that belongs to another one.
  auto taken = [](const std::string& candidate) {
    if (platform::FileManager::fileExists(candidate)) return true;
    return std::ranges::any_of(guide_detail::kStoreSideSuffixes, [&](std::string_view suffix) {
      return platform::FileManager::fileExists(candidate + std::string(suffix));
    });
  };
  std::string kept = base;
  // The plain name is tried first, then "-2", "-3" and so on, so files kept within the same second
  // do not replace each other.
  for (int n = 2; taken(kept); ++n) kept = base + "-" + std::to_string(n);
  platform::ErrorPtr error;
  const guide_detail::MoveFile move = [](const std::string& from, const std::string& to, platform::ErrorPtr* e) {
    return platform::FileManager::moveItem(from, to, e);
  };
  if (!guide_detail::moveStoreFiles(path, kept, move, &error)) {
    platform::log("The damaged offline store %@ could not be moved aside: %@", path, errorText(error));
    return std::nullopt;
  }
  (void)platform::FileManager::syncFolder(platform::Sandbox::documentsDirectory());
  return kept;
}

// What is wrong with the store file at `path` that could not be opened.
ZeRadedediRodovodoro::StoreProblem::Cause causeOf(const std::string& path, const platform::ErrorPtr& error) {
  using Cause = ZeRadedediRodovodoro::StoreProblem::Cause;
  // With an error code the status call reports a failure as a type instead of throwing.
  std::error_code ec;
  using Type = std::filesystem::file_type;
  const Type type = std::filesystem::status(path, ec).type();
  // A folder or other special file at the path is named as such whatever the error says. A missing
  // file, or one whose status cannot be read, is judged by the error below.
  if (type != Type::regular && type != Type::not_found && type != Type::none) return Cause::NotAFile;
  if (!error || error->domain() != platform::kCocoaErrorDomain) return Cause::Other;
  switch (error->code()) {
    // This is the one case that lets openStore() move the file away, so a code added here would
    // also have its files set aside.
    case platform::kStoreFileCorruptError: return Cause::Damaged;
    case platform::kFileReadNoPermissionError:
    case platform::kFileWriteNoPermissionError:
    case platform::kFileWriteVolumeReadOnlyError: return Cause::NotWritable;
    case platform::kStoreTimeoutError: return Cause::InUse;
    case platform::kStoreIncompatibleVersionHashError:
    case platform::kMigrationError:
    case platform::kMigrationMissingSourceModelError:
    case platform::kMigrationMissingMappingModelError:
    case platform::kInferredMappingModelError: return Cause::OtherVersion;
    default: break;
  }
  // A file or folder that may not be written (for a process that is bound by permissions).
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // The file's existence is checked before its write permission, so a file that is missing from a
  // writable folder is not reported as not writable.
  if (::access(folder.c_str(), W_OK) != 0 || (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0))
    return Cause::NotWritable;
  return Cause::Other;
}

}  // namespace

// MARK: - The stack

platform::ManagedObjectModelPtr ZeRadedediRodovodoro::dataModel() {
  std::vector<platform::AttributeDescription> attributes;
  for (const auto& a : kObjectAttributes) {
    // The id is indexed because rowsWithId() searches by it for saves, deletes, page endings and
    // trail lookups.
    attributes.push_back({.name = std::string(a.name), .type = a.type, .indexed = a.name == "objectId"});
  }
  // The trail text is kept out of kObjectAttributes on purpose of the copy in downloadObject():
  // that loop overwrites each attribute of the table, and saving an object again would otherwise
  // clear its trail.
  attributes.push_back({.name = std::string(kTrailKey), .type = AttributeType::String});
  return platform::ManagedObjectModel::create({{.name = std::string(kEntityName),
                                                .attributes = std::move(attributes),
                                                .managedObjectClassName = std::string(kEntityName)}});
}

// The id becomes a file name in Documents, so it has to name an entry directly in that folder.
// "a/b" or ".." would lead elsewhere, and a zero byte would cut the path short in C calls such as
// rename.
bool ZeRadedediRodovodoro::isValidObjectId(std::string_view objectId) {
  if (objectId.empty() || objectId == "." || objectId == "..") return false;
  if (objectId.find('/') != std::string_view::npos || objectId.find('\0') != std::string_view::npos) return false;
  // The store's own files share the folder.
  if (objectId.starts_with(kStoreFileName) &&
      (objectId.size() == kStoreFileName.size() || objectId[kStoreFileName.size()] == '-'))
    return false;
  return true;
}

std::shared_ptr<ZeRadedediRodovodoro> ZeRadedediRodovodoro::create(Options options) {
  auto store = std::make_shared<ZeRadedediRodovodoro>(Private{}, std::move(options));
  // The handler holds its delegate weakly, and a weak pointer to the store can be had only once
  // make_shared has returned, so this cannot be done in the constructor.
  store->trailDataHandler_->setDelegate(store);
  return store;
}

ZeRadedediRodovodoro::ZeRadedediRodovodoro(Private, Options options)
    : downloadCache_(options.downloadCache ? std::move(options.downloadCache) : NRDownloadCache::sharedCache()),
      managedObjectModel_(dataModel()),
      persistentStoreCoordinator_(std::make_shared<platform::PersistentStoreCoordinator>(managedObjectModel_)),
      trailDataHandler_(std::make_shared<ORXTrailDatahandler>(options.clock)) {
  // A failure here does not stop the construction: it is left in storeProblem_, and the context is
  // made on the coordinator either way.
  openStore(options.clock ? options.clock : platform::Clock::real());
  managedObjectContext_ = platform::ManagedObjectContext::create(persistentStoreCoordinator_);
}

// The early return is the case where the store opened at once, and storeProblem_ stays unset.
// Otherwise the problem is recorded even if a new store could be started in place of the damaged
// one; keptAsPath is filled only when the old file was really moved.
void ZeRadedediRodovodoro::openStore(const platform::ClockPtr& clock) {
  const std::string path = platform::Sandbox::documentsDirectory() + "/" + std::string(kStoreFileName);
  const platform::Dictionary storeOptions{
      {std::string(platform::PersistentStoreCoordinator::kMigratePersistentStoresAutomaticallyOption), Value(true)},
      {std::string(platform::PersistentStoreCoordinator::kInferMappingModelAutomaticallyOption), Value(true)},
      {std::string(platform::PersistentStoreCoordinator::kCheckIntegrityOption), Value(true)}};
  platform::ErrorPtr error;
  // SQLite takes an empty file for a new database; here it is what is left
  // of a store (SQLite writes the first page when it makes one).
  if (isEmptyStoreFile(path)) {
    // The error carries the code for a corrupt file, so causeOf() answers Damaged for an empty
    // regular file and it takes the same way aside as other damaged stores.
    error = platform::Error::make(std::string(platform::kCocoaErrorDomain), platform::kStoreFileCorruptError,
                                  "The store file is empty");
  } else if (persistentStoreCoordinator_->addPersistentStore(path, storeOptions, &error)) {
    return;
  }
  platform::log("The offline store %@ could not be opened: %@", path, errorText(error));
  StoreProblem problem{.error = error, .keptAsPath = {}, .cause = causeOf(path, error)};
  // Any other file is left as it is: it may hold the user's objects,
  // readable again once whatever blocks it (a lock, the permissions) is gone.
  if (problem.cause == StoreProblem::Cause::Damaged) {
    // If the file cannot be moved, no new store is tried, because the damaged one still occupies
    // the path.
    if (auto kept = keepFileAside(path, clock->date())) {
      platform::log("The damaged offline store is kept as %@; a new one is started", *kept);
      problem.keptAsPath = *kept;
      platform::ErrorPtr fresh;
      if (!persistentStoreCoordinator_->addPersistentStore(path, storeOptions, &fresh))
        platform::log("The offline store %@ could not be made: %@", path, errorText(fresh));
    }
  }
  storeProblem_ = std::move(problem);
}

ZeRadedediRodovodoro::~ZeRadedediRodovodoro() {
  // The handler cancels its request when it is destroyed; with the delegate dropped first, that
  // cancel is reported to nobody.
  trailDataHandler_->setDelegate({});
  trailDataHandler_.reset();
  for (auto& [key, download] : activeDownloads_) {
    // The request is cancelled before its staging file is removed, so that it does not go on
    // writing there. Batch handlers are not called from here.
    download.request->clearDelegatesAndCancel();
    platform::FileManager::removeItem(download.stagingPath);
  }
}

// A failed save is logged but not undone: the changes stay pending in the context.
// downloadObject() and deleteObjectWithId() therefore roll back themselves when this answers
// false.
bool ZeRadedediRodovodoro::save() {
  platform::ErrorPtr error;
  if (!managedObjectContext_->save(&error)) {
    platform::log("%@", errorText(error));
    return false;
  }
  return true;
}

// MARK: - Reading

std::vector<std::shared_ptr<ORXCoreObject>> ZeRadedediRodovodoro::fetchObjects(
    const platform::PredicatePtr& predicate) {
  assertMainThread();
  platform::FetchRequest request{
      .entityName = std::string(kEntityName), .predicate = predicate, .sortDescriptors = {{"title", false}}};
  auto rows = managedObjectContext_->executeFetchRequest(request);
  std::vector<std::shared_ptr<ORXCoreObject>> objects;
  // A failed fetch gives the same empty list as a store without matching rows.
  if (!rows) return objects;
  objects.reserve(rows->size());
  for (const auto& row : *rows) objects.push_back(ORXCoreObject::createFromObject(*row));
  return objects;
}

std::vector<std::shared_ptr<ORXCoreObject>> ZeRadedediRodovodoro::allObjects() { return fetchObjects(nullptr); }

std::vector<std::shared_ptr<ORXCoreObject>> ZeRadedediRodovodoro::objectsWithPredicate(std::string_view format) {
  auto predicate = platform::Predicate::predicateWithFormat(format);
  // A null predicate means no filter in fetchObjects(), so a format that cannot be read has to
  // stop here or it would list the whole store.
  if (!predicate) return {};
  return fetchObjects(predicate);
}

// The id is passed as an argument and not pasted into the format, so a quote in an id cannot
// change the meaning of the predicate. A failed fetch looks like no rows, and
// containsObjectWithId() then answers false.
std::vector<ManagedObjectPtr> ZeRadedediRodovodoro::rowsWithId(std::string_view objectId) {
  assertMainThread();
  platform::FetchRequest request{
      .entityName = std::string(kEntityName),
      .predicate = platform::Predicate::predicateWithFormat("objectId == %@", {Value(objectId)}),
  };
  auto rows = managedObjectContext_->executeFetchRequest(request);
  return rows ? std::move(*rows) : std::vector<ManagedObjectPtr>{};
}

// The model does not declare ids unique. If several rows share one, the first fetched is used, and
// since the fetch has no sort order callers should not rely on which it is.
ManagedObjectPtr ZeRadedediRodovodoro::objectWithId(std::string_view objectId) {
  auto rows = rowsWithId(objectId);
  return rows.empty() ? nullptr : rows.front();
}

bool ZeRadedediRodovodoro::containsObjectWithId(std::string_view objectId) { return objectWithId(objectId) != nullptr; }

// The path is given whether or not a page is there; callers have to check for the file themselves.
std::optional<std::string> ZeRadedediRodovodoro::localUrlForId(std::string_view objectId) const {
  if (!isValidObjectId(objectId)) return std::nullopt;
  return platform::Sandbox::home() + "/Documents/" + std::string(objectId);
}

std::shared_ptr<TrailData> ZeRadedediRodovodoro::trailForObjectId(std::string_view id) {
  auto row = objectWithId(id);
  if (!row) return nullptr;
  const Value text = row->valueForKey(kTrailKey);
  // Null stands for a missing row or a row without trail text. Text that does not read as a JSON
  // array still gives a trail, but one without positions.
  if (!text.asString()) return nullptr;
  Value coordinates = JSONValue(*text.asString());
  auto trail = std::make_shared<TrailData>();
  const Value objectId = row->valueForKey("objectId");
  if (const auto* id = objectId.asString()) trail->setObjectId(*id);
  if (const auto* list = coordinates.asArray()) trail->setCoordinates(*list);
  return trail;
}

// MARK: - Writing

bool ZeRadedediRodovodoro::downloadObject(const std::shared_ptr<ORXCoreObject>& object) {
  assertMainThread();
  // The id is checked before the store is touched, since it later names the page file as well as
  // the row.
  if (!object || !object->objectId() || !isValidObjectId(*object->objectId())) {
    platform::log("An object without a usable id is not saved: \"%@\"",
                  object && object->objectId() ? printableId(*object->objectId()) : std::string("(null)"));
    return false;
  }
  const std::string& objectId = *object->objectId();
  platform::ErrorPtr error;
  ManagedObjectPtr row = objectWithId(objectId);
  // An existing row is updated in place, so saving an object a second time adds no duplicate and
  // leaves its trail text alone.
  if (!row) row = managedObjectContext_->insertNewObject(kEntityName, &error);
  if (!row) {
    platform::log("%@", errorText(error));
    return false;
  }
  platform::DictionaryBuilder values;
  object->copyToObject(values);
  const platform::Dictionary copied = values.build();
  // Every value is written, so a value the object no longer has is cleared.
  for (const auto& attribute : kObjectAttributes) {
    if (!row->setValue(copied[attribute.name], attribute.name, &error)) {
      platform::log("%@", errorText(error));
      // This undoes the values already set and a newly inserted row; left pending, the half-copied
      // object would be written by the next save().
      managedObjectContext_->rollback();
      return false;
    }
  }
  if (!save()) {
    // Nothing of a refused object stays behind in the context.
    managedObjectContext_->rollback();
    return false;
  }
  // The fetches start only after the row is saved, because endDownload() and
  // trailHandlerReceivedTrail() discard what they get when they find no row. The true answer below
  // means that the row is stored, not that the page or trail has arrived.
  fetchWebsiteForObject(object);
  fetchTrail(objectId);
  return true;
}

// Shared by the downloads of one refreshObjects() call. The count running goes up with each
// download started and down with each one ended, and the one that brings it to 0 calls done. Of
// three objects, one without a usable id, two are counted as pages.
struct ZeRadedediRodovodoro::RefreshBatch {
  RefreshResult result;
  size_t running = 0;
  RefreshHandler done;
};

void ZeRadedediRodovodoro::refreshObjects(const std::vector<std::shared_ptr<ORXCoreObject>>& objects,
                                          RefreshHandler done) {
  assertMainThread();
  // Without a handler there is nobody to report to, so no batch is made and the downloads run
  // uncounted.
  auto batch = done ? std::make_shared<RefreshBatch>() : nullptr;
  if (batch) batch->done = std::move(done);
  for (const auto& object : objects) {
    if (!object || !object->objectId() || !isValidObjectId(*object->objectId())) continue;
    if (batch) {
      ++batch->result.pages;
      ++batch->running;
    }
    fetchWebsiteForObject(object, batch);
    fetchTrail(*object->objectId());
  }
  // With no usable object in the list, no download will end and report, so done is called here
  // with a page count of 0.
  if (batch && batch->running == 0) batch->done(batch->result);
}

bool ZeRadedediRodovodoro::deleteObject(const std::shared_ptr<ORXCoreObject>& object) {
  if (!object) return false;
  // An object without an id is passed on as the empty id, which matches no row; the answer then
  // depends on the save alone.
  if (!deleteObjectWithId(object->objectId().value_or(""))) return false;
  object->setDownloaded(ORXCoreObject::kNotDownloaded);
  return true;
}

// The rows are deleted and saved before the page is touched, so a refused save leaves both the
// entry and its page. All rows with the id go, not just the one objectWithId() would give.
bool ZeRadedediRodovodoro::deleteObjectWithId(std::string_view objectId) {
  std::vector<ManagedObjectPtr> rows;
  if (!objectId.empty()) rows = rowsWithId(objectId);
  for (const auto& row : rows) managedObjectContext_->deleteObject(row);
  if (!save()) {
    // The rows are still on disk: the lists show them as they are.
    managedObjectContext_->rollback();
    return false;
  }
  if (rows.empty()) return true;
  // The page goes with its entry (and only then: a page without an entry is
  // not the store's to remove).
  if (auto page = localUrlForId(objectId); page && platform::FileManager::fileExists(*page)) {
    platform::ErrorPtr error;
    // A page that cannot be removed is only logged; the answer is still true because the entry is
    // gone.
    if (!platform::FileManager::removeItem(*page, &error))
      platform::log("The page of %@ could not be removed: %@", printableId(objectId), errorText(error));
  }
  return true;
}

// The row is left unsaved in the context: the next successful save() writes it, and a rollback()
// drops it.
ManagedObjectPtr ZeRadedediRodovodoro::mockCoreObject() {
  auto row = managedObjectContext_->insertNewObject(kEntityName);
  if (row) (void)row->setValue(Value("/1234/app/"), "url");
  return row;
}

// MARK: - Pages

void ZeRadedediRodovodoro::fetchWebsiteForObject(const std::shared_ptr<ORXCoreObject>& object,
                                                 std::shared_ptr<RefreshBatch> batch) {
  auto request = NRWebPageRequest::requestWithURL(Constants::coreSiteUrl(object->url().value_or("")));
  // Embedding the page's resources as data URIs fits the store's layout of one file for each id.
  request->setUrlReplacementMode(NRWebPageRequest::kNRReplaceWithDataURIs);
  request->setDidFinishSelector(NRRequestSelector::of(&ZeRadedediRodovodoro::didFinishDownload));
  request->setDidFailSelector(NRRequestSelector::of(&ZeRadedediRodovodoro::didFailDownload));
  request->setDownloadCache(downloadCache_);
  if (auto agent = platform::UserDefaults::standardUserDefaults()->stringForKey("UserAgent")) {
    request->addRequestHeader("User-Agent", *agent);
  }
  request->setShouldIgnoreExternalResourceErrors(false);
  ActiveDownload download{.request = request,
                          .object = object,
                          .objectId = *object->objectId(),
                          .stagingPath = stagingPathForDownload(),
                          .batch = std::move(batch)};
  // Loading goes to the staging file, so an earlier page of the object stays usable until the new
  // one is complete.
  request->setDownloadDestinationPath(download.stagingPath);
  request->setDelegate(shared_from_this());
  // The entry is made before the request starts, because endDownload() finds its download by the
  // request's address and ignores a request it does not know.
  activeDownloads_.emplace(request.get(), std::move(download));
  object->setDownloaded(ORXCoreObject::kDownloadRunning);
  request->startAsynchronous();
}

void ZeRadedediRodovodoro::didFinishDownload(NRHTTPRequest& request) { endDownload(request, true); }

void ZeRadedediRodovodoro::didFailDownload(NRHTTPRequest& request) { endDownload(request, false); }

// Both endings of a page request come through here: the page is moved into place or dropped, then
// the object's state is set, and last the batch is told.
void ZeRadedediRodovodoro::endDownload(NRHTTPRequest& request, bool finished) {
  assertMainThread();
  auto found = activeDownloads_.find(&request);
  if (found == activeDownloads_.end()) return;
  // The entry leaves the map before anything else happens, so a second ending of the same request
  // does nothing, and a done handler that starts new downloads finds the map in order.
  ActiveDownload download = std::move(found->second);
  activeDownloads_.erase(found);

  // A request can finish and still bring an error page: with status 404, finished is true but the
  // page is not stored.
  const int status = request.responseStatusCode();
  const std::string page = platform::Sandbox::documentsDirectory() + "/" + download.objectId;
  // The object counts as saved while its row and a page for it are there; a
  // page whose row was deleted while it came is not kept.
  const bool stored = containsObjectWithId(download.objectId);
  bool saved = false;
  if (!stored) {
    // Nothing to keep it for.
  } else if (finished && status >= 200 && status <= 299) {
    // The rename replaces an earlier page in one step, so a reader finds either the old page or
    // the new one whole. Afterwards the staging name is gone, which is why it is removed only when
    // nothing was saved.
    if (std::rename(download.stagingPath.c_str(), page.c_str()) == 0) {
      saved = true;
    } else {
      platform::log("The page of %@ could not be saved: %@", download.objectId, std::string(std::strerror(errno)));
    }
  } else if (finished) {
    platform::log("The page of %@ was not saved: the server answered %d", download.objectId, status);
  }
  if (!saved) platform::FileManager::removeItem(download.stagingPath);

  // An earlier page survives a failed refresh. If the server answers 500 while an old page and its
  // row exist, saved is false but the object still counts as downloaded.
  const bool hasPage = saved || platform::FileManager::fileExists(page);
  download.object->setDownloaded(stored && hasPage ? ORXCoreObject::kDownloaded : ORXCoreObject::kNotDownloaded);
  if (auto& batch = download.batch) {
    // A page dropped because its row is gone is not counted as a failure; in the example of the
    // 500 answer, failed goes up by one.
    if (stored && !saved) ++batch->result.failed;
    if (--batch->running == 0) batch->done(batch->result);
  }
}

// MARK: - Trails

void ZeRadedediRodovodoro::fetchTrail(const std::string& objectId) {
  // The id is queued even when the handler is idle, so new and waiting trails take the same way
  // and are fetched in the order they were asked for.
  pendingTrails_.push_back(objectId);
  fetchNextTrail();
}

// Called for each new id and after each reported ending of a trail request. The check for a
// running request matters because fetchTrailDataForId() begins by cancelling, so starting early
// could cost the trail under way.
void ZeRadedediRodovodoro::fetchNextTrail() {
  if (!trailDataHandler_ || trailDataHandler_->active() || pendingTrails_.empty()) return;
  std::string next = std::move(pendingTrails_.front());
  // The id leaves the queue before its fetch starts, so a trail that fails is not tried again and
  // cannot block those behind it.
  pendingTrails_.pop_front();
  trailDataHandler_->fetchTrailDataForId(next);
}

void ZeRadedediRodovodoro::trailHandlerReceivedTrail(ORXTrailDatahandler&, const std::shared_ptr<TrailData>& trail) {
  if (trail && trail->objectId()) {
    // The trail is matched to its row by the id it carries, and a row deleted in the meantime
    // simply gets nothing.
    if (auto row = objectWithId(*trail->objectId())) {
      if (auto text = JSONRepresentation(Value(trail->coordinates()))) {
        if (row->setValue(Value(*text), kTrailKey)) (void)save();
      }
    }
  }
  // This runs whether or not a trail was stored; otherwise the waiting ids would stay until
  // another object is saved or refreshed.
  fetchNextTrail();
}

// A failed trail leaves the row and its earlier trail text as they are, and the queue moves on.
void ZeRadedediRodovodoro::trailHandlerConnectionError(ORXTrailDatahandler&, const platform::ErrorPtr&) {
  fetchNextTrail();
}

void ZeRadedediRodovodoro::trailHandlerParserError(ORXTrailDatahandler&, const std::string&) { fetchNextTrail(); }

void ZeRadedediRodovodoro::trailHandlerCanceled(ORXTrailDatahandler&) { fetchNextTrail(); }
