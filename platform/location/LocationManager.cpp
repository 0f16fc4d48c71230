/*
 * Plays a scripted track of fixes and headings on a clock and passes each due reading to the
 * registered managers, which filter it and call their delegates. The track runs from playTrack
 * through schedule, a timer, fire and deliver to deliverLocation or deliverHeading, after which
 * fire schedules the next entry. Permission changes go through broadcastStatus to deliverStatus
 * instead. The services keep the shared state under one non-recursive mutex, which is released
 * before a delegate is called, since delegates may call back into these methods. Managers register
 * by raw pointer and are looked up again before each delivery.
 */
#include "platform/location/LocationManager.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Log.h"
#include "platform/core/NeverDestroyed.h"

namespace platform {

namespace {

// Set by the delegate's default didUpdateLocations: the delegate did not
// implement it, so the older form is used. Main thread only, like the
// callbacks themselves.
bool gDidUpdateLocationsMissing = false;

bool authorises(AuthorizationStatus s) {
  return s == AuthorizationStatus::AuthorizedAlways || s == AuthorizationStatus::AuthorizedWhenInUse;
}

// NotDetermined is neither authorised nor refused: no fixes are delivered, but starting updates
// does not fail either.
bool refuses(AuthorizationStatus s) { return s == AuthorizationStatus::Denied || s == AuthorizationStatus::Restricted; }

// fmod keeps the sign of its dividend, so a negative remainder needs one turn added: -30 becomes
// 330, while 370 becomes 10.
double wrapDegrees(double d) {
  d = std::fmod(d, 360.0);
  return d < 0 ? d + 360.0 : d;
}

// Takes the shorter way round: 350 and 10 are 340 apart as numbers but 20 degrees apart on the
// compass.
double angularDistance(double a, double b) {
  double d = std::fabs(wrapDegrees(a) - wrapDegrees(b));
  return std::min(d, 360.0 - d);
}

// A negative vertical accuracy, course or speed passes, since it means "not known"; a NaN or
// infinite one rejects the fix.
bool usableFix(const Location& fix) {
  const Location& f = fix;
  return isValidCoordinate(f.coordinate()) && std::isfinite(f.horizontalAccuracy()) && f.horizontalAccuracy() >= 0 &&
         std::isfinite(f.altitude()) && std::isfinite(f.verticalAccuracy()) && std::isfinite(f.course()) &&
         std::isfinite(f.speed());
}

bool usableHeading(const Heading& h) {
  return std::isfinite(h.magneticHeading) && std::isfinite(h.trueHeading) && std::isfinite(h.headingAccuracy);
}

}  // namespace

// An override that calls this base version sets the flag too, so its delegate also gets the fix
// through the older callback.
void LocationManagerDelegate::locationManagerDidUpdateLocations(LocationManager&, const std::vector<Location>&) {
  gDidUpdateLocationsMissing = true;
}

platform::ClassInfo& LocationManager::staticClassInfo() {
  static ClassInfo info("LocationManager", &Object::staticClassInfo());
  return info;
}

// --- LocationManager ----------------------------------------------------------

LocationManager::LocationManager() { LocationServices::shared().add(this); }

// The services hold raw pointers, so the manager must leave their list before its memory goes.
LocationManager::~LocationManager() { LocationServices::shared().remove(this); }

AuthorizationStatus LocationManager::authorizationStatus() { return LocationServices::shared().effectiveStatus(); }

bool LocationManager::locationServicesEnabled() { return LocationServices::shared().isEnabled(); }

bool LocationManager::headingAvailable() { return LocationServices::shared().isHeadingAvailable(); }

// Gives null when no shared_ptr owns the manager. Weak pointers made from that are empty, so the
// blocks queued with them do nothing.
std::shared_ptr<LocationManager> LocationManager::retainSelf() {
  return std::static_pointer_cast<LocationManager>(weak_from_this().lock());
}

void LocationManager::requestWhenInUseAuthorization() {
  auto& services = LocationServices::shared();
  std::optional<AuthorizationStatus> answer;
  {
    std::lock_guard<std::mutex> g(services.mutex_);
    if (services.status_ != AuthorizationStatus::NotDetermined) return;
    answer = services.answer_;
  }
  if (!answer || *answer == AuthorizationStatus::NotDetermined) return;  // the question stays open
  RunLoop::main().perform([answer] {
    auto& s = LocationServices::shared();
    {
      std::lock_guard<std::mutex> g(s.mutex_);
      // Checked a second time because the status may have been set between the request and this
      // turn; the prepared answer must not overwrite it.
      if (s.status_ != AuthorizationStatus::NotDetermined) return;
      s.status_ = *answer;
    }
    // broadcastStatus locks the mutex itself, so the guard's scope has to end first.
    s.broadcastStatus();
  });
}

void LocationManager::startUpdatingLocation() {
  // Stays set even when the status refuses, so fixes start to arrive if permission is granted
  // later.
  updatingLocation_ = true;
  if (refuses(authorizationStatus())) {
    std::weak_ptr<LocationManager> weak = retainSelf();
    RunLoop::main().perform([weak] {
      auto self = weak.lock();
      // The flag and the status are read again at this turn: stopping, or gaining permission in
      // the meantime, cancels the failure.
      if (self && self->updatingLocation_ && refuses(authorizationStatus())) self->fail(kLocationErrorDenied);
    });
    return;
  }
  // The latest fix the services know comes at once (at the next turn).
  std::weak_ptr<LocationManager> weak = retainSelf();
  RunLoop::main().perform([weak] {
    auto self = weak.lock();
    // Stopping does not clear lastLocation_, so the stored fix goes only to a manager that has had
    // none; a restarted one waits for the next track entry.
    if (!self || !self->updatingLocation_ || self->lastLocation_) return;
    if (auto fix = LocationServices::shared().currentLocation()) self->deliverLocation(*fix);
  });
}

void LocationManager::stopUpdatingLocation() { updatingLocation_ = false; }

void LocationManager::startUpdatingHeading() {
  updatingHeading_ = true;
  std::weak_ptr<LocationManager> weak = retainSelf();
  RunLoop::main().perform([weak] {
    auto self = weak.lock();
    if (!self || !self->updatingHeading_ || self->lastHeading_) return;
    if (auto h = LocationServices::shared().currentHeading()) self->deliverHeading(*h);
  });
}

void LocationManager::stopUpdatingHeading() { updatingHeading_ = false; }

std::optional<Location> LocationManager::location() const {
  // The services store fixes whatever the permission, so it has to be checked here.
  if (!authorises(authorizationStatus())) return std::nullopt;
  return LocationServices::shared().currentLocation();
}

void LocationManager::dismissHeadingCalibrationDisplay() { LocationServices::shared().setCalibrationDisplayed(false); }

void LocationManager::deliverLocation(const Location& fix) {
  if (!updatingLocation_ || !authorises(authorizationStatus())) return;
  // Measured from the last delivered fix, so small steps add up. With a filter of 10, a fix 6
  // metres away is dropped, and the next one, 12 metres from the same point, is delivered.
  if (distanceFilter_ > 0 && lastLocation_ && fix.distanceFromLocation(*lastLocation_) < distanceFilter_) return;
  auto self = retainSelf();  // the delegate may let go of the manager
  std::optional<Location> old = lastLocation_;
  // Stored before the delegate is checked, so the filter moves on even for a manager without one.
  lastLocation_ = fix;
  auto delegate = delegate_.lock();
  if (!delegate) return;
  gDidUpdateLocationsMissing = false;
  delegate->locationManagerDidUpdateLocations(*this, {fix});
  if (gDidUpdateLocationsMissing) {
    gDidUpdateLocationsMissing = false;
    delegate->locationManagerDidUpdateToLocation(*this, fix, old);
  }
}

void LocationManager::deliverHeading(const Heading& reading) {
  // Unlike fixes, headings need no permission, only a compass and a manager that is updating.
  if (!updatingHeading_ || !LocationServices::shared().isHeadingAvailable()) return;
  Heading h = reading;
  double turn = 0;
  switch (headingOrientation_) {
    case DeviceOrientation::PortraitUpsideDown: turn = 180; break;
    case DeviceOrientation::LandscapeLeft: turn = 90; break;
    case DeviceOrientation::LandscapeRight: turn = 270; break;
    default: break;
  }
  if (turn != 0) {
    // A reading of 300 in landscape left becomes 390, which wraps to 30.
    h.magneticHeading = wrapDegrees(h.magneticHeading + turn);
    // A negative true heading means unknown; adding 90 to -1 would make it look like a real
    // direction of 89.
    if (h.trueHeading >= 0) h.trueHeading = wrapDegrees(h.trueHeading + turn);
  }
  auto self = retainSelf();
  auto delegate = delegate_.lock();
  auto& services = LocationServices::shared();
  // Calibration comes before the heading filter, so the display reacts even to a reading that the
  // filter then drops.
  if (h.headingAccuracy < 0) {
    // The display state is shared by all managers: once one delegate has agreed to show it, the
    // others are not asked while it stays up.
    if (!services.isHeadingCalibrationDisplayed() && delegate &&
        delegate->locationManagerShouldDisplayHeadingCalibration(*this))
      services.setCalibrationDisplayed(true);
  } else {
    services.setCalibrationDisplayed(false);
  }
  // Compares the turned magnetic headings only. With the default filter of 1, going from 359.5 to
  // 0.2 is a turn of 0.7 degrees and is dropped.
  if (headingFilter_ > 0 && lastHeading_ &&
      angularDistance(h.magneticHeading, lastHeading_->magneticHeading) < headingFilter_)
    return;
  lastHeading_ = h;
  if (delegate) delegate->locationManagerDidUpdateHeading(*this, h);
}

void LocationManager::deliverStatus(AuthorizationStatus status, bool refused) {
  auto self = retainSelf();
  auto delegate = delegate_.lock();
  if (delegate) delegate->locationManagerDidChangeAuthorizationStatus(*this, status);
  // Read after the callback, so a delegate that stops the updates on hearing of the refusal gets
  // no error as well.
  if (refused && updatingLocation_ && LocationServices::shared().contains(this)) fail(kLocationErrorDenied);
}

void LocationManager::fail(long code) {
  auto self = retainSelf();
  if (auto delegate = delegate_.lock())
    delegate->locationManagerDidFailWithError(*this,
                                              Error::make(std::string(kLocationErrorDomain), code, Dictionary{}));
}

// --- LocationServices ---------------------------------------------------------

LocationServices& LocationServices::shared() {
  static NeverDestroyed<LocationServices> services;
  return *services;
}

bool LocationServices::isEnabled() const {
  std::lock_guard<std::mutex> g(mutex_);
  return enabled_;
}

void LocationServices::setEnabled(bool enabled) {
  AuthorizationStatus before = effectiveStatus();
  {
    std::lock_guard<std::mutex> g(mutex_);
    enabled_ = enabled;
  }
  // Compares what managers see, so switching off while the stored status is Denied queues nothing.
  // The block reads the status when it runs: two changes before that turn give two broadcasts,
  // both with the final status.
  if (effectiveStatus() != before) RunLoop::main().perform([] { LocationServices::shared().broadcastStatus(); });
}

AuthorizationStatus LocationServices::storedAuthorizationStatus() const {
  std::lock_guard<std::mutex> g(mutex_);
  return status_;
}

AuthorizationStatus LocationServices::effectiveStatus() const {
  std::lock_guard<std::mutex> g(mutex_);
  // status_ is left untouched while the services are off, so the user's permission is back when
  // they are switched on again.
  return enabled_ ? status_ : AuthorizationStatus::Denied;
}

void LocationServices::setAuthorizationStatus(AuthorizationStatus status) {
  AuthorizationStatus before = effectiveStatus();
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Stored even while the services are off; the effective status then stays Denied and no
    // broadcast is queued.
    status_ = status;
  }
  if (effectiveStatus() != before) RunLoop::main().perform([] { LocationServices::shared().broadcastStatus(); });
}

