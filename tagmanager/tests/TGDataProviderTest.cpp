/*
 * Exercises the hit store on a real SQLite file in a sandboxed home and checks it from two sides:
 * through the provider's own fetches and through the sqlite3 command line. Store work runs on the
 * tag manager's thread, so the fixture's helpers drain that thread before a result is read. A
 * virtual clock supplies the dates, which lets age and retry limits be met to the second. Tests
 * that write the file themselves first release the provider and drain, then open a new one on the
 * result. Read-only and killed-process cases run in a separate writer program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Sandbox.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/PersistentStoreCoordinator.h"
#include "platform/ui/Application.h"
#include "tagmanager/TGDataProvider.h"
#include "tagmanager/TGDispatchUtil.h"
#include "tagmanager/TGModel.h"
#include "tagmanager/tests/TGHitTestSupport.h"
#include "tagmanager/tests/TGTestSupport.h"
#include "testsupport/Command.h"
#include "testsupport/ScopedSandbox.h"

using platform::Value;

namespace {

constexpr double kDay = 86400;

class TGDataProviderTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so work still queued for the store finishes while the
  // sandbox is in place.
  void TearDown() override {
    store.reset();
    tgtest::drainTGThread();
  }

  // The drain lets whatever creation queued on the thread finish, so the caller can inspect the
  // store at once.
  std::shared_ptr<TGDataProvider> open() {
    auto opened = TGDataProvider::create(clock);
    tgtest::drainTGThread();
    return opened;
  }
  // The old store has to be gone before the new one opens the same file. A bare assignment from
  // open() would create the second while the first still held it.
  void reopen() {
    store.reset();
    tgtest::drainTGThread();
    store = open();
  }
  void add(const std::string& url) {
    store->addHitWithURLString(url);
    tgtest::drainTGThread();
  }
  std::vector<std::string> urls() { return tgtest::storedURLs(*store); }
  /// The store's hits by the fetch the dispatcher uses, oldest first.
  std::vector<std::string> notRecentlyAttempted(uint64_t limit = 0) {
    // The callback fills this local by reference. The drain below makes the result complete and
    // keeps the callback from running after the vector is gone.
    std::vector<std::string> result;
    store->fetchNotRecentlyAttemptedHitsWithLimit(limit, [&](const std::optional<TGDataProvider::Hits>& hits) {
      if (hits)
        for (const auto& hit : *hits) result.emplace_back(hit->valueForKey(TGModel::kDispatchURL).stringView());
    });
    tgtest::drainTGThread();
    return result;
  }
  // Marks the stored hits as failed at the clock's current date. A limit of 0 means no limit, and
  // the update happens inside the fetch callback, where the hits are at hand.
  void failAll() {
    store->fetchHitsWithLimit(0, [&](const std::optional<TGDataProvider::Hits>& hits) {
      if (hits) store->updateFailedHits(*hits);
    });
    tgtest::drainTGThread();
  }

  std::string path() const { return platform::Sandbox::libraryDirectory() + "/RTM.sql"; }
  /// A store of the previous schema with three hits, the second one failed once.
  void writePreviousStore() {
    // The fixture has already opened a store of the current schema at this path, so it must let go
    // of the file before the file is removed and written anew.
    store.reset();
    tgtest::drainTGThread();
    std::filesystem::remove(path());
    auto previous = TGModel::modelWithDescription(TGModel::previousModelDescription());
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(previous);
    ASSERT_TRUE(coordinator->addPersistentStore(path()));
    auto context = platform::ManagedObjectContext::create(coordinator);
    for (int i = 1; i <= 3; ++i) {
      auto hit = context->insertNewObject(TGModel::kEntityName);
      ASSERT_TRUE(hit->setValue(Value("https://old.example/" + std::to_string(i)), TGModel::kDispatchURL));
      // The timestamps lie one second apart, which fixes the order 1, 2, 3 that the migration test
      // expects back.
      ASSERT_TRUE(hit->setValue(Value(clock->date().addingSeconds(i)), TGModel::kTimestamp));
      if (i == 2) {
        ASSERT_TRUE(hit->setValue(Value(clock->date()), TGModel::kDispatchTime));
      }
    }
    ASSERT_TRUE(context->save());
  }
  // The statement goes between double quotes on the command line, so SQL strings inside it use
  // single quotes. The exit status is dropped; the output keeps its final newline, which the
  // expectations spell out.
  std::string sql(const std::string& statement) const {
    return tgtest::run("sqlite3 '" + path() + "' \"" + statement + "\"").first;
  }

  // Declaration order matters: the store's initializer calls open(), which needs the clock, and
  // the file has to land in the sandbox, so both come first.
  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<platform::VirtualClock> clock = platform::VirtualClock::create();
  std::shared_ptr<TGDataProvider> store = open();
};

// MARK: - Hits

TEST_F(TGDataProviderTest, HitsComeBackOldestFirstAndOutliveTheStore) {
  for (const char* url : {"https://a.example/1", "https://a.example/2", "https://a.example/3"}) {
    add(url);
    clock->advance(1.0);
  }
  std::vector<std::string> firstTwo;
  store->fetchHitsWithLimit(2, [&](const std::optional<TGDataProvider::Hits>& hits) {
    for (const auto& hit : hits.value()) firstTwo.emplace_back(hit->valueForKey(TGModel::kDispatchURL).stringView());
  });
  tgtest::drainTGThread();
  EXPECT_EQ(firstTwo, (std::vector<std::string>{"https://a.example/1", "https://a.example/2"}));
  EXPECT_TRUE(store->hasHits());

  reopen();
  EXPECT_EQ(urls(), (std::vector<std::string>{"https://a.example/1", "https://a.example/2", "https://a.example/3"}));
  // The entity's table as the object store wrote it, every attribute a column.
  EXPECT_EQ(sql("SELECT group_concat(name || ':' || type, ' ') FROM pragma_table_info('TGHit');"),
            "_pk:INTEGER dispatchURL:TEXT timestamp:REAL dispatchTime:REAL retryCount:INTEGER "
            "lastDispatchTime:REAL\n");
  // The first hit was added before the clock moved, so it carries the clock's starting date, and
  // reopening has not altered it.
  EXPECT_EQ(sql("SELECT timestamp FROM TGHit ORDER BY _pk LIMIT 1;"), "1767225600.0\n");
}

TEST_F(TGDataProviderTest, TheHitBeyondTwoThousandPushesOutTheOldest) {
  // 2000 hits written straight into the file, a second apart.
  store.reset();
  tgtest::drainTGThread();
  // The table exists because the fixture's first open created it. Hit i gets the starting date
  // plus i seconds, so hit 1 is the oldest.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO TGHit (dispatchURL, timestamp) SELECT 'https://a.example/' || i, 1767225600 + i FROM n;");
  // Puts the new hit at start + 3000, after the last inserted one at start + 2000. It is then the
  // newest, and hit 1 is the one to go.
  clock->advance(3000.0);
  store = open();
  add("https://a.example/new");
  // 2000 + 1 hits minus the oldest leaves 2000, and the smallest offset is now 2, that of hit 2.
  EXPECT_EQ(sql("SELECT COUNT(*), MIN(timestamp) - 1767225600 FROM TGHit;"), "2000|2.0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM TGHit WHERE dispatchURL = 'https://a.example/1';"), "0\n");

  store->setMaxHitCount(0);  // off
  add("https://a.example/newer");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM TGHit;"), "2001\n");
}

TEST_F(TGDataProviderTest, HitsAddedWhileTheThreadIsBusyAreSavedInOrderNeverAheadOfWhatWasQueuedBetween) {
  // The clock stands still in this test, so the six hits share one timestamp and just their
  // insertion order tells them apart. With a limit of 4, hit 5 pushes out hit 1 and hit 6 pushes
  // out hit 2, which leaves 3 to 6.
  store->setMaxHitCount(4);
  auto addHit = [&](int number) { store->addHitWithURLString("https://a.example/" + std::to_string(number)); };
  waiting::Gate gate;
  // Blocks the thread so that the calls below queue up behind it. Waiting for the block here would
  // hang, since the gate is opened further down by this same test.
  TGDispatchUtil::background([&] { gate.wait(); }, /*wait=*/false);
  for (int number = 1; number <= 3; ++number) addHit(number);
  size_t fetched = 0;
  // Queued between hits 3 and 4, so it must see the three hits before it and none of those added
  // later, even if saves are gathered.
  store->fetchHitsWithLimit(0, [&](const std::optional<TGDataProvider::Hits>& hits) { fetched = hits->size(); });
  addHit(4);
  addHit(5);
  std::optional<uint64_t> counted;
  TGDispatchUtil::background([&] { counted = TGDataProvider::hitCount(*store->context(), nullptr); },
                             /*wait=*/false);
  addHit(6);
  gate.open();
  tgtest::drainTGThread();

  EXPECT_EQ(fetched, 3u);
  EXPECT_EQ(counted, 4u);  // five saved, the oldest pushed out
  EXPECT_EQ(sql("SELECT group_concat(dispatchURL, ' ') FROM (SELECT dispatchURL FROM TGHit ORDER BY timestamp, _pk);"),
            "https://a.example/3 https://a.example/4 https://a.example/5 https://a.example/6\n");
}

