#include "platform/graphics/GraphicsContext.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/graphics/PixelStore.h"
#include "platform/graphics/internal/Cairo.h"
#include "platform/graphics/internal/FastPaths.h"
#include "platform/graphics/internal/TextDrawing.h"

namespace platform {

using namespace graphics_internal;

namespace {

struct MaskEntry {
  ImagePtr image;         // keeps the pixels alive
  SurfacePtr surface;     // over the image's pixels
  cairo_matrix_t matrix;  // device pixels to mask pixels
};

struct Shadow {
  bool on = false;
  Size offset;
  double blur = 0;
  Color color;
};

struct GState {
  AffineTransform ctm;
  Color fill = Color::black();
  Color stroke = Color::black();
  StrokeStyle strokeStyle;
  double alpha = 1;
  BlendMode blend = BlendMode::Normal;
  bool antialias = true;
  Shadow shadow;
  std::vector<std::shared_ptr<const MaskEntry>> masks;
  // What cairo's state holds at this level. Only the clip lives on in
  // cairo from one call to the next (every drawing sets the rest itself),
  // so cairo's state is saved for a level only when its clip is about to
  // change (cairoSaved), and the antialiasing last set at this level is
  // remembered for the clips, which rasterise with it.
  bool cairoSaved = false;
  cairo_antialias_t cairoAntialias = CAIRO_ANTIALIAS_DEFAULT;
  // What is known of the clip without asking cairo.
  KnownClip clip;
};

cairo_antialias_t cairoAntialias(bool antialias) { return antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE; }

cairo_operator_t cairoOperator(BlendMode m) {
  switch (m) {
    case BlendMode::Normal: return CAIRO_OPERATOR_OVER;
    case BlendMode::Multiply: return CAIRO_OPERATOR_MULTIPLY;
    case BlendMode::Screen: return CAIRO_OPERATOR_SCREEN;
    case BlendMode::Overlay: return CAIRO_OPERATOR_OVERLAY;
    case BlendMode::Darken: return CAIRO_OPERATOR_DARKEN;
    case BlendMode::Lighten: return CAIRO_OPERATOR_LIGHTEN;
    case BlendMode::ColorDodge: return CAIRO_OPERATOR_COLOR_DODGE;
    case BlendMode::ColorBurn: return CAIRO_OPERATOR_COLOR_BURN;
    case BlendMode::SoftLight: return CAIRO_OPERATOR_SOFT_LIGHT;
    case BlendMode::HardLight: return CAIRO_OPERATOR_HARD_LIGHT;
    case BlendMode::Difference: return CAIRO_OPERATOR_DIFFERENCE;
    case BlendMode::Exclusion: return CAIRO_OPERATOR_EXCLUSION;
    case BlendMode::Hue: return CAIRO_OPERATOR_HSL_HUE;
    case BlendMode::Saturation: return CAIRO_OPERATOR_HSL_SATURATION;
    case BlendMode::Color: return CAIRO_OPERATOR_HSL_COLOR;
    case BlendMode::Luminosity: return CAIRO_OPERATOR_HSL_LUMINOSITY;
    case BlendMode::Clear: return CAIRO_OPERATOR_CLEAR;
    case BlendMode::Copy: return CAIRO_OPERATOR_SOURCE;
    case BlendMode::SourceIn: return CAIRO_OPERATOR_IN;
    case BlendMode::SourceOut: return CAIRO_OPERATOR_OUT;
    case BlendMode::SourceAtop: return CAIRO_OPERATOR_ATOP;
    case BlendMode::DestinationOver: return CAIRO_OPERATOR_DEST_OVER;
    case BlendMode::DestinationIn: return CAIRO_OPERATOR_DEST_IN;
    case BlendMode::DestinationOut: return CAIRO_OPERATOR_DEST_OUT;
    case BlendMode::DestinationAtop: return CAIRO_OPERATOR_DEST_ATOP;
    case BlendMode::XOR: return CAIRO_OPERATOR_XOR;
    case BlendMode::PlusLighter: return CAIRO_OPERATOR_ADD;
  }
  return CAIRO_OPERATOR_OVER;
}

// cairo lets these change pixels outside the shape drawn (within the clip);
// drawing here changes only the shape's pixels, so they take a longer way.
bool isUnbounded(cairo_operator_t op) {
  return op == CAIRO_OPERATOR_IN || op == CAIRO_OPERATOR_OUT || op == CAIRO_OPERATOR_DEST_IN ||
         op == CAIRO_OPERATOR_DEST_ATOP;
}

// How far beyond the clip a filled or clipping path that reaches beyond the
// range of cairo's coordinates is cut (appendDevicePath), in device pixels:
// far enough that no pixel within the clip is touched by the cut.
constexpr double kFillMargin = 2;

// What a drawing operation paints: it draws with cr's operator and clip,
// multiplying its colours by alpha, and sets its own matrix (cr's matrix is
// the identity when it is called, and restored afterwards by the caller).
using PaintFn = std::function<void(cairo_t* cr, double alpha)>;

// Integer device rectangle.
struct IRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
};

// Within the range of cairo's coordinates: a rectangle reaching beyond it
// (which no surface does) is cut there.
IRect toIRect(const Rect& r) {
  if (r.isNull() || !r.isFinite()) return {};
  double x0 = std::floor(std::max(r.minX(), -kDeviceRange)), y0 = std::floor(std::max(r.minY(), -kDeviceRange));
  double x1 = std::ceil(std::min(r.maxX(), kDeviceRange)), y1 = std::ceil(std::min(r.maxY(), kDeviceRange));
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

// Three box blurs approximate a Gaussian of the deviation: their widths.
void blurBoxes(double sigma, int (&boxes)[3]) {
  double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int wl = static_cast<int>(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  int wu = wl + 2;
  double mIdeal = (12 * sigma * sigma - 3.0 * wl * wl - 12.0 * wl - 9) / (-4.0 * wl - 4);
  int m = static_cast<int>(std::lround(mIdeal));
  for (int i = 0; i < 3; ++i) boxes[i] = i < m ? wl : wu;
}

// How far the blur spreads a pixel (0 when it does not blur).
int blurReach(double sigma) {
  if (sigma < 0.2) return 0;
  int boxes[3];
  blurBoxes(sigma, boxes);
  int reach = 0;
  for (int b : boxes) reach += std::max(0, (b - 1) / 2);
  return reach;
}

// The three box blurs of the A8 buffer (outside it counts as clear).
void blurAlpha(uint8_t* data, int w, int h, int stride, double sigma) {
  if (sigma < 0.2 || w <= 0 || h <= 0) return;
  int boxes[3];
  blurBoxes(sigma, boxes);
  std::vector<uint8_t> line(std::max(w, h));
  for (int pass = 0; pass < 3; ++pass) {
    int r = (boxes[pass] - 1) / 2;
    if (r <= 0) continue;
    int size = 2 * r + 1;
    auto blurLine = [&](uint8_t* base, int count, int step) {
      for (int i = 0; i < count; ++i) line[i] = base[static_cast<ptrdiff_t>(i) * step];
      int sum = 0;
      for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < count) ? line[i] : 0;
      for (int i = 0; i < count; ++i) {
        base[static_cast<ptrdiff_t>(i) * step] = static_cast<uint8_t>((sum + size / 2) / size);
        int out = i - r, in = i + r + 1;
        if (out >= 0) sum -= line[out];
        if (in < count) sum += line[in];
      }
    };
    for (int y = 0; y < h; ++y) blurLine(data + static_cast<ptrdiff_t>(y) * stride, w, 1);
    for (int x = 0; x < w; ++x) blurLine(data + x, h, stride);
  }
}

// The blurred A8 surface of the w × h alpha (rows w bytes apart); null when
// cairo cannot make one.
SurfacePtr blurredAlpha(const std::vector<uint8_t>& input, int w, int h, double sigma) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_A8, w, h));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  uint8_t* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < h; ++y)
    std::memcpy(data + static_cast<ptrdiff_t>(y) * stride, input.data() + static_cast<size_t>(y) * w,
                static_cast<size_t>(w));
  blurAlpha(data, w, h, stride, sigma);
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

