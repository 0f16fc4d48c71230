// The login sheet: its bar and table for each kind of login, turning with
// the device, one sheet at a time with the waiting requests grouped by host,
// port, scheme and realm, and the Login and Cancel answers typed and tapped
// into a window, against the loopback test server as a server and as a proxy.

#include <gtest/gtest.h>

#include <cmath>

#include "http/NRAuthenticationDialog.h"
#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/crypto/Base64.h"
#include "platform/device/Device.h"
#include "platform/layers/MediaTiming.h"
#include "platform/layers/Transaction.h"
#include "platform/ui/Application.h"
#include "platform/ui/views/Screen.h"
#include "platform/ui/views/TouchInjector.h"
#include "platform/ui/views/Window.h"
#include "testsupport/HTTPTestServer.h"
#include "testsupport/graphics/ImageComparison.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using platform::URL;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

// Plays the sheet end to end: a window on a virtual clock shows it, injected touches and keys
// answer it, and gate handlers on a loopback server decide whether the login was right. The tests
// that go over the network start requests, let sheetWith wait for the sheet to come to rest, call
// answer, then wait for the delegates to see their requests end. The sheet, its waiting requests,
// the remembered logins, the device and the screen are shared by the whole process, so SetUp puts
// them in a known state and TearDown undoes them in order. The pictures and frame checks rely on
// the fixed screen size.
std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + platform::base64Encode(platform::Data::fromString(user + ":" + password));
}

