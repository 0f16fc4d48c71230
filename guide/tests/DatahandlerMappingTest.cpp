// How the service clients turn answers into guide objects, trails and
// place-name hits: the mapping tables, without a network.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "guide/ORXMapDatahandler.h"
#include "guide/ORXSearchDatahandler.h"
#include "guide/ORXStedsnavnDatahandler.h"
#include "guide/ORXTrailDatahandler.h"
#include "json/JsonParsing.h"
#include "json/JsonStreamParser.h"
#include "platform/core/Log.h"
#include "platform/formats/XMLParser.h"

namespace {

// The text is parsed with the same JSON reader the clients use. A text that is no object is
// reported with the text itself, and an empty dictionary comes back in its place, so the calling
// test goes on without a null dereference.
platform::Dictionary dictionary(std::string_view json) {
  platform::Value v = JSONValue(json);
  EXPECT_TRUE(v.asDictionary()) << json;
  return v.asDictionary() ? *v.asDictionary() : platform::Dictionary();
}

// What an object holds, as one comparable record.
struct Fields {
  // Each member is optional so that absence stays apart from zero and from an empty text: the
  // first map case expects difficulty 0 and length 0.0, later ones expect none at all. The
  // expected rows are filled in by position, so the order of these members is part of the tables
  // below, with latitude before longitude.
  std::optional<std::string> objectId, title, type, url;
  std::optional<double> latitude, longitude;
  std::optional<long> category, difficulty;
  std::optional<double> length;
  // The doubles are compared exactly, without a tolerance, so an expected number has to be written
  // with the value that stands in the answer.
  bool operator==(const Fields&) const = default;
};

// The values are matched to the members by position. Latitude and longitude share a type, as do
// the four texts, so a swap here would still compile and would show up as wrong rows.
Fields fieldsOf(const ORXCoreObject& o) {
  return {o.objectId(),  o.title(),    o.type(),       o.url(),   o.latitude(),
          o.longitude(), o.category(), o.difficulty(), o.length()};
}

// GoogleTest finds this by argument-dependent lookup, because it stands in the same namespace as
// the record, and uses it to print both sides of a failed comparison.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  auto show = [&os](const char* name, const auto& v) {
    os << name << "=";
    // A missing value prints as "-", while an empty text prints as nothing after the equals sign,
    // so "url=- " and "url= " can be told apart in a failure.
    if (v)
      os << *v;
    else
      os << "-";
    os << " ";
  };
  show("id", f.objectId), show("title", f.title), show("type", f.type), show("url", f.url);
  show("lat", f.latitude), show("lon", f.longitude), show("cat", f.category), show("diff", f.difficulty);
  show("len", f.length);
  return os;
}

}  // namespace

