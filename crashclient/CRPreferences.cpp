/*
 * Keeps settings as named sub-dictionaries inside one root dictionary in the user defaults.
 * Getters read the defaults afresh on each call and take no lock. The store and clear calls meet
 * in write, which rebuilds the sub-dictionary and the root under a process-wide mutex and then
 * synchronises, or leaves that to the end of the open Batch.
 */
#include "crashclient/CRPreferences.h"

#include <mutex>

#include "platform/formats/PropertyList.h"
#include "platform/system/UserDefaults.h"

namespace {

// One lock for every store: the read-modify-write of the stored dictionary.
std::mutex& writeMutex() {
  // Never deleted, so a store used during process exit can still lock it.
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

CRPreferences::CRPreferences(std::string_view appId) : vigilKey_("vigil_" + std::string(appId)) {}

std::optional<platform::Dictionary> CRPreferences::getRootDict() const {
  return platform::UserDefaults::standardUserDefaults()->dictionaryForKey(vigilKey_);
}

std::optional<platform::Dictionary> CRPreferences::getDict(std::string_view name) const {
  std::optional<platform::Dictionary> root = getRootDict();
  if (!root) return std::nullopt;
  // The pointer leads into the local root, so the sub-dictionary is returned as a copy. A stored
  // value of another type counts as absent.
  if (const platform::Dictionary* sub = (*root)[name].asDictionary()) return *sub;
  return std::nullopt;
}

platform::Value CRPreferences::getValueWithKey(std::string_view key, std::string_view dictionaryName) const {
  std::optional<platform::Dictionary> sub = getDict(dictionaryName);
  return sub ? (*sub)[key] : platform::Value();
}

void CRPreferences::storeValue(const platform::Value& value, std::string_view key, std::string_view dictionaryName,
                               bool* wasWritten) {
  // Set first, so that the early return below also reports that nothing was written.
  if (wasWritten) *wasWritten = false;
  if (value.isNil() || !platform::PropertyList::isValid(value)) return;
  bool written = write({{std::string(key), value}}, dictionaryName, false);
  if (wasWritten) *wasWritten = written;
}

void CRPreferences::storeValues(const platform::Dictionary& values, std::string_view dictionaryName) {
  std::vector<Change> changes;
  for (const auto& [key, value] : values) {
    // Unfit entries are dropped one by one and the rest still go in; if none is left, write finds
    // no change.
    if (!value.isNil() && platform::PropertyList::isValid(value)) changes.emplace_back(key, value);
  }
  write(changes, dictionaryName, false);
}

void CRPreferences::clearValueForKey(std::string_view key, std::string_view dictionaryName) {
  write({{std::string(key), platform::Value()}}, dictionaryName, true);
}

bool CRPreferences::write(const std::vector<Change>& changes, std::string_view dictionaryName, bool clear) {
  std::lock_guard lock(writeMutex());
  auto defaults = platform::UserDefaults::standardUserDefaults();
  platform::Dictionary root = defaults->dictionaryForKey(vigilKey_).value_or(platform::Dictionary());
  // If something other than a dictionary is stored under this name, the write starts from an empty
  // one and replaces it.
  const platform::Dictionary* stored = root[dictionaryName].asDictionary();
  platform::Dictionary sub = stored ? *stored : platform::Dictionary();

  platform::DictionaryBuilder changedSub(sub);
  bool changed = false;
  for (const auto& [key, value] : changes) {
    // A removal counts as a change even when the key is absent; a set counts only if the value
    // differs from the stored one.
    if (clear) {
      changedSub.remove(key);
      changed = true;
    } else if (!(sub[key] == value)) {
      changedSub.set(key, value);
      changed = true;
    }
  }
  if (!changed) return false;
  platform::DictionaryBuilder changedRoot(root);
  changedRoot.set(std::string(dictionaryName), changedSub.build());
  defaults->setObject(changedRoot.build(), vigilKey_);
  // The count belongs to this object, so another store of the same ID still synchronises at once
  // while a batch is open here.
  if (batches_ > 0)
    unsynchronised_ = true;
  else
    defaults->synchronize();
  return true;
}

// The lock is held only while the count changes, not for the scope's lifetime; otherwise write,
// which takes the same non-recursive mutex, would deadlock inside a batch. The store must outlive
// the scope.
CRPreferences::Batch::Batch(CRPreferences& preferences) : preferences_(preferences) {
  std::lock_guard lock(writeMutex());
  ++preferences_.batches_;
}

CRPreferences::Batch::~Batch() {
  std::lock_guard lock(writeMutex());
  // With two nested scopes the inner one takes the count from 2 to 1 and returns; the outer one
  // reaches 0 and synchronises, but only if a write was left pending.
  if (--preferences_.batches_ > 0 || !preferences_.unsynchronised_) return;
  preferences_.unsynchronised_ = false;
  platform::UserDefaults::standardUserDefaults()->synchronize();
}

std::string CRPreferences::describe() const {
  std::optional<platform::Dictionary> root = getRootDict();
  return root ? root->description() : platform::Value().description();
}
