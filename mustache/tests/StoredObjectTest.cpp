// Templates over objects of the object store: every stored object is of the
// one class, and its entity's properties are what a template reads.

#include <gtest/gtest.h>

#include <string>

#include "mustache/MustacheContext.h"
#include "mustache/MustacheKeyAccess.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/tests/TestSupport.h"
#include "platform/store/ManagedObjectContext.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// "Cabin", and "Trip" which refers to the cabin it starts from; `grade` is
// the attribute a later version of the model adds to trips.
ManagedObjectModelPtr guideModel(bool withGrade = false) {
  EntityDescription trip{.name = "Trip",
                         .attributes = {{.name = "title", .type = AttributeType::String, .optional = false},
                                        {.name = "lengthKm", .type = AttributeType::Double}},
                         .relationships = {{.name = "start", .destinationEntity = "Cabin"}}};
  if (withGrade)
    trip.attributes.push_back({.name = "grade", .type = AttributeType::String, .defaultValue = Value("blue")});
  EntityDescription cabin{.name = "Cabin",
                          .attributes = {{.name = "name", .type = AttributeType::String, .optional = false},
                                         {.name = "beds", .type = AttributeType::Integer16}}};
  ErrorPtr error;
  auto model = ManagedObjectModel::create({cabin, trip}, &error);
  EXPECT_TRUE(model) << (error ? error->description() : "");
  return model;
}

class StoredObjects : public ::testing::Test {
 protected:
  void SetUp() override { open(guideModel()); }

  void open(ManagedObjectModelPtr model, const Dictionary& options = {}) {
    context_.reset();
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(std::move(model));
    ErrorPtr error;
    ASSERT_TRUE(coordinator_->addPersistentStore(dir_.file("guide.sqlite").string(), options, &error))
        << error->description();
    context_ = ManagedObjectContext::create(coordinator_);
  }

  ManagedObjectPtr insert(std::string_view entity, std::initializer_list<std::pair<const char*, Value>> values) {
    auto object = context_->insertNewObject(entity);
    EXPECT_TRUE(object);
    for (const auto& [key, value] : values) EXPECT_TRUE(object->setValue(value, key)) << key;
    return object;
  }

  // The saved objects of the entity, read back as faults by a fresh context.
  Array fetchSaved(std::string_view entity) {
    ErrorPtr error;
    EXPECT_TRUE(context_->save(&error)) << (error ? error->description() : "");
    context_ = ManagedObjectContext::create(coordinator_);
    auto objects = context_->executeFetchRequest({.entityName = std::string(entity)}, &error);
    EXPECT_TRUE(objects) << (error ? error->description() : "");
    ArrayBuilder out;
    if (objects)
      for (const auto& o : *objects) out.add(Value(o));
    return out.build();
  }

  // Renders with safe key access, or with every key readable.
  static std::string render(const std::string& text, const Value& data, bool unsafe = false) {
    ErrorPtr error;
    auto t = MustacheTemplate::templateFromString(text, &error);
    if (!t) return "error: " + error->localizedDescription();
    if (unsafe) t->setBaseContext(MustacheContext::contextWithUnsafeKeyAccess());
    auto out = t->renderObject(data, &error);
    return out ? *out : "error: " + (error ? error->localizedDescription() : std::string("(none)"));
  }

  testsupport::TempDir dir_{"mustache-store"};
  PersistentStoreCoordinatorPtr coordinator_;
  ManagedObjectContextPtr context_;
};

