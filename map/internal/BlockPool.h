#pragma once
// Freed blocks of one size kept for the next object of that size: a map's
// markers and their annotations come and go by the hundred with every
// answer, and a block taken back from a short list costs a fraction of the
// heap's way for blocks of their size. Each thread keeps its own list (no
// lock): a block goes onto the list of the thread that gives it back, at
// most kKept wait there, the rest and those of an ending thread go back to
// the heap.
//
//   auto marker = std::allocate_shared<KMMarker>(map_detail::PoolAllocator<KMMarker>(), image, anchor);
//
// Under AddressSanitizer the allocator uses the heap directly, so that a
// use after release is still reported.

#include <cstddef>
#include <new>

#include "platform/core/Sanitizers.h"

namespace map_detail {

template <size_t Size, size_t Align>
class BlockPool {
 public:
  static constexpr size_t kKept = 1024;

  /// A block of the calling thread's list, else one from the heap.
  static void* take() {
    List& l = list();
    if (Free* f = l.head) {
      l.head = f->next;
      --l.count;
      return f;
    }
    return fromHeap();
  }

  /// Onto the calling thread's list while it has room (and the thread is
  /// not ending), else back to the heap.
  static void give(void* block) noexcept {
    if (!block) return;
    List& l = list();
    if (l.closed || l.count >= kKept) {
      toHeap(block);
      return;
    }
    closeAtThreadEnd();
    l.head = ::new (block) Free{l.head};
    ++l.count;
  }

  /// Blocks waiting in the calling thread's list.
  static size_t waiting() { return list().count; }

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
  /// Plain data, so that it is there (closed) even after the thread's
  /// destructors ran: blocks given then go to the heap.
  struct List {
    Free* head;
    size_t count;
    bool closed;
  };
  static List& list() {
    thread_local List l{nullptr, 0, false};
    return l;
  }
  /// At the end of the thread the waiting blocks go back to the heap.
  struct Closer {
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      List& l = list();
      l.closed = true;
      while (Free* f = l.head) {
        l.head = f->next;
        toHeap(f);
      }
      l.count = 0;
    }
  };
  static void closeAtThreadEnd() { thread_local Closer closer; }
};

inline constexpr bool kPoolBlocks = !platform::kAddressSanitizer;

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
    if (n == 1) return static_cast<T*>(kPoolBlocks ? Pool::take() : Pool::fromHeap());
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(::operator new(n * sizeof(T)));
    }
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n == 1) {
      if (kPoolBlocks) {
        Pool::give(p);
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