/// A gate that takes one login: 401 with WWW-Authenticate, or for a proxy 407 with Proxy-Authenticate.
HTTPTestServer::Handler gate(bool proxy, const std::string& user, const std::string& password,
                             const std::string& realm) {
  // Captured by copy, because the strings passed in are often temporaries and the handler runs
  // long after gate has returned.
  return [=](const HTTPTestRequest& r) {
    // A request with no login fails the comparison just as a wrong one does, so both get the
    // challenge. The answer repeats the target as received, which for a proxied request is the
    // absolute URL.
    if (r.header(proxy ? "Proxy-Authorization" : "Authorization") == basic(user, password))
      return HTTPTestResponse::text("inside " + r.target);
    return HTTPTestResponse::text("who?", "text/plain", proxy ? 407 : 401)
        .header(proxy ? "Proxy-Authenticate" : "WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  };
}

using Sheet = std::shared_ptr<NRAuthenticationDialog>;

// Fixture with one small window, one clock for animations and input, and a server that plays
// either the site or the proxy. The window must be up before a sheet is presented, since the sheet
// is shown over it.
class NRAuthenticationDialogTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    // An orientation or notification state left by another test would change how the sheet is laid
    // out.
    platform::Device::currentDevice()->resetState();
    // A login remembered from an earlier test could answer a challenge before any sheet appears.
    NRHTTPRequest::clearSession();
    // Set before the window and the injectors are made, so that slides, touches and typing share
    // one time.
    platform::setMediaClock(media);
    // Sizes in the tests follow from this: under a 20-point status bar the sheet gets 320 by 460,
    // centred at (160, 20 + 460 / 2) = (160, 250). Scale 1 keeps one pixel per point in the
    // pictures.
    platform::Screen::mainScreen().setBounds({0, 0, 320, 480});
    platform::Screen::mainScreen().setScale(1);
    window = std::make_shared<platform::Window>();
    window->makeKeyAndVisible();
    fingers = std::make_unique<platform::TouchInjector>(window, media);
    keys = std::make_unique<platform::KeyboardInjector>(window, media);
  }
  void TearDown() override {
    // A test that stopped at a failed assertion may leave its sheet up, so it is dismissed here,
    // and its slide and queued main-loop work finish while the window still exists.
    NRAuthenticationDialog::dismiss();
    settle();
    nrtest::drainMainLoop();
    window->cancelAllTouches();
    platform::Transaction::flush();
    // The injectors were built on the window and the clock, so they go first, then the window, and
    // the clock is taken away last.
    keys.reset();
    fingers.reset();
    window.reset();
    platform::TouchInjector::settle();
    platform::setMediaClock(nullptr);
    platform::Screen::mainScreen().reset();
    platform::Application::sharedApplication()->setStatusBarOrientation(platform::InterfaceOrientation::Portrait);
    // The shared proxy login test leaves an entry in this store. The entries are removed one by
    // one, apart from the clearSession call below.
    for (const auto& e : NRHTTPRequest::sessionProxyCredentialsStore())
      NRHTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(e.credentials);
    NRHTTPRequest::clearSession();
    platform::Device::currentDevice()->resetState();
    nrtest::RequestTest::TearDown();
  }

  /// Lets the sheet's slides and turns run to their end.
  void settle() { fingers->wait(0.5); }

  /// Waits for a sheet with `waiting` requests behind it, and for it to be in place.
  Sheet sheetWith(size_t waiting) {
    // The sheet is checked as well as the count, because zero waiting is also true before any
    // sheet exists. The count takes in every request but the one the sheet was presented for, even
    // those it will serve: two requests for one login give 1.
    EXPECT_TRUE(waitFor([&] {
      return NRAuthenticationDialog::currentDialog() && NRAuthenticationDialog::waitingRequests().size() == waiting;
    })) << "no sheet with "
        << waiting << " waiting";
    // The sheet slides in, and a tap aimed at a view that is still moving could miss it.
    settle();
    return NRAuthenticationDialog::currentDialog();
  }

  /// The middle of a view, in the window.
  static platform::Point middleOf(const platform::View& view) {
    // Bounds are in the view's own coordinates. Converting to a null view gives window
    // coordinates, which is where the injector touches.
    const platform::Rect b = view.bounds();
    return view.convertPointToView({b.midX(), b.midY()}, nullptr);
  }

  /// Types the login into the sheet's fields (the user name has the keyboard,
  /// a tap gives it to the password) and taps Login or Cancel on its bar.
  void answer(const Sheet& sheet, const std::string& user, const std::string& password, bool login = true) {
    // A failed ASSERT leaves only this helper, not the test that called it, so callers still wait
    // for the outcome themselves.
    ASSERT_TRUE(sheet && sheet->usernameField() && sheet->passwordField());
    ASSERT_TRUE(sheet->usernameField()->isFirstResponder());
    keys->type(user, 0.01);
    fingers->tap(middleOf(*sheet->passwordField()));
    // Without the keyboard here, the password would be typed on after the user name.
    ASSERT_TRUE(sheet->passwordField()->isFirstResponder());
    keys->type(password, 0.01);
    // Reading both fields back shows that each text landed in its own field before the button is
    // tapped. Empty strings leave the fields empty, which the Cancel and empty password cases use.
    EXPECT_EQ(sheet->usernameField()->text(), user);
    EXPECT_EQ(sheet->passwordField()->text(), password);
    auto buttons = sheet->navigationBar()->itemViews();  // Cancel, then Login
    ASSERT_EQ(buttons.size(), 2u);
    // The bar lists its buttons from the left: login true picks index 1, Login, and false picks
    // index 0, Cancel.
    fingers->tap(middleOf(*buttons[login ? 1 : 0]));
    // This ends the sheet's slide only. The requests carry on asynchronously, so callers go on to
    // wait for their delegates.
    settle();
  }

  HTTPTestServer server;
  // Handed to the animation code and to both injectors, so that waiting on fingers also moves the
  // sheet.
  std::shared_ptr<platform::VirtualClock> media = platform::VirtualClock::create();
  // Shared with the injectors, and released after them in TearDown.
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::TouchInjector> fingers;
  std::unique_ptr<platform::KeyboardInjector> keys;
};

}  // namespace

