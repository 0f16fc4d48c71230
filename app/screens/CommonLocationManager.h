#pragma once
// The guide's screens' one way to the device's position and compass: asks
// for permission, starts and stops updates, keeps the last fix and the last
// valid heading, and posts them on the default notification centre:
//
//   "kGotLocationNotification"         object: a LocationObject, every fix
//   "kGotHeadingNotification"          object: a HeadingObject, readings whose accuracy is above 0
//   "kLocationNotAllowedNotification"  no object, when the platform refuses access
//
// A refusal that comes while the screen still waits for its first fix is
// also told to the user, once for the manager: the alert kRefusedTitle with
// kRefusedMessage and "OK" (not shown again while it is still up).
//
// Main thread.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/location/LocationManager.h"

/// A fix as the object of a notification.
class LocationObject final : public platform::Object {
  PLATFORM_OBJECT(LocationObject)

 public:
  explicit LocationObject(const platform::Location& location) : location_(location) {}
  const platform::Location& location() const { return location_; }

 private:
  platform::Location location_;
};

/// A compass reading as the object of a notification.
class HeadingObject final : public platform::Object {
  PLATFORM_OBJECT(HeadingObject)

 public:
  explicit HeadingObject(const platform::Heading& heading) : heading_(heading) {}
  const platform::Heading& heading() const { return heading_; }

 private:
  platform::Heading heading_;
};

class CommonLocationManager final : public platform::LocationManagerDelegate,
                                    public std::enable_shared_from_this<CommonLocationManager> {
  struct Passkey {};

 public:
  static constexpr std::string_view kGotLocationNotification = "kGotLocationNotification";
  static constexpr std::string_view kGotHeadingNotification = "kGotHeadingNotification";
  static constexpr std::string_view kLocationNotAllowedNotification = "kLocationNotAllowedNotification";
  static constexpr std::string_view kRefusedTitle = "GPS er slått av eller er ikke tilgjengelig";
  static constexpr std::string_view kRefusedMessage =
      "Gå til innstillinger og stedstjenester for å slå på GPS for Ysportal applikasjonen.";

  /// A manager with the platform's manager set to the best accuracy for navigation.
  static std::shared_ptr<CommonLocationManager> create();
  explicit CommonLocationManager(Passkey);
  ~CommonLocationManager() override;
  CommonLocationManager(const CommonLocationManager&) = delete;
  CommonLocationManager& operator=(const CommonLocationManager&) = delete;

  /// The device's location services are on.
  static bool isEnabled();
  /// Authorised always or when in use.
  static bool isAuthorized();

  const std::shared_ptr<platform::LocationManager>& locationManager() const { return locationManager_; }
  const std::optional<platform::Location>& currentLocation() const { return currentLocation_; }
  const std::optional<platform::Heading>& currentHeading() const { return currentHeading_; }

  /// Asks for permission while in use, then starts position updates.
  void startUpdatingLocation();
  void stopUpdatingLocation();
  /// Only while location services are on.
  void startUpdatingHeading();
  void stopUpdatingHeading();

  void locationManagerDidUpdateLocations(platform::LocationManager& manager,
                                         const std::vector<platform::Location>& locations) override;
  void locationManagerDidUpdateToLocation(platform::LocationManager& manager, const platform::Location& newLocation,
                                          const std::optional<platform::Location>& oldLocation) override;
  void locationManagerDidUpdateHeading(platform::LocationManager& manager, const platform::Heading& heading) override;
  void locationManagerDidFailWithError(platform::LocationManager& manager, const platform::ErrorPtr& error) override;

 private:
  void postLocation(const platform::Location& location);
  void tellRefused();

  std::shared_ptr<platform::LocationManager> locationManager_;
  std::optional<platform::Location> currentLocation_;
  std::optional<platform::Heading> currentHeading_;
  bool toldRefused_ = false;
};
