#pragma once
// The classes of the program, by name: a class is looked up by its name (an
// unregistered name answers absent), and the program's classes can be listed
// with their ancestors (ClassInfo::superclass) for scans at start-up.
//
//   // in Trail.cpp, at namespace scope:
//   PLATFORM_REGISTER_CLASS(Trail);
//
//   if (const platform::ClassInfo* c = platform::ClassRegistry::lookup("Trail")) { ... }
//
// Classes register while the program starts (static initialisation), so a
// class is listed when its source file is part of the program. Thread-safe.

#include <string_view>
#include <vector>

#include "platform/core/Object.h"

namespace platform {

class ClassRegistry {
 public:
  /// Adds the class and its ancestors; adding one again changes nothing.
  static void add(const ClassInfo& cls);
  /// The class of that name; null when none is registered under it.
  static const ClassInfo* lookup(std::string_view name);
  /// Every registered class, in the order they were added (ancestors before
  /// the first class that brought them in).
  static std::vector<const ClassInfo*> classes();
};

}  // namespace platform

#define PLATFORM_REGISTER_CLASS_JOIN2(a, b) a##b
#define PLATFORM_REGISTER_CLASS_JOIN(a, b) PLATFORM_REGISTER_CLASS_JOIN2(a, b)
/// Registers `Class` (a platform::Object with PLATFORM_OBJECT) at start-up.
#define PLATFORM_REGISTER_CLASS(Class)                                                     \
  [[maybe_unused]] static const bool PLATFORM_REGISTER_CLASS_JOIN(kRegistered, __LINE__) = \
      (::platform::ClassRegistry::add(Class::staticClassInfo()), true)
