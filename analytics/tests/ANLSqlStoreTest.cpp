// The SQLite side store and its properties table: hit numbers per tracking
// id, the limits of the numbers and of the table, the campaign flag, the
// table made anew when a column is missing, and files that are garbage,
// damaged, locked, immutable or deleted behind the store's back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLSqlStore.h"
#include "analytics/internal/ANLFileFlags.h"
#include "analytics/tests/ANLTestSupport.h"
#include "platform/files/FileManager.h"
#include "platform/runtime/NotificationCenter.h"
#include "testsupport/ScopedSandbox.h"

namespace {

// Gives a test a sandbox, a recording log and a properties store on top of a SQLite store. Tests
// ask for numbers through next() and compare the answers with what shell() finds in the file
// itself. To change the file from outside, they call close(), alter it, and call reopen(), after
// which the next use opens it again.
class ANLSqlStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A new store over the file, closed until it is used.
  void reopen() {
    // The properties object was made from the old store. Dropping it first means that, once store_
    // is replaced, the fixture holds nothing of the old store.
    properties_.reset();
    store_ = ANLSqlStore::create(ANLSqlStore::kDatabaseName);
    ASSERT_TRUE(store_);
    properties_ = std::make_unique<ANLAnalyticsPropertiesStore>(store_);
  }
  void close() {
    properties_.reset();
    store_.reset();
  }

  // The default client id lets a test stay with one id, since a different one empties the table.
  std::optional<std::string> next(std::string_view tid, std::string_view cid = "cid-1") {
    return properties_->nextHitNumberForTrackingId(tid, cid);
  }
  std::string path() const {
    return ANLSqlStore::databaseDirectoryPath() + "/" + std::string(ANLSqlStore::kDatabaseName);
  }
  // Runs SQL on the file apart from the store, so checks see what was really written.
  std::string shell(const std::string& sql) const { return anltest::sqliteShell(path(), sql); }

  // Declared first, so the sandbox is in place before the store is made and is taken down after
  // it.
  testsupport::ScopedSandbox sandbox_;
  anltest::ScopedLogger log_;
  std::shared_ptr<ANLSqlStore> store_;
  std::unique_ptr<ANLAnalyticsPropertiesStore> properties_;
};

TEST_F(ANLSqlStoreTest, HitNumbersRunPerTrackingIdAndStartAgainForANewClientId) {
  int opens = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(ANLSqlStore::kDidOpenDatabaseNotification), {}, [&](const platform::Notification&) { ++opens; });
  // Creating the store does not make the file. The first request for a number does.
  EXPECT_FALSE(platform::FileManager::fileExists(path()));
  const double before = platform::Date::now().secondsSince1970();
  // The row holds the last number handed out, not the next one: after the answers "0" and "1", the
  // query below finds 1 for this id.
  EXPECT_EQ(next("UA-1-1"), "0");
  EXPECT_EQ(next("UA-1-1"), "1");
  EXPECT_EQ(next("UA-2-1"), "0");
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(properties_->trackerIdCount(), 2u);

  EXPECT_EQ(properties_->propertiesTableSchemaSql(),
            "CREATE TABLE IF NOT EXISTS properties ('tid' TEXT PRIMARY KEY NOT NULL, 'cid' TEXT NOT NULL, "
            "'hit_number' INTEGER NOT NULL, 'last_modified_time_since_1970' REAL NOT NULL, "
            "'checked_iad_campaign' INTEGER NOT NULL);");
  // tid is the primary key, so OR REPLACE overwrites the row of a known id instead of adding a
  // second one.
  EXPECT_EQ(properties_->propertiesTableUpsertSql(),
            "INSERT OR REPLACE INTO properties (tid, cid, hit_number, last_modified_time_since_1970, "
            "checked_iad_campaign) VALUES (?, ?, ?, ?, ?);");
  // SQLite keeps the statement in sqlite_master without IF NOT EXISTS and without the semicolon,
  // which is why this text differs from the one above.
  EXPECT_EQ(shell("SELECT sql FROM sqlite_master WHERE name='properties'"),
            "CREATE TABLE properties ('tid' TEXT PRIMARY KEY NOT NULL, 'cid' TEXT NOT NULL, "
            "'hit_number' INTEGER NOT NULL, 'last_modified_time_since_1970' REAL NOT NULL, "
            "'checked_iad_campaign' INTEGER NOT NULL)");
  EXPECT_EQ(shell("SELECT tid, cid, hit_number, checked_iad_campaign FROM properties ORDER BY tid"),
            "UA-1-1|cid-1|1|0\nUA-2-1|cid-1|0|0");
  const auto record = properties_->propertyRecordForTrackingId("UA-1-1");
  ASSERT_TRUE(record);
  EXPECT_GE(record->lastModifiedTimeSince1970, before);
  EXPECT_LE(record->lastModifiedTimeSince1970, platform::Date::now().secondsSince1970());

  // A new client id empties the whole table: every tracking id starts again.
  EXPECT_EQ(next("UA-1-1", "cid-2"), "0");
  EXPECT_EQ(shell("SELECT tid, cid, hit_number FROM properties"), "UA-1-1|cid-2|0");
  EXPECT_EQ(next("UA-2-1", "cid-2"), "0");
  // UA-2-1 has used the new client id in between. That id now matches the stored one, so the table
  // is not emptied again and UA-1-1 goes on from 0 to 1.
  EXPECT_EQ(next("UA-1-1", "cid-2"), "1");

  EXPECT_FALSE(next("", "cid-2"));
  EXPECT_FALSE(next("UA-1-1", ""));
  EXPECT_EQ(log_->count("error", "Received empty tracking id or client id"), 2u);
}

