// The object store's files: what is not a store, locks, read-only files,
// failed and interrupted saves (with the rollback journal and with the
// write-ahead log), and moving a store to a newer model.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/store/Migration.h"
#include "platform/tests/StoreTestSupport.h"

using namespace platform;
using namespace storetest;

namespace {

// A plain SQLite connection beside the store's, as another program would have.
class RawDatabase {
 public:
  // sqlite3_open creates a missing file, which is how the "other database" case gets its file.
  explicit RawDatabase(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  // Closing also gives up the connection's locks. In RawDatabase(p).exec(...) the temporary is
  // destroyed at the end of the statement, so the file is free again before a store opens it.
  ~RawDatabase() { sqlite3_close(db_); }
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Turns each row into one text, its columns joined by "|" and SQL NULL written as NULL: a row
  // with the name "fine" and no count reads "fine|NULL". Tests can then compare whole results as
  // lists of strings.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        // SQLite owns this text and may reuse it at the next step, so it is copied into the row at
        // once.
        auto t = sqlite3_column_text(s, i);
        row += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(row);
    }
    // A statement left open could hold its read lock and would keep sqlite3_close from closing the
    // connection.
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are written out before a caller opens the path.
void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Builds the model of one entity, TGHit. Without lastDispatchTime it serves as the older model of
// the migration tests and with it as the newer one; the attributes in more come on top, to make
// further variants.
ManagedObjectModelPtr hitModel(bool withLastDispatch, std::vector<AttributeDescription> more = {}) {
  std::vector<AttributeDescription> attributes = {
      {.name = "dispatchURL", .type = AttributeType::String, .optional = false, .indexed = true},
      {.name = "timestamp", .type = AttributeType::Date, .optional = false, .indexed = true},
      {.name = "dispatchTime", .type = AttributeType::Date, .indexed = true},
      {.name = "retryCount", .type = AttributeType::Integer16}};
  if (withLastDispatch)
    attributes.push_back({.name = "lastDispatchTime", .type = AttributeType::Date, .indexed = true});
  for (auto& a : more) attributes.push_back(std::move(a));
  return ManagedObjectModel::create({{.name = "TGHit", .attributes = attributes, .managedObjectClassName = "TGHit"}});
}

// Fills a store with n hits and closes it on return, as the stack is local, so callers can reopen
// or copy the file. Only the two mandatory attributes are set: hit 2 gets a URL ending in "h2" and
// the timestamp 1002. The ids are collected before the save, and the migration tests rely on their
// keys being the ones stored in the file.
std::vector<ManagedObjectIDPtr> writeHits(const std::string& path, const ManagedObjectModelPtr& model, int n) {
  Stack s(path, model);
  EXPECT_TRUE(s.context) << (s.error ? s.error->description() : "");
  std::vector<ManagedObjectIDPtr> ids;
  ids.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    ids.push_back(
        insert(*s.context, "TGHit",
               {{"dispatchURL", "https://example.invalid/h" + std::to_string(i)}, {"timestamp", Date(1000.0 + i)}})
            ->objectID());
  EXPECT_TRUE(s.context->save());
  return ids;
}

// Asks for both halves of an automatic migration: doing it when the store is opened, and working
// out the mapping from the two models instead of being given one.
Dictionary automaticMigration() {
  return Dictionary{{std::string(PersistentStoreCoordinator::kMigratePersistentStoresAutomaticallyOption), true},
                    {std::string(PersistentStoreCoordinator::kInferMappingModelAutomaticallyOption), true}};
}

}  // namespace

// Each case prepares a path with its own function, then opens it as a store. A nonzero code means
// the opening must fail with that code and leave the coordinator without a store; an empty file is
// the one case that opens, as a new store.
TEST(StoreFile, FilesThatAreNotStoresSaySo) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    long code;  // 0: opens as an empty store
  };
  const Case cases[] = {
      {"garbage", [](const std::string& p) { writeFile(p, std::string(4096, 'x')); }, kStoreFileCorruptError},
      {"short garbage", [](const std::string& p) { writeFile(p, "not a database"); }, kStoreFileCorruptError},
      {"other database", [](const std::string& p) { RawDatabase(p).exec("CREATE TABLE t (x)"); },
       kStoreFileCorruptError},
      {"damaged model",
       [&](const std::string& p) {
         { Stack s(p); }
         // The block above has made a valid store and closed it, so only the saved model is
         // damaged here, replaced by a single zero byte.
         RawDatabase(p).exec("UPDATE _store_metadata SET value = x'00' WHERE key = 'model'");
       },
       kStoreFileCorruptError},
      {"missing table",
       [&](const std::string& p) {
         { Stack s(p); }
         // The saved model still describes Note, so the loss shows only if opening compares the
         // tables with the model. It has to be found there and not at the first fetch.
         RawDatabase(p).exec("DROP TABLE Note");
       },
       kStoreFileCorruptError},
      {"empty file", [](const std::string& p) { writeFile(p, ""); }, 0},
      {"no folder", [](const std::string&) {}, kStoreOpenError},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A path of its own for each case keeps one case from opening the file of another.
    std::string path = dir.file("case" + std::to_string(n++)).string();
    // SQLite creates a missing file but not a missing folder, so this path cannot be opened at
    // all.
    if (std::string(c.name) == "no folder") path = dir.file("missing/store.sqlite").string();
    c.make(path);
    Stack s(path);
    if (!c.code) {
      EXPECT_TRUE(s.context) << c.name;
      continue;
    }
    // An assertion that ends the test, because the lines below read s.error, which is there only
    // after a failed opening.
    ASSERT_FALSE(s.context) << c.name;
    EXPECT_EQ(s.error->domain(), kCocoaErrorDomain);
    EXPECT_EQ(s.error->code(), c.code) << c.name << ": " << s.error->description();
    EXPECT_FALSE(s.coordinator->hasPersistentStore());
    // With no store, the context cannot insert, fetch or save.
    auto context = ManagedObjectContext::create(s.coordinator);
    ErrorPtr error;
    EXPECT_FALSE(context->insertNewObject("Item", &error));
    EXPECT_EQ(error->code(), kStoreOperationError);
    EXPECT_FALSE(context->executeFetchRequest({.entityName = "Item"}, &error));
  }
}

