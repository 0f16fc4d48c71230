/*
 * Checks how a context resolves names, which keys of an object a template may read, and how tag
 * delegates see a rendering. Adding an object to a context gives a context to use from then on and
 * leaves the earlier one usable, so the tests build several chains from one base. Three small
 * object types serve as data: one with a partly safe key table, one that answers only subscripts,
 * and a delegate that logs its calls. That log is shared by all its instances and outlives a test,
 * so it has to be cleared before each rendering whose calls are compared.
 */
#include <gtest/gtest.h>

#include <vector>

#include "mustache/MustacheContext.h"
#include "mustache/MustacheKeyAccess.h"
#include "mustache/MustacheRendering.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/MustacheTemplateRepository.h"
#include "mustache/tests/TestSupport.h"
#include "testsupport/Locale.h"

using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// Registers "name" and "secret" in its key table, but declares only "name" safe.
class Account final : public platform::Object, public MustacheSafeKeyAccess {
  PLATFORM_OBJECT(Account)

 public:
  std::string name() const { return "kari"; }
  std::string secret() const { return "hunter2"; }
  std::optional<MustacheKeySet> safeMustacheKeys() const override { return MustacheKeySet{"name"}; }
};

// The class info is a local static, built on first use. Being in this table makes a key readable
// by name, but safeMustacheKeys decides whether a template gets it without unsafe access.
platform::ClassInfo& Account::staticClassInfo() {
  static platform::ClassInfo info("Account", &platform::Object::staticClassInfo(), [](platform::ClassInfo& c) {
    c.addKey("name", &Account::name);
    c.addKey("secret", &Account::secret);
  });
  return info;
}

// Declares no safe key at all, but answers keyed subscripts.
class Lookup final : public platform::Object, public MustacheSafeKeyAccess, public MustacheKeyedSubscripting {
  PLATFORM_OBJECT(Lookup)

 public:
  std::optional<MustacheKeySet> safeMustacheKeys() const override { return MustacheKeySet{}; }
  // The "sub:" prefix shows in a result that the value came from the subscript and not from a key.
  Value objectForKeyedSubscript(std::string_view key) const override { return Value("sub:" + std::string(key)); }
};

platform::ClassInfo& Lookup::staticClassInfo() {
  static platform::ClassInfo info("Lookup", &platform::Object::staticClassInfo());
  return info;
}

// Records what tags render, and upper-cases strings before they render.
class Recorder final : public platform::Object, public MustacheTagDelegate {
  PLATFORM_OBJECT(Recorder)

 public:
  explicit Recorder(std::string tagName) : tagName_(std::move(tagName)) {}
  // The returned value replaces the object for the next delegate and for the rendering. Strings
  // get a "!" appended, so each delegate that saw a string leaves one mark; other values pass
  // unchanged.
  Value mustacheTagWillRenderObject(const MustacheTag& tag, const Value& object) override {
    log.push_back(tagName_ + " will " + std::string(tag.expression()->token().tagInnerContent()));
    if (object.isString()) return Value(*object.asString() + "!");
    return object;
  }
  void mustacheTagDidRenderObject(const MustacheTag&, const Value&, const std::string& rendering) override {
    log.push_back(tagName_ + " did " + rendering);
  }
  void mustacheTagDidFailRenderingObject(const MustacheTag&, const Value&, const platform::ErrorPtr& e) override {
    log.push_back(tagName_ + " failed " + e->localizedDescription());
  }
  // One log for all instances puts the calls of the outer and inner delegates in a single
  // sequence, which is what the order checks compare.
  static inline std::vector<std::string> log;

 private:
  std::string tagName_;
};

platform::ClassInfo& Recorder::staticClassInfo() {
  static platform::ClassInfo info("Recorder", &platform::Object::staticClassInfo());
  return info;
}

