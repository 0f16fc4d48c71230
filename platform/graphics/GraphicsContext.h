#pragma once
// A drawing context over a bitmap: the one place where pictures are made,
// whether they end up in a window or in a PNG file.
//
// Coordinates are points with the origin at the top left and y growing
// downwards; a context of scale s has s × s pixels per point, and its current
// transform (ctm()) maps points to pixels. The graphics state (transform,
// colours, line style, alpha, blend mode, shadow, clip) is saved and restored
// as a stack. Shapes are built in the current path and filled, stroked or used
// as a clip; images, gradients and text draw through the same state.
//
// Every thread has a stack of current contexts (push/pop, and image contexts
// begun and ended in pairs); Image::drawInRect and the text drawing functions
// draw into the top one. A context is used by one thread at a time; contexts
// on different threads are independent.
//
// Pixels (pixels(), bytesPerRow()) are premultiplied 8-bit BGRA in memory
// order, the layout of Image; a window shows them as they are, and makeImage()
// takes a snapshot that PNGRepresentation() encodes.
//
// Bad input draws nothing: sizes that are not positive, coordinates that are
// not finite, transforms without an inverse, dashes without length. A failed
// call never spoils later drawing.
//
// Shapes may reach any distance beyond the bitmap: one whose corners lie
// millions of pixels away (a layer shown very large) fills, clips and strokes
// where it can show as it would if it ended just beyond the clip (only the
// dashes of a stroke so cut may shift).

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Image.h"
#include "platform/graphics/Path.h"

namespace platform {

class TextLayout;

/// How drawing combines with what is there (premultiplied colours, S source,
/// D destination). The separable and non-separable modes are the usual ones.
enum class BlendMode {
  Normal,
  Multiply,
  Screen,
  Overlay,
  Darken,
  Lighten,
  ColorDodge,
  ColorBurn,
  SoftLight,
  HardLight,
  Difference,
  Exclusion,
  Hue,
  Saturation,
  Color,
  Luminosity,
  Clear,            ///< R = 0
  Copy,             ///< R = S
  SourceIn,         ///< R = S·Da
  SourceOut,        ///< R = S·(1 − Da)
  SourceAtop,       ///< R = S·Da + D·(1 − Sa)
  DestinationOver,  ///< R = S·(1 − Da) + D
  DestinationIn,    ///< R = D·Sa
  DestinationOut,   ///< R = D·(1 − Sa)
  DestinationAtop,  ///< R = S·(1 − Da) + D·Sa
  XOR,              ///< R = S·(1 − Da) + D·(1 − Sa)
  PlusLighter,      ///< R = min(1, S + D)
};

enum class PathDrawingMode { Fill, EOFill, Stroke, FillStroke, EOFillStroke };

/// Colours at locations 0-1 along a gradient; locations may be left empty
/// for colours spread evenly.
struct Gradient {
  std::vector<Color> colors;
  std::vector<double> locations;
};

class GraphicsContext {
 public:
  /// A bitmap context of size × scale pixels (each side rounded up), cleared
  /// to transparent (to black when opaque: an opaque context has no alpha).
  /// Null for a size or scale that is not positive and finite, or a bitmap
  /// beyond 32767 pixels a side or 2^26 pixels in all.
  static std::shared_ptr<GraphicsContext> createBitmap(Size size, double scale = 1, bool opaque = false);
  ~GraphicsContext();
  GraphicsContext(const GraphicsContext&) = delete;
  GraphicsContext& operator=(const GraphicsContext&) = delete;

  // --- The bitmap
  Size size() const;
  double scale() const;
  bool isOpaque() const;
  int pixelWidth() const;
  int pixelHeight() const;
  /// The pixels as drawn so far (see the file comment for the layout; in an
  /// opaque context the alpha byte is unused and may hold any value).
  const uint8_t* pixels();
  size_t bytesPerRow() const;
  /// A snapshot of the pixels as an image of the context's scale.
  ImagePtr makeImage();
  /// The same for a context drawn for the last time: when the pointer given
  /// is the only one left, the image takes the pixels over without a copy
  /// and the context goes; else a snapshot. Null for a null context.
  static ImagePtr takeImage(std::shared_ptr<GraphicsContext> context);

  // --- Graphics state
  void saveGState();
  /// Back to the state of the matching save; a restore without a save does
  /// nothing.
  void restoreGState();

  void translateCTM(double tx, double ty);
  void scaleCTM(double sx, double sy);
  /// Clockwise on the screen for positive angles (radians).
  void rotateCTM(double angle);
  /// The transform applied before the current one (in user space).
  void concatCTM(const AffineTransform& t);
  /// User space (points) to pixels.
  AffineTransform ctm() const;

  void setFillColor(const Color& color);
  void setStrokeColor(const Color& color);
  Color fillColor() const;
  Color strokeColor() const;
  void setLineWidth(double width);
  void setLineCap(LineCap cap);
  void setLineJoin(LineJoin join);
  void setMiterLimit(double limit);
  /// Dash lengths in user space; an empty list draws solid lines.
  void setLineDash(double phase, std::span<const double> lengths);
  const StrokeStyle& strokeStyle() const;
  /// Opacity of everything drawn (0-1).
  void setAlpha(double alpha);
  void setBlendMode(BlendMode mode);
  void setShouldAntialias(bool antialias);
  /// A shadow behind everything drawn: offset in points (positive height
  /// moves it down) and blur radius in points, neither changed by the
  /// transform; the colour black at one third opacity.
  void setShadow(Size offset, double blur);
  /// The same with a colour; a colour of alpha 0 turns the shadow off.
  void setShadowWithColor(Size offset, double blur, const Color& color);

