#pragma once
// A persisted key → value store for settings (property-list values only),
// kept as a binary property list. The standard store lies in the sandbox's
// Library/Preferences, named after the main bundle's identifier.
//
// Thread-safe. A change is seen by every reader at once and written to disk
// later, atomically, the whole file in one write however many keys changed:
// when the main run loop is about to wait (once per turn at most), at
// synchronize(), when the store goes, and at exit. Nothing is written when no
// stored value actually changed. A store opened on a file another store of
// this process has pending changes for writes those first, so it reads them;
// synchronize() likewise, and also takes up changes written by other stores.
//
//   auto defaults = UserDefaults::standardUserDefaults();
//   defaults->setObject("Ysportal_iOS_1.2", "UserAgent");
//   int64_t flag = defaults->integerForKey("cabinVisible");   // 0 when never set

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Value.h"

namespace platform {

class UserDefaults {
 public:
  /// The application's store: "<bundle identifier>.plist" ("ysportal.plist"
  /// without one) in the sandbox's preferences folder. Created on first use.
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  /// Forgets the standard store (after a test moved the sandbox or to reopen it).
  static void resetStandardUserDefaults();

  /// A store kept in the file; what the file holds is read now. An unreadable
  /// file is logged and treated as empty (and replaced at the first change).
  explicit UserDefaults(std::string path);
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& path() const { return path_; }

  /// The stored value, else the registered default, else nil.
  Value objectForKey(std::string_view key) const;
  /// A text, or a number's description; nothing otherwise.
  std::optional<std::string> stringForKey(std::string_view key) const;
  /// A number, or a text holding one; 0 otherwise.
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  /// A number's truth, or a text "YES"/"true"/"1" (any case); false otherwise.
  bool boolForKey(std::string_view key) const;
  std::optional<Array> arrayForKey(std::string_view key) const;
  std::optional<Dictionary> dictionaryForKey(std::string_view key) const;
  std::optional<Data> dataForKey(std::string_view key) const;

  /// Stores the value (nil removes the key); the file follows later (above).
  /// False, with nothing changed, for a value a property list cannot hold. A
  /// write that fails is logged; the change stays in memory and is tried again
  /// at the next change or synchronize().
  bool setObject(const Value& value, std::string_view key);
  bool setInteger(int64_t value, std::string_view key) { return setObject(Value(value), key); }
  bool setDouble(double value, std::string_view key) { return setObject(Value(value), key); }
  bool setBool(bool value, std::string_view key) { return setObject(Value(value), key); }
  bool removeObjectForKey(std::string_view key) { return setObject(Value(), key); }

  /// Values answered for keys that hold nothing; never written to disk.
  void registerDefaults(const Dictionary& defaults);
  /// The registered defaults overlaid with the stored values.
  Dictionary dictionaryRepresentation() const;

  /// Writes the pending changes of this store and of any other store on the
  /// same file now, then reads the file again if another writer changed it.
  /// False when a write fails.
  bool synchronize();

  /// Writes the pending changes of every store now (the main run loop does
  /// this before it waits; at exit it happens by itself).
  static void synchronizeAll();

  ~UserDefaults();

 private:
  bool writeLocked();
  void readLocked();
  void markPending();
  static void flushPending(const std::string* path, const UserDefaults* except);

  std::string path_;
  mutable std::mutex mutex_;
  Dictionary values_;
  Dictionary registered_;
  bool dirty_ = false;     // values_ holds changes the file does not have yet
  double fileStamp_ = -1;  // modification time last read or written
};

}  // namespace platform