// No request is started here: the challenge is written straight into the request and the sheet is
// presented by hand, so the example hosts are never contacted. Each case ends with a dismissal
// without an answer and a check that nothing is left behind.
TEST_F(NRAuthenticationDialogTest, TheSheetsBarAndTableForEachKindOfLogin) {
  struct Case {
    const char* name;
    int needed;  // 1 server, 2 proxy
    std::string scheme;
    std::string url;
    // The host that asks for the login: the URL's host for a server, the proxy's host for a proxy.
    std::string title;
    std::string prompt;
    // NTLM adds a second section for the domain; Basic and Digest have one.
    long sections;
    // Only Basic sends the password readable, so the footer warns for Basic over http and for a
    // Basic proxy. Over https the connection to a server protects it.
    std::string footer;
    // Null where no picture is compared.
    const char* golden;  // a picture of the sheet, with a login typed
  } cases[] = {
      {"Basic over http", 1, "Basic", "http://hytte.example/a", "hytte.example", "Login to this secure server.", 1,
       "Password will be sent in the clear.", "tests/golden/login-sheet-server.png"},
      {"Basic over https", 1, "Basic", "https://hytte.example/a", "hytte.example", "Login to this secure server.", 1,
       "Password will be sent securely.", nullptr},
      {"Digest over http", 1, "Digest", "http://hytte.example/a", "hytte.example", "Login to this secure server.", 1,
       "Password will be sent securely.", nullptr},
      {"NTLM server", 1, "NTLM", "http://hytte.example/a", "hytte.example", "Login to this secure server.", 2,
       "Password will be sent securely.", "tests/golden/login-sheet-ntlm.png"},
      // The proxy gets a Basic login unencrypted, https URLs included.
      {"Basic proxy, https URL", 2, "Basic", "https://hytte.example/a", "proxy.example",
       "Login to this secure proxy server.", 1, "Password will be sent in the clear.", nullptr},
      {"Digest proxy", 2, "Digest", "http://hytte.example/a", "proxy.example", "Login to this secure proxy server.", 1,
       "Password will be sent securely.", nullptr},
      {"NTLM proxy", 2, "NTLM", "https://hytte.example/a", "proxy.example", "Login to this secure proxy server.", 2,
       "Password will be sent securely.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NRHTTPRequest::requestWithURL(URL::parse(c.url));
    request->setAuthenticationNeeded(c.needed);
    // Set for the server cases too, so a title taken from the wrong side would show as
    // "proxy.example".
    request->setProxyHost("proxy.example");
    // The side that did not ask gets Basic. Were the sheet to read the wrong scheme, the NTLM
    // server case would have one section instead of two, and the Digest proxy would warn of a
    // clear password.
    if (c.needed == 1) {
      request->setAuthenticationScheme(c.scheme);
      request->setAuthenticationRealm(std::string("Hut"));
      request->setProxyAuthenticationScheme("Basic");  // not the one asked for
    } else {
      request->setProxyAuthenticationScheme(c.scheme);
      request->setProxyAuthenticationRealm(std::string("Hut"));
      request->setAuthenticationScheme("Basic");
    }
    NRAuthenticationDialog::presentAuthenticationDialogForRequest(request);
    // Read with no wait between: presenting from this thread sets the current dialog before it
    // returns.
    Sheet sheet = NRAuthenticationDialog::currentDialog();
    ASSERT_TRUE(sheet);
    settle();
    EXPECT_EQ(sheet->type(),
              c.needed == 2 ? NRAuthenticationDialog::kProxyLogin : NRAuthenticationDialog::kServerLogin);
    // Presented over the window from an invisible controller.
    auto presenter = sheet->presentingViewController();
    ASSERT_TRUE(presenter);
    EXPECT_EQ(presenter, sheet->presentingController());
    EXPECT_EQ(presenter->view()->window(), window);
    // With an empty frame and no interaction the presenter neither shows nor takes touches, though
    // its view has to be in the window to present from.
    EXPECT_EQ(presenter->view()->frame(), platform::Rect());
    EXPECT_FALSE(presenter->view()->isUserInteractionEnabled());
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation::LandscapeLeft));
    EXPECT_EQ(sheet->supportedInterfaceOrientations(), platform::kInterfaceOrientationMaskAll);

    // The bar: host, prompt, Cancel and a Done-style Login.
    auto& item = sheet->navigationItem();
    EXPECT_EQ(sheet->title(), c.title);
    EXPECT_EQ(item.title(), c.title);
    EXPECT_EQ(item.prompt(), c.prompt);
    EXPECT_EQ(sheet->navigationBar()->promptLabel()->text(), c.prompt);
    // The prompt makes the bar taller, and the table starts exactly where the bar ends.
    EXPECT_EQ(sheet->navigationBar()->frame().height(),
              platform::NavigationBar::kHeight + platform::NavigationBar::kPromptHeight);
    EXPECT_EQ(sheet->tableView()->frame().minY(), sheet->navigationBar()->frame().maxY());
    ASSERT_TRUE(item.leftBarButtonItem() && item.rightBarButtonItem());
    EXPECT_EQ(item.leftBarButtonItem()->systemItem(), platform::BarButtonSystemItem::Cancel);
    EXPECT_EQ(item.rightBarButtonItem()->title(), "Login");
    EXPECT_EQ(item.rightBarButtonItem()->style(), platform::BarButtonItemStyle::Done);

    // The table of fields, the user name with the keyboard over the bottom of it.
    auto& table = *sheet->tableView();
    EXPECT_EQ(table.style(), platform::TableViewStyle::Grouped);
    // An ASSERT, because the checks below index sections by this count.
    ASSERT_EQ(table.numberOfSections(), c.sections);
    EXPECT_EQ(table.numberOfRowsInSection(0), 2);
    ASSERT_TRUE(sheet->usernameField() && sheet->passwordField());
    EXPECT_EQ(sheet->usernameField()->placeholder(), "User");
    EXPECT_EQ(sheet->passwordField()->placeholder(), "Password");
    EXPECT_FALSE(sheet->usernameField()->isSecureTextEntry());
    EXPECT_TRUE(sheet->passwordField()->isSecureTextEntry());
    EXPECT_EQ(sheet->usernameField()->autocorrectionType(), platform::TextAutocorrectionType::No);
    EXPECT_TRUE(sheet->usernameField()->isFirstResponder());
    // The inset at the bottom lets the last rows scroll clear of the keyboard.
    EXPECT_EQ(table.contentInset().bottom, 216);
    // The field fills its row but for 10 points all round.
    auto cell = table.cellForRowAtIndexPath(platform::IndexPath::indexPathForRow(0, 0));
    ASSERT_TRUE(cell);
    EXPECT_EQ(sheet->usernameField()->frame(), cell->contentView()->bounds().insetBy(10, 10));
    EXPECT_EQ(sheet->domainField() != nullptr, c.sections == 2);
    if (c.sections == 2) {
      EXPECT_EQ(table.numberOfRowsInSection(1), 1);
      EXPECT_EQ(sheet->domainField()->placeholder(), "Domain");
    }
    EXPECT_EQ(sheet->tableViewTitleForHeaderInSection(table, 0), "Hut");
    EXPECT_EQ(sheet->tableViewHeightForHeaderInSection(table, 0), 30);
    // Asked even when the table has one section, so the sheet must answer for an index past its
    // end.
    EXPECT_EQ(sheet->tableViewHeightForHeaderInSection(table, 1), 0);
    for (long s = 0; s < c.sections; ++s) {
      // The footer belongs under the last section only. For NTLM, section 0 has no text and height
      // 0 while section 1 has the text and height 30; with one section, section 0 is the last.
      bool last = s == c.sections - 1;
      EXPECT_EQ(sheet->tableViewTitleForFooterInSection(table, s),
                last ? std::optional<std::string>(c.footer) : std::nullopt);
      EXPECT_EQ(sheet->tableViewHeightForFooterInSection(table, s), last ? 30 : 0);
    }
    if (c.golden) {
      keys->type("walker", 0.01);
      fingers->tap(middleOf(*sheet->passwordField()));
      keys->type("secret", 0.01);
      // Only the NTLM sheet has this field, and like the password it needs a tap to get the
      // keyboard.
      if (auto domain = sheet->domainField()) {
        fingers->tap(middleOf(*domain));
        keys->type("FJELL", 0.01);
      }
      settle();
      EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), c.golden));
    }
    NRAuthenticationDialog::dismiss();
    settle();
    EXPECT_FALSE(NRAuthenticationDialog::currentDialog());
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(sheet->view()->window());
    // Work still queued on the main loop may hold the sheet, which would keep the presenter alive
    // in the check below.
    nrtest::drainMainLoop();
    // The invisible presenter goes with the sheet.
    std::weak_ptr<platform::View> presenterView = presenter->view();
    // Both local references have to go before the check. The view then expires only if nothing
    // else, such as a cycle between sheet and presenter, still holds it.
    sheet.reset();
    presenter.reset();
    EXPECT_TRUE(presenterView.expired());
  }
}

