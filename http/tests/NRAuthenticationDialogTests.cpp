// The login sheet: its texts and table for each kind of login, one sheet at a
// time with the waiting requests grouped by host, port, scheme and realm,
// and the Login and Cancel answers, against the loopback test server as a
// server and as a proxy.

#include <gtest/gtest.h>

#include "http/NRAuthenticationDialog.h"
#include "http/NRHTTPRequest.h"
#include "http/tests/NRTestSupport.h"
#include "platform/crypto/Base64.h"
#include "platform/device/Device.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "testsupport/HTTPTestServer.h"

using nrtest::RecordingDelegate;
using nrtest::waitFor;
using platform::URL;
using testsupport::HTTPTestRequest;
using testsupport::HTTPTestResponse;
using testsupport::HTTPTestServer;

namespace {

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + platform::base64Encode(platform::Data::fromString(user + ":" + password));
}

/// A gate that takes one login: 401 with WWW-Authenticate, or for a proxy 407 with Proxy-Authenticate.
HTTPTestServer::Handler gate(bool proxy, std::string user, std::string password, std::string realm) {
  return [=](const HTTPTestRequest& r) {
    if (r.header(proxy ? "Proxy-Authorization" : "Authorization") == basic(user, password))
      return HTTPTestResponse::text("inside " + r.target);
    return HTTPTestResponse::text("who?", "text/plain", proxy ? 407 : 401)
        .header(proxy ? "Proxy-Authenticate" : "WWW-Authenticate", "Basic realm=\"" + realm + "\"");
  };
}

using Sheet = std::shared_ptr<NRAuthenticationDialog>;

class NRAuthenticationDialogTest : public nrtest::RequestTest {
 protected:
  void SetUp() override {
    nrtest::RequestTest::SetUp();
    platform::Device::currentDevice()->resetState();
    NRHTTPRequest::clearSession();
  }
  void TearDown() override {
    NRAuthenticationDialog::dismiss();
    nrtest::drainMainLoop();
    for (const auto& e : NRHTTPRequest::sessionProxyCredentialsStore())
      NRHTTPRequest::removeProxyAuthenticationCredentialsFromSessionStore(e.credentials);
    NRHTTPRequest::clearSession();
    platform::Device::currentDevice()->resetState();
    nrtest::RequestTest::TearDown();
  }

  /// Waits for a sheet with `waiting` requests behind it.
  static Sheet sheetWith(size_t waiting) {
    EXPECT_TRUE(waitFor([&] {
      return NRAuthenticationDialog::currentDialog() && NRAuthenticationDialog::waitingRequests().size() == waiting;
    })) << "no sheet with "
        << waiting << " waiting";
    return NRAuthenticationDialog::currentDialog();
  }

  static void answer(const Sheet& sheet, const std::string& user, const std::string& password, bool login = true) {
    sheet->usernameField()->text = user;
    sheet->passwordField()->text = password;
    ASSERT_EQ(platform::AlertPresenter::shared().visibleAlert(), sheet->alertView());
    platform::AlertPresenter::shared().pressButton(login ? sheet->loginButtonIndex() : sheet->cancelButtonIndex());
  }

  NRHTTPRequestPtr start(const URL& url, const std::shared_ptr<RecordingDelegate>& delegate) {
    auto request = NRHTTPRequest::requestWithURL(url);
    request->setDelegate(delegate);
    request->startAsynchronous();
    return request;
  }

  HTTPTestServer server;
};

}  // namespace

