/*
 * Checks the connection's convenience queries against a small table whose contents the expected
 * answers depend on. Each test starts from a fresh fixture connection with two rows, an index and
 * a table whose name needs quoting. The tests cover single values, schema lookups, header numbers
 * and SQL validation, and then the answers given once the connection is closed. Several of them
 * end by checking that no helper left a result set open.
 */
#include <gtest/gtest.h>

#include "SQTestSupport.h"

using namespace std::string_literals;

using platform::Value;

class SQDatabaseAdditionsTest : public SQTest {
 protected:
  void SetUp() override {
    db_ = openDatabase();
    // Row 2 holds nulls so that a null value can be told from a missing row, and the quotes in the
    // last table and column names show whether lookups escape them.
    ASSERT_TRUE(
        db_->executeStatements("create table Hytter (id integer primary key, Navn text, bilde blob, dato real);"
                               "insert into Hytter values (1, 'Fannaråkhytta', x'ff00', 86400);"
                               "insert into Hytter values (2, 'Skogadalsbøen', null, null);"
                               "create index hytter_navn on Hytter (Navn);"
                               "create table \"it's\" (\"a'b\" integer);"));
  }
  std::shared_ptr<SQDatabase> db_;
};

TEST_F(SQDatabaseAdditionsTest, OneValueQueries) {
  EXPECT_EQ(db_->stringForQuery("select Navn from Hytter where id = ?", 2), "Skogadalsbøen");
  EXPECT_EQ(db_->intForQuery("select id from Hytter order by id desc"), 2);  // the first of several rows
  // The query above has a second row that is never read, so the helper has to close its result set
  // itself.
  EXPECT_FALSE(db_->hasOpenResultSets());
  EXPECT_EQ(db_->longForQuery("select 1 << 40"), int64_t{1} << 40);
  EXPECT_TRUE(db_->boolForQuery("select count(*) from Hytter"));
  EXPECT_EQ(db_->doubleForQuery("select dato / 2 from Hytter where id = 1"), 43200.0);
  // The two literals join into one and the s suffix applies to the whole, giving two bytes.
  // Without it the text would end at the zero byte.
  EXPECT_EQ(db_->dataForQuery("select bilde from Hytter where id = 1"), platform::Data::fromString("\xff"
                                                                                                   "\x00"s));
  EXPECT_EQ(db_->dateForQuery("select dato from Hytter where id = 1"), platform::Date(86400));

  // No row, a null value, a failing query.
  EXPECT_FALSE(db_->stringForQuery("select Navn from Hytter where id = 9"));
  // A missing row reads as 0 here, so a caller cannot tell it from a stored zero, unlike the
  // string, data and date helpers, which give an empty result.
  EXPECT_EQ(db_->intForQuery("select id from Hytter where id = 9"), 0);
  EXPECT_FALSE(db_->dataForQuery("select bilde from Hytter where id = 2"));
  EXPECT_FALSE(db_->dateForQuery("select dato from Hytter where id = 2"));
  EXPECT_EQ(db_->longForQuery("select nothing from nowhere"), 0);
  EXPECT_FALSE(db_->boolForQuery("select nothing from nowhere"));
  EXPECT_FALSE(db_->hasOpenResultSets());
}

TEST_F(SQDatabaseAdditionsTest, SchemaQuestions) {
  EXPECT_TRUE(db_->tableExists("hytter"));
  EXPECT_TRUE(db_->tableExists("HYTTER"));
  EXPECT_TRUE(db_->tableExists("it's"));
  EXPECT_FALSE(db_->tableExists("hytte"));
  EXPECT_FALSE(db_->tableExists("hytter_navn"));  // an index, not a table

  // Lookups ignore case for tables and columns. The last table name contains a quote followed by
  // SQL, and must be looked up as one plain name that matches nothing.
  const struct {
    const char* column;
    const char* table;
    bool exists;
  } columns[] = {
      {"navn", "hytter", true},  {"NAVN", "Hytter", true}, {"pris", "Hytter", false},
      {"navn", "finnes", false}, {"a'b", "it's", true},    {"a", "x') union select 1,2,3,4,5,6 --", false},
  };
  for (const auto& c : columns) {
    EXPECT_EQ(db_->columnExists(c.column, c.table), c.exists) << c.column << " in " << c.table;
  }
  EXPECT_TRUE(db_->columnExistsInTable("Hytter", "bilde"));
  EXPECT_FALSE(db_->hasOpenResultSets());

  auto schema = db_->getSchema();
  ASSERT_TRUE(schema);
  std::vector<std::string> names;
  while (schema->next()) names.push_back(*schema->stringForColumn("type") + " " + *schema->stringForColumn("name"));
  // The index stands between the tables because the fixture created it there.
  EXPECT_EQ(names, (std::vector<std::string>{"table Hytter", "index hytter_navn", "table it's"}));

  auto table = db_->getTableSchema("Hytter");
  ASSERT_TRUE(table);
  names.clear();
  while (table->next()) names.push_back(*table->stringForColumn("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"id", "Navn", "bilde", "dato"}));
}

TEST_F(SQDatabaseAdditionsTest, HeaderPragmas) {
  EXPECT_EQ(db_->userVersion(), 0u);
  db_->setUserVersion(7);
  EXPECT_EQ(db_->userVersion(), 7u);
  db_->setApplicationID(0x59535031);
  EXPECT_EQ(db_->applicationID(), 0x59535031u);
  db_->setApplicationID(0xFFFFFFFFu);
  EXPECT_EQ(db_->applicationID(), 0xFFFFFFFFu);
  EXPECT_FALSE(db_->hasOpenResultSets());
}

TEST_F(SQDatabaseAdditionsTest, ValidateSQL) {
  platform::ErrorPtr error;
  EXPECT_TRUE(db_->validateSQL("drop table Hytter", &error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(db_->tableExists("Hytter"));  // checked, never run

  EXPECT_FALSE(db_->validateSQL("drop tabel Hytter", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), SQLITE_ERROR);
  EXPECT_EQ(error->localizedDescription(), "near \"tabel\": syntax error");
  // The error argument may be left out.
  EXPECT_FALSE(db_->validateSQL("select * from finnes_ikke"));
}

TEST_F(SQDatabaseAdditionsTest, ClosedConnectionGivesTheNoRowAnswers) {
  ASSERT_TRUE(db_->close());
  EXPECT_FALSE(db_->stringForQuery("select 1"));
  EXPECT_EQ(db_->intForQuery("select 1"), 0);
  EXPECT_FALSE(db_->tableExists("Hytter"));
  EXPECT_FALSE(db_->columnExists("navn", "Hytter"));
  EXPECT_EQ(db_->getSchema(), nullptr);
  // A closed connection reports 0, the same as a new database.
  EXPECT_EQ(db_->userVersion(), 0u);
  EXPECT_FALSE(db_->validateSQL("select 1"));
  EXPECT_TRUE(log_.contains("is not open."));
}
