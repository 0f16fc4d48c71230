// The clients' reading of JSON answers as they arrive: documents, and the
// elements of a list member handed over one by one, whatever the chunks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guide/internal/JsonAnswerReader.h"
#include "json/JsonParsing.h"
#include "platform/core/Bytes.h"

using guide_detail::JsonAnswerReader;

namespace {

// Both delegate callbacks and the element callbacks of the first test append to this one list, so
// a comparison checks their relative order as well as their content.
struct Heard final : JsonStreamParserAdapterDelegate {
  std::vector<std::string> events;
  void parserFoundArray(JsonStreamParser&, platform::Array array) override {
    events.push_back("array " + platform::Value(array).description());
  }
  void parserFoundObject(JsonStreamParser&, platform::Value object) override {
    events.push_back("document " + object.description());
  }
};

// Expected values go through the same parser and description as the received ones, so the cases
// don't depend on how a value is spelled out, for instance its spacing.
std::string described(std::string_view json) { return JSONValue(json).description(); }

}  // namespace

TEST(JsonAnswerReader, HandsOverTheTopLevelMembersElementsInAnyChunks) {
  const struct {
    const char* answer;
    // The first case lists three elements for a list of four: the bare number 2 is not reported,
    // only objects and lists are. The inner "features" stays inside its element, and the document
    // arrives last, with its own list emptied because the elements were already handed over.
    std::vector<std::string> events;
  } cases[] = {
      {R"({"type":"FeatureCollection","features":[{"a":1},2,[3],{"b":{"features":[4]}}],"n":1})",
       {"started", "element " + described(R"({"a":1})"), "element " + described("[3]"),
        "element " + described(R"({"b":{"features":[4]}})"),
        "document " + described(R"({"type":"FeatureCollection","features":[],"n":1})")}},
      // Only a member of the top-level object, and only a list, is handed over.
      {R"({"type":"Feature","properties":{"features":[{"x":1}]},"features":{"y":2}})",
       {"document " + described(R"({"type":"Feature","properties":{"features":[{"x":1}]},"features":{"y":2}})")}},
      {R"([{"features":[{"x":1}]}])", {"array " + described(R"([{"features":[{"x":1}]}])")}},
      // Several documents, and a member given twice.
      {R"({"features":[{"x":1}]} {"features":[],"features":[{"z":3}]})",
       {"started", "element " + described(R"({"x":1})"), "document " + described(R"({"features":[]})"), "started",
        "started", "element " + described(R"({"z":3})"), "document " + described(R"({"features":[],"features":[]})")}},
  };
  for (const auto& c : cases) {
    // Read as they come, in batches of one, three or a thousand bytes.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}}) {
      SCOPED_TRACE(std::string(c.answer) + " in chunks of " + std::to_string(chunk));
      Heard heard;
      // The chunk size is used twice, as the reader's last argument and as the step of the loop
      // below. The callbacks hold a reference to heard, so heard must be declared before the
      // reader and outlive it.
      JsonAnswerReader reader(heard,
                              JsonAnswerReader::Elements{"features", [&] { heard.events.push_back("started"); },
                                                         [&](const platform::Value& e) {
                                                           heard.events.push_back("element " + e.description());
                                                         }},
                              chunk);
      const std::string_view answer(c.answer);
      // The last piece may be shorter, since substr stops at the end of the text. A step of 1
      // splits every token, while 1000 exceeds every answer here and delivers it in one call.
      for (size_t at = 0; at < answer.size(); at += chunk) reader.read(platform::bytesOf(answer.substr(at, chunk)));
      EXPECT_EQ(reader.finish(), std::nullopt);
      EXPECT_EQ(heard.events, c.events);
    }
  }
}

// Errors are read from finish(), where nullopt means the input was complete. Empty input and
// surrounding whitespace count as complete. Input that ends inside a list, a string or a
// half-written literal such as "tr" does not, even when a whole document came before it.
TEST(JsonAnswerReader, AnAnswerCutOffOrMalformedIsAnError) {
  const struct {
    const char* answer;
    std::optional<std::string> error;
  } cases[] = {
      {"", std::nullopt},
      {" {\"a\":[1,true,null]} \n", std::nullopt},
      {R"({"features":[{"a":1})", "Unexpected end of input"},
      {R"({"a":1} {"b":tr)", "Unexpected end of input"},
      {R"({"a":1} tr)", "Unexpected end of input"},
      {R"({"a":1} f)", "Unexpected end of input"},
      {R"({"a":"Sk)", "Unexpected end of input"},
      {R"({"a":1]})", "Token 'end of array' not expected after object value"},
  };
  for (const auto& c : cases) {
    Heard heard;
    // The callback for the start of the list is null here, and the case with an unclosed
    // "features" list does reach that point, so the reader has to cope without one. The chunk size
    // is left to its default.
    JsonAnswerReader reader(heard, JsonAnswerReader::Elements{"features", nullptr, [](const platform::Value&) {}});
    reader.read(platform::bytesOf(std::string_view(c.answer)));
    EXPECT_EQ(reader.finish(), c.error) << c.answer;
  }
}
