/*
 * Exercises the connection pool: how connections are created, lent to a block, given back and
 * counted as checked in or out. Most tests set a limit or a delegate first, run blocks through the
 * pool, and then compare the counts with what the blocks saw. Nested blocks stand for simultaneous
 * users, since the outer one keeps its connection while the inner one asks for another. A last
 * test does the same with real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "SQTestSupport.h"
#include "sqlite/SQDatabasePool.h"

using DB = std::shared_ptr<SQDatabase>;

namespace {

// The flag is read at every request, so a test can switch from accepting to refusing connections
// between two blocks.
class Delegate : public SQDatabasePoolDelegate {
 public:
  std::optional<bool> databasePoolShouldAddDatabaseToPool(SQDatabasePool&, const DB&) override { return allow; }
  void databasePoolDidAddDatabase(SQDatabasePool&, const DB&) override { ++added; }
  bool allow = true;
  int added = 0;
};

}  // namespace

using SQDatabasePoolTest = SQTest;

TEST_F(SQDatabasePoolTest, LimitOfOne) {
  auto pool = SQDatabasePool::databasePoolWithPath(path());
  pool->setMaximumNumberOfDatabasesToCreate(1);
  // Holding the pointer keeps the object alive, so the later comparison cannot match a new
  // connection that happens to get the same address.
  DB first;
  pool->inDatabase([&](const DB& db) {
    ASSERT_TRUE(db);
    first = db;
    EXPECT_TRUE(db->executeUpdate("create table t (a)"));
    EXPECT_EQ(pool->countOfCheckedOutDatabases(), 1u);
    pool->inDatabase([&](const DB& second) { EXPECT_EQ(second, nullptr); });  // the limit is used up
    EXPECT_TRUE(log_.contains("Maximum number of databases (1) has already been reached!"));
  });
  EXPECT_EQ(pool->countOfCheckedInDatabases(), 1u);
  EXPECT_EQ(pool->countOfCheckedOutDatabases(), 0u);
  pool->inDatabase([&](const DB& db) { EXPECT_EQ(db, first); });  // reused

  // The transaction calls return an error pointer, so false means success. A rollback that the
  // block asked for is no error either.
  EXPECT_FALSE(pool->inTransaction([](const DB& db, bool&) { db->executeUpdate("insert into t values (1)"); }));
  EXPECT_FALSE(pool->inDeferredTransaction([](const DB& db, bool& rollback) {
    db->executeUpdate("insert into t values (2)");
    rollback = true;
  }));
  EXPECT_FALSE(pool->inSavePoint([](const DB& db, bool&) { db->executeUpdate("insert into t values (3)"); }));
  // Row 1 was committed, row 2 rolled back and row 3 kept by its savepoint, which leaves "1,3".
  pool->inDatabase([](const DB& db) { EXPECT_EQ(db->stringForQuery("select group_concat(a) from t"), "1,3"); });
  EXPECT_EQ(pool->countOfOpenDatabases(), 1u);
  // This closes the idle connection too, so the number of open ones falls from 1 to 0.
  pool->releaseAllDatabases();
  EXPECT_EQ(pool->countOfOpenDatabases(), 0u);
}

TEST_F(SQDatabasePoolTest, ConnectionsAreMadeOnDemandAndKept) {
  auto pool = SQDatabasePool::databasePoolWithPath(path());
  auto delegate = std::make_shared<Delegate>();
  pool->setDelegate(delegate);
  pool->inDatabase([&](const DB& a) {
    // The outer block still holds its connection, so the pool has to make a second one.
    pool->inDatabase([&](const DB& b) {
      ASSERT_TRUE(a && b);
      EXPECT_NE(a, b);
    });
  });
  EXPECT_EQ(delegate->added, 2);
  EXPECT_EQ(pool->countOfCheckedInDatabases(), 2u);
  pool->inDatabase([](const DB&) {});
  // Two connections were idle, so the block above reused one and the delegate was not told of
  // another.
  EXPECT_EQ(delegate->added, 2);

  DB taken = pool->db();
  pool->pushDatabaseBackInPool(taken);
  try {
    // The first give-back already made it idle. Listing it twice would let two users get the same
    // connection, so the pool throws and its count stays at 2.
    pool->pushDatabaseBackInPool(taken);
    ADD_FAILURE() << "a second give-back went through";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "Database already in pool");
    EXPECT_EQ(e.reason(), "The SQDatabase being put back into the pool is already present in the pool");
  }
  EXPECT_EQ(pool->countOfOpenDatabases(), 2u);
}

// A connection the delegate refuses leaves the pool, so that it does not
// use up the limit.
TEST_F(SQDatabasePoolTest, RefusedConnectionsDoNotCountAgainstTheLimit) {
  auto pool = SQDatabasePool::databasePoolWithPath(path());
  pool->setMaximumNumberOfDatabasesToCreate(1);
  auto delegate = std::make_shared<Delegate>();
  pool->setDelegate(delegate);
  pool->inDatabase([](const DB& db) { ASSERT_TRUE(db); });  // one idle connection now
  delegate->allow = false;
  pool->inDatabase([](const DB& db) { EXPECT_EQ(db, nullptr); });
  pool->inDatabase([](const DB& db) { EXPECT_EQ(db, nullptr); });
  // The idle connection was refused when it was asked for again and then dropped. The second
  // refusal therefore concerned a new connection, which was not kept either.
  EXPECT_EQ(pool->countOfOpenDatabases(), 0u);
  delegate->allow = true;
  pool->inDatabase([](const DB& db) { EXPECT_TRUE(db && db->goodConnection()); });
  EXPECT_FALSE(log_.contains("Maximum number of databases"));
}

TEST_F(SQDatabasePoolTest, UnopenableDatabaseAndThrowingBlocks) {
  auto pool = SQDatabasePool::databasePoolWithPath(path("nowhere/x.db"));
  pool->inDatabase([](const DB& db) { EXPECT_EQ(db, nullptr); });
  EXPECT_TRUE(log_.contains("Could not open up the database at path " + path("nowhere/x.db")));
  EXPECT_EQ(pool->countOfOpenDatabases(), 0u);
  // The returned error is the only sign that the block was skipped.
  EXPECT_TRUE(pool->inTransaction([](const DB&, bool&) { ADD_FAILURE() << "ran without a connection"; }));

  auto good = SQDatabasePool::databasePoolWithPath(path());
  // The exception must reach the caller, and only after the connection is back in the pool, as the
  // counts below show.
  EXPECT_THROW(good->inDatabase([](const DB&) { throw std::runtime_error("block failed"); }), std::runtime_error);
  EXPECT_EQ(good->countOfCheckedInDatabases(), 1u);  // given back all the same
  EXPECT_EQ(good->countOfCheckedOutDatabases(), 0u);
}

TEST_F(SQDatabasePoolTest, TheDelegateMayAskThePoolAgainUnderItsLock) {
  // Called under the pool's lock, it asks for counts and runs locked work.
  struct Asking : SQDatabasePoolDelegate {
    std::optional<bool> databasePoolShouldAddDatabaseToPool(SQDatabasePool& pool, const DB&) override {
      openWhenAsked = pool.countOfOpenDatabases();
      pool.executeLocked([&] { lockedRan = true; });
      return true;
    }
    void databasePoolDidAddDatabase(SQDatabasePool& pool, const DB&) override {
      outWhenAdded = pool.countOfCheckedOutDatabases();
    }
    // The tests expect 0 and 1, so 99 shows a callback that never ran.
    size_t openWhenAsked = 99, outWhenAdded = 99;
    bool lockedRan = false;
  };
  auto pool = SQDatabasePool::databasePoolWithPath(path());
  auto delegate = std::make_shared<Asking>();
  pool->setDelegate(delegate);
  pool->inDatabase([](const DB& db) { EXPECT_TRUE(db); });
  EXPECT_EQ(delegate->openWhenAsked, 0u);  // the new connection is not in the pool yet
  EXPECT_EQ(delegate->outWhenAdded, 1u);
  EXPECT_TRUE(delegate->lockedRan);
  EXPECT_FALSE(log_.contains("would deadlock"));
}

// Readers on several threads each get a connection of their own and give it back.
TEST_F(SQDatabasePoolTest, ConcurrentReaders) {
  auto pool = SQDatabasePool::databasePoolWithPath(path());
  pool->inDatabase(
      [](const DB& db) { ASSERT_TRUE(db->executeStatements("create table t (a); insert into t values (5);")); });
  // Four threads increment this at once, so it has to be atomic. Each adds one for each of its 20
  // reads, which makes 80.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        pool->inDatabase([&](const DB& db) {
          if (db && db->intForQuery("select a from t") == 5) ++good;
        });
      }
    });
  }
  // The counts below are settled only when no thread is still inside a block.
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 80);
  EXPECT_EQ(pool->countOfCheckedOutDatabases(), 0u);
  // At most four blocks run at a time and idle connections are reused, so a fifth is never needed.
  // Fewer are made when the threads overlap less.
  EXPECT_LE(pool->countOfOpenDatabases(), 4u);
}
