// The batching dispatcher end to end against the loopback collection server,
// on the virtual clock: how batches are cut, drained and kept apart, what
// each kind of answer does to the stored hits, the fallback to single hits,
// the timer, expiry, sampling, opt-out, dry run and bad input. Every test
// checks the server's decoded record: each hit the application queued
// arrives exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "analytics/ANLHitUtil.h"
#include "analytics/ANLRequestBuilder.h"
#include "analytics/tests/ANLDispatchTestSupport.h"
#include "platform/net/HTTPReadStream.h"
#include "platform/net/URLError.h"
#include "platform/runtime/NotificationCenter.h"
#include "testsupport/HTTPTestServer.h"

using anltest::DispatchTest;
using platform::Date;
using platform::Dictionary;
using platform::Value;
using testsupport::HTTPTestResponse;

namespace {

// --- Cutting a batch ------------------------------------------------------------

struct CutCase {
  const char* name;
  // Passed to batchCount() as it stands. The value 9 is one that batchCount() does not know.
  uint64_t strategy;
  // The length of each hit's encoded line. The loop fills lines of these lengths with one letter,
  // since the cut depends on their size and not on their text.
  std::vector<size_t> lineSizes;
  std::vector<double> times;          // seconds; empty: no timestamps
  std::vector<const char*> sessions;  // "&sc" per hit; empty: none
  // Limit for the lines plus one separator byte between neighbours. 0 means no limit.
  uint64_t maxBodySize;
  // A line longer than this adds nothing to the running total, because it will not be sent. 0
  // switches that rule off, so in the last row the 9000-byte line does count and fills the batch
  // alone.
  uint64_t maxHitSize;
  // How many hits, counted from the front, the next batch takes.
  size_t expected;
};

// Table test of the pure function batchCount(). With `five`, four hits fit, and the strategies may
// only shorten that prefix. Strategy 2 with times 0, 1, 6, 8, 9 sees pauses of 1, 5 and 2 and cuts
// before the 5, giving 2. With equal pauses the cut falls at 3, not 4, so the pause after the last
// fitting hit does not count. Strategy 3 with nine lines has 18008 bytes, more than twice 8192,
// and falls back to the prefix of 4.
TEST(ANLBatchCut, StrategiesCutBatchesThatFitTheLimitWithTheirSeparators) {
  const std::vector<size_t> five(5, 2000);  // running totals 2000, 4001, 6002, 8003, 10004: 4 fit
  const CutCase cases[] = {
      {"all fit", 2, {100, 100, 100}, {}, {}, 8192, 8192, 3},
      {"lines and separators fill the limit exactly", 1, {4095, 4096}, {}, {}, 8192, 8192, 2},
      {"one byte over: the batch shrinks", 2, {4096, 4096}, {0, 1}, {}, 8192, 8192, 1},
      {"1: the fitting prefix", 1, {3000, 3000, 3000}, {}, {}, 8192, 8192, 2},
      {"2: before the longest pause", 2, five, {0, 1, 6, 8, 9}, {}, 8192, 8192, 2},
      {"2: the later of equal pauses", 2, five, {0, 2, 4, 6, 8}, {}, 8192, 8192, 3},
      {"2: no ordered timestamps", 2, five, {9, 8, 7, 6, 5}, {}, 8192, 8192, 4},
      {"3: about half of a total under twice the limit", 3, {1000, 1000, 1000, 6000}, {}, {}, 8192, 8192, 2},
      {"3: the fitting prefix of a larger total", 3, std::vector<size_t>(9, 2000), {}, {}, 8192, 8192, 4},
      {"4: at most half the hits", 4, five, {}, {}, 8192, 8192, 2},
      {"5: before a session start", 5, five, {}, {"", "", "start", "", ""}, 8192, 8192, 2},
      {"5: with a session end", 5, five, {}, {"", "end", "", "", ""}, 8192, 8192, 2},
      {"5: no session boundary", 5, five, {}, {}, 8192, 8192, 4},
      {"an unknown strategy sends one", 9, five, {}, {}, 8192, 8192, 1},
      {"a line over the hit size takes no room", 1, {9000, 4000, 4000}, {}, {}, 8192, 8192, 3},
      {"no limits", 1, {9000, 9000}, {}, {}, 0, 0, 2},
      {"a first line over the limit goes alone", 1, {9000, 100}, {}, {}, 8192, 0, 1},
  };
  // Must exist before the loop, so that it records the error which the row with strategy 9 logs.
  anltest::ScopedLogger log;
  for (const CutCase& c : cases) {
    std::vector<Dictionary> hits;
    std::vector<std::string> lines;
    for (size_t i = 0; i < c.lineSizes.size(); ++i) {
      platform::DictionaryBuilder parameters;
      // The size check comes first because `sessions` may be shorter than `lineSizes`. An empty
      // string leaves the parameter out altogether instead of sending an empty one.
      if (i < c.sessions.size() && *c.sessions[i])
        parameters.set(std::string(kANLSessionControl), Value(c.sessions[i]));
      platform::DictionaryBuilder h;
      h.set("parameters", Value(parameters.build()));
      // Only the distances between the times matter to the cut. Rows without times produce hits
      // with no "timestamp" key at all.
      if (i < c.times.size()) h.set("timestamp", Value(Date(1767225600.0 + c.times[i])));
      hits.push_back(h.build());
      // `hits` and `lines` run in parallel: entry i of one belongs to entry i of the other.
      lines.emplace_back(c.lineSizes[i], 'a');
    }
    EXPECT_EQ(ANLBatchingDispatcher::batchCount(c.strategy, hits, lines, c.maxBodySize, c.maxHitSize), c.expected)
        << c.name;
  }
  // Exactly one, as a single row uses strategy 9. The known strategies must not log this message.
  EXPECT_EQ(log->count("error", "unexpected batch strategy: 9"), 1u);
}

// --- Draining and batching end to end -------------------------------------------------

TEST_F(DispatchTest, TwentyFiveHitsDrainAsTwentyAndFiveWithRunningHitNumbers) {
  int willDispatch = 0;
  // The filter on the notification's object counts only this fixture's dispatcher. The token is
  // declared after the counter that the observer captures by reference, so it is destroyed first.
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      std::string(ANLBatchingDispatcher::kWillDispatchNotification), {},
      [&](const platform::Notification& n) { willDispatch += n.object.as<ANLBatchingDispatcher>() == dispatcher_; });
  const auto sent = labels("hit-", 25);
  // The padding brings a full batch close to the limit: 20 lines of 400 bytes and 19 separators
  // are 8019 bytes, while 21 lines would need 8420 and exceed 8192.
  queue(sent, 280);  // lines of about 400 bytes
  EXPECT_EQ(stored(), 25);

