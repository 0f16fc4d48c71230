// Saving an object for offline use: its page with 100 images from the
// loopback HTTPS server, through the offline store (the page request, its
// resources fetched and embedded, the page file moved into Documents, the
// row saved and the trail stored). Its peer fetches the same 101 resources
// with plain URL connections, 4 at a time, in the same run. The download
// cache is emptied before each save, so every resource comes from the server.
// The page request alone on the same page shows the store's own share, and
// the page request counting progress in requests what the HEAD request ahead
// of each resource costs.
// The archiver's page writer on the same page with its 100 data URIs is
// paired with libxml2's serialiser writing the same document with the data
// URIs put in it (the page parsed before either; no files).
#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guide/Constants.h"
#include "guide/ZeRadedediRodovodoro.h"
#include "http/NRDownloadCache.h"
#include "http/NRWebPageRequest/NRPageWriter.h"
#include "http/NRWebPageRequest/NRWebPageRequest.h"
#include "platform/files/Sandbox.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLConnection.h"
#include "platform/runtime/RunLoop.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/TempDir.h"

namespace {

constexpr int kImages = 100;
constexpr size_t kImageSize = 8192;

using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

// The server, the page and its images, made once; the server stops and the
// home is removed at exit.
class PageSite {
 public:
  static PageSite& shared() {
    static PageSite site;
    return site;
  }
  PageSite(const PageSite&) = delete;
  PageSite& operator=(const PageSite&) = delete;

  std::vector<std::string> paths;  // the page first, then the images
  std::string page;                // its text
  std::vector<std::string> images;
  size_t totalBytes = 0;
  HTTPTestServer server{[] {
    auto options = HTTPTestServer::Options::withTLS();
    options.recordRequests = false;
    return options;
  }()};
  testsupport::TempDir home{"ysportal-bench-guide-offline"};

 private:
  PageSite() {
    std::string page = "<html><head><title>Gjendebu</title></head><body>";
    uint32_t seed = 11;
    for (int i = 0; i < kImages; ++i) {
      const std::string path = "/img/" + std::to_string(i) + ".png";
      page += "<img src=\"" + path + "\">";
      std::string image(kImageSize, '\0');
      for (char& c : image) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
      }
      totalBytes += image.size();
      images.push_back(image);
      server.route(path, HTTPTestResponse::text(std::move(image), "image/png"));
      paths.push_back(path);
    }
    page += "</body></html>";
    this->page = page;
    totalBytes += page.size();
    server.route("/tur/bench/app/", HTTPTestResponse::text(page, "text/html"));
    server.route(
        "/api/turapi/hentspor",
        HTTPTestResponse::text(R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[8.7,61.5]]}})",
                               "application/json"));
    paths.insert(paths.begin(), "/tur/bench/app/");
  }
};

// Points the guide host, the trusted roots and the home at the site while a
// benchmark runs, and puts back what was there (the map client's benchmarks
// point host and roots at their own server).
class SiteInUse {
 public:
  SiteInUse()
      : hosts_(Constants::hosts()),
        caFile_(platform::HTTPReadStream::defaultCAFile()),
        home_(platform::Sandbox::home()) {
    PageSite& site = PageSite::shared();
    platform::HTTPReadStream::setDefaultCAFile(HTTPTestServer::caFile());
    Constants::Hosts hosts = hosts_;
    hosts.guide = "127.0.0.1:" + std::to_string(site.server.port());
    Constants::setHosts(hosts);
    platform::Sandbox::setHome(site.home.path().string());
  }
  ~SiteInUse() {
    Constants::setHosts(hosts_);
    platform::HTTPReadStream::setDefaultCAFile(caFile_);
    platform::Sandbox::setHome(home_);
  }
  SiteInUse(const SiteInUse&) = delete;
  SiteInUse& operator=(const SiteInUse&) = delete;

 private:
  Constants::Hosts hosts_;
  std::string caFile_;
  std::string home_;
};

// Nanoseconds on a CPU of the process's threads whose name begins with
// `prefix`, or of the main thread for an empty prefix (Linux: each thread's
// schedstat).
uint64_t threadCPUNanoseconds(std::string_view prefix) {
  auto onCPU = [](const std::filesystem::path& task) {
    std::ifstream stat(task / "schedstat");
    uint64_t nanoseconds = 0;
    stat >> nanoseconds;
    return nanoseconds;
  };
  if (prefix.empty()) return onCPU(std::filesystem::path("/proc/self/task") / std::to_string(::getpid()));
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) == 0) total += onCPU(task.path());
  }
  return total;
}