TEST_F(TGDataProviderTest, HitsThirtyDaysOldArePrunedAtTheNextSaveThatChangesSomething) {
  add("https://a.example/old");
  // One second short of the limit: when the second hit is saved, the first is 2591999 seconds old
  // and stays.
  clock->advance(30 * kDay - 1);
  add("https://a.example/young");
  EXPECT_EQ(urls().size(), 2u);
  clock->advance(1.0);           // the first hit is now exactly 30 days old
  EXPECT_EQ(urls().size(), 2u);  // nothing saved, nothing pruned
  // This save does the pruning. At exactly 2592000 seconds the first hit goes, so the limit
  // includes its own boundary; the second hit is one second old.
  add("https://a.example/new");
  EXPECT_EQ(urls(), (std::vector<std::string>{"https://a.example/young", "https://a.example/new"}));
}

TEST_F(TGDataProviderTest, AFailedHitWaitsTwoMinutesAndKeepsItsFirstFailure) {
  add("https://a.example/1");
  const platform::Date added = clock->date();
  failAll();
  // Never attempted, so it is fetched at once, while the first hit waits out its two minutes.
  add("https://a.example/2");
  EXPECT_EQ(notRecentlyAttempted(), (std::vector<std::string>{"https://a.example/2"}));
  clock->advance(119.0);
  EXPECT_EQ(notRecentlyAttempted(), (std::vector<std::string>{"https://a.example/2"}));
  clock->advance(1.0);
  // 120 seconds after the failure the first hit is due again, and a limit of 1 picks it because it
  // was stored first.
  EXPECT_EQ(notRecentlyAttempted(1), (std::vector<std::string>{"https://a.example/1"}));

  // Fails both hits at +120. The first keeps its original dispatchTime and moves lastDispatchTime;
  // the second gets its first dispatchTime now.
  failAll();
  auto hits = tgtest::storedHits(*store).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].dispatchTime, added);
  EXPECT_EQ(hits[0].lastDispatchTime, added.addingSeconds(120));
  EXPECT_EQ(hits[1].dispatchTime, added.addingSeconds(120));
  // Recording a failure leaves retryCount unset, even for the hit that failed twice.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM TGHit WHERE retryCount IS NULL;"), "2\n");
}

