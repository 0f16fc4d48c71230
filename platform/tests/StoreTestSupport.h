/*
 * Gives store tests a fixed two-entity model, a ready coordinator and context, and shortcuts for
 * inserting, fetching and reading objects. A test builds a Stack on a path, passes its context to
 * insert and fetchAll, and compares the strings column returns. insert and fetchAll report trouble
 * through non-fatal EXPECT checks, so the test goes on after a failure, while Stack leaves the
 * outcome in its own fields.
 */
#pragma once
// A small model and helpers for the object store's tests.

#include <gtest/gtest.h>

#include <string>

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreError.h"
#include "testsupport/TempDir.h"

namespace storetest {

using namespace platform;

/// "Item": one attribute of every type.
inline ManagedObjectModelPtr itemModel() {
  ErrorPtr error;
  // Note carries the two settings Item leaves alone: text is not optional, and level has a default
  // of 3.
  auto model = ManagedObjectModel::create(
      {{.name = "Item",
        .attributes = {{.name = "name", .type = AttributeType::String, .indexed = true},
                       {.name = "count", .type = AttributeType::Integer32},
                       {.name = "small", .type = AttributeType::Integer16},
                       {.name = "big", .type = AttributeType::Integer64},
                       {.name = "score", .type = AttributeType::Double},
                       {.name = "flag", .type = AttributeType::Boolean},
                       {.name = "when", .type = AttributeType::Date},
                       {.name = "blob", .type = AttributeType::Binary},
                       {.name = "extra", .type = AttributeType::Transformable, .valueClassName = "NSDictionary"}}},
       {.name = "Note",
        .attributes = {{.name = "text", .type = AttributeType::String, .optional = false},
                       {.name = "level", .type = AttributeType::Integer16, .defaultValue = Value(3)}}}},
      &error);
  EXPECT_TRUE(model) << (error ? error->description() : "");
  return model;
}

/// A coordinator with the store at `path` added, and a context on it.
struct Stack {
  PersistentStoreCoordinatorPtr coordinator;
  ManagedObjectContextPtr context;
  ErrorPtr error;

  Stack(const std::string& path, ManagedObjectModelPtr model = itemModel(), const Dictionary& options = {}) {
    coordinator = std::make_shared<PersistentStoreCoordinator>(std::move(model));
    // If the store cannot be added, context stays null and error holds what addPersistentStore
    // reported, so a test can open a bad store on purpose and inspect both.
    if (coordinator->addPersistentStore(path, options, &error)) context = ManagedObjectContext::create(coordinator);
  }
};

inline ManagedObjectPtr insert(ManagedObjectContext& context, std::string_view entity,
                               std::initializer_list<std::pair<const char*, Value>> values) {
  ErrorPtr error;
  // No save happens here; the object stays a pending insertion until the caller saves the context.
  auto object = context.insertNewObject(entity, &error);
  EXPECT_TRUE(object) << (error ? error->description() : "");
  for (const auto& [key, value] : values) EXPECT_TRUE(object->setValue(value, key, &error)) << key;
  return object;
}

inline std::vector<ManagedObjectPtr> fetchAll(ManagedObjectContext& context, FetchRequest request) {
  ErrorPtr error;
  auto objects = context.executeFetchRequest(request, &error);
  EXPECT_TRUE(objects) << (error ? error->description() : "");
  // A failed fetch has already been recorded above, so an empty list lets the caller's own
  // comparisons run without a null check.
  return objects ? *objects : std::vector<ManagedObjectPtr>{};
}

/// The objects' values of one key, in order, as descriptions.
inline std::vector<std::string> column(const std::vector<ManagedObjectPtr>& objects, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o->valueForKey(key).description());
  return out;
}

}  // namespace storetest
