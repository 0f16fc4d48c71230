/*
 * Turns the platform's location callbacks into notifications, so that screens can listen without
 * being delegates themselves. Position callbacks of both forms meet in postLocation(), which keeps
 * the fix and posts it, while headings pass a check on their accuracy first. A failure stops
 * position updates, and a refusal is also posted and may raise an alert. Managers come from
 * create(), which connects the delegate.
 */
#include "app/screens/CommonLocationManager.h"

#include <string>

#include "platform/runtime/NotificationCenter.h"
#include "platform/ui/AlertView.h"

using namespace platform;

ClassInfo& LocationObject::staticClassInfo() {
  static ClassInfo info("LocationObject", &Object::staticClassInfo());
  return info;
}

ClassInfo& HeadingObject::staticClassInfo() {
  static ClassInfo info("HeadingObject", &Object::staticClassInfo());
  return info;
}

std::shared_ptr<CommonLocationManager> CommonLocationManager::create() {
  auto manager = std::make_shared<CommonLocationManager>(Passkey{});
  // Done here and not in the constructor, where no shared_ptr to the manager exists yet to hand
  // over.
  manager->locationManager_->setDelegate(manager);
  return manager;
}

CommonLocationManager::CommonLocationManager(Passkey) : locationManager_(std::make_shared<LocationManager>()) {
  locationManager_->setDesiredAccuracy(kLocationAccuracyBestForNavigation);
}

CommonLocationManager::~CommonLocationManager() { locationManager_->setDelegate({}); }

bool CommonLocationManager::isEnabled() { return LocationManager::locationServicesEnabled(); }

bool CommonLocationManager::isAuthorized() {
  // Relies on the enum's order: the granted states are those numbered above Denied.
  return static_cast<int>(LocationManager::authorizationStatus()) > static_cast<int>(AuthorizationStatus::Denied);
}

void CommonLocationManager::startUpdatingLocation() {
  // The platform always offers the request for permission while in use.
  locationManager_->requestWhenInUseAuthorization();
  locationManager_->startUpdatingLocation();
}

void CommonLocationManager::stopUpdatingLocation() { locationManager_->stopUpdatingLocation(); }

void CommonLocationManager::startUpdatingHeading() {
  if (isEnabled()) locationManager_->startUpdatingHeading();
}

void CommonLocationManager::stopUpdatingHeading() { locationManager_->stopUpdatingHeading(); }

void CommonLocationManager::postLocation(const Location& location) {
  // Stored before posting, so an observer that reads currentLocation() sees the new fix.
  currentLocation_ = location;
  NotificationCenter::defaultCenter().post(std::string(kGotLocationNotification),
                                           Value(std::make_shared<LocationObject>(location)));
}

void CommonLocationManager::locationManagerDidUpdateLocations(LocationManager&,
                                                              const std::vector<Location>& locations) {
  // Only the last fix of a batch is kept and posted, the newest by the platform's order; an empty
  // batch posts nothing.
  if (!locations.empty()) postLocation(locations.back());
}

void CommonLocationManager::locationManagerDidUpdateToLocation(LocationManager&, const Location& newLocation,
                                                               const std::optional<Location>&) {
  postLocation(newLocation);
}

void CommonLocationManager::locationManagerDidUpdateHeading(LocationManager&, const Heading& heading) {
  // A rejected reading leaves the previous heading in place.
  if (heading.headingAccuracy <= 0) return;
  currentHeading_ = heading;
  NotificationCenter::defaultCenter().post(std::string(kGotHeadingNotification),
                                           Value(std::make_shared<HeadingObject>(heading)));
}

void CommonLocationManager::locationManagerDidFailWithError(LocationManager&, const ErrorPtr& error) {
  stopUpdatingLocation();
  if (!error || error->code() != kLocationErrorDenied) return;
  // With a fix already at hand the user sees no alert, but the notification still goes out.
  if (!currentLocation_) tellRefused();
  NotificationCenter::defaultCenter().post(std::string(kLocationNotAllowedNotification));
}

void CommonLocationManager::tellRefused() {
  if (toldRefused_) return;
  // Set before looking at the alerts on screen, so finding the same alert already up also counts
  // as having told the user.
  toldRefused_ = true;
  for (const auto& shown : AlertPresenter::shared().alerts())
    if (shown->title() == kRefusedTitle) return;
  std::make_shared<AlertView>(std::string(kRefusedTitle), std::string(kRefusedMessage),
                              std::weak_ptr<AlertViewDelegate>(), std::string("OK"))
      ->show();
}
