#pragma once
// Freed blocks of one size kept for the next object of that size: a map's
// markers and their annotations come and go by the hundred with every
// answer, and a block taken back from a short list costs a fraction of the
// heap's way for blocks of their size. At most kKept blocks wait; the rest
// go back to the heap. Any thread may take and give.
//
//   auto marker = std::allocate_shared<KMMarker>(map_detail::PoolAllocator<KMMarker>(), image, anchor);
//
// Under AddressSanitizer the allocator uses the heap directly, so that a
// use after release is still reported.

#include <cstddef>
#include <mutex>
#include <new>

namespace map_detail {

template <size_t Size, size_t Align>
class BlockPool {
 public:
  static constexpr size_t kKept = 1024;

  /// The pool of blocks of this size (never destroyed: blocks may still
  /// come back while the program ends).
  static BlockPool& shared() {
    static auto* pool = new BlockPool;
    return *pool;
  }

  void* take() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (Free* f = free_) {
        free_ = f->next;
        --count_;
        return f;
      }
    }
    return fromHeap();
  }

  void give(void* block) noexcept {
    if (!block) return;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (count_ < kKept) {
        free_ = ::new (block) Free{free_};
        ++count_;
        return;
      }
    }
    toHeap(block);
  }

  /// Blocks waiting.
  size_t waiting() const {
    std::lock_guard<std::mutex> g(mutex_);
    return count_;
  }

  static void* fromHeap() {
    if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return ::operator new(Size, std::align_val_t(Align));
    } else {
      return ::operator new(Size);
    }
  }
  static void toHeap(void* block) noexcept {
    if constexpr (Align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block, std::align_val_t(Align));
    } else {
      ::operator delete(block);
    }
  }

 private:
  struct Free {
    Free* next;
  };
  static_assert(Size >= sizeof(Free) && Align >= alignof(Free), "a block holds the link of the free list");

  mutable std::mutex mutex_;
  Free* free_ = nullptr;
  size_t count_ = 0;
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolBlocks = false;
#else
inline constexpr bool kPoolBlocks = true;
#endif
#else
inline constexpr bool kPoolBlocks = true;
#endif

/// An allocator for std::allocate_shared: single objects from the pool of
/// their size, arrays from the heap.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  using Pool = BlockPool<sizeof(T), alignof(T)>;

  PoolAllocator() = default;
  template <typename U>
  explicit PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n == 1) return static_cast<T*>(kPoolBlocks ? Pool::shared().take() : Pool::fromHeap());
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      if (kPoolBlocks) {
        Pool::shared().give(p);
      } else {
        Pool::toHeap(p);
      }
      return;
    }
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(alignof(T)));
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace map_detail
