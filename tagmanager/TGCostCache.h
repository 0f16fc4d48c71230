#pragma once
// A small thread-safe cache bounded by the total cost of its entries: when a
// new entry brings the total above the limit, the least recently used entries
// leave until it fits again. An entry whose own cost is above the limit is not
// kept. Values are handed out by copy (shared pointers in practice).

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<>>
class TGCostCache {
 public:
  explicit TGCostCache(uint64_t totalCostLimit) : totalCostLimit_(totalCostLimit) {}
  TGCostCache(const TGCostCache&) = delete;
  TGCostCache& operator=(const TGCostCache&) = delete;

  uint64_t totalCostLimit() const { return totalCostLimit_; }

  template <class K>
  std::optional<Value> objectForKey(const K& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    entries_.splice(entries_.begin(), entries_, it->second);
    return it->second->value;
  }

  void setObject(Value value, Key key, uint64_t cost) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) {
      totalCost_ -= it->second->cost;
      entries_.erase(it->second);
      index_.erase(it);
    }
    if (cost > totalCostLimit_) return;
    entries_.push_front(Entry{key, std::move(value), cost});
    index_.emplace(std::move(key), entries_.begin());
    totalCost_ += cost;
    while (totalCost_ > totalCostLimit_) {
      Entry& last = entries_.back();
      totalCost_ -= last.cost;
      index_.erase(last.key);
      entries_.pop_back();
    }
  }

  void removeAllObjects() {
    std::lock_guard lock(mutex_);
    index_.clear();
    entries_.clear();
    totalCost_ = 0;
  }

  size_t count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  uint64_t totalCost() const {
    std::lock_guard lock(mutex_);
    return totalCost_;
  }

 private:
  struct Entry {
    Key key;
    Value value;
    uint64_t cost;
  };

  const uint64_t totalCostLimit_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash, Equal> index_;
  uint64_t totalCost_ = 0;
};
