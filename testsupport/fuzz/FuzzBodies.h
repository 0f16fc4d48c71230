#pragma once
// The fuzz targets' bodies linked into fuzz_replay: each target's
// LLVMFuzzerTestOneInput is compiled there under the name ysFuzz_<target>,
// and the build writes the table (ys_add_fuzz in the top-level CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ysfuzz {

struct Body {
  std::string_view name;
  int (*run)(const uint8_t* data, size_t size);
};

std::span<const Body> bodies();

}  // namespace ysfuzz
