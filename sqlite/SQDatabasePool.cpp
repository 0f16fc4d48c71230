/*
 * Lends SQLite connections to callers and takes them back, keeping idle and lent ones in two
 * lists. Block operations go through withDatabase, which borrows with db(), runs the work and
 * hands the connection back even when the work throws. The lists change only inside locked(),
 * while `mutex_` guards the path and the delegate. Work runs outside the pool's lock, so threads
 * can use different connections at once.
 */
#include "sqlite/SQDatabasePool.h"

#include <algorithm>

#include "platform/core/Format.h"
#include "platform/core/Log.h"

namespace {

bool contains(const std::vector<std::shared_ptr<SQDatabase>>& list, const std::shared_ptr<SQDatabase>& db) {
  return std::find(list.begin(), list.end(), db) != list.end();
}

void remove(std::vector<std::shared_ptr<SQDatabase>>& list, const std::shared_ptr<SQDatabase>& db) {
  list.erase(std::remove(list.begin(), list.end(), db), list.end());
}

}  // namespace

platform::ClassInfo& SQDatabasePool::staticClassInfo() {
  static platform::ClassInfo info("SQDatabasePool", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.setGetter("path", [](const platform::Object& o) {
      return platform::Value::fromOptional(static_cast<const SQDatabasePool&>(o).path());
    });
    c.addKey("openFlags", &SQDatabasePool::openFlags);
    c.addKey("maximumNumberOfDatabasesToCreate", &SQDatabasePool::maximumNumberOfDatabasesToCreate);
  });
  return info;
}

// The queue is made after construction because its label uses the finished object's description.
// locked() dereferences it unchecked, so a pool must be built here before use.
std::shared_ptr<SQDatabasePool> SQDatabasePool::databasePoolWithPath(std::optional<std::string> path, int flags) {
  auto pool = std::make_shared<SQDatabasePool>(Passkey{}, std::move(path), flags);
  pool->lockQueue_ = platform::DispatchQueue::serial(platform::format("sqdb.%@", pool->description()));
  return pool;
}

SQDatabasePool::SQDatabasePool(Passkey, std::optional<std::string> path, int flags)
    : path_(std::move(path)), openFlags_(flags) {}

SQDatabasePool::~SQDatabasePool() = default;

std::optional<std::string> SQDatabasePool::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

// Affects connections created from now on; those already in the lists keep the path they were made
// with.
void SQDatabasePool::setPath(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::weak_ptr<SQDatabasePoolDelegate> SQDatabasePool::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_;
}