// Each row goes through the static mapping alone, without a handler. The coordinates come as
// longitude, latitude: [8.3136,61.4893] must give latitude 61.4893 and longitude 8.3136, and the
// lone [10.75] gives a longitude and no latitude. A missing url is built from the kind and the id,
// so id 43 with category 7 becomes "hytte/43", and a feature without an id ends as "tur/(null)".
TEST(MapDatahandlerMapping, FeaturesBecomeObjects) {
  const struct {
    const char* name;
    const char* feature;
    Fields expected;
  } cases[] = {
      {"a point with every property",
       R"({"type":"Feature","geometry":{"type":"Point","coordinates":[8.3136,61.4893]},
           "properties":{"title":"Gjendebu","primid":22,"uuid":"c-2144","type":"Hytte","difficulty":0,
                         "length":0,"url":"hytte/gjendebu"}})",
       {"c-2144", "Gjendebu", "Hytte", "hytte/gjendebu", 61.4893, 8.3136, 22, 0, 0.0}},
      {"another geometry leaves the position out",
       R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[8.74,61.50],[8.80,61.52]]},
           "properties":{"title":"Besseggen","primid":3,"uuid":"t-9981","difficulty":3,"length":14500}})",
       {"t-9981", "Besseggen", std::nullopt, "tur/t-9981", std::nullopt, std::nullopt, 3, 3, 14500.0}},
      {"no url: the type names the page path, in lower case",
       R"({"type":"Feature","geometry":{"type":"Point","coordinates":[10.0,60.0]},
           "properties":{"uuid":"42","type":"Hytte","primid":3}})",
       {"42", std::nullopt, "Hytte", "hytte/42", 60.0, 10.0, 3, std::nullopt, std::nullopt}},
      {"no url nor type: a category above 6 is a cabin",
       R"({"type":"Feature","properties":{"uuid":"43","primid":7}})",
       {"43", std::nullopt, std::nullopt, "hytte/43", std::nullopt, std::nullopt, 7, std::nullopt, std::nullopt}},
      {"null members are absent, and a null url is generated",
       R"({"type":"Feature","geometry":null,
           "properties":{"title":null,"primid":null,"uuid":"44","type":null,"difficulty":null,
                         "length":null,"url":null}})",
       {"44", std::nullopt, std::nullopt, "tur/44", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt}},
      {"numbers given as texts, and an id given as a number",
       R"({"type":"Feature","geometry":{"type":"Point","coordinates":["10.75","59.91"]},
           "properties":{"uuid":1234,"primid":"2","difficulty":"3","length":"12345.5"}})",
       {"1234", std::nullopt, std::nullopt, "tur/1234", 59.91, 10.75, 2, 3, 12345.5}},
      {"a point with one coordinate, and no properties",
       R"({"type":"Feature","geometry":{"type":"Point","coordinates":[10.75]}})",
       {std::nullopt, std::nullopt, std::nullopt, "tur/(null)", std::nullopt, 10.75, std::nullopt, std::nullopt,
        std::nullopt}},
      {"entities in the title are decoded; an empty url is kept",
       R"({"type":"Feature","properties":{"uuid":"45","title":"Sk&aring;la &amp; Bj&oslash;rnhollia","url":""}})",
       {"45", "Skåla & Bjørnhollia", std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt}},
  };
  // A wrong row does not end the loop; its name in the message tells which one failed, since the
  // rows share one assertion.
  for (const auto& c : cases) {
    auto object = ORXMapDatahandler::parseFeature(dictionary(c.feature));
    EXPECT_EQ(fieldsOf(*object), c.expected) << c.name;
  }
}

// The parser's callback is called by hand, on one handler throughout, so each step also checks
// what the earlier answers left in the list.
TEST(MapDatahandlerMapping, CollectionsKeepFeaturesInOrderAndOtherAnswersChangeNothing) {
  auto handler = std::make_shared<ORXMapDatahandler>();
  JsonStreamParser parser;
  // The handler's list is read anew at each call, so the same lambda serves before and after a
  // change. An object without an id shows as "-" and still holds its place.
  auto ids = [&handler] {
    std::vector<std::string> out;
    for (const auto& o : handler->results()) out.push_back(o->objectId().value_or("-"));
    return out;
  };

  handler->parserFoundObject(parser, JSONValue(R"({"type":"FeatureCollection","features":[
      {"type":"Feature","properties":{"uuid":"a"}},
      {"type":"Polygon","properties":{"uuid":"skipped"}},
      "not a feature",
      {"type":"Feature","properties":{"uuid":"b"}}]})"));
  // Four elements went in and two came out: the polygon is a dictionary of another type, and the
  // text is no dictionary. Neither leaves a gap nor stops the reading of what follows.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));

  // Neither a collection nor a feature, nor a dictionary at all: the list stays.
  handler->parserFoundObject(parser, JSONValue(R"({"type":"Topology","features":[]})"));
  handler->parserFoundObject(parser, platform::Value("text"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));

  // A single feature replaces the list and is not added to it: after a and b, the result is c
  // alone.
  handler->parserFoundObject(parser, JSONValue(R"({"type":"Feature","properties":{"uuid":"c"}})"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"c"}));

  // A collection whose "features" is not a list has no objects.
  handler->parserFoundObject(parser, JSONValue(R"({"type":"FeatureCollection","features":{}})"));
  EXPECT_TRUE(ids().empty());

  // The capture has to exist before the call whose output it collects.
  platform::LogCapture log(false);
  handler->parserFoundArray(parser, platform::Array{platform::Value(1L)});
  // An array at the top of an answer ends up in the log, printed one element per line with four
  // spaces of indent.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Array: (\n    1\n)"}));
}

