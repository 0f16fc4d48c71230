#include "platform/graphics/PixelStore.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/Sanitizers.h"
#ifdef YS_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace platform {

namespace {

// A free block is marked unusable for the address sanitizer, so that a use
// after its release is reported as it would be for the heap's blocks.
void poison([[maybe_unused]] uint8_t* block, [[maybe_unused]] size_t length) {
#ifdef YS_ADDRESS_SANITIZER
  ASAN_POISON_MEMORY_REGION(block, length);
#endif
}

void unpoison([[maybe_unused]] uint8_t* block, [[maybe_unused]] size_t length) {
#ifdef YS_ADDRESS_SANITIZER
  ASAN_UNPOISON_MEMORY_REGION(block, length);
#endif
}

class Store {
 public:
  static Store& shared() {
    // Never destroyed: buffers may be released by static objects' destructors.
    static Store* const store = new Store;
    return *store;
  }

  size_t lengthOf(size_t bytes) const { return (bytes + page_ - 1) / page_ * page_; }

  uint8_t* take(size_t bytes, bool cleared) {
    const size_t length = lengthOf(bytes);
    uint8_t* block = nullptr;
    bool kept = false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (auto it = keptFree_.find(length); it != keptFree_.end() && !it->second.empty()) {
        block = it->second.back();
        it->second.pop_back();
        figures_.keptFree -= length;
        kept = true;
      } else if (auto at = givenBack_.find(length); at != givenBack_.end() && !at->second.empty()) {
        block = at->second.back();
        at->second.pop_back();
        figures_.givenBack -= length;
      }
      if (block) figures_.inUse += length;
    }
    if (!block) {
      // A block never used before: pages the system gives filled with zeros.
      void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) return nullptr;
      block = static_cast<uint8_t*>(mapped);
      std::lock_guard<std::mutex> g(m_);
      figures_.inUse += length;
    }
    unpoison(block, length);
    // Pages that went back come again filled with zeros; a kept block holds its last picture.
    if (kept && cleared) std::memset(block, 0, bytes);
    return block;
  }

  void release(uint8_t* block, size_t bytes) {
    const size_t length = lengthOf(bytes);
    poison(block, length);
    {
      std::lock_guard<std::mutex> g(m_);
      figures_.inUse -= length;
      if (figures_.keptFree + length <= kKeptFreeBytes) {
        keptFree_[length].push_back(block);
        figures_.keptFree += length;
        return;
      }
    }
    giveBack(block, length);
  }

  size_t giveBackKept() {
    std::unordered_map<size_t, std::vector<uint8_t*>> blocks;
    {
      std::lock_guard<std::mutex> g(m_);
      blocks.swap(keptFree_);
      figures_.keptFree = 0;
    }
    size_t given = 0;
    for (auto& [length, list] : blocks) {
      for (uint8_t* block : list) {
        given += length;
        giveBack(block, length);
      }
    }
    return given;
  }

  // A free block's pages go back to the system; its address is kept for a
  // later block of its length while the addresses kept stay within their
  // bound, and goes back too otherwise (or when its pages could not go).
  void giveBack(uint8_t* block, size_t length) {
    if (::madvise(block, length, MADV_DONTNEED) == 0) {
      std::lock_guard<std::mutex> g(m_);
      if (figures_.givenBack + length <= kGivenBackAddressBytes) {
        givenBack_[length].push_back(block);
        figures_.givenBack += length;
        return;
      }
    }
    unmap(block, length);
  }

  // The block goes back whole: its address and whatever pages it holds.
  static void unmap(uint8_t* block, size_t length) {
    unpoison(block, length);
    ::munmap(block, length);
  }

  PixelStoreFigures figures() {
    std::lock_guard<std::mutex> g(m_);
    return figures_;
  }

 private:
  Store() : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {}

  const size_t page_;
  std::mutex m_;
  std::unordered_map<size_t, std::vector<uint8_t*>> keptFree_;   // by length
  std::unordered_map<size_t, std::vector<uint8_t*>> givenBack_;  // by length
  PixelStoreFigures figures_;
};

}  // namespace

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PixelBuffer::~PixelBuffer() { reset(); }

PixelBuffer PixelBuffer::make(size_t bytes, bool cleared) {
  if (bytes == 0) return {};
  if (bytes < kStoredFromBytes) {
    void* block = cleared ? std::calloc(bytes, 1) : std::malloc(bytes);
    return block ? PixelBuffer(static_cast<uint8_t*>(block), bytes) : PixelBuffer();
  }
  uint8_t* block = Store::shared().take(bytes, cleared);
  return block ? PixelBuffer(block, bytes) : PixelBuffer();
}

void PixelBuffer::reset() {
  uint8_t* block = std::exchange(data_, nullptr);
  const size_t bytes = std::exchange(size_, 0);
  if (!block) return;
  if (bytes < kStoredFromBytes)
    std::free(block);
  else
    Store::shared().release(block, bytes);
}

PixelStoreFigures pixelStoreFigures() { return Store::shared().figures(); }

size_t giveBackPixels() { return Store::shared().giveBackKept(); }

}  // namespace platform