// A store cut short or partly overwritten may still open, its first pages
// being sound, and fail only at the fetch that reaches the damage; with the
// integrity check it fails to open, as a damaged file, and stays as it was.
TEST(StoreFile, TheIntegrityCheckFindsDamageBeyondTheFirstPages) {
  testsupport::TempDir dir;
  const Dictionary checked{{std::string(PersistentStoreCoordinator::kCheckIntegrityOption), true}};
  const std::string sound = dir.file("sound.sqlite").string();
  // Enough rows to spread over many pages, so that damage can be placed far from the first ones.
  writeHits(sound, hitModel(false), 400);
  {
    // The undamaged file has to pass the check first; otherwise the failures below would prove
    // nothing about the damage.
    Stack s(sound, hitModel(false), checked);
    ASSERT_TRUE(s.context) << s.error->description();
    EXPECT_EQ(s.context->countForFetchRequest({.entityName = "TGHit"}), 400u);
  }
  const auto size = std::filesystem::file_size(sound);
  // Guards the arithmetic below, which counts in units of 4096 bytes and goes back three of them
  // from the end.
  ASSERT_GT(size, 8 * 4096u);
  std::string bytes;
  {
    std::ifstream in(sound, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string overwritten = bytes;
  // Overwrites the third block from the end and keeps the length. In a file of 65536 bytes that is
  // the range from 53248 up to 57344, so the file's size gives no hint of the damage.
  overwritten.replace(overwritten.size() - 3 * 4096, 4096, std::string(4096, '\x5a'));
  // The first cut is rounded down to whole blocks: 36864 bytes halve to 18432, which becomes
  // 16384. The third one leaves a partial block at the end instead.
  const Case cases[] = {
      {"cut in half", bytes.substr(0, bytes.size() / 2 / 4096 * 4096)},
      {"one page short", bytes.substr(0, bytes.size() - 4096)},
      {"cut inside a page", bytes.substr(0, bytes.size() - 1000)},
      {"a page overwritten", overwritten},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("damaged" + std::to_string(n++) + ".sqlite").string();
    writeFile(path, c.bytes);
    {
      Stack s(path, hitModel(false), checked);
      ASSERT_FALSE(s.context);
      EXPECT_EQ(s.error->domain(), kCocoaErrorDomain);
      EXPECT_EQ(s.error->code(), kStoreFileCorruptError) << s.error->description();
      EXPECT_FALSE(s.coordinator->hasPersistentStore());
    }
    // Read only after the block above has closed the store, so that a write made while closing
    // would be noticed too.
    std::ifstream in(path, std::ios::binary);
    // Compared inside EXPECT_TRUE so that a failure prints the short message and not both files in
    // full.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == c.bytes) << "the file was changed";
  }
}

TEST(StoreFile, LockedFilesAreBusyNotCorrupt) {
  testsupport::TempDir dir;
  std::string path = dir.file("items.sqlite");
  { Stack s(path); }
  // With a timeout of zero a locked file is reported at once, and the test doesn't sit through a
  // wait.
  Dictionary noWaiting{{std::string(PersistentStoreCoordinator::kPersistentStoreTimeoutOption), 0}};
  RawDatabase other(path);
  // An exclusive transaction shuts out readers as well in the rollback journal mode, so even
  // opening the store, which has to read the file, runs into the lock.
  ASSERT_EQ(other.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  {
    Stack s(path, itemModel(), noWaiting);
    ASSERT_FALSE(s.context);
    EXPECT_EQ(s.error->code(), kStoreTimeoutError) << s.error->description();
    EXPECT_EQ(s.error->underlyingError()->domain(), kSQLiteErrorDomain);
    // SQLite's extended codes keep the primary code in their low byte. For example, 517 is one of
    // the busy codes, and 517 & 0xFF gives 5, which is SQLITE_BUSY.
    EXPECT_EQ(s.error->underlyingError()->code() & 0xFF, SQLITE_BUSY);
  }
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);

  Stack s(path, itemModel(), noWaiting);
  ASSERT_TRUE(s.context);
  insert(*s.context, "Item", {{"name", "waits"}});
  // This kind of transaction takes the write lock but still lets others read, so the store that is
  // already open fails only when it saves.
  ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);  // another writer
  ErrorPtr error;
  EXPECT_FALSE(s.context->save(&error));
  EXPECT_EQ(error->code(), kStoreTimeoutError);
  // The changes stay pending after the failure, so the same save can simply be repeated once the
  // lock is gone.
  EXPECT_TRUE(s.context->hasChanges());
  ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
  EXPECT_TRUE(s.context->save(&error));
  EXPECT_EQ(other.rows("SELECT name FROM Item"), std::vector<std::string>{"waits"});
}

TEST(StoreFile, ReadOnlyFilesSaySo) {
  testsupport::TempDir dir;
  std::string path = dir.file("items.sqlite");
  { Stack s(path); }
  // The child may run as another user, who must be able to enter the folder to reach the file.
  chmod(dir.path().c_str(), 0755);
  chmod(path.c_str(), 0444);
  // Permissions bind everybody but root: check as an unprivileged user in a child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Exit code 2 tells a failure to drop root apart from a wrong result, which is 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    Stack s(path);
    // _exit ends the child without running destructors or exit handlers, which belong to the
    // parent's copy of the test.
    _exit(!s.context && s.error->code() == kFileWriteNoPermissionError ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code means something only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StoreFile, AFailedSaveLeavesTheFileAsItWas) {
  testsupport::TempDir dir;
  std::string path = dir.file("items.sqlite");
  Stack s(path);
  ASSERT_TRUE(s.context);
  auto keep = insert(*s.context, "Item", {{"name", "keep"}, {"count", 1}});
  auto drop = insert(*s.context, "Item", {{"name", "drop"}, {"count", 2}});
  ASSERT_TRUE(s.context->save());
  RawDatabase raw(path);
  // Another program's rule on the file refuses one of the rows the next save writes.
  ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON Item WHEN NEW.name = 'boom' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
            SQLITE_OK);
  // Taken after the trigger is in place and ordered by key, so the comparison after the failed
  // save is row by row.
  auto before = raw.rows("SELECT _pk, name, count FROM Item ORDER BY _pk");

  // The next save mixes an update, a deletion and two insertions, one of which is refused.
  // Whatever order they are written in, the ones that went through must be undone with the rest.
  ASSERT_TRUE(keep->setValue(10, "count"));
  s.context->deleteObject(drop);
  insert(*s.context, "Item", {{"name", "fine"}});
  auto boom = insert(*s.context, "Item", {{"name", "boom"}});
  ErrorPtr error;
  EXPECT_FALSE(s.context->save(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kStoreSaveError);
  EXPECT_EQ(raw.rows("SELECT _pk, name, count FROM Item ORDER BY _pk"), before);
  // A failed save must not mark the objects as saved, or the update, the deletion and the good row
  // would be lost to the next attempt.
  EXPECT_TRUE(s.context->hasChanges());

  // The refused object never reached the file, so deleting it just takes it out of the next save.
  s.context->deleteObject(boom);
  ASSERT_TRUE(s.context->save(&error)) << error->description();
  // The retry carries out everything left from the failed one: "keep" has its new count, "drop" is
  // gone, and "fine" was never given a count.
  EXPECT_EQ(raw.rows("SELECT name, count FROM Item ORDER BY _pk"), (std::vector<std::string>{"keep|10", "fine|NULL"}));
}

// A writer killed at any moment leaves the file with some whole saves and
// nothing of the one it was in.
TEST(StoreFile, KillDuringSaveKeepsWholeSaves) {
  testsupport::TempDir dir;
  std::string path = dir.file("items.sqlite");
  // A batch is 300 rows of 4096 bytes, about 1.2 MB, which makes a save long enough for the kill
  // to land inside it.
  constexpr int kBatch = 300;
  constexpr size_t kPayload = 4096;
  { Stack s(path); }
  // The last whole batch found in the file by the previous round. All rounds go on with the same
  // file.
  int done = 0;
  for (int round = 0; round < 4; ++round) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The parent has no store open at this point, as the one below is closed at the end of each
    // round. A SQLite connection must not be carried across a fork.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Without this the child would itself hold a reader of the pipe, and its writes would not
      // fail if the parent were gone.
      close(pipeFds[0]);
      Stack s(path);
      if (!s.context) _exit(2);
      // Each save adds a batch of rows and moves the counter ("Note" "counter", level = last batch).
      auto counters = s.context->executeFetchRequest({.entityName = "Note"});
      // Only the first writer to get a save through creates the counter; later rounds find it in
      // the file and go on from its level.
      ManagedObjectPtr counter = counters && !counters->empty() ? (*counters)[0] : nullptr;
      if (!counter) {
        counter = s.context->insertNewObject("Note");
        if (!counter->setValue("counter", "text") || !counter->setValue(0, "level")) _exit(3);
      }
      std::string payload(kPayload, 'p');
      // Starts after the last batch that was saved: a stored level of 5 makes the next one 6. The
      // loop has no end of its own, so the child stops only by the kill or an error.
      for (int batch = counter->valueForKey("level").asNumber()->intValue() + 1;; ++batch) {
        for (int i = 0; i < kBatch; ++i) {
          auto o = s.context->insertNewObject("Item");
          if (!o->setValue(batch, "count") || !o->setValue(Data::fromString(payload), "blob")) _exit(3);
        }
        // The counter changes in the same save as the rows it counts. That is what lets the parent
        // compare them: a level without its rows, or rows without their level, would mean a save
        // was split.
        if (!counter->setValue(batch, "level")) _exit(4);
        char b = 1;  // the parent kills as soon as it reads this: during the save
        if (write(pipeFds[1], &b, 1) != 1) _exit(5);
        if (!s.context->save()) _exit(4);
      }
    }
    // With the parent's writing end closed, a child that dies early makes the read below return 0
    // and fail the test, instead of blocking it for ever.
    close(pipeFds[1]);
    char b;
    // Reads one more byte each round, from 2 in the first to 5 in the last. A byte is sent before
    // its save begins, so the last one read says only that the earlier saves have ended.
    for (int saves = 0; saves < 2 + round; ++saves) ASSERT_EQ(read(pipeFds[0], &b, 1), 1);
    // The even rounds kill right after the byte, early in the save; the odd ones wait for a later
    // moment.
    if (round % 2) {
      // Wait until the save has written half its rows into the store file
      // itself, its old pages kept in the rollback journal: the moment a torn
      // write would show.
      auto size = std::filesystem::file_size(path) + kBatch * kPayload / 2;
      // Keeps the loop from spinning for ever if the moment is missed, for instance when the save
      // ends between two looks. The kill then follows anyway.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::error_code ec;
      while (!(std::filesystem::exists(path + "-journal", ec) && std::filesystem::file_size(path, ec) > size) &&
             std::chrono::steady_clock::now() < deadline) {
      }
    }
    kill(child, SIGKILL);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exit code here means the child met an error before the kill, and the codes 2 to 5 tell at
    // which step.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);

    // This opening is the recovery under test: SQLite finds the journal the killed writer left and
    // puts the old pages back before anything is read.
    Stack s(path);
    ASSERT_TRUE(s.context) << s.error->description();
    auto counters = fetchAll(*s.context, {.entityName = "Note"});
    ASSERT_EQ(counters.size(), 1u);
    int last = counters[0]->valueForKey("level").asNumber()->intValue();
    // If the previous round ended at 4 and this is round 2, four bytes were read, so three saves
    // surely ended and the level is at least 7.
    EXPECT_GE(last, done + 1 + round);  // the saves before the last one began surely ended
    done = last;
    // Goes one batch past the counter on purpose: rows with that number could come only from the
    // save that was interrupted, and there must be none.
    for (int batch = 1; batch <= last + 1; ++batch) {
      auto n = s.context->countForFetchRequest(
          {.entityName = "Item", .predicate = Predicate::predicateWithFormat("count == %@", {batch})});
      EXPECT_EQ(n, batch <= last ? kBatch : 0u) << "batch " << batch << " of " << last;
    }
  }
}

