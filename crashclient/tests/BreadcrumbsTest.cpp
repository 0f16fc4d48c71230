// The breadcrumb journals, the typed stores, the older user store and the
// recent-endpoint store.

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crashclient/CRBreadcrumbs.h"
#include "crashclient/CRBreadcrumbsArchive.h"
#include "crashclient/CRDirectoryTree.h"
#include "crashclient/CRHelpers.h"
#include "crashclient/CRNetCrumbs.h"
#include "crashclient/CRNewBreadcrumbs.h"
#include "crashclient/tests/CrashClientTestSupport.h"
#include "platform/core/Error.h"
#include "platform/files/FileManager.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/OperationQueue.h"
#include "testsupport/Command.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

// Records of a journal file: the JSON texts, and whether the file ended on a record boundary.
struct Records {
  std::vector<std::string> texts;
  bool whole = true;
};

// Walks the file by hand, without the archive's own reader, so a test can check the bytes on disk
// independently. Each record is a two-byte length in the machine's byte order followed by that
// many bytes of JSON. A missing file gives no texts and still counts as whole.
Records recordsOf(const std::string& path) {
  Records out;
  auto data = platform::FileManager::contentsOfFile(path);
  if (!data) return out;
  std::string_view bytes = data->view();
  size_t offset = 0;
  while (offset < bytes.size()) {
    // A single leftover byte cannot hold a length, so the file was cut inside a record.
    if (bytes.size() - offset < 2) {
      out.whole = false;
      break;
    }
    uint16_t length = 0;
    std::memcpy(&length, bytes.data() + offset, 2);
    offset += 2;
    // Compares with what is left after the length, so a record that runs past the end is reported
    // as torn instead of being returned shortened.
    if (length > bytes.size() - offset) {
      out.whole = false;
      break;
    }
    out.texts.emplace_back(bytes.substr(offset, length));
    offset += length;
  }
  return out;
}

// Builds the same framing that recordsOf takes apart. The cast keeps the low 16 bits, so the text
// must be at most 65535 bytes for the length to match.
std::string record(std::string_view json) {
  auto length = static_cast<uint16_t>(json.size());
  std::string out(2, '\0');
  std::memcpy(out.data(), &length, 2);
  out.append(json);
  return out;
}

// Has the time, type, text and level that addNumbered passes to the archive, so hand-written
// journals and journals written by the archive can be compared by number.
std::string crumbJSON(int i) {
  return R"(["2026-03-01T12:00:00",1,{"text":")" + std::to_string(i) + R"(","level":0}])";
}

// Both ends are included: journalOf(101, 200) is 100 records, exactly one full file.
std::string journalOf(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += record(crumbJSON(i));
  return out;
}

// The numbers of read crumbs ("text" of each object).
std::vector<int> numbersOf(const Array& crumbs) {
  std::vector<int> out;
  // Element 2 of a crumb is its object. std::stoi throws when the text does not start with a
  // number, so an unexpected crumb fails the test instead of being skipped.
  for (const Value& crumb : crumbs) out.push_back(std::stoi(std::string(crumb[size_t{2}]["text"].stringView())));
  return out;
}

// Includes both ends and is empty when to is below from; the cut test relies on range(1, 0) for
// "no whole record".
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Every test gets its own fixture object and so its own caches folder. The archives and trees made
// by the helpers share that folder, which is how a test plays a later run: it makes a second
// archive over the files the first one left.
class JournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<CRDirectoryTree> tree() { return std::make_shared<CRDirectoryTree>(caches_.path().string()); }
  // The limit counts records per file, so the default of 100 allows 200 in the two files together.
  std::unique_ptr<CRBreadcrumbsArchive> archive(uint32_t max = 100) {
    return std::make_unique<CRBreadcrumbsArchive>("userBreadcrumbs", max, "all", tree());
  }
  // All crumbs get the same time and type; the number in the text is what tells them apart and
  // shows their order.
  void addNumbered(CRBreadcrumbsArchive& a, int from, int to) {
    for (int i = from; i <= to; ++i)
      a.addBreadcrumb(1, Dictionary{{"text", std::to_string(i)}, {"level", 0}}, "2026-03-01T12:00:00");
  }
  std::string dir() { return caches_.path().string() + "/com.vigil/userBreadcrumbs"; }
  // A failed ASSERT in here leaves this helper, not the calling test, which goes on with the file
  // missing.
  void writeJournal(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(platform::FileManager::createDirectory(dir(), true));
    ASSERT_TRUE(platform::FileManager::writeFile(dir() + "/" + name, std::string_view(bytes), false));
  }
  std::vector<int> fileNumbers(const std::string& name) {
    std::vector<int> out;
    // The loop binds to a member of the returned Records, which keeps the whole temporary alive
    // until the loop ends. An accessor returning a reference would not do that.
    for (const std::string& text : recordsOf(dir() + "/" + name).texts)
      out.push_back(std::stoi(std::string(crtest::readJSON(text)[size_t{2}]["text"].stringView())));
    return out;
  }

  testsupport::TempDir caches_{"crashclient-crumbs"};
};

