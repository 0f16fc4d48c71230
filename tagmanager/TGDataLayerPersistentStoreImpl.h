#pragma once
// The data layer's store on SQLite: one row per saved leaf in the table
// "datalayer" of "tagmanager.db" in the application's Library folder, each
// with the millisecond after which it is dead.
//
//   CREATE TABLE IF NOT EXISTS datalayer ( 'ID' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,
//     'key' STRING NOT NULL, 'value' BLOB NOT NULL, 'expires' INTEGER NOT NULL);
//
// The three operations return at once; their work runs one at a time, in the
// order given, on the store's operation queue, and each opens the database,
// works and closes it again. Every load and save first deletes the rows that
// have expired; a save makes room by deleting the oldest rows once the table
// would hold more than the cap. Failures are logged through TGLog and never
// reach the data layer: a load that cannot open the database delivers an
// empty list.
//
// A value is kept in a compact binary form of its own that reads back as it
// was written: strings, numbers (of each kind, so integers and floating
// numbers stay apart), TGBoolean, the null value, lists and maps. A row that
// does not read back is left out of a load.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Value.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/OperationQueue.h"
#include "tagmanager/TGDataLayerPersistentStore.h"

struct sqlite3;
struct sqlite3_stmt;

/// One row on its way to or from the table: the key and the value's bytes.
class TGKeyAndSerialized {
 public:
  TGKeyAndSerialized(std::string key, platform::Data serialized)
      : key_(std::move(key)), serialized_(std::move(serialized)) {}
  const std::string& key() const { return key_; }
  const platform::Data& serialized() const { return serialized_; }
  /// "KeyAndSerialized: key = <key> serialized hash = <hash of the bytes>".
  std::string description() const;

 private:
  std::string key_;
  platform::Data serialized_;
};

class TGDataLayerPersistentStoreImpl : public TGDataLayerPersistentStore,
                                       public std::enable_shared_from_this<TGDataLayerPersistentStoreImpl> {
 public:
  static constexpr const char* kDefaultDatabaseName = "tagmanager.db";
  static constexpr uint32_t kDefaultMaxNumStoredItems = 2000;

  /// "tagmanager.db", 2000 rows, a queue of its own, the real clock.
  [[nodiscard]] static std::shared_ptr<TGDataLayerPersistentStoreImpl> create();
  /// The database file `databaseName` in the Library folder; the queue is set
  /// to run one operation at a time. Nothing is opened yet.
  [[nodiscard]] static std::shared_ptr<TGDataLayerPersistentStoreImpl> create(
      std::string databaseName, uint32_t maxNumStoredItems, platform::OperationQueuePtr operationQueue,
      platform::ClockPtr clock = platform::Clock::real());

  ~TGDataLayerPersistentStoreImpl() override;
  TGDataLayerPersistentStoreImpl(const TGDataLayerPersistentStoreImpl&) = delete;
  TGDataLayerPersistentStoreImpl& operator=(const TGDataLayerPersistentStoreImpl&) = delete;

  /// Encodes the values on the calling thread (a value that has no stored
  /// form is logged and left out), then queues the save.
  void saveKeyValues(const std::vector<TGKeyValue>& keyValues, uint64_t lifetimeInMillis) override;
  /// Queues the load; the callback runs on the queue's thread.
  void loadSaved(std::shared_ptr<TGDataLayerPersistentStoreCallback> callback) override;
  /// Queues the deletion of the rows whose key is the prefix or starts with
  /// the prefix and ".", compared byte for byte.
  void clearKeysWithPrefix(std::string_view prefix) override;

  const std::string& databaseName() const { return databaseName_; }
  uint64_t maxNumStoredItems() const { return maxNumStoredItems_; }
  const platform::OperationQueuePtr& operationQueue() const { return operationQueue_; }

  /// The stored form of a value; nullopt for one that has none (an object
  /// other than a TGBoolean) or that is nested too deeply.
  static std::optional<platform::Data> serialize(const platform::Value& value);
  /// The value of a stored form; nullopt for bytes that are not one.
  static std::optional<platform::Value> unserialize(std::span<const uint8_t> bytes);

  struct Passkey;
  TGDataLayerPersistentStoreImpl(const Passkey&, std::string databaseName, uint32_t maxNumStoredItems,
                                 platform::OperationQueuePtr operationQueue, platform::ClockPtr clock);

 private:
  // On the queue.
  std::vector<TGKeyValue> loadSingleThreaded();
  void saveSingleThreaded(const std::vector<TGKeyAndSerialized>& rows, uint64_t lifetimeInMillis);
  void clearKeysWithPrefixSingleThreaded(const std::string& prefix);
  bool openDatabaseAndInitStatements();
  void closeDatabase();
  bool tablePresent(const char* tableName);
  sqlite3_stmt* prepareSql(const std::string& sql, const char* description);
  void deleteEntriesOlderThan(int64_t millis);
  void makeRoomForEntries(uint64_t count);
  std::vector<int64_t> peekEntryIds(int64_t count);
  void deleteEntries(const std::vector<int64_t>& ids);
  uint64_t numStoredEntries();
  void writeEntriesToDatabase(const std::vector<TGKeyAndSerialized>& rows, int64_t expireTime);
  std::vector<TGKeyAndSerialized> loadSerialized();
  int64_t currentTimeInMilliseconds() const;

  const std::string databaseName_;
  const uint64_t maxNumStoredItems_;
  const platform::OperationQueuePtr operationQueue_;
  const platform::ClockPtr clock_;

  // Touched only on the queue, one operation at a time.
  sqlite3* database_ = nullptr;
  sqlite3_stmt* insertAnEntryStmt_ = nullptr;
  sqlite3_stmt* queryNumberEntriesStmt_ = nullptr;
  sqlite3_stmt* queryAllEntriesStmt_ = nullptr;
  sqlite3_stmt* queryEntryIdsStmt_ = nullptr;
  sqlite3_stmt* deleteOlderThanStmt_ = nullptr;
};
