// The crash archive on its own: names, the limit, failed writes, unreadable
// pairs, uploads under way and a service that does not answer; and the
// raw crash and crash metadata it stores.

#include <gtest/gtest.h>

#include "CrashClientTestSupport.h"
#include "crashclient/CRCrash.h"
#include "crashclient/CRCrashArchive.h"
#include "crashclient/CRCrashHandler.h"
#include "crashclient/CRPreferences.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"

namespace {

using platform::Dictionary;
using platform::Value;
using testsupport::CrashService;
using testsupport::HTTPTestResponse;

// Runs a crash archive over a temporary directory and a loopback service, and checks what lies on
// disk and what the service received. A saved report is a pair of files, the data and an info file
// named after it. The fixture tests take that pair through saving, eviction, loading and sending,
// and each starts with a directory of its own, so exact file counts can be asserted. The plain
// tests at the end need no archive: they check architecture names, report parsing and the metadata
// built from stored preferences.
class CrashArchiveTest : public crtest::ClientTest {
 protected:
  // Without preferences the archive runs on its default limit, which the tests below see as 3. Two
  // archives given the same preferences share the stored limit, which is how a second start is
  // imitated.
  std::shared_ptr<CRCrashArchive> makeArchive(std::shared_ptr<CRPreferences> prefs = nullptr) {
    return CRCrashArchive::create(engine_, std::move(prefs), service_.baseURL(CrashService::Api), dir_.path().string(),
                                  false);
  }
  // The number goes into both the info and the report text, so a pair can be told from its
  // neighbours after a round trip through the disk.
  std::optional<std::string> save(CRCrashArchive& archive, int n) {
    return archive.saveCrashInfo(Dictionary{{"n", n}}, platform::Data::fromString("report " + std::to_string(n)));
  }
  // Loads the pair through the archive and not straight from the file, so a number that comes back
  // also shows that the info file was found from the data path.
  int numberOf(CRCrashArchive& archive, const std::string& path) {
    Dictionary info;
    platform::Data bytes;
    EXPECT_TRUE(archive.loadCrashInfoFromPath(path, &info, &bytes));
    return static_cast<int>(info["n"].asNumber()->int64Value());
  }

