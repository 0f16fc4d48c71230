/*
 * Checks that classes are found by their registered names and listed after their ancestors, using
 * a small hierarchy made here and Application from the library.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/core/ClassRegistry.h"
#include "platform/ui/Application.h"

using namespace platform;

namespace {

class Trip : public Object {
  PLATFORM_OBJECT(Trip)
};
class SkiTrip final : public Trip {
  PLATFORM_OBJECT(SkiTrip)
};

}  // namespace

ClassInfo& Trip::staticClassInfo() {
  // The static makes one description per class, so the tests can compare addresses. The registered
  // name comes from here and differs from the C++ name.
  static ClassInfo info("RegistryTestTrip", &Object::staticClassInfo());
  return info;
}
ClassInfo& SkiTrip::staticClassInfo() {
  static ClassInfo info("RegistryTestSkiTrip", &Trip::staticClassInfo());
  return info;
}

// Only the subclass is registered; Trip must come in as its ancestor.
PLATFORM_REGISTER_CLASS(SkiTrip);

TEST(ClassRegistry, LooksClassesUpByName) {
  const ClassInfo* ski = ClassRegistry::lookup("RegistryTestSkiTrip");
  ASSERT_EQ(ski, &SkiTrip::staticClassInfo());
  // Ancestors come with the class.
  EXPECT_EQ(ClassRegistry::lookup("RegistryTestTrip"), &Trip::staticClassInfo());
  EXPECT_EQ(ClassRegistry::lookup("Application"), &Application::staticClassInfo());
  for (const char* absent : {"TGActualAdIdAccess", "CTTelephonyNetworkInfo", ""})
    EXPECT_EQ(ClassRegistry::lookup(absent), nullptr) << absent;
}

TEST(ClassRegistry, ListsClassesAfterTheirAncestors) {
  ClassRegistry::add(SkiTrip::staticClassInfo());  // again: no change
  auto classes = ClassRegistry::classes();
  // Position in the list; a class that is missing gives the list's size.
  auto at = [&](const ClassInfo& c) { return std::find(classes.begin(), classes.end(), &c) - classes.begin(); };
  // Still one entry after the second add.
  EXPECT_EQ(std::count(classes.begin(), classes.end(), &SkiTrip::staticClassInfo()), 1);
  EXPECT_LT(at(Object::staticClassInfo()), at(Trip::staticClassInfo()));
  EXPECT_LT(at(Trip::staticClassInfo()), at(SkiTrip::staticClassInfo()));
  for (const ClassInfo* c : classes)
    for (const ClassInfo* a = c->superclass(); a; a = a->superclass()) EXPECT_LT(at(*a), at(*c)) << c->name();
}
