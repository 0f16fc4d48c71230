/*
 * Tests two tags by evaluating them with prepared parameters and then checking what they leave
 * behind: URLs handed to a recording sender, updates heard by a data-layer listener, and captured
 * log lines. The pixel remembers fired ids both in a static cache and in a saved property list, so
 * its fixture clears the cache around each test, and clearing it midway stands for a restart. The
 * data-layer fixture registers its recorder before a tag runs, so pushes and the clearing that
 * follows them are seen in order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tagmanager/TGArbitraryPixel.h"
#include "tagmanager/TGDataLayerWrite.h"
#include "tagmanager/TGPropertyListUtil.h"
#include "tagmanager/tests/TGFunctionTestSupport.h"
#include "testsupport/ScopedSandbox.h"

using platform::Value;
using tgtest::list;
using tgtest::map;
using tgtest::params;
using tgtest::v;

namespace {

/// Keeps the URLs it is handed.
class RecordingSender : public TGHitSender {
 public:
  void sendHitToUrl(std::string_view url) override {
    std::lock_guard lock(mutex_);
    // The view is copied into an owned string because the characters behind it need not outlive
    // the call.
    urls_.emplace_back(url);
  }
  std::shared_ptr<TGLogger> logger() const override { return nullptr; }
  void setLogger(std::weak_ptr<TGLogger>) override {}
  // Returns a copy taken under the lock, so a caller's snapshot does not change when further hits
  // arrive.
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

class TGArbitraryPixelTest : public tgtest::CapturingLogTest {
 protected:
  void SetUp() override {
    CapturingLogTest::SetUp();
    // The cache is static: an id left by an earlier test would keep a pixel here from firing.
    TGArbitraryPixel::clearCache();
  }
  void TearDown() override {
    TGArbitraryPixel::clearCache();
    CapturingLogTest::TearDown();
  }

  testsupport::ScopedSandbox sandbox;
  // Members are built in the order of declaration and pixel takes sender, so sender must stay
  // above it.
  std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
  TGArbitraryPixel pixel{sender};
};

TEST_F(TGArbitraryPixelTest, AdditionalParametersFollowTheURLEachPairEscaped) {
  struct Case {
    std::string url;
    Value additional;
    std::string sent;  // empty: nothing sent
    std::string warning;
  };
  // A URL that already has a query gets its first pair after '&', one without gets it after '?',
  // and an empty list still adds the '?'. Names and values are both escaped as UTF-8 bytes, so "z
  // é" becomes z%20%C3%A9. One element that is not a map stops the whole hit, even when the maps
  // before it are good.
  const Case cases[] = {
      {"https://px.example/i?x=1", list({map({{"a", 1}}), map({{"b", "x y"}})}), "https://px.example/i?x=1&a=1&b=x%20y",
       ""},
      {"https://px.example/i", list({map({{"a", 1}}), map({{"b", "x y"}})}), "https://px.example/i?a=1&b=x%20y", ""},
      {"https://px.example/i", list({map({{"z é", "v&w=?"}, {"b", Value(TGBoolean::yes())}, {"a", 2.5}})}),
       "https://px.example/i?z%20%C3%A9=v%26w%3D%3F&b=true&a=2.5", ""},
      {"https://px.example/i", list({}), "https://px.example/i?", ""},
      {"https://px.example/i", list({map({{"a", 1}}), 5}), "",
       "RuleTagManager warning: ArbitraryPixel: additional params contains non-map: not sending partial hit: "
       "https://px.example/i"},
      {"https://px.example/i", map({{"a", 1}}), "",
       "RuleTagManager warning: ArbitraryPixel: additional params not a list: not sending partial hit: "
       "https://px.example/i"},
  };
  for (const Case& c : cases) {
    log.clear();
    // One sender serves all the cases, so each is judged by how far the count has moved.
    auto before = sender->urls().size();
    pixel.evaluate(params({{"url", v(c.url)}, {"additional_params", v(c.additional)}}));
    auto urls = sender->urls();
    if (c.sent.empty()) {
      EXPECT_EQ(urls.size(), before) << c.warning;
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.warning});
    } else {
      ASSERT_EQ(urls.size(), before + 1) << c.sent;
      EXPECT_EQ(urls.back(), c.sent);
      EXPECT_EQ(complaints(), 0u);
    }
  }
  pixel.evaluate(params({{"url", v("https://px.example/plain?t=1")}}));
  EXPECT_EQ(sender->urls().back(), "https://px.example/plain?t=1");  // as it is: nothing added
  EXPECT_TRUE(tgtest::isDefault(pixel.evaluate(params({{"url", v("https://px.example/plain")}}))));
  EXPECT_FALSE(pixel.isCacheable());
}

TEST_F(TGArbitraryPixelTest, AnUnrepeatablePixelFiresOnceAcrossRestarts) {
  auto fire = [&](const char* id) {
    pixel.evaluate(params({{"url", v(std::string("https://px.example/once?id=") + id)}, {"unrepeatable", v(id)}}));
  };
  fire("u1");
  fire("u1");
  EXPECT_EQ(sender->urls(), std::vector<std::string>{"https://px.example/once?id=u1"});

  TGArbitraryPixel::clearCache();  // as a new process finds it
  fire("u1");
  EXPECT_EQ(sender->urls().size(), 1u);  // found in the saved list
  // With the cache emptied again, firing u2 must add to the saved list and keep u1 in it, which
  // the comparison below checks.
  TGArbitraryPixel::clearCache();
  fire("u2");
  EXPECT_EQ(sender->urls().back(), "https://px.example/once?id=u2");
  EXPECT_EQ(TGPropertyListUtil::readPropertyList("rtm_img_unrepeatable"), map({{"u1", "true"}, {"u2", "true"}}));

  // A pixel that sends nothing records nothing.
  pixel.evaluate(
      params({{"url", v("https://px.example/x")}, {"unrepeatable", v("u3")}, {"additional_params", v("x")}}));
  // The text "x" is not a list, so the hit is refused. Had u3 been marked anyway, a later valid
  // pixel with that id would be held back.
  EXPECT_FALSE(TGArbitraryPixel::idProcessed("u3"));
}

// MARK: - Data-layer write

class TGDataLayerWriteTest : public tgtest::CapturingLogTest {
 protected:
  std::shared_ptr<TGDataLayer> dataLayer = TGDataLayer::create();
  std::shared_ptr<tgtest::Recorder> recorder = std::make_shared<tgtest::Recorder>();
  TGDataLayerWrite tag{dataLayer};

  void SetUp() override {
    CapturingLogTest::SetUp();
    dataLayer->registerListener(recorder);
  }
};

TEST_F(TGDataLayerWriteTest, PushesTheMapsOfTheListInOrder) {
  // The 7 between the maps is passed over without a complaint, so three elements give two updates.
  EXPECT_TRUE(tgtest::isDefault(tag.evaluate(params({{"value", v(list({map({{"a", 1}}), 7, map({{"b", 2}})}))}}))));
  auto updates = recorder->updates();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], platform::Dictionary({{"a", 1}}));
  EXPECT_EQ(updates[1], platform::Dictionary({{"b", 2}}));
  EXPECT_EQ(complaints(), 0u);

  tag.evaluate(params({{"value", v(map({{"c", 3}}))}}));  // not a list: nothing
  EXPECT_EQ(recorder->count(), 2u);
}

TEST_F(TGDataLayerWriteTest, ClearsThePrefixAfterThePushes) {
  tag.evaluate(
      params({{"value", v(list({map({{"user", map({{"id", "k-17"}})}})}))}, {"clear_data_layer_prefix", v("user")}}));
  auto updates = recorder->updates();
  ASSERT_EQ(updates.size(), 2u);
  // The push is the first update; clearing arrives as a second one that sets the prefix's key to
  // null, so the value just pushed is gone afterwards.
  EXPECT_EQ(updates[1], platform::Dictionary({{"user", Value::null()}}));
  EXPECT_TRUE(dataLayer->get("user").isNull());

  tag.evaluate(params({{"value", v(list({}))}, {"clear_data_layer_prefix", TGTypes::functionIdToValue("_f")}}));
  EXPECT_EQ(recorder->count(), 2u);  // a prefix without text clears nothing
}

}  // namespace