TEST_F(TGDataProviderTest, TheFlagFollowsFetchesAndSavesThatChangeSomething) {
  EXPECT_TRUE(store->hasHits());  // until a fetch says otherwise
  add("https://a.example/1");
  failAll();
  // The one stored hit has just failed, so this fetch skips it and comes back empty, which lowers
  // the flag although the store is not empty.
  EXPECT_TRUE(notRecentlyAttempted().empty());
  EXPECT_FALSE(store->hasHits());  // as far as that fetch knows
  tgtest::onTGThread([&] { store->save(); });
  store->onExit();
  EXPECT_FALSE(store->hasHits());  // nothing changed: the flag stays
  add("https://a.example/2");
  EXPECT_TRUE(store->hasHits());  // counted from the whole store
  store->fetchHitsWithLimit(0, [&](const std::optional<TGDataProvider::Hits>& hits) { store->deleteHits(*hits); });
  tgtest::drainTGThread();
  EXPECT_FALSE(store->hasHits());
}

TEST_F(TGDataProviderTest, ResigningActiveSavesBeforeTheNotificationReturns) {
  // Inserts straight into the context without saving, so the hit exists in memory alone until
  // something else triggers a save.
  tgtest::onTGThread([&] {
    auto hit = store->context()->insertNewObject(TGModel::kEntityName);
    ASSERT_TRUE(hit->setValue(Value("https://a.example/unsaved"), TGModel::kDispatchURL));
    ASSERT_TRUE(hit->setValue(Value(clock->date()), TGModel::kTimestamp));
  });
  EXPECT_EQ(sql("SELECT COUNT(*) FROM TGHit;"), "0\n");
  // No drain follows, so the query below finds the row just when the save has finished by the time
  // post() returns.
  platform::NotificationCenter::defaultCenter().post(std::string(platform::kApplicationWillResignActiveNotification));
  EXPECT_EQ(sql("SELECT dispatchURL FROM TGHit;"), "https://a.example/unsaved\n");
}

