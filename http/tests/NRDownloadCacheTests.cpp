// The download cache and a request's use of it, against the loopback test
// server: keys and file names, what is stored, the policies against stored,
// fresh, stale and revalidated entries, the fallback after a failure, the
// destination file on a cache hit, the folders and their exceptions, and
// entries that are damaged on disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "http/NRDataCompressor.h"
#include "http/NRDownloadCache.h"
#include "http/NRHTTPRequest.h"
#include "http/internal/NRCacheFiles.h"
#include "http/tests/NRTestSupport.h"
#include "platform/core/Error.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/DateFormatter.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::readFile;
using nrtest::RecordingDelegate;
using nrtest::writeFile;
using platform::Data;
using platform::URL;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace fs = std::filesystem;

namespace {

// Drives the download cache both directly and through requests to a loopback server. A typical
// test sets a route, fetches once to fill the store, then changes the route, the files on disk or
// the clock, and fetches again. The outcome is read from the server's request count, from
// didUseCachedResponse and from the body, which together tell a stored answer from a loaded one.
// The fixture's tests share its server, root folder and cache, while the key, name and date tests
// need none of them. Freshness depends on a clock the tests move by hand, so nothing waits for an
// entry to age.
class NRDownloadCacheTest : public nrtest::RequestTest {
 protected:
  // The base set-up comes first. Setting the storage path makes both store folders, which must
  // exist before a test lists them or puts a file there without a fetch.
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    root = tmpFile("cache");
    cache = std::make_shared<NRDownloadCache>();
    cache->setStoragePath(root);
  }

  // Runs a GET of the path through the cache and answers the finished request.
  NRHTTPRequestPtr fetch(const std::string& path, int policy = 0, int storage = kNRCacheStorageSession,
                         const std::string& destination = {}) {
    auto request = NRHTTPRequest::requestWithURL(server.url(path), cache, policy);
    request->setCacheStoragePolicy(storage);
    if (!destination.empty()) request->setDownloadDestinationPath(destination);
    auto delegate = std::make_shared<RecordingDelegate>();
    // The request has ended when run returns, so callers may look at its error, its body and the
    // store straight away.
    run(request, delegate);
    return request;
  }

  // 0 picks the session store and other values the permanent one, so the tests write store(0) and
  // store(1).
  std::string store(int storage) const { return root + (storage == 0 ? "/SessionStore" : "/PermanentStore"); }

