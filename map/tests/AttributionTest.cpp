// The attribution page: its text, style and link rule, the button, and its
// presentation in a popover, as a slide and as a page curl.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "map/KMAttributionViewController.h"
#include "map/tests/MapViewTestSupport.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/NavigationController.h"
#include "platform/ui/views/PopoverController.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/graphics/ImageComparison.h"

using maptest::MapViewTest;
using maptest::PaintedSource;
using platform::Color;
using platform::Point;
using platform::Rect;
using platform::URL;
using platform::URLRequest;
using platform::WebViewNavigationType;

namespace {

// An empty attribution still takes its place when texts are joined; if nothing else is there, the
// default text is used.
class NoAttributionSource : public PaintedSource {
 public:
  using PaintedSource::PaintedSource;
  std::string shortAttribution() const override { return {}; }
};

// Stands for a source whose attribution cannot be had. The joined text must treat the exception as
// an empty attribution and not let it out.
class ThrowingAttributionSource : public PaintedSource {
 public:
  using PaintedSource::PaintedSource;
  std::string shortAttribution() const override { throw std::runtime_error("no attribution here"); }
};

// Puts a map under a presenting controller, which the attribution button and page need, and resets
// the process-wide device and application around each test.
class AttributionTest : public MapViewTest {
 protected:
  void SetUp() override {
    MapViewTest::SetUp();
    // One test compares the whole list of opened URLs, so nothing opened by an earlier test may
    // remain in it.
    platform::Application::sharedApplication()->reset();
  }
  void TearDown() override {
    // The tablet test changes the current device; left in place, that would turn the phone tests
    // after it into tablet tests.
    platform::Device::reset();
    platform::Application::sharedApplication()->reset();
    MapViewTest::TearDown();
  }

  /// A map inside a controller's view, the controller the window's root.
  std::shared_ptr<KMMapView> mapInController(std::vector<KMTileSourcePtr> sources) {
    controller = std::make_shared<platform::ViewController>();
    window->setRootViewController(controller);
    // The list must not be empty, since front() of an empty vector is undefined. The map starts
    // with the first source and is then given the whole list.
    auto map = KMMapView::create({0, 0, 320, 480}, sources.front());
    map->setTileSources(sources);
    controller->view()->addSubview(map);
    // Layout goes from the outside in, window, controller's view, then map, so that the button has
    // its frame before a test reads it or points a popover at it.
    window->layoutIfNeeded();
    controller->view()->layoutIfNeeded();
    map->layoutIfNeeded();
    // A half channel shows how the style sheet rounds: this tint appears there as rgb(255,127,0).
    map->setTintColor(Color{1, 0.5f, 0, 1});
    return map;
  }

  /// The page the presenting controller shows (inside its navigation controller on a phone).
  std::shared_ptr<KMAttributionViewController> presentedPage() const {
    // Null when nothing is presented, since both casts pass null through. The older look presents
    // the page itself, so the navigation controller is unwrapped only if there is one.
    auto presented = controller->presentedViewController();
    if (auto nav = std::dynamic_pointer_cast<platform::NavigationController>(presented))
      presented = nav->topViewController();
    return std::dynamic_pointer_cast<KMAttributionViewController>(presented);
  }

  void waitForLoad(const std::shared_ptr<KMAttributionViewController>& page) {
    // The main run loop has to turn for the load to proceed, so this must not simply sleep. It
    // ends when loading ends or after 20 seconds, and the caller's next checks show which.
    platform::RunLoop::main().runUntil([&] { return !page->webView()->isLoading(); }, std::chrono::seconds(20));
  }

