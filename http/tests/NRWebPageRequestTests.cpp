// The page archiver: the url() scanner and relative paths; a fixture site
// (tests/fixtures/webpage) served by nginx and saved in each replacement
// mode, then read back with the server stopped; resource errors both ways;
// the delegate relay; the headers resources are sent; the content types
// that are parsed; pages answered from the cache; and bad pages (empty, not
// HTML, cyclic and endless frames, an unclosed url(, a large resource).

#include <gtest/gtest.h>
#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "http/NRDownloadCache.h"
#include "http/NRWebPageRequest/NRWebPageRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/crypto/Base64.h"
#include "platform/files/FileManager.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/Path.h"
#include "platform/text/StringEncoding.h"
#include "testsupport/Command.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/RealServer.h"

using nrtest::readFile;
using nrtest::RecordingDelegate;
using platform::URL;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;
using testsupport::RealServer;

namespace fs = std::filesystem;

namespace {

// Deterministic bytes standing for an image or a sound.
std::string blob(size_t size, unsigned seed) {
  // std::mt19937 gives the same sequence for a seed on every platform, so a test can build the
  // expected bytes a second time instead of keeping them, as the photo check does with blob(2000,
  // 6). Each byte is the low eight bits of one draw, so zeros, quotes and line breaks can occur in
  // it.
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The fixture site: its text files from tests/fixtures/webpage, and binary
// resources made here. Paths without the leading "/".
std::map<std::string, std::string> fixtureSite() {
  // The keys serve twice: with "html/" put before them they name the files nginx serves, and tests
  // look up the expected bytes by them, as in site["img/hut.png"].
  std::map<std::string, std::string> site;
  fs::path root = "tests/fixtures/webpage";
  // The root is relative, so the tests must run from the folder that holds tests/fixtures; the
  // iterator throws when the folder is missing. Folders are skipped, and a file two levels down
  // gets a key such as "css/site.css".
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) site[fs::relative(e.path(), root).string()] = readFile(e.path().string());
  unsigned seed = 1;
  // Each image gets its own seed and length, so one saved in place of another shows up: hut.png
  // has seed 1 and 800 bytes, icon.png seed 7 and 1400. The seed goes up only after blob() has
  // used it.
  for (auto name : {"img/hut.png", "img/banner.png", "img/paper.png", "img/hero.png", "img/print.png", "img/map.png",
                    "img/icon.png"})
    site[name] = blob(700 + 100 * seed, seed), seed++;
  // The three sounds have equal lengths and differ by seed alone, so only a comparison of their
  // bytes tells them apart.
  site["media/bell.mp3"] = blob(4000, 20);
  site["media/bell.ogg"] = blob(4000, 21);
  site["media/bell.webm"] = blob(4000, 22);
  // The target of the page's link is really served, so the count of zero GET requests for it shows
  // that links are not followed.
  site["trips/besseggen.html"] = "<p>Besseggen</p>";
  return site;
}

// nginx picks the type by file extension, and the tests expect exactly these strings in the data
// URIs, such as "audio/mpeg" for mp3. No character set is given here, so the style sheet and the
// frame are expected as plain "text/css" and "text/html".
constexpr const char* kNginxTypes = R"(
    types { text/html html; text/css css; image/png png; audio/mpeg mp3; audio/ogg ogg; video/webm webm;
            application/javascript js; }
    etag on;
)";

// A delegate that keeps each finished or failed request and the page's end.
struct PageDelegate : RecordingDelegate {
  // Holding shared pointers keeps the requests alive after the page has let them go, so a test can
  // still ask for their URL and error. The order is that of the callbacks: tests take the last
  // entry to be the page itself.
  std::vector<NRHTTPRequestPtr> finishedRequests, failedRequests;
  void requestFinished(NRHTTPRequest& r) override {
    // The request is kept before the base class records the event, so whoever sees the event count
    // rise finds the request already in the list. The cast is needed because shared_from_this()
    // need not return the derived type.
    finishedRequests.push_back(std::static_pointer_cast<NRHTTPRequest>(r.shared_from_this()));
    RecordingDelegate::requestFinished(r);
  }
  void requestFailed(NRHTTPRequest& r) override {
    failedRequests.push_back(std::static_pointer_cast<NRHTTPRequest>(r.shared_from_this()));
    RecordingDelegate::requestFailed(r);
  }
};

// The saved page read back: each reference of the kinds the archiver
// handles, as the saved page has it.
struct SavedPage {
  // Tests pick values by position, so the entries must stay in document order, with repeated
  // values kept.
  std::vector<std::pair<std::string, std::string>> references;  // (element/attribute, value)
  std::string text;

  // The parser reads from the member text, which is set before the body runs. Network access is
  // off, so reading a saved page back cannot fetch anything, and UTF-8 is forced whatever the page
  // declares; a page in another encoding must be converted before it comes here.
  explicit SavedPage(std::string html) : text(std::move(html)) {
    htmlDocPtr doc = htmlReadMemory(text.data(), static_cast<int>(text.size()), "", "UTF-8",
                                    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
    // ASSERT macros cannot be used in a constructor, so a failed parse is recorded and the object
    // is left without references. Callers therefore check the number of values before they index
    // them.
    EXPECT_TRUE(doc) << "the saved page does not parse";
    if (!doc) return;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(
        reinterpret_cast<const xmlChar*>("//link/@href|//a/@href|//script/@src|//img/@src|//iframe/@src|//style|"
                                         "//*/@style|//source/@src|//audio/@src"),
        context);
    // An attribute's parent is its element, so an image gives "img/src" and a style attribute on a
    // div gives "div/style". A style element is matched as an element, so its parent is the tag
    // around it: "head/style". The node set may be null when nothing matches.
    for (int i = 0; result && result->nodesetval && i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr node = result->nodesetval->nodeTab[i];
      // xmlNodeGetContent returns a new string that the caller owns; it is copied into the list
      // before xmlFree releases it.
      xmlChar* value = xmlNodeGetContent(node);
      std::string where = std::string(reinterpret_cast<const char*>(node->parent->name)) + "/" +
                          reinterpret_cast<const char*>(node->name);
      references.emplace_back(where, reinterpret_cast<const char*>(value));
      xmlFree(value);
    }
    // The result points at nodes of the document, so it is released, with its context, before the
    // document.
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
  }

  // The name must match exactly, and a name that does not occur gives an empty list. The list
  // holds copies, so it outlives the SavedPage; several tests call this on a temporary.
  std::vector<std::string> valuesOf(const std::string& where) const {
    std::vector<std::string> out;
    for (const auto& [w, v] : references)
      if (w == where) out.push_back(v);
    return out;
  }
};

// The type and bytes of a data URI; nothing when it is none.
std::optional<std::pair<std::string, std::string>> decodeDataURI(std::string_view uri) {
  if (!uri.starts_with("data:")) return std::nullopt;
  // The first ";base64," ends the type, so parameters before it stay part of the type. In
  // "data:image/png;base64,AAAA" the marker is at 14: the type is the 9 characters from 5, and the
  // encoded bytes start at 14 + 8 = 22.
  size_t marker = uri.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  auto bytes = platform::base64Decode(uri.substr(marker + 8));
  if (!bytes) return std::nullopt;
  return std::make_pair(std::string(uri.substr(5, marker - 5)), std::string(bytes->view()));
}

// The url() values of a style sheet, for checking a saved one.
std::vector<std::string> cssURLs(const std::string& css) { return NRWebPageRequest::CSSURLsFromString(css); }

class NRWebPageRequestTest : public nrtest::RequestTest {
 protected:
  // The requests of one test share this cache, which lets a second save be answered from the
  // first. The folder name matters: the local path test expects references that begin with
  // "../cache/SessionStore/".
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    cache = std::make_shared<NRDownloadCache>();
    cache->setStoragePath(tmpFile("cache"));
  }

