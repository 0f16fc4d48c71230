// A 2 MB container resource fetched from the loopback container server,
// parsed, expanded and applied to a container by the tag manager's network
// load, against libcurl fetching the same URL and protobuf-c unpacking the
// same resource bytes, in one run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/runtime/RunLoop.h"
#include "tagmanager/TGContainer.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGManager.h"
#include "tagmanager/TGResourceLoader.h"
#include "testsupport/ContainerServer.h"
#include "testsupport/ScopedSandbox.h"

// A negative result means the bytes did not unpack; the caller ignores any other value.
extern "C" long tgbench_protobuf_c_unpack(const uint8_t* bytes, size_t length);

namespace {

constexpr const char* kContainerId = "KTR-BENCH";

// About 2 MB: constant macros with texts of varying length.
TGPResource makeResource() {
  // Macros refer to properties by index, and properties refer to keys and values by index, so the
  // order of the adds matters. Keys 0, 1 and 2 are function, instance_name and value; value 0 and
  // property 0 hold the function id that every macro shares.
  TGPResource resource;
  resource.add_key("function");
  resource.add_key("instance_name");
  resource.add_key("value");
  auto* function = resource.add_value();
  function->set_type(TGPValue::FunctionId);
  function->set_function_id("_c");
  auto* functionProperty = resource.add_property();
  functionProperty->set_key(0);
  functionProperty->set_value(0);
  // The size is measured every 256 macros: measuring it walks the whole message.
  for (int i = 0; i % 256 != 0 || resource.ByteSizeLong() < 2'000'000; ++i) {
    // Taken before the two adds below, so the name lands at nameIndex and the text at nameIndex +
    // 1. For i = 0 these are values 1 and 2, for i = 1 values 3 and 4; the property indexes
    // advance the same way.
    const int nameIndex = resource.value_size();
    auto* name = resource.add_value();
    name->set_type(TGPValue::String);
    name->set_string("makro-" + std::to_string(i));
    auto* text = resource.add_value();
    text->set_type(TGPValue::String);
    // Lengths run from 20 to 219: i = 5 gives 20 + 185 = 205 times 'f', i = 6 wraps round to 20 +
    // 22 = 42 times 'g'.
    text->set_string(std::string(static_cast<size_t>(20 + (i * 37) % 200), static_cast<char>('a' + i % 26)));
    const int property = resource.property_size();
    auto* p1 = resource.add_property();
    p1->set_key(1);
    p1->set_value(nameIndex);
    auto* p2 = resource.add_property();
    p2->set_key(2);
    p2->set_value(nameIndex + 1);
    auto* macro = resource.add_macro();
    macro->set_function(0);
    macro->add_property(0);
    macro->add_property(property);
    macro->add_property(property + 1);
    macro->set_name(nameIndex);
  }
  resource.set_version("1");
  return resource;
}

struct Setup {
  Setup() {
    TGLog::setLogger(nullptr);
    resource = makeResource().SerializeAsString();
    TGPSupplementedResource served;
    // The server answers with the resource wrapped in an outer message, while the resource member
    // keeps the bare bytes for the peer's unpacking and both byte counts.
    served.mutable_resource()->ParseFromString(resource);
    server.setResource(kContainerId, served.SerializeAsString());
    url = server.baseURL() + "/r?id=" + kContainerId + "&v=" + TGResourceLoader::sdkVersion();
  }
  testsupport::ScopedSandbox sandbox;
  testsupport::ContainerServer server;
  std::string resource;
  std::string url;
};

// Built on the first call, which both benchmarks make before their loops, so making the resource
// is not timed.
Setup& setup() {
  static Setup shared;
  return shared;
}

class Done final : public TGContainerCallback {
 public:
  void containerRefreshBegin(const std::shared_ptr<TGContainer>&, TGRefreshType) override {}
  void containerRefreshSuccess(const std::shared_ptr<TGContainer>&, TGRefreshType) override { done = 1; }
  void containerRefreshFailure(const std::shared_ptr<TGContainer>&, TGRefreshFailure, TGRefreshType) override {
    done = 2;
  }
  // 0 while the load is pending, 1 after success, 2 after failure.
  std::atomic<int> done{0};
};

void BM_ContainerFetchApply_TGResourceLoader(benchmark::State& state) {
  Setup& s = setup();
  auto manager = TGManager::create(TGDataLayer::create(), platform::Clock::real());
  // No storage: the applied resource is not saved, as in the peer.
  auto container = TGContainer::create(kContainerId, manager, nullptr);
  for (auto _ : state) {
    // A new object each time, since a result left from the previous iteration would end the wait
    // at once.
    auto done = std::make_shared<Done>();
    auto callback = std::make_shared<TGNetworkLoadCallback>(done, container);
    auto loader = std::make_shared<TGResourceLoader>(kContainerId, callback);
    loader->setCtfeServerAddress(s.server.baseURL());
    loader->loadResourceAsync();
    // The load only starts above; its result arrives through the callback. A timeout leaves done
    // at 0, which the check below treats as a failure too.
    platform::RunLoop::main().runUntil([&] { return done->done.load() != 0; }, std::chrono::seconds(60));
    if (done->done.load() != 1) state.SkipWithError("the load failed");
  }
  benchmark::DoNotOptimize(container->stringForKey("makro-1"));
  container->close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.resource.size()));
}

void BM_ContainerFetchApply_CurlProtobufC(benchmark::State& state) {
  Setup& s = setup();
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
        // libcurl may deliver the body in several pieces, so each is appended; returning less than
        // the full count would abort the transfer.
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  for (auto _ : state) {
    // Without this the next answer would be appended to the last one.
    body.clear();
    long status = 0;
    // An HTTP error status does not make the transfer itself fail, so it is checked separately.
    if (curl_easy_perform(curl) != CURLE_OK ||
        (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      state.SkipWithError("the fetch failed");
      break;
    }
    // The answer is one field: its tag, its length, then the resource's bytes.
    const size_t skip = body.size() - s.resource.size();
    if (tgbench_protobuf_c_unpack(reinterpret_cast<const uint8_t*>(body.data()) + skip, s.resource.size()) < 0) {
      state.SkipWithError("the bytes did not unpack");
      break;
    }
  }
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.resource.size()));
}

}  // namespace

// Wall time is measured because much of the work is waiting for the server, which CPU time would
// miss.
BENCHMARK(BM_ContainerFetchApply_TGResourceLoader)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContainerFetchApply_CurlProtobufC)->UseRealTime()->Unit(benchmark::kMillisecond);
