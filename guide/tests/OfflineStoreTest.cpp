// The offline store on real SQLite files in a sandbox home, with the guide
// host (pages and trails) on the loopback HTTPS server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "guide/Constants.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "http/NRDownloadCache.h"
#include "http/NRHTTPRequest.h"
#include "platform/core/Log.h"
#include "platform/core/Value.h"
#include "platform/crypto/Base64.h"
#include "platform/files/Sandbox.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"
#include "platform/store/StoreError.h"
#include "platform/system/UserDefaults.h"
#include "testsupport/Command.h"
#include "testsupport/FullDisk.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"

using platform::RunLoop;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

namespace fs = std::filesystem;

const std::string kImage("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-bytes-of-an-image", 30);
const std::string kBackground("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-background", 25);

std::shared_ptr<ORXCoreObject> object(const std::string& id, const std::string& title = "Besseggen",
                                      long category = 1) {
  auto o = std::make_shared<ORXCoreObject>();
  o->setObjectId(id);
  o->setTitle(title);
  o->setCategory(category);
  o->setLatitude(61.5);
  o->setLongitude(8.7);
  o->setUrl("tur/" + id);
  return o;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trailAnswer(double lon) {
  return R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[)" + std::to_string(lon) +
         R"(,61.5],[8.8,61.6]]}})";
}

// The files under a folder, as paths relative to it.
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) files.insert(fs::relative(entry.path(), root));
  return files;
}

class OfflineStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
    saved_ = Constants::hosts();
    Constants::setTestEnvironmentEnabled(false);
    startServer();
    ASSERT_TRUE(
        platform::UserDefaults::standardUserDefaults()->setObject(platform::Value("Ysportal_iOS_4.2"), "UserAgent"));
    platform::UserDefaults::standardUserDefaults()->synchronize();  // on disk before a test lists the files
    cache_->setStoragePath(platform::Sandbox::cachesDirectory() + "/pages");
  }
  void TearDown() override {
    store_.reset();
    server_.reset();
    Constants::setHosts(saved_);
    platform::HTTPReadStream::setDefaultCAFile("");
    NRHTTPRequest::setDefaultTimeOutSeconds(10);
  }

  // A fresh server (on a new port, so nothing cached for the old one applies)
  // with a trail for every id and pages that answer 404 until routed.
  void startServer() {
    server_ = std::make_unique<HTTPTestServer>(HTTPTestServer::Options::withTLS());
    Constants::Hosts hosts = saved_;
    hosts.guide = "127.0.0.1:" + std::to_string(server_->port());
    Constants::setHosts(hosts);
    server_->route("/api/turapi/hentspor", [](const HTTPTestRequest& r) {
      const double lon = 8.0 + static_cast<double>(r.query.size()) / 100;
      return HTTPTestResponse::text(trailAnswer(lon), "application/json");
    });
  }
  void routePage(const std::string& id, HTTPTestResponse response) {
    server_->route("/tur/" + id + "/app/", std::move(response));
  }
  // A page with a style sheet (itself with a background image) and an image.
  void routeFullPage(const std::string& id, const std::string& marker = "first") {
    routePage(id, HTTPTestResponse::text("<html><head><link rel=\"stylesheet\" href=\"/static/site.css\"></head>"
                                         "<body><h1>" +
                                             marker + "</h1><img src=\"/static/photo.png\"></body></html>",
                                         "text/html"));
    server_->route("/static/site.css", HTTPTestResponse::text("body { background: url(/static/bg.png); }", "text/css"));
    server_->route("/static/photo.png", HTTPTestResponse::text(kImage, "image/png"));
    server_->route("/static/bg.png", HTTPTestResponse::text(kBackground, "image/png"));
  }

  ZeRadedediRodovodoro& store() {
    if (!store_) store_ = ZeRadedediRodovodoro::create({.downloadCache = cache_});
    return *store_;
  }
  bool waitFor(const std::function<bool()>& condition) {
    return RunLoop::main().runUntil(condition, waiting::kTimeout);
  }
  bool waitUntilDone(const ORXCoreObject& o) {
    return waitFor([&] { return o.downloaded() != ORXCoreObject::kDownloadRunning; });
  }
  bool waitForTrails() {
    return waitFor([&] { return !store().trailDataHandler()->active() && store().pendingTrails().empty(); });
  }
  fs::path documents() const { return sandbox_.home() / "Documents"; }

  testsupport::ScopedSandbox sandbox_;
  std::unique_ptr<HTTPTestServer> server_;
  std::shared_ptr<NRDownloadCache> cache_ = std::make_shared<NRDownloadCache>();
  std::shared_ptr<ZeRadedediRodovodoro> store_;
  Constants::Hosts saved_;
};

}  // namespace

