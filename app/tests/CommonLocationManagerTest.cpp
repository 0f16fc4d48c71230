/*
 * Drives a location manager through its delegate callbacks and its start and stop calls, and
 * checks what it posts and stores. The fixture resets the shared location services around each
 * test and records the three notifications in arrival order, so a test can compare both the count
 * and the sequence. Authorization and the enabled switch are set on the shared services, not on
 * the manager.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/CommonLocationManager.h"
#include "platform/runtime/NotificationCenter.h"
#include "platform/runtime/RunLoop.h"
#include "platform/ui/AlertView.h"

using namespace platform;

namespace {

class CommonLocationManagerTest : public ::testing::Test {
 protected:
  // The fixture's members are constructed first, so the manager already exists when the services
  // are reset here.
  void SetUp() override {
    LocationServices::shared().reset();
    for (std::string_view name :
         {CommonLocationManager::kGotLocationNotification, CommonLocationManager::kGotHeadingNotification,
          CommonLocationManager::kLocationNotAllowedNotification})
      tokens.push_back(NotificationCenter::defaultCenter().addObserver(
          std::string(name), {}, [this](const Notification& n) { heard.push_back(n); }));
  }
  void TearDown() override { LocationServices::shared().reset(); }

  std::shared_ptr<CommonLocationManager> manager = CommonLocationManager::create();
  std::vector<Notification> heard;
  // Declared after heard, so it is destroyed first, before the vector the observers write to.
  std::vector<ObserverToken> tokens;
};

TEST_F(CommonLocationManagerTest, PostsFixesValidHeadingsAndRefusals) {
  EXPECT_EQ(manager->locationManager()->desiredAccuracy(), kLocationAccuracyBestForNavigation);
  LocationManager& platformManager = *manager->locationManager();
  // Two fixes in one update give one notification, carrying the last of them, 61.2 and 8.2.
  manager->locationManagerDidUpdateLocations(platformManager, {Location(61.1, 8.1), Location(61.2, 8.2)});
  manager->locationManagerDidUpdateToLocation(platformManager, Location(61.3, 8.3), std::nullopt);
  // Of the three headings only the one whose third value is 5 is posted; those with 0 and -1 are
  // dropped, which leaves a true heading of 22 and not 12.
  manager->locationManagerDidUpdateHeading(platformManager, Heading{10, 12, 0, {}});
  manager->locationManagerDidUpdateHeading(platformManager, Heading{10, 12, -1, {}});
  manager->locationManagerDidUpdateHeading(platformManager, Heading{20, 22, 5, {}});
  // Error code 0 posts nothing, while code 1 posts the refusal, without an object.
  manager->locationManagerDidFailWithError(platformManager, Error::make(std::string(kLocationErrorDomain), 0));
  manager->locationManagerDidFailWithError(platformManager, Error::make(std::string(kLocationErrorDomain), 1));

  // Two locations, one heading and one refusal, out of seven callbacks.
  ASSERT_EQ(heard.size(), 4U);
  EXPECT_EQ(heard[0].name, "kGotLocationNotification");
  EXPECT_EQ(heard[0].object.as<LocationObject>()->location(), Location(61.2, 8.2));
  EXPECT_EQ(heard[1].object.as<LocationObject>()->location(), Location(61.3, 8.3));
  EXPECT_EQ(heard[2].name, "kGotHeadingNotification");
  EXPECT_EQ(heard[2].object.as<HeadingObject>()->heading().trueHeading, 22);
  EXPECT_EQ(heard[3].name, "kLocationNotAllowedNotification");
  EXPECT_TRUE(heard[3].object.isNil());
  EXPECT_EQ(manager->currentLocation(), Location(61.3, 8.3));
  EXPECT_EQ(manager->currentHeading()->trueHeading, 22);
  // The refusal came after a fix: nobody waits for one, nothing is told.
  EXPECT_TRUE(AlertPresenter::shared().alerts().empty());
}

TEST_F(CommonLocationManagerTest, AuthorisedMeansAlwaysOrWhenInUse) {
  const std::vector<std::pair<AuthorizationStatus, bool>> cases = {{AuthorizationStatus::NotDetermined, false},
                                                                   {AuthorizationStatus::Restricted, false},
                                                                   {AuthorizationStatus::Denied, false},
                                                                   {AuthorizationStatus::AuthorizedAlways, true},
                                                                   {AuthorizationStatus::AuthorizedWhenInUse, true}};
  for (const auto& [status, authorized] : cases) {
    LocationServices::shared().setAuthorizationStatus(status);
    EXPECT_EQ(CommonLocationManager::isAuthorized(), authorized) << static_cast<int>(status);
  }
}

TEST_F(CommonLocationManagerTest, StartingAsksForPermissionWhileInUse) {
  manager->startUpdatingLocation();
  EXPECT_TRUE(manager->locationManager()->isUpdatingLocation());
  // Permission may arrive through the run loop after the start call has returned, so the test
  // turns the loop, for at most ten seconds.
  EXPECT_TRUE(RunLoop::main().runUntil(
      [] { return LocationManager::authorizationStatus() == AuthorizationStatus::AuthorizedWhenInUse; },
      std::chrono::seconds(10)));
  manager->stopUpdatingLocation();
  EXPECT_FALSE(manager->locationManager()->isUpdatingLocation());
  LocationServices::shared().setEnabled(false);
  manager->startUpdatingHeading();
  // With location services switched off, a heading start leaves the manager idle.
  EXPECT_FALSE(manager->locationManager()->isUpdatingHeading());
}

}  // namespace