  // Sorted because a directory is listed in no particular order, and callers compare the whole
  // list. A folder that does not exist makes the iterator throw.
  std::vector<std::string> filesIn(const std::string& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // gtest builds a new fixture object for each test, so routes and request counts do not carry
  // over from one test to the next.
  HTTPTestServer server;
  std::string root;
  std::shared_ptr<NRDownloadCache> cache;
};

// A request whose response headers a test sets by hand.
struct HeadersRequest : NRHTTPRequest {
  // The request is never started. The URL only satisfies the constructor; the date test looks at
  // the headers alone.
  explicit HeadersRequest(const platform::Dictionary& headers) : NRHTTPRequest(URL::parse("http://example.org/a")) {
    setResponseHeaders(headers);
  }
};

// The key is the MD5 of the URL's text in uppercase hexadecimal, 32 digits for 16 bytes. URLs that
// differ only by one trailing slash get the same key and therefore share an entry.
TEST(NRDownloadCacheKeys, KeysAndFileExtensions) {
  // Digests from an independent MD5 (Python's hashlib) of the texts named.
  struct KeyCase {
    const char* url;
    const char* key;
  } keys[] = {
      {"http://example.org/a", "6209DF8E22630794E94481E14DF5D213"},
      {"http://example.org/a/", "6209DF8E22630794E94481E14DF5D213"},  // one trailing "/" dropped
      {"http://example.org//", "D0D92CDC9B30C1300FBC3C7EBD304BE0"},   // ... and only one: "http://example.org/"
      {"http://example.org/", "DAB521DE65F9250B4CCA7383FEEF67DC"},    // "http://example.org"
  };
  for (const auto& c : keys) EXPECT_EQ(NRDownloadCache::keyForURL(*URL::parse(c.url)), c.key) << c.url;
  // An empty URL has no key, so callers must be ready for nullopt.
  EXPECT_EQ(NRDownloadCache::keyForURL(URL()), std::nullopt);

  // The extension comes from the last part of the path, without query or fragment, and keeps its
  // case: "logo.PNG" gives "PNG". Script endings such as php, aspx and cgi, in either case, become
  // "html", as does a path without an extension. In "/v1.2/list" the dot belongs to a folder and
  // does not count.
  struct ExtensionCase {
    const char* url;
    const char* extension;
  } extensions[] = {
      {"http://example.org/logo.PNG", "PNG"},   {"http://example.org/index.php", "html"},
      {"http://example.org/a.PHP?x=1", "html"}, {"http://example.org/report.aspx", "html"},
      {"http://example.org/run.cgi", "html"},   {"http://example.org/trail", "html"},
      {"http://example.org/huts/", "html"},     {"http://example.org/", "html"},
      {"http://example.org/v1.2/list", "html"}, {"http://example.org/map.tar.gz", "gz"},
      {"http://example.org/a%2Fb.css", "css"},  {"http://example.org/style.css#top", "css"},
  };
  for (const auto& c : extensions)
    EXPECT_EQ(NRDownloadCache::fileExtensionForURL(*URL::parse(c.url)), c.extension) << c.url;
}

// Files are written under a temporary name beside their place, then renamed:
// no two writers, threads or a forked child, may share one.
TEST(NRDownloadCacheKeys, TemporaryNamesAreNeverShared) {
  // The name stays in the folder of the final file, so the later rename remains within one file
  // system, where it replaces the target in one step.
  const std::string first = nr_internal::temporarySibling("/store/entry");
  EXPECT_TRUE(first.starts_with("/store/entry.tmp-")) << first;
  EXPECT_NE(nr_internal::temporarySibling("/store/entry"), first);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  // The child starts with a copy of the parent's memory, including whatever the name maker has
  // counted so far. Names built from such state alone would be the same in both processes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string mine = nr_internal::temporarySibling("/store/entry");
    // _exit leaves without running exit handlers or static destructors, which belong to the
    // parent's test run.
    _exit(write(pipe[1], mine.data(), mine.size()) == static_cast<ssize_t>(mine.size()) ? 0 : 1);
  }
  // With its own write end closed, the parent reads end of file if the child dies before writing;
  // otherwise the read would block for good.
  close(pipe[1]);
  // This is the third name made in the parent, and the child's was the third in its own copy, so a
  // plain counter would give both the same number.
  const std::string ours = nr_internal::temporarySibling("/store/entry");
  std::string theirs(256, '\0');
  // One read is enough: a pipe passes on a write this short in one piece.
  const ssize_t got = read(pipe[0], theirs.data(), theirs.size());
  close(pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(got, 0);
  theirs.resize(static_cast<size_t>(got));
  EXPECT_NE(theirs, ours);
}

TEST(NRDownloadCacheDates, FreshnessFromMaxAgeOrExpires) {
  // The clock stands still during the test, so "now + 600" can be compared exactly. It is set for
  // the whole request class, not for one request, and therefore has to be put back at the end.
  auto clock = platform::VirtualClock::create();
  NRHTTPRequest::setClock(clock);
  double now = clock->date().secondsSince1970();
  // A maxAge of 0 stands for no age given by the caller, which leaves the decision to the headers.
  auto expiry = [](const platform::Dictionary& headers, double maxAge = 0) {
    HeadersRequest request(headers);
    auto date = NRHTTPRequest::expiryDateForRequest(request, maxAge);
    return date ? std::optional<double>(date->secondsSince1970()) : std::nullopt;
  };
  double sunday = 784111777;                                                 // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(expiry({{"Cache-Control", "public, MAX-AGE=600"}}), now + 600);  // lowercased before scanning
  // max-age wins over Expires when both are present.
  EXPECT_EQ(expiry({{"cache-control", "max-age=30"}, {"Expires", "Sun, 06 Nov 1994 08:49:37 GMT"}}), now + 30);
  // "s-maxage" does not count as "max-age", so Expires decides here.
  EXPECT_EQ(expiry({{"Cache-Control", "s-maxage=60"}, {"Expires", "Sun, 06 Nov 1994 08:49:37 GMT"}}), sunday);
  // The short form has no seconds: it means 08:49:00, which is 37 seconds before 08:49:37.
  EXPECT_EQ(expiry({{"Expires", "06 Nov 1994 08:49 GMT"}}), sunday - 37);
  EXPECT_EQ(expiry({{"Cache-Control", "no-cache"}}), std::nullopt);
  EXPECT_EQ(expiry({}), std::nullopt);
  EXPECT_EQ(expiry({{"Cache-Control", "max-age=600"}}, 5), now + 5);  // the caller's age wins

  EXPECT_EQ(NRHTTPRequest::dateFromRFC1123String("Sun, 06 Nov 1994 08:49:37 GMT")->secondsSince1970(), sunday);
  EXPECT_EQ(NRHTTPRequest::dateFromRFC1123String("06 Nov 1994 08:49 GMT")->secondsSince1970(), sunday - 37);
  EXPECT_EQ(NRHTTPRequest::dateFromRFC1123String("yesterday"), std::nullopt);
  EXPECT_EQ(NRHTTPRequest::dateFromRFC1123String(""), std::nullopt);
  // Gives up the virtual clock, so that later tests in the same process do not run on a time that
  // stands still.
  NRHTTPRequest::setClock(nullptr);
}

// Of the statuses tried, 200, 301, 302, 303 and 307 are stored, and 203 and 404 are not.
// Cache-Control is compared without regard to case, as "No-Store" shows, and the request's own
// policy can forbid storing as well.
TEST_F(NRDownloadCacheTest, StoresTheAllowedAnswersOnly) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    int policy;
    bool stored;
  } cases[] = {
      {200, {}, 0, true},
      {301, {}, 0, true},
      {302, {}, 0, true},
      {303, {}, 0, true},
      {307, {}, 0, true},
      {203, {}, 0, false},
      {404, {}, 0, false},
      {200, {{"Cache-Control", "no-cache"}}, 0, false},
      {200, {{"Cache-Control", "No-Store"}}, 0, false},
      {200, {{"Cache-Control", "no-cache, no-store"}}, 0, true},  // only the whole value counts
      {200, {{"Cache-Control", "private, no-cache"}}, 0, true},
      {200, {{"Pragma", "no-cache"}}, 0, false},
      {200, {}, kNRCacheNeverStoreResponse, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own path, so an entry stored by an earlier case cannot pass for this
    // one's.
    std::string path = "/r" + std::to_string(n++);
    HTTPTestResponse response = HTTPTestResponse::text("body", "text/plain", c.status);
    for (const auto& [name, value] : c.headers) response.header(name, value);
    if (c.status / 100 == 3) response.header("Location", "/elsewhere");
    server.route(path, response);
    auto request = NRHTTPRequest::requestWithURL(server.url(path), cache, c.policy);
    // Without this the request would go on to "/elsewhere", and the answer under test would not be
    // the one it ends with.
    request->setShouldRedirect(false);
    run(request, std::make_shared<RecordingDelegate>());
    // Headers and body are two files, so both are asked for: a refused answer must leave neither
    // behind.
    EXPECT_EQ(cache->cachedResponseHeadersForURL(*request->url()).has_value(), c.stored) << path << " " << c.status;
    EXPECT_EQ(cache->pathToCachedResponseDataForURL(*request->url()).has_value(), c.stored) << path;
  }
  // Entries are whole files: nothing was left under a temporary name.
  for (const auto& name : filesIn(store(0))) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// Entries stored on several threads while the store is cleared again and
// again: the clearing never finds a file gone from under it, and what is left
// is whole entries only (headers beside their body), without temporary files.
TEST_F(NRDownloadCacheTest, StoresOnSeveralThreadsBesideClearingLeaveWholeEntriesOnly) {
  // Six finished requests with different bodies. The writers store these same answers again and
  // again, so the threads work on the cache and its files without any network traffic.
  std::vector<NRHTTPRequestPtr> answered;
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/w" + std::to_string(i) + ".txt";
    server.route(path, HTTPTestResponse::text(std::string(2000, static_cast<char>('a' + i))));
    answered.push_back(fetch(path));
    ASSERT_FALSE(answered.back()->error());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.reserve(3);
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      // The offset t starts the writers on different entries: at n = 0 they store entries 0, 1 and
      // 2. As they drift apart or together, two may also store the same entry at once.
      for (size_t n = 0; !stop; ++n) cache->storeResponseForRequest(*answered[(n + t) % answered.size()], 0);
    });
  }
  // Clearing lists and removes files while the writers add and rename them, so a file may vanish
  // or appear between two steps. That must not surface as an exception.
  for (int round = 0; round < 200; ++round)
    EXPECT_NO_THROW(cache->clearCachedResponsesForStoragePolicy(kNRCacheStorageSession)) << round;
  // The writers are joined before the folder is examined, as a store still under way could rightly
  // have a temporary file there.
  stop = true;
  for (auto& w : writers) w.join();

  for (const auto& request : answered) {
    const URL url = *request->url();
    // How many entries remain depends on when the last clearing ran, so a missing one is accepted.
    // One whose headers are found must have its full body, too.
    if (cache->cachedResponseHeadersForURL(url)) {
      EXPECT_EQ(cache->cachedResponseDataForURL(url), request->responseData()) << url.absoluteString();
    }
  }
  for (const auto& name : filesIn(store(0))) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(NRDownloadCacheTest, EntryLayoutOnDisk) {
  std::string page = std::string(3000, 'x') + "\n";
  platform::ErrorPtr e;
  // The page is compressed here so that the answer travels as gzip and the test can tell stored
  // wire bytes from stored decoded ones.
  std::string packed(NRDataCompressor::compressData(Data::fromString(page), &e).view());
  server.route("/huts/list.php", HTTPTestResponse::text(packed, "text/html; charset=utf-8")
                                     .header("Content-Encoding", "gzip")
                                     .header("ETag", "\"v1\"")
                                     .header("Cache-Control", "max-age=600"));
  auto request = fetch("/huts/list.php", 0, kNRCacheStoragePermanent);
  ASSERT_FALSE(request->error());
  std::string key = *NRDownloadCache::keyForURL(*request->url());
  // The URL ends in "list.php", so the body file gets the extension "html". The order of the two
  // names is the sorted one: 'c' comes before 'h'.
  EXPECT_EQ(filesIn(store(1)), (std::vector<std::string>{key + ".cachedheaders", key + ".html"}));
  EXPECT_TRUE(filesIn(store(0)).empty());
  EXPECT_EQ(readFile(store(1) + "/" + key + ".html"), page);  // decoded

  platform::PropertyListFormat format;
  auto headers = platform::PropertyList::readFile(store(1) + "/" + key + ".cachedheaders", &format);
  EXPECT_EQ(format, platform::PropertyListFormat::XML);
  ASSERT_TRUE(headers.isDictionary());
  // The status is kept among the headers under a key of its own, which lets a later hit report 200
  // or a stored redirect be recognised.
  EXPECT_EQ(headers["X-NRHTTPRequest-Response-Status-Code"], platform::Value(200));
  // The expiry is stored as a point in time, not as an age: the clock's seconds since 1970 plus
  // the 600 of max-age.
  EXPECT_EQ(headers["X-NRHTTPRequest-Expires"], platform::Value(clock->date().secondsSince1970() + 600));
  EXPECT_EQ(headers["ETag"], platform::Value("\"v1\""));
  // The body on disk is already decoded. If this header were kept, it would describe plain text as
  // gzip.
  EXPECT_FALSE(headers.asDictionary()->contains("Content-Encoding"));
  EXPECT_EQ(cache->cachedResponseDataForURL(*request->url()), Data::fromString(page));
}

