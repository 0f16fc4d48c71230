// What the screens and the shell call of the guide's data services, usage
// analytics and the crash client, each operation driven as they call it.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics/ANL.h"
#include "analytics/ANLDictionaryBuilder.h"
#include "analytics/ANLFields.h"
#include "analytics/ANLLogger.h"
#include "crashclient/Vigil.h"
#include "crashclient/VigilImpl.h"
#include "guide/Constants.h"
#include "guide/ORXCoreObject.h"
#include "guide/ORXMapDatahandler.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "localservices/LocalServices.h"
#include "platform/core/Log.h"
#include "platform/files/Sandbox.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"

using namespace platform;

namespace {

// --- Guide data services ---------------------------------------------------------

class MapAnswers : public ORXMapDatahandlerDelegate {
 public:
  // Success, errors and cancels alike raise calls, so a test can wait for any answer and then look
  // at errors and cancels to see which kind came.
  void mapHandlerReceivedData(ORXMapDatahandler&, const std::vector<std::shared_ptr<ORXCoreObject>>& o) override {
    objects = o;
    ++calls;
  }
  void mapHandlerConnectionError(ORXMapDatahandler&, const ErrorPtr&) override { ++calls, ++errors; }
  void mapHandlerParserError(ORXMapDatahandler&, const std::string&) override { ++calls, ++errors; }
  void mapHandlerCanceled(ORXMapDatahandler&) override { ++calls, ++cancels; }
  std::vector<std::shared_ptr<ORXCoreObject>> objects;
  int calls = 0, errors = 0, cancels = 0;
};

// Runs the guide services against local servers in a temporary home. The later parts build on the
// earlier ones: the hosts have to be set before a URL is made or an object fetched, and the object
// fetched by the client is the one the offline store then saves and deletes.
TEST(GuideServicesContract, EndpointsPaletteClientAndOfflineStoreAsTheScreensCallThem) {
  testsupport::ScopedSandbox home;
  localservices::LocalServices services;
  const auto hosts = services.start();
  const Constants::Hosts saved = Constants::hosts();
  Constants::setHosts(hosts.guide);
  HTTPReadStream::setDefaultCAFile(hosts.caFile);

  // The endpoint table and the URL builders.
  struct Url {
    const char* what;
    // A function rather than a ready string, so that a row can change the environment, read a
    // value and change it back while the table is walked.
    std::function<std::string()> make;
    std::string expected;
  };
  const std::string guide = hosts.guide.guide;
  // The two tile rows expect unfilled templates, with %d and %@ still in them. The secure row
  // shows that a doubled slash in the path becomes a single one.
  const std::vector<Url> urls = {
      {"tile cache path", [] { return Constants::apiEndpoint(Constants::kTileCache); },
       "gatekeeper/gk/gk.open_gmaps?layers=topo2&zoom=%d&x=%d&y=%d&format=image/png"},
      {"trail tile path", [] { return Constants::apiEndpoint(Constants::kTrailTile); },
       "tilestache/vmk_%@/%d/%d/%d.png"},
      {"guide host", [] { return Constants::apiHost(Constants::kCoreSite); }, guide},
      {"test host",
       [] {
         // The switch stays on for this one call, since the rows below expect the normal guide
         // host again.
         Constants::setTestEnvironmentEnabled(true);
         std::string host = Constants::apiHost(Constants::kCoreSite);
         Constants::setTestEnvironmentEnabled(false);
         return host;
       },
       hosts.guide.guideTest},
      {"secure", [] { return Constants::prependProtocolToUrl("fjell.example//tur", true)->absoluteString(); },
       "https://fjell.example/tur"},
      {"plain", [] { return Constants::prependProtocolToUrl("fjell.example/tur", false)->absoluteString(); },
       "http://fjell.example/tur"},
      {"object page", [] { return Constants::coreSiteUrl("tur/besseggen")->absoluteString(); },
       "https://" + guide + "/tur/besseggen/app/"},
      {"share link", [] { return Constants::coreShareUrl("tur/besseggen")->absoluteString(); },
       "https://" + guide + "/tur/besseggen"},
      {"comments", [] { return Constants::coreCommentsUrl("tur/besseggen")->absoluteString(); },
       "https://" + guide + "/tur/besseggen/kommentar/app/"},
  };
  for (const Url& u : urls) {
    const std::string made = u.make();
    // A percent sign marks a template row. Its expected text is the path alone, so just the end of
    // the made URL is compared; the other rows have to match in full.
    if (u.expected.find('%') != std::string::npos) {
      EXPECT_TRUE(made.ends_with("/" + u.expected)) << u.what << ": " << made;
    } else {
      EXPECT_EQ(made, u.expected) << u.what;
    }
  }

  // The palette in 8-bit components.
  struct Paint {
    const char* name;
    Color color;
    float r, g, b;
  };
  const Paint palette[] = {
      {"ANORAKK", Constants::COLOR_ANORAKK(), 255, 88, 83},
      {"TEXT", Constants::COLOR_TEXT(), 6, 6, 6},
      {"LIGHT_RED", Constants::COLOR_LIGHT_RED(), 248, 215, 220},
      {"RED", Constants::COLOR_RED(), 181, 14, 33},
      {"BLUE", Constants::COLOR_BLUE(), 0, 65, 116},
      {"GREEN", Constants::COLOR_GREEN(), 0, 138, 68},
      {"BLACK", Constants::COLOR_BLACK(), 0, 0, 0},
      {"CABIN_RED", Constants::COLOR_CABIN_RED(), 219, 41, 32.5},
      {"CABIN_BLUE", Constants::COLOR_CABIN_BLUE(), 0, 103, 187},
      {"SUMMER", Constants::COLOR_SUMMER(), 181, 14, 33},
      {"WINTER", Constants::COLOR_WINTER(), 0, 65, 116},
      {"EASY", Constants::COLOR_EASY(), 0, 138, 68},
      {"EXPERT", Constants::COLOR_EXPERT(), 0, 0, 0},
  };
  for (const Paint& p : palette) {
    // Colour components run from 0 to 1, so they are scaled back by 255. The narrow tolerance
    // keeps fractions apart: the blue of CABIN_RED is 32.5, and a value rounded to 33 would miss
    // by 0.5.
    EXPECT_NEAR(p.color.red * 255, p.r, 0.01) << p.name;
    EXPECT_NEAR(p.color.green * 255, p.g, 0.01) << p.name;
    EXPECT_NEAR(p.color.blue * 255, p.b, 0.01) << p.name;
    EXPECT_EQ(p.color.alpha, 1) << p.name;
  }

  // A client: one object by id; a cancel with nothing running tells nobody.
  const localservices::GuideObject& known = services.fixtures().objects().front();
  auto answers = std::make_shared<MapAnswers>();
  ORXMapDatahandler handler;
  handler.setDelegate(answers);
  handler.cancel();
  EXPECT_EQ(answers->calls, 0);
  handler.fetchObjectForId(known.id);
  // Waits for any kind of answer, so a failed fetch that is reported ends the wait too and is told
  // apart by the checks below.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return answers->calls > 0; }, waiting::kTimeout));
  ASSERT_EQ(answers->objects.size(), 1U);
  EXPECT_EQ(answers->objects[0]->objectId(), known.id);
  EXPECT_EQ(answers->errors + answers->cancels, 0);

  // The offline store: save, look up, list, delete.
  auto store = ZeRadedediRodovodoro::create();
  ASSERT_NE(store, nullptr);
  auto object = answers->objects[0];
  EXPECT_FALSE(store->containsObjectWithId(known.id));
  // The call returns while the download is still running, yet the store already reports the object
  // as contained.
  ASSERT_TRUE(store->downloadObject(object));
  EXPECT_EQ(object->downloaded(), ORXCoreObject::kDownloadRunning);
  EXPECT_TRUE(store->containsObjectWithId(known.id));
  ASSERT_TRUE(RunLoop::main().runUntil(
      [&] {
        // The object's own state is not enough: trail work may still be queued or active. All
        // three have to settle before the store is read and the object deleted.
        return object->downloaded() != ORXCoreObject::kDownloadRunning && store->pendingTrails().empty() &&
               !store->trailDataHandler()->active();
      },
      waiting::kTimeout));
  EXPECT_EQ(object->downloaded(), ORXCoreObject::kDownloaded);
  auto stored = store->allObjects();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0]->objectId(), known.id);
  EXPECT_EQ(stored[0]->downloaded(), ORXCoreObject::kDownloaded);
  EXPECT_EQ(store->localUrlForId(known.id), Sandbox::home() + "/Documents/" + known.id);
  // Deleting an id the store doesn't know still returns true and leaves the saved object alone.
  EXPECT_TRUE(store->deleteObjectWithId("no-such-object"));
  EXPECT_TRUE(store->containsObjectWithId(known.id));
  EXPECT_TRUE(store->deleteObject(object));
  // Deleting also resets the state of the object in memory, not just the store's entry.
  EXPECT_EQ(object->downloaded(), ORXCoreObject::kNotDownloaded);
  EXPECT_FALSE(store->containsObjectWithId(known.id));
  EXPECT_TRUE(store->allObjects().empty());
  Constants::setHosts(saved);
}

