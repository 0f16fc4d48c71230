#pragma once
// A set of pointers in one flat table: open addressing with linear probing,
// at most half full, and removal that shifts the following entries back
// (no tombstones), so a set that is filled and emptied over and over
// allocates nothing once it has grown.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace map_detail {

template <typename T>
class PointerSet {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  bool contains(const T* p) const {
    if (!p || slots_.empty()) return false;
    for (size_t i = home(p);; i = next(i)) {
      if (slots_[i] == p) return true;
      if (!slots_[i]) return false;
    }
  }
  size_t count(const T* p) const { return contains(p) ? 1 : 0; }

  /// False when it was there already (the null pointer is never held).
  bool insert(const T* p) {
    if (!p) return false;
    if (2 * (count_ + 1) > slots_.size()) grow(count_ + 1);
    size_t i = home(p);
    for (; slots_[i]; i = next(i))
      if (slots_[i] == p) return false;
    slots_[i] = p;
    ++count_;
    return true;
  }

  /// 1 when it was there, else 0.
  size_t erase(const T* p) {
    if (!p || slots_.empty()) return 0;
    size_t i = home(p);
    for (; slots_[i] != p; i = next(i))
      if (!slots_[i]) return 0;
    // Each entry after the hole that may not stay beyond it moves into it.
    for (size_t j = next(i);; j = next(j)) {
      if (!slots_[j]) break;
      const size_t h = home(slots_[j]);
      // Stays when its home lies cyclically within (i, j].
      const bool stays = i < j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i] = nullptr;
    --count_;
    return 1;
  }

  void clear() {
    if (count_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), nullptr);
    count_ = 0;
  }

  void reserve(size_t n) {
    if (2 * n > slots_.size()) grow(n);
  }

 private:
  size_t home(const T* p) const {
    // Fibonacci hashing of the address (its low bits are alignment).
    const auto bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    return static_cast<size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void grow(size_t n) {
    size_t room = 16;
    unsigned bits = 4;
    while (room < 2 * n) {
      room *= 2;
      ++bits;
    }
    std::vector<const T*> old(room, nullptr);
    old.swap(slots_);
    shift_ = 64 - bits;
    count_ = 0;
    for (const T* p : old)
      if (p) insert(p);
  }

  std::vector<const T*> slots_;
  unsigned shift_ = 64;
  size_t count_ = 0;
};

}  // namespace map_detail