// What a second request for a stored URL does, by policy and by the state of
// the stored entry; the server answers 304 to a request that carries the
// entry's validator, and a new body otherwise.
TEST_F(NRDownloadCacheTest, PoliciesAgainstStoredFreshStaleAndRevalidatedEntries) {
  // Fresh and Stale entries are stored with max-age=60. StaleNoExpiry is stored without a
  // lifetime, so nothing says how long it may be used.
  enum class Entry { None, Fresh, Stale, StaleNoExpiry };
  enum class Answer { NotModified, NewBody };
  struct Case {
    const char* name;
    int policy;
    Entry entry;
    Answer answer;
    bool connects;
    bool fromCache;
    const char* body;
  } cases[] = {
      {"default, nothing stored", 0, Entry::None, Answer::NewBody, true, false, "new"},
      {"default, fresh", 0, Entry::Fresh, Answer::NewBody, false, true, "old"},
      {"default, stale, 304", 0, Entry::Stale, Answer::NotModified, true, true, "old"},
      {"default, stale, changed", 0, Entry::Stale, Answer::NewBody, true, false, "new"},
      {"default, no expiry known", 0, Entry::StaleNoExpiry, Answer::NewBody, true, false, "new"},
      {"revalidate, fresh, 304", 8, Entry::Fresh, Answer::NotModified, true, true, "old"},
      {"revalidate, fresh, changed", 8, Entry::Fresh, Answer::NewBody, true, true, "old"},
      {"revalidate, stale, changed", 8, Entry::Stale, Answer::NewBody, true, false, "new"},
      {"never read, fresh", 1 | 4, Entry::Fresh, Answer::NewBody, true, false, "new"},
      {"whenever stored, stale", 0x10, Entry::Stale, Answer::NewBody, false, true, "old"},
      {"whenever stored, nothing", 0x10, Entry::None, Answer::NewBody, true, false, "new"},
      {"never load, nothing stored", 0x20, Entry::None, Answer::NewBody, false, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/p" + std::to_string(n++) + ".txt";
    if (c.entry != Entry::None) {
      auto stored = HTTPTestResponse::text("old", "text/plain").header("ETag", "\"e1\"");
      if (c.entry != Entry::StaleNoExpiry) stored.header("Cache-Control", "max-age=60");
      server.route(path, stored);
      ASSERT_EQ(fetch(path)->responseString(), "old");
      // 120 seconds take the clock past the 60 of max-age. No real time passes.
      if (c.entry != Entry::Fresh) clock->advance(120);
    }
    // Replaces the route that filled the store, so from here on an "old" body can only come from
    // the cache.
    server.route(path, [&](const testsupport::HTTPTestRequest& r) {
      // The 304 depends on the validator. A request that forgot to send it would get "new", and
      // the row would fail on its body.
      if (c.answer == Answer::NotModified && r.header("If-None-Match") == "\"e1\"")
        return HTTPTestResponse::withStatus(304).header("Cache-Control", "max-age=600");
      return HTTPTestResponse::text("new", "text/plain").header("ETag", "\"e2\"");
    });
    // Taken after the entry was stored, so the comparison below counts only what the second
    // request sends.
    size_t before = server.requestCount();
    auto request = fetch(path, c.policy);
    EXPECT_FALSE(request->error());
    EXPECT_EQ(server.requestCount() > before, c.connects);
    // Connecting does not rule out a stored answer: with policy 8 a fresh entry is still used when
    // the server sends a new body, as the row "revalidate, fresh, changed" expects.
    EXPECT_EQ(request->didUseCachedResponse(), c.fromCache);
    EXPECT_EQ(request->responseString().value_or(""), c.body);
    if (c.fromCache) {
      // After a 304 the request reports the stored status, so its caller sees an ordinary 200.
      EXPECT_EQ(request->responseStatusCode(), 200);
    }
    if (c.connects && c.entry != Entry::None) {
      // The validator goes out whenever there is an entry and a connection, even under the policy
      // that never reads stored data.
      EXPECT_EQ(server.requests().back().header("If-None-Match"), "\"e1\"");
    }
    if (c.connects && c.answer == Answer::NotModified) {
      // The 304 refreshed the stored expiry: the entry is fresh again.
      auto again = fetch(path);
      EXPECT_TRUE(again->didUseCachedResponse());
    }
  }
}

// The look-up before connecting answers in one reading what the two
// questions it stands for answer, for every kind of entry and policy; a cache
// that answers one of them its own way is asked both.
TEST_F(NRDownloadCacheTest, TheLookUpBeforeConnectingAnswersAsTheTwoQuestionsDo) {
  enum class Entry { None, Fresh, Stale, BodyMissing, Damaged };
  const Entry entries[] = {Entry::None, Entry::Fresh, Entry::Stale, Entry::BodyMissing, Entry::Damaged};
  // The values are flags and can be combined. Seven policies, five kinds of entry and both values
  // of wantHeaders make 70 combinations.
  const int policies[] = {4, 8, 1 | 4, 0x10, 0x20, 1 | 0x20, 0x40};
  int n = 0;
  for (Entry entry : entries) {
    const std::string path = "/l" + std::to_string(n++) + ".txt";
    const URL url = server.url(path);
    if (entry != Entry::None) {
      server.route(path, HTTPTestResponse::text("old").header("ETag", "\"e1\"").header("Cache-Control", "max-age=60"));
      fetch(path);
      // Only this round's entry grows old by this: later rounds store theirs after the clock has
      // moved, and earlier ones are done.
      if (entry == Entry::Stale) clock->advance(120);
      if (entry == Entry::BodyMissing) fs::remove(*cache->pathToCachedResponseDataForURL(url));
      if (entry == Entry::Damaged) writeFile(*cache->pathToCachedResponseHeadersForURL(url), "not a property list");
    }
    for (int policy : policies) {
      for (bool wantHeaders : {false, true}) {
        SCOPED_TRACE(path + " policy " + std::to_string(policy) + (wantHeaders ? " with headers" : ""));
        auto request = NRHTTPRequest::requestWithURL(url, cache, policy);
        // The two questions are asked first and the look-up right after, with nothing changed in
        // between, so the answers have to agree.
        const bool use = cache->canUseCachedDataForRequest(*request);
        const auto headers = cache->cachedResponseHeadersForURL(url);
        const NRCacheLookUp found = cache->lookUpBeforeConnecting(*request, url, wantHeaders);
        EXPECT_EQ(found.useStoredData, use);
        // Stored headers are handed back only when they were wanted and the stored data is not to
        // be used. A stale entry under policy 4 is such a case: the request must connect and needs
        // the headers for its validator.
        EXPECT_EQ(found.storedHeaders, !use && wantHeaders ? headers : std::nullopt);
      }
    }
  }

  // A cache of its own kind whose answer is its own.
  struct AlwaysStored : NRDownloadCache {
    // Overrides just one of the two questions, so the look-up must go through this method and not
    // take a shortcut around it.
    bool canUseCachedDataForRequest(const NRHTTPRequest&) override { return true; }
  };
  auto own = std::make_shared<AlwaysStored>();
  own->setStoragePath(tmpFile("own-cache"));
  const URL url = server.url("/nothing-stored");
  // Nothing is stored for this URL, so true can only come from the override.
  EXPECT_TRUE(own->lookUpBeforeConnecting(*NRHTTPRequest::requestWithURL(url, own, 4), url, true).useStoredData);
}

// A look-up that finds no entry (a resource fetched for the first time) does
// not wait while another thread reads or places an entry's files under the
// cache's lock. Here that other look-up is held reading headers from a pipe
// that nobody has written yet.
TEST_F(NRDownloadCacheTest, ALookUpThatFindsNothingWaitsForNoOtherThreadsFiles) {
  const URL held = server.url("/held.txt");
  const URL missing = server.url("/missing.txt");
  const std::string key = *NRDownloadCache::keyForURL(held);
  const std::string pipe = store(0) + "/" + key + ".cachedheaders";
  // Opening a named pipe for reading blocks until somebody opens it for writing. This stops the
  // look-up at a known point, while it reads the headers.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The held entry needs a body file as well, or the look-up could decide that there is no entry
  // before it ever opens the pipe.
  writeFile(store(0) + "/" + key + ".txt", "body");
  auto heldRequest = NRHTTPRequest::requestWithURL(held, cache, 4);
  std::thread reading([&] { cache->lookUpBeforeConnecting(*heldRequest, held, true); });
  // The pipe opens for writing once the reading look-up has it open, under the lock.
  int writer = -1;
  // A non-blocking open for writing fails with ENXIO as long as the pipe has no reader. The first
  // success therefore proves that the other thread has reached its read.
  while ((writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    ASSERT_EQ(errno, ENXIO);
    std::this_thread::yield();
  }
  auto missingRequest = NRHTTPRequest::requestWithURL(missing, cache, 4);
  // Runs on a thread of its own so that a look-up that blocks shows up as a timeout below and not
  // as a test that hangs.
  auto miss =
      std::async(std::launch::async, [&] { return cache->lookUpBeforeConnecting(*missingRequest, missing, true); });
  // The writer is still open at this point, so the held look-up cannot have finished. If the miss
  // needed the same lock, it would not be ready.
  EXPECT_EQ(miss.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(writer);  // the held look-up reads an empty file: no entry
  // The thread uses locals of this test by reference, so it has to end before they go.
  reading.join();
  const NRCacheLookUp found = miss.get();
  EXPECT_FALSE(found.useStoredData);
  EXPECT_FALSE(found.storedHeaders);
}

TEST_F(NRDownloadCacheTest, FallsBackOnStoredDataAfterAFailureButNotAfterACancel) {
  server.route("/f.txt", HTTPTestResponse::text("kept", "text/plain"));
  ASSERT_FALSE(fetch("/f.txt")->error());
  HTTPTestResponse broken = HTTPTestResponse::text(std::string(1000, 'z'), "text/plain");
  // The server breaks off after 10 bytes of a 1000-byte body, which the request sees as a failed
  // connection.
  broken.dropAfter = 10;
  server.route("/f.txt", broken);

  // Without the fall-back flag the failure reaches the caller although "kept" is in the store.
  // This is what the next request is measured against.
  auto failed = fetch("/f.txt", kNRCacheNeverReadStoredData);
  ASSERT_TRUE(failed->error());
  EXPECT_EQ(failed->error()->code(), kNRConnectionFailureErrorType);

  // The same broken answer with the flag set: the error disappears and the stored body takes the
  // place of the partial one.
  auto rescued = fetch("/f.txt", kNRCacheRevalidateWithServer | kNRCacheFallBackOnFailure);
  EXPECT_FALSE(rescued->error());
  EXPECT_TRUE(rescued->didUseCachedResponse());
  EXPECT_EQ(rescued->responseString(), "kept");

  // A server that never answers keeps the request under way, so that only the cancel can end it.
  server.route("/f.txt", HTTPTestResponse::silent());
  auto request = NRHTTPRequest::requestWithURL(server.url("/f.txt"), cache,
                                               kNRCacheRevalidateWithServer | kNRCacheFallBackOnFailure);
  auto delegate = std::make_shared<RecordingDelegate>();
  request->setDelegate(delegate);
  request->startAsynchronous();
  ASSERT_TRUE(server.waitForRequests(server.requestCount() + 1));
  request->cancel();
  // cancel does not promise that the request has ended on return, so the test waits until the
  // delegate hears of it.
  ASSERT_TRUE(nrtest::waitFor([&] { return delegate->ended(); }));
  ASSERT_TRUE(request->error());
  // The flag is set and an entry is stored, yet a cancel stays a cancel: a caller that gave up
  // must not receive a stored success.
  EXPECT_EQ(request->error()->code(), kNRRequestCancelledErrorType);
  EXPECT_FALSE(request->didUseCachedResponse());
}

TEST_F(NRDownloadCacheTest, ACacheHitAlsoPutsTheBodyAtTheGivenDestination) {
  server.route("/page.html", HTTPTestResponse::text("<p>Hut</p>", "text/html").header("Cache-Control", "max-age=600"));
  std::string first = tmpFile("first.html"), second = tmpFile("second.html");
  auto stored = fetch("/page.html", 0, kNRCacheStorageSession, first);
  ASSERT_FALSE(stored->error());
  EXPECT_EQ(stored->downloadDestinationPath(), first);

  // A file already at the destination has to be replaced by the stored body, not kept or added to.
  writeFile(second, "stale copy");
  auto hit = fetch("/page.html", 0, kNRCacheStorageSession, second);
  ASSERT_FALSE(hit->error());
  EXPECT_TRUE(hit->didUseCachedResponse());
  // After a hit the request names the store's own file as its destination, not the path it was
  // given. The given path still receives a copy, as the next check shows.
  EXPECT_EQ(hit->downloadDestinationPath(), cache->pathToCachedResponseDataForURL(server.url("/page.html")));
  EXPECT_EQ(readFile(second), "<p>Hut</p>");
  EXPECT_EQ(readFile(hit->downloadDestinationPath()), "<p>Hut</p>");
  // Three bytes for the opening tag, three for "Hut" and four for the closing tag.
  EXPECT_EQ(hit->contentLength(), 10u);
  // The two files are independent: the cache replacing its entry leaves the copy alone.
  server.route("/page.html", HTTPTestResponse::text("<p>New</p>", "text/html"));
  // The policy makes the request load the page although the entry is fresh, and the new answer
  // then replaces the entry.
  fetch("/page.html", kNRCacheNeverReadStoredData);
  EXPECT_EQ(readFile(second), "<p>Hut</p>");
}

TEST_F(NRDownloadCacheTest, AStoredRedirectIsFollowed) {
  server.route("/old", HTTPTestResponse::redirect(301, "/new").header("Cache-Control", "max-age=600"));
  server.route("/new", HTTPTestResponse::text("where the hut is now").header("Cache-Control", "max-age=600"));
  // Only a request that does not follow it ends with the redirect, and stores it.
  auto store = NRHTTPRequest::requestWithURL(server.url("/old"), cache);
  store->setShouldRedirect(false);
  run(store, std::make_shared<RecordingDelegate>());
  ASSERT_EQ(store->responseStatusCode(), 301);
  // Copied now, to be compared at the end, after another request has followed the redirect and
  // written its own answer.
  std::string redirectBody(cache->cachedResponseDataForURL(server.url("/old"))->view());

  std::string destination = tmpFile("hut.html");
  size_t before = server.requestCount();
  // The stored 301 is fresh, so "/old" is answered from the cache, and the request takes the new
  // location from the stored headers.
  auto request = fetch("/old", 0, kNRCacheStorageSession, destination);
  ASSERT_FALSE(request->error());
  // url moves on to the new location while originalURL keeps the one asked for, just as after a
  // redirect from the server.
  EXPECT_EQ(request->url(), server.url("/new"));
  EXPECT_EQ(request->originalURL(), server.url("/old"));
  EXPECT_EQ(request->redirectCount(), 1);
  EXPECT_EQ(server.requestCount(), before + 1);  // only the new location went out
  EXPECT_EQ(server.requests().back().path, "/new");
  EXPECT_EQ(request->responseStatusCode(), 200);
  // The destination receives the final body, not that of the redirect on the way.
  EXPECT_EQ(readFile(destination), "where the hut is now");
  // The stored redirect is still the redirect.
  auto stored = cache->cachedResponseHeadersForURL(server.url("/old"));
  ASSERT_TRUE(stored);
  // The answer from "/new" must not be filed under "/old", or later requests would no longer be
  // redirected.
  EXPECT_EQ((*stored)["X-NRHTTPRequest-Response-Status-Code"], platform::Value(301));
  EXPECT_EQ(cache->cachedResponseDataForURL(server.url("/old"))->view(), redirectBody);
}

TEST_F(NRDownloadCacheTest, OnlyGETsUseTheCache) {
  // The answer names the method that asked.
  server.route("/form", [](const testsupport::HTTPTestRequest& r) {
    return HTTPTestResponse::text(r.method, "text/plain").header("Cache-Control", "max-age=600");
  });
  // Puts a fresh entry for the URL into the store, one that the POST below could wrongly pick up.
  fetch("/form");
  auto post = NRHTTPRequest::requestWithURL(server.url("/form"), cache, kNRCacheUseStoredDataWhenPresent);
  post->appendPostData("a=1");  // a GET with a body goes as POST
  run(post, std::make_shared<RecordingDelegate>());
  EXPECT_FALSE(post->error());
  EXPECT_FALSE(post->didUseCachedResponse());
  EXPECT_EQ(post->responseString(), "POST");
  // The request lets go of its cache once it turns out not to be a GET, which rules out both
  // reading and storing.
  EXPECT_EQ(post->downloadCache(), nullptr);
  // The entry still holds "GET", so the answer to the POST did not overwrite it.
  EXPECT_EQ(cache->cachedResponseDataForURL(server.url("/form")), Data::fromString("GET"));
}

TEST_F(NRDownloadCacheTest, FoldersAndTheirNamedExceptions) {
  // Checks the name and the reason of the exception, and reports a failure if fn returns normally.
  // Exceptions of other types pass through and fail the test.
  auto expectThrow = [](const std::function<void()>& fn, const std::string& name, const std::string& reason) {
    try {
      fn();
      ADD_FAILURE() << "no exception, expected " << name;
    } catch (const platform::NamedException& e) {
      EXPECT_EQ(e.name(), name);
      EXPECT_EQ(e.reason(), reason);
    }
  };
  std::string plain = tmpFile("plain");
  writeFile(plain, "not a folder");
  auto other = std::make_shared<NRDownloadCache>();
  expectThrow([&] { other->setStoragePath(plain); }, "FileExistsAtCachePath",
              "Cannot create a directory for the cache at '" + plain + "', because a file already exists");
  std::string half = tmpFile("half");
  fs::create_directory(half);
  // Here the root folder is in order and the file is in the place of a store folder. The message
  // names that inner path.
  writeFile(half + "/SessionStore", "");
  expectThrow([&] { other->setStoragePath(half); }, "FileExistsAtCachePath",
              "Cannot create a directory for the cache at '" + half + "/SessionStore', because a file already exists");
  // The parent folder "missing" does not exist either. The cache makes its own folder but not the
  // ones above it.
  std::string deep = tmpFile("missing/parent");
  expectThrow([&] { other->setStoragePath(deep); }, "FailedToCreateCacheDirectory",
              "Failed to create a directory for the cache at '" + deep + "'");

  // Setting the folder empties the session store and keeps the permanent one.
  server.route("/s.txt", HTTPTestResponse::text("session"));
  server.route("/k.txt", HTTPTestResponse::text("kept"));
  fetch("/s.txt");
  fetch("/k.txt", 0, kNRCacheStoragePermanent);
  // A second cache on the same root stands for the application starting anew on the files of an
  // earlier run.
  auto reopened = std::make_shared<NRDownloadCache>();
  reopened->setStoragePath(root);
  EXPECT_FALSE(reopened->pathToCachedResponseDataForURL(server.url("/s.txt")));
  EXPECT_TRUE(reopened->pathToCachedResponseDataForURL(server.url("/k.txt")));
  reopened->clearCachedResponsesForStoragePolicy(kNRCacheStoragePermanent);
  EXPECT_TRUE(filesIn(store(1)).empty());

  // The shared cache lives in the Caches folder.
  EXPECT_TRUE(NRDownloadCache::sharedCache()->storagePath().ends_with("/Library/Caches/NRHTTPRequestCache"));
  EXPECT_EQ(NRDownloadCache::sharedCache()->defaultCachePolicy(), 4);
}

TEST_F(NRDownloadCacheTest, DamagedEntriesCountAsMissing) {
  server.route("/d.txt", HTTPTestResponse::text("fresh from the server").header("Cache-Control", "max-age=600"));
  URL url = server.url("/d.txt");
  fetch("/d.txt");
  std::string headers = *cache->pathToCachedResponseHeadersForURL(url);
  // The three kinds of damage are text that does not parse, a property list whose root is an array
  // where a dictionary is needed, and an empty file.
  for (const std::string& damage : {std::string("not a property list"),
                                    std::string("<?xml version=\"1.0\"?><plist><array/></plist>"), std::string()}) {
    // Only the headers are damaged. The body file stays, and it must not be enough to make an
    // entry.
    writeFile(headers, damage);
    EXPECT_FALSE(cache->cachedResponseHeadersForURL(url));
    size_t before = server.requestCount();
    // This policy takes a stored entry whatever its age, so the request to the server can only be
    // due to the damage.
    auto request = fetch("/d.txt", kNRCacheUseStoredDataWhenPresent);
    EXPECT_FALSE(request->error());
    EXPECT_FALSE(request->didUseCachedResponse());
    EXPECT_EQ(server.requestCount(), before + 1);
    EXPECT_EQ(request->responseString(), "fresh from the server");
    // The fetch has put a whole entry back, which is also what the next round starts from.
    EXPECT_TRUE(cache->cachedResponseHeadersForURL(url));  // stored again, whole
  }
  // A body that went missing: the headers alone are no entry either.
  fs::remove(*cache->pathToCachedResponseDataForURL(url));
  EXPECT_FALSE(
      cache->canUseCachedDataForRequest(*NRHTTPRequest::requestWithURL(url, cache, kNRCacheUseStoredDataWhenPresent)));
}

TEST_F(NRDownloadCacheTest, AStoreClearedFromOutsideIsMadeAgainAndTheSharedCacheFollowsTheHome) {
  server.route("/a.txt", HTTPTestResponse::text("a"));
  server.route("/b.txt", HTTPTestResponse::text("b"));
  fetch("/a.txt", 0, kNRCacheStoragePermanent);
  fs::remove_all(root);  // the system cleared the caches
  // The store folders are gone although the cache made them when its path was set, so storing has
  // to make them again.
  auto request = fetch("/b.txt", 0, kNRCacheStoragePermanent);
  ASSERT_FALSE(request->error());
  // The cache must go by what is on disk and not remember that this entry once existed.
  EXPECT_FALSE(cache->pathToCachedResponseDataForURL(server.url("/a.txt")));
  EXPECT_EQ(cache->cachedResponseDataForURL(server.url("/b.txt")), Data::fromString("b"));
  // A body fetched straight to where the store keeps it lands there too.
  fs::remove_all(root);
  auto direct = NRHTTPRequest::requestWithURL(server.url("/a.txt"), cache, 0);
  direct->setCacheStoragePolicy(kNRCacheStoragePermanent);
  // The storage policy is set before this, because the path asked for depends on which store the
  // request uses. The body is then written directly to its final place, whose folder must be made
  // first.
  direct->setDownloadDestinationPath(*cache->pathToStoreCachedResponseDataForRequest(*direct));
  run(direct, std::make_shared<RecordingDelegate>());
  EXPECT_EQ(cache->cachedResponseDataForURL(server.url("/a.txt")), Data::fromString("a"));

  // The shared cache's default folder moves with the application's home.
  const std::string first = NRDownloadCache::sharedCache()->storagePath();
  {
    // Gives the application another home until the end of the block. The shared cache has no path
    // set by hand, so it must work out its folder from the present home and not from the first one
    // it saw.
    testsupport::ScopedSandbox moved;
    EXPECT_EQ(NRDownloadCache::sharedCache()->storagePath(),
              platform::Sandbox::cachesDirectory() + "/NRHTTPRequestCache");
    EXPECT_NE(NRDownloadCache::sharedCache()->storagePath(), first);
  }
}

}  // namespace