TEST_F(JournalTest, TreeHasItsFoldersAndResets) {
  auto t = tree();
  for (const std::string& folder : {t->beginDirectory(), t->normalDirectory(), t->sendDirectory(), t->sentDirectory()})
    EXPECT_TRUE(platform::FileManager::isDirectory(folder)) << folder;
  EXPECT_EQ(t->rootDirectory(), caches_.path().string() + "/com.vigil");
  // A stray report lets the test tell a reset that empties the folders from one that merely makes
  // sure they exist.
  ASSERT_TRUE(platform::FileManager::writeFile(t->sendDirectory() + "/Report1.js", std::string_view("{}"), false));
  t->reset();
  EXPECT_FALSE(platform::FileManager::fileExists(t->sendDirectory() + "/Report1.js"));
  EXPECT_TRUE(platform::FileManager::isDirectory(t->sendDirectory()));

  // Building a tree without a root is allowed; asking it for a path is what throws.
  CRDirectoryTree rootless(std::nullopt);
  try {
    (void)rootless.absolutePath("begin");
    // FAIL records the failure and returns from the test, so the handler below does not swallow
    // it.
    FAIL() << "no exception";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.reason(), "rootDirectory should have been set by initFileSystem");
  }
}

// Which crumbs each file holds after adding 1..n to a fresh journal.
TEST_F(JournalTest, RotationKeepsTheNewestInTheSecondFile) {
  // When both files are full, the next crumb makes the second file the first and starts a new
  // second one. Crumb 201 thus drops 1..100 and leaves 101..200 and 201. With 450 crumbs this has
  // happened at 201, 301 and 401, which leaves 301..400 and 401..450.
  struct Case {
    int n;
    std::vector<int> first, second;
  } cases[] = {
      {1, range(1, 1), {}},
      {100, range(1, 100), {}},
      {101, range(1, 100), range(101, 101)},
      {200, range(1, 100), range(101, 200)},
      {201, range(101, 200), range(201, 201)},
      {450, range(301, 400), range(401, 450)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    // Must come before the archive is made, or it would start on the files of the previous case
    // and rotate at other numbers.
    platform::FileManager::removeItem(dir());
    auto a = archive();
    addNumbered(*a, 1, c.n);
    EXPECT_EQ(fileNumbers("0.dat"), c.first);
    EXPECT_EQ(fileNumbers("1.dat"), c.second);
    // breadcrumbCount goes on counting every crumb added, while getBreadcrumbCount tells how many
    // are held in memory, at most twice the limit: for 450 crumbs they give 450 and 200.
    EXPECT_EQ(a->breadcrumbCount(), static_cast<uint64_t>(c.n));
    EXPECT_EQ(a->getBreadcrumbCount(), static_cast<size_t>(std::min(c.n, 200)));
    // The newest 100 are returned, oldest first: 351..450 for 450 crumbs, and 1..1 for a single
    // one, where n - 99 would be negative.
    EXPECT_EQ(numbersOf(a->recentBreadcrumbs()), range(std::max(1, c.n - 99), c.n));
  }
}

// Reading takes at most the newest 100 of each file and compaction never
// puts more than 100 records in a file, so a second read gives the same.
TEST_F(JournalTest, ReadAndCompaction) {
  struct Case {
    const char* name;
    std::string first, second;
    std::vector<int> read;
  } cases[] = {
      {"empty", "", "", {}},
      {"first only", journalOf(1, 40), "", range(1, 40)},
      {"both full", journalOf(1, 100), journalOf(101, 200), range(1, 200)},
      {"150 in the first file", journalOf(1, 150), "", range(51, 150)},
      {"101 in the second file", journalOf(1, 100), journalOf(101, 201),
       [] {
         // The limit applies to each file, not to the joined list. The second file loses its
         // oldest record, 101, while the full first file keeps 1..100, so the expected numbers
         // have a gap.
         auto v = range(1, 100);
         auto w = range(102, 201);
         v.insert(v.end(), w.begin(), w.end());
         return v;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileManager::removeItem(dir());
    // An empty string means the file is not created at all, so these cases also cover a journal
    // with one or both files missing.
    if (!c.first.empty()) writeJournal("0.dat", c.first);
    if (!c.second.empty()) writeJournal("1.dat", c.second);
    auto a = archive();  // reads and compacts
    // Crumbs found on disk belong to an earlier run and do not count among those held in memory.
    EXPECT_EQ(a->getBreadcrumbCount(), 0u);
    // Wrapping the name in a string_view compares the characters; comparing two const char
    // pointers would compare addresses.
    if (std::string_view(c.name) == "both full" || std::string_view(c.name) == "first only") {
      // Compact already: left exactly as they were.
      EXPECT_EQ(platform::FileManager::contentsOfFile(a->path0())->view(), c.first);
      // The second file may be absent in the "first only" case, so a missing file is taken as an
      // empty one.
      EXPECT_EQ(platform::FileManager::contentsOfFile(a->path1()).value_or(platform::Data()).view(), c.second);
    }
    EXPECT_LE(recordsOf(a->path0()).texts.size(), 100u);
    EXPECT_LE(recordsOf(a->path1()).texts.size(), 100u);
    EXPECT_EQ(numbersOf(a->readBreadcrumbs()), c.read);
    EXPECT_EQ(numbersOf(a->readBreadcrumbs()), c.read);
  }
}

TEST_F(JournalTest, CompactedJournalRotatesOnAsItWouldHave) {
  writeJournal("0.dat", journalOf(1, 150));
  auto a = archive();  // reads the newest 100, 51..150, back into the first file
  // Compaction left 100 records in the first file, so it is full and crumb 151 has to open the
  // second.
  addNumbered(*a, 151, 151);
  EXPECT_EQ(fileNumbers("0.dat"), range(51, 150));
  EXPECT_EQ(fileNumbers("1.dat"), range(151, 151));
  addNumbered(*a, 152, 250);
  EXPECT_EQ(fileNumbers("0.dat"), range(51, 150));
  EXPECT_EQ(fileNumbers("1.dat"), range(151, 250));
  // Both files hold 100 by now, so this one crumb causes the rotation: 51..150 goes and 151..250
  // becomes the first file.
  addNumbered(*a, 251, 251);
  EXPECT_EQ(fileNumbers("0.dat"), range(151, 250));
  EXPECT_EQ(fileNumbers("1.dat"), range(251, 251));
}

// Every cut of a real journal yields exactly its whole records; records that
// are not crumbs end the file there.
TEST_F(JournalTest, CorruptJournalsKeepEveryWholeRecordBeforeTheDamage) {
  const std::string journal = journalOf(1, 6);
  // Offsets just past each record. A record here is 48 bytes of JSON and 2 of length, so the ends
  // are 50, 100 and so on up to 300.
  std::vector<size_t> ends;
  for (size_t offset = 0; offset < journal.size();) {
    uint16_t length = 0;
    std::memcpy(&length, journal.data() + offset, 2);
    offset += 2 + length;
    ends.push_back(offset);
  }
  auto a = archive();
  const std::string cutFile = caches_.path().string() + "/cut.dat";
  // Runs from the empty file to the complete one, both included. A cut at 99 must give crumb 1
  // alone, and a cut at 100 gives crumbs 1 and 2.
  for (size_t cut = 0; cut <= journal.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_TRUE(platform::FileManager::writeFile(cutFile, std::string_view(journal).substr(0, cut), false));
    int whole = 0;
    while (whole < static_cast<int>(ends.size()) && ends[static_cast<size_t>(whole)] <= cut) ++whole;
    std::vector<Value> read;
    a->readBreadcrumbsFromFile(cutFile, read);
    EXPECT_EQ(numbersOf(Array(read)), range(1, whole));
  }
  // A torn first file does not stop the second.
  platform::FileManager::removeItem(dir());
  // Three whole records, then five bytes of the fourth: its length and the first three characters
  // of its JSON.
  writeJournal("0.dat", journal.substr(0, ends[2] + 5));
  writeJournal("1.dat", journalOf(7, 7));
  auto expected = range(1, 3);
  expected.push_back(7);
  EXPECT_EQ(numbersOf(archive()->readBreadcrumbs()), expected);

  // In order: not an array, a time that is not a string, a type that is not a number, too few
  // elements, too many elements, and text that is not JSON.
  const char* implausible[] = {R"({"a":1})", R"([1,1])", R"(["t","1"])", R"(["t"])", R"(["t",1,2,3])", "not json"};
  for (const char* bad : implausible) {
    SCOPED_TRACE(bad);
    platform::FileManager::removeItem(dir());
    // The bad record has a correct length, so the reader could step over it. It must stop instead,
    // and crumb 3 behind it is not returned.
    writeJournal("0.dat", journalOf(1, 2) + record(bad) + journalOf(3, 3));
    EXPECT_EQ(numbersOf(archive()->readBreadcrumbs()), range(1, 2));
  }
}

TEST_F(JournalTest, OversizedCrumbStaysInMemoryOnly) {
  auto a = archive();
  addNumbered(*a, 1, 1);
  // 70000 characters do not fit a two-byte length. Writing the record with a wrapped length would
  // make everything after it unreadable, so it has to stay out of the file altogether.
  a->addBreadcrumb(1, Dictionary{{"text", std::string(70000, 'x')}, {"level", 0}}, "2026-03-01T12:00:00");
  addNumbered(*a, 2, 2);
  EXPECT_EQ(a->getBreadcrumbCount(), 3u);
  EXPECT_TRUE(recordsOf(a->path0()).whole);
  // A fresh archive sees what is on disk: crumb 2, added after the oversized one, still follows
  // crumb 1 directly.
  EXPECT_EQ(numbersOf(archive()->readBreadcrumbs()), range(1, 2));
}

TEST_F(JournalTest, TypeAndObjectMustAgreeAndClearEmptiesAll) {
  auto a = archive();
  // Type 0 takes no object and type 3 needs one; a mismatch either way throws.
  EXPECT_THROW(a->addBreadcrumb(0, Value("x"), "2026-03-01T12:00:00"), platform::NamedException);
  EXPECT_THROW(a->addBreadcrumb(3, Value(), "2026-03-01T12:00:00"), platform::NamedException);
  a->addBreadcrumb(0, Value(), "2026-03-01T12:00:00");
  // A crumb without an object is written with two elements, not with a null third. Comparing the
  // whole list also shows that the two rejected crumbs left nothing in the file.
  EXPECT_EQ(recordsOf(a->path0()).texts, std::vector<std::string>{R"(["2026-03-01T12:00:00",0])"});
  a->clearBreadcrumbs();
  EXPECT_FALSE(platform::FileManager::fileExists(a->path0()));
  EXPECT_EQ(a->getBreadcrumbCount(), 0u);
  EXPECT_TRUE(archive()->readBreadcrumbs().empty());

  CRBreadcrumbsArchive memoryOnly("m", 3, "memory", tree());
  for (int i = 0; i < 10; ++i) memoryOnly.addBreadcrumb(3, Dictionary{{"event", i}}, "2026-03-01T12:00:00");
  EXPECT_FALSE(memoryOnly.hasJournal());
  // Without a journal the limits work the same way: a limit of 3 keeps 6 of the 10 crumbs in
  // memory and returns the newest 3.
  EXPECT_EQ(memoryOnly.getBreadcrumbCount(), 6u);
  EXPECT_EQ(memoryOnly.recentBreadcrumbs().size(), 3u);
}

// A child writing crumbs is killed at several points: every crumb it
// announced (written and forced to storage) reads back, in order.
TEST_F(JournalTest, KilledWriterLosesNoAnnouncedCrumb) {
  // The three points fall in different states of the journal: the first file still filling, the
  // second filling, and after a rotation, which comes at crumb 201.
  for (int stopAt : {37, 150, 233}) {
    SCOPED_TRACE(stopAt);
    platform::FileManager::removeItem(caches_.path().string() + "/com.vigil");
    const int announced =
        testsupport::killAfterAnnounced({CRASHCLIENT_CRUMB_WRITER, caches_.path().string(), "100000"}, stopAt);
    ASSERT_GE(announced, stopAt);

    std::vector<int> read = numbersOf(archive()->readBreadcrumbs());
    ASSERT_FALSE(read.empty());
    // Older crumbs may have been rotated out, so the first number is open, but from there on none
    // may be missing or out of order.
    EXPECT_EQ(read, range(read.front(), read.back()));
    // The child may get further crumbs to disk between its last announcement and the kill, so the
    // journal can be ahead of the count but not behind it.
    EXPECT_GE(read.back(), announced);
    EXPECT_LE(read.front(), std::max(1, announced - 100));
  }
}

// A file-size limit stands in for a full disk: writes fail, the process
// goes on, and both files still hold only whole records.
TEST_F(JournalTest, FullDiskLeavesOnlyWholeRecords) {
  std::string caches = caches_.path().string();
  std::string command = std::string(CRASHCLIENT_CRUMB_WRITER) + " '" + caches + "' 300 3000 > /dev/null";
  // A zero status also shows that the writer ended normally; had a failed write killed it, the
  // status would differ.
  ASSERT_EQ(std::system(command.c_str()), 0);
  Records first = recordsOf(dir() + "/0.dat"), second = recordsOf(dir() + "/1.dat");
  EXPECT_TRUE(first.whole);
  EXPECT_TRUE(second.whole);
  EXPECT_FALSE(first.texts.empty());
  EXPECT_FALSE(second.texts.empty());
  std::vector<int> read = numbersOf(archive()->readBreadcrumbs());
  // The reader must return every record that the raw walk finds, with none rejected as damaged.
  EXPECT_EQ(read.size(), first.texts.size() + second.texts.size());
  // Checks order and not continuity, because crumbs whose writes failed leave gaps in the numbers.
  EXPECT_TRUE(std::is_sorted(read.begin(), read.end()));
}

// --- Typed stores ---------------------------------------------------------

class StoresTest : public JournalTest {
 protected:
  // The static leave and extract methods work on process-wide stores, so each test installs its
  // own three, one journal folder each, over its own caches folder.
  void SetUp() override {
    user_ = std::make_shared<CRNewBreadcrumbs>("userBreadcrumbs", tree());
    system_ = std::make_shared<CRNewBreadcrumbs>("systemBreadcrumbs", tree());
    network_ = std::make_shared<CRNewBreadcrumbs>("networkBreadcrumbs", tree());
    CRNewBreadcrumbs::setSharedStores(user_, system_, network_);
  }
  // The shared pointers outlive the fixture; left set, they would let a later test write into this
  // test's stores.
  void TearDown() override { CRNewBreadcrumbs::setSharedStores(nullptr, nullptr, nullptr); }
  std::shared_ptr<CRNewBreadcrumbs> user_, system_, network_;
};

TEST_F(StoresTest, EachKindOfCrumbHasItsObject) {
  // One character over the limit, so the text is cut to 140. The level of -1 is kept as an
  // unsigned 32-bit number and reads back as 4294967295.
  CRNewBreadcrumbs::leaveUserBreadcrumb(std::string(141, 'u'), -1);
  CRNewBreadcrumbs::leaveEventBreadcrumb("foregrounded");
  CRNewBreadcrumbs::leaveReachabilityBreadcrumb(1);
  CRNewBreadcrumbs::leaveReachabilityBreadcrumb(2, "WiFi");
  // The arguments are the old type and then the new one. Each overload accepts its own change
  // values, which the failing calls further down probe.
  CRNewBreadcrumbs::leaveReachabilityBreadcrumb(4, "NONE", "WiFi");
  CRNewBreadcrumbs::leaveViewBreadcrumb(Value(1), "MapScreen");
  CRNewBreadcrumbs::leaveErrorBreadcrumb("RangeError", "index 4");
  CRNewBreadcrumbs::leaveCrashBreadcrumb("SIGSEGV", "bad access", "2026-02-03T04:05:06");

  Array user = user_->recentBreadcrumbs();
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0][size_t{1}], Value(1));
  EXPECT_EQ(user[0][size_t{2}]["text"], Value(std::string(140, 'u')));
  EXPECT_EQ(user[0][size_t{2}]["level"].asNumber()->uint64Value(), 4294967295u);

  // Listed in the order the crumbs were left, since all kinds but the user's go to the one system
  // store. View and error crumbs both have type 6 and differ in the keys of their object.
  const char* expected[] = {
      R"([3,{"event":"foregrounded"}])",
      R"([4,{"change":1}])",
      R"([4,{"change":2,"type":"WiFi"}])",
      R"([4,{"change":4,"oldType":"NONE","newType":"WiFi"}])",
      R"([6,{"event":1,"viewName":"MapScreen"}])",
      R"([6,{"name":"RangeError","reason":"index 4"}])",
      R"([7,{"name":"SIGSEGV","reason":"bad access"}])",
  };
  Array system = CRNewBreadcrumbs::extractSystemBreadcrumbs();
  ASSERT_EQ(system.size(), std::size(expected));
  for (size_t i = 0; i < system.size(); ++i) {
    // Leaves out the time, which for most of these crumbs is the moment the test ran. The rest is
    // compared as text, so the order of the keys matters too.
    Array tail{system[i][size_t{1}], system[i][size_t{2}]};
    EXPECT_EQ(*json_string_from_object(Value(tail)), expected[i]);
  }
  // A crash crumb carries the time it was given, not the time it was left.
  EXPECT_EQ(system[6][size_t{0}], Value("2026-02-03T04:05:06"));

  struct Bad {
    std::function<void()> leave;
    const char* reason;
  } bad[] = {
      {[] { CRNewBreadcrumbs::leaveReachabilityBreadcrumb(2); },
       "Illegal change arg for 'leaveReachabilityBreadcrumb:'"},
      {[] { CRNewBreadcrumbs::leaveReachabilityBreadcrumb(1, "WiFi"); },
       "Illegal change arg for 'leaveReachabilityBreadcrumb:forType:'"},
      {[] { CRNewBreadcrumbs::leaveReachabilityBreadcrumb(3, "a", "b"); },
       "Illegal change arg for 'leaveReachabilityBreadcrumb:fromType:toType:'"},
  };
  for (const Bad& b : bad) {
    try {
      b.leave();
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception for " << b.reason;
    } catch (const platform::NamedException& e) {
      EXPECT_EQ(e.reason(), b.reason);
    }
  }
}

TEST_F(StoresTest, WindowQueries) {
  auto archive = system_->archive();
  // 250 crumbs a second apart from 10:00:00, then one whose time does not read.
  for (int i = 0; i < 250; ++i)
    archive->addBreadcrumb(3, Dictionary{{"event", i}},
                           timestamp_string_from_date(platform::Date(1772359200.0 + i)));  // 2026-03-01T10:00:00
  // Windows are given in seconds since the reference date, not in the seconds the Date constructor
  // takes, so the start has to be converted.
  const double t0 = platform::Date(1772359200.0).secondsSinceReferenceDate();
  // Only the newest 200 survive the journal; the window's newest 100 answer.
  Array all = system_->recentBreadcrumbsFrom(t0, t0 + 1000);
  // All the crumbs fall inside this window of 1000 seconds, so it is the limit of 100 that cuts
  // the answer to events 150..249.
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0][size_t{2}]["event"], Value(150));
  EXPECT_EQ(all[99][size_t{2}]["event"], Value(249));
  // Both ends count.
  Array window = system_->recentBreadcrumbsFrom(t0 + 160, t0 + 162);
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[0][size_t{2}]["event"], Value(160));

  archive->addBreadcrumb(3, Dictionary{{"event", "odd"}}, "not a time");
  Array everything = system_->recentBreadcrumbs();
  EXPECT_EQ(everything[everything.size() - 1][size_t{2}]["event"], Value("odd"));
  EXPECT_TRUE(system_->recentBreadcrumbsFrom(1, 2).empty());
  // A crumb whose time cannot be read is placed at second 0: the window 1..2 misses it and 0..0
  // finds it alone. It still appears in the list without a window.
  EXPECT_EQ(system_->recentBreadcrumbsFrom(0, 0).size(), 1u);
}

