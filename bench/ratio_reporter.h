// A console reporter that also keeps items per second and real time per iteration of every
// benchmark by function name, so a program can print the ratio of two of them at its end. With
// repetitions, the median is kept.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tev::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name] = it->second.value;
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name].push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "<what>: <a label> <n>/s, <b label> <m>/s, ratio <n/m>", when both ran.
  void PrintRatio(const char* what, const char* aLabel, const std::string& a, const char* bLabel,
                  const std::string& b) const {
    auto x = rates.find(a), y = rates.find(b);
    if (x == rates.end() || y == rates.end() || y->second == 0) return;
    std::printf("%s: %s %.0f/s, %s %.0f/s, ratio %.2f\n", what, aLabel, x->second, bLabel, y->second,
                x->second / y->second);
  }

  // "<what>: <a label> <t> ms, <b label> <u> ms, ratio <t/u>" from the medians of the
  // repetitions' real time per iteration, when both ran.
  void PrintTimeRatio(const char* what, const char* aLabel, const std::string& a, const char* bLabel,
                      const std::string& b) const {
    const double x = MedianTime(a), y = MedianTime(b);
    if (x <= 0 || y <= 0) return;
    std::printf("%s: %s %.3f ms, %s %.3f ms, ratio %.2f\n", what, aLabel, x * 1e3, bLabel, y * 1e3, x / y);
  }

  // Seconds; 0 when the benchmark has not run.
  double MedianTime(const std::string& name) const {
    auto it = times.find(name);
    if (it == times.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  std::map<std::string, double> rates;
  std::map<std::string, std::vector<double>> times;  // seconds per iteration, one per repetition
};

// benchmark::Initialize with repetitions interleaved in random order by default, so the figures
// compared see the same machine load, and the program's other defaults; a flag given on the
// command line still wins.
inline void InitializeInterleaved(int argc, char** argv, std::initializer_list<const char*> defaults = {}) {
  std::vector<std::string> flags{"--benchmark_enable_random_interleaving=true"};
  flags.insert(flags.end(), defaults.begin(), defaults.end());
  std::vector<char*> args(argv, argv + argc);
  std::vector<char*> given;
  for (auto& f : flags) given.push_back(f.data());
  args.insert(args.begin() + 1, given.begin(), given.end());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
}

}  // namespace tev::bench
