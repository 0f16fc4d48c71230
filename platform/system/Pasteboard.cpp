/*
 * Shares named boards through one process-wide map and mirrors each persistent one to a
 * property-list file. A lookup tries the map, then the disk, and only then creates, all under the
 * registry lock, so callers asking for the same name get the same object. Each board guards its
 * items, flag and counter with a lock of its own. After loading, contents change only through
 * setItems, which also counts the change and saves it.
 */
#include "platform/system/Pasteboard.h"

#include <cstdio>
#include <map>

#include "platform/core/ClassRegistry.h"
#include "platform/core/Log.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "platform/formats/PropertyList.h"
#include "platform/text/Path.h"

namespace platform {

struct Pasteboard::Passkey {
  explicit Passkey() = default;
};

ClassInfo& Pasteboard::staticClassInfo() {
  static ClassInfo info("Pasteboard", &Object::staticClassInfo());
  return info;
}

PLATFORM_REGISTER_CLASS(Pasteboard);

namespace {

std::mutex gRegistryMutex;
std::map<std::string, std::shared_ptr<Pasteboard>>& registry() {
  // Allocated once and never destroyed, so code that runs during static destruction at exit can
  // still use the map.
  static auto* boards = new std::map<std::string, std::shared_ptr<Pasteboard>>();
  return *boards;
}

std::string folder() { return appendingPathComponent(Sandbox::libraryDirectory(), "Pasteboards"); }

// Names may hold any character: the file is named by the name's bytes in hex.
std::string fileFor(const std::string& name) {
  std::string hex;
  char two[3];
  // The bytes must be unsigned: a negative char would widen to eight hex digits and be cut short.
  // "a/b" becomes "612f62.plist", so a slash in a name cannot split the path.
  for (unsigned char c : name) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  return appendingPathComponent(folder(), hex + ".plist");
}

// Deletes the kept copy, if there is one.
void forget(const std::string& name) {
  std::string path = fileFor(name);
  ErrorPtr error;
  if (FileManager::fileExists(path) && !FileManager::removeItem(path, &error))
    log("Pasteboard: the kept copy of \"%@\" cannot be deleted (%@)", name, error->localizedDescription());
}

}  // namespace

Pasteboard::Pasteboard(const Passkey&, std::string name) : name_(std::move(name)) {}

std::shared_ptr<Pasteboard> Pasteboard::withName(const std::string& name, bool create) {
  if (name.empty()) return nullptr;
  std::lock_guard lock(gRegistryMutex);
  auto& boards = registry();
  if (auto it = boards.find(name); it != boards.end()) return it->second;
  std::string path = fileFor(name);
  std::shared_ptr<Pasteboard> board;
  if (FileManager::fileExists(path)) {
    ErrorPtr error;
    Value stored = PropertyList::readFile(path, nullptr, &error);
    board = std::make_shared<Pasteboard>(Passkey{}, name);
    // Set directly, not through setPersistent, which would save the still empty items over the
    // file being loaded. No lock is needed, as no one else has the board yet.
    board->persistent_ = true;
    if (const Array* items = stored.asArray()) {
      for (const Value& item : *items)
        if (const Dictionary* d = item.asDictionary()) board->items_.push_back(*d);
    } else {
      // The unreadable file stays on disk until the next save replaces it.
      log("Pasteboard: the kept pasteboard \"%@\" cannot be read (%@); it starts empty", name,
          error ? error->localizedDescription() : std::string("not a list of items"));
    }
  } else if (create) {
    board = std::make_shared<Pasteboard>(Passkey{}, name);
  } else {
    return nullptr;
  }
  boards.emplace(name, board);
  return board;
}

void Pasteboard::remove(const std::string& name) {
  std::lock_guard lock(gRegistryMutex);
  registry().erase(name);
  if (!name.empty()) forget(name);
}

bool Pasteboard::isPersistent() const {
  std::lock_guard lock(mutex_);
  return persistent_;
}

void Pasteboard::setPersistent(bool persistent) {
  std::lock_guard lock(mutex_);
  // Setting the same value again neither rewrites nor deletes the file.
  if (persistent_ == persistent) return;
  persistent_ = persistent;
  if (persistent)
    saveLocked();
  else
    forget(name_);
}

// The caller must hold mutex_, which is not recursive, so locking it here would deadlock. A board
// that is not persistent has nothing to write and counts as success.
bool Pasteboard::saveLocked() const {
  if (!persistent_) return true;
  ErrorPtr error;
  if (!FileManager::createDirectory(folder(), true, &error) ||
      !PropertyList::writeFile(Value(Array(std::vector<Value>(items_.begin(), items_.end()))), fileFor(name_),
                               PropertyListFormat::Binary, true, &error)) {
    log("Pasteboard: \"%@\" cannot be kept (%@)", name_, error ? error->localizedDescription() : std::string());
    return false;
  }
  return true;
}

std::vector<Dictionary> Pasteboard::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

bool Pasteboard::setItems(std::vector<Dictionary> items) {
  // Every item is checked before anything is touched, so one bad value leaves the old items, the
  // counter and the file as they were.
  for (const Dictionary& item : items)
    if (!PropertyList::isValid(Value(item))) return false;
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++changeCount_;
  // A failed write is only logged: the new items stand in memory, and the call still returns true.
  saveLocked();
  return true;
}

Value Pasteboard::valueForType(std::string_view type) const {
  std::lock_guard lock(mutex_);
  for (const Dictionary& item : items_)
    if (const Value* value = item.find(type)) return *value;
  return Value();
}

bool Pasteboard::setValue(const Value& value, const std::string& type) { return setItems({Dictionary{{type, value}}}); }

std::vector<std::string> Pasteboard::types() const {
  std::lock_guard lock(mutex_);
  // front() on an empty vector is undefined, hence the test.
  return items_.empty() ? std::vector<std::string>{} : items_.front().keys();
}

long Pasteboard::changeCount() const {
  std::lock_guard lock(mutex_);
  return changeCount_;
}

}  // namespace platform
