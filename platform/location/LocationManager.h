#pragma once
// The location manager: the application's view of the device's position and
// compass, with the user's permission.
//
//   auto manager = std::make_shared<LocationManager>();
//   manager->setDelegate(self);                    // held weakly
//   manager->setDesiredAccuracy(kLocationAccuracyBestForNavigation);
//   manager->requestWhenInUseAuthorization();
//   manager->startUpdatingLocation();
//
// Readings come from the device's location services (LocationServices, one
// per process), which here play a scripted track (LocationTrack.h) on a
// clock: the real clock in a demo, a VirtualClock in tests. Every manager that
// updates hears every fix and heading as it falls due. A fix whose coordinate
// is not valid (NaN, out of range) or whose horizontal accuracy is negative or
// not a number is dropped by the services, with a log line; a heading with a
// value that is not a number likewise. Headings with a negative accuracy do
// arrive (the compass needs calibration).
//
// Permission: the status starts undetermined; requestWhenInUseAuthorization
// asks the user, whose answer the services are told beforehand
// (setWhenInUseAnswer; none leaves the question open). While location
// services are off the status reads Denied. Fixes arrive only while the status
// is one of the authorised ones; starting updates while the status is Denied or
// Restricted fails with kLocationErrorDenied (code 1) in kLocationErrorDomain.
// A change of the status reaches every manager's delegate; a manager that was
// updating then also fails with code 1 when the new status refuses.
//
// Delegate callbacks run on the main thread, at a turn of the main run loop
// (never inside the call that caused them, except the deliveries of the
// track's timer itself). Everything here is used on the main thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Object.h"
#include "platform/device/Device.h"
#include "platform/location/Location.h"
#include "platform/location/LocationTrack.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/RunLoop.h"

namespace platform {

class LocationManager;
template <class T>
class NeverDestroyed;

enum class AuthorizationStatus {
  NotDetermined = 0,
  Restricted = 1,
  Denied = 2,
  AuthorizedAlways = 3,
  AuthorizedWhenInUse = 4,
};

/// Desired accuracies (metres, or the two special values).
inline constexpr double kLocationAccuracyBestForNavigation = -2;
inline constexpr double kLocationAccuracyBest = -1;
inline constexpr double kLocationAccuracyNearestTenMeters = 10;
inline constexpr double kLocationAccuracyHundredMeters = 100;
inline constexpr double kLocationAccuracyKilometer = 1000;
inline constexpr double kLocationAccuracyThreeKilometers = 3000;
/// Every fix (every heading) is delivered.
inline constexpr double kDistanceFilterNone = -1;
inline constexpr double kHeadingFilterNone = -1;

inline constexpr std::string_view kLocationErrorDomain = "kCLErrorDomain";
enum LocationErrorCode : long {
  kLocationErrorLocationUnknown = 0,
  kLocationErrorDenied = 1,
};

/// Told about the manager's readings. Every callback is optional.
class LocationManagerDelegate {
 public:
  virtual ~LocationManagerDelegate() = default;
  /// New fixes, the latest last. A delegate that does not implement this
  /// hears each fix through locationManagerDidUpdateToLocation instead.
  virtual void locationManagerDidUpdateLocations(LocationManager& manager, const std::vector<Location>& locations);
  /// The older form: the new fix and the one delivered before it (none at
  /// the manager's first fix).
  virtual void locationManagerDidUpdateToLocation(LocationManager& manager, const Location& newLocation,
                                                  const std::optional<Location>& oldLocation) {
    (void)manager, (void)newLocation, (void)oldLocation;
  }
  virtual void locationManagerDidUpdateHeading(LocationManager& manager, const Heading& heading) {
    (void)manager, (void)heading;
  }
  virtual void locationManagerDidFailWithError(LocationManager& manager, const ErrorPtr& error) {
    (void)manager, (void)error;
  }
  virtual void locationManagerDidChangeAuthorizationStatus(LocationManager& manager, AuthorizationStatus status) {
    (void)manager, (void)status;
  }
  /// Asked when a heading arrives that needs calibration and the calibration
  /// display is not shown; true shows it (until calibrated or dismissed).
  virtual bool locationManagerShouldDisplayHeadingCalibration(LocationManager& manager) {
    (void)manager;
    return false;
  }
};

class LocationManager : public Object {
  PLATFORM_OBJECT(LocationManager)

 public:
  LocationManager();
  ~LocationManager() override;
  LocationManager(const LocationManager&) = delete;
  LocationManager& operator=(const LocationManager&) = delete;

  /// The application's permission (Denied while location services are off).
  static AuthorizationStatus authorizationStatus();
  /// The device's location services are on.
  static bool locationServicesEnabled();
  /// The device has a compass.
  static bool headingAvailable();

  std::shared_ptr<LocationManagerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<LocationManagerDelegate> delegate) { delegate_ = std::move(delegate); }

