// Shared pieces of the log module's tests: a temporary directory per test, a fixed clock in UTC and
// whole-file reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tev/log/log.h"

namespace tev::log::testing {

inline constexpr const char* kNoonText = "2024-05-01T12:00:00Z";

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tevlog-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// Removes a process-wide temporary directory when the test program ends.
struct TempRoot {
  std::filesystem::path path = MakeTempDir();
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Every test gets a fresh directory and entries stamped 2024-05-01T12:00:00Z.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = MakeTempDir();
    SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714564800)); });
  }
  void TearDown() override {
    SetClock(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace tev::log::testing
