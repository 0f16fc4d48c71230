#pragma once
// A tile source that draws no map but a transparent overlay of latitude and
// longitude lines with their values, to be stacked over another source.
// The spacing of the lines follows the zoom (from 45 degrees at zoom 0 to
// one minute, or a hundredth of a degree, from zoom 14 on); every line
// carries labels between the lines that cross it: the whole degrees in the
// major label font, then the minutes (geographic mode) or hundredths
// (decimal mode) in the minor label font, on a box cleared to transparent.
//
//   auto grid = std::make_shared<KMCoordinateGridSource>();
//   grid->setGridMode(KMCoordinateGridSource::kGridModeGeographic);
//   auto overlay = std::make_shared<KMCompositeSource>(std::vector<KMTileSourcePtr>{topo, grid}, "TopoGrid");
//
// Each tile is drawn 25 pixels larger on every side and cropped, so that
// lines and labels run on across tile borders. Positions are linear in
// degrees across a tile. Tiles go into the tile cache under the mode's key
// whether or not the source is cacheable; changing colours or fonts does not
// change the key. Zoom range 5 to 17, not opaque; tiles above zoom 18 are
// never drawn.

#include <cstdint>
#include <mutex>
#include <string>

#include "map/KMAbstractMercatorTileSource.h"
#include "platform/core/Color.h"
#include "platform/graphics/Font.h"

class KMCoordinateGridSource : public KMAbstractMercatorTileSource {
 public:
  enum GridMode : int16_t {
    kGridModeGeographic = 0,  ///< degrees and minutes
    kGridModeDecimal = 1,     ///< degrees and hundredths
    kGridModeUTM = 2,         ///< a key of its own; drawn as decimal
  };

  /// The two texts of a label.
  struct LabelTexts {
    std::string major;  ///< whole degrees
    std::string minor;  ///< minutes, or hundredths of a degree
    friend bool operator==(const LabelTexts&, const LabelTexts&) = default;
  };

  KMCoordinateGridSource();

  int16_t gridMode() const;
  void setGridMode(int16_t mode);
  /// Grey 0.1 at alpha 0.6.
  platform::Color gridColor() const;
  void setGridColor(const platform::Color& color);
  /// Pixels; 2.
  double gridLineWidth() const;
  void setGridLineWidth(double width);
  /// Every how many lines carries labels; 1 (and 0): every line.
  unsigned gridLabelInterval() const;
  void setGridLabelInterval(unsigned interval);
  /// Grey 0.1 at alpha 0.7; bold system font of 14.
  platform::Color minorLabelColor() const;
  void setMinorLabelColor(const platform::Color& color);
  platform::Font minorLabelFont() const;
  void setMinorLabelFont(const platform::Font& font);
  /// Grey 0.1 at alpha 0.7; bold system font of 11.
  platform::Color majorLabelColor() const;
  void setMajorLabelColor(const platform::Color& color);
  platform::Font majorLabelFont() const;
  void setMajorLabelFont(const platform::Font& font);

  /// The labels of a line at `value` degrees: "60˚" and "30'" for 60.5 in
  /// geographic mode, "-10" and "25" for -10.25 in the others.
  static LabelTexts labelTexts(double value, int16_t mode);

  /// The overlay of the normalised tile (from the cache when it has it);
  /// nothing above zoom 18 or off the grid.
  KMTileResult imageForTile(KMTileAddress tile, const std::shared_ptr<KMTileCacheProtocol>& cache) override;
  /// "KMCoordinateGridGeographic", "KMCoordinateGridDecimal", "KMCoordinateGridUTM", else "KMCoordinateGrid".
  std::string uniqueTilecacheKey() const override;
  /// "Coordinate grid".
  std::string shortName() const override;
  /// "n/a".
  std::string shortAttribution() const override;

 private:
  struct Style {
    int16_t mode;
    platform::Color gridColor;
    double gridLineWidth;
    unsigned gridLabelInterval;
    platform::Color minorLabelColor;
    platform::Font minorLabelFont;
    platform::Color majorLabelColor;
    platform::Font majorLabelFont;
  };
  static platform::ImagePtr drawTile(KMTileAddress tile, unsigned side, const KMMercatorRect& planet,
                                     const KMProjection& projection, const Style& style);

  /// A field of the style, read or written under the monitor.
  template <class T>
  T read(const T& field) const {
    std::lock_guard<std::mutex> g(monitor_);
    return field;
  }
  template <class T>
  void write(T& field, const T& value) {
    std::lock_guard<std::mutex> g(monitor_);
    field = value;
  }

  mutable std::mutex monitor_;
  Style style_;
};
