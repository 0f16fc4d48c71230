// Draws the map screen's pictures into the application's bundle at build time:
//
//   ysportal_map_pictures <folder>
//
// "kart-ikon-<category>" and "kart-ikon-<category>-<difficulty>" (the markers
// an object's icon() names: a pin in the colour of the list's glyph with the
// glyph in white), "kart_ikon_aktiv" (the frame around the selected marker),
// "map_dotv2" (the own position), "kompass", "kompassnaal" and "sektor"
// (compass, needle and the heading mode's sector), each at one and at two
// pixels per point ("@2x").

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <numbers>
#include <string>
#include <utility>

#include "app/map/MapPictures.h"
#include "app/screens/ORXTableCell.h"
#include "guide/Constants.h"
#include "guide/ORXCoreObject.h"
#include "platform/core/Format.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"
#include "platform/ui/views/IconFont.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

using Drawing = std::function<void(GraphicsContext&)>;

// The scale is in pixels per point, so a picture of 22 by 22 points at scale 2 has 44 by 44
// pixels. Without an image the result is false before the file is touched; otherwise an old file
// of that name is replaced.
bool writeOne(const fs::path& path, Size size, double scale, const Drawing& draw) {
  const ImagePtr image = GraphicsContext::imageWithDrawing(size, false, scale, draw);
  if (!image) return false;
  const auto png = image->PNGRepresentation();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.bytes()), static_cast<std::streamsize>(png.size()));
  // A file that could not be opened shows here too, since writing to a failed stream leaves it
  // failed.
  return static_cast<bool>(out);
}

/// The picture at one and at two pixels per point.
bool write(const fs::path& dir, const std::string& name, Size size, const Drawing& draw) {
  return writeOne(dir / (name + ".png"), size, 1, draw) && writeOne(dir / (name + "@2x.png"), size, 2, draw);
}

// The pin's outline: a round head over a point at the bottom centre.
void pinPath(GraphicsContext& c, Point head, double radius, Point tip) {
  // With y growing downwards, straight down is 90 degrees. The arc runs from 126 degrees over the
  // top to 414, so 72 degrees stay open at the bottom, where two straight sides lead to the tip.
  const double spread = std::numbers::pi / 5;
  c.beginPath();
  c.moveToPoint(tip);
  c.addArc(head, radius, std::numbers::pi / 2 + spread, std::numbers::pi / 2 - spread + 2 * std::numbers::pi, true);
  c.closePath();
}

bool marker(const fs::path& dir, const std::string& name, const ORXCoreObject& poi) {
  Color body = ORXTableCell::iconColor(poi);
  // A fully transparent colour would leave no pin to see, so a fixed colour steps in; an empty
  // glyph is replaced in the same way below.
  if (body.alpha == 0) body = Constants::COLOR_ANORAKK();
  std::string glyph = ORXTableCell::iconString(poi);
  if (glyph.empty()) glyph = IconFont::character(mappictures::kPlaceGlyph);
  const Size size = mappictures::kMarkerSize;
  const Point head{size.width / 2, mappictures::kMarkerHeadY};
  return write(dir, name, size, [&](GraphicsContext& c) {
    c.setShadowWithColor({0, 1}, 2, Color{0, 0, 0, 0.4f});
    pinPath(c, head, mappictures::kMarkerHeadRadius, {head.x, size.height - 1});
    c.setFillColor(body);
    c.fillPath();
    // The shadow belongs to the filled body; left on, the white outline and the glyph would cast
    // one as well.
    c.setShadowWithColor({0, 0}, 0, Color::clear());
    c.setStrokeColor(Color::white());
    c.setLineWidth(1.5);
    pinPath(c, head, mappictures::kMarkerHeadRadius, {head.x, size.height - 1});
    c.strokePath();
    const Font font = IconFont::font(ORXTableCell::iconSize(poi) - 2);
    const Size text = sizeWithFont(glyph, font);
    // Taking off half the measured size centres the glyph on the head: one 16 wide starts 8 to the
    // left.
    drawTextAtPoint(glyph, {head.x - text.width / 2, head.y - text.height / 2}, font, Color::white());
  });
}

