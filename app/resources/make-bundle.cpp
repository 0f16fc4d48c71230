// Makes the application's bundle at build time:
//
//   ysportal_bundle <folder> <map engine's resource folder> <icon font file>
//
// writes into <folder> the pictures the screens name, drawn here ("ys2_bgtile"
// the front page's season pictures "vinter.png", "vaar.png",
// "sommer.png", "hoest.png", and the nearby list footer's "blackArrow.png"), "Info.plist" with the versions, the
// Norwegian string tables "nb.lproj/Localizable.strings", the application-level store's model "YScoreData.momd" (the
// store's description form, as a property list), and copies the map engine's "Kartmap.bundle" and "error.png" and
// the icon font "DOvuViviri.ttf" (drawn by platform/ui/views/make-icon-font.cpp).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/formats/PropertyList.h"
#include "platform/graphics/GraphicsContext.h"
#include "platform/store/ManagedObjectModel.h"

using platform::Color;
using platform::GraphicsContext;
using platform::ImagePtr;
using platform::Point;
namespace fs = std::filesystem;

namespace {

// The season pictures' size. ridge() and fillRidge() run their outlines from x = 0 to kWidth, so
// mountains and hills reach both edges.
constexpr double kWidth = 320;
constexpr double kHeight = 480;

// A null image fails before the file is opened, so no empty file is left in its place. The folder
// must already exist, since an ofstream does not create one.
bool write(const ImagePtr& image, const fs::path& path) {
  if (!image) return false;
  const auto png = image->PNGRepresentation();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.bytes()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

// Takes channels as 0 to 255 and alpha as 0 to 1; nothing is clamped. For example 51 becomes 0.2.
Color rgb(int r, int g, int b, float a = 1) { return Color{r / 255.0f, g / 255.0f, b / 255.0f, a}; }

// The bar's and the menu's cloth: a woven red.
ImagePtr tile() {
  // The lighter and darker marks each appear twice, the second shifted by half the side (4, 4):
  // the one at (0, 0) returns at (4, 4), the one at (4, 0) at (0, 4). None crosses the tile's
  // edge, so the weave has no seam when the tile is repeated. Changing the side means moving the
  // marks too.
  const double side = 8;
  return GraphicsContext::imageWithDrawing({side, side}, true, 1, [&](GraphicsContext& c) {
    c.setFillColor(rgb(196, 52, 46));
    c.fillRect({0, 0, side, side});
    c.setFillColor(rgb(214, 64, 56));
    c.fillRect({0, 0, 4, 2});
    c.fillRect({4, 4, 4, 2});
    c.setFillColor(rgb(178, 44, 40));
    c.fillRect({4, 0, 2, 4});
    c.fillRect({0, 4, 2, 4});
  });
}

// The nearby list footer's arrow, pointing up the way the list is pulled,
// at twice the points' resolution.
ImagePtr blackArrow() {
  return GraphicsContext::imageWithDrawing({60, 110}, false, 1, [&](GraphicsContext& c) {
    // From here on coordinates are in points: the 60 by 110 canvas is 30 by 55, and the tip at
    // (15, 4) lands on pixel (30, 8).
    c.scaleCTM(2, 2);
    c.setFillColor(rgb(51, 51, 51));
    c.beginPath();
    c.moveToPoint({15, 4});
    c.addLineToPoint({27, 20});
    c.addLineToPoint({19, 20});
    c.addLineToPoint({19, 51});
    c.addLineToPoint({11, 51});
    c.addLineToPoint({11, 20});
    c.addLineToPoint({3, 20});
    c.closePath();
    c.fillPath();
  });
}

// A fixed sequence of numbers in [0, 1), the same on every machine.
class Noise {
 public:
  explicit Noise(uint32_t seed) : state_(seed) {}
  double next() {
    // Unsigned arithmetic wraps modulo 2^32, which is what makes the sequence the same everywhere;
    // a signed or wider state would change every picture.
    state_ = state_ * 1664525u + 1013904223u;
    // The low 8 bits are dropped because they vary least in a generator of this kind. The
    // remaining 24 bits divided by 2^24 stay below 1 and fit a double exactly.
    return static_cast<double>(state_ >> 8) / static_cast<double>(1u << 24);
  }

 private:
  uint32_t state_;
};

// What tells one season's picture from another. main() fills it by position, and the first five
// fields are all colours, so reordering them would still compile and silently swap the paint.
struct Season {
  Color skyTop, skyHorizon;
  Color farRidge, nearRidge, ground;
  double snowLine;  // 0: no snow on the peaks, 1: snow to the valley
  bool lake;
  Color foliage;  // birches
  // Also turns the cabin's roof white.
  bool snowOnTrees;
  // Fixes the outlines of the ridges and the places and heights of the trees.
  uint32_t seed;
};

// Points of a ridge across the picture around `base`, rising up to `height`.
std::vector<Point> ridge(Noise& noise, double base, double height, int peaks) {
  std::vector<Point> points;
  // Gives peaks + 1 high points with a low one midway between neighbours. With 5 peaks the step is
  // 64, so there are 6 high points at x = 0, 64 ... 320 and 5 low ones, 11 in all, each taking one
  // number from the noise.
  const double step = kWidth / peaks;
  for (int i = 0; i <= peaks; ++i) {
    const double x = i * step;
    // High points rise 35 to 100 percent of the height, low points at most 25 percent, so a low
    // point is never above its neighbours. For base 300 and height 150, peaks lie at y = 150 to
    // 247.5 and dips at 262.5 to 300; y grows downwards.
    points.push_back({x, base - height * (0.35 + 0.65 * noise.next())});
    if (i < peaks) points.push_back({x + step / 2, base - height * 0.25 * noise.next()});
  }
  return points;
}

// Closes the outline down to `bottom` at both edges. The points must run from left to right across
// the whole width, as ridge() returns them.
void fillRidge(GraphicsContext& c, const std::vector<Point>& points, double bottom, const Color& color) {
  c.beginPath();
  c.moveToPoint({0, bottom});
  for (const Point& p : points) c.addLineToPoint(p);
  c.addLineToPoint({kWidth, bottom});
  c.closePath();
  c.setFillColor(color);
  c.fillPath();
}

// Here (x, y) is the foot of the tree and h its height. Three triangles overlap from the top down,
// each wider and painted over the one before. For h = 60 they span 60 to 33, 45 to 18 and 30 to 3
// above the foot.
void spruce(GraphicsContext& c, double x, double y, double h, bool snow) {
  c.setFillColor(rgb(28, 58, 40));
  for (int tier = 0; tier < 3; ++tier) {
    const double top = y - h + tier * h * 0.25;
    const double half = h * (0.18 + 0.08 * tier);
    c.beginPath();
    c.moveToPoint({x, top});
    c.addLineToPoint({x + half, top + h * 0.45});
    c.addLineToPoint({x - half, top + h * 0.45});
    c.closePath();
    c.fillPath();
    if (snow) {
      c.setFillColor(rgb(240, 244, 250));
      c.beginPath();
      c.moveToPoint({x, top});
      // At this depth the tier itself is only a third of `half` wide on each side, so the cap at
      // 0.45 hangs a little over its edges.
      c.addLineToPoint({x + half * 0.45, top + h * 0.15});
      c.addLineToPoint({x - half * 0.45, top + h * 0.15});
      c.closePath();
      c.fillPath();
      // Back to green, or the next tier would be filled with the snow's colour.
      c.setFillColor(rgb(28, 58, 40));
    }
  }
}

// The crown reaches from h down to 0.45 h above the foot and the trunk up to 0.6 h, so the crown,
// painted last, hides the trunk's top.
void birch(GraphicsContext& c, double x, double y, double h, const Color& foliage) {
  c.setFillColor(rgb(236, 232, 220));
  c.fillRect({x - 1.5, y - h * 0.6, 3, h * 0.6});
  c.setFillColor(foliage);
  c.fillEllipseInRect({x - h * 0.25, y - h, h * 0.5, h * 0.55});
}

// Here (x, y) is the lower left corner of the wall. The roof's base lies one unit below the wall's
// top edge, so no gap shows between them, and it juts out 4 on each side.
void cabin(GraphicsContext& c, double x, double y, bool snow) {
  c.setFillColor(rgb(150, 30, 28));
  c.fillRect({x, y - 18, 30, 18});
  c.setFillColor(rgb(250, 250, 245));
  c.fillRect({x + 5, y - 13, 6, 6});
  c.fillRect({x + 19, y - 13, 6, 6});
  c.beginPath();
  c.moveToPoint({x - 4, y - 17});
  c.addLineToPoint({x + 15, y - 30});
  c.addLineToPoint({x + 34, y - 17});
  c.closePath();
  c.setFillColor(snow ? rgb(244, 246, 250) : rgb(64, 52, 44));
  c.fillPath();
}

ImagePtr landscape(const Season& s) {
  return GraphicsContext::imageWithDrawing({kWidth, kHeight}, true, 1, [&](GraphicsContext& c) {
    // One generator serves the whole picture, so the order of draws matters: 11 numbers for the
    // far ridge, 9 for the near one, then 3 for each tree. An extra draw anywhere changes
    // everything after it.
    Noise noise(s.seed);
    const double horizon = 300;
    c.drawLinearGradient({{s.skyTop, s.skyHorizon}, {0, 1}}, {0, 0}, {0, horizon}, true);
    // Far mountains, snow above the snow line.
    const auto far = ridge(noise, horizon, 150, 5);
    fillRidge(c, far, horizon + 10, s.farRidge);
    if (s.snowLine > 0) {
      // The snow is a plain rectangle cut to the mountains' shape, which is why the same `far`
      // points are traced again. The clip must be undone by the restore, or the hills and trees
      // would be cut to it as well.
      c.saveGState();
      c.beginPath();
      c.moveToPoint({0, horizon + 10});
      for (const Point& p : far) c.addLineToPoint(p);
      c.addLineToPoint({kWidth, horizon + 10});
      c.closePath();
      c.clip();
      c.setFillColor(rgb(246, 248, 252));
      // Snow reaches from the top down to this height. A snow line of 1 gives y = 300, the
      // horizon; 0.55 gives 232.5, above the highest possible dip at 262.5, so only the peaks are
      // white.
      c.fillRect({0, 0, kWidth, horizon - 150 * (1 - s.snowLine)});
      c.restoreGState();
    }
    // Near hills and the valley floor.
    fillRidge(c, ridge(noise, horizon + 40, 70, 4), kHeight, s.nearRidge);
    // The flat ground covers the hills' lower part from y = 360, and the lake, the cabin and the
    // trees are then painted over it. This back to front order is what gives the picture depth.
    c.setFillColor(s.ground);
    c.fillRect({0, horizon + 60, kWidth, kHeight - horizon - 60});
    if (s.lake) {
      c.saveGState();
      c.beginPath();
      c.addEllipseInRect({40, horizon + 62, 240, 36});
      c.clip();
      c.drawLinearGradient({{rgb(120, 170, 205), rgb(52, 98, 140)}, {0, 1}}, {0, horizon + 62}, {0, horizon + 98},
                           true);
      c.restoreGState();
    }
    cabin(c, 214, horizon + 120, s.snowOnTrees);
    // Trees stand 36 apart with up to 10 of jitter, so they keep their order from left to right.
    // The foot falls between y = 450 and 510, so some run off the lower edge at 480.
    for (int i = 0; i < 9; ++i) {
      const double x = 12 + i * 36 + 10 * noise.next();
      const double y = horizon + 150 + 60 * noise.next();
      const double h = 44 + 30 * noise.next();
      // Trees 1, 4 and 7 are birches and the other six are spruces.
      if (i % 3 == 1) {
        birch(c, x, y, h, s.foliage);
      } else {
        spruce(c, x, y, h, s.snowOnTrees);
      }
    }
  });
}

// Each line has the form "key" = "value"; and the folder nb.lproj must exist before the call.
bool writeStrings(const fs::path& path) {
  std::ofstream out(path, std::ios::trunc);
  out << "/* Norwegian texts of the screens. */\n"
         "\"Tagline\" = \"Turer og hytter i hele Norge\";\n"
         "\"Prompt\" = \"Start her!\";\n"
         "\"Søk\" = \"Søk\";\n"
         "\"I nærheten\" = \"I nærheten\";\n"
         "\"Kart\" = \"Kart\";\n"
         "\"Mine turer\" = \"Mine turer\";\n"
         "\"Om Ysportal\" = \"Om Ysportal\";\n";
  // The kinds of objects, by category: trips, places and cabins.
  const std::pair<int, const char*> kinds[] = {{0, "Sted"},     {1, "Fottur"}, {2, "Skitur"},    {3, "Sykkeltur"},
                                               {4, "Padletur"}, {5, "Tur"},    {6, "Klatretur"}, {22, "Hytte"}};
  // Keys join the prefix and the category number, so 22 gives "placetype-22" = "Hytte". The loop
  // below gives the twelve categories 1000 to 1011 that same text.
  for (const auto& [category, name] : kinds) out << "\"placetype-" << category << "\" = \"" << name << "\";\n";
  for (int category = 1000; category <= 1011; ++category) out << "\"placetype-" << category << "\" = \"Hytte\";\n";
  return static_cast<bool>(out);
}

bool writeInfo(const fs::path& path) {
  const platform::Dictionary info{
      {"CFBundleIdentifier", "no.ysportal.guide"}, {"CFBundleName", "Ysportal"}, {"CFBundleDisplayName", "Ysportal"},
      {"CFBundleShortVersionString", "3.1"},       {"CFBundleVersion", "310"},   {"CFBundleDevelopmentRegion", "nb"}};
  return platform::PropertyList::writeFile(platform::Value(info), path.string(), platform::PropertyListFormat::XML,
                                           true);
}

// The application-level store's model: one entity of remembered values.
bool writeModel(const fs::path& path) {
  using platform::AttributeType;
  platform::ErrorPtr error;
  // The entity's "key" must have a value and is indexed for lookup. A description that yields no
  // model makes the function fail without writing a file.
  auto model = platform::ManagedObjectModel::create(
      {{.name = "Setting",
        .attributes = {{.name = "key", .type = AttributeType::String, .optional = false, .indexed = true},
                       {.name = "value", .type = AttributeType::String},
                       {.name = "changed", .type = AttributeType::Date}},
        .managedObjectClassName = "Setting"}},
      &error);
  if (!model) return false;
  return platform::PropertyList::writeFile(platform::Value(model->toDescription()), path.string(),
                                           platform::PropertyListFormat::XML, true);
}

}  // namespace

int main(int argc, char** argv) {
  // The program's name counts as one, so three arguments are required. Wrong usage returns 2, and
  // failures while making the bundle return 1.
  if (argc != 4) {
    std::cerr << "usage: ysportal_bundle <folder> <map resource folder> <icon font file>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path map = argv[2];
  const fs::path iconFont = argv[3];
  std::error_code ec;
  // Makes <folder> itself too when it is missing, and an existing folder is no error, so the tool
  // can be run again on the same one.
  fs::create_directories(dir / "nb.lproj", ec);
  if (ec) {
    std::cerr << "cannot make " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  // Values follow Season's field order. The snow line of 1.0 whitens the far mountains down to the
  // horizon.
  const Season winter{rgb(120, 150, 190),
                      rgb(214, 226, 240),
                      rgb(150, 166, 190),
                      rgb(226, 232, 242),
                      rgb(240, 244, 250),
                      1.0,
                      false,
                      rgb(150, 140, 120),
                      true,
                      11};
  const Season spring{rgb(90, 150, 215),
                      rgb(200, 225, 245),
                      rgb(110, 130, 160),
                      rgb(120, 150, 100),
                      rgb(130, 165, 95),
                      0.55,
                      true,
                      rgb(170, 205, 110),
                      false,
                      23};
  // A snow line of 0.2 ends the snow at y = 180, so only peaks drawn with a noise value above
  // about 0.69 get a white top.
  const Season summer{rgb(50, 120, 210),
                      rgb(170, 210, 245),
                      rgb(96, 120, 150),
                      rgb(70, 120, 60),
                      rgb(88, 140, 64),
                      0.2,
                      true,
                      rgb(90, 150, 60),
                      false,
                      37};
  const Season autumn{rgb(110, 130, 160),
                      rgb(215, 205, 185),
                      rgb(105, 112, 130),
                      rgb(140, 110, 60),
                      rgb(150, 120, 70),
                      0.35,
                      true,
                      rgb(222, 140, 40),
                      false,
                      41};
  // The chain stops at the first failure; files written before it stay in the folder.
  bool ok = write(tile(), dir / "ys2_bgtile.png") && write(landscape(winter), dir / "vinter.png") &&
            write(landscape(spring), dir / "vaar.png") && write(landscape(summer), dir / "sommer.png") &&
            write(landscape(autumn), dir / "hoest.png") && write(blackArrow(), dir / "blackArrow.png") &&
            writeInfo(dir / "Info.plist") && writeStrings(dir / "nb.lproj" / "Localizable.strings") &&
            writeModel(dir / "YScoreData.momd");
  if (!ok) {
    std::cerr << "cannot write the bundle into " << dir << "\n";
    return 1;
  }
  // The map engine's pictures, drawn by its own generator.
  fs::copy(map / "Kartmap.bundle", dir / "Kartmap.bundle",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  // Skipped after a failed copy, because a success here would clear the earlier error in `ec`.
  // Overwriting lets a later run replace the files of an earlier one.
  if (!ec) fs::copy_file(map / "error.png", dir / "error.png", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "cannot copy the map engine's resources from " << map << ": " << ec.message() << "\n";
    return 1;
  }
  fs::copy_file(iconFont, dir / "DOvuViviri.ttf", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::cerr << "cannot copy the icon font " << iconFont << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
