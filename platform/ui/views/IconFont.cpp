/*
 * Draws a set of icons as polygon outlines, writes them out as a TrueType font, and hands out that
 * font and its characters to the screens. One sorted table ties each code point to a drawing
 * function; makeFontFile() runs those functions through a Designer, while the lookups search the
 * same table without drawing anything. At run time the font comes from a file that is registered
 * once per process, and both success and failure are remembered. Text that uses a private-use code
 * point outside the table shows a crossed box, and noteMissingGlyphs() logs each such code point
 * once.
 */
#include "platform/ui/views/IconFont.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>

#include "platform/core/Format.h"
#include "platform/core/Log.h"
#include "platform/core/Utf8.h"
#include "platform/system/Bundle.h"
#include "platform/ui/views/internal/TrueTypeWriter.h"

namespace platform {

namespace {

using views_internal::FontDescription;
using views_internal::GlyphContour;
using views_internal::GlyphOutline;

// Glyphs are drawn on a grid of 100 × 100 (x right, y down) that maps onto
// the em square of 1024 units: the grid spans 896 units, centred on the
// line's middle, so an icon at 20 points is 17.5 points tall and sits on the
// text line like a capital letter with a little room above and below.
constexpr int kUnitsPerEm = 1024;
// Any size: the family's font is looked up once at it and resized.
constexpr double kLookupSize = 20;
// Ascender and descender together span 896 + 128 = 1024 units, one em. The grid runs from 832 down
// to 832 - 896 = -64, which leaves 64 units free at both the top and the bottom.
constexpr int kAscender = 896;
constexpr int kDescender = -128;
constexpr double kGridLeft = 64, kGridTop = 832, kGridScale = 8.96;

// A point in grid units, fractional until polygon() rounds it to whole font units.
struct P {
  double x, y;
};

// Collects the contours of one glyph. Fills and holes wind in opposite directions, and TrueType
// fills by nonzero winding: overlapping fills merge into one shape, while a hole takes away just
// one layer. A hole therefore has to lie where exactly one fill covers it; over two fills it would
// not open, and outside them it would itself be painted.
class Designer {
 public:
  std::vector<GlyphContour> contours;