// --- Older user store ---------------------------------------------------------

TEST_F(JournalTest, OlderStoreShufflesSessionsAndKeepsTheMarker) {
  // Time moves when the test advances it, so crumbs lie exactly one second apart without any
  // waiting.
  auto clock = platform::VirtualClock::create(platform::Date(1772359200.0));
  auto queue = platform::OperationQueue::create("crumbs");
  queue->setMaxConcurrentOperationCount(1);
  std::string caches = caches_.path().string();
  auto store = CRBreadcrumbs::create({}, "vigil_breadcrumbs.out", queue, caches, clock);
  ASSERT_TRUE(store);
  store->leaveBreadcrumb("before any session");
  // Crumbs are dropped until the first shuffle opens a session.
  EXPECT_TRUE(store->getCrumbs().isNil());

  store->shuffleBreadcrumbs();
  // Crumb i is left at second i - 1. The last text is made 153 characters long to show the cut to
  // 140.
  for (int i = 1; i <= 101; ++i) {
    store->leaveBreadcrumb(std::to_string(i) + (i == 101 ? std::string(150, 'x') : ""));
    clock->advance(1);
  }
  Array current = *store->getCrumbs()["current_session"].asArray();
  // The start marker and the newest 100 crumbs. The marker does not give way when the session is
  // full; crumb 1 does, so "2" comes right behind it.
  ASSERT_EQ(current.size(), 101u);
  EXPECT_EQ(current[0][size_t{0}], Value("session_start"));
  EXPECT_EQ(current[1][size_t{0}], Value("2"));
  EXPECT_EQ(current[100][size_t{0}].stringView().size(), 140u);

  // The window: marker first, then the crumbs inside it oldest first.
  const double t0 = platform::Date(1772359200.0).secondsSinceReferenceDate();
  // Seconds 9 and 10 are those of crumbs 10 and 11. The marker is added although its own time lies
  // before the window.
  Array window = store->extractUserBreadcrumbsFrom(t0 + 9, t0 + 10);
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[0][size_t{0}], Value("session_start"));
  EXPECT_EQ(window[1][size_t{0}], Value("10"));
  EXPECT_EQ(window[2][size_t{0}], Value("11"));
  EXPECT_EQ(store->getWindowsStyleCrumbs()["current_session"][size_t{1}]["message"], Value("2"));

  // A second run: the first run's session is now the crashed one.
  auto next = CRBreadcrumbs::create({}, "vigil_breadcrumbs.out", queue, caches, clock);
  // Shuffling moves the stored current session to the crashed one and opens a new session holding
  // just its marker. The first run had no session before it, so the previous one is empty.
  next->shuffleBreadcrumbs();
  Value crumbs = next->getCrumbs();
  EXPECT_EQ(crumbs["crashed_session"].asArray()->size(), 101u);
  EXPECT_EQ(crumbs["current_session"].asArray()->size(), 1u);
  EXPECT_TRUE(crumbs["previous_session"].asArray()->empty());

  // Asynchronous mode: one pending write on the queue.
  next->setAsyncMode(true);
  next->leaveBreadcrumb("async");
  next->leaveBreadcrumb("async 2");
  // In asynchronous mode the file is written on the queue; reading it before the queue has drained
  // could show the older contents.
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(next->isDirty());
  Value saved = platform::PropertyList::readFile(next->backingFile());
  // The marker and both asynchronous crumbs.
  EXPECT_EQ(saved["current_session"].asArray()->size(), 3u);
}

