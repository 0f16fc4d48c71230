// The home of this test program: a temporary folder, never the user's. The
// facade is started there once, before any test, so that the dispatcher it
// makes keeps its hit store apart from the stores the tests make in their
// own sandboxes, and let go after the last test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>

#include "analytics/ANL.h"
#include "testsupport/TempDir.h"

namespace {

class TemporaryHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("YSPORTAL_HOME")) {
      dir_ = std::make_unique<testsupport::TempDir>("analytics-home");
      ::setenv("YSPORTAL_HOME", dir_->path().c_str(), 1);
    }
    ANL::sharedInstance();
    // Its hit store sets itself up on the analytics thread: before any test.
    ANL::thread()->perform([] {}, /*wait=*/true);
  }
  void TearDown() override {
    // Nothing of the facade's may run on the analytics thread while the
    // process ends.
    ANL::sharedInstance()->reset();
    // gtest never deletes its environments: the folder goes here.
    dir_.reset();
  }

 private:
  std::unique_ptr<testsupport::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kTemporaryHome = ::testing::AddGlobalTestEnvironment(new TemporaryHome);

}  // namespace