  drain();
  EXPECT_EQ(delivered(), once(sent));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/batch");
    EXPECT_EQ(r.contentEncoding, "gzip");
    // The limit applies to the decoded body, not to the compressed bytes on the wire.
    EXPECT_LE(r.payload.size(), 8192u);
    // The long run of equal padding characters makes sure that gzip shortens the body.
    EXPECT_LT(r.bodySize, r.payload.size());
  }
  EXPECT_EQ(requests[0].hitCount, 20u);
  EXPECT_EQ(requests[1].hitCount, 5u);
  // One notification for each request, although drain() called dispatch() once.
  EXPECT_EQ(willDispatch, 2);

  // Hits are numbered per tracking id in the order they were queued.
  std::set<std::string> numbers;
  for (const auto& h : server_.deliveredHits()) {
    // Dropping the four characters of "hit-" leaves the queue position, so "hit-7" must carry the
    // number 7. Numbering starts at 0 and continues across the two requests.
    EXPECT_EQ(h.value("_s"), std::to_string(std::stoi(h.value("el")->substr(4)))) << *h.value("el");
    numbers.insert(*h.value("_s"));
  }
  EXPECT_EQ(numbers.size(), 25u);
  EXPECT_EQ(log_->count("info", "5 hit(s) sent"), 1u);
}

