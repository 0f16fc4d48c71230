#pragma once
// The client's settings store: one dictionary in the standard user defaults
// under "vigil_<application ID>", made of named sub-dictionaries of
// property-list values ("session", "device_id", "current_device", ...).
//
//   CRPreferences prefs("6e96f88da8a3b9f5b3c14674");
//   bool written = false;
//   prefs.storeValue(Value(3), "session_num", "session", &written);
//   Value n = prefs.getValueWithKey("session_num", "session");
//
// Every write reads the stored dictionary, changes one entry and writes it
// back under one process-wide lock, so writes from several threads (and
// several stores of the same ID) never undo each other. Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/Value.h"

class CRPreferences {
 public:
  explicit CRPreferences(std::string_view appId);

  /// "vigil_<application ID>".
  const std::string& vigilKey() const { return vigilKey_; }

  /// The whole stored dictionary; nothing when none is stored.
  std::optional<platform::Dictionary> getRootDict() const;
  /// One sub-dictionary; nothing when it is not stored.
  std::optional<platform::Dictionary> getDict(std::string_view name) const;
  /// The value under the key in the sub-dictionary; nil when absent.
  platform::Value getValueWithKey(std::string_view key, std::string_view dictionaryName) const;

  /// Stores the value under the key in the sub-dictionary and synchronises the
  /// defaults (at the end of the open Batch, if any), unless it equals the
  /// stored value. `wasWritten` tells whether
  /// it wrote; nothing is written for a nil value or one a property list
  /// cannot hold.
  void storeValue(const platform::Value& value, std::string_view key, std::string_view dictionaryName,
                  bool* wasWritten = nullptr);
  /// storeValue for every entry, in one write (none when nothing changes).
  void storeValues(const platform::Dictionary& values, std::string_view dictionaryName);
  /// Removes the key (always writes).
  void clearValueForKey(std::string_view key, std::string_view dictionaryName);

  /// The description of the whole dictionary.
  std::string describe() const;

  /// While one lives, writes change the defaults at once (readers see them)
  /// but synchronise them only when the last such scope of this store ends,
  /// once for them all. For a run of writes made together, as at start.
  class Batch {
   public:
    explicit Batch(CRPreferences& preferences);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    CRPreferences& preferences_;
  };

 private:
  using Change = std::pair<std::string, platform::Value>;
  /// Puts the changes (removes their keys when clearing) into the
  /// sub-dictionary; true when it wrote.
  bool write(const std::vector<Change>& changes, std::string_view dictionaryName, bool clear);

  std::string vigilKey_;
  // Under the write lock: open batches, and whether one left a write unsynchronised.
  int batches_ = 0;
  bool unsynchronised_ = false;
};
