// Points the default logger at a temporary directory before any test logs, so no test writes
// under the real log root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tev/log/log.h"
#include "tev/util/paths.h"

namespace tev::common::testing {

class TempLogRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tev-common-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(log::SetPaths(Paths::UnderRoot(root_)));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace tev::common::testing
