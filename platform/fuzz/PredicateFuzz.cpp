// libFuzzer target for the predicate format language: a format that reads is
// evaluated in memory on stored objects and on dictionaries of their values,
// and compiled to SQL over the same rows. Where the SQL fits the entity, it
// selects exactly the objects the evaluator selects, and its text holds no
// value of the predicate: only the entity's quoted attribute names, the
// translation's words and operators, and '?' for every value.
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuzz/FuzzSupport.h"
#include "platform/store/ManagedObjectContext.h"
#include "platform/store/Predicate.h"
#include "platform/store/internal/SQLPredicate.h"
#include "testsupport/TempDir.h"

using namespace platform;

namespace {

// Days are counted from a fixed moment: day(2) is 1400000000 + 2 * 86400 = 1400172800 seconds. Row
// 1 and the argument list both use day(2), so an equality on "when" can match a row.
Date day(int n) { return Date(1.4e9 + n * 86400.0); }

// Holds one saved store and its contents in two forms, read once and then only evaluated. The
// directory is declared first, so it exists before the coordinator opens a store in it and is
// destroyed after the coordinator.
struct Rows {
  testsupport::TempDir dir{"ysportal-fuzz"};
  ManagedObjectModelPtr model;
  PersistentStoreCoordinatorPtr coordinator;
  ManagedObjectContextPtr context;
  std::vector<ManagedObjectPtr> objects;
  std::vector<Dictionary> dictionaries;