// Whether the surface pattern's pixels fall on the device pixels one for one
// (with its surface's device offset) when it is the source at this moment.
bool isOnDevicePixels(cairo_t* cr, cairo_pattern_t* pattern) {
  if (!pattern || cairo_pattern_get_type(pattern) != CAIRO_PATTERN_TYPE_SURFACE) return false;
  cairo_matrix_t toPattern, ctm;
  cairo_pattern_get_matrix(pattern, &toPattern);
  cairo_get_matrix(cr, &ctm);
  if (cairo_matrix_invert(&ctm) != CAIRO_STATUS_SUCCESS) return false;
  cairo_matrix_t deviceToPattern;
  cairo_matrix_multiply(&deviceToPattern, &ctm, &toPattern);
  return deviceToPattern.xx == 1 && deviceToPattern.yx == 0 && deviceToPattern.xy == 0 && deviceToPattern.yy == 1 &&
         deviceToPattern.x0 == 0 && deviceToPattern.y0 == 0;
}

PatternPtr group(cairo_t* cr, const std::function<void()>& draw) {
  cairo_push_group(cr);
  draw();
  return PatternPtr(cairo_pop_group(cr));
}

// What paint draws at alpha 1, as a group inside the rectangle and within
// the clip.
PatternPtr drawnAlone(cairo_t* c, const IRect& a, const PaintFn& paint) {
  cairo_save(c);
  cairo_rectangle(c, a.x, a.y, a.w, a.h);
  cairo_clip(c);
  PatternPtr picture = group(c, [&] {
    cairo_set_operator(c, CAIRO_OPERATOR_OVER);
    paint(c, 1);
  });
  cairo_restore(c);
  return picture;
}

// A transparent surface of its own over the device rectangle (placed by its
// device offset), which may reach beyond the target's pixels and clip; null
// when cairo cannot make one.
SurfacePtr surfaceOver(const IRect& a) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, a.w, a.h));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_set_device_offset(surface.get(), -a.x, -a.y);
  return surface;
}

// What paint draws at alpha 1 inside the rectangle, whatever the clip and
// even beyond the target's pixels (a shadow's shape lying out of sight).
PatternPtr drawnApart(cairo_t* c, const IRect& a, const PaintFn& paint) {
  SurfacePtr surface = surfaceOver(a);
  if (!surface) return nullptr;
  {
    CairoPtr apart(cairo_create(surface.get()));
    cairo_set_antialias(apart.get(), cairo_get_antialias(c));
    paint(apart.get(), 1);
  }
  cairo_surface_flush(surface.get());
  return PatternPtr(cairo_pattern_create_for_surface(surface.get()));
}

bool colorIsFinite(const Color& c) {
  return std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue) && std::isfinite(c.alpha);
}

double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// Sets a plain colour as cr's source; a pattern colour's image tiled from the
// origin of the user space of ctm. Returns false for a pattern (whose alpha
// the caller applies) so that the caller can tell.
bool setSource(cairo_t* cr, const Color& color, double alpha, const AffineTransform& ctm) {
  if (color.space == Color::Space::Pattern && color.patternImage) {
    SurfacePtr surface = surfaceForImage(*color.patternImage);
    PatternPtr pattern(cairo_pattern_create_for_surface(surface.get()));
    cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_REPEAT);
    // Pattern space is the image's pixels; user space maps to it by the scale,
    // then device space by the transform.
    // cr's matrix is the identity here, so the pattern's matrix maps device
    // pixels to the image's pixels.
    double s = color.patternImage->scale();
    cairo_matrix_t m = toCairo(ctm.inverted().concat(AffineTransform::scale(s, s)));
    cairo_pattern_set_matrix(pattern.get(), &m);
    cairo_set_source(cr, pattern.get());
    return false;
  }
  if (!colorIsFinite(color)) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    return true;
  }
  cairo_set_source_rgba(cr, clamp01(color.red), clamp01(color.green), clamp01(color.blue),
                        clamp01(color.alpha) * alpha);
  return true;
}

// Paints cr's source over its current path's area with an alpha (the path is
// consumed).
void fillWithAlpha(cairo_t* cr, bool alphaInSource, double alpha) {
  if (alphaInSource || alpha >= 1) {
    cairo_fill(cr);
  } else {
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
}

// A rectangle's corners in device space, in the order a path of the
// rectangle takes them; false when the rectangle adds nothing to a path or a
// corner is not finite or lies beyond the range of cairo's coordinates (the
// general path cuts such a rectangle to what can show).
bool deviceCorners(const Rect& rect, const AffineTransform& ctm, Point (&corners)[4]) {
  if (rect.isNull() || !rect.isFinite()) return false;
  const Rect s = rect.standardized();
  corners[0] = ctm.apply(Point{s.minX(), s.minY()});
  corners[1] = ctm.apply(Point{s.maxX(), s.minY()});
  corners[2] = ctm.apply(Point{s.maxX(), s.maxY()});
  corners[3] = ctm.apply(Point{s.minX(), s.maxY()});
  return std::all_of(std::begin(corners), std::end(corners), inDeviceRange);
}

// cr's path made the closed subpath through the corners: the path a
// rectangle's path gives in cairo.
void appendCorners(cairo_t* cr, const Point (&corners)[4]) {
  cairo_new_path(cr);
  cairo_move_to(cr, corners[0].x, corners[0].y);
  for (int i = 1; i < 4; ++i) cairo_line_to(cr, corners[i].x, corners[i].y);
  cairo_close_path(cr);
}

}  // namespace

struct GraphicsContext::Impl {
  SurfacePtr surface;
  CairoPtr cr;
  Size size;
  double scale = 1;
  bool opaque = false;
  int width = 0, height = 0;
  // Whether this context takes the fast paths (graphics/internal/FastPaths.h).
  bool fast = fastPaths();
  std::vector<GState> states{GState{}};
  // Each open transparency layer: the save depth at its begin, and the
  // context it is drawn over when it has a surface of its own (else null: a
  // cairo group of the same context).
  struct OpenLayer {
    size_t depth;
    CairoPtr outer;
  };
  std::vector<OpenLayer> layers;
  Path path;  // current path in device space
  // The last clip stamp handed out, and the clip's rectangles as cairo last
  // gave them (for copies onto whole pixels); the surface's pixels for those
  // copies, released before the surface.
  uint64_t clipStamps = 0;
  ClipRectangles clipRectangles;
  PixelTarget pixelTarget;

  GState& gs() { return states.back(); }
  const GState& gs() const { return states.back(); }

  bool canDraw() const { return gs().ctm.isInvertible(); }

  // cr's matrix is the identity between calls: its clip extents are in
  // device space.
  Rect deviceClipExtents() const {
    double x0, y0, x1, y1;
    cairo_clip_extents(cr.get(), &x0, &y0, &x1, &y1);
    return {x0, y0, x1 - x0, y1 - y0};
  }
  // A new stamp for the top level's clip, of which nothing is known yet.
  void renewClip() { gs().clip = KnownClip{++clipStamps, std::nullopt}; }
  // The whole bitmap as the clip, known as such where the fast paths are taken.
  void clipToBitmap() {
    renewClip();
    if (fast) gs().clip.setBox(cairo_rectangle_int_t{0, 0, width, height});
  }
  // Before cr's clip changes: cairo's state saved for the top level (when
  // it is not the bottom one), the level's antialiasing set, a new stamp.
  void willClip() {
    GState& st = gs();
    if (!st.cairoSaved && states.size() > 1) {
      cairo_save(cr.get());
      st.cairoSaved = true;
    }
    useLevelAntialias();
    renewClip();
  }
  // cr rasterises with the antialiasing last set at the top level.
  void useLevelAntialias() {
    const cairo_antialias_t mode = gs().cairoAntialias;
    if (cairo_get_antialias(cr.get()) != mode) cairo_set_antialias(cr.get(), mode);
  }
  void setAntialias(cairo_t* c, bool antialias) {
    const cairo_antialias_t mode = cairoAntialias(antialias);
    cairo_set_antialias(c, mode);
    gs().cairoAntialias = mode;
  }
  // Back to the level below the top one.
  void popState() {
    const bool saved = gs().cairoSaved;
    states.pop_back();
    if (saved) cairo_restore(cr.get());
  }

