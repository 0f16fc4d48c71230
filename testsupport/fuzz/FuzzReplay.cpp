// Replays a fuzz target's seeds once through its body, as an ordinary test of
// the usual build (without libFuzzer): `fuzz_replay <target> <seed folders or
// files...>`. Every file under the folders is one input. A body that finds a
// fault aborts or trips a sanitizer, which fails the test; so does a target
// that finds no seeds at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "testsupport/fuzz/FuzzBodies.h"

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <seed folders or files...>\n");
    return 2;
  }
  std::string_view name = argv[1];
  const ysfuzz::Body* body = nullptr;
  for (const auto& b : ysfuzz::bodies())
    if (b.name == name) body = &b;
  if (!body) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(root)) {
      inputs.push_back(root);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz_replay: no seeds for %s\n", argv[1]);
    return 1;
  }
  for (const auto& path : inputs) {
    std::vector<uint8_t> bytes = readFile(path);
    std::fprintf(stderr, "%s\n", path.c_str());
    body->run(bytes.data(), bytes.size());
  }
  std::printf("%s: %zu seeds replayed\n", argv[1], inputs.size());
  return 0;
}