TEST_F(JournalTest, EndpointStoreKeepsTheLastCalls) {
  std::string caches = caches_.path().string();
  auto network = std::make_shared<CRNewBreadcrumbs>("networkBreadcrumbs", tree());
  CRNewBreadcrumbs::setSharedStores(nullptr, nullptr, network);
  auto store = CRNetCrumbs::create({}, "vigil_endpoints.out", 10, caches);
  // enable returns the endpoints saved by the run before, and there are none yet.
  EXPECT_TRUE(store->enable().empty());
  for (int i = 0; i < 12; ++i) {
    auto record = std::make_shared<CRRequestState>();
    record->setUrl("https://trails.example/" + std::to_string(i));
    store->logNetworkRequest(record);
  }
  Array kept = store->endpoints();
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_TRUE(crtest::pumpUntil([&] {
    // Saving finishes some time after the call is logged. Without this wait the next store could
    // load a file that lacks the last calls.
    return !store->isDirty() && platform::PropertyList::readFile(store->backingFile()) == Value(store->endpoints());
  }));
  // The shared network store has its own, larger limit, so it still holds all 12 calls where this
  // one keeps 10.
  EXPECT_EQ(CRNewBreadcrumbs::extractEndpoints().size(), 12u);
  auto nextRun = CRNetCrumbs::create({}, "vigil_endpoints.out", 10, caches);
  EXPECT_EQ(nextRun->enable(), kept);
  // This test uses the plain journal fixture, which does not clear the shared stores when it ends.
  CRNewBreadcrumbs::setSharedStores(nullptr, nullptr, nullptr);
}

}  // namespace