TEST_F(ANLSqlStoreTest, StoredRowsDecideTheNextNumber) {
  struct Case {
    const char* row;  // cid, hit_number
    std::vector<std::optional<std::string>> answers;
    const char* message;  // at error level, or ""
  };
  // 2147483647 is the largest signed 32-bit number and the last one given: 2147483646 leads to it,
  // and after that there is no answer and no error. A negative number is refused with an error. An
  // empty client id is reported too but does not restart the count, so 41 goes on to 42.
  const std::vector<Case> cases{
      {"'cid-1', 2147483646", {"2147483647", std::nullopt, std::nullopt}, ""},
      {"'cid-1', 2147483647", {std::nullopt, std::nullopt}, ""},
      {"'cid-1', -1", {std::nullopt}, "Record has negative hit number"},
      {"'', 41", {"42", "43"}, "Record is missing client ID"},
  };
  ASSERT_EQ(next("UA-0"), "0");  // makes the table
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // The case supplies cid and hit_number. The two zeros are the time and the campaign flag.
    ASSERT_EQ(shell(std::string("DELETE FROM properties; INSERT INTO properties VALUES ('UA-1', ") + c.row + ", 0, 0)"),
              "");
    // Taken before the calls, so errors from earlier cases do not count against a case that should
    // be silent.
    const size_t errors = log_->count("error", "");
    for (const auto& answer : c.answers) EXPECT_EQ(next("UA-1"), answer);
    if (*c.message)
      EXPECT_GE(log_->count("error", c.message), 1u);
    else
      EXPECT_EQ(log_->count("error", ""), errors);
  }
}

TEST_F(ANLSqlStoreTest, AFullTableGivesNoNumberToNewOrKnownTrackingIds) {
  ASSERT_EQ(next("UA-0"), "0");
  // Adds UA-1 to UA-999 to the existing UA-0, which makes exactly the 1000 rows of the limit.
  // hit_number equals i, so UA-5 starts at 5.
  ASSERT_EQ(shell("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 999) "
                  "INSERT INTO properties SELECT 'UA-' || i, 'cid-1', i, 0, 0 FROM n"),
            "");
  EXPECT_EQ(properties_->trackerIdCount(), 1000u);
  EXPECT_TRUE(properties_->isPropertiesTableFull());
  // The limit applies to an id that already has a row, too. The last check shows that its number
  // stays at 5.
  EXPECT_FALSE(next("UA-5"));
  EXPECT_FALSE(next("UA-new"));
  EXPECT_EQ(log_->count("warning", "Reached properties storage limit"), 2u);
  EXPECT_EQ(shell("SELECT hit_number FROM properties WHERE tid = 'UA-5'"), "5");
}

