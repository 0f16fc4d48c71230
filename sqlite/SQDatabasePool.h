#pragma once
// A set of connections to one database file: each block gets an idle
// connection (or a new one, up to a limit) on the caller's thread and gives
// it back afterwards. The lists are kept on a serial lock queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/runtime/DispatchQueue.h"
#include "sqlite/SQDatabase.h"
#include "sqlite/SQDatabaseQueue.h"

class SQDatabasePool;

class SQDatabasePoolDelegate {
 public:
  virtual ~SQDatabasePoolDelegate() = default;
  /// Whether the connection may be handed out; nothing when not implemented.
  virtual std::optional<bool> databasePoolShouldAddDatabaseToPool(SQDatabasePool& pool,
                                                                  const std::shared_ptr<SQDatabase>& db) {
    (void)pool, (void)db;
    return std::nullopt;
  }
  /// A new connection was made and handed out.
  virtual void databasePoolDidAddDatabase(SQDatabasePool& pool, const std::shared_ptr<SQDatabase>& db) {
    (void)pool, (void)db;
  }
};

class SQDatabasePool final : public platform::Object {
  PLATFORM_OBJECT(SQDatabasePool)
  struct Passkey {};

 public:
  using DatabaseBlock = SQDatabaseQueue::DatabaseBlock;
  using TransactionBlock = SQDatabaseQueue::TransactionBlock;

  static std::shared_ptr<SQDatabasePool> databasePoolWithPath(std::optional<std::string> path = std::nullopt,
                                                              int flags = kSQDefaultOpenFlags);
  SQDatabasePool(Passkey, std::optional<std::string> path, int flags);
  ~SQDatabasePool() override;

  std::optional<std::string> path() const;
  void setPath(std::optional<std::string> path);
  int openFlags() const { return openFlags_; }
  std::weak_ptr<SQDatabasePoolDelegate> delegate() const;
  void setDelegate(std::weak_ptr<SQDatabasePoolDelegate> delegate);
  /// The most connections, idle and handed out together; 0 means no limit.
  uint64_t maximumNumberOfDatabasesToCreate() const { return maximumNumberOfDatabasesToCreate_; }
  void setMaximumNumberOfDatabasesToCreate(uint64_t count) { maximumNumberOfDatabasesToCreate_ = count; }

  size_t countOfCheckedInDatabases();
  size_t countOfCheckedOutDatabases();
  size_t countOfOpenDatabases();
  /// Drops every connection (they close when the last user lets go).
  void releaseAllDatabases();
  /// Runs the block under the pool's lock (at once when the calling thread
  /// holds it already, a delegate's callback say).
  void executeLocked(const std::function<void()>& block);

  /// Takes an idle or new connection; nothing at the limit, when the database
  /// cannot be opened or when the delegate refuses it.
  std::shared_ptr<SQDatabase> db();
  /// Gives a connection back. Throws platform::NamedException "Database
  /// already in pool" for one that is already idle.
  void pushDatabaseBackInPool(const std::shared_ptr<SQDatabase>& db);

  /// Runs the block with a connection from the pool (nothing when none can
  /// be had) and gives it back afterwards.
  void inDatabase(const DatabaseBlock& block);
  platform::ErrorPtr inTransaction(const TransactionBlock& block);
  platform::ErrorPtr inDeferredTransaction(const TransactionBlock& block);
  platform::ErrorPtr inSavePoint(const TransactionBlock& block);

 private:
  platform::ErrorPtr beginTransaction(bool deferred, const TransactionBlock& block);
  /// Runs the work with a connection taken from the pool and gives it back,
  /// also when the work throws.
  template <class Work>
  auto withDatabase(Work work);
  /// The error a transaction or savepoint answers when no connection could be had.
  platform::ErrorPtr openError() const;
  /// Runs `fn` under the lock. Throws platform::NamedException
  /// "SQDatabasePoolLockUnavailable" where waiting for the lock would never
  /// end (a function that this thread runs for a sync caller holding it).
  void locked(const std::function<void()>& fn);

  mutable std::mutex mutex_;  // path and delegate
  std::optional<std::string> path_;
  // The pool's lock: a serial queue, synced onto from any thread (the
  // worker pool's included) for a few list operations, opening a connection
  // and the delegate's callbacks. It is re-entrant for the thread that holds
  // it (the delegate may ask the pool again); nothing done under it waits
  // for other work.
  platform::DispatchQueuePtr lockQueue_;
  std::vector<std::shared_ptr<SQDatabase>> databaseInPool_;
  std::vector<std::shared_ptr<SQDatabase>> databaseOutPool_;
  std::weak_ptr<SQDatabasePoolDelegate> delegate_;
  std::atomic<uint64_t> maximumNumberOfDatabasesToCreate_{0};
  const int openFlags_;
};