  // Saves the page and waits until its delegate hears its end.
  // Counts the bytes the page's resources receive.
  struct ByteCounter : NRProgressDelegate {
    // The total only has to grow while bytes arrive: save() uses it as a sign of progress, not as
    // an exact size.
    void requestDidReceiveBytes(NRHTTPRequest&, int64_t bytes) override { received += static_cast<uint64_t>(bytes); }
    uint64_t received = 0;
  };

  // Runs one page from start to end and returns it, whether it finished or failed, so each caller
  // must check error(). With an empty destination the saved page is read from responseData()
  // instead of a file.
  NRWebPageRequestPtr save(const URL& url, int mode, bool failOnResourceErrors, const std::string& destination,
                           const std::shared_ptr<PageDelegate>& delegate) {
    auto page = NRWebPageRequest::requestWithURL(url);
    // This local pointer keeps the counter alive for the whole wait, whose second function reads
    // it.
    auto bytes = std::make_shared<ByteCounter>();
    page->setDownloadProgressDelegate(bytes);
    page->addRequestHeader("User-Agent", "Ysportal_iOS_2.1");
    page->setUrlReplacementMode(mode);
    // Read the flag by its effect, not by the setter's name: the tests expect true to make a
    // failed resource fail the page, and false to let the page finish with that reference as
    // written.
    page->setShouldIgnoreExternalResourceErrors(failOnResourceErrors);
    if (!destination.empty()) page->setDownloadDestinationPath(destination);
    page->setDownloadCache(cache);
    page->setDelegate(delegate);
    // The delegate also hears of the page's resources, so its counts can rise before the page is
    // done; the wait therefore asks page->isFinished() as well. Progress is bytes received plus
    // events heard, so a page with many small resources counts as moving too.
    page->startAsynchronous();
    // A large resource takes as long as it takes while its bytes keep coming.
    EXPECT_TRUE(nrtest::waitWhileProgressing(
        [&] { return delegate->count("finished") + delegate->count("failed") > 0 && (page->isFinished()); },
        [&] { return bytes->received + delegate->events.size(); }))
        << "the page never ended";
    // Runs what is still queued on the main loop before the test looks, so that a late callback
    // would show up where a test expects none after the page's end.
    nrtest::drainMainLoop();
    return page;
  }

  std::shared_ptr<NRDownloadCache> cache;
};

// These rules need neither a server nor a cache, hence a plain TEST. The scanner ignores case,
// finds tokens nested in image-set(), strips blanks and quotes, and takes the rest of the text
// when the parenthesis never closes. The other tests read saved style sheets with the same
// scanner, so a failure here makes their results doubtful too.
TEST(NRWebPageRequestRules, CSSURLs) {
  struct Case {
    const char* css;
    std::vector<std::string> urls;
  } cases[] = {
      {"a { background: url(a.png) }", {"a.png"}},
      {"a { background: url( 'a.png' ) }", {"a.png"}},
      {"a { background: url(\"b c.png\") }", {"b c.png"}},
      {"a { background: URL(x.png), Url(y.png) }", {"x.png", "y.png"}},
      {"@media screen { .h { background: image-set(url(h1.png) 1x, url('h2.png') 2x) } }", {"h1.png", "h2.png"}},
      {"a { b: url(one.png) } c { d: url() } e { f: url(never.png) }", {"one.png"}},  // an empty url() ends it
      {"a { b: url(   ) } c { d: url(never.png) }", {}},
      {"a { b: url('') } c { d: url(after.png) }", {"", "after.png"}},  // quotes are something
      {"a { b: url(unclosed.png", {"unclosed.png"}},
      {"a { b: url(\n  'spaced.png'\n) }", {"spaced.png"}},
      {"no urls here: url", {}},
      {"", {}},
  };
  // The style sheet text is printed on failure, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(NRWebPageRequest::CSSURLsFromString(c.css), c.urls) << c.css;
}

// The last component of "from" is a file and does not count as a folder. From /a/b/page.html to
// /a/c/r.png the shared part is /a, the remaining folder b becomes "..", and the rest of the
// target follows: "../c/r.png". An empty "from", or a target that is a leading part of it, gives
// an empty string.
TEST(NRWebPageRequestRules, RelativePaths) {
  struct Case {
    const char *target, *from, *expected;
  } cases[] = {
      {"/a/c/r.png", "/a/b/page.html", "../c/r.png"},
      {"/a/b/r.png", "/a/b/page.html", "r.png"},
      {"/x/Library/Caches/C/S/K.png", "/x/Documents/page", "../Library/Caches/C/S/K.png"},
      {"/a/b", "/a/b/page.html", ""},  // no component differs
      {"/a/c/r.png", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NRWebPageRequest::relativePathTo(c.target, c.from), c.expected) << c.target;
}

// --- The fixture site on nginx ----------------------------------------------

class NRWebPageSiteTest : public NRWebPageRequestTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is not run, so no test meets the
    // null nginx pointer.
    if (auto why = RealServer::unavailable(RealServer::Kind::Nginx)) GTEST_SKIP() << *why;
    NRWebPageRequestTest::SetUp();
    // The site must be filled before the options are built, because the server's files are taken
    // from it. It stays as a member so that saved bytes can be compared with what was served.
    site = fixtureSite();
    RealServer::Options options{.config = kNginxTypes};
    for (const auto& [path, body] : site) options.files.emplace_back("html/" + path, body);
    nginx = std::make_unique<RealServer>(RealServer::Kind::Nginx, options);
    // Documents and the test's cache folder both lie in the sandbox home, so a relative path from
    // the page to a cached file goes up one level and then down into "cache".
    pageFile = (sandbox.home() / "Documents" / "4711").string();
  }

  // The requests of the access log for the path ("GET /img/hut.png").
  size_t served(const std::string& request) const { return nginx->countInAccessLog("\"" + request + " HTTP/1.1\""); }

  std::map<std::string, std::string> site;
  // A pointer, because the server can only be built in SetUp, once its files are known, and is not
  // built at all when the tests are skipped.
  std::unique_ptr<RealServer> nginx;
  std::string pageFile;
};

