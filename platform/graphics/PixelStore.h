#pragma once
// Where the pixels of pictures and bitmaps live: large blocks of their own,
// apart from the allocator's heap.
//
// Pictures of a quarter of a megabyte (a map tile) are made and freed by the
// hundred a minute on many threads. In the allocator's arenas what they free
// stays between the small blocks that other work keeps, held until someone
// trims it, and a burst of them leaves the process hundreds of megabytes
// larger. Here each block of pixels is a mapping of its own: a freed block is
// kept ready for the next picture of its size while the blocks kept free
// stay within kKeptFreeBytes, and beyond that its pages go back to the
// system at once (the block's address stays ours, within
// kGivenBackAddressBytes, and is used again, with fresh pages, for a later
// picture of its size). giveBackPixels() hands the kept blocks' pages back
// too, when the work has settled.
//
// Blocks below kStoredFromBytes (icons, glyph masks) come from the heap as
// any small allocation does.
//
// Any thread may take and release blocks. The store's lock is held only
// while a list is changed, never across a call to the system; nobody waits
// for anything else under it.

#include <cstddef>
#include <cstdint>

namespace platform {

/// A block of pixel bytes, the store's until released (moved, or destroyed).
class PixelBuffer {
 public:
  /// Blocks of at least this size are the store's; smaller ones the heap's.
  static constexpr size_t kStoredFromBytes = size_t{64} << 10;

  PixelBuffer() = default;
  PixelBuffer(PixelBuffer&& other) noexcept;
  PixelBuffer& operator=(PixelBuffer&& other) noexcept;
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;
  ~PixelBuffer();

  /// A block of `bytes` (more than 0), every byte 0 when `cleared`, else
  /// with any content; empty when the memory cannot be had.
  static PixelBuffer make(size_t bytes, bool cleared);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  /// Gives the block back now (the buffer is then empty).
  void reset();

 private:
  PixelBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

/// The store's figures, in bytes of whole pages (blocks from the heap are not counted).
struct PixelStoreFigures {
  size_t inUse = 0;      // blocks held by buffers
  size_t keptFree = 0;   // free blocks kept with their pages, ready for use
  size_t givenBack = 0;  // free blocks whose pages went back to the system
};

/// The free blocks' pages kept at most (beyond them a freed block's pages go back at once).
inline constexpr size_t kKeptFreeBytes = size_t{8} << 20;
/// The free blocks whose pages went back, kept at most to be used again (in
/// bytes of address space, no memory): beyond them a freed block's address
/// goes back too. Pictures come in many sizes; each would otherwise keep
/// blocks of its own without end.
inline constexpr size_t kGivenBackAddressBytes = size_t{128} << 20;

PixelStoreFigures pixelStoreFigures();

/// Hands the pages of the free blocks kept back to the system: call it once
/// a burst of drawing has settled. Answers the bytes given back.
size_t giveBackPixels();

}  // namespace platform