bool markers(const fs::path& dir) {
  ORXCoreObject poi;
  for (long category = 0; category <= 1011; ++category) {
    poi.setCategory(category);
    // One object serves the whole loop, so the difficulty left by the category before must be
    // cleared first.
    poi.setDifficulty(std::nullopt);
    if (!marker(dir, poi.icon(), poi)) return false;
    // Only categories 0 to 6 also get pictures by difficulty. A full run makes 1012 + 7 * 4 = 1040
    // calls of marker, each writing two files.
    if (category > 6) continue;
    for (long difficulty = 1; difficulty <= 4; ++difficulty) {
      poi.setDifficulty(difficulty);
      if (!marker(dir, poi.icon(), poi)) return false;
    }
  }
  return true;
}

// Around a marker whose point lies on the frame's at 94 % of its height.
bool frame(const fs::path& dir) {
  const Size size = mappictures::kFrameSize;
  const double tipY = size.height * 0.94;
  // The head's centre sits as far above tipY as it does above the bottom of a marker, so the two
  // heads share a centre when the marker's bottom is laid at tipY.
  const Point head{size.width / 2, tipY - (mappictures::kMarkerSize.height - mappictures::kMarkerHeadY)};
  return write(dir, "kart_ikon_aktiv", size, [&](GraphicsContext& c) {
    c.setStrokeColor(Color::black());
    c.setLineWidth(3);
    pinPath(c, head, mappictures::kMarkerHeadRadius + 4, {head.x, size.height - 1.5});
    c.strokePath();
  });
}

bool dot(const fs::path& dir) {
  const Size size{22, 22};
  return write(dir, "map_dotv2", size, [&](GraphicsContext& c) {
    c.setShadowWithColor({0, 1}, 2, Color{0, 0, 0, 0.45f});
    c.setFillColor(Color::white());
    c.fillEllipseInRect({2, 2, 18, 18});
    // Without a shadow of its own, the blue disc of 12 leaves a plain white ring 3 points wide
    // from the disc of 18.
    c.setShadowWithColor({0, 0}, 0, Color::clear());
    c.setFillColor(Color{0.16f, 0.45f, 0.86f, 1});
    c.fillEllipseInRect({5, 5, 12, 12});
  });
}

bool compass(const fs::path& dir) {
  const Size size{50, 50};
  const Point centre{25, 25};
  const bool frameDone = write(dir, "kompass", size, [&](GraphicsContext& c) {
    c.setFillColor(Color{1, 1, 1, 0.85f});
    c.fillEllipseInRect({2, 2, 46, 46});
    c.setStrokeColor(Constants::COLOR_ANORAKK());
    c.setLineWidth(1.5);
    c.strokeEllipseInRect({2, 2, 46, 46});
    for (int quarter = 0; quarter < 4; ++quarter) {
      // Each tick is drawn as the top one, in axes moved to the centre and then turned. Without
      // the restore, the next move and turn would add to the last.
      c.saveGState();
      c.translateCTM(centre.x, centre.y);
      c.rotateCTM(quarter * std::numbers::pi / 2);
      c.beginPath();
      c.moveToPoint({0, -22});
      c.addLineToPoint({0, -17});
      c.strokePath();
      c.restoreGState();
    }
  });
  // The needle: red to the north, grey to the south.
  const bool needleDone =
      frameDone && write(dir, "kompassnaal", size, [&](GraphicsContext& c) {
        for (const auto& [tipY, color] : {std::pair{6.0, Constants::COLOR_RED()}, {44.0, Color::withWhite(0.3f, 1)}}) {
          c.setFillColor(color);
          c.beginPath();
          c.moveToPoint({25, tipY});
          c.addLineToPoint({30, 25});
          c.addLineToPoint({20, 25});
          c.closePath();
          c.fillPath();
        }
      });
  return needleDone && write(dir, "sektor", {100, 100}, [&](GraphicsContext& c) {
           c.setFillColor(Color{0.16f, 0.45f, 0.86f, 0.3f});
           c.beginPath();
           c.moveToPoint({50, 50});
           // Straight up is -pi/2, so the sector opens 0.4 radians, about 23 degrees, to each
           // side.
           c.addArc({50, 50}, 48, -std::numbers::pi / 2 - 0.4, -std::numbers::pi / 2 + 0.4, true);
           c.closePath();
           c.fillPath();
         });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ysportal_map_pictures <folder>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The steps stop at the first failure and leave the pictures already written in place. The font
  // is registered before markers, which measures and draws glyphs. The error code is tested, not
  // the result, because create_directories also returns false for a folder that already exists.
  if (ec || !IconFont::registerFont() || !markers(dir) || !frame(dir) || !dot(dir) || !compass(dir)) {
    std::cerr << "cannot write the map's pictures into " << dir << "\n";
    return 1;
  }
  return 0;
}
