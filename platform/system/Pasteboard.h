#pragma once
// Named pasteboards: places where applications leave typed values for each
// other. A pasteboard holds items; each item maps a type ("public.utf8-plain-text",
// "com.example.uuid") to a value (text, data, or any property-list value).
// Pasteboards live for the process; a persistent one is also kept in the
// sandbox's Library ("Library/Pasteboards") and found there again by name.
//
//   auto board = Pasteboard::withName("shared-ids", /*create=*/true);
//   board->setPersistent(true);
//   board->setValue(Data::fromString("..."), "com.example.uuid");
//   if (auto found = Pasteboard::withName("shared-ids", false)) { ... }
//
// Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Object.h"

namespace platform {

class Pasteboard final : public Object {
  PLATFORM_OBJECT(Pasteboard)

 public:
  /// The pasteboard of that name. When there is none (in memory or kept in
  /// Library), a new empty one when `create`, else null. An empty name is none.
  static std::shared_ptr<Pasteboard> withName(const std::string& name, bool create);
  /// Forgets the pasteboard, and its copy in Library.
  static void remove(const std::string& name);

  const std::string& name() const { return name_; }

  /// Kept in Library (written at every change) or only in memory.
  bool isPersistent() const;
  void setPersistent(bool persistent);

  /// The items, each a dictionary of type → value.
  std::vector<Dictionary> items() const;
  /// Replaces the items. Values that a property list cannot hold are refused
  /// (the call answers false and changes nothing).
  bool setItems(std::vector<Dictionary> items);
  /// The value of the first item that has the type; nil when none has.
  Value valueForType(std::string_view type) const;
  /// Replaces everything with one item holding `value` under `type`.
  bool setValue(const Value& value, const std::string& type);
  /// The types of the first item.
  std::vector<std::string> types() const;
  /// Goes up by one at every change.
  long changeCount() const;

  struct Passkey;
  Pasteboard(const Passkey&, std::string name);

 private:
  bool saveLocked() const;
  const std::string name_;
  mutable std::mutex mutex_;
  bool persistent_ = false;
  std::vector<Dictionary> items_;
  long changeCount_ = 0;
};

}  // namespace platform
