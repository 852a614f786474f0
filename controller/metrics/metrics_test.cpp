/*
 * Pins down the exported names, help texts, bucket bounds and counting rules of the collectors,
 * then the behaviour of the registry and of the process collector. Most tests build their own set
 * with New or their own Registry and read it back through value(), snapshot(), collect() or
 * gather(), so counts don't carry over from one test to another. Two fake collectors produce
 * errors and duplicate samples on demand, and the FakeProc fixture lays out a small proc tree with
 * known numbers. One test reads the real process through defaultRegistry().
 */
#include "controller/metrics/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "controller/metrics/collectors.h"
#include "controller/metrics/process.h"

namespace ds::metrics {
namespace {

// The result points into `fs`, so it is valid only while that vector lives unchanged. Callers must
// check for nullptr, which means no family has that name; with repeated names the first one wins.
const MetricFamily* findFamily(const std::vector<MetricFamily>& fs, std::string_view name) {
  for (const auto& f : fs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The table repeats each name and help text literally instead of deriving it, so any change to an
// exported string in New has to be made here as well. Its rows must stay in the order of
// collectors(), because both are walked with the same index.
TEST(MetricsNew, NamesHelpTextsAndKinds) {
  Metrics m = New("controller");
  struct Case {
    std::shared_ptr<Collector> collector;
    const char* name;
    MetricType type;
    const char* help;
  } cases[] = {
      {m.PersistentVolumeClaimProvisionTotal, "controller_persistentvolumeclaim_provision_total",
       MetricType::kCounter,
       "Total number of persistent volumes provisioned succesfully. Broken down by storage class "
       "name."},
      {m.PersistentVolumeClaimProvisionFailedTotal,
       "controller_persistentvolumeclaim_provision_failed_total", MetricType::kCounter,
       "Total number of persistent volume provision failed attempts. Broken down by storage "
       "class name."},
      {m.PersistentVolumeClaimProvisionDurationSeconds,
       "controller_persistentvolumeclaim_provision_duration_seconds", MetricType::kHistogram,
       "Latency in seconds to provision persistent volumes. Failed provisioning attempts are "
       "ignored. Broken down by storage class name."},
      {m.PersistentVolumeDeleteTotal, "controller_persistentvolume_delete_total",
       MetricType::kCounter,
       "Total number of persistent volumes deleted succesfully. Broken down by storage class "
       "name."},
      {m.PersistentVolumeDeleteFailedTotal, "controller_persistentvolume_delete_failed_total",
       MetricType::kCounter,
       "Total number of persistent volume delete failed attempts. Broken down by storage class "
       "name."},
      {m.PersistentVolumeDeleteDurationSeconds,
       "controller_persistentvolume_delete_duration_seconds", MetricType::kHistogram,
       "Latency in seconds to delete persistent volumes. Failed deletion attempts are ignored. "
       "Broken down by storage class name."},
      {m.PersistentVolumeNodeGone, "controller_persistentvolume_node_gone", MetricType::kGauge,
       "Number of bound persistent volumes whose node no longer exists. Broken down by storage "
       "class name."},
  };
  ASSERT_EQ(m.collectors().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.collectors()[i], c.collector) << "registration order";
    // Every collector gets a sample before the one under test is collected. Later passes hit the
    // same child "x" again, so the values grow but each family keeps exactly one metric, as the
    // size check below expects.
    m.PersistentVolumeClaimProvisionTotal->inc("x");
    m.PersistentVolumeClaimProvisionFailedTotal->inc("x");
    m.PersistentVolumeClaimProvisionDurationSeconds->observe("x", 1);
    m.PersistentVolumeDeleteTotal->inc("x");
    m.PersistentVolumeDeleteFailedTotal->inc("x");
    m.PersistentVolumeDeleteDurationSeconds->observe("x", 1);
    m.PersistentVolumeNodeGone->set("x", 2);
    std::vector<MetricFamily> fs;
    // An Error tests true when it holds a failure, so ASSERT_FALSE is the success check here and
    // in the tests below.
    ASSERT_FALSE(c.collector->collect(fs));
    ASSERT_EQ(fs.size(), 1u);
    EXPECT_EQ(fs[0].name, c.name);
    EXPECT_EQ(fs[0].help, c.help);
    EXPECT_EQ(fs[0].type, c.type);
    ASSERT_EQ(fs[0].metrics.size(), 1u);
    ASSERT_EQ(fs[0].metrics[0].labels.size(), 1u);
    EXPECT_EQ(fs[0].metrics[0].labels[0].name, "class");
    EXPECT_EQ(fs[0].metrics[0].labels[0].value, "x");
    // Only the two duration histograms reach this check. The list has eleven finite bounds: the
    // implicit +Inf bucket is not among the collected buckets, and its count is the sample count
    // instead.
    if (c.type == MetricType::kHistogram) {
      std::vector<double> bounds;
      for (const auto& b : fs[0].metrics[0].buckets) bounds.push_back(b.upperBound);
      EXPECT_EQ(bounds, (std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5,
                                             5, 10}));
    }
  }
  // A second subsystem shows that the name prefix comes from the argument and is not fixed.
  EXPECT_EQ(New("other").PersistentVolumeDeleteTotal->name(), "other_persistentvolume_delete_total");
}

TEST(MetricsNew, CopiesShareTheCollectors) {
  Metrics a = New("controller");
  Metrics b = a;
  // Counting through the copy and reading through the original gives 1 only if copying the record
  // copies pointers and not the counters behind them.
  b.PersistentVolumeDeleteTotal->inc("fast");
  EXPECT_EQ(a.PersistentVolumeDeleteTotal->value("fast"), 1);
}

TEST(HistogramVec, ThreeSecondsLandsInFiveAndTenOnly) {
  Metrics m = New("controller");
  m.PersistentVolumeClaimProvisionDurationSeconds->observe("fast", 3.0);
  HistogramSnapshot s = m.PersistentVolumeClaimProvisionDurationSeconds->snapshot("fast");
  EXPECT_EQ(s.count, 1u);
  EXPECT_DOUBLE_EQ(s.sum, 3.0);
  // Bucket counts are cumulative: 3.0 exceeds 2.5, so the nine bounds up to 2.5 stay at 0, while 5
  // and 10 both count it.
  for (const Bucket& b : s.buckets) {
    SCOPED_TRACE(b.upperBound);
    EXPECT_EQ(b.cumulativeCount, b.upperBound >= 5 ? 1u : 0u);
  }
}

TEST(HistogramVec, BoundaryValueBelongsToItsBucket) {
  HistogramVec h(Opts{"", "h", "help"}, "class", {1, 2});
  h.observe("", 1.0);  // le="1" includes 1
  h.observe("", 2.5);  // only +Inf
  HistogramSnapshot s = h.snapshot("");
  ASSERT_EQ(s.buckets.size(), 2u);
  // The observation 1.0 is counted at bound 1 and, cumulatively, again at bound 2, so both hold 1.
  // The observation 2.5 is above both bounds and appears only in the total of 2.
  EXPECT_EQ(s.buckets[0].cumulativeCount, 1u);
  EXPECT_EQ(s.buckets[1].cumulativeCount, 1u);
  EXPECT_EQ(s.count, 2u);
}

TEST(Metrics, FailedProvisioningChangesOnlyTheFailedCounter) {
  Metrics m = New("controller");
  m.PersistentVolumeClaimProvisionFailedTotal->inc("slow");
  EXPECT_EQ(m.PersistentVolumeClaimProvisionFailedTotal->value("slow"), 1);
  EXPECT_EQ(m.PersistentVolumeClaimProvisionTotal->value("slow"), 0);
  // The duration histogram must stay untouched as well, since its help text promises that failed
  // attempts are ignored.
  EXPECT_EQ(m.PersistentVolumeClaimProvisionDurationSeconds->count("slow"), 0u);
  Registry r;
  // All seven collectors are registered but only one has a sample, so gather() returns a single
  // family.
  for (const auto& c : m.collectors()) ASSERT_FALSE(r.registerCollector(c));
  auto g = r.gather();
  ASSERT_FALSE(g.error);
  ASSERT_EQ(g.families.size(), 1u) << "families without samples are left out";
  EXPECT_EQ(g.families[0].name, "controller_persistentvolumeclaim_provision_failed_total");
}

TEST(CounterVec, EmptyClassIsItsOwnLabelValueAndNegativeDeltasAreIgnored) {
  CounterVec c(Opts{"s", "n", "h"}, "class");
  c.inc("");
  c.add("", 2.5);
  c.add("", -7);
  // 1 from inc plus 2.5 from add gives 3.5; the -7 leaves the value as it was, because a counter
  // may only grow.
  EXPECT_EQ(c.value(""), 3.5);
  EXPECT_EQ(c.value("other"), 0);
  std::vector<MetricFamily> fs;
  ASSERT_FALSE(c.collect(fs));
  // One metric is expected although two label values were read: value("other") answered 0 without
  // adding a child that a scrape would then show.
  ASSERT_EQ(fs[0].metrics.size(), 1u) << "reading a value does not create a child";
}

// Half of the eight threads write to "odd" and half to "even", so several threads contend for each
// child while the scraper keeps collecting. The totals at the end prove that no update was lost,
// and the checks in the scraper prove that no half-applied observation was visible.
TEST(Collectors, ConcurrentObservationsAndScrapesStayConsistent) {
  Metrics m = New("controller");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      std::vector<MetricFamily> fs;
      // A failed ASSERT returns only from this lambda, so the scraper would stop while the workers
      // run on to their end.
      ASSERT_FALSE(m.PersistentVolumeDeleteDurationSeconds->collect(fs));
      for (const Metric& x : fs[0].metrics) {
        // Every observation is 0.5, so it is in the buckets from 0.5 up, and sum = 0.5 * count.
        EXPECT_EQ(x.buckets.back().cumulativeCount, x.sampleCount);
        // Multiples of 0.5 of this size are exact in a double, so the sum cannot drift. A mismatch
        // means that sum and count were read from different moments.
        EXPECT_DOUBLE_EQ(x.sampleSum, 0.5 * static_cast<double>(x.sampleCount));
      }
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string cls = t % 2 ? "odd" : "even";
      for (int i = 0; i < kPerThread; ++i) {
        m.PersistentVolumeDeleteDurationSeconds->observe(cls, 0.5);
        m.PersistentVolumeDeleteTotal->inc(cls);
      }
    });
  }
  // The workers are joined before `done` is set, so scraping covers their whole run; the scraper
  // would loop forever if the flag were never set.
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  for (const char* cls : {"odd", "even"}) {
    // Four threads per class times 5000 observations gives 20000 for each of the two classes.
    EXPECT_EQ(m.PersistentVolumeDeleteTotal->value(cls), kThreads / 2 * kPerThread);
    EXPECT_EQ(m.PersistentVolumeDeleteDurationSeconds->count(cls),
              static_cast<uint64_t>(kThreads / 2 * kPerThread));
  }
}