// The checks come in two parts. The access log shows what was fetched; after that the server is
// stopped, and the saved file alone must yield each resource, followed down through the style
// sheet, the sheet it imports and the frame.
TEST_F(NRWebPageSiteTest, DataURIModeSavesOneSelfContainedPage) {
  auto delegate = std::make_shared<PageDelegate>();
  auto page = save(nginx->url("/index.html"), NRWebPageRequest::kNRReplaceWithDataURIs, false, pageFile, delegate);
  ASSERT_FALSE(page->error()) << page->error()->description();
  EXPECT_EQ(page->webContentType(), NRWebPageRequest::kNRWebContentHTML);
  EXPECT_EQ(page->downloadDestinationPath(), pageFile);

  // Each reference was fetched once, after a HEAD request for its size; the
  // ones that are not resources were not fetched at all.
  for (auto path :
       {"/css/site.css", "/css/print.css", "/img/hut.png", "/img/banner.png", "/img/paper.png", "/img/hero.png",
        "/img/print.png", "/img/map.png", "/js/app.js", "/media/bell.mp3", "/frames/map.html", "/missing.png"}) {
    // One GET although hut.png stands twice in the page and hero.png twice in the style sheet:
    // references to the same URL share one fetch. The missing image is listed too, so a HEAD that
    // fails is not expected to stop the GET.
    EXPECT_EQ(served(std::string("GET ") + path), 1u) << path;
    EXPECT_EQ(served(std::string("HEAD ") + path), 1u) << path;
  }
  for (auto path : {"/img/icon.png", "/media/bell.ogg", "/media/bell.webm", "/trips/besseggen.html", "/a.js"})
    EXPECT_EQ(served(std::string("GET ") + path), 0u) << path;
  EXPECT_EQ(served("GET /index.html"), 1u);  // the page's frame of itself, and the frame's frame of it, are not

  nginx->stop();
  SavedPage saved(readFile(pageFile));
  // An ASSERT in a lambda leaves only the lambda, so the test goes on after a bad value. Bytes are
  // compared for images only, because style sheets and frames are rewritten when saved and no
  // longer equal their source; the sound is compared on its own below.
  auto expectData = [&](const std::string& value, const std::string& type, const std::string& path) {
    auto decoded = decodeDataURI(value);
    ASSERT_TRUE(decoded) << path << ": " << value.substr(0, 60);
    EXPECT_EQ(decoded->first, type) << path;
    if (type.starts_with("image")) {
      EXPECT_EQ(decoded->second, site[path]) << path;
    }
  };
  auto images = saved.valuesOf("img/src");
  // The count is asserted first, because the checks that follow index the list.
  ASSERT_EQ(images.size(), 5u);
  expectData(images[0], "image/png", "img/hut.png");
  expectData(images[1], "image/png", "img/hut.png");  // the same image again, written with blanks around it
  EXPECT_EQ(images[2], "missing.png");                // a failed resource stays as written
  EXPECT_EQ(images[3], "a.js");
  EXPECT_EQ(images[4], "data:image/gif;base64,R0lGODlhAQABAAAAACw=");
  auto scripts = saved.valuesOf("script/src");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(decodeDataURI(scripts[0])->second, site["js/app.js"]);
  // A link is no resource, and in this mode it stays relative; the local path mode is expected to
  // make it absolute.
  EXPECT_EQ(saved.valuesOf("a/href"), (std::vector<std::string>{"trips/besseggen.html"}));
  auto audio = saved.valuesOf("audio/src");
  ASSERT_EQ(audio.size(), 1u);
  expectData(audio[0], "audio/mpeg", "media/bell.mp3");
  EXPECT_EQ(decodeDataURI(audio[0])->second, site["media/bell.mp3"]);
  EXPECT_EQ(saved.valuesOf("source/src"), (std::vector<std::string>{"media/bell.ogg", "media/bell.webm"}));
  auto styles = saved.valuesOf("head/style");
  ASSERT_EQ(styles.size(), 1u);
  // Only the text inside the token is replaced: the blank after "url(" and the single quotes are
  // still those of the fixture.
  EXPECT_TRUE(styles[0].starts_with(".banner { background: url( 'data:image/png;base64,")) << styles[0];
  EXPECT_EQ(decodeDataURI(cssURLs(styles[0])[0])->second, site["img/banner.png"]);
  auto divStyle = saved.valuesOf("div/style");
  ASSERT_EQ(divStyle.size(), 1u);
  EXPECT_EQ(decodeDataURI(cssURLs(divStyle[0])[0])->second, site["img/banner.png"]);
  EXPECT_NE(saved.text.find("Gjendebu – fjellstue ved Gjende, 995 moh."), std::string::npos);  // text kept in UTF-8
  EXPECT_NE(saved.text.find("Bukkelægret"), std::string::npos);

  // The style sheet, saved with its own resources, the nested one included;
  // text outside url() stays as it was.
  auto links = saved.valuesOf("link/href");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[1], "img/icon.png");
  auto css = decodeDataURI(links[0]);
  ASSERT_TRUE(css);
  EXPECT_EQ(css->first, "text/css");
  auto cssRefs = cssURLs(css->second);
  // The references keep the order of the style sheet: the imported print.css, paper.png, then
  // hero.png twice. The import is itself a data URI with another one inside it, so print.png is
  // reached by decoding three times from the page.
  ASSERT_EQ(cssRefs.size(), 4u);
  auto print = decodeDataURI(cssRefs[0]);
  ASSERT_TRUE(print);
  EXPECT_EQ(decodeDataURI(cssURLs(print->second)[0])->second, site["img/print.png"]);
  EXPECT_EQ(decodeDataURI(cssRefs[1])->second, site["img/paper.png"]);
  EXPECT_EQ(decodeDataURI(cssRefs[2])->second, site["img/hero.png"]);
  EXPECT_EQ(decodeDataURI(cssRefs[3])->second, site["img/hero.png"]);
  EXPECT_NE(css->second.find("/* Drawn by hand; see ../img/paper.png for the paper. */"), std::string::npos);
  EXPECT_NE(css->second.find("content: \"../img/paper.png\";"), std::string::npos);

  // The frame, saved with its image; its frames of the page and of itself stay.
  auto frames = saved.valuesOf("iframe/src");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], "index.html");
  auto frame = decodeDataURI(frames[0]);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, "text/html");
  // The decoded frame is a whole page, so it is read the same way as the outer one.
  SavedPage inner(frame->second);
  EXPECT_EQ(decodeDataURI(inner.valuesOf("img/src")[0])->second, site["img/map.png"]);
  EXPECT_EQ(inner.valuesOf("iframe/src"), (std::vector<std::string>{"../index.html", "map.html#top"}));

  // The delegate heard of every resource at every depth, then of the page.
  std::vector<std::string> finished;
  // Paths are collected for every finished request, so the count of one below also shows that a
  // nested resource is reported once and not again by each level above it.
  for (const auto& r : delegate->finishedRequests) finished.push_back(r->url()->path());
  for (auto path : {"/img/print.png", "/img/map.png", "/css/print.css", "/frames/map.html", "/css/site.css"})
    EXPECT_EQ(std::count(finished.begin(), finished.end(), path), 1) << path;
  EXPECT_EQ(delegate->finishedRequests.back(), page);
  // The missing image is reported as a failure although the page succeeds, since the page was
  // saved with the flag false.
  ASSERT_EQ(delegate->failedRequests.size(), 1u);
  EXPECT_EQ(delegate->failedRequests[0]->url()->path(), "/missing.png");
  EXPECT_EQ(delegate->failedRequests[0]->error()->code(), kNRResourceStatusErrorType);

  // The cache holds the saved page.
  EXPECT_EQ(cache->cachedResponseDataForURL(nginx->url("/index.html"))->view(), readFile(pageFile));
}