  Rows() {
    model = ManagedObjectModel::create({{.name = "Item",
                                         .attributes = {{.name = "id", .type = AttributeType::Integer32},
                                                        {.name = "name", .type = AttributeType::String},
                                                        {.name = "count", .type = AttributeType::Integer32},
                                                        {.name = "small", .type = AttributeType::Integer16},
                                                        {.name = "big", .type = AttributeType::Integer64},
                                                        {.name = "score", .type = AttributeType::Double},
                                                        {.name = "flag", .type = AttributeType::Boolean},
                                                        {.name = "when", .type = AttributeType::Date},
                                                        {.name = "blob", .type = AttributeType::Binary}}}});
    if (!model) platformfuzz::fail();
    coordinator = std::make_shared<PersistentStoreCoordinator>(model);
    if (!coordinator->addPersistentStore((dir.path() / "items.sqlite").string(), {})) platformfuzz::fail();
    context = ManagedObjectContext::create(coordinator);
    // Each row leaves at least one attribute unset, and row 7 has nothing but its id, so the
    // handling of null is compared too. The names hold characters with a meaning in SQL text or
    // patterns (quotes, %, _, *, ?, [), and 9000000001 does not fit in 32 bits.
    const std::vector<std::vector<std::pair<const char*, Value>>> rows = {
        {{"name", "alpha"},
         {"count", 1},
         {"small", 1},
         {"score", 0.5},
         {"flag", true},
         {"when", day(1)},
         {"blob", Data::fromString("ab")}},
        {{"name", "O'Brien"}, {"count", 2}, {"small", 7}, {"score", 1.5}, {"flag", false}, {"when", day(2)}},
        {{"name", "100%"}, {"count", 3}, {"small", 3}, {"big", 9000000001LL}, {"score", 2.0}},
        {{"name", "a_b"}, {"count", 4}, {"blob", Data()}},
        {{"name", "a*b"}, {"count", 5}, {"when", day(5)}},
        {{"name", "Ab?"}, {"count", 6}, {"flag", true}},
        {{"name", "[x]"}, {"count", 7}, {"score", -0.0}},
        {},
        {{"name", ""}, {"count", -5}, {"score", -1.0}, {"big", -9000000001LL}},
        {{"name", "Øst"}, {"count", 2}, {"small", 2}, {"score", 1e300}},
        {{"name", "it's \"q\" \\ %_"}, {"count", 0}, {"small", 0}, {"flag", false}},
    };
    // Ids run from 0 to 10 in row order and are the identity by which the results are compared
    // later.
    int id = 0;
    for (const auto& row : rows) {
      auto object = context->insertNewObject("Item");
      if (!object || !object->setValue(Value(id++), "id")) platformfuzz::fail();
      for (const auto& [key, value] : row)
        if (!object->setValue(value, key)) platformfuzz::fail();
    }
    // The rows must be saved before any input runs, because the fetch under test leaves pending
    // changes out.
    if (!context->save()) platformfuzz::fail();
    auto fetched = context->executeFetchRequest({.entityName = "Item"});
    auto values = context->executeDictionaryFetchRequest({.entityName = "Item"});
    if (!fetched || !values || fetched->size() != rows.size() || values->size() != rows.size()) platformfuzz::fail();
    objects = *fetched;
    dictionaries = *values;
  }
};

// Built on the first call and shared by every later input, so a run must leave the objects and the
// store as it found them.
Rows& rows() {
  static Rows shared;
  return shared;
}

// The stored ids start at 0, so -1 for an id that is not a number cannot be mistaken for a row.
int64_t idOf(const Value& id) { return id.asNumber() ? id.asNumber()->int64Value() : -1; }

// A set, because the order in which a fetch answers its objects does not matter here.
std::set<int64_t> ids(const std::vector<ManagedObjectPtr>& objects) {
  std::set<int64_t> out;
  for (const auto& o : objects) out.insert(idOf(o->valueForKey("id")));
  return out;
}

// The SQL's words and operators with the quoted names taken out: no value of
// the predicate may be left in it.
void checkOnlyBinds(const std::string& sql, const EntityDescription& entity) {
  // Reads the text token by token: each branch checks one token and moves i past it, and a
  // character that no branch takes fails the run.
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '"') {
      // A name ends at the next quote, with no notion of an escaped one; this suffices because no
      // attribute of the entity has a quote in its name.
      size_t end = sql.find('"', i + 1);
      if (end == std::string::npos) platformfuzz::fail();
      std::string name = sql.substr(i + 1, end - i - 1);
      bool known = false;
      for (const auto& a : entity.attributes) known = known || a.name == name;
      if (!known) platformfuzz::fail();
      i = end + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t end = i;
      while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
      std::string_view word(sql.data() + i, end - i);
      // The match is on the whole word and on its case: "NOT" passes, while "not" or "NOTNULL"
      // fails.
      static const std::set<std::string_view> kWords = {"AND", "OR", "NOT", "IFNULL", "IS", "NULL", "GLOB", "ys_match"};
      if (!kWords.contains(word)) platformfuzz::fail();
      i = end;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      // Only a lone 0 or 1 may stand in the text. "10" fails on its second digit, and "1.5" passes
      // the 1 but fails on the point, which is not in the punctuation below.
      if (c != '0' && c != '1') platformfuzz::fail();
      if (i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) platformfuzz::fail();
      ++i;
    } else if (std::string_view(" ()?,=<>!").find(c) != std::string_view::npos) {
      // The single quote and the minus sign are not in this list, so a string literal or a
      // negative number written into the SQL ends in the failure below.
      ++i;
    } else {
      platformfuzz::fail();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view format(reinterpret_cast<const char*>(data), size);
  // Three arguments are attribute names, and most others equal a stored value: "a_b" is the name
  // of row 3, 2 the count of rows 1 and 9, 1.5 the score of row 1. Predicates built from them can
  // thus select some rows and not others. The empty Value brings in null.
  const Value arguments[] = {Value("name"),  Value("a_b"), Value(2),
                             Value("count"), Value(1.5),   Value(day(2)),
                             Value("score"), Value(),      Value(Data::fromString("ab")),
                             Value(true)};
  ErrorPtr error;
  auto predicate = Predicate::predicateWithFormat(format, arguments, &error);
  if (!predicate) {
    if (!error) platformfuzz::fail();
    return 0;
  }
  // Asked for only once a format has been read, so refused inputs never build the store.
  Rows& r = rows();
  std::vector<ManagedObjectPtr> inMemory;
  for (const auto& o : r.objects)
    if (predicate->evaluateWithObject(Value(o))) inMemory.push_back(o);
  std::set<int64_t> fromDictionaries;
  for (const auto& d : r.dictionaries)
    if (predicate->evaluateWithObject(Value(d))) fromDictionaries.insert(idOf(Value(d)["id"]));
  // An object and the dictionary of its values must give the same answer, whatever the predicate
  // asks.
  if (fromDictionaries != ids(inMemory)) platformfuzz::fail();

  const EntityDescription* entity = r.model->entity("Item");
  std::string sql, problem;
  std::vector<Value> parameters;
  // A predicate may be valid and still have no SQL form for this entity; that is no failure in
  // itself, but the fetch below must then refuse it too.
  bool compiled = detail::compilePredicate(predicate->root(), *entity, sql, parameters, problem);
  if (compiled) checkOnlyBinds(sql, *entity);

  ErrorPtr fetchError;
  auto fetched = r.context->executeFetchRequest(
      {.entityName = "Item", .predicate = predicate, .includesPendingChanges = false}, &fetchError);
  // Both directions count: a fetch must not succeed where the translation failed, nor fail where
  // it succeeded.
  if (compiled != fetched.has_value()) platformfuzz::fail();
  if (fetched && ids(*fetched) != ids(inMemory)) platformfuzz::fail();
  return 0;
}