TEST(MustacheContext, LookupOrderProtectedAndHidden) {
  auto base = MustacheContext::context();
  auto a = Value(Dictionary{{"name", "a"}});
  auto b = Value(Dictionary{{"name", "b"}, {"only", "b-only"}});
  // Starts as true so that the EXPECT_FALSE below proves that the lookup wrote to it.
  bool isProtected = true;
  // The object added last is asked first, so "a" wins over "b".
  EXPECT_EQ(base->contextByAddingObject(b)->contextByAddingObject(a)->valueForMustacheKey("name", &isProtected), "a");
  EXPECT_FALSE(isProtected);

  // A protected object wins even over objects added after it.
  auto guarded = base->contextByAddingProtectedObject(b)->contextByAddingObject(a);
  EXPECT_EQ(guarded->valueForMustacheKey("name", &isProtected), "b");
  EXPECT_TRUE(isProtected);
  EXPECT_EQ(guarded->valueForMustacheKey("missing", &isProtected), Value());

  // Hiding a takes it out of the lookup although it was also added normally, so "name" comes from
  // b. It leaves the top object as it was.
  auto hidden = base->contextByAddingObject(b)->contextByAddingObject(a)->contextByAddingHiddenObject(a);
  EXPECT_EQ(hidden->valueForMustacheKey("name"), "b");
  EXPECT_EQ(hidden->topMustacheObject(), a);
  // Adding an empty value returns the same context, not a copy.
  EXPECT_EQ(base->contextByAddingObject(Value()), base);

  // A null value ends the lookup.
  auto withNull = base->contextByAddingObject(b)->contextByAddingObject(Value(Dictionary{{"only", Value::null()}}));
  EXPECT_TRUE(withNull->valueForMustacheKey("only").isNull());
}

// The data's "evil" loses at the top level and the user's "x" loses inside {{#user}}, while the
// unprotected "name" is still found in the user. {{#site}} renders its content because "UT" is a
// non-empty string.
TEST(MustacheContext, ProtectedKeysCannotBeOverriddenInTemplates) {
  auto repository = MustacheTemplateRepository::templateRepository();
  auto t = repository->templateFromString("{{site}} {{#user}}{{site}} {{name}}{{/user}} {{#site}}{{site}}{{/site}}",
                                          nullptr);
  // The base context is extended after compiling and still takes effect, because it is used when
  // rendering.
  t->extendBaseContextWithProtectedObject(Value(Dictionary{{"site", "UT"}}));
  EXPECT_EQ(*t->renderObject(Value(Dictionary{{"site", "evil"}, {"user", Dictionary{{"site", "x"}, {"name", "n"}}}})),
            "UT UT n UT");
}

// The last argument of valueForMustacheKey allows unsafe access: with false, "secret" gives an
// empty value although the key table has it.
TEST(MustacheContext, SafeKeys) {
  auto account = Value(std::make_shared<Account>());
  auto lookup = Value(std::make_shared<Lookup>());
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("name", account, false), "kari");
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("secret", account, false), Value());
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("secret", account, true), "hunter2");
  // A type that declares no safe key can still answer through its subscript.
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("anything", lookup, false), "sub:anything");
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("count", Value(Array{1, 2, 3}), false), Value(3u));
  // The length counts characters, not bytes: å and æ take two bytes each, so the UTF-8 text has 8
  // bytes but a length of 6.
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("length", Value("blåbær"), false), Value(6u));
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("description", Value(Array{}), false),
            Value(Value(Array{}).description()));
  // A dictionary's own entry wins over the number of entries, which would be 1 here.
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("count", Value(Dictionary{{"count", 7}}), false), Value(7));

  EXPECT_EQ(mustache_test::render("{{a.name}}[{{a.secret}}]{{list.count}}{{list.firstObject}}{{missing}}",
                                  Value(Dictionary{{"a", account}, {"list", Array{"x", "y"}}})),
            "kari[]2x");
  auto unsafe = MustacheContext::contextWithUnsafeKeyAccess()->contextByAddingObject(account);
  EXPECT_EQ(unsafe->valueForMustacheKey("secret"), "hunter2");
  // Unsafe access also covers objects that were on the stack before the copy was made.
  auto unsafeCopy = MustacheContext::context()->contextByAddingObject(account)->contextWithUnsafeKeyAccessCopy();
  EXPECT_TRUE(unsafeCopy->unsafeKeyAccess());
  EXPECT_EQ(unsafeCopy->valueForMustacheKey("secret"), "hunter2");
}

// With 30000 entries, copying or releasing a stack by one nested call per entry could exhaust the
// call stack.
TEST(MustacheContext, LongStacksAreCopiedAndReleasedWithoutRecursion) {
  platform::ArrayBuilder items;
  for (int i = 0; i < 30000; ++i) items.add(Value(i));
  auto t = MustacheTemplateRepository::templateRepository()->templateFromString("{{.}}", nullptr);
  // Each array item is pushed in turn, so {{.}} sees the last one.
  EXPECT_EQ(t->renderObjectsFromArray(items.build()), "29999");

  // The account lies below 30000 hidden objects, so finding "secret" has to pass all of them.
  auto context = MustacheContext::context()->contextByAddingObject(Value(std::make_shared<Account>()));
  for (int i = 0; i < 30000; ++i) context = context->contextByAddingHiddenObject(Value(i));
  auto unsafe = context->contextWithUnsafeKeyAccessCopy();
  EXPECT_EQ(unsafe->valueForMustacheKey("secret"), "hunter2");
  // The copy has its own access setting; the original still withholds the key.
  EXPECT_EQ(context->valueForMustacheKey("secret"), Value());

  // A tag delegate goes on two stacks, with the same parent on both.
  auto recorder = Value(std::make_shared<Recorder>("r"));
  auto delegates = MustacheContext::context();
  for (int i = 0; i < 30000; ++i) delegates = delegates->contextByAddingObject(recorder);
  EXPECT_EQ(delegates->tagDelegateStack().size(), 30000u);
}

