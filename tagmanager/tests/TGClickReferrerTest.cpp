/*
 * Follows a click referrer from a pushed address to the macro that answers from it, and tests the
 * helpers on the way. A listener on the data layer takes the referrer out of the address and saves
 * it under its conversion id; the macro looks it up by that id, from memory or from a property
 * list in the Documents folder. Clearing the in-memory state stands for a restart, so what is
 * answered afterwards must come from the file. Query parsing, base16 and the property list files
 * are also tested directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/formats/PropertyList.h"
#include "tagmanager/TGBase16.h"
#include "tagmanager/TGClickReferrerUtil.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGMacros.h"
#include "tagmanager/TGPropertyListUtil.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "tagmanager/tests/TGTestSupport.h"
#include "testsupport/ScopedSandbox.h"

using platform::Dictionary;
using platform::Value;
using tgtest::params;
using tgtest::show;
using tgtest::v;

namespace {

/// A fresh Documents folder and click-referrer state, as at the first start.
class TGClickReferrerTest : public tgtest::CapturingLogTest {
 protected:
  void SetUp() override {
    CapturingLogTest::SetUp();
    // The cache is class state shared by all tests, so entries from an earlier test would
    // otherwise answer here.
    TGClickReferrerUtil::clearCache();
    // Without this listener a push would only change the data layer and no referrer would be
    // recorded.
    dataLayer->registerListener(std::make_shared<TGAdCampaignClickReferrerListener>());
  }
  void TearDown() override {
    TGClickReferrerUtil::clearCache();
    CapturingLogTest::TearDown();
  }
  // Evaluates the macro as a rule would and gives the result as text. Without a component the call
  // leaves that parameter out entirely, which asks for the whole referrer.
  std::string referrer(const char* conversionId, const char* component = nullptr) {
    TGFunctionParameters p = params({{"conversion_id", v(conversionId)}});
    if (component) p["component"] = v(component);
    return show(macro.evaluate(p));
  }

  // Members are built in order and destroyed in reverse, so the private home folder exists before
  // the data layer is made and until after it is gone.
  testsupport::ScopedSandbox sandbox;
  std::shared_ptr<TGDataLayer> dataLayer = TGDataLayer::create();
  TGAdCampaignClickReferrer macro;
};

}  // namespace

// A component counts only if it has exactly one "=" and both sides decode. Thus "b" and "c=2=3"
// are refused while "a=1" is kept, and a later duplicate key wins. Splitting comes before
// decoding, so "n%3D=v%26w" gives the key "n=" and the value "v&w". An empty query holds one
// empty, invalid component; no query holds none.
TEST_F(TGClickReferrerTest, QueryParsing) {
  struct Case {
    std::optional<std::string> query;
    Dictionary expected;
    std::vector<std::string> invalid;
  } cases[] = {
      {"a=1&b&c=2=3", {{"a", Value("1")}}, {"b", "c=2=3"}},
      {"", {}, {""}},
      {std::nullopt, {}, {}},
      {"a=1&a=2", {{"a", Value("2")}}, {}},
      {"n%3D=v%26w&empty=", {{"n=", Value("v&w")}, {"empty", Value("")}}, {}},
      {"bad=%ZZ&bytes=%FF&ok=%C3%B8", {{"ok", Value("ø")}}, {"bad=%ZZ", "bytes=%FF"}},
      {"a=1&&b=2", {{"a", Value("1")}, {"b", Value("2")}}, {""}},
  };
  for (const Case& c : cases) {
    // The warnings are counted per case, so those of the case before must go first.
    log.clear();
    EXPECT_EQ(TGClickReferrerUtil::parseComponentsFromQueryParameters(c.query), c.expected) << c.query.value_or("none");
    // The total guards against extra warnings; the loop below then checks that each refused
    // component is named in full.
    EXPECT_EQ(logged("RuleTagManager warning: Invalid component: "), c.invalid.size()) << c.query.value_or("none");
    for (const std::string& part : c.invalid)
      EXPECT_EQ(log.count("RuleTagManager warning: Invalid component: " + part), 1u) << part;
  }
  EXPECT_EQ(TGClickReferrerUtil::extractComponent("b", std::nullopt), std::nullopt);
  // Without a component name the query comes back whole and unparsed, except that an empty one
  // counts as no answer.
  EXPECT_EQ(TGClickReferrerUtil::extractComponent(std::nullopt, "conv=1&b=2"), "conv=1&b=2");
  EXPECT_EQ(TGClickReferrerUtil::extractComponent(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(TGClickReferrerUtil::extractComponent("b", "conv=1&b=2"), "2");
  EXPECT_EQ(TGClickReferrerUtil::extractComponent("c", "conv=1&b=2"), std::nullopt);
}

TEST_F(TGClickReferrerTest, Base16) {
  const uint8_t bytes[] = {0x00, 0x0A, 0xFF};
  EXPECT_EQ(TGBase16::encode(bytes), "000AFF");
  EXPECT_EQ(TGBase16::encode({}), "");
  // Encoding gives upper-case digits, but decoding accepts either case.
  EXPECT_EQ(TGBase16::decode("000aff"), platform::Data(bytes, 3));
  EXPECT_EQ(TGBase16::decode("000AFF"), platform::Data(bytes, 3));
  EXPECT_TRUE(TGBase16::decode("").empty());
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"ABC", "Purported base16 string has odd number of characters"},
      {"0G", "Purported base16 string has illegal char"},
      {"0g", "Purported base16 string has illegal char"},
      {"  ", "Purported base16 string has illegal char"},
      {"\xC3\xB8", "Purported base16 string has illegal char"},
  };
  // The illegal-character cases all have an even number of bytes, the two-byte UTF-8 letter
  // included, so the check for an odd length cannot be what refuses them.
  for (const Case& c : cases) {
    try {
      TGBase16::decode(c.text);
      // Reached only when decoding does not throw, which would otherwise let the case pass
      // unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const platform::NamedException& e) {
      EXPECT_EQ(e.name(), "IllegalArgumentException");
      EXPECT_EQ(e.reason(), c.reason) << c.text;
    }
  }
}

TEST_F(TGClickReferrerTest, APushedReferrerIsAnsweredAgainAfterARestart) {
  // The referrer is itself a query, percent-encoded so that its "&" does not split the outer one.
  // Decoded once it reads "conv=123&clickid=abc", and its conv value, 123, becomes the key it is
  // saved under.
  dataLayer->push({{"rtm.url", Value("http://ut.example.no/tur?referrer=conv%3D123%26clickid%3Dabc&x=1")}});
  EXPECT_EQ(referrer("123", "clickid"), "abc");
  EXPECT_EQ(referrer("123"), "conv=123&clickid=abc");
  // A known conversion id without the wanted component gives the same default as an unknown id.
  EXPECT_EQ(referrer("123", "gclid"), "default");
  EXPECT_EQ(referrer("999"), "default");

  // A restart: the class state is gone, the saved list answers.
  TGClickReferrerUtil::clearCache();
  // The cache is empty at this point, so the answer shows that the push had also written the file.
  EXPECT_EQ(referrer("123", "clickid"), "abc");
  // The next referrer joins the saved ones.
  dataLayer->push({{"rtm", Value(Dictionary{{"url", Value("app://open?referrer=conv%3D77%26clickid%3Dq")}})}});
  // The second address came nested under "rtm" instead of under a dotted key, and both forms must
  // be recorded. Clearing again proves that the new entry was added to the saved list and did not
  // replace it.
  TGClickReferrerUtil::clearCache();
  EXPECT_EQ(referrer("123", "clickid"), "abc");
  EXPECT_EQ(referrer("77", "clickid"), "q");
  // The file maps each conversion id to its whole decoded referrer, not to separate components.
  EXPECT_EQ(TGPropertyListUtil::readPropertyList("ClickReferrer"),
            Value(Dictionary{{"123", Value("conv=123&clickid=abc")}, {"77", Value("conv=77&clickid=q")}}));
  // Saved as a binary property list.
  EXPECT_EQ(tgtest::readFile(TGPropertyListUtil::plistFilePath("ClickReferrer")).substr(0, 8), "bplist00");
}

TEST_F(TGClickReferrerTest, AddressesThatRecordNothing) {
  // Each update lacks a usable address or a conversion id. In the last one the dotted key holds a
  // number and the nested address is valid, yet nothing may be recorded: the dotted key is taken
  // first and there is no fallback to the nested one.
  const Dictionary updates[] = {
      {{"rtm.url", Value(int64_t{123})}},
      {{"rtm.url", Value("http://ut.example.no/?referrer=clickid%3Dabc")}},            // no conversion id
      {{"rtm.url", Value("http://ut.example.no/?referrer=conv%3D%26clickid%3Dabc")}},  // an empty one
      {{"rtm.url", Value("http://ut.example.no/?ref=conv%3D5")}},
      {{"rtm.url", Value("not a url at all")}},
      {{"rtm", Value(Dictionary{{"url", Value(platform::Array{})}})}},
      {{"rtm.url", Value(int64_t{1})}, {"rtm", Value(Dictionary{{"url", Value("http://a/?referrer=conv%3D5")}})}},
  };
  for (const Dictionary& update : updates) dataLayer->push(update);
  EXPECT_EQ(referrer("5"), "default");
  EXPECT_EQ(referrer(""), "default");
  // No file at all may appear, so a refused address does not even save an empty list.
  EXPECT_FALSE(std::filesystem::exists(TGPropertyListUtil::plistFilePath("ClickReferrer")));
}

TEST_F(TGClickReferrerTest, AMegabyteReferrer) {
  // 1 << 20 is 1,048,576 characters. The id is checked once from memory and once from the file, so
  // neither path may cut it short.
  const std::string clickId(1 << 20, 'z');
  dataLayer->push({{"rtm.url", Value("http://ut.example.no/?referrer=conv%3D9%26clickid%3D" + clickId)}});
  EXPECT_EQ(referrer("9", "clickid"), clickId);
  TGClickReferrerUtil::clearCache();
  EXPECT_EQ(referrer("9", "clickid"), clickId);
}

TEST_F(TGClickReferrerTest, PropertyListFiles) {
  const std::string path = TGPropertyListUtil::plistFilePath("list");
  EXPECT_EQ(path, (sandbox.home() / "Documents" / "list").string());

  // Missing: nothing, at debug level; removing it logs nothing.
  EXPECT_TRUE(TGPropertyListUtil::readPropertyList("list").isNil());
  EXPECT_EQ(logged("RuleTagManager debug: No plist file: " + path + " found."), 1u);
  // Removing a missing list reports false but counts as no complaint in the log.
  EXPECT_FALSE(TGPropertyListUtil::removePropertyList("list"));
  EXPECT_EQ(complaints(), 0u);

  const Value list(Dictionary{{"a", Value(platform::Array{Value(int64_t{1}), Value("two")})}});
  EXPECT_TRUE(TGPropertyListUtil::writePropertyList("list", list));
  EXPECT_EQ(TGPropertyListUtil::readPropertyList("list"), list);
  EXPECT_TRUE(TGPropertyListUtil::removePropertyList("list"));
  EXPECT_FALSE(std::filesystem::exists(path));

  // Garbage: nothing, at info level.
  std::ofstream(path, std::ios::binary) << "bplist00 but not really";
  // The text begins with the binary format's marker, so a look at the first bytes alone would not
  // be enough to refuse it.
  EXPECT_TRUE(TGPropertyListUtil::readPropertyList("list").isNil());
  EXPECT_EQ(logged("RuleTagManager info: Error reading plist: "), 1u);

  // A folder in the file's place: unreadable, and a write fails instead of claiming success.
  std::filesystem::create_directory(TGPropertyListUtil::plistFilePath("folder"));
  // The file inside keeps the folder from being deleted as an empty one to make room for the list.
  std::ofstream(TGPropertyListUtil::plistFilePath("folder") + "/inside") << "x";
  EXPECT_TRUE(TGPropertyListUtil::readPropertyList("folder").isNil());
  EXPECT_FALSE(TGPropertyListUtil::writePropertyList("folder", list));
  EXPECT_EQ(logged("RuleTagManager warning: Failed to Write property list folder with error "), 1u);
  // What no property list can hold.
  EXPECT_FALSE(TGPropertyListUtil::writePropertyList("list", Value::null()));
  // The earlier failure named "folder", so this count of one belongs to the null value alone.
  EXPECT_EQ(logged("RuleTagManager warning: Failed to Write property list list with error "), 1u);
}

TEST_F(TGClickReferrerTest, InterleavedBackgroundWritesLeaveTheLastState) {
  // Four threads ask for 200 writes of one file; the order they were asked
  // in is the order of the counter.
  std::mutex mutex;
  // Read and changed only under the mutex while the threads run.
  int64_t asked = 0;
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Counting and asking for the write happen under one lock. Otherwise a thread could take
        // number 5, be overtaken by number 6 and ask last, and the final state would no longer
        // have to be 200.
        std::lock_guard lock(mutex);
        ++asked;
        // Sizes vary, so that the writes take different times.
        TGPropertyListUtil::writePropertyListAsync(
            "rtm_img_unrepeatable",
            Value(Dictionary{{"n", Value(asked)},
                             {"pad", Value(std::string(static_cast<size_t>((asked * 7919) % 20000), 'p'))}}));
      }
    });
  }
  // The threads use the mutex and the counter by reference, and all 4 x 50 writes must have been
  // asked for before the result is read.
  for (auto& thread : threads) thread.join();
  // A read waits for the writes asked before it.
  EXPECT_EQ(TGPropertyListUtil::readPropertyList("rtm_img_unrepeatable")["n"], Value(int64_t{200}));
  // Reads the file directly, without the helper, to show that the last state is on disk.
  EXPECT_EQ(platform::PropertyList::readFile(TGPropertyListUtil::plistFilePath("rtm_img_unrepeatable"))["n"],
            Value(int64_t{200}));
}