// With the write-ahead log, a save that returned is in the log, not yet in
// the file: a writer killed then still leaves every such save, whole, to the
// next opener, with or without the option.
TEST(StoreFile, WriteAheadLogKeepsTheSavesOfAKilledWriter) {
  testsupport::TempDir dir;
  const std::string path = dir.file("hits.sqlite");
  const Dictionary withLog{{std::string(PersistentStoreCoordinator::kWriteAheadLogOption), true}};
  constexpr int kBatch = 50;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    Stack s(path, itemModel(), withLog);
    if (!s.context) _exit(2);
    // Unlike the writer of the rollback test, this one starts with a new file and keeps no
    // counter; the number of saves is known from the pipe.
    for (int batch = 1;; ++batch) {
      for (int i = 0; i < kBatch; ++i) {
        auto o = s.context->insertNewObject("Item");
        if (!o || !o->setValue(batch, "count") || !o->setValue("hit " + std::to_string(i), "name")) _exit(3);
      }
      if (!s.context->save()) _exit(4);
      char b = 1;  // told only once the save has returned
      if (write(pipeFds[1], &b, 1) != 1) _exit(5);
    }
  }
  close(pipeFds[1]);
  char b;
  int saved = 0;
  // Each byte stands for a finished save, so saved ends at 5 and batches 1 to 5 must be found. The
  // writer may have got further before the kill.
  for (; saved < 5; ++saved) ASSERT_EQ(read(pipeFds[0], &b, 1), 1);
  kill(child, SIGKILL);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
  // SQLite removes the log when the last connection closes in order. Its presence shows that the
  // writer had no chance to do so.
  EXPECT_TRUE(std::filesystem::exists(path + "-wal"));

  // The plain opening comes first, so it is the one that meets the log just as the killed writer
  // left it; the second works on what the first has closed.
  for (const Dictionary& options : {Dictionary{}, withLog}) {
    Stack s(path, itemModel(), options);
    ASSERT_TRUE(s.context) << s.error->description();
    auto all = s.context->countForFetchRequest({.entityName = "Item"});
    ASSERT_TRUE(all);
    // The total may exceed 250, since later saves can have gone through unreported, but it must be
    // a multiple of 50.
    EXPECT_EQ(*all % kBatch, 0u) << "a save was kept in part";
    EXPECT_GE(*all, static_cast<uint64_t>(saved * kBatch));
    for (int batch = 1; batch <= saved; ++batch)
      EXPECT_EQ(s.context->countForFetchRequest(
                    {.entityName = "Item", .predicate = Predicate::predicateWithFormat("count == %@", {batch})}),
                static_cast<uint64_t>(kBatch))
          << "batch " << batch;
  }
  // The journal mode is recorded in the database file, so it stays in force even after an opening
  // without the option.
  EXPECT_EQ(RawDatabase(path).rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(StoreFile, AnotherModelIsIncompatibleUntilMigrated) {
  testsupport::TempDir dir;
  std::string path = dir.file("RTM.sql");
  auto previous = hitModel(false);
  auto current = hitModel(true);
  auto ids = writeHits(path, previous, 3);

  {
    // Without migration options a store is opened only with a matching model; the newer one is
    // refused even though it merely adds an attribute.
    Stack s(path, current);
    ASSERT_FALSE(s.context);
    EXPECT_EQ(s.error->code(), kStoreIncompatibleVersionHashError);
  }
  ErrorPtr error;
  auto mapping = MappingModel::inferredMappingModel(*previous, *current, &error);
  ASSERT_TRUE(mapping) << error->description();
  std::string temporary = dir.file("migration-temp.sql");
  MigrationManager manager(previous, current);
  // The store's own model is the source: migrating with the new one as source is refused.
  EXPECT_FALSE(MigrationManager(current, current).migrateStore(path, *mapping, temporary, &error));
  EXPECT_EQ(error->code(), kMigrationMissingSourceModelError);
  // The refusal has to come before the destination is created, as the next migration uses the same
  // path.
  EXPECT_FALSE(std::filesystem::exists(temporary));
  ASSERT_TRUE(manager.migrateStore(path, *mapping, temporary, &error)) << error->description();
  EXPECT_FALSE(manager.migrateStore(path, *mapping, temporary, &error));  // the destination holds data now

  Stack migrated(temporary, current);
  ASSERT_TRUE(migrated.context) << migrated.error->description();
  auto hits = fetchAll(*migrated.context, {.entityName = "TGHit", .sortDescriptors = {{"timestamp", true}}});
  ASSERT_EQ(hits.size(), 3u);
  for (size_t i = 0; i < hits.size(); ++i) {
    // The primary keys are carried over unchanged, so object ids noted before the migration still
    // point to the same rows.
    EXPECT_EQ(hits[i]->objectID()->primaryKey(), ids[i]->primaryKey());
    EXPECT_EQ(hits[i]->valueForKey("dispatchURL"), Value("https://example.invalid/h" + std::to_string(i)));
    // The older model had nothing to fill this attribute from, and being optional it is left
    // empty.
    EXPECT_TRUE(hits[i]->valueForKey("lastDispatchTime").isNil());
  }
  // The source is untouched.
  Stack old(path, previous);
  ASSERT_TRUE(old.context);
  EXPECT_EQ(old.context->countForFetchRequest({.entityName = "TGHit"}), 3u);
}

TEST(StoreFile, AutomaticMigrationAddsAttributes) {
  testsupport::TempDir dir;
  std::string path = dir.file("YS_1_2.sqlite");
  auto ids = writeHits(path, hitModel(false), 2);
  // A new mandatory attribute can be inferred here because its default gives the existing rows a
  // value: both hits get the priority 5.
  auto current = hitModel(
      true, {{.name = "priority", .type = AttributeType::Integer32, .optional = false, .defaultValue = Value(5)}});
  {
    Stack s(path, current, automaticMigration());
    ASSERT_TRUE(s.context) << s.error->description();
    // The id comes from the store as it was before the migration, so finding the object shows that
    // its key was kept.
    auto hit = s.context->existingObjectWithID(*ids[1]);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->valueForKey("dispatchURL"), Value("https://example.invalid/h1"));
    EXPECT_EQ(hit->valueForKey("priority"), Value(5));
    EXPECT_TRUE(hit->valueForKey("lastDispatchTime").isNil());
    // Writes to the added attribute, so that the reopening below proves the new column is really
    // stored.
    ASSERT_TRUE(hit->setValue(Date(5000), "lastDispatchTime"));
    ASSERT_TRUE(s.context->save());
    // Keys go on after the migrated ones.
    EXPECT_GT(insert(*s.context, "TGHit", {})->objectID()->primaryKey(), ids[1]->primaryKey());
  }
  Stack s(path, current);  // the file now has the current model: no options needed
  ASSERT_TRUE(s.context) << s.error->description();
  auto hit = s.context->existingObjectWithID(*ids[1]);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->valueForKey("lastDispatchTime"), Value(Date(5000)));
  RawDatabase raw(path);
  // The indexes are named by entity and attribute. The list includes the added lastDispatchTime,
  // so the migration must create its index too; retryCount and priority are not marked as indexed
  // and don't appear.
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'TGHit:%' ORDER BY name"),
            (std::vector<std::string>{"TGHit:dispatchTime", "TGHit:dispatchURL", "TGHit:lastDispatchTime",
                                      "TGHit:timestamp"}));
}

