/*
 * Renders templates against data and compares the exact output, from plain variables through
 * sections, partials, filters and rendering objects to runaway recursion and threads. The table
 * tests pass one Dictionary and a list of cases to check(), which renders each text and compares
 * strings; a rendering error also arrives there as a string, starting with "error: ". Tests that
 * need the error object, an exception or a template rendered more than once use the template
 * objects directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "json/JsonParsing.h"
#include "mustache/MustacheContext.h"
#include "mustache/MustacheError.h"
#include "mustache/MustacheFilter.h"
#include "mustache/MustacheRendering.h"
#include "mustache/MustacheTemplate.h"
#include "mustache/tests/TestSupport.h"

using mustache_test::render;
using platform::Array;
using platform::Dictionary;
using platform::Value;

namespace {

// A plain system object with one key.
class Trip final : public platform::Object {
  PLATFORM_OBJECT(Trip)

 public:
  explicit Trip(std::string name) : name_(std::move(name)) {}
  std::string name() const { return name_; }
  // Supplies the text for {{trip}}, where the object itself is printed and not one of its keys.
  std::string description() const override { return "Trip " + name_; }

 private:
  std::string name_;
};

platform::ClassInfo& Trip::staticClassInfo() {
  // Template lookups such as {{trip.name}} work by key, so a getter has to be registered here to
  // be reachable.
  static platform::ClassInfo info("Trip", &platform::Object::staticClassInfo(),
                                  [](platform::ClassInfo& c) { c.addKey("name", &Trip::name); });
  return info;
}

struct Case {
  const char* text;
  const char* expected;
};

// The failing template's text is appended to the message, since all cases share this one
// assertion.
void check(const Dictionary& data, std::initializer_list<Case> cases,
           const std::map<std::string, std::string>& partials = {}) {
  for (const auto& c : cases) EXPECT_EQ(render(c.text, Value(data), partials), c.expected) << c.text;
}

TEST(MustacheRendering, Variables) {
  Dictionary data{{"s", "<b>&\"'"},
                  {"n", 3.5},
                  {"i", 42},
                  {"t", true},
                  {"null", Value::null()},
                  {"a", Array{1, "x", 2.5}},
                  {"d", Dictionary{{"k", "v"}}},
                  {"trip", Value(std::make_shared<Trip>("Besseggen"))}};
  // Absent, null and nested-absent values all print nothing, and true prints as 1. An array prints
  // its items with no separator, so 1, "x" and 2.5 give "1x2.5".
  check(data, {
                  {"{{s}}", "&lt;b&gt;&amp;&quot;&apos;"},
                  {"{{{s}}}|{{&s}}", "<b>&\"'|<b>&\"'"},
                  {"{{n}} {{i}} {{t}}", "3.5 42 1"},
                  {"[{{missing}}][{{null}}][{{missing.deeper}}]", "[][][]"},
                  {"{{a}}", "1x2.5"},
                  {"{{d.k}} {{trip.name}} {{trip}}", "v Besseggen Trip Besseggen"},
                  {"{{#d}}{{k}}{{/d}}", "v"},
              });
}

TEST(MustacheRendering, Sections) {
  Dictionary data{{"yes", true},
                  {"no", false},
                  {"zero", 0},
                  {"s", "str"},
                  {"empty", ""},
                  {"list", Array{Dictionary{{"name", "a"}}, Dictionary{{"name", "b"}}}},
                  {"none", Array{}},
                  {"nested", Array{Array{1, 2}, Array{3}}},
                  {"d", Dictionary{{"name", "inner"}}},
                  {"name", "outer"},
                  {"null", Value::null()},
                  {"trip", Value(std::make_shared<Trip>("Galdhøpiggen"))}};
  // Zero, false, null, the empty string and the empty array all count as false here, as does a
  // missing key. In the nested case the outer section runs once for each inner array, so the
  // parentheses appear twice while the inner section prints the numbers: "(12)(3)".
  check(data, {
                  {"{{#yes}}x{{/yes}}{{#no}}y{{/no}}{{#zero}}z{{/zero}}", "x"},
                  {"{{^yes}}x{{/yes}}{{^no}}y{{/no}}{{^missing}}m{{/missing}}", "ym"},
                  // A number is not pushed: "." stays the enclosing object.
                  {"{{#d}}{{#yes}}{{name}}{{/yes}}{{/d}}", "inner"},
                  {"{{#s}}{{.}}{{/s}}{{#empty}}e{{/empty}}{{^empty}}E{{/empty}}", "strE"},
                  {"{{#list}}{{name}},{{/list}}", "a,b,"},
                  {"{{^none}}empty{{/none}}{{#none}}x{{/none}}", "empty"},
                  {"{{#nested}}({{#.}}{{.}}{{/.}}){{/nested}}", "(12)(3)"},
                  {"{{#d}}{{name}}{{/d}} {{name}}", "inner outer"},
                  {"{{#trip}}{{name}}{{/trip}}", "Galdhøpiggen"},
                  {"{{#null}}x{{/null}}{{^null}}N{{/null}}", "N"},
                  {"{{#yes}}x{{^}}y{{/yes}}{{#no}}x{{^}}y{{/no}}", "xy"},
                  {"{{^list}}none{{#}}{{name}}{{/list}}", "ab"},
              });
}

TEST(MustacheRendering, JSONData) {
  // A guide answer as the JSON reader delivers it: nulls, booleans, numbers, nested lists.
  Value data = JSONValue(R"({"type":"FeatureCollection","features":[
      {"properties":{"navn":"Gjendebu","kind":"hytte","beds":118,"open":true,"note":null,"tags":["FVL","<betjent>"]}},
      {"properties":{"navn":"Besseggen","kind":"tur","length":14.2,"open":false,"note":"Bratt & luftig","tags":[]}}]})");
  // Stops here if the text did not parse, because the long comparison below would then fail
  // without showing the reason.
  ASSERT_TRUE(data.isDictionary());
  // Gjendebu has 118 beds, no length and a null note, so just the beds part appears; {{beds}}
  // still resolves inside its own section because a number is not pushed. Besseggen has an empty
  // tags list, which takes the inverted branch and prints " -".
  EXPECT_EQ(
      render("{{#features}}{{#properties}}{{navn}} ({{kind}}{{#beds}}, {{beds}} senger{{/beds}}"
             "{{#length}}, {{length}} km{{/length}}){{^open}} stengt{{/open}}{{#note}}: {{note}}{{/note}}"
             "{{#tags}} [{{.}}]{{/tags}}{{^tags}} -{{/tags}};{{/properties}}{{/features}}",
             data),
      "Gjendebu (hytte, 118 senger) [FVL] [&lt;betjent&gt;];Besseggen (tur, 14.2 km) stengt: Bratt &amp; luftig -;");
}

TEST(MustacheRendering, ContentTypes) {
  Dictionary data{{"x", "a<b"}};
  // In a text template both tag forms leave the value alone. The partial thus yields "a<b"
  // unescaped, and the including HTML template escapes it exactly once.
  check(data,
        {
            {"{{x}}|{{{x}}}", "a&lt;b|a<b"},
            {"{{%CONTENT_TYPE:TEXT}}{{x}}|{{{x}}}", "a<b|a<b"},
            // A text partial inside an HTML template is escaped as a whole.
            {"{{>text}}", "a&lt;b"},
        },
        {{"text", "{{%CONTENT_TYPE:TEXT}}{{x}}"}});
}

// page is itself an override of layout, so the {{<page}} cases go through two levels of
// inheritance: a block given by the outermost template wins, then page's own, then layout's
// default.
TEST(MustacheRendering, Partials) {
  std::map<std::string, std::string> partials = {
      {"row", "<li>{{name}}</li>"},
      {"layout", "<h1>{{$title}}Default{{/title}}</h1>{{$body}}no body{{/body}}"},
      {"page", "{{<layout}}{{$title}}Page{{/title}}{{/layout}}"},
      {"node", "{{name}}{{#children}}({{>node}}){{/children}}"},
      {"loop", "{{>loop}}"},
  };
  // c2 needs its explicit empty children list. Without it the lookup would climb to the enclosing
  // c1, find the list that holds c2, and {{>node}} would recurse without end.
  Dictionary data{
      {"items", Array{Dictionary{{"name", "a"}}, Dictionary{{"name", "b"}}}},
      {"name", "root"},
      {"children",
       Array{Dictionary{{"name", "c1"}, {"children", Array{Dictionary{{"name", "c2"}, {"children", Array{}}}}}}}}};
  check(data,
        {
            {"{{#items}}{{>row}}{{/items}}", "<li>a</li><li>b</li>"},
            {"{{<layout}}{{/layout}}", "<h1>Default</h1>no body"},
            {"{{<layout}}{{$body}}B {{name}}{{/body}}{{/layout}}", "<h1>Default</h1>B root"},
            {"{{<page}}{{$body}}more{{/body}}{{/page}}", "<h1>Page</h1>more"},
            {"{{<page}}{{$title}}Top{{/title}}{{/page}}", "<h1>Top</h1>no body"},
            {"{{>node}}", "root(c1(c2))"},
            // Overriding content outside sections is not rendered, but it is searched for
            // overrides: a self-including partial there is searched once, not forever.
            {"{{<layout}}{{>loop}}{{$title}}T{{/title}}{{/layout}}", "<h1>T</h1>no body"},
        },
        partials);
}

TEST(MustacheRendering, Filters) {
  // A variadic filter receives its comma-separated arguments together in one array. A missing one
  // still takes its place as null, shown as "_", so concat(x, y, missing) gives "XY_".
  Value concat = MustacheFilter::variadicFilterWithBlock([](const Array& args) {
    std::string out;
    for (const Value& v : args) out += v.isNull() ? "_" : v.description();
    return Value(out);
  });
  Value twice =
      MustacheFilter::filterWithBlock([](const Value& v) { return Value(v.description() + v.description()); });
  // A filter that returns a filter: curried calls on a non-curried filter chain through the result.
  Value adder = MustacheFilter::filterWithBlock([](const Value& a) {
    // a is captured by copy because the inner filter runs after the outer block has returned, when
    // the reference parameter may no longer be valid.
    return MustacheFilter::filterWithBlock(
        [a](const Value& b) { return Value(a.description() + "+" + b.description()); });
  });
  Dictionary data{{"concat", concat},       {"twice", twice}, {"adder", adder},          {"x", "X"},        {"y", "Y"},
                  {"name", "ola nordmann"}, {"n", 1.5},       {"list", Array{"a", "b"}}, {"notFilter", "s"}};
  check(data, {
                  {"{{twice(x)}}", "XX"},
                  {"{{concat(x, y, missing)}}", "XY_"},
                  // f(x)(y) applies f to x, then the result to y.
                  {"{{concat(x)(y)}}",
                   "error: Object does not conform to MustacheFilter protocol in tag `{{concat(x)(y)}}` at line 1: X"},
                  {"{{adder(x, y)}}", "X+Y"},
                  {"{{uppercase(name)}} {{capitalized(name)}} {{lowercase(x)}}", "OLA NORDMANN Ola Nordmann x"},
                  {"{{uppercase(missing)}}|{{uppercase(n)}}", "|1.5"},
                  {"{{#isBlank(missing)}}blank{{/}}", "blank"},
                  {"{{twice(uppercase(x))}}", "XX"},
                  {"{{missing(x)}}", "error: Missing filter in tag `{{missing(x)}}` at line 1"},
                  {"\n{{#notFilter(x)}}{{/}}",
                   "error: Object does not conform to MustacheFilter protocol in tag `{{#notFilter(x)}}` at line 2: s"},
              });
}

TEST(MustacheRendering, FiltersMayRenderTemplates) {
  // The inner rendering runs while the tag around it is still being evaluated.
  auto inner =
      MustacheTemplateRepository::templateRepository()->templateFromString("<{{.}}>", MustacheContentTypeText, nullptr);
  // The lambda holds its own copy of inner. Dereferencing the result assumes the inner rendering
  // succeeds, which it must for these inputs.
  Value wrap = MustacheFilter::filterWithBlock([inner](const Value& v) { return Value(*inner->renderObject(v)); });
  Value concat = MustacheFilter::variadicFilterWithBlock([](const Array& args) {
    std::string out;
    for (const Value& v : args) out += v.description();
    return Value(out);
  });
  Dictionary data{{"wrap", wrap}, {"concat", concat}, {"x", "ab"}, {"y", "c"}};
  // wrap turns "ab" into "<ab>", whose length is 4. The other cases use triple braces so that the
  // angle brackets are not escaped on output.
  check(data, {
                  {"{{wrap(x).length}}", "4"},
                  {"{{{concat(wrap(x), y)}}}", "<ab>c"},
                  {"{{{wrap(wrap(x))}}}", "<<ab>>"},
              });
}

TEST(MustacheRendering, EachKeys) {
  Dictionary data{{"items", Array{"a", "b", "c"}}, {"d", Dictionary{{"k1", "v1"}, {"k2", "v2"}}}, {"n", 3}};
  // For "a" the pieces are index 0, position 1, the item, F for first and E for an even index:
  // "01aFE;". "b" has none of the flags, and "c" is both last and even. In the dictionary case the
  // inverted @last puts a comma between pairs but not after the final one.
  check(data, {
                  {"{{#each(items)}}{{@index}}{{@indexPlusOne}}{{.}}{{#@first}}F{{/}}{{#@last}}L{{/}}"
                   "{{#@indexIsEven}}E{{/}};{{/}}",
                   "01aFE;12b;23cLE;"},
                  {"{{#each(d)}}{{@key}}={{.}}{{^@last}},{{/}}{{/}}", "k1=v1,k2=v2"},
                  {"{{each(items)}}", "abc"},
                  {"{{#each(n)}}x{{/}}",
                   "error: each filter in tag <MustacheSectionTag `{{#each(n)}}` at line 1> expects its arguments to "
                   "conform to the NSFastEnumeration protocol. 3 is not."},
              });
}

TEST(MustacheRendering, MixedHTMLSafetyInOneCollectionRaises) {
  // Declares its output HTML-safe, whereas a plain string in the same array is not. One tag cannot
  // both escape and not escape its joined output.
  Value safe = MustacheRendering::renderingObjectWithBlock(
      [](const MustacheTag&, const MustacheContextPtr&, bool* HTMLSafe, platform::ErrorPtr*) {
        *HTMLSafe = true;
        return std::optional<std::string>("<safe>");
      });
  auto t = MustacheTemplateRepository::templateRepository()->templateFromString("{{list}}", nullptr);
  // This failure is thrown as an exception and not returned through an error pointer, so FAIL()
  // guards against a rendering that simply succeeds.
  try {
    (void)t->renderObject(Dictionary{{"list", Array{safe, "<unsafe>"}}});
    FAIL() << "no exception";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "MustacheRenderingException");
    EXPECT_EQ(e.reason(), "Inconsistant HTML escaping of items in enumeration");
  }
  // The same template works again after the exception, and items that agree on being safe are
  // joined without escaping.
  EXPECT_EQ(*t->renderObject(Dictionary{{"list", Array{safe, safe}}}), "<safe><safe>");
}

TEST(MustacheRendering, RenderingObjectsAndTemplatesInData) {
  auto repository = MustacheTemplateRepository::templateRepositoryWithDictionary({{"p", "[{{x}}]"}});
  auto inner = repository->templateFromString("<{{x}}>", nullptr);
  Value wrap = MustacheRendering::renderingObjectWithBlock(
      [](const MustacheTag& tag, const MustacheContextPtr& context, bool* HTMLSafe, platform::ErrorPtr* error) {
        // Passing HTMLSafe on lets the section's own content decide whether the returned string is
        // escaped again.
        auto content = tag.renderContentWithContext(context, HTMLSafe, error);
        if (!content) return content;
        // A template made from a string inside a rendering uses the current repository's partials.
        auto t = MustacheTemplate::templateFromString("{{>p}}", error);
        // A null HTMLSafe is accepted. The flag written by the first call then covers the whole
        // joined string.
        auto more = t ? t->renderContentWithContext(context, nullptr, error) : std::nullopt;
        return std::optional<std::string>("(" + *content + ")" + more.value_or("?"));
      });
  auto t = repository->templateFromString("{{inner}} {{#wrap}}{{x}}{{/wrap}}", nullptr);
  // The "&" is escaped once in each of the three places. A second pass over the results of inner
  // or wrap would show up as "&amp;amp;".
  EXPECT_EQ(*t->renderObject(Dictionary{{"inner", Value(inner)}, {"wrap", wrap}, {"x", "&"}}),
            "<&amp;> (&amp;)[&amp;]");
}

TEST(MustacheRendering, DeepRecursionStopsWithAnError) {
  // The data never ends the recursion: a true flag is not pushed, so every level sees it again.
  std::string out = render("{{>loop}}", Value(Dictionary{{"flag", true}}), {{"loop", "x{{#flag}}{{>loop}}{{/flag}}"}});
  // The levels above the limit had already produced their x, but a failed rendering yields the
  // error alone and no partial output.
  EXPECT_EQ(out, "error: Rendering failed: templates and partials are nested too deeply");
}

TEST(MustacheRendering, TemplateFromStringOutsideRenderingUsesTheMainBundle) {
  platform::ErrorPtr error;
  EXPECT_EQ(MustacheTemplate::renderObject(Value(Dictionary{{"__full__", true}, {"a", "<x>"}}),
                                           "{{#__full__}}{{a}}{{/__full__}}", &error),
            "&lt;x&gt;");
  // Here the failure comes back as an empty result with error filled in, unlike the mixed-safety
  // case, which throws.
  EXPECT_FALSE(MustacheTemplate::renderObject(Value(), "{{>no-such-partial}}", &error));
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "No such template: `no-such-partial`");
}

}  // namespace

namespace {

TEST(MustacheRendering, OneTemplateRendersOnManyThreads) {
  auto repository =
      MustacheTemplateRepository::templateRepositoryWithDictionary({{"row", "{{@index}}:{{uppercase(.)}}"}});
  // The row partial reads @index from the each section around it, so the per-item state has to
  // stay separate for each thread. localize is not in the data and leaves the text as it is.
  auto t = repository->templateFromString("{{#each(items)}}{{>row}};{{/}}{{#localize}}n={{n}}{{/localize}}", nullptr);
  const Value data = Dictionary{{"items", Array{"a", "b", "c"}}, {"n", 3}};
  const std::string expected = "0:A;1:B;2:C;n=3";
  // Workers just count mismatches, and the assertion runs on the main thread. An empty result from
  // a failed rendering differs from expected too, so it is counted as well.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k)
        if (t->renderObject(data) != expected) ++mismatches;
    });
  // The workers capture locals by reference, so they must all finish before the counter is read
  // and the test returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
