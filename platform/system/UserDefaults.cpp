/*
 * Keeps settings in memory and writes them back to a property-list file later. Reads look in the
 * stored values first and then in the registered defaults; a setter changes the stored values,
 * marks the store dirty and puts it on a process-wide pending list. That list is drained by the
 * main loop before it waits, by the exit, and, for one path, by a store that opens or synchronizes
 * the same file. Methods ending in Locked expect the caller to hold the store's mutex, and code
 * needing both locks takes the pending list's lock first.
 */
#include "platform/system/UserDefaults.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/runtime/RunLoop.h"
#include "platform/system/Bundle.h"
#include "platform/text/Path.h"
#include "platform/text/Unicode.h"

namespace platform {

namespace {

// Never destroyed: threads still at work while the process exits may read the
// standard store; its changes are written by the exit's own writing.
std::mutex gStandardMutex;
std::shared_ptr<UserDefaults>& gStandard = *new std::shared_ptr<UserDefaults>();

double stampOf(const std::string& path) {
  // -1 stands for a file without a readable date, the same value a fresh store's stamp starts
  // with, so a file that stays missing never looks changed.
  auto date = FileManager::modificationDate(path);
  return date ? date->secondsSince1970() : -1;
}

// The stores holding changes not yet written. Its lock is taken before a
// store's own, never after. Never destroyed: stores may go at exit in any order.
struct PendingStores {
  std::mutex mutex;
  std::vector<UserDefaults*> stores;
  std::atomic<bool> any{false};
};

PendingStores& pendingStores() {
  static auto* pending = new PendingStores();
  return *pending;
}

// From the first change on, the main loop writes the pending changes before
// it waits, and so does the exit.
void startWriting() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Allocated and never freed, so the observer's registration lasts until the process ends.
    static auto* token =
        new ObserverToken(RunLoop::main().addObserver(static_cast<unsigned>(RunLoopActivity::BeforeWaiting),
                                                      [](RunLoopActivity) { UserDefaults::synchronizeAll(); }));
    (void)token;
    std::atexit([] { UserDefaults::synchronizeAll(); });
  });
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  std::lock_guard lock(gStandardMutex);
  if (!gStandard) {
    std::string name = Bundle::mainBundle()->bundleIdentifier();
    // The identifier becomes a file name, so an empty one, or one with a slash that would lead
    // into another folder, gives way to a fixed name.
    if (name.empty() || name.find('/') != std::string::npos) name = "ysportal";
    gStandard = std::make_shared<UserDefaults>(
        appendingPathComponent(Sandbox::preferencesDirectory(), appendingPathExtension(name, "plist")));
  }
  return gStandard;
}

void UserDefaults::resetStandardUserDefaults() {
  std::shared_ptr<UserDefaults> forgotten;
  {
    std::lock_guard lock(gStandardMutex);
    // Moving the pointer out leaves the global null, so the next request builds a new store. The
    // write below then happens without the global lock, and callers still holding the old store
    // can go on using it.
    forgotten = std::move(gStandard);
  }
  if (forgotten) forgotten->synchronize();
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  // Must come before the read and before this store's own lock: another store's unwritten changes
  // to the same path reach the file first, and the lock order holds.
  flushPending(&path_, nullptr);
  std::lock_guard lock(mutex_);
  readLocked();
}

UserDefaults::~UserDefaults() {
  {
    // Leaving the list under its lock waits for a flush in progress, which may be using this
    // store, and keeps later ones from finding a dangling pointer. The list's lock is released
    // before the last write.
    auto& pending = pendingStores();
    std::lock_guard lock(pending.mutex);
    std::erase(pending.stores, this);
  }
  std::lock_guard lock(mutex_);
  if (dirty_) writeLocked();
}

void UserDefaults::markPending() {
  startWriting();
  auto& pending = pendingStores();
  std::lock_guard lock(pending.mutex);
  if (std::find(pending.stores.begin(), pending.stores.end(), this) == pending.stores.end()) {
    pending.stores.push_back(this);
  }
  pending.any = true;
}

void UserDefaults::flushPending(const std::string* path, const UserDefaults* except) {
  auto& pending = pendingStores();
  // Lets a loop turn with nothing pending pass without taking the lock.
  if (!pending.any) return;
  std::lock_guard lock(pending.mutex);
  std::vector<UserDefaults*> kept;
  for (UserDefaults* store : pending.stores) {
    // A null path selects every store. Those passed over stay listed for a later flush, while the
    // others leave the list even if their write fails.
    if (store == except || (path && store->path_ != *path)) {
      kept.push_back(store);
      continue;
    }
    // A failed write is logged and tried again at the store's next change.
    std::lock_guard storeLock(store->mutex_);
    if (store->dirty_) store->writeLocked();
  }
  pending.stores = std::move(kept);
  pending.any = !pending.stores.empty();
}