TEST(StoreFile, MigrationsThatCannotBeInferredChangeNothing) {
  testsupport::TempDir dir;
  auto previous = hitModel(false);
  struct Case {
    const char* what;
    ManagedObjectModelPtr model;
  };
  // In the first case the existing rows would have no value for the new attribute. In the second
  // dispatchURL turns from String into Binary, and such a change is not inferred.
  const Case cases[] = {
      {"a new mandatory attribute without default",
       hitModel(false, {{.name = "priority", .type = AttributeType::Integer32, .optional = false}})},
      {"a changed type",
       ManagedObjectModel::create({{.name = "TGHit",
                                    .attributes = {{.name = "dispatchURL", .type = AttributeType::Binary},
                                                   {.name = "timestamp", .type = AttributeType::Date},
                                                   {.name = "dispatchTime", .type = AttributeType::Date},
                                                   {.name = "retryCount", .type = AttributeType::Integer16}}}})},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.file("hits" + std::to_string(n++) + ".sql");
    writeHits(path, previous, 2);
    ErrorPtr error;
    // The inference is asked directly first, for its own error. Opening the store with the
    // automatic options then reports the same obstacle as a missing mapping model, with a
    // different code.
    EXPECT_FALSE(MappingModel::inferredMappingModel(*previous, *c.model, &error)) << c.what;
    EXPECT_EQ(error->code(), kInferredMappingModelError) << c.what;
    Stack s(path, c.model, automaticMigration());
    ASSERT_FALSE(s.context) << c.what;
    EXPECT_EQ(s.error->code(), kMigrationMissingMappingModelError) << c.what;
    // The older model must still fit without any options, which shows that the failed attempt
    // changed neither the recorded model nor the two rows.
    Stack old(path, previous);
    ASSERT_TRUE(old.context) << c.what;
    EXPECT_EQ(old.context->countForFetchRequest({.entityName = "TGHit"}), 2u) << c.what;
  }
}