// One sheet is taken through four orientations, each step starting from the last. The bar changes
// at once and is checked right after the turn, while size and transform are checked once the
// animation has ended.
TEST_F(NRAuthenticationDialogTest, TheSheetTurnsWithTheDevice) {
  auto device = platform::Device::currentDevice();
  auto app = platform::Application::sharedApplication();
  auto request = NRHTTPRequest::requestWithURL(URL::parse("http://hytte.example/"));
  request->setAuthenticationNeeded(1);
  request->setAuthenticationRealm(std::string("Hut"));
  NRAuthenticationDialog::presentAuthenticationDialogForRequest(request);
  Sheet sheet = NRAuthenticationDialog::currentDialog();
  ASSERT_TRUE(sheet);
  settle();
  EXPECT_TRUE(sheet->didEnableRotationNotifications());
  EXPECT_TRUE(device->isGeneratingDeviceOrientationNotifications());
  struct Step {
    platform::DeviceOrientation device;
    // Landscape names are crossed between the two types: a device turned to LandscapeLeft has its
    // interface in LandscapeRight.
    platform::InterfaceOrientation bar;
    // The prompt is dropped in landscape, where the bar shrinks to its plain height, and comes
    // back in both upright positions.
    bool prompt;
    double degrees;
    platform::Size size;  // of the turned sheet: the application's frame, sideways in landscape
    const char* golden;
  } steps[] = {
      {platform::DeviceOrientation::LandscapeLeft,
       platform::InterfaceOrientation::LandscapeRight,
       false,
       -90,
       {460, 320},
       "tests/golden/login-sheet-landscape.png"},
      {platform::DeviceOrientation::PortraitUpsideDown,
       platform::InterfaceOrientation::PortraitUpsideDown,
       true,
       180,
       {320, 460},
       nullptr},
      {platform::DeviceOrientation::LandscapeRight,
       platform::InterfaceOrientation::LandscapeLeft,
       false,
       90,
       {460, 320},
       nullptr},
      {platform::DeviceOrientation::Portrait, platform::InterfaceOrientation::Portrait, true, 0, {320, 460}, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.degrees);
    // The status bar turns first, so that a sheet reacting to the device's notice finds both
    // orientations in agreement.
    app->setStatusBarOrientation(s.bar);
    device->setOrientation(s.device);
    EXPECT_EQ(sheet->navigationItem().prompt().has_value(), s.prompt);
    EXPECT_EQ(sheet->navigationBar()->frame().height(),
              platform::NavigationBar::kHeight + (s.prompt ? platform::NavigationBar::kPromptHeight : 0));
    EXPECT_EQ(sheet->rotationDegrees(), s.degrees);
    // The extra 0.05 seconds carries the clock past the last frame of the turn.
    fingers->wait(NRAuthenticationDialog::kRotationDuration + 0.05);
    auto view = sheet->view();
    // Bounds ignore the transform, so a sheet turned by 90 degrees measures 460 by 320 here while
    // covering an area of 320 by 460. Its centre is the same in all four steps.
    EXPECT_EQ(view->bounds().size, s.size);
    EXPECT_EQ(view->center(), (platform::Point{160, 250}));
    // A rotation has a = cos and b = sin: at -90 degrees b is -1 and a is 0 but for rounding,
    // hence the tolerance.
    EXPECT_NEAR(view->transform().b, std::sin(s.degrees * M_PI / 180), 1e-9);
    EXPECT_NEAR(view->transform().a, std::cos(s.degrees * M_PI / 180), 1e-9);
    EXPECT_EQ(sheet->tableView()->frame().maxY(), s.size.height);
    if (s.golden) {
      EXPECT_TRUE(testsupport::matchesGolden(*window->snapshot(), s.golden));
    }
  }
  NRAuthenticationDialog::dismiss();
  settle();
  // This reference would keep the sheet alive, and the notices are switched off only when it goes.
  sheet.reset();
  nrtest::drainMainLoop();
  // The sheet switched the notices on, and off again when it went.
  EXPECT_FALSE(device->isGeneratingDeviceOrientationNotifications());
}