TEST_F(OfflineStoreTest, SavingListsLooksUpAndDeletesObjects) {
  routeFullPage("a");
  auto a = object("a", "Alpha", 1);
  std::vector<int> states;
  auto token = a->observers().observe("downloaded", [&](const platform::PropertyChange& change) {
    states.push_back(change.newValue.asNumber() ? change.newValue.asNumber()->intValue() : 99);
  });
  ASSERT_TRUE(store().downloadObject(a));
  // The row is there before the page is.
  EXPECT_EQ(a->downloaded(), ORXCoreObject::kDownloadRunning);
  EXPECT_TRUE(store().containsObjectWithId("a"));
  EXPECT_EQ(store().activeDownloads().size(), 1u);
  ASSERT_TRUE(waitUntilDone(*a));
  EXPECT_EQ(states, (std::vector<int>{-1, 1}));
  EXPECT_TRUE(store().activeDownloads().empty());
  EXPECT_EQ(store().localUrlForId("a"), (sandbox_.home() / "Documents" / "a").string());
  EXPECT_TRUE(fs::exists(documents() / "a"));

  // The page request carried the user agent.
  bool sawPage = false;
  for (const auto& r : server_->requests()) {
    if (r.path == "/tur/a/app/") {
      sawPage = true;
      EXPECT_EQ(r.header("User-Agent"), "Ysportal_iOS_4.2");
    }
  }
  EXPECT_TRUE(sawPage);

  for (auto [id, title, category] : {std::tuple{"b", "Bravo", 7L}, {"c", "Charlie", 1L}}) {
    auto o = object(id, title, category);
    ASSERT_TRUE(store().downloadObject(o));
    ASSERT_TRUE(waitUntilDone(*o));
    EXPECT_EQ(o->downloaded(), ORXCoreObject::kNotDownloaded);  // their pages answer 404
  }
  std::vector<std::string> titles;
  for (const auto& o : store().allObjects()) {
    titles.push_back(o->title().value_or(""));
    EXPECT_EQ(o->downloaded(), ORXCoreObject::kDownloaded);
    // The page's address comes back too ("Oppdater alle" fetches the pages again by it).
    EXPECT_EQ(o->url(), "tur/" + o->objectId().value_or("?"));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Charlie", "Bravo", "Alpha"}));
  auto trips = store().objectsWithPredicate("category == 1");
  ASSERT_EQ(trips.size(), 2u);
  EXPECT_EQ(trips[0]->objectId(), "c");
  EXPECT_EQ(trips[0]->latitude(), 61.5);
  EXPECT_TRUE(store().objectsWithPredicate("category ==").empty());
  EXPECT_TRUE(store().objectsWithPredicate("nosuchkey == 1").empty());

  // A fresh store on the same file sees the same rows.
  store_.reset();
  EXPECT_EQ(store().allObjects().size(), 3u);

  // The page file goes with its entry; a file of no entry is not the store's.
  std::ofstream(documents() / "zzz") << "someone else's";
  EXPECT_TRUE(store().deleteObjectWithId("zzz"));
  EXPECT_EQ(store().allObjects().size(), 3u);
  EXPECT_TRUE(fs::exists(documents() / "zzz"));
  EXPECT_TRUE(store().deleteObject(a));
  EXPECT_EQ(a->downloaded(), ORXCoreObject::kNotDownloaded);
  EXPECT_FALSE(store().containsObjectWithId("a"));
  EXPECT_FALSE(fs::exists(documents() / "a"));
  EXPECT_TRUE(store().deleteObjectWithId("c"));  // no page: its download failed
  EXPECT_FALSE(store().containsObjectWithId("c"));

  // Deleted while its page is on the way: it stays not saved.
  routeFullPage("d");
  auto d = object("d");
  ASSERT_TRUE(store().downloadObject(d));
  EXPECT_TRUE(store().deleteObject(d));
  ASSERT_TRUE(waitFor([&] { return store().activeDownloads().empty(); }));
  EXPECT_EQ(d->downloaded(), ORXCoreObject::kNotDownloaded);
  ASSERT_TRUE(waitForTrails());
  EXPECT_FALSE(store().containsObjectWithId("d"));
  EXPECT_FALSE(fs::exists(documents() / "d"));
  // A refresh of a deleted object brings no page back either.
  store().refreshObjects({a});
  ASSERT_TRUE(waitUntilDone(*a));
  EXPECT_EQ(a->downloaded(), ORXCoreObject::kNotDownloaded);
  EXPECT_FALSE(fs::exists(documents() / "a"));
  EXPECT_TRUE(fs::is_empty(sandbox_.home() / "tmp"));
  ASSERT_TRUE(waitForTrails());
}

// A deletion that cannot be saved (the disk is full) deletes nothing: the
// object stays saved, listed, with its page, and says so; the next start
// lists it too, and once the disk has room again it can be deleted.
TEST_F(OfflineStoreTest, ADeletionThatCannotBeSavedLeavesTheObjectSaved) {
  routeFullPage("a");
  auto a = object("a", "Alpha");
  ASSERT_TRUE(store().downloadObject(a));
  ASSERT_TRUE(waitUntilDone(*a));
  ASSERT_TRUE(waitForTrails());
  ASSERT_EQ(a->downloaded(), ORXCoreObject::kDownloaded);
  const std::string page = readFile(documents() / "a");
  {
    testsupport::FullDisk full;
    platform::LogCapture log(false);
    EXPECT_FALSE(store().deleteObject(a));
    EXPECT_FALSE(store().deleteObjectWithId("a"));
  }
  EXPECT_EQ(a->downloaded(), ORXCoreObject::kDownloaded);
  EXPECT_TRUE(store().containsObjectWithId("a"));
  ASSERT_EQ(store().allObjects().size(), 1u);
  EXPECT_EQ(readFile(documents() / "a"), page);
  store_.reset();
  EXPECT_EQ(store().allObjects().size(), 1u);
  EXPECT_TRUE(store().deleteObject(a));
  EXPECT_EQ(a->downloaded(), ORXCoreObject::kNotDownloaded);
  EXPECT_TRUE(store().allObjects().empty());
  EXPECT_FALSE(fs::exists(documents() / "a"));
}

TEST_F(OfflineStoreTest, IdsThatCannotBeFileNamesAreRefused) {
  const std::vector<std::string> hostile = {
      "", ".", "..", "../../etc/x", "a/b", "/abs", std::string("a\0b", 3), "YS_1_2.sqlite", "YS_1_2.sqlite-journal"};
  const auto files = filesUnder(sandbox_.home());
  platform::LogCapture log(false);
  for (const auto& id : hostile) {
    SCOPED_TRACE(id);
    auto o = object(id);
    routePage(id, HTTPTestResponse::text("<html></html>", "text/html"));
    EXPECT_FALSE(store().downloadObject(o));
    EXPECT_EQ(o->downloaded(), ORXCoreObject::kNotDownloaded);
    EXPECT_FALSE(store().localUrlForId(id));
    EXPECT_FALSE(ZeRadedediRodovodoro::isValidObjectId(id));
  }
  EXPECT_TRUE(log.contains("An object without a usable id is not saved: \"a\\x00b\""));
  auto noId = object("x");
  noId->setObjectId(std::nullopt);
  EXPECT_FALSE(store().downloadObject(noId));
  EXPECT_FALSE(store().downloadObject(nullptr));
  store().refreshObjects({object(".."), noId});
  RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));

  EXPECT_TRUE(store().allObjects().empty());
  EXPECT_TRUE(store().activeDownloads().empty());
  EXPECT_EQ(server_->requestCount(), 0u);
  // The store file is the only new file.
  auto now = filesUnder(sandbox_.home());
  for (const auto& f : files) now.erase(f);
  EXPECT_EQ(now, (std::set<std::string>{"Documents/YS_1_2.sqlite"}));

  for (const char* fine : {"..a", ".hidden", "YS_1_2.sqlite.bak", "ÆØÅ id", "a\\b"}) {
    EXPECT_TRUE(ZeRadedediRodovodoro::isValidObjectId(fine)) << fine;
  }
}