void SQDatabasePool::setDelegate(std::weak_ptr<SQDatabasePoolDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

void SQDatabasePool::locked(const std::function<void()>& fn) {
  // A refusal becomes an exception, so that callers do not take their starting values, such as a
  // count of 0, for an answer.
  if (!lockQueue_->syncReentrant(fn))
    throw platform::NamedException("SQDatabasePoolLockUnavailable",
                                   "The pool's lock is held by this thread's own caller, which waits for this work");
}

size_t SQDatabasePool::countOfCheckedInDatabases() {
  size_t count = 0;
  locked([&] { count = databaseInPool_.size(); });
  return count;
}

size_t SQDatabasePool::countOfCheckedOutDatabases() {
  size_t count = 0;
  locked([&] { count = databaseOutPool_.size(); });
  return count;
}

size_t SQDatabasePool::countOfOpenDatabases() {
  size_t count = 0;
  // Both sizes are read under one lock; with two separate calls, a connection moving between the
  // lists could be counted twice or missed.
  locked([&] { count = databaseInPool_.size() + databaseOutPool_.size(); });
  return count;
}

void SQDatabasePool::releaseAllDatabases() {
  std::vector<std::shared_ptr<SQDatabase>> released;
  locked([&] {
    released = std::move(databaseInPool_);
    // Lent connections are dropped too, but live on through the borrower's own pointer and join
    // the idle list when handed back.
    released.insert(released.end(), databaseOutPool_.begin(), databaseOutPool_.end());
    databaseInPool_.clear();
    databaseOutPool_.clear();
  });
  // The connections close here, outside the lock.
}

void SQDatabasePool::executeLocked(const std::function<void()>& block) { locked(block); }

std::shared_ptr<SQDatabase> SQDatabasePool::db() {
  std::shared_ptr<SQDatabase> result;
  locked([&] {
    std::shared_ptr<SQDatabase> db;
    bool isNew = false;
    if (!databaseInPool_.empty()) {
      db = databaseInPool_.back();
      databaseOutPool_.push_back(db);
      databaseInPool_.pop_back();
    } else {
      // Reached only with no idle connection, so `open` equals the number lent: with a limit of 2
      // and two out, the caller gets null. A limit of 0 means no limit.
      uint64_t limit = maximumNumberOfDatabasesToCreate_;
      size_t open = databaseInPool_.size() + databaseOutPool_.size();
      if (limit != 0 && open >= limit) {
        platform::log("Maximum number of databases (%ld) has already been reached!", static_cast<long>(open));
        return;
      }
      db = SQDatabase::databaseWithPath(path());
      isNew = true;
    }
    if (!db || !db->openWithFlags(openFlags_)) {
      platform::log("Could not open up the database at path %@", platform::Value::fromOptional(path()));
      // A reused connection is already on the lent list and must free its place there; for a new
      // one this does nothing.
      if (db) remove(databaseOutPool_, db);
      return;
    }
    // The strong pointer keeps the delegate alive through both calls. It is asked on every loan,
    // reused connections included.
    std::shared_ptr<SQDatabasePoolDelegate> delegate = this->delegate().lock();
    if (delegate && delegate->databasePoolShouldAddDatabaseToPool(*this, db) == false) {
      db->close();
      remove(databaseOutPool_, db);  // refused: it no longer counts against the limit
      return;
    }
    if (!contains(databaseOutPool_, db)) {
      databaseOutPool_.push_back(db);
      if (isNew && delegate) delegate->databasePoolDidAddDatabase(*this, db);
    }
    result = std::move(db);
  });
  return result;
}

void SQDatabasePool::pushDatabaseBackInPool(const std::shared_ptr<SQDatabase>& db) {
  if (!db) return;
  // Carries the finding out of the locked block, so the exception is thrown after the lock is
  // released.
  bool alreadyIn = false;
  locked([&] {
    if (contains(databaseInPool_, db)) {
      alreadyIn = true;
      return;
    }
    databaseInPool_.push_back(db);
    remove(databaseOutPool_, db);
  });
  if (alreadyIn) {
    throw platform::NamedException("Database already in pool",
                                   "The SQDatabase being put back into the pool is already present in the pool");
  }
}

template <class Work>
auto SQDatabasePool::withDatabase(Work work) {
  std::shared_ptr<SQDatabase> db = this->db();
  try {
    auto result = work(db);
    // If the block already returned the connection itself, this throws; the handler's second
    // attempt fails the same way, is swallowed, and the first exception goes on.
    pushDatabaseBackInPool(db);
    return result;
  } catch (...) {
    // The block failed: the connection still goes back, then the failure on.
    try {
      pushDatabaseBackInPool(db);
    } catch (...) {
    }
    throw;
  }
}

void SQDatabasePool::inDatabase(const DatabaseBlock& block) {
  withDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (block) block(db);
    // withDatabase stores the work's result, so the work cannot return void.
    return true;
  });
}

platform::ErrorPtr SQDatabasePool::openError() const {
  return platform::Error::make(
      std::string(kSQDatabaseErrorDomain), SQLITE_CANTOPEN,
      platform::format("Could not open up the database at path %@", platform::Value::fromOptional(path())));
}

platform::ErrorPtr SQDatabasePool::beginTransaction(bool deferred, const TransactionBlock& block) {
  return withDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return openError();
    // The transaction ends before withDatabase hands the connection back, so the lists are not
    // locked while it runs.
    return db->runInTransaction(deferred, [&](bool& rollback) {
      if (block) block(db, rollback);
    });
  });
}

platform::ErrorPtr SQDatabasePool::inTransaction(const TransactionBlock& block) {
  return beginTransaction(false, block);
}

platform::ErrorPtr SQDatabasePool::inDeferredTransaction(const TransactionBlock& block) {
  return beginTransaction(true, block);
}

platform::ErrorPtr SQDatabasePool::inSavePoint(const TransactionBlock& block) {
  std::string name = SQDatabase::nextSavePointName("savePoint");
  return withDatabase([&](const std::shared_ptr<SQDatabase>& db) {
    if (!db) return openError();
    return db->runInSavePoint(name, [&](bool& rollback) {
      if (block) block(db, rollback);
    });
  });
}
