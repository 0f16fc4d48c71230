/*
 * Checks the SQLite store behind the data layer from both sides: rows are written through the
 * store and read with the sqlite3 command line, or planted there and loaded through the store. The
 * store works on an operation queue, so a test waits for the queue before it looks at the file. A
 * second store on the same file stands for a restart, and the virtual clock decides which rows
 * have expired. Later tests put a data layer on top, then damage the file, or use a separate
 * writer process for failures that a test cannot stage in its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Log.h"
#include "platform/files/Sandbox.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/OperationQueue.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGTypes.h"
#include "tagmanager/tests/TGDataLayerTestSupport.h"
#include "tagmanager/tests/TGTestSupport.h"
#include "testsupport/Command.h"
#include "testsupport/ScopedSandbox.h"

using platform::Dictionary;
using platform::Value;
using tgtest::list;
using tgtest::map;
using tgtest::null;
using tgtest::Recorder;

namespace {

// Lifetimes are given to the store in milliseconds.
constexpr uint64_t kHour = 3600000;

// Turns the load callback into a future. A promise takes one value, so each load needs a new
// instance.
class Loaded : public TGDataLayerPersistentStoreCallback {
 public:
  void onKeyValuesLoaded(const std::vector<TGKeyValue>& keyValues) override { promise.set_value(keyValues); }
  std::promise<std::vector<TGKeyValue>> promise;
};

class TGStoreTest : public tgtest::VerboseLogTest {
 protected:
  // Each store has its own queue but shares the file name and the clock, so a new one finds what
  // an earlier one saved. The cap is the number of rows the table may hold.
  std::shared_ptr<TGDataLayerPersistentStoreImpl> newStore(uint32_t cap = 2000) {
    return TGDataLayerPersistentStoreImpl::create("tagmanager.db", cap, platform::OperationQueue::create("store"),
                                                  clock);
  }
  // Blocks the calling thread until the callback has run, so a load that never reported would hang
  // the test.
  static std::vector<TGKeyValue> load(TGDataLayerPersistentStoreImpl& store) {
    auto callback = std::make_shared<Loaded>();
    auto result = callback->promise.get_future();
    store.loadSaved(callback);
    return result.get();
  }
  // Saves and clears are queued. Without this wait the command line could read the file before
  // they are written.
  static void finish(TGDataLayerPersistentStoreImpl& store) {
    store.operationQueue()->waitUntilAllOperationsAreFinished();
  }
  std::string dbPath() const { return platform::Sandbox::libraryDirectory() + "/tagmanager.db"; }
  /// The sqlite3 command line's answer to the statements, in its list form.
  std::string sql(const std::string& statements) const {
    // Columns come back joined by "|" and each row ends in a newline, which is why the expected
    // strings do too. A failing command is reported, but the test goes on.
    auto [out, status] = tgtest::run("sqlite3 -batch '" + dbPath() + "'", statements);
    EXPECT_EQ(status, 0) << statements;
    return out;
  }
  // Rounded, since seconds in a double times 1000 can land just beside the whole millisecond.
  int64_t nowMillis() const { return std::llround(clock->date().secondsSince1970() * 1000); }

  testsupport::ScopedSandbox sandbox;
  // At today's date (a whole second), as the writer process (on the real clock) has it.
  std::shared_ptr<platform::VirtualClock> clock =
      platform::VirtualClock::create(platform::Date(std::floor(platform::Date::now().secondsSince1970())));
};

std::vector<std::string> keysOf(const std::vector<TGKeyValue>& keyValues) {
  std::vector<std::string> keys;
  keys.reserve(keyValues.size());
  for (const auto& kv : keyValues) keys.push_back(kv.key());
  return keys;
}

/// Equal, and of the same kinds all the way down: each number's type, TGBoolean as itself.
void expectSameValue(const Value& a, const Value& b, const std::string& where) {
  // A different kind ends this call at once, because the branches below read b as the kind of a.
  // Recursion extends the path for the failure message: the 2.5 inside the saved "list" is
  // reported at list[4][0].
  ASSERT_EQ(a.kind(), b.kind()) << where;
  EXPECT_EQ(a, b) << where;
  if (a.isNumber()) {
    EXPECT_EQ(a.asNumber()->typeCode(), b.asNumber()->typeCode()) << where;
  } else if (a.isObject()) {
    EXPECT_EQ(a.asObject()->className(), b.asObject()->className()) << where;
  } else if (a.isArray()) {
    for (size_t i = 0; i < a.asArray()->size(); ++i) {
      std::string at = where;
      at += '[';
      at += std::to_string(i);
      at += ']';
      expectSameValue(a[i], b[i], at);
    }
  } else if (a.isDictionary()) {
    for (const auto& [key, item] : *a.asDictionary()) {
      std::string at = where;
      at += '.';
      at += key;
      expectSameValue(item, b[key], at);
    }
  }
}

/// The state letter of the thread in /proc ('S' while it waits).
char threadState(pid_t tid) {
  // Linux lists the thread's name in parentheses before its state, and the name may itself hold a
  // ")". Searching from the end finds the right one, and the state is two characters further on. A
  // thread that is gone gives '?'.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

}  // namespace

// MARK: - The file

TEST_F(TGStoreTest, FirstLoadMakesTheTableWithItsExactSchema) {
  // Loading from a file that does not exist yet is enough to create the table, before anything is
  // saved.
  auto store = newStore();
  EXPECT_TRUE(load(*store).empty());
  EXPECT_EQ(sql("SELECT sql FROM sqlite_master WHERE name = 'datalayer';"),
            "CREATE TABLE datalayer ( 'ID' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, 'key' STRING NOT NULL, "
            "'value' BLOB NOT NULL, 'expires' INTEGER NOT NULL)\n");

  store->saveKeyValues({TGKeyValue("user.id", "u1"), TGKeyValue("n", 5)}, kHour);
  finish(*store);
  // The virtual clock has not moved since the save, so the expiry can be compared exactly.
  const int64_t expires = nowMillis() + static_cast<int64_t>(kHour);
  EXPECT_EQ(sql("SELECT ID, typeof(key), key, typeof(value), expires FROM datalayer;"),
            "1|text|user.id|blob|" + std::to_string(expires) + "\n2|text|n|blob|" + std::to_string(expires) + "\n");
}

TEST_F(TGStoreTest, MakesRoomByDeletingTheOldestRows) {
  auto store = newStore();
  // The load makes the table that the command line inserts into.
  ASSERT_TRUE(load(*store).empty());
  // 1,990 rows in one go through the command line, then 20 through the store.
  const platform::Data blob = *TGDataLayerPersistentStoreImpl::serialize("x");
  // SQL writes a blob as X'...' with two hex digits a byte, the high half first.
  std::string hex;
  for (uint8_t b : blob.span()) hex += "0123456789ABCDEF"[b >> 4], hex += "0123456789ABCDEF"[b & 15];
  sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1990) "
      "INSERT INTO datalayer (key, value, expires) SELECT 'old' || i, X'" +
      hex + "', " + std::to_string(nowMillis() + static_cast<int64_t>(kHour)) + " FROM n; COMMIT;");
  std::vector<TGKeyValue> batch;
  batch.reserve(20);
  for (int i = 0; i < 20; ++i) batch.emplace_back("new" + std::to_string(i), i);
  // Capturing starts only now, so the list holds just what the save logs.
  platform::LogCapture log(false);
  store->saveKeyValues(batch, kHour);
  finish(*store);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"RuleTagManager info: DataLayer store full, deleting 10 entries to make room."});
  // 1990 rows and 20 new ones are 10 over the cap of 2000. IDs 1 to 10 go, and 11 to 2010 stay.
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(ID), MAX(ID) FROM datalayer;"), "2000|11|2010\n");
  EXPECT_EQ(sql("SELECT key FROM datalayer WHERE ID IN (11, 2010);"), "old11\nnew19\n");
}

TEST_F(TGStoreTest, MakesRoomPastTheLibrarysLimitOfPlaceholders) {
  // More rows to delete than one statement may name (the library's limit,
  // 250,000 as Debian builds it): deleted in pieces, all of them.
  const std::string limitLine = sql(".limit variable_number");  // "     variable_number 250000"
  // The number follows the last space of the padded line.
  const int limit = std::stoi(limitLine.substr(limitLine.rfind(' ') + 1));
  // With a limit of 250,000 this is 260,000 rows. One new row under a cap of 5 means that 260,000
  // + 1 - 5 = 259,996 must go, which is stored - 4, and the lowest ID left is 259,997, which is
  // stored - 3.
  const int stored = limit + 10000;
  auto store = newStore(5);
  ASSERT_TRUE(load(*store).empty());
  sql("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(stored) +
      ") INSERT INTO datalayer (key, value, expires) SELECT 'old' || i, X'5401', " +
      std::to_string(nowMillis() + static_cast<int64_t>(kHour)) + " FROM n; COMMIT;");
  platform::LogCapture log(false);
  store->saveKeyValues({TGKeyValue("new", 1)}, kHour);
  finish(*store);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"RuleTagManager info: DataLayer store full, deleting " +
                                                  std::to_string(stored - 4) + " entries to make room."});
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(ID) FROM datalayer;"), "5|" + std::to_string(stored - 3) + "\n");
}

// The limit is exclusive: with a lifetime of 1000 the row is still there after 999 ms and gone
// after exactly 1000.
TEST_F(TGStoreTest, ARowDiesAtItsExpiryMillisecond) {
  auto store = newStore();
  store->saveKeyValues({TGKeyValue("k", "v")}, 1000);
  finish(*store);
  EXPECT_EQ(sql("SELECT expires FROM datalayer;"), std::to_string(nowMillis() + 1000) + "\n");
  clock->advance(0.999);
  EXPECT_EQ(keysOf(load(*store)), std::vector<std::string>{"k"});
  clock->advance(0.001);
  EXPECT_TRUE(load(*store).empty());
  // The load deletes expired rows from the file and does not merely leave them out of its result.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM datalayer;"), "0\n");

  // A save also clears what has died, before it writes.
  store->saveKeyValues({TGKeyValue("a", 1)}, 1000);
  finish(*store);
  clock->advance(1.0);
  store->saveKeyValues({TGKeyValue("b", 1)}, 1000);
  finish(*store);
  EXPECT_EQ(sql("SELECT key FROM datalayer;"), "b\n");
}

// Saving a key again adds a row and does not replace the old one. Replay follows the IDs, so the
// value saved last wins.
TEST_F(TGStoreTest, TwoSavesOfOneKeyReplayOldestFirst) {
  {
    auto store = newStore();
    store->saveKeyValues({TGKeyValue("user.id", "u1")}, kHour);
    store->saveKeyValues({TGKeyValue("user.id", "u2")}, kHour);
    finish(*store);
  }
  EXPECT_EQ(sql("SELECT ID, key FROM datalayer;"), "1|user.id\n2|user.id\n");
  auto store = newStore();
  auto dataLayer = TGDataLayer::create(store);
  // A push of an unrelated key waits for the replay, so the get below cannot run too early.
  dataLayer->push(Dictionary{{"after", 1}});
  EXPECT_EQ(dataLayer->get("user.id"), Value("u2"));
  // Still two rows: replaying saved values does not save them again.
  EXPECT_EQ(keysOf(load(*store)), (std::vector<std::string>{"user.id", "user.id"}));
}

TEST_F(TGStoreTest, ClearingAPrefixDeletesOnlyWhatItNames) {
  // Keys are compared byte for byte: no letter case folded, "_" and "%" plain characters.
  const std::vector<std::string> keys = {"a", "a.b", "a.b.c", "ab", "A.b", "axb.c"};
  // A prefix names the key equal to it and the keys that continue it with a dot. So "a" removes a,
  // a.b and a.b.c but leaves ab, and "a_b" removes nothing, where a LIKE pattern would also have
  // taken axb.c.
  struct Case {
    std::string prefix;
    std::string left;
  };
  const Case cases[] = {
      {"a", "ab\nA.b\naxb.c\n"},
      {"A", "a\na.b\na.b.c\nab\naxb.c\n"},
      {"a_b", "a\na.b\na.b.c\nab\nA.b\naxb.c\n"},
      {"a%b", "a\na.b\na.b.c\nab\nA.b\naxb.c\n"},
      {"a.b", "a\nab\nA.b\naxb.c\n"},
      {"", "a\na.b\na.b.c\nab\nA.b\naxb.c\n"},
  };
  auto store = newStore();
  for (const Case& c : cases) {
    std::vector<TGKeyValue> rows;
    rows.reserve(keys.size());
    for (const auto& key : keys) rows.emplace_back(key, 1);
    store->saveKeyValues(rows, kHour);
    // Queued right behind the save with no wait between, so the clear must run after it to find
    // the rows.
    store->clearKeysWithPrefix(c.prefix);
    finish(*store);
    EXPECT_EQ(sql("SELECT key FROM datalayer ORDER BY ID;"), c.left) << "prefix " << c.prefix;
    // Empties the table so that the next case starts with only its own rows.
    sql("DELETE FROM datalayer;");
  }
}

TEST_F(TGStoreTest, ARowThatDoesNotReadBackIsDropped) {
  auto store = newStore();
  store->saveKeyValues({TGKeyValue("good", "g")}, kHour);
  finish(*store);
  // Well ahead of the clock, so that the planted rows can drop out only for being unreadable, not
  // for being expired.
  const auto future = std::to_string(nowMillis() + 100000);
  // The bad rows lie between two good ones, so the load has to carry on past each of them to reach
  // "later".
  sql("INSERT INTO datalayer (key, value, expires) VALUES ('empty', X'', " + future + "), ('junk', X'00ff', " + future +
      "), ('cut', X'540104', " + future + "), ('after', X'5401', " + future + ");");
  store->saveKeyValues({TGKeyValue("later", "l")}, kHour);
  platform::LogCapture log(false);
  EXPECT_EQ(keysOf(load(*store)), (std::vector<std::string>{"good", "later"}));
  for (const char* key : {"empty", "junk", "cut", "after"})
    EXPECT_TRUE(log.contains(std::string("Unable to read the saved value of ") + key)) << key;
}

TEST_F(TGStoreTest, EveryValueKindAndKeyComesBackAfterARestart) {
  // Numbers of equal value appear in several types, such as 42 as int and as int64_t, because the
  // comparison below also checks the type code. Some strings are built with a length, as a literal
  // alone would end at the zero byte.
  const std::vector<TGKeyValue> saved = {
      {"text", "Tromsø ✓"},
      {"empty", ""},
      {"nul", std::string("a\0b", 3)},
      {"int", 42},
      {"long", int64_t{42}},
      {"max", std::numeric_limits<int64_t>::max()},
      {"min", std::numeric_limits<int64_t>::min()},
      {"unsigned", std::numeric_limits<uint64_t>::max()},
      {"double", 0.1},
      {"whole double", 3.0},
      {"float", 1.5f},
      {"number bool", true},
      {"yes", Value(TGBoolean::yes())},
      {"no", Value(TGBoolean::booleanWithBool(false))},
      {"null", null()},
      {"list", list({1, "a", null(), Value(TGBoolean::yes()), list({2.5}), map({{"k", "v"}})})},
      {"map", map({{"x", map({{"y", list({1})}})}, {"", 1}, {"empty", map({})}})},
      // Keys that text in the column's affinity would turn into numbers, or cut.
      {"007", 1},
      {"1.50", 2},
      {" 12", 3},
      {"1e3", 4},
      {std::string("a\0b", 3), 5},
      {"\xff\xfe", 6},
      {"...", 7},
  };
  {
    auto store = newStore();
    platform::LogCapture log(false);
    // The value that cannot be serialized goes last, so the rows before it keep IDs 1 to 24. It is
    // logged and skipped, and the others are saved all the same.
    auto withExtras = saved;
    withExtras.emplace_back("message", TGPValueObject::object(TGTypes::objectToValue("m")));
    store->saveKeyValues(withExtras, kHour);
    finish(*store);
    EXPECT_TRUE(log.contains("Unable to serialize the value of message"));
  }
  // SQLite gives a column declared STRING numeric affinity, which would turn the text 007 into 7.
  // Blobs are exempt from that, so keys at risk are stored as blobs: rows 18, 19 and 22 are "007",
  // "1.50" and the key with a zero byte.
  EXPECT_EQ(sql("SELECT typeof(key) FROM datalayer WHERE ID IN (1, 18, 19, 22);"), "text\nblob\nblob\nblob\n");

  auto store = newStore();
  auto loaded = load(*store);
  ASSERT_EQ(loaded.size(), saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ(loaded[i].key(), saved[i].key());
    expectSameValue(loaded[i].value(), saved[i].value(), saved[i].key());
  }
  // A distinct zero has no identity to keep: it comes back as the integer 0.
  store->saveKeyValues({TGKeyValue("zero", TGTypes::defaultInt64())}, kHour);
  // Rows load oldest first, so the one just saved is at the back.
  expectSameValue(load(*store).back().value(), Value(0), "zero");

  auto dataLayer = TGDataLayer::create(newStore());
  // An empty push changes nothing but waits for the saved values.
  dataLayer->push(Dictionary{});
  EXPECT_EQ(dataLayer->get("007"), Value(1));
  EXPECT_EQ(dataLayer->get("1.50"), Value(2));  // "1" → "50"
  EXPECT_EQ(dataLayer->get("map.x.y"), list({1}));
}

// MARK: - With the data layer

TEST_F(TGStoreTest, APushWaitsUntilTheSavedLeavesAreReplayed) {
  {
    auto store = newStore();
    store->saveKeyValues({TGKeyValue("user.id", "u1"), TGKeyValue("user.tags", list({"a"}))}, kHour);
    finish(*store);
  }
  auto queue = platform::OperationQueue::create("held");
  // Holds back the load that the data layer asks for, so the moment before the replay lasts as
  // long as the test needs.
  queue->setSuspended(true);
  auto store = TGDataLayerPersistentStoreImpl::create("tagmanager.db", 2000, queue, clock);
  auto dataLayer = TGDataLayer::create(store);
  auto listener = std::make_shared<Recorder>();
  // Registered while the queue is held, so that the listener hears the replay from its first
  // update.
  dataLayer->registerListener(listener);

  // The kernel's thread id is what /proc uses, and std::thread does not offer it, so the pusher
  // stores its own before pushing.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread pusher([&] {
    tid = gettid();
    dataLayer->push(Dictionary{{"user", map({{"id", "outside"}})}});
    returned = true;
  });
  // Until the pusher sleeps in push().
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline ends the wait without failing by itself. The checks that follow decide whether
  // the push was really held.
  while ((tid == 0 || threadState(tid) != 'S') && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_FALSE(returned);
  EXPECT_FALSE(dataLayer->isPersistentStoreLoaded());
  EXPECT_TRUE(dataLayer->get("user").isNil());

  queue->setSuspended(false);
  pusher.join();
  // Each saved leaf arrives as an update of its own, in saved order, and the push comes last. It
  // therefore replaces the saved id, while the saved tags stay.
  EXPECT_EQ(listener->updates(), (std::vector<Dictionary>{Dictionary{{"user", map({{"id", "u1"}})}},
                                                          Dictionary{{"user", map({{"tags", list({"a"})}})}},
                                                          Dictionary{{"user", map({{"id", "outside"}})}}}));
  EXPECT_EQ(dataLayer->get("user"), map({{"id", "outside"}, {"tags", list({"a"})}}));
}

TEST_F(TGStoreTest, LeavesWithALifetimeSurviveARestartUntilCleared) {
  {
    auto dataLayer = TGDataLayer::create(newStore());
    // A lifetime in the same push makes its leaves persistent, one row each: user.id and user.n.
    // The lifetime entry itself is not saved.
    dataLayer->push(Dictionary{{"rtm", map({{"lifetime", "1h"}})}, {"user", map({{"id", "u1"}, {"n", 2}})}});
    // Adding this to the present would overflow a signed 64-bit number, so the row expires at the
    // highest value.
    dataLayer->push(Dictionary{{"rtm", map({{"lifetime", "9223372036854775807"}})}, {"forever", 1}});
    // No lifetime comes with this push, so it stays in memory and is missing after the restart.
    dataLayer->push(Dictionary{{"plain", 1}});
    finish(*std::static_pointer_cast<TGDataLayerPersistentStoreImpl>(dataLayer->persistentStore()));
  }
  // The longest lifetime runs past the 64-bit range from now: capped.
  EXPECT_EQ(sql("SELECT key, expires FROM datalayer;"),
            "user.id|" + std::to_string(nowMillis() + static_cast<int64_t>(kHour)) + "\nuser.n|" +
                std::to_string(nowMillis() + static_cast<int64_t>(kHour)) + "\nforever|9223372036854775807\n");
  {
    auto dataLayer = TGDataLayer::create(newStore());
    dataLayer->push(Dictionary{});
    EXPECT_EQ(dataLayer->get("user"), map({{"id", "u1"}, {"n", 2}}));
    EXPECT_TRUE(dataLayer->get("plain").isNil());
    // Queued like a save. The wait below makes sure that the rows are gone from the file before
    // the next store reads it.
    dataLayer->clearPersistentKeysWithPrefix("user");
    finish(*std::static_pointer_cast<TGDataLayerPersistentStoreImpl>(dataLayer->persistentStore()));
  }
  auto dataLayer = TGDataLayer::create(newStore());
  dataLayer->push(Dictionary{});
  EXPECT_TRUE(dataLayer->get("user").isNil());
  EXPECT_EQ(dataLayer->get("forever"), Value(1));
}

// MARK: - Bad files

TEST_F(TGStoreTest, AGarbageFileIsLoggedAndLoadsNothing) {
  {
    std::ofstream garbage(dbPath(), std::ios::binary);
    for (int i = 0; i < 200; ++i) garbage << "no database here ";
  }
  platform::LogCapture log(false);
  auto dataLayer = TGDataLayer::create(newStore());
  dataLayer->push(Dictionary{{"rtm", map({{"lifetime", "1h"}})}, {"k", 1}});  // does not wait for good
  // The data layer goes on working in memory when its store cannot.
  EXPECT_EQ(dataLayer->get("k"), Value(1));
  finish(*std::static_pointer_cast<TGDataLayerPersistentStoreImpl>(dataLayer->persistentStore()));
  EXPECT_TRUE(log.contains("RuleTagManager error: Error: Failed to prepare table exists stmt: file is not a database"));
  EXPECT_TRUE(log.contains("RuleTagManager error: Error initializing RTM database: file is not a database"));
  // 200 times 17 characters, or 3400 bytes: the store has neither replaced nor extended the file
  // it could not read.
  EXPECT_EQ(std::filesystem::file_size(dbPath()), 200u * 17u);
}

TEST_F(TGStoreTest, AFolderInPlaceOfTheFileIsLogged) {
  std::filesystem::create_directory(dbPath());
  platform::LogCapture log(false);
  auto store = newStore();
  // The callback must hear an empty list even when the file cannot be opened, or the load would
  // never return.
  EXPECT_TRUE(load(*store).empty());
  store->saveKeyValues({TGKeyValue("k", 1)}, kHour);
  store->clearKeysWithPrefix("k");
  finish(*store);
  // Each operation tries again, and fails again.
  EXPECT_EQ(log.lines(), std::vector<std::string>(3, "RuleTagManager error: Unable to open RTM database"));
}

TEST_F(TGStoreTest, AReadOnlyFileStillLoads) {
  {
    auto store = newStore();
    store->saveKeyValues({TGKeyValue("a", 1), TGKeyValue("b", 2)}, kHour);
    finish(*store);
  }
  // Read-only for everybody but root; the writer drops to nobody when run as root.
  const std::string home = sandbox.home().string();
  // The home must stay open to other users so that the writer can reach the file. The folder is
  // closed as well, since SQLite also needs to create a journal beside the database in order to
  // write.
  chmod(home.c_str(), 0755);
  chmod(platform::Sandbox::libraryDirectory().c_str(), 0555);
  chmod(dbPath().c_str(), 0444);
  // Error output is merged into the normal output, so that the messages checked below are found in
  // one string.
  auto [out, status] = tgtest::run(std::string(YS_TG_STORE_WRITER) + " '" + home + "' readonly 2>&1");
  // Write access comes back before the checks, so that the folder can be used and removed again.
  chmod(platform::Sandbox::libraryDirectory().c_str(), 0755);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("loaded 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to insert data: attempt to write a readonly database"), std::string::npos) << out;
  EXPECT_EQ(out.find("loaded 5"), std::string::npos) << out;
  // Counted in the file itself: the failed inserts left the two earlier rows as they were.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM datalayer;"), "2\n");
}

TEST_F(TGStoreTest, AFullDiskLosesOnlyTheRowsThatDoNotFit) {
  {
    auto store = newStore();
    store->saveKeyValues({TGKeyValue("a", 1), TGKeyValue("b", 2)}, kHour);
    finish(*store);
  }
  auto [out, status] = tgtest::run(std::string(YS_TG_STORE_WRITER) + " '" + sandbox.home().string() + "' full 2>&1");
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Failed to insert data: "), std::string::npos) << out;
  // Running out of space may cost rows, but it must not damage the database.
  EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
  auto store = newStore();
  auto loaded = load(*store);
  // The two rows saved beforehand have to survive, and a count under 302 shows that some of the
  // writer's did not fit. The writer's own count must agree with what a new store finds here.
  ASSERT_GE(loaded.size(), 2u);
  EXPECT_LT(loaded.size(), 302u);
  EXPECT_NE(out.find("loaded " + std::to_string(loaded.size()) + "\n"), std::string::npos) << out;
}

TEST_F(TGStoreTest, KillingTheWriterLeavesWholeRows) {
  const std::string home = sandbox.home().string();
  for (int round = 0; round < 2; ++round) {
    // Both rounds use the same home, so the second writer opens the file that the first left when
    // it was killed.
    testsupport::PipedProcess writer({YS_TG_STORE_WRITER, home, "loop"});
    ASSERT_TRUE(writer.started());
    // Killed while it saves its third (then fourth) batch: as it starts, then
    // inside one of its inserts (while the rollback journal is there).
    for (int batches = 0; batches < 3 + round; ++batches) ASSERT_TRUE(writer.readChar());
    // Only the second round waits for the journal. SQLite keeps that file for the length of a
    // write, so its presence means that an insert is under way.
    if (round == 1) {
      std::error_code ec;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Spins without sleeping, as the journal may exist only briefly. The deadline keeps a missed
      // one from hanging the test.
      while (!std::filesystem::exists(dbPath() + "-journal", ec) && std::chrono::steady_clock::now() < deadline) {
      }
    }
    // The writer must have died by the signal. One that had ended by itself would prove nothing
    // about interrupted writes.
    ASSERT_TRUE(WIFSIGNALED(writer.kill()));

    // The first reader after the kill rolls back an insert that was left half done, by way of the
    // journal.
    EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
    const size_t rows = std::stoul(sql("SELECT COUNT(*) FROM datalayer;"));
    auto loaded = load(*newStore());
    // As many rows load as the table holds, so none was left unreadable.
    EXPECT_EQ(loaded.size(), rows);
    // Batches finished before the kill must be there, at 15 rows each: at least 30 in the first
    // round and 45 in the second.
    EXPECT_GE(rows, (2u + static_cast<size_t>(round)) * 15u);
    for (const TGKeyValue& kv : loaded) {
      const std::string* text = kv.value().asString();
      ASSERT_TRUE(text) << kv.key();
      // Each value repeats its key, then a colon and 1000 more characters. For a two-character key
      // that makes 1003, so a shortened value or one under the wrong key would show.
      EXPECT_EQ(text->substr(0, kv.key().size() + 1), kv.key() + ":");
      EXPECT_EQ(text->size(), kv.key().size() + 1 + 1000) << kv.key();
    }
  }
}