// Requests a and b share one login and are let through by one answer, while c needs its own sheet
// and is cancelled there.
TEST_F(NRAuthenticationDialogTest, OneSheetServesEveryRequestForTheSameProxyLogin) {
  // Routes go by path, although a proxied request names the full URL in its target.
  server.route("/a", gate(true, "walker", "secret", "Trail proxy"));
  server.route("/b", gate(true, "walker", "secret", "Trail proxy"));
  server.route("/c", gate(true, "walker", "secret", "Trail proxy"));
  // Sends a request through the loopback server as its proxy, so the example host is never looked
  // up. Unlike in the server tests, nothing here asks for the sheet: a proxy challenge brings it
  // up by default.
  auto viaProxy = [&](const char* url, const std::shared_ptr<RecordingDelegate>& d) {
    auto request = NRHTTPRequest::requestWithURL(URL::parse(url));
    request->setProxyHost("127.0.0.1");
    request->setProxyPort(server.port());
    request->setDelegate(d);
    request->startAsynchronous();
    return request;
  };
  auto da = std::make_shared<RecordingDelegate>(), db = std::make_shared<RecordingDelegate>(),
       dc = std::make_shared<RecordingDelegate>();
  auto a = viaProxy("http://hytte.example/a", da);
  auto b = viaProxy("http://hytte.example/b", db);
  // One of a and b has the sheet and the other waits behind it. With c the count becomes 2.
  Sheet first = sheetWith(1);
  ASSERT_TRUE(first);
  // Another port: a login of its own.
  auto c = viaProxy("http://hytte.example:8080/c", dc);
  ASSERT_TRUE(sheetWith(2));
  EXPECT_EQ(first->type(), NRAuthenticationDialog::kProxyLogin);
  EXPECT_EQ(first->title(), "127.0.0.1");
  EXPECT_EQ(first->tableViewTitleForHeaderInSection(*first->tableView(), 0), "Trail proxy");
  EXPECT_EQ(first->tableViewTitleForFooterInSection(*first->tableView(), 0), "Password will be sent in the clear.");
  // Of three pending requests the sheet serves a and b, one of which is still listed as waiting.
  EXPECT_EQ(first->requestsRequiringTheseCredentials().size(), 2u);

  answer(first, "walker", "secret");
  ASSERT_TRUE(waitFor([&] { return da->ended() && db->ended(); }));
  for (const auto& r : {a, b}) {
    EXPECT_FALSE(r->error());
    // Typed once, yet set on both requests.
    EXPECT_EQ(r->proxyUsername(), "walker");
    EXPECT_EQ(r->responseString(), "inside " + r->url()->absoluteString());
  }
  EXPECT_FALSE(dc->ended());

  // The waiting request's sheet comes after the first has gone; Cancel ends it.
  Sheet second = sheetWith(0);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->request(), c);
  answer(second, "", "", /*login=*/false);
  ASSERT_TRUE(waitFor([&] { return dc->ended(); }));
  // Cancel on the sheet ends a request with the authentication error, unlike a call to cancel,
  // which gives the cancelled error.
  EXPECT_EQ(c->error()->code(), kNRAuthenticationErrorType);
  nrtest::drainMainLoop();
  EXPECT_FALSE(NRAuthenticationDialog::currentDialog());
  // The proxy login is remembered for the session.
  EXPECT_EQ(NRHTTPRequest::sessionProxyCredentialsStore().size(), 1u);
}

