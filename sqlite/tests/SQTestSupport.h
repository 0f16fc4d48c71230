#pragma once
// Shared set-up of the SQLite layer's tests: a scratch directory, a captured
// log and a connection to a file in that directory.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/core/Log.h"
#include "sqlite/SQDatabase.h"
#include "testsupport/TempDir.h"

class SQTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "test.db") const { return dir_.file(name).string(); }

  /// An open connection to a file in the scratch directory.
  std::shared_ptr<SQDatabase> openDatabase(const std::string& name = "test.db") {
    auto db = SQDatabase::databaseWithPath(path(name));
    EXPECT_TRUE(db && db->open());
    return db;
  }

  testsupport::TempDir dir_{"ysportal-sqlite"};
  platform::LogCapture log_{false};
};
