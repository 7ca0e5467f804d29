// Linked into a test program, this moves the default logger's directory to a temporary one
// before main runs, so that tests logging through tev::log::R() never write under /var/log.
// The directory is removed when the program ends.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tev/log/log.h"

namespace {

struct TestLogRoot {
  std::filesystem::path dir;
  TestLogRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tevlog-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    tev::Paths paths;
    paths.log_root = dir / "var" / "log" / "tev";
    tev::log::SetPaths(paths);
  }
  ~TestLogRoot() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const TestLogRoot kRoot;

}  // namespace
