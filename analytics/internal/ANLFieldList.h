#pragma once
// The fields of a hit or an ecommerce object while it is being made: in the
// order they were first set, a field set again keeping its place and taking
// the new value. Small (a few dozen fields at most), so found by a scan.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Value.h"

class ANLFieldList {
 public:
  /// Whether there is a key; without one, the warning "nil key not allowed in
  /// <setter>" goes straight to the logger (without the common prefix).
  static bool requireKey(const std::optional<std::string_view>& key, std::string_view setter);

  void set(std::string_view field, platform::Value value) {
    for (auto& entry : entries_) {
      if (entry.first == field) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::string(field), std::move(value));
  }
  const platform::Value* find(std::string_view field) const {
    for (const auto& entry : entries_)
      if (entry.first == field) return &entry.second;
    return nullptr;
  }
  void assign(const platform::Dictionary& fields) { entries_.assign(fields.begin(), fields.end()); }
  platform::Dictionary dictionary() const { return platform::DictionaryBuilder(entries_).build(); }
  const std::vector<platform::Dictionary::Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<platform::Dictionary::Entry> entries_;
};