  void polygon(const std::vector<P>& pts, bool hole = false) {
    // Fewer than three points enclose nothing, so no contour is added.
    if (pts.size() < 3) return;
    GlyphContour c;
    for (const P& p : pts)
      c.points.push_back({static_cast<int>(std::lround(kGridLeft + p.x * kGridScale)),
                          static_cast<int>(std::lround(kGridTop - p.y * kGridScale))});
    // Font outlines run clockwise (y up); holes the other way round.
    double area = 0;
    // The shoelace sum gives twice the signed area, positive when the points run anticlockwise
    // with y up. It is taken after rounding and flipping, so it judges the outline that is really
    // stored.
    for (size_t i = 0; i < c.points.size(); ++i) {
      const auto& a = c.points[i];
      const auto& b = c.points[(i + 1) % c.points.size()];
      area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    // Callers may list points in either direction, as the contour is turned round here when
    // needed. For example rect(0, 0, 100, 100) sums to -2 × 896 × 896, which is clockwise: kept as
    // a fill, reversed as a hole.
    if ((area > 0) != hole) std::reverse(c.points.begin(), c.points.end());
    contours.push_back(std::move(c));
  }
  void rect(double x, double y, double w, double h, bool hole = false) {
    polygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, hole);
  }
  void roundRect(double x, double y, double w, double h, double r, bool hole = false) {
    std::vector<P> pts;
    // The order of the centres must match the angles below: top right from -90 to 0 degrees, then
    // bottom right, bottom left and top left. Each corner gives nine points, and the straight
    // sides arise from joining one corner's last point to the next one's first. The radius must
    // not exceed half the width or height, or the corners would cross.
    const P centres[] = {{x + w - r, y + r}, {x + w - r, y + h - r}, {x + r, y + h - r}, {x + r, y + r}};
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i <= 8; ++i) {
        double a = (-90 + 90 * k + 90.0 * i / 8) * std::numbers::pi / 180;
        pts.push_back({centres[k].x + r * std::cos(a), centres[k].y + r * std::sin(a)});
      }
    polygon(pts, hole);
  }
  void ellipse(double cx, double cy, double rx, double ry, double angle = 0, bool hole = false) {
    std::vector<P> pts;
    const double t = angle * std::numbers::pi / 180;
    for (int i = 0; i < 64; ++i) {
      double a = 2 * std::numbers::pi * i / 64;
      double ex = rx * std::cos(a), ey = ry * std::sin(a);
      // The point is turned about the centre after scaling. With y down, a positive angle turns
      // the ellipse clockwise on the screen.
      pts.push_back({cx + ex * std::cos(t) - ey * std::sin(t), cy + ex * std::sin(t) + ey * std::cos(t)});
    }
    polygon(pts, hole);
  }
  void circle(double cx, double cy, double r, bool hole = false) { ellipse(cx, cy, r, r, 0, hole); }
  // The radius is the outer edge and the width is taken inwards: ring(50, 50, 44, 8) leaves a hole
  // of radius 36.
  void ring(double cx, double cy, double r, double width) {
    circle(cx, cy, r);
    circle(cx, cy, r - width, true);
  }
  /// A stroke of the width between two points, with round ends when asked.
  void line(P a, P b, double width, bool roundCaps = false) {
    double dx = b.x - a.x, dy = b.y - a.y, len = std::hypot(dx, dy);
    // Two equal points have no direction to offset from, and the division below would be by zero.
    // Nothing is drawn then, not even round caps.
    if (len <= 0) return;
    // The normal scaled to half the width, so the stroke lies evenly on both sides of the line.
    double nx = -dy / len * width / 2, ny = dx / len * width / 2;
    polygon({{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
    // The caps reach half the width beyond the end points, so a capped stroke is longer than its
    // coordinates say.
    if (roundCaps) {
      circle(a.x, a.y, width / 2);
      circle(b.x, b.y, width / 2);
    }
  }
  /// Strokes joined round at the inner points.
  void polyline(const std::vector<P>& pts, double width, bool roundCaps = false) {
    // The segments are drawn without caps; the circles below fill the wedge left open at each
    // bend, and cover the two ends only when caps are asked for.
    for (size_t i = 0; i + 1 < pts.size(); ++i) line(pts[i], pts[i + 1], width);
    for (size_t i = 0; i < pts.size(); ++i)
      if (roundCaps || (i > 0 && i + 1 < pts.size())) circle(pts[i].x, pts[i].y, width / 2);
  }
  /// A band along a circle from angle a0 to a1 (degrees, clockwise on the
  /// screen from the right).
  void arc(double cx, double cy, double r, double width, double a0, double a1) {
    std::vector<P> pts;
    // Steps of about five degrees, never fewer than four: 180 degrees gives n = 36, hence 37
    // points on each edge.
    const int n = std::max(4, static_cast<int>(std::fabs(a1 - a0) / 5));
    for (int i = 0; i <= n; ++i) {
      double a = (a0 + (a1 - a0) * i / n) * std::numbers::pi / 180;
      pts.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    // The inner edge is walked back from a1 to a0, so the two edges close into one band instead of
    // crossing. As in ring(), r is the outer radius.
    for (int i = n; i >= 0; --i) {
      double a = (a0 + (a1 - a0) * i / n) * std::numbers::pi / 180;
      pts.push_back({cx + (r - width) * std::cos(a), cy + (r - width) * std::sin(a)});
    }
    polygon(pts);
  }
};

// --- Shared pieces

void houseOutline(Designer& d) {
  d.polygon({{50, 8}, {94, 48}, {84, 48}, {84, 92}, {16, 92}, {16, 48}, {6, 48}});
  d.polygon({{50, 22}, {75, 45}, {75, 84}, {25, 84}, {25, 45}}, true);
}

void tray(Designer& d) { d.polygon({{8, 60}, {16, 60}, {16, 84}, {84, 84}, {84, 60}, {92, 60}, {92, 92}, {8, 92}}); }

const std::vector<P> kLocationArrow = {{88, 12}, {54, 88}, {46, 54}, {12, 46}};

void locationArrowOutline(Designer& d) {
  d.polygon(kLocationArrow);
  d.polygon({{75, 25}, {56, 68}, {52, 48}, {32, 44}}, true);
}

// Four corner brackets, pointing out (full screen) or in (leaving it).
void brackets(Designer& d, bool inward) {
  for (int k = 0; k < 4; ++k) {
    // Corners go round from the top left: k = 1 is top right, 2 bottom right, 3 bottom left. One
    // set of coordinates is mirrored into each; mirroring a single axis reverses the point order,
    // which polygon() puts right.
    const bool right = k == 1 || k == 2, bottom = k >= 2;
    auto X = [&](double x) { return right ? 100 - x : x; };
    auto Y = [&](double y) { return bottom ? 100 - y : y; };
    if (inward)
      d.polygon({{X(30), Y(8)}, {X(38), Y(8)}, {X(38), Y(38)}, {X(8), Y(38)}, {X(8), Y(30)}, {X(30), Y(30)}});
    else
      d.polygon({{X(8), Y(8)}, {X(38), Y(8)}, {X(38), Y(16)}, {X(16), Y(16)}, {X(16), Y(38)}, {X(8), Y(38)}});
  }
}

// The glyph table. Code point, picture, where the screens use it, and its drawing.
struct GlyphDef {
  char32_t codePoint;
  const char* name;
  const char* use;
  void (*draw)(Designer&);
};

// Must stay in ascending order of code point without duplicates, because find() searches it by
// halves. The order also sets the glyph order in the font file. The drawing lambdas capture
// nothing, which lets them convert to plain function pointers.
const GlyphDef kGlyphs[] = {
    {0xE600, "staffed cabin", "cabins 1000, 1003, 1004, 1007",
     [](Designer& d) {
       d.polygon({{50, 8}, {94, 48}, {84, 48}, {84, 92}, {16, 92}, {16, 48}, {6, 48}});
       // The door is cut to y = 92, the bottom edge of the house, so it stands open at the foot.
       d.rect(42, 64, 16, 28, true);
     }},
    {0xE601, "self-service cabin", "cabins 1001, 1005",
     [](Designer& d) {
       houseOutline(d);
       // Here the door is a fill inside the hollow house, ending at y = 84 where the hole ends, so
       // it joins the floor.
       d.rect(42, 60, 16, 24);
     }},
    {0xE602, "unstaffed cabin", "cabins 1002, 1006; the cabin filter", [](Designer& d) { houseOutline(d); }},
    {0xE604, "shelter", "cabins 1008, 1010",
     [](Designer& d) {
       d.polygon({{50, 6}, {94, 92}, {6, 92}});
       d.polygon({{50, 26}, {80, 84}, {20, 84}}, true);
       // A fill within the hole within the outer fill: winding goes 1, 0, 1 from the outside in,
       // leaving a solid doorway.
       d.polygon({{50, 50}, {64, 84}, {36, 84}});
     }},
    {0xE605, "hut", "cabins 1009, 1011",
     [](Designer& d) {
       // Angles grow clockwise on the screen, so 180 to 360 runs from the left over the top to the
       // right.
       d.arc(50, 86, 42, 9, 180, 360);
       d.rect(4, 82, 92, 9);
       d.rect(43, 58, 14, 26);
     }},
    {0xE606, "hiking boot", "hiking trips (category 1), their filter",
     [](Designer& d) {
       d.polygon({{30, 8}, {58, 8}, {58, 48}, {84, 58}, {92, 70}, {92, 88}, {22, 88}, {22, 68}, {30, 54}});
       d.rect(25, 74, 64, 4, true);
       d.rect(40, 20, 18, 4, true);
       d.rect(40, 32, 18, 4, true);
     }},
    {0xE607, "skis", "ski trips (category 2), their filter",
     [](Designer& d) {
       d.line({8, 70}, {82, 70}, 7);
       // Starts two units before the flat part ends, so the upturned tip overlaps it and no gap
       // shows at the bend.
       d.line({80, 70}, {92, 60}, 7, true);
       d.line({8, 86}, {82, 86}, 7);
       d.line({80, 86}, {92, 76}, 7, true);
       d.line({30, 8}, {46, 62}, 5, true);
       d.line({54, 8}, {70, 62}, 5, true);
       d.line({36, 52}, {48, 52}, 4);
       d.line({60, 52}, {72, 52}, 4);
     }},
    {0xE608, "bicycle", "cycling trips (category 3), their filter",
     [](Designer& d) {
       d.ring(22, 66, 19, 6);
       d.ring(78, 66, 19, 6);
       d.polyline({{22, 66}, {40, 38}, {68, 38}, {78, 66}}, 5);
       d.polyline({{40, 38}, {50, 66}, {22, 66}}, 5);
       d.polyline({{50, 66}, {68, 38}}, 5);
       d.line({36, 28}, {40, 38}, 5);
       d.line({28, 26}, {46, 26}, 5, true);
       d.polyline({{68, 38}, {64, 24}, {74, 24}}, 5, true);
     }},
    {0xE609, "paddle", "paddling trips (category 4), their filter",
     [](Designer& d) {
       d.line({24, 76}, {76, 24}, 6);
       // Turned by -45 degrees, the blade's long axis follows the shaft, which rises from bottom
       // left to top right.
       d.ellipse(16, 84, 17, 8, -45);
       d.ellipse(84, 16, 17, 8, -45);
     }},
    {0xE60A, "carabiner", "climbing trips (category 6), their filter",
     [](Designer& d) {
       d.roundRect(28, 6, 44, 88, 22);
       d.roundRect(37, 15, 26, 70, 13, true);
       // The gate covers the right side of the frame, x 63 to 72, and reaches five units into the
       // opening. Being a fill, it closes the hole again there.
       d.rect(58, 34, 20, 26);
     }},
    {0xE60B, "flag", "trips of category 5",
     [](Designer& d) {
       d.rect(18, 6, 8, 88);
       d.polygon({{26, 8}, {84, 26}, {26, 46}});
     }},
    {0xE60C, "trail", "the summer and winter trail filters",
     [](Designer& d) {
       d.line({12, 88}, {26, 78}, 8, true);
       d.line({38, 72}, {52, 64}, 8, true);
       d.line({60, 56}, {70, 44}, 8, true);
       d.line({76, 34}, {84, 20}, 8, true);
       d.circle(88, 8, 5);
     }},
    {0xE612, "share", "share buttons",
     [](Designer& d) {
       // The box is open at the top between x = 34 and 66, which leaves room for the arrow's shaft
       // at 46 to 54.
       d.polygon({{14, 40},
                  {34, 40},
                  {34, 48},
                  {22, 48},
                  {22, 84},
                  {78, 84},
                  {78, 48},
                  {66, 48},
                  {66, 40},
                  {86, 40},
                  {86, 92},
                  {14, 92}});
       d.rect(46, 18, 8, 48);
       d.polygon({{50, 4}, {70, 26}, {30, 26}});
     }},
    {0xE613, "full screen", "the map's full-screen button", [](Designer& d) { brackets(d, false); }},
    {0xE614, "comments", "the object page's comments button",
     [](Designer& d) {
       d.roundRect(8, 12, 84, 58, 12);
       d.polygon({{22, 66}, {42, 66}, {18, 92}});
       d.circle(30, 41, 6, true);
       d.circle(50, 41, 6, true);
       d.circle(70, 41, 6, true);
     }},
    {0xE615, "mail", "the about page's feedback button",
     [](Designer& d) {
       d.rect(6, 20, 88, 60);
       d.rect(13, 27, 74, 46, true);
       d.polyline({{14, 28}, {50, 56}, {86, 28}}, 6);
     }},
    {0xE616, "download", "download buttons and icons (not saved); the saved-objects menu entry",
     [](Designer& d) {
       tray(d);
       d.rect(46, 6, 8, 46);
       d.polygon({{28, 44}, {72, 44}, {50, 70}});
     }},
    {0xE617, "refresh", "downloading (spinning); refreshing saved objects",
     [](Designer& d) {
       // The band covers 280 degrees and leaves a gap of 80 from 250 round to 330, into which the
       // arrow head points.
       d.arc(50, 52, 40, 9, -30, 250);
       // The arrow head at the start of the band, pointing on round the circle.
       const double a = -30 * std::numbers::pi / 180;
       // The middle of the band: outer radius 40 less half the width of 9 is 35.5. Changing the
       // band's radius or width means changing this number too.
       const P mid{50 + 35.5 * std::cos(a), 52 + 35.5 * std::sin(a)};
       const P tangent{std::sin(a), -std::cos(a)};  // backwards along the band
       const P normal{std::cos(a), std::sin(a)};
       d.polygon({{mid.x + normal.x * 14, mid.y + normal.y * 14},
                  {mid.x + tangent.x * 18, mid.y + tangent.y * 18},
                  {mid.x - normal.x * 14, mid.y - normal.y * 14}});
     }},
    {0xE618, "search", "the search menu entry and bar item",
     [](Designer& d) {
       d.ring(40, 40, 30, 9);
       d.line({62, 62}, {88, 88}, 12, true);
     }},
    {0xE619, "map", "the map menu entry and bar items",
     [](Designer& d) {
       d.polygon({{6, 18}, {36, 8}, {64, 18}, {94, 8}, {94, 82}, {64, 92}, {36, 82}, {6, 92}});
       // The folds stop short of the sheet's upper and lower edges, so they stay holes inside the
       // fill and the sheet remains one piece.
       d.polygon({{34, 15}, {38, 15}, {38, 80}, {34, 80}}, true);
       d.polygon({{62, 22}, {66, 22}, {66, 87}, {62, 87}}, true);
     }},
    {0xE61B, "about", "the about menu entry",
     [](Designer& d) {
       d.ring(50, 50, 44, 8);
       d.circle(50, 28, 6);
       d.rect(45, 40, 10, 36);
     }},
    {0xE61C, "location", "the nearby menu entry; locate-me at rest", [](Designer& d) { locationArrowOutline(d); }},
    {0xE61F, "close", "the filter dialog's close button",
     [](Designer& d) {
       d.line({16, 16}, {84, 84}, 11, true);
       d.line({84, 16}, {16, 84}, 11, true);
     }},
    {0xE620, "filter", "filter bar items",
     [](Designer& d) {
       d.polygon({{6, 10}, {94, 10}, {59, 50}, {59, 84}, {41, 94}, {41, 50}});
     }},
    {0xE623, "delete", "the action dialog's download button for a saved object",
     [](Designer& d) {
       d.rect(10, 16, 80, 8);
       d.rect(38, 7, 24, 10);
       d.polygon({{18, 28}, {82, 28}, {76, 94}, {24, 94}});
       d.rect(33, 38, 5, 46, true);
       d.rect(47.5, 38, 5, 46, true);
       d.rect(62, 38, 5, 46, true);
     }},
    {0xE626, "open", "disclosure icons, the action dialog's open button, the front page's arrow",
     [](Designer& d) {
       d.polyline({{32, 12}, {70, 50}, {32, 88}}, 13, true);
     }},
    {0xE62B, "place", "places (category 0)",
     [](Designer& d) {
       d.circle(50, 38, 30);
       d.polygon({{24, 53}, {76, 53}, {50, 95}});
       // The hole ends at y = 50, above the triangle's top at 53. Where circle and triangle
       // overlap, two layers of fill would keep it closed.
       d.circle(50, 38, 12, true);
     }},
    {0xE62C, "compass", "the compass filter",
     [](Designer& d) {
       d.ring(50, 50, 44, 7);
       d.polygon({{50, 12}, {61, 50}, {50, 88}, {39, 50}});
       d.circle(50, 50, 4, true);
     }},
    {0xE632, "menu", "the menu button",
     [](Designer& d) {
       d.roundRect(10, 18, 80, 11, 3);
       d.roundRect(10, 45, 80, 11, 3);
       d.roundRect(10, 72, 80, 11, 3);
     }},
    {0xE633, "saved", "saved objects",
     [](Designer& d) {
       tray(d);
       d.polyline({{24, 36}, {44, 56}, {80, 14}}, 10, true);
     }},
    {0xE634, "leave full screen", "the map's button in full screen", [](Designer& d) { brackets(d, true); }},
    {0xE635, "location off", "locate-me when location services were off",
     [](Designer& d) {
       locationArrowOutline(d);
       // The stroke is a fill, so it shows across the arrow's hollow inside and merges with its
       // outline.
       d.line({10, 10}, {90, 90}, 7, true);
     }},
    {0xE636, "location on", "locate-me centred on the user", [](Designer& d) { d.polygon(kLocationArrow); }},
    {0xE637, "heading", "locate-me in heading mode",
     [](Designer& d) {
       d.polygon({{74, 30}, {50, 86}, {44, 60}, {18, 54}});
       d.arc(50, 58, 48, 7, 200, 340);
     }},
    {0xE638, "back", "back buttons",
     [](Designer& d) {
       d.polyline({{68, 12}, {30, 50}, {68, 88}}, 13, true);
     }},
};

// A crossed box: the private-use code points without a glyph of their own.
void placeholder(Designer& d) {
  d.rect(12, 6, 76, 88);
  d.rect(18, 12, 64, 76, true);
  d.line({21, 15}, {79, 85}, 5);
  d.line({79, 15}, {21, 85}, 5);
}

// Null when the table has no such code point. lower_bound gives the first entry not below c, so
// the equality test is still needed: 0xE603 lands on the shelter at 0xE604.
const GlyphDef* find(char32_t c) {
  auto it = std::lower_bound(std::begin(kGlyphs), std::end(kGlyphs), c,
                             [](const GlyphDef& g, char32_t v) { return g.codePoint < v; });
  return it != std::end(kGlyphs) && it->codePoint == c ? &*it : nullptr;
}

// The file to register: the one named by the environment, else the bundle's.
std::string fontFilePath() {
  // An empty variable counts as unset and falls through to the bundle. The result is empty when
  // the bundle has no such file either, which registerFont() checks for.
  if (const char* named = std::getenv(IconFont::kFileVariable); named && *named) return named;
  return Bundle::mainBundle()->pathForResource(IconFont::kFileName, "").value_or("");
}

}  // namespace

bool IconFont::registerFont() {
  // The static's initialiser runs once, even with several threads calling. A failure is kept as
  // well: later calls return false without trying or logging again.
  static const bool registered = [] {
    const std::string path = fontFilePath();
    ErrorPtr error;
    // With an empty path registration is not attempted and error stays null, so the message then
    // says that the file is missing.
    if (path.empty() || Font::registerFontFile(path, &error).empty()) {
      log("*** IconFont: the icon font %@ could not be registered: %@", std::string(kFamilyName),
          error ? error->localizedDescription() : std::string("no ") + std::string(kFileName) + " in the bundle");
      return false;
    }
    return true;
  }();
  return registered;
}

Font IconFont::font(double size) {
  // The family is looked up once: registered, it stays for the process.
  static const std::optional<Font> registered =
      registerFont() ? Font::fontWithName(kFamilyName, kLookupSize) : std::optional<Font>();
  // Without the icon font, callers still get a usable font of the size they asked for, though not
  // one with these icons.
  return registered ? registered->withSize(size) : Font::systemFont(size);
}

std::string IconFont::character(char32_t codePoint) {
  std::string out;
  // Zero, the surrogates D800 to DFFF and values above 10FFFF are not encoded; the caller gets an
  // empty string. A valid code point is encoded whether or not the table has a glyph for it.
  if (codePoint == 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return out;
  appendUTF8(out, codePoint);
  return out;
}

std::vector<char32_t> IconFont::codePoints() {
  std::vector<char32_t> all;
  for (const GlyphDef& g : kGlyphs) all.push_back(g.codePoint);
  return all;
}

// Tells only of glyphs in the table: a private-use code point drawn as the crossed box answers
// false.
bool IconFont::hasGlyph(char32_t codePoint) { return find(codePoint) != nullptr; }

std::string_view IconFont::glyphName(char32_t codePoint) {
  const GlyphDef* g = find(codePoint);
  // The view points at a string literal, so it stays valid for the life of the process.
  return g ? g->name : "";
}

std::vector<uint8_t> IconFont::makeFontFile() {
  FontDescription font;
  font.familyName = std::string(kFamilyName);
  font.unitsPerEm = kUnitsPerEm;
  font.ascender = kAscender;
  font.descender = kDescender;
  // Each glyph gets a fresh Designer, so no contours carry over from one to the next.
  auto glyph = [](char32_t c, void (*draw)(Designer&)) {
    Designer d;
    if (draw) draw(d);
    return GlyphOutline{c, kUnitsPerEm, std::move(d.contours)};
  };
  // The order of these pushes fixes the glyph indices: 0 is .notdef, 1 the crossed box that
  // fallbackGlyph names below, and the table starts at 2 with 0xE600. Anything inserted before the
  // box would shift it away from index 1.
  font.glyphs.push_back(glyph(0, placeholder));  // .notdef
  font.glyphs.push_back(glyph(0, placeholder));  // private-use code points without a glyph
  for (const GlyphDef& g : kGlyphs) font.glyphs.push_back(glyph(g.codePoint, g.draw));
  // The range is the Basic Multilingual Plane's private-use area, the same one noteMissingGlyphs()
  // tests; the two must agree for its message to hold.
  font.fallbackFirst = 0xE000;
  font.fallbackLast = 0xF8FF;
  font.fallbackGlyph = 1;
  return views_internal::writeTrueTypeFont(font);
}

void IconFont::noteMissingGlyphs(const AttributedString& text) {
  // Shared by all calls, so a code point is logged once per process however many texts contain it.
  // The mutex guards the set.
  static std::mutex mutex;
  static std::set<char32_t> logged;
  const std::string& s = text.string();
  for (const auto& run : text.runs()) {
    if (run.attributes.font.familyName() != kFamilyName) continue;
    size_t i = run.start;
    // Run positions are byte offsets into the UTF-8 string. The second test stops a run that
    // reaches past the end of the text.
    while (i < run.start + run.length && i < s.size()) {
      // decodeUTF8() moves i on past the character, so the continue below cannot loop on the same
      // one.
      char32_t c = decodeUTF8(s, i);
      if (c < 0xE000 || c > 0xF8FF || hasGlyph(c)) continue;
      // Taken only once a character is known to be missing; ordinary text never waits here, as the
      // glyph table is constant and needs no lock.
      std::lock_guard lock(mutex);
      if (logged.insert(c).second)
        log("*** IconFont: %@ has no glyph for U+%04X; a crossed box stands in for it", std::string(kFamilyName),
            static_cast<unsigned>(c));
    }
  }
}

}  // namespace platform
