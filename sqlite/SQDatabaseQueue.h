#pragma once
// One connection, and a serial dispatch queue on which every piece of work on
// it runs: callers on any thread wait for their block and never overlap.
//
//   auto queue = SQDatabaseQueue::databaseQueueWithPath(path);
//   queue->inDatabase([&](const std::shared_ptr<SQDatabase>& db) {
//     auto rs = db->executeQuery("select data from tiles where key = ?", key);
//     ...
//   });
//
// A block may not enter its own queue again (that would deadlock): such a
// call is refused, logged and runs nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/runtime/DispatchQueue.h"
#include "sqlite/SQDatabase.h"

/// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
inline constexpr int kSQDefaultOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class SQDatabaseQueue final : public platform::Object {
  PLATFORM_OBJECT(SQDatabaseQueue)
  struct Passkey {};

 public:
  using DatabaseBlock = std::function<void(const std::shared_ptr<SQDatabase>& db)>;
  using TransactionBlock = std::function<void(const std::shared_ptr<SQDatabase>& db, bool& rollback)>;

  /// A queue over the opened database; nothing (after logging "Could not
  /// create database queue for path %@") when it cannot be opened. No path
  /// means an in-memory database.
  static std::shared_ptr<SQDatabaseQueue> databaseQueueWithPath(std::optional<std::string> path = std::nullopt,
                                                                int flags = kSQDefaultOpenFlags);
  /// The class of the connections the queue makes.
  static const platform::ClassInfo& databaseClass() { return SQDatabase::staticClassInfo(); }

  SQDatabaseQueue(Passkey, std::optional<std::string> path, int flags, std::shared_ptr<SQDatabase> db);
  ~SQDatabaseQueue() override;

  std::optional<std::string> path() const;
  void setPath(std::optional<std::string> path);
  int openFlags() const { return openFlags_; }

  /// Runs the block with the connection (nothing when it cannot be reopened)
  /// on the queue and waits for it.
  void inDatabase(const DatabaseBlock& block);
  /// Runs the block inside an exclusive (or deferred) transaction, committed
  /// unless the block sets its roll-back flag. When the transaction cannot
  /// begin, the block is not run. Answers the error that ended it, or nothing.
  platform::ErrorPtr inTransaction(const TransactionBlock& block);
  platform::ErrorPtr inDeferredTransaction(const TransactionBlock& block);
  /// Runs the block inside a fresh savepoint; answers the last error met.
  platform::ErrorPtr inSavePoint(const TransactionBlock& block);
  /// Closes the connection; the next block reopens it.
  void close();

 private:
  /// Runs `work` on the queue, or refuses (logging "<entry>: was called
  /// reentrantly ...") when called from the queue itself.
  bool onQueue(const char* entry, const std::function<void()>& work);
  std::shared_ptr<SQDatabase> database();
  using DatabaseWork = std::function<platform::ErrorPtr(const std::shared_ptr<SQDatabase>& db)>;
  /// Runs `work` on the queue with the connection; answers its error, or the
  /// error of a refused re-entry or of a failed reopen (then nothing runs).
  platform::ErrorPtr withDatabase(const char* entry, const DatabaseWork& work);
  platform::ErrorPtr beginTransaction(bool deferred, const char* entry, const TransactionBlock& block);

  mutable std::mutex pathMutex_;
  std::optional<std::string> path_;
  platform::DispatchQueuePtr queue_;
  std::shared_ptr<SQDatabase> db_;
  const int openFlags_;
};
