// libFuzzer target for tag-manager containers: the bytes are read as the
// container server's answer, as a saved resource and as a bare resource;
// each resource found is expanded (a resource that cannot be is refused with
// InvalidResourceException and nothing else), and the runtime made from it
// evaluates every macro it names, with the answer's supplementals applied.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "platform/core/Error.h"
#include "tagmanager/TGDataLayer.h"
#include "tagmanager/TGLog.h"
#include "tagmanager/TGPMessages.h"
#include "tagmanager/TGResourceUtil.h"
#include "tagmanager/TGRuntime.h"
#include "tagmanager/proto/ResourceWithMetadata.pb.h"
#include "tagmanager/proto/Serving.pb.h"
#include "testsupport/ScopedSandbox.h"

namespace {

void run(const TGPResource& resource, const std::vector<TGPSupplemental>& supplementals) {
  TGExpandedResourcePtr expanded;
  try {
    expanded = TGResourceUtil::expandResource(resource);
  } catch (const platform::NamedException& e) {
    if (e.name() != "InvalidResourceException") std::abort();
    return;
  }
  if (!expanded) return;
  auto runtime = TGRuntime::runtimeWithResource(expanded, TGDataLayer::create(), nullptr, nullptr);
  if (!runtime) std::abort();
  runtime->setSupplementals(supplementals);
  for (const auto& [name, calls] : expanded->allMacros()) {
    auto result = runtime->evaluateMacroReference(name);
    if (!result) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Library files (the click referrer's property list, the data layer's
  // store) go to a home of the run's own.
  static auto* sandbox = [] {
    TGLog::setLogger(nullptr);
    return new testsupport::ScopedSandbox();
  }();
  (void)sandbox;
  std::span<const uint8_t> bytes(data, size);

  TGPSupplementedResource answer;
  if (TGPParseFromData(answer, bytes) && answer.has_resource())
    run(answer.resource(), {answer.supplemental().begin(), answer.supplemental().end()});

  TGPResourceWithMetadata saved;
  if (TGPParseFromData(saved, bytes)) {
    std::vector<TGPSupplemental> supplementals;
    if (saved.has_supplemented_resource())
      supplementals.assign(saved.supplemented_resource().supplemental().begin(),
                           saved.supplemented_resource().supplemental().end());
    run(saved.resource(), supplementals);
  }

  TGPResource resource;
  if (TGPParseFromData(resource, bytes)) run(resource, {});
  return 0;
}