TEST_F(ANLSqlStoreTest, TheCampaignFlagIsSetOncePerTrackingId) {
  // The flag lives in the row that the first hit number makes, so without that row there is
  // nothing to set.
  EXPECT_FALSE(properties_->setCheckedIAdCampaignForTrackingId("UA-1"));
  EXPECT_EQ(log_->count("error", "Attempted to set iAd flag for tracking ID with no record"), 1u);
  ASSERT_EQ(next("UA-1"), "0");
  EXPECT_TRUE(properties_->setCheckedIAdCampaignForTrackingId("UA-1"));
  // False here means that the flag was set before, not that it was lost: the row still has 1.
  EXPECT_FALSE(properties_->setCheckedIAdCampaignForTrackingId("UA-1"));
  EXPECT_EQ(shell("SELECT hit_number, checked_iad_campaign FROM properties"), "0|1");
  EXPECT_EQ(next("UA-1"), "1");  // the flag stays with the row
  EXPECT_EQ(shell("SELECT checked_iad_campaign FROM properties"), "1");
}

TEST_F(ANLSqlStoreTest, APropertiesTableWithoutAColumnIsMadeAnew) {
  close();
  // This table lacks checked_iad_campaign, and its row would give 8 if it were kept.
  ASSERT_EQ(anltest::sqliteShell(path(),
                                 "CREATE TABLE properties (tid TEXT PRIMARY KEY NOT NULL, cid TEXT NOT NULL, "
                                 "hit_number INTEGER NOT NULL, last_modified_time_since_1970 REAL NOT NULL); "
                                 "INSERT INTO properties VALUES ('UA-1', 'cid-1', 7, 0)"),
            "");
  reopen();
  // Starting at 0 shows that the old row was not carried over into the new table.
  EXPECT_EQ(next("UA-1"), "0");
  EXPECT_EQ(log_->count("error", "Columns of properties table are not valid. Table will be dropped and created new."),
            1u);
  EXPECT_EQ(shell("SELECT count(*) FROM pragma_table_info('properties')"), "5");
}

TEST_F(ANLSqlStoreTest, UnusableFilesAreDeletedAndMadeAnew) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& path);
  };
  const std::vector<Case> cases{
      {"not a database", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << std::string(3000, 'x'); }},
      {"a damaged database",
       [](const std::string& p) {
         // Many pages of a table, then one of them overwritten in the middle.
         ASSERT_EQ(anltest::sqliteShell(p,
                                        "CREATE TABLE filler (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                                        "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO filler SELECT "
                                        "randomblob(200) FROM n"),
                   "");
         // Opened with in and out together, so the rest of the file stays. With out alone it would
         // be cut to nothing.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         // Byte 20480, the start of the sixth page at 4096 bytes a page. The 2000 rows of 200
         // bytes take about 400 KB, so this lies well inside the file.
         f.seekp(std::streamoff{4096} * 5);
         const std::string junk(4096, '\xA5');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(next("UA-1"), "0");
    // Takes the count to 1, so that the "0" after the damage can come from a new file alone.
    ASSERT_EQ(next("UA-1"), "1");
    close();
    c.spoil(path());
    reopen();
    EXPECT_EQ(next("UA-1"), "0");  // everything of the old file is gone
    EXPECT_EQ(shell("PRAGMA integrity_check"), "ok");
    // The filler table would be listed if the damaged file had been repaired instead of replaced.
    // The index is the one SQLite makes for the TEXT primary key.
    EXPECT_EQ(shell("SELECT name FROM sqlite_master"), "properties\nsqlite_autoindex_properties_1");
    close();
    // Without the file, the next case starts at "0" again.
    std::filesystem::remove(path());
    reopen();
  }
}