  /// Kept for the services; the scripted track gives fixes of its own accuracy.
  double desiredAccuracy() const { return desiredAccuracy_; }
  void setDesiredAccuracy(double accuracy) { desiredAccuracy_ = accuracy; }
  /// Metres the device must move before another fix is delivered (measured
  /// from the last delivered one); kDistanceFilterNone (the default) or
  /// anything not above 0 delivers every fix.
  double distanceFilter() const { return distanceFilter_; }
  void setDistanceFilter(double metres) { distanceFilter_ = metres; }
  /// Degrees the heading must turn before another heading is delivered; 1 by
  /// default, kHeadingFilterNone delivers every one.
  double headingFilter() const { return headingFilter_; }
  void setHeadingFilter(double degrees) { headingFilter_ = degrees; }
  /// Which side of the device counts as its top for headings: portrait (the
  /// default) leaves them as read; upside down adds 180 degrees, landscape
  /// left 90 and landscape right 270. Face up and down count as portrait.
  DeviceOrientation headingOrientation() const { return headingOrientation_; }
  void setHeadingOrientation(DeviceOrientation orientation) { headingOrientation_ = orientation; }

  /// Asks the user for permission while the status is undetermined; the
  /// answer (when the user gives one) changes the status at a later turn.
  void requestWhenInUseAuthorization();

  void startUpdatingLocation();
  void stopUpdatingLocation();
  void startUpdatingHeading();
  void stopUpdatingHeading();
  bool isUpdatingLocation() const { return updatingLocation_; }
  bool isUpdatingHeading() const { return updatingHeading_; }

  /// The latest fix of the services (while authorised), or none.
  std::optional<Location> location() const;
  /// The latest heading delivered to this manager, or none.
  std::optional<Heading> heading() const { return lastHeading_; }

  /// Takes the calibration display away.
  void dismissHeadingCalibrationDisplay();

 private:
  friend class LocationServices;
  void deliverLocation(const Location& fix);
  void deliverHeading(const Heading& heading);
  void deliverStatus(AuthorizationStatus status, bool refused);
  void fail(long code);
  std::shared_ptr<LocationManager> retainSelf();

  std::weak_ptr<LocationManagerDelegate> delegate_;
  double desiredAccuracy_ = kLocationAccuracyBest;
  double distanceFilter_ = kDistanceFilterNone;
  double headingFilter_ = 1;
  DeviceOrientation headingOrientation_ = DeviceOrientation::Portrait;
  bool updatingLocation_ = false;
  bool updatingHeading_ = false;
  std::optional<Location> lastLocation_;
  std::optional<Heading> lastHeading_;
};

/// The device's location services, one per process: whether they are on,
/// the application's permission, the compass, the calibration display and
/// the fixes and headings they read (a scripted track played on a clock).
class LocationServices {
 public:
  static LocationServices& shared();

  bool isEnabled() const;
  /// Switching the services on or off changes the status the managers see.
  void setEnabled(bool enabled);
  /// The permission as the user set it (the status managers see while the
  /// services are on).
  AuthorizationStatus storedAuthorizationStatus() const;
  /// The user changes the permission (in the settings): every manager hears
  /// of the change at a later turn.
  void setAuthorizationStatus(AuthorizationStatus status);
  /// How the user answers the when-in-use question: a status, or none to
  /// leave it unanswered. AuthorizedWhenInUse unless set.
  void setWhenInUseAnswer(std::optional<AuthorizationStatus> answer);
  bool isHeadingAvailable() const;
  void setHeadingAvailable(bool available);
  /// The heading calibration display is shown.
  bool isHeadingCalibrationDisplayed() const;

  /// Plays the track from now on the clock (replacing a track being played):
  /// each entry falls due at its seconds after this call and reaches the
  /// managers then, from the main run loop.
  void playTrack(const LocationTrack& track, ClockPtr clock = Clock::real());
  void stopTrack();
  /// Entries of the playing track not yet delivered.
  size_t pendingEntries() const;
  /// The latest fix and heading read (whatever the permission).
  std::optional<Location> currentLocation() const;
  std::optional<Heading> currentHeading() const;

  /// Back to the start: on, undetermined, answered with when-in-use, a
  /// compass, no display, no track, no readings (for tests).
  void reset();

 private:
  friend class LocationManager;
  friend class NeverDestroyed<LocationServices>;
  LocationServices() = default;
  AuthorizationStatus effectiveStatus() const;
  void add(LocationManager* manager);
  void remove(LocationManager* manager);
  bool contains(LocationManager* manager) const;
  void broadcastStatus();
  void schedule();
  void fire();
  void deliver(const LocationTrack::Entry& entry);
  void setCalibrationDisplayed(bool shown);

  mutable std::mutex mutex_;
  bool enabled_ = true;
  AuthorizationStatus status_ = AuthorizationStatus::NotDetermined;
  std::optional<AuthorizationStatus> answer_ = AuthorizationStatus::AuthorizedWhenInUse;
  bool headingAvailable_ = true;
  bool calibrationDisplayed_ = false;
  std::vector<LocationManager*> managers_;
  LocationTrack track_;
  size_t next_ = 0;
  ClockPtr clock_;
  Clock::TimePoint start_{};
  TimerPtr timer_;
  uint64_t generation_ = 0;
  std::optional<Location> location_;
  std::optional<Heading> heading_;
};

}  // namespace platform
