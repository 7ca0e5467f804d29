// Every seed and every fixed crash input of the fuzz targets, run through the same entry points the
// fuzzer calls (compiled here with the normal compiler). A target that finds a property broken
// aborts, which fails this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#define TEV_FUZZ_TARGET(name) extern "C" int TevFuzz_##name(const std::uint8_t* data, std::size_t size);
TEV_FUZZ_TARGET(config_loader)
TEV_FUZZ_TARGET(errors_json)
TEV_FUZZ_TARGET(config_ops)
TEV_FUZZ_TARGET(docdb_query)
TEV_FUZZ_TARGET(docdb_update)
TEV_FUZZ_TARGET(docdb_collection_file)
TEV_FUZZ_TARGET(tsdb_query)
TEV_FUZZ_TARGET(tsdb_minute_file)
TEV_FUZZ_TARGET(tsdb_answers)
TEV_FUZZ_TARGET(rpc_call_json)
#undef TEV_FUZZ_TARGET

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

const Target kTargets[] = {
    {"config_loader", TevFuzz_config_loader},
    {"errors_json", TevFuzz_errors_json},
    {"config_ops", TevFuzz_config_ops},
    {"docdb_query", TevFuzz_docdb_query},
    {"docdb_update", TevFuzz_docdb_update},
    {"docdb_collection_file", TevFuzz_docdb_collection_file},
    {"tsdb_query", TevFuzz_tsdb_query},
    {"tsdb_minute_file", TevFuzz_tsdb_minute_file},
    {"tsdb_answers", TevFuzz_tsdb_answers},
    {"rpc_call_json", TevFuzz_rpc_call_json},
};

// Names the target in test listings instead of dumping its bytes.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FuzzInputs : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzInputs, EverySeedAndRegressionInputRuns) {
  const Target& target = GetParam();
  const fs::path root = TEV_FUZZ_DIR;
  const auto seeds = FilesIn(root / "corpus" / target.name);
  ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
  auto inputs = seeds;
  const auto regressions = FilesIn(root / "regressions" / target.name);
  inputs.insert(inputs.end(), regressions.begin(), regressions.end());
  for (const auto& path : inputs) {
    // Printed first: an aborting target leaves the input's name as the last line.
    std::cerr << "input " << path.lexically_relative(root).string() << std::endl;
    const std::string bytes = Slurp(path);
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