// Probes both sides of the limit with lines measured through the dispatcher's own request builder,
// so the test follows changes in the encoding instead of relying on fixed line lengths.
TEST_F(DispatchTest, ABatchOfExactlyTheLimitGoesWholeAndOneByteMoreIsSplitNotDropped) {
  // The virtual date stands still during this test, so a hit has the same waiting time when it is
  // measured and when it is sent, and its line keeps its length.
  const Date now = clock_->date();
  const ANLRequestBuilder& builder = dispatcher_->requestBuilder();
  // Builds a hit in the form the store keeps, to be measured and then added without
  // queueDispatch(). Inside this test the name hides the fixture's stored().
  auto stored = [&](const std::string& label, size_t padding) {
    return Dictionary{{"timestamp", Value(now)}, {"parameters", Value(hit(label, padding))}};
  };
  // Paddings that make the two lines and their separator exactly 8192 bytes.
  const size_t firstLine = builder.parametersForHit(stored("first", 1)).size();
  // Measured with a padding of 1 rather than 0, because hit() leaves out the custom dimension when
  // there is no padding, and the parameter's name would be missing from the size.
  const size_t secondLine = builder.parametersForHit(stored("second", 1)).size();
  const size_t firstPadding = 1 + 4000 - firstLine;
  // The second line gets what remains after the first line and the separator: 8192 - 1 - 4000 =
  // 4191 bytes.
  const size_t secondPadding = 1 + (8192 - 1 - 4000) - secondLine;

  // The second round makes the body 8193 bytes, which no longer fits although each line alone
  // does.
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // The server's record runs on through both rounds, so the second round is checked relative to
    // this count.
    const size_t before = server_.requestCount();
    store_->addHit(stored("first", firstPadding));
    store_->addHit(stored("second", secondPadding + extra));
    ASSERT_TRUE(store_->save());
    // The hits went straight into the store, past queueDispatch(), so the dispatcher has to be
    // told that there is something to send.
    dispatcher_->setHasHits(true);
    drain();
    const auto requests = server_.requests();
    if (extra == 0) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().hitCount, 2u);
      EXPECT_EQ(requests.back().payload.size(), 8192u);
    } else {
      ASSERT_EQ(requests.size(), before + 2);
      EXPECT_EQ(requests[before].hitCount, 1u);
      EXPECT_EQ(requests[before + 1].hitCount, 1u);
    }
  }
  EXPECT_EQ(delivered(), (std::multiset<std::string>{"first", "first", "second", "second"}));
  // This is the message logged when a hit is dropped as too long, so its absence shows that the
  // extra byte led to a split.
  EXPECT_EQ(log_->count("error", "Failed to generate request for hit(s)."), 0u);
}

// Queues plain and secure hits alternately and gives each kind its own server, so a hit sent over
// the wrong scheme turns up in the wrong record.
TEST_F(DispatchTest, SecureAndPlainHitsNeverShareARequest) {
  testsupport::CollectionServer secure(testsupport::HTTPTestServer::Options::withTLS());
  // The CA file is a process-wide default. It lets the client accept the test server's certificate
  // and is put back after the drain.
  platform::HTTPReadStream::setDefaultCAFile(testsupport::HTTPTestServer::caFile());
  dispatcher_->setCollectionBaseURLs(server_.baseURL(), secure.baseURL());
  std::vector<std::string> plain, secured;
  for (int i = 0; i < 12; ++i) {
    Dictionary h = hit("h" + std::to_string(i));
    // Even hits ask for plain HTTP with "0". Odd ones leave the parameter out, and secure sending
    // is the default.
    if (i % 2 == 0) {
      platform::DictionaryBuilder b(h);
      b.set(std::string(kANLUseSecure), Value("0"));
      h = b.build();
      plain.push_back("h" + std::to_string(i));
    } else {
      secured.push_back("h" + std::to_string(i));
    }
    dispatcher_->queueDispatch(h);
  }
  drain();
  platform::HTTPReadStream::setDefaultCAFile("");

  EXPECT_EQ(delivered(), once(plain));
  std::multiset<std::string> overTls;
  for (const auto& h : secure.deliveredHits()) overTls.insert(*h.value("el"));
  EXPECT_EQ(overTls, once(secured));
  EXPECT_EQ(server_.requestCount(), 1u);  // the first hit is plain: all plain hits in one batch
  // The six secure hits also form one batch, so a batch gathers hits of its kind from between
  // those of the other.
  EXPECT_EQ(secure.requestCount(), 1u);
}

