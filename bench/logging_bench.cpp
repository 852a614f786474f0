// What a log line costs: a verbose line that is suppressed (with and without a vmodule setting in
// force) against an info line written to a log file. Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "logging/config.h"
#include "logging/log.h"

namespace {

const std::string kClaim = "team-a/data";

// Puts `settings` in force; the files of the previous ones are written out and closed first.
void useSettings(const ds::log::Settings& settings) {
  if (ds::Error err = ds::log::apply(settings)) {
    std::fprintf(stderr, "logger settings refused: %s\n", err.message().c_str());
    std::abort();
  }
}

void BM_SuppressedVlog(benchmark::State& state) {
  useSettings(ds::log::Settings());
  int64_t i = 0;
  for (auto _ : state) {
    VLOG(4, "claim %q: attempt %d", kClaim, ++i);
  }
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_SuppressedVlog);
BENCHMARK(BM_SuppressedVlog)->Threads(4);

void BM_SuppressedVlogUnderVmodule(benchmark::State& state) {
  ds::log::Settings settings;
  settings.vmodule = "controller=5,volume_store=4";
  useSettings(settings);
  int64_t i = 0;
  for (auto _ : state) {
    VLOG(4, "claim %q: attempt %d", kClaim, ++i);
  }
  benchmark::DoNotOptimize(i);
  useSettings(ds::log::Settings());
}
BENCHMARK(BM_SuppressedVlogUnderVmodule);

void BM_InfoLineToFile(benchmark::State& state) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/ds-logging-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    return std::string(tmpl) + "/bench.log";
  }();
  if (state.thread_index() == 0) {
    ds::log::Settings settings;
    settings.toStderr = false;
    settings.stderrThreshold = 4;
    settings.logFile = path;
    settings.logFileMaxBytes = 64 * ds::log::kMegabyte;
    useSettings(settings);
  }
  int64_t i = 0;
  if (state.range(0) == 0) {
    for (auto _ : state) LOG_INFO("claim %s: attempt %d", kClaim, ++i);
  } else {
    for (auto _ : state) LOG_INFO("claim %q: attempt %d", kClaim, ++i);  // quoting costs extra
  }
  if (state.thread_index() == 0) {
    ds::log::flush();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 80);
  }
}
BENCHMARK(BM_InfoLineToFile)->ArgName("quoted")->Arg(0)->Arg(1);
BENCHMARK(BM_InfoLineToFile)->ArgName("quoted")->Arg(0)->Threads(4);

// Prints the usual table and remembers the time per iteration of each run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      realNs_[r.benchmark_name()] = r.GetAdjustedRealTime();
      cpuNs_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> realNs_;
  std::map<std::string, double> cpuNs_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // CPU time is the steadier measure on a busy machine; wall time is shown beside it.
  auto ratio = [&](const char* slow, const char* fast) {
    auto& c = reporter.cpuNs_;
    auto& r = reporter.realNs_;
    if (!c.count(slow) || !c.count(fast) || c[fast] <= 0 || r[fast] <= 0) return;
    std::printf("%s / %s: CPU %.0fx (%.1f ns vs %.2f ns), wall %.0fx (%.1f ns vs %.2f ns)\n", slow,
                fast, c[slow] / c[fast], c[slow], c[fast], r[slow] / r[fast], r[slow], r[fast]);
  };
  ratio("BM_InfoLineToFile/quoted:0", "BM_SuppressedVlog");
  ratio("BM_InfoLineToFile/quoted:0", "BM_SuppressedVlogUnderVmodule");
  useSettings(ds::log::Settings());  // writes out and closes the benchmark's file
  return 0;
}
