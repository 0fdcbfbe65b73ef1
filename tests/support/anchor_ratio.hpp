#pragma once

// A benchmark main that prints, after the usual report, how each measured
// benchmark compares with its anchor from the same run: the ratio of the medians
// of their repetitions, so --benchmark_repetitions and
// --benchmark_enable_random_interleaving give figures a shared machine's noise
// moves less. Benchmarks that count bytes are compared per byte (their rates),
// others per round (real time).
//
//   VORN_BENCHMARK_MAIN_WITH_ANCHORS({"BM_Ours", "BM_Library", vorn_bench::Compare::speed});

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn_bench {

enum class Compare {
  speed,  // anchor time / time: 0.5 is half as fast as the anchor
  cost,   // time / anchor time: 20 takes twenty times the anchor's time
};

struct AnchorRatio {
  const char* name;    // function name of the measured benchmark, arguments included
  const char* anchor;  // the benchmark it is compared with
  Compare compare = Compare::speed;
};

// The display reporter with every iteration run's cost collected by name: seconds
// a byte when the run counts bytes, else seconds a round.
class CollectingReporter : public benchmark::BenchmarkReporter {
 public:
  CollectingReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_report_aggregates_only only the aggregates arrive: their
    // median then stands for the runs.
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred || run.iterations == 0) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      const auto rate = run.counters.find("bytes_per_second");
      double cost = run.real_accumulated_time / static_cast<double>(run.iterations);
      if (rate != run.counters.end() && rate->second.value > 0) cost = 1 / rate->second.value;
      (median ? medians_ : seconds_)[name].push_back(cost);
    }
    display_->ReportRuns(runs);
  }
  void Finalize() override { display_->Finalize(); }

  // The median cost of `name`, or a negative value when it did not run.
  [[nodiscard]] double median(const std::string& name) const {
    std::vector<double> v = costs(name);
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  [[nodiscard]] std::size_t count(const std::string& name) const { return costs(name).size(); }

 private:
  [[nodiscard]] std::vector<double> costs(const std::string& name) const {
    for (const auto* collected : {&seconds_, &medians_}) {
      const auto found = collected->find(name);
      if (found != collected->end() && !found->second.empty()) return found->second;
    }
    return {};
  }

  std::unique_ptr<benchmark::BenchmarkReporter> display_;
  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, std::vector<double>> medians_;
};

inline void print_ratios(const CollectingReporter& reporter, const std::vector<AnchorRatio>& pairs) {
  for (const AnchorRatio& p : pairs) {
    const double ours = reporter.median(p.name);
    const double anchor = reporter.median(p.anchor);
    if (ours <= 0 || anchor <= 0) continue;  // filtered out or failed
    const bool speed = p.compare == Compare::speed;
    std::printf("ratio %s %s %s: %.3f (medians of %zu and %zu runs: %.6g s and %.6g s a round or byte)\n", p.name,
                speed ? "runs at this fraction of the speed of" : "takes this many times the time of", p.anchor,
                speed ? anchor / ours : ours / anchor, reporter.count(p.name), reporter.count(p.anchor), ours,
                anchor);
  }
  std::fflush(stdout);
}

inline int run_with_anchors(int argc, char** argv, const std::vector<AnchorRatio>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter, pairs);
  benchmark::Shutdown();
  return 0;
}

}  // namespace vorn_bench

#define VORN_BENCHMARK_MAIN_WITH_ANCHORS(...) \
  int main(int argc, char** argv) { return vorn_bench::run_with_anchors(argc, argv, {__VA_ARGS__}); }
