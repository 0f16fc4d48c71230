#pragma once
// The layer that draws a point annotation as an image placed at an anchor
// point, with an optional text label over it, a small grow-and-fade while it
// is dragged, and standard pins fetched from the hosted-map service.
//
//   auto pin = std::make_shared<KMMarker>(image, platform::Point{0.5, 1});
//   pin->changeLabelUsingText("Ulriken");
//   annotation->setLayer(pin);
//
//   auto hosted = KMMarker::kartmapMarker("bus", "#00ff00", "large");
//
// Hosted pins are kept as "pin-…png" files in the Caches folder; they need
// the engine's access token (KMConfiguration): without one, or when the
// download fails, the marker has no image and a later request tries again.
// Markers are main-thread objects; the pin download blocks the caller.

#include <memory>
#include <optional>
#include <string>

#include "map/KMMapLayer.h"
#include "platform/core/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Image.h"
#include "platform/ui/views/View.h"

class KMMarker : public KMMapLayer {
  PLATFORM_OBJECT(KMMarker)
  PLATFORM_LAYER(KMMarker)
 public:
  /// Pin sizes of the hosted service.
  static constexpr uint64_t kSizeSmall = 0, kSizeMedium = 1, kSizeLarge = 2;

  KMMarker();
  explicit KMMarker(const platform::ImagePtr& image) : KMMarker(image, {0.5, 0.5}) {}
  KMMarker(const platform::ImagePtr& image, platform::Point anchorPoint);
  /// The same marker, its memory from the markers' own pool (for the many
  /// markers a map makes and drops).
  static std::shared_ptr<KMMarker> markerWithUIImage(const platform::ImagePtr& image, platform::Point anchorPoint);

  /// A hosted pin: symbol name or none, tint as hex text ("#" allowed) or
  /// none for red, size "small", "medium" or "large" (its first letter
  /// counts) or none for medium.
  static std::shared_ptr<KMMarker> kartmapMarker(const std::optional<std::string>& symbol,
                                                 const std::optional<std::string>& tintColorHex,
                                                 const std::optional<std::string>& sizeString);
  static std::shared_ptr<KMMarker> kartmapMarker(const std::optional<std::string>& symbol = std::nullopt,
                                                 const std::optional<platform::Color>& tintColor = std::nullopt,
                                                 uint64_t size = kSizeMedium);
  /// "pin-" parts of the file and address of a hosted pin, e.g. "pin-l-bus+ff0000.png".
  static std::string kartmapMarkerFileName(const std::optional<std::string>& symbol,
                                           const std::optional<std::string>& tintColorHex,
                                           const std::optional<std::string>& sizeString);
  /// "rrggbb" of a colour (none for none).
  static std::optional<std::string> hexOfColor(const std::optional<platform::Color>& color);
  /// Removes the cached "pin-….png" files.
  static void clearCachedKartmapMarkers();

  void replaceUIImage(const platform::ImagePtr& image) { replaceUIImage(image, {0.5, 0.5}); }
  /// Contents, bounds and anchor as at creation; the contents scale stays.
  void replaceUIImage(const platform::ImagePtr& image, platform::Point anchorPoint);

  static platform::Font defaultFont();
  /// Centred across the marker at y 4.
  void changeLabelUsingText(const std::string& text);
  void changeLabelUsingText(const std::string& text, platform::Point position);
  void changeLabelUsingText(const std::string& text, const platform::Font& font, const platform::Color& foreground,
                            const platform::Color& background);
  void changeLabelUsingText(const std::string& text, platform::Point position, const platform::Font& font,
                            const platform::Color& foreground, const platform::Color& background);
  const platform::ViewPtr& label() const { return label_; }
  void setLabel(const platform::ViewPtr& label);
  const platform::Color& textForegroundColor() const { return textForegroundColor_; }
  void setTextForegroundColor(const platform::Color& color);
  const platform::Color& textBackgroundColor() const { return textBackgroundColor_; }
  void setTextBackgroundColor(const platform::Color& color);
  void showLabel();
  void hideLabel();
  void toggleLabel();

  /// Starting grows the marker by 1.3 and fades it by 0.1 (over 0.3 s when
  /// animated), then reports dragging; canceling and ending undo it, then
  /// report none.
  using KMMapLayer::setDragState;
  void setDragState(uint64_t state, bool animated) override;

 private:
  platform::ViewPtr label_;
  platform::Color textForegroundColor_ = platform::Color::black();
  platform::Color textBackgroundColor_ = platform::Color::clear();
};
