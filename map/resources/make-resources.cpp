// Draws the map engine's resource images at build time:
//
//   kartmap_resources <folder>
//
// writes <folder>/Kartmap.bundle/Compass.png (the compass button of the map
// view), <folder>/Kartmap.bundle/kartmap.png (the logo in the map's lower
// left corner) and <folder>/error.png (the tile drawn where a tile is
// missing and no ancestor may stand in). The folder is the bundle the map
// view's tests run with; the application's bundle takes the same files.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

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
  const bool ok = write(compass(), folder / "Kartmap.bundle" / "Compass.png") &&
                  write(logo(), folder / "Kartmap.bundle" / "kartmap.png") && write(errorTile(), folder / "error.png");
  if (!ok) {
    std::cerr << "kartmap_resources: cannot write the images into " << folder << "\n";
    return 1;
  }
  return 0;
}
