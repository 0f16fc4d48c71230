// The tag manager's codecs and number texts against the usual low-level
// routines, on the same inputs in one run:
//   - base 64 of 1 MiB of random bytes, encoding and decoding, through
//     TGRTMStringEncoding and through OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock;
//   - 100,000 mixed integers and doubles written with objectToString and read
//     back with numberWithString, and the same with std::to_chars/std::from_chars.
//   - 100,000 pushes of small nested updates into a data layer with two
//     listeners and a get after each, and nlohmann::json's merge_patch of the
//     same updates into one document with the same lookup after each;
//   - 2,000 leaves saved with a lifetime by the data layer's SQLite store and
//     loaded back, and the same statements run on sqlite3 directly (open,
//     table check, the five statements, one autocommit insert per row, close;
//     then open, expiry, the query of all rows, close). The database lies in
//     /dev/shm when there is one (or in $YS_BENCH_DIR), so that both measure
//     their own work rather than the disk's flushes;
//   - each predicate and text macro through evaluate() over 10,000 parameter
//     sets of page addresses, words, numbers and patterns, and the same
//     operation done directly on the plain strings: std::string_view's
//     find/starts_with/ends_with/==, std::from_chars and a comparison, ICU
//     matchers compiled once (reused on each text through a UText), OpenSSL's
//     EVP_Digest and EVP_EncodeBlock, and a plain join.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N
// and compare the pairs' medians.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unicode/regex.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/Sandbox.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TGPredicate.h"
#include "tagmanager/TGRTMStringEncoding.h"
#include "tagmanager/TGTextMacros.h"
#include "tagmanager/TGTypes.h"

namespace {

// Times tag manager routines and lower-level counterparts on the same inputs. The inputs sit in
// function-local statics made from fixed seeds or from the loop index, and both halves of a pair
// read the same object. For predicates and macros, runEvaluate() passes the parameter sets to a
// function class and runDirect() passes the matching plain strings to a lambda, so entry i of both
// lists has to describe one input. The store pair shares one database path, cleared at the start
// of a round. Results are summed or handed to DoNotOptimize, so the compiler cannot drop the work.
constexpr size_t kBytes = 1 << 20;
constexpr size_t kNumbers = 100000;

const std::vector<uint8_t>& randomBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937_64 random(1);
    std::vector<uint8_t> b(kBytes);
    // Keeps the low 8 bits of each 64-bit draw.
    for (auto& x : b) x = static_cast<uint8_t>(random());
    return b;
  }();
  return bytes;
}

const std::string& base64Text() {
  // Encoded once by the tag manager's own encoder, so both decoders read the same text and have to
  // give back kBytes bytes.
  static const std::string text = TGRTMStringEncoding::rfc4648Base64StringEncoding()->encode(randomBytes());
  return text;
}

// Half integers of every size, half doubles of every magnitude, mixed.
struct Numbers {
  // The four lists run in parallel: entry i of each describes the same number. isInteger[i] tells
  // which of integers[i] and doubles[i] counts; the other one is a 0 that keeps the indexes
  // aligned.
  std::vector<platform::Value> values;
  std::vector<int64_t> integers;  // the same numbers for the peer: integers ...
  std::vector<double> doubles;    // ... and doubles
  std::vector<bool> isInteger;
};

const Numbers& numbers() {
  static const Numbers n = [] {
    Numbers n;
    std::mt19937_64 random(2);
    for (size_t i = 0; i < kNumbers; ++i) {
      if (random() % 2) {
        // Shifting by 0 to 63 leaves 64 down to 1 random bits, so short and long integers turn up
        // about equally often. A shift of 60, for instance, leaves a value from 0 to 15.
        auto v = static_cast<int64_t>(random() >> (random() % 64));
        if (random() % 2) v = -v;
        n.values.emplace_back(v);
        n.integers.push_back(v);
        n.doubles.push_back(0);
        n.isInteger.push_back(true);
      } else {
        // The mantissa stays below 2^53, which a double holds exactly, and the exponent runs from
        // -90 to 29. Magnitudes thus reach from 2^-90 to just under 2^82, with a rare zero.
        double d =
            std::ldexp(static_cast<double>(random() % (uint64_t{1} << 53)), static_cast<int>(random() % 120) - 90);
        if (random() % 2) d = -d;
        n.values.emplace_back(d);
        n.integers.push_back(0);
        n.doubles.push_back(d);
        n.isInteger.push_back(false);
      }
    }
    return n;
  }();
  return n;
}