// Nanoseconds on a CPU of all the process's threads (the server's included).
uint64_t processCPUNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// What a round of fetches cost beside its time, per iteration: the
// connections the server accepted (whether fetches reuse their connections
// and TLS sessions or open new ones) and the CPU time of the thread that
// drives the transfers (the request core's network thread; URL connections
// made on the main thread run there).
class FetchCosts {
 public:
  explicit FetchCosts(std::string_view thread)
      : thread_(thread),
        connections_(PageSite::shared().server.connectionCount()),
        cpu_(threadCPUNanoseconds(thread)),
        processCPU_(processCPUNanoseconds()) {}
  void report(benchmark::State& state) const {
    const double iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["connections"] =
        static_cast<double>(PageSite::shared().server.connectionCount() - connections_) / iterations;
    state.counters["network_thread_ms"] = static_cast<double>(threadCPUNanoseconds(thread_) - cpu_) / 1e6 / iterations;
    state.counters["process_cpu_ms"] =
        static_cast<double>(processCPUNanoseconds() - processCPU_ - setUpCPU_) / 1e6 / iterations;
  }
  // Empties the download cache with the clock stopped, and leaves its CPU
  // time out of the process's.
  void emptyCache(benchmark::State& state, NRDownloadCache& cache) {
    state.PauseTiming();
    const uint64_t before = processCPUNanoseconds();
    cache.clearCachedResponsesForStoragePolicy(kNRCacheStorageSession);
    cache.clearCachedResponsesForStoragePolicy(kNRCacheStoragePermanent);
    setUpCPU_ += processCPUNanoseconds() - before;
    state.ResumeTiming();
  }

 private:
  std::string thread_;
  size_t connections_;
  uint64_t cpu_;
  uint64_t processCPU_;
  uint64_t setUpCPU_ = 0;
};

void BM_OfflineStoreSavePage(benchmark::State& state) {
  SiteInUse use;
  PageSite& site = PageSite::shared();
  auto cache = std::make_shared<NRDownloadCache>();
  cache->setStoragePath(platform::Sandbox::cachesDirectory() + "/bench-pages");
  auto store = ZeRadedediRodovodoro::create({.downloadCache = cache});
  auto object = std::make_shared<ORXCoreObject>();
  object->setObjectId("bench");
  object->setTitle("Gjendebu");
  object->setUrl("tur/bench");
  platform::RunLoop& loop = platform::RunLoop::main();
  FetchCosts costs("NRHTTPRequest");
  for (auto _ : state) {
    costs.emptyCache(state, *cache);
    if (!store->downloadObject(object)) return state.SkipWithError("the object was not saved");
    while (object->downloaded() == ORXCoreObject::kDownloadRunning || store->trailDataHandler()->active()) {
      loop.runMode(platform::kDefaultRunLoopMode, platform::Clock::kForever);
    }
    if (object->downloaded() != ORXCoreObject::kDownloaded) return state.SkipWithError("the page was not saved");
  }
  costs.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * site.totalBytes));
}
BENCHMARK(BM_OfflineStoreSavePage)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The page request alone, as the store makes it (same cache, data URIs, a
// destination file): what the store adds is the rest. The delegate hears of
// every resource as well: only the page's own end counts.
class PageDone final : public NRHTTPRequestDelegate {
 public:
  void requestFinished(NRHTTPRequest& request) override { done = done || &request == page; }
  void requestFailed(NRHTTPRequest& request) override {
    if (&request == page) done = failed = true;
  }
  const NRHTTPRequest* page = nullptr;
  bool done = false;
  bool failed = false;
};

// `accurateProgress` off: progress is counted in requests, so the resource
// queue sends no HEAD request ahead of each image (what the page request
// alone pays for the byte counts).
void savePageAlone(benchmark::State& state, bool accurateProgress) {
  SiteInUse use;
  PageSite& site = PageSite::shared();
  auto cache = std::make_shared<NRDownloadCache>();
  cache->setStoragePath(platform::Sandbox::cachesDirectory() + "/bench-pages-alone");
  const std::string destination = platform::Sandbox::temporaryDirectory() + "/bench-page";
  platform::RunLoop& loop = platform::RunLoop::main();
  FetchCosts costs("NRHTTPRequest");
  for (auto _ : state) {
    costs.emptyCache(state, *cache);
    auto request = NRWebPageRequest::requestWithURL(Constants::coreSiteUrl("tur/bench"));
    request->setUrlReplacementMode(NRWebPageRequest::kNRReplaceWithDataURIs);
    request->setDownloadCache(cache);
    request->setShouldIgnoreExternalResourceErrors(false);
    request->setDownloadDestinationPath(destination);
    request->setShowAccurateProgress(accurateProgress);
    auto done = std::make_shared<PageDone>();
    done->page = request.get();
    request->setDelegate(done);
    request->startAsynchronous();
    while (!done->done) loop.runMode(platform::kDefaultRunLoopMode, platform::Clock::kForever);
    if (done->failed) return state.SkipWithError("the page failed");
  }
  costs.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * site.totalBytes));
}

void BM_WebPageRequestAlone(benchmark::State& state) { savePageAlone(state, true); }
BENCHMARK(BM_WebPageRequestAlone)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

