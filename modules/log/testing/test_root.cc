// Linked into every test program (tev_test), this moves the default logger's directory to a
// temporary one before anything can log, so that tests logging through tev::log::R() never write
// under /var/log. A test that picks its own directory with tev::log::SetPaths still gets it: this
// runs ahead of every ordinary static initialiser, so any later SetPaths (at static
// initialisation, in a test environment or in a test) overrides it, as long as nothing has logged
// yet. The directory is removed when the program ends.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tev/log/log.h"

namespace {

struct TestLogRoot {
  std::filesystem::path dir;
  pid_t owner = ::getpid();  // a forked child exiting must not remove the parent's directory
  TestLogRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tevlog-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) Stop("cannot make a temporary log directory");
    dir = tmpl;
    tev::Paths paths;
    paths.log_root = dir / "var" / "log" / "tev";
    if (!tev::log::SetPaths(paths)) Stop("the default logger already writes under the real log root");
  }
  // Never fall back to the real log root.
  [[noreturn]] static void Stop(const char* why) {
    ::fprintf(stderr, "test log root: %s\n", why);
    ::abort();
  }
  ~TestLogRoot() {
    std::error_code ec;
    if (::getpid() == owner) std::filesystem::remove_all(dir, ec);
  }
};

// Priority: constructed before (and destroyed after) the program's unprioritised statics.
__attribute__((init_priority(101))) const TestLogRoot kRoot;

}  // namespace