TEST_F(NRWebPageSiteTest, LocalPathModePointsAtFilesThatExist) {
  auto delegate = std::make_shared<PageDelegate>();
  auto page = save(nginx->url("/index.html"), NRWebPageRequest::kNRReplaceWithLocalPaths, false, pageFile, delegate);
  ASSERT_FALSE(page->error());
  std::string base = nginx->baseURL();
  nginx->stop();

  SavedPage saved(readFile(pageFile));
  std::string folder = platform::deletingLastPathComponent(pageFile);
  // Reading a resource through its reference, starting from the page's folder, proves both that
  // the relative path resolves and that the file holds the right bytes.
  auto local = [&](const std::string& value) { return readFile(platform::appendingPathComponent(folder, value)); };
  auto images = saved.valuesOf("img/src");
  ASSERT_EQ(images.size(), 5u);
  EXPECT_TRUE(images[0].starts_with("../cache/SessionStore/")) << images[0];  // the test's cache folder
  EXPECT_EQ(local(images[0]), site["img/hut.png"]);
  // Both references to the image must name the same file, since it is stored once.
  EXPECT_EQ(images[1], images[0]);
  EXPECT_EQ(images[2], "missing.png");
  EXPECT_EQ(local(saved.valuesOf("script/src")[0]), site["js/app.js"]);
  EXPECT_EQ(local(saved.valuesOf("audio/src")[0]), site["media/bell.mp3"]);
  // The page now lies in a local folder, where "trips/besseggen.html" would point at nothing, so
  // the link is expected with the server's address before it.
  EXPECT_EQ(saved.valuesOf("a/href"), (std::vector<std::string>{base + "/trips/besseggen.html"}));

  // The style sheet's own references are relative to its file.
  std::string cssPath = platform::appendingPathComponent(folder, saved.valuesOf("link/href")[0]);
  std::string css = readFile(cssPath);
  // Each relative path starts from the folder of the file that holds it, so the base changes at
  // every step: from the page to the sheet, from the sheet to print.css, and from there to
  // print.png.
  std::string cssFolder = platform::deletingLastPathComponent(cssPath);
  auto refs = cssURLs(css);
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(readFile(platform::appendingPathComponent(cssFolder, refs[1])), site["img/paper.png"]);
  std::string print = readFile(platform::appendingPathComponent(cssFolder, refs[0]));
  EXPECT_EQ(readFile(platform::appendingPathComponent(cssFolder, cssURLs(print)[0])), site["img/print.png"]);
  std::string frame = platform::appendingPathComponent(folder, saved.valuesOf("iframe/src")[0]);
  SavedPage inner(readFile(frame));
  EXPECT_EQ(readFile(platform::appendingPathComponent(platform::deletingLastPathComponent(frame),
                                                      inner.valuesOf("img/src")[0])),
            site["img/map.png"]);
}

// This mode skips only the rewriting. The file must match the served page byte for byte, while the
// image is still fetched and has a file in the cache.
TEST_F(NRWebPageSiteTest, ModeZeroFetchesButLeavesThePageAsDownloaded) {
  auto delegate = std::make_shared<PageDelegate>();
  auto page = save(nginx->url("/index.html"), NRWebPageRequest::kNRLeavePageAsDownloaded, false, pageFile, delegate);
  ASSERT_FALSE(page->error());
  EXPECT_EQ(readFile(pageFile), site["index.html"]);
  EXPECT_EQ(served("GET /img/hut.png"), 1u);
  EXPECT_TRUE(cache->pathToCachedResponseDataForURL(nginx->url("/img/hut.png")));
}

// --- Pages from the loopback test server --------------------------------------

class NRWebPageServerTest : public NRWebPageRequestTest {
 protected:
  void page(const std::string& path, const std::string& html, const std::string& type = "text/html; charset=utf-8") {
    server.route(path, HTTPTestResponse::text(html, type));
  }
  // The bytes are kept under the served path with its leading slash, so tests look them up as
  // images["/i.png"] even where the page writes "i.png".
  void image(const std::string& path, unsigned seed) {
    images[path] = blob(300, seed);
    server.route(path, HTTPTestResponse::text(images[path], "image/png"));
  }
  // The path is compared without its query, so "/i.png?/t0" counts as "/i.png" and "/deep?3" as
  // "/deep".
  size_t requestsFor(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == method && r.path == path;
    return n;
  }

  // The list of requests grows over the whole test and is never reset here, so a test that saves
  // several pages must check its counts between the saves or subtract an earlier count.
  HTTPTestServer server;
  std::map<std::string, std::string> images;
};

TEST_F(NRWebPageServerTest, AFailedResourceFailsThePageOnlyWhenAsked) {
  image("/ok.png", 1);
  page("/p.html", "<img src=\"ok.png\"><img src=\"gone.png\">");
  // The same page is saved twice in one cache, the strict save first, each to its own file.
  for (bool failOnErrors : {true, false}) {
    SCOPED_TRACE(failOnErrors);
    auto delegate = std::make_shared<PageDelegate>();
    std::string file = tmpFile(failOnErrors ? "strict.html" : "lenient.html");
    auto saved = save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, failOnErrors, file, delegate);
    if (failOnErrors) {
      ASSERT_TRUE(saved->error());
      EXPECT_EQ(saved->error()->code(), kNRResourceStatusErrorType);
      EXPECT_EQ(saved->error()->domain(), "NRHTTPRequestErrorDomain");
      // The resource's failure, then the page's, and nothing after it.
      ASSERT_GE(delegate->failedRequests.size(), 2u);
      EXPECT_EQ(delegate->failedRequests.back(), saved);
      EXPECT_EQ(delegate->events.back(), "failed");
      auto gone = delegate->failedRequests[delegate->failedRequests.size() - 2];
      EXPECT_EQ(gone->url()->path(), "/gone.png");
      // The page takes over its resource's error, so the message the caller sees names the URL
      // that could not be fetched and not the page.
      EXPECT_EQ(gone->error(), saved->error());
      EXPECT_EQ(saved->error()->localizedDescription(),
                "Unable to fetch '" + server.url("/gone.png").absoluteString() + "': the server answered 404");
    } else {
      ASSERT_FALSE(saved->error());
      SavedPage result(readFile(file));
      auto values = result.valuesOf("img/src");
      ASSERT_EQ(values.size(), 2u);
      EXPECT_EQ(decodeDataURI(values[0])->second, images["/ok.png"]);
      EXPECT_EQ(values[1], "gone.png");
      // A failed resource keeps its entry, under the reference as the page writes it, but the
      // entry is an empty dictionary with neither type nor data.
      EXPECT_TRUE(saved->resourceList()["gone.png"].asDictionary()->empty());
    }
  }
}

// A resource whose file cannot be written (a folder stands where it goes)
// fails as a resource the server refused: the page fails when asked, else it
// keeps that reference as written and names no file for it.
TEST_F(NRWebPageServerTest, AResourceWhoseFileCannotBeWrittenFailsLikeAnyOther) {
  image("/ok.png", 1);
  image("/blocked.png", 2);
  page("/p.html", "<img src=\"ok.png\"><img src=\"blocked.png\">");
  // This request is never sent; it only lets the cache work out the path at which the image's
  // bytes will be stored.
  auto probe = NRHTTPRequest::requestWithURL(server.url("/blocked.png"));
  auto blockedPath = cache->pathToStoreCachedResponseDataForRequest(*probe);
  ASSERT_TRUE(blockedPath);
  for (bool failOnErrors : {true, false}) {
    SCOPED_TRACE(failOnErrors);
    // Both stores are emptied before each pass, so that the second cannot answer from the first.
    // The blocking folder is made after that, so that it is in place when the save starts.
    cache->clearCachedResponsesForStoragePolicy(kNRCacheStorageSession);
    cache->clearCachedResponsesForStoragePolicy(kNRCacheStoragePermanent);
    // The folder has a child, so it cannot be replaced by a file nor removed by a plain delete of
    // an empty folder.
    fs::create_directories(fs::path(*blockedPath) / "in-the-way");
    std::string file = tmpFile(failOnErrors ? "strict.html" : "lenient.html");
    auto saved = save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, failOnErrors, file,
                      std::make_shared<PageDelegate>());
    if (failOnErrors) {
      ASSERT_TRUE(saved->error());
      // The download itself succeeds, so the page is expected to end with a file error and not
      // with the status error that a missing image gives.
      EXPECT_EQ(saved->error()->code(), kNRFileManagementError);
      continue;
    }
    ASSERT_FALSE(saved->error());
    auto values = SavedPage(readFile(file)).valuesOf("img/src");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(decodeDataURI(values[0])->second, images["/ok.png"]);
    EXPECT_EQ(values[1], "blocked.png");
    EXPECT_TRUE(saved->resourceList()["blocked.png"].asDictionary()->empty());
  }
}

