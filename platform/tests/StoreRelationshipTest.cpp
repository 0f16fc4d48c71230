// To-one relationships of the object store.

#include <gtest/gtest.h>

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Migration.h"
#include "platform/store/StoreError.h"
#include "platform/tests/StoreTestSupport.h"

using namespace platform;
using namespace storetest;

namespace {

// A trip refers to the cabin it starts from.
ManagedObjectModelPtr tripModel(bool withGrade = false) {
  // Cabin is named here only by a string; it becomes a real destination because create() below
  // receives both entities in one list.
  EntityDescription trip{.name = "Trip",
                         .attributes = {{.name = "title", .type = AttributeType::String}},
                         .relationships = {{.name = "start", .destinationEntity = "Cabin"}}};
  // grade is the single difference between the two forms of the model, so in the migration test it
  // alone sets the new model apart from the stored one.
  if (withGrade) trip.attributes.push_back({.name = "grade", .type = AttributeType::String});
  ErrorPtr error;
  // Cabin has to be in this list: the model test below shows that create() refuses a Trip whose
  // destination entity is absent.
  auto model = ManagedObjectModel::create(
      {{.name = "Cabin", .attributes = {{.name = "name", .type = AttributeType::String}}}, trip}, &error);
  EXPECT_TRUE(model) << (error ? error->description() : "");
  return model;
}

// Turns each outcome into text, so that a nil reference or a value of the wrong kind fails a
// comparison with a readable name and no null pointer is followed.
std::string startName(const ManagedObjectPtr& trip) {
  Value start = trip->valueForKey("start");
  if (start.isNil()) return "(none)";
  auto cabin = std::dynamic_pointer_cast<ManagedObject>(start.asObject());
  return cabin ? std::string(cabin->valueForKey("name").stringView()) : "(not an object)";
}

TEST(StoreRelationships, ToOneReferencesAreKeptAndFollowed) {
  testsupport::TempDir dir;
  const std::string path = dir.file("trips.sqlite").string();
  {
    // The first stack ends with this block, so the second one below has to get the reference from
    // the file and not from live objects.
    Stack stack(path, tripModel());
    ASSERT_TRUE(stack.context) << stack.error->description();
    auto cabin = insert(*stack.context, "Cabin", {{"name", Value("Skogly")}});
    auto trip = insert(*stack.context, "Trip", {{"title", Value("Rundt vatnet")}});
    ErrorPtr error;
    EXPECT_TRUE(trip->setValue(Value(cabin), "start", &error));
    EXPECT_EQ(trip->valueForKey("start").asObject(), cabin);  // the very object, before saving
    insert(*stack.context, "Trip", {{"title", Value("Uten start")}});

    // Only an object of the destination entity, of the same context, or nil.
    auto other = insert(*stack.context, "Trip", {});
    // The right context but the wrong entity: start leads to a Cabin and this is a Trip.
    EXPECT_FALSE(other->setValue(Value(trip), "start", &error));
    EXPECT_EQ(error->code(), kValidationValueError);
    EXPECT_FALSE(other->setValue(Value("Skogly"), "start", &error));
    // The second stack uses the same model, so the refusal of its cabin comes from the foreign
    // context and not from a different entity.
    Stack elsewhere(dir.file("other.sqlite").string(), tripModel());
    auto foreign = insert(*elsewhere.context, "Cabin", {{"name", Value("Annen")}});
    EXPECT_FALSE(other->setValue(Value(foreign), "start", &error));
    // None of the three refused assignments may leave anything behind.
    EXPECT_TRUE(other->valueForKey("start").isNil());
    // Without this deletion the untitled trip would be saved too, and the fetch below would find
    // three trips where it expects two.
    stack.context->deleteObject(other);
    ASSERT_TRUE(stack.context->save(&error)) << error->description();
  }
  {
    Stack stack(path, tripModel());
    // Sorting by title puts "Rundt vatnet" before "Uten start", so trips[0] is the one with a
    // cabin.
    auto trips = fetchAll(*stack.context, {.entityName = "Trip", .sortDescriptors = {{"title", true}}});
    ASSERT_EQ(trips.size(), 2u);
    EXPECT_EQ(startName(trips[0]), "Skogly");
    EXPECT_EQ(startName(trips[1]), "(none)");
    // One object per id in a context: the reference and a fetch give the same cabin.
    auto cabins = fetchAll(*stack.context, {.entityName = "Cabin"});
    ASSERT_EQ(cabins.size(), 1u);
    EXPECT_EQ(trips[0]->valueForKey("start").asObject(), cabins[0]);

    // Cleared, and a deleted destination reads as none.
    ErrorPtr error;
    // The reference changes hands: trips[1] gains the cabin while trips[0] gives it up. That
    // leaves trips[1] as the one trip that can show what deletion does.
    ASSERT_TRUE(trips[1]->setValue(Value(cabins[0]), "start", &error));
    ASSERT_TRUE(trips[0]->setValue(Value(), "start", &error));
    ASSERT_TRUE(stack.context->save(&error)) << error->description();
    // The new reference was saved first, so the store already holds it when its destination is
    // deleted.
    stack.context->deleteObject(cabins[0]);
    ASSERT_TRUE(stack.context->save(&error)) << error->description();
    EXPECT_EQ(startName(trips[0]), "(none)");
    // No line clears start on trips[1]; it would still read "Skogly" if the deleted cabin were
    // followed.
    EXPECT_EQ(startName(trips[1]), "(none)");
  }
}

TEST(StoreRelationships, TheModelChecksThemAndMigrationKeepsThem) {
  ErrorPtr error;
  EXPECT_FALSE(ManagedObjectModel::create(
      {{.name = "Trip", .relationships = {{.name = "start", .destinationEntity = "Cabin"}}}}, &error));
  // The destination exists this time, Trip itself, so the refusal cannot come from a missing
  // entity: an attribute and a relationship may not share the name start.
  EXPECT_FALSE(ManagedObjectModel::create({{.name = "Trip",
                                            .attributes = {{.name = "start"}},
                                            .relationships = {{.name = "start", .destinationEntity = "Trip"}}}},
                                          &error));
  // The description form round-trips, the relationship among the properties.
  auto model = tripModel();
  auto again = ManagedObjectModel::withDescription(model->toDescription(), &error);
  ASSERT_TRUE(again) << error->description();
  EXPECT_TRUE(again->isCompatible(*model));
  EXPECT_EQ(again->entity("Trip")->relationships.at(0).destinationEntity, "Cabin");
  // Trip is the same on both sides; the additional Cabin entity is enough to make the models
  // incompatible.
  EXPECT_FALSE(ManagedObjectModel::create({{.name = "Trip", .attributes = {{.name = "title"}}}})
                   ->isCompatible(*ManagedObjectModel::create(
                       {{.name = "Trip", .attributes = {{.name = "title"}}}, {.name = "Cabin"}})));

  testsupport::TempDir dir;
  const std::string path = dir.file("trips.sqlite").string();
  {
    // This store is written with the model that has no grade, which gives the migration something
    // to do.
    Stack stack(path, tripModel());
    auto cabin = insert(*stack.context, "Cabin", {{"name", Value("Skogly")}});
    auto trip = insert(*stack.context, "Trip", {{"title", Value("Rundt vatnet")}});
    ASSERT_TRUE(trip->setValue(Value(cabin), "start"));
    ASSERT_TRUE(stack.context->save(&error)) << error->description();
  }
  // The same file is opened with the grade model. Both options are passed: one permits migration
  // on opening, the other lets the mapping be inferred, as the test supplies none.
  Stack migrated(
      path, tripModel(true),
      Dictionary{{std::string(PersistentStoreCoordinator::kMigratePersistentStoresAutomaticallyOption), true},
                 {std::string(PersistentStoreCoordinator::kInferMappingModelAutomaticallyOption), true}});
  ASSERT_TRUE(migrated.context) << migrated.error->description();
  auto trips = fetchAll(*migrated.context, {.entityName = "Trip"});
  ASSERT_EQ(trips.size(), 1u);
  // The name is read through the reference, so the trip, the cabin and the link between them must
  // all have come across.
  EXPECT_EQ(startName(trips[0]), "Skogly");
  // A trip saved before grade existed has no value for it.
  EXPECT_TRUE(trips[0]->valueForKey("grade").isNil());
}

}  // namespace
