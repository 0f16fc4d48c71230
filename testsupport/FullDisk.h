#pragma once
// A full disk for as long as the object lives: every write to a regular file
// by this process fails (EFBIG, as ENOSPC would for a store), for root too.
// Made with a file-size limit of 0 (SIGXFSZ ignored meanwhile), so writes to
// pipes and terminals go on. Nothing else in the process should be writing
// files meanwhile: let downloads and saves end first.
//
//   {
//     testsupport::FullDisk full;
//     EXPECT_FALSE(store.save());
//   }

#include <signal.h>
#include <sys/resource.h>

namespace testsupport {

class FullDisk {
 public:
  FullDisk() {
    getrlimit(RLIMIT_FSIZE, &old_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_FSIZE, &none);
  }
  ~FullDisk() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, previous_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit old_{};
  sighandler_t previous_ = SIG_DFL;
};

}  // namespace testsupport