TEST_F(ANLSqlStoreTest, ALockedFileIsKeptAndUsedOnceFree) {
  ASSERT_EQ(next("UA-1"), "0");
  close();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  // The second connection holds an exclusive lock, so the store can neither read nor write until
  // the COMMIT.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  reopen();
  EXPECT_FALSE(next("UA-1"));
  EXPECT_GE(log_->count("error", "Failed to open database"), 1u);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // "1" shows that the row from before the lock survived: a busy file is not treated like a
  // damaged one. The same store object recovers without being made again.
  EXPECT_EQ(next("UA-1"), "1");
}

TEST_F(ANLSqlStoreTest, AnImmutableFileIsUnlockedBeforeOpening) {
  ASSERT_EQ(next("UA-1"), "0");
  close();
  // Not every system or file system lets a file be marked immutable. There the test is skipped.
  if (!anl_internal::setFileImmutable(path(), true)) GTEST_SKIP() << "files cannot be marked immutable here";
  ASSERT_EQ(anl_internal::isFileImmutable(path()), true);
  reopen();
  EXPECT_EQ(next("UA-1"), "1");
  EXPECT_EQ(anl_internal::isFileImmutable(path()), false);
  // Clears the flag again in case the store did not, since the sandbox could not remove an
  // immutable file.
  anl_internal::setFileImmutable(path(), false);
}

TEST_F(ANLSqlStoreTest, AFileDeletedBehindTheStoresBackIsMadeAnew) {
  int opens = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(ANLSqlStore::kDidOpenDatabaseNotification), {}, [&](const platform::Notification&) { ++opens; });
  ASSERT_EQ(next("UA-1"), "0");
  ASSERT_EQ(next("UA-1"), "1");
  // The store still has the database open here, and an open handle can outlive the file's name. It
  // has to notice that the path is gone, open anew and post its notification a second time.
  std::filesystem::remove(path());
  EXPECT_EQ(next("UA-1"), "0");
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(shell("SELECT hit_number FROM properties"), "0");
}

TEST_F(ANLSqlStoreTest, HelpersRefuseEmptyNamesAndMissingTables) {
  EXPECT_FALSE(ANLSqlStore::create(""));
  EXPECT_EQ(log_->count("error", "Received empty database name"), 1u);
  // A missing table counts as 0 rows but is logged as an error. Dropping one, below, counts as
  // success.
  EXPECT_EQ(store_->rowCountForTableWithName("nosuch"), 0u);
  EXPECT_EQ(log_->count("error", "Table does not exist: nosuch"), 1u);
  EXPECT_EQ(store_->rowCountForTableWithName(""), 0u);
  EXPECT_FALSE(store_->dropTableWithName(""));
  EXPECT_EQ(log_->count("error", "Received empty table name"), 2u);
  EXPECT_TRUE(store_->dropTableWithName("nosuch"));
  EXPECT_FALSE(store_->tableExists(""));
  EXPECT_EQ(store_->executeSql(""), SQLITE_ERROR);
  EXPECT_EQ(log_->count("error", "Received empty sql string"), 1u);
  // Success is SQLITE_DONE, the result of stepping a statement to its end, and not SQLITE_OK.
  EXPECT_EQ(store_->executeSql("CREATE TABLE extra (x)"), SQLITE_DONE);
  EXPECT_TRUE(store_->tableExists("extra"));
  EXPECT_TRUE(store_->dropTableWithName("extra"));
  EXPECT_FALSE(store_->tableExists("extra"));

  // Statements are prepared once and kept until the database closes.
  sqlite3_stmt* count = store_->statementForQuery("SELECT count(*) from properties;");
  ASSERT_TRUE(count);
  // The same text gives the same pointer. The store keeps the statement, so a caller must not
  // finalize it.
  EXPECT_EQ(store_->statementForQuery("SELECT count(*) from properties;"), count);
  EXPECT_FALSE(store_->closeDatabase());
  // Once closed, there is neither a handle nor an error message, and the count pointer from above
  // must not be used any more.
  EXPECT_FALSE(store_->database());
  EXPECT_FALSE(store_->errorMessage());
}

}  // namespace