  crtest::Service service_;
  std::shared_ptr<crtest::RecordingEngine> engine_ = std::make_shared<crtest::RecordingEngine>();
  testsupport::TempDir dir_{"crash-archive"};
};

TEST_F(CrashArchiveTest, SavesInOneSecondKeepTheirOwnFilesAndTheOldestIsEvictedAtTheLimit) {
  auto archive = makeArchive();
  // Faster than the clock's seconds: every save keeps its own pair.
  for (int n = 1; n <= 5; ++n) ASSERT_TRUE(save(*archive, n));
  // Five saves against a limit of 3: saving 4 pushes out 1 and saving 5 pushes out 2. The list
  // comes back oldest first, hence 3, 4, 5 in that order.
  std::vector<std::string> pending = archive->pendingCrashReports();
  ASSERT_EQ(pending.size(), 3u);
  std::vector<int> kept;
  kept.reserve(pending.size());
  for (const auto& path : pending) kept.push_back(numberOf(*archive, path));
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
  for (const auto& path : pending) {
    std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(name.starts_with("vigil_crash") && name.ends_with(".dat")) << name;
    EXPECT_TRUE(platform::FileManager::fileExists(CRCrashArchive::makeCrashInfoNameFor(path)));
  }
  // The info name is worked out from the text of the data path alone; nothing exists under /c. The
  // ending .dat turns into ..js with both dots, and pairs are matched by exactly this name.
  EXPECT_TRUE(CRCrashArchive::makeCrashInfoNameFor("/c/vigil_crash2026-01-01T10:00:00.dat")
                  .ends_with("vigil_crash2026-01-01T10:00:00..js"));
  // Only the two files of each pair are there.
  EXPECT_EQ(platform::FileManager::contentsOfDirectory(dir_.path().string())->size(), 6u);
}

TEST_F(CrashArchiveTest, TheLimitIsOneToTenAndStored) {
  auto prefs = std::make_shared<CRPreferences>("6e96f88da8a3b9f5b3c14674");
  auto archive = makeArchive(prefs);
  platform::LogCapture log(false);
  // 0 and 11 lie just outside the two ends of the range. A refused value leaves the limit as it
  // was, so both rounds read 3.
  for (uint64_t refused : {uint64_t{0}, uint64_t{11}}) {
    archive->setMaxOfflineCrashReports(refused);
    EXPECT_EQ(archive->maxOfflineCrashReports(), 3u);
  }
  EXPECT_TRUE(log.contains(
      "Cannot set Vigil maxOfflineCrashReports to 11.  Value must be in range [1, 10].  Keeping current value of 3"));
  // 1 is the lowest limit accepted. With it the second save evicts the first, so the newest report
  // is the survivor and the number read back is 2.
  archive->setMaxOfflineCrashReports(1);
  EXPECT_EQ(makeArchive(prefs)->maxOfflineCrashReports(), 1u);  // the next start keeps it
  ASSERT_TRUE(save(*archive, 1));
  ASSERT_TRUE(save(*archive, 2));
  ASSERT_EQ(archive->pendingCrashReports().size(), 1u);
  EXPECT_EQ(numberOf(*archive, archive->pendingCrashReports()[0]), 2);
}

TEST_F(CrashArchiveTest, APairThatCannotBeWrittenOrReadLeavesNothingBehindAndIsNeverSent) {
  auto archive = makeArchive();
  // Metadata that JSON cannot hold: the data file goes too.
  EXPECT_FALSE(archive->saveCrashInfo(Dictionary{{"bad", platform::Data::fromString("x")}},
                                      platform::Data::fromString("report")));
  EXPECT_TRUE(platform::FileManager::contentsOfDirectory(dir_.path().string())->empty());

  // Info files that are missing, not JSON, or JSON but not an object.
  struct Case {
    // The name serves as the failure message and as part of the file name. An info of nullopt
    // means that no info file is written at all, which differs from an empty or broken one.
    const char* name;
    std::optional<std::string> info;
  } cases[] = {{"missing", std::nullopt}, {"garbage", "{\"n\": 1"}, {"array", "[1]"}};
  for (const Case& c : cases) {
    // The case name stands where the last digit of the seconds would be, as in
    // vigil_crash2026-01-01T10:00:0missing.dat. That keeps the three files apart while the prefix
    // and the .dat ending stay those of a saved report.
    std::string data = dir_.path().string() + "/vigil_crash2026-01-01T10:00:0" + c.name + ".dat";
    ASSERT_TRUE(platform::FileManager::writeFile(data, std::string_view("report"), false));
    if (c.info) {
      ASSERT_TRUE(platform::FileManager::writeFile(CRCrashArchive::makeCrashInfoNameFor(data), *c.info, false));
    }
    platform::ErrorPtr error;
    // A pair whose info cannot be used is refused before an upload starts. Code 1 marks this case;
    // a report already on its way gives code 2 in the next test.
    EXPECT_FALSE(archive->sendCrashReport(data, &error)) << c.name;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "CRCrashArchiveError");
    EXPECT_EQ(error->code(), 1);
  }
  // The sweep over all stored reports must skip the same three pairs that were refused one by one.
  archive->sendCrashReports();
  EXPECT_EQ(archive->sendingCount(), 0u);
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST_F(CrashArchiveTest, AReportBeingSentIsNotSentAgainWhileTheServiceHangs) {
  // Declared outside the block because the archive has to outlive the service: what it does once
  // the connection is gone is checked after the block.
  std::shared_ptr<CRCrashArchive> archive;
  std::optional<std::string> path;
  {
    // A service of its own, not the fixture's, since leaving the block destroys it and that is
    // what ends the unanswered upload.
    crtest::Service hanging;
    hanging.answer("/ios_v3/crash/", HTTPTestResponse::silent());
    archive = CRCrashArchive::create(engine_, nullptr, hanging.baseURL(CrashService::Api), dir_.path().string(), false);
    path = save(*archive, 1);
    ASSERT_TRUE(path);
    ASSERT_TRUE(archive->sendCrashReport(*path));
    platform::ErrorPtr error;
    EXPECT_FALSE(archive->sendCrashReport(*path, &error));
    EXPECT_EQ(error->code(), 2);
    // The first request has to arrive before the sweep below, otherwise a count of 1 could not
    // tell a single upload from a second one that is merely late.
    ASSERT_TRUE(crtest::pumpUntil([&] { return hanging.requests("/ios_v3/crash/").size() == 1; }));
    archive->sendCrashReports();  // the network came back meanwhile
    // The condition never holds, so the main loop runs for the full 50 ms. That gives a wrongly
    // started second upload time to reach the service.
    crtest::pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(hanging.requests("/ios_v3/crash/").size(), 1u);
    EXPECT_EQ(archive->sendingCount(), 1u);
  }
  // The service went away: the upload failed and the pair waits for the next try.
  ASSERT_TRUE(crtest::pumpUntil([&] { return archive->sendingCount() == 0; }));
  // A failed upload ends the sending state but keeps the files, so the same path is listed again.
  EXPECT_EQ(archive->pendingCrashReports(), std::vector<std::string>{*path});
}

TEST(CRRawCrashTest, ArchitectureNames) {
  // The subtype matters within a type: 12 with 6, 9 or 11 gives three names and 13 gives none.
  // 0x8000000B is 11 with the top bit set and must read as armv7s too, so that bit may not take
  // part in the comparison.
  struct Case {
    uint64_t type, subtype;
    const char* name;
  } cases[] = {{7, 3, "i386"},          {12, 6, "armv6"},           {12, 9, "armv7"},
               {12, 11, "armv7s"},      {12, 0x8000000B, "armv7s"}, {12, 13, "unsupported"},
               {0x100000C, 0, "arm64"}, {0x1000007, 3, "x86_64"},   {18, 0, "unsupported"}};
  for (const Case& c : cases) EXPECT_EQ(CRRawCrash::architectureName(c.type, c.subtype), c.name) << c.type;
}

TEST(CRRawCrashTest, BytesThatAreNoReportDoNotPopulate) {
  platform::LogCapture log(false);
  // Any bytes can be wrapped; whether they are a report shows when populate parses them, and a
  // failure is a false result with a log line.
  CRRawCrash raw(platform::Data::fromString("not a report"));
  EXPECT_FALSE(raw.populate());
  EXPECT_TRUE(log.contains("Could not parse cxcrash report"));
}

TEST(CRCrashTest, ReachabilityThatWasNeverRecordedReadsOfflineAndNilPiecesAreEmpty) {
  auto raw = std::make_shared<CRRawCrash>(platform::Data::fromString("bytes"));
  // The internet entry alone decides online, which comes out as a boolean, so host 1 without it
  // still reads offline. The wifi entry is passed on as the stored number, and stays nil when it
  // was not recorded. The last row has text where a dictionary belongs and reads like no record.
  struct Case {
    std::optional<Dictionary> prefs;
    bool online;
    Value wifi;
  } cases[] = {
      {std::nullopt, false, Value()},
      {Dictionary{{"Vigilability", Dictionary{{"host", 1}}}}, false, Value()},
      {Dictionary{{"Vigilability", Dictionary{{"host", 1}, {"internet", 1}, {"wifi", 0}}}}, true, Value(0)},
      {Dictionary{{"Vigilability", Dictionary{{"host", 1}, {"internet", 0}, {"wifi", 1}}}}, false, Value(1)},
      {Dictionary{{"Vigilability", "hostile"}}, false, Value()},
  };
  for (const Case& c : cases) {
    // The raw crash is never populated here, yet metadata must still come out. Nil transactions
    // and breadcrumbs become an empty array and an empty dictionary, so a reader finds the
    // expected types.
    auto crash =
        CRCrash::crashWithRawCrash(raw, nullptr, c.prefs, Value(), Value(), Value(), Value(), "app", "5.1.3", "device");
    std::optional<Dictionary> meta = crash->getMetadata();
    ASSERT_TRUE(meta);
    const Value& state = (*meta)["app_state"];
    EXPECT_EQ(state["online"], Value(c.online));
    EXPECT_EQ(state["on_wifi"], c.wifi);
    EXPECT_EQ((*meta)["transactions"], Value(platform::Array()));
    EXPECT_EQ((*meta)["breadcrumbs"], Value(Dictionary()));
  }
}

}  // namespace