  // --- The current path (not part of the graphics state; every fill,
  // stroke, clip and drawPath consumes it)
  void beginPath();
  void moveToPoint(Point p);
  void addLineToPoint(Point p);
  void addCurveToPoint(Point end, Point control1, Point control2);
  void addQuadCurveToPoint(Point end, Point control);
  void addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
  void addRect(const Rect& rect);
  void addEllipseInRect(const Rect& rect);
  void addPath(const Path& path);
  void closePath();
  bool isPathEmpty() const;
  /// In user space; null when the path is empty.
  Rect pathBoundingBox() const;
  /// The current path in user space.
  Path path() const;

  void fillPath(FillRule rule = FillRule::NonZero);
  void strokePath();
  void drawPath(PathDrawingMode mode);
  /// Whether the point (user space) lies in what drawing the current path in
  /// that mode would cover; the path stays.
  bool pathContainsPoint(Point p, PathDrawingMode mode) const;

  // --- Clipping (part of the graphics state)
  /// Intersects the clip with the current path's area and clears the path.
  void clip(FillRule rule = FillRule::NonZero);
  void clipToRect(const Rect& rect);
  /// Intersects the clip with the image's alpha spread over the rectangle
  /// (upright: the image's top row at the rectangle's top).
  void clipToMask(const Rect& rect, const ImagePtr& mask);
  /// Takes the rectangles, in whole device pixels, out of the clip (what a
  /// compositor knows opaque pictures drawn later will cover).
  struct DeviceRect {
    int x = 0, y = 0, width = 0, height = 0;
  };
  void clipOutDeviceRects(std::span<const DeviceRect> rects);
  /// Intersects the clip with the rectangles' union, in whole device pixels
  /// (the areas of a frame drawn again); none clips everything away.
  void clipToDeviceRects(std::span<const DeviceRect> rects);
  /// The smallest user-space rectangle holding the clip; the whole bitmap
  /// when nothing clips. Null when nothing can be drawn.
  Rect clipBoundingBox() const;

  // --- Shapes drawn without the current path
  void fillRect(const Rect& rect);
  void strokeRect(const Rect& rect);
  /// Makes the rectangle transparent (black in an opaque context), whatever
  /// the blend mode, alpha and shadow.
  void clearRect(const Rect& rect);
  void fillEllipseInRect(const Rect& rect);
  void strokeEllipseInRect(const Rect& rect);
  /// Strokes separate lines between points 0-1, 2-3, ...
  void strokeLineSegments(std::span<const Point> points);

  // --- Images, gradients, text
  /// Scaled into the rectangle (a stretchable image keeps its caps).
  void drawImage(const Image& image, const Rect& rect);
  /// Pixel for pixel with its top left corner at the device pixel (x, y),
  /// whatever the current transform (a compositor's kept bitmaps), through
  /// the clip, alpha, shadow and blend mode.
  void drawImageAtDevicePixel(const Image& image, int x, int y);
  /// Fills the clip with the gradient between the two points, along the line
  /// from start to end; with extend, beyond them too in the end colours.
  void drawLinearGradient(const Gradient& gradient, Point start, Point end, bool extend = false);
  void drawRadialGradient(const Gradient& gradient, Point startCenter, double startRadius, Point endCenter,
                          double endRadius, bool extend = false);
  /// The laid-out text with its top left corner at the point.
  void drawText(const TextLayout& layout, Point origin);

  // --- Transparency layers
  /// Drawing until the matching end goes into a transparent layer, which is
  /// then composited as one picture with the alpha, blend mode, shadow and
  /// clip of this moment. Inside, alpha is 1, the mode normal, no shadow.
  void beginTransparencyLayer();
  /// The same for drawing that stays inside the rectangle (user space):
  /// the layer holds only the device pixels around it, and drawing beyond
  /// them is lost.
  void beginTransparencyLayer(const Rect& extent);
  void endTransparencyLayer();

  // --- This thread's stack of current contexts
  static std::shared_ptr<GraphicsContext> current();
  static void push(std::shared_ptr<GraphicsContext> context);
  /// Removes the top context; nothing when the stack is empty.
  static void pop();
  /// Pushes a new bitmap context (see createBitmap) as an image context. A
  /// size that cannot be drawn still pushes an entry, with no context, so
  /// that begin and end stay paired; the result is then null.
  static std::shared_ptr<GraphicsContext> beginImageContext(Size size, bool opaque, double scale);
  /// A snapshot of the top context when it is an image context, else null.
  static ImagePtr imageFromCurrentImageContext();
  /// Pops the top entry when it was pushed by beginImageContext.
  static void endImageContext();
  /// begin, draw, snapshot and end in one call (ended even when draw throws).
  static ImagePtr imageWithDrawing(Size size, bool opaque, double scale,
                                   const std::function<void(GraphicsContext&)>& draw);

  // --- Fast paths
  /// Contexts take fast paths that give the general path's pixels sooner:
  /// pictures on whole device pixels composited straight, a picture drawn
  /// again at its place between device pixels composited from its first
  /// drawing, blurred shadows kept for shapes drawn again. YS_DRAW_PLAIN=1 in the environment (read
  /// once) turns them all off; tests and benchmarks that compare both ways
  /// switch them here. A context keeps the setting it was made with.
  static bool usesFastPaths();
  static void setUsesFastPaths(bool on);

  struct Impl;

 private:
  explicit GraphicsContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Fills the rectangle in the current context with its fill colour, replacing
/// the pixels (blend mode copy): filling with the clear colour makes a
/// transparent hole.
void rectFill(const Rect& rect);
/// The same, combining by the given mode.
void rectFillUsingBlendMode(const Rect& rect, BlendMode mode);

}  // namespace platform
