/*
 * Draws latitude and longitude lines with their labels as a transparent tile. imageForTile checks
 * the address, tries the cache, copies the style under the lock and hands everything to the static
 * drawTile, which touches no member. drawTile turns the tile into a rectangle in degrees, numbers
 * the lines that fall in it as whole multiples of the zoom's spacing, strokes them, puts the
 * labels on top and crops the margin. Because lines are numbered from zero degrees and not from
 * the tile's edge, neighbouring tiles agree on positions and labels.
 */
#include "map/KMCoordinateGridSource.h"

#include <algorithm>
#include <cmath>

#include "map/KMFractalTileProjection.h"
#include "map/KMProjection.h"
#include "map/KMTileCacheProtocol.h"
#include "platform/core/Format.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"

namespace {

// The last index of both spacing tables. Raising it without adding entries would leave spacings of
// 0/0.
constexpr unsigned kLargestZoom = 18;
constexpr double kMargin = 25;  // drawn beyond each tile edge, then cropped

// A line spacing in degrees as a fraction, so that a line's value k * s is
// computed as k * numerator / denominator: whole degrees come out exact,
// which the labels' whole and fractional parts rely on.
struct Spacing {
  double numerator;
  double denominator;
  // A rounded quotient, good enough for finding line numbers and midpoints; a label's value comes
  // from line().
  double degrees() const { return numerator / denominator; }
  double line(int64_t k) const { return static_cast<double>(k) * numerator / denominator; }
};

// By zoom 0 to 18: geographic mode (minutes), then the other modes (hundredths).
constexpr Spacing kGeographicSpacing[kLargestZoom + 1] = {{45, 1}, {45, 1}, {45, 1}, {10, 1}, {5, 1},  {5, 1},  {2, 1},
                                                          {1, 1},  {1, 1},  {1, 2},  {1, 4},  {1, 12}, {1, 20}, {1, 30},
                                                          {1, 60}, {1, 60}, {1, 60}, {1, 60}, {1, 60}};
// Each fraction here is a whole number of hundredths (1/4 is 25, 1/20 is 5), as the geographic
// ones are whole minutes (1/12 is 5), so a two-digit label loses nothing to rounding. A new
// spacing should keep to that.
constexpr Spacing kDecimalSpacing[kLargestZoom + 1] = {
    {45, 1}, {45, 1}, {45, 1}, {10, 1}, {5, 1},   {5, 1},   {2, 1},   {1, 1},   {1, 1},  {1, 2},
    {1, 4},  {1, 10}, {1, 20}, {1, 20}, {1, 100}, {1, 100}, {1, 100}, {1, 100}, {1, 100}};

// A label's two texts as they are drawn: the whole degrees right of the
// point's left, the fraction left of it, on a cleared box around both.
void drawLabel(platform::GraphicsContext& context, const KMCoordinateGridSource::LabelTexts& texts, double x, double y,
               const platform::Font& majorFont, const platform::Color& majorColor, const platform::Font& minorFont,
               const platform::Color& minorColor) {
  // Both sizes are needed before anything is drawn, since the box spans both texts. With widths 20
  // and 12 at x = 100, the box runs from 77 to 117, the degrees from 79 to 99 and the fraction
  // from 101 to 113.
  const platform::Size major = platform::sizeWithFont(texts.major, majorFont);
  const platform::Size minor = platform::sizeWithFont(texts.minor, minorFont);
  context.setFillColor(platform::Color::clear());
  platform::rectFill(
      {{x - major.width - 3, y - 1}, {major.width + minor.width + 8, std::max(major.height, minor.height) + 2}});
  // The texts must follow the box, which would otherwise wipe them out.
  platform::drawTextAtPoint(texts.major, {x - major.width - 1, y}, majorFont, majorColor);
  platform::drawTextAtPoint(texts.minor, {x + 1, y}, minorFont, minorColor);
}

}  // namespace

// The braces fill Style by position, so the order here must follow its fields: the minor label's
// colour and font come before the major's.
KMCoordinateGridSource::KMCoordinateGridSource()
    : style_{kGridModeDecimal,
             platform::Color::withWhite(0.1f, 0.6f),
             2,
             1,
             platform::Color::withWhite(0.1f, 0.7f),
             platform::Font::boldSystemFont(14),
             platform::Color::withWhite(0.1f, 0.7f),
             platform::Font::boldSystemFont(11)} {
  // imageForTile does not test this range itself; it draws any zoom from 0 to 18 when asked
  // directly.
  setMinZoom(5);
  setMaxZoom(17);
  // Not being opaque also keeps a KMCompositeSource asking the sources below the grid.
  setOpaque(false);
}