// Declares a family name, so it can be registered like any other collector, but each collect()
// fails and adds nothing to the output.
class FailingCollector final : public Collector {
 public:
  std::vector<std::string> familyNames() const override { return {"broken"}; }
  Error collect(std::vector<MetricFamily>&) const override { return newError("cannot read"); }
};

// Emits one gauge family with one sample per label value, in the order given. The order is kept so
// that sorting by the registry becomes visible, and a repeated value yields two samples with
// identical labels, which the duplicate test needs.
class FixedCollector final : public Collector {
 public:
  FixedCollector(std::string name, std::string help, std::vector<std::string> labelValues)
      : name_(std::move(name)), help_(std::move(help)), values_(std::move(labelValues)) {}
  std::vector<std::string> familyNames() const override { return {name_}; }
  Error collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f{name_, help_, MetricType::kGauge, {}};
    for (const auto& v : values_) {
      Metric m;
      m.labels.push_back({"k", v});
      f.metrics.push_back(m);
    }
    out.push_back(f);
    return {};
  }

 private:
  std::string name_, help_;
  std::vector<std::string> values_;
};

TEST(Registry, SortsFamiliesAndSamplesAndRefusesConflicts) {
  Registry r;
  // Both the families and the label values go in unsorted: "b" is registered before "a", and the
  // values are z, a, m.
  auto b = std::make_shared<FixedCollector>("b", "h", std::vector<std::string>{"z", "a", "m"});
  auto a = std::make_shared<FixedCollector>("a", "h", std::vector<std::string>{"1"});
  ASSERT_FALSE(r.registerCollector(b));
  ASSERT_FALSE(r.registerCollector(a));
  // Registering the same object twice is told apart by its error type, so a caller can recognise
  // this case. A different object that claims the taken name "a" is refused below with another
  // kind of error.
  Error again = r.registerCollector(a);
  ASSERT_TRUE(again);
  EXPECT_NE(again.as<AlreadyRegisteredError>(), nullptr);
  Error clash = r.registerCollector(std::make_shared<FixedCollector>("a", "h", std::vector<std::string>{}));
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash.as<AlreadyRegisteredError>(), nullptr);
  EXPECT_EQ(r.find("b"), b);
  EXPECT_EQ(r.find("nothing"), nullptr);

  auto g = r.gather();
  ASSERT_FALSE(g.error) << g.error.message();
  ASSERT_EQ(g.families.size(), 2u);
  EXPECT_EQ(g.families[0].name, "a");
  std::vector<std::string> order;
  // families[1] is "b", because the families themselves come back sorted by name.
  for (const auto& m : g.families[1].metrics) order.push_back(m.labels[0].value);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "m", "z"}));
}