void BM_WebPageRequestAloneCountingRequests(benchmark::State& state) { savePageAlone(state, false); }
BENCHMARK(BM_WebPageRequestAloneCountingRequests)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// What the connections of one round share.
struct Round {
  std::vector<std::string> queue;  // the paths still to fetch, last first
  std::string base;
  size_t bytes = 0;
  int running = 0;
  bool failed = false;
};

// Counts the bytes of one resource and starts the next one when it ends.
class Fetcher final : public platform::URLConnectionDelegate, public std::enable_shared_from_this<Fetcher> {
 public:
  explicit Fetcher(std::shared_ptr<Round> round) : round_(std::move(round)) {}

  void startNext() {
    if (round_->queue.empty()) return;
    const std::string path = std::move(round_->queue.back());
    round_->queue.pop_back();
    ++round_->running;
    connection_ = platform::URLConnection::create(platform::URLRequest(*platform::URL::parse(round_->base + path)),
                                                  shared_from_this());
  }
  void connectionDidReceiveData(platform::URLConnection&, const platform::Data& data) override {
    round_->bytes += data.size();
  }
  void connectionDidFinishLoading(platform::URLConnection&) override { done(); }
  void connectionDidFailWithError(platform::URLConnection&, const platform::ErrorPtr&) override {
    round_->failed = true;
    done();
  }

 private:
  void done() {
    --round_->running;
    startNext();
  }

  std::shared_ptr<Round> round_;
  platform::URLConnectionPtr connection_;
};

void BM_URLConnectionsFourAtATime(benchmark::State& state) {
  SiteInUse use;
  PageSite& site = PageSite::shared();
  platform::RunLoop& loop = platform::RunLoop::main();
  const FetchCosts costs("");
  for (auto _ : state) {
    auto round = std::make_shared<Round>();
    round->queue.assign(site.paths.rbegin(), site.paths.rend());
    round->base = site.server.baseURL();
    std::vector<std::shared_ptr<Fetcher>> fetchers;
    for (int i = 0; i < 4; ++i) {
      fetchers.push_back(std::make_shared<Fetcher>(round));
      fetchers.back()->startNext();
    }
    while (round->running > 0) loop.runMode(platform::kDefaultRunLoopMode, platform::Clock::kForever);
    if (round->failed || round->bytes != site.totalBytes) return state.SkipWithError("a resource failed");
  }
  costs.report(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * site.totalBytes));
}
BENCHMARK(BM_URLConnectionsFourAtATime)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

// The site's page parsed, with its images' sources to be replaced by data URIs.
struct ParsedPage {
  htmlDocPtr doc = nullptr;
  std::vector<xmlNodePtr> sources;
  std::vector<nr_internal::NRPageValue> values;

  ParsedPage() {
    PageSite& site = PageSite::shared();
    doc = htmlReadMemory(site.page.data(), static_cast<int>(site.page.size()), "", nullptr,
                         HTML_PARSE_NONET | HTML_PARSE_NOWARNING | HTML_PARSE_NOERROR);
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>("//img/@src"), context);
    for (int i = 0; result && result->nodesetval && i < result->nodesetval->nodeNr; ++i) {
      sources.push_back(result->nodesetval->nodeTab[i]);
      values.push_back({{"data:image/png;base64,", platform::Data::fromString(site.images[static_cast<size_t>(i)])}});
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
  }
  ~ParsedPage() { xmlFreeDoc(doc); }
  ParsedPage(const ParsedPage&) = delete;
  ParsedPage& operator=(const ParsedPage&) = delete;
};

void BM_PageWriterDataURIs(benchmark::State& state) {
  std::string out;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ParsedPage page;
    state.ResumeTiming();
    out.clear();
    nr_internal::NRPageValues values;
    for (size_t i = 0; i < page.sources.size(); ++i) values[page.sources[i]] = page.values[i];
    auto result = nr_internal::writeHTMLPage(page.doc, values, [&](std::string_view run) {
      out.append(run);
      return true;
    });
    if (result != nr_internal::NRPageWriteResult::Written) return state.SkipWithError("the page was not written");
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PageWriterDataURIs)->Unit(benchmark::kMillisecond);

void BM_LibrarySerialiserDataURIs(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ParsedPage page;
    state.ResumeTiming();
    for (size_t i = 0; i < page.sources.size(); ++i)
      xmlNodeSetContent(page.sources[i],
                        reinterpret_cast<const xmlChar*>(nr_internal::expandedPageValue(page.values[i]).c_str()));
    xmlBufferPtr buffer = xmlBufferCreate();
    xmlSaveCtxtPtr context = xmlSaveToBuffer(buffer, nullptr, XML_SAVE_NO_DECL);
    xmlSaveDoc(context, page.doc);
    xmlSaveClose(context);
    bytes += static_cast<size_t>(xmlBufferLength(buffer));
    xmlBufferFree(buffer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LibrarySerialiserDataURIs)->Unit(benchmark::kMillisecond);

}  // namespace