void LocationServices::setWhenInUseAnswer(std::optional<AuthorizationStatus> answer) {
  std::lock_guard<std::mutex> g(mutex_);
  answer_ = answer;
}

bool LocationServices::isHeadingAvailable() const {
  std::lock_guard<std::mutex> g(mutex_);
  return headingAvailable_;
}

void LocationServices::setHeadingAvailable(bool available) {
  std::lock_guard<std::mutex> g(mutex_);
  headingAvailable_ = available;
}

bool LocationServices::isHeadingCalibrationDisplayed() const {
  std::lock_guard<std::mutex> g(mutex_);
  return calibrationDisplayed_;
}

void LocationServices::setCalibrationDisplayed(bool shown) {
  std::lock_guard<std::mutex> g(mutex_);
  calibrationDisplayed_ = shown;
}

void LocationServices::add(LocationManager* manager) {
  std::lock_guard<std::mutex> g(mutex_);
  managers_.push_back(manager);
}

void LocationServices::remove(LocationManager* manager) {
  std::lock_guard<std::mutex> g(mutex_);
  managers_.erase(std::remove(managers_.begin(), managers_.end(), manager), managers_.end());
}

// Compares addresses without following them, so it can be asked about a manager that has since
// been destroyed.
bool LocationServices::contains(LocationManager* manager) const {
  std::lock_guard<std::mutex> g(mutex_);
  return std::find(managers_.begin(), managers_.end(), manager) != managers_.end();
}