// A resource's file and cache entry are written on a worker under no lock
// the request thread takes: while one entry is being written, other requests
// run to their end, and the page is saved once the entry is in.
TEST_F(NRWebPageServerTest, WritingAResourcesCacheEntryHoldsUpNoOtherRequest) {
  // A cache whose store of one resource's download waits until it is let go.
  struct HeldCache : NRDownloadCache {
    std::mutex lock;
    std::condition_variable changed;
    bool storing = false, released = false, stored = false;
    void storeResponseForRequest(const NRHTTPRequest& request, double maxAge) override {
      // Only the GET for the image is held. The HEAD request that comes before it, the page and
      // any other request go straight through to the real store.
      if (request.url() && request.url()->path() == "/held.png" && request.requestMethod() == "GET") {
        std::unique_lock<std::mutex> g(lock);
        storing = true;
        changed.notify_all();
        // Waiting gives the lock back, so release() and the test's own checks can take it
        // meanwhile. The time limit keeps a failing test from blocking this thread for good. The
        // lock is gone before the base class stores the response.
        changed.wait_for(g, waiting::kTimeout, [&] { return released; });
        stored = true;
      }
      NRDownloadCache::storeResponseForRequest(request, maxAge);
    }
    // May be called more than once: the test calls it, and ReleaseAtEnd calls it again on the way
    // out.
    void release() {
      std::lock_guard<std::mutex> g(lock);
      released = true;
      changed.notify_all();
    }
  };
  auto held = std::make_shared<HeldCache>();
  held->setStoragePath(tmpFile("held-cache"));
  // A failed ASSERT leaves the test early; this destructor then still lets the held store go on.
  // It is declared after the cache pointer, so it runs while the cache is alive.
  struct ReleaseAtEnd {
    HeldCache& cache;
    ~ReleaseAtEnd() { cache.release(); }
  } releaseAtEnd{*held};
  image("/held.png", 1);
  image("/other.png", 2);
  page("/p.html", "<img src=\"held.png\">");

  const std::string file = tmpFile("held.html");
  // The page is set up by hand because save() returns only once the page has ended, and this test
  // needs to act while it is stuck.
  auto page = NRWebPageRequest::requestWithURL(server.url("/p.html"));
  page->setUrlReplacementMode(NRWebPageRequest::kNRReplaceWithDataURIs);
  page->setDownloadDestinationPath(file);
  page->setDownloadCache(held);
  auto pageDelegate = std::make_shared<PageDelegate>();
  page->setDelegate(pageDelegate);
  page->startAsynchronous();
  // From here on the page is known to be in the middle of storing its image. The flag is read
  // under the cache's lock, since another thread sets it.
  ASSERT_TRUE(nrtest::waitFor([&] {
    std::lock_guard<std::mutex> g(held->lock);
    return held->storing;
  })) << "the resource's entry was never stored";

  auto other = NRHTTPRequest::requestWithURL(server.url("/other.png"));
  auto otherDelegate = std::make_shared<RecordingDelegate>();
  run(other, otherDelegate);
  EXPECT_EQ(otherDelegate->count("finished"), 1u);
  EXPECT_EQ(other->responseData().view(), images["/other.png"]);
  {
    std::lock_guard<std::mutex> g(held->lock);
    // "stored" turns true when the wait ends, by release or by running out of time. Finding it
    // false after the other request has finished shows that the two really overlapped.
    EXPECT_FALSE(held->stored) << "the other request waited for the entry to be written";
  }
  EXPECT_FALSE(page->isFinished()) << "the page ended before its resource's entry was in";

  held->release();
  ASSERT_TRUE(nrtest::waitFor([&] { return pageDelegate->ended() && page->isFinished(); }));
  ASSERT_FALSE(page->error()) << page->error()->description();
  auto values = SavedPage(readFile(file)).valuesOf("img/src");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(decodeDataURI(values[0])->second, images["/held.png"]);
  // The base class stores the response after the hold, so the entry must be there and complete
  // once the page has finished.
  EXPECT_EQ(held->cachedResponseDataForURL(server.url("/held.png"))->view(), images["/held.png"]);
}

TEST_F(NRWebPageServerTest, ResourcesGetTheCallersHeadersAndKeepLoginsWithTheirServer) {
  image("/same.png", 1);
  image("/other.png", 2);
  // The second image is named by "localhost" while the page comes from 127.0.0.1. It is the same
  // process and port, but a different host name, so it stands for another server.
  server.route("/p.html", [&](const HTTPTestRequest&) {
    std::string other = "http://localhost:" + std::to_string(server.port()) + "/other.png";
    return HTTPTestResponse::text("<img src=\"same.png\"><img src=\"" + other + "\">", "text/html")
        .header("ETag", "\"page-1\"");
  });
  auto delegate = std::make_shared<PageDelegate>();
  auto page = NRWebPageRequest::requestWithURL(server.url("/p.html"));
  page->addRequestHeader("User-Agent", "Ysportal_iOS_2.1");
  page->addRequestHeader("X-Trail", "Besseggen");
  page->addRequestHeader("Authorization", "Basic dHVyOmdv");
  page->addRequestHeader("Cookie", "hut=1");
  page->setUrlReplacementMode(NRWebPageRequest::kNRReplaceWithDataURIs);
  page->setDownloadCache(cache);
  page->setDelegate(delegate);
  page->startAsynchronous();
  ASSERT_TRUE(nrtest::waitFor([&] { return page->isFinished(); }));
  ASSERT_FALSE(page->error());

  // Covers the page, both images and their HEAD requests, because each of them could carry a
  // header too many or too few.
  for (const auto& r : server.requests()) {
    SCOPED_TRACE(r.method + " " + r.path);
    EXPECT_EQ(r.header("User-Agent"), "Ysportal_iOS_2.1");
    EXPECT_EQ(r.header("X-Trail"), "Besseggen");
    bool sameServer = r.header("Host")->starts_with("127.0.0.1");
    // Comparing with sameServer checks both directions: the login headers must be present on
    // requests to the page's own host and absent on those to the other.
    EXPECT_EQ(r.header("Authorization").has_value(), sameServer);
    EXPECT_EQ(r.header("Cookie").has_value(), sameServer);
    EXPECT_NE(r.header("If-None-Match"), "\"page-1\"");
  }
  // Shows that the other host was really asked; without such a request the loop above would prove
  // nothing about it.
  EXPECT_EQ(requestsFor("GET", "/other.png"), 1u);

  // Saved again: the page goes out with its validator, its resources never with it.
  auto again =
      save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, {}, std::make_shared<PageDelegate>());
  ASSERT_FALSE(again->error());
  // Counts over both saves. The first had no stored validator to send, as the loop above checked,
  // so the total of one belongs to the second.
  size_t validated = 0;
  for (const auto& r : server.requests()) {
    if (r.path == "/p.html") validated += r.header("If-None-Match") == "\"page-1\"";
    if (r.path != "/p.html") {
      EXPECT_NE(r.header("If-None-Match"), "\"page-1\"") << r.path;
    }
  }
  EXPECT_EQ(validated, 1u);
}