TEST_F(NRAuthenticationDialogTest, TheSheetsTextsForEachKindOfLogin) {
  struct Case {
    const char* name;
    int needed;  // 1 server, 2 proxy
    std::string scheme;
    std::string url;
    std::string title;
    std::string prompt;
    long sections;
    std::string footer;
  } cases[] = {
      {"Basic over http", 1, "Basic", "http://hytte.example/a", "hytte.example", "Login to this secure server.", 1,
       "Password will be sent in the clear."},
      {"Basic over https", 1, "Basic", "https://hytte.example/a", "hytte.example", "Login to this secure server.", 1,
       "Password will be sent securely."},
      {"Digest over http", 1, "Digest", "http://hytte.example/a", "hytte.example", "Login to this secure server.", 1,
       "Password will be sent securely."},
      {"NTLM server", 1, "NTLM", "http://hytte.example/a", "hytte.example", "Login to this secure server.", 2,
       "Password will be sent securely."},
      // The proxy gets a Basic login unencrypted, https URLs included.
      {"Basic proxy, https URL", 2, "Basic", "https://hytte.example/a", "proxy.example",
       "Login to this secure proxy server.", 1, "Password will be sent in the clear."},
      {"Digest proxy", 2, "Digest", "http://hytte.example/a", "proxy.example", "Login to this secure proxy server.", 1,
       "Password will be sent securely."},
      {"NTLM proxy", 2, "NTLM", "https://hytte.example/a", "proxy.example", "Login to this secure proxy server.", 2,
       "Password will be sent securely."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = NRHTTPRequest::requestWithURL(URL::parse(c.url));
    request->setAuthenticationNeeded(c.needed);
    request->setProxyHost("proxy.example");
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
    Sheet sheet = NRAuthenticationDialog::currentDialog();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->type(),
              c.needed == 2 ? NRAuthenticationDialog::kProxyLogin : NRAuthenticationDialog::kServerLogin);
    EXPECT_EQ(sheet->title(), c.title);
    EXPECT_EQ(sheet->alertView()->title(), c.title);
    EXPECT_EQ(sheet->prompt(), c.prompt);
    EXPECT_EQ(sheet->alertView()->message(), c.prompt);
    EXPECT_EQ(sheet->alertView()->buttonTitleAtIndex(0), "Cancel");
    EXPECT_EQ(sheet->alertView()->buttonTitleAtIndex(1), "Login");
    ASSERT_EQ(sheet->numberOfSections(), c.sections);
    EXPECT_EQ(sheet->numberOfRowsInSection(0), 2);
    EXPECT_EQ(sheet->usernameField()->placeholder, "User");
    EXPECT_EQ(sheet->passwordField()->placeholder, "Password");
    EXPECT_TRUE(sheet->passwordField()->secureTextEntry);
    EXPECT_EQ(sheet->domainField() != nullptr, c.sections == 2);
    if (c.sections == 2) {
      EXPECT_EQ(sheet->numberOfRowsInSection(1), 1);
      EXPECT_EQ(sheet->domainField()->placeholder, "Domain");
    }
    EXPECT_EQ(sheet->titleForHeaderInSection(0), "Hut");
    EXPECT_EQ(sheet->heightForHeaderInSection(0), 30);
    EXPECT_EQ(sheet->heightForHeaderInSection(1), 0);
    for (long s = 0; s < c.sections; ++s) {
      bool last = s == c.sections - 1;
      EXPECT_EQ(sheet->titleForFooterInSection(s), last ? std::optional<std::string>(c.footer) : std::nullopt);
      EXPECT_EQ(sheet->heightForFooterInSection(s), last ? 30 : 0);
    }
    NRAuthenticationDialog::dismiss();
    EXPECT_FALSE(NRAuthenticationDialog::currentDialog());
    EXPECT_FALSE(sheet->alertView()->isVisible());
    nrtest::drainMainLoop();
  }
}

TEST_F(NRAuthenticationDialogTest, ThePromptFollowsTheDevicesOrientation) {
  auto device = platform::Device::currentDevice();
  auto app = platform::Application::sharedApplication();
  auto request = NRHTTPRequest::requestWithURL(URL::parse("http://hytte.example/"));
  request->setAuthenticationNeeded(1);
  NRAuthenticationDialog::presentAuthenticationDialogForRequest(request);
  Sheet sheet = NRAuthenticationDialog::currentDialog();
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(sheet->didEnableRotationNotifications());
  EXPECT_TRUE(device->isGeneratingDeviceOrientationNotifications());
  struct Step {
    platform::DeviceOrientation device;
    platform::InterfaceOrientation bar;
    bool prompt;
    double degrees;
  } steps[] = {
      {platform::DeviceOrientation::LandscapeLeft, platform::InterfaceOrientation::LandscapeRight, false, -90},
      {platform::DeviceOrientation::PortraitUpsideDown, platform::InterfaceOrientation::PortraitUpsideDown, true, 180},
      {platform::DeviceOrientation::LandscapeRight, platform::InterfaceOrientation::LandscapeLeft, false, 90},
      {platform::DeviceOrientation::Portrait, platform::InterfaceOrientation::Portrait, true, 0},
  };
  for (const auto& s : steps) {
    app->setStatusBarOrientation(s.bar);
    device->setOrientation(s.device);
    EXPECT_EQ(sheet->prompt().has_value(), s.prompt);
    EXPECT_EQ(sheet->alertView()->message().empty(), !s.prompt);
    EXPECT_EQ(sheet->rotationDegrees(), s.degrees);
  }
  NRAuthenticationDialog::dismiss();
  sheet.reset();
  nrtest::drainMainLoop();
  // The sheet switched the notices on, and off again when it went.
  EXPECT_FALSE(device->isGeneratingDeviceOrientationNotifications());
}