void LocationServices::broadcastStatus() {
  // Read once, so the managers in this round hear the same status even if a delegate changes it
  // midway.
  AuthorizationStatus status = effectiveStatus();
  std::vector<LocationManager*> managers;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Works on a copy, because delegates may create or destroy managers and so change managers_
    // during the loop.
    managers = managers_;
  }
  // A delegate may stop or destroy managers: each is looked up again first.
  for (LocationManager* m : managers)
    if (contains(m)) m->deliverStatus(status, refuses(status));
}

void LocationServices::playTrack(const LocationTrack& track, ClockPtr clock) {
  stopTrack();
  if (!clock) clock = Clock::real();
  {
    std::lock_guard<std::mutex> g(mutex_);
    track_ = track;
    next_ = 0;
    clock_ = clock;
    // Entry times are offsets from this moment, so it must come from the same clock that the
    // timers and fire use.
    start_ = clock->now();
  }
  schedule();
}

void LocationServices::stopTrack() {
  TimerPtr timer;
  {
    std::lock_guard<std::mutex> g(mutex_);
    // A timer callback or a fire loop already under way holds the old number and gives up when it
    // sees the new one.
    ++generation_;
    timer = std::move(timer_);
    track_ = LocationTrack();
    next_ = 0;
  }
  if (timer) timer->invalidate();
}