void BM_Base64Encode_TGRTMStringEncoding(benchmark::State& state) {
  auto encoding = TGRTMStringEncoding::rfc4648Base64StringEncoding();
  for (auto _ : state) {
    std::string text = encoding->encode(randomBytes());
    benchmark::DoNotOptimize(text.data());
  }
  // Counts the binary bytes rather than the characters of the text, here and in the three
  // benchmarks that follow, so encoding and decoding rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Base64Encode_OpenSSL(benchmark::State& state) {
  const auto& bytes = randomBytes();
  for (auto _ : state) {
    // Four characters for every started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes but leaves out of its count. For 1 MiB that is 4 * 349526 + 1 =
    // 1398105; the resize below drops the NUL.
    std::string text(4 * ((kBytes + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Base64Decode_TGRTMStringEncoding(benchmark::State& state) {
  auto encoding = TGRTMStringEncoding::rfc4648Base64StringEncoding();
  const std::string& text = base64Text();
  for (auto _ : state) {
    auto bytes = encoding->decode(text);
    // An empty result is tested before its size is read, and a wrong length counts as a failure
    // too.
    if (!bytes || bytes->size() != kBytes) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Base64Decode_OpenSSL(benchmark::State& state) {
  const std::string& text = base64Text();
  for (auto _ : state) {
    // EVP_DecodeBlock leaves the padding bytes in its count; the caller trims them.
    std::vector<uint8_t> bytes(3 * (text.size() / 4));
    int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) state.SkipWithError("decoding failed");
    // 1 MiB leaves one byte over after the groups of three, so its text ends in two '='.
    // EVP_DecodeBlock then reports 3 * 349526 = 1048578 bytes, and taking off 2 gives the 1048576
    // that went in.
    size_t padding = text.size() - text.find_last_not_of('=') - 1;
    bytes.resize(static_cast<size_t>(n) - padding);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_NumberText_TGTypes(benchmark::State& state) {
  const Numbers& n = numbers();
  for (auto _ : state) {
    // The sum depends on the number read back from each text, so both conversions have to be
    // carried out.
    double sum = 0;
    for (const platform::Value& value : n.values) {
      platform::Value text = TGTypes::objectToString(value);
      platform::Value back = TGTypes::numberWithString(text.stringView());
      sum += TGTypes::asNumber(back)->doubleValue();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumbers));
}

void BM_NumberText_CharConv(benchmark::State& state) {
  const Numbers& n = numbers();
  for (auto _ : state) {
    double sum = 0;
    // Room enough for both kinds: an int64_t takes at most 20 characters and the shortest exact
    // text of a double at most 24. to_chars writes no NUL, so `end` marks where the text stops.
    char buffer[32];
    for (size_t i = 0; i < kNumbers; ++i) {
      if (n.isInteger[i]) {
        auto end = std::to_chars(buffer, buffer + sizeof buffer, n.integers[i]).ptr;
        int64_t back = 0;
        std::from_chars(buffer, end, back);
        sum += static_cast<double>(back);
      } else {
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double.
        auto end = std::to_chars(buffer, buffer + sizeof buffer, n.doubles[i]).ptr;
        double back = 0;
        std::from_chars(buffer, end, back);
        sum += back;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumbers));
}

// MARK: - Data layer

constexpr size_t kPushes = 100000;

// The same small nested updates, as data-layer maps and as JSON.
struct Updates {
  // maps[i] and documents[i] hold the same update, one for each side of the pair.
  std::vector<platform::Dictionary> maps;
  std::vector<nlohmann::json> documents;
};

const Updates& updates() {
  static const Updates u = [] {
    Updates u;
    u.maps.reserve(kPushes);
    u.documents.reserve(kPushes);
    for (size_t i = 0; i < kPushes; ++i) {
      // Names repeat while the view count grows, so later pushes overwrite keys that are already
      // there. Update 149 carries page "p49", user "u49" and 149 views.
      const std::string page = "p" + std::to_string(i % 50);
      const std::string user = "u" + std::to_string(i % 100);
      const auto views = static_cast<int64_t>(i);
      u.maps.push_back(platform::Dictionary{
          {"page", platform::Dictionary{{"name", page}, {"views", views}}},
          {"user", platform::Dictionary{{"id", user}, {"tags", platform::Array{"hiking", "cabins"}}}},
          {"event", "view"}});
      // nlohmann::json turns a braced list into an object when all its elements are pairs that
      // start with a string. Page and user therefore become objects, while {"hiking", "cabins"}
      // stays an array of two texts.
      u.documents.push_back(nlohmann::json{{"page", {{"name", page}, {"views", views}}},
                                           {"user", {{"id", user}, {"tags", {"hiking", "cabins"}}}},
                                           {"event", "view"}});
    }
    return u;
  }();
  return u;
}

class CountingListener : public TGDataLayerListener {
 public:
  // Adds the number of top-level keys, which is 3 for a whole update: page, user and event.
  void changed(const platform::Dictionary& update) override { count += update.size(); }
  size_t count = 0;
};

void BM_DataLayerPush_TGDataLayer(benchmark::State& state) {
  const Updates& u = updates();
  for (auto _ : state) {
    // A fresh data layer and fresh listeners for each round, so that the counts start at zero and
    // no state carries over.
    auto dataLayer = TGDataLayer::create();
    auto first = std::make_shared<CountingListener>();
    auto second = std::make_shared<CountingListener>();
    dataLayer->registerListener(first);
    dataLayer->registerListener(second);
    int64_t sum = 0;
    for (const platform::Dictionary& update : u.maps) {
      dataLayer->push(update);
      // Reads back the number just pushed, so a round adds up 0 to 99999. That makes 4999950000,
      // more than 32 bits hold.
      sum += dataLayer->get("page.views").asNumber()->int64Value();
    }
    // Three keys in each of 100,000 updates make 300,000 per listener. Another total means that an
    // update was missed, repeated or passed on in part.
    if (first->count != 3 * kPushes || second->count != 3 * kPushes) state.SkipWithError("listeners missed updates");
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPushes));
}

void BM_DataLayerPush_NlohmannMergePatch(benchmark::State& state) {
  const Updates& u = updates();
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::object();
    int64_t sum = 0;
    for (const nlohmann::json& update : u.documents) {
      // Merges objects key by key and replaces other values, arrays included. As the updates all
      // have the same keys, the document stops growing after the first one.
      document.merge_patch(update);
      sum += std::as_const(document).at("page").at("views").get<int64_t>();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPushes));
}

// MARK: - Data-layer store

constexpr int kLeaves = 2000;
// In milliseconds, the unit in which the sqlite3 side adds it to the current time. An hour is long
// enough that no row expires between saving and loading.
constexpr uint64_t kLifetime = 3600000;

struct ScratchHome {
  std::filesystem::path path;
  ScratchHome() {
    const char* base = std::getenv("YS_BENCH_DIR");
    std::filesystem::path root = base                                        ? std::filesystem::path(base)
                                 : std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                             : std::filesystem::temp_directory_path();
    path = root / ("ysportal-bench-tagmanager-" + std::to_string(getpid()));
    // Redirects the sandbox, so that the library directory asked for in databasePath() lies under
    // the scratch path.
    platform::Sandbox::setHome(path.string());
  }
  ~ScratchHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string databasePath() {
  // Has to be constructed before libraryDirectory() is asked, as its constructor sets the home
  // which that path depends on.
  static const ScratchHome home;
  return platform::Sandbox::libraryDirectory() + "/tagmanager.db";
}

void removeDatabase() {
  // The journal goes with the database; otherwise SQLite could take it for an unfinished
  // transaction of the new file. Files that do not exist are passed over.
  for (const char* suffix : {"", "-journal"}) std::remove((databasePath() + suffix).c_str());
}

const std::vector<TGKeyValue>& leaves() {
  static const std::vector<TGKeyValue> l = [] {
    std::vector<TGKeyValue> l;
    for (int i = 0; i < kLeaves; ++i) {
      // Four fields to a trip, 500 trips in all, with texts and integers by turns. Leaf 5 is
      // "trip1.field1" with "Rondane 5", and leaf 6 is "trip1.field2" with 6000.
      const std::string key = "trip" + std::to_string(i / 4) + ".field" + std::to_string(i % 4);
      if (i % 2)
        l.emplace_back(key, platform::Value("Rondane " + std::to_string(i)));
      else
        l.emplace_back(key, platform::Value(static_cast<int64_t>(i) * 1000));
    }
    return l;
  }();
  return l;
}

class Collect : public TGDataLayerPersistentStoreCallback {
 public:
  // A promise takes one value, and a second call would throw, so each load needs its own Collect.
  void onKeyValuesLoaded(const std::vector<TGKeyValue>& keyValues) override { loaded.set_value(keyValues.size()); }
  std::promise<size_t> loaded;
};

void BM_StoreSaveLoad_TGDataLayerPersistentStoreImpl(benchmark::State& state) {
  // Called for its side effect: the scratch home must be set before the store is created.
  databasePath();
  auto store = TGDataLayerPersistentStoreImpl::create();
  for (auto _ : state) {
    state.PauseTiming();
    removeDatabase();
    state.ResumeTiming();
    store->saveKeyValues(leaves(), kLifetime);
    auto callback = std::make_shared<Collect>();
    auto loaded = callback->loaded.get_future();
    store->loadSaved(callback);
    // get() blocks until onKeyValuesLoaded() has run, whichever thread calls it, so the wait
    // belongs to the round. A count of 2,000 also shows that the load saw everything the save
    // wrote.
    if (loaded.get() != static_cast<size_t>(kLeaves)) state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLeaves));
}

// The store's statements on sqlite3 directly, with the values' bytes made beforehand.
void BM_StoreSaveLoad_Sqlite3(benchmark::State& state) {
  const std::string path = databasePath();
  // Owns the keys and the serialized values for the whole benchmark, which lets the inserts bind
  // them without a copy.
  std::vector<std::pair<std::string, platform::Data>> rows;
  for (const TGKeyValue& kv : leaves())
    rows.emplace_back(kv.key(), *TGDataLayerPersistentStoreImpl::serialize(kv.value()));
  // Used by index below: 1 in deleteOlder(), and 0, 2 and 4 in the timed loop. A new order here
  // has to be carried over to those places.
  const char* statements[] = {"SELECT COUNT(*) FROM datalayer", "DELETE from datalayer WHERE expires <= ?;",
                              "INSERT INTO datalayer (key, value, expires) VALUES (?, ?, ?)",
                              "SELECT ID FROM datalayer ORDER BY ID ASC Limit ?",
                              "SELECT key, value FROM datalayer ORDER BY ID"};
  // One open database with its compiled statements. Opening, the table check, compiling and
  // closing all fall within the timed part, twice per round.
  struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* stmts[5] = {};
    // The reference to an array of exactly five texts makes a list of another length a compile
    // error, which keeps it in step with `stmts` and the loop below.
    explicit Connection(const std::string& path, const char* const (&sql)[5]) {
      sqlite3_open(path.c_str(), &db);
      sqlite3_stmt* exists = nullptr;
      sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='datalayer'", -1, &exists,
                         nullptr);
      bool present = sqlite3_step(exists) == SQLITE_ROW;
      sqlite3_finalize(exists);
      // The table has to exist before the statements are prepared, because SQLite resolves table
      // names when it compiles them. In a round the first connection creates it and the second
      // finds it.
      if (!present)
        sqlite3_exec(db,
                     "CREATE TABLE IF NOT EXISTS datalayer ( 'ID' INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, 'key' "
                     "STRING NOT NULL, 'value' BLOB NOT NULL, 'expires' INTEGER NOT NULL);",
                     nullptr, nullptr, nullptr);
      for (int i = 0; i < 5; ++i) sqlite3_prepare_v2(db, sql[i], -1, &stmts[i], nullptr);
    }
    ~Connection() {
      // Finalized before the close, which would otherwise fail and leave the connection open.
      for (sqlite3_stmt* s : stmts) sqlite3_finalize(s);
      sqlite3_close(db);
    }
    // Deletes rows whose expiry is at or before `now`. Rows saved in this round expire at now +
    // 3600000, so the second connection's call removes none of them.
    void deleteOlder(int64_t now) {
      sqlite3_bind_int64(stmts[1], 1, now);
      sqlite3_step(stmts[1]);
      sqlite3_reset(stmts[1]);
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    removeDatabase();
    state.ResumeTiming();
    // Taken once per round in milliseconds since 1970, so that saving and both expiry runs work
    // with the same time.
    const auto now = static_cast<int64_t>(platform::Date::now().secondsSince1970() * 1000);
    {
      // The braces end the connection's life after the last insert, so the load below starts from
      // a newly opened database.
      Connection c(path, statements);
      c.deleteOlder(now);
      sqlite3_step(c.stmts[0]);
      benchmark::DoNotOptimize(sqlite3_column_int64(c.stmts[0], 0));
      sqlite3_reset(c.stmts[0]);
      // With no transaction opened, SQLite commits each insert by itself, which makes 2,000
      // commits per round.
      for (const auto& [key, bytes] : rows) {
        // SQLITE_STATIC lets SQLite read straight from `rows`, which stays unchanged until long
        // after the step.
        sqlite3_bind_text(c.stmts[2], 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(c.stmts[2], 2, bytes.bytes(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        sqlite3_bind_int64(c.stmts[2], 3, now + static_cast<int64_t>(kLifetime));
        sqlite3_step(c.stmts[2]);
        // Needed before the next row can be bound.
        sqlite3_reset(c.stmts[2]);
      }
    }
    size_t loaded = 0;
    {
      Connection c(path, statements);
      c.deleteOlder(now);
      while (sqlite3_step(c.stmts[4]) == SQLITE_ROW) {
        // Copied out at once, since the column's pointer is good only until the next step.
        std::string key(reinterpret_cast<const char*>(sqlite3_column_text(c.stmts[4], 0)),
                        static_cast<size_t>(sqlite3_column_bytes(c.stmts[4], 0)));
        platform::Data value(sqlite3_column_blob(c.stmts[4], 1),
                             static_cast<size_t>(sqlite3_column_bytes(c.stmts[4], 1)));
        benchmark::DoNotOptimize(key.data());
        benchmark::DoNotOptimize(value.bytes());
        ++loaded;
      }
      // Ends the query before the connection goes out of scope.
      sqlite3_reset(c.stmts[4]);
    }
    if (loaded != static_cast<size_t>(kLeaves)) state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLeaves));
}

// MARK: - Predicates and text macros

constexpr size_t kSets = 10000;

/// One operation's inputs: the parameter sets for evaluate() and the same
/// inputs as plain strings (`option` picks a pattern, an algorithm, ...).
struct Workload {
  // Entry i here and entry i of `plain` are made from the same draw. Both drivers run over all
  // kSets entries, so a new workload has to fill the two lists together.
  std::vector<TGFunctionParameters> sets;
  struct Plain {
    std::string arg0, arg1;
    std::vector<std::string> items;
    // An index into kPatterns for the regular expressions, and 0 for MD5 or 1 for SHA-256 in the
    // hash workload; the others leave it at 0.
    size_t option = 0;
  };
  std::vector<Plain> plain;
};

TGPValuePtr textValue(const std::string& text) { return TGTypes::objectToValue(platform::Value(text)); }

const char* const kWords[] = {"besseggen", "gjende", "fjell",    "skog",    "hytte", "tur", "sti",   "vann",
                              "topp",      "dal",    "memurubu", "glitter", "bre",   "elv", "seter", "myr"};

/// "https://ut.example.no/<word>/<word>/<number>?ref=<word>"
std::string pageAddress(std::mt19937& random) {
  // Three words and a number of one to five digits go into an address, so a pattern asking for
  // three digits or more finds them in some addresses and not in others.
  auto word = [&] { return std::string(kWords[random() % std::size(kWords)]); };
  return "https://ut.example.no/" + word() + "/" + word() + "/" + std::to_string(random() % 100000) + "?ref=" + word();
}

/// Texts against words, prefixes, suffixes or whole texts; about half occur.
const Workload& textWorkload(int kind) {
  // One workload per kind, built when first asked for. References into a std::map stay valid when
  // other kinds are added, so callers can keep theirs.
  static std::map<int, Workload> workloads;
  Workload& w = workloads[kind];
  if (!w.sets.empty()) return w;
  // A seed of its own for each kind, so the kinds do not repeat the same addresses.
  std::mt19937 random(static_cast<unsigned>(100 + kind));
  for (size_t i = 0; i < kSets; ++i) {
    std::string text = pageAddress(random);
    std::string needle;
    const bool hit = random() % 2 == 0;
    switch (kind) {
      // The word is drawn separately from the address, so even a "hit" may be missing from it.
      // "skiløype" is not in kWords and never occurs.
      case 0: needle = hit ? std::string(kWords[random() % std::size(kWords)]) : "skiløype"; break;
      case 1: needle = hit ? text.substr(0, 10 + random() % 20) : "http://ut"; break;
      // The last 3 to 12 characters. No address ends in "ref=ski", because "ski" is not one of the
      // words.
      case 2: needle = hit ? text.substr(text.size() - 3 - random() % 10) : "ref=ski"; break;
      // The whole text, or a second address that will almost surely differ somewhere.
      default: needle = hit ? text : pageAddress(random); break;
    }
    w.sets.push_back({{"arg0", textValue(text)}, {"arg1", textValue(needle)}});
    w.plain.push_back({text, needle, {}, 0});
  }
  return w;
}

struct PatternSpec {
  const char* pattern;
  bool ignoreCase;
};
// Workloads and Matchers refer to these by index, so a pattern moved here changes what they use.
// The last one can match only when case is ignored, as the addresses are in lower case.
const PatternSpec kPatterns[] = {
    {"tur/(\\w+)/(\\d+)", false}, {"ref=(fjell|skog)$", false}, {"^https://ut\\.", false},     {"/(\\d{3,})\\?", false},
    {"(hytte|vann)", false},      {"[?&]ref=([a-z]+)", false},  {"^(\\w+)://([^/]+)/", false}, {"/(TOPP|DAL)/", true}};

/// Page addresses against the patterns above, with "ignore_case" where they ask for it.
const Workload& patternWorkload() {
  static const Workload w = [] {
    Workload w;
    std::mt19937 random(7);
    for (size_t i = 0; i < kSets; ++i) {
      std::string text = pageAddress(random);
      // Takes the eight patterns in turn, so each one meets 1,250 of the 10,000 texts.
      const size_t option = i % std::size(kPatterns);
      TGFunctionParameters p = {{"arg0", textValue(text)}, {"arg1", textValue(kPatterns[option].pattern)}};
      if (kPatterns[option].ignoreCase) p["ignore_case"] = TGTypes::objectToValue(platform::Value(TGBoolean::yes()));
      w.sets.push_back(std::move(p));
      w.plain.push_back({text, kPatterns[option].pattern, {}, option});
    }
    return w;
  }();
  return w;
}

/// Numbers as texts ("123", "-7", "45.25") and, a third of them, as integer values.
const Workload& numberWorkload() {
  static const Workload w = [] {
    Workload w;
    std::mt19937 random(9);
    // Returns the value for evaluate() and writes the same number's text through the reference, so
    // both sides come from one draw. The whole part lies between -10000 and 9999.
    auto number = [&](std::string& text) {
      const int64_t n = static_cast<int64_t>(random() % 20000) - 10000;
      switch (random() % 3) {
        case 0: text = std::to_string(n); return TGTypes::objectToValue(platform::Value(n));
        case 1: text = std::to_string(n); return textValue(text);
        // Appending ".25" moves a negative number away from zero: -7 becomes "-7.25", the smaller
        // of the two.
        default: text = std::to_string(n) + ".25"; return textValue(text);
      }
    };
    for (size_t i = 0; i < kSets; ++i) {
      Workload::Plain plain;
      TGPValuePtr a = number(plain.arg0), b = number(plain.arg1);
      w.sets.push_back({{"arg0", a}, {"arg1", b}});
      w.plain.push_back(std::move(plain));
    }
    return w;
  }();
  return w;
}

/// Texts to encode or hash ("algorithm" MD5 or SHA-256 by turns), and lists of words to join.
const Workload& macroWorkload(int kind) {
  static std::map<int, Workload> workloads;
  Workload& w = workloads[kind];
  if (!w.sets.empty()) return w;
  // Starts at 200, apart from the seeds 100 to 103 of the text workloads.
  std::mt19937 random(static_cast<unsigned>(200 + kind));
  for (size_t i = 0; i < kSets; ++i) {
    std::string text = pageAddress(random);
    switch (kind) {
      case 0:  // encode: text to base 64
        w.sets.push_back({{"arg0", textValue(text)}, {"output_format", textValue("base64")}});
        w.plain.push_back({text, {}, {}, 0});
        break;
      case 1: {  // hash
        // Alternates the algorithms, 5,000 texts each; digestHex() gets the same choice as a flag.
        const size_t option = i % 2;
        w.sets.push_back({{"arg0", textValue(text)}, {"algorithm", textValue(option ? "SHA-256" : "MD5")}});
        w.plain.push_back({text, {}, {}, option});
        break;
      }
      case 2: {  // join
        std::vector<std::string> items;
        platform::ArrayBuilder list;
        // Three to six words; the random length is drawn once, when the loop starts.
        for (size_t n = 3 + random() % 4; n > 0; --n) {
          items.emplace_back(kWords[random() % std::size(kWords)]);
          list.add(platform::Value(items.back()));
        }
        // The separator has to stay the same as the ',' written out in BM_Join_Direct. The list is
        // built before `items` is moved away below.
        w.sets.push_back(
            {{"arg0", TGTypes::objectToValue(platform::Value(list.build()))}, {"item_separator", textValue(",")}});
        w.plain.push_back({{}, {}, std::move(items), 0});
        break;
      }
      default: {  // regex group: the patterns with groups, group 1
        // Picks patterns by index that have a group 1 and need no ignore_case. Index 2 has no
        // group at all, so reordering kPatterns could put a pattern here that has nothing to
        // extract.
        const size_t option = std::array<size_t, 5>{0, 3, 4, 5, 6}[i % 5];
        w.sets.push_back({{"arg0", textValue(text)}, {"arg1", textValue(kPatterns[option].pattern)}});
        w.plain.push_back({text, kPatterns[option].pattern, {}, option});
        break;
      }
    }
  }
  return w;
}

template <class Function>
void runEvaluate(benchmark::State& state, const Workload& w) {
  // Constructed once, outside the timed loop, so a round measures evaluate() and the reading of
  // its result.
  Function function;
  for (auto _ : state) {
    size_t sum = 0;
    for (const TGFunctionParameters& p : w.sets) {
      TGPValuePtr result = function.evaluate(p);
      // Reads the result both as a boolean and as a text, whatever its type, so one driver serves
      // predicates and macros alike.
      sum += result->boolean() + result->string().size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSets));
}

// The operation is a template parameter rather than a std::function, so the compiler can inline it
// and the direct side pays for no indirect call. A predicate's bool adds 0 or 1, a macro's length
// adds itself.
template <class Operation>
void runDirect(benchmark::State& state, const Workload& w, Operation operation) {
  for (auto _ : state) {
    size_t sum = 0;
    for (const Workload::Plain& p : w.plain) sum += operation(p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSets));
}

double parseDouble(const std::string& text) {
  double d = 0;
  // from_chars takes no notice of the locale and leaves `d` at 0 when the text does not start with
  // a number.
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

/// One ICU matcher per pattern, compiled once, reused on each text through one UText.
class Matchers {
 public:
  Matchers() {
    for (const PatternSpec& spec : kPatterns) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parseError;
      patterns_.emplace_back(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(spec.pattern),
                                                        spec.ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, parseError,
                                                        status));
      // Placed at the same index as its pattern, which find() relies on.
      matchers_.emplace_back(patterns_.back()->matcher(status));
    }
  }
  ~Matchers() { utext_close(&text_); }
  // Two copies would both close the resources behind text_.
  Matchers(const Matchers&) = delete;
  Matchers& operator=(const Matchers&) = delete;

  /// The matcher of the pattern, at the start of the text, or null.
  icu::RegexMatcher* find(size_t pattern, const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    // Opening an already used UText again reuses it. It points into `text` without copying, so a
    // matcher returned from here is good only while that string lives and until the next find().
    utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
    icu::RegexMatcher& matcher = *matchers_[pattern];
    // Gives the matcher its new input and takes it back to the start, dropping the previous match.
    matcher.reset(&text_);
    return matcher.find(status) && U_SUCCESS(status) ? &matcher : nullptr;
  }

 private:
  // Declared before the matchers and so destroyed after them, since an ICU matcher keeps using the
  // pattern it came from.
  std::vector<std::unique_ptr<icu::RegexPattern>> patterns_;
  std::vector<std::unique_ptr<icu::RegexMatcher>> matchers_;
  UText text_ = UTEXT_INITIALIZER;
};

/// MD5 or SHA-256, fetched once, as upper-case hexadecimal.
size_t digestHex(const std::string& text, bool sha256) {
  // Fetched ahead of use, so that EVP_Digest need not look the algorithm up for each text.
  static const EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* const sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = sha256 ? sha : md5;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  // Two digits per byte: 32 for the 16 bytes of MD5 and 64 for the 32 bytes of SHA-256.
  std::string hex(2 * size_t{length}, '\0');
  for (size_t i = 0; i < length; ++i) {
    // The high four bits come first: byte 0xAF gives 'A' from 10 and then 'F' from 15.
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex.size();
}

// The workload is an argument of the driver, so it is built before timing starts. Both halves of a
// pair have to name the same kind: 0 for contained words, 1 for prefixes, 2 for suffixes and 3 for
// whole texts.
void BM_Contains_Evaluate(benchmark::State& state) { runEvaluate<TGContains>(state, textWorkload(0)); }
void BM_Contains_Direct(benchmark::State& state) {
  runDirect(state, textWorkload(0), [](const Workload::Plain& p) { return p.arg0.find(p.arg1) != std::string::npos; });
}

void BM_StartsWith_Evaluate(benchmark::State& state) { runEvaluate<TGStartsWith>(state, textWorkload(1)); }
void BM_StartsWith_Direct(benchmark::State& state) {
  runDirect(state, textWorkload(1),
            [](const Workload::Plain& p) { return std::string_view(p.arg0).starts_with(p.arg1); });
}

void BM_EndsWith_Evaluate(benchmark::State& state) { runEvaluate<TGEndsWith>(state, textWorkload(2)); }
void BM_EndsWith_Direct(benchmark::State& state) {
  runDirect(state, textWorkload(2),
            [](const Workload::Plain& p) { return std::string_view(p.arg0).ends_with(p.arg1); });
}

void BM_Equals_Evaluate(benchmark::State& state) { runEvaluate<TGEquals>(state, textWorkload(3)); }
void BM_Equals_Direct(benchmark::State& state) {
  runDirect(state, textWorkload(3), [](const Workload::Plain& p) { return p.arg0 == p.arg1; });
}

// All four comparisons run over the same number pairs, so their times can also be set against each
// other.
void BM_GreaterEquals_Evaluate(benchmark::State& state) { runEvaluate<TGGreaterEquals>(state, numberWorkload()); }
void BM_GreaterEquals_Direct(benchmark::State& state) {
  // Parses both texts on every call, as the numbers reach this side only as strings.
  runDirect(state, numberWorkload(),
            [](const Workload::Plain& p) { return parseDouble(p.arg0) >= parseDouble(p.arg1); });
}

void BM_GreaterThan_Evaluate(benchmark::State& state) { runEvaluate<TGGreaterThan>(state, numberWorkload()); }
void BM_GreaterThan_Direct(benchmark::State& state) {
  runDirect(state, numberWorkload(),
            [](const Workload::Plain& p) { return parseDouble(p.arg0) > parseDouble(p.arg1); });
}

void BM_LessEquals_Evaluate(benchmark::State& state) { runEvaluate<TGLessEquals>(state, numberWorkload()); }
void BM_LessEquals_Direct(benchmark::State& state) {
  runDirect(state, numberWorkload(),
            [](const Workload::Plain& p) { return parseDouble(p.arg0) <= parseDouble(p.arg1); });
}

void BM_LessThan_Evaluate(benchmark::State& state) { runEvaluate<TGLessThan>(state, numberWorkload()); }
void BM_LessThan_Direct(benchmark::State& state) {
  runDirect(state, numberWorkload(),
            [](const Workload::Plain& p) { return parseDouble(p.arg0) < parseDouble(p.arg1); });
}

void BM_Regex_Evaluate(benchmark::State& state) { runEvaluate<TGRegex>(state, patternWorkload()); }
void BM_Regex_Direct(benchmark::State& state) {
  // Compiles all the patterns before the timed loop. The lambda holds it by reference, because
  // find() changes it and it cannot be copied.
  Matchers matchers;
  runDirect(state, patternWorkload(),
            [&](const Workload::Plain& p) { return matchers.find(p.option, p.arg0) != nullptr; });
}

void BM_Encode_Evaluate(benchmark::State& state) { runEvaluate<TGEncode>(state, macroWorkload(0)); }
void BM_Encode_Direct(benchmark::State& state) {
  runDirect(state, macroWorkload(0), [](const Workload::Plain& p) {
    // The same sizing as for the large buffer: 40 bytes need 4 * 14 = 56 characters and one more
    // for the NUL.
    std::string out(4 * ((p.arg0.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(p.arg0.data()), static_cast<int>(p.arg0.size()));
    out.resize(static_cast<size_t>(n));
    return out.size();
  });
}

void BM_Hash_Evaluate(benchmark::State& state) { runEvaluate<TGHashMacro>(state, macroWorkload(1)); }
void BM_Hash_Direct(benchmark::State& state) {
  runDirect(state, macroWorkload(1), [](const Workload::Plain& p) { return digestHex(p.arg0, p.option != 0); });
}

void BM_Join_Evaluate(benchmark::State& state) { runEvaluate<TGJoinerMacro>(state, macroWorkload(2)); }
void BM_Join_Direct(benchmark::State& state) {
  runDirect(state, macroWorkload(2), [](const Workload::Plain& p) {
    std::string joined;
    for (size_t i = 0; i < p.items.size(); ++i) {
      // A separator before every word but the first, so "tur" and "sti" give "tur,sti" with a
      // length of 7.
      if (i > 0) joined += ',';
      joined += p.items[i];
    }
    return joined.size();
  });
}

void BM_RegexGroup_Evaluate(benchmark::State& state) { runEvaluate<TGRegexGroup>(state, macroWorkload(3)); }
void BM_RegexGroup_Direct(benchmark::State& state) {
  Matchers matchers;
  runDirect(state, macroWorkload(3), [&](const Workload::Plain& p) -> size_t {
    icu::RegexMatcher* m = matchers.find(p.option, p.arg0);
    if (!m) return 0;
    UErrorCode status = U_ZERO_ERROR;
    const int64_t start = m->start64(1, status), end = m->end64(1, status);
    // A group that took no part in the match starts at -1.
    if (U_FAILURE(status) || start < 0) return 0;
    return std::string(p.arg0, static_cast<size_t>(start), static_cast<size_t>(end - start)).size();
  });
}

}  // namespace

BENCHMARK(BM_Base64Encode_TGRTMStringEncoding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Encode_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode_TGRTMStringEncoding)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumberText_TGTypes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NumberText_CharConv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataLayerPush_TGDataLayer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataLayerPush_NlohmannMergePatch)->Unit(benchmark::kMillisecond);
// The benchmark waits for a callback that may come from another thread. Process CPU time counts
// the work of all threads, and real time includes the waiting.
BENCHMARK(BM_StoreSaveLoad_TGDataLayerPersistentStoreImpl)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
// Has the same clock settings as its counterpart, or the two could not be compared.
BENCHMARK(BM_StoreSaveLoad_Sqlite3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Contains_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Contains_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartsWith_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StartsWith_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndsWith_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EndsWith_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Equals_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Equals_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regex_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Regex_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreaterEquals_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreaterEquals_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreaterThan_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreaterThan_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LessEquals_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LessEquals_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LessThan_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LessThan_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Encode_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hash_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hash_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Join_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Join_Direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegexGroup_Evaluate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegexGroup_Direct)->Unit(benchmark::kMicrosecond);
