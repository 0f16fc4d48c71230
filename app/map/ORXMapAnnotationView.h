#pragma once
// The panel at the bottom of the map screen: the tapped object (its type
// glyph, title, kind and length, and the "open" glyph that leads to its page)
// or the own position in degrees, minutes and seconds with its accuracy and
// height.

#include <memory>
#include <string>

#include "guide/ORXCoreObject.h"
#include "platform/location/Location.h"
#include "platform/ui/views/Label.h"
#include "platform/ui/views/View.h"

class ORXMapAnnotationViewDelegate {
 public:
  virtual ~ORXMapAnnotationViewDelegate() = default;
  /// The panel was tapped while it showed an object.
  virtual void mapAnnotationViewClicked() = 0;
};

class ORXMapAnnotationView : public platform::View {
  PLATFORM_OBJECT(ORXMapAnnotationView)

 public:
  static constexpr double kHeight = 64;
  static constexpr char32_t kDisclosureGlyph = 0xE626;
  /// Where the kind goes when there is no length before it.
  static constexpr double kSubtitleX = 115;

  /// A panel with its labels, whose taps call viewClicked.
  static std::shared_ptr<ORXMapAnnotationView> create(const platform::Rect& frame);
  explicit ORXMapAnnotationView(const platform::Rect& frame);

  std::shared_ptr<ORXMapAnnotationViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ORXMapAnnotationViewDelegate> delegate) { delegate_ = std::move(delegate); }

  const std::shared_ptr<ORXCoreObject>& poi() const { return poi_; }
  void setPoi(std::shared_ptr<ORXCoreObject> poi);
  void setLocation(const platform::Location& location, double accuracy, double verticalAccuracy);
  /// Shown or hidden at once (the flag does not animate).
  void showAnimated(bool animated);
  void hideAnimated(bool animated);
  /// A tap: the delegate hears of it while an object is shown.
  void viewClicked();

  /// `59° 30' 0" N, 10° 15' 0" E (+/- 12 meter)`: whole seconds, carried
  /// into the minute and the degree, south and west without a sign.
  static std::string positionText(platform::Coordinate coordinate, double accuracy);
  /// "%.0f meter over havet (+/- %.0f meter)", a negative accuracy as 0.
  static std::string altitudeText(double altitude, double verticalAccuracy);

  const std::shared_ptr<platform::Label>& typeIcon() const { return typeIcon_; }
  const std::shared_ptr<platform::Label>& disclosureIcon() const { return disclosureIcon_; }
  const std::shared_ptr<platform::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<platform::Label>& subtitleLabel() const { return subtitleLabel_; }
  const std::shared_ptr<platform::Label>& subtitleLabelEx() const { return subtitleLabelEx_; }
  const std::shared_ptr<platform::Label>& infoLabel() const { return infoLabel_; }
  const std::shared_ptr<platform::Label>& locationLabel() const { return locationLabel_; }

 private:
  /// The labels, once the panel is held (a view takes subviews only then).
  void setUp();

  std::weak_ptr<ORXMapAnnotationViewDelegate> delegate_;
  std::shared_ptr<ORXCoreObject> poi_;
  std::shared_ptr<platform::Label> typeIcon_, disclosureIcon_, titleLabel_, subtitleLabel_, subtitleLabelEx_,
      infoLabel_, locationLabel_;
};
