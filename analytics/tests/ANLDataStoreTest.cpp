// The hit store: hits in and out, the excess-hit cap, the legacy store
// drained first with its hits converted, the persistent properties, files
// that are garbage, read-only or on a full disk, and a writer killed while
// it saves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLCoreDataUtil.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLError.h"
#include "analytics/ANLSqlStore.h"
#include "analytics/tests/ANLTestSupport.h"
#include "platform/files/FileManager.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/PersistentStoreCoordinator.h"
#include "platform/store/StoreError.h"
#include "platform/ui/Application.h"
#include "testsupport/Command.h"
#include "testsupport/ScopedSandbox.h"

using platform::Array;
using platform::Date;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

namespace {

// Drives ANLDataStore through its public calls and then looks at the SQLite files with a separate
// shell, so results are checked on disk and not just in memory. uid, archive and writeLegacyStore
// build old-format files for the store to find. hitWith gives a hit a number that numberOf and
// numbersOf read back, which is how the tests follow order and loss. Each fixture test has its own
// sandbox, and closing and reopening a store inside it stands for a restart. The tests on
// permissions, a full disk and a kill run a separate writer process on the same files.
Value uid(int n) { return Value(Dictionary{{"CF$UID", n}}); }

// A keyed archive of a dictionary of texts, as the earlier release stored a hit's parameters.
platform::Data archive(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Entries refer to one another by index. Slot 0 is the null marker and slot 1 is held for the
  // dictionary, which can be filled in once the others have their places. Two pairs give keys at 2
  // and 4, values at 3 and 5, and the class at 6.
  std::vector<Value> objects{Value("$null"), Value()};
  std::vector<Value> keys, values;
  for (const auto& [key, value] : pairs) {
    // The size before the append is the index the next entry gets, so each uid must be taken
    // before its emplace_back.
    keys.push_back(uid(static_cast<int>(objects.size())));
    objects.emplace_back(key);
    values.push_back(uid(static_cast<int>(objects.size())));
    objects.emplace_back(value);
  }
  const int classUid = static_cast<int>(objects.size());
  objects.emplace_back(Dictionary{{"$classname", "NSDictionary"}, {"$classes", Array{"NSDictionary", "NSObject"}}});
  objects[1] = Value(Dictionary{
      {"NS.keys", Array(std::move(keys))}, {"NS.objects", Array(std::move(values))}, {"$class", uid(classUid)}});
  Value root(Dictionary{{"$archiver", "NSKeyedArchiver"},
                        {"$version", 100000},
                        {"$top", Dictionary{{"root", uid(1)}}},
                        {"$objects", Array(std::move(objects))}});
  return *platform::PropertyList::write(root, platform::PropertyListFormat::Binary);
}

struct LegacyHit {
  double ageInDays;
  Value parametersData;
  std::string dispatchUrl;
};

// Writes hits (and a client id) into a legacy store as the earlier release did.
void writeLegacyStore(const std::string& path, const std::vector<LegacyHit>& hits,
                      std::optional<std::string> clientId = std::nullopt) {
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(ANLCoreDataUtil::oldModel());
  ErrorPtr error;
  // A failed ASSERT here leaves this helper but not the test that called it, which then runs on
  // with whatever file exists.
  ASSERT_TRUE(coordinator->addPersistentStore(path, {}, &error)) << error->description();
  auto context = platform::ManagedObjectContext::create(coordinator);
  for (const auto& h : hits) {
    auto hit = context->insertNewObject("ANLHit");
    ASSERT_TRUE(hit->setValue(Value(Date::now().addingSeconds(-h.ageInDays * 86400)), "timestamp"));
    ASSERT_TRUE(hit->setValue(h.parametersData, "parametersData"));
    ASSERT_TRUE(hit->setValue(Value(h.dispatchUrl), "dispatchUrl"));
    // Differs from the 3.12 that the store writes itself, so the tests can tell which version a
    // converted hit carries.
    ASSERT_TRUE(hit->setValue(Value("3.11"), "anlVersion"));
  }
  if (clientId) {
    auto row = context->insertNewObject("ANLProperty");
    ASSERT_TRUE(row->setValue(Value("ClientId"), "name"));
    ASSERT_TRUE(row->setValue(Value(*clientId), "string"));
    ASSERT_TRUE(row->setValue(Value("3.11"), "anlVersion"));
  }
  ASSERT_TRUE(context->save(&error)) << error->description();
}

// Without a timestamp the key is left out altogether, which leaves it to the store to set the
// time.
Dictionary hitWith(std::string number, std::optional<Date> timestamp = std::nullopt) {
  platform::DictionaryBuilder b;
  b.set("parameters", Value(Dictionary{{"&t", "event"}, {"&n", std::move(number)}}));
  if (timestamp) b.set("timestamp", Value(*timestamp));
  return b.build();
}

std::string numberOf(const Dictionary& hit) { return std::string(hit["parameters"]["&n"].stringView()); }

std::vector<std::string> numbersOf(const std::vector<Dictionary>& hits) {
  std::vector<std::string> numbers;
  numbers.reserve(hits.size());
  for (const auto& h : hits) numbers.push_back(numberOf(h));
  return numbers;
}

std::vector<platform::ManagedObjectIDPtr> idsOf(const std::vector<Dictionary>& hits) {
  std::vector<platform::ManagedObjectIDPtr> ids;
  ids.reserve(hits.size());
  for (const auto& h : hits) ids.push_back(h["objectID"].as<platform::ManagedObjectID>());
  return ids;
}

class ANLDataStoreTest : public ::testing::Test {
 protected:
  static std::string path(std::string_view name) { return *ANLDataStore::databaseFullPath(name); }
  static std::string current() { return path(ANLDataStore::kDatabaseName); }
  static std::string legacy() { return path(ANLDataStore::kLegacyDatabaseName); }

