/*
 * Drives TGDataLayer through pushes, reads, listeners, a saving store and threads, and checks what
 * can be observed from outside. An update pushed from within a listener is queued, then merged and
 * heard after the current one. With a store attached, updates that carry a lifetime are also
 * handed over for saving, and saved leaves are replayed as updates before pushes from other
 * threads get in. Recorder and SpyStore keep their own locked copies of what they are given, so a
 * test can compare whole sequences instead of only the final state. Most tests build a fresh
 * layer, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Error.h"
#include "platform/core/Log.h"
#include "tagmanager/TGBoolean.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/tests/TGDataLayerTestSupport.h"

using platform::Dictionary;
using platform::Value;
using tgtest::list;
using tgtest::map;
using tgtest::null;
using tgtest::Recorder;
using tgtest::SpyStore;

namespace {

// The base fixture sets the log level to 0 before each test. Tests that compare captured lines
// rely on it, since some of the expected lines are only at info level.
class TGDataLayerTest : public tgtest::VerboseLogTest {};

// Returns a bare Dictionary, the type push() takes and listeners receive. Nested containers go
// through map() and list(), which wrap theirs in a Value.
Dictionary dict(std::initializer_list<Dictionary::Entry> entries) { return Dictionary(entries); }

/// Runs `fn`, expecting the push-loop exception.
template <class Fn>
void expectPushLoop(Fn fn) {
  // A call that returns normally records a failure and carries on. An exception of another type is
  // not caught here and leaves the helper.
  try {
    fn();
    ADD_FAILURE() << "no exception";
  } catch (const platform::NamedException& e) {
    EXPECT_EQ(e.name(), "TGListenerPushLoop");
    EXPECT_EQ(e.reason(), "Seems like an infinite loop of pushing to the data layer?");
    EXPECT_TRUE(e.userInfo().empty());
  }
}

}  // namespace

// MARK: - Merging and reading

TEST_F(TGDataLayerTest, MergesAndReadsByDottedKey) {
  struct Case {
    const char* name;
    // Applied in order to one new layer, so a later entry shows how it merges over the earlier
    // ones.
    std::vector<Dictionary> pushes;
    const char* key;
    Value expected;  // nil: nothing
  };
  // The key here is the single string "b.c". Stored under "a", it is not reachable as "a.b.c",
  // because that read looks for "b" inside "a" and finds no such key.
  const Value abc = map({{"b.c", 1}});
  // Two outcomes of a failed walk differ: reading "a.b" below the plain value 5 gives nil, while
  // reading "a.b.c" below a stored null gives null. Lists merge slot by slot, so [1,2,3] then [9]
  // gives [9,2,3], and a null in a slot counts as a value: five elements pushed over that replace
  // all three and extend the list to five.
  const Case cases[] = {
      {"dotted top-level key", {dict({{"a.b", 1}})}, "a.b", 1},
      {"nested maps", {dict({{"a", map({{"b", 1}})}})}, "a.b", 1},
      {"dots inside a nested map are plain", {dict({{"a", abc}})}, "a.b.c", Value()},
      {"... and make a key of their own", {dict({{"a", abc}})}, "a", abc},
      {"a map replaces a plain value", {dict({{"a", 5}}), dict({{"a.b", 1}})}, "a", map({{"b", 1}})},
      {"a plain value replaces a map", {dict({{"a", map({{"b", 1}})}}), dict({{"a", 5}})}, "a", 5},
      {"maps merge", {dict({{"a", map({{"b", 1}})}}), dict({{"a.c", 2}})}, "a", map({{"b", 1}, {"c", 2}})},
      {"a shorter list overwrites by index",
       {dict({{"l", list({1, 2, 3})}}), dict({{"l", list({9})}})},
       "l",
       list({9, 2, 3})},
      {"null elements overwrite too",
       {dict({{"l", list({1, 2, 3})}}), dict({{"l", list({9})}}),
        dict({{"l", list({null(), null(), null(), null(), 4})}})},
       "l",
       list({null(), null(), null(), null(), 4})},
      {"a longer list pads and keeps the rest",
       {dict({{"l", list({7, 8, 9, 10})}}), dict({{"l", list({1, 2, 3})}})},
       "l",
       list({1, 2, 3, 10})},
      {"a list over nothing", {dict({{"l", list({1})}})}, "l", list({1})},
      {"maps in lists merge",
       {dict({{"l", list({map({{"b", 2}})})}}), dict({{"l", list({map({{"a", 1}})})}})},
       "l",
       list({map({{"b", 2}, {"a", 1}})})},
      {"lists in lists merge",
       {dict({{"l", list({list({1, 2})})}}), dict({{"l", list({list({5})})}})},
       "l",
       list({list({5, 2})})},
      {"a list replaces a map", {dict({{"x", map({{"a", 1}})}}), dict({{"x", list({1})}})}, "x", list({1})},
      {"a map replaces a list", {dict({{"x", list({1})}}), dict({{"x", map({{"a", 1}})}})}, "x", map({{"a", 1}})},
      {"a plain element replaces a list element",
       {dict({{"x", list({list({1})})}}), dict({{"x", list({5})}})},
       "x",
       list({5})},
      {"lists are never entered", {dict({{"l", list({1, 2})}})}, "l.0", Value()},
      {"a plain value is no map", {dict({{"a", 5}})}, "a.b", Value()},
      {"absent", {dict({{"a", map({{"b", 1}})}})}, "a.c", Value()},
      {"null hides what was below", {dict({{"a", map({{"b", 1}})}}), dict({{"a", null()}})}, "a.b.c", null()},
      {"null is a value", {dict({{"a", null()}})}, "a", null()},
      {"an empty component is a key", {dict({{"a..b", 1}})}, "a", map({{"", map({{"b", 1}})}})},
      {"dots only", {dict({{"...", 1}})}, "...", 1},
      {"invalid UTF-8 in a key", {dict({{"\xff\xfe.\xc3", 1}})}, "\xff\xfe.\xc3", 1},
      {"TGBoolean and floating values",
       {dict({{"t", Value(TGBoolean::yes())}, {"d", 1.5}})},
       "t",
       Value(TGBoolean::booleanWithBool(true))},
  };
  for (const Case& c : cases) {
    auto dataLayer = TGDataLayer::create();
    for (const Dictionary& update : c.pushes) dataLayer->push(update);
    EXPECT_EQ(dataLayer->get(c.key), c.expected) << c.name << ": " << dataLayer->get(c.key).description();
    // Checks the kind as well as the value, so that nothing stored (nil) and a stored null are
    // told apart by more than equality.
    EXPECT_EQ(dataLayer->get(c.key).kind(), c.expected.kind()) << c.name;
  }
  // A NUL in a key is a character like any other.
  auto dataLayer = TGDataLayer::create();
  // The explicit length is needed: a string built from the literal alone would end at the NUL and
  // be just "a".
  dataLayer->push(dict({{std::string("a\0b", 3), 1}}));
  EXPECT_EQ(dataLayer->get(std::string("a\0b", 3)), Value(1));
}

// Each dot opens one more level, so n dots give n + 1 nested keys. The empty key still gives one
// level, and "." gives two, both with an empty name.
TEST_F(TGDataLayerTest, ExpandsKeys) {
  EXPECT_EQ(TGDataLayer::expandKey("a.b.c", 5), dict({{"a", map({{"b", map({{"c", 5}})}})}}));
  EXPECT_EQ(TGDataLayer::expandKey("x", 5), dict({{"x", 5}}));
  EXPECT_EQ(TGDataLayer::expandKey("a..b", 5), dict({{"a", map({{"", map({{"b", 5}})}})}}));
  EXPECT_EQ(TGDataLayer::expandKey("", 5), dict({{"", 5}}));
  EXPECT_EQ(TGDataLayer::expandKey(".", 5), dict({{"", map({{"", 5}})}}));

  auto dataLayer = TGDataLayer::create();
  // pushValue() takes the dotted key apart in the same way, which is why "a" reads back as a map
  // holding "b".
  dataLayer->pushValue(list({1}), "a.b");
  EXPECT_EQ(dataLayer->get("a"), map({{"b", list({1})}}));
}

TEST_F(TGDataLayerTest, ReadContainersAreSnapshots) {
  auto dataLayer = TGDataLayer::create();
  dataLayer->push(dict({{"a", map({{"b", 1}, {"l", list({1})}})}}));
  // Held across the next push on purpose: a layer that handed out its live map would change this
  // value too.
  Value before = dataLayer->get("a");
  EXPECT_EQ(dataLayer->get("a"), before);
  // Both dotted keys land in the existing "a" map. "c" is added after the old keys and the
  // one-element list grows to two, while "b" stays untouched.
  dataLayer->push(dict({{"a.c", 2}, {"a.l", list({5, 6})}}));
  // What was handed out does not change; a new read sees the merge, down to the inner list.
  EXPECT_EQ(before, map({{"b", 1}, {"l", list({1})}}));
  EXPECT_EQ(dataLayer->get("a"), map({{"b", 1}, {"l", list({5, 6})}, {"c", 2}}));
  EXPECT_EQ(dataLayer->get("a.l"), list({5, 6}));
  // Many keys (the map looks them up through an index) keep their order and values.
  for (int i = 0; i < 40; ++i) dataLayer->pushValue(i, "m.k" + std::to_string(i));
  // Overwriting an existing key must neither add an entry nor lose one, so the size stays at 40
  // for k0 to k39.
  dataLayer->pushValue("again", "m.k7");
  Value m = dataLayer->get("m");
  ASSERT_EQ(m.asDictionary()->size(), 40u);
  EXPECT_EQ(m.asDictionary()->begin()->first, "k0");
  EXPECT_EQ(m["k7"], Value("again"));
  EXPECT_EQ(dataLayer->get("m.k39"), Value(39));
}

// MARK: - Listeners

TEST_F(TGDataLayerTest, ListenersHearEveryUpdateOnceInOrderAsPushed) {
  auto dataLayer = TGDataLayer::create();
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  dataLayer->registerListener(first);
  // Registering the same listener again must not make it hear an update twice; the comparison with
  // the three pushed updates would fail if it did.
  dataLayer->registerListener(first);
  dataLayer->registerListener(second);
  const std::vector<Dictionary> updates = {dict({{"a.b", 1}}), dict({{"event", "x"}}), dict({{"a.b", 2}})};
  for (const Dictionary& u : updates) dataLayer->push(u);
  // Listeners get the dictionary in the form it was pushed. The key stays "a.b" here, although the
  // layer itself merges it as "b" inside "a".
  EXPECT_EQ(first->updates(), updates);
  EXPECT_EQ(second->updates(), updates);

  dataLayer->unregisterListener(second);
  dataLayer->push(dict({{"c", 3}}));
  EXPECT_EQ(first->count(), 4u);
  EXPECT_EQ(second->count(), 3u);
}

TEST_F(TGDataLayerTest, NestedPushesQueueBehindTheUpdateBeingHeard) {
  auto dataLayer = TGDataLayer::create();
  std::vector<std::string> heard;
  std::shared_ptr<Recorder> late;
  auto listener = std::make_shared<Recorder>([&](const Dictionary& u) {
    // Noted before the nested pushes, so the order of this list shows when each update was
    // delivered, not when it was pushed.
    heard.push_back(u.begin()->first);
    if (u.contains("outer")) {
      // Queued, not merged yet: the outer push merges it once this listener returns.
      dataLayer->push(dict({{"inner1", 1}}));
      dataLayer->push(dict({{"inner2", 2}}));
      EXPECT_TRUE(dataLayer->get("inner1").isNil());
      late = std::make_shared<Recorder>();
      dataLayer->registerListener(late);
    }
    // An update is merged before its listeners hear it, so a listener can already read the values
    // it is being told about.
    if (u.contains("inner1")) {
      EXPECT_EQ(dataLayer->get("inner1"), Value(1));
    }
  });
  dataLayer->registerListener(listener);
  dataLayer->push(dict({{"outer", 0}}));
  EXPECT_EQ(heard, (std::vector<std::string>{"outer", "inner1", "inner2"}));
  // Registered while the outer update was being heard: hears from the next update on.
  EXPECT_EQ(late->count(), 2u);
}

TEST_F(TGDataLayerTest, PushLoopGuardTripsRightAfterThe501stUpdate) {
  auto store = std::make_shared<SpyStore>();
  auto dataLayer = TGDataLayer::create(store);
  int further = 0;
  // The outermost push counts as one update, so 499 further ones make 500, the largest number a
  // single outermost push may process.
  int limit = 499;
  auto pusher = std::make_shared<Recorder>([&](const Dictionary&) {
    if (further < limit) {
      ++further;
      // The lifetime makes each nested push reach the store, so the number of saves also counts
      // the nested pushes that were made.
      dataLayer->push(dict({{"n", further}, {"rtm", map({{"lifetime", "1h"}})}}));
    }
  });
  dataLayer->registerListener(pusher);

  // 1 + 499 updates: no complaint.
  dataLayer->push(dict({{"n", 0}}));
  EXPECT_EQ(pusher->count(), 500u);
  EXPECT_EQ(dataLayer->get("n"), Value(499));

  // An endless pusher: the 501st update is merged, then the push raises.
  limit = 1 << 30;
  // Restarts the numbering so that n equals the count of updates before it: the 501st update
  // carries n = 500.
  further = 0;
  expectPushLoop([&] { dataLayer->push(dict({{"n", 0}, {"rtm", map({{"lifetime", "1h"}})}})); });
  EXPECT_EQ(pusher->count(), 500u + 501u);
  // On hearing n = 500 the listener pushes n = 501 as well. That update is saved and queued, which
  // makes 501 nested saves, but the guard raises before it is merged.
  EXPECT_EQ(dataLayer->get("n"), Value(500));
  // Every nested update was saved as it was pushed; the outermost one was not.
  EXPECT_EQ(store->saves().size(), 499u + 501u);

  // Queue emptied, depth and lock restored: the next push merges at once, from another thread too.
  dataLayer->unregisterListener(pusher);
  // Pushing from a second thread matters: if this one still held the lock, the other would block
  // and join() would not return.
  std::thread([&] { dataLayer->push(dict({{"after", 1}})); }).join();
  EXPECT_EQ(dataLayer->get("after"), Value(1));
  // Still 500 after another push, which shows that the queued n = 501 was dropped and not merged
  // later.
  EXPECT_EQ(dataLayer->get("n"), Value(500));
}

TEST_F(TGDataLayerTest, ListenerExceptionReachesThePusherAndQueuedUpdatesWait) {
  auto dataLayer = TGDataLayer::create();
  bool raise = true;
  auto listener = std::make_shared<Recorder>([&](const Dictionary& u) {
    if (u.contains("first") && raise) {
      // Queued just before the throw. Unlike the push-loop guard, which empties the queue, a
      // listener's exception leaves this update waiting.
      dataLayer->push(dict({{"queued", 1}}));
      throw std::runtime_error("listener failed");
    }
  });
  dataLayer->registerListener(listener);
  EXPECT_THROW(dataLayer->push(dict({{"first", 1}})), std::runtime_error);
  // The merge comes before the listener is called, so the exception does not undo it.
  EXPECT_EQ(dataLayer->get("first"), Value(1));
  EXPECT_TRUE(dataLayer->get("queued").isNil());

  // The lock is free for another thread, and the next outermost push merges
  // the waiting update first.
  raise = false;
  std::thread([&] { dataLayer->push(dict({{"next", 1}})); }).join();
  EXPECT_EQ(dataLayer->get("queued"), Value(1));
  auto updates = listener->updates();
  // Recorder stores an update before running its callback, so "first" is counted although its
  // callback threw. The order is then "first", "queued", "next".
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_TRUE(updates[1].contains("queued"));
  EXPECT_TRUE(updates[2].contains("next"));
}

TEST_F(TGDataLayerTest, FourThreadsPushingAtOnce) {
  auto dataLayer = TGDataLayer::create();
  constexpr int kThreads = 4;
  constexpr int kPushes = 300;
  std::mutex mutex;
  std::vector<std::vector<int>> seen(kThreads);
  auto listener = std::make_shared<Recorder>([&](const Dictionary& u) {
    int t = u["thread"].asNumber()->intValue();
    // Recorder releases its own mutex before it runs the callback, so `seen` needs a lock of its
    // own here.
    std::lock_guard lock(mutex);
    seen[static_cast<size_t>(t)].push_back(u["i"].asNumber()->intValue());
  });
  dataLayer->registerListener(listener);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPushes; ++i) {
        const std::string own = "t" + std::to_string(t);
        // Each update has keys private to its thread and a list that all threads write. Both
        // elements of the list are replaced each time, so it keeps two elements whichever thread
        // comes last.
        dataLayer->push(dict({{"thread", t}, {"i", i}, {own + ".last", i}, {"shared.list", list({t, i})}}));
        // Reads while other threads push. The thread's own push has already merged "shared.list",
        // so "shared" has to be a map by now.
        EXPECT_TRUE(dataLayer->get("shared").isDictionary());
      }
    });
  }
  // Joining first makes it possible to read `seen` below without the mutex.
  for (auto& thread : threads) thread.join();
  // The total of 1200 is well above the push-loop limit, which applies within one outermost push
  // and not across separate ones.
  EXPECT_EQ(listener->count(), static_cast<size_t>(kThreads * kPushes));
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected(kPushes);
    for (int i = 0; i < kPushes; ++i) expected[static_cast<size_t>(i)] = i;
    // Only the order within one thread is fixed; how the threads interleave is left open.
    EXPECT_EQ(seen[static_cast<size_t>(t)], expected) << "thread " << t;
    EXPECT_EQ(dataLayer->get("t" + std::to_string(t) + ".last"), Value(kPushes - 1));
  }
  EXPECT_EQ(dataLayer->get("shared.list").asArray()->size(), 2u);
}

// MARK: - Lifetimes and saving

TEST_F(TGDataLayerTest, ParsesLifetimes) {
  struct Case {
    std::string text;
    // Empty when the text is refused. Each refusal also logs one line, while accepted text logs
    // nothing.
    std::optional<int64_t> millis;
    std::string logged;  // the line logged, if any
  };
  // A number without a unit is milliseconds, and one space may stand before the unit: "10 m" is 10
  // * 60000 = 600000. The last two day counts straddle the 64-bit limit: 106751991167 days is
  // 9223372036828800000 ms, about 26 million below INT64_MAX, and one more day adds 86400000 and
  // no longer fits.
  const Case cases[] = {
      {"2h", 7200000, ""},
      {"5000", 5000, ""},
      {"5s", 5000, ""},
      {"10 m", 600000, ""},
      {"1d", 86400000, ""},
      {"007s", 7000, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {" 5s", std::nullopt, "RuleTagManager info: unknown lifetime:  5s"},
      {"5 sec", std::nullopt, "RuleTagManager info: unknown lifetime: 5 sec"},
      {"5S", std::nullopt, "RuleTagManager info: unknown lifetime: 5S"},
      {"-5s", std::nullopt, "RuleTagManager info: unknown lifetime: -5s"},
      {"", std::nullopt, "RuleTagManager info: unknown lifetime: "},
      {"0s", std::nullopt, "RuleTagManager warning: non-positive lifetime: 0s"},
      {"000", std::nullopt, "RuleTagManager warning: non-positive lifetime: 000"},
      // Past 64 bits, as a count or once multiplied: refused, never wrapped or cut.
      {"99999999999999999999d", std::nullopt,
       "RuleTagManager warning: illegal number in lifetime value: 99999999999999999999d"},
      {"9223372036854775808", std::nullopt,
       "RuleTagManager warning: illegal number in lifetime value: 9223372036854775808"},
      {"106751991168d", std::nullopt, "RuleTagManager warning: illegal number in lifetime value: 106751991168d"},
      {"106751991167d", int64_t{106751991167} * 86400000, ""},
      // Digits of another script match the pattern but are no number.
      {"\u0665s", std::nullopt, "RuleTagManager warning: illegal number in lifetime value: \u0665s"},
  };
  auto dataLayer = TGDataLayer::create();
  for (const Case& c : cases) {
    // A new capture for each case, so the comparison below sees only the lines this one call
    // logged.
    platform::LogCapture log(false);
    EXPECT_EQ(dataLayer->parseLifetime(c.text), c.millis) << c.text;
    std::vector<std::string> expected;
    if (!c.logged.empty()) expected.push_back(c.logged);
    EXPECT_EQ(log.lines(), expected) << c.text;
  }
}

TEST_F(TGDataLayerTest, SavesTheLeavesOfUpdatesWithALifetime) {
  auto store = std::make_shared<SpyStore>();
  auto dataLayer = TGDataLayer::create(store);
  auto listener = std::make_shared<Recorder>();
  dataLayer->registerListener(listener);

  // Saved as flat leaves with dotted keys. A list counts as one leaf and is not split, and the
  // lifetime entry itself is left out of what is saved.
  dataLayer->push(dict({{"rtm", map({{"lifetime", "1h"}})}, {"user", map({{"id", "u1"}, {"tags", list({"a"})}})}}));
  dataLayer->push(dict({{"rtm", map({{"lifetime", 3600}})}, {"n", 1}}));  // a number reads as its digits: ms
  dataLayer->push(dict({{"plain", 1}}));
  dataLayer->push(dict({{"rtm.lifetime", "1h"}, {"x", 1}}));  // a dotted top-level key is not walked
  {
    platform::LogCapture log(false);
    // A lifetime that cannot be parsed only prevents saving; "y" is still merged and heard.
    dataLayer->push(dict({{"rtm", map({{"lifetime", "soon"}})}, {"y", 1}}));
    EXPECT_TRUE(log.contains("unknown lifetime: soon"));
  }
  dataLayer->pushValue("2d", "rtm.lifetime");  // expanded first, so found; nothing else to save

  auto saves = store->saves();
  // Of six pushes, the first, the second and the last are saved. The last one holds nothing but
  // its lifetime, yet the store is still called, with an empty list.
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_EQ(saves[0].first,
            (std::vector<TGKeyValue>{TGKeyValue("user.id", "u1"), TGKeyValue("user.tags", list({"a"}))}));
  EXPECT_EQ(saves[0].second, 3600000u);
  EXPECT_EQ(saves[1].first, (std::vector<TGKeyValue>{TGKeyValue("n", 1)}));
  EXPECT_EQ(saves[1].second, 3600u);
  EXPECT_TRUE(saves[2].first.empty());
  EXPECT_EQ(saves[2].second, 2u * 86400000u);
  // Unsaved or not, every update was merged and heard.
  EXPECT_EQ(listener->count(), 6u);
  EXPECT_EQ(dataLayer->get("y"), Value(1));
  EXPECT_EQ(dataLayer->get("rtm.lifetime"), Value("2d"));
}

TEST_F(TGDataLayerTest, ClearingAPrefixHidesItAndTellsTheStore) {
  auto store = std::make_shared<SpyStore>();
  auto dataLayer = TGDataLayer::create(store);
  dataLayer->push(dict({{"user", map({{"id", "u1"}})}, {"other", 1}}));
  // Clearing leaves a null at the prefix and does not remove the key, so a read at or below "user"
  // gives null rather than nil.
  dataLayer->clearPersistentKeysWithPrefix("user");
  EXPECT_TRUE(dataLayer->get("user").isNull());
  EXPECT_TRUE(dataLayer->get("user.id").isNull());
  EXPECT_EQ(dataLayer->get("other"), Value(1));
  // Works for a prefix that was never set too: the path is created, with null at its end.
  dataLayer->clearPersistentKeysWithPrefix("a.b");
  EXPECT_EQ(dataLayer->get("a"), map({{"b", null()}}));
  EXPECT_EQ(store->clears(), (std::vector<std::string>{"user", "a.b"}));
}

TEST_F(TGDataLayerTest, KeyValues) {
  TGKeyValue a("k", map({{"x", 1}, {"y", 2.5}}));
  TGKeyValue same("k", map({{"y", 2.5}, {"x", 1.0}}));  // other order, 1.0 equal to 1
  EXPECT_EQ(a, same);
  // Equal pairs must hash alike, so the hash may depend neither on the order of the entries nor on
  // whether 1 was written as an integer or a floating value.
  EXPECT_EQ(a.hash(), same.hash());
  EXPECT_EQ(TGKeyValue("k", Value(TGBoolean::yes())), TGKeyValue("k", Value(TGBoolean::booleanWithBool(true))));
  EXPECT_EQ(TGKeyValue("k", Value(TGBoolean::yes())).hash(),
            TGKeyValue("k", Value(TGBoolean::booleanWithBool(true))).hash());
  // Each differs from `a` in its key or in its value: another key, a map with one entry missing, a
  // boolean, and null.
  const TGKeyValue different[] = {TGKeyValue("j", a.value()), TGKeyValue("k", map({{"x", 1}})),
                                  TGKeyValue("k", Value(TGBoolean::no())), TGKeyValue("k", null())};
  for (const TGKeyValue& d : different) EXPECT_FALSE(a == d) << d.description();
  EXPECT_EQ(TGKeyValue("user.id", "u1").description(), "TGKeyValue(user.id, u1)");
  EXPECT_EQ(TGKeyValue("n", 5).description(), "TGKeyValue(n, 5)");
}

// MARK: - Loading

TEST_F(TGDataLayerTest, ReplaysSavedLeavesBeforeOutsidePushes) {
  auto store = std::make_shared<SpyStore>();
  // The same key twice: both leaves are replayed in order, so listeners hear "u1" and then "u2",
  // and the later one remains.
  store->saved = {TGKeyValue("user.id", "u1"), TGKeyValue("user.id", "u2"), TGKeyValue("tags", list({"a"}))};
  // With an immediate answer the replay would run inside create(), before a listener could be
  // registered.
  store->deferLoad = true;
  auto dataLayer = TGDataLayer::create(store);
  EXPECT_FALSE(dataLayer->isPersistentStoreLoaded());
  auto listener = std::make_shared<Recorder>([&](const Dictionary& u) {
    // A listener that pushes while the saved leaves are replayed on this
    // thread must not wait for the replay it is part of.
    if (u.contains("tags")) dataLayer->push(dict({{"fromListener", 1}}));
  });
  dataLayer->registerListener(listener);

  // May run before, during or after the replay; in each case its update has to come last. It must
  // be joined only after finishLoad(), because until then its push may be waiting for the load.
  std::thread pusher([&] { dataLayer->push(dict({{"outside", 1}})); });
  store->finishLoad();
  pusher.join();
  EXPECT_TRUE(dataLayer->isPersistentStoreLoaded());

  auto updates = listener->updates();
  // Three saved leaves, the listener's own push, which queues behind "tags", and the outside push.
  ASSERT_EQ(updates.size(), 5u);
  EXPECT_EQ(updates[0], dict({{"user", map({{"id", "u1"}})}}));
  EXPECT_EQ(updates[1], dict({{"user", map({{"id", "u2"}})}}));
  EXPECT_EQ(updates[2], dict({{"tags", list({"a"})}}));
  EXPECT_EQ(updates[3], dict({{"fromListener", 1}}));
  EXPECT_EQ(updates[4], dict({{"outside", 1}}));
  EXPECT_EQ(dataLayer->get("user.id"), Value("u2"));
  EXPECT_TRUE(store->saves().empty());  // restored leaves carry no lifetime
}

TEST_F(TGDataLayerTest, AListenerThatRaisesDuringTheReplayDoesNotKeepPushesWaiting) {
  auto store = std::make_shared<SpyStore>();
  store->saved = {TGKeyValue("a", 1), TGKeyValue("b", 2)};
  store->deferLoad = true;
  auto dataLayer = TGDataLayer::create(store);
  // Raises on the first of two leaves, so the test also shows that the replay goes on with the
  // next one.
  dataLayer->registerListener(std::make_shared<Recorder>([](const Dictionary& u) {
    if (u.contains("a")) throw std::runtime_error("listener failed");
  }));
  platform::LogCapture log(false);
  // The exception does not come out of this call: it is logged with the key of the leaf, and the
  // layer still counts as loaded.
  store->finishLoad();
  EXPECT_TRUE(log.contains("Restoring the saved value of a raised: listener failed"));
  EXPECT_TRUE(dataLayer->isPersistentStoreLoaded());
  // Would not return if the failed replay had left the layer marked as loading.
  dataLayer->push(dict({{"c", 3}}));
  EXPECT_EQ(dataLayer->get("a"), Value(1));
  EXPECT_EQ(dataLayer->get("b"), Value(2));
  EXPECT_EQ(dataLayer->get("c"), Value(3));
}

// MARK: - Bad input

TEST_F(TGDataLayerTest, RefusesUpdatesNestedTooDeeply) {
  auto store = std::make_shared<SpyStore>();
  auto dataLayer = TGDataLayer::create(store);
  auto listener = std::make_shared<Recorder>();
  dataLayer->registerListener(listener);
  const std::string refused = "RuleTagManager error: Data layer update nested more than 512 levels deep: ignored";

  {
    // Deepest taken: one key component and 511 maps.
    tgtest::DeepValue deepest(TGDataLayer::kMaxUpdateDepth - 1);
    dataLayer->push(dict({{"a", deepest.value()}, {"rtm", map({{"lifetime", "1h"}})}}));
    EXPECT_EQ(listener->count(), 1u);
    EXPECT_EQ(store->saves().size(), 1u);
    // Builds a path of 512 components: this "a" for the top-level key and 511 more for the nested
    // maps. The value 1 sits below the last.
    std::string key = "a";
    for (int i = 0; i < TGDataLayer::kMaxUpdateDepth - 1; ++i) key += ".a";
    EXPECT_EQ(dataLayer->get(key), Value(1));
  }
  {
    platform::LogCapture log(false);
    // One map more than the deepest accepted value: with the key "b" this makes 513 levels.
    tgtest::DeepValue tooDeep(TGDataLayer::kMaxUpdateDepth);
    tgtest::DeepValue veryDeep(10000);
    dataLayer->push(dict({{"b", tooDeep.value()}}));
    dataLayer->push(dict({{"c", veryDeep.value()}, {"rtm", map({{"lifetime", "1h"}})}}));
    dataLayer->pushValue(veryDeep.value(), "d");
    // 10000 dots separate 10001 empty components, so the key alone is too deep, whether it is
    // expanded by pushValue() or pushed as a dotted top-level key.
    std::string dots(10000, '.');
    dataLayer->pushValue(1, dots);
    dataLayer->push(dict({{dots, 1}}));
    EXPECT_EQ(log.count(refused), 5u);
  }
  EXPECT_EQ(listener->count(), 1u);
  // The refused update under "c" had a valid lifetime, so a refusal must also keep an update away
  // from the store.
  EXPECT_EQ(store->saves().size(), 1u);
  EXPECT_TRUE(dataLayer->get("b").isNil());
  EXPECT_TRUE(dataLayer->get("c").isNil());
  // The keys made of dots start with an empty component; a partly merged one would have left an
  // entry under "".
  EXPECT_TRUE(dataLayer->get("").isNil());

  // Nor does a saved leaf that deep come back.
  auto loading = std::make_shared<SpyStore>();
  loading->saved = {TGKeyValue(std::string(10000, '.'), 1), TGKeyValue("fine", 1)};
  platform::LogCapture log(false);
  // The store answers at once, so the replay is over when create() returns, and the log capture
  // has to be in place before it. The refused leaf comes first and does not stop "fine" from being
  // restored.
  auto restored = TGDataLayer::create(loading);
  EXPECT_EQ(log.count(refused), 1u);
  EXPECT_EQ(restored->get("fine"), Value(1));
}