  // Drawing on cr's current target, whatever layer is open.
  // `picture`, when given, is what paint draws at alpha 1 (a group's pattern).
  void perform(const Rect& deviceBounds, const PaintFn& paint, cairo_pattern_t* picture = nullptr);
  // Draws straight onto cr's target when the state asks for nothing more
  // (no shadow, no mask, an operator bounded by the shape): true then, with
  // the drawing done (or nothing to draw); false otherwise, with nothing done.
  template <class Paint>
  bool performPlain(Paint&& paint) {
    const GState& st = gs();
    const cairo_operator_t op = cairoOperator(st.blend);
    if (st.shadow.on || !st.masks.empty() || isUnbounded(op)) return false;
    cairo_t* c = cr.get();
    const double alpha = clamp01(st.alpha);
    setAntialias(c, st.antialias);
    if (alpha <= 0 && op != CAIRO_OPERATOR_SOURCE && op != CAIRO_OPERATOR_CLEAR) return true;
    cairo_save(c);
    cairo_set_operator(c, op);
    paint(c, alpha);
    cairo_restore(c);
    checkStatus();
    return true;
  }
  // Fills cr's current path (consumed) with the fill colour by the rule, at
  // alpha; cr's matrix is the identity.
  void fillCurrentPath(cairo_t* c, FillRule rule, double alpha) const;
  void compositeGroup(cairo_pattern_t* source, const IRect& area, cairo_operator_t op);
  PatternPtr castShadow(const Rect& deviceBounds, const PaintFn& paint, cairo_pattern_t* picture);
  // How far the current shadow's blur spreads, in device pixels.
  double shadowMargin() const { return std::ceil(3 * gs().shadow.blur * scale / 2) + 1; }
  // Where a shape counts for the current shadow (device space): where it is
  // visible, and where its shadow falls into view.
  Rect shadowSourceReach() const {
    const Shadow& sh = gs().shadow;
    const double margin = shadowMargin();
    const Rect clip = deviceClipExtents();
    return clip.unionWith(clip.offsetBy(-sh.offset.width * scale, -sh.offset.height * scale)).insetBy(-margin, -margin);
  }
  void checkStatus();
  // Whether a picture may be composited straight now: the fast paths taken,
  // normal blending at alpha 1, no shadow or mask, on the context's own
  // pixels.
  bool copiesPlainly() const;
  // Composites the image's pixels one for one with their top left corner at
  // device pixel (x, y), as cairo does for such a picture, without cairo's
  // path, pattern and clip work; only where copiesPlainly and the clip is
  // made of whole pixels. False, with nothing drawn, otherwise.
  bool copyOnto(const Image& image, int x, int y);
  // drawImage of an image placed one for one between device pixels, whose
  // device corners are `from` and `to`: false to draw it as usual.
  bool drawPlaced(const Image& image, const Rect& dst, const AffineTransform& ctm, Point from, Point to);
};

void GraphicsContext::Impl::checkStatus() {
  // Every input is checked before it reaches cairo; should cairo still stop
  // (out of memory), start over on the same pixels rather than draw nothing
  // ever after.
  if (cairo_status(cr.get()) == CAIRO_STATUS_SUCCESS) return;
  while (!layers.empty()) layers.pop_back();
  cr.reset(cairo_create(surface.get()));
  GState keep = gs();
  keep.masks.clear();
  keep.cairoSaved = false;
  keep.cairoAntialias = cairo_get_antialias(cr.get());
  states.assign(1, keep);
  clipToBitmap();
}

bool GraphicsContext::Impl::copiesPlainly() const {
  const GState& st = gs();
  return fast && !st.shadow.on && st.masks.empty() && st.blend == BlendMode::Normal && clamp01(st.alpha) >= 1 &&
         cairo_get_group_target(cr.get()) == surface.get();
}