TEST_F(NRWebPageServerTest, WhichContentTypesAreParsed) {
  image("/i.png", 1);
  struct Case {
    const char* type;
    int parsed;
    // The value as the cache kept it: a field read from the wire loses its
    // leading blanks, a stored one keeps them.
    bool stored = false;
  } cases[] = {
      {"text/html; charset=utf-8", NRWebPageRequest::kNRWebContentHTML},
      {"Text/HTML", NRWebPageRequest::kNRWebContentHTML},
      {"application/xhtml+xml", NRWebPageRequest::kNRWebContentHTML},
      {"application/xml", NRWebPageRequest::kNRWebContentOther},
      {"text/css", NRWebPageRequest::kNRWebContentCSS},
      {"image/png", NRWebPageRequest::kNRWebContentOther},
      {" text/html", NRWebPageRequest::kNRWebContentOther, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "/t" + std::to_string(n++);
    bool css = std::string_view(c.type) == "text/css";
    // The path goes into the image's query so that each case asks for an image URL of its own;
    // otherwise an image cached by one case could answer the next and upset the count.
    const std::string body = css ? "b { background: url(i.png?" + path + ") }" : "<img src=\"i.png?" + path + "\">";
    if (c.stored) {
      // Saved once from the server, then the kept field changed: the next save reads the page from the cache.
      server.route(path, HTTPTestResponse::text(body, "text/html").header("Cache-Control", "max-age=600"));
      // This first save only fills the cache. With max-age=600 the entry is still fresh at the
      // second save, which then reads the changed header from disk.
      ASSERT_FALSE(save(server.url(path), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile(path.substr(1)),
                        std::make_shared<PageDelegate>())
                       ->error());
      auto headers = cache->cachedResponseHeadersForURL(server.url(path));
      ASSERT_TRUE(headers);
      // Starts from the stored headers and changes one field, so that the others, which the cache
      // may need to judge the entry, stay as they were.
      platform::DictionaryBuilder changed(*headers);
      changed.set("Content-Type", platform::Value(c.type));
      ASSERT_TRUE(platform::PropertyList::writeFile(platform::Value(changed.build()),
                                                    *cache->pathToCachedResponseHeadersForURL(server.url(path)),
                                                    platform::PropertyListFormat::XML, true));
    } else {
      page(path, body, c.type);
    }
    // Taken after the preparing save, whose own image request must not be counted.
    size_t before = requestsFor("GET", "/i.png");
    auto saved = save(server.url(path), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile(path.substr(1)),
                      std::make_shared<PageDelegate>());
    EXPECT_FALSE(saved->error()) << c.type;
    EXPECT_EQ(saved->didUseCachedResponse(), c.stored) << c.type;
    EXPECT_EQ(saved->webContentType(), c.parsed) << c.type;
    // Uses the content type as a truth value: this relies on kNRWebContentOther being zero and the
    // HTML and CSS values not being zero.
    EXPECT_EQ(requestsFor("GET", "/i.png") - before, c.parsed ? 1u : 0u) << c.type;
  }
}

TEST_F(NRWebPageServerTest, WithoutAFileThePageIsRewrittenInMemory) {
  image("/i.png", 3);
  // The style sheet and the page both use i.png, so the image must come out right at two depths.
  server.route("/s.css", HTTPTestResponse::text("p { background: url(i.png) }", "text/css"));
  page("/p.html", "<link rel=\"stylesheet\" href=\"s.css\"><img src=\"i.png\">");
  auto saved =
      save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, {}, std::make_shared<PageDelegate>());
  ASSERT_FALSE(saved->error());
  SavedPage result(std::string(saved->responseData().view()));
  EXPECT_EQ(decodeDataURI(result.valuesOf("img/src")[0])->second, images["/i.png"]);
  auto css = decodeDataURI(result.valuesOf("link/href")[0]);
  ASSERT_TRUE(css);
  EXPECT_EQ(decodeDataURI(cssURLs(css->second)[0])->second, images["/i.png"]);
  // The list is keyed by the reference as written. When resources are embedded, an entry carries
  // the type and the bytes themselves, and no path to a file.
  auto entry = saved->resourceList()["i.png"];
  EXPECT_EQ(entry["ContentType"], platform::Value("image/png"));
  EXPECT_EQ(entry["Data"].asData()->view(), images["/i.png"]);
  EXPECT_TRUE(entry["DataPath"].isNil());
}

TEST_F(NRWebPageServerTest, APageFromTheCacheIsTheSavedPage) {
  image("/i.png", 4);
  server.route("/p.html",
               HTTPTestResponse::text("<img src=\"i.png\">", "text/html").header("Cache-Control", "max-age=600"));
  std::string first = tmpFile("first"), second = tmpFile("second");
  auto saved = save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, first,
                    std::make_shared<PageDelegate>());
  ASSERT_FALSE(saved->error());
  // Counted between the saves, so it includes every request of the first one, and any difference
  // later comes from the second.
  size_t before = server.requestCount();
  auto again = save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, second,
                    std::make_shared<PageDelegate>());
  ASSERT_FALSE(again->error());
  EXPECT_TRUE(again->didUseCachedResponse());
  EXPECT_EQ(server.requestCount(), before);  // neither the page nor its image went out
  // What was cached is the page with its image already embedded, so the second file must be
  // identical to the first without the image being fetched again.
  EXPECT_EQ(readFile(second), readFile(first));
  EXPECT_EQ(decodeDataURI(SavedPage(readFile(second)).valuesOf("img/src")[0])->second, images["/i.png"]);
}