// Ids are compared as they are: no character of an id is a wildcard. Saving
// an object again updates its row; deleting an id removes every row with it
// (older stores may hold several).
TEST_F(OfflineStoreTest, IdsMatchExactlyAndEachIdHasOneRow) {
  const std::vector<std::string> ids = {"abc", "a*", "a?c", "a%c", "a_c", "ABC"};
  for (const auto& id : ids) ASSERT_TRUE(store().downloadObject(object(id, "T " + id)));
  for (const auto& id : ids) {
    auto row = store().objectWithId(id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ(row->valueForKey("objectId"), platform::Value(id));
  }
  for (const char* absent : {"a*c", "ab", "a", "*", "%", "abc "})
    EXPECT_FALSE(store().containsObjectWithId(absent)) << absent;

  auto again = object("a*", "Renamed");
  again->setSubtitle("now with a subtitle");
  ASSERT_TRUE(store().downloadObject(again));
  auto renamed = store().objectsWithPredicate("objectId == 'a*'");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0]->title(), "Renamed");
  EXPECT_EQ(renamed[0]->subtitle(), "now with a subtitle");
  EXPECT_EQ(store().allObjects().size(), ids.size());

  // Two rows of one id, as an older store may have them.
  auto extra = store().managedObjectContext()->insertNewObject("CoreObject");
  ASSERT_TRUE(extra->setValue(platform::Value("abc"), "objectId"));
  ASSERT_TRUE(store().save());
  EXPECT_EQ(store().objectsWithPredicate("objectId == 'abc'").size(), 2u);
  EXPECT_TRUE(store().deleteObjectWithId("abc"));
  EXPECT_FALSE(store().containsObjectWithId("abc"));
  EXPECT_TRUE(store().deleteObjectWithId("a*"));
  EXPECT_TRUE(store().containsObjectWithId("a?c"));
  EXPECT_EQ(store().allObjects().size(), ids.size() - 2);
  ASSERT_TRUE(waitFor([&] { return store().activeDownloads().empty(); }));
}