size_t LocationServices::pendingEntries() const {
  std::lock_guard<std::mutex> g(mutex_);
  // next_ never passes the number of entries, and both are replaced together under the lock, so
  // the unsigned subtraction cannot wrap.
  return track_.entries().size() - next_;
}

void LocationServices::schedule() {
  std::lock_guard<std::mutex> g(mutex_);
  if (next_ >= track_.entries().size()) return;
  Clock::TimePoint due = Clock::addSaturating(start_, Clock::seconds(track_.entries()[next_].seconds));
  Clock::TimePoint now = clock_->now();
  // Counted from the start of the track, so delays do not add up: if the entry at 1 second fires
  // at 1.3, the one at 2 seconds waits 0.7. An overdue entry waits zero but still goes through a
  // timer.
  Clock::Duration wait = due > now ? due - now : Clock::Duration::zero();
  uint64_t generation = generation_;
  timer_ = RunLoop::main().scheduleTimer(
      wait, false,
      [generation](Timer&) {
        auto& s = LocationServices::shared();
        {
          std::lock_guard<std::mutex> g(s.mutex_);
          if (s.generation_ != generation) return;
        }
        s.fire();
      },
      clock_, kCommonRunLoopModes);
}

void LocationServices::fire() {
  // Every entry due by now, in order; a delivery may stop or replace the track.
  for (;;) {
    LocationTrack::Entry entry;
    uint64_t generation;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (next_ >= track_.entries().size()) return;
      Clock::TimePoint due = Clock::addSaturating(start_, Clock::seconds(track_.entries()[next_].seconds));
      // With entries at 1, 2 and 5 seconds and a clock that has jumped to 3, the first two are
      // delivered in this run and the third gets a timer of 2 seconds.
      if (due > clock_->now()) break;
      // Copied, since a delegate may replace the track during delivery. next_ moves on first, so
      // pendingEntries no longer counts this entry.
      entry = track_.entries()[next_++];
      generation = generation_;
    }
    deliver(entry);
    std::lock_guard<std::mutex> g(mutex_);
    // The track was stopped or replaced during the delivery. playTrack has already scheduled its
    // own timer, and going on to schedule would add a second one.
    if (generation_ != generation) return;
  }
  schedule();
}