TEST_F(NRAuthenticationDialogTest, OneSheetServesEveryRequestForTheSameProxyLogin) {
  server.route("/a", gate(true, "walker", "secret", "Trail proxy"));
  server.route("/b", gate(true, "walker", "secret", "Trail proxy"));
  server.route("/c", gate(true, "walker", "secret", "Trail proxy"));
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
  Sheet first = sheetWith(1);
  ASSERT_TRUE(first);
  // Another port: a login of its own.
  auto c = viaProxy("http://hytte.example:8080/c", dc);
  ASSERT_TRUE(sheetWith(2));
  EXPECT_EQ(first->type(), NRAuthenticationDialog::kProxyLogin);
  EXPECT_EQ(first->title(), "127.0.0.1");
  EXPECT_EQ(first->titleForHeaderInSection(0), "Trail proxy");
  EXPECT_EQ(first->titleForFooterInSection(0), "Password will be sent in the clear.");
  EXPECT_EQ(first->requestsRequiringTheseCredentials().size(), 2u);

  answer(first, "walker", "secret");
  ASSERT_TRUE(waitFor([&] { return da->ended() && db->ended(); }));
  for (const auto& r : {a, b}) {
    EXPECT_FALSE(r->error());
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
  EXPECT_EQ(c->error()->code(), kNRAuthenticationErrorType);
  nrtest::drainMainLoop();
  EXPECT_FALSE(NRAuthenticationDialog::currentDialog());
  // The proxy login is remembered for the session.
  EXPECT_EQ(NRHTTPRequest::sessionProxyCredentialsStore().size(), 1u);
}

TEST_F(NRAuthenticationDialogTest, CancelOnTheSheetCancelsEveryRequestItServes) {
  server.route("/a", gate(false, "walker", "secret", "Hut"));
  std::vector<std::shared_ptr<RecordingDelegate>> delegates;
  std::vector<NRHTTPRequestPtr> requests;
  for (int i = 0; i < 2; ++i) {
    delegates.push_back(std::make_shared<RecordingDelegate>());
    requests.push_back(NRHTTPRequest::requestWithURL(server.url("/a")));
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
  EXPECT_EQ(first->titleForHeaderInSection(0), "Hut");
  answer(first, "walker", "wrong");
  ASSERT_TRUE(waitFor([&] {
    auto s = NRAuthenticationDialog::currentDialog();
    return s && s != first;
  }));
  answer(NRAuthenticationDialog::currentDialog(), "walker", "secret");
  ASSERT_TRUE(waitFor([&] { return delegate->ended(); }));
  EXPECT_FALSE(request->error());
  EXPECT_EQ(request->responseString(), "inside /hut");
  auto sent = server.requests();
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
  EXPECT_EQ(server.requests().back().header("Authorization"), basic("walker", ""));
}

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
  second->cancel();
  ASSERT_TRUE(waitFor([&] { return d2->ended(); }));
  EXPECT_EQ(second->error()->code(), kNRRequestCancelledErrorType);
  answer(sheet, "walker", "secret");
  ASSERT_TRUE(waitFor([&] { return d1->ended(); }));
  EXPECT_FALSE(first->error());
  nrtest::drainMainLoop();
  EXPECT_FALSE(NRAuthenticationDialog::currentDialog());
  EXPECT_TRUE(NRAuthenticationDialog::waitingRequests().empty());
}
