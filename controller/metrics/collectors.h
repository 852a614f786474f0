// The metrics data model and the collectors that produce it.
//
// A `Collector` reports metric families when asked (`collect`); a `Registry` holds collectors and
// gathers all their families for a scrape. `CounterVec`, `HistogramVec`, `GaugeVec` and `Gauge` are the
// collectors the controller observes into; process and run-time collectors live in process.h.
//
// Thread-safety: every class here is thread-safe. Observations take no lock shared by all
// metrics: a vector keeps its children in a map behind its own shared mutex (taken exclusively
// only when a label value is seen for the first time), a counter child is a lock-free atomic and a
// histogram child has its own small mutex, so that the buckets, sum and count reported in one
// scrape describe the same set of observations.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace ds::metrics {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

struct LabelPair {
  std::string name;
  std::string value;
};

struct Bucket {
  double upperBound = 0;
  uint64_t cumulativeCount = 0;
};

// One sample set of a family: its labels and, depending on the family's type, a value (counter,
// gauge, untyped) or a histogram (count, sum and cumulative buckets, without the +Inf bucket, whose
// count is `sampleCount`).
struct Metric {
  std::vector<LabelPair> labels;
  double value = 0;
  uint64_t sampleCount = 0;
  double sampleSum = 0;
  std::vector<Bucket> buckets;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The names of the families this collector may report (used to refuse conflicting
  // registrations).
  virtual std::vector<std::string> familyNames() const = 0;
  // Appends the current families. A value that could not be read may be left out; an error makes
  // the whole scrape fail.
  virtual Error collect(std::vector<MetricFamily>& out) const = 0;
};

// The options every collector of this file is built from. The exposed name is
// "<subsystem>_<name>" (or just the name when the subsystem is empty).
struct Opts {
  std::string subsystem;
  std::string name;
  std::string help;
};

std::string fullName(const Opts& opts);

// What the collectors of this file share: each reports one family, named and described by its
// options.
class SingleFamilyCollector : public Collector {
 public:
  const std::string& name() const { return name_; }
  std::vector<std::string> familyNames() const final { return {name_}; }

 protected:
  explicit SingleFamilyCollector(const Opts& opts) : name_(fullName(opts)), help_(opts.help) {}
  // The family, still without samples.
  MetricFamily emptyFamily(MetricType type) const { return {name_, help_, type, {}}; }

 private:
  const std::string name_;
  const std::string help_;
};

// Counters partitioned by the value of one label. Counters only grow.
class CounterVec final : public SingleFamilyCollector {
 public:
  CounterVec(const Opts& opts, std::string labelName);

  void inc(std::string_view labelValue) { add(labelValue, 1); }
  // Adds `delta`, which must not be negative (negative deltas are ignored).
  void add(std::string_view labelValue, double delta);
  // The current value; 0 for a label value never observed (without creating it).
  double value(std::string_view labelValue) const;

  Error collect(std::vector<MetricFamily>& out) const override;

 private:
  struct Child {
    std::atomic<double> value{0};
  };
  Child& child(std::string_view labelValue);

  const std::string labelName_;
  mutable SharedMutex mu_;
  // Children are never removed, so references handed out stay valid.
  std::map<std::string, std::unique_ptr<Child>, std::less<>> children_ GUARDED_BY(mu_);
};

// A snapshot of one histogram child.
struct HistogramSnapshot {
  uint64_t count = 0;
  double sum = 0;
  std::vector<Bucket> buckets;  // cumulative, one per upper bound, +Inf excluded
};

// Histograms partitioned by the value of one label.
class HistogramVec final : public SingleFamilyCollector {
 public:
  // `upperBounds` must be sorted ascending; +Inf is implicit.
  HistogramVec(const Opts& opts, std::string labelName, std::vector<double> upperBounds);

  void observe(std::string_view labelValue, double value);
  // Count and sum of the observations; 0 for a label value never observed.
  uint64_t count(std::string_view labelValue) const;
  double sum(std::string_view labelValue) const;
  // Consistent snapshot of one child; empty (all zero) for a label value never observed.
  HistogramSnapshot snapshot(std::string_view labelValue) const;

  const std::vector<double>& upperBounds() const { return upperBounds_; }
  Error collect(std::vector<MetricFamily>& out) const override;

 private:
  struct Child {
    explicit Child(size_t n) : counts(n + 1, 0) {}
    mutable Mutex mu;
    std::vector<uint64_t> counts GUARDED_BY(mu);  // non-cumulative; last slot is +Inf
    uint64_t count GUARDED_BY(mu) = 0;
    double sum GUARDED_BY(mu) = 0;
  };
  Child& child(std::string_view labelValue);
  const Child* find(std::string_view labelValue) const;
  HistogramSnapshot snapshotOf(const Child& c) const;

  const std::string labelName_;
  const std::vector<double> upperBounds_;
  mutable SharedMutex mu_;
  std::map<std::string, std::unique_ptr<Child>, std::less<>> children_ GUARDED_BY(mu_);
};

// Gauges partitioned by the value of one label: levels that are set, not counted. A label value
// once set stays in the family (at 0 when nothing is left), as a counter's does.
class GaugeVec final : public SingleFamilyCollector {
 public:
  GaugeVec(const Opts& opts, std::string labelName);

  void set(std::string_view labelValue, double v);
  // The current value; 0 for a label value never set.
  double value(std::string_view labelValue) const;
  // Every label value set so far, sorted.
  std::vector<std::string> labelValues() const;

  Error collect(std::vector<MetricFamily>& out) const override;

 private:
  const std::string labelName_;
  mutable Mutex mu_;
  std::map<std::string, double, std::less<>> values_ GUARDED_BY(mu_);
};

// An unlabelled gauge. Also serves as the exposition handler's in-flight gauge.
class Gauge final : public SingleFamilyCollector {
 public:
  explicit Gauge(const Opts& opts);

  void set(double v) { value_.store(v); }
  void add(double delta) { value_.fetch_add(delta); }
  void inc() { add(1); }
  void dec() { add(-1); }
  double value() const { return value_.load(); }

  Error collect(std::vector<MetricFamily>& out) const override;

 private:
  std::atomic<double> value_{0};
};

// A set of collectors gathered together for a scrape. Written at start-up, read by scrapes.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a collector. Fails when the same collector is already registered (the error is an
  // `AlreadyRegisteredError`) or when another collector already reports one of its family names.
  Error registerCollector(std::shared_ptr<Collector> collector);
  // The registered collector that reports the family `name`, or null.
  std::shared_ptr<Collector> find(std::string_view familyName) const;

  // Collects every collector. Families of the same name from different collectors are merged when
  // their type and help agree. Returns the families (empty ones left out, sorted by name, samples
  // sorted by label values) together with an error describing every problem met on the way; the
  // families are complete only when there is no error.
  struct Gathered {
    std::vector<MetricFamily> families;
    Error error;
  };
  Gathered gather() const;

 private:
  mutable SharedMutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);
};

// Returned by registerCollector when the very same collector is registered twice.
class AlreadyRegisteredError final : public ErrorValue {
 public:
  std::string message() const override {
    return "duplicate metrics collector registration attempted";
  }
  std::string typeName() const override { return "metrics.AlreadyRegisteredError"; }
};

// The process-wide registry. It starts with the process collector and the run-time collector
// (process.h) registered.
Registry& defaultRegistry();

}  // namespace ds::metrics