TEST_F(OfflineStoreTest, EveryTrailOfABurstIsStored) {
  std::vector<std::shared_ptr<ORXCoreObject>> objects;
  for (int i = 0; i < 5; ++i) {
    objects.push_back(object("trip-" + std::to_string(i)));
    ASSERT_TRUE(store().downloadObject(objects.back()));
  }
  // Nothing until the answers are stored.
  EXPECT_FALSE(store().trailForObjectId("trip-0"));
  ASSERT_TRUE(waitForTrails());
  for (int i = 0; i < 5; ++i) {
    const std::string id = "trip-" + std::to_string(i);
    auto trail = store().trailForObjectId(id);
    ASSERT_TRUE(trail) << id;
    EXPECT_EQ(trail->objectId(), id);
    ASSERT_EQ(trail->coordinates().size(), 2u);
    EXPECT_EQ(trail->locations().size(), 2u);
    EXPECT_EQ(trail->coordinates()[1], platform::Value(platform::Array{platform::Value(8.8), platform::Value(61.6)}));
  }
  // Asked one after another, in order.
  std::vector<std::string> asked;
  for (const auto& r : server_->requests()) {
    if (r.path == "/api/turapi/hentspor") asked.push_back(r.query);
  }
  EXPECT_EQ(asked,
            (std::vector<std::string>{"turid=trip-0", "turid=trip-1", "turid=trip-2", "turid=trip-3", "turid=trip-4"}));

  // A failed trail answer leaves the stored one, and the queue goes on.
  server_->route("/api/turapi/hentspor", HTTPTestResponse::withStatus(500));
  store().refreshObjects({objects[0], objects[1]});
  ASSERT_TRUE(waitForTrails());
  EXPECT_TRUE(store().trailForObjectId("trip-1"));
  ASSERT_TRUE(waitFor([&] { return store().activeDownloads().empty(); }));
}