bool GraphicsContext::Impl::copyOnto(const Image& image, int x, int y) {
  if (!copiesPlainly() || cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return false;
  // The clip's rectangles: the one known, or as cairo gives them.
  std::span<const cairo_rectangle_t> rects;
  cairo_rectangle_t known{};
  if (const std::optional<cairo_rectangle_int_t>& box = gs().clip.box) {
    known = {static_cast<double>(box->x), static_cast<double>(box->y), static_cast<double>(box->width),
             static_cast<double>(box->height)};
    if (box->width > 0 && box->height > 0) rects = std::span<const cairo_rectangle_t>(&known, 1);
  } else {
    const cairo_rectangle_list_t* clip = clipRectangles.of(cr.get(), gs().clip.stamp);
    if (!clip || clip->status != CAIRO_STATUS_SUCCESS) return false;
    rects =
        std::span<const cairo_rectangle_t>(clip->rectangles, static_cast<size_t>(std::max(0, clip->num_rectangles)));
  }
  return pixelTarget.copy(surface.get(), rects, image, x, y);
}

void GraphicsContext::Impl::perform(const Rect& bounds, const PaintFn& paint, cairo_pattern_t* known) {
  if (!canDraw()) return;
  if (performPlain(paint)) return;
  cairo_t* c = cr.get();
  const GState& st = gs();
  cairo_operator_t op = cairoOperator(st.blend);
  double alpha = clamp01(st.alpha);
  setAntialias(c, st.antialias);

  Rect clip = deviceClipExtents();
  Rect area = bounds.isNull() ? clip : bounds.intersection(clip);
  PatternPtr picture;
  if (st.shadow.on) {
    picture = castShadow(bounds, paint, known);
  } else {
    if (area.isEmpty()) return;
    picture = drawnAlone(c, toIRect(area), paint);
  }
  if (!picture) return;
  if (alpha < 1) {
    PatternPtr faded = group(c, [&] {
      cairo_set_source(c, picture.get());
      cairo_paint_with_alpha(c, alpha);
    });
    picture = std::move(faded);
  }
  for (const auto& mask : st.masks) {
    PatternPtr masked = group(c, [&] {
      cairo_set_source(c, picture.get());
      PatternPtr m(cairo_pattern_create_for_surface(mask->surface.get()));
      cairo_pattern_set_matrix(m.get(), &mask->matrix);
      cairo_pattern_set_filter(m.get(), CAIRO_FILTER_BILINEAR);
      cairo_mask(c, m.get());
    });
    picture = std::move(masked);
  }
  compositeGroup(picture.get(), toIRect(clip), op);
  checkStatus();
}

PatternPtr GraphicsContext::Impl::castShadow(const Rect& bounds, const PaintFn& paint, cairo_pattern_t* known) {
  cairo_t* c = cr.get();
  const Shadow& sh = gs().shadow;
  double sigma = sh.blur * scale / 2;
  double margin = shadowMargin();
  double dx = sh.offset.width * scale, dy = sh.offset.height * scale;
  Rect reach = shadowSourceReach();
  Rect area = bounds.isNull() ? reach : bounds.insetBy(-1, -1).intersection(reach);
  IRect a = toIRect(area);
  if (a.empty()) return nullptr;
  // The shape alone, outside the clip too: a group's own picture when it
  // lies on the device pixels as it is, else drawn apart.
  PatternPtr drawn;
  cairo_pattern_t* shape = isOnDevicePixels(c, known) ? known : nullptr;
  if (!shape) {
    drawn = drawnApart(c, a, paint);
    if (!drawn) return nullptr;
    shape = drawn.get();
  }
  cairo_surface_t* shapeSurface = nullptr;
  if (cairo_pattern_get_surface(shape, &shapeSurface) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(shapeSurface);
  double ox, oy;
  cairo_surface_get_device_offset(shapeSurface, &ox, &oy);
  int pad = static_cast<int>(margin);
  // The shape's alpha, with the box of its pixels that are not clear.
  thread_local std::vector<uint8_t> alpha;
  alpha.assign(static_cast<size_t>(a.w) * static_cast<size_t>(a.h), 0);
  int minX = a.w, minY = a.h, maxX = -1, maxY = -1;
  {
    cairo_surface_t* image = cairo_surface_map_to_image(shapeSurface, nullptr);
    int sw = cairo_image_surface_get_width(image), shh = cairo_image_surface_get_height(image);
    int sstride = cairo_image_surface_get_stride(image);
    const uint8_t* src = cairo_image_surface_get_data(image);
    cairo_format_t format = cairo_image_surface_get_format(image);
    // Device point (a.x, a.y) is pixel (a.x + ox, a.y + oy) of the shape surface.
    int sx0 = a.x + static_cast<int>(std::lround(ox)), sy0 = a.y + static_cast<int>(std::lround(oy));
    if (src && format == CAIRO_FORMAT_ARGB32) {
      const int xFrom = std::max(0, -sx0), xTo = std::min(a.w, sw - sx0);
      for (int y = std::max(0, -sy0); y < std::min(a.h, shh - sy0); ++y) {
        const uint8_t* row = src + static_cast<ptrdiff_t>(sy0 + y) * sstride;
        uint8_t* out = alpha.data() + static_cast<size_t>(y) * static_cast<size_t>(a.w);
        for (int x = xFrom; x < xTo; ++x) {
          const uint8_t v = row[4 * (sx0 + x) + 3];
          if (v == 0) continue;
          out[x] = v;
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        }
      }
    }
    cairo_surface_unmap_image(shapeSurface, image);
  }
  // Blurred in a buffer reaching `pad` beyond the area (beyond it counts as
  // clear); only the part the blur can reach from the shape is worked on.
  const int bw = a.w + 2 * pad, bh = a.h + 2 * pad;
  SurfacePtr owned;
  cairo_surface_t* blurred = nullptr;
  int cx0 = 0, cy0 = 0;
  if (maxX >= 0) {
    const int reach = blurReach(sigma);
    cx0 = std::max(0, minX + pad - reach);
    cy0 = std::max(0, minY + pad - reach);
    const int cx1 = std::min(bw, maxX + pad + 1 + reach), cy1 = std::min(bh, maxY + pad + 1 + reach);
    const int cw = cx1 - cx0, ch = cy1 - cy0;
    thread_local std::vector<uint8_t> input;
    input.assign(static_cast<size_t>(cw) * static_cast<size_t>(ch), 0);
    for (int y = std::max(cy0, pad); y < std::min(cy1, pad + a.h); ++y) {
      const int x0 = std::max(cx0, pad), x1 = std::min(cx1, pad + a.w);
      std::memcpy(input.data() + static_cast<size_t>(y - cy0) * static_cast<size_t>(cw) + (x0 - cx0),
                  alpha.data() + static_cast<size_t>(y - pad) * static_cast<size_t>(a.w) + (x0 - pad),
                  static_cast<size_t>(x1 - x0));
    }
    if (fast) blurred = KeptBlurs::find(input, cw, ch, sigma);
    if (!blurred) {
      owned = blurredAlpha(input, cw, ch, sigma);
      if (!owned) return nullptr;
      blurred = fast ? KeptBlurs::keep(input, cw, ch, sigma, owned) : owned.get();
    }
  }
  return group(c, [&] {
    if (blurred) {
      setSource(c, sh.color, 1, AffineTransform::identity());
      cairo_mask_surface(c, blurred, a.x - pad + cx0 + dx, a.y - pad + cy0 + dy);
    }
    cairo_set_source(c, shape);
    cairo_paint(c);
  });
}

void GraphicsContext::Impl::compositeGroup(cairo_pattern_t* picture, const IRect& clip, cairo_operator_t op) {
  cairo_t* c = cr.get();
  if (!isUnbounded(op)) {
    cairo_save(c);
    cairo_set_operator(c, op);
    cairo_set_source(c, picture);
    if (op == CAIRO_OPERATOR_SOURCE || op == CAIRO_OPERATOR_CLEAR)
      cairo_mask(c, picture);  // only where the picture has coverage
    else
      cairo_paint(c);
    cairo_restore(c);
    return;
  }
  // R = op(picture, destination) worked out on a copy of the destination,
  // then put back where the picture has coverage.
  if (clip.empty()) return;
  SurfacePtr copy(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, clip.w, clip.h));
  if (cairo_surface_status(copy.get()) != CAIRO_STATUS_SUCCESS) return;
  cairo_surface_set_device_offset(copy.get(), -clip.x, -clip.y);
  {
    CairoPtr cc(cairo_create(copy.get()));
    cairo_surface_t* target = cairo_get_group_target(c);
    cairo_set_operator(cc.get(), CAIRO_OPERATOR_SOURCE);
    // The target's own device offset places it in device space.
    cairo_set_source_surface(cc.get(), target, 0, 0);
    cairo_paint(cc.get());
    cairo_set_operator(cc.get(), op);
    cairo_set_source(cc.get(), picture);
    cairo_paint(cc.get());
  }
  cairo_save(c);
  cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(c, copy.get(), 0, 0);
  cairo_mask(c, picture);
  cairo_restore(c);
}

// ---------------------------------------------------------------------------

namespace {

const cairo_user_data_key_t kPixelsKey{};

// A cleared bitmap whose pixels are the pixel store's, given back with the
// surface (or with the image that takes the surface over); null when it
// cannot be made.
SurfacePtr bitmapSurface(cairo_format_t format, int width, int height) {
  const int stride = cairo_format_stride_for_width(format, width);
  if (stride <= 0) return nullptr;
  auto pixels = std::make_unique<PixelBuffer>(PixelBuffer::make(static_cast<size_t>(stride) * height, true));
  if (!*pixels) return nullptr;
  SurfacePtr surface(cairo_image_surface_create_for_data(pixels->data(), format, width, height, stride));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  if (cairo_surface_set_user_data(surface.get(), &kPixelsKey, pixels.get(),
                                  [](void* p) { delete static_cast<PixelBuffer*>(p); }) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  (void)pixels.release();  // the surface's now
  return surface;
}

}  // namespace

GraphicsContext::GraphicsContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GraphicsContext::~GraphicsContext() = default;

std::shared_ptr<GraphicsContext> GraphicsContext::createBitmap(Size size, double scale, bool opaque) {
  if (!size.isFinite() || !(size.width > 0) || !(size.height > 0) || !std::isfinite(scale) || !(scale > 0))
    return nullptr;
  double pw = std::ceil(size.width * scale - 1e-9), ph = std::ceil(size.height * scale - 1e-9);
  if (!(pw <= kMaxSide && ph <= kMaxSide) ||
      !acceptablePixelSize(static_cast<long long>(pw), static_cast<long long>(ph)))
    return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->width = static_cast<int>(pw);
  impl->height = static_cast<int>(ph);
  impl->surface = bitmapSurface(opaque ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, impl->width, impl->height);
  if (!impl->surface) return nullptr;
  impl->cr.reset(cairo_create(impl->surface.get()));
  if (cairo_status(impl->cr.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  impl->size = size;
  impl->scale = scale;
  impl->opaque = opaque;
  impl->gs().ctm = AffineTransform::scale(scale, scale);
  impl->clipToBitmap();
  return std::shared_ptr<GraphicsContext>(new GraphicsContext(std::move(impl)));
}

Size GraphicsContext::size() const { return impl_->size; }
double GraphicsContext::scale() const { return impl_->scale; }
bool GraphicsContext::isOpaque() const { return impl_->opaque; }
int GraphicsContext::pixelWidth() const { return impl_->width; }
int GraphicsContext::pixelHeight() const { return impl_->height; }
size_t GraphicsContext::bytesPerRow() const { return cairo_image_surface_get_stride(impl_->surface.get()); }

const uint8_t* GraphicsContext::pixels() {
  cairo_surface_flush(impl_->surface.get());
  return cairo_image_surface_get_data(impl_->surface.get());
}

ImagePtr GraphicsContext::makeImage() {
  const uint8_t* data = pixels();
  return Image::imageWithPixels(data, impl_->width, impl_->height, bytesPerRow(), impl_->scale, impl_->opaque);
}

ImagePtr GraphicsContext::takeImage(std::shared_ptr<GraphicsContext> context) {
  if (!context) return nullptr;
  if (context.use_count() > 1) return context->makeImage();
  Impl& impl = *context->impl_;
  impl.cr.reset();
  SurfacePtr surface = std::move(impl.surface);
  const double scale = impl.scale;
  const bool opaque = impl.opaque;
  context.reset();
  return imageOverSurface(std::move(surface), scale, opaque);
}

bool GraphicsContext::usesFastPaths() { return fastPaths(); }
void GraphicsContext::setUsesFastPaths(bool on) { setFastPaths(on); }

// --- State

void GraphicsContext::saveGState() {
  // cairo's own state is saved only when the clip changes (willClip).
  impl_->states.push_back(impl_->gs());
  impl_->gs().cairoSaved = false;
}

void GraphicsContext::restoreGState() {
  size_t floor = impl_->layers.empty() ? 1 : impl_->layers.back().depth + 1;
  if (impl_->states.size() <= floor) return;
  impl_->popState();
}

void GraphicsContext::translateCTM(double tx, double ty) { concatCTM(AffineTransform::translation(tx, ty)); }
void GraphicsContext::scaleCTM(double sx, double sy) { concatCTM(AffineTransform::scale(sx, sy)); }
void GraphicsContext::rotateCTM(double angle) {
  if (std::isfinite(angle)) concatCTM(AffineTransform::rotation(angle));
}
void GraphicsContext::concatCTM(const AffineTransform& t) {
  // A transform that is not finite would make every later coordinate
  // meaningless; it is ignored. A singular one is kept (nothing draws).
  if (!t.isFinite()) return;
  AffineTransform next = t.concat(impl_->gs().ctm);
  if (next.isFinite()) impl_->gs().ctm = next;
}
AffineTransform GraphicsContext::ctm() const { return impl_->gs().ctm; }

void GraphicsContext::setFillColor(const Color& color) { impl_->gs().fill = color; }
void GraphicsContext::setStrokeColor(const Color& color) { impl_->gs().stroke = color; }
Color GraphicsContext::fillColor() const { return impl_->gs().fill; }
Color GraphicsContext::strokeColor() const { return impl_->gs().stroke; }
void GraphicsContext::setLineWidth(double width) {
  if (std::isfinite(width) && width >= 0) impl_->gs().strokeStyle.lineWidth = width;
}
void GraphicsContext::setLineCap(LineCap cap) { impl_->gs().strokeStyle.cap = cap; }
void GraphicsContext::setLineJoin(LineJoin join) { impl_->gs().strokeStyle.join = join; }
void GraphicsContext::setMiterLimit(double limit) {
  if (std::isfinite(limit) && limit >= 1) impl_->gs().strokeStyle.miterLimit = limit;
}
void GraphicsContext::setLineDash(double phase, std::span<const double> lengths) {
  impl_->gs().strokeStyle.dashPhase = std::isfinite(phase) ? phase : 0;
  impl_->gs().strokeStyle.dashLengths.assign(lengths.begin(), lengths.end());
}
const StrokeStyle& GraphicsContext::strokeStyle() const { return impl_->gs().strokeStyle; }
void GraphicsContext::setAlpha(double alpha) { impl_->gs().alpha = clamp01(alpha); }
void GraphicsContext::setBlendMode(BlendMode mode) { impl_->gs().blend = mode; }
void GraphicsContext::setShouldAntialias(bool antialias) { impl_->gs().antialias = antialias; }

void GraphicsContext::setShadow(Size offset, double blur) {
  setShadowWithColor(offset, blur, Color{0, 0, 0, 1.0f / 3});
}

void GraphicsContext::setShadowWithColor(Size offset, double blur, const Color& color) {
  Shadow& s = impl_->gs().shadow;
  bool visible = colorIsFinite(color) && color.alpha > 0 && color.space != Color::Space::Pattern;
  if (!visible || !offset.isFinite() || !std::isfinite(blur)) {
    s = Shadow{};
    return;
  }
  s.on = true;
  s.offset = offset;
  s.blur = std::clamp(blur, 0.0, 1000.0);
  s.color = color;
}

// --- Path

void GraphicsContext::beginPath() { impl_->path = Path(); }
void GraphicsContext::moveToPoint(Point p) { impl_->path.moveTo(impl_->gs().ctm.apply(p)); }
void GraphicsContext::addLineToPoint(Point p) { impl_->path.lineTo(impl_->gs().ctm.apply(p)); }
void GraphicsContext::addCurveToPoint(Point end, Point c1, Point c2) {
  const AffineTransform& t = impl_->gs().ctm;
  impl_->path.curveTo(t.apply(end), t.apply(c1), t.apply(c2));
}
void GraphicsContext::addQuadCurveToPoint(Point end, Point control) {
  const AffineTransform& t = impl_->gs().ctm;
  impl_->path.quadCurveTo(t.apply(end), t.apply(control));
}
void GraphicsContext::addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise) {
  Path arc;
  if (impl_->path.hasCurrentPoint()) arc.moveTo(impl_->gs().ctm.inverted().apply(impl_->path.currentPoint()));
  arc.addArc(center, radius, startAngle, endAngle, clockwise);
  // The arc joins the current subpath: its first element (the move) is left out.
  Path device = arc.transformed(impl_->gs().ctm);
  bool first = true;
  for (const PathElement& e : device.elements()) {
    if (first && impl_->path.hasCurrentPoint()) {
      first = false;
      continue;
    }
    first = false;
    switch (e.kind) {
      case PathElement::Kind::MoveTo: impl_->path.moveTo(e.points[0]); break;
      case PathElement::Kind::LineTo: impl_->path.lineTo(e.points[0]); break;
      case PathElement::Kind::CurveTo: impl_->path.curveTo(e.points[2], e.points[0], e.points[1]); break;
      default: break;
    }
  }
}
void GraphicsContext::addRect(const Rect& rect) { addPath(Path::rect(rect)); }
void GraphicsContext::addEllipseInRect(const Rect& rect) { addPath(Path::ellipse(rect)); }
void GraphicsContext::addPath(const Path& path) { impl_->path.addPath(path, impl_->gs().ctm); }
void GraphicsContext::closePath() { impl_->path.closePath(); }
bool GraphicsContext::isPathEmpty() const { return impl_->path.isEmpty(); }
Path GraphicsContext::path() const { return impl_->path.transformed(impl_->gs().ctm.inverted()); }
Rect GraphicsContext::pathBoundingBox() const { return path().bounds(); }

namespace {

cairo_fill_rule_t cairoFillRule(FillRule rule) {
  return rule == FillRule::EvenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
}

// Draws a shape with a path of its own: the path being built is set aside
// while `draw` builds and uses another, and is then as it was.
template <class Draw>
void withPathAside(Path& path, Draw&& draw) {
  Path saved = std::exchange(path, Path());
  draw();
  path = std::move(saved);
}

}  // namespace

void GraphicsContext::drawPath(PathDrawingMode mode) {
  Path devicePath = std::move(impl_->path);
  impl_->path = Path();
  if (devicePath.isEmpty() || !impl_->canDraw()) return;
  bool fill = mode != PathDrawingMode::Stroke;
  bool stroke =
      mode == PathDrawingMode::Stroke || mode == PathDrawingMode::FillStroke || mode == PathDrawingMode::EOFillStroke;
  FillRule rule = (mode == PathDrawingMode::EOFill || mode == PathDrawingMode::EOFillStroke) ? FillRule::EvenOdd
                                                                                             : FillRule::NonZero;
  const GState& st = impl_->gs();
  AffineTransform ctm = st.ctm;
  Color strokeColor = st.stroke;
  StrokeStyle style = st.strokeStyle;
  if (stroke && !(style.lineWidth > 0) && !fill) return;

  Rect bounds = devicePath.bounds();
  // How far the pen reaches beyond the path: half the width, widened for
  // miters and square caps, in device pixels.
  const double sx = std::hypot(ctm.a, ctm.b), sy = std::hypot(ctm.c, ctm.d);
  const double penReach = style.lineWidth / 2 * std::max(sx, sy) * std::max(2.0, style.miterLimit);
  if (stroke) {
    double reach = style.lineWidth / 2 * std::max(sx, sy) *
                   (style.join == LineJoin::Miter ? std::max(1.0, style.miterLimit) : 1.5);
    bounds = bounds.insetBy(-reach - 1, -reach - 1);
  } else {
    bounds = bounds.insetBy(-1, -1);
  }
  impl_->perform(bounds, [&](cairo_t* cr, double alpha) {
    if (fill) {
      appendDevicePath(cr, devicePath, AffineTransform::identity(), kFillMargin);
      impl_->fillCurrentPath(cr, rule, alpha);
    }
    if (stroke && style.lineWidth > 0) {
      appendDevicePath(cr, devicePath, AffineTransform::identity(), penReach + kFillMargin);
      bool inSource = setSource(cr, strokeColor, alpha, ctm);
      // The pen (width, dashes) is in user space.
      cairo_matrix_t m = toCairo(ctm);
      cairo_set_matrix(cr, &m);
      applyStrokeStyle(cr, style);
      if (inSource || alpha >= 1) {
        cairo_stroke(cr);
      } else {
        cairo_push_group(cr);
        cairo_stroke(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, alpha);
      }
      cairo_identity_matrix(cr);
    }
  });
}

void GraphicsContext::Impl::fillCurrentPath(cairo_t* c, FillRule rule, double alpha) const {
  cairo_set_fill_rule(c, cairoFillRule(rule));
  cairo_save(c);
  const GState& st = gs();
  const bool inSource = setSource(c, st.fill, alpha, st.ctm);
  fillWithAlpha(c, inSource, alpha);
  cairo_restore(c);
}

void GraphicsContext::fillPath(FillRule rule) {
  drawPath(rule == FillRule::EvenOdd ? PathDrawingMode::EOFill : PathDrawingMode::Fill);
}
void GraphicsContext::strokePath() { drawPath(PathDrawingMode::Stroke); }

bool GraphicsContext::pathContainsPoint(Point p, PathDrawingMode mode) const {
  if (!impl_->canDraw()) return false;
  const GState& st = impl_->gs();
  Path user = path();
  bool inFill = false, inStroke = false;
  if (mode != PathDrawingMode::Stroke)
    inFill = user.contains(p, (mode == PathDrawingMode::EOFill || mode == PathDrawingMode::EOFillStroke)
                                  ? FillRule::EvenOdd
                                  : FillRule::NonZero);
  if (mode == PathDrawingMode::Stroke || mode == PathDrawingMode::FillStroke || mode == PathDrawingMode::EOFillStroke)
    inStroke = user.strokeContains(p, st.strokeStyle);
  return inFill || inStroke;
}

// --- Clipping

void GraphicsContext::clip(FillRule rule) {
  cairo_t* cr = impl_->cr.get();
  appendDevicePath(cr, impl_->path, AffineTransform::identity(), kFillMargin);
  impl_->path = Path();
  impl_->willClip();
  cairo_set_fill_rule(cr, cairoFillRule(rule));
  cairo_clip(cr);  // an empty path clips everything away
}

void GraphicsContext::clipToRect(const Rect& rect) {
  const bool drawable = !rect.isNull() && rect.isFinite();
  Point corners[4];
  if (drawable && !deviceCorners(rect, impl_->gs().ctm, corners)) {
    // A corner the transform takes out of range: the general path, which
    // cuts the rectangle to what can show.
    withPathAside(impl_->path, [&] {
      addRect(rect.standardized());
      clip();
    });
    return;
  }
  // Straight to cairo: the path a rectangle's path would give, without
  // building one (an empty path clips everything away).
  cairo_t* cr = impl_->cr.get();
  std::optional<cairo_rectangle_int_t> box;
  if (drawable) {
    appendCorners(cr, corners);
    box = impl_->gs().clip.boxWithin(corners);
  } else {
    cairo_new_path(cr);
    if (impl_->gs().clip.box) box = cairo_rectangle_int_t{0, 0, 0, 0};
  }
  impl_->willClip();
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr);
  if (box) impl_->gs().clip.setBox(*box);
}

void GraphicsContext::clipToMask(const Rect& rect, const ImagePtr& mask) {
  clipToRect(rect);
  if (!mask || rect.isEmpty() || !rect.isFinite() || !impl_->canDraw()) return;
  Rect r = rect.standardized();
  // Mask pixels → user space → device.
  AffineTransform toDevice = AffineTransform::scale(r.width() / mask->pixelWidth(), r.height() / mask->pixelHeight())
                                 .concat(AffineTransform::translation(r.minX(), r.minY()))
                                 .concat(impl_->gs().ctm);
  if (!toDevice.isInvertible()) return;
  auto entry = std::make_shared<MaskEntry>();
  entry->image = mask;
  entry->surface = surfaceForImage(*mask);
  entry->matrix = toCairo(toDevice.inverted());
  if (!mask->isOpaque()) impl_->gs().masks.push_back(std::move(entry));
}

namespace {

using RegionPtr = std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)>;

void clipToDeviceRegion(GraphicsContext::Impl& impl, const cairo_region_t* region) {
  cairo_t* cr = impl.cr.get();
  // The region as disjoint whole-pixel rectangles: a clip that leaves the
  // pixels inside as they are.
  cairo_new_path(cr);
  const int n = cairo_region_num_rectangles(region);
  cairo_rectangle_int_t r{0, 0, 0, 0};
  for (int i = 0; i < n; ++i) {
    cairo_region_get_rectangle(region, i, &r);
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  }
  // A clip that was one rectangle (its extents) and keeps at most one.
  const bool single = impl.gs().clip.box && n <= 1;
  impl.willClip();
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr);  // an empty path clips everything away
  if (single) impl.gs().clip.setBox(n == 1 ? r : cairo_rectangle_int_t{0, 0, 0, 0});
}

}  // namespace