// Follows the fallback through its whole life on the virtual clock: refusal, single hits at once
// and after 1800 s, then batches again at 3601 s, just past the hour.
TEST_F(DispatchTest, ARefusedBatchSendsSingleHitsForAnHour) {
  // setAnswer() holds for the path until it is replaced, so a batch sent during the fallback would
  // be refused again and show up as an extra request.
  server_.setAnswer("/batch", HTTPTestResponse::withStatus(404));
  const auto first = labels("a", 4);
  queue(first);
  auto outcome = dispatchOnce();
  EXPECT_EQ(outcome.result, kANLDispatchError);
  EXPECT_EQ(outcome.calls, 1);
  // The refusal itself costs no hits. They stay stored and go out one by one in the next drain.
  EXPECT_EQ(stored(), 4);
  EXPECT_EQ(log_->count("info", "Hit(s) not dispatched, falling back to non-batching mode: HTTP status 404"), 1u);

  drain();  // one GET per hit
  clock_->advance(1800);
  const auto second = labels("b", 3);
  queue(second);
  drain();
  auto requests = server_.requests();
  // The refused batch, four single hits from the first group and three from the second.
  ASSERT_EQ(requests.size(), 1u + 4 + 3);
  // Starts at 1 to skip the refused batch, which was a POST.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].path, "/collect");
  }

  // More than an hour after the refusal, batches again.
  server_.setAnswer("/batch", HTTPTestResponse::withStatus(200));
  clock_->advance(1801);
  const auto third = labels("c", 3);
  queue(third);
  drain();
  requests = server_.requests();
  // The eight requests so far and one batch for the third group.
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests.back().path, "/batch");
  EXPECT_EQ(requests.back().hitCount, 3u);

  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  EXPECT_EQ(delivered(), once(all));
}

// Each case spoils one answer and then dispatches again, to show that the hits were kept whole and
// are taken exactly once.
TEST_F(DispatchTest, AnswersThatDoNotTakeTheHitsKeepThem) {
  struct Case {
    const char* name;
    HTTPTestResponse answer;
    int hits;
    // The ANLDispatchResult as a number: 2 where the hits stay, 1 where the server took them.
    int result;
    int64_t kept;
  };
  const Case cases[] = {
      {"503 to a batch", HTTPTestResponse::withStatus(503), 3, 2, 3},
      {"500 to a batch", HTTPTestResponse::withStatus(500), 3, 2, 3},
      {"429 to a batch", HTTPTestResponse::withStatus(429), 3, 2, 3},
      {"408 to a batch", HTTPTestResponse::withStatus(408), 3, 2, 3},
      {"503 to a single hit", HTTPTestResponse::withStatus(503), 1, 2, 1},
      {"301 to a batch: not turned into a GET", HTTPTestResponse::redirect(301, server_.batchURL()), 3, 2, 3},
      {"303 to a batch: not turned into a GET", HTTPTestResponse::redirect(303, server_.batchURL()), 3, 2, 3},
      {"307 to a batch: followed with the body", HTTPTestResponse::redirect(307, server_.batchURL()), 3, 1, 0},
  };
  std::vector<std::string> all;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number keeps labels distinct between cases, so the final comparison can tell a
    // repeated hit from one of another case.
    const auto sent = labels("case" + std::to_string(n++) + "-", c.hits);
    all.insert(all.end(), sent.begin(), sent.end());
    queue(sent);
    // Applies to one request only. The following request, be it the second dispatch or the
    // followed 307, meets the server's normal answer.
    server_.answerNext(c.answer);
    auto outcome = dispatchOnce();
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(stored(), c.kept);
    // After the followed redirect nothing is left to send, so a second dispatch could not report
    // success.
    if (c.kept == 0) continue;
    outcome = dispatchOnce();
    EXPECT_EQ(outcome.result, kANLDispatchGood);
    EXPECT_EQ(stored(), 0);
  }
  EXPECT_EQ(delivered(), once(all));
  // Unlike the 404 in the test above, none of these answers may switch to single hits.
  EXPECT_FALSE(dispatcher_->serverBatchingDisabled());
  // One from the batch case and one from the single-hit case.
  EXPECT_EQ(log_->count("info", "Hit(s) not dispatched: HTTP status 503"), 2u);
}