  std::shared_ptr<platform::ViewController> controller;
};

TEST_F(AttributionTest, TextJoinsTheSourcesAttributionsOrFallsBackToTheDefault) {
  auto a = std::make_shared<PaintedSource>("A");
  auto b = std::make_shared<PaintedSource>("B");
  auto none = std::make_shared<NoAttributionSource>("none");
  auto abstract = std::make_shared<ThrowingAttributionSource>("abstract");
  const std::string fallback = KMAttributionViewController::defaultAttribution();
  // A space goes in before a text only when something already stands there. So {none, a} gives
  // "A", {a, none} gives "A " and {a, none, b} gives "A  B" with two spaces. If the result is
  // empty, the default takes its place.
  struct Case {
    std::vector<KMTileSourcePtr> sources;
    std::string text;
  } cases[] = {
      {{a, b}, "A B"},       {{a, none}, "A "}, {{none, a}, "A"},         {{a, none, b}, "A  B"},
      {{a, abstract}, "A "}, {{}, fallback},    {{none, none}, fallback}, {{none}, fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KMAttributionViewController::attributionText(c.sources), c.text);
  }
  EXPECT_NE(fallback.find("<a href='https://"), std::string::npos);
}

TEST_F(AttributionTest, StyleSheetsFollowTheLookAndTheTint) {
  // Numbers are cut, not rounded: 0.5 × 255 = 127.5 gives 127, and size 17.9 gives 17. The first
  // argument picks the light page that uses the tint; with false, below, tint and size are
  // ignored.
  EXPECT_EQ(KMAttributionViewController::styleSheet(true, Color{1, 0.5f, 0, 1}, 17.9),
            "<style type='text/css'>a { color: rgb(255,127,0); text-decoration: none; }"
            "body { color: black; font-family: sans-serif; font-size: 17; text-align: center; margin: 20px; }"
            "</style>");
  EXPECT_EQ(KMAttributionViewController::styleSheet(false, Color{1, 0.5f, 0, 1}, 17),
            "<style type='text/css'>a { color: white; text-decoration: none; }"
            "body { color: lightgray; font-family: System; text-align: center; }</style>");
  // Channels outside [0, 1] (and not numbers) are taken into it.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(KMAttributionViewController::cssColor(Color{2, -1, nan, 1}), "rgb(255,0,0)");
  // The clamp has to come before the conversion, as turning a float such as 1e30 into an integer
  // that cannot hold it is undefined. 0.999 × 255 = 254.7 is cut to 254.
  EXPECT_EQ(KMAttributionViewController::cssColor(Color{1e30f, -1e30f, 0.999f, 1}), "rgb(255,0,254)");
}

TEST_F(AttributionTest, AttributionMarkupKeepsLinksAndFormattingOnly) {
  // Known tags are written anew: lower case, no attributes but a link's href, in single quotes.
  // That is why a ' inside a double-quoted href becomes &#39;. For other tags and an unfinished
  // one only the < is escaped, which is enough to make them text. Entities pass unchanged, and
  // <abbr> shows that the whole tag name is compared, not its first letter.
  struct Case {
    std::string markup, page;
  } cases[] = {
      {"&copy; <a href=\"https://tur.example/\" onclick=\"steal()\">Turlag</a>",
       "&copy; <a href='https://tur.example/'>Turlag</a>"},
      {"<b>Fjell</b><br/><I class='x'>Data</I>", "<b>Fjell</b><br><i>Data</i>"},
      {"<script>alert(1)</script>", "&lt;script>alert(1)&lt;/script>"},
      {"<img src='http://127.0.0.1:1/x.png'>", "&lt;img src='http://127.0.0.1:1/x.png'>"},
      {"<style>body{color:red}</style>", "&lt;style>body{color:red}&lt;/style>"},
      {"<a href='x'", "&lt;a href='x'"},
      {"<a href='it&#39;s'>q</a>", "<a href='it&#39;s'>q</a>"},
      {"<a href=\"a'b\">q</a>", "<a href='a&#39;b'>q</a>"},
      {"a < b > c", "a &lt; b > c"},
      {"<abbr>x</abbr>", "&lt;abbr>x&lt;/abbr>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KMAttributionViewController::sanitizedMarkup(c.markup), c.page) << c.markup;
  }
}

TEST_F(AttributionTest, ButtonOnlyWithAPresentingControllerAndThePageOnlyThen) {
  auto map = makeMap({0, 0, 320, 480}, std::make_shared<PaintedSource>("A"));
  EXPECT_EQ(map->attributionButton(), nullptr);
  map->showAttribution();  // nobody to present it
  EXPECT_EQ(map->attributionPopover(), nullptr);

  auto inController = mapInController({std::make_shared<PaintedSource>("A")});
  ASSERT_NE(inController->attributionButton(), nullptr);
  EXPECT_EQ(inController->attributionButton()->buttonType(), platform::ButtonType::InfoLight);
  // Hiding takes the button away and also makes a direct call of showAttribution() do nothing,
  // even though a controller is there to present the page.
  inController->setHideAttribution(true);
  EXPECT_EQ(inController->attributionButton(), nullptr);
  inController->showAttribution();
  EXPECT_EQ(controller->presentedViewController(), nullptr);
  inController->setHideAttribution(false);
  ASSERT_NE(inController->attributionButton(), nullptr);
  // Sends the button's own event, so this covers the link from button to page; the other tests
  // call showAttribution() directly.
  inController->attributionButton()->sendActionsForControlEvents(platform::kControlEventTouchUpInside);
  EXPECT_NE(presentedPage(), nullptr);
}

TEST_F(AttributionTest, PhonePageSlidesInBuildsItsHtmlAndLoadsOnlyItself) {
  auto map = mapInController({std::make_shared<PaintedSource>("A"), std::make_shared<PaintedSource>("B")});
  map->showAttribution();
  auto nav = std::dynamic_pointer_cast<platform::NavigationController>(controller->presentedViewController());
  ASSERT_NE(nav, nullptr);
  ASSERT_NE(presentedPage(), nullptr);
  EXPECT_NE(presentedPage()->view()->viewWithTag(KMAttributionViewController::kActivityIndicatorTag), nullptr);
  EXPECT_EQ(nav->modalPresentationStyle(), platform::ModalPresentationStyle::Custom);
  auto page = presentedPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->mapView(), map);
  EXPECT_EQ(page->title(), "Map Attribution");
  ASSERT_NE(page->navigationItem().rightBarButtonItem(), nullptr);
  EXPECT_EQ(page->navigationItem().rightBarButtonItem()->systemItem(), platform::BarButtonSystemItem::Done);

  // The slide: from just below the screen to the middle in 1/3 s.
  const Point f = controller->view()->center();
  // The presentation layer gives the position as it is animated at this moment, which the checks
  // during the slide need.
  auto position = [&] { return nav->view()->layer()->presentationLayer()->position(); };
  EXPECT_NEAR(position().y, f.y + 480, 1);
  // Half of the 1/3 s slide. The checks only ask for a place at least 20 points from either end,
  // so the timing curve is left open.
  fingers->wait(1.0 / 6);
  EXPECT_GT(position().y, f.y + 20);
  EXPECT_LT(position().y, f.y + 460);
  EXPECT_NEAR(position().x, f.x, 1e-6);
  // 1/6 + 1/4 s is past the 1/3 s of the slide, so the page must now be at rest.
  fingers->wait(0.25);
  EXPECT_NEAR(position().y, f.y, 1e-6);
  EXPECT_EQ(controller->view()->tintAdjustmentMode(), platform::TintAdjustmentMode::Dimmed);

  // The page: style, logo, credit, then the sources' attributions.
  const std::string& html = page->html();
  // rfind with position 0 can match only at the start, so this tests for a prefix without
  // searching the page.
  EXPECT_EQ(html.rfind("<style type='text/css'>a { color: rgb(255,127,0);", 0), 0u) << html;
  const size_t img = html.find("<img src='file://");
  ASSERT_NE(img, std::string::npos);
  const size_t pathStart = img + std::string("<img src='file://").size();
  const std::string logo = html.substr(pathStart, html.find('\'', pathStart) - pathStart);
  EXPECT_EQ(logo.rfind(platform::Sandbox::temporaryDirectory() + "/", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(logo));
  EXPECT_NE(html.find("' width='100' height='100'/><br/><br/>"), std::string::npos);
  EXPECT_NE(html.find("This application draws its maps with the <a href='https://kartmap.example/engine'>Kartmap</a> "
                      "engine, &copy; 2026."),
            std::string::npos);
  EXPECT_EQ(KMAttributionViewController::creditLine("Turbok <b>", "2031").substr(0, 37),
            "Turbok <b> draws its maps with the <a");
  EXPECT_EQ(html.substr(html.size() - 3), "A B");
  waitForLoad(page);
  // The indicator was there before the load and must be gone after it.
  EXPECT_EQ(page->view()->viewWithTag(KMAttributionViewController::kActivityIndicatorTag), nullptr);
  EXPECT_NE(page->webView()->text().find("A B"), std::string::npos);

  // Loads: only the page's own; a tapped link goes outside and closes the page.
  auto& web = *page->webView();
  // The page's own content loads as about:blank with type Other. Any other address of that type is
  // refused and not opened outside either; only a clicked link is handed to the application, and
  // the web view still refuses to follow it.
  EXPECT_TRUE(page->webViewShouldStartLoadWithRequest(web, URLRequest(*URL::parse("about:blank")),
                                                      WebViewNavigationType::Other));
  EXPECT_FALSE(page->webViewShouldStartLoadWithRequest(web, URLRequest(*URL::parse("https://tur.example/")),
                                                       WebViewNavigationType::Other));
  EXPECT_TRUE(platform::Application::sharedApplication()->openedURLs().empty());
  EXPECT_FALSE(page->webViewShouldStartLoadWithRequest(web, URLRequest(*URL::parse("https://tur.example/kart")),
                                                       WebViewNavigationType::LinkClicked));
  EXPECT_EQ(platform::Application::sharedApplication()->openedURLs(),
            std::vector<std::string>{"https://tur.example/kart"});
  EXPECT_NE(controller->presentedViewController(), nullptr);  // closed at the next turn, sliding out
  fingers->wait(1.0 / 6);
  EXPECT_GT(position().y, f.y + 20);
  fingers->wait(0.25);
  EXPECT_EQ(controller->presentedViewController(), nullptr);
  // Ending the presentation is not enough: the custom slide must also take its view out of the
  // hierarchy.
  EXPECT_EQ(nav->view()->superview(), nullptr);
  EXPECT_NE(controller->view()->tintAdjustmentMode(), platform::TintAdjustmentMode::Dimmed);
}

TEST_F(AttributionTest, TabletPopoverPointsDownAtTheButtonAndFollowsIt) {
  // This is a copy, so the change takes effect only through setCurrent(), which has to come before
  // the page is shown, when popover or slide is chosen.
  auto device = platform::Device::current();
  device.userInterfaceIdiom = platform::UserInterfaceIdiom::Pad;
  platform::Device::setCurrent(device);
  auto map = mapInController({std::make_shared<PaintedSource>("A")});
  map->showAttribution();
  auto popover = map->attributionPopover();
  ASSERT_NE(popover, nullptr);
  EXPECT_TRUE(popover->isPopoverVisible());
  EXPECT_EQ(popover->popoverContentSize(), (platform::Size{320, 320}));
  EXPECT_EQ(popover->popoverArrowDirection(), platform::kPopoverArrowDirectionDown);
  EXPECT_EQ(popover->backgroundColor(), Color::white());
  auto page = std::dynamic_pointer_cast<KMAttributionViewController>(popover->contentViewController());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->view()->tintColor(), (Color{1, 0.5f, 0, 1}));
  // Shown at once, above the button.
  const Rect button = map->convertRectToView(map->attributionButton()->frame(), window.get());
  const Rect shown = popover->popoverView()->convertRectToView(popover->popoverView()->bounds(), window.get());
  EXPECT_LE(shown.maxY(), button.minY() + 1);
  fingers->wait(0.1);
  // An unchanged frame after 0.1 s shows that the popover did not move into place by animation.
  EXPECT_EQ(popover->popoverView()->convertRectToView(popover->popoverView()->bounds(), window.get()), shown);

  // Turning: the popover is pointed at the button again.
  Rect rect{1, 2, 3, 4};
  std::shared_ptr<platform::View> in = map;
  popover->delegate()->popoverControllerWillRepositionPopoverToRect(*popover, &rect, &in);
  EXPECT_EQ(rect, map->attributionButton()->frame());
  // A tapped link closes the popover too.
  waitForLoad(page);
  EXPECT_FALSE(page->webViewShouldStartLoadWithRequest(*page->webView(), URLRequest(*URL::parse("https://a.example/")),
                                                       WebViewNavigationType::LinkClicked));
  // The link only asks for closing, which happens at a later turn of the main loop; checked at
  // once, the popover would still be there.
  settleMain();
  EXPECT_FALSE(popover->isPopoverVisible());
  EXPECT_EQ(map->attributionPopover(), nullptr);

  // The user's dismissal drops it.
  map->showAttribution();
  ASSERT_NE(map->attributionPopover(), nullptr);
  // Called by hand in place of a tap outside. The map must let go of the popover here, or
  // attributionPopover() would go on answering one already dismissed.
  map->attributionPopover()->delegate()->popoverControllerDidDismissPopover(*map->attributionPopover());
  EXPECT_EQ(map->attributionPopover(), nullptr);
}

TEST_F(AttributionTest, OlderLookCurlsUpADarkPageClosedByATap) {
  // Set before the map is made and the page shown, so that both see the older version.
  platform::setFoundationVersionNumber(881);
  auto map = mapInController({std::make_shared<PaintedSource>("A")});
  map->showAttribution();
  auto page = presentedPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(controller->presentedViewController(), page);  // no navigation controller
  EXPECT_EQ(page->modalTransitionStyle(), platform::ModalTransitionStyle::PartialCurl);
  EXPECT_EQ(page->html().find("<img"), std::string::npos);
  // The text takes a strip at the bottom: it starts at 480 - 70 = 410, is 60 high and so ends at
  // 470, 10 points above the edge.
  EXPECT_EQ(page->webView()->frame(), (Rect{0, 480 - 70, 320, 60}));
  EXPECT_FALSE(page->webView()->scrollView()->bounces());
  fingers->wait(0.6);
  waitForLoad(page);
  // The tap waits for the curl and the load to end. At y = 100 it lands well above the web view,
  // which starts at 410, so the page itself receives it.
  fingers->tap({160, 100});
  fingers->wait(0.6);
  EXPECT_EQ(controller->presentedViewController(), nullptr);
}

TEST_F(AttributionTest, HostileAttributionsFetchNothingAndStillShow) {
  testsupport::HTTPTestServer server;
  const std::string remote = server.baseURL() + "/pixel.png";
  std::string huge(1 << 20, 'x');
  auto hostile = std::make_shared<PaintedSource>("hostile");
  // Answers whatever text the test gives it, markup included.
  class Hostile : public PaintedSource {
   public:
    Hostile(std::string text) : PaintedSource("h"), text_(std::move(text)) {}
    std::string shortAttribution() const override { return text_; }

   private:
    std::string text_;
  };
  // The first text would fetch an image and move the page to another address if its tags were
  // live. The second holds a proper link, which must not be fetched before a tap, and then 1 << 20
  // = 1,048,576 characters that the page must still finish loading.
  auto map = mapInController({std::make_shared<Hostile>("<img src='" + remote + "'><script>document.location='" +
                                                        remote + "'</script><style>a{}</style>"),
                              std::make_shared<Hostile>("<a href='" + remote + "'>link</a> " + huge)});
  map->showAttribution();
  auto page = presentedPage();
  ASSERT_NE(page, nullptr);
  waitForLoad(page);
  EXPECT_EQ(page->view()->viewWithTag(KMAttributionViewController::kActivityIndicatorTag), nullptr);
  EXPECT_NE(page->webView()->text().find("<img src="), std::string::npos);  // shown as text
  // The counting server is the real proof: image, script and link all name its address, and no
  // request has reached it.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AttributionTest, PageLooksRight) {
  auto map = mapInController({std::make_shared<PaintedSource>("A"), std::make_shared<NoAttributionSource>("none")});
  (void)map;
  class Credited : public PaintedSource {
   public:
    Credited() : PaintedSource("c") {}
    std::string shortAttribution() const override {
      return "&copy; <a href='https://fjellkart.example/'>Fjellkart</a> and the walkers of Nordvik";
    }
  };
  // Replaces both sources given above, so that this credit is the only source attribution on the
  // page.
  map->setTileSources({std::make_shared<Credited>()});
  map->showAttribution();
  // Longer than the 1/3 s slide, so the snapshot does not catch the page on its way. The wait for
  // the load below likewise keeps the activity indicator out of the picture.
  fingers->wait(0.5);
  auto page = presentedPage();
  ASSERT_NE(page, nullptr);
  waitForLoad(page);
  window->layoutIfNeeded();
  EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), "tests/golden/attribution-page.png"));
}

}  // namespace