// The nine values that maps and searches share are compared as one record, and the four that are
// checked here alone follow one by one. The distance is given as the text "12500.5" and must come
// out as the number 12500.5.
TEST(SearchDatahandlerMapping, ModelsBecomeObjects) {
  auto full = ORXSearchDatahandler::parseModel(dictionary(R"({
      "Id":"t-17","Tittel":"Rundtur p&aring; Pr&aelig;kestolen","Undertittel":"Ryfylke","Metadata":"3 t",
      "KjerneobjektType":"Tur","Latitude":58.9864,"Longitude":6.1904,"Kategori":1,"Vanskelighetsgrad":2,
      "Lengde":7600,"Himmelretning":"SØ","Avstand":"12500.5","Url":"tur/preikestolen"})"));
  EXPECT_EQ(fieldsOf(*full),
            (Fields{"t-17", "Rundtur på Prækestolen", "Tur", "tur/preikestolen", 58.9864, 6.1904, 1, 2, 7600.0}));
  EXPECT_EQ(full->subtitle(), "Ryfylke");
  EXPECT_EQ(full->metaData(), "3 t");
  EXPECT_EQ(full->direction(), "SØ");
  EXPECT_EQ(full->distance(), 12500.5);

  // Without "Url" and "KjerneobjektType", category 12 makes a cabin's page path.
  EXPECT_EQ(ORXSearchDatahandler::parseModel(dictionary(R"({"Id":"77","Kategori":12})"))->url(), "hytte/77");
  // A null "Url" counts as a missing one, so the path is generated. Here the type decides, as
  // there is no category to go by.
  EXPECT_EQ(ORXSearchDatahandler::parseModel(dictionary(R"({"Id":"78","Url":null,"KjerneobjektType":"Hytte"})"))->url(),
            "hytte/78");
}

// An absent "Modeller" and a null one differ: without the key the list stays as it was, while a
// null value empties it.
TEST(SearchDatahandlerMapping, OnlyAnAnswerWithModellerChangesTheList) {
  auto handler = std::make_shared<ORXSearchDatahandler>();
  JsonStreamParser parser;
  // The bare 7 between the models is passed over, so three elements give two objects and "2" moves
  // up to index 1.
  handler->parserFoundObject(parser, JSONValue(R"({"Modeller":[{"Id":"1"},7,{"Id":"2"}],"Antall":2})"));
  ASSERT_EQ(handler->results().size(), 2u);
  EXPECT_EQ(handler->results()[1]->objectId(), "2");

  handler->parserFoundObject(parser, JSONValue(R"({"Antall":0})"));
  EXPECT_EQ(handler->results().size(), 2u);
  handler->parserFoundObject(parser, JSONValue(R"({"Modeller":null})"));
  EXPECT_TRUE(handler->results().empty());
}

