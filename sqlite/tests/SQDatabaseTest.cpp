/*
 * Covers the connection class itself, from opening and closing through binding, caching,
 * transactions and custom functions to its behaviour when SQLite reports an error. Most tests open
 * a fresh connection, run statements, and compare the return values with the connection's error
 * state and the captured log, as a failure usually shows in all three. Several tests then run one
 * more statement, because a failed call must leave the connection usable. Where statement caching
 * matters, it is switched on explicitly or the test runs once with it and once without.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "SQTestSupport.h"

using platform::Value;

using SQDatabaseTest = SQTest;

TEST_F(SQDatabaseTest, VersionsAndPaths) {
  EXPECT_EQ(SQDatabase::SQDBUserVersion(), "2.3");
  EXPECT_EQ(SQDatabase::SQDBVersion(), 0x230u);
  EXPECT_TRUE(SQDatabase::isSQLiteThreadSafe());
  EXPECT_FALSE(SQDatabase::sqliteLibVersion().empty());

  EXPECT_EQ(SQDatabase::databaseWithPath()->sqlitePath(), ":memory:");
  EXPECT_EQ(SQDatabase::databaseWithPath("")->sqlitePath(), "");
  EXPECT_EQ(SQDatabase::databaseWithPath("/x/y.db")->sqlitePath(), "/x/y.db");

  for (const auto& db : {SQDatabase::databaseWithPath(), SQDatabase::databaseWithPath("")}) {
    ASSERT_TRUE(db->open());
    EXPECT_TRUE(db->executeUpdate("create table t (a)"));
    EXPECT_EQ(db->intForQuery("select count(*) from t"), 0);
  }
}

TEST_F(SQDatabaseTest, OpenTwiceKeepsTheHandleAndCloseIsIdempotent) {
  auto db = openDatabase();
  // The handle is kept for comparison, since a second open must neither replace nor close it.
  sqlite3* handle = db->sqliteHandle();
  EXPECT_TRUE(db->open());
  EXPECT_EQ(db->sqliteHandle(), handle);
  EXPECT_TRUE(db->goodConnection());
  EXPECT_TRUE(db->close());
  EXPECT_EQ(db->sqliteHandle(), nullptr);
  EXPECT_FALSE(db->goodConnection());
  EXPECT_TRUE(db->close());
  // Without the create flag SQLite refuses a missing file, so this open relies on the first one
  // having made it.
  EXPECT_TRUE(db->openWithFlags(SQLITE_OPEN_READWRITE));  // the file exists now
}

TEST_F(SQDatabaseTest, BadFilesAndClosedConnections) {
  // A directory that does not exist.
  auto missing = SQDatabase::databaseWithPath(path("nowhere/test.db"));
  EXPECT_FALSE(missing->open());
  EXPECT_TRUE(log_.contains("error opening!: 14"));
  // A failed open leaves no handle behind, which is why the query and the update below are refused
  // before they reach SQLite.
  EXPECT_EQ(missing->sqliteHandle(), nullptr);
  EXPECT_EQ(missing->executeQuery("select 1"), nullptr);
  EXPECT_FALSE(missing->executeUpdate("create table t (a)"));
  // One message comes from the query and one from the update.
  EXPECT_EQ(log_.count("is not open."), 2u);
  EXPECT_TRUE(log_.contains(missing->description() + " is not open."));

  // A file that is not a database.
  std::ofstream(path("text.db")) << "This is only a text file, long enough to be read as a header, but no database.";
  // Opening succeeds although the content is wrong, because SQLite reads the header only when a
  // statement needs it. The error therefore appears at the first query.
  auto text = openDatabase("text.db");
  log_.clear();
  EXPECT_EQ(text->executeQuery("select * from sqlite_master"), nullptr);
  EXPECT_EQ(text->lastErrorCode(), SQLITE_NOTADB);
  EXPECT_TRUE(text->hadError());
  EXPECT_TRUE(log_.contains("DB Error: 26 \"file is not a database\""));
  EXPECT_TRUE(log_.contains("DB Query: select * from sqlite_master"));
  EXPECT_TRUE(log_.contains("DB Path: " + path("text.db")));
  platform::ErrorPtr error;
  // The error goes to the caller's pointer as well as into the connection's own state.
  EXPECT_FALSE(text->executeUpdate("create table t (a)", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "SQDatabase");
  EXPECT_EQ(error->code(), SQLITE_NOTADB);
  EXPECT_EQ(error->localizedDescription(), "file is not a database");
}

TEST_F(SQDatabaseTest, CorruptFileFailsTheStep) {
  {
    // The connection lives only in this scope. The file is changed after it is gone, so the later
    // one has to read the damaged page from disk.
    auto db = openDatabase("corrupt.db");
    ASSERT_TRUE(db->executeUpdate("create table t (a)"));
    ASSERT_TRUE(db->beginTransaction());
    // 200 texts of 100 bytes come to about 20,000 bytes, so the table spreads over several pages
    // of 4096.
    for (int i = 0; i < 200; ++i) db->executeUpdate("insert into t values (?)", std::string(100, 'x'));
    ASSERT_TRUE(db->commit());
  }
  {
    // The table's root page (page 2) is overwritten with garbage.
    std::fstream file(path("corrupt.db"), std::ios::in | std::ios::out | std::ios::binary);
    // Page 1 takes up bytes 0 to 4095, so page 2 starts at offset 4096.
    file.seekp(4096);
    std::string garbage(4096, '\x5a');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  auto db = openDatabase("corrupt.db");
  auto rs = db->executeQuery("select a from t");
  ASSERT_TRUE(rs);
  // A failing step ends the loop just as the end of the rows does, so only the log tells the two
  // apart.
  while (rs->next()) {
  }
  EXPECT_TRUE(log_.contains("Unknown error calling sqlite3_step (11: database disk image is malformed) rs"));
  // The failed step must also close the result set, as nothing here does so by hand.
  EXPECT_FALSE(db->hasOpenResultSets());
}

TEST_F(SQDatabaseTest, SyntaxErrors) {
  auto db = openDatabase();
  EXPECT_EQ(db->executeQuery("selec 1"), nullptr);
  EXPECT_TRUE(log_.contains("DB Error: 1 \"near \"selec\": syntax error\""));
  EXPECT_TRUE(log_.contains("DB Query: selec 1"));
  platform::ErrorPtr error;
  EXPECT_FALSE(db->executeUpdate("create tabel t (a)", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), SQLITE_ERROR);
  // lastError gives the same failure as the error pointer did, for callers that passed none.
  EXPECT_EQ(db->lastError()->localizedDescription(), "near \"tabel\": syntax error");
  EXPECT_TRUE(db->hadError());

  // Failing at the step rather than at the prepare.
  ASSERT_TRUE(db->executeUpdate("create table u (a unique)"));
  ASSERT_TRUE(db->executeUpdate("insert into u values (1)"));
  log_.clear();
  // The second insert of 1 prepares and binds without trouble and breaks the unique rule only when
  // it is stepped. Hence the message names sqlite3_step and not a syntax error.
  EXPECT_FALSE(db->executeUpdate("insert into u values (1)"));
  EXPECT_EQ(db->lastErrorCode(), SQLITE_CONSTRAINT);
  EXPECT_TRUE(log_.contains("Unknown error calling sqlite3_step (19: UNIQUE constraint failed: u.a) eu"));
  EXPECT_TRUE(log_.contains("DB Query: insert into u values (1)"));

  // The connection is still usable; no error once a statement succeeds.
  EXPECT_EQ(db->intForQuery("select count(*) from u"), 1);
  EXPECT_FALSE(db->hadError());
}

TEST_F(SQDatabaseTest, UpdateThatReturnsARowAnswersNo) {
  auto db = openDatabase();
  // An update expects its step to finish with done. A select stops at a row instead, which counts
  // as failure.
  EXPECT_FALSE(db->executeUpdate("select 1"));
  EXPECT_TRUE(log_.contains("Unknown error calling sqlite3_step (100: another row available) eu"));
  // This silences the log only; the call still answers false.
  db->setLogsErrors(false);
  log_.clear();
  EXPECT_FALSE(db->executeUpdate("select 1"));
  EXPECT_TRUE(log_.lines().empty());
}

// One row per kind of value: what it is stored as, and what reading it back gives.
TEST_F(SQDatabaseTest, BindingRoundTrip) {
  auto db = openDatabase();
  // Column v has no declared type, so SQLite stores each value in the type it was bound with
  // instead of converting it.
  ASSERT_TRUE(db->executeUpdate("create table t (id integer primary key, v)"));
  // Here type is what typeof reports and stored is what is read back, which can differ from the
  // value given. SQLite integers are signed 64-bit, so the largest unsigned value, with all bits
  // set, returns as -1. A date becomes its seconds as a real, and an object without a storage type
  // of its own becomes its description.
  const struct {
    const char* name;
    Value value;
    const char* type;
    Value stored;
  } cases[] = {
      {"nil", Value(), "null", Value::null()},
      {"null object", Value::null(), "null", Value::null()},
      {"data", Value(platform::Data::fromString("abc")), "blob", Value(platform::Data::fromString("abc"))},
      {"empty data", Value(platform::Data()), "blob", Value(platform::Data())},
      {"date", Value(platform::Date(1234567890.5)), "real", Value(1234567890.5)},
      {"bool", Value(true), "integer", Value(1)},
      {"char", Value(static_cast<signed char>(-5)), "integer", Value(-5)},
      {"unsigned char", Value(static_cast<unsigned char>(250)), "integer", Value(250)},
      {"short", Value(static_cast<short>(-300)), "integer", Value(-300)},
      {"unsigned short", Value(static_cast<unsigned short>(65000)), "integer", Value(65000)},
      {"int", Value(-7), "integer", Value(-7)},
      {"unsigned int max", Value(4294967295u), "integer", Value(4294967295LL)},
      {"int64 min", Value(std::numeric_limits<int64_t>::min()), "integer", Value(std::numeric_limits<int64_t>::min())},
      {"uint64 max keeps its bits", Value(std::numeric_limits<uint64_t>::max()), "integer", Value(-1LL)},
      {"uint64 above the signed range", Value(0x8000000000000001ULL), "integer",
       Value(static_cast<int64_t>(0x8000000000000001ULL))},
      {"float", Value(1.5f), "real", Value(1.5)},
      {"double", Value(2.25), "real", Value(2.25)},
      {"decimal", Value(platform::Number(platform::Decimal::fromString("12.5").value())), "real", Value(12.5)},
      {"long by name goes as text", Value(platform::Number::ofType(platform::Number::Type::Long, int64_t{5})), "text",
       Value("5")},
      {"text", Value("blåbærsyltetøy"), "text", Value("blåbærsyltetøy")},
      {"text with NUL", Value(std::string("a\0b", 3)), "text", Value(std::string("a\0b", 3))},
      {"array as its description", Value(platform::Array{1, 2}), "text", Value("(\n    1,\n    2\n)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->executeUpdate("insert into t (v) values (?)", c.value));
    // The row id is taken right after the insert, so the select finds this case's row among those
    // of earlier cases.
    int64_t id = db->lastInsertRowId();
    auto rs = db->executeQuery("select typeof(v), v from t where id = ?", id);
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->stringForColumnIndex(0), c.type);
    // The stored type is checked apart from the value, since comparing values alone might not show
    // a change of type.
    EXPECT_EQ(rs->objectForColumnIndex(1), c.stored);
    rs->close();
  }
}

TEST_F(SQDatabaseTest, TextAndBlobsAreCopiedWhenBound) {
  auto db = openDatabase();
  // A query returns before its first step, so the lambda makes the arguments change and go out of
  // scope in between. Bound by address, they would be read after their memory was released.
  auto rs = [&] {
    std::string text(100, 'q');
    platform::Data data(std::vector<uint8_t>(100, 7));
    auto result = db->executeQuery("select ?, ?", text, data);
    text.assign(100, 'z');  // the caller's memory changes (or goes) before the step
    return result;
  }();
  ASSERT_TRUE(rs && rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), std::string(100, 'q'));
  EXPECT_EQ(rs->dataForColumnIndex(1), platform::Data(std::vector<uint8_t>(100, 7)));
}

// Updates step before they return, so their texts and blobs are bound where
// the arguments hold them; a cached statement run again, or a failed bind on
// it, must never reach the bytes of arguments that are gone.
TEST_F(SQDatabaseTest, UpdatesBindInPlaceAndKeepNoPointerToTheArguments) {
  auto db = openDatabase();
  db->setShouldCacheStatements(true);
  ASSERT_TRUE(db->executeUpdate("create table t (a text, b blob)"));
  for (int i = 0; i < 3; ++i) {
    // Length and content differ in each round: 40 bytes of 'a', then 41 of 'b', then 42 of 'c',
    // with blobs of 30 to 32 bytes. A binding left from an earlier round would therefore show.
    platform::Array args{std::string(40 + i, static_cast<char>('a' + i)),
                         platform::Data(std::vector<uint8_t>(30 + i, static_cast<uint8_t>(i)))};
    ASSERT_TRUE(db->executeUpdate("insert into t values (?, ?)", args));
  }
  // One argument too few: refused before the step, with the cached statement left clean.
  EXPECT_FALSE(db->executeUpdate("insert into t values (?, ?)", platform::Array{std::string(50, 'x')}));
  // The refused call used the same cached statement, so this insert shows that it was reset and
  // can be bound again.
  EXPECT_TRUE(db->executeUpdate("insert into t values (?, ?)", "last", platform::Data()));
  auto rs = db->executeQuery("select a, b from t order by rowid");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rs->next());
    EXPECT_EQ(rs->stringForColumnIndex(0), std::string(40 + i, static_cast<char>('a' + i)));
    EXPECT_EQ(rs->dataForColumnIndex(1), platform::Data(std::vector<uint8_t>(30 + i, static_cast<uint8_t>(i))));
  }
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), "last");
  // Four rows in all, three from the loop and "last", confirm that the refused call inserted
  // nothing.
  EXPECT_FALSE(rs->next());
}

TEST_F(SQDatabaseTest, DatesWithAndWithoutAFormatter) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (d)"));
  platform::Date date(1234567890);
  ASSERT_TRUE(db->executeUpdate("insert into t values (?)", date));
  EXPECT_EQ(db->doubleForQuery("select d from t"), 1234567890.0);
  EXPECT_EQ(db->dateForQuery("select d from t"), date);
  // Without a format there is no text form, and dates are stored as seconds since 1970.
  EXPECT_FALSE(db->stringFromDate(date));

  db->setDateFormat(SQDatabase::storeableDateFormat("yyyy-MM-dd HH:mm:ss"));
  EXPECT_TRUE(db->hasDateFormatter());
  ASSERT_TRUE(db->executeUpdate("delete from t"));
  ASSERT_TRUE(db->executeUpdate("insert into t values (?)", date));
  // With a format set the same date is bound as text. 1234567890 seconds after the start of 1970
  // is 23:31:30 on 13 February 2009 in GMT.
  EXPECT_EQ(db->stringForQuery("select d from t"), "2009-02-13 23:31:30");
  EXPECT_EQ(db->dateForQuery("select d from t"), date);
  // One day is 86400 seconds, and the one second after midnight makes 86401.
  EXPECT_EQ(db->dateFromString("1970-01-02 00:00:01"), platform::Date(86401));
  // Text that does not fit the format gives an empty result, not a guessed date.
  EXPECT_FALSE(db->dateFromString("13 Feb 2009"));
  // English names, in GMT, whatever the process's locale and zone.
  EXPECT_EQ(SQDatabase::storeableDateFormat("EEE, dd MMM yyyy HH:mm:ss Z")->stringFromDate(platform::Date(0)),
            "Thu, 01 Jan 1970 00:00:00 +0000");
}

TEST_F(SQDatabaseTest, BindCountMismatchKeepsTheConnectionUsable) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a, b)"));
  for (bool caching : {false, true}) {
    SCOPED_TRACE(caching ? "cached" : "uncached");
    db->setShouldCacheStatements(caching);
    const std::string query = "select a, b from t where a = ? and b = ?";
    if (caching) {
      auto warm = db->executeQuery(query, 1, 2);  // puts the statement into the cache
      ASSERT_TRUE(warm);
      // The statement stays in use until its result set is closed. Left open, it could not be
      // picked from the cache by the next query.
      warm->close();
    }
    log_.clear();
    // One value for two placeholders is refused before any step. SQLite itself would run the
    // statement and treat the unbound one as NULL.
    EXPECT_EQ(db->executeQuery(query, platform::Array{1}), nullptr);
    EXPECT_TRUE(log_.contains("Error: the bind count is not correct for the # of variables (executeQuery)"));
    EXPECT_FALSE(db->executeUpdate("insert into t values (?, ?)", 1));
    EXPECT_TRUE(
        log_.contains("Error: the bind count (1) is not correct for the # of variables in the query (2) "
                      "(insert into t values (?, ?)) (executeUpdate)"));

    // The same statements work afterwards, and a cached one is still the cached one.
    std::shared_ptr<SQStatement> before = caching ? db->cachedStatementForQuery(query) : nullptr;
    EXPECT_TRUE(db->executeUpdate("insert into t values (?, ?)", 1, 2));
    auto rs = db->executeQuery(query, 1, 2);
    ASSERT_TRUE(rs && rs->next());
    EXPECT_EQ(rs->intForColumn("b"), 2);
    if (caching) {
      // The same object coming back, with a single entry in the cache, shows that the refused call
      // freed the statement. Had it stayed marked as in use, a second one would have been
      // prepared.
      EXPECT_EQ(rs->statement(), before);
      EXPECT_EQ(db->cachedStatements().at(query).size(), 1u);
    }
    rs->close();
    // The next round inserts the same row, so the table is emptied first.
    ASSERT_TRUE(db->executeUpdate("delete from t"));
  }
}

// A value SQLite refuses when it is bound (here: longer than its length
// limit) fails the statement, which would otherwise run with NULL in its place.
TEST_F(SQDatabaseTest, RefusedValueFailsTheStatement) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a)"));
  db->setShouldCacheStatements(true);
  // This puts the statement in the cache before the limit drops, so the failures below happen on a
  // cached statement.
  ASSERT_TRUE(db->executeUpdate("insert into t values (?)", "short"));
  // With the limit at 64 bytes, the 100-byte text and blob are refused at bind time.
  sqlite3_limit(db->sqliteHandle(), SQLITE_LIMIT_LENGTH, 64);
  log_.clear();
  // Text and blobs are bound by different SQLite calls, so both are tried, each by position, by
  // name and in a query.
  for (const Value& big : {Value(std::string(100, 'x')), Value(platform::Data(std::vector<uint8_t>(100, 1)))}) {
    platform::ErrorPtr error;
    EXPECT_FALSE(db->executeUpdate("insert into t values (?)", &error, big));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), SQLITE_TOOBIG);
    EXPECT_FALSE(db->executeUpdate("insert into t values (:a)", platform::Dictionary{{"a", big}}));
    EXPECT_EQ(db->executeQuery("select ?", big), nullptr);
  }
  EXPECT_TRUE(log_.contains("DB Error: 18 \"string or blob too big\""));
  EXPECT_TRUE(log_.contains("DB Query: insert into t values (?)"));
  // The limit is raised again before the next insert, which reuses the statement whose bind
  // failed.
  sqlite3_limit(db->sqliteHandle(), SQLITE_LIMIT_LENGTH, 1000000);
  EXPECT_TRUE(db->executeUpdate("insert into t values (?)", "again"));  // the cached statement goes on working
  // None of the refused inserts left a row, not even one holding NULL.
  EXPECT_EQ(db->stringForQuery("select group_concat(a) from t"), "short,again");
}

// Text with no statement in it prepares to no handle: it fails at its step
// and leaves nothing in the cache, however often it runs. A cached statement
// closed by hand is passed over rather than handed out again.
TEST_F(SQDatabaseTest, TheCacheKeepsOnlyLiveStatements) {
  auto db = openDatabase();
  db->setShouldCacheStatements(true);
  for (int i = 0; i < 3; ++i) {
    // SQLite prepares a bare comment without an error but returns a null handle. Stepping that
    // gives SQLITE_MISUSE, which makes the update fail.
    EXPECT_FALSE(db->executeUpdate("-- only a comment"));
    auto rs = db->executeQuery("");
    ASSERT_TRUE(rs);
    EXPECT_FALSE(rs->next());
  }
  EXPECT_TRUE(db->cachedStatements().empty());
  EXPECT_TRUE(log_.contains(") SQLITE_MISUSE"));

  auto rs = db->executeQuery("select 1");
  ASSERT_TRUE(rs);
  // Closing the statement by hand finalizes its handle while the cache still lists the object.
  rs->statement()->close();
  rs->close();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db->intForQuery("select 1"), 1);
  // The first of the three queries skipped the closed statement and prepared a new one, and the
  // other two reused that. The cache therefore holds one closed and one live entry.
  EXPECT_EQ(db->cachedStatements().at("select 1").size(), 2u);
}

TEST_F(SQDatabaseTest, NamedParameters) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a, b)"));
  // The keys carry no colon, although the parameters in the SQL do.
  EXPECT_TRUE(db->executeUpdate("insert into t values (:a, :b)", platform::Dictionary{{"a", 1}, {"b", "to"}}));
  auto rs = db->executeQuery("select b from t where a = :a", platform::Dictionary{{"a", 1}});
  ASSERT_TRUE(rs && rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), "to");
  rs->close();

  // The key c matches no parameter and is not counted, and b gets no value. One bound value out of
  // two makes the statement fail.
  EXPECT_FALSE(db->executeUpdate("insert into t values (:a, :b)", platform::Dictionary{{"a", 1}, {"c", 3}}));
  EXPECT_TRUE(log_.contains("Could not find index for c"));
  EXPECT_TRUE(log_.contains("Error: the bind count (1) is not correct for the # of variables in the query (2)"));
}

TEST_F(SQDatabaseTest, FormatStatements) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a, b, c, d, e, f, g)"));
  // Each specifier is turned into a value of the matching kind. 1 << 40 does not fit in 32 bits,
  // so it shows that %lld keeps the full width, and 65535 is the largest value for %hu.
  ASSERT_TRUE(db->executeUpdateWithFormat("insert into t values (%@, %d, %s, %c, %lld, %hu, %@)", Value("x"), -3,
                                          "tekst", 'k', int64_t{1} << 40, 65535, Value()));
  auto rs =
      db->executeQueryWithFormat("select * from t where a = %@ and b = %i and e = %qi", "x", -3, int64_t{1} << 40);
  ASSERT_TRUE(rs && rs->next());
  EXPECT_EQ(rs->objectForColumnIndex(2), Value("tekst"));
  EXPECT_EQ(rs->objectForColumnIndex(3), Value("k"));
  EXPECT_EQ(rs->objectForColumnIndex(4), Value(int64_t{1} << 40));
  EXPECT_EQ(rs->objectForColumnIndex(5), Value(65535));
  EXPECT_TRUE(rs->columnIndexIsNull(6));  // "%@" of nil wrote NULL into the SQL
  rs->close();
  // "%%" is one "%"; an "l" before an unknown letter stays as it is.
  EXPECT_EQ(db->intForQuery("select count(*) from t where a like '%'"), 1);
  // In '%lx' the percent sign is dropped and "lx" remains, and no argument is used up. That leaves
  // 2.5 for %f.
  auto like = db->executeQueryWithFormat("select '%%', '%lx', %f", 2.5);
  ASSERT_TRUE(like && like->next());
  EXPECT_EQ(like->stringForColumnIndex(0), "%");
  EXPECT_EQ(like->stringForColumnIndex(1), "lx");
  EXPECT_EQ(like->doubleForColumnIndex(2), 2.5);
}

TEST_F(SQDatabaseTest, TransactionsAndSavePoints) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a)"));
  ASSERT_TRUE(db->beginTransaction());
  EXPECT_TRUE(db->inTransaction());
  db->executeUpdate("insert into t values (1)");
  ASSERT_TRUE(db->rollback());
  EXPECT_FALSE(db->inTransaction());
  EXPECT_EQ(db->intForQuery("select count(*) from t"), 0);
  ASSERT_TRUE(db->beginDeferredTransaction());
  db->executeUpdate("insert into t values (1)");
  ASSERT_TRUE(db->commit());
  EXPECT_FALSE(db->inTransaction());
  // SQLite reports a commit outside a transaction as an error, so the answer is false.
  EXPECT_FALSE(db->commit());  // no transaction is active

  // A name with a quote is quoted, not cut short.
  platform::ErrorPtr error;
  ASSERT_TRUE(db->startSavePointWithName("it's", &error));
  db->executeUpdate("insert into t values (2)");
  ASSERT_TRUE(db->rollbackToSavePointWithName("it's", &error));
  // Rolling back to a savepoint undoes its work but leaves it open, so it still has to be
  // released.
  ASSERT_TRUE(db->releaseSavePointWithName("it's", &error));
  EXPECT_FALSE(error);
  // The same error pointer stayed empty through the three calls above and is filled only now.
  EXPECT_FALSE(db->releaseSavePointWithName("never started", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "SQDatabase");
  EXPECT_EQ(error->localizedDescription(), "no such savepoint: never started");

  // A false result means no error, and a rollback that the block asked for counts as success.
  EXPECT_FALSE(db->inSavePoint([&](bool& rollback) {
    db->executeUpdate("insert into t values (3)");
    rollback = true;
  }));
  EXPECT_FALSE(db->inSavePoint([&](bool&) { db->executeUpdate("insert into t values (4)"); }));
  // A block that throws leaves neither its work nor its savepoint behind.
  EXPECT_THROW(db->inSavePoint([&](bool&) {
    db->executeUpdate("insert into t values (5)");
    throw std::runtime_error("block failed");
  }),
               std::runtime_error);
  // A savepoint started outside a transaction opens one, which a commit would end. The failing
  // commit shows that none was left.
  EXPECT_FALSE(db->commit());  // no savepoint left open as a transaction
  // Row 1 came from the commit and row 4 from the one block that ended normally. Rows 2, 3 and 5
  // were taken back.
  EXPECT_EQ(db->stringForQuery("select group_concat(a) from t"), "1,4");
}

TEST_F(SQDatabaseTest, ExecuteStatements) {
  auto db = openDatabase();
  EXPECT_TRUE(
      db->executeStatements("create table t (a, b); insert into t values (1, 'en'); insert into t values (2, null);"));
  std::vector<platform::Dictionary> rows;
  // The handler gets one dictionary per row, and returning 0 asks for the next.
  EXPECT_TRUE(db->executeStatements("select a, b from t order by a", [&](const platform::Dictionary& row) {
    rows.push_back(row);
    return 0;
  }));
  ASSERT_EQ(rows.size(), 2u);
  // Values arrive as text, so the integer 1 is read as "1", while a null stays a null value.
  EXPECT_EQ(rows[0], (platform::Dictionary{{"a", "1"}, {"b", "en"}}));
  EXPECT_EQ(rows[1], (platform::Dictionary{{"a", "2"}, {"b", Value::null()}}));

  int calls = 0;
  // Any result but 0 stops the batch. The handler returns 1 at the first row, so it runs once
  // although there are two rows.
  EXPECT_FALSE(db->executeStatements("select a from t", [&](const platform::Dictionary&) { return ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log_.contains("Error inserting batch: query aborted"));
  // The exception does not reach the caller: the batch stops and answers false. It must not unwind
  // through SQLite's C code, which calls the handler.
  EXPECT_FALSE(db->executeStatements("select a from t",
                                     [&](const platform::Dictionary&) -> int { throw std::runtime_error("no"); }));
  EXPECT_FALSE(db->executeStatements("insert into nowhere values (1)"));
  EXPECT_TRUE(log_.contains("Error inserting batch: no such table: nowhere"));
  EXPECT_TRUE(db->close());
  EXPECT_FALSE(db->executeStatements("select 1"));
}

TEST_F(SQDatabaseTest, SQLFunctions) {
  auto db = openDatabase();
  // The second argument is the number of parameters the function takes. For 21 it gives 42.
  db->makeFunctionNamed("twice", 1, [](sqlite3_context* context, int argc, sqlite3_value** argv) {
    ASSERT_EQ(argc, 1);
    sqlite3_result_int64(context, 2 * sqlite3_value_int64(argv[0]));
  });
  // An exception thrown here becomes the SQL function's error, so its message turns up in the
  // failed step below.
  db->makeFunctionNamed(
      "fails", 0, [](sqlite3_context*, int, sqlite3_value**) { throw std::runtime_error("the function failed"); });
  EXPECT_EQ(db->longForQuery("select twice(?)", 21), 42);
  auto rs = db->executeQuery("select fails()");
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->next());
  EXPECT_TRUE(log_.contains("Error calling sqlite3_step (1: the function failed) rs"));
}

TEST_F(SQDatabaseTest, ReentryWhileExecutingIsRefused) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a)"));
  std::shared_ptr<SQResultSet> inner;
  // Starting at -1 shows that lastInsertRowId really answered when the value is 0 later.
  int64_t rowId = -1;
  // SQLite calls this in the middle of the insert's step, while the connection is marked as in
  // use. Both calls on the connection must be turned away without disturbing the insert.
  db->makeFunctionNamed("reenter", 0, [&](sqlite3_context* context, int, sqlite3_value**) {
    inner = db->executeQuery("select 1");
    rowId = db->lastInsertRowId();
    sqlite3_result_int(context, 5);
  });
  EXPECT_TRUE(db->executeUpdate("insert into t values (reenter())"));
  EXPECT_EQ(inner, nullptr);
  EXPECT_EQ(rowId, 0);
  // The query and the row id request each log one refusal.
  EXPECT_EQ(log_.count(db->description() + " is currently in use."), 2u);
  // The outer insert went on and stored the function's result.
  EXPECT_EQ(db->intForQuery("select a from t"), 5);
}

TEST_F(SQDatabaseTest, TraceAndRetiredBusyTimeout) {
  auto db = openDatabase();
  db->setTraceExecution(true);
  // Tracing logs the SQL and each bound value, but only the size of a blob, not its bytes.
  auto rs = db->executeQuery("select ?, ?", 5, platform::Data::fromString("abc"));
  ASSERT_TRUE(rs);
  rs->close();
  EXPECT_TRUE(log_.contains(db->description() + " executeQuery: select ?, ?"));
  EXPECT_TRUE(log_.contains("obj: 5"));
  EXPECT_TRUE(log_.contains("data: 3 bytes"));

  EXPECT_EQ(db->busyRetryTimeout(), -1);
  EXPECT_TRUE(log_.contains("SQDB: busyRetryTimeout no longer works, please use maxBusyRetryTimeInterval"));
  db->setBusyRetryTimeout(5);
  EXPECT_TRUE(log_.contains("SQDB: setBusyRetryTimeout does nothing, please use setMaxBusyRetryTimeInterval:"));
  // The retired setter was given 5, yet the interval in force is still 2 seconds.
  EXPECT_EQ(db->maxBusyRetryTimeInterval(), 2.0);
  EXPECT_FALSE(db->setKey("secret"));
  EXPECT_FALSE(db->rekey("secret"));
}

// A second connection holds an exclusive lock: the first retries for its
// limit (on its clock), then fails with the busy code; with limit 0 it fails
// at once.
TEST_F(SQDatabaseTest, BusyRetryHonoursItsLimit) {
  // On a virtual clock the test waits no real time, and the time spent on retries can be measured
  // exactly.
  auto clock = platform::VirtualClock::create();
  clock->setAdvancesOnSleep(true);  // each pause between retries moves the clock
  auto db = openDatabase();
  db->setClock(clock);
  ASSERT_TRUE(db->executeUpdate("create table t (a)"));
  auto other = openDatabase();
  // The second connection holds its lock until the commit near the end, so each attempt before
  // that meets it.
  ASSERT_TRUE(other->beginTransaction());

  auto start = clock->now();
  EXPECT_FALSE(db->executeUpdate("insert into t values (1)"));
  double waited = platform::Clock::toSeconds(clock->now() - start);
  EXPECT_EQ(db->lastErrorCode(), SQLITE_BUSY);
  EXPECT_GE(waited, 2.0);
  // Retries stop at the first check past the limit, so the wait may exceed 2 seconds by a fraction
  // of one pause.
  EXPECT_LT(waited, 2.1);
  EXPECT_TRUE(log_.contains("Unknown error calling sqlite3_step (5: database is locked) eu"));

  db->setMaxBusyRetryTimeInterval(0);
  start = clock->now();
  EXPECT_FALSE(db->executeUpdate("insert into t values (1)"));
  // An unmoved clock proves that there was no pause at all.
  EXPECT_EQ(clock->now(), start);
  EXPECT_EQ(db->lastErrorCode(), SQLITE_BUSY);

  // A result set stepping into the lock reports it and ends.
  log_.clear();
  // The query is prepared despite the lock and meets it only at its first step. So executeQuery
  // succeeds and next is the call that fails.
  auto rs = db->executeQuery("select a from t");
  ASSERT_TRUE(rs);
  EXPECT_FALSE(rs->next());
  EXPECT_TRUE(log_.contains("Database busy (" + path() + ")"));
  EXPECT_TRUE(log_.contains("Database busy"));

  ASSERT_TRUE(other->commit());
  // Once the lock is gone the insert works at the first try, although the retry limit is still 0.
  EXPECT_TRUE(db->executeUpdate("insert into t values (1)"));
}

// An argument whose text cannot be made (its description throws) ends the
// call with the exception; the connection is free again for the next
// statement, cached or not.
TEST_F(SQDatabaseTest, AnArgumentThatThrowsLeavesTheConnectionUsable) {
  // An object of an unknown kind is bound as its description, so this one throws while the
  // arguments are being bound.
  struct Unprintable : platform::Object {
    std::string description() const override { throw std::runtime_error("no text"); }
  };
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a)"));
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "not cached");
    db->setShouldCacheStatements(cached);
    Value bad(std::make_shared<Unprintable>());
    EXPECT_THROW(db->executeUpdate("insert into t values (?)", bad), std::runtime_error);
    EXPECT_THROW(db->executeQuery("select a from t where a = ?", bad), std::runtime_error);
    log_.clear();
    EXPECT_TRUE(db->executeUpdate("insert into t values (?)", 1));
    // The exception must clear the in-use mark on its way out, or each later statement would be
    // refused.
    EXPECT_FALSE(log_.contains("currently in use"));
    auto rs = db->executeQuery("select a from t where a = ?", 1);
    ASSERT_TRUE(rs);
    EXPECT_TRUE(rs->next());
    rs->close();
  }
  // Each of the two rounds inserted one row, and the throwing inserts added none.
  EXPECT_EQ(db->intForQuery("select count(*) from t"), 2);
}

// A close that SQLite refuses (here: a backup still running from this
// connection) answers NO and keeps the connection open and working.
TEST_F(SQDatabaseTest, CloseReportsARefusedClose) {
  auto db = openDatabase();
  ASSERT_TRUE(db->executeUpdate("create table t (a)"));
  sqlite3* target = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &target), SQLITE_OK);
  // The connection is the source of this copy. SQLite answers busy to a close while an unfinished
  // backup still reads from it.
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", db->sqliteHandle(), "main");
  ASSERT_TRUE(backup);
  EXPECT_FALSE(db->close());
  EXPECT_NE(db->sqliteHandle(), nullptr);
  // After a refused close the connection must still have its handle and accept work.
  EXPECT_TRUE(db->executeUpdate("insert into t values (1)"));
  // A page count of -1 copies everything that remains in one step.
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  // Finishing the backup releases its hold on the connection, so the close that follows goes
  // through.
  sqlite3_backup_finish(backup);
  EXPECT_TRUE(db->close());
  EXPECT_EQ(db->sqliteHandle(), nullptr);
  sqlite3_close(target);
}

// Statements prepared on the handle behind the connection's back are
// finalized on close, and a statement object still holding one is not
// finalized a second time.
TEST_F(SQDatabaseTest, CloseFinalizesLeakedStatements) {
  auto db = openDatabase();
  sqlite3_stmt* raw = nullptr;
  // The test never finalizes this handle, so the connection has to find it when it closes.
  ASSERT_EQ(sqlite3_prepare_v2(db->sqliteHandle(), "select 1", -1, &raw, nullptr), SQLITE_OK);
  auto rs = db->executeQuery("select 2");
  ASSERT_TRUE(rs);
  // Holding the statement object keeps it alive past both its result set and the connection's
  // handle.
  std::shared_ptr<SQStatement> held = rs->statement();
  rs->close();
  EXPECT_TRUE(db->close());
  // One message is for the raw handle and one for the statement still held.
  EXPECT_EQ(log_.count("Closing leaked statement"), 2u);
  // The weak reference to the connection has expired by now, so close only clears the pointer.
  // Finalizing again would touch memory that SQLite has already released.
  held->close();  // its handle went with the connection
  held.reset();
  // The connection object can be opened again after it cleaned up the leaked statements.
  EXPECT_TRUE(db->open());
  EXPECT_EQ(db->intForQuery("select 3"), 3);
}