// The whole way: the saved page needs no network, a refresh that fails keeps
// it, and downloads are matched by request, not by URL.
TEST_F(OfflineStoreTest, SavedPagesAreSelfContainedAndKeptWhenARefreshFails) {
  routeFullPage("hut");
  auto hut = object("hut");
  ASSERT_TRUE(store().downloadObject(hut));
  ASSERT_TRUE(waitUntilDone(*hut));
  ASSERT_EQ(hut->downloaded(), ORXCoreObject::kDownloaded);
  ASSERT_TRUE(waitForTrails());
  const std::string port = std::to_string(server_->port());
  server_.reset();

  const std::string page = readFile(*store().localUrlForId("hut"));
  EXPECT_NE(page.find("<h1>first</h1>"), std::string::npos);
  EXPECT_EQ(page.find("/static/"), std::string::npos) << page;
  EXPECT_EQ(page.find(port), std::string::npos) << page;
  // The image and the style sheet (with its own image) are in the page.
  EXPECT_NE(page.find("data:image/png;base64," + platform::base64Encode(platform::Data::fromString(kImage))),
            std::string::npos);
  EXPECT_NE(page.find("data:text/css;base64,"), std::string::npos);
  EXPECT_TRUE(store().trailForObjectId("hut"));

  // Refreshes that fail: 404, a page that never answers. The saved page
  // stays and the object stays saved; an object that never had a page (here
  // one with the same page URL) ends at 0.
  NRHTTPRequest::setDefaultTimeOutSeconds(0.5);
  const struct {
    const char* name;
    HTTPTestResponse page;
  } failures[] = {
      {"404", HTTPTestResponse::withStatus(404)},
      {"no answer", HTTPTestResponse::silent()},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    startServer();
    routePage("hut", failure.page);
    auto fresh = object(std::string("fresh ") + failure.name);
    fresh->setUrl("tur/hut");
    ASSERT_TRUE(store().downloadObject(fresh));
    store().refreshObjects({hut});
    EXPECT_EQ(hut->downloaded(), ORXCoreObject::kDownloadRunning);
    EXPECT_EQ(store().activeDownloads().size(), 2u);
    ASSERT_TRUE(waitUntilDone(*hut));
    ASSERT_TRUE(waitUntilDone(*fresh));
    EXPECT_EQ(hut->downloaded(), ORXCoreObject::kDownloaded);
    EXPECT_EQ(fresh->downloaded(), ORXCoreObject::kNotDownloaded);
    EXPECT_EQ(readFile(documents() / "hut"), page);
    EXPECT_FALSE(fs::exists(documents() / *fresh->objectId()));
    EXPECT_TRUE(store().containsObjectWithId(*fresh->objectId()));
    server_.reset();
  }
  // No staging file is left behind.
  EXPECT_TRUE(fs::is_empty(sandbox_.home() / "tmp"));
  // The short patience was for the page that never answers; the fetches below
  // all answer, and on a loaded machine one may take longer than that.
  NRHTTPRequest::setDefaultTimeOutSeconds(10);

  // A resource whose connection drops does not fail the page: the page is
  // saved with that reference left as it was written.
  startServer();
  routeFullPage("hut", "second");
  HTTPTestResponse dropped = HTTPTestResponse::text(std::string(4000, 'x'), "image/png");
  dropped.dropAfter = 100;
  server_->route("/static/photo.png", dropped);
  store().refreshObjects({hut});
  ASSERT_TRUE(waitUntilDone(*hut));
  EXPECT_EQ(hut->downloaded(), ORXCoreObject::kDownloaded);
  const std::string partial = readFile(documents() / "hut");
  EXPECT_NE(partial.find("<h1>second</h1>"), std::string::npos);
  EXPECT_NE(partial.find("src=\"/static/photo.png\""), std::string::npos);
  EXPECT_NE(partial.find("data:text/css;base64,"), std::string::npos);
  ASSERT_TRUE(waitForTrails());
  server_.reset();

  // A refresh that succeeds, through a redirect, replaces the page; two
  // objects with the same page URL both end saved.
  startServer();
  routeFullPage("moved", "third");
  routePage("hut", HTTPTestResponse::redirect(302, "/tur/moved/app/"));
  auto twin = object("twin");
  twin->setUrl("tur/hut");
  ASSERT_TRUE(store().downloadObject(twin));
  store().refreshObjects({hut});
  ASSERT_TRUE(waitUntilDone(*hut));
  ASSERT_TRUE(waitUntilDone(*twin));
  EXPECT_EQ(hut->downloaded(), ORXCoreObject::kDownloaded);
  EXPECT_EQ(twin->downloaded(), ORXCoreObject::kDownloaded);
  EXPECT_NE(readFile(documents() / "hut").find("<h1>third</h1>"), std::string::npos);
  EXPECT_NE(readFile(documents() / "twin").find("<h1>third</h1>"), std::string::npos);
  ASSERT_TRUE(waitForTrails());
}