void UserDefaults::synchronizeAll() { flushPending(nullptr, nullptr); }

void UserDefaults::readLocked() {
  // Taken before the contents are read: if the file is replaced in between, the older stamp makes
  // the next synchronize() read it again.
  fileStamp_ = stampOf(path_);
  if (!FileManager::fileExists(path_)) {
    values_ = Dictionary();
    return;
  }
  ErrorPtr error;
  Value v = PropertyList::readFile(path_, nullptr, &error);
  if (auto d = v.asDictionary()) {
    values_ = *d;
  } else {
    log("Cannot read user defaults %@: %@", path_, error ? error->localizedDescription() : "not a dictionary");
    values_ = Dictionary();
  }
}

bool UserDefaults::writeLocked() {
  ErrorPtr error;
  std::string folder = deletingLastPathComponent(path_);
  if (!folder.empty()) FileManager::createDirectory(folder, true);
  if (!PropertyList::writeFile(Value(values_), path_, PropertyListFormat::Binary, true, &error)) {
    log("Cannot write user defaults %@: %@", path_, error ? error->localizedDescription() : "");
    return false;
  }
  dirty_ = false;
  // Remembering the date of our own write keeps synchronize() from taking it for somebody else's.
  fileStamp_ = stampOf(path_);
  return true;
}

Value UserDefaults::objectForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  // The pointers found lead into the dictionaries, so the value is copied out while the lock is
  // held.
  if (const Value* v = values_.find(key)) return *v;
  if (const Value* v = registered_.find(key)) return *v;
  return Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto s = v.asString()) return *s;
  if (v.isNumber()) return v.description();
  return std::nullopt;
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto n = v.asNumber()) return n->int64Value();
  if (auto s = v.asString()) {
    std::string t(trimmingWhitespaceAndNewlines(*s));
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(t.c_str(), &end, 10);
    // Leading digits are enough: "42abc" gives 42 and "3.9" gives 3, while "abc" consumes nothing
    // and falls through to 0. Text beyond the 64-bit range gives the nearest limit.
    if (end != t.c_str()) return parsed;
  }
  return 0;
}

double UserDefaults::doubleForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto n = v.asNumber()) return n->doubleValue();
  if (auto s = v.asString()) {
    auto d = Decimal::fromString(trimmingWhitespaceAndNewlines(*s));
    if (d) return d->toDouble();
  }
  return 0;
}

bool UserDefaults::boolForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto n = v.asNumber()) return n->boolValue();
  if (auto s = v.asString()) {
    std::string t = asciiLowercase(trimmingWhitespaceAndNewlines(*s));
    // Text is compared after trimming and lowercasing, so " Yes " is true, but "on" and "2" are
    // false.
    return t == "yes" || t == "true" || t == "1";
  }
  return false;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto a = v.asArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.asDictionary()) return *d;
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (auto d = v.asData()) return *d;
  return std::nullopt;
}

bool UserDefaults::setObject(const Value& value, std::string_view key) {
  if (!value.isNil() && !PropertyList::isValid(value)) {
    log("Refusing to store %@ in user defaults under \"%@\": not a property-list value", value, key);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    const Value* current = values_.find(key);
    // No change means removing an absent key or storing an equal value of the same kind. The kind
    // is compared too, so an equal value of another kind still replaces the old one.
    if (value.isNil() ? current == nullptr : (current && *current == value && current->kind() == value.kind())) {
      if (!dirty_) return true;  // nothing changes; a failed write is tried again below
    } else {
      DictionaryBuilder b(values_);
      b.set(std::string(key), value);
      values_ = b.build();
      dirty_ = true;
    }
  }
  // Called after the store's lock is released, because it takes the pending list's lock, which
  // must come first.
  markPending();
  return true;
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  std::lock_guard lock(mutex_);
  // Starts from the earlier defaults, so repeated calls add up and a later value replaces an
  // earlier one for the same key. The dirty flag stays untouched.
  DictionaryBuilder b(registered_);
  for (const auto& [key, value] : defaults) b.set(key, value);
  registered_ = b.build();
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  // Stored values go in last and win: registered {a:1, b:2} with stored {b:3} gives {a:1, b:3}.
  DictionaryBuilder b(registered_);
  for (const auto& [key, value] : values_) b.set(key, value);
  return b.build();
}

bool UserDefaults::synchronize() {
  // This store is excepted so that its own write happens below, where a failure can be returned.
  flushPending(&path_, this);  // other stores' changes to the file first
  std::lock_guard lock(mutex_);
  if (dirty_) return writeLocked();
  if (stampOf(path_) != fileStamp_) readLocked();
  return true;
}

}  // namespace platform