TEST(Registry, GatherReportsCollectorErrorsAndDuplicateSamples) {
  Registry r;
  ASSERT_FALSE(r.registerCollector(std::make_shared<FailingCollector>()));
  auto g = r.gather();
  ASSERT_TRUE(g.error);
  // A lone error keeps its own message; the "errors occurred" heading is expected only when
  // several are combined, as below.
  EXPECT_EQ(g.error.message(), "cannot read");

  Registry dup;
  ASSERT_FALSE(dup.registerCollector(
      std::make_shared<FixedCollector>("d", "h", std::vector<std::string>{"x", "x"})));
  ASSERT_FALSE(dup.registerCollector(std::make_shared<FailingCollector>()));
  g = dup.gather();
  ASSERT_TRUE(g.error);
  // One error comes from the repeated sample "x" of family "d" and one from the failing collector,
  // so gather() must go on after the first problem and report both.
  EXPECT_NE(g.error.message().find("2 errors occurred:"), std::string::npos) << g.error.message();
  EXPECT_NE(g.error.message().find("\"d\" was collected before"), std::string::npos);
}

// Each test gets its own directory, named after the process id and the test, so parallel runs
// don't share files. SetUp clears leftovers of an aborted run first, and creates an empty fd
// directory for process "42".
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("dirsmith-proc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "42" / "fd");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the text
  // is on disk before a collector reads it. Directories are not created and a failed write is not
  // reported here, so the parent must already exist.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }
  std::filesystem::path root_;
};