// A refresh says, once all its pages have come or failed, how many it could
// not fetch; their saved pages stay.
TEST_F(OfflineStoreTest, ARefreshTellsHowManyPagesItCouldNotFetch) {
  std::vector<std::shared_ptr<ORXCoreObject>> saved;
  for (const char* id : {"p", "q", "r"}) {
    routeFullPage(id);
    saved.push_back(object(id));
    ASSERT_TRUE(store().downloadObject(saved.back()));
    ASSERT_TRUE(waitUntilDone(*saved.back()));
  }
  ASSERT_TRUE(waitForTrails());
  std::vector<ZeRadedediRodovodoro::RefreshResult> results;
  auto refresh = [&](const std::vector<std::shared_ptr<ORXCoreObject>>& objects) {
    results.clear();
    store().refreshObjects(objects, [&](const auto& result) { results.push_back(result); });
    EXPECT_TRUE(waitFor([&] { return !results.empty() && store().activeDownloads().empty(); }));
    EXPECT_TRUE(waitForTrails());
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? ZeRadedediRodovodoro::RefreshResult{99, 99} : results.front();
  };
  auto same = [](const ZeRadedediRodovodoro::RefreshResult& a, const ZeRadedediRodovodoro::RefreshResult& b) {
    return a.pages == b.pages && a.failed == b.failed;
  };
  EXPECT_TRUE(same(refresh(saved), {3, 0}));
  routePage("q", HTTPTestResponse::withStatus(404));
  EXPECT_TRUE(same(refresh(saved), {3, 1}));
  // Nothing to fetch: told at once.
  EXPECT_TRUE(same(refresh({object(".."), nullptr}), {0, 0}));
  // An entry deleted while its page comes is no failure.
  store().refreshObjects({saved[0], saved[1]}, [&](const auto& result) { results.push_back(result); });
  results.clear();
  EXPECT_TRUE(store().deleteObject(saved[0]));
  ASSERT_TRUE(waitFor([&] { return !results.empty(); }));
  EXPECT_TRUE(same(results.front(), {2, 1}));
  ASSERT_TRUE(waitForTrails());
  // The services gone: every page fails, and every saved one stays.
  const std::string page = readFile(documents() / "r");
  server_.reset();
  EXPECT_TRUE(same(refresh({saved[1], saved[2]}), {2, 2}));
  EXPECT_EQ(readFile(documents() / "r"), page);
  EXPECT_EQ(saved[2]->downloaded(), ORXCoreObject::kDownloaded);
}