TEST_F(DispatchTest, TransportFailuresKeepTheHitsUntilTheServerTakesThem) {
  struct Case {
    const char* name;
    HTTPTestResponse answer;
    bool timesOut;  // the answer comes only when the request times out
  };
  const Case cases[] = {
      {"connection closed without an answer", HTTPTestResponse::rawBytes(""), false},
      {"garbage instead of HTTP", HTTPTestResponse::rawBytes("SPAM SPAM SPAM\r\n\r\n"), false},
      {"no answer until the time-out", HTTPTestResponse::silent(), true},
  };
  std::vector<std::string> all;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = labels("fail" + std::to_string(n++) + "-", 2);
    all.insert(all.end(), sent.begin(), sent.end());
    queue(sent);
    server_.answerNext(c.answer);
    const size_t before = server_.requestCount();
    // Shared with the handler by value, so a late call still finds valid counters after this
    // iteration has ended. They are atomic because the handler may run on another thread.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto result = std::make_shared<std::atomic<int>>(-1);
    dispatcher_->dispatchWithCompletionHandler([calls, result](ANLDispatchResult r) {
      *result = r;
      // Counted after the result is stored, so whoever sees a count above 0 also reads the final
      // result.
      ++*calls;
    });
    // The request has to reach the server before the clock moves, so that the time-out strikes a
    // request in flight.
    ASSERT_TRUE(pumpUntil([&] { return server_.requestCount() > before; }));
    if (c.timesOut) {
      pump(std::chrono::milliseconds(50));
      // Real time alone must not end the request. Its time-out runs on the virtual clock, which
      // has not moved yet.
      EXPECT_EQ(calls->load(), 0);
      timeOut([&] { return calls->load() > 0; });
    }
    ASSERT_TRUE(pumpUntil([&] { return calls->load() > 0; }));
    // Leaves room for a wrong second call before the count is checked.
    pump(std::chrono::milliseconds(20));
    EXPECT_EQ(calls->load(), 1);
    EXPECT_EQ(result->load(), kANLDispatchError);
    EXPECT_EQ(stored(), 2);
    EXPECT_EQ(dispatchOnce().result, kANLDispatchGood);
    EXPECT_EQ(stored(), 0);
  }
  EXPECT_EQ(delivered(), once(all));
}

// Holds the first request open with a silent answer, so that the second dispatch is certain to
// overlap it.
TEST_F(DispatchTest, ADispatchWhileARequestIsInFlightAnswersZeroAndEachHandlerHearsOnce) {
  queue(labels("slow", 2));
  server_.answerNext(HTTPTestResponse::silent());
  // Results are kept beyond the test: a handler may be called late, and on
  // the analytics thread, so they are read under a lock.
  struct Results {
    void add(ANLDispatchResult r) {
      std::lock_guard lock(mutex);
      values.push_back(static_cast<int>(r));
    }
    std::vector<int> get() {
      std::lock_guard lock(mutex);
      return values;
    }
    std::mutex mutex;
    std::vector<int> values;
  };
  auto first = std::make_shared<Results>();
  auto second = std::make_shared<Results>();
  dispatcher_->dispatchWithCompletionHandler([first](ANLDispatchResult r) { first->add(r); });
  // Without this wait the second dispatch might run before the first request is out, and the
  // overlap would not be tested.
  ASSERT_TRUE(pumpUntil([&] { return server_.requestCount() == 1; }));
  dispatcher_->dispatchWithCompletionHandler([second](ANLDispatchResult r) { second->add(r); });
  ASSERT_TRUE(pumpUntil([&] { return !second->get().empty(); }));
  EXPECT_EQ(second->get(), std::vector<int>{0});
  EXPECT_TRUE(first->get().empty());
  // The overlapping dispatch sent nothing. A second request would have carried the same two hits
  // again.
  EXPECT_EQ(server_.requestCount(), 1u);

  // Ends the silent request. Only then may the first handler hear, with the error value 2.
  timeOut([&] { return !first->get().empty(); });
  ASSERT_TRUE(pumpUntil([&] { return !first->get().empty(); }));
  pump(std::chrono::milliseconds(20));
  EXPECT_EQ(first->get(), std::vector<int>{2});
  EXPECT_EQ(second->get(), std::vector<int>{0});
  EXPECT_EQ(dispatchOnce().result, kANLDispatchGood);
  // The timed-out request does not count as taken by the server, so the retry is the one delivery.
  EXPECT_EQ(delivered(), once(labels("slow", 2)));
}

