// The hit store in a process of its own, for the store tests that need one:
// a writer to kill while it saves, and runs under a read-only file or a full
// disk.
//
//   analytics_store_writer <home> loop       adds and saves one hit at a time until killed,
//                                            printing "<n>" once hit n is saved
//   analytics_store_writer <home> readonly   (as nobody when run as root) saves one hit,
//                                            and asks for a hit number
//   analytics_store_writer <home> full       saves 200 hits with the file size limited to
//                                            what it is, then again without the limit
//
// Results go to standard output as "<what> <result>" lines, the library's log
// to standard error.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "analytics/ANLAnalyticsPropertiesStore.h"
#include "analytics/ANLDataStore.h"
#include "analytics/ANLSqlStore.h"
#include "platform/files/Sandbox.h"

namespace {

platform::Dictionary hit(int number, size_t padding = 0) {
  return platform::Dictionary{
      {"parameters",
       platform::Dictionary{{"&t", "event"}, {"&n", std::to_string(number)}, {"&el", std::string(padding, 'x')}}}};
}

void report(const char* what, const platform::ErrorPtr& error) {
  std::printf("%s %s\n", what, error ? ("error " + std::to_string(error->code())).c_str() : "ok");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[2];
  if (mode == "readonly" && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
  platform::Sandbox::setHome(argv[1]);
  auto store = ANLDataStore::dataStore();
  store->clientId();  // waits for the set-up

  if (mode == "loop") {
    for (int number = 1;; ++number) {
      store->addHit(hit(number, 500));
      if (!store->save()) return 4;
      std::printf("%d\n", number);
      std::fflush(stdout);
    }
  }
  if (mode == "readonly") {
    platform::ErrorPtr error;
    store->addHit(hit(1));
    store->save(&error);
    report("save", error);
    auto number = ANLAnalyticsPropertiesStore::sharedInstance()->nextHitNumberForTrackingId("UA-1-1", "cid");
    std::printf("number %s\n", number ? number->c_str() : "none");
    return 0;
  }
  if (mode == "full") {
    const auto path = *ANLDataStore::databaseFullPath(ANLDataStore::kDatabaseName);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = std::filesystem::file_size(path);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    platform::ErrorPtr error;
    for (int i = 0; i < 200; ++i) store->addHit(hit(1000 + i, 2000));
    store->save(&error);
    report("save", error);
    limit.rlim_cur = unlimited;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 6;
    error = nullptr;
    store->save(&error);
    report("save", error);
    std::printf("count %lld\n", static_cast<long long>(store->hitCount()));
    return 0;
  }
  return 2;
}