// The rows run on one handler, and their order matters: the first leaves three positions, so the
// zeros after it show that an answer without a usable line replaces the earlier trail.
TEST(TrailDatahandlerMapping, OnlyALineStringFeatureGivesPositions) {
  auto handler = std::make_shared<ORXTrailDatahandler>();
  JsonStreamParser parser;
  const struct {
    const char* answer;
    size_t positions;
  } cases[] = {
      {R"({"type":"Feature","geometry":{"type":"LineString","coordinates":[[8.74,61.50],[8.75,61.51],[8.80,61.52]]}})",
       3},
      {R"({"type":"Feature","geometry":{"type":"Point","coordinates":[8.74,61.50]}})", 0},
      {R"({"type":"FeatureCollection","features":[]})", 0},
      {R"({"type":"Feature","geometry":{"type":"LineString","coordinates":"none"}})", 0},
  };
  for (const auto& c : cases) {
    handler->parserFoundObject(parser, JSONValue(c.answer));
    // Even an answer without a line leaves a trail object, an empty one. The check must end the
    // test on failure, because the next line dereferences it.
    ASSERT_TRUE(handler->results()) << c.answer;
    EXPECT_EQ(handler->results()->coordinates().size(), c.positions) << c.answer;
  }
  EXPECT_EQ(handler->results()->coordinates().size(), 0u);
  // The trail is empty at this point, and one pair must give one position whose latitude is the
  // second number, 61.50.
  handler->parserFoundObject(parser, JSONValue(R"({"type":"Feature","geometry":{"type":"LineString",
      "coordinates":[[8.74,61.50]]}})"));
  ASSERT_EQ(handler->results()->locations().size(), 1u);
  EXPECT_DOUBLE_EQ(handler->results()->locations()[0].coordinate().latitude, 61.50);

  // The outer dictionary has no "type" of "Feature", and the mapping then returns no trail at all
  // rather than an empty one.
  EXPECT_FALSE(ORXTrailDatahandler::parseFeature(dictionary(R"({"geometry":{"type":"Point"}})")));
}

// A hit and one of its fields bear the same element name, so the nesting decides which is meant: a
// "stedsnavn" directly under the root opens a hit, and one inside it is the field. Elements
// outside the known set, such as "skrivemaatestatus", leave no entry.
TEST(StedsnavnDatahandlerMapping, HitsBecomeDictionariesOfTheirFieldTexts) {
  const struct {
    const char* name;
    // These are raw bytes and need not be UTF-8: in the ISO-8859-1 row the single byte F8 has to
    // come out as "ø".
    std::string xml;
    std::vector<platform::Dictionary> hits;
  } cases[] = {
      {"fields as read, white space included; other elements and attributes ignored",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<sokRes><totaltAntallTreff>2</totaltAntallTreff>
  <stedsnavn id="1"><ssrId>371849</ssrId><navnetype>Fjell</navnetype><stedsnavn>Galdhøpiggen</stedsnavn>
    <kommunenavn>Lom</kommunenavn><fylkesnavn>Innlandet</fylkesnavn><aust>8.3125</aust><nord> 61.6363 </nord>
    <epsgKode>4326</epsgKode><skrivemaatestatus>Godkjent</skrivemaatestatus></stedsnavn>
  <stedsnavn><stedsnavn>Gjende</stedsnavn><nord>61.49</nord></stedsnavn>
</sokRes>)",
       {platform::Dictionary{{"ssrId", "371849"},
                             {"navnetype", "Fjell"},
                             {"stedsnavn", "Galdhøpiggen"},
                             {"kommunenavn", "Lom"},
                             {"fylkesnavn", "Innlandet"},
                             {"aust", "8.3125"},
                             {"nord", " 61.6363 "},
                             {"epsgKode", "4326"}},
        platform::Dictionary{{"stedsnavn", "Gjende"}, {"nord", "61.49"}}}},
      {"CDATA and character references",
       R"(<r><stedsnavn><stedsnavn><![CDATA[Bø & <Sauherad>]]></stedsnavn><kommunenavn>Midt-Telemark &#38; &#xF8;st &amp; vest</kommunenavn></stedsnavn></r>)",
       {platform::Dictionary{{"stedsnavn", "Bø & <Sauherad>"}, {"kommunenavn", "Midt-Telemark & øst & vest"}}}},
      {"a field with a nested element is left out",
       R"(<r><stedsnavn><nord>59<b>.</b>91</nord><aust>10.75</aust></stedsnavn></r>)",
       {platform::Dictionary{{"aust", "10.75"}}}},
      {"a default namespace still matches; a prefixed name does not",
       R"(<r xmlns="urn:ssr" xmlns:s="urn:ssr"><stedsnavn><nord>59.91</nord><s:aust>10.75</s:aust></stedsnavn></r>)",
       {platform::Dictionary{{"nord", "59.91"}}}},
      {"another encoding is read as declared",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><stedsnavn><stedsnavn>Tr\xF8mso</stedsnavn>"
       "<fylkesnavn>Troms \xE6 Finnmark</fylkesnavn></stedsnavn></r>",
       {platform::Dictionary{{"stedsnavn", "Trømso"}, {"fylkesnavn", "Troms æ Finnmark"}}}},
      {"fields outside a hit, and hits deeper down, are not read",
       R"(<r><nord>1</nord><x><stedsnavn><nord>2</nord></stedsnavn></x></r>)",
       {}},
  };
  for (const auto& c : cases) {
    auto handler = std::make_shared<ORXStedsnavnDatahandler>();
    platform::XMLParser parser(platform::Data::fromString(c.xml));
    parser.setDelegate(handler);
    // The streamed message is evaluated on failure alone, so the error is not dereferenced after a
    // successful parse.
    ASSERT_TRUE(parser.parse()) << c.name << ": " << parser.parserError()->description();
    EXPECT_EQ(handler->results(), c.hits) << c.name;
    // The depth must be back at zero after the root closes. Hits are told from fields by depth, so
    // a leftover level would make the next answer read wrongly.
    EXPECT_EQ(handler->elementLevel(), 0) << c.name;
  }
}