TEST_F(FakeProc, ReadsTheSevenProcessValues) {
  // Fields: 1 pid, 2 (comm), 3 state, ... 14 utime, 15 stime, 20 threads, 22 starttime, 23 vsize,
  // 24 rss. The command name contains spaces and a parenthesis.
  write("42/stat",
        "42 (my (odd) cmd) S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 7 0 12345 "
        "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
  // btime is the boot time in seconds, while the start time in the stat line counts clock ticks
  // since boot. At 100 ticks per second, 12345 ticks are 123.45 s, which gives the expected
  // 1700000000 + 123.45.
  write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n");
  write("42/limits",
        "Limit                     Soft Limit           Hard Limit           Units     \n"
        "Max open files            1024                 4096                 files     \n"
        "Max address space         unlimited            unlimited            bytes     \n");
  // Only the number of entries matters for the open descriptor count, so three empty files stand
  // for three descriptors.
  for (int i = 0; i < 3; ++i) write("42/fd/" + std::to_string(i), "");
  auto c = newProcessCollector(ProcessSource{root_.string(), "42"});
  std::vector<MetricFamily> fs;
  ASSERT_FALSE(c->collect(fs));
  // CPU time is utime plus stime: (250 + 50) / 100 ticks per second = 3.0. The descriptor limit is
  // the soft value 1024, not the hard 4096. Resident memory is given in pages, so the expectation
  // multiplies 2560 by the page size of the machine.
  struct Want {
    const char* name;
    MetricType type;
    double value;
  } wants[] = {
      {"process_cpu_seconds_total", MetricType::kCounter, 3.0},
      {"process_open_fds", MetricType::kGauge, 3},
      {"process_max_fds", MetricType::kGauge, 1024},
      {"process_virtual_memory_bytes", MetricType::kGauge, 104857600},
      {"process_virtual_memory_max_bytes", MetricType::kGauge, 18446744073709551615.0},
      {"process_resident_memory_bytes", MetricType::kGauge,
       2560.0 * static_cast<double>(sysconf(_SC_PAGESIZE))},
      {"process_start_time_seconds", MetricType::kGauge, 1700000000 + 123.45},
  };
  EXPECT_EQ(fs.size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const MetricFamily* f = findFamily(fs, w.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, w.type);
    ASSERT_EQ(f->metrics.size(), 1u);
    EXPECT_DOUBLE_EQ(f->metrics[0].value, w.value);
  }
}

// Neither stat file exists here and the limits file lacks the address space line, so the values
// that depend on them drop out while collect() still succeeds. The descriptor count remains, since
// SetUp made the fd directory.
TEST_F(FakeProc, UnreadableValuesAreLeftOutWithoutError) {
  write("42/limits", "Max open files            512                 4096                 files\n");
  auto c = newProcessCollector(ProcessSource{root_.string(), "42"});
  std::vector<MetricFamily> fs;
  ASSERT_FALSE(c->collect(fs));
  std::vector<std::string> names;
  for (const auto& f : fs) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"process_open_fds", "process_max_fds"}));
}

TEST(ProcessCollector, TheOwnProcessHasAllSevenAndRuntimeMetrics) {
  // The result must stay in a local variable, because findFamily returns pointers into its
  // families.
  auto gathered = defaultRegistry().gather();
  ASSERT_FALSE(gathered.error);
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
        "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
        "process_resident_memory_bytes", "process_start_time_seconds", "runtime_threads"}) {
    SCOPED_TRACE(name);
    const MetricFamily* f = findFamily(gathered.families, name);
    ASSERT_NE(f, nullptr);
    // CPU time may still round to zero in a short test.
    if (std::string_view(name) == "process_cpu_seconds_total") {
      EXPECT_GE(f->metrics[0].value, 0);
    } else {
      EXPECT_GT(f->metrics[0].value, 0);
    }
  }
  // Counting from inside a second thread guarantees at least two live threads: this one and the
  // one waiting in join().
  std::thread t([] {
    auto n = threadCount();
    ASSERT_TRUE(n);
    EXPECT_GE(*n, 2);
  });
  t.join();
}

}  // namespace
}  // namespace ds::metrics
