/*
 * Gives one SQLite connection to many threads by running all work on it in a serial dispatch queue
 * that each caller waits for. The public calls enter through onQueue, which refuses a call made
 * from the queue itself; transactions and savepoints go through withDatabase, which turns a
 * refusal or a failed reopen into an error. Once the factory has built the object, db_ is used and
 * replaced only by work on that queue and so needs no lock, while path_ can be changed from any
 * thread and has its own mutex.
 */
#include "sqlite/SQDatabaseQueue.h"

#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace {

/// The key under which each queue's dispatch queue carries the queue object.
const char kQueueKey = 0;

// Serves the calls that answer an error; inDatabase and close have no result, so for them a
// refusal shows only in the log.
platform::ErrorPtr reentryError(const char* entry) {
  return platform::Error::make(
      std::string(kSQDatabaseErrorDomain), SQLITE_MISUSE,
      platform::format("%s was called reentrantly on the same queue, which would lead to a deadlock", entry));
}

}  // namespace

platform::ClassInfo& SQDatabaseQueue::staticClassInfo() {
  static platform::ClassInfo info("SQDatabaseQueue", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.setGetter("path", [](const platform::Object& o) {
      return platform::Value::fromOptional(static_cast<const SQDatabaseQueue&>(o).path());
    });
    c.addKey("openFlags", &SQDatabaseQueue::openFlags);
  });
  return info;
}

std::shared_ptr<SQDatabaseQueue> SQDatabaseQueue::databaseQueueWithPath(std::optional<std::string> path, int flags) {
  auto db = SQDatabase::databaseWithPath(path);
  if (!db || !db->openWithFlags(flags)) {
    platform::log("Could not create database queue for path %@", platform::Value::fromOptional(path));
    return nullptr;
  }
  auto queue = std::make_shared<SQDatabaseQueue>(Passkey{}, std::move(path), flags, std::move(db));
  // The label comes from the object's own description, so the dispatch queue can only be made
  // after the object, not in its constructor.
  queue->queue_ = platform::DispatchQueue::serial(platform::format("sqdb.%@", queue->description()));
  queue->queue_->setSpecific(&kQueueKey, queue.get());
  return queue;
}

SQDatabaseQueue::SQDatabaseQueue(Passkey, std::optional<std::string> path, int flags, std::shared_ptr<SQDatabase> db)
    : path_(std::move(path)), db_(std::move(db)), openFlags_(flags) {}

SQDatabaseQueue::~SQDatabaseQueue() {
  // The dispatch queue carries a raw pointer to this object, cleared here before it dangles.
  // queue_ is still null if the factory is cut short before making it.
  if (queue_) queue_->setSpecific(&kQueueKey, nullptr);
}

std::optional<std::string> SQDatabaseQueue::path() const {
  std::lock_guard lock(pathMutex_);
  return path_;
}

void SQDatabaseQueue::setPath(std::optional<std::string> path) {
  std::lock_guard lock(pathMutex_);
  path_ = std::move(path);
}

bool SQDatabaseQueue::onQueue(const char* entry, const std::function<void()>& work) {
  // A sync from the queue's own work would wait for itself forever, so either sign of being on it
  // ends the call before sync.
  if (platform::DispatchQueue::currentSpecific(&kQueueKey) == this || queue_->isCurrent()) {
    platform::log("%s was called reentrantly on the same queue, which would lead to a deadlock", entry);
    return false;
  }
  return queue_->sync(work);
}

// Must run on the queue. After close() it reopens with the path current at that moment, so setPath
// has no effect on a connection already open. A failed reopen leaves db_ empty, and the next call
// tries again.
std::shared_ptr<SQDatabase> SQDatabaseQueue::database() {
  if (db_) return db_;
  std::optional<std::string> p = path();
  auto db = SQDatabase::databaseWithPath(p);
  if (!db || !db->openWithFlags(openFlags_)) {
    platform::log("SQDatabaseQueue could not reopen database for path %@", platform::Value::fromOptional(p));
    return nullptr;
  }
  db_ = std::move(db);
  return db_;
}

void SQDatabaseQueue::inDatabase(const DatabaseBlock& block) {
  onQueue("inDatabase:", [&] {
    std::shared_ptr<SQDatabase> db = database();
    if (block) block(db);
    if (db && db->hasOpenResultSets()) {
      platform::log(
          "Warning: there is at least one open result set around after performing [SQDatabaseQueue inDatabase:]");
    }
  });
}

platform::ErrorPtr SQDatabaseQueue::withDatabase(const char* entry, const DatabaseWork& work) {
  platform::ErrorPtr error;
  // Capturing error by reference works because onQueue returns only after the work has run or been
  // refused.
  bool ran = onQueue(entry, [&] {
    if (std::shared_ptr<SQDatabase> db = database()) {
      error = work(db);
    } else {
      error = platform::Error::make(std::string(kSQDatabaseErrorDomain), SQLITE_CANTOPEN,
                                    platform::format("SQDatabaseQueue could not reopen database for path %@",
                                                     platform::Value::fromOptional(path())));
    }
  });
  if (!ran) error = reentryError(entry);
  return error;
}

platform::ErrorPtr SQDatabaseQueue::beginTransaction(bool deferred, const char* entry, const TransactionBlock& block) {
  return withDatabase(entry, [&](const std::shared_ptr<SQDatabase>& db) {
    return db->runInTransaction(deferred, [&](bool& rollback) {
      if (block) block(db, rollback);
    });
  });
}

platform::ErrorPtr SQDatabaseQueue::inTransaction(const TransactionBlock& block) {
  return beginTransaction(false, "inTransaction:", block);
}

platform::ErrorPtr SQDatabaseQueue::inDeferredTransaction(const TransactionBlock& block) {
  return beginTransaction(true, "inDeferredTransaction:", block);
}

platform::ErrorPtr SQDatabaseQueue::inSavePoint(const TransactionBlock& block) {
  return withDatabase("inSavePoint:", [&](const std::shared_ptr<SQDatabase>& db) {
    return db->runInSavePoint(SQDatabase::nextSavePointName("savePoint"), [&](bool& rollback) {
      if (block) block(db, rollback);
    });
  });
}

void SQDatabaseQueue::close() {
  onQueue("close", [&] {
    // Closed explicitly because a caller may still hold the shared pointer, in which case dropping
    // db_ alone would leave the connection open. The empty db_ is what makes database() reopen.
    if (db_) db_->close();
    db_.reset();
  });
}