// A damaged store file is kept, untouched, under a name with the time (its
// journal with it), and a new store takes its place: saving works again, and
// the next start opens the new store as it is.
TEST_F(OfflineStoreTest, ADamagedStoreFileIsKeptAsideAndANewOneStarted) {
  const fs::path file = documents() / "YS_1_2.sqlite";
  // A real store with two saved objects, to damage.
  routeFullPage("a");
  for (const char* id : {"a", "b"}) {
    auto o = object(id);
    ASSERT_TRUE(store().downloadObject(o));
    ASSERT_TRUE(waitUntilDone(*o));
  }
  ASSERT_TRUE(waitForTrails());
  store_.reset();
  const std::string sound = readFile(file);
  ASSERT_GT(sound.size(), 4096u);
  const std::string page = readFile(documents() / "a");

  struct Case {
    const char* what;
    std::string bytes;
    std::map<std::string, std::string> beside;  // SQLite's files beside it, by suffix
  };
  std::string overwritten = sound;
  overwritten.replace(overwritten.size() - 4096, 4096, std::string(4096, 'Z'));
  const Case cases[] = {
      {"not a database", "this is not a database, but it may be all the user has\n", {}},
      {"cut short", sound.substr(0, sound.size() - 4096), {}},
      {"its last page overwritten", overwritten, {}},
      {"empty", "", {}},
      // (SQLite itself takes up or drops what lies beside a file it opens,
      // but would drop a log beside an empty file.)
      {"empty, with a write-ahead log", "", {{"-wal", "a log"}, {"-shm", "its index"}}},
  };
  auto clock = platform::VirtualClock::create(platform::Date(1782034860));  // 2026-06-21 09:41:00 UTC
  const std::string kept = file.string() + "-damaged-20260621T094100Z";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    for (const auto& [suffix, bytes] : c.beside) std::ofstream(file.string() + suffix, std::ios::binary) << bytes;
    platform::LogCapture log(false);
    store_ = ZeRadedediRodovodoro::create({.downloadCache = cache_, .clock = clock});
    ASSERT_TRUE(store().storeProblem());
    EXPECT_EQ(store().storeProblem()->error->code(), platform::kStoreFileCorruptError);
    EXPECT_EQ(store().storeProblem()->keptAsPath, kept);
    EXPECT_TRUE(log.contains("could not be opened"));
    EXPECT_TRUE(log.contains("is kept as " + kept));
    // Kept byte for byte, with its files beside it under the same name.
    EXPECT_TRUE(readFile(kept) == c.bytes);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      EXPECT_EQ(fs::exists(kept + suffix), c.beside.contains(suffix)) << suffix;
      if (c.beside.contains(suffix)) {
        EXPECT_EQ(readFile(kept + suffix), c.beside.at(suffix)) << suffix;
      }
    }
    for (const char* suffix : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << suffix;
    // The pages stay; the new store is empty and takes saves.
    EXPECT_EQ(readFile(documents() / "a"), page);
    EXPECT_TRUE(store().canSave());
    EXPECT_TRUE(store().allObjects().empty());
    auto again = object("a");
    ASSERT_TRUE(store().downloadObject(again));
    ASSERT_TRUE(waitUntilDone(*again));
    EXPECT_EQ(again->downloaded(), ORXCoreObject::kDownloaded);
    ASSERT_TRUE(waitForTrails());
    // The next start finds a sound store and says nothing.
    store_.reset();
    store_ = ZeRadedediRodovodoro::create({.downloadCache = cache_, .clock = clock});
    EXPECT_FALSE(store().storeProblem());
    EXPECT_EQ(store().allObjects().size(), 1u);
    store_.reset();
    // Put away for the next case, as a user keeping such files would.
    fs::rename(kept, documents() / (std::string("kept ") + c.what));
    for (const auto& [suffix, bytes] : c.beside) fs::remove(kept + suffix);
  }

  // Two damaged files in the same second get names of their own.
  for (const char* suffix : {"", "-2"}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "garbled";
    store_ = ZeRadedediRodovodoro::create({.downloadCache = cache_, .clock = clock});
    ASSERT_TRUE(store().storeProblem());
    EXPECT_EQ(store().storeProblem()->keptAsPath, kept + suffix);
    EXPECT_EQ(readFile(kept + suffix), "garbled");
    store_.reset();
  }
  // The kept files' names cannot be taken by an object's page.
  EXPECT_FALSE(ZeRadedediRodovodoro::isValidObjectId(fs::path(kept).filename().string()));
}