TEST_F(DispatchTest, HitsOlderThanThirtyDaysAreDeletedUnsent) {
  const Date now = clock_->date();
  // Added to the store directly, because the test needs timestamps in the past. One day on either
  // side of the limit: 31 days is deleted, 29 days is sent.
  store_->addHit(Dictionary{{"timestamp", Value(now.addingSeconds(-31 * 86400.0))}, {"parameters", Value(hit("old"))}});
  store_->addHit(
      Dictionary{{"timestamp", Value(now.addingSeconds(-29 * 86400.0))}, {"parameters", Value(hit("recent"))}});
  ASSERT_TRUE(store_->save());
  EXPECT_EQ(dispatchOnce().result, kANLDispatchGood);
  EXPECT_EQ(delivered(), (std::multiset<std::string>{"recent"}));
  EXPECT_EQ(stored(), 0);
  // The hit went out with the time it waited.
  EXPECT_EQ(server_.deliveredHits()[0].value("qt"), std::to_string(29LL * 86400 * 1000));
}

TEST_F(DispatchTest, HitsTooLongToSendAreDroppedAndTheRestGoes) {
  // Alone: no request at all.
  queue({"huge"}, 20000);
  // Dropping the only hit still counts as a good dispatch, even without a request. Keeping it
  // would leave a hit in the store that can never be sent.
  EXPECT_EQ(dispatchOnce().result, kANLDispatchGood);
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(log_->count("error", "Failed to generate request for hit(s)."), 1u);

  // Among others: it takes no room and the others go.
  queue({"before"});
  // Placed between two short hits, to show that a batch reaches past it: both neighbours arrive in
  // a single request.
  queue({"huge"}, 20000);
  queue({"after"});
  drain();
  EXPECT_EQ(delivered(), (std::multiset<std::string>{"after", "before"}));
  EXPECT_EQ(server_.requestCount(), 1u);
}

// Sends the same twelve clients through five rates. The label holds rate and client, so the
// server's record shows which combinations were kept.
TEST_F(DispatchTest, SamplingKeepsTheSameClientsEveryTime) {
  struct Row {
    const char* rate;
    bool byBucket;  // kept by the client's bucket; else `keep` for all
    bool keep;
  };
  // A leading space is accepted and " 50" works like "50", but text after the number makes the
  // rate invalid, and then nothing is sampled out.
  const Row rows[] = {
      {"100", false, true}, {"0", false, false}, {"50", true, false}, {" 50", true, false}, {"50abc", false, true},
  };
  std::vector<std::string> expected;
  for (const Row& row : rows) {
    for (int c = 0; c < 12; ++c) {
      const std::string cid = "client-" + std::to_string(c);
      const std::string label = std::string(row.rate) + "/" + cid;
      platform::DictionaryBuilder b(hit(label));
      b.set(std::string(kANLClientId), Value(cid));
      b.set(std::string(kANLSampleRate), Value(row.rate));
      dispatcher_->queueDispatch(b.build());
      // The expectation repeats the rule: the hash gives a bucket from 0 to 9999, and a rate of 50
      // keeps those below 5000, so 4999 is sent and 5000 is not.
      const bool keep = row.byBucket ? ANLHitUtil::anlHash(cid) % 10000 < 5000 : row.keep;
      if (keep) expected.push_back(label);
    }
  }
  drain();
  EXPECT_EQ(delivered(), once(expected));
  // The buckets of these clients fall on both sides of the rate.
  const auto kept =
      std::count_if(expected.begin(), expected.end(), [](const std::string& l) { return l.starts_with("50/"); });
  // The prefix "50/" matches neither " 50/" nor "50abc/", so this counts one row of twelve
  // clients. With 0 or 12 kept, the rows would not tell sampling from keeping or dropping
  // everything.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 12);
}

TEST_F(DispatchTest, OptingOutDeletesStoredHitsAndDropsNewOnes) {
  queue(labels("before", 3));
  dispatcher_->setOptOut(true);
  queue(labels("during", 3));
  // Covers both halves: the three hits stored earlier are deleted and the three queued during the
  // opt-out never get in.
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(dispatchOnce().result, kANLDispatchNoData);
  // Opting in again does not bring the earlier hits back. Only those queued from here on arrive.
  dispatcher_->setOptOut(false);
  queue(labels("after", 2));
  drain();
  EXPECT_EQ(delivered(), once(labels("after", 2)));
}

