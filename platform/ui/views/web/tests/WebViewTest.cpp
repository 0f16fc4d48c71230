/*
 * Drives a real web view in a test window through its public calls and checks what it shows and
 * what it tells its delegate. Pages come from strings, fixture files, data: addresses and a server
 * on the loopback, while a recorder notes each question and event in order. Loads end on the run
 * loop, so a test starts a load, pumps the loop until the recorder has counted one more end, and
 * only then looks at text, links, pixels or scroll position. Each test starts with a URL cache of
 * its own and no cookies.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/URLCache.h"
#include "platform/net/URLError.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/views/WebView.h"
#include "platform/ui/views/tests/ViewTestSupport.h"
#include "testsupport/Command.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/ScopedSandbox.h"
#include "testsupport/Waiting.h"
#include "testsupport/graphics/ImageComparison.h"

using namespace platform;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

std::string fixturePath(const std::string& name) {
  return std::string(YS_PLATFORM_SOURCE_DIR) + "/ui/views/web/tests/fixtures/" + name;
}

// A file that cannot be read gives an empty string, not a failure here; the test sees it as an
// empty page.
std::string fixture(const std::string& name) {
  auto data = FileManager::contentsOfFile(fixturePath(name));
  return data ? std::string(data->view()) : std::string();
}

// Records what the web view tells its delegate, and answers should-start.
class Recorder : public WebViewDelegate {
 public:
  bool webViewShouldStartLoadWithRequest(WebView&, const URLRequest& request, WebViewNavigationType type) override {
    asked.push_back(request.url().absoluteString());
    types.push_back(type);
    return allow;
  }
  void webViewDidStartLoad(WebView&) override { events.push_back("start"); }
  void webViewDidFinishLoad(WebView&) override {
    events.push_back("finish");
    ++ended;
  }
  // Kept as "fail <code>", so that a test can compare a whole sequence of events, errors included,
  // as plain strings.
  void webViewDidFailLoadWithError(WebView&, const ErrorPtr& error) override {
    events.push_back("fail " + std::to_string(error->code()));
    ++ended;
  }

  // The answer given to each should-start question. A test that sets it to false does so after its
  // first load, since that load asks too.
  bool allow = true;
  std::vector<std::string> asked;
  std::vector<WebViewNavigationType> types;
  std::vector<std::string> events;
  // Finishes and failures together, counted over the whole test. It is not set back when a test
  // clears `events`.
  int ended = 0;
};

class WebViewTest : public viewtest::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // A new shared cache for each test, and no cookies left over: both are shared by the process,
    // and a response or cookie from an earlier test would change which requests reach the server.
    URLCache::setSharedURLCache(std::make_shared<URLCache>(4 * 1024 * 1024, 512 * 1024, ""));
    HTTPCookieStorage::sharedHTTPCookieStorage().removeAllCookies();
    web = std::make_shared<WebView>(Rect(0, 0, 320, 480));
    web->setDelegate(recorder);
    window->addSubview(web);
  }
  void TearDown() override {
    web->stopLoading();
    // The condition is never true, so this just runs the loop for 20 ms. What stopLoading() has
    // left on the loop runs while the view, the window and the cache still exist.
    pump([] { return false; }, std::chrono::milliseconds(20));
    web->removeFromSuperview();
    web.reset();
    URLCache::setSharedURLCache(nullptr);
    WindowTest::TearDown();
  }

  // Runs the main loop until the condition holds or the time is up. Callers that need the
  // condition assert the result; those that pass one that is always false only want the time to
  // pass.
  bool pump(const std::function<bool()>& until, std::chrono::milliseconds timeout = waiting::kTimeout) {
    return RunLoop::main().runUntil(until, timeout);
  }
  // `n` is the total since the test began, not the number of further loads: after one finished
  // load the next wait is for 2. A failure counts as an end too, so a load that goes wrong returns
  // here at once, and the events tell which it was.
  bool waitForEnds(int n) {
    return pump([&] { return recorder->ended >= n; });
  }

  // The whole page as laid out at the view's width.
  ImagePtr pagePicture() {
    web->layoutIfNeeded();
    // An empty page may have no height, and an image needs at least one row, hence the minimum of
    // 1.
    Size size{320, std::max(1.0, web->contentHeight())};
    return GraphicsContext::imageWithDrawing(size, true, 1, [&](GraphicsContext& context) {
      context.setFillColor(Color::white());
      context.fillRect(Rect(0, 0, size.width, size.height));
      web->drawPage(Rect(0, 0, size.width, size.height));
    });
  }

  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<WebView> web;
};

// --- Layout ------------------------------------------------------------------

struct PageCase {
  const char* file;
  // Null for a page loaded without a base address.
  const char* base;
  const char* golden;
};

TEST_F(WebViewTest, FixturePagesLayOutAsTheirGoldensAndListTheLinksXmllintFinds) {
  const PageCase cases[] = {
      {"object_page.html", "https://tur.example.org/hytte/fjellhytta-1234/app/", "web_object_page"},
      {"comments_page.html", "https://tur.example.org/hytte/fjellhytta-1234/kommentar/app/", "web_comments_page"},
      {"about_page.html", nullptr, "web_about_page"},
      {"style_page.html", nullptr, "web_style_page"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.file);
    // All the pages go through one view and one recorder, so each round waits for one end more
    // than there were before it.
    const int before = recorder->ended;
    std::optional<URL> base;
    if (c.base) base = URL::parse(c.base);
    web->loadHTMLString(fixture(c.file), base);
    ASSERT_TRUE(waitForEnds(before + 1));
    EXPECT_EQ(recorder->events.back(), "finish");
    auto picture = pagePicture();
    ASSERT_NE(picture, nullptr);
    // Compared with some tolerance, unlike the long page below, where two drawings made in the
    // same run must agree exactly.
    EXPECT_TRUE(testsupport::matchesGolden(*picture, viewtest::golden(c.golden), {.channel = 8, .pixels = 60}));

    // Link targets and texts in document order, as libxml2's own tool reads them.
    const std::string file = fixturePath(c.file);
    // Asks xmllint about the fixture file itself, as a second opinion that does not pass through
    // the view. Expression and path stand in single quotes in the shell command, so neither may
    // contain one. The newline that ends the output is dropped, since the view's strings have
    // none.
    auto xpath = [&](const std::string& expression) {
      std::string command = "xmllint --html --xpath '";
      command += expression;
      command += "' '";
      command += file;
      command += "' 2>/dev/null";
      auto [out, status] = testsupport::runCommand(command);
      EXPECT_EQ(status, 0) << "xmllint (libxml2-utils) is needed";
      if (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    };
    const std::string count = xpath("count(//a[@href])");
    auto links = web->links();
    // Ends the test when the counts differ, so the loop below compares link by link only when both
    // lists are equally long.
    ASSERT_EQ(std::to_string(links.size()), count);
    for (size_t i = 0; i < links.size(); ++i) {
      // XPath counts from 1, the vector from 0.
      const std::string n = std::to_string(i + 1);
      EXPECT_EQ(links[i].href, xpath("string((//a[@href])[" + n + "]/@href)"));
      // normalize-space() trims the text and makes each run of white space one space, so the view
      // must list its link texts collapsed in the same way.
      EXPECT_EQ(links[i].text, xpath("normalize-space((//a[@href])[" + n + "])"));
    }
  }
  // The view still shows the last page of the table, style_page.html. It was loaded without a
  // base, which is why its location is about:blank.
  EXPECT_EQ(web->title(), "Stiler");
  EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("document.title"), "Stiler");
  EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("window.location.href"), "about:blank");
  // An assignment to a style has no value to give back: the answer is an empty string.
  EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("document.body.style.webkitTouchCallout='none';"), "");
}

TEST_F(WebViewTest, RelativeLinksResolveAgainstTheBaseAndTheScrollViewTakesTheWholePage) {
  web->loadHTMLString(fixture("object_page.html"), URL::parse("https://tur.example.org/hytte/fjellhytta-1234/app/"));
  ASSERT_TRUE(waitForEnds(1));
  auto links = web->links();
  ASSERT_GE(links.size(), 3U);
  EXPECT_EQ(links[1].url, "https://tur.example.org/tur/langs-vatnet-4711/app/");
  EXPECT_EQ(links[2].url, "https://tur.example.org/hytte/2345/app");
  EXPECT_EQ(web->scrollView()->contentSize().height, web->contentHeight());
  // 480 is the view's own height, so the page must reach beyond one screen for the check on the
  // scroll view's size to mean something.
  EXPECT_GT(web->contentHeight(), 480);
}

// A long page: a coloured block taller than a screen, a table with a coloured
// row half-way, a rule, pictures with and without their size given.
std::string longPage() {
  auto dot =
      "data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGM4oaEBRAwQCgAhLgRhHuBtwgAAAABJRU5ErkJggg==";
  std::string html = "<style>.boks { background-color: #dde8f0 } tr.merket { background-color: #f0e0c0 }</style>";
  html += "<h1>Lang side</h1><div class=\"boks\">";
  for (int i = 0; i < 40; ++i)
    html +=
        "<p>Avsnitt " + std::to_string(i) + ": stien går langs vatnet og opp lia mot skaret, der den deler seg.</p>";
  html += "</div><table>";
  // Row 15 of the 30 alone gets the class with a background, so a coloured fill starts and ends in
  // the middle of the table.
  for (int i = 0; i < 30; ++i)
    html += std::string("<tr") + (i == 15 ? " class=\"merket\"" : "") + "><td>rad " + std::to_string(i) +
            "</td><td>en celle med nok tekst til to linjer i kolonnen</td></tr>";
  // The same picture twice: first without a size, so that its own must be used, then with 100 by
  // 60 from its attributes.
  html += "</table><hr><img src=\"" + std::string(dot) + "\"><img src=\"" + dot + "\" width=\"100\" height=\"60\">";
  for (int i = 0; i < 60; ++i) html += "<p><i>Slutt</i> " + std::to_string(i) + "</p>";
  return html;
}

TEST_F(WebViewTest, ALongPageLaidOutAsItScrollsShowsAsWhenLaidOutWhole) {
  const std::string html = longPage();
  web->loadHTMLString(html, std::nullopt);
  ASSERT_TRUE(waitForEnds(1));
  // This second view has no delegate and is in no window, so the wait below asks isLoading()
  // instead of counting ends.
  auto whole = std::make_shared<WebView>(Rect(0, 0, 320, 480));
  whole->loadHTMLString(html, std::nullopt);
  ASSERT_TRUE(pump([&] { return !whole->isLoading(); }));
  const double height = whole->contentHeight();
  // Six screens are 2880, which is also where the band starting at 2400 ends. All the fixed
  // positions below are thus on the page.
  ASSERT_GT(height, 480 * 6);
  // Before it is laid out whole, the rest of the page is guessed.
  const double guessed = web->scrollView()->contentSize().height;
  // The guess must be read before the loop scrolls this view, since scrolling places more of the
  // page and brings the figure nearer to the true height.
  EXPECT_NEAR(guessed, height, height * 0.25);

  auto band = [](WebView& view, double top) {
    return GraphicsContext::imageWithDrawing({320, 480}, true, 1, [&](GraphicsContext& context) {
      context.setFillColor(Color::white());
      context.fillRect(Rect(0, 0, 320, 480));
      view.drawPage(Rect(0, top, 320, 480));
    });
  };
  // The positions go downwards, so each scroll makes the view place boxes it has not placed
  // before, on top of what earlier steps left. The last one shows the final screen, after which
  // nothing is left to guess.
  for (double top : {0.0, 300.0, 1100.0, 2400.0, height - 480}) {
    SCOPED_TRACE(top);
    web->scrollView()->setContentOffset({0, top});
    auto shown = band(*web, top);
    auto expected = band(*whole, top);
    auto difference = testsupport::compareImages(*shown, *expected, 0);
    EXPECT_TRUE(difference.sameSize);
    // No pixel may differ: a box placed a fraction off by the piecewise layout would show here.
    EXPECT_EQ(difference.differingPixels, 0U);
  }
  // With the bottom reached, the height must be the exact one and no longer an estimate, both in
  // the view and in its scroll view.
  EXPECT_EQ(web->contentHeight(), height);
  EXPECT_EQ(web->scrollView()->contentSize().height, height);
  EXPECT_EQ(web->text(), whole->text());
}

// A page with links into itself at its top and the elements they name far below.
std::string pageWithParts(int paragraphsBefore) {
  // Makes only the links and the filler. The caller appends the element named "bunn"; no element
  // is ever named "ukjent", which makes the second link the one that leads nowhere.
  std::string html = "<p><a href=\"#bunn\">Til bunnen</a></p><p><a href=\"#ukjent\">Ukjent</a></p>";
  for (int i = 0; i < paragraphsBefore; ++i)
    html += "<p>Avsnitt " + std::to_string(i) + ": stien går langs vatnet og opp lia mot skaret.</p>";
  return html;
}

TEST_F(WebViewTest, AddressesAndLinksWithANameScrollToTheirElementWithoutALoad) {
  // The height of what comes before the element: where the view scrolls to.
  auto before = std::make_shared<WebView>(Rect(0, 0, 320, 480));
  before->loadHTMLString(pageWithParts(60), std::nullopt);
  ASSERT_TRUE(pump([&] { return !before->isLoading(); }));
  // This page ends where the heading begins in the longer page below, so its height is the offset
  // expected after the jump. The two need not meet to the pixel, hence the tolerance of 8.
  const double top = before->contentHeight();

  std::string html = pageWithParts(60) + "<h2 id=\"del2\">Del 2</h2>";
  for (int i = 0; i < 60; ++i) html += "<p>Mer tekst " + std::to_string(i) + "</p>";
  html += "<p><a name=\"bunn\">Bunnen</a></p>";
  // The fragment is part of the base address, and the load itself must scroll to it. Sixty
  // paragraphs stand before the heading, so it lies below the first screen and has to be placed
  // before its top is known.
  web->loadHTMLString(html, URL::parse("https://tur.example.org/tur/1/#del2"));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_NEAR(web->scrollView()->contentOffset().y, top, 8);

  // Taps on the links at the top: one to a name far down, one to no element.
  web->loadHTMLString(html, std::nullopt);
  ASSERT_TRUE(waitForEnds(2));
  // The new page has no fragment in its address and must start at the top, not where the page
  // before it was scrolled to. The tap helper below also relies on this.
  ASSERT_EQ(web->scrollView()->contentOffset().y, 0);
  // A copy from before the taps. It is compared again further down, where a jump within the page
  // must have added no start, finish or failure.
  const auto events = recorder->events;
  // Looks for the link by trying points 4 apart down the left side, so the test need not know
  // where the lines fall. It covers only the top 100, so the view must be scrolled to the top. The
  // result tells whether the link was found and tapped, not what the tap led to; the short pump
  // lets the tap take effect.
  auto tapLink = [&](const std::string& url) {
    for (int y = 0; y < 100; y += 4) {
      auto link = web->linkAtPoint({12, static_cast<double>(y)});
      if (link && link->absoluteString() == url) {
        fingers->tap(web->convertPointToView({12, static_cast<double>(y)}, nullptr));
        pump([] { return false; }, std::chrono::milliseconds(20));
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(tapLink("about:blank#ukjent"));
  EXPECT_EQ(web->scrollView()->contentOffset().y, 0);
  ASSERT_TRUE(tapLink("about:blank#bunn"));
  // A link within the page is put to the delegate like any other, though no load follows.
  EXPECT_EQ(recorder->asked.back(), "about:blank#bunn");
  EXPECT_EQ(recorder->types.back(), WebViewNavigationType::LinkClicked);
  // The end of the page: the element is in the last screen.
  EXPECT_EQ(web->scrollView()->contentOffset().y, web->contentHeight() - 480);
  EXPECT_FALSE(web->isLoading());
  EXPECT_EQ(recorder->events, events);
  EXPECT_NE(web->text().find("Bunnen"), std::string::npos);
  EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("window.location.href"), "about:blank#bunn");

  // The delegate's no keeps the page where it is.
  web->scrollView()->setContentOffset({0, 0});
  recorder->allow = false;
  ASSERT_TRUE(tapLink("about:blank#bunn"));
  EXPECT_EQ(web->scrollView()->contentOffset().y, 0);
}

// --- Bad input ---------------------------------------------------------------

TEST_F(WebViewTest, BadPagesGiveAPageNeverACrash) {
  std::string deep;
  // 5000 turns open 10000 elements, far past the depth of 160 at which layout stops, so the text
  // at the bottom is not expected. The empty string in the table is found in any text: that case
  // asks only that the load finishes and the page can be drawn.
  for (int i = 0; i < 5000; ++i) deep += "<div><span>";
  deep += "bunn";
  struct Case {
    const char* what;
    std::string html;
    const char* text;  // expected to be shown (a part of it)
  } cases[] = {
      {"malformed", "<p>en <b>fet <i>og skrå</p> <table><tr><td>celle</table></div></div>", "celle"},
      {"deeply nested", deep, ""},
      {"broken data address", "<p>før</p><img src=\"data:image/png;base64,@@@\" width=20 height=20><p>etter</p>",
       "etter"},
      {"picture that does not decode", "<img src=\"data:image/png;base64,AAAA\"><p>etter</p>", "etter"},
      {"picture outside the temporary directory", "<img src=\"file:///etc/passwd\"><p>etter</p>", "etter"},
      {"style that does not parse",
       "<style>p { color: ; } }}} { a</style><p style=\"font-size: -4px; color\">tekst</p>", "tekst"},
      {"empty", "", ""},
      {"only text", "bare tekst", "bare tekst"},
  };
  int ends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    web->loadHTMLString(c.html, std::nullopt);
    ASSERT_TRUE(waitForEnds(++ends));
    EXPECT_EQ(recorder->events.back(), "finish");
    EXPECT_NE(web->text().find(c.text), std::string::npos) << web->text();
    // Drawing is part of the check, since a page may load well and still hold boxes that cannot be
    // drawn.
    ASSERT_NE(pagePicture(), nullptr);
  }
}

TEST_F(WebViewTest, TappedLinksWithOtherSchemesGoToTheDelegateAndAreNeverLoaded) {
  HTTPTestServer server;
  server.route("/side", HTTPTestResponse::text("<p>side</p>", "text/html"));
  std::string html =
      "<p><a href=\"javascript:alert(1)\">skript</a></p><p><a href=\"file:///etc/passwd\">fil</a></p>"
      "<p><a href=\"side\">uten skjema</a></p><p><a href=\"mailto:a@example.org\">post</a></p>";
  web->loadHTMLString(html, URL::parse(server.baseURL() + "/"));
  ASSERT_TRUE(waitForEnds(1));
  // Taps on the four links, each in its own paragraph.
  auto tapLink = [&](size_t i) {
    for (int step = 0; step < 50; ++step) {
      const double y = static_cast<double>(step) * 4;
      auto link = web->linkAtPoint({12, y});
      if (link && link->absoluteString() == web->links()[i].url) {
        fingers->tap(web->convertPointToView({12, y}, nullptr));
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(tapLink(0));
  ASSERT_TRUE(tapLink(1));
  ASSERT_TRUE(tapLink(3));
  pump([] { return false; }, std::chrono::milliseconds(50));
  // Four questions: one for the HTML string itself, at index 0, and one for each of the three
  // taps.
  ASSERT_EQ(recorder->asked.size(), 4U);
  EXPECT_EQ(recorder->asked[1], "javascript:alert(1)");
  EXPECT_EQ(recorder->types[1], WebViewNavigationType::LinkClicked);
  EXPECT_EQ(recorder->asked[2], "file:///etc/passwd");
  EXPECT_EQ(recorder->asked[3], "mailto:a@example.org");
  EXPECT_FALSE(web->isLoading());
  // The file link is refused without reading the file.
  EXPECT_EQ(recorder->ended, 2);
  EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(kURLErrorNoPermissionsToReadFile));
  // A link without a scheme resolves against the page and loads.
  ASSERT_TRUE(tapLink(2));
  ASSERT_TRUE(waitForEnds(3));
  EXPECT_EQ(recorder->asked.back(), server.baseURL() + "/side");
  EXPECT_EQ(web->text(), "side");
}

TEST_F(WebViewTest, APageOverTheLimitFailsClearly) {
  HTTPTestServer server;
  server.route("/stor", HTTPTestResponse::text("<p>" + std::string(5000, 'x') + "</p>", "text/html"));
  server.route("/uten", [](const testsupport::HTTPTestRequest&) {
    HTTPTestResponse r = HTTPTestResponse::text("<p>" + std::string(5000, 'y') + "</p>", "text/html");
    // In chunks the length is not told beforehand, so the limit can only be noticed while the data
    // comes in: with 1000 bytes to a chunk, the fifth goes past 4096. The first route covers an
    // ordinary response.
    r.framing = HTTPTestResponse::Framing::Chunked;
    r.chunkSize = 1000;
    return r;
  });
  web->setMaximumPageLength(4096);
  web->loadRequest(URLRequest(server.url("/stor")));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(kURLErrorDataLengthExceedsMaximum));
  web->loadRequest(URLRequest(server.url("/uten")));
  ASSERT_TRUE(waitForEnds(2));
  EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(kURLErrorDataLengthExceedsMaximum));
  // The limit is for pages that are fetched. A string handed over by the caller is longer than
  // 4096 here and still loads.
  web->loadHTMLString(std::string(5000, 'z'), std::nullopt);
  ASSERT_TRUE(waitForEnds(3));
  EXPECT_EQ(recorder->events.back(), "finish");
}

// --- Loads on the loopback server ----------------------------------------------

TEST_F(WebViewTest, RedirectsAreFollowedAndCookiesGoOutWithTheNextLoad) {
  HTTPTestServer server;
  server.route("/gammel", HTTPTestResponse::redirect(302, "/ny"));
  server.route("/ny", HTTPTestResponse::text("<title>Ny</title><p>ny side</p>", "text/html")
                          .header("Set-Cookie", "okt=abc123; Path=/"));
  server.route("/neste", HTTPTestResponse::text("<p>neste</p>", "text/html"));
  web->loadRequest(URLRequest(server.url("/gammel")));
  ASSERT_TRUE(waitForEnds(1));
  // The redirect is part of one load: one start and one finish, not a pair for each address.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"}));
  EXPECT_EQ(web->stringByEvaluatingJavaScriptFromString("window.location.href"), server.baseURL() + "/ny");
  EXPECT_EQ(web->title(), "Ny");
  web->loadRequest(URLRequest(server.url("/neste")));
  ASSERT_TRUE(waitForEnds(2));
  auto requests = server.requests();
  // The old address, the one it redirects to, and the next page. The cookie comes with the second
  // response, so only the third request can carry it.
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_FALSE(requests[1].header("Cookie"));
  EXPECT_EQ(requests[2].header("Cookie").value_or(""), "okt=abc123");
}

TEST_F(WebViewTest, ASupersededLoadFailsWithCancelledAndNeverFinishes) {
  HTTPTestServer server;
  server.route("/treg", HTTPTestResponse::silent());
  server.route("/rask", HTTPTestResponse::text("<p>rask</p>", "text/html"));
  web->loadRequest(URLRequest(server.url("/treg")));
  // Waits until the server holds the request, so that the next call really replaces a load under
  // way and not one still to be sent.
  ASSERT_TRUE(pump([&] { return server.requestCount() >= 1; }));
  EXPECT_TRUE(web->isLoading());
  web->loadRequest(URLRequest(server.url("/rask")));
  ASSERT_TRUE(waitForEnds(2));
  // The replaced load must report its end, -999 for cancelled, before the new one reports its
  // start. That makes two ends, which is what the wait above counts.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "fail -999", "start", "finish"}));
  EXPECT_EQ(web->text(), "rask");
  // Stopped: cancelled too, and nothing after.
  web->loadRequest(URLRequest(server.url("/treg")));
  // The slow page, the quick one and the slow one again make three requests.
  pump([&] { return server.requestCount() >= 3; });
  web->stopLoading();
  ASSERT_TRUE(waitForEnds(3));
  EXPECT_EQ(recorder->events.back(), "fail -999");
  EXPECT_FALSE(web->isLoading());
  // Time for a late callback to arrive; the count below must still be 3.
  pump([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(recorder->ended, 3);
}

TEST_F(WebViewTest, TheDelegatesNoStopsATappedLink) {
  HTTPTestServer server;
  server.route("/neste", HTTPTestResponse::text("<p>neste</p>", "text/html"));
  web->loadHTMLString("<p><a href=\"/neste\">Neste side</a></p>", URL::parse(server.baseURL() + "/"));
  ASSERT_TRUE(waitForEnds(1));
  // Set only now, because the HTML string's own load asks the delegate as well and has to be let
  // through. It is also why two questions are counted below.
  recorder->allow = false;
  fingers->tap(web->convertPointToView({20, 18}, nullptr));
  pump([] { return false; }, std::chrono::milliseconds(50));
  ASSERT_EQ(recorder->asked.size(), 2U);
  EXPECT_EQ(recorder->asked[1], server.baseURL() + "/neste");
  EXPECT_EQ(recorder->types[1], WebViewNavigationType::LinkClicked);
  EXPECT_FALSE(web->isLoading());
  // The refusal comes before anything is sent: the server has seen no request, and the only events
  // are the start and finish of the first page.
  EXPECT_EQ(server.requestCount(), 0U);
  EXPECT_EQ(recorder->events.size(), 2U);
}

TEST_F(WebViewTest, AnErrorPageFinishesAndARefusedPortFails) {
  HTTPTestServer server;
  server.route("/mangler", HTTPTestResponse::text("<h1>Ikke funnet</h1>", "text/html", 404));
  web->loadRequest(URLRequest(server.url("/mangler")));
  ASSERT_TRUE(waitForEnds(1));
  // A 404 that brings a body is a page like any other: it is shown, and the load finishes instead
  // of failing.
  EXPECT_EQ(recorder->events.back(), "finish");
  EXPECT_EQ(web->text(), "Ikke funnet");
  testsupport::RefusingPort refusing;
  web->loadRequest(URLRequest(*URL::parse("http://127.0.0.1:" + std::to_string(refusing.port()) + "/")));
  ASSERT_TRUE(waitForEnds(2));
  EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(kURLErrorCannotConnectToHost));
  EXPECT_EQ(web->text(), "Ikke funnet");  // the page shown stays
}

TEST_F(WebViewTest, PicturesComeOverTheNetworkBeforeTheLoadFinishes) {
  HTTPTestServer server;
  auto png = GraphicsContext::imageWithDrawing({30, 20}, true, 1, [](GraphicsContext& c) {
               c.setFillColor(Color{0, 0.5f, 0, 1});
               c.fillRect(Rect(0, 0, 30, 20));
             })->PNGRepresentation();
  server.route("/bilde.png", HTTPTestResponse::text(std::string(png.view()), "image/png"));
  // The picture's address is relative and resolves against the page's own, so /side asks for
  // /bilde.png.
  server.route("/side", HTTPTestResponse::text("<img src=\"bilde.png\"><p>under</p>", "text/html"));
  web->loadRequest(URLRequest(server.url("/side")));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(recorder->events.back(), "finish");
  auto picture = pagePicture();
  // The picture starts 8 in from the left and top of the page, and (15, 10) is the middle of its
  // 30 by 20. The green of 0.5 is 127.5 of 255 and is read back as 128.
  EXPECT_EQ(picture->pixelAt(8 + 15, 8 + 10), (Image::Pixel{0, 128, 0, 255}));
}

TEST_F(WebViewTest, AViewFreedWhileLoadingTellsNothing) {
  HTTPTestServer server;
  server.route("/treg", HTTPTestResponse::silent());
  web->loadRequest(URLRequest(server.url("/treg")));
  ASSERT_TRUE(pump([&] { return server.requestCount() >= 1; }));
  // The window holds the view as well, so it must be taken out there before dropping the test's
  // pointer can free it.
  web->removeFromSuperview();
  web.reset();
  pump([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(recorder->ended, 0);
  // TearDown() calls the view without asking whether there is one, so a new one is put in its
  // place.
  web = std::make_shared<WebView>(Rect(0, 0, 320, 480));
}

TEST_F(WebViewTest, APageThatNeedsNothingMoreFinishesInTheTurnThatShowsIt) {
  // So the frame after that turn shows the page, not the loading state.
  const std::string dot =
      "data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  struct Case {
    const char* name;
    std::function<void()> load;
  };
  const std::vector<Case> cases{
      {"text", [&] { web->loadHTMLString("<p>Hei</p>", std::nullopt); }},
      {"text with a data: picture", [&] { web->loadHTMLString("<p><img src=\"" + dot + "\">Hei</p>", std::nullopt); }},
      {"a data: address", [&] { web->loadRequest(URLRequest(*URL::parse("data:text/html,%3Cp%3EHei%3C%2Fp%3E"))); }},
  };
  for (const auto& c : cases) {
    // Each case is compared with a whole list of events, so those of the case before must go.
    recorder->events.clear();
    c.load();
    // The wait is over at the first event. Were the finish to come in a later turn than the start,
    // the list compared next would hold "start" alone.
    ASSERT_TRUE(pump([&] { return !recorder->events.empty(); })) << c.name;
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"start", "finish"})) << c.name;
    EXPECT_FALSE(web->isLoading()) << c.name;
    EXPECT_EQ(web->text(), "Hei") << c.name;
  }
}

// --- The URL cache -------------------------------------------------------------

TEST_F(WebViewTest, APageLoadedOnceShowsFromTheCacheWithTheServerGone) {
  // Held by a pointer so that it can be taken down in the middle of the test; the address is
  // copied out first, as it is used after that.
  auto server = std::make_unique<HTTPTestServer>();
  server->route("/side", HTTPTestResponse::text("<p>lagret side</p>", "text/html"));
  URL url = server->url("/side");
  URLRequest request(url, URLRequestCachePolicy::ReturnCacheDataElseLoad, 60);
  web->loadRequest(request);
  ASSERT_TRUE(waitForEnds(1));
  server.reset();
  // Puts an empty page in between. Without it the text checked below could be left over from the
  // first load.
  web->loadHTMLString("", std::nullopt);
  ASSERT_TRUE(waitForEnds(2));
  web->loadRequest(request);
  ASSERT_TRUE(waitForEnds(3));
  EXPECT_EQ(recorder->events.back(), "finish");
  EXPECT_EQ(web->text(), "lagret side");
  // Ignoring the cache goes to the (gone) server.
  web->loadRequest(URLRequest(url, URLRequestCachePolicy::ReloadIgnoringLocalCacheData, 60));
  ASSERT_TRUE(waitForEnds(4));
  EXPECT_EQ(recorder->events.back(), "fail " + std::to_string(kURLErrorCannotConnectToHost));
}

}  // namespace
