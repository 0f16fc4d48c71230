/*
 * Exercises the object store through a context on a temporary file: what a fetch finds, how
 * unsaved work shows, which values are accepted and what is still there after reopening. Most
 * expectations are checked along more than one path, such as SQL against in-memory evaluation, or
 * a fetch before saving against the stored rows afterwards. Where persistence matters, a stack is
 * closed at the end of a block and another is opened on the same path, so values have to come from
 * the file. Tests share no store, since each makes its own directory, but within a test later
 * steps often rely on the objects and saves of earlier ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/store/ManagedObjectContext.h"
#include "platform/store/StoreError.h"
#include "platform/tests/StoreTestSupport.h"

using namespace platform;
using namespace storetest;

namespace {

// Fixed instants one day apart, with no clock involved: day(1) is 1400086400 and day(2) is 86400
// more, so comparisons of when follow n.
Date day(int n) { return Date(1.4e9 + n * 86400.0); }

// Objects whose names put quotes, %, _, *, ? and [ into the SQL's way.
void fillItems(ManagedObjectContext& context) {
  // Attributes that are left out stay nil, and the expected sets below count on it. Giving an item
  // another value here can change the result of several predicates.
  insert(context, "Item",
         {{"name", "alpha"},
          {"count", 1},
          {"small", 1},
          {"score", 0.5},
          {"flag", true},
          {"when", day(1)},
          {"blob", Data::fromString("ab")}});
  insert(context, "Item",
         {{"name", "O'Brien"}, {"count", 2}, {"small", 7}, {"score", 1.5}, {"flag", false}, {"when", day(2)}});
  insert(context, "Item", {{"name", "100%"}, {"count", 3}, {"small", 3}, {"big", 9000000001LL}, {"score", 2.0}});
  // An empty blob, as opposed to none: comparing blob with Data() must find this item and not
  // those whose blob is nil.
  insert(context, "Item", {{"name", "a_b"}, {"count", 4}, {"blob", Data()}});
  insert(context, "Item", {{"name", "a*b"}, {"count", 5}, {"when", day(5)}});
  insert(context, "Item", {{"name", "Ab?"}, {"count", 6}, {"flag", true}});
  insert(context, "Item", {{"name", "[x]"}, {"count", 7}});
  insert(context, "Item", {});  // every value nil
  // An empty name is a value and sorts before the others, while the nil name of the item above
  // compares with no string.
  insert(context, "Item", {{"name", ""}, {"count", -5}, {"score", -1.0}});
  insert(context, "Item", {{"name", "Øst"}, {"count", 2}, {"small", 2}});
}

// A nil name appears as "(null)", the text of its description. Order and duplicates are lost in
// the set, which does no harm for the items above because their ten names differ.
std::set<std::string> names(const std::vector<ManagedObjectPtr>& objects) {
  std::set<std::string> out;
  for (const auto& o : objects) out.insert(o->valueForKey("name").description());
  return out;
}

}  // namespace

// Every predicate gives the same objects as SQL in the store, evaluated in
// memory on the objects, and evaluated on dictionaries of their values.
TEST(Store, PredicatesAgreeInSQLAndInMemory) {
  testsupport::TempDir dir;
  Stack s(dir.file("items.sqlite"));
  ASSERT_TRUE(s.context);
  fillItems(*s.context);
  ASSERT_TRUE(s.context->save());
  // These two results are the input for the in-memory checks. They are fetched once, after the
  // save, and hold all ten items without any predicate.
  auto all = fetchAll(*s.context, {.entityName = "Item"});
  auto dictionaries = s.context->executeDictionaryFetchRequest({.entityName = "Item"});
  ASSERT_EQ(all.size(), 10u);
  ASSERT_TRUE(dictionaries && dictionaries->size() == 10u);

  struct Case {
    const char* format;
    std::vector<Value> args;
    std::set<std::string> expected;
  };
  const std::set<std::string> everyName = {"alpha", "O'Brien", "100%", "a_b", "a*b", "Ab?", "[x]", "(null)", "", "Øst"};
  // Gives the complement within everyName, which keeps the expectations for negated predicates
  // short and makes "(null)" part of them unless it is excluded by name.
  auto except = [&](const std::set<std::string>& out) {
    std::set<std::string> r;
    for (const auto& n : everyName)
      if (!out.contains(n)) r.insert(n);
    return r;
  };
  // A long run of NOTs: pairs cancel, in SQL as in memory. ANDs nested
  // to the right: one chain.
  const std::string manyNots = std::string(29, '!') + "count == 2";
  // Forty levels that each add a condition true for every item with a count, the lowest being -5.
  // What remains is count == 2, so the whole matches O'Brien and Øst.
  std::string nestedAnds;
  for (int i = 0; i < 40; ++i) nestedAnds += "count > -10 AND (";
  nestedAnds += "count == 2";
  nestedAnds.append(40, ')');
  // Comparisons with nil are two-valued here, unlike plain SQL: count > 1 is false for the item
  // without a count, so NOT (count > 1) includes "(null)", and count == small holds when both are
  // nil. In LIKE, * and ? are wildcards while % and _ stand for themselves. The 29 NOTs are an odd
  // number and reduce to one. The table keeps pointers into manyNots and nestedAnds, so those
  // strings must outlive it unchanged.
  const Case cases[] = {
      {"name == 'alpha'", {}, {"alpha"}},
      {"name = %@", {"O'Brien"}, {"O'Brien"}},
      {"name != %@", {"alpha"}, except({"alpha"})},
      {"name == NIL", {}, {"(null)"}},
      {"name != nil", {}, except({"(null)"})},
      {"name LIKE '100%'", {}, {"100%"}},
      {"name LIKE 'a_b'", {}, {"a_b"}},
      {"name LIKE 'a*b'", {}, {"a_b", "a*b"}},
      {"name LIKE 'a?b'", {}, {"a_b", "a*b"}},
      {"name LIKE '?st'", {}, {"Øst"}},
      {"name LIKE '[x]'", {}, {"[x]"}},
      {"name LIKE '*'", {}, except({"(null)"})},
      {"name LIKE %@", {Value()}, {}},
      {"name LIKE %@", {std::string("\0?st", 4)}, {}},  // a NUL in the pattern ends nothing
      {"name CONTAINS %@", {std::string("a\0", 2)}, {}},
      {"name BEGINSWITH 'a'", {}, {"alpha", "a_b", "a*b"}},
      {"name BEGINSWITH 'a*'", {}, {"a*b"}},
      {"name ENDSWITH '%'", {}, {"100%"}},
      {"name CONTAINS '?'", {}, {"Ab?"}},
      {"name CONTAINS '['", {}, {"[x]"}},
      {"name CONTAINS ''", {}, except({"(null)"})},
      {"'alphabet' BEGINSWITH name", {}, {"alpha", ""}},
      {"name < 'b'", {}, except({"(null)", "Øst"})},
      {"count > 1 and count < 3", {}, {"O'Brien", "Øst"}},
      {"count >= 6 OR flag == YES", {}, {"alpha", "Ab?", "[x]"}},
      {"NOT (count > 1)", {}, {"alpha", "(null)", ""}},
      {"!(name BEGINSWITH 'a') AND NOT name == nil", {}, except({"alpha", "a_b", "a*b", "(null)"})},
      {"NOT (name == 'alpha' OR count < 0)", {}, except({"alpha", ""})},
      {"score <= 1.5", {}, {"alpha", "O'Brien", ""}},
      {"flag == NO", {}, {"O'Brien"}},
      {"when < %@", {day(3)}, {"alpha", "O'Brien"}},
      {"when >= %@", {day(2)}, {"O'Brien", "a*b"}},
      {"%K == %@", {"count", 3}, {"100%"}},
      {"5 > count", {}, {"alpha", "O'Brien", "100%", "a_b", "", "Øst"}},
      {"count == 2.0", {}, {"O'Brien", "Øst"}},
      {"count == 2.5", {}, {}},
      {"count == small", {}, {"alpha", "100%", "(null)", "Øst"}},
      {"count != small", {}, except({"alpha", "100%", "(null)", "Øst"})},
      {"count < small", {}, {"O'Brien"}},
      {"big > 9000000000", {}, {"100%"}},
      {"blob == %@", {Data::fromString("ab")}, {"alpha"}},
      {"blob == %@", {Data()}, {"a_b"}},
      {"extra == nil", {}, everyName},
      {"SELF.name == 'a_b'", {}, {"a_b"}},
      {"TRUEPREDICATE", {}, everyName},
      {"FALSEPREDICATE OR 1 == 1", {}, everyName},
      {manyNots.c_str(), {}, except({"O'Brien", "Øst"})},
      {nestedAnds.c_str(), {}, {"O'Brien", "Øst"}},
  };
  for (const auto& c : cases) {
    ErrorPtr error;
    // One parsed predicate serves the fetch, both in-memory passes and the count, so a difference
    // between them cannot come from parsing.
    auto predicate = Predicate::predicateWithFormat(c.format, c.args, &error);
    ASSERT_TRUE(predicate) << c.format << ": " << error->description();
    auto fetched = s.context->executeFetchRequest({.entityName = "Item", .predicate = predicate}, &error);
    ASSERT_TRUE(fetched) << c.format << ": " << error->description();
    EXPECT_EQ(names(*fetched), c.expected) << "SQL: " << c.format;

    std::vector<ManagedObjectPtr> inMemory;
    // Evaluates against the live objects, where keys are looked up through the object itself.
    for (const auto& o : all)
      if (predicate->evaluateWithObject(Value(o))) inMemory.push_back(o);
    EXPECT_EQ(names(inMemory), c.expected) << "objects: " << c.format;

    std::set<std::string> fromDictionaries;
    // A dictionary result leaves out nil attributes, so here a missing key has to behave like a
    // nil value. Reading "name" from such a dictionary again gives "(null)".
    for (const auto& d : *dictionaries)
      if (predicate->evaluateWithObject(Value(d))) fromDictionaries.insert(Value(d)["name"].description());
    EXPECT_EQ(fromDictionaries, c.expected) << "dictionaries: " << c.format;

    // The number of names can stand for the number of objects only because no two items share a
    // name.
    auto count = s.context->countForFetchRequest({.entityName = "Item", .predicate = predicate}, &error);
    ASSERT_TRUE(count) << c.format;
    EXPECT_EQ(*count, c.expected.size()) << "count: " << c.format;
  }
}

TEST(Store, RequestsThatDoNotFitTheEntityFail) {
  testsupport::TempDir dir;
  Stack s(dir.file("items.sqlite"));
  ASSERT_TRUE(s.context);
  struct Case {
    const char* format;
    std::vector<Value> args;
  };
  // Nested deeper than the SQL may go: refused before the statement is made.
  std::string tooDeep;
  // Each round sets an OR beneath a NOT. Such levels neither cancel like the run of NOTs in the
  // test above nor join into one chain like its ANDs, so nine rounds really are nested.
  for (int i = 0; i < 9; ++i) tooDeep += "NOT (count == 1 OR ";
  tooDeep += "count == 1";
  tooDeep.append(9, ')');
  // All of these are well-formed and parse without knowing an entity. The mismatch with Item, such
  // as an unknown key, a value of the wrong kind or an operator the type does not support, shows
  // only when the request is executed.
  const Case cases[] = {
      {"nosuch == 1", {}},
      {"name > 5", {}},
      {"count == 'x'", {}},
      {"when < 5", {}},
      {"name.length == 1", {}},
      {"SELF == %@", {Value(1)}},
      {"extra == %@", {Value(Dictionary{})}},
      {"count BEGINSWITH 'a'", {}},
      {"name LIKE 5", {}},
      {"count == name", {}},
      {"blob < %@", {Data()}},
      {"name == 'x' AND nosuch == 1", {}},
      {tooDeep.c_str(), {}},
  };
  for (const auto& c : cases) {
    ErrorPtr error;
    auto predicate = Predicate::predicateWithFormat(c.format, c.args, &error);
    ASSERT_TRUE(predicate) << c.format;
    EXPECT_FALSE(s.context->executeFetchRequest({.entityName = "Item", .predicate = predicate}, &error)) << c.format;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kStoreFetchError) << c.format;
    // The count must refuse what the fetch refuses, here without being given a place for the
    // error.
    EXPECT_FALSE(s.context->countForFetchRequest({.entityName = "Item", .predicate = predicate})) << c.format;
  }
  ErrorPtr error;
  EXPECT_FALSE(s.context->executeFetchRequest({.entityName = "Item", .sortDescriptors = {{"nosuch", true}}}, &error));
  EXPECT_EQ(error->code(), kStoreFetchError);
  // extra exists but holds a structured value, which gives no order to sort by.
  EXPECT_FALSE(s.context->executeFetchRequest({.entityName = "Item", .sortDescriptors = {{"extra", true}}}, &error));
  EXPECT_FALSE(s.context->executeFetchRequest({.entityName = "Nosuch"}, &error));
  EXPECT_EQ(error->code(), kStoreFetchError);
  EXPECT_FALSE(s.context->insertNewObject("Nosuch", &error));
  // Inserting into an unknown entity reports an operation error, where fetching from it reports a
  // fetch error.
  EXPECT_EQ(error->code(), kStoreOperationError);
}

// Unsaved inserts, changes and deletions count in fetches and counts that
// include pending changes exactly as they will once saved.
TEST(Store, PendingChangesAreSeenAsTheyWillBeSaved) {
  testsupport::TempDir dir;
  Stack s(dir.file("items.sqlite"));
  ASSERT_TRUE(s.context);
  std::vector<ManagedObjectPtr> items;
  for (int i = 1; i <= 6; ++i)
    items.push_back(insert(*s.context, "Item", {{"name", "i" + std::to_string(i)}, {"count", i}}));
  // This save fixes what the store has: i1 to i6 with counts 1 to 6. Everything from here to the
  // next save is pending.
  ASSERT_TRUE(s.context->save());

  insert(*s.context, "Item", {{"name", "new"}, {"count", 7}});
  ASSERT_TRUE(items[1]->setValue(10, "count"));  // i2 moves to the top
  ASSERT_TRUE(items[3]->setValue(0, "count"));   // i4 no longer matches
  s.context->deleteObject(items[2]);             // i3 goes
  auto inserted = insert(*s.context, "Item", {{"name", "gone"}, {"count", 8}});
  s.context->deleteObject(inserted);  // inserted and deleted: never there
  // An object that never reached the store leaves its context as soon as it is deleted, without
  // waiting for a save.
  EXPECT_FALSE(inserted->managedObjectContext());

  auto greaterThanOne = Predicate::predicateWithFormat("count > 1");
  struct Case {
    FetchRequest request;
    std::vector<std::string> pending;  // names with pending changes
    std::vector<std::string> stored;   // names as the store has them
  };
  // With the changes pending the counts are i4 0, i1 1, i5 5, i6 6, new 7 and i2 10, and i3 is
  // gone. The first request thus takes 10, 7 and 6 from the top, while the store still offers 6, 5
  // and 4. In the fourth, the first four stored rows include i2, which has moved away, and i3,
  // which is deleted, so i5 and i6 must be read from beyond the limit.
  const Case cases[] = {
      {{.entityName = "Item", .predicate = greaterThanOne, .sortDescriptors = {{"count", false}}, .fetchLimit = 3},
       {"i2", "new", "i6"},
       {"i6", "i5", "i4"}},
      {{.entityName = "Item", .predicate = greaterThanOne, .sortDescriptors = {{"name", true}}},
       {"i2", "i5", "i6", "new"},
       {"i2", "i3", "i4", "i5", "i6"}},
      {{.entityName = "Item", .sortDescriptors = {{"count", true}}, .fetchLimit = 2}, {"i4", "i1"}, {"i1", "i2"}},
      // The first stored rows are the changed ones: the store must be asked for more.
      {{.entityName = "Item", .sortDescriptors = {{"count", true}}, .fetchLimit = 4},
       {"i4", "i1", "i5", "i6"},
       {"i1", "i2", "i3", "i4"}},
      {{.entityName = "Item"}, {"i1", "i2", "i4", "i5", "i6", "new"}, {"i1", "i2", "i3", "i4", "i5", "i6"}},
  };
  // Keeps each pending result until after the save, when the store alone must give the same lists.
  std::vector<std::vector<std::string>> beforeSave;
  for (const auto& c : cases) {
    auto pending = fetchAll(*s.context, c.request);
    EXPECT_EQ(column(pending, "name"), c.pending);
    FetchRequest storedOnly = c.request;
    // Now the store's own rows decide which objects match and in what order. The names can still
    // be read from the objects, as no pending change touches a stored name.
    storedOnly.includesPendingChanges = false;
    EXPECT_EQ(column(fetchAll(*s.context, storedOnly), "name"), c.stored);
    // The count respects fetchLimit too: the first request gives 3 although four objects match it.
    EXPECT_EQ(s.context->countForFetchRequest(c.request), c.pending.size());
    EXPECT_EQ(s.context->countForFetchRequest(storedOnly), c.stored.size());
    auto ids = s.context->executeObjectIDFetchRequest(c.request);
    ASSERT_TRUE(ids && ids->size() == pending.size());
    // Ids must come in the same order as the objects, not merely be the same set.
    for (size_t i = 0; i < ids->size(); ++i) EXPECT_TRUE((*ids)[i]->isEqual(*pending[i]->objectID()));
    beforeSave.push_back(column(pending, "name"));
  }
  ASSERT_TRUE(s.context->save());
  EXPECT_FALSE(s.context->hasChanges());
  for (size_t i = 0; i < std::size(cases); ++i) {
    FetchRequest storedOnly = cases[i].request;
    storedOnly.includesPendingChanges = false;
    // Saving may change where the answer comes from but not the answer, including its order and
    // limit.
    EXPECT_EQ(column(fetchAll(*s.context, storedOnly), "name"), beforeSave[i]);
  }
}

TEST(Store, IdsArePermanentFromInsertionAndSurviveReopening) {
  testsupport::TempDir dir;
  std::string path = dir.file("items.sqlite");
  // The ids are declared outside the blocks because they are used after the stack that issued them
  // has gone.
  ManagedObjectIDPtr first, last;
  {
    Stack s(path);
    ASSERT_TRUE(s.context);
    auto a = insert(*s.context, "Item", {{"name", "a"}});
    first = a->objectID();
    auto b = insert(*s.context, "Item", {{"name", "b"}});
    last = b->objectID();
    EXPECT_FALSE(first->isEqual(*last));
    EXPECT_EQ(s.context->existingObjectWithID(*first), a);  // found before any save
    // An id travels in a value, as in a hit dictionary, and finds its object again.
    Value hit(Dictionary{{"objectID", Value(a->objectID())}});
    ASSERT_TRUE(hit["objectID"].as<ManagedObjectID>());
    EXPECT_EQ(s.context->existingObjectWithID(*hit["objectID"].as<ManagedObjectID>()), a);
    ASSERT_TRUE(s.context->save());
    // The save must not replace the id given at insertion; anyone who noted it earlier can go on
    // using it.
    EXPECT_TRUE(a->objectID()->isEqual(*first));
    EXPECT_EQ(first->entityName(), "Item");
  }
  {
    Stack s(path);
    ASSERT_TRUE(s.context);
    ErrorPtr error;
    // This context has never seen the object, so the id from the closed stack has to lead to the
    // stored row.
    auto a = s.context->existingObjectWithID(*first, &error);
    ASSERT_TRUE(a) << error->description();
    EXPECT_EQ(a->valueForKey("name"), Value("a"));
    EXPECT_TRUE(a->objectID()->isEqual(*first));
    // objectID can be read as a key like an attribute, although the model does not have to list
    // it.
    EXPECT_EQ(a->valueForKey("objectID").description(), first->description());
    // The highest key deleted is not handed out again, not even after reopening.
    s.context->deleteObject(s.context->existingObjectWithID(*last));
    ASSERT_TRUE(s.context->save());
    // The id is still well formed, but its row is gone, which is reported as an integrity error
    // and not as an empty object.
    EXPECT_FALSE(s.context->existingObjectWithID(*last, &error));
    EXPECT_EQ(error->code(), kObjectReferentialIntegrityError);
  }
  Stack s(path);
  ASSERT_TRUE(s.context);
  auto c = insert(*s.context, "Item", {{"name", "c"}});
  // After the deletion a holds the highest key still in the store. A key derived from the
  // remaining rows would repeat that of b, and an old id would then name a different object.
  EXPECT_GT(c->objectID()->primaryKey(), last->primaryKey());
  ErrorPtr error;
  EXPECT_FALSE(s.context->existingObjectWithID(*last, &error));
  EXPECT_EQ(error->code(), kObjectReferentialIntegrityError);
  // Another store's id names nothing here.
  testsupport::TempDir other;
  Stack t(other.file("other.sqlite"));
  EXPECT_FALSE(t.context->existingObjectWithID(*first, &error));
  EXPECT_EQ(error->code(), kObjectReferentialIntegrityError);
}

TEST(Store, EveryAttributeTypeKeepsItsValue) {
  testsupport::TempDir dir;
  std::string path = dir.file("items.sqlite");
  // Collects kinds that a simple encoding could blur: a null inside an array, a boolean, an
  // unsigned char, a decimal with a trailing zero, a date, and data that contains a zero byte.
  Value extra(Dictionary{{"&cd", "Kart"},
                         {"nested", Array{Value::null(), Value(true), Value(static_cast<unsigned char>(200)),
                                          Value(*Decimal::fromString("12.50")), Value(Date(3.5))}},
                         {"data", Data::fromString(std::string("\0x", 2))}});
  ManagedObjectIDPtr id;
  {
    Stack s(path);
    ASSERT_TRUE(s.context);
    // Several values sit at a limit: the lowest int, 32767 for small and INT64_MAX for big. The
    // name has a zero byte in the middle, so its length of 4 must be kept apart from its content.
    // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
    // minus sign applies.
    auto o = insert(*s.context, "Item",
                    {{"name", std::string("n\0ul", 4)},
                     {"count", -2147483647 - 1},
                     {"small", 32767},
                     {"big", INT64_MAX},
                     {"score", 0.1},
                     {"flag", true},
                     {"when", Date(1234.25)},
                     {"blob", Data()},
                     {"extra", extra}});
    id = o->objectID();
    ASSERT_TRUE(s.context->save());
  }
  // A new stack on the same file, so nothing below can be answered by the object that was
  // inserted.
  Stack s(path);
  auto o = s.context->existingObjectWithID(*id);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->valueForKey("name"), Value(std::string("n\0ul", 4)));
  // Type codes are checked besides the values, as a number read back in another width could still
  // compare equal. count, small and big each return in the width of their attribute.
  EXPECT_EQ(o->valueForKey("count").asNumber()->typeCode(), 'i');
  EXPECT_EQ(o->valueForKey("count"), Value(-2147483647 - 1));
  EXPECT_EQ(o->valueForKey("small").asNumber()->typeCode(), 's');
  EXPECT_EQ(o->valueForKey("small"), Value(32767));
  EXPECT_EQ(o->valueForKey("big").asNumber()->typeCode(), 'q');
  EXPECT_EQ(o->valueForKey("big"), Value(INT64_MAX));
  EXPECT_EQ(o->valueForKey("score"), Value(0.1));
  EXPECT_EQ(o->valueForKey("flag").kind(), Value::Kind::Boolean);
  EXPECT_EQ(o->valueForKey("when"), Value(Date(1234.25)));
  ASSERT_TRUE(o->valueForKey("blob").isData());  // empty, not nil
  EXPECT_TRUE(o->valueForKey("blob").asData()->empty());
  EXPECT_EQ(o->valueForKey("extra"), extra);
  EXPECT_TRUE(o->valueForKey("extra")["nested"][size_t{0}].isNull());
  // The number type inside a nested value is kept as well: 200 went in as an unsigned char and
  // must not come back as a plain int.
  EXPECT_EQ(o->valueForKey("extra")["nested"][size_t{2}].asNumber()->typeCode(), 'C');
  EXPECT_TRUE(o->valueForKey("extra")["nested"][size_t{3}].asNumber()->isDecimal());
  // Reading an unknown key gives nil, whereas setting one is an error, as the next test shows.
  EXPECT_TRUE(o->valueForKey("nosuch").isNil());
}

TEST(Store, SettingValuesChecksKeysAndKinds) {
  testsupport::TempDir dir;
  Stack s(dir.file("items.sqlite"));
  ASSERT_TRUE(s.context);
  auto o = insert(*s.context, "Item", {{"name", "x"}, {"count", 5}});
  struct Case {
    const char* key;
    Value value;
    long code;  // 0: accepted
    Value stored;
  };
  // A number is accepted when the attribute can hold it without loss: 2.0 becomes 2 for count,
  // while 1.5 is refused. 3000000000 exceeds the int limit of 2147483647, and 70000 the 32767 of
  // small. Strings are not converted to numbers or flags. A null object clears name to nil, but
  // extra can hold null as a value and keeps it.
  const Case cases[] = {
      {"nosuch", Value(1), kValidationValueError, {}},
      {"count", Value("5"), kValidationValueError, {}},
      {"count", Value(1.5), kValidationValueError, {}},
      {"count", Value(2.0), 0, Value(2)},
      {"count", Value(true), 0, Value(1)},
      {"count", Value(3000000000LL), kValidationNumberTooLargeError, {}},
      {"small", Value(70000), kValidationNumberTooLargeError, {}},
      {"small", Value(-70000), kValidationNumberTooSmallError, {}},
      {"big", Value(UINT64_MAX), kValidationNumberTooLargeError, {}},
      {"score", Value(7), 0, Value(7.0)},
      {"flag", Value("yes"), kValidationValueError, {}},
      {"when", Value(12.0), kValidationValueError, {}},
      {"blob", Value("text"), kValidationValueError, {}},
      {"name", Value(5), kValidationValueError, {}},
      {"name", Value::null(), 0, Value()},
      {"extra", Value(Array{Value(std::make_shared<Object>())}), kValidationValueError, {}},
      {"extra", Value::null(), 0, Value::null()},
  };
  for (const auto& c : cases) {
    // The cases run on one object and accepted values stay, so the value to compare with is read
    // each time. When 3000000000 is refused, count is 1 from the case before it and no longer 5.
    Value before = o->valueForKey(c.key);
    ErrorPtr error;
    bool ok = o->setValue(c.value, c.key, &error);
    EXPECT_EQ(ok, c.code == 0) << c.key << " = " << c.value.description();
    if (c.code) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), c.code) << c.key << " = " << c.value.description();
      EXPECT_EQ(o->valueForKey(c.key), before);
    } else {
      Value now = o->valueForKey(c.key);
      // The kind has to match too: true stored under count must read back as the number 1, and the
      // two nulls, nil for name and null for extra, must stay distinct.
      EXPECT_TRUE(now == c.stored && now.kind() == c.stored.kind()) << c.key << ": " << now.description();
    }
  }
}

TEST(Store, SaveChecksMandatoryValuesAndRollbackRestores) {
  testsupport::TempDir dir;
  Stack s(dir.file("items.sqlite"));
  ASSERT_TRUE(s.context);
  EXPECT_FALSE(s.context->hasChanges());
  EXPECT_TRUE(s.context->save());  // nothing to do

  // Inserted without text, which is mandatory, so that the first save has something to refuse.
  auto note = s.context->insertNewObject("Note");
  EXPECT_EQ(note->valueForKey("level"), Value(3));  // the default
  EXPECT_TRUE(note->isInserted());
  ErrorPtr error;
  EXPECT_FALSE(s.context->save(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kValidationMissingMandatoryPropertyError);
  // The error names the key at fault, which lets a caller point to the missing value.
  EXPECT_EQ(error->userInfo()[kValidationKeyErrorKey], Value("text"));
  // A refused save keeps the pending insert. The same object can be completed and saved again, as
  // happens next.
  EXPECT_TRUE(s.context->hasChanges());
  ASSERT_TRUE(note->setValue("hello", "text"));
  ASSERT_TRUE(s.context->save(&error));
  EXPECT_FALSE(note->isInserted());

  auto other = insert(*s.context, "Note", {{"text", "second"}});
  ASSERT_TRUE(s.context->save());

  // Change, delete and insert, then take it all back.
  ASSERT_TRUE(note->setValue("changed", "text"));
  // Set twice on purpose: rollback must return to the saved "hello", not to the value held just
  // before the latest set.
  ASSERT_TRUE(note->setValue("changed", "text"));
  EXPECT_TRUE(note->isUpdated());
  s.context->deleteObject(other);
  EXPECT_TRUE(other->isDeleted());
  auto fresh = insert(*s.context, "Note", {{"text", "third"}});
  // note and fresh count, and other no longer does, although nothing has been saved.
  EXPECT_EQ(s.context->countForFetchRequest({.entityName = "Note"}), 2u);
  // Each kind of change is undone in its own way: the changed object gets its stored value back,
  // the deleted one is live again, and the inserted one loses its context.
  s.context->rollback();
  EXPECT_FALSE(s.context->hasChanges());
  EXPECT_EQ(note->valueForKey("text"), Value("hello"));
  EXPECT_FALSE(note->isUpdated());
  EXPECT_FALSE(other->isDeleted());
  EXPECT_FALSE(fresh->managedObjectContext());
  EXPECT_EQ(column(fetchAll(*s.context, {.entityName = "Note", .sortDescriptors = {{"text", true}}}), "text"),
            (std::vector<std::string>{"hello", "second"}));

  // Setting a value to the one it has is no change.
  ASSERT_TRUE(note->setValue("hello", "text"));
  EXPECT_FALSE(s.context->hasChanges());

  // Deleting all of an entity, unsaved objects included.
  insert(*s.context, "Note", {{"text", "fourth"}});
  // Covers two saved notes, "hello" and "second", and the unsaved "fourth", so both stored rows
  // and pending inserts have to go.
  ASSERT_TRUE(s.context->deleteAllObjects("Note"));
  EXPECT_EQ(s.context->countForFetchRequest({.entityName = "Note"}), 0u);
  ASSERT_TRUE(s.context->save());
  // Leaving out pending changes asks the store itself, which can report zero only once the
  // deletions have been saved.
  EXPECT_EQ(s.context->countForFetchRequest({.entityName = "Note", .includesPendingChanges = false}), 0u);
}

TEST(Store, FaultsReadTheirValuesOnFirstUse) {
  testsupport::TempDir dir;
  Stack s(dir.file("items.sqlite"));
  ASSERT_TRUE(s.context);
  // Only the id is kept. With one object per id in a context, holding on to the object would make
  // the fetch below return it with its values already loaded instead of a fault.
  auto id = insert(*s.context, "Item", {{"name", "kept"}, {"count", 4}})->objectID();
  ASSERT_TRUE(s.context->save());
  // Nothing holds the object now: a fetch without values makes a fault.
  auto faults = fetchAll(*s.context, {.entityName = "Item", .includesPropertyValues = false});
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_TRUE(faults[0]->isFault());
  // Reading one attribute loads the object from the store, after which it is no longer a fault.
  EXPECT_EQ(faults[0]->valueForKey("count"), Value(4));
  EXPECT_FALSE(faults[0]->isFault());
  EXPECT_EQ(s.context->existingObjectWithID(*id), faults[0]);  // one object per id in a context
  auto dictionaries = s.context->executeDictionaryFetchRequest({.entityName = "Item"});
  ASSERT_TRUE(dictionaries);
  // Exact equality shows that attributes without a value are left out of the dictionary and not
  // entered as nulls.
  EXPECT_EQ((*dictionaries)[0], (Dictionary{{"name", "kept"}, {"count", 4}}));
}

TEST(Store, ModelsFromTheirDescriptionForm) {
  // Types are given as numbers, which the checks below tie to AttributeType: 700 reads as String
  // and 100 as Integer16. The last property has its number in another integer type and omits
  // indexed and optional, and both are accepted.
  Dictionary hit{
      {"name", "TGHit"},
      {"managedObjectClassName", "TGHit"},
      {"properties",
       Array{Dictionary{{"name", "dispatchURL"}, {"attributeType", 700}, {"indexed", true}, {"optional", false}},
             Dictionary{{"name", "timestamp"}, {"attributeType", 900}, {"indexed", true}, {"optional", false}},
             Dictionary{{"name", "retryCount"}, {"attributeType", 100}, {"indexed", false}, {"optional", true}},
             Dictionary{
                 {"name", "parameters"}, {"attributeType", 1800ULL}, {"attributeValueClassName", "NSDictionary"}}}}};
  ErrorPtr error;
  auto model = ManagedObjectModel::withDescription(Dictionary{{"entities", Array{hit}}}, &error);
  ASSERT_TRUE(model) << error->description();
  const EntityDescription* e = model->entity("TGHit");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->managedObjectClassName, "TGHit");
  ASSERT_EQ(e->attributes.size(), 4u);
  EXPECT_EQ(e->attributes[0].type, AttributeType::String);
  EXPECT_FALSE(e->attributes[0].optional);
  EXPECT_TRUE(e->attributes[1].indexed);
  EXPECT_EQ(e->attributes[2].type, AttributeType::Integer16);
  EXPECT_EQ(e->attributes[3].valueClassName, "NSDictionary");
  // Goes out to the description form and in again. Compatibility alone may overlook a detail, so
  // the two descriptions are compared as well.
  auto again = ManagedObjectModel::withDescription(model->toDescription());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->isCompatible(*model));
  EXPECT_EQ(again->toDescription(), model->toDescription());

  // Wraps one property in an otherwise valid model with a single entity, so that a refusal can be
  // traced to that property.
  auto attribute = [](Dictionary d) {
    return Dictionary{{"entities", Array{Dictionary{{"name", "E"}, {"properties", Array{std::move(d)}}}}}};
  };
  // Reading is strict, and anything not understood fails instead of being skipped. A name may not
  // begin with a digit or an underscore, a type must be a number and not its text, and a default
  // must fit its type: 100000 is beyond a 16-bit integer, whose highest value is 32767. Entity
  // names may not repeat, and an unknown key is refused at the top level as it is inside a
  // property.
  const Dictionary bad[] = {
      attribute({{"name", "a"}, {"attributeType", 400}}),                     // decimal: not kept here
      attribute({{"name", "a"}, {"attributeType", 700}, {"colour", "red"}}),  // unknown key
      attribute({{"attributeType", 700}}),                                    // no name
      attribute({{"name", "1a"}, {"attributeType", 700}}),
      attribute({{"name", "a"}, {"attributeType", "700"}}),
      attribute({{"name", "a"}, {"attributeType", 100}, {"defaultValue", 100000}}),
      Dictionary{{"entities", Array{Dictionary{{"name", "E"}}, Dictionary{{"name", "E"}}}}},
      Dictionary{{"entities", Array{Dictionary{{"name", "_E"}}}}},
      Dictionary{{"entities", "E"}},
      Dictionary{{"entitys", Array{}}},
  };
  for (const auto& d : bad) {
    // A new error pointer for each round, so an error left from the previous description cannot
    // satisfy the check.
    ErrorPtr e2;
    EXPECT_FALSE(ManagedObjectModel::withDescription(d, &e2)) << Value(d).description();
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->code(), kValidationValueError);
  }
}
