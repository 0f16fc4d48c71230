// The data-layer store in a process of its own, for the store tests that
// need one: a writer to kill while it saves, and runs under a read-only file
// or a full disk.
//
//   tagmanager_store_writer <home> loop       saves batches of 15 rows until killed,
//                                             writing "." to standard output before each
//   tagmanager_store_writer <home> readonly   loads, saves three rows, loads (as nobody when run as root)
//   tagmanager_store_writer <home> full       saves 300 rows with the file size limited to what it is, loads
//   tagmanager_store_writer <home> hits       adds hits to the hit store until killed, writing "." before each
//   tagmanager_store_writer <home> hits-readonly
//                                             opens the hit store, adds a hit (as nobody when run as root)
//
// Loads print "loaded <count>"; the store's log goes to standard error. The
// hit store prints "opened <0|1>" and then "hits <count>" (or "hits none").

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/files/Sandbox.h"
#include "tagmanager/TGDataLayerPersistentStoreImpl.h"
#include "tagmanager/TGDataProvider.h"
#include "tagmanager/TGDispatchUtil.h"

namespace {

class Loaded : public TGDataLayerPersistentStoreCallback {
 public:
  void onKeyValuesLoaded(const std::vector<TGKeyValue>& keyValues) override { promise.set_value(keyValues.size()); }
  std::promise<size_t> promise;
};

void load(TGDataLayerPersistentStoreImpl& store) {
  auto callback = std::make_shared<Loaded>();
  auto count = callback->promise.get_future();
  store.loadSaved(callback);
  std::printf("loaded %zu\n", count.get());
  std::fflush(stdout);
}

std::vector<TGKeyValue> batch(int number, int rows, size_t size) {
  std::vector<TGKeyValue> keyValues;
  for (int i = 0; i < rows; ++i) {
    std::string key = "k" + std::to_string(number) + "." + std::to_string(i);
    // The value says which row it belongs to, so a reader can tell a whole row.
    std::string value = key + ":" + std::string(size, static_cast<char>('a' + (number + i) % 26));
    keyValues.emplace_back(key, platform::Value(value));
  }
  return keyValues;
}

void drainHitStore() {
  TGDispatchUtil::background([] {}, /*wait=*/true);
}

// Each hit's URL says its number and carries a long tail, so a reader can tell a whole one.
std::string hitURL(int number) {
  return "https://pixel.example/hit?n=" + std::to_string(number) + "&tail=" + std::string(500, 'z');
}

int hits(const std::string& mode) {
  auto store = TGDataProvider::create();
  drainHitStore();
  std::printf("opened %d\n", store->context() ? 1 : 0);
  std::fflush(stdout);
  if (mode == "hits") {
    for (int number = 1;; ++number) {
      if (write(STDOUT_FILENO, ".", 1) != 1) return 4;
      store->addHitWithURLString(hitURL(number));
      drainHitStore();
    }
  }
  store->addHitWithURLString(hitURL(1));
  drainHitStore();
  TGDispatchUtil::background(
      [&] {
        auto count = store->context() ? TGDataProvider::hitCount(*store->context(), nullptr) : std::nullopt;
        if (count)
          std::printf("hits %llu\n", static_cast<unsigned long long>(*count));
        else
          std::printf("hits none\n");
      },
      /*wait=*/true);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[2];
  if ((mode == "readonly" || mode == "hits-readonly") && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
    return 3;
  platform::Sandbox::setHome(argv[1]);
  if (mode == "hits" || mode == "hits-readonly") return hits(mode);
  auto store = TGDataLayerPersistentStoreImpl::create();
  constexpr uint64_t kYears = 3650ull * 86400000;  // whatever clock reads the rows back

  if (mode == "loop") {
    for (int number = 1;; ++number) {
      if (write(STDOUT_FILENO, ".", 1) != 1) return 4;
      store->saveKeyValues(batch(number, 15, 1000), kYears);
      store->operationQueue()->waitUntilAllOperationsAreFinished();
    }
  }
  if (mode == "readonly") {
    load(*store);
    store->saveKeyValues(batch(1, 3, 10), kYears);
    load(*store);
    return 0;
  }
  if (mode == "full") {
    const auto path = std::filesystem::path(platform::Sandbox::libraryDirectory()) / "tagmanager.db";
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = std::filesystem::file_size(path);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    store->saveKeyValues(batch(1, 300, 1000), kYears);
    load(*store);
    return 0;
  }
  return 2;
}
