#pragma once
// A scripted track: fixes and compass readings at set times from its start,
// which the location services play on a clock (LocationManager.h) in place of
// a receiver, so that screens can be driven in tests and demos.
//
//   LocationTrack track;
//   track.addFix(0, Location({61.50, 8.50}, 1100, 8, 12, 90, 1.2, {}));
//   track.addHeading(0.5, Heading{87, 90, 10, {}});
//   LocationServices::shared().playTrack(track, clock);
//
// A GPX file gives the same: every track, route and way point (trkpt, rtept,
// wpt) with its lat and lon becomes a fix, at the time its <time> lies after
// the first point's time (a point without a time comes one second after the
// one before it). Besides <ele>, <course> and <speed>, a point's <extensions>
// may carry <hacc> and <vacc> (the accuracies in metres; otherwise 5 m, and
// 10 m with an elevation or none without) and <heading> with an optional
// <headingAccuracy> (a compass reading at the same time; its magnetic value
// is the true one less the point's <magvar>). Element names are matched
// without their namespace prefix.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/location/Location.h"

namespace platform {

class LocationTrack {
 public:
  /// Error domain of GPX files that cannot be read; codes below.
  static constexpr std::string_view kErrorDomain = "PlatformLocationTrackErrorDomain";
  enum ErrorCode : long {
    kErrorNotGPX = 1,    ///< not a well-formed GPX document
    kErrorNoPoints = 2,  ///< a GPX document without a usable point
  };

  struct Entry {
    /// Seconds from the start of the track.
    double seconds = 0;
    std::variant<Location, Heading> reading;
  };

  /// A fix at the given seconds from the start. Entries keep time order: an
  /// entry timed before the last one comes at the same time as it.
  void addFix(double seconds, const Location& fix);
  void addHeading(double seconds, const Heading& heading);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  /// Seconds from the start to the last entry.
  double duration() const { return entries_.empty() ? 0 : entries_.back().seconds; }

  /// Reads a GPX document (see above); nothing, with *error set, for a
  /// document that is not GPX or holds no point.
  static std::optional<LocationTrack> fromGPX(const Data& gpx, ErrorPtr* error = nullptr);
  /// The same from a file; a file that cannot be read fails with the file
  /// manager's error.
  static std::optional<LocationTrack> fromGPXFile(const std::string& path, ErrorPtr* error = nullptr);

 private:
  void add(double seconds, std::variant<Location, Heading> reading);
  std::vector<Entry> entries_;
};

}  // namespace platform