void GraphicsContext::clipOutDeviceRects(std::span<const DeviceRect> rects) {
  if (rects.empty()) return;
  const IRect c = toIRect(impl_->deviceClipExtents());
  if (c.empty()) return;
  const cairo_rectangle_int_t whole{c.x, c.y, c.w, c.h};
  RegionPtr region(cairo_region_create_rectangle(&whole), &cairo_region_destroy);
  for (const DeviceRect& r : rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    const cairo_rectangle_int_t hole{r.x, r.y, r.width, r.height};
    cairo_region_subtract_rectangle(region.get(), &hole);
  }
  clipToDeviceRegion(*impl_, region.get());
}

void GraphicsContext::clipToDeviceRects(std::span<const DeviceRect> rects) {
  const IRect c = toIRect(impl_->deviceClipExtents());
  RegionPtr region(cairo_region_create(), &cairo_region_destroy);
  for (const DeviceRect& r : rects) {
    if (r.width <= 0 || r.height <= 0) continue;
    const cairo_rectangle_int_t area{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region.get(), &area);
  }
  const cairo_rectangle_int_t whole{c.x, c.y, std::max(c.w, 0), std::max(c.h, 0)};
  cairo_region_intersect_rectangle(region.get(), &whole);
  clipToDeviceRegion(*impl_, region.get());
}

