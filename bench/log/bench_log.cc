// Lines per second through the runtime stream's file output, which opens, appends and closes the
// file for every entry; with and without size rotation, and the cost of a filtered-out entry.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tev/log/log.h"

namespace {

std::filesystem::path TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tevlog-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

struct Fixture {
  std::filesystem::path dir = TempDir();
  Fixture() {
    tev::Paths paths;
    paths.log_root = dir / "default";
    tev::log::SetPaths(paths);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& Env() {
  static Fixture f;
  return f;
}

// A runtime stream as the daemon configures it; the console only takes errors, so the measured
// info lines go to the file alone.
tev::log::TEVLogger& RuntimeStream(const std::string& name, std::int64_t max_size, std::int64_t max_files) {
  tev::log::LoggerConfig c;
  c.LoggerName = name;
  c.LogPrefix = "tev";
  c.Rconf.LogFile = (Env().dir / (name + ".log")).string();
  c.Rconf.FileLogLevel = "info";
  c.Rconf.StdLogLevel = "error";
  c.MaxLogFileSize = max_size;
  c.MaxRotateFileNum = max_files;
  if (auto r = tev::log::Init(c); !r) std::abort();
  return (*tev::log::GetLogger(name))->R();
}

void BM_FileLine(benchmark::State& state) {
  auto& r = RuntimeStream("bench-plain", 0, 0);
  std::int64_t i = 0;
  for (auto _ : state) r.Infof("service {} state changed to {}", "example", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLine)->UseRealTime();

void BM_FileLineWithRotation(benchmark::State& state) {
  auto& r = RuntimeStream("bench-rotate", 1 << 20, 3);
  std::int64_t i = 0;
  for (auto _ : state) r.Infof("service {} state changed to {}", "example", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLineWithRotation)->UseRealTime();

void BM_FilteredOut(benchmark::State& state) {
  auto& r = RuntimeStream("bench-filtered", 0, 0);
  std::int64_t i = 0;
  for (auto _ : state) r.Debugf("service {} state changed to {}", "example", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilteredOut);

}  // namespace

BENCHMARK_MAIN();