TEST(StedsnavnDatahandlerMapping, EachAnswerKeepsItsOwnTextsWhenOneHandlerReadsMany) {
  // One handler reads answer after answer (as the search does per keystroke);
  // what a delegate kept of an earlier answer must not change with the next
  // one, and a field given twice keeps its first place and its last text.
  auto handler = std::make_shared<ORXStedsnavnDatahandler>();
  // Each answer gets a new parser while the handler stays the same. The lambda returns by value,
  // so the caller holds its own list when the next answer is read.
  auto read = [&](const std::string& xml) {
    platform::XMLParser parser(platform::Data::fromString(xml));
    parser.setDelegate(handler);
    EXPECT_TRUE(parser.parse());
    return handler->results();
  };
  const std::vector<platform::Dictionary> first = read(
      "<r><stedsnavn><stedsnavn>Gjende</stedsnavn><nord>61.49</nord><nord>61.50</nord><aust>8.7</aust></stedsnavn>"
      "<stedsnavn><stedsnavn>Gjerdrum</stedsnavn></stedsnavn></r>");
  // The 300 characters come after short texts, and the fields stand in another order, so storage
  // shared with the first answer would show as changed texts or keys there.
  const std::vector<platform::Dictionary> second =
      read("<r><stedsnavn><aust>10.0</aust><stedsnavn>" + std::string(300, 'x') + "</stedsnavn></stedsnavn></r>");
  // An answer without hits follows, and both kept lists are checked after it, when the handler has
  // moved on twice.
  read("<r/>");
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[0], (platform::Dictionary{{"stedsnavn", "Gjende"}, {"nord", "61.50"}, {"aust", "8.7"}}));
  // The order is checked by walking through the entries: "nord" stays second, where 61.49 first
  // put it, though its text is now the later 61.50.
  std::vector<std::string> keys;
  for (const auto& entry : first[0]) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"stedsnavn", "nord", "aust"}));
  EXPECT_EQ(first[1], (platform::Dictionary{{"stedsnavn", "Gjerdrum"}}));
  EXPECT_EQ(second, (std::vector<platform::Dictionary>{
                        platform::Dictionary{{"aust", "10.0"}, {"stedsnavn", std::string(300, 'x')}}}));
  EXPECT_TRUE(handler->results().empty());
}