  // A store whose set-up has run.
  static std::shared_ptr<ANLDataStore> open() {
    auto store = ANLDataStore::dataStore();
    // dataStore() queues the set-up on the analytics thread. Asking for the client id gets past
    // it, so the value itself is dropped; without this call a test could reach the store too
    // early.
    store->clientId();
    return store;
  }

  // A limit of 0 means no limit. A failed fetch is recorded as a test failure and gives an empty
  // list, so a caller that indexes the result needs to assert its size first.
  static std::vector<Dictionary> fetchAll(ANLDataStore& store) {
    ErrorPtr error;
    auto hits = store.fetchHitsWithLimit(0, &error);
    EXPECT_TRUE(hits) << (error ? error->description() : "");
    return hits.value_or(std::vector<Dictionary>{});
  }

  testsupport::ScopedSandbox sandbox_;
  anltest::ScopedLogger log_;
};

// The block around the first store releases it before the files are read. No save() is called, yet
// the properties must be on disk afterwards.
TEST_F(ANLDataStoreTest, FirstStartMakesBothFilesAndKeepsItsPropertiesInTheLegacyOne) {
  std::string clientId;
  {
    auto store = open();
    clientId = store->clientId().value_or("");
    EXPECT_EQ(clientId.size(), 36u);
    EXPECT_TRUE(std::none_of(clientId.begin(), clientId.end(), [](char c) { return std::isupper(c); })) << clientId;
    EXPECT_EQ(store->hitCount(), 0);
    store->setHashedIdfa("5f0c");
    store->setIdfaChangeCount(3);
    store->setLastChangeTimeStamp(1700000000);
  }
  EXPECT_TRUE(platform::FileManager::fileExists(current()));
  // The shell joins columns with | and leaves NULL blank, so a text property shows an empty number
  // column and a number property an empty text column. SQLite sorts by byte value, which puts the
  // capital C of ClientId before changeTS.
  EXPECT_EQ(anltest::sqliteShell(legacy(), "SELECT name, string, number, anlVersion FROM ANLProperty ORDER BY name"),
            "ClientId|" + clientId + "||3.12\nchangeTS||1700000000|3.12\nidfa|5f0c||3.12\nnumChanges||3|3.12");

  auto again = open();
  EXPECT_EQ(again->clientId(), clientId);
  EXPECT_EQ(again->hashedIdfa(), "5f0c");
  EXPECT_EQ(again->idfaChangeCount(), 3);
  EXPECT_EQ(again->lastChangeTimeStamp(), 1700000000);
  EXPECT_EQ(again->fetchClientId(), clientId);
  EXPECT_EQ(log_->count("error", ""), 0u);
}

// The hits go in out of time order, so a store that returned them in order of insertion would
// fail. Deletion is then tried in a second store, on hits read back from the file.
TEST_F(ANLDataStoreTest, HitsComeOldestFirstAndAreDeletedByTheirIds) {
  const Date start = Date::now().addingSeconds(-60);
  {
    auto store = open();
    store->addHit(hitWith("3", start.addingSeconds(3)));
    store->addHit(hitWith("1", start.addingSeconds(1)));
    const Date before = Date::now();
    store->addHit(hitWith("now"));
    const Date after = Date::now();
    store->addHit(hitWith("2", start.addingSeconds(2)));

    // Unsaved hits count, in time order; a hit without a time gets the time it was added.
    auto hits = fetchAll(*store);
    EXPECT_EQ(numbersOf(hits), (std::vector<std::string>{"1", "2", "3", "now"}));
    ASSERT_TRUE(hits[3]["timestamp"].isDate());
    EXPECT_GE(*hits[3]["timestamp"].asDate(), before);
    EXPECT_LE(*hits[3]["timestamp"].asDate(), after);
    EXPECT_EQ(hits[0]["parameters"], Value(Dictionary{{"&t", "event"}, {"&n", "1"}}));
    EXPECT_EQ(numbersOf(*store->fetchHitsWithLimit(2)), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(store->hitCount(), 4);
    ASSERT_TRUE(store->save());
  }

  auto store = open();
  auto hits = fetchAll(*store);
  ASSERT_EQ(numbersOf(hits), (std::vector<std::string>{"1", "2", "3", "now"}));
  ASSERT_TRUE(store->deleteHitsWithIds({idsOf(hits)[0]}));
  ASSERT_TRUE(store->save());
  // An id that names nothing any more is reported; the others are deleted all the same.
  ErrorPtr error;
  // Index 0 is the hit already deleted above and index 2 is hit 3. Of the four hits that leaves 2
  // and now.
  EXPECT_FALSE(store->deleteHitsWithIds({idsOf(hits)[0], idsOf(hits)[2]}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kObjectReferentialIntegrityError);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(anltest::sqliteShell(current(), "SELECT count(*) FROM ANLHit"), "2");
  EXPECT_EQ(numbersOf(fetchAll(*store)), (std::vector<std::string>{"2", "now"}));
}

TEST_F(ANLDataStoreTest, ASaveWithChangesKeepsTheNewestMaxHitCountHits) {
  auto store = open();
  // 0 turns the cap off, which lets 2005 hits be stored, more than the default keeps.
  store->setMaxHitCount(0);
  // Far enough back that 2005 steps of one second end before now, so the hit added later without a
  // time is the newest.
  const Date start = Date::now().addingSeconds(-10000);
  for (int i = 0; i < 2005; ++i) store->addHit(hitWith(std::to_string(i), start.addingSeconds(i)));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(store->maxHitCount(), 0u);

  store->setMaxHitCount(ANLDataStore::kDefaultMaxHitCount);
  ASSERT_TRUE(store->save());  // nothing changed: nothing deleted
  EXPECT_EQ(anltest::sqliteShell(current(), "SELECT count(*) FROM ANLHit"), "2005");
  EXPECT_EQ(log_->count("verbose", "Deleting excess hits."), 0u);

  // This makes 2006 hits. The cap keeps 2000, so the oldest six, 0 to 5, are deleted and 6 becomes
  // the first.
  store->addHit(hitWith("new"));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(anltest::sqliteShell(current(), "SELECT count(*) FROM ANLHit"), "2000");
  EXPECT_EQ(log_->count("verbose", "Deleting excess hits."), 1u);
  auto hits = fetchAll(*store);
  ASSERT_EQ(hits.size(), 2000u);
  EXPECT_EQ(numberOf(hits.front()), "6");
  EXPECT_EQ(numberOf(hits.back()), "new");
}

// Four legacy hits cover four paths: an http address, an https address, an age beyond the limit,
// and parameters that cannot be read. The file is written before the store opens, so that the
// set-up finds it.
TEST_F(ANLDataStoreTest, LegacyHitsDrainFirstConvertedAndUnreadableOnesAreDropped) {
  writeLegacyStore(
      legacy(),
      {{2, Value(archive({{"t", "event"}, {"tid", "UA-5820417-3"}})), "http://collect.example.net/collect"},
       {1, Value(archive({{"t", "screenview"}, {"cd", "Kart"}})), "https://collect.example.net/collect"},
       {40, Value(archive({{"t", "event"}})), "https://collect.example.net/collect"},
       {1.5, Value(platform::Data::fromString("not an archive")), "https://collect.example.net/collect"}},
      "35009a79-1a05-49d7-b876-2b884d0f825b");
  auto store = open();
  EXPECT_EQ(store->clientId(), "35009a79-1a05-49d7-b876-2b884d0f825b");
  // The hit older than 30 days went at set-up.
  EXPECT_EQ(anltest::sqliteShell(legacy(), "SELECT count(*) FROM ANLHit"), "3");

  store->addHit(hitWith("current"));
  // Three rows left in the legacy file and one current hit. The unreadable row still counts,
  // because no fetch has come across it yet.
  EXPECT_EQ(store->hitCount(), 4);
  auto hits = fetchAll(*store);
  // While the legacy store yields hits, the fetch returns those alone and the current hit has to
  // wait. The unreadable one is missing, which leaves two, the two-day-old first.
  ASSERT_EQ(hits.size(), 2u);
  // Conversion puts & before each parameter name and adds the version stored in the row. The http
  // address also adds useSecure 0, which the https hit below does not get.
  EXPECT_EQ(hits[0]["parameters"],
            Value(Dictionary{{"&t", "event"}, {"&tid", "UA-5820417-3"}, {"useSecure", "0"}, {"anlVersion", "3.11"}}));
  EXPECT_EQ(hits[0]["dispatchUrl"], Value("http://collect.example.net/collect"));
  EXPECT_TRUE(hits[0]["parametersData"].isData());
  EXPECT_TRUE(hits[0]["timestamp"].isDate());
  EXPECT_EQ(hits[1]["parameters"], Value(Dictionary{{"&t", "screenview"}, {"&cd", "Kart"}, {"anlVersion", "3.11"}}));
  EXPECT_EQ(log_->countContaining("error", "Dropped a stored hit that cannot be read: "), 1u);

  // Once the legacy hits are sent and the deletion saved, reading moves to the current store.
  ASSERT_TRUE(store->deleteHitsWithIds(idsOf(hits)));
  ASSERT_TRUE(store->save());
  // The two converted hits were deleted by id and the unreadable one was dropped by the fetch; the
  // save wrote all three deletions.
  EXPECT_EQ(anltest::sqliteShell(legacy(), "SELECT count(*) FROM ANLHit"), "0");
  EXPECT_EQ(numbersOf(fetchAll(*store)), (std::vector<std::string>{"current"}));
  EXPECT_EQ(store->hitCount(), 1);
}

// With no readable legacy hit the same fetch must go on to the current store, or a single bad row
// would keep the current hits waiting.
TEST_F(ANLDataStoreTest, ALegacyStoreOfUnreadableHitsDoesNotHoldBackTheCurrentOnes) {
  {
    auto store = open();
    store->addHit(hitWith("current"));
    ASSERT_TRUE(store->save());
  }
  writeLegacyStore(legacy(), {{1, Value(platform::Data::fromString("\x01\x02")), "https://collect.example.net"}});
  auto store = open();
  EXPECT_EQ(numbersOf(fetchAll(*store)), (std::vector<std::string>{"current"}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(anltest::sqliteShell(legacy(), "SELECT count(*) FROM ANLHit"), "0");
}

TEST_F(ANLDataStoreTest, DeleteAllHitsEmptiesBothStores) {
  writeLegacyStore(legacy(), {{1, Value(archive({{"t", "event"}})), "https://collect.example.net"}});
  auto store = open();
  // Not yet saved when the deletion comes, so the deletion must cover hits in memory as well as
  // the legacy row on disk.
  store->addHit(hitWith("current"));
  ASSERT_TRUE(store->deleteAllHits());
  ASSERT_TRUE(store->save());
  EXPECT_EQ(store->hitCount(), 0);
  EXPECT_EQ(anltest::sqliteShell(legacy(), "SELECT count(*) FROM ANLHit"), "0");
  EXPECT_EQ(anltest::sqliteShell(current(), "SELECT count(*) FROM ANLHit"), "0");
}

TEST_F(ANLDataStoreTest, AStepBeforeTheSetUpReportsAnErrorAndKeepsNothing) {
  std::shared_ptr<ANLDataStore> store;
  ErrorPtr error;
  // Starts as true, so the false checked below must come from save() itself.
  bool saved = true;
  // On the analytics thread the set-up that dataStore() queues runs after this block.
  ANL::thread()->perform(
      [&] {
        store = ANLDataStore::dataStore();
        store->addHit(hitWith("early"));
        saved = store->save(&error);
      },
      /*wait=*/true);
  EXPECT_FALSE(saved);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), platform::kStoreOperationError);
  EXPECT_EQ(log_->countContaining("error", "Datastore error: "), 1u);  // the hit that could not be added

  // Lets the set-up finish. Saving works from here on, and the count of 0 shows that the early hit
  // was not kept for later.
  store->clientId();
  EXPECT_TRUE(store->save());
  EXPECT_EQ(store->hitCount(), 0);
}

TEST_F(ANLDataStoreTest, SavesWhenTheApplicationResignsActiveOrTerminates) {
  for (std::string_view name :
       {platform::kApplicationWillResignActiveNotification, platform::kApplicationWillTerminateNotification}) {
    auto store = open();
    store->addHit(hitWith(std::string(name)));
    // The file is read on the next line with no wait, so the save has to be complete when post
    // returns.
    platform::NotificationCenter::defaultCenter().post(std::string(name));
    EXPECT_EQ(anltest::sqliteShell(current(), "SELECT count(*) FROM ANLHit"), "1") << name;
    ASSERT_TRUE(store->deleteAllHits());
    ASSERT_TRUE(store->save());
  }
}

TEST_F(ANLDataStoreTest, UnusableFilesAreReplacedByEmptyStores) {
  struct Case {
    const char* what;
    bool legacyFile;
    std::function<void(const std::string&)> spoil;
  };
  // The cases cover bytes that are no database, a header with the wrong version text (real files
  // begin with SQLite format 3), a file cut short, and a sound database whose tables belong to
  // another model.
  const std::vector<Case> cases{
      {"garbage current store", false, [](const std::string& p) { std::ofstream(p) << std::string(5000, '\x5a'); }},
      {"garbage legacy store", true, [](const std::string& p) { std::ofstream(p) << "SQLite format 2\n garbage"; }},
      {"truncated current store", false, [](const std::string& p) { std::filesystem::resize_file(p, 1000); }},
      {"current store of another model", false,
       [](const std::string& p) {
         std::filesystem::remove(p);
         writeLegacyStore(p, {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScopedSandbox sandbox;
    anltest::ScopedLogger log;
    {
      auto store = open();
      store->addHit(hitWith("lost"));
      ASSERT_TRUE(store->save());
    }
    c.spoil(c.legacyFile ? legacy() : current());
    auto store = open();
    EXPECT_EQ(log->countContaining("warning", "Corrupted database with URL file://"), 1u);
    EXPECT_TRUE(store->clientId());
    store->addHit(hitWith("kept"));
    ErrorPtr error;
    ASSERT_TRUE(store->save(&error)) << error->description();
    EXPECT_EQ(anltest::sqliteShell(c.legacyFile ? legacy() : current(), "PRAGMA integrity_check"), "ok");
    auto hits = fetchAll(*store);
    // Just the last hit is compared: when the legacy file was the spoiled one, the current file
    // was left alone and the hit named lost may still be in it.
    EXPECT_EQ(numbersOf(hits).back(), "kept");
  }
}

// --- The store in a process of its own -----------------------------------------

TEST_F(ANLDataStoreTest, ReadOnlyStoresAreReportedAndKept) {
  {
    auto store = open();
    for (int i = 0; i < 3; ++i) store->addHit(hitWith(std::to_string(i)));
    ASSERT_TRUE(store->save());
    auto sqlStore = ANLSqlStore::create(ANLSqlStore::kDatabaseName);
    ASSERT_EQ(ANLAnalyticsPropertiesStore(sqlStore).nextHitNumberForTrackingId("UA-1-1", "cid"), "0");
  }
  const std::string aux = path(ANLSqlStore::kDatabaseName);
  // Read-only for everybody but root; the writer drops to nobody when run as root.
  const std::string home = sandbox_.home().string();
  const std::string library = std::filesystem::path(current()).parent_path().string();
  chmod(home.c_str(), 0755);
  // The folder is closed too, since SQLite creates its journal next to the database and needs to
  // write there.
  chmod(library.c_str(), 0555);
  chmod(current().c_str(), 0444);
  chmod(legacy().c_str(), 0444);
  chmod(aux.c_str(), 0444);
  auto [out, status] = anltest::run(std::string(YS_ANL_STORE_WRITER) + " '" + home + "' readonly 2>&1");
  // Opened again before the first ASSERT, which could leave the test early with a folder whose
  // files cannot be removed.
  chmod(library.c_str(), 0755);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("save error"), std::string::npos) << out;
  EXPECT_NE(out.find("Error creating database with URL"), std::string::npos) << out;
  // A file that cannot be written must not be mistaken for a corrupted one, or it would be
  // replaced by an empty store and its hits lost.
  EXPECT_EQ(out.find("Corrupted database"), std::string::npos) << out;
  EXPECT_EQ(anltest::sqliteShell(current(), "SELECT count(*) FROM ANLHit"), "3");
  EXPECT_NE(anltest::sqliteShell(legacy(), "SELECT count(*) FROM ANLProperty"), "0");
  // The side store opens read-only: no number, and its row stays.
  EXPECT_NE(out.find("number none"), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to insert/update hit number: attempt to write a readonly database"), std::string::npos)
      << out;
  EXPECT_EQ(anltest::sqliteShell(aux, "SELECT tid, hit_number FROM properties"), "UA-1-1|0");
}

// Five hits are saved here and the writer adds the rest, so the final 205 means 200 new ones were
// written and the old ones kept.
TEST_F(ANLDataStoreTest, AFullDiskFailsTheSaveAndLosesNothingThatCanBeKept) {
  {
    auto store = open();
    for (int i = 0; i < 5; ++i) store->addHit(hitWith(std::to_string(i)));
    ASSERT_TRUE(store->save());
  }
  auto [out, status] = anltest::run(std::string(YS_ANL_STORE_WRITER) + " '" + sandbox_.home().string() + "' full 2>&1");
  ASSERT_EQ(status, 0) << out;
  // The first save meets the limit; the hits stay in memory and the next save writes them.
  EXPECT_NE(out.find("save error"), std::string::npos) << out;
  EXPECT_NE(out.find("save ok"), std::string::npos) << out;
  EXPECT_NE(out.find("count 205"), std::string::npos) << out;
  EXPECT_EQ(out.find("Corrupted database"), std::string::npos) << out;
  EXPECT_EQ(anltest::sqliteShell(current(), "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(anltest::sqliteShell(current(), "SELECT count(*) FROM ANLHit"), "205");
}

TEST_F(ANLDataStoreTest, AWriterKilledWhileSavingLosesNoSavedHit) {
  { open(); }  // both files exist before the writer starts
  // The writer prints the number of the last hit it has saved. Such a line counts as a promise
  // that this hit and the ones before it are on disk.
  testsupport::PipedProcess writer({YS_ANL_STORE_WRITER, sandbox_.home().string(), "loop"});
  ASSERT_TRUE(writer.started());

  int saved = 0;
  // Stops at 60 saves, or when the output ends, in which case the check on saved below fails.
  for (std::optional<std::string> line; saved < 60 && (line = writer.readLine());)
    saved = static_cast<int>(std::strtol(line->c_str(), nullptr, 10));
  const int status = writer.kill();
  // Death by signal shows that the writer had not ended by itself before the kill.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(saved, 60);

  EXPECT_EQ(anltest::sqliteShell(current(), "PRAGMA integrity_check"), "ok");
  auto store = open();
  std::set<int> numbers;
  for (const auto& hit : fetchAll(*store)) numbers.insert(std::stoi(numberOf(hit)));
  // The writer may have saved further hits after the last line read, so extra numbers are fine and
  // just 1 to saved are required.
  for (int n = 1; n <= saved; ++n) EXPECT_TRUE(numbers.contains(n)) << "hit " << n << " was saved and is gone";
}

// --- Errors --------------------------------------------------------------------

TEST(ANLError, CarriesTheDescriptionPathAndUnderlyingErrorOnlyWithADescription) {
  const auto underlying = platform::Error::make("NSPOSIXErrorDomain", 28, "No space left on device");
  struct Case {
    platform::ErrorPtr error;
    Dictionary userInfo;
  };
  // Codes run from 1 in step with the index, so a case put in the middle shifts the codes after
  // it. Without a description the user info stays empty, even when a path is given, as code 6
  // shows.
  const std::vector<Case> cases{
      {ANLError::errorWithCode(1), {}},
      {ANLError::errorWithCode(2, std::nullopt), {}},
      {ANLError::errorWithCode(3, "Hits lost"), {{"NSLocalizedDescription", "Hits lost"}}},
      {ANLError::errorWithCode(4, "%@ hits lost", 5), {{"NSLocalizedDescription", "5 hits lost"}}},
      {ANLError::errorWithCode(5, ANLFailedFilePath{"/tmp/a.sql"}, "Cannot open"),
       {{"NSLocalizedDescription", "Cannot open"}, {"NSFilePath", "/tmp/a.sql"}}},
      {ANLError::errorWithCode(6, ANLFailedFilePath{"/tmp/a.sql"}, std::nullopt), {}},
      {ANLError::errorWithCode(7, underlying, "Cannot save %@", "hits"),
       {{"NSLocalizedDescription", "Cannot save hits"}, {"NSUnderlyingError", Value(underlying)}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error->domain(), "org.quorvale.analytics.error");
    EXPECT_EQ(cases[i].error->code(), static_cast<long>(i + 1));
    EXPECT_EQ(cases[i].error->userInfo(), cases[i].userInfo) << i;
  }
}

}  // namespace