TEST_F(DispatchTest, DryRunDeletesHitsWithoutSendingThem) {
  // The flag is static and outlives the dispatcher, so the fixture's TearDown() clears it for the
  // next test.
  ANLURLConnection::setDryRun(true);
  queue(labels("dry", 3));
  // To the dispatcher a dry run looks like a successful answer, which is why the hits are deleted.
  EXPECT_EQ(dispatchOnce().result, kANLDispatchGood);
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(DispatchTest, TheTimerRunsOnlyWhileThereIsSomethingToSendAndTheHostIsReachable) {
  // Replaces the dispatcher from SetUp(), whose timers are stopped, with one that keeps its timers
  // running.
  makeDispatcher(/*automatic=*/true);
  // Moves the clock, lets the timer's work finish on the analytics thread, then gives a possible
  // request real time to arrive. Without the last two steps the count could be read too early and
  // the check would pass for the wrong reason.
  auto noRequestFor = [&](double seconds) {
    const size_t before = server_.requestCount();
    clock_->advance(seconds);
    settle();
    pump(std::chrono::milliseconds(50));
    return server_.requestCount() == before;
  };
  // Until the answer has been handled, and the dispatch it started too.
  auto deliveredAfter = [&](double seconds, size_t total) {
    clock_->advance(seconds);
    const bool delivered = pumpUntil([&] { return server_.deliveredHitCount() == total && stored() == 0; });
    pump(std::chrono::milliseconds(20));
    settle();
    return delivered;
  };

  // The first dispatch, 1 s after the dispatcher was made.
  queue({"a"});
  EXPECT_TRUE(noRequestFor(0.5));
  EXPECT_TRUE(deliveredAfter(0.5, 1));

  // A set interval: every 30 s while hits wait.
  dispatcher_->setDispatchInterval(30);
  queue({"b"});  // and the timer is rescheduled by then
  // 29 s without a request and then 1 s more pin the interval to 30 s from both sides.
  EXPECT_TRUE(noRequestFor(29));
  EXPECT_TRUE(deliveredAfter(1, 2));

  // Not while the host cannot be reached.
  reachability_->setFlags(0);
  ASSERT_TRUE(pumpUntil([&] { return !dispatcher_->hostReachable(); }));
  settle();  // the timer is rescheduled on the analytics thread
  queue({"c"});
  // Four intervals pass without an attempt, and the hit stays stored until the host is reachable
  // again.
  EXPECT_TRUE(noRequestFor(120));
  reachability_->setFlags(platform::kReachabilityReachable);
  ASSERT_TRUE(pumpUntil([&] { return dispatcher_->hostReachable(); }));
  settle();
  EXPECT_TRUE(deliveredAfter(30, 3));

  // A dispatch with a handler stops the timer until an interval is set again.
  queue({"d"});
  EXPECT_EQ(dispatchOnce().result, kANLDispatchGood);
  EXPECT_EQ(dispatcher_->dispatchInterval(), -1);
  queue({"e"});
  // "e" waits although the host is reachable, since the interval is now -1.
  EXPECT_TRUE(noRequestFor(300));
  dispatcher_->setDispatchInterval(10);
  settle();
  // The fourth delivery was "d", sent by the dispatch with a handler, so "e" makes five.
  EXPECT_TRUE(deliveredAfter(10, 5));
  EXPECT_EQ(delivered(), (std::multiset<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(DispatchTest, AFirstDispatchThatFailsLeavesTheTimerToTryAgain) {
  makeDispatcher(/*automatic=*/true);
  queue({"a"});
  server_.answerNext(HTTPTestResponse::withStatus(503));
  clock_->advance(1);
  // No handler is involved here, so the log line is the sign that the failed answer has been
  // handled.
  ASSERT_TRUE(pumpUntil([&] { return log_->count("info", "Hit(s) not dispatched: HTTP status 503") == 1; }));
  settle();
  // Nothing in the test calls dispatch(), so a second attempt can only come from the timer.
  clock_->advance(120);
  ASSERT_TRUE(pumpUntil([&] { return server_.deliveredHitCount() == 1; }));
  EXPECT_EQ(delivered(), (std::multiset<std::string>{"a"}));
}

TEST_F(DispatchTest, ADateThatJumpsBackLosesAndRepeatsNothing) {
  queue(labels("a", 3));
  // The "b" hits get timestamps a day before those of the "a" hits, though they were queued later.
  clock_->jumpDate(-86400);
  queue(labels("b", 3));
  EXPECT_EQ(dispatchOnce().result, kANLDispatchGood);
  // jumpDate() adds up, so the date is now 41 days before the start, further than the 30-day
  // expiry reaches.
  clock_->jumpDate(-40 * 86400.0);  // every stored hit now lies in the future
  queue(labels("c", 2));
  drain();
  std::vector<std::string> all = labels("a", 3);
  for (const auto& l : labels("b", 3)) all.push_back(l);
  for (const auto& l : labels("c", 2)) all.push_back(l);
  EXPECT_EQ(delivered(), once(all));
  // A hit from the future has no sensible waiting time. "qt" is left out rather than sent as a
  // negative number, and a hit sent at once has none either.
  for (const auto& h : server_.deliveredHits()) EXPECT_FALSE(h.value("qt")) << *h.value("el");
}

// --- The connection -------------------------------------------------------------------

TEST(ANLURLConnection, FollowsRedirectsButNeverTurnsAPostIntoAGet) {
  testsupport::HTTPTestServer server;
  server.route("/final", HTTPTestResponse::text("final body"));
  // A 302 is a status on which many clients repeat a POST as a GET and lose the body.
  server.route("/moved", HTTPTestResponse::redirect(302, server.url("/final").absoluteString()));
  struct Answer {
    int calls = 0;
    int status = 0;
    std::string body;
    platform::ErrorPtr error;
  };
  // Loads /moved with the given method and runs the main loop until the completion, which is
  // delivered on the main queue.
  auto load = [&](const std::string& method) {
    platform::URLRequest request(server.url("/moved"));
    request.setHTTPMethod(method);
    if (method == "POST") request.setHTTPBody(platform::Data::fromString("t=event"));
    auto answer = std::make_shared<Answer>();
    auto connection =
        ANLURLConnection::create(request, platform::DispatchQueue::main(),
                                 [answer](auto response, const platform::Data& data, const platform::ErrorPtr& error) {
                                   ++answer->calls;
                                   // Without an HTTP response the status stays 0, which none of
                                   // the checks accept.
                                   if (auto http = std::dynamic_pointer_cast<platform::HTTPURLResponse>(response))
                                     answer->status = http->statusCode();
                                   answer->body = std::string(data.view());
                                   answer->error = error;
                                 });
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return answer->calls > 0; }, std::chrono::seconds(10)));
    return answer;
  };
  auto get = load("GET");
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "final body");
  auto post = load("POST");
  // The POST ends with the redirect itself as its answer and without an error, so the caller sees
  // the status and decides what happens to the data.
  EXPECT_EQ(post->status, 302);
  EXPECT_FALSE(post->error);
  EXPECT_EQ(server.requestCount(), 3u);  // GET, GET of the target, POST

  // Dry run: 200, an empty body, no error and no request.
  ANLURLConnection::setDryRun(true);
  auto dry = load("POST");
  // Switched off before the checks and the next request, since the flag applies to every
  // connection in the process.
  ANLURLConnection::setDryRun(false);
  EXPECT_EQ(dry->status, 200);
  EXPECT_TRUE(dry->body.empty());
  EXPECT_FALSE(dry->error);
  EXPECT_EQ(server.requestCount(), 3u);

  // Cancelled before it starts: one completion, no body, no error.
  server.route("/slow", HTTPTestResponse::silent());
  auto cancelled = std::make_shared<Answer>();
  auto connection =
      ANLURLConnection::create(platform::URLRequest(server.url("/slow")), platform::DispatchQueue::main(),
                               [cancelled](auto, const platform::Data& data, const platform::ErrorPtr& error) {
                                 ++cancelled->calls;
                                 cancelled->body = std::string(data.view());
                                 cancelled->error = error;
                               });
  connection->cancel();
  // A second cancel must not lead to a second completion.
  connection->cancel();
  // The completion comes through the main queue and not from inside cancel(), so the loop has to
  // run before it can be seen.
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return cancelled->calls > 0; }, std::chrono::seconds(10)));
  platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(20));
  EXPECT_EQ(cancelled->calls, 1);
  EXPECT_FALSE(cancelled->error);
}

}  // namespace