TEST_F(NRWebPageServerTest, BadPagesEndWithClearErrors) {
  // An empty page cannot be parsed; the next page can.
  page("/empty.html", "");
  auto delegate = std::make_shared<PageDelegate>();
  auto empty =
      save(server.url("/empty.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("empty"), delegate);
  ASSERT_TRUE(empty->error());
  EXPECT_EQ(empty->error()->code(), kNRUnableToProcessPageErrorType);
  EXPECT_EQ(empty->error()->localizedDescription(), "Error: unable to parse reponse XML");
  // A good page saved right after the failed one shows that the parse error leaves nothing behind
  // that spoils the next parse.
  image("/i.png", 5);
  page("/fine.html", "<p><img src=\"i.png\"></p>");
  auto fine = save(server.url("/fine.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("fine"),
                   std::make_shared<PageDelegate>());
  EXPECT_FALSE(fine->error());
  EXPECT_EQ(requestsFor("GET", "/i.png"), 1u);

  // Not a page at all: kept as downloaded.
  server.route("/photo", HTTPTestResponse::text(blob(2000, 6), "image/jpeg"));
  auto photo = save(server.url("/photo"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("photo"),
                    std::make_shared<PageDelegate>());
  EXPECT_FALSE(photo->error());
  // The expected bytes are made again from the same size and seed.
  EXPECT_EQ(readFile(tmpFile("photo")), blob(2000, 6));

  // A style sheet whose last url( never closes.
  server.route("/open.css",
               HTTPTestResponse::text("p { background: url(i.png) } q { background: url(i.png", "text/css"));
  auto open = save(server.url("/open.css"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("open.css"),
                   std::make_shared<PageDelegate>());
  EXPECT_FALSE(open->error());
  EXPECT_EQ(cssURLs(readFile(tmpFile("open.css"))).size(), 2u);
  // The unclosed token reaches to the end of the file and is still replaced, so the saved sheet
  // ends inside a data URI.
  EXPECT_TRUE(cssURLs(readFile(tmpFile("open.css")))[1].starts_with("data:image/png;base64,"));
}

TEST_F(NRWebPageServerTest, PagesInUTF16AndUTF32AreReadInTheirByteOrder) {
  image("/i.png", 11);
  using platform::StringEncoding;
  auto encoded = [](std::string_view text, StringEncoding form) {
    auto bytes = platform::convertFromUTF8(text, form);
    // Built from a range, not from a C string, because these encodings are full of zero bytes: "<"
    // is 3C 00 in little-endian UTF-16.
    return std::string(bytes->begin(), bytes->end());
  };
  // The letter outside ASCII shows whether the byte order was read correctly: U+00F8 is F8 00 in
  // little-endian UTF-16 and 00 F8 in big-endian.
  const std::string html = "<html><body><p>Fl\u00f8yen</p><img src=\"i.png\"></body></html>";
  struct Case {
    const char* type;
    StringEncoding form;
    bool bom;
  } cases[] = {
      {"text/html; charset=utf-16le", platform::kUTF16LittleEndianStringEncoding, false},
      {"text/html; charset=utf-16be", platform::kUTF16BigEndianStringEncoding, false},
      {"text/html; charset=utf-32le", platform::kUTF32LittleEndianStringEncoding, false},
      {"text/html; charset=utf-32be", platform::kUTF32BigEndianStringEncoding, false},
      {"text/html; charset=utf-16", platform::kUTF16LittleEndianStringEncoding, true},
      {"text/html; charset=utf-16", platform::kUTF16BigEndianStringEncoding, true},
      {"text/html", platform::kUTF16LittleEndianStringEncoding, true},
      {"text/html", platform::kUTF16BigEndianStringEncoding, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "/u" + std::to_string(n++);
    SCOPED_TRACE(path + ": " + c.type + (c.bom ? ", with a byte-order mark" : ""));
    // The mark goes through the same conversion as the text, so it comes out in the form's own
    // order: FF FE for little-endian UTF-16 and FE FF for big-endian.
    page(path, (c.bom ? encoded("\uFEFF", c.form) : "") + encoded(html, c.form), c.type);
    auto saved = save(server.url(path), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile(path.substr(1)),
                      std::make_shared<PageDelegate>());
    ASSERT_FALSE(saved->error()) << saved->error()->localizedDescription();
    // A page whose character set names the byte order is saved in its own
    // form; one known by its byte-order mark, in ASCII with references.
    std::string raw = readFile(tmpFile(path.substr(1)));
    // SavedPage reads UTF-8, so a page saved in its own encoding is converted first. The ASCII
    // form is already valid UTF-8 and is taken as it is.
    auto text = c.bom ? std::optional(raw) : platform::convertToUTF8(raw, c.form);
    ASSERT_TRUE(text);
    SavedPage result(*text);
    ASSERT_EQ(result.valuesOf("img/src").size(), 1u);
    EXPECT_EQ(decodeDataURI(result.valuesOf("img/src")[0])->second, images["/i.png"]);
    EXPECT_NE(text->find(c.bom ? "Fl&oslash;yen" : "Fl\u00f8yen"), std::string::npos);
  }
}

TEST_F(NRWebPageServerTest, AReferenceInsideAnotherIsLeftToItsOwnToken) {
  // "a.png" is also part of "xa.png" and of the comment: only the url() tokens change.
  image("/a.png", 7);
  image("/xa.png", 8);
  server.route("/s.css", HTTPTestResponse::text(
                             "p { background: url(xa.png) } q { background: url(a.png) } /* a.png */", "text/css"));
  auto saved = save(server.url("/s.css"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("s.css"),
                    std::make_shared<PageDelegate>());
  ASSERT_FALSE(saved->error());
  std::string css = readFile(tmpFile("s.css"));
  auto refs = cssURLs(css);
  ASSERT_EQ(refs.size(), 2u);
  // The longer name comes first in the sheet. Replacing the text "a.png" wherever it occurs would
  // damage "xa.png" before its own turn came.
  EXPECT_EQ(decodeDataURI(refs[0])->second, images["/xa.png"]);
  EXPECT_EQ(decodeDataURI(refs[1])->second, images["/a.png"]);
  EXPECT_TRUE(css.ends_with(") } /* a.png */")) << css.substr(css.size() - 40);
}

TEST_F(NRWebPageServerTest, CyclicAndEndlessFramesEnd) {
  // Between them the two pages hold a direct cycle, a cycle through another page, and a reference
  // to itself that differs only by its fragment and must count as the same page.
  page("/a.html", "<iframe src=\"b.html\"></iframe><iframe src=\"a.html\"></iframe>");
  page("/b.html", "<iframe src=\"a.html\"></iframe><iframe src=\"/b.html#x\"></iframe>");
  server.route("/cycle.css",
               HTTPTestResponse::text("@import url(cycle.css); p { background: url(a.html) }", "text/css"));
  auto cyclic = save(server.url("/a.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("a"),
                     std::make_shared<PageDelegate>());
  EXPECT_FALSE(cyclic->error());
  // Checked before the style sheet is saved, because that sheet refers to a.html as well and could
  // add requests.
  EXPECT_EQ(requestsFor("GET", "/a.html"), 1u);
  EXPECT_EQ(requestsFor("GET", "/b.html"), 1u);
  auto sheet = save(server.url("/cycle.css"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("c"),
                    std::make_shared<PageDelegate>());
  EXPECT_FALSE(sheet->error());
  EXPECT_EQ(requestsFor("GET", "/cycle.css"), 1u);

  // Every page frames a new one: the nesting stops at its limit.
  server.route("/deep", [](const HTTPTestRequest& r) {
    // Without a query the number is 0, so /deep frames deep?1, which frames deep?2, and so on
    // without end. Each URL is new, so recognising repeated pages cannot stop it; only the depth
    // limit can.
    int n = r.query.empty() ? 0 : std::stoi(r.query);
    return HTTPTestResponse::text("<iframe src=\"deep?" + std::to_string(n + 1) + "\"></iframe>", "text/html");
  });
  auto deep = save(server.url("/deep"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("deep"),
                   std::make_shared<PageDelegate>());
  EXPECT_FALSE(deep->error());
  // The page itself is fetched at depth 0 and one frame at each depth up to the limit, which gives
  // the limit plus one.
  EXPECT_EQ(requestsFor("GET", "/deep"), static_cast<size_t>(NRWebPageRequest::kNRMaximumNestingDepth + 1));
}

// Data URIs go into the saved page whole whether the writer puts them in as it
// writes (an image) or the serialiser writes them (a style sheet whose type
// holds a blank, which the serialiser escapes in a link), side by side in one page.
TEST_F(NRWebPageServerTest, DataURIsWithAndWithoutBlanksInTheirTypeComeOutWhole) {
  image("/i.png", 4);
  server.route("/s.css", HTTPTestResponse::text("p { color: red }", "text/css; charset=utf-8"));
  page("/p.html",
       "<html><head><link rel=\"stylesheet\" href=\"s.css\"></head><body><img src=\"i.png\">"
       "<p style=\"background: url(i.png)\">Sk\xC3\xA5la</p><img src=\"i.png\"></body></html>");
  auto saved = save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("p"),
                    std::make_shared<PageDelegate>());
  ASSERT_FALSE(saved->error());
  auto file = platform::FileManager::contentsOfFile(tmpFile("p"));
  ASSERT_TRUE(file);
  SavedPage result{std::string(file->view())};
  auto images = result.valuesOf("img/src");
  ASSERT_EQ(images.size(), 2u);
  // The local list has the same name as the fixture's map of served bytes, so the member has to be
  // reached through this->.
  for (const auto& uri : images) EXPECT_EQ(decodeDataURI(uri)->second, this->images["/i.png"]);
  ASSERT_EQ(result.valuesOf("p/style").size(), 1u);
  EXPECT_EQ(decodeDataURI(cssURLs(result.valuesOf("p/style")[0])[0])->second, this->images["/i.png"]);
  auto links = result.valuesOf("link/href");
  ASSERT_EQ(links.size(), 1u);
  auto css = decodeDataURI(links[0]);
  ASSERT_TRUE(css) << links[0];
  // The blank in the type comes back as %20 because decodeDataURI leaves escapes alone; the
  // encoded bytes after the marker must be untouched.
  EXPECT_EQ(*css, std::make_pair(std::string("text/css;%20charset=utf-8"), std::string("p { color: red }")));
}

TEST_F(NRWebPageServerTest, ALargeResourceIsEmbeddedWhole) {
  // 50 MiB: one random MiB, each copy stamped with its number.
  std::string block = blob(size_t(1) << 20, 9), big;
  // The stamp in the first byte makes each MiB different from the others, so a block that is lost,
  // repeated or out of place changes the result.
  for (char copy = 0; copy < 50; ++copy) {
    block[0] = copy;
    big += block;
  }
  server.route("/big.png", HTTPTestResponse::text(big, "image/png"));
  page("/p.html", "<img src=\"big.png\">");
  auto saved = save(server.url("/p.html"), NRWebPageRequest::kNRReplaceWithDataURIs, true, tmpFile("big"),
                    std::make_shared<PageDelegate>());
  ASSERT_FALSE(saved->error());
  // Read as text: the saved page is one element around the image.
  auto file = platform::FileManager::contentsOfFile(tmpFile("big"));
  ASSERT_TRUE(file);
  std::string_view text = file->view();
  size_t begin = text.find("src=\"data:");
  ASSERT_NE(begin, std::string::npos);
  // Skips the five characters of src=" so that the slice starts at "data:". Base64 contains no
  // quotes, so the next one closes the attribute.
  begin += 5;
  size_t end = text.find('"', begin);
  ASSERT_NE(end, std::string::npos);
  auto decoded = decodeDataURI(text.substr(begin, end - begin));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->first, "image/png");
  // A plain comparison, so that a failure does not print 50 MiB of bytes.
  EXPECT_TRUE(decoded->second == big);
}

// A saving process killed at any moment never leaves a page written in part.
// The destination (the caller's staging file) holds the page saved before,
// the page as downloaded while its resources come in, or the whole new page;
// the cache, where a later save looks for the saved page, holds the whole new
// page or nothing (never the page as downloaded).
TEST_F(NRWebPageServerTest, AProcessKilledMidSaveNeverLeavesAPageInPart) {
  // Forty images of 163,840 bytes make about 6.5 MB before encoding, which gives both the download
  // and the writing enough length to be interrupted.
  constexpr int kImages = 40;
  std::string html = "<html><body>";
  for (int i = 0; i < kImages; ++i) {
    std::string path = "/i" + std::to_string(i) + ".png";
    images[path] = blob(160 << 10, static_cast<unsigned>(100 + i));
    server.route(path, HTTPTestResponse::text(images[path], "image/png").header("Cache-Control", "max-age=600"));
    html += "<img src=\"" + path.substr(1) + "\">";
  }
  html += "</body></html>";
  server.route("/p.html", HTTPTestResponse::text(html, "text/html").header("Cache-Control", "max-age=600"));
  const URL pageURL = server.url("/p.html");
  const std::string home = tmpFile("saver"), destination = tmpFile("saved-page"), cacheDir = tmpFile("saver-cache");
  fs::create_directories(home);
  const std::string oldPage = "<html><body><p>Saved before</p></body></html>";
  // The old page is in place before the first run, so a kill that comes before anything is
  // downloaded has a known result.
  ASSERT_TRUE(platform::FileManager::writeFile(destination, oldPage, false));

  // The page counts as whole only if all forty images are there, in order, and each decodes to the
  // bytes served; a file cut off at any point inside them fails.
  auto isWholeNewPage = [&](const std::string& text) {
    auto sources = SavedPage(text).valuesOf("img/src");
    if (sources.size() != kImages) return false;
    for (int i = 0; i < kImages; ++i) {
      auto decoded = decodeDataURI(sources[static_cast<size_t>(i)]);
      if (!decoded || decoded->second != images["/i" + std::to_string(i) + ".png"]) return false;
    }
    return true;
  };
  auto expectNothingHalfWritten = [&](const char* when) {
    std::string onDisk = readFile(destination);
    EXPECT_TRUE(onDisk == oldPage || onDisk == html || isWholeNewPage(onDisk)) << when << ": " << onDisk.substr(0, 200);
    // A new cache object over the saver's folder sees what a later process would find on disk. No
    // headers means there is no entry, which is allowed; if there are headers, the data must be
    // the whole page.
    NRDownloadCache reader;
    reader.setStoragePath(cacheDir);
    if (reader.cachedResponseHeadersForURL(pageURL)) {
      auto cached = reader.cachedResponseDataForURL(pageURL);
      EXPECT_TRUE(cached && isWholeNewPage(std::string(cached->view()))) << when << ": the cache holds a page in part";
    }
  };
  const auto limit = waiting::kTimeout * 6;

  // Killed while the resources come in, then while the page is written, then left to finish.
  enum class Until { Resources, Writing, End };
  for (Until until : {Until::Resources, Until::Writing, Until::End}) {
    testsupport::PipedProcess saver({YS_HTTP_PAGE_SAVER, home, pageURL.absoluteString(), destination, cacheDir});
    ASSERT_TRUE(saver.started());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Writing is recognised by a temporary file beside the destination, so this depends on how the
    // writer names it. The error code keeps a folder that cannot be opened from throwing.
    auto writing = [&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::path(destination).parent_path(), ec))
        if (e.path().filename().string().starts_with("saved-page.tmp-")) return true;
      return false;
    };
    bool reached = true;
    if (until == Until::Resources) {
      // The page is in and a third of its images have been asked for.
      reached = nrtest::waitFor([&] { return requestsFor("GET", "/i13.png") > 0; });
    } else if (until == Until::Writing) {
      while (!(reached = writing()) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
    std::string out;
    int status = 0;
    if (until != Until::End) {
      status = saver.kill();
    } else {
      // The output is read to its end before the wait, so the child cannot be stuck on a full pipe
      // while the test waits for it to exit.
      for (std::optional<char> c; (c = saver.readChar());) out += *c;
      status = saver.wait();
    }
    // Had the stage not been seen, the kill would have come at some other moment and the pass
    // would show nothing about that stage.
    EXPECT_TRUE(reached) << static_cast<int>(until);
    if (until == Until::End) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(out, "saved\n");
      EXPECT_TRUE(isWholeNewPage(readFile(destination)));
    }
    // Runs after the process is gone in each pass, so nothing can change the files during the
    // check. Files left by a killed run stay for the next one, which must cope with them.
    expectNothingHalfWritten(until == Until::Resources ? "resources" : until == Until::Writing ? "writing" : "end");
  }
  NRDownloadCache reader;
  reader.setStoragePath(cacheDir);
  // The checks in the loop accept an empty cache, so this one makes sure that the completed run
  // really did store its page.
  EXPECT_TRUE(reader.cachedResponseHeadersForURL(pageURL));
}

}  // namespace