// Two requests to one URL share a sheet. A full login is typed before Cancel, so the test also
// shows that the typed text is dropped.
TEST_F(NRAuthenticationDialogTest, CancelOnTheSheetCancelsEveryRequestItServes) {
  server.route("/a", gate(false, "walker", "secret", "Hut"));
  std::vector<std::shared_ptr<RecordingDelegate>> delegates;
  std::vector<NRHTTPRequestPtr> requests;
  for (int i = 0; i < 2; ++i) {
    delegates.push_back(std::make_shared<RecordingDelegate>());
    requests.push_back(NRHTTPRequest::requestWithURL(server.url("/a")));
    // Server challenges bring up the sheet only for requests that opt in, as here.
    requests.back()->setShouldPresentAuthenticationDialog(true);
    requests.back()->setDelegate(delegates.back());
    requests.back()->startAsynchronous();
  }
  Sheet sheet = sheetWith(1);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->type(), NRAuthenticationDialog::kServerLogin);
  answer(sheet, "walker", "secret", /*login=*/false);
  ASSERT_TRUE(waitFor([&] { return delegates[0]->ended() && delegates[1]->ended(); }));
  for (const auto& r : requests) EXPECT_EQ(r->error()->code(), kNRAuthenticationErrorType);
  nrtest::drainMainLoop();
  EXPECT_FALSE(NRAuthenticationDialog::currentDialog());
  EXPECT_EQ(server.requestCount(), 2u);  // no login went out
}

