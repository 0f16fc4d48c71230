// The tag manager's resource expansion and rule runtime against plain
// counterparts, on the same inputs in one run:
//   - a container resource of about 2 MB (10,000 values, 2,000 function calls,
//     500 rules, made by makeResource below) parsed with the serving extension
//     and expanded, and the same bytes unpacked by protobuf-c (code made by
//     protoc-c from the same schema files);
//   - 100,000 look-ups of cached static macros through the runtime, and the
//     same names looked up in a std::unordered_map under a mutex;
//   - events evaluated over 200 rules (one predicate on the event name each,
//     one tag each), reported as events per second.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=N
// and compare the pairs' medians.

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tagmanager/TGResourceUtil.h"
#include "tagmanager/TGRuntime.h"
#include "tagmanager/TGTypes.h"

// protobuf-c's side (tagmanager_runtime_peer.c).
extern "C" long tgbench_protobuf_c_unpack(const uint8_t* bytes, size_t length);

namespace {

// The resource: values of every kind referring to earlier ones, properties
// over a small key list, macros, tags and predicates, and rules over them.
std::string makeResource() {
  TGPResource resource;
  // Everything in the resource refers to keys and values by position, and the calls below use bare
  // key numbers: 0 is "function", 1 "instance_name", 2 "arg0", 3 "arg1", 4 "value", 5 "name". A
  // new key has to go at the end, or those numbers shift.
  for (const char* key : {"function", "instance_name", "arg0", "arg1", "value", "name", "url", "push_after_evaluate"})
    resource.add_key(key);
  constexpr int values = 10'000;
  std::string filler =
      "Turisthytta ligger ved vannet, med utsikt mot fjellet og stien videre innover dalen; merket sti fra "
      "parkeringsplassen, bro over elva og varde ved toppen. Sengeplasser, vedovn og proviantlager hele aret. ";
  // One copy is 203 characters, too short for the cuts of 250 to 389 characters taken below; two
  // copies give 406. The text is plain ASCII, so a cut can't split a character.
  filler += filler;
  for (int i = 0; i < values; ++i) {
    TGPValue* value = resource.add_value();
    // These four positions are the function numbers handed to addCall: 0 for "_c", 1 for "_eq", 3
    // for "_func".
    if (i < 4) {  // the function ids
      value->set_type(TGPValue::FunctionId);
      value->set_function_id(i == 0 ? "_c" : i == 1 ? "_eq" : i == 2 ? "_e" : "_func");
      continue;
    }
    auto* serving = value->MutableExtension(TGPServingValue::ext);
    // From 40 on, the last digit picks the kind, and each reference points backwards, so no chain
    // of references can loop. The furthest reach is 21 back: value 46 lists 39, 32 and 25, which
    // stay clear of the function ids at 0 to 3.
    switch (i < 40 ? 0 : i % 10) {  // the first ones are texts, for the others to refer to
      case 6:
        value->set_type(TGPValue::List);
        for (int k = 1; k <= 3; ++k) serving->add_list_item(i - k * 7);
        break;
      case 7:
        value->set_type(TGPValue::Map);
        serving->add_map_key(i - 3), serving->add_map_key(i - 4);
        serving->add_map_value(i - 5), serving->add_map_value(i - 1);
        break;
      // Templates make the deepest nesting: value 58 takes tokens 56 and 49, 56 is a list of 49,
      // 42 and 35, and 49 is a macro reference to the text at 45.
      case 8:
        value->set_type(TGPValue::Template);
        value->set_contains_references(true);
        serving->add_template_token(i - 2);
        serving->add_template_token(i - 9);
        break;
      case 9:
        value->set_type(TGPValue::MacroReference);
        value->set_contains_references(true);
        serving->set_macro_name_reference(i - 4);
        break;
      default:
        // MutableExtension above has already attached an extension to this value. Clearing it
        // keeps an empty one out of the serialized bytes of each plain text, and leaves the
        // serving pointer unusable from here on.
        value->ClearExtension(TGPServingValue::ext);
        value->set_type(TGPValue::String);
        // The number in front makes each text different from the others.
        value->set_string("m" + std::to_string(i) + " " + filler.substr(0, 250 + i % 140));
        break;
    }
  }
  // Appends a property and returns its position, which is what a call stores. Properties are not
  // shared between calls, so each call adds three.
  auto addProperty = [&](int key, int value) {
    auto* property = resource.add_property();
    property->set_key(key);
    property->set_value(value);
    return resource.property_size() - 1;
  };
  // Key 0 carries the called function as a value position. The multipliers 13 and 31 spread the
  // other two arguments over values 10 to 9,989, so they never hit the function ids: for second =
  // 800, 800 * 13 = 10,400, which wraps at 9,980 to 420 and gives value 430. With first == 1
  // (macros) the third property is "value", otherwise "arg1".
  auto addCall = [&](TGPFunctionCall* call, int function, int first, int second) {
    call->set_function(0);
    call->add_property(addProperty(0, function));
    call->add_property(addProperty(first, 10 + (second * 13) % (values - 20)));
    call->add_property(addProperty(first == 1 ? 4 : 3, 10 + (second * 31) % (values - 20)));
  };
  for (int i = 0; i < 1'000; ++i) addCall(resource.add_macro(), 0, 1, i);
  for (int i = 0; i < 500; ++i) addCall(resource.add_tag(), 3, 5, i);
  for (int i = 0; i < 500; ++i) addCall(resource.add_predicate(), 1, 2, i);
  for (int i = 0; i < 500; ++i) {
    auto* rule = resource.add_rule();
    // The numbers are positions in the predicate, tag and macro lists, so the loop bound must not
    // exceed what was added above. Each tag is shared by two rules, wrapping at the end: rule 499
    // adds tags 499 and 0. Macros go by twos, up to 998 of the 1,000.
    rule->add_positive_predicate(i);
    rule->add_add_tag(i);
    rule->add_add_tag((i + 1) % 500);
    rule->add_add_macro(i * 2);
  }
  resource.set_version("1");
  return resource.SerializeAsString();
}

const std::string& resourceBytes() {
  // Built once, on the first call. The benchmarks fetch it before their timed loops, so making the
  // resource is not measured.
  static const std::string bytes = makeResource();
  return bytes;
}

void BM_ResourceExpand_TGResourceUtil(benchmark::State& state) {
  const std::string& bytes = resourceBytes();
  for (auto _ : state) {
    // The message is read into an arena that the expanded resource keeps for the values it uses in place.
    auto arena = std::make_shared<google::protobuf::Arena>();
    auto* resource = google::protobuf::Arena::CreateMessage<TGPResource>(arena.get());
    if (!TGPParseFromData(*resource, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}))
      state.SkipWithError("the resource does not parse");
    // This shared_ptr points at the message but owns the arena, since a message created in an
    // arena must not be deleted by itself. The arena goes when its last holder does; here that
    // happens inside the iteration, so freeing is timed as it is for protobuf-c.
    auto expanded = TGResourceUtil::expandResource(std::shared_ptr<const TGPResource>(arena, resource));
    benchmark::DoNotOptimize(expanded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// The parse alone, to show how the time divides.
void BM_ResourceParse_TGPMessages(benchmark::State& state) {
  const std::string& bytes = resourceBytes();
  for (auto _ : state) {
    // A fresh arena for each iteration, freed at its end, so no memory carries over from one parse
    // to the next.
    google::protobuf::Arena arena;
    auto* resource = google::protobuf::Arena::CreateMessage<TGPResource>(&arena);
    if (!TGPParseFromData(*resource, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}))
      state.SkipWithError("the resource does not parse");
    benchmark::DoNotOptimize(resource);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_ResourceExpand_ProtobufC(benchmark::State& state) {
  const std::string& bytes = resourceBytes();
  for (auto _ : state) {
    // The call unpacks and frees the whole message, and its count of values shows that the work
    // was done.
    long values = tgbench_protobuf_c_unpack(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (values < 0) state.SkipWithError("protobuf-c does not unpack the resource");
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Cached static macros.

constexpr int macroNames = 1'000;
// One iteration is a full pass of 100,000 look-ups, so each of the 1,000 names comes up 100 times
// and the reported time is for the pass, not for one look-up.
constexpr int lookups = 100'000;

std::vector<std::string> names() {
  std::vector<std::string> out;
  out.reserve(macroNames);
  for (int i = 0; i < macroNames; ++i) out.push_back("makro" + std::to_string(i));
  return out;
}

void BM_CachedMacro_TGRuntime(benchmark::State& state) {
  auto builder = TGExpandedResource::builder();
  const auto all = names();
  for (const auto& name : all) {
    auto call = TGExpandedFunctionCall::builder();
    call.addPropertyWithValue(TGTypes::functionIdToValue("_c"), "function");
    call.addPropertyWithValue(TGTypes::objectToValue(platform::Value(name)), "instance_name");
    // The map in the counterpart below holds the same text under the same name; change both
    // together.
    call.addPropertyWithValue(TGTypes::objectToValue(platform::Value(name + " verdi")), "value");
    builder.addMacro(call.build());
  }
  auto runtime = TGRuntime::runtimeWithResource(builder.build(), TGDataLayer::create(), nullptr, nullptr);
  // Each macro is evaluated once before timing starts, so that the loop doesn't measure first
  // evaluations.
  for (const auto& name : all) runtime->evaluateMacroReference(name);
  for (auto _ : state)
    for (int i = 0; i < lookups; ++i) benchmark::DoNotOptimize(runtime->evaluateMacroReference(all[i % macroNames]));
  state.SetItemsProcessed(state.iterations() * lookups);
}

void BM_CachedMacro_UnorderedMapUnderMutex(benchmark::State& state) {
  const auto all = names();
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<TGPValueAndStatic>> map;
  for (const auto& name : all)
    map.emplace(name,
                TGPValueAndStatic::valueWithValue(TGTypes::objectToValue(platform::Value(name + " verdi")), true));
  for (auto _ : state)
    for (int i = 0; i < lookups; ++i) {
      // The lock is taken for each look-up, not once around the pass, as separate callers would
      // have to take it.
      std::lock_guard lock(mutex);
      auto it = map.find(all[i % macroNames]);
      // All the names were inserted above, so find can't miss and the iterator needs no check. The
      // stored pointer is passed by reference, without touching its reference count.
      benchmark::DoNotOptimize(it->second);
    }
  state.SetItemsProcessed(state.iterations() * lookups);
}

// Events over 200 rules.

class NoopTag : public TGFunctionCallImplementation {
 public:
  // The name must stay the same as the function id given to the tags below.
  NoopTag() : TGFunctionCallImplementation("_noop", {}) {}
  TGPValuePtr evaluate(const TGFunctionParameters&) override { return TGTypes::defaultValue(); }
  bool isCacheable() const override { return false; }
};

void BM_Events_TGRuntime(benchmark::State& state) {
  constexpr int rules = 200;
  auto builder = TGExpandedResource::builder();
  auto event = TGExpandedFunctionCall::builder();
  event.addPropertyWithValue(TGTypes::functionIdToValue("_e"), "function");
  event.addPropertyWithValue(TGTypes::objectToValue(platform::Value("hendelse")), "instance_name");
  builder.addMacro(event.build());
  for (int i = 0; i < rules; ++i) {
    auto predicate = TGExpandedFunctionCall::builder();
    predicate.addPropertyWithValue(TGTypes::functionIdToValue("_eq"), "function");
    // Each predicate reads the event name through the "hendelse" macro and sets it against its own
    // "e" and number, so event "e7" fits rule 7 and none of the other 199.
    predicate.addPropertyWithValue(TGTypes::macroReferenceToValue("hendelse"), "arg0");
    predicate.addPropertyWithValue(TGTypes::objectToValue(platform::Value("e" + std::to_string(i))), "arg1");
    auto tag = TGExpandedFunctionCall::builder();
    tag.addPropertyWithValue(TGTypes::functionIdToValue("_noop"), "function");
    auto rule = TGExpandedRule::builder();
    rule.addPositivePredicate(predicate.build());
    rule.addAddTag(tag.build());
    builder.addRule(rule.build());
  }
  auto runtime = TGRuntime::runtimeWithResource(builder.build(), TGDataLayer::create(), nullptr, nullptr);
  // The tag is registered before the first event, since the rules' tags name it as their function.
  runtime->addTrackingTag(std::make_shared<NoopTag>());
  std::vector<std::string> events;
  events.reserve(rules);
  for (int i = 0; i < rules; ++i) events.push_back("e" + std::to_string(i));
  size_t n = 0;
  // One iteration is one event. The names are taken in turn, wrapping after 200, so the matching
  // rule moves through the whole set instead of staying at one position.
  for (auto _ : state) runtime->evaluateTags(events[n++ % rules]);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ResourceExpand_TGResourceUtil)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourceParse_TGPMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResourceExpand_ProtobufC)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedMacro_TGRuntime)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedMacro_UnorderedMapUnderMutex)->Unit(benchmark::kMillisecond);
// Microseconds here, because an iteration is a single event, while those above handle a whole
// resource or 100,000 look-ups.
BENCHMARK(BM_Events_TGRuntime)->Unit(benchmark::kMicrosecond);