Rect GraphicsContext::clipBoundingBox() const {
  if (!impl_->canDraw()) return Rect::null();
  Rect device = impl_->deviceClipExtents();
  if (device.isEmpty()) return Rect::null();
  return impl_->gs().ctm.inverted().apply(device);
}

// --- Shapes

void GraphicsContext::fillRect(const Rect& rect) {
  // A plain fill goes straight to cairo with the path a rectangle's path
  // would give, without building one.
  Point corners[4];
  if (impl_->canDraw() && deviceCorners(rect, impl_->gs().ctm, corners) &&
      impl_->performPlain([&](cairo_t* cr, double alpha) {
        appendCorners(cr, corners);
        impl_->fillCurrentPath(cr, FillRule::NonZero, alpha);
      }))
    return;
  withPathAside(impl_->path, [&] {
    addRect(rect);
    fillPath();
  });
}

void GraphicsContext::strokeRect(const Rect& rect) {
  withPathAside(impl_->path, [&] {
    addRect(rect);
    strokePath();
  });
}

void GraphicsContext::clearRect(const Rect& rect) {
  if (rect.isNull() || !rect.isFinite() || !impl_->canDraw()) return;
  cairo_t* cr = impl_->cr.get();
  impl_->useLevelAntialias();
  cairo_save(cr);
  appendDevicePath(cr, Path::rect(rect), impl_->gs().ctm, kFillMargin);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_fill(cr);
  cairo_restore(cr);
}

void GraphicsContext::fillEllipseInRect(const Rect& rect) {
  withPathAside(impl_->path, [&] {
    addEllipseInRect(rect);
    fillPath();
  });
}

void GraphicsContext::strokeEllipseInRect(const Rect& rect) {
  withPathAside(impl_->path, [&] {
    addEllipseInRect(rect);
    strokePath();
  });
}

void GraphicsContext::strokeLineSegments(std::span<const Point> points) {
  withPathAside(impl_->path, [&] {
    for (size_t i = 0; i + 1 < points.size(); i += 2) {
      moveToPoint(points[i]);
      addLineToPoint(points[i + 1]);
    }
    strokePath();
  });
}

// --- Images

