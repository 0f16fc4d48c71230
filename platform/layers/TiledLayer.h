#pragma once
// A layer whose content is drawn in tiles, each on demand when it comes into
// view, at the level of detail that suits how large the layer is shown.
//
// Levels: there are levelsOfDetail of them; level k draws at 2^(bias − k)
// times the layer's contentsScale pixels a point (bias = levelsOfDetailBias),
// so the first `bias` levels are magnified and the others reduced. A tile is
// tileSize pixels of its level, laid out from the layer's origin (0, 0). When
// the tree is rendered, the level is the coarsest whose pixels are at least
// as dense as the context's (held to the levels there are).
//
// Each tile is drawn by the delegate's drawLayer into a context of one tile,
// its transform set so that the delegate draws in the layer's coordinates
// and its clip the tile (within the bounds): clipBoundingBox() tells the
// delegate which tile. Rendering for a window (RenderOptions::Tiles::
// DrawInBackground) never waits: missing tiles are drawn on background
// queues, several at once, while the picture shows coarser or finer tiles
// already drawn in their place (or nothing). A snapshot (DrawNow) draws the
// missing tiles in the call. Drawn tiles are kept until setNeedsDisplay (all)
// or setNeedsDisplayInRect (those in the rectangle) asks for them again (the
// old tile shows until the new one is drawn), or setContents(nullptr) drops
// them.
//
// A tile whose whole picture exists already (a map's tile image) can be given
// as it is instead of drawn: the tile image provider answers it, and a
// picture of exactly the tile's pixels is kept as the tile without a copy
// (any other picture is drawn into the tile, as a delegate would draw it).
// A picture that can be had at once (from memory) comes from the ready
// image provider instead, on the thread drawing the frame, and shows in that
// very frame; only the tiles it has no picture for go to the background.
//
// Order of the background tiles: each frame's tiles to draw go ahead of
// those still waiting from earlier frames; a tile still waiting keeps its
// place when a later frame shows it again (it is not asked twice). A
// background tile whose tile has left the view by the time a worker takes
// it is not drawn (its turn costs nothing): it is drawn when it comes into
// view again. So only tiles the last frame showed are drawn, those that
// frame asked for first. Tiles are kept
// for the view and a few more (192, or twice those in view), then let go.
//
// Delegates and providers draw tiles on several threads at once and must be
// safe for that.

#include <functional>
#include <memory>
#include <optional>

#include "platform/layers/Layer.h"
#include "platform/runtime/Clock.h"

namespace platform {

class TiledLayer : public Layer {
  PLATFORM_OBJECT(TiledLayer)
  PLATFORM_LAYER(TiledLayer)
 public:
  TiledLayer();
  ~TiledLayer() override;

  /// Pixels of one tile (256 × 256); sides below 1 pixel are refused.
  Size tileSize() const { return tileSize_; }
  void setTileSize(Size size);
  /// At least 1 (the default).
  size_t levelsOfDetail() const { return levelsOfDetail_; }
  void setLevelsOfDetail(size_t levels);
  /// 0 by default.
  size_t levelsOfDetailBias() const { return levelsOfDetailBias_; }
  void setLevelsOfDetailBias(size_t bias);

  /// A tile's picture (the tile in the layer's coordinates, its pixels per
  /// point), null for an empty tile, or nothing to have the delegate draw
  /// it. Called on background threads; none by default.
  using TileImageProvider = std::function<std::optional<ImagePtr>(const Rect& tile, double scale)>;
  void setTileImageProvider(TileImageProvider provider);
  /// A tile's picture when one can be had at once (it must never wait on
  /// I/O or another thread's work: it runs on the thread drawing the frame),
  /// else nothing to have the tile drawn in the background. A picture whose
  /// pixels are not the tile's is scaled into it. None by default.
  void setReadyImageProvider(TileImageProvider provider);

  void setNeedsDisplayInRect(const Rect& rect) override;
  /// A null image also drops every tile drawn.
  void setContents(ImagePtr image) override;
  /// Nothing: tiles are drawn as they come into view.
  void display() override {}

  /// Work outside the layer that ends by asking for tiles again (a download
  /// whose tile setNeedsDisplayInRect then has drawn from it) holds the layer
  /// busy while the answered token lives: waitForPendingTiles waits for it as
  /// for a tile being drawn. Any thread.
  std::shared_ptr<void> tileOnItsWay() const;

  /// Frames drawn for a window so far (any thread).
  uint64_t framesDrawn() const;
  /// Whether the last frame drawn for a window, if one came after the
  /// `frame`th, showed the tile (a rectangle of one tile, whose size tells
  /// its level) no more: work for a tile the view has left can be let go.
  /// Any thread.
  bool leftTileOutSince(uint64_t frame, const Rect& tile) const;

  /// Waits, at most `timeout` of real time, until no tile is being drawn in
  /// the background (and no tileOnItsWay token lives); answers whether none
  /// is. For tests, tours and shutdown.
  bool waitForPendingTiles(Clock::Duration timeout = Clock::kForever) const;

 protected:
  void drawComposited(GraphicsContext& context, Layer& model, const RenderOptions& options) const override;
  bool drawsComposited() const override { return true; }

 private:
  struct TileStore;
  // A tile drawn in the background has arrived (on the thread that asked).
  void tileArrived() { didChange(); }

  Size tileSize_{256, 256};
  size_t levelsOfDetail_ = 1;
  size_t levelsOfDetailBias_ = 0;
  std::shared_ptr<TileStore> tiles_;
};

}  // namespace platform
