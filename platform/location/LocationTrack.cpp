/*
 * Builds a time-ordered list of fixes and compass readings, from single calls or from a GPX
 * document. For GPX, the XML parser drives a delegate that collects a point as its element closes;
 * only after the whole parse succeeds does fromGPX work out times and turn the points into
 * entries. Both routes end in add(), which keeps times from running backwards. A failed read
 * returns nothing and reports the reason if the caller passed an error pointer.
 */
#include "platform/location/LocationTrack.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/formats/XMLParser.h"
#include "platform/text/DateFormatter.h"

namespace platform {

void LocationTrack::add(double seconds, std::variant<Location, Heading> reading) {
  // A negative, infinite or NaN time counts as 0, and a time before the last entry is raised to
  // it: after an entry at 4.0, both 2.5 and NaN are stored as 4.0. duration() depends on this
  // order, since it reads only the last entry.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  if (!entries_.empty() && seconds < entries_.back().seconds) seconds = entries_.back().seconds;
  entries_.push_back({seconds, reading});
}

void LocationTrack::addFix(double seconds, const Location& fix) { add(seconds, fix); }

void LocationTrack::addHeading(double seconds, const Heading& heading) { add(seconds, heading); }

namespace {

// Cuts at the last colon, so "x:hacc" gives "hacc". The result is a view into the name passed in
// and must not outlive it.
std::string_view localName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The whole text, less outer white space and one leading plus, must be a finite number: " +12.5 "
// gives 12.5, while "12m" and "inf" give nothing. The plus is removed by hand because from_chars
// does not accept one.
std::optional<double> number(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<Date> gpxTime(std::string_view text) {
  static const DateFormatter plain("yyyy-MM-dd'T'HH:mm:ssXXXXX");
  static const DateFormatter fraction("yyyy-MM-dd'T'HH:mm:ss.SSSXXXXX");
  // Fractional seconds need their own pattern, tried second. Text that fits neither gives nothing,
  // and fromGPX then treats the point as untimed.
  if (auto d = plain.date(text)) return d;
  return fraction.date(text);
}

// Gathers the points of a GPX document.
class GPXReader : public XMLParserDelegate {
 public:
  struct Point {
    double lat = NAN, lon = NAN;
    std::optional<double> ele, course, speed, hacc, vacc, heading, headingAccuracy, magvar;
    std::optional<Date> time;
  };

  void parserDidStartElement(XMLParser&, const std::string& name, const std::string&, const std::string&,
                             const Dictionary& attributes) override {
    std::string_view local = localName(name);
    if (depth_ == 0 && local != "gpx") sawOtherRoot_ = true;
    if (depth_ == 0 && local == "gpx") sawGPX_ = true;
    ++depth_;
    // Starting afresh at each start tag drops the white space between elements, so a leaf
    // element's end tag finds just its own characters, even if they arrived in several pieces.
    text_.clear();
    if (local == "trkpt" || local == "rtept" || local == "wpt") {
      point_ = Point{};
      auto lat = number(attributes["lat"].stringView());
      auto lon = number(attributes["lon"].stringView());
      if (lat && lon) {
        point_->lat = *lat;
        point_->lon = *lon;
      } else {
        // The point stays open until its end tag, so that its child elements are still consumed as
        // part of it; only then is it dropped.
        badPoint_ = true;
      }
    }
  }

  void parserFoundCharacters(XMLParser&, std::string_view characters) override { text_.append(characters); }

  void parserDidEndElement(XMLParser&, const std::string& name, const std::string&, const std::string&) override {
    --depth_;
    std::string_view local = localName(name);
    // Values count only inside a point, so a <time> in the document's metadata does not become the
    // time of a fix.
    if (!point_) return;
    if (local == "trkpt" || local == "rtept" || local == "wpt") {
      if (badPoint_) {
        log("*** LocationTrack: skipped a GPX point without a usable lat and lon");
      } else {
        points.push_back(*point_);
      }
      point_.reset();
      badPoint_ = false;
      return;
    }
    if (local == "time") {
      point_->time = gpxTime(text_);
      return;
    }
    std::optional<double> v = number(text_);
    if (local == "ele")
      point_->ele = v;
    else if (local == "course")
      point_->course = v;
    else if (local == "speed")
      point_->speed = v;
    else if (local == "hacc")
      point_->hacc = v;
    else if (local == "vacc")
      point_->vacc = v;
    else if (local == "heading")
      point_->heading = v;
    else if (local == "headingAccuracy")
      point_->headingAccuracy = v;
    else if (local == "magvar")
      point_->magvar = v;
  }

  // Being well-formed XML is not enough: the root element must be gpx, with or without a prefix.
  bool isGPX() const { return sawGPX_ && !sawOtherRoot_; }

  std::vector<Point> points;

 private:
  int depth_ = 0;
  bool sawGPX_ = false;
  bool sawOtherRoot_ = false;
  bool badPoint_ = false;
  std::optional<Point> point_;
  std::string text_;
};

// The remainder keeps the sign of its input, hence the second step: 725 becomes 5, and -10 becomes
// 350.
double wrapDegrees(double d) {
  d = std::fmod(d, 360.0);
  return d < 0 ? d + 360.0 : d;
}

}  // namespace

std::optional<LocationTrack> LocationTrack::fromGPX(const Data& gpx, ErrorPtr* error) {
  auto reader = std::make_shared<GPXReader>();
  XMLParser parser(gpx);
  parser.setDelegate(reader);
  if (!parser.parse() || !reader->isGPX()) {
    if (error) *error = Error::make(std::string(kErrorDomain), kErrorNotGPX, "The file is not a GPX document.");
    return std::nullopt;
  }
  if (reader->points.empty()) {
    if (error) *error = Error::make(std::string(kErrorDomain), kErrorNoPoints, "The GPX document holds no point.");
    return std::nullopt;
  }
  LocationTrack track;
  std::optional<Date> firstTime;
  double seconds = 0;
  bool first = true;
  for (const auto& p : reader->points) {
    if (p.time && !firstTime) {
      firstTime = p.time;
      // Points before the first timed one keep their one-second spacing.
    }
    // Times never step back, even if the document's do. Two untimed points, one at T, one at T+5
    // and another untimed one come at 0, 1, 1, 5 and 6 seconds.
    if (p.time) {
      seconds = std::max(first ? 0.0 : seconds, p.time->secondsSince(*firstTime));
    } else if (!first) {
      seconds += 1;
    }
    first = false;
    // Without an elevation the altitude is stored as 0, and the -1 accuracy keeps that 0 from
    // passing as a measured height.
    double verticalAccuracy = p.vacc.value_or(p.ele ? 10.0 : -1.0);
    Location fix({p.lat, p.lon}, p.ele.value_or(0), p.hacc.value_or(5.0), verticalAccuracy, p.course.value_or(-1),
                 p.speed.value_or(-1), Date());
    track.addFix(seconds, fix);
    if (p.heading) {
      Heading h;
      h.trueHeading = wrapDegrees(*p.heading);
      // Wrapped after the subtraction, which can leave the circle: a heading of 5 with a magvar of
      // 10 gives -5, stored as 355.
      h.magneticHeading = wrapDegrees(*p.heading - p.magvar.value_or(0));
      h.headingAccuracy = p.headingAccuracy.value_or(10);
      track.addHeading(seconds, h);
    }
  }
  return track;
}

std::optional<LocationTrack> LocationTrack::fromGPXFile(const std::string& path, ErrorPtr* error) {
  std::optional<Data> data = FileManager::contentsOfFile(path, error);
  if (!data) return std::nullopt;
  return fromGPX(*data, error);
}

}  // namespace platform
