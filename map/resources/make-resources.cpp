// Draws the map engine's resource images at build time:
//
//   kartmap_resources <folder>
//
// writes into <folder>/Kartmap.bundle: Compass.png (the compass button of
// the map view), kartmap.png (the logo in the map's lower left corner),
// kartmap-logo.png (the engine's mark on the attribution page, a mask the
// page tints), LoadingTile.png and LoadingTile6.png (the pattern behind
// tiles not drawn yet, older and newer look), TrackingDot.png and
// TrackingDotHalo.png (the user's position on the older look), the heading
// cones HeadingAngle{Small,Medium,Large}.png and their masks
// HeadingAngleMask{...}.png, the tracking button's icons TrackingLocation.png
// and TrackingHeading.png (older look) and its masks
// TrackingLocationOffMask.png, TrackingLocationMask.png and
// TrackingHeadingMask.png (newer look); and <folder>/error.png (the tile
// drawn where a tile is missing and no ancestor may stand in). The folder is the bundle the map
// view's tests run with; the application's bundle takes the same files.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

#include "platform/graphics/Font.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/graphics/Text.h"

using platform::Color;
using platform::GraphicsContext;
using platform::ImagePtr;

namespace {

bool write(const ImagePtr& image, const std::filesystem::path& path) {
  if (!image) return false;
  const auto png = image->PNGRepresentation();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.bytes()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

// A round compass: a white disc with a grey rim and a needle, red to the north.
ImagePtr compass() {
  const double side = 36;
  return GraphicsContext::imageWithDrawing({side, side}, false, 2, [&](GraphicsContext& c) {
    c.setShadowWithColor({0, 1}, 2, Color{0, 0, 0, 0.4f});
    c.setFillColor(Color{1, 1, 1, 0.95f});
    c.fillEllipseInRect({3, 3, side - 6, side - 6});
    c.setShadowWithColor({0, 0}, 0, Color::clear());
    c.setStrokeColor(Color{0.55f, 0.55f, 0.55f, 1});
    c.setLineWidth(1);
    c.strokeEllipseInRect({3.5, 3.5, side - 7, side - 7});
    const double mid = side / 2;
    c.beginPath();
    c.moveToPoint({mid, 7});
    c.addLineToPoint({mid + 5, mid});
    c.addLineToPoint({mid - 5, mid});
    c.closePath();
    c.setFillColor(Color{0.85f, 0.15f, 0.12f, 1});
    c.fillPath();
    c.beginPath();
    c.moveToPoint({mid, side - 7});
    c.addLineToPoint({mid + 5, mid});
    c.addLineToPoint({mid - 5, mid});
    c.closePath();
    c.setFillColor(Color{0.35f, 0.35f, 0.38f, 1});
    c.fillPath();
    c.setFillColor(Color::white());
    c.fillEllipseInRect({mid - 1.5, mid - 1.5, 3, 3});
  });
}

// The engine's name in a small dark pill.
ImagePtr logo() {
  const platform::Font font = platform::Font::boldSystemFont(10);
  const std::string name = "kartmap";
  const platform::Size text = platform::sizeWithFont(name, font);
  const double width = std::ceil(text.width) + 12, height = 16;
  return GraphicsContext::imageWithDrawing({width, height}, false, 2, [&](GraphicsContext& c) {
    c.beginPath();
    c.addEllipseInRect({0, 0, height, height});
    c.addEllipseInRect({width - height, 0, height, height});
    c.addRect({height / 2, 0, width - height, height});
    c.setFillColor(Color{0.1f, 0.1f, 0.12f, 0.55f});
    c.fillPath();
    platform::drawTextAtPoint(name, {6, (height - text.height) / 2}, font, Color::white());
  });
}

// A pale tile with a grey cross and a thin frame: "no picture here".
ImagePtr errorTile() {
  const double side = 256;
  return GraphicsContext::imageWithDrawing({side, side}, true, 1, [&](GraphicsContext& c) {
    c.setFillColor(Color{0.93f, 0.92f, 0.9f, 1});
    c.fillRect({0, 0, side, side});
    c.setStrokeColor(Color{0.78f, 0.77f, 0.75f, 1});
    c.setLineWidth(2);
    c.strokeRect({1, 1, side - 2, side - 2});
    c.setLineWidth(6);
    const platform::Point cross[] = {{96, 96}, {160, 160}, {160, 96}, {96, 160}};
    c.strokeLineSegments(cross);
  });
}

// The engine's mark, drawn opaque to be used as a mask: a ring holding two
// peaks.
ImagePtr engineMark() {
  const double side = 100;
  return GraphicsContext::imageWithDrawing({side, side}, false, 2, [&](GraphicsContext& c) {
    c.setFillColor(Color{0, 0, 0, 1});
    c.setStrokeColor(Color{0, 0, 0, 1});
    c.setLineWidth(6);
    c.strokeEllipseInRect({5, 5, side - 10, side - 10});
    c.beginPath();
    c.moveToPoint({18, 72});
    c.addLineToPoint({42, 30});
    c.addLineToPoint({55, 50});
    c.addLineToPoint({64, 38});
    c.addLineToPoint({84, 72});
    c.closePath();
    c.fillPath();
  });
}

// The pattern behind tiles that have not arrived: a light ground with a fine
// grid, older look grey, newer look the map's paper colour.
ImagePtr loadingTile(bool newer) {
  const double side = 32;
  return GraphicsContext::imageWithDrawing({side, side}, true, 1, [&](GraphicsContext& c) {
    c.setFillColor(newer ? Color{0.93f, 0.915f, 0.88f, 1} : Color{0.82f, 0.82f, 0.82f, 1});
    c.fillRect({0, 0, side, side});
    c.setStrokeColor(newer ? Color{0.85f, 0.83f, 0.79f, 1} : Color{0.72f, 0.72f, 0.72f, 1});
    c.setLineWidth(1);
    const platform::Point grid[] = {{0.5, 0}, {0.5, side}, {0, 0.5}, {side, 0.5}};
    c.strokeLineSegments(grid);
  });
}

// The older look's position dot: blue with a white ring and a soft shadow.
ImagePtr trackingDot() {
  const double side = 26;
  return GraphicsContext::imageWithDrawing({side, side}, false, 2, [&](GraphicsContext& c) {
    c.setShadowWithColor({0, 1}, 3, Color{0, 0, 0, 0.45f});
    c.setFillColor(Color::white());
    c.fillEllipseInRect({3, 3, side - 6, side - 6});
    c.setShadowWithColor({0, 0}, 0, Color::clear());
    c.setFillColor(Color{0.16f, 0.45f, 0.9f, 1});
    c.fillEllipseInRect({6, 6, side - 12, side - 12});
  });
}

// The older look's halo: a blue disc, lighter towards its rim.
ImagePtr trackingDotHalo() {
  const double side = 100;
  return GraphicsContext::imageWithDrawing({side, side}, false, 2, [&](GraphicsContext& c) {
    const platform::Gradient g{{Color{0.16f, 0.45f, 0.9f, 0.5f}, Color{0.16f, 0.45f, 0.9f, 0.15f}}, {0, 1}};
    c.beginPath();
    c.addEllipseInRect({0, 0, side, side});
    c.clip();
    c.drawRadialGradient(g, {side / 2, side / 2}, 0, {side / 2, side / 2}, side / 2);
  });
}

// A heading cone opening upwards from the middle of the bottom edge, `degrees`
// wide; solid towards the tip and fading out. The mask is black.
ImagePtr headingCone(double degrees, bool mask) {
  const double width = 120, height = 70;
  return GraphicsContext::imageWithDrawing({width, height}, false, 2, [&](GraphicsContext& c) {
    const platform::Point tip{width / 2, height};
    const double half = degrees / 2 * M_PI / 180, radius = height;
    c.beginPath();
    c.moveToPoint(tip);
    c.addArc(tip, radius, -M_PI / 2 - half, -M_PI / 2 + half, true);
    c.closePath();
    c.clip();
    const Color strong = mask ? Color{0, 0, 0, 0.9f} : Color{0.16f, 0.45f, 0.9f, 0.75f};
    const Color faint = mask ? Color{0, 0, 0, 0} : Color{0.16f, 0.45f, 0.9f, 0};
    c.drawRadialGradient({{strong, faint}, {0, 1}}, tip, 0, tip, radius);
  });
}

enum class TrackingIcon { Off, Location, Heading };

// The tracking button's arrow: outlined (off), filled (following), filled with
// a beam ahead (following the heading). Masks are black, the older look's
// icons white with a dark shadow.
ImagePtr trackingIcon(TrackingIcon kind, bool mask) {
  const double side = 20;
  return GraphicsContext::imageWithDrawing({side, side}, false, 2, [&](GraphicsContext& c) {
    const Color ink = mask ? Color{0, 0, 0, 1} : Color::white();
    if (!mask) c.setShadowWithColor({0, -1}, 0, Color{0, 0, 0, 0.5f});
    c.beginPath();
    c.moveToPoint({17, 3});
    c.addLineToPoint({10.5, 17});
    c.addLineToPoint({9.5, 10.5});
    c.addLineToPoint({3, 9.5});
    c.closePath();
    if (kind == TrackingIcon::Off) {
      c.setStrokeColor(ink);
      c.setLineWidth(1.5);
      c.setLineJoin(platform::LineJoin::Round);
      c.strokePath();
    } else {
      c.setFillColor(ink);
      c.fillPath();
    }
    if (kind == TrackingIcon::Heading) {
      c.setStrokeColor(ink);
      c.setLineWidth(1.5);
      c.setLineCap(platform::LineCap::Round);
      const platform::Point beam[] = {{2, 2}, {6, 2}, {2, 2}, {2, 6}};
      c.strokeLineSegments(beam);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kartmap_resources <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder / "Kartmap.bundle", error);
  if (error) {
    std::cerr << "kartmap_resources: cannot make " << folder << ": " << error.message() << "\n";
    return 1;
  }
  const auto bundle = folder / "Kartmap.bundle";
  bool ok = write(compass(), bundle / "Compass.png") && write(logo(), bundle / "kartmap.png") &&
            write(errorTile(), folder / "error.png") && write(engineMark(), bundle / "kartmap-logo.png") &&
            write(loadingTile(false), bundle / "LoadingTile.png") &&
            write(loadingTile(true), bundle / "LoadingTile6.png") && write(trackingDot(), bundle / "TrackingDot.png") &&
            write(trackingDotHalo(), bundle / "TrackingDotHalo.png");
  const std::pair<const char*, double> cones[] = {{"Small", 30}, {"Medium", 60}, {"Large", 100}};
  for (const auto& [word, degrees] : cones) {
    ok = ok && write(headingCone(degrees, false), bundle / (std::string("HeadingAngle") + word + ".png")) &&
         write(headingCone(degrees, true), bundle / (std::string("HeadingAngleMask") + word + ".png"));
  }
  ok = ok && write(trackingIcon(TrackingIcon::Off, true), bundle / "TrackingLocationOffMask.png") &&
       write(trackingIcon(TrackingIcon::Location, true), bundle / "TrackingLocationMask.png") &&
       write(trackingIcon(TrackingIcon::Heading, true), bundle / "TrackingHeadingMask.png") &&
       write(trackingIcon(TrackingIcon::Location, false), bundle / "TrackingLocation.png") &&
       write(trackingIcon(TrackingIcon::Heading, false), bundle / "TrackingHeading.png");
  if (!ok) {
    std::cerr << "kartmap_resources: cannot write the images into " << folder << "\n";
    return 1;
  }
  return 0;
}