// A store that cannot be opened for another reason than damage (one of a
// model that cannot be migrated, a folder in its place) is left where it is:
// nothing is listed and saves are refused, until whatever blocks it is gone.
// What blocks it is told.
TEST_F(OfflineStoreTest, AStoreThatCannotBeOpenedButIsNotDamagedIsLeftAlone) {
  using Cause = ZeRadedediRodovodoro::StoreProblem::Cause;
  const fs::path file = documents() / "YS_1_2.sqlite";
  const struct {
    const char* what;
    std::function<void()> make;
    Cause cause;
  } cases[] = {
      {"a store of another model",
       [&] {
         auto other = platform::ManagedObjectModel::create(
             {{.name = "CoreObject",
               .attributes = {{.name = "objectId", .type = platform::AttributeType::Integer64, .optional = false}},
               .managedObjectClassName = "CoreObject"}});
         auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(other);
         ASSERT_TRUE(coordinator->addPersistentStore(file.string()));
       },
       Cause::OtherVersion},
      {"a folder", [&] { fs::create_directory(file); }, Cause::NotAFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    const std::string before = fs::is_regular_file(file) ? readFile(file) : "";
    const auto files = filesUnder(documents());
    platform::LogCapture log(false);
    store_.reset();
    ASSERT_TRUE(store().storeProblem());
    EXPECT_NE(store().storeProblem()->error->code(), platform::kStoreFileCorruptError);
    EXPECT_EQ(store().storeProblem()->cause, c.cause);
    EXPECT_EQ(store().storeProblem()->keptAsPath, "");
    EXPECT_FALSE(store().canSave());
    auto o = object("a");
    EXPECT_FALSE(store().downloadObject(o));
    EXPECT_EQ(o->downloaded(), ORXCoreObject::kNotDownloaded);
    EXPECT_TRUE(store().allObjects().empty());
    EXPECT_FALSE(store().containsObjectWithId("a"));
    EXPECT_FALSE(store().trailForObjectId("a"));
    EXPECT_TRUE(store().deleteObjectWithId("a"));
    EXPECT_EQ(fs::is_regular_file(file) ? readFile(file) : "", before);
    EXPECT_EQ(filesUnder(documents()), files);
  }
  EXPECT_EQ(server_->requestCount(), 0u);
}

// A writer process killed at any moment of its saves leaves a store that
// opens, with every object it finished whole and no half-written row.
TEST_F(OfflineStoreTest, KillingTheProcessDuringSavesLeavesWholeRows) {
  const std::string home = sandbox_.home().string();
  for (int round = 0; round < 3; ++round) {
    testsupport::PipedProcess writer({YS_GUIDE_STORE_WRITER, home});
    ASSERT_TRUE(writer.started());
    // Each line is one finished save: "<id> <generation>".
    std::map<std::string, int> finished;
    // Killed after its 5th, 12th and 19th save: while rows are still
    // inserted, then once they are only updated.
    std::optional<std::string> line;
    for (int lines = 0; lines < 5 + round * 7 && (line = writer.readLine()); ++lines) {
      const auto space = line->find(' ');
      finished[line->substr(0, space)] = std::stoi(line->substr(space + 1));
    }
    writer.kill();
    ASSERT_FALSE(finished.empty());

    auto [check, code] =
        testsupport::runCommand("sqlite3 '" + home + "/Documents/YS_1_2.sqlite' 'PRAGMA integrity_check;'");
    EXPECT_EQ(check, "ok\n");
    store_.reset();
    std::map<std::string, int> stored;
    for (const auto& o : store().allObjects()) {
      // Title and subtitle are written in one save.
      ASSERT_EQ(o->title(), o->subtitle());
      ASSERT_TRUE(stored.emplace(o->objectId().value_or(""), std::stoi(o->title().value_or("0"))).second)
          << "two rows of " << *o->objectId();
    }
    for (const auto& [id, generation] : finished) {
      ASSERT_TRUE(stored.count(id)) << id;
      EXPECT_GE(stored[id], generation) << id;
    }
    store_.reset();
  }
}