// MARK: - Opening

TEST_F(TGDataProviderTest, AStoreOfThePreviousSchemaIsMigratedWithItsHits) {
  writePreviousStore();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pragma_table_info('TGHit') WHERE name = 'lastDispatchTime';"), "0\n");

  store = open();
  auto hits = tgtest::storedHits(*store).value();
  ASSERT_EQ(hits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[static_cast<size_t>(i)].url, "https://old.example/" + std::to_string(i + 1));
    EXPECT_FALSE(hits[static_cast<size_t>(i)].lastDispatchTime);
  }
  // The clock has not moved since the old store was written, so its date is still the one given to
  // the second hit.
  EXPECT_EQ(hits[1].dispatchTime, clock->date());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pragma_table_info('TGHit') WHERE name = 'lastDispatchTime';"), "1\n");
  EXPECT_FALSE(std::filesystem::exists(platform::Sandbox::libraryDirectory() + "/migration-temp.sql"));
  add("https://new.example/4");
  EXPECT_EQ(urls().size(), 4u);
}

TEST_F(TGDataProviderTest, AFileThatIsNoStoreOfOursIsReplacedByAnEmptyStore) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  // Each entry builds a different unusable file at the path; the loop then expects a working store
  // holding just the hit added afterwards.
  const Case cases[] = {
      {"garbage", [](const std::string& file) { std::ofstream(file) << std::string(3000, '\x5a'); }},
      {"another database",
       [](const std::string& file) {
         tgtest::run("sqlite3 '" + file + "' 'CREATE TABLE things (a); INSERT INTO things VALUES (1);'");
       }},
      {"a store of neither schema",
       [](const std::string& file) {
         // The entity name matches ours, but dispatchURL is an integer and the other attributes
         // are absent, so a check of the name alone would accept this store.
         auto model = platform::ManagedObjectModel::create(
             {{.name = "TGHit", .attributes = {{.name = "dispatchURL", .type = platform::AttributeType::Integer64}}}});
         auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(model);
         ASSERT_TRUE(coordinator->addPersistentStore(file));
       }},
      {"a damaged store of ours",
       [](const std::string& file) {
         auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(TGModel::model());
         ASSERT_TRUE(coordinator->addPersistentStore(file));
         // Releases the file before sqlite3 changes it from outside.
         coordinator.reset();
         tgtest::run("sqlite3 '" + file + "' 'DROP TABLE TGHit;'");
       }},
  };
  for (const Case& c : cases) {
    store.reset();
    tgtest::drainTGThread();
    std::filesystem::remove(path());
    c.make(path());
    store = open();
    ASSERT_TRUE(store->context()) << c.what;
    add("https://a.example/after");
    EXPECT_EQ(urls(), std::vector<std::string>{"https://a.example/after"}) << c.what;
  }
}

/// Runs the store writer in the home; its output and exit status.
std::pair<std::string, int> runWriter(const std::string& home, const std::string& mode) {
  // Error output is merged into the result, so an unexpected message also breaks the exact
  // comparisons and shows up in the failure text.
  return tgtest::run(std::string(YS_TG_STORE_WRITER) + " '" + home + "' " + mode + " 2>&1");
}

