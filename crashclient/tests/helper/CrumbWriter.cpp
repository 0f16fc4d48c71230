// Writes numbered user crumbs into the journal "userBreadcrumbs" below a
// folder, announcing each on standard output once it has returned (and so
// is on storage). Used by the tests that kill it mid-write or give it a
// file-size limit, which stands in for a full disk.
//
//   crashclient_crumb_writer <caches folder> <count> [<file size limit in bytes>]

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "crashclient/CRBreadcrumbsArchive.h"
#include "crashclient/CRDirectoryTree.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <caches folder> <count> [<file size limit>]\n", argv[0]);
    return 2;
  }
  long count = std::strtol(argv[2], nullptr, 10);
  auto tree = std::make_shared<CRDirectoryTree>(std::string(argv[1]));
  CRBreadcrumbsArchive archive("userBreadcrumbs", 100, "all", tree);
  if (argc > 3) {
    // Writes past the limit fail with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = std::strtoul(argv[3], nullptr, 10);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  }
  for (long i = 1; i <= count; ++i) {
    archive.addBreadcrumb(1, platform::Dictionary{{"text", std::to_string(i)}, {"level", 0}}, "2026-03-01T12:00:00");
    std::string line = std::to_string(i) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 4;
  }
  return 0;
}
