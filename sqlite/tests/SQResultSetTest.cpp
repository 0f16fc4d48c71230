/*
 * Runs result sets against a real database file, checking typed reads, name lookup, closing,
 * ownership and statement caching. Every test starts from the same two-row table, and a set from
 * executeQuery stands before its first row until next() is called. Running off the last row closes
 * the set, which lets go of its statement and connection; later reads give empty or zero answers.
 * Checks for a warning clear the shared log first, so an earlier line can't satisfy them.
 */
#include <gtest/gtest.h>

#include <map>

#include "SQTestSupport.h"

using platform::Value;

class SQResultSetTest : public SQTest {
 protected:
  void SetUp() override {
    db_ = openDatabase();
    // Row 1 has a two-byte blob and a null note, row 2 an empty blob and a real note, so null and
    // empty can be told apart. A fatal failure here makes gtest skip the test body.
    ASSERT_TRUE(
        db_->executeStatements("create table t (id integer primary key, Name text, Score real, Photo blob, Note text);"
                               "insert into t values (1, 'Preikestolen', 4.5, x'0102', null);"
                               "insert into t values (2, 'Trolltunga', 4.0, x'', 'lang tur');"));
  }
  std::shared_ptr<SQDatabase> db_;
};

TEST_F(SQResultSetTest, TypedGettersByIndexAndName) {
  auto rs = db_->executeQuery("select * from t order by id");
  ASSERT_TRUE(rs && rs->next());
  EXPECT_TRUE(rs->hasAnotherRow());
  EXPECT_EQ(rs->columnCount(), 5);
  EXPECT_EQ(rs->columnNameForIndex(1), "Name");
  EXPECT_EQ(rs->intForColumn("ID"), 1);
  EXPECT_EQ(rs->longForColumnIndex(0), 1);
  EXPECT_EQ(rs->stringForColumn("name"), "Preikestolen");  // names match in any case
  EXPECT_STREQ(rs->UTF8StringForColumnName("NAME"), "Preikestolen");
  EXPECT_EQ(rs->doubleForColumn("score"), 4.5);
  EXPECT_TRUE(rs->boolForColumn("score"));
  EXPECT_EQ(rs->dataForColumn("photo"), platform::Data::fromString("\x01\x02"));
  auto noCopy = rs->dataNoCopyForColumn("photo");
  ASSERT_TRUE(noCopy);
  EXPECT_EQ(noCopy->size(), 2u);
  EXPECT_EQ((*rs)["Score"], Value(4.5));
  EXPECT_EQ((*rs)[0], Value(1LL));

  // A null column.
  EXPECT_TRUE(rs->columnIsNull("note"));
  // Getters that can return nothing do so for null, while intForColumn below turns it into 0;
  // columnIsNull is what separates a null from a stored 0.
  EXPECT_FALSE(rs->stringForColumn("note"));
  EXPECT_FALSE(rs->dataForColumn("note"));
  EXPECT_FALSE(rs->dateForColumn("note"));
  EXPECT_EQ(rs->UTF8StringForColumnName("note"), nullptr);
  EXPECT_EQ(rs->objectForColumnName("note"), Value::null());
  EXPECT_EQ(rs->intForColumn("note"), 0);

  // A column that is not there.
  log_.clear();
  EXPECT_EQ(rs->columnIndexForName("Missing"), -1);
  // The warning names 'missing' though 'Missing' was asked for, as the name is lowered before the
  // lookup.
  EXPECT_TRUE(log_.contains("Warning: I could not find the column named 'missing'."));
  EXPECT_EQ(rs->intForColumn("missing"), 0);
  EXPECT_FALSE(rs->stringForColumn("missing"));
  // A missing column also reads as null, so the index of -1 is what sets it apart.
  EXPECT_TRUE(rs->columnIsNull("missing"));
  EXPECT_EQ(rs->objectForColumnName("missing"), Value::null());

  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->dataForColumn("photo"), platform::Data());  // an empty blob is empty data, not nothing
  EXPECT_EQ(rs->objectForColumnName("photo"), Value(platform::Data()));
  EXPECT_EQ(rs->unsignedLongLongIntForColumn("id"), 2u);
  // There is no third row, so this call closes the set and takes it off the connection's list of
  // open sets.
  EXPECT_FALSE(rs->next());
  EXPECT_FALSE(rs->hasAnotherRow());
  EXPECT_FALSE(db_->hasOpenResultSets());
  EXPECT_FALSE(rs->next());  // stays at the end
}

TEST_F(SQResultSetTest, ColumnMapAndWholeRows) {
  auto rs = db_->executeQuery("select 1 as Dup, 'x' as dup, null as Empty");
  ASSERT_TRUE(rs && rs->next());
  const auto& map = rs->columnNameToIndexMap();
  // Three columns give two entries, because the keys are lower case and Dup and dup fall together.
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("dup"), 1);  // the later of two names equal but for case
  EXPECT_EQ(map.at("empty"), 2);

  // resultDictionary keeps names as written, so both spellings survive; resultDict below uses
  // lower-case keys, and the later 'x' replaces 1.
  EXPECT_EQ(rs->resultDictionary(), (platform::Dictionary{{"Dup", 1}, {"dup", "x"}, {"Empty", Value::null()}}));
  EXPECT_EQ(rs->resultDict(), (platform::Dictionary{{"dup", "x"}, {"empty", Value::null()}}));

  std::map<std::string, Value> set;
  rs->kvcMagic([&](std::string_view key, const Value& value) { set[std::string(key)] = value; });
  // Values arrive as text, so the integer 1 becomes "1", and the null column is skipped.
  EXPECT_EQ(set, (std::map<std::string, Value>{{"Dup", Value("1")}, {"dup", Value("x")}}));

  ASSERT_FALSE(rs->next());
  log_.clear();
  EXPECT_FALSE(rs->resultDictionary());
  EXPECT_TRUE(log_.contains("Warning: There seem to be no columns in this set."));
}