namespace {

// Draws the part src (whole image pixels) of the image into dst (user space),
// sampling only inside that part, so that the parts of a stretchable image
// do not bleed into each other.
void paintImagePart(cairo_t* cr, const Image& image, const Rect& src, const Rect& dst, const AffineTransform& ctm,
                    double alpha) {
  int x0 = static_cast<int>(std::lround(src.minX())), y0 = static_cast<int>(std::lround(src.minY()));
  int x1 = static_cast<int>(std::lround(src.maxX())), y1 = static_cast<int>(std::lround(src.maxY()));
  x0 = std::clamp(x0, 0, image.pixelWidth());
  x1 = std::clamp(x1, 0, image.pixelWidth());
  y0 = std::clamp(y0, 0, image.pixelHeight());
  y1 = std::clamp(y1, 0, image.pixelHeight());
  if (x1 <= x0 || y1 <= y0 || dst.isEmpty()) return;
  bool whole = x0 == 0 && y0 == 0 && x1 == image.pixelWidth() && y1 == image.pixelHeight();
  SurfacePtr surface =
      whole ? surfaceForImage(image)
            : SurfacePtr(cairo_image_surface_create_for_data(
                  const_cast<uint8_t*>(image.pixels()) + y0 * image.bytesPerRow() + 4 * static_cast<size_t>(x0),
                  drawsOpaque(image) ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0,
                  static_cast<int>(image.bytesPerRow())));
  // User → part pixels.
  AffineTransform userToImage = AffineTransform::translation(-dst.minX(), -dst.minY())
                                    .concat(AffineTransform::scale((x1 - x0) / dst.width(), (y1 - y0) / dst.height()));
  AffineTransform deviceToImage = ctm.inverted().concat(userToImage);
  if (!deviceToImage.isFinite()) return;
  PatternPtr pattern(cairo_pattern_create_for_surface(surface.get()));
  cairo_matrix_t m = toCairo(deviceToImage);
  cairo_pattern_set_matrix(pattern.get(), &m);
  cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_PAD);
  bool pixelAligned = deviceToImage.a == 1 && deviceToImage.d == 1 && deviceToImage.b == 0 && deviceToImage.c == 0 &&
                      deviceToImage.tx == std::round(deviceToImage.tx) &&
                      deviceToImage.ty == std::round(deviceToImage.ty);
  cairo_pattern_set_filter(pattern.get(), pixelAligned ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_BILINEAR);
  cairo_set_source(cr, pattern.get());
  appendDevicePath(cr, Path::rect(dst), ctm, kFillMargin);
  fillWithAlpha(cr, false, alpha);
}