TEST(MustacheContext, StringNumbersReadTheSameInAnyLocale) {
  testsupport::ScopedNumericLocale comma;
  const Value text("  2.5 km");
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("doubleValue", text, false), Value(2.5));
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("intValue", text, false), Value(int64_t{2}));
  EXPECT_EQ(MustacheKeyAccess::valueForMustacheKey("doubleValue", Value("km"), false), Value(0.0));
}

TEST(MustacheContext, ExpressionsAndTagDelegates) {
  auto context = MustacheContext::contextWithObject(Value(Dictionary{{"a", Dictionary{{"b", 5}}}}));
  Value value;
  platform::ErrorPtr error;
  EXPECT_TRUE(context->hasValueForMustacheExpression(&value, "a.b", &error));
  EXPECT_EQ(value, Value(5));
  // A blank expression is a parse error, so the call fails instead of returning an empty value.
  EXPECT_FALSE(context->hasValueForMustacheExpression(&value, " ", &error));
  EXPECT_EQ(error->localizedDescription(), "Missing expression");

  Recorder::log.clear();
  auto t =
      MustacheTemplateRepository::templateRepository()->templateFromString("{{x}}{{#inner}}{{x}}{{/inner}}", nullptr);
  t->extendBaseContextWithTagDelegate(Value(std::make_shared<Recorder>("outer")));
  // This value is both data and delegate: it takes part only while the content of its own section
  // renders.
  auto innerDelegate = Value(std::make_shared<Recorder>("inner"));
  // Outside the section only "outer" sees x, giving "v!". Inside, "inner" adds its mark first and
  // "outer" the second, giving "v!!". The section tag itself is seen by "outer" alone, since
  // "inner" joins after that tag's "will" call and has left before its "did" call.
  EXPECT_EQ(*t->renderObject(Value(Dictionary{{"x", "v"}, {"inner", innerDelegate}})), "v!v!!");
  // The most recent delegate goes first before rendering, last after.
  EXPECT_EQ(Recorder::log,
            (std::vector<std::string>{"outer will x", "outer did v!", "outer will inner", "inner will x",
                                      "outer will x", "outer did v!!", "inner did v!!", "outer did v!!"}));

  // A rendering that fails tells the delegates, the oldest first, at its tag
  // and at each section around it, and the template renders nothing.
  Recorder::log.clear();
  auto failing = MustacheRendering::renderingObjectWithBlock(
      [](const MustacheTag&, const MustacheContextPtr&, bool*, platform::ErrorPtr* e) -> std::optional<std::string> {
        // The caller may pass no error pointer, so it is checked before the write.
        if (e) *e = platform::Error::make("MustacheErrorDomain", 2, "broken");
        return std::nullopt;
      });
  auto broken =
      MustacheTemplateRepository::templateRepository()->templateFromString("a{{#inner}}b{{bad}}c{{/inner}}d", nullptr);
  broken->extendBaseContextWithTagDelegate(Value(std::make_shared<Recorder>("outer")));
  platform::ErrorPtr renderError;
  // The texts "a" and "b" come before the failing tag, yet no partial output is returned.
  EXPECT_EQ(broken->renderObject(Value(Dictionary{{"bad", failing}, {"inner", innerDelegate}}), &renderError),
            std::nullopt);
  ASSERT_TRUE(renderError);
  EXPECT_EQ(renderError->localizedDescription(), "broken");
  // The first two failures belong to {{bad}}, seen by both delegates. The last belongs to
  // {{#inner}}, which only "outer" sees. No "did" call follows a failure.
  EXPECT_EQ(Recorder::log,
            (std::vector<std::string>{"outer will inner", "inner will bad", "outer will bad", "outer failed broken",
                                      "inner failed broken", "outer failed broken"}));
}

}  // namespace