TEST_F(SQResultSetTest, NoRowsClosesAtOnce) {
  auto rs = db_->executeQuery("select * from t where id = ?", 99);
  ASSERT_TRUE(rs);
  EXPECT_TRUE(db_->hasOpenResultSets());
  EXPECT_FALSE(rs->next());
  EXPECT_FALSE(db_->hasOpenResultSets());
  EXPECT_EQ(rs->statement(), nullptr);
  EXPECT_EQ(rs->parentDB(), nullptr);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(SQResultSetTest, ClosingTheConnectionClosesItsResultSets) {
  auto a = db_->executeQuery("select * from t");
  auto b = db_->executeQuery("select * from t");
  ASSERT_TRUE(a && b && a->next());
  db_->closeOpenResultSets();
  EXPECT_FALSE(db_->hasOpenResultSets());
  for (auto& rs : {a, b}) {
    EXPECT_EQ(rs->parentDB(), nullptr);
    EXPECT_FALSE(rs->next());
    EXPECT_FALSE(rs->stringForColumn("name"));
  }
  // The connection still works after its sets were closed; this time close() itself has to shut
  // the open set.
  auto c = db_->executeQuery("select * from t");
  ASSERT_TRUE(c && c->next());
  EXPECT_TRUE(db_->close());
  EXPECT_FALSE(c->next());
  EXPECT_EQ(c->intForColumnIndex(0), 0);
}

// An open result set taken from its connection is no longer listed there, so
// the connection's close never reaches it after it has gone.
TEST_F(SQResultSetTest, DetachingAnOpenResultSet) {
  auto rs = db_->executeQuery("select * from t");
  ASSERT_TRUE(rs && rs->next());
  rs->setParentDB(nullptr);
  EXPECT_FALSE(db_->hasOpenResultSets());
  EXPECT_EQ(rs->stringForColumn("name"), "Preikestolen");  // still readable
  rs.reset();
  EXPECT_TRUE(db_->close());
}

// A result set keeps its connection alive; the connection goes when the
// last result set does.
TEST_F(SQResultSetTest, AResultSetKeepsItsConnection) {
  auto rs = db_->executeQuery("select name from t order by id");
  std::weak_ptr<SQDatabase> weak = db_;
  // Drops the fixture's reference, which leaves the result set as the connection's remaining
  // owner.
  db_.reset();
  ASSERT_FALSE(weak.expired());
  ASSERT_TRUE(rs->next());
  EXPECT_EQ(rs->stringForColumnIndex(0), "Preikestolen");
  rs.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(SQResultSetTest, CachedStatementsAreReusedOnlyWhenFree) {
  db_->setShouldCacheStatements(true);
  const std::string sql = "select name from t where id = ?";
  auto first = db_->executeQuery(sql, 1);
  auto second = db_->executeQuery(sql, 2);  // the first is still open: a second statement
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->statement(), second->statement());
  EXPECT_EQ(db_->cachedStatements().at(sql).size(), 2u);
  ASSERT_TRUE(first->next() && second->next());
  EXPECT_EQ(first->stringForColumnIndex(0), "Preikestolen");
  EXPECT_EQ(second->stringForColumnIndex(0), "Trolltunga");

  // Takes its own reference, so the statement can still be examined after the set closes.
  std::shared_ptr<SQStatement> statement = first->statement();
  EXPECT_TRUE(statement->inUse());
  first->close();
  EXPECT_FALSE(statement->inUse());
  // The freed first statement is picked, since the second is still in use; binding 2 in place of 1
  // makes it find Trolltunga.
  auto third = db_->executeQuery(sql, 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->statement(), statement);
  EXPECT_EQ(statement->useCount(), 2);
  EXPECT_EQ(statement->query(), sql);
  EXPECT_NE(statement->description().find("2 hit(s) for query " + sql), std::string::npos);
  ASSERT_TRUE(third->next());
  EXPECT_EQ(third->stringForColumnIndex(0), "Trolltunga");
  EXPECT_EQ(db_->cachedStatements().at(sql).size(), 2u);

  // Updates go through the cache too.
  EXPECT_TRUE(db_->executeUpdate("update t set note = ? where id = ?", "a", 1));
  EXPECT_TRUE(db_->executeUpdate("update t set note = ? where id = ?", "b", 2));
  // Each update frees its statement when done, so both runs share one and its count reaches 2.
  EXPECT_EQ(db_->cachedStatementForQuery("update t set note = ? where id = ?")->useCount(), 2);
  // Counts the last update alone, not the two together.
  EXPECT_EQ(db_->changes(), 1);

  second->close();
  third->close();
  // Turning the cache off empties it; the open sets are closed first, so they no longer use its
  // statements.
  db_->setShouldCacheStatements(false);
  EXPECT_TRUE(db_->cachedStatements().empty());
  EXPECT_EQ(db_->stringForQuery(sql, 1), "Preikestolen");
}
