// Breadcrumb journal: one crumb added (encoded, appended as a record and
// forced to storage, with the journal's rotation every 100 crumbs) against
// a bare write() + fsync() of the same record bytes to a file kept open.
//
//   build/<release>/bench/bench_crashclient --benchmark_enable_random_interleaving=true
//   --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "crashclient/CRBreadcrumbsArchive.h"
#include "crashclient/CRDirectoryTree.h"
#include "crashclient/CRHelpers.h"
#include "testsupport/TempDir.h"

namespace {

const std::string kTimestamp = "2026-03-01T12:00:00";

platform::Dictionary crumbObject() {
  return platform::Dictionary{{"text", "Opened the trail list for Jotunheimen"}, {"level", 0}};
}

void BM_JournalCrumb(benchmark::State& state) {
  testsupport::TempDir dir("bench-crumbs");
  auto tree = std::make_shared<CRDirectoryTree>(dir.path().string());
  CRBreadcrumbsArchive archive("userBreadcrumbs", 100, "all", tree);
  const platform::Dictionary object = crumbObject();
  for (auto _ : state) archive.addBreadcrumb(1, object, kTimestamp);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalCrumb)->UseRealTime();

void BM_BareWriteFsync(benchmark::State& state) {
  testsupport::TempDir dir("bench-crumbs");
  std::string json = *json_string_from_object(platform::Value(platform::Array{kTimestamp, 1, crumbObject()}));
  std::string record(2, '\0');
  auto length = static_cast<uint16_t>(json.size());
  std::memcpy(record.data(), &length, 2);
  record += json;
  int fd = ::open((dir.path() / "bare.dat").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    state.SkipWithError("cannot open the file");
    return;
  }
  for (auto _ : state) {
    if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteFsync)->UseRealTime();

}  // namespace
