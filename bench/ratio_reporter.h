// A console reporter that also keeps items per second of every benchmark by function name, so a
// program can print the ratio of two of them at its end. With repetitions, the median is kept.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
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

  std::map<std::string, double> rates;
};

}  // namespace tev::bench
