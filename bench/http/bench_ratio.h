// Runs the registered benchmarks and prints, for every pair named
// "<case>/ours" and "<case>/reference", the ratio of their real times.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

namespace corvane::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Counters print as name=value, the form the goal counters are read in;
  // colour only on a terminal, so that a saved run reads the same way.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const auto& [name, ours] : times_) {
      const size_t slash = name.find("/ours");
      if (slash == std::string::npos) continue;
      std::string reference = name;
      reference.replace(slash, 5, "/reference");
      auto it = times_.find(reference);
      if (it == times_.end() || it->second <= 0) continue;
      std::string label = name;
      label.erase(slash, 5);
      std::printf("ratio %-40s ours/reference = %.2f\n", label.c_str(), ours / it->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

inline int RunWithRatios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace corvane::bench