// A refused login brings up a new sheet for the same request, and a correct one then completes it.
// The second gate has another realm and password, so the login typed for the first does not open
// it.
TEST_F(NRAuthenticationDialogTest, AWrongPasswordThenTheRightOneAndAnEmptyPassword) {
  server.route("/hut", gate(false, "walker", "secret", "Hut"));
  server.route("/open", gate(false, "walker", "", "Open hut"));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto request = NRHTTPRequest::requestWithURL(server.url("/hut"));
  request->setShouldPresentAuthenticationDialog(true);
  request->setDelegate(delegate);
  request->startAsynchronous();
  Sheet first = sheetWith(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tableViewTitleForHeaderInSection(*first->tableView(), 0), "Hut");
  answer(first, "walker", "wrong");
  // Waits for a different sheet, since the first may still be current for a while. Holding first
  // keeps its address from being reused, so the comparison can be relied on.
  ASSERT_TRUE(waitFor([&] {
    auto s = NRAuthenticationDialog::currentDialog();
    return s && s != first;
  }));
  answer(NRAuthenticationDialog::currentDialog(), "walker", "secret");
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_FALSE(request->error());
  EXPECT_EQ(request->responseString(), "inside /hut");
  auto sent = server.requests();
  // One request object sends three times: without a login, with the wrong one, and with the right
  // one.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].header("Authorization"));
  EXPECT_EQ(sent[1].header("Authorization"), basic("walker", "wrong"));
  EXPECT_EQ(sent[2].header("Authorization"), basic("walker", "secret"));

  // An empty password field sends the empty password.
  auto openDelegate = std::make_shared<RecordingDelegate>();
  auto open = NRHTTPRequest::requestWithURL(server.url("/open"));
  open->setShouldPresentAuthenticationDialog(true);
  open->setDelegate(openDelegate);
  open->startAsynchronous();
  Sheet sheet = sheetWith(0);
  ASSERT_TRUE(sheet);
  answer(sheet, "walker", "");
  ASSERT_TRUE(waitFor([&] { return openDelegate->ended(); }));
  EXPECT_FALSE(open->error());
  // The header then encodes "walker:", with nothing after the colon, rather than being left out.
  EXPECT_EQ(server.requests().back().header("Authorization"), basic("walker", ""));
}

// The second server listens on another port, so its request cannot share the first sheet and has
// to wait its turn.
TEST_F(NRAuthenticationDialogTest, ARequestCancelledWhileItWaitsGetsNoSheet) {
  server.route("/a", gate(false, "walker", "secret", "Hut"));
  HTTPTestServer other;
  other.route("/a", gate(false, "walker", "secret", "Hut"));
  auto d1 = std::make_shared<RecordingDelegate>(), d2 = std::make_shared<RecordingDelegate>();
  auto first = NRHTTPRequest::requestWithURL(server.url("/a"));
  first->setShouldPresentAuthenticationDialog(true);
  first->setDelegate(d1);
  first->startAsynchronous();
  Sheet sheet = sheetWith(0);
  ASSERT_TRUE(sheet);
  auto second = NRHTTPRequest::requestWithURL(other.url("/a"));
  second->setShouldPresentAuthenticationDialog(true);
  second->setDelegate(d2);
  second->startAsynchronous();
  ASSERT_TRUE(sheetWith(1));
  // The request ends while the first sheet is still up, and must leave the waiting list without
  // disturbing that sheet.
  second->cancel();
  ASSERT_TRUE(waitFor([&] { return d2->ended(); }));
  EXPECT_EQ(second->error()->code(), kNRRequestCancelledErrorType);
  answer(sheet, "walker", "secret");
  ASSERT_TRUE(waitFor([&] { return d1->ended(); }));
  EXPECT_FALSE(first->error());
  // The next waiting request's sheet would come up from the main loop, so it is drained before
  // checking that none does.
  nrtest::drainMainLoop();
  EXPECT_FALSE(NRAuthenticationDialog::currentDialog());
  EXPECT_TRUE(NRAuthenticationDialog::waitingRequests().empty());
}