int16_t KMCoordinateGridSource::gridMode() const { return read(style_.mode); }
void KMCoordinateGridSource::setGridMode(int16_t mode) { write(style_.mode, mode); }
platform::Color KMCoordinateGridSource::gridColor() const { return read(style_.gridColor); }
void KMCoordinateGridSource::setGridColor(const platform::Color& color) { write(style_.gridColor, color); }
double KMCoordinateGridSource::gridLineWidth() const { return read(style_.gridLineWidth); }
void KMCoordinateGridSource::setGridLineWidth(double width) { write(style_.gridLineWidth, width); }
unsigned KMCoordinateGridSource::gridLabelInterval() const { return read(style_.gridLabelInterval); }
void KMCoordinateGridSource::setGridLabelInterval(unsigned interval) { write(style_.gridLabelInterval, interval); }
platform::Color KMCoordinateGridSource::minorLabelColor() const { return read(style_.minorLabelColor); }
void KMCoordinateGridSource::setMinorLabelColor(const platform::Color& color) { write(style_.minorLabelColor, color); }
platform::Font KMCoordinateGridSource::minorLabelFont() const { return read(style_.minorLabelFont); }
void KMCoordinateGridSource::setMinorLabelFont(const platform::Font& font) { write(style_.minorLabelFont, font); }
platform::Color KMCoordinateGridSource::majorLabelColor() const { return read(style_.majorLabelColor); }
void KMCoordinateGridSource::setMajorLabelColor(const platform::Color& color) { write(style_.majorLabelColor, color); }
platform::Font KMCoordinateGridSource::majorLabelFont() const { return read(style_.majorLabelFont); }
void KMCoordinateGridSource::setMajorLabelFont(const platform::Font& font) { write(style_.majorLabelFont, font); }

std::string KMCoordinateGridSource::uniqueTilecacheKey() const {
  switch (gridMode()) {
    case kGridModeGeographic: return "KMCoordinateGridGeographic";
    case kGridModeDecimal: return "KMCoordinateGridDecimal";
    case kGridModeUTM: return "KMCoordinateGridUTM";
    default: return "KMCoordinateGrid";
  }
}

std::string KMCoordinateGridSource::shortName() const { return "Coordinate grid"; }
std::string KMCoordinateGridSource::shortAttribution() const { return "n/a"; }

KMCoordinateGridSource::LabelTexts KMCoordinateGridSource::labelTexts(double value, int16_t mode) {
  // Rounds towards zero, so the fraction below is a magnitude and the sign stays with the degrees:
  // -10.25 gives -10 and 0.25. For -0.5 the whole part is minus zero, which "%.0f" writes as "-0",
  // so the line still reads as negative.
  const double whole = value > 0 ? std::floor(value) : std::ceil(value);
  const double fraction = value > 0 ? value - whole : whole - value;
  if (mode == kGridModeGeographic)
    return {platform::format("%.0f\xCB\x9A", whole), platform::format("%02.0f'", fraction * 60)};
  return {platform::format("%.0f", whole), platform::format("%02.0f", fraction * 100)};
}

KMTileResult KMCoordinateGridSource::imageForTile(KMTileAddress tile,
                                                  const std::shared_ptr<KMTileCacheProtocol>& cache) {
  // Zoom indexes the spacing tables, so it is checked first; the unsigned cast turns -1 into
  // 65535, and one comparison rejects both ends.
  if (static_cast<uint16_t>(tile.zoom) > kLargestZoom) return {};
  tile = mercatorToTileProjection()->normaliseTile(tile);
  if (tile == KMTileAddressDummy()) return {};
  const std::string key = uniqueTilecacheKey();
  if (cache) {
    if (auto image = cache->cachedImage(tile, key)) return image;
  }

  // One copy for the whole tile: a setter called during drawing cannot mix two styles, and the
  // lock is not held while drawing.
  const Style style = read(style_);
  const auto projection = this->projection();
  platform::ImagePtr image = drawTile(tile, tileSideLength(), projection->planetBounds(), *projection, style);
  if (image && cache) cache->addImage(image, tile, key);
  return image;
}