void LocationServices::deliver(const LocationTrack::Entry& entry) {
  Date now;
  {
    std::lock_guard<std::mutex> g(mutex_);
    now = clock_->date();
  }
  std::vector<LocationManager*> managers;
  if (const Location* fix = std::get_if<Location>(&entry.reading)) {
    // Checked before anything is stored, so a dropped fix leaves the previous one as the current
    // location.
    if (!usableFix(*fix)) {
      log("*** LocationServices: dropped a fix that is not usable (coordinate %f, %f, accuracy %f)",
          fix->coordinate().latitude, fix->coordinate().longitude, fix->horizontalAccuracy());
      return;
    }
    // The clock's date at delivery replaces any timestamp the track entry carries.
    Location stamped = fix->withTimestamp(now);
    {
      std::lock_guard<std::mutex> g(mutex_);
      // Stored before the managers are told, so a delegate that asks for location() inside its
      // callback gets this fix.
      location_ = stamped;
      managers = managers_;
    }
    for (LocationManager* m : managers)
      if (contains(m)) m->deliverLocation(stamped);
    return;
  }
  const Heading& reading = std::get<Heading>(entry.reading);
  if (!usableHeading(reading)) {
    log("*** LocationServices: dropped a heading that is not a number");
    return;
  }
  Heading stamped = reading;
  stamped.magneticHeading = wrapDegrees(stamped.magneticHeading);
  // Wrapping -1 would give 359 and turn "not known" into a direction.
  if (stamped.trueHeading >= 0) stamped.trueHeading = wrapDegrees(stamped.trueHeading);
  stamped.timestamp = now;
  {
    std::lock_guard<std::mutex> g(mutex_);
    heading_ = stamped;
    managers = managers_;
  }
  for (LocationManager* m : managers)
    if (contains(m)) m->deliverHeading(stamped);
}

std::optional<Location> LocationServices::currentLocation() const {
  std::lock_guard<std::mutex> g(mutex_);
  return location_;
}

std::optional<Heading> LocationServices::currentHeading() const {
  std::lock_guard<std::mutex> g(mutex_);
  return heading_;
}

void LocationServices::reset() {
  // Comes before the lock because stopTrack takes the same mutex. The list of managers is kept,
  // and no status change is broadcast.
  stopTrack();
  std::lock_guard<std::mutex> g(mutex_);
  enabled_ = true;
  status_ = AuthorizationStatus::NotDetermined;
  answer_ = AuthorizationStatus::AuthorizedWhenInUse;
  headingAvailable_ = true;
  calibrationDisplayed_ = false;
  location_.reset();
  heading_.reset();
  clock_.reset();
}

}  // namespace platform