TEST_F(TGDataProviderTest, AReadOnlyStoreAndAnUnwritableLibraryKeepWhatTheyHold) {
  add("https://a.example/kept");
  store.reset();
  tgtest::drainTGThread();
  const std::string home = sandbox.home().string();
  const std::string library = platform::Sandbox::libraryDirectory();
  chmod(home.c_str(), 0755);
  chmod(library.c_str(), 0555);
  chmod(path().c_str(), 0444);
  auto [readOnly, status] = runWriter(home, "hits-readonly");
  EXPECT_EQ(status, 0) << readOnly;
  EXPECT_EQ(readOnly, "opened 0\nhits none\n");
  // Unlike a foreign file, a store that merely cannot be written is not replaced: the earlier hit
  // is still in it.
  EXPECT_EQ(sql("SELECT dispatchURL FROM TGHit;"), "https://a.example/kept\n");

  chmod(path().c_str(), 0644);
  std::filesystem::rename(path(), home + "/RTM.sql.aside");
  // Now there is no file to open and no permission to create one, and the outcome is the same.
  auto [noFile, noFileStatus] = runWriter(home, "hits-readonly");
  chmod(library.c_str(), 0755);
  EXPECT_EQ(noFileStatus, 0) << noFile;
  EXPECT_EQ(noFile, "opened 0\nhits none\n");
}

TEST_F(TGDataProviderTest, AMigrationThatCannotFinishKeepsTheOldStore) {
  writePreviousStore();
  const std::string home = sandbox.home().string();
  const std::string library = platform::Sandbox::libraryDirectory();
  chmod(home.c_str(), 0755);
  // The file itself may be written; it is the library that refuses new files, so the migration is
  // what fails.
  chmod(path().c_str(), 0666);
  chmod(library.c_str(), 0555);  // no room for the migrated copy beside it
  auto [out, status] = runWriter(home, "hits-readonly");
  // The library has to be writable again before the store is reopened below.
  chmod(library.c_str(), 0755);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "opened 0\nhits none\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM TGHit;"), "3\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM pragma_table_info('TGHit') WHERE name = 'lastDispatchTime';"), "0\n");

  store = open();  // with room, the next start migrates them
  EXPECT_EQ(urls().size(), 3u);
}

TEST_F(TGDataProviderTest, KillingTheProcessWhileItSavesLeavesTheOldOrTheNewHits) {
  store.reset();
  tgtest::drainTGThread();
  for (int round = 0; round < 2; ++round) {
    testsupport::PipedProcess writer({YS_TG_STORE_WRITER, sandbox.home().string(), "hits"});
    ASSERT_TRUE(writer.started());
    // "opened 1\n", then a dot before each hit: killed as its 20th (then 30th) save starts, or inside it.
    int dots = 0;
    // The loop also ends when the writer's output does. The opening line holds no dot, so just the
    // marks before hits are counted.
    for (std::optional<char> c; dots < 20 + 10 * round && (c = writer.readChar());) dots += *c == '.';
    const int status = writer.kill();
    // Confirms that the signal ended the writer and that it had not already finished by itself.
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(sql("PRAGMA integrity_check;"), "ok\n");
    store = open();
    auto hits = tgtest::storedHits(*store).value();
    // A dot comes before its save, so 20 dots vouch for 19 completed saves and 30 dots for 29. The
    // last one may or may not have made it.
    EXPECT_GE(hits.size(), static_cast<size_t>(19 + 10 * round));
    for (size_t i = 0; i < hits.size(); ++i) {
      // Numbers without a gap and full 500-character tails show that no save was lost in the
      // middle or written in part.
      EXPECT_EQ(hits[i].url, "https://pixel.example/hit?n=" + std::to_string(i + 1) + "&tail=" + std::string(500, 'z'));
      EXPECT_TRUE(hits[i].timestamp);
    }
    store.reset();
    tgtest::drainTGThread();
    // The side files go with the database, so the second round starts from nothing; SQLite could
    // otherwise take a left-over journal to belong to the new file.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(path() + suffix);
  }
}

}  // namespace
