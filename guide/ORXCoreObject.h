#pragma once
// A guide object: a trip, a cabin or another place, with its distance and
// direction from the user's position and its offline state.

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Object.h"
#include "platform/location/Location.h"
#include "platform/runtime/Observable.h"

class ORXCoreObject : public platform::Object {
  PLATFORM_OBJECT(ORXCoreObject)

 public:
  /// Offline states of `downloaded`.
  enum : int { kDownloadRunning = -1, kNotDownloaded = 0, kDownloaded = 1 };

  ORXCoreObject() = default;
  // An object has identity: copy its values with copyFromObject instead.
  ORXCoreObject(const ORXCoreObject&) = delete;
  ORXCoreObject& operator=(const ORXCoreObject&) = delete;
  /// A new object with the values of the source (see copyFromObject).
  explicit ORXCoreObject(const platform::Object& source);
  explicit ORXCoreObject(const platform::Dictionary& source);

  /// The relative page path of an object: "<type in lower case>/<id>" when it
  /// has a type, else "hytte/<id>" for a category above 6, else "tur/<id>".
  static std::string generateUrlFor(const ORXCoreObject& object);
  /// A new object copied from a stored row (see copyFromObject).
  [[nodiscard]] static std::shared_ptr<ORXCoreObject> createFromObject(const platform::Object& source);
  [[nodiscard]] static std::shared_ptr<ORXCoreObject> createFromObject(const platform::Dictionary& source);

  /// Copies objectId, title, subtitle, metaData, type, latitude, longitude,
  /// category, difficulty and length from an object with the same keys, and
  /// url when the source has that key; then sets `downloaded` to 1.
  void copyFromObject(const platform::Object& source);
  void copyFromObject(const platform::Dictionary& source);
  /// Writes the same ten values and url into a row (absent values are left
  /// out). downloaded, distance and direction are not copied.
  void copyToObject(platform::DictionaryBuilder& target) const;

  void updateDistanceAndDirectionFromLocation(const platform::Location& location);
  /// `distance`: metres from the position to the object.
  void updateDistanceFromLocation(const platform::Location& location);
  /// `direction`: the compass name of the bearing from the position to the object.
  void updateDirectionFromLocation(const platform::Location& location);
  /// The compass name of a bearing in degrees: one of "N", "NØ", "Ø", "SØ",
  /// "S", "SV", "V", "NV", each for a sector of 45 degrees centred on its
  /// direction; the empty text for not a number.
  static std::string directionAsString(double bearing);

  /// "%02.1f km" of the distance in kilometres; empty below 1 metre.
  std::string distanceToPoiAsString() const;
  /// "%02.1f km" of the length in kilometres; "? km" below 1 metre.
  std::string lengthAsString() const;
  /// The localised name of the category ("placetype-<n>"), "Ukjent type" when
  /// there is none.
  std::string categoryAsString() const;
  /// The category name alone for cabins and places, else "<category> på <length>".
  std::string descriptionText() const;
  /// The map marker's image name: "kart-ikon-<category>", with "-<difficulty>"
  /// when the object has a difficulty.
  std::string icon() const;
  /// The object's position (0, 0 where a coordinate is absent).
  platform::Coordinate coordinates() const;

  const std::optional<std::string>& objectId() const { return objectId_; }
  void setObjectId(std::optional<std::string> v) { objectId_ = std::move(v); }
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> v) { title_ = std::move(v); }
  const std::optional<std::string>& subtitle() const { return subtitle_; }
  void setSubtitle(std::optional<std::string> v) { subtitle_ = std::move(v); }
  const std::optional<std::string>& metaData() const { return metaData_; }
  void setMetaData(std::optional<std::string> v) { metaData_ = std::move(v); }
  /// The object's kind as the service names it ("Hytte"); may be absent.
  const std::optional<std::string>& type() const { return type_; }
  void setType(std::optional<std::string> v) { type_ = std::move(v); }
  std::optional<double> latitude() const { return latitude_; }
  void setLatitude(std::optional<double> v) { latitude_ = v; }
  std::optional<double> longitude() const { return longitude_; }
  void setLongitude(std::optional<double> v) { longitude_ = v; }
  /// 1 to 6 are trip kinds, above 6 cabins and other places.
  std::optional<long> category() const { return category_; }
  void setCategory(std::optional<long> v) { category_ = v; }
  /// Below 1 means none.
  std::optional<long> difficulty() const { return difficulty_; }
  void setDifficulty(std::optional<long> v) { difficulty_ = v; }
  /// Trip length in metres.
  std::optional<double> length() const { return length_; }
  void setLength(std::optional<double> v) { length_ = v; }
  /// Relative page path at the guide host, such as "tur/<id>".
  const std::optional<std::string>& url() const { return url_; }
  void setUrl(std::optional<std::string> v) { url_ = std::move(v); }
  const std::optional<std::string>& direction() const { return direction_; }
  void setDirection(std::optional<std::string> v) { direction_ = std::move(v); }
  /// Metres from the user's last position.
  std::optional<double> distance() const { return distance_; }
  void setDistance(std::optional<double> v) { distance_ = v; }
  /// -1 page download running, 0 not stored, 1 stored. Observable under the
  /// key "downloaded": every set is reported, with the old and the new value.
  int downloaded() const { return downloaded_.get(); }
  void setDownloaded(int v) { downloaded_.set(v); }

  /// The observers of the object's observable keys ("downloaded").
  platform::KeyValueObservers& observers() { return observers_; }

 private:
  template <class Source>
  void copyFrom(const Source& source, bool hasUrl);

  std::optional<std::string> objectId_;
  std::optional<std::string> title_;
  std::optional<std::string> subtitle_;
  std::optional<std::string> metaData_;
  std::optional<std::string> type_;
  std::optional<double> latitude_;
  std::optional<double> longitude_;
  std::optional<long> category_;
  std::optional<long> difficulty_;
  std::optional<double> length_;
  std::optional<std::string> url_;
  std::optional<std::string> direction_;
  std::optional<double> distance_;
  platform::KeyValueObservers observers_;
  platform::ObservableProperty<int> downloaded_{observers_, "downloaded", kNotDownloaded};
};