TEST_F(StoredObjects, AttributesOfEachEntityRender) {
  auto skogly = insert("Cabin", {{"name", Value("Skogly")}, {"beds", Value(12)}});
  insert("Trip", {{"title", Value("Rundt <Litlvatnet>")}, {"lengthKm", Value(7.5)}, {"start", Value(skogly)}});
  Array cabins = fetchSaved("Cabin");
  Array trips = fetchSaved("Trip");
  ASSERT_EQ(cabins.size(), 1u);
  ASSERT_EQ(trips.size(), 1u);

  // Both entities in one rendering on one thread: the keys of the first
  // object read must not stand for the keys of the other entity.
  Dictionary data{{"cabins", Value(cabins)}, {"trips", Value(trips)}};
  EXPECT_EQ(render("{{#cabins}}{{name}}: {{beds}}{{/cabins}} | {{#trips}}{{title}}, {{lengthKm}} km{{/trips}}", data),
            "Skogly: 12 | Rundt &lt;Litlvatnet&gt;, 7.5 km");
  EXPECT_TRUE(MustacheKeyAccess::isSafeMustacheKey("title", trips[0]));
  EXPECT_FALSE(MustacheKeyAccess::isSafeMustacheKey("title", cabins[0]));
  EXPECT_TRUE(MustacheKeyAccess::isSafeMustacheKey("objectID", cabins[0]));
  EXPECT_TRUE(MustacheKeyAccess::isSafeMustacheKey("start", trips[0]));

  // Through the relationship, to the attributes of the other entity.
  EXPECT_EQ(render("{{#trips}}{{title}} from {{start.name}} ({{#start}}{{beds}} beds{{/start}}){{/trips}}", data),
            "Rundt &lt;Litlvatnet&gt; from Skogly (12 beds)");

  // A key the trip's entity lacks falls through to the cabin below it on the stack.
  EXPECT_EQ(render("{{#cabins}}{{#trips}}{{title}} from {{name}}{{/trips}}{{/cabins}}", data),
            "Rundt &lt;Litlvatnet&gt; from Skogly");
  // Unset properties render nothing; a section on an unset one is skipped.
  insert("Trip", {{"title", Value("Kort")}});
  Array two = fetchSaved("Trip");
  EXPECT_EQ(
      render("{{#trips}}[{{title}}{{#lengthKm}} {{lengthKm}}{{/lengthKm}}{{#start}} {{name}}{{/start}}]{{/trips}}",
             Dictionary{{"trips", Value(two)}}),
      "[Rundt &lt;Litlvatnet&gt; 7.5 Skogly][Kort]");
}

TEST_F(StoredObjects, UndefinedKeysRenderNothingWithAndWithoutThePrevention) {
  insert("Trip", {{"title", Value("Fjellet")}});
  Array trips = fetchSaved("Trip");
  ASSERT_EQ(trips.size(), 1u);
  const Object* trip = trips[0].asObject().get();

  // Records whether the stored object is being read under the guard, from inside its read.
  bool guarded = false;
  ManagedObject::staticClassInfo().setGetter("guardProbe", [&guarded](const Object& o) {
    guarded = MustacheKeyAccess::isPreventingNSUndefinedKeyExceptionFromObject(&o);
    return Value("probed");
  });
  // The probe is read with every key readable: whether the class's safe keys
  // already hold it depends on what this thread read before.
  const std::string safeText = "{{#trips}}{{title}}|{{noSuchKey}}|{{beds}}{{/trips}}";
  const std::string unsafeText = "{{#trips}}{{title}}|{{noSuchKey}}|{{beds}}|{{guardProbe}}{{/trips}}";
  Dictionary data{{"trips", Value(trips)}};

  // The prevention is on for the rest of the process once set, so the half without it comes first.
  ASSERT_FALSE(MustacheKeyAccess::isPreventingNSUndefinedKeyException());
  EXPECT_EQ(render(safeText, data), "Fjellet||");
  EXPECT_EQ(render(unsafeText, data, true), "Fjellet|||probed");
  EXPECT_FALSE(guarded);

  MustacheKeyAccess::preventNSUndefinedKeyExceptionAttack();
  EXPECT_EQ(render(safeText, data), "Fjellet||");
  EXPECT_EQ(render(unsafeText, data, true), "Fjellet|||probed");
  EXPECT_TRUE(guarded);
  // Only for the time of the read.
  EXPECT_FALSE(MustacheKeyAccess::isPreventingNSUndefinedKeyExceptionFromObject(trip));
}

TEST_F(StoredObjects, AnAttributeAddedByMigrationRenders) {
  insert("Trip", {{"title", Value("Fjellet")}});
  Array before = fetchSaved("Trip");
  EXPECT_EQ(render("{{#trips}}{{title}}:{{grade}}{{/trips}}", Dictionary{{"trips", Value(before)}}), "Fjellet:");
  before = {};

  open(guideModel(true),
       Dictionary{{std::string(PersistentStoreCoordinator::kMigratePersistentStoresAutomaticallyOption), Value(true)},
                  {std::string(PersistentStoreCoordinator::kInferMappingModelAutomaticallyOption), Value(true)}});
  insert("Trip", {{"title", Value("Dalen")}, {"grade", Value("red")}});
  Array after = fetchSaved("Trip");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(render("{{#trips}}{{title}}:{{grade}};{{/trips}}", Dictionary{{"trips", Value(after)}}),
            "Fjellet:blue;Dalen:red;");
}

}  // namespace