// --- Usage analytics -----------------------------------------------------------------

class CountingLogger : public ANLLogger {
 public:
  void verbose(std::string_view) override {}
  void info(std::string_view m) override { lines.emplace_back(m); }
  void warning(std::string_view m) override { lines.emplace_back(m); }
  void error(std::string_view m) override { lines.emplace_back(m); }
  uint64_t logLevel() const override { return 4; }
  void setLogLevel(uint64_t) override {}
  bool saw(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// Walks one shared analytics instance through a chain of steps that has to keep its order. The
// first step makes the tracker the later ones compare with, the second tracker stays registered
// until after the last step, and the logger in place before the test is put back at the end.
TEST(AnalyticsContract, TrackersHitsAndDispatchAsTheShellUsesThem) {
  testsupport::ScopedSandbox home;
  testsupport::RefusingPort nowhere;
  const auto& anl = ANL::sharedInstance();
  // Compares the addresses of the returned references, so equal copies of the shared pointer would
  // not pass.
  EXPECT_EQ(&anl, &ANL::sharedInstance());
  auto logger = std::make_shared<CountingLogger>();
  auto previous = ANL::sharedLogger();
  anl->setLogger(logger);
  anl->setLogger(logger);  // the same again: nothing
  EXPECT_EQ(ANL::sharedLogger(), logger);
  const std::string base = "http://127.0.0.1:" + std::to_string(nowhere.port());
  anl->dispatcher()->setCollectionBaseURLs(base, base);

  struct Step {
    const char* what;
    std::function<bool()> check;
  };
  std::shared_ptr<ANLTracker> first;
  const std::vector<Step> steps = {
      {"the first tracker becomes the default",
       [&] {
         // The instance is shared by the process, so a tracker or default left from earlier use is
         // removed before the first one is made.
         anl->removeTrackerByName("UA-5820417-3");
         anl->setDefaultTracker(nullptr);
         first = anl->trackerWithTrackingId("UA-5820417-3");
         return first && anl->defaultTracker() == first && first->name() == "UA-5820417-3";
       }},
      {"the same id gives the same tracker", [&] { return anl->trackerWithTrackingId("UA-5820417-3") == first; }},
      {"a second tracker is not the default",
       [&] { return anl->trackerWithTrackingId("UA-0000001-1") != first && anl->defaultTracker() == first; }},
      {"an empty name gives none, with an error",
       [&] {
         // A name of nothing but spaces counts as empty.
         return anl->trackerWithTrackingId("  ") == nullptr &&
                logger->saw("Nil or empty name supplied. Cannot create tracker.");
       }},
      {"the screen view carries the screen name",
       [&] {
         first->set(kANLScreenName, Value("FrontPage Screen"));
         Dictionary hit = ANLDictionaryBuilder::createAppView().build();
         return hit.contains("&t") && hit["&t"] == Value("screenview");
       }},
      {"a hit without a type is refused",
       [&] {
         // Cleared so that the message found below comes from this send and not from an earlier
         // step.
         logger->lines.clear();
         first->send(Dictionary{{"&cd", Value("Kart")}});
         return logger->saw("Bad or missing hit type.");
       }},
      {"the builder's own fields",
       [&] {
         auto builder = ANLDictionaryBuilder::createAppView();
         // The constant kANLScreenName reads back as "&cd". setAll() adds to the fields already
         // set instead of replacing them, and a field never set comes back empty.
         builder.set(Value("Kart"), kANLScreenName);
         builder.setAll(Dictionary{{"&cd1", Value("vinter")}});
         return builder.get("&cd") == "Kart" && builder.get("&cd1") == "vinter" && !builder.get("&cm1");
       }},
      {"a dispatch interval of 0 stops the automatic dispatch",
       [&] {
         anl->setDispatchInterval(0);
         return anl->dispatchInterval() <= 0;
       }},
      {"a dispatch answers its handler exactly once",
       [&] {
         int answers = 0;
         anl->dispatchWithCompletionHandler([&](auto) { ++answers; });
         const bool once = RunLoop::main().runUntil([&] { return answers == 1; }, waiting::kTimeout);
         // Turns the loop for another 50 milliseconds with a condition that never holds, to give a
         // second, unwanted answer time to show up in the count.
         RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
         return once && answers == 1;
       }},
      {"removing the default tracker leaves none",
       [&] {
         anl->removeTrackerByName("UA-5820417-3");
         // The second tracker still exists at this point and isn't promoted to default.
         return anl->defaultTracker() == nullptr;
       }},
  };
  for (const Step& s : steps) EXPECT_TRUE(s.check()) << s.what;
  anl->removeTrackerByName("UA-0000001-1");
  anl->setLogger(previous);
}

// --- Crash reporting ---------------------------------------------------------------------

TEST(CrashClientContract, StartsOncePerProcessWithTheApplicationsID) {
  testsupport::ScopedSandbox home;
  testsupport::RefusingPort nowhere;
  auto bundle = Bundle::mainBundle();
  const std::string base = "https://127.0.0.1:" + std::to_string(nowhere.port());
  // Set before the first enable call, so that the local URLs are in place when the client starts.
  for (const char* key : {"VigilURL", "VigilApmURL", "VigilAppLoadURL", "VigilTxnURL"})
    bundle->setObjectForInfoDictionaryKey(Value(base), key);
  struct Call {
    std::optional<std::string> appID;
    bool ready;
    size_t started;  // "Vigil successfully initialized." lines so far
  };
  // The rows run in one process and the count carries over. Without an ID nothing starts; the
  // first ID gives one success line, and the same ID again leaves the count at 1 rather than 2.
  const Call calls[] = {
      {std::nullopt, false, 0},
      {"6e96f88da8a3b9f5b3c14674", true, 1},
      {"6e96f88da8a3b9f5b3c14674", true, 1},
  };
  LogCapture log(false);
  for (const Call& c : calls) {
    Vigil::enableWithAppID(c.appID, std::weak_ptr<VigilDelegate>(), {}, true);
    EXPECT_EQ(VigilImpl::sharedInstance()->isReady(), c.ready) << c.appID.value_or("nil");
    EXPECT_EQ(log.count("Vigil successfully initialized."), c.started) << c.appID.value_or("nil");
  }
  EXPECT_TRUE(log.contains("App ID required"));
  // Empty values take the place of the test's URLs in the main bundle, which the whole process
  // shares.
  for (const char* key : {"VigilURL", "VigilApmURL", "VigilAppLoadURL", "VigilTxnURL"})
    bundle->setObjectForInfoDictionaryKey(Value(), key);
}

}  // namespace