// What the general path draws of the whole image into dst (user space of
// ctm) at alpha 1, alone on a transparent picture of the device pixels of
// `area`.
ImagePtr placedPicture(const Image& image, const Rect& dst, const AffineTransform& ctm, cairo_antialias_t antialias,
                       const IRect& area) {
  SurfacePtr surface = surfaceOver(area);
  if (!surface) return nullptr;
  {
    CairoPtr c(cairo_create(surface.get()));
    cairo_set_antialias(c.get(), antialias);
    paintImagePart(c.get(), image, Rect(0, 0, image.pixelWidth(), image.pixelHeight()), dst, ctm, 1);
    if (cairo_status(c.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  }
  cairo_surface_flush(surface.get());
  return imageOverSurface(std::move(surface), 1, false);
}

}  // namespace

void GraphicsContext::drawImage(const Image& image, const Rect& rect) {
  if (rect.isEmpty() || !rect.isFinite() || !impl_->canDraw()) return;
  Rect dst = rect.standardized();
  AffineTransform ctm = impl_->gs().ctm;
  if (!image.capInsets() && ctm.b == 0 && ctm.c == 0 && image.pixelWidth() > 0 && image.pixelHeight() > 0) {
    const Point from = ctm.apply(Point{dst.minX(), dst.minY()}), to = ctm.apply(Point{dst.maxX(), dst.maxY()});
    const AffineTransform deviceToImage = ctm.inverted().concat(
        AffineTransform::translation(-dst.minX(), -dst.minY())
            .concat(AffineTransform::scale(image.pixelWidth() / dst.width(), image.pixelHeight() / dst.height())));
    const bool oneForOne = deviceToImage.a == 1 && deviceToImage.d == 1 && deviceToImage.b == 0 && deviceToImage.c == 0;
    // Placed pixel for pixel on whole device pixels (as the general path
    // finds it, which then samples the nearest pixel): copied as it is.
    if (oneForOne && from.x == -deviceToImage.tx && from.y == -deviceToImage.ty && from.x == std::round(from.x) &&
        from.y == std::round(from.y) && to.x - from.x == image.pixelWidth() && to.y - from.y == image.pixelHeight() &&
        std::fabs(from.x) < 1e9 && std::fabs(from.y) < 1e9 &&
        impl_->copyOnto(image, static_cast<int>(from.x), static_cast<int>(from.y)))
      return;
    // One for one between device pixels (a bar's glyph at a third of a
    // point): drawn there again, the picture the general path drew alone is
    // composited in its place, as that path composites what it samples.
    if (oneForOne && impl_->drawPlaced(image, dst, ctm, from, to)) return;
  }
  Rect bounds = ctm.apply(dst).insetBy(-1, -1);
  impl_->perform(bounds, [&](cairo_t* cr, double alpha) {
    double w = image.pixelWidth(), h = image.pixelHeight(), s = image.scale();
    if (!image.capInsets()) {
      cairo_save(cr);
      paintImagePart(cr, image, Rect(0, 0, w, h), dst, ctm, alpha);
      cairo_restore(cr);
      return;
    }
    // Nine parts: caps keep their size (shrunk evenly when the rectangle is
    // smaller than both caps), the middle stretches.
    EdgeInsets caps = *image.capInsets();
    auto fit = [](double a, double b, double room) {
      double total = a + b;
      if (total <= room || total <= 0) return std::pair{a, b};
      return std::pair{a * room / total, b * room / total};
    };
    auto [left, right] = fit(std::max(0.0, caps.left), std::max(0.0, caps.right), dst.width());
    auto [top, bottom] = fit(std::max(0.0, caps.top), std::max(0.0, caps.bottom), dst.height());
    double srcX[4] = {0, std::min(w, caps.left * s), std::max(0.0, w - caps.right * s), w};
    double srcY[4] = {0, std::min(h, caps.top * s), std::max(0.0, h - caps.bottom * s), h};
    double dstX[4] = {dst.minX(), dst.minX() + left, dst.maxX() - right, dst.maxX()};
    double dstY[4] = {dst.minY(), dst.minY() + top, dst.maxY() - bottom, dst.maxY()};
    for (int row = 0; row < 3; ++row)
      for (int col = 0; col < 3; ++col) {
        cairo_save(cr);
        paintImagePart(cr, image, Rect(srcX[col], srcY[row], srcX[col + 1] - srcX[col], srcY[row + 1] - srcY[row]),
                       Rect(dstX[col], dstY[row], dstX[col + 1] - dstX[col], dstY[row + 1] - dstY[row]), ctm, alpha);
        cairo_restore(cr);
      }
  });
}

bool GraphicsContext::Impl::drawPlaced(const Image& image, const Rect& dst, const AffineTransform& ctm, Point from,
                                       Point to) {
  if (!copiesPlainly() || !from.isFinite() || !to.isFinite()) return false;
  // cairo draws an opaque picture through a clip of several rectangles
  // otherwise than it composites one.
  if (drawsOpaque(image) && !gs().clip.box) return false;
  const double x0 = std::floor(std::min(from.x, to.x)), y0 = std::floor(std::min(from.y, to.y));
  const double x1 = std::ceil(std::max(from.x, to.x)), y1 = std::ceil(std::max(from.y, to.y));
  if (!(std::fabs(x0) < 1e6 && std::fabs(y0) < 1e6 && std::fabs(x1) < 1e6 && std::fabs(y1) < 1e6) ||
      (x1 - x0) * (y1 - y0) > PlacementCache::kMaxPicturePixels)
    return false;
  const bool antialias = gs().antialias;
  const std::optional<PlacedPicture> placed =
      PlacementCache::shared().picture(image, Placement{ctm, dst, antialias}, [&] {
        const IRect area{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
                         static_cast<int>(y1 - y0)};
        return PlacedPicture{placedPicture(image, dst, ctm, cairoAntialias(antialias), area), area.x, area.y};
      });
  return placed && copyOnto(*placed->picture, placed->left, placed->top);
}

void GraphicsContext::drawImageAtDevicePixel(const Image& image, int x, int y) {
  const int w = image.pixelWidth(), h = image.pixelHeight();
  if (w <= 0 || h <= 0) return;
  if (impl_->canDraw() && impl_->copyOnto(image, x, y)) return;
  impl_->perform(Rect(x, y, w, h), [&](cairo_t* cr, double alpha) {
    SurfacePtr surface = surfaceForImage(image);
    cairo_set_source_surface(cr, surface.get(), x, y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    appendDevicePath(cr, Path::rect(Rect(x, y, w, h)), AffineTransform::identity(), kFillMargin);
    fillWithAlpha(cr, false, alpha);
  });
}

// --- Gradients

namespace {

PatternPtr gradientPattern(cairo_pattern_t* raw, const Gradient& g, bool extend) {
  PatternPtr p(raw);
  size_t n = g.colors.size();
  for (size_t i = 0; i < n; ++i) {
    double at = g.locations.size() == n ? g.locations[i] : (n == 1 ? 0 : double(i) / (n - 1));
    const Color& c = g.colors[i];
    if (!colorIsFinite(c) || !std::isfinite(at)) continue;
    cairo_pattern_add_color_stop_rgba(p.get(), clamp01(at), clamp01(c.red), clamp01(c.green), clamp01(c.blue),
                                      clamp01(c.alpha));
  }
  cairo_pattern_set_extend(p.get(), extend ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
  return p;
}

}  // namespace

void GraphicsContext::drawLinearGradient(const Gradient& gradient, Point start, Point end, bool extend) {
  if (gradient.colors.empty() || !start.isFinite() || !end.isFinite()) return;
  AffineTransform ctm = impl_->gs().ctm;
  impl_->perform(Rect::null(), [&](cairo_t* cr, double alpha) {
    PatternPtr p = gradientPattern(cairo_pattern_create_linear(start.x, start.y, end.x, end.y), gradient, extend);
    cairo_matrix_t m = toCairo(ctm.inverted());
    cairo_pattern_set_matrix(p.get(), &m);
    cairo_set_source(cr, p.get());
    cairo_paint_with_alpha(cr, alpha);
  });
}

void GraphicsContext::drawRadialGradient(const Gradient& gradient, Point c0, double r0, Point c1, double r1,
                                         bool extend) {
  if (gradient.colors.empty() || !c0.isFinite() || !c1.isFinite() || !std::isfinite(r0) || !std::isfinite(r1) ||
      r0 < 0 || r1 < 0)
    return;
  AffineTransform ctm = impl_->gs().ctm;
  impl_->perform(Rect::null(), [&](cairo_t* cr, double alpha) {
    PatternPtr p = gradientPattern(cairo_pattern_create_radial(c0.x, c0.y, r0, c1.x, c1.y, r1), gradient, extend);
    cairo_matrix_t m = toCairo(ctm.inverted());
    cairo_pattern_set_matrix(p.get(), &m);
    cairo_set_source(cr, p.get());
    cairo_paint_with_alpha(cr, alpha);
  });
}

// --- Text

void GraphicsContext::drawText(const TextLayout& layout, Point origin) {
  if (!origin.isFinite() || !impl_->canDraw()) return;
  AffineTransform ctm = impl_->gs().ctm;
  Rect ink = textInkBounds(layout);
  Rect bounds = ink.isNull() ? ink : ctm.apply(ink.offsetBy(origin.x, origin.y)).insetBy(-2, -2);
  if (bounds.isNull()) return;
  impl_->perform(bounds, [&](cairo_t* cr, double alpha) { paintText(cr, layout, origin, ctm, alpha); });
}

// --- Transparency layers

void GraphicsContext::beginTransparencyLayer() { beginTransparencyLayer(Rect::null()); }

void GraphicsContext::beginTransparencyLayer(const Rect& extent) {
  // cairo's state saved now: the layer's end restores it on the context it
  // began on, whatever is drawn into in between.
  saveGState();
  cairo_save(impl_->cr.get());
  impl_->gs().cairoSaved = true;
  const bool bounded = !extent.isNull() && extent.isFinite() && impl_->canDraw();
  // Whole device pixels: a clip along them leaves the pixels inside as they
  // would be drawn without it.
  const IRect within = bounded ? toIRect(impl_->gs().ctm.apply(extent.standardized())) : IRect{};
  // A shadowed layer casts its shadow from all of it that the shadow can
  // bring into view, out of sight or beyond the target's pixels too: it is
  // drawn on a surface of its own over that much, no more.
  IRect apart;
  if (impl_->gs().shadow.on && impl_->canDraw()) {
    Rect reach = impl_->shadowSourceReach();
    if (bounded) reach = reach.intersection(Rect(within.x, within.y, within.w, within.h));
    apart = toIRect(reach);
  }
  SurfacePtr own = apart.empty() ? nullptr : surfaceOver(apart);
  if (own) {
    CairoPtr inner(cairo_create(own.get()));
    impl_->layers.push_back({impl_->states.size() - 1, std::move(impl_->cr)});
    impl_->cr = std::move(inner);
    impl_->gs().cairoAntialias = cairo_get_antialias(impl_->cr.get());
  } else {
    impl_->layers.push_back({impl_->states.size() - 1, nullptr});
    if (bounded) {
      cairo_new_path(impl_->cr.get());
      cairo_rectangle(impl_->cr.get(), within.x, within.y, std::max(within.w, 0), std::max(within.h, 0));
      impl_->willClip();
      cairo_clip(impl_->cr.get());
    }
    cairo_push_group(impl_->cr.get());
  }
  impl_->renewClip();
  GState& st = impl_->gs();
  st.alpha = 1;
  st.blend = BlendMode::Normal;
  st.shadow = Shadow{};
  st.masks.clear();
}

void GraphicsContext::endTransparencyLayer() {
  if (impl_->layers.empty()) return;
  Impl::OpenLayer open = std::move(impl_->layers.back());
  impl_->layers.pop_back();
  cairo_t* cr = impl_->cr.get();
  // Saves made inside the layer and not restored end with it.
  while (impl_->states.size() > open.depth + 1) impl_->popState();
  PatternPtr layer;
  if (open.outer) {
    cairo_surface_t* own = cairo_get_target(cr);
    cairo_surface_flush(own);
    layer.reset(cairo_pattern_create_for_surface(own));
    impl_->cr = std::move(open.outer);
  } else {
    layer.reset(cairo_pop_group(cr));
  }
  impl_->popState();
  // Composited like a drawing of the layer's picture, with this state.
  impl_->perform(
      Rect::null(),
      [&](cairo_t* c, double alpha) {
        cairo_set_source(c, layer.get());
        cairo_paint_with_alpha(c, alpha);
      },
      layer.get());
}

// --- The current-context stack

namespace {

struct StackEntry {
  std::shared_ptr<GraphicsContext> context;
  bool imageContext = false;
};

std::vector<StackEntry>& contextStack() {
  thread_local std::vector<StackEntry> stack;
  return stack;
}

}  // namespace

std::shared_ptr<GraphicsContext> GraphicsContext::current() {
  auto& stack = contextStack();
  return stack.empty() ? nullptr : stack.back().context;
}

void GraphicsContext::push(std::shared_ptr<GraphicsContext> context) {
  contextStack().push_back({std::move(context), false});
}

void GraphicsContext::pop() {
  auto& stack = contextStack();
  if (!stack.empty()) stack.pop_back();
}

std::shared_ptr<GraphicsContext> GraphicsContext::beginImageContext(Size size, bool opaque, double scale) {
  auto context = createBitmap(size, scale, opaque);
  contextStack().push_back({context, true});
  return context;
}

ImagePtr GraphicsContext::imageFromCurrentImageContext() {
  auto& stack = contextStack();
  if (stack.empty() || !stack.back().imageContext || !stack.back().context) return nullptr;
  return stack.back().context->makeImage();
}

void GraphicsContext::endImageContext() {
  auto& stack = contextStack();
  if (!stack.empty() && stack.back().imageContext) stack.pop_back();
}

ImagePtr GraphicsContext::imageWithDrawing(Size size, bool opaque, double scale,
                                           const std::function<void(GraphicsContext&)>& draw) {
  auto context = beginImageContext(size, opaque, scale);
  {
    struct End {
      ~End() { endImageContext(); }
    } end;
    if (!context) return nullptr;
    draw(*context);
  }
  return takeImage(std::move(context));
}

void rectFill(const Rect& rect) { rectFillUsingBlendMode(rect, BlendMode::Copy); }

void rectFillUsingBlendMode(const Rect& rect, BlendMode mode) {
  auto context = GraphicsContext::current();
  if (!context) return;
  context->saveGState();
  context->setBlendMode(mode);
  context->fillRect(rect);
  context->restoreGState();
}

}  // namespace platform
