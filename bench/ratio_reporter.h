// A console reporter that also keeps items per second and real time per iteration of every
// repetition of every benchmark, so a program can print the ratio of two of them at its end. The
// figures compared are the medians over the repetitions (one repetition: its own figure);
// aggregate rows (mean, median, stddev, cv) only stand in when the repetitions themselves were not
// reported. A benchmark is named by its function ("BM_X") or, to tell arguments apart, with them
// ("BM_X/100").
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace tev::bench {

// The median of the values; 0 for none.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// "/proc/loadavg"'s first three figures, to print beside every result.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      std::vector<std::string> names{run.run_name.function_name};
      if (!run.run_name.args.empty()) names.push_back(run.run_name.function_name + "/" + run.run_name.args);
      const bool repetition = run.run_type == Run::RT_Iteration;
      if (!repetition && run.aggregate_name != "median") continue;
      auto& series = repetition ? repetitions_ : medians_;
      for (const auto& name : names) {
        auto& s = series[name];
        auto it = run.counters.find("items_per_second");
        if (it != run.counters.end()) s.rates.push_back(it->second.value);
        for (const auto& [counter, value] : run.counters) s.counters[counter].push_back(value.value);
        s.seconds.push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // "<what>: <a label> <n>/s, <b label> <m>/s, ratio <n/m> (load ...)", when both ran.
  void PrintRatio(const char* what, const char* aLabel, const std::string& a, const char* bLabel,
                  const std::string& b) const {
    const double x = MedianRate(a), y = MedianRate(b);
    if (x <= 0 || y <= 0) return;
    std::printf("%s: %s %.0f/s, %s %.0f/s, ratio %.2f (%zu/%zu repetitions, load %s)\n", what, aLabel, x, bLabel, y,
                x / y, Count(a), Count(b), LoadAverage().c_str());
  }

  // "<what>: <a label> <t> ms, <b label> <u> ms, ratio <t/u> (load ...)" from the real time per
  // iteration, when both ran.
  void PrintTimeRatio(const char* what, const char* aLabel, const std::string& a, const char* bLabel,
                      const std::string& b) const {
    const double x = MedianTime(a), y = MedianTime(b);
    if (x <= 0 || y <= 0) return;
    std::printf("%s: %s %.3f ms, %s %.3f ms, ratio %.2f (%zu/%zu repetitions, load %s)\n", what, aLabel, x * 1e3,
                bLabel, y * 1e3, x / y, Count(a), Count(b), LoadAverage().c_str());
  }

  // Items per second, median over the repetitions; 0 when the benchmark has not run.
  double MedianRate(const std::string& name) const { return Median(Figures(name, &Series::rates)); }
  // Seconds per iteration, median over the repetitions; 0 when the benchmark has not run.
  double MedianTime(const std::string& name) const { return Median(Figures(name, &Series::seconds)); }
  // A counter of the benchmark's own, median over the repetitions; 0 when it has none.
  double MedianCounter(const std::string& name, const std::string& counter) const {
    for (const auto* series : {&repetitions_, &medians_}) {
      auto it = series->find(name);
      if (it == series->end()) continue;
      auto c = it->second.counters.find(counter);
      if (c != it->second.counters.end() && !c->second.empty()) return Median(c->second);
    }
    return 0;
  }

 private:
  struct Series {
    std::vector<double> rates;
    std::vector<double> seconds;
    std::map<std::string, std::vector<double>> counters;
  };

  std::vector<double> Figures(const std::string& name, std::vector<double> Series::*member) const {
    for (const auto* series : {&repetitions_, &medians_}) {
      auto it = series->find(name);
      if (it != series->end() && !(it->second.*member).empty()) return it->second.*member;
    }
    return {};
  }
  std::size_t Count(const std::string& name) const {
    auto it = repetitions_.find(name);
    return it == repetitions_.end() ? 0 : it->second.seconds.size();
  }

  std::map<std::string, Series> repetitions_;  // one entry per repetition
  std::map<std::string, Series> medians_;      // the "median" aggregate rows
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