platform::ImagePtr KMCoordinateGridSource::drawTile(KMTileAddress tile, unsigned side, const KMMercatorRect& planet,
                                                    const KMProjection& projection, const Style& style) {
  // The canvas's corners in projected metres, then in degrees.
  const double n = std::exp2(tile.zoom);
  // The world is n tiles of side pixels across: at zoom 1 with a side of 256, 512 pixels.
  const double metresPerPixel = planet.size.width / (n * side);
  const double S = side + 2 * kMargin;
  // Tile rows count down from the north but projected metres grow northwards, hence n - y - 1. At
  // zoom 1 with a side of 256, row 0 starts 256 pixels above the planet's southern edge, and 231
  // with the margin.
  const KMMercatorPoint southWest{metresPerPixel * (tile.x * double(side) - kMargin) - std::fabs(planet.origin.x),
                                  metresPerPixel * ((n - tile.y - 1) * side - kMargin) - std::fabs(planet.origin.y)};
  const KMMercatorPoint northEast{southWest.x + S * metresPerPixel, southWest.y + S * metresPerPixel};
  const platform::Coordinate sw = projection.projectedPointToCoordinate(southWest);
  const platform::Coordinate ne = projection.projectedPointToCoordinate(northEast);
  const double lat0 = sw.latitude, lat1 = ne.latitude;
  double lon0 = sw.longitude, lon1 = ne.longitude;
  // The index casts below need finite numbers, and yOf divides by lat1 - lat0.
  if (!std::isfinite(lat0) || !std::isfinite(lat1) || !std::isfinite(lon0) || !std::isfinite(lon1) || lat1 <= lat0)
    return nullptr;
  // The margin of a tile on the 180th meridian reaches round the world, and
  // the projection brings such a corner back into -180 to 180: keep it on
  // its own side of the tile.
  const double centre =
      projection.projectedPointToCoordinate({(southWest.x + northEast.x) / 2, (southWest.y + northEast.y) / 2})
          .longitude;
  // At zoom 5 with a side of 256, column 0 spans -180 to -168.75 and its margin reaches about
  // -181.1. That corner comes back as 178.9, east of the centre, and is moved to -181.1 again.
  if (lon0 > centre) lon0 -= 360;
  if (lon1 < centre) lon1 += 360;

  const Spacing spacing = (style.mode == kGridModeGeographic ? kGeographicSpacing : kDecimalSpacing)[tile.zoom];
  const double s = spacing.degrees();
  const auto top = static_cast<int64_t>(std::floor(lat1 / s)), bottom = static_cast<int64_t>(std::floor(lat0 / s));
  const auto left = static_cast<int64_t>(std::ceil(lon0 / s)), right = static_cast<int64_t>(std::ceil(lon1 / s));
  // Image y grows downwards, so lat1 maps to 0 and lat0 to S.
  const auto yOf = [&](double lat) { return S - S * (lat - lat0) / (lat1 - lat0); };
  const auto xOf = [&](double lon) { return S * (lon - lon0) / (lon1 - lon0); };
  const auto labelled = [&](int64_t k, bool latitude) {
    // An interval of 0 or 1 must be settled before the modulo, which would divide by zero. With
    // interval 2 and a spacing of 0.5, the even lines carry labels, which are the whole degrees.
    const unsigned interval = style.gridLabelInterval;
    return (latitude ? interval <= 1 : interval < 2) || k % static_cast<int64_t>(interval) == 0;
  };

  auto context = platform::GraphicsContext::beginImageContext({S, S}, false, 1);
  platform::ImagePtr canvas;
  if (context) {
    context->setStrokeColor(style.gridColor);
    context->setLineWidth(style.gridLineWidth);
    for (int64_t k = top; k >= bottom; --k) {
      const double y = yOf(spacing.line(k));
      context->moveToPoint({0, y});
      context->addLineToPoint({S, y});
    }
    for (int64_t k = left; k <= right; ++k) {
      const double x = xOf(spacing.line(k));
      context->moveToPoint({x, 0});
      context->addLineToPoint({x, S});
    }
    // Strokes both sets of lines as one path; separate strokes would blend the translucent colour
    // twice where lines cross. It comes before the labels so that their boxes can clear the line
    // beneath.
    context->strokePath();

    const auto label = [&](double value, double x, double y) {
      const LabelTexts texts = labelTexts(value, style.mode);
      // The caller gives the label's vertical centre, so half of the taller text is taken off.
      const double height = std::max(platform::sizeWithFont(texts.major, style.majorLabelFont).height,
                                     platform::sizeWithFont(texts.minor, style.minorLabelFont).height);
      drawLabel(*context, texts, x, y - height / 2, style.majorLabelFont, style.majorLabelColor, style.minorLabelFont,
                style.minorLabelColor);
    };
    // Latitude labels midway between the longitude lines, longitude labels
    // midway between the latitude lines.
    for (int64_t k = top; k >= bottom; --k) {
      if (!labelled(k, true)) continue;
      for (int64_t j = left; j <= right + 1; ++j)
        label(spacing.line(k), xOf(spacing.line(j) - s / 2), yOf(spacing.line(k)));
    }
    for (int64_t k = left; k <= right; ++k) {
      if (!labelled(k, false)) continue;
      // Starts one above top for the same reason: the gap over the topmost line needs its label
      // too.
      for (int64_t j = top + 1; j >= bottom; --j)
        label(spacing.line(k), xOf(spacing.line(k)), yOf(spacing.line(j) - s / 2));
    }
    // The image has to be taken before the context is ended.
    canvas = platform::GraphicsContext::imageFromCurrentImageContext();
  }
  platform::GraphicsContext::endImageContext();
  if (!canvas) return nullptr;
  return canvas->imageByCropping({{kMargin, kMargin}, {double(side), double(side)}});
}
