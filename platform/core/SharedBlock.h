#pragma once
// Reference-counted immutable blocks: a count at the head of one allocation,
// the contents after it. Values, numbers and their containers hold them
// through one pointer each.

#include <atomic>
#include <cstdint>
#include <utility>

namespace platform::detail {

/// The head of an immutable block shared by whatever holds it; the block's
/// contents follow it in the same allocation.
struct SharedBlock {
  std::atomic<uint32_t> holders{1};
};

/// Adds a holder to the block.
inline void retainBlock(SharedBlock* block, uint32_t holds = 1) {
  block->holders.fetch_add(holds, std::memory_order_relaxed);
}

/// Lets go of the block; true when this was its last holder.
inline bool releaseLastHolder(SharedBlock* block) {
  // A sole holder needs no atomic decrement: nobody else can take the block.
  return block->holders.load(std::memory_order_acquire) == 1 ||
         block->holders.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

/// One holder of a shared block; the last one to let go hands it to `Free`.
template <void (*Free)(SharedBlock*)>
class BlockRef {
 public:
  BlockRef() = default;
  /// Takes over the block's first holder.
  explicit BlockRef(SharedBlock* block) : block_(block) {}
  BlockRef(const BlockRef& other) : block_(other.block_) {
    if (block_) retainBlock(block_);
  }
  BlockRef(BlockRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  BlockRef& operator=(BlockRef other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~BlockRef() {
    // The static analyser follows one holder at a time and cannot see the
    // count that keeps a block alive for the others.
    if (block_ && releaseLastHolder(block_)) Free(block_);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
  }

  SharedBlock* get() const { return block_; }
  /// Gives up the hold without letting go of it: the caller lets go later.
  SharedBlock* release() { return std::exchange(block_, nullptr); }
  explicit operator bool() const { return block_ != nullptr; }
  friend bool operator==(const BlockRef& a, const BlockRef& b) { return a.block_ == b.block_; }

 private:
  SharedBlock* block_ = nullptr;
};

/// A block holding one item of type T.
template <class T>
struct Boxed : SharedBlock {
  template <class... Args>
  explicit Boxed(Args&&... args) : item(std::forward<Args>(args)...) {}
  T item;
};

template <class T>
void freeBoxed(SharedBlock* block) {
  delete static_cast<Boxed<T>*>(block);
}

/// A shared immutable T behind one pointer.
template <class T>
class BoxRef {
 public:
  BoxRef() = default;
  template <class... Args>
  static BoxRef make(Args&&... args) {
    BoxRef r;
    r.ref_ = Ref(new Boxed<T>(std::forward<Args>(args)...));
    return r;
  }
  const T* get() const { return ref_ ? &static_cast<Boxed<T>*>(ref_.get())->item : nullptr; }
  explicit operator bool() const { return static_cast<bool>(ref_); }

 private:
  using Ref = BlockRef<freeBoxed<T>>;
  Ref ref_;
};

}  // namespace platform::detail
