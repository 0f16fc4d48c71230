/*
 * Checks what the user sees when a failure is reported: one alert with the error's description as
 * title and a fixed message, extended with the failing URL's path for errors of NSURLErrorDomain.
 * The tests call OrxError::showError and read the outcome back from the shared AlertPresenter.
 * That presenter and OrxError::instance() outlive a single test, so an alert must be dismissed
 * before another error can be shown.
 */
#include <gtest/gtest.h>

#include "guide/OrxError.h"

using platform::AlertPresenter;
using platform::Error;

namespace {

class OrxErrorTest : public ::testing::Test {
 protected:
  // An alert left up would make the next test's showError be dropped. pressButton(0) returns false
  // once no alert is left, which ends the loop.
  void TearDown() override {
    while (AlertPresenter::shared().pressButton(0)) {
    }
  }
};

}  // namespace

TEST_F(OrxErrorTest, OneAlertAtATimeUntilDismissed) {
  auto& presenter = AlertPresenter::shared();
  ASSERT_EQ(presenter.visibleAlert(), nullptr);
  EXPECT_FALSE(OrxError::instance()->errorPresented());

  OrxError::showError(Error::make("ORXTest", 1, "Første feil"));
  auto alert = presenter.visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title(), "Første feil");
  EXPECT_EQ(alert->message(),
            "Ysportal applikasjonen får ikke kontakt med tjenesten. Vennligst sjekk at du har internettforbindelse.");
  EXPECT_EQ(alert->numberOfButtons(), 1);
  EXPECT_EQ(alert->buttonTitleAtIndex(0), "OK");
  EXPECT_EQ(alert->delegate(), OrxError::instance());
  EXPECT_TRUE(OrxError::instance()->errorPresented());

  // A second failure while the alert shows is dropped, not queued.
  OrxError::showError(Error::make("ORXTest", 2, "Andre feil"));
  EXPECT_EQ(presenter.alerts().size(), 1u);
  EXPECT_EQ(presenter.visibleAlert(), alert);

  // Pressing the button removes the alert and also clears errorPresented(), so the third error
  // gets through where the second did not.
  ASSERT_TRUE(presenter.pressButton(0));
  EXPECT_FALSE(OrxError::instance()->errorPresented());
  EXPECT_EQ(presenter.visibleAlert(), nullptr);

  OrxError::showError(Error::make("ORXTest", 3, "Tredje feil"));
  ASSERT_NE(presenter.visibleAlert(), nullptr);
  EXPECT_EQ(presenter.visibleAlert()->title(), "Tredje feil");
}

TEST_F(OrxErrorTest, OtherDomainsShowNoPath) {
  // A failing URL is given here, but the domain is not NSURLErrorDomain, so no path is added.
  OrxError::showError(
      Error::make("NRHTTPRequestErrorDomain", 2,
                  platform::Dictionary{
                      {std::string(Error::kLocalizedDescriptionKey), "The request timed out"},
                      {std::string(Error::kFailingURLKey), "https://127.0.0.1:1001/api/kartapi/hentobjekt?id=1"}}));
  auto alert = AlertPresenter::shared().visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->message(), OrxError::kMessage);
}

// With no error to describe, the title is empty rather than the alert being skipped.
TEST_F(OrxErrorTest, ANullErrorStillShowsTheMessage) {
  OrxError::showError(nullptr);
  auto alert = AlertPresenter::shared().visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title(), "");
  EXPECT_EQ(alert->message(), OrxError::kMessage);
}

TEST_F(OrxErrorTest, URLErrorsShowTheFailingPath) {
  // A time-out of the bounding-box request.
  OrxError::showError(
      Error::make("NSURLErrorDomain", -1001,
                  platform::Dictionary{{std::string(Error::kLocalizedDescriptionKey), "The request timed out."},
                                       {std::string(Error::kFailingURLKey),
                                        "https://127.0.0.1:1001/api/kartapi/"
                                        "hentobjekteriboundingbox?n=61.500000&s=61.000000&e=10.500000&w=9.500000"}}));
  auto alert = AlertPresenter::shared().visibleAlert();
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->title(), "The request timed out.");
  // Scheme, host, port and query are left out; the path follows the message after a blank line.
  EXPECT_EQ(alert->message(), std::string(OrxError::kMessage) + "\n\n/api/kartapi/hentobjekteriboundingbox");
  // Dismissed here because TearDown runs after the whole test, and the next showError would be
  // dropped.
  AlertPresenter::shared().pressButton(0);

  // The path is shown decoded; a URL error without a failing URL shows the message alone.
  OrxError::showError(Error::make("NSURLErrorDomain", -1009,
                                  platform::Dictionary{{std::string(Error::kFailingURLStringKey),
                                                        "https://127.0.0.1:1001/hytte/Fondsbu%20%C3%B8/app/"}}));
  // In the path, %20 becomes a space, %C3%B8 becomes ø, and the slash at the end is gone. The URL
  // comes from kFailingURLStringKey this time, so either key serves.
  ASSERT_NE(AlertPresenter::shared().visibleAlert(), nullptr);
  EXPECT_EQ(AlertPresenter::shared().visibleAlert()->message(),
            std::string(OrxError::kMessage) + "\n\n/hytte/Fondsbu ø/app");
  AlertPresenter::shared().pressButton(0);

  OrxError::showError(Error::make("NSURLErrorDomain", -1009, "offline"));
  ASSERT_NE(AlertPresenter::shared().visibleAlert(), nullptr);
  EXPECT_EQ(AlertPresenter::shared().visibleAlert()->message(), OrxError::kMessage);
}
