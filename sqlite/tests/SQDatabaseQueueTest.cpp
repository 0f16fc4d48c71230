/*
 * Tests a queue that gives blocks of work one shared connection, one block at a time. The fixture
 * opens a queue on a file and creates a table, and the tests then look at the rows, the returned
 * errors and the log. They cover serialisation across threads, refusal of nested calls, reopening
 * after a close, and what becomes of a transaction when its block asks for a rollback, throws or
 * cannot begin. Because the connection is shared, whatever one block leaves open is met by the
 * next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SQTestSupport.h"
#include "sqlite/SQDatabasePool.h"
#include "sqlite/SQDatabaseQueue.h"

using DB = std::shared_ptr<SQDatabase>;

class SQDatabaseQueueTest : public SQTest {
 protected:
  void SetUp() override {
    queue_ = SQDatabaseQueue::databaseQueueWithPath(path());
    ASSERT_TRUE(queue_);
    queue_->inDatabase([](const DB& db) { ASSERT_TRUE(db->executeUpdate("create table t (a integer)")); });
  }
  // Runs a block of its own, so it must not be called from inside another one. The starting -1
  // tells a block that never ran from an empty table, which gives 0.
  int count() {
    int n = -1;
    queue_->inDatabase([&](const DB& db) { n = db->intForQuery("select count(*) from t"); });
    return n;
  }
  std::shared_ptr<SQDatabaseQueue> queue_;
};

TEST_F(SQDatabaseQueueTest, CreationAndPath) {
  EXPECT_EQ(queue_->path(), path());
  // These are the default flags; the read-only queue further down passes its own.
  EXPECT_EQ(queue_->openFlags(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_EQ(&SQDatabaseQueue::databaseClass(), &SQDatabase::staticClassInfo());
  // SQLite creates a missing file but not a missing directory, so the open fails and no queue is
  // returned.
  EXPECT_EQ(SQDatabaseQueue::databaseQueueWithPath(path("nowhere/x.db")), nullptr);
  EXPECT_TRUE(log_.contains("Could not create database queue for path " + path("nowhere/x.db")));
  auto memory = SQDatabaseQueue::databaseQueueWithPath();
  ASSERT_TRUE(memory);
  memory->inDatabase([](const DB& db) { EXPECT_EQ(db->sqlitePath(), ":memory:"); });
}

// Eight threads each add one to a stored counter many times by reading and
// writing it back: only serialised blocks leave the exact total.
TEST_F(SQDatabaseQueueTest, BlocksFromManyThreadsRunOneAtATime) {
  // Turning off synchronous saves a disk sync for each of the 200 updates. The single row with 0
  // is the counter.
  queue_->inDatabase(
      [](const DB& db) { ASSERT_TRUE(db->executeStatements("pragma synchronous = off; insert into t values (0);")); });
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        queue_->inDatabase([&](const DB& db) {
          // fetch_add returns the value from before the addition, so anything but 0 means that
          // another block is between its own add and subtract.
          if (inside.fetch_add(1) != 0) overlapped = true;
          int value = db->intForQuery("select a from t");
          // Giving up the processor between the read and the write makes a lost update likely if
          // two blocks could overlap.
          std::this_thread::yield();
          db->executeUpdate("update t set a = ?", value + 1);
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  // Eight threads with 25 rounds each add up to 200.
  queue_->inDatabase([](const DB& db) { EXPECT_EQ(db->intForQuery("select a from t"), 200); });
}

TEST_F(SQDatabaseQueueTest, ReentryIsRefusedAtEveryEntryPoint) {
  // Pairs the name expected in the log with a nested call. The transaction forms must also return
  // an error, while inDatabase and close have only the log to report through.
  const struct {
    const char* entry;
    std::function<void()> call;
  } entries[] = {
      {"inDatabase:", [&] { queue_->inDatabase([](const DB& db) { db->executeUpdate("insert into t values (1)"); }); }},
      {"inTransaction:",
       [&] {
         EXPECT_TRUE(queue_->inTransaction([](const DB& db, bool&) { db->executeUpdate("insert into t values (1)"); }));
       }},
      {"inDeferredTransaction:",
       [&] {
         EXPECT_TRUE(
             queue_->inDeferredTransaction([](const DB& db, bool&) { db->executeUpdate("insert into t values (1)"); }));
       }},
      {"inSavePoint:",
       [&] {
         EXPECT_TRUE(queue_->inSavePoint([](const DB& db, bool&) { db->executeUpdate("insert into t values (1)"); }));
       }},
      {"close", [&] { queue_->close(); }},
  };
  for (const auto& e : entries) {
    SCOPED_TRACE(e.entry);
    // Clearing the log ensures that the message found below comes from this entry and not from an
    // earlier one.
    log_.clear();
    bool after = false;
    queue_->inDatabase([&](const DB& db) {
      e.call();
      after = db->goodConnection();  // the outer block goes on with its connection
    });
    EXPECT_TRUE(after);
    EXPECT_TRUE(log_.contains(std::string(e.entry) +
                              " was called reentrantly on the same queue, which would lead to a deadlock"));
    // Zero rows after each entry show that the inner block never ran, since each inner block would
    // insert one.
    EXPECT_EQ(count(), 0);
  }
}

TEST_F(SQDatabaseQueueTest, CloseThenReopen) {
  queue_->inDatabase([](const DB& db) { db->executeUpdate("insert into t values (7)"); });
  queue_->close();
  // The block after a close opens the connection again, and the row written before is read back
  // from the file.
  queue_->inDatabase([](const DB& db) {
    ASSERT_TRUE(db);
    EXPECT_EQ(db->intForQuery("select a from t"), 7);
  });

  // A reopen that fails (a read-only queue pointed at a file that is not
  // there) hands the block nothing.
  auto readOnly = SQDatabaseQueue::databaseQueueWithPath(path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(readOnly);
  // The queue has to be closed before its path changes, because the new path takes effect at the
  // reopen. Read-only flags keep SQLite from creating the missing file.
  readOnly->close();
  readOnly->setPath(path("missing.db"));
  bool called = false;
  readOnly->inDatabase([&](const DB& db) {
    called = true;
    EXPECT_EQ(db, nullptr);
  });
  EXPECT_TRUE(called);
  EXPECT_TRUE(log_.contains("SQDatabaseQueue could not reopen database for path " + path("missing.db")));
  EXPECT_TRUE(readOnly->inTransaction([](const DB&, bool&) { ADD_FAILURE() << "ran without a connection"; }));
}

TEST_F(SQDatabaseQueueTest, OpenResultSetWarning) {
  // The result set outlives the block through this pointer, so it is still open when the queue
  // checks after the block.
  std::shared_ptr<SQResultSet> kept;
  queue_->inDatabase([&](const DB& db) { kept = db->executeQuery("select * from t"); });
  EXPECT_TRUE(log_.contains(
      "Warning: there is at least one open result set around after performing [SQDatabaseQueue inDatabase:]"));
  kept->close();
}

TEST_F(SQDatabaseQueueTest, TransactionsAndSavePoints) {
  EXPECT_FALSE(queue_->inTransaction([](const DB& db, bool&) { db->executeUpdate("insert into t values (1)"); }));
  EXPECT_FALSE(queue_->inDeferredTransaction([](const DB& db, bool& rollback) {
    db->executeUpdate("insert into t values (2)");
    rollback = true;
  }));
  EXPECT_EQ(count(), 1);

  // Savepoints of the queue and of the connection count separately and nest.
  EXPECT_FALSE(queue_->inSavePoint([](const DB& db, bool&) {
    db->executeUpdate("insert into t values (3)");
    EXPECT_FALSE(db->inSavePoint([&](bool& rollback) {
      db->executeUpdate("insert into t values (4)");
      rollback = true;
    }));
  }));
  // Rows 1 and 3 remain. The inner savepoint took back row 4 alone, without undoing the outer
  // one's row 3.
  queue_->inDatabase([](const DB& db) { EXPECT_EQ(db->stringForQuery("select group_concat(a) from t"), "1,3"); });
}

// A transaction that cannot begin runs nothing and commits nothing: here the
// connection is already inside a transaction that must stay open.
TEST_F(SQDatabaseQueueTest, FailedBeginSkipsTheBlock) {
  // Nothing ends this transaction with the block, so the next block meets it on the same
  // connection.
  queue_->inDatabase([](const DB& db) {
    ASSERT_TRUE(db->beginTransaction());
    db->executeUpdate("insert into t values (1)");
  });
  bool ran = false;
  platform::ErrorPtr error = queue_->inTransaction([&](const DB&, bool&) { ran = true; });
  EXPECT_FALSE(ran);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "SQDatabase");
  EXPECT_EQ(error->localizedDescription(), "cannot start a transaction within a transaction");
  // The failed begin must not roll back the transaction it ran into. Undoing it here removes row
  // 1, so the count is 0.
  queue_->inDatabase([](const DB& db) {
    EXPECT_TRUE(db->inTransaction());
    EXPECT_TRUE(db->rollback());
  });
  EXPECT_EQ(count(), 0);
}

// A block that throws leaves neither its transaction nor its savepoint open.
TEST_F(SQDatabaseQueueTest, ThrowingBlocksRollBack) {
  EXPECT_THROW(queue_->inTransaction([](const DB& db, bool&) {
    db->executeUpdate("insert into t values (1)");
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  EXPECT_THROW(queue_->inSavePoint([](const DB& db, bool&) {
    db->executeUpdate("insert into t values (2)");
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  EXPECT_EQ(count(), 0);
  // This transaction can begin only if the two throwing blocks left nothing open.
  EXPECT_FALSE(queue_->inTransaction([](const DB& db, bool&) { db->executeUpdate("insert into t values (3)"); }));
  EXPECT_EQ(count(), 1);
}
